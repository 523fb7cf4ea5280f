/*
 * Tests that packing a scratch folder with an extraction record copies a recorded entry's
 * compressed bytes straight from its source archive while nothing has changed, and deflates the
 * file again otherwise. CompressedCopyFixture writes one archive with four differently compressed
 * entries, extracts it into the scratch folder while recording where each entry's data lies, and
 * keeps each entry's raw compressed bytes. Comparing those bytes with the packed archive's raw
 * bytes tells a copy from a recompression. Other tests drive CompressedCopies directly, build an
 * archive with trailing junk by hand, and spread entries over many archives under a low open-file
 * limit.
 */
#include "archives.h"
#include "extraction.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include "platform/testing/osfixtures.h"
#include "zipwriter/compress.h"
#include "zipwriter/compressedcopies.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include <zlib.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// Maps each plain or hidden file directly inside `folder` to its bytes, skipping subfolders and
// files that cannot be opened; packed archives are compared against this.
QMap<QString, QByteArray> filesIn(const QString &folder)
{
    QMap<QString, QByteArray> files;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            files.insert(name, file.readAll());
    }
    return files;
}

// Joins dialog texts for a failure message, so {"a", "b"} becomes "a | b".
std::string text(const QStringList &list)
{
    return list.join(" | ").toStdString();
}

// A scratch folder filled from one input archive, with the record of that extraction.
class CompressedCopyFixture : public ::testing::Test
{
public:
    void SetUp() override
    {
        // WriteArchive needs the folder to exist before the input archive can be written into it.
        QDir().mkpath(tree.file("in"));
        WriteArchive(input, {
                                // Level 1: a recompression at our level would differ.
                                ArchiveEntry("level1.txt", SampleText(300000, 1)).deflated(1),
                                ArchiveEntry("stored.txt", SampleText(50000, 2)).stored(),
                                ArchiveEntry("secret.txt", SampleText(50000, 3))
                                    .deflated(6)
                                    .traditionallyEncrypted(),
                                ArchiveEntry("noise.bin", Noise(70000, 4)).deflated(9),
                            });
        // Fills `record` with each file's data offset, sizes, times, inode and flags, which every
        // later copy decision is checked against.
        ExtractAndRecord(input, scratch, record);
        // Exactly one record per entry must exist before any test looks names up.
        ASSERT_EQ(record.size(), 4);
        // The raw compressed bytes of each input entry, taken before any test changes the archive.
        for (const char *name : {"level1.txt", "stored.txt", "secret.txt", "noise.bin"})
            rawBefore.insert(name, RawEntry(input, name));
    }

    // Passes the fixture's record so that entries may be copied rather than deflated; `dialogs`
    // collects any report.
    bool pack(const QString &to) { return CompressedFolder(scratch, to, dialogs, &record); }

    // Packs, checks the archive with both readers against the scratch folder as it is now,
    // and returns what was read back.
    ReadBack packAndReadBack()
    {
        EXPECT_TRUE(pack(destination));
        EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
        ExpectSound(destination);
        const ReadBack back = ReadWithZipfile(destination);
        // The digest comes from the scratch folder at this moment, so a test that rewrites a
        // scratch file expects the new content.
        EXPECT_EQ(back.digest(), Digest(filesIn(scratch)));
        return back;
    }

    // True only when the destination holds exactly the input's compressed bytes for `name`;
    // because the input used level 1, deflating again would produce other bytes.
    bool copied(const QString &name) const
    {
        return RawEntry(destination, name) == rawBefore.value(name);
    }

    QString file(const char *name) const { return scratch + '/' + name; }
    // Dereferences the lookup, so `name` must still be in the record.
    ExtractedFile recorded(const char *name) const { return *record.lookup(file(name)); }
    void putTimeBack(const QString &path, std::int64_t nanoseconds)
    {
        // Used after a write to give back the recorded time, so that only the size or content
        // differs from the record.
        ASSERT_TRUE(SetFileTimesNs(path, nanoseconds)) << path.toStdString();
    }
    void touch(const QString &path)
    {
        // Moves the modification time to one hour before now, away from the recorded time.
        SetModified(path, QDateTime::currentSecsSinceEpoch() - 3600);
    }

    TempTree tree;
    ScriptedDialogs dialogs;
    // Members are initialised in declaration order, so `tree` must come before the paths made from
    // it.
    QString scratch = tree.mkdir("app/temp");
    QString destination = tree.mkdir("out") + "/joined.zip";
    QString input = tree.file("in/first.zip");
    ExtractionRecord record;
    QMap<QString, QByteArray> rawBefore;
};

