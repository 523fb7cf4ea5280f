// "Add All Zip Files In Folder" on the real window over real folder trees.
#include "fillfixture.h"
#include "unprivileged.h"
#include "watchdog.h"
#include "ziplist/addfolder.h"
#include "ziplist/normalize.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

namespace {
const QString ExtensionPrompt =
    "Enter file extension to load:\r\r(* for all files, txt for all txt files, doc for all doc "
    "files, etc.)";

class FolderScanTest : public FillTest
{
protected:
    void scan(const QString &extension, const QString &folder)
    {
        dialogs.inputAnswers << extension;
        dialogs.browseAnswers << Native(folder); // as the folder browser answers
        form.PushButton4->click();
    }
    // Rows as the scan appends them: full paths passed through NormalizeBackslashes.
    QStringList paths(const QStringList &relative) const
    {
        QStringList out;
        for (const QString &r : relative)
            out << NormalizeBackslashes(Native(tree.file(r)));
        return out;
    }
};
} // namespace

TEST_F(FolderScanTest, LevelZeroThenOneThenTwo)
{
    for (const char *file : {"l0a.zip", "l0b.zip", "A/l1a.zip", "A/AA/l2a.zip", "B/l1b.zip",
                             "B/BB/l2b.zip", "B/BB/BBB/l3.zip", "C/CC/l2c.zip"})
        tree.write(file, "PK");
    scan("zip", tree.path());

    const QStringList rows = list->allTexts();
    EXPECT_EQ(asSet(rows),
              asSet(paths({"l0a.zip", "l0b.zip", "A/l1a.zip", "A/AA/l2a.zip", "B/l1b.zip",
                           "B/BB/l2b.zip", "B/BB/BBB/l3.zip", "C/CC/l2c.zip"})));
    ASSERT_EQ(rows.size(), 8);
    for (int i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].toStdString());
        EXPECT_LE(rows[i - 1].count(Sep()), rows[i].count(Sep()));
    }
    EXPECT_TRUE(dialogs.texts("error").isEmpty());
}

