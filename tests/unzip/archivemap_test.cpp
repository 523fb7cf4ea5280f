// The directory reader's damage policy: what is tolerated, and where a chain of records that
// breaks off is reported with the entries promised and read.
#include "decodertestutil.h"
#include "tempdir.h"

#include "unzip/library/archivemap.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>

namespace {
// Offsets below are counted from z.size() - EndRecordSize, which holds only while the archive ends
// with an end record that carries no comment.
const size_t EndRecordSize = 22;

// Four stored entries; the central records follow the data, the end record closes.
Bytes SoundArchive()
{
    // Stored entries: the compressed bytes are the data itself, so size and CRC are both taken
    // over them.
    std::vector<ZipItem> items;
    for (const char *name : {"one.txt", "two.txt", "three.txt", "four.txt"}) {
        ZipItem item;
        item.name = name;
        item.compressed = std::string("data of ") + name;
        item.size = item.compressed.size();
        items.push_back(item);
    }
    for (ZipItem &item : items)
        item.crc = uint32_t(
            crc32(0, reinterpret_cast<const Bytef *>(item.compressed.data()), uInt(item.size)));
    return MakeZip(items);
}

size_t CentralRecord(const Bytes &zip, int index)
{
    // The data bytes ("data of ...") hold no such signature, so the nth match is the nth central
    // record. Fewer records give npos.
    size_t at = zip.find("PK\x01\x02");
    for (int i = 0; i < index && at != Bytes::npos; ++i)
        at = zip.find("PK\x01\x02", at + 4);
    return at;
}

void Put16At(Bytes &zip, size_t at, uint16_t value)
{
    // Little-endian, as in every zip field: 600 (0x258) is written as 0x58, then 0x02.
    zip[at] = char(value & 0xFF);
    zip[at + 1] = char(value >> 8);
}

struct ChainCase
{
    const char *name;
    std::function<void(Bytes &)> damage;
    MapResult result;
    size_t entries; // read
    // Whether the map reports that the chain of records stopped before the count its end record
    // gives.
    bool brokenOff;
    const char *words; // in the damage or the detail; empty: none expected
};

std::ostream &operator<<(std::ostream &os, const ChainCase &c)
{
    return os << c.name;
}

class DirectoryChainTest : public ::testing::TestWithParam<ChainCase>
{
};

TEST_P(DirectoryChainTest, BreaksAreReportedToleranceStays)
{
    const ChainCase c = GetParam();
    Bytes zip = SoundArchive();
    // Each case damages its own fresh copy of the same four-entry archive before it is written.
    c.damage(zip);
    TempTree tree;
    const QString path = tree.file("archive.zip");
    WriteBytes(path, zip);
    ArchiveFile file;
    ArchiveMap map;
    std::string detail;
    // Opening must succeed in every case: the damage lies in the directory, not in the file as a
    // whole.
    ASSERT_EQ(file.open(path.toStdString(), detail), MapResult::Ok);
    EXPECT_EQ(ReadArchiveMap(file, map, detail), c.result) << detail;
    EXPECT_EQ(map.entries.size(), c.entries);
    EXPECT_EQ(map.brokenOff, c.brokenOff) << map.damage;
    // The expected words are looked for in the map's damage note when the read succeeds, and in
    // the detail when it fails.
    const std::string said = c.result == MapResult::Ok ? map.damage : detail;
    // An empty words string means the text checked must be empty as well.
    if (*c.words)
        EXPECT_NE(said.find(c.words), std::string::npos) << said;
    else
        EXPECT_EQ(said, "");
    if (c.result != MapResult::Ok)
        return;
    // The entries read are whole, each read again from its record.
    const char *names[] = {"one.txt", "two.txt", "three.txt", "four.txt"};
    for (size_t i = 0; i < map.entries.size(); ++i) {
        const CentralEntry entry = map.entries[i];
        EXPECT_EQ(entry.name, names[i]);
        EXPECT_EQ(entry.problemStatus, 0) << entry.problem;
        // Reading each entry's bytes at its data offset and matching them to what SoundArchive
        // stored shows that the offsets came from whole records.
        Bytes stored(size_t(entry.compressedSize), '\0');
        EXPECT_TRUE(file.read(entry.dataOffset, stored.data(), stored.size()));
        EXPECT_EQ(stored, std::string("data of ") + names[i]);
    }
}

const size_t CountAt = 10;      // of the end record: entries in all
const size_t SizeAt = 12;       // the directory's size
const size_t NameLengthAt = 28; // of a central record

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryChainTest,
    ::testing::Values(
        ChainCase{"sound", [](Bytes &) {}, MapResult::Ok, 4, false, ""},
        ChainCase{"a wrong count, the records fill the directory",
                  [](Bytes &z) { Put16At(z, z.size() - EndRecordSize + CountAt, 7); },
                  MapResult::Ok, 4, false, ""},
        ChainCase{"a size too small, the records run on to the end record",
                  [](Bytes &z) {
                      const size_t at = z.size() - EndRecordSize + SizeAt;
                      // Takes 10 from the low byte and writes it with a zero high byte. This gives
                      // the stated size less 10 as long as the directory is under 256 bytes.
                      Put16At(z, at, uint16_t(uint8_t(z[at]) - 10));
                  },
                  MapResult::Ok, 4, false, ""},
        ChainCase{"bytes that are no record after the stated size",
                  [](Bytes &z) { z.insert(z.size() - EndRecordSize, "padding!"); }, MapResult::Ok,
                  4, false, ""},
        ChainCase{"a damaged signature: the break counted",
                  [](Bytes &z) { z[CentralRecord(z, 1) + 1] ^= 1; }, MapResult::Ok, 1, true,
                  "after 1 of the 4 entries its end record promises; 3 entries are lost"},
        ChainCase{"a record that runs past the end records",
                  [](Bytes &z) { Put16At(z, CentralRecord(z, 3) + NameLengthAt, 600); },
                  MapResult::Ok, 3, true,
                  "after 3 of the 4 entries its end record promises; 1 entry is lost"},
        ChainCase{"a count below the records read: the entries after the break",
                  [](Bytes &z) {
                      // Records 0 and 1 are read and record 2's signature is broken. The count of
                      // 1 is below the 2 entries read, so no number of lost entries can be given.
                      z[CentralRecord(z, 2) + 1] ^= 1;
                      Put16At(z, z.size() - EndRecordSize + CountAt, 1);
                  },
                  MapResult::Ok, 2, true, "the entries after the break are lost"},
        // The end record's count is met where the chain stops: as much as it promises.
        ChainCase{"a break where the count is met",
                  [](Bytes &z) {
                      // The same break, but the count of 2 equals the records read, so nothing
                      // counts as lost and brokenOff stays false.
                      z[CentralRecord(z, 2) + 1] ^= 1;
                      Put16At(z, z.size() - EndRecordSize + CountAt, 2);
                  },
                  MapResult::Ok, 2, false, ""},
        ChainCase{"the first record too long: nothing to read",
                  [](Bytes &z) { Put16At(z, CentralRecord(z, 0) + NameLengthAt, 4000); },
                  MapResult::Damaged, 0, false,
                  "damaged central directory record (its end record promises 4 entries, none "
                  "can be read)"},
        // Without a record where the end record says, the directory is not found at all.
        ChainCase{"the first signature damaged", [](Bytes &z) { z[CentralRecord(z, 0) + 1] ^= 1; },
                  MapResult::Damaged, 0, false, "the central directory lies outside the file"},
        ChainCase{"two records naming one local header",
                  [](Bytes &z) {
                      // Zeroes record 1's 4-byte local header offset (bytes 42 to 45 of a central
                      // record), pointing it at the start of the file.
                      const size_t second = CentralRecord(z, 1);
                      for (size_t i = 42; i < 46; ++i)
                          z[second + i] = 0;
                  },
                  MapResult::Overlapping, 2, false,
                  "entries \"one.txt\" and \"two.txt\" overlap"}));

// An archive without entries: the reader has nothing to copy, and copies nothing.
TEST(EmptyDirectory, IsAnArchiveWithoutEntries)
{
    TempTree tree;
    const QString path = tree.file("empty.zip");
    WriteBytes(path, MakeZip({}));
    ArchiveFile file;
    ArchiveMap map;
    std::string detail;
    ASSERT_EQ(file.open(path.toStdString(), detail), MapResult::Ok);
    EXPECT_EQ(ReadArchiveMap(file, map, detail), MapResult::Ok) << detail;
    EXPECT_TRUE(map.entries.empty());
    EXPECT_FALSE(map.brokenOff);
    char nothing = 'x';
    // Zero-byte reads are accepted at the very end of the file and into a null buffer, and leave
    // the target alone.
    EXPECT_TRUE(file.read(file.size(), &nothing, 0));
    EXPECT_TRUE(file.read(0, nullptr, 0));
    // Starting one byte past the end fails even when no bytes are asked for.
    EXPECT_FALSE(file.read(file.size() + 1, nullptr, 0));
    EXPECT_EQ(nothing, 'x');
}
} // namespace
