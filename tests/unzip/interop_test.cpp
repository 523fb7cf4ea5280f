// Archives that bend the format the way real producers do: each is extracted with the names
// and bytes that another common reader gives it, or skipped entry by entry with the reason.
#include "archives.h"
#include "fixturemanifest.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "platform/testing/osfixtures.h"

#include "unzip/cunzip.h"
#include "unzip/unziptofolder.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include <vector>

namespace {
class InteropTest : public ::testing::TestWithParam<FixtureEntry>
{
};

// The archives of the fixture table that we extract with the names and bytes that its
// oracle reader gives them, or skip entry by entry with the reason.
TEST_P(InteropTest, SameNamesAndBytesAsAnotherReader)
{
    const FixtureEntry c = GetParam();
    TempTree tree;
    const QString archive = Fixture(c.archive);
    const QString theirs = ExtractWithReader(c.oracle, archive, tree.file("theirs"));
    const QString ours = tree.file("ours");
    UnzipRun run(archive, ours);
    const bool unzipped = run.run();
    const QStringList &messages = run.messages;

    QStringList expected;
    for (const auto &[mine, their] : c.files) {
        SCOPED_TRACE(mine.toStdString());
        expected << mine;
        const QByteArray reference = ReadFile(theirs + "/" + their);
        ASSERT_FALSE(reference.isEmpty())
            << c.oracle.toStdString() << " wrote no " << their.toStdString();
        EXPECT_EQ(ReadFile(ours + "/" + mine), reference);
    }
    expected.sort();
    EXPECT_EQ(TreeListing(ours), expected);

    EXPECT_EQ(messages.size(), c.skipped.size()) << messages.join('\n').toStdString();
    for (const QString &entry : c.skipped) {
        SCOPED_TRACE(entry.toStdString());
        EXPECT_TRUE(HasLineFor(messages, entry)) << messages.join('\n').toStdString();
        for (const QString &line : messages) {
            if (line.startsWith(entry + ": ")) {
                EXPECT_TRUE(line.contains(c.reason)) << line.toStdString();
            }
        }
    }
    EXPECT_EQ(unzipped, c.skipped.isEmpty());
}

std::vector<FixtureEntry> interopCases()
{
    std::vector<FixtureEntry> cases;
    for (const FixtureEntry &entry : FixtureManifest())
        if (!entry.files.isEmpty())
            cases.push_back(entry);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, InteropTest, ::testing::ValuesIn(interopCases()),
                         [](const auto &info) { return FixtureTestName(info.param); });

// The table names every archive make_fixtures.py writes, once, and says what it holds.
TEST(FixtureManifest, DescribesEveryFixtureOnce)
{
    QStringList described;
    for (const FixtureEntry &entry : FixtureManifest()) {
        EXPECT_FALSE(entry.holds.isEmpty()) << entry;
        EXPECT_TRUE(entry.files.isEmpty() || !entry.oracle.isEmpty()) << entry;
        EXPECT_TRUE(!entry.damaged || !entry.oracle.isEmpty()) << entry;
        described << entry.archive;
    }
    const int count = int(described.size());
    described.removeDuplicates();
    EXPECT_EQ(described.size(), count) << "an archive is described twice";
    described.sort();
    EXPECT_EQ(described, QDir(UNZIP_FIXTURES).entryList({"*.zip"}, QDir::Files, QDir::Name));
}

// No common reader here takes zstd inside a zip; 7-Zip takes xz. The bytes are known.
TEST(Interop, ZstdAndXzEntries)
{
    TempTree tree;
    const QString archive = Fixture("zstd_and_xz.zip");
    const QString theirs = ExtractWithReader("7z", archive, tree.file("theirs"));
    const QString ours = tree.file("ours");
    EXPECT_EQ(UnzipToFolder(archive, ours, true).kind(), UnzipResult::Kind::Unzipped);
    const QByteArray text = QByteArray("interop text\n").repeated(20 * 50);
    EXPECT_EQ(ReadFile(ours + "/packed.zstd.txt"), text);
    EXPECT_EQ(ReadFile(ours + "/packed.xz.txt"), text);
    EXPECT_EQ(ReadFile(theirs + "/packed.xz.txt"), text);
    EXPECT_EQ(TreeListing(ours), QStringList({"good.txt", "packed.xz.txt", "packed.zstd.txt"}));
}

TEST(Interop, UnixModesAndExtendedTimestampsAreKept)
{
    TempTree tree;
    const QString archive = Fixture("unix_modes_and_times.zip");
    const QString theirs = ExtractWithReader("unzip", archive, tree.file("theirs"));
    const QString ours = tree.file("ours");
    ASSERT_EQ(UnzipToFolder(archive, ours, true).kind(), UnzipResult::Kind::Unzipped);
#ifndef _WIN32 // a Windows file has no Unix mode to keep: only the times are checked there
    const unsigned mask = ProcessUmask();
    const struct
    {
        const char *name;
        unsigned mode; // as the archive states it
    } cases[] = {{"script.sh", 0755}, {"private.txt", 0600}, {"setuid.bin", 0775}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<unsigned> mode = PermissionBits(ours + "/" + c.name);
        ASSERT_TRUE(mode.has_value());
        // Never setuid, setgid or sticky; the umask applies.
        EXPECT_EQ(*mode, (c.mode & ~mask) | 0400);
    }
#endif
    // The extended timestamp is UTC, exact to the second; unzip agrees.
    for (const char *name : {"script.sh", "private.txt"}) {
        SCOPED_TRACE(name);
        const QFileInfo mine(ours + "/" + name);
        EXPECT_EQ(mine.lastModified(), QFileInfo(theirs + "/" + name).lastModified());
    }
    EXPECT_EQ(QFileInfo(ours + "/script.sh").lastModified().toSecsSinceEpoch(), 1600000001);
    EXPECT_EQ(QFileInfo(ours + "/private.txt").lastModified().toSecsSinceEpoch(), 1300000003);
    // A DOS time without extended timestamp is local time, as unzip reads it.
    EXPECT_EQ(QFileInfo(ours + "/good.txt").lastModified(),
              QFileInfo(theirs + "/good.txt").lastModified());
    // "No date" is the earliest date the format has, not the day before it.
    EXPECT_EQ(QFileInfo(ours + "/nodate.txt").lastModified(),
              QDateTime(QDate(1980, 1, 1), QTime(0, 0), Qt::LocalTime));
}

TEST(Interop, TestModeKeepsNoFileOpenOnEntriesItCannotRead)
{
    const auto openFiles = [] { return QDir("/proc/self/fd").entryList(QDir::Files).size(); };
    cUnzip unzip;
    unzip.setTestZip(true);
    const qsizetype before = openFiles();
    for (int i = 0; i < 1000; ++i) {
        unzip.setZipFile(Fixture("strong_encryption.zip"));
        ASSERT_FALSE(unzip.Unzip()) << "call " << i;
        ASSERT_EQ(unzip.LastStatus(), UnzipUnsupportedMethod) << "call " << i;
    }
#ifdef _WIN32
    // Under Wine these are the descriptors of the Unix process, a few of them Wine's own
    // caches, and Windows' handle count reads 0 there: a file kept open per call would still
    // show as a thousand more.
    EXPECT_LT(openFiles(), before + 100) << before;
#else
    EXPECT_EQ(openFiles(), before);
#endif
}
} // namespace

