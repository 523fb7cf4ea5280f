// Damaged archives and bombs: what is refused, what is skipped, and that nothing partial or
// stray is ever left behind.
#include "archives.h"
#include "fixturemanifest.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "platform/testing/osfixtures.h"

#include "unzip/cunzip.h"
#include "unzip/unziptofolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace {
class DamagedArchiveTest : public ::testing::TestWithParam<FixtureEntry>
{
};

qint32 statusNamed(const QString &name)
{
    static const QMap<QString, qint32> statuses = {
        {"UnzipOverlappingEntries", UnzipOverlappingEntries},
        {"UnzipSizeMismatch", UnzipSizeMismatch},
        {"UnzipCrcMismatch", UnzipCrcMismatch},
        {"UnzipDataDamaged", UnzipDataDamaged},
        {"UnzipUnsupportedMethod", UnzipUnsupportedMethod},
        {"UnzipNoSpace", UnzipNoSpace},
        {"UnzipNotAnArchive", UnzipNotAnArchive},
        {"UnzipEntriesLost", UnzipEntriesLost},
        {"UnzipArchiveDamaged", UnzipArchiveDamaged},
    };
    EXPECT_TRUE(statuses.contains(name)) << name.toStdString();
    return statuses.value(name, -1);
}

// The damaged archives of the fixture table: what is refused, what is skipped and why, and
// every file left is one the oracle reader also reads whole, with the same bytes.
TEST_P(DamagedArchiveTest, KeepsOnlySoundEntriesAndSaysWhy)
{
    const FixtureEntry c = GetParam();
    TempTree tree;
    const QString out = tree.file("out");
    UnzipRun r(Fixture(c.archive), out);
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.unzip.LastStatus(), statusNamed(c.status));
#ifdef _WIN32
    // The library names the archive with the system's separators.
    const QString reported = c.reported.isEmpty() ? Native(Fixture(c.archive)) : c.reported;
#else
    const QString reported = c.reported.isEmpty() ? Fixture(c.archive) : c.reported;
#endif
    ASSERT_EQ(r.messages.size(), 1);
    EXPECT_TRUE(HasLineFor(r.messages, reported)) << r.messages.first().toStdString();
    EXPECT_TRUE(r.messages.first().contains(c.damageReason)) << r.messages.first().toStdString();
    const QStringList left = TreeListing(tree.path());
    EXPECT_EQ(left, c.left);

    const QString theirs = ExtractWithReader(c.oracle, Fixture(c.archive), tree.file("theirs"));
    for (const QString &file : left) {
        if (file.endsWith('/'))
            continue;
        SCOPED_TRACE(file.toStdString());
        const QString name = file.mid(file.lastIndexOf('/') + 1);
        EXPECT_TRUE(QFileInfo::exists(theirs + "/" + name)) << c.oracle.toStdString();
        EXPECT_EQ(ReadFile(tree.path() + "/" + file), ReadFile(theirs + "/" + name));
    }
}

std::vector<FixtureEntry> damagedCases()
{
    std::vector<FixtureEntry> cases;
    for (const FixtureEntry &entry : FixtureManifest())
        if (entry.damaged)
            cases.push_back(entry);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedArchiveTest, ::testing::ValuesIn(damagedCases()),
                         [](const auto &info) { return FixtureTestName(info.param); });

