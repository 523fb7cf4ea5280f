/*
 * Packs folders with CompressedFolder and checks the result with every independent reader and with
 * Python's zipfile. ReadersTest is parameterised over Layouts: each case's arrange fills a
 * TempTree under "temp" and the expected name to data map through files(). The test then packs
 * that folder, or a folder written at build time, and compares digests and the end records that
 * endRecords finds. AttributesTest shares one scratch tree, the dialogs and the source and
 * destination paths among cases that check Unix modes, DOS bits and modification times, read back
 * with zipfile, zipinfo (unzip -Z) and unzip.
 */
#include "archives.h"
#include "extraction.h"
#include "manyfiles.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include "zipwriter/compress.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <functional>

namespace {

// Joins dialog texts into one line for failure messages.
std::string text(const QStringList &list)
{
    return list.join(" | ").toStdString();
}

// A scratch folder laid out by a case, packed, and what the archive must hold: file name ->
// contents, folders ending in "/".
struct Layout
{
    // Also becomes the gtest case name once INSTANTIATE_TEST_SUITE_P replaces every character that
    // is not alphanumeric.
    const char *name;
    // Creates files under "temp" in the tree and records what the archive must then hold.
    std::function<void(TempTree &, QMap<QString, QByteArray> &expected)> arrange;
    // When true, the archive must carry the zip64 end record and locator, and the classic count
    // must read 0xFFFF.
    bool zip64End = false;
    // A folder written at build time, packed instead of the case's own.
    const char *folder = nullptr;
};

// gtest prints a parameter with this overload instead of dumping the struct's bytes.
void PrintTo(const Layout &c, std::ostream *os)
{
    *os << c.name;
}

class ReadersTest : public ::testing::TestWithParam<Layout>
{
};

// Each key is created under "temp/". A key ending in "/" becomes a folder and is expected with
// empty data, which is how zipfile reads a folder entry back.
void files(TempTree &tree, QMap<QString, QByteArray> &expected,
           const QMap<QString, QByteArray> &add)
{
    for (auto it = add.begin(); it != add.end(); ++it) {
        if (it.key().endsWith('/'))
            tree.mkdir("temp/" + it.key());
        else
            tree.write("temp/" + it.key(), it.value());
        expected.insert(it.key(), it.value());
    }
}

// The count field of the classic end record and whether zip64 end records precede it.
std::pair<int, bool> endRecords(const QString &archive)
{
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly))
        return {-1, false};
    // With no archive comment, the classic end record is the last 22 bytes. When zip64 is used,
    // the 20-byte locator and the 56-byte zip64 end record come before it, so 98 bytes from the
    // end hold them all.
    const QByteArray tail = file.readAll().right(22 + 20 + 56);
    // The last match is taken, so an earlier occurrence of the same four bytes inside the zip64
    // record cannot be mistaken for the classic record.
    const qsizetype end = tail.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0)
        return {-1, false};
    // Offset 10 of the classic record is the total entry count, two bytes little-endian; for
    // example bytes 0x12 0x34 read as 0x3412.
    const auto *p = reinterpret_cast<const uchar *>(tail.constData()) + end;
    // Reported as zip64 only when both the zip64 end record signature and the locator signature
    // appear in the tail.
    return {p[10] | p[11] << 8, tail.contains(QByteArray("PK\x06\x06", 4)) &&
                                    tail.contains(QByteArray("PK\x06\x07", 4))};
}

TEST_P(ReadersTest, EveryReaderOpensWhatWeWrite)
{
    TempTree tree;
    ScriptedDialogs dialogs;
    QMap<QString, QByteArray> expected;
    tree.mkdir("temp");
    GetParam().arrange(tree, expected);
    const QString destination = tree.mkdir("out") + "/joined.zip";
    // A case with a build-time folder packs that folder, and its arrange only fills in the
    // expected map.
    const QString folder = GetParam().folder ? QString(GetParam().folder) : tree.file("temp");

    ASSERT_TRUE(CompressedFolder(folder, destination, dialogs));
    // The scratch archive beside a folder of the build is not left there.
    if (GetParam().folder) {
        EXPECT_TRUE(QFile::remove(folder + ".zip"));
    }
    // An empty dialogs.shown means that packing showed nothing. On failure, the error texts are
    // printed.
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    const ReadBack back = ExpectEveryReaderAccepts(destination, int(expected.size()));
    EXPECT_EQ(back.digest(), Digest(expected));
    const auto [count, zip64] = endRecords(destination);
    // The many-files case holds 66 × (1000 + 1) = 66066 entries, over 65535, so its classic count
    // holds 0xFFFF; every other case stores its exact count.
    EXPECT_EQ(zip64, GetParam().zip64End);
    EXPECT_EQ(count, GetParam().zip64End ? 0xFFFF : int(expected.size()));
}

