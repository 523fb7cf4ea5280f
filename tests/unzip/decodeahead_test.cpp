// The queue of entries decoded on a second thread: which entries it takes, its budget, and
// that results come back in order, whole, and only for the entry asked for.
#include "decodertestutil.h"
#include "tempdir.h"

#include "unzip/library/decodeahead.h"
#include "unzip/unzip32.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace {
const uint16_t Stored = 0;
const uint16_t Deflated = 8;

// Compresses with zlib as raw deflate: the negative window bits leave out the zlib header and
// trailer, giving the form a zip entry of method 8 holds. deflateBound sizes the buffer so that a
// single Z_FINISH call must reach Z_STREAM_END, and the buffer is then cut to total_out.
Bytes RawDeflate(const Bytes &data)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Builds one archive item whose CRC and size always describe the uncompressed data. The compressed
// bytes are a raw deflate stream for Deflated and, for any other method, the data itself.
ZipItem Item(const std::string &name, const Bytes &data, uint16_t method)
{
    ZipItem item;
    item.name = name;
    item.method = method;
    item.compressed = method == Deflated ? RawDeflate(data) : data;
    item.crc = Crc32(data);
    item.size = data.size();
    return item;
}

// Returns the result's data as one Bytes once its pieceEnds pass the check. With no piece ends at
// all, the check passes only for empty data, since start stays 0.
Bytes Joined(const DecodeAhead::Result &result)
{
    // The pieces cover the data exactly, in order.
    size_t start = 0;
    for (const size_t end : result.pieceEnds) {
        EXPECT_GE(end, start);
        start = end;
    }
    EXPECT_EQ(start, result.data.size());
    return Bytes(result.data.begin(), result.data.end());
}

class DecodeAheadArchive : public ::testing::Test
{
protected:
    // Entries 0-9: text, alternately stored and deflated; entry 6 fails its CRC.
    void SetUp() override
    {
        std::vector<ZipItem> items;
        for (int i = 0; i < 10; ++i) {
            // Sizes grow by 500 bytes from 1000, so entry 0 holds 1000 bytes and entry 9 holds
            // 5500. The index also seeds the random bytes, so no two entries hold the same data.
            m_data.push_back(RandomBytes(1000 + 500 * size_t(i), uint32_t(i)));
            items.push_back(
                Item("e" + std::to_string(i), m_data.back(), i % 2 ? Deflated : Stored));
        }
        // Entry 6 has an even index, so it is stored. Flipping the low bit of its recorded CRC
        // leaves its data whole but makes the check fail.
        items[6].crc ^= 1;
        const QString path = m_tree.file("a.zip");
        WriteBytes(path, MakeZip(items));
        m_zip = OpenZip(path);
        ASSERT_TRUE(m_zip);
        ASSERT_EQ(m_zip->entries.size(), 10u);
        // An unusable DecodeAhead leaves every entry to the caller, so these tests would have
        // nothing to check.
        if (!DecodeAhead(m_zip->file).usable())
            GTEST_SKIP() << "no second handle on this system: the caller decodes every entry";
    }
    const CentralEntry &entry(size_t i) const { return m_zip->entries[i]; }

    TempTree m_tree;
    std::vector<Bytes> m_data;
    std::unique_ptr<OpenArchive> m_zip;
};
} // namespace

// One input to DecodeAhead::suits: an entry's sizes, method, flags and problem status, with the
// answer expected for them.
struct SuitsCase
{
    const char *name;
    uint16_t method;
    uint16_t flags;
    uint64_t compressed;
    uint64_t uncompressed;
    int problem;
    bool suits;
};
std::ostream &operator<<(std::ostream &os, const SuitsCase &c)
{
    return os << c.name;
}
class DecodeAheadSuits : public ::testing::TestWithParam<SuitsCase>
{
};

TEST_P(DecodeAheadSuits, OnlySmallEntriesThatOurReadersDecode)
{
    const SuitsCase c = GetParam();
    CentralEntry e;
    e.method = c.method;
    e.flags = c.flags;
    e.compressedSize = c.compressed;
    e.uncompressedSize = c.uncompressed;
    e.problemStatus = c.problem;
    EXPECT_EQ(DecodeAhead::suits(e), c.suits);
}

