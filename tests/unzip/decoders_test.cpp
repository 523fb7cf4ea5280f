// The entry decoders through the reader the engine uses: archives written by 7z, by Python's
// zipfile and here (zstd, xz), read in pieces of every size, damaged, and hostile.
#include "decodertestutil.h"
#include "hostprogram.h"
#include "tempdir.h"

#include "unzip/library/decodedentry.h"
#include "unzip/library/decoders.h"
#include "unzip/library/deflate64.h"
#include "unzip/library/plainentry.h"
#include "unzip/unzip32.h"

#include <gtest/gtest.h>

#include <QDir>

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <set>

namespace {
// These are the zip method numbers of the decoders driven here. LzmaEndMarker is general-purpose
// flag bit 1, which the LZMA cases below set to say the stream ends with a marker.
const uint16_t Deflate64 = 9;
const uint16_t Bzip2 = 12;
const uint16_t Lzma = 14;
const uint16_t Zstd = 93;
const uint16_t Xz = 95;
const uint16_t LzmaEndMarker = 1 << 1;

// Archives of our own for the methods that neither 7z nor Python write into a zip.
enum class Made { No, Zstd, ZstdFrames, Xz, XzStreams };

// Cuts the data into frames of piece bytes, each followed by a skippable frame. The at == 0
// condition makes empty data still give one empty frame. For example, 2.5 MiB with 1 MiB pieces
// gives three data frames and three skippable ones.
Bytes ConcatenatedZstd(const Bytes &data, size_t piece)
{
    Bytes out;
    for (size_t at = 0; at < data.size() || at == 0; at += piece) {
        out += ZstdFrame(data.substr(at, piece), 3);
        // A skippable frame between data frames, as some writers leave.
        const char skippable[] = {'\x50', '\x2A', '\x4D', '\x18', 3, 0, 0, 0, 'a', 'b', 'c'};
        out += Bytes(skippable, sizeof skippable);
    }
    return out;
}

Bytes ConcatenatedXz(const Bytes &data)
{
    // For odd sizes the second stream holds the extra byte, so 7 bytes split as 3 and 4. The two
    // streams use different check types, so one entry carries both a CRC32 check and a SHA-256
    // check.
    const size_t half = data.size() / 2;
    // Stream padding (a multiple of four zero bytes) may lie between streams.
    return XzStream(data.substr(0, half), LZMA_CHECK_CRC32) + Bytes(8, '\0') +
           XzStream(data.substr(half), LZMA_CHECK_SHA256);
}

// Writes a zip at path whose entries hold the named original files, compressed as made says. The
// CRC and size recorded are those of the uncompressed data, and path is returned for the caller to
// open.
QString MakeArchive(Made made, const std::vector<std::string> &names, const QString &path)
{
    std::vector<ZipItem> items;
    for (const std::string &name : names) {
        const Bytes data = OriginalFile(name);
        ZipItem item;
        item.name = name;
        item.crc = Crc32(data);
        item.size = data.size();
        switch (made) {
        case Made::Zstd:
            item.method = Zstd;
            item.compressed = ZstdFrame(data, 5);
            break;
        case Made::ZstdFrames:
            item.method = Zstd;
            item.compressed = ConcatenatedZstd(data, 1 << 20);
            break;
        case Made::Xz:
            item.method = Xz;
            item.compressed = XzStream(data, LZMA_CHECK_CRC64);
            break;
        case Made::XzStreams:
            item.method = Xz;
            item.compressed = ConcatenatedXz(data);
            break;
        case Made::No:
            break;
        }
        items.push_back(item);
    }
    WriteBytes(path, MakeZip(items));
    return path;
}

// One archive to read: its fixture or generated name, how it is made, the method every entry must
// have, and the entries to compare.
struct ArchiveCase
{
    const char *archive;
    Made made;
    uint16_t method;
    std::vector<std::string> entries;
    // Entries that 7z itself cannot read, so nothing to compare with.
    std::vector<std::string> not7z = {};
};

std::ostream &operator<<(std::ostream &os, const ArchiveCase &c)
{
    return os << c.archive;
}

class DecoderArchiveTest : public ::testing::TestWithParam<ArchiveCase>
{
};

// Every entry comes out as the file that went in, and as 7z extracts it.
TEST_P(DecoderArchiveTest, ReadsEveryEntryAsWritten)
{
    const ArchiveCase c = GetParam();
    TempTree tree;
    // Fixtures from other writers are read as they are. The zstd and xz archives are built fresh
    // inside the temporary tree.
    const QString path = c.made == Made::No ? DecoderFixture(c.archive)
                                            : MakeArchive(c.made, c.entries, tree.file(c.archive));
    const QString extracted = tree.mkdir("7z");
    QStringList sevenZipReads;
    for (const std::string &name : c.entries)
        if (std::find(c.not7z.begin(), c.not7z.end(), name) == c.not7z.end())
            sevenZipReads << QString::fromStdString(name);
    // 7z extracts only the entries it can read, into its own directory, as a second reference
    // besides the original files.
    RunProgram("7z", QStringList{"x", "-y", "-o" + HostPath(extracted), HostPath(path)} + sevenZipReads);
    const auto archive = OpenZip(path);
    for (const std::string &name : c.entries) {
        SCOPED_TRACE(name);
        const CentralEntry *entry = archive->entry(name);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->method, c.method);
        // Each entry must be one DecodedEntryReader takes, so the read goes through the decoders
        // under test.
        ASSERT_TRUE(DecodedEntryReader::handles(entry->method));
        const EntryRead read = ReadEntry(archive->file, *entry);
        ASSERT_TRUE(read.ok) << read.reason;
        EXPECT_TRUE(SameBytes(read.data, OriginalFile(name)));
        if (sevenZipReads.contains(QString::fromStdString(name))) {
            EXPECT_TRUE(
                SameBytes(read.data, ReadBytes(extracted + "/" + QString::fromStdString(name))));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, DecoderArchiveTest,
    ::testing::Values(
        ArchiveCase{"7z-deflate64.zip", Made::No, Deflate64, {"mixed.bin", "text.txt", "tiny.txt"}},
        ArchiveCase{"7z-bzip2.zip", Made::No, Bzip2, {"mixed.bin", "text.txt"}},
        ArchiveCase{"7z-lzma.zip", Made::No, Lzma, {"mixed.bin", "text.txt"}},
        ArchiveCase{"7z-lzma-no-marker.zip", Made::No, Lzma, {"text.txt"}},
        ArchiveCase{"python-lzma.zip", Made::No, Lzma, {"text.txt", "tiny.txt", "empty.txt"}},
        ArchiveCase{"python-bzip2.zip",
                    Made::No,
                    Bzip2,
                    {"mixed.bin", "text.txt", "tiny.txt", "empty.txt"}},
        ArchiveCase{
            "zstd.zip", Made::Zstd, Zstd, {"mixed.bin", "text.txt", "tiny.txt", "empty.txt"}},
        ArchiveCase{
            "zstd-frames.zip", Made::ZstdFrames, Zstd, {"mixed.bin", "text.txt", "empty.txt"}},
        // 7z takes an .xz stream without blocks for one with data after its end.
        ArchiveCase{"xz.zip",
                    Made::Xz,
                    Xz,
                    {"mixed.bin", "text.txt", "tiny.txt", "empty.txt"},
                    {"empty.txt"}},
        ArchiveCase{"xz-streams.zip", Made::XzStreams, Xz, {"text.txt", "tiny.txt"}}),
    [](const ::testing::TestParamInfo<ArchiveCase> &info) {
        // The parameter name keeps the file name up to the first dot and turns '-' into '_', so
        // "7z-deflate64.zip" becomes "7z_deflate64", which gtest accepts as a name.
        std::string name = info.param.archive;
        name = name.substr(0, name.find('.'));
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// The 7z archive is only worth its place if it takes every path through the inflater.
TEST(Deflate64Fixture, HasEveryBlockTypeAndFarDistances)
{
    const auto archive = OpenZip(DecoderFixture("7z-deflate64.zip"));
    Deflate64Inflater::Usage total;
    for (const char *name : {"mixed.bin", "tiny.txt"}) {
        const Bytes compressed = archive->compressed(*archive->entry(name));
        Deflate64Inflater inflater;
        // The room is one byte larger than the file, so output space never stops the call before
        // the stream ends, and Ended is the only good result.
        const size_t room = OriginalFile(name).size() + 1;
        Bytes out(room, '\0');
        size_t used = 0, produced = 0;
        ASSERT_EQ(inflater.inflate(
                      reinterpret_cast<const unsigned char *>(compressed.data()), compressed.size(),
                      true, reinterpret_cast<unsigned char *>(out.data()), room, used, produced),
                  Deflate64Inflater::Result::Ended);
        const auto &usage = inflater.usage();
        total.storedBlocks += usage.storedBlocks;
        total.fixedBlocks += usage.fixedBlocks;
        total.dynamicBlocks += usage.dynamicBlocks;
        // Block counts add up over both entries, while the distance keeps the largest. A distance
        // past 32768 is beyond the 32 KiB window of plain deflate.
        total.farthestDistance = std::max(total.farthestDistance, usage.farthestDistance);
    }
    EXPECT_GT(total.storedBlocks, 0u);
    EXPECT_GT(total.fixedBlocks, 0u);
    EXPECT_GT(total.dynamicBlocks, 0u);
    EXPECT_GT(total.farthestDistance, 32768u);
}

// A stream of one method, as an archive holds it.
struct StreamCase
{
    // One stream to decode: its label, method, flags, a maker for its compressed bytes and the
    // original file it must give back.
    const char *label;
    uint16_t method;
    uint16_t flags;
    std::function<Bytes()> compressed;
    const char *original;
};

std::ostream &operator<<(std::ostream &os, const StreamCase &c)
{
    return os << c.label;
}

std::function<Bytes()> FromArchive(const char *archive, const char *entry)
{
    // The maker reopens the fixture on every call and returns the entry's compressed bytes. The
    // two names are captured as pointers to string literals.
    return [=] {
        const auto opened = OpenZip(DecoderFixture(archive));
        return opened->compressed(*opened->entry(entry));
    };
}

const std::vector<StreamCase> &Streams()
{
    // The vector is static, so it is built once and shared by the pieces suite and the damage
    // suite.
    static const std::vector<StreamCase> streams = {
        {"Deflate64", Deflate64, 0, FromArchive("7z-deflate64.zip", "text.txt"), "text.txt"},
        {"bzip2", Bzip2, 0, FromArchive("7z-bzip2.zip", "text.txt"), "text.txt"},
        {"LZMA with end marker", Lzma, LzmaEndMarker, FromArchive("python-lzma.zip", "text.txt"),
         "text.txt"},
        {"LZMA without end marker", Lzma, 0, FromArchive("7z-lzma-no-marker.zip", "text.txt"),
         "text.txt"},
        {"zstd frames", Zstd, 0, [] { return ConcatenatedZstd(OriginalFile("text.txt"), 100000); },
         "text.txt"},
        {"xz streams", Xz, 0, [] { return ConcatenatedXz(OriginalFile("text.txt")); }, "text.txt"},
    };
    return streams;
}

class DecoderPiecesTest : public ::testing::TestWithParam<StreamCase>
{
};

// However the input is cut and however little room there is, the same bytes come out.
TEST_P(DecoderPiecesTest, GivesTheSameBytesWhateverThePieces)
{
    const StreamCase c = GetParam();
    const Bytes compressed = c.compressed();
    const Bytes original = OriginalFile(c.original);
    // There are three input cuts by four output rooms, giving twelve runs per stream, and each run
    // starts with a fresh decoder. The last room is one more than the file, so output never runs
    // short.
    for (size_t inputPiece : {size_t(1), size_t(7), compressed.size()}) {
        for (size_t room : {size_t(1), size_t(7), size_t(65539), original.size() + 1}) {
            SCOPED_TRACE("input pieces of " + std::to_string(inputPiece) + ", room " +
                         std::to_string(room));
            auto decoder = MakeEntryDecoder(c.method, c.flags, original.size());
            ASSERT_NE(decoder, nullptr);
            const Decoding d = DecodeInPieces(*decoder, compressed, inputPiece, room);
            ASSERT_EQ(d.step, EntryDecoder::Step::Ended) << d.reason;
            EXPECT_TRUE(SameBytes(d.data, original));
            // Once ended, it stays so and gives nothing more.
            unsigned char byte = 0;
            // used and produced start at 1, so a call that leaves them untouched is caught.
            size_t used = 1, produced = 1;
            EXPECT_EQ(decoder->decode(nullptr, 0, true, &byte, 1, used, produced),
                      EntryDecoder::Step::Ended);
            EXPECT_EQ(used + produced, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, DecoderPiecesTest, ::testing::ValuesIn(Streams()));

// Damage done to a sound entry, and what the reader must say of it.
enum class Damage { Truncated, FlippedByte, DeclaredSmaller, DeclaredLarger, WrongCrc };

struct DamageCase
{
    StreamCase stream;
    Damage damage;
};

std::ostream &operator<<(std::ostream &os, const DamageCase &c)
{
    // The names follow the order of Damage and are indexed by its value, so the two lists must
    // change together.
    const char *names[] = {"truncated", "flipped byte", "declared smaller", "declared larger",
                           "wrong CRC"};
    return os << c.stream.label << ", " << names[int(c.damage)];
}

std::vector<DamageCase> DamageCases()
{
    // Every stream meets every damage: 6 streams by 5 damages gives 30 cases.
    std::vector<DamageCase> cases;
    for (const StreamCase &stream : Streams())
        for (Damage damage : {Damage::Truncated, Damage::FlippedByte, Damage::DeclaredSmaller,
                              Damage::DeclaredLarger, Damage::WrongCrc})
            cases.push_back({stream, damage});
    return cases;
}

class DecoderDamageTest : public ::testing::TestWithParam<DamageCase>
{
};

TEST_P(DecoderDamageTest, IsReportedAndNothingPastTheDeclaredSizeIsHandedOn)
{
    const DamageCase c = GetParam();
    const Bytes original = OriginalFile(c.stream.original);
    Bytes compressed = c.stream.compressed();
    CentralEntry entry;
    entry.method = c.stream.method;
    entry.flags = c.stream.flags;
    entry.crc = Crc32(original);
    entry.uncompressedSize = original.size();
    // Without an end marker an LZMA stream ends where the declared size says: a larger one
    // shows as data that runs out.
    const bool sizeEnds = c.stream.method == Lzma && !(c.stream.flags & LzmaEndMarker);

    // Damages other than FlippedByte keep a single dummy position, so the loop below runs once and
    // the position goes unused.
    std::vector<size_t> flips = {0};
    switch (c.damage) {
    case Damage::Truncated:
        // Within the first of several frames or streams, not between them.
        compressed.resize(compressed.size() * 2 / 5);
        break;
    case Damage::FlippedByte:
        flips = {compressed.size() / 3, compressed.size() / 2, compressed.size() * 2 / 3};
        break;
    case Damage::DeclaredSmaller:
        entry.uncompressedSize -= 1000;
        break;
    case Damage::DeclaredLarger:
        entry.uncompressedSize += 1000;
        break;
    case Damage::WrongCrc:
        entry.crc ^= 0x00100000;
        break;
    }
    for (size_t flip : flips) {
        SCOPED_TRACE("byte " + std::to_string(flip));
        Bytes damaged = compressed;
        if (c.damage == Damage::FlippedByte)
            damaged[flip] = char(damaged[flip] ^ 0x5A);
        const EntryRead read = ReadCompressed(damaged, entry);
        EXPECT_FALSE(read.ok);
        // Whatever the damage, nothing beyond the declared size may be handed on.
        EXPECT_LE(read.data.size(), entry.uncompressedSize);
        switch (c.damage) {
        case Damage::Truncated:
            EXPECT_EQ(read.status, UnzipDataDamaged) << read.reason;
            EXPECT_EQ(read.reason.rfind("damaged data (", 0), 0u) << read.reason;
            break;
        case Damage::FlippedByte:
            EXPECT_TRUE(read.status == UnzipDataDamaged || read.status == UnzipCrcMismatch ||
                        read.status == UnzipSizeMismatch)
                << read.status << " " << read.reason;
            break;
        case Damage::DeclaredSmaller:
            EXPECT_EQ(read.status, UnzipSizeMismatch);
            EXPECT_EQ(read.reason, PastDeclaredSize(entry.uncompressedSize));
            break;
        case Damage::DeclaredLarger:
            // Here the decoder stops at the declared size, so a larger declared size runs the
            // stream out first. This is reported as damage, not as a size mismatch.
            if (sizeEnds) {
                EXPECT_EQ(read.status, UnzipDataDamaged) << read.reason;
            } else {
                EXPECT_EQ(read.status, UnzipSizeMismatch);
                EXPECT_EQ(read.reason, ShortOfDeclaredSize(entry.uncompressedSize));
            }
            break;
        case Damage::WrongCrc:
            EXPECT_EQ(read.status, UnzipCrcMismatch);
            EXPECT_EQ(read.reason, "fails its CRC check");
            // With only the CRC wrong, the bytes themselves still come out whole.
            EXPECT_TRUE(SameBytes(read.data, original));
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, DecoderDamageTest, ::testing::ValuesIn(DamageCases()));

// An .lzma file: 5 property bytes, the size (unknown here), the stream with an end marker.
Bytes LzmaAlone(const Bytes &data)
{
    // Preset 1 options. A single lzma_code call with LZMA_FINISH must reach LZMA_STREAM_END, so
    // half the input plus 4096 bytes must hold all the output. Its callers pass text, zeros or
    // short data.
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 1);
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
    Bytes out(data.size() / 2 + 4096, '\0');
    stream.next_in = reinterpret_cast<const uint8_t *>(data.data());
    stream.avail_in = data.size();
    stream.next_out = reinterpret_cast<uint8_t *>(out.data());
    stream.avail_out = out.size();
    EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(stream.total_out);
    lzma_end(&stream);
    return out;
}

// The zip LZMA header: version, properties size, then lc/lp/pb and the dictionary size.
Bytes WithLzmaDictionary(Bytes zipLzma, uint32_t dictionary)
{
    // The dictionary size goes little-endian into bytes 5 to 8, after the four zip header bytes
    // and the lc/lp/pb byte at 4. For example, 64 MiB (0x04000000) becomes 00 00 00 04.
    for (int i = 0; i < 4; ++i)
        zipLzma[size_t(5 + i)] = char(dictionary >> (8 * i) & 0xFF);
    return zipLzma;
}

// Rewrites the LZMA2 dictionary byte in the first block header of an .xz stream (made by
// liblzma: one filter, sizes perhaps present) and mends the header's CRC.
Bytes WithXzDictionary(Bytes xz, uint8_t dictionaryCode)
{
    // An .xz stream header is 12 bytes. The block header's first byte gives its size in units of
    // four bytes, including itself, so a value of 2 means 12 bytes.
    const size_t header = 12;
    const size_t size = (uint8_t(xz[header]) + 1) * 4;
    const uint8_t flags = uint8_t(xz[header + 1]);
    size_t at = header + 2;
    // Flags 0x40 and 0x80 mark a compressed size and an uncompressed size as present. Each is a
    // multibyte integer whose bytes carry 0x80 while more follow, so the loop steps past them to
    // the filter.
    for (int field : {0x40, 0x80})
        if (flags & field)
            while (uint8_t(xz[at++]) & 0x80) {
            }
    EXPECT_EQ(uint8_t(xz[at]), 0x21); // LZMA2
    EXPECT_EQ(uint8_t(xz[at + 1]), 1);
    xz[at + 2] = char(dictionaryCode);
    // The header CRC32 covers everything but the header's last four bytes and is stored
    // little-endian in them.
    const uint32_t crc = Crc32(xz.substr(header, size - 4));
    for (int i = 0; i < 4; ++i)
        xz[header + size - 4 + size_t(i)] = char(crc >> (8 * i) & 0xFF);
    return xz;
}

// A zstd frame of one raw block holding "hello", with the window given by its descriptor.
Bytes ZstdHelloWithWindow(unsigned windowLog)
{
    Bytes frame = {'\x28', '\xB5', '\x2F', '\xFD', '\0'};
    // The window descriptor holds windowLog - 10 in its top five bits with a zero mantissa, so the
    // window is 2^windowLog. For example, 27 gives the byte 136 and a 128 MiB window.
    frame += char((windowLog - 10) << 3);
    // Bit 0 marks the last block, bits 1 and 2 are zero for a raw block, and the size sits from
    // bit 3 up. That gives 41, written as three little-endian bytes.
    const uint32_t block = 1 | (5 << 3); // last, raw, five bytes
    frame += char(block & 0xFF);
    frame += char(block >> 8 & 0xFF);
    frame += char(block >> 16 & 0xFF);
    return frame + "hello";
}

// One claim to test: the stream, the expected status and reason, and the original bytes, where an
// empty original means text.txt.
struct MemoryCase
{
    const char *label;
    uint16_t method;
    uint16_t flags;
    std::function<Bytes()> compressed;
    Bytes original;
    int status; // UnzipOk: read whole
    const char *reason;
};

std::ostream &operator<<(std::ostream &os, const MemoryCase &c)
{
    return os << c.label;
}

class DecoderMemoryTest : public ::testing::TestWithParam<MemoryCase>
{
};

// What a stream claims to need is checked before it is allocated.
TEST_P(DecoderMemoryTest, RefusesWhatNeedsMoreThanTheLimit)
{
    const MemoryCase c = GetParam();
    const Bytes original = c.original.empty() ? OriginalFile("text.txt") : c.original;
    CentralEntry entry;
    entry.method = c.method;
    entry.flags = c.flags;
    entry.crc = Crc32(original);
    entry.uncompressedSize = original.size();
    const EntryRead read = ReadCompressed(c.compressed(), entry);
    EXPECT_EQ(read.status, c.status) << read.reason;
    EXPECT_EQ(read.reason, c.reason);
    // A refused claim must bring no data at all, since the check comes before any decoding.
    if (c.status == UnzipOk) {
        EXPECT_TRUE(SameBytes(read.data, original));
    } else {
        EXPECT_TRUE(read.data.empty());
    }
}

// A maker for the Python-written LZMA text, shared by the memory cases and the header tests.
const auto PythonLzmaText = FromArchive("python-lzma.zip", "text.txt");

INSTANTIATE_TEST_SUITE_P(
    Claims, DecoderMemoryTest,
    ::testing::Values(
        MemoryCase{"LZMA with a 4 GiB dictionary",
                   Lzma,
                   LzmaEndMarker,
                   [] { return WithLzmaDictionary(PythonLzmaText(), 0xFFFFFFFF); },
                   {},
                   UnzipUnsupportedMethod,
                   "needs more memory than allowed (256 MiB)"},
        MemoryCase{"LZMA with a 257 MiB dictionary",
                   Lzma,
                   LzmaEndMarker,
                   [] { return WithLzmaDictionary(PythonLzmaText(), 257u << 20); },
                   {},
                   UnzipUnsupportedMethod,
                   "needs more memory than allowed (256 MiB)"},
        MemoryCase{"LZMA with a 64 MiB dictionary",
                   Lzma,
                   LzmaEndMarker,
                   [] { return WithLzmaDictionary(PythonLzmaText(), 64u << 20); },
                   {},
                   UnzipOk,
                   ""},
        MemoryCase{"xz with a 4 GiB dictionary",
                   Xz,
                   0,
                   [] {
                       return WithXzDictionary(XzStream(OriginalFile("text.txt"), LZMA_CHECK_CRC64),
                                               40);
                   },
                   {},
                   UnzipUnsupportedMethod,
                   "needs more memory than allowed (256 MiB)"},
        MemoryCase{"xz with a 64 MiB dictionary",
                   Xz,
                   0,
                   [] {
                       return WithXzDictionary(XzStream(OriginalFile("text.txt"), LZMA_CHECK_CRC64),
                                               28);
                   },
                   {},
                   UnzipOk,
                   ""},
        MemoryCase{"zstd frame with a 2 GiB window", Zstd, 0,
                   [] { return ZstdHelloWithWindow(31); }, "hello", UnzipUnsupportedMethod,
                   "needs more memory than allowed (128 MiB)"},
        MemoryCase{"zstd frame with a 256 MiB window", Zstd, 0,
                   [] { return ZstdHelloWithWindow(28); }, "hello", UnzipUnsupportedMethod,
                   "needs more memory than allowed (128 MiB)"},
        MemoryCase{"zstd frame with a 128 MiB window", Zstd, 0,
                   [] { return ZstdHelloWithWindow(27); }, "hello", UnzipOk, ""}));

// Headers that cannot be LZMA at all.
TEST(LzmaHeader, BadPropertiesAreDamage)
{
    const Bytes sound = PythonLzmaText();
    const Bytes original = OriginalFile("text.txt");
    CentralEntry entry;
    entry.method = Lzma;
    entry.flags = LzmaEndMarker;
    entry.crc = Crc32(original);
    entry.uncompressedSize = original.size();
    struct Case
    {
        const char *label;
        size_t at;
        char value;
        const char *reason;
    };
    // Byte 2 is the low byte of the properties size and byte 4 is lc/lp/pb. That byte is
    // (pb*5+lp)*9+lc, whose largest valid value is (4*5+4)*9+8 = 224, so 225 cannot be LZMA.
    for (const Case &c :
         {Case{"properties size 6", 2, 6, "damaged data (LZMA properties of 6 bytes, not 5)"},
          Case{"lc/lp/pb beyond 225", 4, char(225), "damaged data (invalid LZMA properties)"}}) {
        SCOPED_TRACE(c.label);
        Bytes bad = sound;
        bad[c.at] = c.value;
        const EntryRead read = ReadCompressed(bad, entry);
        EXPECT_EQ(read.status, UnzipDataDamaged);
        EXPECT_EQ(read.reason, c.reason);
    }
    // Cuts of 0, 4 and 8 bytes all end inside the nine-byte header: four zip bytes and five
    // property bytes.
    for (size_t cut : {size_t(0), size_t(4), size_t(8)}) {
        SCOPED_TRACE("header cut to " + std::to_string(cut) + " bytes");
        const EntryRead read = ReadCompressed(sound.substr(0, cut), entry);
        EXPECT_EQ(read.status, UnzipDataDamaged);
        EXPECT_EQ(read.reason, "damaged data (compressed data ends early)");
    }
}

// The end marker flag and the marker itself need not agree while the size is right.
TEST(LzmaEndMarker, EitherWayWhileTheSizeIsRight)
{
    const Bytes original = OriginalFile("text.txt");
    struct Case
    {
        const char *label;
        const char *archive;
        uint16_t flags;
        int status;
    };
    for (const Case &c : {
             Case{"marker, flagged", "python-lzma.zip", LzmaEndMarker, UnzipOk},
             Case{"marker, not flagged", "python-lzma.zip", 0, UnzipOk},
             Case{"no marker, not flagged", "7z-lzma-no-marker.zip", 0, UnzipOk},
             // Nothing says where it ends.
             Case{"no marker, flagged", "7z-lzma-no-marker.zip", LzmaEndMarker, UnzipDataDamaged},
         }) {
        SCOPED_TRACE(c.label);
        CentralEntry entry;
        entry.method = Lzma;
        entry.flags = c.flags;
        entry.crc = Crc32(original);
        entry.uncompressedSize = original.size();
        const EntryRead read = ReadCompressed(FromArchive(c.archive, "text.txt")(), entry);
        EXPECT_EQ(read.status, c.status) << read.reason;
        if (c.status == UnzipOk) {
            EXPECT_TRUE(SameBytes(read.data, original));
        }
    }
}

// A marker right at the size without the flag, its stream cut into two pieces anywhere:
// the same bytes as in one call, however the reads fall. Found by fuzzing: liblzma failed
// when the cut lay within the last bytes of the marker.
TEST(LzmaEndMarker, NotFlaggedIsReadTheSameInPiecesCutAnywhere)
{
    for (const Bytes &original : {Bytes("hello world, ") + Bytes(2000, 'x'), Bytes()}) {
        const Bytes alone = LzmaAlone(original); // properties, size, stream with a marker
        // The zip form is the four header bytes, then the five property bytes of the .lzma file,
        // then its stream after the 8-byte size field, which is skipped by starting at 13.
        const Bytes zip = Bytes("\x09\x14\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
        for (size_t first = 1; first <= zip.size(); ++first) {
            SCOPED_TRACE(std::to_string(original.size()) + " bytes, cut after " +
                         std::to_string(first));
            const std::unique_ptr<EntryDecoder> decoder =
                MakeEntryDecoder(Lzma, 0, original.size());
            ASSERT_TRUE(decoder);
            const unsigned char *in = reinterpret_cast<const unsigned char *>(zip.data());
            Bytes out(original.size() + 64, '\0');
            size_t at = 0, made = 0;
            EntryDecoder::Step step = EntryDecoder::Step::More;
            // At most 100 calls, so a decoder that stops taking input cannot hang the test.
            for (int call = 0; step == EntryDecoder::Step::More && call < 100; ++call) {
                // Calls see only bytes up to first, not marked final, until those are used; then
                // the rest comes as the last input. For example, with first = 3, bytes 0 to 2 come
                // first, then byte 3 to the end with the final flag set.
                const size_t end = at < first ? first : zip.size();
                size_t used = 0, produced = 0;
                step = decoder->decode(in + at, end - at, end == zip.size(),
                                       reinterpret_cast<unsigned char *>(&out[made]),
                                       out.size() - made, used, produced);
                at += used;
                made += produced;
            }
            EXPECT_EQ(step, EntryDecoder::Step::Ended) << decoder->reason();
            EXPECT_EQ(out.substr(0, made), original);
        }
    }
}

// A zstd frame of a format from before version 1.0 (an empty one of version 0.6 here) is
// refused, whatever the pieces it comes in; a current frame after it changes nothing. Found
// by fuzzing: in one piece it was read, cut into several it failed.
TEST(ZstdFrames, OfFormatsBefore1Point0AreRefusedInAnyPieces)
{
    const Bytes legacy("\x26\xB5\x2F\xFD\x04\x00\x00\x00", 8);
    for (const Bytes &stream : {legacy, legacy + ZstdFrame("after", 3)}) {
        // Every piece size from one byte to the whole stream is tried, for the old frame alone and
        // with a current frame after it.
        for (size_t piece = 1; piece <= stream.size(); ++piece) {
            SCOPED_TRACE(std::to_string(stream.size()) + " bytes in pieces of " +
                         std::to_string(piece));
            const std::unique_ptr<EntryDecoder> decoder = MakeEntryDecoder(Zstd, 0, 0);
            const Decoding d = DecodeInPieces(*decoder, stream, piece, 7);
            EXPECT_EQ(d.step, EntryDecoder::Step::Failed);
            EXPECT_EQ(d.status, UnzipUnsupportedMethod) << d.reason;
            // Refused with no output, even when a current frame follows.
            EXPECT_EQ(d.data, "");
        }
    }
    // The current format, cut anywhere, as before.
    const Bytes frames = ZstdFrame("one frame ", 3) + ZstdFrame("and another", 19);
    for (size_t piece = 1; piece <= frames.size(); ++piece) {
        const std::unique_ptr<EntryDecoder> decoder = MakeEntryDecoder(Zstd, 0, 0);
        const Decoding d = DecodeInPieces(*decoder, frames, piece, 3);
        EXPECT_EQ(d.step, EntryDecoder::Step::Ended) << piece << ": " << d.reason;
        EXPECT_EQ(d.data, "one frame and another") << piece;
    }
}

struct MethodCase
{
    uint16_t method;
    const char *name;
    bool decoded;
};

std::ostream &operator<<(std::ostream &os, const MethodCase &c)
{
    return os << c.method << " " << c.name;
}

class DecoderMethodTest : public ::testing::TestWithParam<MethodCase>
{
};

TEST_P(DecoderMethodTest, IsDecodedOrRefusedByName)
{
    const MethodCase c = GetParam();
    EXPECT_EQ(CompressionMethodName(c.method), c.name);
    EXPECT_EQ(CanDecode(c.method), c.decoded);
    // A decoder is made exactly for the methods that CanDecode accepts.
    EXPECT_EQ(MakeEntryDecoder(c.method, 0, 0) != nullptr, c.decoded);
    // Stored and deflated entries stay with the plain reader.
    EXPECT_EQ(DecodedEntryReader::handles(c.method),
              c.decoded && !PlainEntryReader::handles(c.method));
    if (!c.decoded) {
        CentralEntry entry;
        entry.method = c.method;
        entry.uncompressedSize = 3;
        // Three bytes of a method that cannot be decoded give the unsupported status, and the
        // reason carries the method's name in the same text that UnsupportedMethodReason builds.
        const EntryRead read = ReadCompressed("abc", entry);
        EXPECT_EQ(read.status, UnzipUnsupportedMethod);
        EXPECT_EQ(read.reason, "compression method not supported (" + std::string(c.name) + ")");
        EXPECT_EQ(read.reason, UnsupportedMethodReason(c.method));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, DecoderMethodTest,
    ::testing::Values(MethodCase{0, "Stored", false}, MethodCase{1, "Shrink", false},
                      MethodCase{2, "Reduce 1", false}, MethodCase{5, "Reduce 4", false},
                      MethodCase{6, "Implode", false}, MethodCase{8, "Deflated", true},
                      MethodCase{9, "Deflate64", true}, MethodCase{10, "PKWARE DCL Implode", false},
                      MethodCase{12, "BZip2", true}, MethodCase{14, "LZMA", true},
                      MethodCase{18, "IBM TERSE", false}, MethodCase{19, "IBM LZ77", false},
                      MethodCase{93, "Zstd", true}, MethodCase{95, "XZ", true},
                      MethodCase{97, "WavPack", false}, MethodCase{98, "PPMd", false},
                      MethodCase{99, "AES", false}, MethodCase{200, "Method 200", false}));

// 16 MiB of zeros said to be 1000 bytes, in every method that compresses them well.
TEST(DecodedEntryReader, StopsBombsAtTheirDeclaredSize)
{
    // 16 << 20 is 16,777,216 zero bytes.
    const Bytes zeros(16 << 20, '\0');
    struct Case
    {
        const char *label;
        uint16_t method;
        uint16_t flags;
        std::function<Bytes()> compressed;
    };
    for (const Case &c : {
             Case{"zstd", Zstd, 0, [&] { return ZstdFrame(zeros, 1); }},
             Case{"bzip2", Bzip2, 0,
                  [&] {
                      Bytes out(1 << 20, '\0');
                      unsigned length = unsigned(out.size());
                      // BZ2 arguments: 1 MiB of output room, block size 9, verbosity 0 and work
                      // factor 0.
                      EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length,
                                                         const_cast<char *>(zeros.data()),
                                                         unsigned(zeros.size()), 9, 0, 0),
                                BZ_OK);
                      out.resize(length);
                      return out;
                  }},
             Case{"xz", Xz, 0, [&] { return XzStream(zeros, LZMA_CHECK_CRC32); }},
             Case{"LZMA", Lzma, LzmaEndMarker,
                  [&] {
                      // The zip header, then the raw stream that an .lzma file holds.
                      const Bytes alone = LzmaAlone(zeros);
                      return Bytes("\x09\x14\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
                  }},
         }) {
        SCOPED_TRACE(c.label);
        CentralEntry entry;
        entry.method = c.method;
        entry.flags = c.flags;
        entry.uncompressedSize = 1000;
        // The CRC is that of the first 1000 zeros, so the only fault is output running past 1000
        // bytes.
        entry.crc = Crc32(zeros.substr(0, 1000));
        const EntryRead read = ReadCompressed(c.compressed(), entry);
        EXPECT_EQ(read.status, UnzipSizeMismatch) << read.reason;
        EXPECT_EQ(read.reason, PastDeclaredSize(1000));
        EXPECT_LE(read.data.size(), 1000u);
    }
}

TEST(DecodedEntryReader, RefusesEncryptedEntries)
{
    const auto archive = OpenZip(DecoderFixture("7z-bzip2.zip"));
    CentralEntry entry = *archive->entry("text.txt");
    // Flag bit 0 is set on an otherwise sound entry. It is refused before any data is handed on.
    entry.flags |= 1;
    const EntryRead read = ReadEntry(archive->file, entry);
    EXPECT_EQ(read.status, UnzipUnsupportedMethod);
    EXPECT_EQ(read.reason, "encryption method not supported");
    EXPECT_TRUE(read.data.empty());
}

TEST(DecodedEntryReader, StopsWhenTheConsumerDoes)
{
    const auto archive = OpenZip(DecoderFixture("7z-deflate64.zip"));
    const CentralEntry &entry = *archive->entry("mixed.bin");
    DecodedEntryReader reader;
    size_t calls = 0;
    size_t handed = 0;
    int status = -1;
    std::string reason;
    // The consumer returns false on its third call. read then returns false with status 0, so
    // stopping counts as no error, and the three pieces together stay within 3 × 256 KiB.
    EXPECT_FALSE(reader.read(
        archive->file, entry,
        [&](const char *, size_t length) {
            handed += length;
            return ++calls < 3;
        },
        status, reason));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(calls, 3u);
    EXPECT_LE(handed, 3u * 256 * 1024);
}

TEST(DecodedEntryReader, SaysWhenTheBytesCannotBeRead)
{
    const auto archive = OpenZip(DecoderFixture("7z-bzip2.zip"));
    CentralEntry entry = *archive->entry("text.txt");
    // The data now starts 10 bytes before the end of the file, so its compressed bytes cannot all
    // be read.
    entry.dataOffset = archive->file.size() - 10; // its bytes run past the end of the file
    const EntryRead read = ReadEntry(archive->file, entry);
    EXPECT_EQ(read.status, UnzipDataDamaged);
    EXPECT_EQ(read.reason, "damaged data (cannot be read)");
}

// One reader for many entries of different methods, one after the other.
TEST(DecodedEntryReader, ReadsEntriesOfMixedMethodsInTurn)
{
    const auto deflate64 = OpenZip(DecoderFixture("7z-deflate64.zip"));
    const auto lzma = OpenZip(DecoderFixture("python-lzma.zip"));
    DecodedEntryReader reader;
    // Two rounds switch between Deflate64 and LZMA on every entry, so the reader must start each
    // entry afresh whatever method came before.
    for (int round = 0; round < 2; ++round) {
        for (const auto *archive : {deflate64.get(), lzma.get()}) {
            for (const char *name : {"text.txt", "tiny.txt"}) {
                SCOPED_TRACE(name);
                Bytes data;
                int status = -1;
                std::string reason;
                EXPECT_TRUE(reader.read(
                    archive->file, *archive->entry(name),
                    [&](const char *bytes, size_t length) {
                        data.append(bytes, length);
                        return true;
                    },
                    status, reason))
                    << reason;
                EXPECT_TRUE(SameBytes(data, OriginalFile(name)));
            }
        }
    }
}
} // namespace
