/*
 * Tests how packing walks a folder: symbolic links, named pipes and sockets are left out and
 * reported, and entries follow QDir's name order, depth first. The tests create the special files
 * in a TempTree, pack it with CompressedFolder or list it through Shell, and read the archive back
 * with zipfile and the other readers. namesIn gives the entry names in zipfile's order for the
 * ordering test.
 */
#include "archives.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include "platform/testing/osfixtures.h"
#include "zipwriter/compress.h"
#include "zipwriter/shell.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

std::string text(const QStringList &list)
{
    return list.join(" | ").toStdString();
}

// zipfile's infolist keeps the central directory's order, which is the order packing wrote the
// entries.
QStringList namesIn(const QString &archive)
{
    QStringList names;
    for (const ReadEntry &entry : ReadWithZipfile(archive).entries)
        names << entry.name;
    return names;
}

// Links are never followed, whatever they point at, and pipes, sockets and devices are never
// opened: each is left out of the archive and named in the report, and the rest is written.
TEST(WalkTest, LinksPipesAndSocketsAreLeftOutAndNamed)
{
#ifdef _WIN32
    GTEST_SKIP() << "QFile::link makes a shortcut file there, not a link; MinGW's "
                    "std::filesystem makes no symbolic link, and Windows has no FIFO or socket "
                    "file in a folder";
#endif
    TempTree tree;
    ScriptedDialogs dialogs;
    tree.write("secret/s.txt", "outside the folder");
    tree.write("temp/a.txt", "a");
    tree.write("temp/sub/b.txt", "b");
    const QString temp = tree.file("temp");
    // Link targets are relative to the link's own folder: a file inside temp, a folder outside it,
    // and a target that does not exist.
    ASSERT_TRUE(QFile::link("a.txt", temp + "/filelink"));
    ASSERT_TRUE(QFile::link("../secret", temp + "/dirlink"));
    ASSERT_TRUE(QFile::link("nowhere", temp + "/dangling"));
    ASSERT_TRUE(QFile::link("../a.txt", temp + "/sub/inner-link"));
    ASSERT_TRUE(QFile::link("../../secret", temp + "/sub/deeper-dirlink"));
    ASSERT_TRUE(MakeNamedPipe(temp + "/sub/fifo", 0644));
    ASSERT_TRUE(MakeSocketFile(temp + "/socket"));
    // Listed in sorted order, because the report is sorted before the comparison.
    const QStringList leftOut = {
        temp + "/dangling",           temp + "/dirlink",  temp + "/filelink",      temp + "/socket",
        temp + "/sub/deeper-dirlink", temp + "/sub/fifo", temp + "/sub/inner-link"};

    const QString destination = tree.mkdir("out") + "/joined.zip";
    PackReport report;
    // The report is filled with stale values first, so the comparisons show that the call sets
    // filesWritten and leftOut afresh.
    report.filesWritten = 99;
    report.leftOut = QStringList{"from an earlier call"};
    ASSERT_TRUE(CompressedFolder(temp, destination, dialogs, nullptr, &report));
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    // Three entries remain: a.txt, sub/ and sub/b.txt; filesWritten counts only the two files.
    ExpectEveryReaderAccepts(destination, 3);
    EXPECT_EQ(ReadWithZipfile(destination).digest(),
              Digest({{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}}));
    EXPECT_EQ(report.filesWritten, 2);
    QStringList reported = report.leftOut;
    reported.sort();
    EXPECT_EQ(reported, leftOut) << text(reported);
}

TEST(WalkTest, FolderItemsAreFilesAndFoldersOnly)
{
#ifdef _WIN32
    GTEST_SKIP() << "QFile::link makes a shortcut file there, not a link; MinGW's "
                    "std::filesystem makes no symbolic link, and Windows has no FIFO or socket "
                    "file in a folder";
#endif
    TempTree tree;
    tree.write("f/a.txt", "a");
    tree.mkdir("f/sub");
    ASSERT_TRUE(QFile::link("a.txt", tree.file("f/link")));
    ASSERT_TRUE(QFile::link("sub", tree.file("f/folderlink")));
    // Links are listed neither as files nor as folders, even when they point at one, and leftOut
    // names them by full path.
    const FolderItems items = Shell().NameSpace(tree.file("f")).Items();
    QStringList names;
    for (int i = 0; i < items.Count(); ++i)
        names << items.item(i).name;
    EXPECT_EQ(names, (QStringList{"a.txt", "sub"}));
    // An item's path is the full path of the file or folder inside the listed folder.
    EXPECT_EQ(items.item(1).path, tree.file("f/sub"));
    QStringList leftOut = items.leftOut();
    leftOut.sort();
    EXPECT_EQ(leftOut, (QStringList{tree.file("f/folderlink"), tree.file("f/link")}));
}

// Entries come folder by folder, depth first, each folder's items in the order QDir sorts
// names: by UTF-16 code unit, capitals first, characters beyond U+FFFF before U+E000.
TEST(WalkTest, EntriesComeInTheOrderQDirSortsNames)
{
    TempTree tree;
    ScriptedDialogs dialogs;
    // Capitals, lowercase letters, digits, punctuation, spaces, a dot-name, accented letters and
    // characters both inside and beyond the 16-bit range, so that every rule of the order is
    // tested.
    const QStringList names = {"B",
                               "a",
                               "_x",
                               "10",
                               "9",
                               "Z",
                               "ab",
                               "a b",
                               ".hidden",
                               "~",
                               "a.txt",
                               "A.txt",
                               QString::fromUtf8("ä"),
                               QString::fromUtf8("é"),
                               QString::fromUtf8("z\xEE\x80\x80"),
                               QString::fromUtf8("z\xF0\x9F\x98\x80"),
                               QString::fromUtf8("\xEF\xBC\xA1"),
                               QString::fromUtf8("\xF0\x9F\x98\x81")};
    // The same names are written at the top level and inside "sub", so the order is also checked
    // one level down.
    for (const QString &folder : {QString("temp"), QString("temp/sub")})
        for (const QString &name : names)
            tree.write(folder + '/' + name, name.toUtf8());
    const QString temp = tree.file("temp");

    // The expected order is taken from QDir itself with the same filters. "sub" is replaced by
    // "sub/" followed by its own entries, so a folder's contents must come right after it and
    // before its next sibling.
    QStringList expected;
    for (const QString &name :
         QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        if (name != "sub") {
            expected << name;
            continue;
        }
        expected << "sub/";
        for (const QString &inner :
             QDir(temp + "/sub")
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
            expected << "sub/" + inner;
    }
    const QString destination = tree.mkdir("out") + "/joined.zip";
    ASSERT_TRUE(CompressedFolder(temp, destination, dialogs));
    EXPECT_EQ(namesIn(destination), expected) << text(namesIn(destination));
}

} // namespace
