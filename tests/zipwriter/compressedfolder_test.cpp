/*
 * Tests CompressedFolder without an extraction record. An empty folder must give the blank
 * template's exact bytes without serving events, a full tree must come back with names, flags,
 * times and folders, and the destination must be replaced by a new file rather than rewritten. A
 * stale scratch archive beside the folder is replaced, and each case that cannot finish reports
 * once and returns. CompressedFolderTest keeps the source at app/temp and the destination at
 * out/joined.zip in a temporary tree; handledEventsDuring tells whether a call let the event loop
 * run.
 */
#include "archives.h"
#include "extraction.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include "appcore/appfolder.h"
#include "platform/testing/osfixtures.h"
#include "zipwriter/compress.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // An unreadable file yields a marker text instead of an empty array, so it never compares
    // equal to an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QStringList listing(const QString &folder)
{
    // Lists files and folders, hidden ones included, without "." and "..".
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

std::string text(const QStringList &list)
{
    return list.join(" | ").toStdString();
}

void setModified(const QString &path, const QDateTime &time)
{
    // Converts whole seconds to nanoseconds; for example, 2 s becomes 2000000000 ns.
    ASSERT_TRUE(SetFileTimesNs(path, time.toSecsSinceEpoch() * 1000000000)) << path.toStdString();
}

// True when window messages were handled while `call` ran, as they are during a pause.
bool handledEventsDuring(const std::function<void()> &call)
{
    bool handled = false;
    QObject context;
    // A zero-delay single shot fires only when the event loop runs, so it fires inside `call` only
    // if `call` processes events; destroying `context` at return drops a shot that never fired, so
    // it cannot write to `handled` later.
    QTimer::singleShot(0, &context, [&] { handled = true; });
    call();
    return handled;
}

class CompressedFolderTest : public ::testing::Test
{
protected:
    TempTree tree;
    ScriptedDialogs dialogs;
    // Members are initialised in declaration order, so `tree` must come before the paths made from
    // it.
    QString source = tree.mkdir("app/temp");
    QString out = tree.mkdir("out");
    QString destination = out + "/joined.zip";

    bool compress() { return CompressedFolder(source, destination, dialogs); }
    QString blankTemplate() const { return BuiltApplicationFolder() + "/blank.zip"; }
};

TEST_F(CompressedFolderTest, EmptyFolderGivesTheEmptyTemplateAtOnce)
{
    bool written = false;
    // An empty folder must be answered without any pause, so no queued event may run during the
    // call.
    EXPECT_FALSE(handledEventsDuring([&] { written = compress(); }));
    EXPECT_TRUE(written);
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    EXPECT_EQ(readAll(destination), readAll(blankTemplate()));
    ExpectSound(destination);
    EXPECT_TRUE(ReadWithZipfile(destination).entries.isEmpty());
}

TEST_F(CompressedFolderTest, WholeTreeComesBack)
{
    QByteArray noise(300000, Qt::Uninitialized);
    // Fills 75000 32-bit words, which is all 300000 bytes of `noise`.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    const QMap<QString, QByteArray> files = {
        {"a.txt", QByteArray("alpha\n").repeated(1000)},
        {"sub/noise.bin", noise},
        {"sub/deeper/c.txt", "c"},
        {".hidden", "secret"},
        {".hiddendir/x.txt", "x"},
        {"sub/.hidden-inside", "inside"},
        {"zero.dat", ""},
        {QString::fromUtf8("Ünïcødé ファイル.txt"), "unicode"},
        {QString::fromUtf8("Ordner ä/ö.txt"), "oe"},
    };
    for (auto it = files.begin(); it != files.end(); ++it)
        tree.write("app/temp/" + it.key(), it.value());
    tree.mkdir("app/temp/empty");

    QMap<QString, QByteArray> expected = files;
    // Each folder also comes back as its own entry, with a trailing slash and no data.
    for (const char *folder : {"sub/", "sub/deeper/", ".hiddendir/", "empty/", "Ordner ä/"})
        expected.insert(QString::fromUtf8(folder), QByteArray());

    // The copying goes on in the background; the window may be served meanwhile.
    EXPECT_TRUE(compress());
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    ExpectSound(destination);
    const ReadBack back = ReadWithZipfile(destination);
    EXPECT_EQ(back.digest(), Digest(expected));
    for (const ReadEntry &entry : back.entries) {
        SCOPED_TRACE(entry.name.toStdString());
        const bool ascii = std::all_of(entry.name.begin(), entry.name.end(),
                                       [](QChar ch) { return ch.unicode() < 128; });
        // General purpose flag bit 11 must be set exactly for names that are not plain ASCII.
        EXPECT_EQ(entry.flagBits & 0x800, ascii ? 0 : 0x800) << "UTF-8 name flag";
        if (!entry.data.isEmpty()) {
            EXPECT_EQ(entry.method, 8) << "deflate";
        }
    }
    const ReadEntry *repetitive = back.find("a.txt");
    ASSERT_NE(repetitive, nullptr);
    // The repetitive text must shrink more than tenfold.
    EXPECT_LT(repetitive->compressedSize * 10, repetitive->data.size()) << "deflated";
}

