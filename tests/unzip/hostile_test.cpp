// Entry names and links that try to write outside the destination folder.
#include "archives.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "unzip/cunzip.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace {
// One hostile fixture and where its entry should land in each folder mode.
struct HostileCase
{
    const char *fixture; // make_fixtures.py: HOSTILE_NAMES
    const char *flat;    // where the entry lands without folder names; empty: skipped
    const char *kept;    // where it lands with folder names
    // The LastStatus expected when the entry is skipped, and 0 for cases where it lands.
    qint32 skipStatus;
};

// gtest shows a parameter by its fixture name.
std::ostream &operator<<(std::ostream &os, const HostileCase &c)
{
    return os << c.fixture;
}

// A 200-character folder name. The "<long>" marker in expected paths is replaced by it.
const QString longFolder = QString(200, 'd');

class HostileNameTest : public ::testing::TestWithParam<HostileCase>
{
};

// The destination sits two folders deep in a tree of its own, so an escape by "..", by an
// absolute path or by a drive would show up beside it.
TEST_P(HostileNameTest, NeverWritesOutsideTheDestination)
{
    const HostileCase c = GetParam();
    // Each case runs twice, with folder names dropped and kept, each time in a fresh tree.
    for (bool folders : {false, true}) {
        SCOPED_TRACE(folders ? "folder names kept" : "folder names dropped");
        TempTree tree;
        tree.write("outer/beside.txt", "beside");
        const QString out = tree.file("outer/inner/out");
        UnzipRun r(Fixture(QString(c.fixture) + ".zip"), out);
        r.unzip.setUseFolderNames(folders);
        const bool ok = r.run();

        // Anything in the tree outside out/ is collected. It must equal the three items made
        // before the run, so any escape adds an item and fails.
        QStringList outside;
        for (const QString &item : TreeListing(tree.path()))
            if (!item.startsWith("outer/inner/out/"))
                outside << item;
        EXPECT_EQ(outside, (QStringList{"outer/", "outer/beside.txt", "outer/inner/"}));
        // Absolute-path fixtures would create "abs" or "x" at the filesystem root.
        for (const char *escape : {"abs", "x"})
            EXPECT_FALSE(QFileInfo::exists(QDir::rootPath() + escape)) << escape;

        QString landed = QString::fromUtf8(folders ? c.kept : c.flat);
        landed.replace("<long>", longFolder);
#ifdef _WIN32
        // Windows allows no control character in a name: each becomes '_'.
        for (QChar &ch : landed)
            if (ch.unicode() < 0x20)
                ch = QLatin1Char('_');
#endif
        // Every fixture's good.txt is expected in out in both branches.
        QStringList expected = {"good.txt"};
        if (!landed.isEmpty()) {
            EXPECT_TRUE(ok) << r.messages.join('\n').toStdString();
            EXPECT_EQ(ReadFile(out + "/" + landed), "hostile content\n");
            // Each parent folder of the landed path is added with a trailing slash. For example,
            // "server/share/x" adds "server/", then "server/share/", then the file itself.
            const QStringList parts = landed.split('/');
            for (int i = 1; i < parts.size(); ++i)
                expected << QStringList(parts.mid(0, i)).join('/') + "/";
            expected << landed;
        } else {
            // A skipped entry makes the run report failure with the case's status and exactly one
            // message.
            EXPECT_FALSE(ok);
            EXPECT_EQ(r.unzip.LastStatus(), c.skipStatus);
            EXPECT_EQ(r.messages.size(), 1);
        }
        // The expected items were added out of order. Sorting them lets the list compare with the
        // listing.
        expected.sort();
        EXPECT_EQ(TreeListing(out), expected);
    }
}