const uint64_t Bound = DecodeAhead::EntryBound;
// The cases sit on both sides of EntryBound for each size, so an entry is refused once either its
// compressed or its uncompressed size passes the bound. A flags value of 1, method 6, method 99 or
// a nonzero problem status refuses whatever the size.
INSTANTIATE_TEST_SUITE_P(
    Entries, DecodeAheadSuits,
    ::testing::Values(SuitsCase{"stored_at_the_bound", 0, 0, Bound, Bound, 0, true},
                      SuitsCase{"stored_past_the_bound", 0, 0, Bound + 1, Bound + 1, 0, false},
                      SuitsCase{"deflated_at_the_bound", 8, 0, 1000, Bound, 0, true},
                      SuitsCase{"deflated_past_the_bound", 8, 0, 1000, Bound + 1, 0, false},
                      SuitsCase{"compressed_past_the_bound", 8, 0, Bound + 1, 10, 0, false},
                      SuitsCase{"empty", 8, 0, 2, 0, 0, true},
                      SuitsCase{"bzip2", 12, 0, 100, 200, 0, true},
                      SuitsCase{"zstd", 93, 0, 100, 200, 0, true},
                      SuitsCase{"encrypted", 8, 1, 100, 200, 0, false},
                      SuitsCase{"aes", 99, 1, 100, 200, 0, false},
                      SuitsCase{"implode", 6, 0, 100, 200, 0, false},
                      SuitsCase{"unreadable_headers", 8, 0, 100, 200, UnzipDataDamaged, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DecodeAheadHandle, UsableWhereTheSystemGivesASecondHandleOnTheOpenFile)
{
    TempTree tree;
    const QString path = tree.file("a.zip");
    WriteBytes(path, MakeZip({Item("a", "a", Stored)}));
    const std::unique_ptr<OpenArchive> zip = OpenZip(path);
    ASSERT_TRUE(zip);
#ifdef _WIN32
    // Only the platform decides here, since the archive is the same on both branches. A default
    // ArchiveFile is refused everywhere.
    EXPECT_FALSE(DecodeAhead(zip->file).usable());
#else
    EXPECT_TRUE(DecodeAhead(zip->file).usable());
#endif
    ArchiveFile closed;
    EXPECT_FALSE(DecodeAhead(closed).usable());
}

TEST_F(DecodeAheadArchive, GivesBackEachEntryDecodedAndCheckedInOrder)
{
    DecodeAhead ahead(m_zip->file);
    for (size_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(ahead.fits(entry(i)));
        // Every entry is queued before finishQueued, and then each is taken once, in index order.
        ahead.queue(i, entry(i));
    }
    ahead.finishQueued();
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::unique_ptr<DecodeAhead::Result> r = ahead.take(i, entry(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->index, i);
        if (i == 6) {
            EXPECT_FALSE(r->ok);
            EXPECT_EQ(r->status, UnzipCrcMismatch);
            EXPECT_EQ(r->reason, "fails its CRC check");
            continue;
        }
        EXPECT_TRUE(r->ok) << r->reason;
        EXPECT_TRUE(SameBytes(Joined(*r), m_data[i]));
        EXPECT_TRUE(r->sound); // one whole stream, nothing after it
    }
    // Taking a result removes it, so a second request for entry 9 gets nothing.
    EXPECT_FALSE(ahead.take(9, entry(9))) << "given once only";
}

TEST_F(DecodeAheadArchive, EntriesPassedOverAreDroppedAndNeverGivenLater)
{
    DecodeAhead ahead(m_zip->file);
    for (size_t i : {1, 2, 4, 5, 7})
        ahead.queue(i, entry(i));
    ahead.finishQueued();
    EXPECT_FALSE(ahead.take(0, entry(0))) << "never queued";
    // Taking 4 passes over the results for 1 and 2. Taking 7 afterwards still succeeds, although 5
    // was skipped on the way.
    const std::unique_ptr<DecodeAhead::Result> four = ahead.take(4, entry(4));
    ASSERT_TRUE(four);
    EXPECT_TRUE(SameBytes(Joined(*four), m_data[4]));
    EXPECT_FALSE(ahead.take(2, entry(2))) << "dropped when 4 was taken";
    EXPECT_FALSE(ahead.take(6, entry(6))) << "never queued";
    const std::unique_ptr<DecodeAhead::Result> seven = ahead.take(7, entry(7));
    ASSERT_TRUE(seven);
    EXPECT_TRUE(SameBytes(Joined(*seven), m_data[7]));
}

TEST_F(DecodeAheadArchive, AnEntryWhoseFactsChangedIsLeftToTheCaller)
{
    DecodeAhead ahead(m_zip->file);
    for (size_t i = 0; i < 4; ++i)
        ahead.queue(i, entry(i));
    ahead.finishQueued();
    // The changed CRC makes the facts handed to take differ from those queued. take refuses, and
    // the queued result for 1 is discarded too rather than kept for a later call.
    CentralEntry changed = entry(1);
    changed.crc ^= 0xFFFF;
    ASSERT_TRUE(ahead.take(0, entry(0)));
    EXPECT_FALSE(ahead.take(1, changed));
    EXPECT_FALSE(ahead.take(1, entry(1))) << "dropped with the changed one";
    const std::unique_ptr<DecodeAhead::Result> two = ahead.take(2, entry(2));
    ASSERT_TRUE(two);
    EXPECT_TRUE(SameBytes(Joined(*two), m_data[2]));
}

TEST(DecodeAheadBudget, HoldsAtMostTheBudgetOfDecodedBytesOrTheMostEntries)
{
    TempTree tree;
    std::vector<ZipItem> items;
    // This is how many entries of exactly EntryBound bytes fill the budget. One more big entry and
    // MaxEntries+1 one-byte entries are written, so that each limit can be overrun by one.
    const size_t perBudget = size_t(DecodeAhead::Budget / DecodeAhead::EntryBound);
    for (size_t i = 0; i <= perBudget; ++i)
        items.push_back(Item("big" + std::to_string(i), RandomBytes(Bound, uint32_t(i)), Stored));
    for (size_t i = 0; i <= DecodeAhead::MaxEntries; ++i)
        items.push_back(Item("tiny" + std::to_string(i), "x", Stored));
    const QString path = tree.file("a.zip");
    WriteBytes(path, MakeZip(items));
    const std::unique_ptr<OpenArchive> zip = OpenZip(path);
    ASSERT_TRUE(zip);
    if (!DecodeAhead(zip->file).usable())
        GTEST_SKIP() << "no second handle on this system: the caller decodes every entry";
    {
        DecodeAhead ahead(zip->file);
        for (size_t i = 0; i < perBudget; ++i) {
            ASSERT_TRUE(ahead.fits(zip->entries[i])) << i;
            ahead.queue(i, zip->entries[i]);
        }
        EXPECT_FALSE(ahead.fits(zip->entries[perBudget]));
        // An entry of no bytes still fits while the byte budget is full.
        CentralEntry empty = zip->entries[perBudget + 1];
        empty.uncompressedSize = 0;
        EXPECT_TRUE(ahead.fits(empty)) << "room for entries of no bytes";
        EXPECT_FALSE(ahead.wantsMore());
        ahead.finishQueued();
        ASSERT_TRUE(ahead.take(0, zip->entries[0]));
        EXPECT_TRUE(ahead.fits(zip->entries[perBudget])) << "room again once one is taken";
        // Worked example with perBudget 4: after taking 0, three full entries remain, which is
        // more than half, so wantsMore is false. Taking 2 next also drops 1, leaving only entry 3,
        // which is at most half, so wantsMore turns true.
        EXPECT_EQ(ahead.wantsMore(), perBudget - 1 <= perBudget / 2);
        ASSERT_TRUE(ahead.take(perBudget / 2, zip->entries[perBudget / 2]));
        EXPECT_TRUE(ahead.wantsMore()) << "filled again once half of it is taken";
    } // dropped with entries still queued
    {
        DecodeAhead ahead(zip->file);
        // The tiny entries start right after the perBudget+1 big ones.
        const size_t first = perBudget + 1;
        for (size_t i = 0; i < DecodeAhead::MaxEntries; ++i) {
            ASSERT_TRUE(ahead.fits(zip->entries[first + i])) << i;
            ahead.queue(first + i, zip->entries[first + i]);
        }
        // Here the next entry is refused by the entry count, because MaxEntries one-byte entries
        // are queued.
        EXPECT_FALSE(ahead.fits(zip->entries[first + DecodeAhead::MaxEntries]));
        EXPECT_FALSE(ahead.wantsMore());
        // The first entry always fits, whatever its size.
        DecodeAhead fresh(zip->file);
        EXPECT_TRUE(fresh.fits(zip->entries[0]));
    }
}
