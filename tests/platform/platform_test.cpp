/*
 * Exercises the platform layer against the real file system: whether a path exists, the settings
 * store and its defaults, attribute values, and removing items by name or whole trees. Each test
 * builds its own TempTree, and the settings tests clear the test store when they are done so saved
 * keys do not reach the next test. Cases that need symbolic links run only when CanMakeLinks is
 * true.
 */
#include "appcore/settings.h"
#include "platform/attributes.h"
#include "platform/fileroutines.h"
#include "platform/folderentries.h"
#include "platform/narrow.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <thread>

// MinGW's std::filesystem makes no symbolic link: on Windows the cases about links are left
// out.
#ifdef _WIN32
constexpr bool CanMakeLinks = false;
#else
constexpr bool CanMakeLinks = true;
#endif

TEST(PathExists, FilesYesMissingAndEmptyNo)
{
    TempTree tree;
    EXPECT_TRUE(PathExists(tree.write("a.zip", "x")));
    EXPECT_FALSE(PathExists(tree.file("missing.zip")));
    // An empty path never counts as existing, whether it is a null QString or an empty literal.
    EXPECT_FALSE(PathExists(QString()));
    EXPECT_FALSE(PathExists(""));
}

TEST(Settings, DefaultsApplyOnlyToMissingKeys)
{
    ClearTestSettings();
    EXPECT_FALSE(SettingExists("Extension"));
    EXPECT_EQ(GetSetting("Extension", "zip"), "zip");
    // An empty saved value still makes the key exist, so from here on the default is ignored and
    // the empty string comes back.
    SaveSetting("Extension", "");
    EXPECT_TRUE(SettingExists("Extension"));
    EXPECT_EQ(GetSetting("Extension", "zip"), "");
    SaveSetting("Extension", "txt");
    EXPECT_EQ(GetSetting("Extension", "zip"), "txt");
    ClearTestSettings();
}

// What a test saves lands in a file of the test run's own temporary folder, never in the
// user's store (on Windows the registry).
TEST(Settings, TestsKeepTheirOwnStore)
{
    SaveSetting("Extension", "txt");
    // The default-format user store opened under these names is expected to be the file
    // SaveSetting wrote to; it must exist and lie under the system temporary folder.
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Verdanix"),
                    QStringLiteral("Tolmarin"));
    const QString file = store.fileName();
    EXPECT_TRUE(QFileInfo(file).isFile()) << file.toStdString();
    EXPECT_TRUE(QDir::cleanPath(file).startsWith(QDir::cleanPath(QDir::tempPath()) + '/'))
        << file.toStdString();
    ClearTestSettings();
}

TEST(FileAttributes, WindowsValuesFromTheFileSystem)
{
    TempTree tree;
    const QString plain = tree.write("plain.zip", "x");
    const QString hidden = tree.write(".hidden.zip", "x");
    const QString hiddenReadOnly = tree.write(".locked.zip", "x");
    // Owner read only with no write permission, so this file differs from .hidden.zip only in
    // being read-only.
    QFile::setPermissions(hiddenReadOnly, QFile::ReadOwner);
    const QString folder = tree.mkdir("sub");
    const QString link = tree.file("link");
    if (CanMakeLinks) {
        std::error_code error;
        std::filesystem::create_directory_symlink(FsPath(folder), FsPath(link), error);
        ASSERT_FALSE(error) << error.message();
    }

    EXPECT_EQ(FileAttributes(plain), AttrArchive);
    EXPECT_EQ(FileAttributes(hidden), 34);
    EXPECT_EQ(FileAttributes(hiddenReadOnly), 35);
    EXPECT_EQ(FileAttributes(folder), AttrDirectory);
    if (CanMakeLinks) {
        EXPECT_EQ(FileAttributes(link), AttrDirectory | AttrReparsePoint);
    }
    // A missing path and an empty path both give -1 instead of an attribute value.
    EXPECT_EQ(FileAttributes(tree.file("missing")), -1);
    EXPECT_EQ(FileAttributes(QString()), -1);
}

namespace {
// Lists every entry, hidden and system ones included, without . and .., sorted by name so the
// result compares directly with a QStringList.
QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}
} // namespace

// Enough items that several threads remove them; links among them go, what they point to
// stays, and a name already gone is no failure.
TEST(RemovingItems, ManyAtOnceLinksGoTheirTargetsStay)
{
    TempTree tree;
    const QString folder = tree.mkdir("scratch");
    QList<QByteArray> names;
    for (int i = 0; i < 1000; ++i) {
        // Zero-padded to four digits, so 7 becomes f0007.txt and the name order matches i.
        const QString name = QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0'));
        tree.write("scratch/" + name, QByteArray::number(i));
        names.append(name.toUtf8());
    }
    const QString outsideFile = tree.write("outside/keep.txt", "keep");
    // Without links their names are names already gone.
    if (CanMakeLinks) {
        std::filesystem::create_symlink(outsideFile.toStdString(),
                                        (folder + "/file-link").toStdString());
        std::filesystem::create_directory_symlink(tree.file("outside").toStdString(),
                                                  (folder + "/folder-link").toStdString());
    }
    tree.write("scratch/sub/inner.txt", "inner");
    // These three names are listed whether or not they exist: gone.txt never does, and without
    // links neither do the other two, so RemoveItemsOf must treat a missing name as done.
    names << "file-link"
          << "folder-link"
          << "gone.txt";

    const std::thread::id caller = std::this_thread::get_id();
    int calls = 0;
    bool elsewhere = false;
    // The callback counts its calls and notes whether any of them ran on a thread other than the
    // test's.
    EXPECT_TRUE(RemoveItemsOf(ToNarrow(folder), names, [&] {
        ++calls;
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    }));
    // Only sub is left, because every file and both links went and sub was never named.
    EXPECT_EQ(namesIn(folder), QStringList{"sub"});
    EXPECT_EQ(namesIn(tree.file("outside")), QStringList{"keep.txt"});
    EXPECT_GT(calls, 0) << "the window gets its turns while they go";
    EXPECT_FALSE(elsewhere) << "the window's turn is taken on the calling thread only";

    // A folder is not an item this removes.
    EXPECT_FALSE(RemoveItemsOf(ToNarrow(folder), {"sub"}));
    EXPECT_EQ(namesIn(folder + "/sub"), QStringList{"inner.txt"});
}

TEST(RemovingItems, TreeWithManyFilesGoesWholeAndLinksAreNotFollowed)
{
    TempTree tree;
    for (int i = 0; i < 600; ++i)
        tree.write(QStringLiteral("tree/a/b/%1.txt").arg(i), "x");
    for (int i = 0; i < 300; ++i)
        tree.write(QStringLiteral("tree/%1.txt").arg(i), "y");
    tree.write("outside/keep.txt", "keep");
    // A link inside the tree points outside it, so RemoveTree must delete the link itself and
    // leave outside/keep.txt alone.
    if (CanMakeLinks)
        std::filesystem::create_directory_symlink(tree.file("outside").toStdString(),
                                                  tree.file("tree/a/link").toStdString());
    EXPECT_TRUE(RemoveTree(ToNarrow(tree.file("tree"))));
    EXPECT_FALSE(QFileInfo::exists(tree.file("tree")));
    EXPECT_EQ(namesIn(tree.file("outside")), QStringList{"keep.txt"});
}