// flat and kept differ only where a name has real folders left after "..", roots, drives and UNC
// prefixes are stripped. This happens for unc_path and dot_dot_inside. An empty flat means
// skipped: names that are empty, ".", ".." or end in ".." give UnzipUnsafeName, and long_name
// gives UnzipWriteFailed.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileNameTest,
    ::testing::Values(HostileCase{"dot_dot_slash", "x", "x", 0},
                      HostileCase{"dot_dot_backslash", "x", "x", 0},
                      HostileCase{"deep_dot_dot", "escaped", "escaped", 0},
                      HostileCase{"absolute_path", "abs", "abs", 0},
                      HostileCase{"absolute_backslash", "abs", "abs", 0},
                      HostileCase{"drive_letter", "x", "x", 0},
                      HostileCase{"drive_relative", "x", "x", 0},
                      HostileCase{"unc_path", "x", "server/share/x", 0},
                      HostileCase{"dot_dot_inside", "y", "x/y", 0},
                      HostileCase{"empty_name", "", "", UnzipUnsafeName},
                      HostileCase{"dot_name", "", "", UnzipUnsafeName},
                      HostileCase{"dot_dot_name", "", "", UnzipUnsafeName},
                      HostileCase{"ends_in_dot_dot", "", "", UnzipUnsafeName},
                      // Without the UTF-8 flag a name is CP437, where these bytes are pictures.
                      HostileCase{"control_characters", "ctl\u263A\u25BC\u2302.txt",
                                  "ctl\u263A\u25BC\u2302.txt", 0},
                      HostileCase{"control_characters_utf8", "ctl\t\n\x7f \u00e9.txt",
                                  "ctl\t\n\x7f \u00e9.txt", 0},
                      HostileCase{"long_name", "", "", UnzipWriteFailed},
                      HostileCase{"long_folders", "f.txt", "<long>/<long>/<long>/f.txt", 0}));

TEST(SymbolicLinks, ALinkEntryCreatesNoLink)
{
    // The symlink fixture must fail with UnzipSymbolicLink and a message mentioning "link". It
    // must leave only good.txt, and no link.
    for (bool folders : {false, true}) {
        SCOPED_TRACE(folders);
        TempTree tree;
        const QString out = tree.file("outer/out");
        UnzipRun link(Fixture("symlink_entry.zip"), out);
        link.unzip.setUseFolderNames(folders);
        EXPECT_FALSE(link.run());
        EXPECT_EQ(link.unzip.LastStatus(), UnzipSymbolicLink);
        EXPECT_TRUE(HasLineFor(link.messages, "link"));
        EXPECT_EQ(TreeListing(out), QStringList{"good.txt"});

        // A link entry, then a file "through" it: the file lands in a real folder inside.
        UnzipRun through(Fixture("symlink_then_file.zip"), out);
        through.unzip.setUseFolderNames(folders);
        EXPECT_FALSE(through.run());
        EXPECT_EQ(through.unzip.LastStatus(), UnzipSymbolicLink);
        // out still holds good.txt from the first run. With folders kept, the entry behind the
        // link lands in a real escape/ folder. Flattened, it lands as pwned.txt in out.
        EXPECT_EQ(TreeListing(tree.path()),
                  folders ? QStringList({"outer/", "outer/out/", "outer/out/escape/",
                                         "outer/out/escape/pwned.txt", "outer/out/good.txt"})
                          : QStringList({"outer/", "outer/out/", "outer/out/good.txt",
                                         "outer/out/pwned.txt"}));
    }
}