TEST_F(FolderScanTest, ExtensionAnswersAndTheStoredDefault)
{
    for (const char *file : {"a.zip", "b.txt", "c.doc", "noext", "sub/D.TXT", "sub/e.ZIP"})
        tree.write(file, "x");
    struct Case
    {
        QString answer;
        QString shownDefault;
        QStringList expected;
    } cases[] = {
        {"zip", "zip", {"a.zip", "sub/e.ZIP"}},
        {"txt", "zip", {"b.txt", "sub/D.TXT"}},
        {"*", "txt", {"a.zip", "b.txt", "c.doc", "noext", "sub/D.TXT", "sub/e.ZIP"}},
        {"doc", "*", {"c.doc"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        list->clear();
        dialogs.shown.clear();
        scan(c.answer, tree.path());
        ASSERT_FALSE(dialogs.shown.isEmpty());
        EXPECT_EQ(dialogs.shown[0].kind, "input");
        EXPECT_EQ(dialogs.shown[0].text, ExtensionPrompt);
        EXPECT_EQ(dialogs.shown[0].extra, c.shownDefault);
        EXPECT_EQ(GetSetting("Extension"), c.answer);
        EXPECT_EQ(asSet(list->allTexts()), asSet(paths(c.expected)));
        EXPECT_EQ(list->itemCount(), c.expected.size());
    }
}

TEST_F(FolderScanTest, TildeNamesHiddenFilesAndUnsafeFoldersAreSkipped)
{
    tree.write("plain.zip");
    tree.write("~locked.zip");
    tree.write("sub/~other.zip");
    tree.write(".hidden.zip");                            // attributes 34
    const QString readOnly = tree.write(".readonly.zip"); // 35: hidden and read-only
    ASSERT_TRUE(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ReadOther));
    tree.write(".hiddenfolder/kept.zip");
#ifndef _WIN32
    // Windows allows no such name: there is nothing for the rule to meet.
    for (const char *folder : {"bad\x01name", "q?mark", "del\x7f"}) {
        tree.write(QString(folder) + "/inner.zip");
        tree.write(QString(folder) + "/below/deeper.zip");
    }
#endif
    scan("zip", tree.path() + Sep());

    EXPECT_EQ(asSet(list->allTexts()),
              asSet(paths({"plain.zip", ".readonly.zip", ".hiddenfolder/kept.zip"})));
    EXPECT_EQ(list->itemCount(), 3);
    EXPECT_TRUE(dialogs.texts("error").isEmpty());
}

// List order decides which archive wins a name clash, so the scan lists as the original
// platform does: by name, letter case ignored, whatever order the files were made in.
TEST_F(FolderScanTest, FilesAndFoldersComeInNameOrder)
{
    QStringList names;
    for (int i = 1; i <= 240; ++i)
        names << QString("many/%1.zip").arg(i, 3, 10, QChar('0'));
    names << "many/b.zip" << "many/A.ZIP" << "many/c.Zip" << "many/B2.zip";
    std::mt19937 shuffle(7);
    std::shuffle(names.begin(), names.end(), shuffle);
    for (const QString &name : names)
        tree.write(name);
    for (const char *folder : {"many/sub_b", "many/sub_A", "many/Sub_c"})
        tree.write(QString(folder) + "/in.zip");
    scan("zip", tree.file("many"));

    QStringList expected;
    for (int i = 1; i <= 240; ++i)
        expected << QString("many/%1.zip").arg(i, 3, 10, QChar('0'));
    expected << "many/A.ZIP" << "many/b.zip" << "many/B2.zip" << "many/c.Zip"
             << "many/sub_A/in.zip" << "many/sub_b/in.zip" << "many/Sub_c/in.zip";
    EXPECT_EQ(list->allTexts(), paths(expected));
    for (const QString &row : list->allTexts()) {
        SCOPED_TRACE(row.toStdString());
        EXPECT_TRUE(row.startsWith(Native(tree.path()) + Sep()));
        EXPECT_FALSE(row.startsWith(Sep() + Sep())) << "a root path is no network path here";
    }
}

TEST_F(FolderScanTest, CancellingChangesOnlyWhatWasAnswered)
{
    tree.write("a.zip");
    list->addItemText("kept.zip");
    seedSettings({"Extension", "LastFolder", "LastFolderDot"});

    // Cancel at the extension prompt: nothing at all.
    scan("", tree.path());
    EXPECT_TRUE(untouched("Extension"));
    EXPECT_TRUE(untouched("LastFolder"));
    EXPECT_EQ(dialogs.texts("browse").size(), 0);
    EXPECT_EQ(list->allTexts(), QStringList{"kept.zip"});
    dialogs.browseAnswers.clear();

    // An extension, then Cancel in the browser: only the extension is kept.
    dialogs.inputAnswers << "txt";
    form.PushButton4->click();
    EXPECT_EQ(GetSetting("Extension"), "txt");
    EXPECT_TRUE(untouched("LastFolder"));
    ASSERT_EQ(dialogs.shown.last().kind, "browse");
    EXPECT_EQ(dialogs.shown.last().text, "Please select folder:");
    EXPECT_EQ(dialogs.shown.last().extra, "seed:LastFolder");
    EXPECT_EQ(list->allTexts(), QStringList{"kept.zip"});
    EXPECT_EQ(form.MousePointer(), 0);

    // A folder chosen: stored without its final separator and offered next time.
    scan("zip", tree.path() + Sep());
    EXPECT_EQ(GetSetting("LastFolder"), Native(tree.path()));
    EXPECT_EQ(list->allTexts(), QStringList({"kept.zip"}) + paths({"a.zip"}));
    scan("zip", "");
    EXPECT_EQ(dialogs.shown.last().extra, Native(tree.path()));
    EXPECT_EQ(GetSetting("LastFolder"), Native(tree.path()));
    EXPECT_TRUE(untouched("LastFolderDot"));
    EXPECT_TRUE(dialogs.texts("error").isEmpty());
}

TEST_F(FolderScanTest, TheWindowIsBusyWhileTheScanYields)
{
    tree.write("deep/a/b/c/x.zip");
    list->addItemText("before.zip");
    int pointerDuringScan = -1;
    // Runs inside the scan, when it yields to the event loop.
    QTimer::singleShot(0, &form, [&] {
        pointerDuringScan = form.MousePointer();
        form.PushButton8->click();
    });
    scan("zip", tree.path());
    EXPECT_EQ(pointerDuringScan, 11);
    EXPECT_EQ(list->allTexts(), QStringList({"before.zip"}) + paths({"deep/a/b/c/x.zip"}))
        << "Clear List does nothing while the scan runs";
    EXPECT_EQ(form.MousePointer(), 0);
}

// The child half runs without root's right to read every folder.
TEST_F(FolderScanTest, UnreadableFolderIsSkippedWithItsFilesAndNothingIsReported)
{
#ifdef _WIN32
    GTEST_SKIP() << "a folder refused by its Unix mode: Windows has access lists instead";
#endif
    if (!RunsUnprivileged()) {
        QString output;
        EXPECT_TRUE(RerunCurrentTestUnprivileged(&output)) << output.toStdString();
        return;
    }
    tree.write("a.zip");
    tree.write("open/b.zip");
    tree.write("locked/c.zip");
    tree.write("locked/inner/d.zip");
    const QString locked = tree.file("locked");
    std::error_code error;
    std::filesystem::permissions(FsPath(locked), std::filesystem::perms::none, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_FALSE(QDir(locked).isReadable()) << "the folder must really be refused";

    QStringList folders{tree.path() + Sep()};
    GetSubDirectories2016(folders, true, dialogs);
    EXPECT_FALSE(folders.contains(locked + Sep()));
    EXPECT_TRUE(folders.contains(tree.file("open") + Sep()));
    // An unreadable start folder leaves the list as well.
    QStringList start{locked + Sep()};
    GetSubDirectories2016(start, true, dialogs);
    EXPECT_TRUE(start.isEmpty());

    scan("zip", tree.path());
    EXPECT_EQ(asSet(list->allTexts()), asSet(paths({"a.zip", "open/b.zip"})));
    scan("zip", locked);
    EXPECT_EQ(list->itemCount(), 2);
    EXPECT_TRUE(dialogs.texts("error").isEmpty());
    std::filesystem::permissions(FsPath(locked), std::filesystem::perms::owner_all, error);
}

namespace {
// Folder links as a Wine prefix lays them out ("c:" leads to a folder the scan reaches
// anyway, "z:" to the root of everything) and as loops: each real folder is searched once,
// through the first way the scan reaches it, and a link to a folder that holds it is not
// followed at all.
void makeLinkedTree(TempTree &tree)
{
    auto link = [](const QString &target, const QString &at) {
        std::error_code error;
        std::filesystem::create_directory_symlink(FsPath(target), FsPath(at), error);
        ASSERT_FALSE(error) << at.toStdString() << ": " << error.message();
    };
    tree.mkdir("p/a");
    tree.write("p/b/b.zip");
    tree.write("p/b/u/n/n.zip");
    tree.write("elsewhere/e.zip");
    link("../b", tree.file("p/a/c:"));
    link("../../../../elsewhere", tree.file("p/b/u/n/D"));
    // A colon is part of a name here, not a drive: a link below "d:" is looked at like any.
    tree.write("p/d:/e/de.zip");
    link("../../../elsewhere", tree.file("p/d:/e/E"));
    tree.write("wine/drive_c/x.zip");
    tree.mkdir("wine/dosdevices");
    link("../drive_c", tree.file("wine/dosdevices/c:"));
    link("/", tree.file("wine/dosdevices/z:"));
    tree.mkdir("loop/one/two");
    tree.write("loop/y/y.zip");
    tree.mkdir("loop/x");
    link("../..", tree.file("loop/one/two/back"));
    link("../y", tree.file("loop/x/toY"));
    link("../x", tree.file("loop/y/toX"));
}

enum class Way { Button, Drop };
std::ostream &operator<<(std::ostream &os, Way way)
{
    return os << (way == Way::Button ? "Button" : "Drop");
}

class LinkedFoldersTest : public FolderScanTest, public ::testing::WithParamInterface<Way>
{
};

TEST_P(LinkedFoldersTest, EndSoonAndListEachArchiveOnce)
{
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links: MinGW's std::filesystem cannot make them";
#endif
    makeLinkedTree(tree);
    list->addItemText("before.zip");
    QString shownWhileScanning;
    QTimer::singleShot(0, &form, [&] { shownWhileScanning = form.ProgressBar1->text(); });
    {
        const Watchdog watchdog(std::chrono::seconds(60), "the scan of the linked folders");
        if (GetParam() == Way::Button)
            scan("zip", tree.path());
        else
            dropFiles({tree.path()});
    }
    // Level by level, names in order within each folder; the real folder, not the link.
    EXPECT_EQ(list->allTexts(),
              QStringList{"before.zip"} + paths({"elsewhere/e.zip", "loop/y/y.zip", "p/b/b.zip",
                                                 "wine/drive_c/x.zip", "p/d:/e/de.zip",
                                                 "p/b/u/n/n.zip"}));
    EXPECT_EQ(shownWhileScanning, "Searching: " + Native(tree.path())) << "the bar names the folder";
    EXPECT_EQ(form.ProgressBar1->text(), "Progress Bar") << "and gets its text back";
    EXPECT_EQ(form.MousePointer(), 0);
    EXPECT_TRUE(dialogs.texts("error").isEmpty());
}

INSTANTIATE_TEST_SUITE_P(ButtonAndDrop, LinkedFoldersTest,
                         ::testing::Values(Way::Button, Way::Drop));

using FolderScanDeathTest = FolderScanTest;

TEST_F(FolderScanDeathTest, ClosingTheWindowWhileTheScanRunsEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef _WIN32
    // No links there (MinGW's std::filesystem makes none): a plain tree to scan instead.
    for (int i = 0; i < 20; ++i)
        tree.write(QString("deep/f%1/a.zip").arg(i));
#else
    makeLinkedTree(tree);
#endif
    EXPECT_EXIT(
        {
            const Watchdog watchdog(std::chrono::seconds(60), "the scan behind a closed window");
            form.show();
            QTimer::singleShot(0, &form, [&] { form.close(); });
            scan("zip", tree.path());
            // Only reached if the scan went on behind the closed window.
            fprintf(stderr, "scan finished: %d rows\n", list->itemCount());
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace
