/*
 * Tests the Shell facade: NameSpace opens a folder or an archive as a Folder, Items lists its
 * top-level entries, and CopyHere copies items into an archive. Folder tests build scratch trees,
 * and archive tests write archives with zipfile or start from the built blank.zip. Every CopyHere
 * result is waited on with WaitForCopy before the archive is read back, byte by byte or through
 * the external readers. The last test copies the build-time many-files folder to reach the zip64
 * records.
 */
#include "archives.h"
#include "manyfiles.h"
#include "tempdir.h"

#include "appcore/guard.h"
#include "appcore/scratchmark.h"
#include "zipwriter/shell.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

// Collects item names in the order that FolderItems gives them.
QStringList names(const FolderItems &items)
{
    QStringList result;
    for (int i = 0; i < items.Count(); ++i)
        result << items.item(i).name;
    return result;
}

std::string text(const QStringList &list)
{
    return list.join(" | ").toStdString();
}

// A file that cannot be opened reads as "<unreadable>", so a missing archive never compares equal
// to an empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Hidden files count, and only top-level names are listed: "sub" appears but "sub/inner.txt" does
// not, giving four items.
TEST(ShellTest, FolderItemsAreEveryTopLevelFileAndFolder)
{
    TempTree tree;
    tree.write("f/.hidden", "h");
    tree.write("f/b.txt", "b");
    tree.write("f/sub/inner.txt", "i");
    tree.mkdir("f/empty");

    const FolderItems items = Shell().NameSpace(tree.file("f")).Items();
    EXPECT_EQ(items.Count(), 4);
    EXPECT_EQ(names(items), (QStringList{".hidden", "b.txt", "empty", "sub"}))
        << text(names(items));
}

// "a" stands for two entries but is listed once, and the folder entry "f/" gives the item "f", for
// three items.
TEST(ShellTest, ArchiveItemsAreTheDistinctTopLevelNames)
{
    TempTree tree;
    const QString path = tree.file("a.zip");
    WriteArchiveWithZipfile(path,
                            {{"a/b.txt", "1"}, {"a/c/d.txt", "2"}, {"e.txt", "3"}, {"f/", ""}});

    const Folder archive = Shell().NameSpace(path);
    EXPECT_EQ(archive.kind(), Folder::Kind::Archive);
    const FolderItems items = archive.Items();
    EXPECT_EQ(items.Count(), 3);
    EXPECT_EQ(names(items), (QStringList{"a", "e.txt", "f"})) << text(names(items));
}

// The count the packing reads while it waits keeps no names, and must agree with the list.
TEST(ShellTest, ItemCountIsTheCountOfTheItems)
{
    TempTree tree;
    tree.write("f/.hidden", "h");
    tree.write("f/b.txt", "b");
    tree.write("f/sub/inner.txt", "i");
    tree.mkdir("f/empty");
    tree.mkdir("f/" + ScratchMarkName); // a scratch folder's mark is no item
#ifndef _WIN32
    ASSERT_TRUE(QFile::link(tree.file("f/b.txt"), tree.file("f/link"))); // left out
#endif
    const QString path = tree.file("a.zip");
    WriteArchiveWithZipfile(path,
                            {{"a/b.txt", "1"}, {"a/c/d.txt", "2"}, {"e.txt", "3"}, {"f/", ""}});

    const Folder folder = Shell().NameSpace(tree.file("f"));
    // The scratch mark and the link are skipped, leaving the same four items as the listing test.
    EXPECT_EQ(folder.ItemCount(), 4);
    EXPECT_EQ(folder.ItemCount(), folder.Items().Count());
    const Folder archive = Shell().NameSpace(path);
    EXPECT_EQ(archive.ItemCount(), 3);
    EXPECT_EQ(archive.ItemCount(), archive.Items().Count());
}

TEST(ShellTest, NameSpaceRefusesWhatIsNeitherFolderNorArchive)
{
    TempTree tree;
    const QString notZip = tree.write("plain.zip", "PK but not really");
    const QString truncated = tree.file("cut.zip");
    WriteArchiveWithZipfile(truncated, {{"x.txt", QByteArray(1000, 'x')}});
    // Cutting the last 10 bytes removes part of the 22-byte end record, so the archive can no
    // longer be opened.
    QFile(truncated).resize(QFile(truncated).size() - 10);

    for (const QString &path : {tree.file("missing"), notZip, truncated}) {
        SCOPED_TRACE(path.toStdString());
        try {
            Shell().NameSpace(path);
            // Reached only when NameSpace returned without throwing.
            ADD_FAILURE() << "no failure";
        } catch (const Failure &failure) {
            EXPECT_TRUE(failure.description().contains(path)) << failure.what();
        }
    }
}