class CompressedCopyTest : public CompressedCopyFixture
{
};

TEST_F(CompressedCopyTest, UnchangedDeflatedEntriesGoInAsTheyAre)
{
    const ReadBack back = packAndReadBack();
    EXPECT_TRUE(copied("level1.txt")) << "a level-1 entry would change if deflated again";
    EXPECT_TRUE(copied("noise.bin"));
    // stored.txt was never deflated and secret.txt is encrypted, so neither may be copied; both
    // must come out deflated, unencrypted and better than 2:1, that is, twice the compressed size
    // is still below the data size.
    for (const char *name : {"stored.txt", "secret.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(copied(name));
        const ReadEntry *entry = back.find(name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->method, 8) << "deflated";
        EXPECT_EQ(entry->flagBits & 1, 0) << "not encrypted";
        EXPECT_LT(entry->compressedSize * 2, entry->data.size());
    }

    // Packing the same folder a second time must give byte-identical output.
    const QString again = tree.file("out/again.zip");
    ASSERT_TRUE(pack(again));
    QFile first(destination), second(again);
    ASSERT_TRUE(first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
    EXPECT_TRUE(first.readAll() == second.readAll()) << "the same bytes on every run";
}

// An archive whose entry holds bytes after the end of its deflate stream: the unzip engine
// reports such data as unsound, and the file is deflated again rather than copied, so the
// joined archive never carries the defect.
TEST(UnsoundDataTest, IsDeflatedAgain)
{
    TempTree tree;
    ScriptedDialogs dialogs;
    const QByteArray data = SampleText(100000, 21);
    // compressBound covers zlib-wrapped output, so it leaves room for the whole raw stream in the
    // single Z_FINISH call, which must end in Z_STREAM_END.
    QByteArray stream(qsizetype(compressBound(uLong(data.size()))), Qt::Uninitialized);
    z_stream z{};
    // Window bits of -15 produce a raw deflate stream with no zlib header or trailer, the form zip
    // entries hold.
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(stream.data());
    z.avail_out = uInt(stream.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    stream.truncate(qsizetype(z.total_out));
    deflateEnd(&z);
    // The junk goes after the stream's end, so inflating still yields `data`, but the entry holds
    // more bytes than the stream uses.
    const QByteArray stored = stream + "JUNK AFTER THE END OF THE STREAM";
    // The CRC covers the uncompressed data, so the entry still extracts with a matching check.
    const quint32 crc =
        quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));

    // One entry, laid out by hand: local header, stored bytes, central header, end record.
    const QByteArray name = "unsound.txt";
    // Writes `value` as `bytes` little-endian bytes; for example, le(0x0102, 2) gives 0x02 then
    // 0x01.
    const auto le = [](quint64 value, int bytes) {
        QByteArray out;
        for (int i = 0; i < bytes; ++i)
            out.append(char(value >> (8 * i) & 0xFF));
        return out;
    };
    // The fields shared by both headers, in zip order: version needed 20, flags 0, method 8, a
    // fixed time and date, the CRC, the compressed size including the junk, the uncompressed size,
    // the name length and an empty extra field.
    const QByteArray common = le(20, 2) + le(0, 2) + le(8, 2) + le(0x21, 2) + le(0x5521, 2) +
                              le(crc, 4) + le(quint64(stored.size()), 4) +
                              le(quint64(data.size()), 4) + le(quint64(name.size()), 2) + le(0, 2);
    const QByteArray local = le(0x04034b50, 4) + common + name;
    // The central header puts the version made by ahead of the common fields, then adds an empty
    // comment, disk 0, zero attributes and a local header offset of 0, because the local header
    // starts the file.
    const QByteArray central = le(0x02014b50, 4) + le(20, 2) + common + le(0, 2) + le(0, 2) +
                               le(0, 2) + le(0, 4) + le(0, 4) + name;
    const qsizetype directoryAt = local.size() + stored.size();
    // The end record: disk numbers 0, one entry on this disk and one in all, then the directory's
    // size and its offset just past the stored bytes, with no comment.
    const QByteArray archive = local + stored + central + le(0x06054b50, 4) + le(0, 4) + le(1, 2) +
                               le(1, 2) + le(quint64(central.size()), 4) +
                               le(quint64(directoryAt), 4) + le(0, 2);
    const QString input = tree.write("in/unsound.zip", archive);

    ExtractionRecord record;
    const QString scratch = tree.mkdir("app/temp");
    ExtractAndRecord(input, scratch, record);
    ASSERT_EQ(record.size(), 1);
    // The extraction must already have flagged the data as unsound, or the test would not exercise
    // the recompression path.
    ASSERT_FALSE(record.lookup(scratch + "/unsound.txt")->soundData);

    const QString destination = tree.mkdir("out") + "/joined.zip";
    ASSERT_TRUE(CompressedFolder(scratch, destination, dialogs, &record));
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    ExpectEveryReaderAccepts(destination, 1);
    EXPECT_EQ(ReadWithZipfile(destination).digest(), Digest({{"unsound.txt", data}}));
    const QByteArray written = RawEntry(destination, "unsound.txt");
    EXPECT_FALSE(written.contains("JUNK"));
    // The junk is gone and the entry differs from the input's bytes, so it was deflated rather
    // than copied.
    EXPECT_NE(written, stored);
}

// An archive that changes while the joined archive is written, as one still being downloaded
// does, never costs the join: what cannot be copied as recorded is deflated.
TEST_F(CompressedCopyTest, ArchiveChangingWhilePackingNeverCostsTheJoin)
{
    std::atomic<bool> done{false};
    std::thread downloading([&] {
        QFile archive(input);
        if (!archive.open(QIODevice::Append))
            return;
        // Appends a byte about every millisecond until packing is over, so the archive's size and
        // time keep moving past what the record holds.
        while (!done) {
            archive.write("x");
            archive.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const ReadBack back = packAndReadBack();
    // `done` is set only after packing returns, so the archive changes during the whole pack.
    done = true;
    downloading.join();
    EXPECT_EQ(back.entries.size(), 4);
}

// The checks around each copy, on the copies alone: an archive that is no longer as it was
// planned is not copied from, and only a few archives are open at once.
TEST(CompressedCopiesTest, CopiesOnlyFromArchivesAsRecorded)
{
    TempTree tree;
    QDir().mkpath(tree.file("in"));
    struct Source
    {
        QString path;
        ExtractedFile record;
        QByteArray raw;
    };
    QList<Source> sources;
    // Five archives, each holding one level-1 f.txt of 50000 + a bytes, each extracted into its
    // own folder x0 to x4.
    for (int a = 0; a < 5; ++a) {
        const QString path = tree.file(QString("in/%1.zip").arg(a));
        WriteArchive(path, {ArchiveEntry("f.txt", SampleText(50000 + a, quint32(a))).deflated(1)});
        ExtractionRecord record;
        ExtractAndRecord(path, tree.file(QString("x%1").arg(a)), record);
        const ExtractedFile file = *record.lookup(tree.file(QString("x%1/f.txt").arg(a)));
        sources.append({path, file, RawEntry(path, "f.txt")});
    }
    // Clears `got`, then asks for the recorded byte range of the archive numbered `archive` and
    // collects every chunk the callback receives; it returns whatever copy reports.
    const auto copyOf = [](CompressedCopies &copies, int archive, const ExtractedFile &file,
                           QByteArray &got) {
        got.clear();
        return copies.copy(archive, quint64(file.dataOffset), quint64(file.compressedSize),
                           [&](const unsigned char *data, std::size_t n) {
                               got.append(reinterpret_cast<const char *>(data), qsizetype(n));
                           });
    };

    // At most two archives may be open at once, fewer than the five sources.
    CompressedCopies copies(2);
    QList<int> numbers;
    for (const Source &s : sources) {
        // Each archive is planned with its recorded size, modification time and inode, and must be
        // given a non-negative number.
        numbers << copies.consider(s.record, s.record.fileSize, s.record.fileMTimeNs,
                                   s.record.fileInode);
        ASSERT_GE(numbers.last(), 0);
    }
    QByteArray got;
    // Three rounds over five archives with room for two force archives to be closed and opened
    // again, and every copy must still match the raw entry.
    for (int round = 0; round < 3; ++round)
        for (int a = 0; a < sources.size(); ++a) {
            ASSERT_TRUE(copyOf(copies, numbers[a], sources[a].record, got));
            EXPECT_TRUE(got == sources[a].raw);
            EXPECT_LE(copies.openCount(), 2);
        }

    // Changed after the planning: cut short, grown, rewritten in place, touched.
    QFile(sources[0].path).resize(sources[0].record.dataOffset + 10);
    {
        QFile grown(sources[1].path);
        ASSERT_TRUE(grown.open(QIODevice::Append));
        grown.write("more");
    }
    // Flipping the lowest bit of the first data byte keeps the size while changing the content.
    QByteArray other = sources[2].raw;
    other[0] = char(other[0] ^ 1);
    {
        QFile rewritten(sources[2].path);
        ASSERT_TRUE(rewritten.open(QIODevice::ReadWrite));
        rewritten.seek(sources[2].record.dataOffset);
        rewritten.write(other);
    }
    SetModified(sources[3].path, 1000000000);
    for (int a = 0; a < 4; ++a) {
        SCOPED_TRACE(a);
        // Each changed archive is refused, and the second attempt shows that a refusal is not
        // undone later.
        EXPECT_FALSE(copyOf(copies, numbers[a], sources[a].record, got));
        EXPECT_FALSE(copyOf(copies, numbers[a], sources[a].record, got)) << "nor later";
    }
    // The untouched fifth archive still copies after the others were refused.
    EXPECT_TRUE(copyOf(copies, numbers[4], sources[4].record, got));
}

TEST_F(CompressedCopyTest, RecordThatHidesEncryptionIsNotTrusted)
{
    // The record claims secret.txt is not encrypted, yet its bytes must still not be copied; it
    // must come out deflated and without the encryption bit.
    ExtractedFile secret = recorded("secret.txt");
    secret.encrypted = false;
    record.record(secret);
    const ReadBack back = packAndReadBack();
    EXPECT_FALSE(copied("secret.txt"));
    const ReadEntry *entry = back.find("secret.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->flagBits & 1, 0) << "not encrypted";
}

// Any sign that the file is no longer what the entry gave, or that the archive may have
// changed, sends the file through deflate instead.
struct Broken
{
    const char *name;
    bool wholeArchive; // every entry of the archive is affected
    // Changes the fixture after SetUp and before packing.
    std::function<void(CompressedCopyFixture &)> arrange;
};

// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const Broken &c, std::ostream *os)
{
    *os << c.name;
}

class BrokenRecordTest : public CompressedCopyFixture, public ::testing::WithParamInterface<Broken>
{
};

TEST_P(BrokenRecordTest, FileIsDeflatedAgain)
{
    // Only level1.txt is damaged by file-level cases, so noise.bin stays copied unless the whole
    // archive was affected.
    GetParam().arrange(*this);
    const ReadBack back = packAndReadBack();
    EXPECT_FALSE(copied("level1.txt"));
    const ReadEntry *entry = back.find("level1.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->method, 8);
    EXPECT_EQ(copied("noise.bin"), !GetParam().wholeArchive);
}

const Broken BrokenCases[] = {
    {"archive touched", true, [](CompressedCopyFixture &t) { t.touch(t.input); }},
    {"archive grew", true,
     [](CompressedCopyFixture &t) {
         QFile archive(t.input);
         ASSERT_TRUE(archive.open(QIODevice::Append));
         archive.write("trailing bytes");
     }},
    {"archive gone", true, [](CompressedCopyFixture &t) { ASSERT_TRUE(QFile::remove(t.input)); }},
    {"file rewritten with as many other bytes", false,
     [](CompressedCopyFixture &t) {
         // Same size and new content, then touched so that the time differs as well.
         t.tree.write("app/temp/level1.txt", SampleText(300000, 99));
         t.touch(t.file("level1.txt"));
     }},
    {"file grew, time put back", false,
     [](CompressedCopyFixture &t) {
         // The size grows while the modification time is set back to the recorded one, so only the
         // size gives the change away.
         const ExtractedFile before = t.recorded("level1.txt");
         QFile file(before.file);
         ASSERT_TRUE(file.open(QIODevice::Append));
         file.write("more");
         file.close();
         t.putTimeBack(before.file, before.fileMTimeNs);
     }},
    {"file replaced by one of the same size and time", false,
     [](CompressedCopyFixture &t) {
         // A new file of the same size and time takes over the name, so only the file's identity
         // differs from the record.
         const ExtractedFile before = t.recorded("level1.txt");
         const QString other = t.tree.write("other.txt", SampleText(300000, 98));
         t.putTimeBack(other, before.fileMTimeNs);
#ifdef _WIN32
         // rename() of the C runtime replaces no file there.
         ASSERT_TRUE(QFile::remove(before.file));
#endif
         ASSERT_EQ(std::rename(QFile::encodeName(other).constData(),
                               QFile::encodeName(before.file).constData()),
                   0);
     }},
    {"archive truncated", true,
     [](CompressedCopyFixture &t) {
         QFile archive(t.input);
         ASSERT_TRUE(archive.resize(archive.size() / 2));
     }},
    {"archive rewritten", true,
     [](CompressedCopyFixture &t) {
         WriteArchive(t.input, {ArchiveEntry("level1.txt", SampleText(300000, 1)).deflated(9),
                                ArchiveEntry("noise.bin", Noise(70000, 4)).deflated(1)});
     }},
    {"record without the place of the data", false,
     [](CompressedCopyFixture &t) {
         ExtractedFile unplaced = t.recorded("level1.txt");
         // An offset of -1 leaves the record without a place for the data.
         unplaced.dataOffset = -1;
         t.record.record(unplaced);
     }},
    {"record of data that is not one whole stream", false,
     [](CompressedCopyFixture &t) {
         ExtractedFile unsound = t.recorded("level1.txt");
         unsound.soundData = false;
         t.record.record(unsound);
     }},
    {"record says encrypted", false,
     [](CompressedCopyFixture &t) {
         ExtractedFile encrypted = t.recorded("level1.txt");
         encrypted.encrypted = true;
         t.record.record(encrypted);
     }},
    {"no record", false, [](CompressedCopyFixture &t) { t.record.forget(t.file("level1.txt")); }},
};

// gtest parameter names may hold only letters, digits and underscores, so "archive grew" becomes
// "archive_grew"; the unsigned char cast keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenRecordTest, ::testing::ValuesIn(BrokenCases),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// Entries of many archives, interleaved by name, in a process that may open only a few files:
// more archives than are kept open at once, so archives are closed and opened again while the
// joined archive is written.
TEST(CompressedCopyManyArchivesTest, EveryEntryIsCopiedWhateverTheOrder)
{
    TempTree tree;
    ScriptedDialogs dialogs;
    const QString scratch = tree.mkdir("app/temp");
    ExtractionRecord record;
    QMap<QString, QByteArray> raw;
#ifdef _WIN32
    // No limit of open files to lower there: more archives than the 64 kept open instead.
    const int archives = 80;
#else
    const int archives = 40;
#endif
    // Each archive holds a-NN, m-NN and z-NN, so in name order its three entries lie far apart and
    // every archive is needed three separate times.
    for (int a = 0; a < archives; ++a) {
        const QString path = tree.file(QString("in/%1.zip").arg(a));
        QDir().mkpath(tree.file("in"));
        QList<ArchiveEntry> entries;
        for (const char *prefix : {"a", "m", "z"})
            entries.append(ArchiveEntry(QString("%1-%2.txt").arg(prefix).arg(a, 2, 10, QChar('0')),
                                        SampleText(2000 + 100 * a, quint32(a)))
                               .deflated(1));
        WriteArchive(path, entries);
        // Every archive extracts into the same scratch folder; the two-digit number keeps the
        // names apart.
        ExtractAndRecord(path, scratch, record);
        for (const ArchiveEntry &entry : entries)
            raw.insert(entry.name, RawEntry(path, entry.name));
    }

    const QString destination = tree.mkdir("out") + "/joined.zip";
#ifdef _WIN32
    const bool written = CompressedFolder(scratch, destination, dialogs, &record);
#else
    // The limit is lowered only around the call and restored before `written` is asserted, so a
    // failed pack does not leave later tests with a lowered limit.
    std::uint64_t before = 0;
    ASSERT_TRUE(GetOpenFileLimit(before));
    ASSERT_TRUE(SetOpenFileLimit(64));
    const bool written = CompressedFolder(scratch, destination, dialogs, &record);
    ASSERT_TRUE(SetOpenFileLimit(before));
#endif
    ASSERT_TRUE(written);
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    ExpectSound(destination);
    EXPECT_EQ(ReadWithZipfile(destination).digest(), Digest(filesIn(scratch)));
    // Every entry must equal its source's raw bytes, so none was deflated again after its archive
    // had been closed and reopened.
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_TRUE(RawEntry(destination, it.key()) == it.value());
    }
}

} // namespace