const Layout Layouts[] = {
    {"ordinary folder",
     [](TempTree &t, QMap<QString, QByteArray> &e) {
         // Mixes well-deflating text, noise that does not deflate, nested folders, a hidden file
         // and a zero-length file.
         files(t, e,
               {{"a.txt", SampleText(200000, 1)},
                {"noise.bin", Noise(100000, 2)},
                {"sub/", ""},
                {"sub/b.txt", "b"},
                {"sub/deeper/", ""},
                {"sub/deeper/c.txt", SampleText(5000, 3)},
                {".hidden", "h"},
                {"zero.dat", ""}});
     }},
    {"nothing but an empty folder",
     [](TempTree &t, QMap<QString, QByteArray> &e) {
         // A folder without files must still give one entry, "empty/", so the archive is not
         // empty.
         files(t, e, {{"empty/", ""}});
     }},
    {"empty scratch folder", [](TempTree &, QMap<QString, QByteArray> &) {}},
    {"names beyond ASCII",
     [](TempTree &t, QMap<QString, QByteArray> &e) {
         // Names with accented, Japanese and four-byte UTF-8 characters, both in a folder name and
         // in a file name.
         files(t, e,
               {{QString::fromUtf8("Ünïcødé ファイル.txt"), "unicode"},
                {QString::fromUtf8("Ordner ä/"), ""},
                {QString::fromUtf8("Ordner ä/ö.txt"), SampleText(3000, 4)},
                {QString::fromUtf8("emoji \xF0\x9F\x98\x80.txt"), "smile"}});
     }},
    {"more files than the classic end record counts",
     [](TempTree &, QMap<QString, QByteArray> &e) { e = ManyFilesEntries(); }, true, MANY_FILES},
};

// gtest accepts only letters, digits and underscores in parameter names, so "ordinary folder"
// becomes "ordinary_folder".
INSTANTIATE_TEST_SUITE_P(Layouts, ReadersTest, ::testing::ValuesIn(Layouts), [](const auto &info) {
    std::string name = info.param.name;
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

// Members are initialised in declaration order, so tree exists before source and destination are
// created inside it.
class AttributesTest : public ::testing::Test
{
protected:
    TempTree tree;
    ScriptedDialogs dialogs;
    QString source = tree.mkdir("temp");
    QString destination = tree.mkdir("out") + "/joined.zip";
};

// Unix modes survive: zipinfo shows them, and the external attributes hold the file type and
// permission bits, never setuid, setgid or sticky; the DOS read-only bit marks what its owner
// cannot write.
TEST_F(AttributesTest, ModesAreKept)
{
#ifdef _WIN32
    GTEST_SKIP() << "Unix modes, setuid and owner-only folders: a Windows file has none to keep";
#endif
    // mode is the full st_mode in octal: 0100000 marks a regular file and 040000 a folder,
    // followed by the permission bits.
    struct Case
    {
        const char *name;
        QFile::Permissions permissions;
        int mode;
        const char *zipinfo;
        bool folder = false;
    };
    using P = QFileDevice::Permission;
    const Case cases[] = {
        {"tool",
         P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadGroup | P::ExeGroup | P::ReadOther |
             P::ExeOther,
         0100755, "-rwxr-xr-x"},
        {"private", P::ReadOwner | P::WriteOwner, 0100600, "-rw-------"},
        {"readonly", P::ReadOwner | P::ReadGroup | P::ReadOther, 0100444, "-r--r--r--"},
        {"setuid", P::ReadOwner | P::WriteOwner | P::ExeOwner, 0100700, "-rwx------"},
        {"closed", P::ReadOwner | P::WriteOwner | P::ExeOwner, 040700, "drwx------", true},
    };
    for (const Case &c : cases) {
        const QString path = c.folder ? tree.mkdir(QString("temp/") + c.name)
                                      : tree.write(QString("temp/") + c.name, "data");
        ASSERT_TRUE(QFile::setPermissions(path, c.permissions));
    }
    std::error_code error;
    // QFile::Permissions cannot express set-uid, so std::filesystem adds it. The error_code
    // overload reports failure through error rather than by throwing.
    std::filesystem::permissions(FsPath(source + "/setuid"), std::filesystem::perms::set_uid,
                                 std::filesystem::perm_options::add, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(CompressedFolder(source, destination, dialogs));
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));

    const ReadBack back = ReadWithZipfile(destination);
    ASSERT_TRUE(back.ok) << back.problem.toStdString();
    // unzip -Z prints the zipinfo listing, one line per entry starting with the mode string and
    // ending with the name.
    const ProcessRun listing = RunProcess("unzip", {"-Z", HostPath(destination)});
    const QString zipinfo = QString::fromUtf8(listing.out + listing.err);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString(c.name) + (c.folder ? "/" : "");
        const ReadEntry *entry = back.find(name);
        ASSERT_NE(entry, nullptr);
        // create_system 3 is Unix, the only system whose external attributes carry a st_mode in
        // their top 16 bits.
        EXPECT_EQ(entry->madeBySystem, 3) << "Unix";
        EXPECT_EQ(entry->externalAttributes >> 16, quint32(c.mode));
        // Bit 0 is the DOS read-only flag; of these cases only "readonly" lacks owner write.
        const bool dosReadOnly = entry->externalAttributes & 1;
        EXPECT_EQ(dosReadOnly, QString(c.name) == "readonly");
        // 0x10 is the DOS directory bit, which must be set for the folder case only.
        EXPECT_EQ(bool(entry->externalAttributes & 0x10), c.folder) << "DOS folder bit";
        bool shown = false;
        // An entry counts as shown only when one listing line both begins with its mode string and
        // ends with a space and its name.
        for (const QString &line : zipinfo.split('\n'))
            shown = shown || (line.startsWith(c.zipinfo) && line.endsWith(" " + name));
        EXPECT_TRUE(shown) << zipinfo.toStdString();
    }
}

