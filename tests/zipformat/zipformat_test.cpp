// The zip format core on its own: records written and read back through the one locator,
// the tolerance policy's cases, names, DOS times and extra fields.
#include "zipformat/bytes.h"
#include "zipformat/directory.h"
#include "zipformat/dostime.h"
#include "zipformat/extrafields.h"
#include "zipformat/names.h"
#include "zipformat/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>

using namespace zipformat;

namespace {

// A file of `size` bytes that holds zeros but where pieces were placed: archives of any size
// without the bytes.
struct SparseFile
{
    // Logical length of the file: the end of the furthest piece placed, and zeros wherever no
    // piece lies.
    std::uint64_t size = 0;
    // Pieces are keyed by start offset, so placing at an offset already used replaces that piece.
    // Where pieces at different offsets overlap, the reader copies them in ascending order, so the
    // later key's bytes win.
    std::map<std::uint64_t, std::string> pieces;

    void place(std::uint64_t at, const std::string &bytes)
    {
        pieces[at] = bytes;
        // Size only grows. A piece placed inside the current length leaves it as it is.
        size = std::max(size, at + bytes.size());
    }
    // The returned reader captures this, so the SparseFile must outlive every use of it. Each test
    // keeps the file alive for as long as the reader or a DirectoryWindow built from it is used.
    ReadAt reader() const
    {
        return [this](std::uint64_t offset, void *into, std::size_t length) {
            // The check is written as offset > size first and then length > size - offset, so the
            // subtraction cannot wrap and offset + length is never formed. Reading exactly up to
            // size passes, and so does a zero-length read at size.
            if (offset > size || length > size - offset)
                return false;
            auto *out = static_cast<char *>(into);
            // Zero the whole request first, so gaps between pieces read as zeros.
            std::memset(out, 0, length);
            for (const auto &[at, bytes] : pieces) {
                // The overlap of the piece with the request. Example: a piece of 46 bytes at 100
                // and a request for 50 bytes at 120 give from 120 and to 146, so 26 bytes are
                // copied from piece byte 20 to out + 0.
                const std::uint64_t from = std::max(at, offset);
                const std::uint64_t to = std::min(at + bytes.size(), offset + length);
                if (from < to)
                    std::memcpy(out + (from - offset), bytes.data() + (from - at), to - from);
            }
            return true;
        };
    }
};

// One central directory record with only the name and local offset set and every other Header
// field left at its default. h.name points into the caller's string, which stays alive until
// AppendCentralHeader returns.
std::string centralRecord(const std::string &name, std::uint64_t localOffset = 0)
{
    Header h;
    h.name = name.data();
    h.nameLength = std::uint16_t(name.size());
    h.localOffset = localOffset;
    std::string out;
    AppendCentralHeader(out, h);
    return out;
}

struct EndCase
{
    const char *what;
    std::uint64_t entries;
    std::uint64_t offset; // of the directory
    // Whether the writer is expected to add the zip64 end record and its locator after the classic
    // one.
    bool zip64;
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.what;
}

class EndRecordTest : public ::testing::TestWithParam<EndCase>
{
};

// Only the first central record is real. The rest of the stated directory reads as zeros from the
// sparse file, so a count of 65535 costs no memory. The test checks only what LocateDirectory
// reports from the end records.
TEST_P(EndRecordTest, TheLocatorReadsWhatTheWriterStates)
{
    const EndCase c = GetParam();
    SparseFile file;
    const std::string record = centralRecord("a.txt");
    file.place(c.offset, record);
    // Example: for count_needs_zip64 this is 65535 times the record length, and the end records
    // are placed directly after that span.
    const std::uint64_t size = record.size() * c.entries; // as if every record were this one
    std::string end;
    // The last argument is the position at which the end records are then placed, c.offset + size.
    AppendEndRecords(end, c.entries, c.offset, size, c.offset + size);
    // The classic end record is always written. The zip64 end record and locator are added only
    // when the count or the offset needs them.
    EXPECT_EQ(end.size(), EndRecordSize + (c.zip64 ? Zip64EndSize + Zip64LocatorSize : 0));
    file.place(c.offset + size, end);

    Directory d;
    std::string detail;
    ASSERT_EQ(LocateDirectory(file.reader(), file.size, d, detail), Located::Ok) << detail;
    EXPECT_EQ(d.start, c.offset);
    EXPECT_EQ(d.end, c.offset + size);
    EXPECT_EQ(d.count, c.entries);
    EXPECT_EQ(d.size, size);
    // The stated offsets match the real ones here, so no leading bytes are detected.
    EXPECT_EQ(d.prefix, 0u);
    EXPECT_EQ(d.zip64, c.zip64);
}

// 65534 is the largest count the writer still puts in the classic record. 65535 already takes
// zip64, as does a directory offset of 5 GiB, which is past 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Counts, EndRecordTest,
    ::testing::Values(EndCase{"one_entry", 1, 0, false}, EndCase{"classic_most", 65534, 100, false},
                      EndCase{"count_needs_zip64", 65535, 100, true},
                      EndCase{"offset_past_4_GiB", 2, std::uint64_t(5) << 30, true}),
    [](const auto &info) { return std::string(info.param.what); });