TEST(DamagedEntry, NeverTouchesTheFileItWouldReplace)
{
    const struct
    {
        const char *fixture;
        const char *entry;
    } cases[] = {{"bad_crc.zip", "bad.txt"},
                 {"corrupt_data.zip", "corrupt.txt"},
                 {"truncated_entry.zip", "truncated.bin"},
                 {"lying_size.zip", "big.bin"},
                 {"lying_size_large.zip", "big.bin"},
                 {"bad_crc_large.zip", "bad_large.txt"},
                 {"truncated_entry_large.zip", "truncated_large.txt"},
                 {"unsupported_method.zip", "imploded.bin"},
                 {"larger_than_disk.zip", "huge.bin"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        TempTree tree;
        tree.write(QString("out/") + c.entry, "earlier file");
        UnzipRun r(Fixture(c.fixture), tree.file("out"));
        r.unzip.setOverwriteExisting(true);
        EXPECT_FALSE(r.run());
        EXPECT_EQ(ReadFile(tree.file(QString("out/") + c.entry)), "earlier file");
        QStringList expected{c.entry, "good.txt"};
        expected.sort();
        EXPECT_EQ(TreeListing(tree.file("out")), expected);
    }
}

// An entry of `original` that is not in `out` with its bytes is named in a line of the
// library, or stands under the name the damaged directory gives it; any other loss is
// reported by a line about the whole archive, with a status, and is counted there.
void expectEveryLostEntryReported(UnzipRun &r, const QString &archive, const QString &out,
                                  const QMap<QString, QByteArray> &original)
{
    const QStringList listing = TreeListing(out);
    QStringList lost;
    for (auto it = original.begin(); it != original.end(); ++it) {
        if (listing.contains(it.key()) && ReadFile(out + "/" + it.key()) == it.value())
            continue;
        if (HasLineFor(r.messages, it.key()))
            continue;
#ifdef _WIN32
        if (HasLineFor(r.messages, Native(it.key()))) // entry paths shown as Windows paths
            continue;
#endif
        const bool renamed = std::any_of(listing.begin(), listing.end(), [&](const QString &item) {
            return !original.contains(item) && !item.endsWith('/') &&
                   ReadFile(out + "/" + item) == it.value();
        });
        if (!renamed)
            lost << it.key();
    }
    if (lost.isEmpty())
        return;
    const QString messages = r.messages.join('\n');
#ifdef _WIN32
    // The library names the archive with the system's separators.
    const QStringList aboutArchive = r.messages.filter(
        QRegularExpression("^" + QRegularExpression::escape(Native(archive) + ": ")));
#else
    const QStringList aboutArchive =
        r.messages.filter(QRegularExpression("^" + QRegularExpression::escape(archive + ": ")));
#endif
    ASSERT_EQ(aboutArchive.size(), 1)
        << "lost without a word: " << lost.join(", ").toStdString() << "\n"
        << messages.toStdString();
    const qint32 status = r.unzip.LastStatus();
    if (status == UnzipEntriesLost) {
        const QRegularExpressionMatch counted =
            QRegularExpression("(\\d+) entr(y is|ies are) lost").match(aboutArchive[0]);
        if (counted.hasMatch())
            EXPECT_GE(counted.captured(1).toInt(), lost.size()) << aboutArchive[0].toStdString();
        else
            EXPECT_TRUE(aboutArchive[0].contains("the entries after the break are lost"))
                << aboutArchive[0].toStdString();
    } else {
        // Refused whole: nothing of it was written.
        EXPECT_TRUE(status >= UnzipBadArguments && status <= UnzipDestinationUnusable)
            << status << ": " << messages.toStdString();
        EXPECT_TRUE(listing.isEmpty()) << listing.join(", ").toStdString();
    }
}

// Every cut and every flipped byte of a sound archive: no crash, no hang, nothing outside
// the destination, no partial file, a file kept under an entry's name is that entry whole,
// and every entry that is not extracted is reported.
TEST(DamagedArchive, AnyCutOrFlippedByteIsHandled)
{
    TempTree tree;
    const QMap<QString, QByteArray> original = {{"dir/a.txt", QByteArray("alpha ").repeated(400)},
                                                {"b.bin", QByteArray("stored")},
                                                {"c.txt", QByteArray("gamma\n").repeated(50)}};
    const QString sound = tree.file("sound.zip");
    WriteArchive(sound, {{"dir/", {}},
                         {"dir/a.txt", original["dir/a.txt"]},
                         ArchiveEntry("b.bin", original["b.bin"]).stored(),
                         {"c.txt", original["c.txt"]}});
    const QByteArray bytes = ReadFile(sound);
    ASSERT_GT(bytes.size(), 200);
    const QString damaged = tree.file("damaged.zip");
    const QString out = tree.file("out");
    int extracted = 0;
    for (int at = 0; at < bytes.size(); at += 3) {
        for (bool cut : {true, false}) {
            SCOPED_TRACE(QString("%1 at %2").arg(cut ? "cut" : "flip").arg(at).toStdString());
            QByteArray copy = bytes;
            if (cut)
                copy.truncate(at);
            else
                copy[at] = char(copy[at] ^ 0x5A);
            QFile file(damaged);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(copy);
            file.close();
            UnzipRun r(damaged, out);
            r.unzip.setUseFolderNames(true);
            r.run();
            expectEveryLostEntryReported(r, damaged, out, original);
            for (const QString &item : TreeListing(out)) {
                SCOPED_TRACE(item.toStdString());
                EXPECT_FALSE(QFileInfo(item).fileName().startsWith(".unzip-part"));
                if (original.contains(item)) {
                    EXPECT_EQ(ReadFile(out + "/" + item), original[item]);
                    ++extracted;
                }
            }
            QStringList outside;
            for (const QString &item : TreeListing(tree.path()))
                if (!item.startsWith("out/"))
                    outside << item;
            EXPECT_EQ(outside, (QStringList{"damaged.zip", "sound.zip"}));
            QDir(out).removeRecursively();
        }
    }
    EXPECT_GT(extracted, 0); // the sweep did reach entries that survive a flip
}

TEST(OtherWriters, Zip64AndStoredEntriesAreExtractedWhole)
{
    TempTree tree;
    const QString src = tree.mkdir("src");
    tree.write("src/stored.bin", QByteArray("0123456789").repeated(1000));
    tree.write("src/deflated.txt", QByteArray("text line\n").repeated(1000));
    const QString stored = tree.file("stored.zip");
    RunTool("zip", {"-q", "-0", HostPath(stored), "stored.bin", "deflated.txt"}, src);
    const QString zip64 = tree.file("zip64.zip");
    RunTool("zip", {"-q", "-fz", HostPath(zip64), "stored.bin", "deflated.txt"}, src);
    for (const QString &archive : {stored, zip64, Fixture("zip64_forced.zip")}) {
        SCOPED_TRACE(archive.toStdString());
        const QString out = tree.file("out");
        EXPECT_EQ(UnzipToFolder(archive, out, true).text(), archive + " : Unzipped");
        const QMap<QString, QByteArray> expected = ReadSoundArchive(archive);
        ASSERT_FALSE(expected.isEmpty());
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(ReadFile(out + "/" + QFileInfo(it.key()).fileName()), it.value())
                << it.key().toStdString();
        EXPECT_EQ(TreeListing(out).size(), expected.size());
        QDir(out).removeRecursively();
    }
}
} // namespace

