// The folder-scan routines on real folder trees.
#include "appcore/appfolder.h"
#include "platform/testing/osfixtures.h"
#include "scripteddialogs.h"
#include "tempdir.h"
#include "ziplist/addfolder.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace {
// Order-insensitive comparison. Duplicates collapse in a set, so the tests also compare sizes.
QSet<QString> asSet(const QStringList &list)
{
    return QSet<QString>(list.begin(), list.end());
}

// Links and named pipes are Unix files: MinGW's std::filesystem makes no link and a Windows
// folder holds no FIFO, so there the cases about them are left out.
#ifdef _WIN32
constexpr bool UnixSpecialFiles = false;
#else
constexpr bool UnixSpecialFiles = true;
#endif

// Creates the link and reports the system's message if that fails.
void symlinkOrFail(const QString &target, const QString &link)
{
    std::error_code error;
    std::filesystem::create_symlink(FsPath(target), FsPath(link), error);
    ASSERT_FALSE(error) << error.message();
}

// Folder entries as the scan keeps them: the tree's path, the relative name, a separator.
QStringList entries(const TempTree &tree, const QStringList &relative)
{
    // An empty relative name stands for the tree itself. Every entry ends in a separator, as the
    // scan stores folders.
    QStringList out;
    for (const QString &r : relative)
        out << Native(r.isEmpty() ? tree.path() : tree.file(r)) + Sep();
    return out;
}
} // namespace

TEST(ListFilesInFolder, PatternsHiddenFilesAndOnlyRealFiles)
{
    TempTree tree;
    for (const char *name : {"a.zip", "B.ZIP", "c.txt", "noext", ".hidden.zip", "d.zip.txt"})
        tree.write(QString("f/") + name, "x");
    // A folder whose name matches *.zip must not be listed.
    tree.mkdir("f/folder.zip");
    // The link to a real file counts as a file. The broken link and the named pipe do not.
    if (UnixSpecialFiles) {
        symlinkOrFail(tree.file("f/a.zip"), tree.file("f/link.zip"));
        symlinkOrFail(tree.file("f/gone.zip"), tree.file("f/broken.zip"));
        ASSERT_TRUE(MakeNamedPipe(tree.file("f/pipe.zip"), 0644));
    }

    // The cases expect case-insensitive matching (B.ZIP) and hidden files included. Also expected:
    // *.* matching a name with no dot, ? standing for exactly one character, and a missing folder
    // giving an empty list.
    struct Case
    {
        QString folder;
        QString pattern;
        QStringList expected;
    } cases[] = {
        {"f", "*.zip", {"a.zip", "B.ZIP", ".hidden.zip", "link.zip"}},
        {"f/", "*.zip", {"a.zip", "B.ZIP", ".hidden.zip", "link.zip"}},
        {"f", "*.txt", {"c.txt", "d.zip.txt"}},
        {"f", "*.*", {"a.zip", "B.ZIP", "c.txt", "noext", ".hidden.zip", "d.zip.txt", "link.zip"}},
        {"f", "?.zip", {"a.zip", "B.ZIP"}},
        {"f", "*.doc", {}},
        {"missing", "*.*", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.folder + " " + c.pattern).toStdString());
        // A case folder written with '/' at the end becomes the native path plus Sep(), so both
        // forms of a folder path are tried.
        const QString folder =
            c.folder.endsWith('/') ? tree.file(c.folder.chopped(1)) + Sep() : tree.file(c.folder);
        QStringList expected = c.expected;
        if (!UnixSpecialFiles)
            expected.removeAll("link.zip");
        const QStringList names = ListFilesInFolder(folder, c.pattern);
        EXPECT_EQ(asSet(names), asSet(expected));
        // A name reached twice, such as through a link, must still appear once.
        EXPECT_EQ(names.size(), expected.size()) << "each name once";
    }
}

// Case-ignoring order puts f249.zip before G.zip. G.zip comes before g_.zip because '.' sorts
// below '_', and H.ZIP comes last. A case-sensitive order would put G and H before every lowercase
// f name.
TEST(ListFilesInFolder, ManyFilesAllComeInNameOrderLetterCaseIgnored)
{
    TempTree tree;
    QStringList expected;
    // Zero-padding to three digits makes the numeric order and the name order the same.
    for (int i = 0; i < 250; ++i)
        expected << QString("f%1.zip").arg(i, 3, 10, QChar('0'));
    expected << "G.zip" << "g_.zip" << "H.ZIP";
    // Made backwards, so the file system's own order is unlikely to be the name order.
    for (qsizetype i = expected.size(); i-- > 0;)
        tree.write("many/" + expected[i]);
    // Exact equality, so the order counts too.
    EXPECT_EQ(ListFilesInFolder(tree.file("many"), "*.zip"), expected);
}