// What the policy tolerates and what it calls damage, each on a small archive of two records.
struct PolicyCase
{
    const char *what;
    std::string prefix;        // bytes before the archive
    std::string comment;       // after the end record, its length stated as commentLength
    int commentLength;         // -1: the comment's real length
    std::uint16_t statedCount; // in the end record
    bool breakSecond;          // the second record's signature damaged
    // Expected result of LocateDirectory. The walk is checked only when this is Ok.
    Located located;
    std::uint64_t records; // read while the chain holds
    // Expected from walk.filled(). It is true in every case except the broken chain.
    bool filled;
};

void PrintTo(const PolicyCase &c, std::ostream *os)
{
    *os << c.what;
}

class PolicyTest : public ::testing::TestWithParam<PolicyCase>
{
};

TEST_P(PolicyTest, ToleratesWhatCommonReadersDoAndNamesTheRest)
{
    const PolicyCase c = GetParam();
    std::string archive = c.prefix;
    // Both the records and the end record state the directory at 0. Any prefix therefore shifts
    // the real positions away from the stated ones.
    const std::uint64_t stated = 0; // offsets as the archive states them: without the prefix
    std::string directory = centralRecord("a.txt", stated) + centralRecord("b.txt", stated);
    // Both names have the same length, so both records do too. The middle index is byte 0 of the
    // second record, its signature.
    if (c.breakSecond)
        directory[directory.size() / 2] = 'X';
    // Real start of the directory: just past the prefix. With 300 prefix bytes it is 300.
    const std::uint64_t at = archive.size();
    archive += directory;
    std::string end;
    // Two entries at offset 0 need no zip64, so only the classic record is written, and its fields
    // are then overwritten in place.
    AppendEndRecords(end, 2, 0, directory.size(), 0);
    // The classic record alone, with the count and comment length of the case.
    end[endfield::Entries] = char(c.statedCount & 0xFF);
    end[endfield::Entries + 1] = char(c.statedCount >> 8);
    // A case with -1 states the real length. comment_length_wrong instead states 2 for the 5-byte
    // "hello".
    const int commentLength = c.commentLength < 0 ? int(c.comment.size()) : c.commentLength;
    end[endfield::CommentLength] = char(commentLength & 0xFF);
    end[endfield::CommentLength + 1] = char(commentLength >> 8);
    archive += end + c.comment;

    SparseFile file;
    file.place(0, archive);
    Directory d;
    std::string detail;
    ASSERT_EQ(LocateDirectory(file.reader(), file.size, d, detail), c.located) << detail;
    if (c.located != Located::Ok)
        return;
    EXPECT_EQ(d.start, at);
    // The locator must find the shift between the stated offset 0 and the real start, and report
    // it as the prefix.
    EXPECT_EQ(d.prefix, c.prefix.size());
    // The walk reads records from the located start up to d.end. The loop only drains next() until
    // it stops, and then the counts are checked.
    const DirectoryWindow window(file.reader(), d.end);
    RecordWalk walk(window, d);
    std::uint64_t offset = 0, length = 0;
    while (walk.next(offset, length)) {
    }
    EXPECT_EQ(walk.read(), c.records);
    EXPECT_EQ(walk.filled(), c.filled) << walk.breakDescription();
}