namespace {
// Large files are written on a thread of their own while the rest is decoded: what reaches
// the disk is still the entry whole or nothing, and the file it would replace stays.
TEST(LargeEntries, WrittenWholeOrNotAtAll)
{
#ifdef _WIN32
    GTEST_SKIP() << "a process file-size limit (RLIMIT_FSIZE) makes the write fail; Windows has none";
#endif
    TempTree tree;
    QByteArray text;
    for (int i = 0; text.size() < (20 << 20); ++i)
        text += QByteArray::number(i * 2654435761u) + " large entry line\n";
    const QString sound = tree.file("sound.zip");
    WriteArchive(sound, {{"large.txt", text}, {"small.txt", "small"}});
    const QString out = tree.file("out");
    EXPECT_EQ(UnzipToFolder(sound, out, true).kind(), UnzipResult::Kind::Unzipped);
    EXPECT_EQ(ReadFile(out + "/large.txt"), text);

    // The same entry whose data is cut halfway: the earlier file stays untouched.
    QByteArray cut = ReadFile(sound);
    const qsizetype data = cut.indexOf("large.txt") + 9;
    const qsizetype end = cut.indexOf(QByteArray("PK\x03\x04", 4), data);
    ASSERT_GT(end, data);
    for (qsizetype i = data + (end - data) / 2; i < end; ++i)
        cut[i] = char(cut[i] ^ 0x5A);
    const QString damaged = tree.write("damaged.zip", cut);
    tree.write("kept/large.txt", "the earlier file");
    EXPECT_EQ(UnzipToFolder(damaged, tree.file("kept"), true).kind(), UnzipResult::Kind::Failed);
    EXPECT_EQ(ReadFile(tree.file("kept/large.txt")), "the earlier file");
    EXPECT_EQ(TreeListing(tree.file("kept")), QStringList({"large.txt", "small.txt"}));

    // A write that fails on the way (the file-size limit stands in for a full disk).
    const QString full = tree.file("full");
    ASSERT_TRUE(LimitFileSize(4 << 20));
    QStringList messages;
    const UnzipResult result = UnzipToFolder(sound, full, true, &messages);
    ASSERT_TRUE(RestoreFileSizeLimit());
    EXPECT_EQ(result.kind(), UnzipResult::Kind::Failed);
    ASSERT_EQ(messages.size(), 1) << messages.join('\n').toStdString();
    EXPECT_TRUE(messages[0].startsWith("large.txt: cannot write")) << messages[0].toStdString();
    EXPECT_EQ(TreeListing(full), QStringList({"small.txt"})) << "no part of it stays";
}
} // namespace
