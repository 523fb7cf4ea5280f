// UnzipToFolder: which files reach the library, its result texts, and the join's use of it.
#include "archives.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "platform/testing/osfixtures.h"
#include "unzip/cunzip.h"
#include "unzip/unziptofolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
// The archive's only entry is "docs/inside.txt"; extracted without folder names it lands as
// "inside.txt". The source archive stays in the tree, so callers that list the tree remove it or
// list a subfolder.
QByteArray SoundZip(TempTree &tree)
{
    const QString path = tree.file("sound-source.zip");
    WriteArchive(path, {{"docs/inside.txt", "inside"}});
    return ReadFile(path);
}

// The four kinds of result text() can give, one checked per table row.
enum class Expect { NoValue, Unzipped, EmptyFile, Status };

struct ResultCase
{
    const char *name;   // the archive's file name
    // Any other content is written to the file byte for byte.
    QByteArray content; // "<zip>" for a sound archive
    Expect expect;
    qint32 status = 0;
};

TEST(UnzipToFolder, ResultTable)
{
    // Per the rows, the ".zip" check ignores case ("mixed.ZiP"), a name with no extension is tried
    // ("bzip"), while ".7z" and a trailing space give no value; an empty ".zip" gets its own size
    // text, and bytes that are no archive give a status number.
    const ResultCase cases[] = {
        {"empty.zip", "", Expect::EmptyFile},
        {"empty.7z", "", Expect::NoValue},
        {"text.zip", "just some text\n", Expect::NoValue},
        {"mixed.ZiP", "<zip>", Expect::Unzipped},
        {"archive.7z", "<zip>", Expect::NoValue},
        {"archive.zip ", "<zip>", Expect::NoValue},
        {"bzip", "<zip>", Expect::Unzipped},
        {"que?stion?.zip", "<zip>", Expect::Unzipped},
        {"pretend.zip", "RAR!\x1a\x07", Expect::Status, UnzipNotAnArchive},
        {"short.zip", "PK", Expect::Status, UnzipNotAnArchive},
    };
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        // Windows allows no "?" in a name and drops a final space: no such file there.
        if (QByteArray(c.name).contains('?') || QByteArray(c.name).endsWith(' '))
            continue;
#endif
        TempTree tree;
        // The archive file is named as the row says; for "<zip>" it gets the sound archive's
        // bytes.
        const QString archive = tree.write(QString::fromUtf8(c.name),
                                           c.content == "<zip>" ? SoundZip(tree) : c.content);
        // Removed so that only the row's archive is in the tree.
        QFile::remove(tree.file("sound-source.zip"));
        const QString out = tree.file("out");
        QString shown = archive;
        // The expected text names the archive without its question marks: "que?stion?.zip" is
        // expected as ".../question.zip : Unzipped".
        shown.remove('?');
        const std::optional<QString> result = UnzipToFolder(archive, out, true).text();
        switch (c.expect) {
        case Expect::NoValue:
            EXPECT_FALSE(result.has_value()) << result.value_or("").toStdString();
            break;
        case Expect::Unzipped:
            EXPECT_EQ(result, shown + " : Unzipped");
            EXPECT_EQ(TreeListing(out), QStringList{"inside.txt"});
            break;
        case Expect::EmptyFile:
            EXPECT_EQ(result, shown + " : Cannot Unzip, Error:File Size =0");
            break;
        case Expect::Status:
            EXPECT_EQ(result, shown + " : Cannot Unzip, Error:" + QString::number(c.status));
            break;
        }
        if (c.expect != Expect::Unzipped) {
            // No failing row may leave the destination folder behind.
            EXPECT_FALSE(QFileInfo::exists(out));
        }
    }
}