TEST_F(CompressedFolderTest, ModificationTimesAreKept)
{
    tree.write("app/temp/sub/inner.txt", "inner");
    tree.write("app/temp/outer.txt", "outer");
    // Both times use even seconds, because zip entry times hold seconds in steps of two; 29
    // February checks a leap day.
    const QDateTime fileTime(QDate(2019, 6, 15), QTime(10, 20, 30));
    const QDateTime folderTime(QDate(2008, 2, 29), QTime(23, 59, 58));
    setModified(source + "/sub/inner.txt", fileTime);
    setModified(source + "/outer.txt", fileTime);
    setModified(source + "/sub", folderTime);

    ASSERT_TRUE(compress());
    const ReadBack back = ReadWithZipfile(destination);
    ASSERT_TRUE(back.ok) << back.problem.toStdString();
    const QList<int> fileStamp{2019, 6, 15, 10, 20, 30};
    const QList<int> folderStamp{2008, 2, 29, 23, 59, 58};
    for (const auto &[name, stamp] :
         {std::pair{"sub/inner.txt", fileStamp}, std::pair{"outer.txt", fileStamp},
          std::pair{"sub/", folderStamp}}) {
        SCOPED_TRACE(name);
        const ReadEntry *entry = back.find(name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->dateTime, stamp);
    }
}

TEST_F(CompressedFolderTest, ExistingDestinationIsReplacedWhole)
{
    const QByteArray earlier = "an earlier joined archive, much longer than the new one";
    tree.write("out/joined.zip", earlier);
    // A second name for the earlier file: it keeps the earlier bytes only when the new
    // archive is renamed over the destination rather than written into the earlier file.
    std::error_code error;
    std::filesystem::create_hard_link(FsPath(destination), FsPath(tree.file("earlier")), error);
    ASSERT_FALSE(error) << error.message();
    tree.write("app/temp/new.txt", "new");

    ASSERT_TRUE(compress());
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    ExpectSound(destination);
    EXPECT_EQ(ReadWithZipfile(destination).digest(), Digest({{"new.txt", "new"}}));
    // The listing shows that no temporary file was left beside the destination.
    EXPECT_EQ(listing(out), QStringList{"joined.zip"}) << "no temporary file left";
    EXPECT_EQ(readAll(tree.file("earlier")), earlier);
}

TEST_F(CompressedFolderTest, ExistingScratchArchiveIsReplacedByTheTemplate)
{
    // The scratch archive sits beside the source folder, as app/temp.zip.
    const QString scratch = source + ".zip";
    // One stale file is a valid archive with other entries, the other is no archive at all; both
    // must be replaced.
    const std::function<void()> stale[] = {
        [&] {
            WriteArchiveWithZipfile(scratch, {{"stale.txt", "from an earlier run"}, {"old/", ""}});
        },
        [&] { tree.write("app/temp.zip", "not an archive at all"); },
    };
    tree.write("app/temp/fresh.txt", "fresh");
    for (const auto &arrange : stale) {
        arrange();
        SCOPED_TRACE(readAll(scratch).left(30).toStdString());
        EXPECT_TRUE(compress());
        EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
        EXPECT_EQ(ReadWithZipfile(destination).digest(), Digest({{"fresh.txt", "fresh"}}));
        // The scratch archive is left behind, holding the same single entry as the destination.
        EXPECT_EQ(ReadWithZipfile(scratch).digest(), Digest({{"fresh.txt", "fresh"}}));
    }
}

