/*
 * Helpers shared by the decoder tests cover fixture and temporary files, CRC-32 and seeded random
 * data, byte comparisons, and zip archives. MakeZip builds an archive byte by byte from items
 * whose data is already compressed. OpenZip reads an archive back through the library's own
 * archive map, and ReadEntry or ReadCompressed push one entry through DecodedEntryReader.
 * DecodeInPieces drives an EntryDecoder directly, in small input and output slices with a guard
 * zone after the output room. Failures are reported through gtest macros, so a failing helper
 * marks the test and still returns, usually with empty or partial data.
 */
#include "decodertestutil.h"

#include "hostprogram.h"
#include "tempdir.h"

#include "unzip/library/decodedentry.h"

#include <QFile>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <random>

QString DecoderFixture(const QString &name)
{
    return QStringLiteral(DECODER_FIXTURES "/") + name;
}

Bytes OriginalFile(const std::string &name)
{
    // The originals sit under the "data/" subfolder, so OriginalFile("text.txt") reads
    // DecoderFixture("data/text.txt").
    return ReadBytes(DecoderFixture(QString::fromStdString("data/" + name)));
}

Bytes ReadBytes(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened marks the test failed but yields empty bytes, so later
    // comparisons also report the mismatch.
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    const QByteArray all = file.readAll();
    return Bytes(all.constData(), size_t(all.size()));
}

void WriteBytes(const QString &path, const Bytes &bytes)
{
    QFile file(path);
    // ASSERT_* in a void function returns from WriteBytes only, not from the calling test. A short
    // write is caught by comparing the count written with the size.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
}