TEST(SymbolicLinks, ALinkInTheDestinationIsReplacedNeverWrittenThrough)
{
    // The macro skips the test where links or FIFOs cannot be made.
    SKIP_WITHOUT_LINKS_AND_FIFOS();
    TempTree tree;
    const QString target = tree.write("elsewhere/target.txt", "must stay");
    const QString elsewhere = tree.file("elsewhere");
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"a.txt", "from archive"}, {"sub/b.txt", "from archive"}});
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        const QString out = tree.mkdir(overwrite ? "replaced" : "kept");
        // The destination is seeded with a link to a file outside and a folder link named sub
        // pointing outside. The archive would write through both.
        ASSERT_TRUE(QFile::link(target, out + "/a.txt"));
        ASSERT_TRUE(QFile::link(elsewhere, out + "/sub"));
        UnzipRun r(archive, out);
        r.unzip.setUseFolderNames(true);
        r.unzip.setOverwriteExisting(overwrite);
        r.run();
        // In both modes the outside file keeps its bytes, and the outside folder gains nothing.
        EXPECT_EQ(ReadFile(target), "must stay");
        EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList{"target.txt"});
        // With overwrite on, both links become a real file and folder. Without it the run ends
        // with UnzipWriteFailed and both links stay, shown with "@" in the listing.
        if (overwrite) {
            EXPECT_EQ(r.unzip.LastStatus(), 0);
            EXPECT_EQ(TreeListing(out), (QStringList{"a.txt", "sub/", "sub/b.txt"}));
            EXPECT_EQ(ReadFile(out + "/a.txt"), "from archive");
        } else {
            EXPECT_EQ(r.unzip.LastStatus(), UnzipWriteFailed); // the folder link stays
            EXPECT_EQ(TreeListing(out), (QStringList{"a.txt@", "sub@"}));
        }
    }
}
// A replaced file's inode may hold a later entry, but only a plain file of our own: never one
// linked from elsewhere, never one whose mode would pass on, never with its old bytes.
TEST(ReplacedFiles, PassNothingOnToLaterEntries)
{
    TempTree tree;
    const QString outside = tree.write("elsewhere/outside.txt", "must stay");
    // 17 bytes repeated 1000 times, so 17000 bytes. That is far longer than any new content.
    const QByteArray longText = QByteArray("old long content\n").repeated(1000);
    QList<ArchiveEntry> entries = {{"linked.txt", "new linked"},
                                   {"private.txt", "new private"},
                                   {"readonly.txt", "new readonly"},
                                   {"long.txt", "short now"},
                                   {"empty.txt", ""}};
    // Adds new0 to new5, each holding "new " repeated i times, from 0 to 20 bytes.
    for (int i = 0; i < 6; ++i)
        entries << ArchiveEntry(QString("new%1.txt").arg(i), QByteArray("new ").repeated(i));
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, entries);
    // What a file written into an empty folder looks like.
    const QString fresh = tree.file("fresh");
    // A fresh extraction gives the file type and permissions that every replaced file must match.
    UnzipRun first(archive, fresh);
    ASSERT_TRUE(first.run());
    std::error_code error;
    const std::filesystem::file_status freshStatus =
        std::filesystem::status(FsPath(fresh + "/new0.txt"), error);
    ASSERT_FALSE(error) << error.message();

    const QString out = tree.mkdir("out");
    // linked.txt shares its inode with the outside file. Writing into that inode would change the
    // outside file.
    std::filesystem::create_hard_link(FsPath(outside), FsPath(out + "/linked.txt"), error);
    ASSERT_FALSE(error) << error.message();
    using perms = std::filesystem::perms;
    // private.txt is owner-only, readonly.txt is read-only for all, and long.txt and empty.txt
    // hold 17000 old bytes. Reusing these inodes unchanged would carry over a mode or a leftover
    // tail.
    tree.write("out/private.txt", "old private");
    std::filesystem::permissions(FsPath(out + "/private.txt"),
                                 perms::owner_read | perms::owner_write, error);
    ASSERT_FALSE(error) << error.message();
    tree.write("out/readonly.txt", "old readonly");
    std::filesystem::permissions(FsPath(out + "/readonly.txt"),
                                 perms::owner_read | perms::group_read | perms::others_read, error);
    ASSERT_FALSE(error) << error.message();
    tree.write("out/long.txt", longText);
    tree.write("out/empty.txt", longText);
    UnzipRun r(archive, out);
    r.unzip.setOverwriteExisting(true);
    ASSERT_TRUE(r.run()) << r.messages.join("\n").toStdString();

    EXPECT_EQ(ReadFile(outside), "must stay");
    QStringList expected;
    // Each entry must hold exactly its new data, match the fresh file's type and permissions, and
    // have a link count of 1.
    for (const ArchiveEntry &entry : entries) {
        SCOPED_TRACE(entry.name.toStdString());
        expected << entry.name;
        EXPECT_EQ(ReadFile(out + "/" + entry.name), entry.data);
        const std::filesystem::path path = FsPath(out + "/" + entry.name);
        const std::filesystem::file_status status = std::filesystem::status(path, error);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(int(status.type()), int(freshStatus.type()));
        EXPECT_EQ(int(status.permissions()), int(freshStatus.permissions()));
        EXPECT_EQ(std::filesystem::hard_link_count(path, error), 1u);
        ASSERT_FALSE(error) << error.message();
    }
    expected.sort();
    // Only the entry names may remain in out, so nothing extra is left behind.
    EXPECT_EQ(TreeListing(out), expected);
}
} // namespace