namespace {
TEST(Interop, InfoZipNamesAndTimesComeBackExactly)
{
    TempTree tree;
    const QString src = tree.mkdir("src");
    const QStringList names = {"na\u00efve \u65e5\u672c.txt", "plain.txt", "\u00fcber.bin"};
    qint64 seconds = 1577836801; // an odd second, which the DOS field cannot hold
    for (const QString &name : names) {
        QFile file(tree.write("src/" + name, name.toUtf8().repeated(10)));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::fromSecsSinceEpoch(seconds += 7200),
                                     QFileDevice::FileModificationTime));
    }
    const QString archive = tree.file("infozip.zip");
    const ProcessRun zip = RunProcess("zip", QStringList{"-q", HostPath(archive)} + names,
                                      QByteArray(), src, {{"LANG", "C.UTF-8"}});
    ASSERT_EQ(zip.exitCode, 0) << zip.err.toStdString();

    const QString out = tree.file("out");
    ASSERT_EQ(UnzipToFolder(archive, out, true).kind(), UnzipResult::Kind::Unzipped);
    QStringList expected = names;
    expected.sort();
    EXPECT_EQ(TreeListing(out), expected);
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(ReadFile(out + "/" + name), ReadFile(src + "/" + name));
        EXPECT_EQ(QFileInfo(out + "/" + name).lastModified(),
                  QFileInfo(src + "/" + name).lastModified());
    }
}
} // namespace
