#include "platform/attributes.h"
#include "platform/fileroutines.h"
#include "platform/settings.h"
#include "tempdir.h"

#include <QFile>
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

TEST(PathExists, FilesYesMissingAndEmptyNo)
{
    TempTree tree;
    EXPECT_TRUE(PathExists(tree.write("a.zip", "x")));
    EXPECT_FALSE(PathExists(tree.file("missing.zip")));
    EXPECT_FALSE(PathExists(QString()));
    EXPECT_FALSE(PathExists(""));
}

TEST(Settings, DefaultsApplyOnlyToMissingKeys)
{
    ClearTestSettings();
    EXPECT_FALSE(SettingExists("Extension"));
    EXPECT_EQ(GetSetting("Extension", "zip"), "zip");
    SaveSetting("Extension", "");
    EXPECT_TRUE(SettingExists("Extension"));
    EXPECT_EQ(GetSetting("Extension", "zip"), "");
    SaveSetting("Extension", "txt");
    EXPECT_EQ(GetSetting("Extension", "zip"), "txt");
    ClearTestSettings();
}

TEST(FileAttributes, WindowsValuesFromTheFileSystem)
{
    TempTree tree;
    const QString plain = tree.write("plain.zip", "x");
    const QString hidden = tree.write(".hidden.zip", "x");
    const QString hiddenReadOnly = tree.write(".locked.zip", "x");
    QFile::setPermissions(hiddenReadOnly, QFile::ReadOwner);
    const QString folder = tree.mkdir("sub");
    const QString link = tree.file("link");
    std::error_code error;
    std::filesystem::create_directory_symlink(FsPath(folder), FsPath(link), error);
    ASSERT_FALSE(error) << error.message();

    EXPECT_EQ(FileAttributes(plain), AttrArchive);
    EXPECT_EQ(FileAttributes(hidden), 34);
    EXPECT_EQ(FileAttributes(hiddenReadOnly), 35);
    EXPECT_EQ(FileAttributes(folder), AttrDirectory);
    EXPECT_EQ(FileAttributes(link), AttrDirectory | AttrReparsePoint);
    EXPECT_EQ(FileAttributes(tree.file("missing")), -1);
    EXPECT_EQ(FileAttributes(QString()), -1);
}
