/*
 * Tests two file helpers. FileNameFromPath returns the text after the last separator, and gives an
 * empty result for a path that ends in a separator or is empty. DeleteFileForced removes plain and
 * read-only files, and a missing path or an empty one fails no expectation.
 */
#include "join/fileops.h"
#include "tempdir.h"

#include <QFile>
#include <gtest/gtest.h>

TEST(FileNameFromPath, TextAfterTheLastSeparator)
{
    EXPECT_EQ(FileNameFromPath(Native("/in/a/b.zip")), "b.zip");
    EXPECT_EQ(FileNameFromPath("b.zip"), "b.zip");
    EXPECT_EQ(FileNameFromPath(Native("/in/a/")), "");
    EXPECT_EQ(FileNameFromPath(""), "");
}

TEST(DeleteFileForced, RemovesReadOnlyFilesAndNeverFails)
{
    TempTree tree;
    const QString plain = tree.write("plain.txt", "x");
    const QString readOnly = tree.write("locked.txt", "x");
    QFile::setPermissions(readOnly, QFile::ReadOwner);
    DeleteFileForced(plain);
    DeleteFileForced(readOnly);
    DeleteFileForced(tree.file("missing.txt"));
    DeleteFileForced(QString());
    EXPECT_FALSE(QFile::exists(plain));
    EXPECT_FALSE(QFile::exists(readOnly));
}