// unzip restores modification times to the second, odd seconds and times before 1980
// included, from the extended-timestamp field; the DOS field holds what it can.
TEST_F(AttributesTest, TimesComeBackWithUnzip)
{
    struct Case
    {
        const char *name;
        qint64 seconds;
        bool folder = false;
    };
    // The seconds end in 31, an odd number that the DOS field, counting in two-second steps,
    // stores as 30.
    const qint64 odd = QDateTime(QDate(2019, 6, 15), QTime(10, 20, 31)).toSecsSinceEpoch();
    // 29 February with 58 seconds is even, so the DOS field holds it exactly.
    const qint64 leap = QDateTime(QDate(2008, 2, 29), QTime(23, 59, 58)).toSecsSinceEpoch();
    // 12345 seconds after the epoch falls in 1970, before the DOS field's 1980 start, so that
    // field reads 1980-01-01 00:00:00.
    const Case cases[] = {
        {"odd-second.txt", odd},
        {"1970.txt", 12345},
        {"folder", leap, true},
    };
    for (const Case &c : cases) {
        const QString path = c.folder ? tree.mkdir(QString("temp/") + c.name)
                                      : tree.write(QString("temp/") + c.name, c.name);
        // The time is set after the file or folder is created, and nothing is written inside the
        // folder afterwards to change it.
        SetModified(path, c.seconds);
    }
    ASSERT_TRUE(CompressedFolder(source, destination, dialogs));

    const ReadBack back = ReadWithZipfile(destination);
    ASSERT_TRUE(back.ok) << back.problem.toStdString();
    const QList<int> oddDos{2019, 6, 15, 10, 20, 30};
    EXPECT_EQ(back.find("odd-second.txt")->dateTime, oddDos) << "two-second steps";
    const QList<int> earliest{1980, 1, 1, 0, 0, 0};
    EXPECT_EQ(back.find("1970.txt")->dateTime, earliest);
    const QList<int> leapDos{2008, 2, 29, 23, 59, 58};
    EXPECT_EQ(back.find("folder/")->dateTime, leapDos);

    const QString unpacked = tree.mkdir("unpacked");
    // -q keeps unzip quiet, and -d unpacks into the new folder so the restored times can be read
    // there.
    const ProcessRun unzip = RunProcess("unzip", {"-q", HostPath(destination), "-d", HostPath(unpacked)});
    ASSERT_EQ(unzip.exitCode, 0) << (unzip.out + unzip.err).toStdString();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QFileInfo info(unpacked + '/' + c.name);
        ASSERT_TRUE(info.exists());
        // Exact seconds for the odd-second and 1970 cases cannot come from the DOS field, so unzip
        // must take them from the extended timestamp.
        EXPECT_EQ(info.lastModified().toSecsSinceEpoch(), c.seconds);
    }
}

} // namespace
