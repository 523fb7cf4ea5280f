// Archives that bend the format the way real producers do: each is extracted with the names
// and bytes that another common reader gives it, or skipped entry by entry with the reason.
#include "tempdir.h"
#include "unziptestutil.h"

#include "platform/testing/osfixtures.h"

#include "unzip/cunzip.h"
#include "unzip/unziptofolder.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimeZone>

namespace {
enum class Reader { Unzip, SevenZip, Python };

const char *readerName(Reader reader)
{
    switch (reader) {
    case Reader::Unzip:
        return "unzip";
    case Reader::SevenZip:
        return "7z";
    case Reader::Python:
        return "python";
    }
    return "?";
}

// What another reader makes of the archive, without folders: it may complain, and each
// reader gives up on different damage, so only what it wrote counts.
QString ExtractWith(Reader reader, const QString &archive, const QString &folder)
{
    QDir().mkpath(folder);
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LANG", "C.UTF-8");
    process.setProcessEnvironment(env);
    switch (reader) {
    case Reader::Unzip:
        process.start("unzip", {"-o", "-j", "-q", archive});
        break;
    case Reader::SevenZip:
        process.start("7z", {"e", "-y", archive});
        break;
    case Reader::Python:
        process.start(TOLMARIN_PYTHON,
                      {"-c",
                       "import os, sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "for i in z.infolist():\n"
                       "    try:\n"
                       "        data = z.read(i)\n"
                       "    except Exception:\n"
                       "        continue\n"
                       "    if not i.is_dir():\n"
                       "        open(os.path.basename(i.filename), 'wb').write(data)\n",
                       archive});
        break;
    }
    EXPECT_TRUE(process.waitForFinished(300000)) << readerName(reader);
    return folder;
}

struct Same
{
    const char *ours;   // the file we write
    const char *theirs; // the file the reader wrote with the same bytes
};

struct InteropCase
{
    const char *fixture;
    Reader reader;
    QList<Same> files;        // every file we write, each matched with the reader's
    QStringList skipped = {}; // entries we skip, each with a line of its own
    const char *reason = "";  // part of every skipped entry's line
};

std::ostream &operator<<(std::ostream &os, const InteropCase &c)
{
    return os << c.fixture;
}

class InteropTest : public ::testing::TestWithParam<InteropCase>
{
};

TEST_P(InteropTest, SameNamesAndBytesAsAnotherReader)
{
    const InteropCase c = GetParam();
    TempTree tree;
    const QString archive = Fixture(c.fixture);
    const QString theirs = ExtractWith(c.reader, archive, tree.file("theirs"));
    const QString ours = tree.file("ours");
    UnzipRun run(archive, ours);
    const bool unzipped = run.run();
    const QStringList &messages = run.messages;

    QStringList expected;
    for (const Same &same : c.files) {
        SCOPED_TRACE(same.ours);
        expected << QString::fromUtf8(same.ours);
        const QByteArray reference = ReadFile(theirs + "/" + QString::fromUtf8(same.theirs));
        ASSERT_FALSE(reference.isEmpty()) << readerName(c.reader) << " wrote no " << same.theirs;
        EXPECT_EQ(ReadFile(ours + "/" + QString::fromUtf8(same.ours)), reference);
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

const QList<Same> aAndGood = {{"a.txt", "a.txt"}, {"good.txt", "good.txt"}};

INSTANTIATE_TEST_SUITE_P(
    Fixtures, InteropTest,
    ::testing::Values(
        // The stale Unicode Path field is ignored: the header name, in code page 437, counts.
        InteropCase{"unicode_path_field.zip",
                    Reader::Python,
                    {{"Gr\u00fc\u00dfe \u65e5\u672c.txt", "Gr\u00fc\u00dfe.txt"},
                     {"caf\u00e9.txt", "caf\u00e9.txt"},
                     {"good.txt", "good.txt"}}},
        InteropCase{"end_record_in_comment.zip", Reader::SevenZip, aAndGood},
        InteropCase{"zip64_locator_in_comment.zip", Reader::SevenZip, aAndGood},
        InteropCase{"comment_length_too_long.zip", Reader::Unzip, aAndGood},
        InteropCase{"comment_length_too_short.zip", Reader::Unzip, aAndGood},
        InteropCase{"extra_field_padding.zip",
                    Reader::Unzip,
                    {{"padded.txt", "padded.txt"},
                     {"short_time.txt", "short_time.txt"},
                     {"good.txt", "good.txt"}}},
        InteropCase{"count_too_high.zip", Reader::Unzip, aAndGood},
        InteropCase{"count_too_low.zip", Reader::Unzip, aAndGood},
        InteropCase{"data_before_archive.zip", Reader::Unzip, aAndGood},
        InteropCase{"junk_after_deflate_stream.zip",
                    Reader::Unzip,
                    {{"junk_after_stream.txt", "junk_after_stream.txt"}, {"good.txt", "good.txt"}}},
        // Safety first: a name with a NUL byte is skipped, where others cut it short.
        InteropCase{"nul_in_name.zip",
                    Reader::Unzip,
                    {{"good.txt", "good.txt"}},
                    {"bad\\0name.txt"},
                    "NUL byte"},
        InteropCase{"strong_encryption.zip",
                    Reader::Unzip,
                    {{"good.txt", "good.txt"}},
                    {"strong.bin"},
                    "encryption method not supported"},
        // The directory decides: a wrong local method or name does not matter; data that
        // does not match the directory's method is skipped alone.
        InteropCase{"disagreeing_headers.zip",
                    Reader::Python,
                    {{"method.txt", "method.txt"},
                     {"name.txt", "crc.txt"}, // the same bytes; Python refuses the name
                     {"crc.txt", "crc.txt"},
                     {"good.txt", "good.txt"}},
                    {"wrong_in_directory.txt"},
                    "declared size"}));

// No common reader here takes zstd inside a zip; 7-Zip takes xz. The bytes are known.
TEST(Interop, ZstdAndXzEntries)
{
    TempTree tree;
    const QString archive = Fixture("zstd_and_xz.zip");
    const QString theirs = ExtractWith(Reader::SevenZip, archive, tree.file("theirs"));
    const QString ours = tree.file("ours");
    EXPECT_EQ(UnzipToFolder(archive, ours, true).kind(), UnzipResult::Kind::Unzipped);
    const QByteArray text = QByteArray("interop text\n").repeated(20 * 50);
    EXPECT_EQ(ReadFile(ours + "/packed.zstd.txt"), text);
    EXPECT_EQ(ReadFile(ours + "/packed.xz.txt"), text);
    EXPECT_EQ(ReadFile(theirs + "/packed.xz.txt"), text);
    EXPECT_EQ(TreeListing(ours), QStringList({"good.txt", "packed.xz.txt", "packed.zstd.txt"}));
}

TEST(Interop, ACountThatWrappedPast65535StillReadsEveryEntry)
{
    TempTree tree;
    const QString archive = Fixture("wrapped_count.zip");
    const QString theirs = ExtractWith(Reader::Unzip, archive, tree.file("theirs"));
    const QString ours = tree.file("ours");
    EXPECT_EQ(UnzipToFolder(archive, ours, true).kind(), UnzipResult::Kind::Unzipped);
    const QStringList listing = TreeListing(ours);
    EXPECT_EQ(listing.size(), 65541);
    EXPECT_EQ(listing, TreeListing(theirs));
    EXPECT_EQ(ReadFile(ours + "/w65539.txt"), ReadFile(theirs + "/w65539.txt"));
}

TEST(Interop, UnixModesAndExtendedTimestampsAreKept)
{
    TempTree tree;
    const QString archive = Fixture("unix_modes_and_times.zip");
    const QString theirs = ExtractWith(Reader::Unzip, archive, tree.file("theirs"));
    const QString ours = tree.file("ours");
    ASSERT_EQ(UnzipToFolder(archive, ours, true).kind(), UnzipResult::Kind::Unzipped);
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
    EXPECT_EQ(openFiles(), before);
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
    QProcess zip;
    zip.setWorkingDirectory(src);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LANG", "C.UTF-8");
    zip.setProcessEnvironment(env);
    zip.start("zip", QStringList{"-q", archive} + names);
    ASSERT_TRUE(zip.waitForFinished(60000));
    ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardError().toStdString();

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