uint32_t Crc32(const Bytes &bytes)
{
    // Seeding crc32_z with 0 gives the plain CRC-32 that zip headers store; an empty buffer yields
    // 0.
    return uint32_t(crc32_z(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
}

Bytes RandomBytes(size_t size, uint32_t seed)
{
    // A fixed seed gives the same bytes on every run; only the low eight bits of each 32-bit draw
    // are kept.
    std::mt19937 random(seed);
    Bytes bytes(size, '\0');
    for (char &c : bytes)
        c = char(random() & 0xFF);
    return bytes;
}

::testing::AssertionResult SameBytes(const Bytes &actual, const Bytes &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // With both ends given, std::mismatch stops at the shorter buffer, so when one buffer is a
    // prefix of the other the reported byte is the shorter length. "abc" against "abd" reports
    // byte 2.
    const auto parted =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected; they differ from byte " << (parted.first - actual.begin());
}

void RunProgram(const QString &program, const QStringList &arguments, const QString &workingFolder)
{
    // The process gets empty standard input. On failure, its error output is printed before its
    // standard output, and EXPECT lets the test go on.
    const ProcessRun run = RunProcess(program, arguments, QByteArray(), workingFolder);
    EXPECT_EQ(run.exitCode, 0) << program.toStdString() << " " << arguments.join(' ').toStdString()
                               << " failed: " << run.err.toStdString() << run.out.toStdString();
}

const CentralEntry *OpenArchive::entry(const std::string &name) const
{
    // Returns the first entry whose raw name matches exactly, as a pointer into `entries` that
    // stays valid while the vector is unchanged.
    for (const CentralEntry &e : entries)
        if (e.rawName == name)
            return &e;
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
}

Bytes OpenArchive::compressed(const CentralEntry &entry) const
{
    // The bytes are read as they lie in the archive, still compressed, starting at dataOffset.
    Bytes bytes(size_t(entry.compressedSize), '\0');
    EXPECT_TRUE(file.read(entry.dataOffset, bytes.data(), bytes.size()));
    return bytes;
}

std::unique_ptr<OpenArchive> OpenZip(const QString &path)
{
    auto archive = std::make_unique<OpenArchive>();
    std::string detail;
    // Both steps use EXPECT, so an archive that fails to open still yields an OpenArchive, holding
    // whatever entries were mapped.
    EXPECT_EQ(archive->file.open(path.toStdString(), detail), MapResult::Ok) << detail;
    EXPECT_EQ(ReadArchiveMap(archive->file, archive->map, detail), MapResult::Ok) << detail;
    for (const CentralEntry entry : archive->map.entries)
        archive->entries.push_back(entry);
    return archive;
}

namespace {
void Put16(Bytes &out, uint32_t v)
{
    // Little-endian, as zip headers are; only the low 16 bits of v are written.
    out += char(v & 0xFF);
    out += char(v >> 8 & 0xFF);
}

void Put32(Bytes &out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
} // namespace

Bytes MakeZip(const std::vector<ZipItem> &items)
{
    const uint16_t version = 63;
    const uint16_t date = (1 << 5) | 1; // 1980-01-01
    Bytes out;
    Bytes central;
    for (const ZipItem &item : items) {
        // The local header's offset is taken before the header is written, so the central record
        // can point back at it.
        const uint32_t offset = uint32_t(out.size());
        // Local file header: signature, version needed, flags, method, a zero time, the date, the
        // CRC, both sizes, the name length and an empty extra field, then the name and the data.
        Put32(out, 0x04034b50);
        Put16(out, version);
        Put16(out, item.flags);
        Put16(out, item.method);
        Put16(out, 0);
        Put16(out, date);
        Put32(out, item.crc);
        Put32(out, uint32_t(item.compressed.size()));
        Put32(out, uint32_t(item.size));
        Put16(out, uint32_t(item.name.size()));
        Put16(out, 0);
        out += item.name;
        out += item.compressed;

        Put32(central, 0x02014b50);
        // In the version-made-by field, high byte 3 marks a Unix host, which lets the external
        // attributes below carry a file mode.
        Put16(central, 3 << 8 | version);
        Put16(central, version);
        Put16(central, item.flags);
        Put16(central, item.method);
        Put16(central, 0);
        Put16(central, date);
        Put32(central, item.crc);
        Put32(central, uint32_t(item.compressed.size()));
        Put32(central, uint32_t(item.size));
        Put16(central, uint32_t(item.name.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        // The Unix regular-file mode 0100644 goes in the high half of the external attributes.
        Put32(central, 0100644u << 16);
        Put32(central, offset);
        central += item.name;
    }
    // Sizes and offsets are cut to 32 bits and counts to 16, with no zip64 records, so items must
    // stay under those limits to read back correctly.
    const uint32_t centralOffset = uint32_t(out.size());
    out += central;
    // End of central directory: both disk numbers are zero, the entry count is given twice, then
    // the central directory's size and offset, and an empty comment.
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, uint32_t(items.size()));
    Put16(out, uint32_t(items.size()));
    Put32(out, uint32_t(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

EntryRead ReadEntry(const ArchiveFile &file, const CentralEntry &entry)
{
    EntryRead result;
    DecodedEntryReader reader;
    // The sink appends every decoded chunk and returns true each time. The reader fills status and
    // reason when it stops.
    result.ok = reader.read(
        file, entry,
        [&](const char *data, size_t length) {
            result.data.append(data, length);
            return true;
        },
        result.status, result.reason);
    return result;
}

EntryRead ReadCompressed(const Bytes &compressed, CentralEntry entry)
{
    TempTree tree;
    const QString path = tree.file("entry.bin");
    // The compressed bytes become a file of their own, so the entry's data starts at offset 0 and
    // spans the whole file.
    WriteBytes(path, compressed);
    ArchiveFile file;
    std::string detail;
    EXPECT_EQ(file.open(path.toStdString(), detail), MapResult::Ok) << detail;
    entry.dataOffset = 0;
    entry.compressedSize = compressed.size();
    return ReadEntry(file, entry);
}

Decoding DecodeInPieces(EntryDecoder &decoder, const Bytes &compressed, size_t inputPiece,
                        size_t room, size_t limit)
{
    // Sixteen guard bytes after the room are refilled before every call. Any guard byte that
    // changed shows the decoder wrote past its room.
    const unsigned char Guard = 0xA5;
    const size_t GuardSize = 16;
    std::vector<unsigned char> output(room + GuardSize);
    const auto *input = reinterpret_cast<const unsigned char *>(compressed.data());
    Decoding result;
    size_t offset = 0;
    int idle = 0;
    // The loop ends on the call that takes the output past `limit`. With limit 1000, it stops once
    // the total reaches 1001 or more.
    while (result.step == EntryDecoder::Step::More && result.data.size() <= limit) {
        std::fill(output.begin(), output.end(), Guard);
        // The last piece may be short. Once all input is used, length is 0 and the end flag stays
        // set, so the decoder can still flush output.
        const size_t length = std::min(inputPiece, compressed.size() - offset);
        size_t used = 0;
        size_t produced = 0;
        result.step = decoder.decode(input + offset, length, offset + length == compressed.size(),
                                     output.data(), room, used, produced);
        EXPECT_LE(used, length);
        EXPECT_LE(produced, room);
        const bool guardKept = std::all_of(output.begin() + long(room), output.end(),
                                           [&](unsigned char c) { return c == Guard; });
        EXPECT_TRUE(guardKept) << "written past the room of " << room << " bytes";
        // After a breach of these bounds the counts cannot be relied on, so nothing is appended.
        if (used > length || produced > room || !guardKept)
            break;
        offset += used;
        result.data.append(reinterpret_cast<const char *>(output.data()), produced);
        // Counts consecutive calls that neither used input nor produced output. One such call is
        // tolerated; a second ends the loop as a stall.
        idle = used || produced ? 0 : idle + 1;
        if (idle > 1) {
            ADD_FAILURE() << "no progress at input byte " << offset;
            break;
        }
    }
    result.status = decoder.status();
    result.reason = decoder.reason();
    return result;
}

Bytes ZstdFrame(const Bytes &data, int level)
{
    Bytes out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    // On error the frame comes back empty, after the failure is recorded.
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

Bytes XzStream(const Bytes &data, int check)
{
    Bytes out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t n = 0;
    const lzma_ret result = lzma_easy_buffer_encode(
        6, lzma_check(check), nullptr, reinterpret_cast<const uint8_t *>(data.data()), data.size(),
        reinterpret_cast<uint8_t *>(out.data()), &n, out.size());
    EXPECT_EQ(result, LZMA_OK);
    out.resize(n);
    return out;
}