TEST(ShellTest, CopyHereWithNothingLeavesTheEmptyArchiveAsItWas)
{
    TempTree tree;
    const QString empty = tree.mkdir("empty");
    const QString archive = tree.file("out.zip");
    // blank.zip comes from the built application folder and is copied so that the original stays
    // untouched.
    ASSERT_TRUE(QFile::copy(BuiltApplicationFolder() + "/blank.zip", archive));

    const Shell shell;
    // Copying an empty item list must leave every byte of the blank archive as it was.
    WaitForCopy(*shell.NameSpace(archive).CopyHere(shell.NameSpace(empty).Items()));
    EXPECT_EQ(readAll(archive), readAll(BuiltApplicationFolder() + "/blank.zip"));
    ExpectSound(archive);
}

// Entries an archive already holds stay first, their records byte for byte.
TEST(ShellTest, CopyHereKeepsTheEntriesTheArchiveHolds)
{
    TempTree tree;
    tree.write("from/new.txt", "new");
    const QString archive = tree.file("out.zip");
    WriteArchiveWithZipfile(archive,
                            {{"kept.txt", QByteArray("kept\n").repeated(100)}, {"kept/", ""}});
    const QByteArray before = readAll(archive);
    // zipfile writes no comment, so the classic end record is the last 22 bytes. Its offset 16
    // holds the central directory's start, four bytes little-endian, which is also the length of
    // all the local records in front of it.
    const auto *end = reinterpret_cast<const uchar *>(before.constData()) + before.size() - 22;
    const qsizetype records = end[16] | end[17] << 8 | end[18] << 16 | end[19] << 24;

    const Shell shell;
    WaitForCopy(*shell.NameSpace(archive).CopyHere(shell.NameSpace(tree.file("from")).Items()));
    ExpectEveryReaderAccepts(archive, 3);
    EXPECT_EQ(
        ReadWithZipfile(archive).digest(),
        Digest(
            {{"kept.txt", QByteArray("kept\n").repeated(100)}, {"kept/", ""}, {"new.txt", "new"}}));
    // The archive's first bytes, up to that length, must be unchanged, so the kept entries' local
    // records still come first.
    EXPECT_TRUE(readAll(archive).startsWith(before.left(records)));
}

TEST(ShellTest, OnlyAnArchiveCanBeCopiedInto)
{
    TempTree tree;
    tree.write("from/a.txt", "a");
    const QString into = tree.mkdir("into");
    const Shell shell;
    // The destination is a plain folder, so CopyHere must throw Failure and copy nothing into it.
    EXPECT_THROW((void)shell.NameSpace(into).CopyHere(shell.NameSpace(tree.file("from")).Items()),
                 Failure);
    EXPECT_TRUE(QDir(into).isEmpty());
}

// More entries than the classic end record can count need the zip64 records. The folder is
// written once at build time.
TEST(ShellTest, ManyEntriesUseZip64)
{
    TempTree tree;
    const int folders = ManyFolders;
    const int perFolder = ManyFilesPerFolder;
    const QString archive = tree.file("many.zip");
    ASSERT_TRUE(QFile::copy(BuiltApplicationFolder() + "/blank.zip", archive));

    const Shell shell;
    WaitForCopy(*shell.NameSpace(archive).CopyHere(shell.NameSpace(MANY_FILES).Items()));
    const ReadBack back = ReadWithZipfile(archive);
    ASSERT_TRUE(back.ok) << back.problem.toStdString();
    // Each of the 66 folders gives one folder entry and 1000 files, 66 × 1001 = 66066 entries.
    EXPECT_EQ(back.entries.size(), folders * (perFolder + 1));
    // The last file is "d65/999", whose data must be its own name, "999".
    const ReadEntry *last = back.find(QString("d%1/%2").arg(folders - 1).arg(perFolder - 1));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->data, QByteArray::number(perFolder - 1));
    EXPECT_EQ(TestWithUnzip(archive).exitCode, 0);
}

} // namespace