// Links are followed: a link to a file is a file and a link to a folder is a folder. A pipe is
// neither, and so is an empty path or a path below a file.
TEST(FileTests, ExistingFileAndFolder)
{
    TempTree tree;
    const QString file = tree.write("d/file.zip", "PK");
    const QString folder = tree.mkdir("d/sub");
    if (UnixSpecialFiles) {
        symlinkOrFail(file, tree.file("d/filelink"));
        symlinkOrFail(folder, tree.file("d/folderlink"));
        ASSERT_TRUE(MakeNamedPipe(tree.file("d/pipe"), 0644));
    }
    struct Case
    {
        QString path;
        bool existingFile;
        bool folderExists;
    } cases[] = {
        {file, true, false},
        {folder, false, true},
        {folder + Sep(), false, true},
        {tree.file("d/missing.zip"), false, false},
        {QString(), false, false},
        {tree.file("d/filelink"), true, false},
        {tree.file("d/folderlink"), false, true},
        {tree.file("d/pipe"), false, false},
        {file + Sep() + "below", false, false},
    };
    for (const Case &c : cases) {
        // Only the link and pipe paths end in "link" or "pipe", and those are skipped where they
        // were not made.
        if (!UnixSpecialFiles && (c.path.endsWith("link") || c.path.endsWith("pipe")))
            continue;
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(IsExistingFile(c.path), c.existingFile);
        EXPECT_EQ(FolderExists(c.path), c.folderExists);
    }
}

TEST(HasUnsafeNameCharacters, ControlCodesAndQuestionMark)
{
    // By the character, not by a code page: on Windows too, a character that the ANSI code
    // page has no code for is safe.
    struct Case
    {
        QString name;
        bool unsafe;
    } cases[] = {
        {"", false},
        {"plain name.zip", false},
        {QString::fromUtf8("Prüfung"), false},
        {QString::fromUtf8("東京"), false},
        {QString::fromUtf8("öut 😀"), false},
        {QString(QChar(0xA0)), false},
        {"a?b", true},
        {"tab\there", true},
        {QString("x") + QChar(0x1F), true},
        {QString("x") + QChar(0x7F), true},
        {QString("x") + QChar(0x80), true},
        {QString("x") + QChar(0x9F), true},
        {QString(QChar(0x7E)), false},
    };
    // The edges checked: 0x1F, 0x7F and 0x80 to 0x9F are unsafe, while 0x7E and 0xA0 are not. So
    // the two control ranges and '?' decide.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(HasUnsafeNameCharacters(c.name), c.unsafe);
    }
}