// A complete end record for an empty archive. Used as a comment, it sits after the real end
// record.
std::string fakeEndRecord()
{
    std::string end;
    AppendEndRecords(end, 0, 0, 0, 0);
    return end;
}

// The comment cases expect the real two-record directory even though the comment holds a second
// end record or a wrong length. A wrong count in the end record still lets both records be read.
// Only a broken signature stops the walk after one record.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyTest,
    ::testing::Values(PolicyCase{"plain", "", "", -1, 2, false, Located::Ok, 2, true},
                      PolicyCase{"data_before_the_archive", std::string(300, 'M'), "", -1, 2, false,
                                 Located::Ok, 2, true},
                      PolicyCase{"comment_length_wrong", "", "hello", 2, 2, false, Located::Ok, 2,
                                 true},
                      PolicyCase{"empty_archive_in_the_comment", "", fakeEndRecord(), -1, 2, false,
                                 Located::Ok, 2, true},
                      PolicyCase{"count_disagrees", "", "", -1, 7, false, Located::Ok, 2, true},
                      PolicyCase{"chain_breaks_off", "", "", -1, 2, true, Located::Ok, 1, false}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(PolicyTest, NoEndRecordIsNoArchiveAndADirectoryOutsideTheFileIsDamage)
{
    SparseFile file;
    file.place(0, std::string(100, 'x'));
    Directory d;
    std::string detail;
    // 100 bytes with no end record anywhere.
    EXPECT_EQ(LocateDirectory(file.reader(), file.size, d, detail), Located::NotAnArchive);

    std::string end;
    // The directory is stated at 5000 for 200 bytes, but the file is only the end record long, so
    // the directory lies outside it.
    AppendEndRecords(end, 3, 5000, 200, 0);
    SparseFile outside;
    outside.place(0, end);
    EXPECT_EQ(LocateDirectory(outside.reader(), outside.size, d, detail), Located::Damaged);
}

struct Utf8Case
{
    const char *what;
    std::string bytes;
    bool valid;
    bool flag; // written with the UTF-8 flag
};

void PrintTo(const Utf8Case &c, std::ostream *os)
{
    *os << c.what;
}

class Utf8Test : public ::testing::TestWithParam<Utf8Case>
{
};

// The flag is expected only for valid UTF-8 that is not plain ASCII. Invalid bytes never get the
// flag.
TEST_P(Utf8Test, OneValidatorDecidesEverywhere)
{
    const Utf8Case c = GetParam();
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(NeedsUtf8Flag(c.bytes.data(), c.bytes.size()), c.flag);
}

// The invalid cases cover overlong forms, a surrogate, a value past U+10FFFF, a sequence cut short
// and a lone continuation byte.
INSTANTIATE_TEST_SUITE_P(Sequences, Utf8Test,
                         ::testing::Values(Utf8Case{"ascii", "plain.txt", true, false},
                                           Utf8Case{"two_bytes", "caf\xC3\xA9", true, true},
                                           Utf8Case{"euro_sign", "\xE2\x82\xAC", true, true},
                                           Utf8Case{"four_bytes", "\xF0\x9F\x98\x80", true, true},
                                           Utf8Case{"overlong_slash", "\xC0\xAF", false, false},
                                           Utf8Case{"overlong_three", "\xE0\x80\xAF", false, false},
                                           Utf8Case{"surrogate", "\xED\xA0\x80", false, false},
                                           Utf8Case{"past_10FFFF", "\xF4\x90\x80\x80", false,
                                                    false},
                                           Utf8Case{"cut_short", "ab\xE2\x82", false, false},
                                           Utf8Case{"lone_continuation", "\x80", false, false}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(NamesTest, FlagUnicodePathAndCodePage437DecideTheName)
{
    // Byte 0x81 on its own is not valid UTF-8. Without the flag, the name is read as code page 437
    // and returned as UTF-8.
    EXPECT_EQ(DecodeEntryName("\x81"
                              "ber.txt",
                              false, nullptr),
              "\xC3\xBC"
              "ber.txt");
    // Valid UTF-8 comes back unchanged whether or not the flag is set.
    EXPECT_EQ(DecodeEntryName("caf\xC3\xA9", true, nullptr), "caf\xC3\xA9");
    EXPECT_EQ(DecodeEntryName("caf\xC3\xA9", false, nullptr), "caf\xC3\xA9");
    // A control code says code page 437 even where the bytes would pass as UTF-8.
    EXPECT_EQ(DecodeEntryName("\x01.txt", false, nullptr), "\xE2\x98\xBA.txt");
    const std::string unicode = "\xE2\x82\xAC.txt";
    // A Unicode path passed as the third argument replaces the stored name when it is valid UTF-8.
    EXPECT_EQ(DecodeEntryName("?.txt", false, &unicode), unicode);
    const std::string broken = "\xC0\xAF";
    // An invalid Unicode path is ignored and the stored name is kept.
    EXPECT_EQ(DecodeEntryName("?.txt", false, &broken), "?.txt");
}

TEST(DosTimeTest, PackedAndUnpackedBothWays)
{
    const CivilTime t{2021, 8, 31, 23, 59, 58};
    // The date goes in the high 16 bits and the time in the low 16, as the unpack call below
    // splits them.
    const std::uint32_t packed = PackDosDateTime(t);
    const CivilTime back = UnpackDosDateTime(std::uint16_t(packed >> 16), std::uint16_t(packed));
    EXPECT_EQ(back.year, 2021);
    EXPECT_EQ(back.month, 8);
    EXPECT_EQ(back.day, 31);
    EXPECT_EQ(back.hour, 23);
    EXPECT_EQ(back.minute, 59);
    EXPECT_EQ(back.second, 58);
    // Two-second steps: an odd second is the one before.
    EXPECT_EQ(PackDosDateTime({2021, 8, 31, 23, 59, 59}), packed);
    // Before 1980 and after 2107 the ends of the range.
    EXPECT_EQ(PackDosDateTime({1970, 6, 1, 12, 0, 0}), std::uint32_t((1 << 5 | 1) << 16));
    // A year past the range is clamped to the last moment, 2107 with second 58, because seconds
    // are stored in two-second steps.
    const CivilTime last = UnpackDosDateTime(std::uint16_t(PackDosDateTime({2200, 1, 1}) >> 16),
                                             std::uint16_t(PackDosDateTime({2200, 1, 1})));
    EXPECT_EQ(last.year, 2107);
    EXPECT_EQ(last.second, 58);
    // No date is shown as stored.
    EXPECT_EQ(UnpackDosDateTime(0, 0).month, 0);
}

TEST(ExtraFieldsTest, TheCentralHeaderReadsBackItsZip64ValuesAndTimestamp)
{
    const std::string name = "big.bin";
    Header h;
    h.name = name.data();
    h.nameLength = std::uint16_t(name.size());
    // Six GiB does not fit in 32 bits, nor does the 5 GiB local offset below. Both must go into
    // the zip64 extra field, while the compressed size of 1000 stays in the fixed part.
    h.size = std::uint64_t(6) << 30;
    h.compressedSize = 1000;
    h.localOffset = std::uint64_t(5) << 30;
    h.hasUnixTime = true;
    h.unixTime = 1600000001;
    // The checks below expect a regular-file Unix mode of 0750 in the high bits and the DOS
    // read-only bit in the low byte.
    h.externalAttributes = ExternalAttributes(false, 0750, true);
    std::string out;
    AppendCentralHeader(out, h);
    const auto *p = reinterpret_cast<const unsigned char *>(out.data());
    ASSERT_EQ(CentralRecordLength(p), out.size());
    CentralFixed r;
    ASSERT_TRUE(ReadCentralFixed(p, r));
    // The fixed part holds only the 32-bit maximum as a marker. The real value comes from the
    // extra field.
    EXPECT_EQ(r.size, Max32);
    EXPECT_EQ(r.compressedSize, 1000u);
    EXPECT_TRUE(MadeByUnix(r.versionMadeBy));
    EXPECT_EQ(UnixMode(r.externalAttributes), UnixRegularFile | 0750);
    EXPECT_EQ(r.externalAttributes & 0xFF, DosReadOnly);
    ExtraFields extra;
    // The extra field starts after the fixed header and the name. ReadExtraFields writes the zip64
    // values into the passed size and offset, which the checks after it read back.
    ReadExtraFields(p + CentralHeaderSize + r.nameLength, r.extraLength, name, r.size,
                    r.compressedSize, r.localOffset, extra);
    EXPECT_FALSE(extra.zip64Missing);
    EXPECT_EQ(r.size, h.size);
    EXPECT_EQ(r.localOffset, h.localOffset);
    EXPECT_TRUE(extra.hasUnixTime);
    EXPECT_EQ(extra.unixTime, 1600000001);

    // A value at its maximum without a zip64 field to give it is damage.
    std::uint64_t size = Max32, compressed = 1, offset = 0;
    ExtraFields none;
    // An empty extra field, given as a null pointer with length 0, while the size holds the
    // marker.
    ReadExtraFields(nullptr, 0, name, size, compressed, offset, none);
    EXPECT_TRUE(none.zip64Missing);
}

TEST(ExtraFieldsTest, ALocalHeaderGivesItsLengthAndPatchesGoWhereItsLayoutSays)
{
    const std::string name = "f.txt";
    Header h;
    h.name = name.data();
    h.nameLength = std::uint16_t(name.size());
    h.method = MethodDeflated;
    for (const bool zip64 : {false, true}) {
        h.zip64Sizes = zip64;
        std::string out;
        // The returned layout gives the offsets to patch once the CRC and sizes are known. There
        // is one place for 32-bit sizes and one for the zip64 field's sizes.
        const LocalLayout layout = AppendLocalHeader(out, h);
        out.replace(layout.crcAt, 4, LocalCrc(0x12345678));
        // As the checks show, in the classic layout this gives compressed size 70 then size 100.
        // In the zip64 layout it gives size 100 first, then compressed size 70.
        const std::string sizes = LocalSizes(70, 100, zip64);
        out.replace(zip64 ? layout.zip64SizesAt : layout.sizesAt, sizes.size(), sizes);
        const auto *p = reinterpret_cast<const unsigned char *>(out.data());
        std::uint16_t method = 0;
        std::uint64_t length = 0;
        // The returned length covers the fixed part, the name and the extra field. Nothing follows
        // in out, so it equals out.size().
        ASSERT_TRUE(ReadLocalHeader(p, method, length));
        EXPECT_EQ(method, MethodDeflated);
        EXPECT_EQ(length, out.size());
        EXPECT_EQ(Le32(p + localfield::Crc), 0x12345678u);
        if (zip64) {
            EXPECT_EQ(Le64(p + layout.zip64SizesAt), 100u);
            EXPECT_EQ(Le64(p + layout.zip64SizesAt + 8), 70u);
        } else {
            EXPECT_EQ(Le32(p + localfield::CompressedSize), 70u);
            EXPECT_EQ(Le32(p + localfield::Size), 100u);
        }
    }
}

TEST(BytesTest, TheReaderNeverReadsPastItsEnd)
{
    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    ByteReader r(bytes, sizeof bytes);
    // Little-endian: bytes 1 and 2 read as 0x0201.
    EXPECT_EQ(r.u16(), 0x0201);
    EXPECT_FALSE(r.failed());
    // Three bytes remain and u32 needs four, so it returns 0 and sets failed.
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.u16(), 0u); // failed stays failed
}

} // namespace