// Where the destination cannot be written, the report names it, the scratch archive stays
// finished beside the folder, and whatever stood at the destination is untouched.
TEST_F(CompressedFolderTest, UnwritableDestinationIsReportedAndLeavesTheEarlierFile)
{
    struct Case
    {
        const char *name;
        QString blocker; // the earlier file that must stay as it was
        QString destination;
    };
    const Case cases[] = {
        {"destination's folder is a file", "out/blocker", out + "/blocker/joined.zip"},
        {"destination is a folder", "out/joined.zip/earlier.txt", out + "/joined.zip"},
    };
    tree.write("app/temp/data.txt", "data");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no dialogs, so exactly one error belongs to it.
        dialogs.shown.clear();
        const QString blocker = tree.write(c.blocker, "the earlier file");
        const QStringList before = listing(out);

        EXPECT_FALSE(CompressedFolder(source, c.destination, dialogs));
        const QStringList errors = dialogs.texts("error");
        ASSERT_EQ(errors.size(), 1) << text(errors);
        EXPECT_TRUE(errors[0].contains("at line 122")) << text(errors);
        EXPECT_TRUE(errors[0].contains(c.destination)) << text(errors);
        EXPECT_EQ(readAll(blocker), "the earlier file");
        EXPECT_EQ(listing(out), before);
        // The scratch archive is finished even though the destination could not be written.
        EXPECT_EQ(ReadWithZipfile(source + ".zip").digest(), Digest({{"data.txt", "data"}}));
        QFile::remove(blocker);
        // Empties and recreates the output folder so that the next case starts from a bare folder.
        QDir(out).removeRecursively();
        QDir().mkpath(out);
    }
}

// Cases where the archive cannot be finished: one report at the statement that failed, a
// return instead of a wait that could never end, and the earlier destination untouched.
struct Unfinishable
{
    const char *name;
    // The number that the report must quote after "at line".
    int line;
    bool pauses; // whether the wait for the counts is taken first
    const char *mentions;
    std::function<void(TempTree &, const QString &app, const QString &source)> arrange;
    // Runs around the call, from just before it to just after it.
    std::function<void()> during = [] {};
    std::function<void()> after = [] {};
};

void PrintTo(const Unfinishable &c, std::ostream *os)
{
    *os << c.name;
}

class UnfinishableTest : public CompressedFolderTest,
                         public ::testing::WithParamInterface<Unfinishable>
{
};

TEST_P(UnfinishableTest, ReportsOnceAndReturns)
{
    const Unfinishable &c = GetParam();
#ifdef _WIN32
    if (std::string(c.name) == "archive that fails while it is written")
        GTEST_SKIP() << "the failure comes from a process file-size limit, which Windows lacks";
#endif
    const QString app = tree.file("app");
    // A copy of the template inside the test's own app folder, which the cases may remove or spoil
    // without touching the built one.
    QFile::copy(blankTemplate(), app + "/blank.zip");
    tree.write("app/temp/data.txt", "data");
    tree.write("out/joined.zip", "the earlier joined archive");
    c.arrange(tree, app, source);
    // Points the application folder at the tree after arranging, so that CompressedFolder finds
    // the arranged template.
    AppFolderOverride appFolder(app);

    bool written = true;
    c.during();
    // Whether events ran during the call must match `pauses`, so an early failure returns without
    // the wait.
    EXPECT_EQ(handledEventsDuring([&] { written = compress(); }), c.pauses);
    c.after();
    EXPECT_FALSE(written);
    const QStringList errors = dialogs.texts("error");
    ASSERT_EQ(errors.size(), 1) << text(errors);
    EXPECT_TRUE(errors[0].contains(QString("at line %1").arg(c.line))) << text(errors);
    EXPECT_TRUE(errors[0].contains(c.mentions)) << text(errors);
    EXPECT_TRUE(errors[0].contains(destination + "\" was not written")) << text(errors);
    EXPECT_EQ(readAll(destination), "the earlier joined archive");
    // The earlier destination keeps its bytes and no other file appears next to it.
    EXPECT_EQ(listing(out), QStringList{"joined.zip"});
}

const Unfinishable UnfinishableCases[] = {
    {"missing template", 102, false, "blank.zip",
     [](TempTree &, const QString &app, const QString &) { QFile::remove(app + "/blank.zip"); }},
    {"template that is no archive", 104, false, "temp.zip",
     [](TempTree &t, const QString &, const QString &) { t.write("app/blank.zip", "junk"); }},
    {"missing source folder", 100, false, "temp",
     [](TempTree &, const QString &, const QString &source) { QDir(source).removeRecursively(); }},
    // The copying fails in the background, which the wait learns.
    {"archive that fails while it is written", 108, true, "temp.zip",
     [](TempTree &t, const QString &, const QString &) {
         // One MiB of noise, 1048576 bytes, stays too large to fit under the 262144-byte size
         // limit set just before the call.
         t.write("app/temp/noise.bin", Noise(1 << 20, 5));
     },
     // A file-size limit makes the writing fail, even for root.
     [] { ASSERT_TRUE(LimitFileSize(256 << 10)); }, [] { ASSERT_TRUE(RestoreFileSizeLimit()); }},
    {"template that already holds an entry", 110, true, "will not agree",
     [](TempTree &, const QString &app, const QString &) {
         QFile::remove(app + "/blank.zip");
         WriteArchiveWithZipfile(app + "/blank.zip", {{"extra.txt", "x"}});
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnfinishableTest, ::testing::ValuesIn(UnfinishableCases),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