TEST(GetSubDirectories2016, BreadthFirstWithEveryRule)
{
    TempTree tree;
    // Folders whose names hold a control code, a '?' or DEL are expected to be left out together
    // with everything below them. The hidden folder and its child stay.
    for (const char *folder : {"A/A1/A11", "A/A2", "B/B1/B11/B111", ".hidden/H1",
                               "bad\x01name/below", "q?mark/below", "del\x7f/below"})
        tree.mkdir(folder);
    QStringList folders{Native(tree.path()) + Sep()};
    ScriptedDialogs dialogs;
    GetSubDirectories2016(folders, true, dialogs);

    const QStringList expected =
        entries(tree, {"", "A", "B", ".hidden", "A/A1", "A/A2", "B/B1", ".hidden/H1", "A/A1/A11",
                       "B/B1/B11", "B/B1/B11/B111"});
    EXPECT_EQ(asSet(folders), asSet(expected));
    EXPECT_EQ(folders.size(), expected.size());
    ASSERT_FALSE(folders.isEmpty());
    // The start entry stays first and unchanged.
    EXPECT_EQ(folders.first(), Native(tree.path()) + Sep());
    // Level by level, and each level in the order of the level above it.
    for (int i = 1; i < folders.size(); ++i) {
        SCOPED_TRACE(folders[i].toStdString());
        // Depth, counted in separators, never goes down along the list.
        EXPECT_LE(folders[i - 1].count(Sep()), folders[i].count(Sep()));
        // The parent is the entry without its last name. For ".../A/A1/", dropping the trailing
        // separator and cutting after the last separator gives ".../A/".
        const QString parent = folders[i].left(folders[i].chopped(1).lastIndexOf(Sep()) + 1);
        const QString previousParent =
            folders[i - 1].left(folders[i - 1].chopped(1).lastIndexOf(Sep()) + 1);
        if (i > 1 && folders[i].count(Sep()) == folders[i - 1].count(Sep())) {
            // Entries on the same level appear in the order their parents appear.
            EXPECT_LE(folders.indexOf(previousParent), folders.indexOf(parent));
        }
    }
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST(GetSubDirectories2016, FoldersThatCannotBeSearchedStayOrGo)
{
    TempTree tree;
    const QString file = tree.write("file.zip");
    // A start folder that is not a folder stays in the list untouched.
    for (const QString &start : {Native(tree.file("missing")) + Sep(), Native(file) + Sep()}) {
        SCOPED_TRACE(start.toStdString());
        QStringList folders{start};
        ScriptedDialogs dialogs;
        GetSubDirectories2016(folders, true, dialogs);
        EXPECT_EQ(folders, QStringList{start});
        EXPECT_TRUE(dialogs.shown.isEmpty());
    }
    // Equal entries are each searched; the second gets its own children.
    tree.mkdir("one/child");
    QStringList folders{Native(tree.file("one")) + Sep(), Native(tree.file("one")) + Sep()};
    ScriptedDialogs dialogs;
    GetSubDirectories2016(folders, true, dialogs);
    // Each duplicate start is expanded by itself, so the child also appears twice.
    EXPECT_EQ(folders, entries(tree, {"one", "one", "one/child", "one/child"}));
}

TEST(GetSubDirectories2016, SymbolicLinkLoopsEnd)
{
    if (!UnixSpecialFiles)
        GTEST_SKIP() << "symbolic links: MinGW's std::filesystem cannot make them";
    TempTree tree;
    TempTree outside;
    tree.mkdir("a/b");
    tree.mkdir("x");
    tree.mkdir("y");
    outside.mkdir("ext/deep");
    // The relative target ".." is resolved from the link's folder a, which leads to the tree
    // itself.
    symlinkOrFail("..", tree.file("a/up"));              // to the start folder
    symlinkOrFail(".", tree.file("a/self"));             // to itself
    symlinkOrFail(tree.file("a"), tree.file("a/b/toA")); // to its grandparent
    symlinkOrFail(tree.file("y"), tree.file("x/toY"));   // x and y point at each other
    symlinkOrFail(tree.file("x"), tree.file("y/toX"));
    symlinkOrFail(outside.file("ext"), tree.file("a/ext"));    // a tree elsewhere is searched
    symlinkOrFail(tree.path(), outside.file("ext/deep/home")); // ... which leads back

    QStringList folders{Native(tree.path()) + Sep()};
    ScriptedDialogs dialogs;
    GetSubDirectories2016(folders, true, dialogs);
    // x/toY and y/toX lead to folders the scan has reached already: searched once, not twice.
    const QStringList expected = entries(tree, {"", "a", "x", "y", "a/b", "a/ext", "a/ext/deep"});
    EXPECT_EQ(asSet(folders), asSet(expected));
    EXPECT_EQ(folders.size(), expected.size());
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST(BrowseForFolder, RootKeepsItsSeparatorOthersLoseIt)
{
    struct Case
    {
        QString answer;
        QString expected;
    } cases[] = {
        {"", ""},
        {Native("/srv/data"), Native("/srv/data")},
        {Native("/srv/data/"), Native("/srv/data")},
        {Native("/"), Native("/")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        ScriptedDialogs dialogs;
        dialogs.browseAnswers << c.answer;
        // The dialog receives the prompt text and the start folder unchanged, as the recorded call
        // shows.
        EXPECT_EQ(BrowseForFolder(dialogs, "Please select folder:", "/start/here"), c.expected);
        ASSERT_EQ(dialogs.shown.size(), 1);
        EXPECT_EQ(dialogs.shown[0].kind, "browse");
        EXPECT_EQ(dialogs.shown[0].text, "Please select folder:");
        EXPECT_EQ(dialogs.shown[0].extra, "/start/here");
    }
}