// Should a regression open the pipe for reading, the open would never return: after a few
// seconds this opens the writing end, which releases such a reader, so the test fails
// instead of hanging.
class PipeReleaser
{
public:
    explicit PipeReleaser(const QString &pipe) : m_pipe(pipe)
    {
        // Waits up to 50 × 100 ms = 5 s, stopping early once the destructor sets `m_done`; after
        // that it opens the pipe's writing end every 100 ms until told to stop.
        m_thread = std::thread([this] {
            for (int i = 0; i < 50 && !m_done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            while (!m_done) {
                NudgeNamedPipe(m_pipe);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~PipeReleaser()
    {
        // The thread reads this flag on each pass; join then waits for its current sleep of at
        // most 100 ms.
        m_done = true;
        m_thread.join();
    }

private:
    const QString m_pipe;
    // Atomic because the thread reads it while the destructor writes it.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST(UnzipToFolder, NoValueForWhatIsNotARegularFileAndNoWaitForAPipe)
{
    SKIP_WITHOUT_LINKS_AND_FIFOS();
    TempTree tree;
    const QString pipe = tree.file("x.zip");
    ASSERT_TRUE(MakeNamedPipe(pipe, 0600));
    tree.mkdir("folder.zip");
    // A link to a device, not a regular file.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), tree.file("device.zip")));
    PipeReleaser releaser(pipe);
    for (const QString &path : {pipe, tree.file("folder.zip"), tree.file("device.zip"),
                                tree.file("missing.zip"), QStringLiteral("   ")}) {
        SCOPED_TRACE(path.toStdString());
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(UnzipToFolder(path, tree.file("out"), true).text().has_value());
        // 4 s is under the releaser's 5 s wait, so a blocked open fails here before the pipe is
        // released.
        EXPECT_LT(timer.elapsed(), 4000) << "it waited for the pipe";
        EXPECT_FALSE(QFileInfo::exists(tree.file("out")));
    }

    // The library on its own refuses them too.
    for (const QString &path : {pipe, tree.file("device.zip")}) {
        SCOPED_TRACE(path.toStdString());
        UnzipRun r(path, tree.file("out"));
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(r.run());
        EXPECT_EQ(r.unzip.LastStatus(), UnzipArchiveUnreadable);
        // The library names the path exactly as given, followed by ": not a regular file".
        EXPECT_EQ(r.messages, QStringList{path + ": not a regular file"});
        EXPECT_LT(timer.elapsed(), 4000) << "it waited for the pipe";
    }
}

TEST(UnzipToFolder, AnEmptyDestinationIsThePathWithoutItsExtension)
{
    TempTree tree;
    const QString archive = tree.write("in/a.zip", SoundZip(tree));
    // A destination of spaces counts as empty: "in/a.zip" is extracted into "in/a".
    EXPECT_EQ(UnzipToFolder(archive, QStringLiteral("  "), true).text(), archive + " : Unzipped");
    EXPECT_EQ(TreeListing(tree.file("in")), (QStringList{"a.zip", "a/", "a/inside.txt"}));

    // The text from the last "." on is dropped, even when that "." is in a folder name.
    const QString bare = tree.write("in.d/bzip", SoundZip(tree));
    // "in.d/bzip" is cut at the last ".", in the folder name, giving "in", so the file lands in
    // "in/inside.txt".
    EXPECT_EQ(UnzipToFolder(bare, QString(), true).text(), bare + " : Unzipped");
    EXPECT_TRUE(QFileInfo::exists(tree.file("in/inside.txt")));
}

TEST(UnzipToFolder, LaterArchivesWinANameClashAndFoldersAreDropped)
{
    TempTree tree;
    const QString first = tree.file("first.zip");
    const QString second = tree.file("second.zip");
    WriteArchive(first, {{"docs/readme.txt", "first"}, {"only-first.txt", "1"}});
    WriteArchive(second, {{"other/deeper/readme.txt", "second"}});
    const QString out = tree.mkdir("scratch");
    EXPECT_EQ(UnzipToFolder(first, out, true).text(), first + " : Unzipped");
    EXPECT_EQ(UnzipToFolder(second, out, true).text(), second + " : Unzipped");
    // Both archives lose their folders, so the second "readme.txt" replaces the first in the same
    // flat folder.
    EXPECT_EQ(TreeListing(out), (QStringList{"only-first.txt", "readme.txt"}));
    EXPECT_EQ(ReadFile(out + "/readme.txt"), "second");

    // Without overwriting the first one stays, and that is no failure.
    const QString kept = tree.mkdir("kept");
    // The first archive fills the folder; its result is not checked.
    UnzipToFolder(first, kept, false).text();
    EXPECT_EQ(UnzipToFolder(second, kept, false).text(), second + " : Unzipped");
    EXPECT_EQ(ReadFile(kept + "/readme.txt"), "first");
}

TEST(UnzipToFolder, ReportsSkippedEntriesAndANonZeroStatus)
{
    TempTree tree;
    QStringList messages;
    const std::optional<QString> result =
        UnzipToFolder(Fixture("bad_crc.zip"), tree.file("out"), true, &messages).text();
    EXPECT_EQ(result, Fixture("bad_crc.zip") + " : Cannot Unzip, Error:15");
    EXPECT_EQ(messages, QStringList{"bad.txt: fails its CRC check"});
    EXPECT_EQ(TreeListing(tree.file("out")), QStringList{"good.txt"});
    EXPECT_EQ(UnzipStatusDescription(UnzipCrcMismatch),
              QStringLiteral("an entry that fails its CRC check was skipped"));

    // The collector belongs to that call only.
    EXPECT_FALSE(ArchiveUnzipper().Progress);
    EXPECT_EQ(UnzipToFolder(Fixture("symlink_entry.zip"), tree.file("out2"), true).text(),
              Fixture("symlink_entry.zip") + " : Cannot Unzip, Error:11");
    // A call without a collector adds nothing to the earlier list.
    EXPECT_EQ(messages.size(), 1);
}

TEST(UnzipToFolder, TheOneUnzipperKeepsOnlyTheThreeOptionsItSets)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"docs/a.txt", "a"}});
    UnzipToFolder(archive, tree.file("one"), true);
    // Per the checks below, the shared unzipper keeps archive, destination and overwrite from the
    // last call, has folder names off and no file count, and is the same object on each call.
    const cUnzip &unzipper = ArchiveUnzipper();
    EXPECT_EQ(unzipper.ZipFile(), archive);
    EXPECT_EQ(unzipper.UnzipFolder(), tree.file("one"));
    EXPECT_TRUE(unzipper.OverwriteExisting());
    EXPECT_FALSE(unzipper.UseFolderNames());
    EXPECT_EQ(unzipper.FileCount(), 0);
    EXPECT_EQ(&ArchiveUnzipper(), &unzipper);
}
} // namespace
