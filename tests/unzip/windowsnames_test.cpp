// Entry names that Windows reads as something else than a plain name in the destination:
// absolute and drive paths, streams, device names, trailing dots and spaces, the characters
// it forbids, and paths past 260 characters. The mapping is checked on every system; the
// extraction itself on Windows (under Wine in the cross build).
#include "archives.h"
#include "qtprinters.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "unzip/library/entrypath.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

struct NameCase
{
    const char *label;
    std::string entry;
    std::string flat; // the written name without folder names; empty: skipped
    std::string kept; // with folder names, "/" between the parts
    bool mapped;      // under the Windows rules a part was changed
};

std::ostream &operator<<(std::ostream &os, const NameCase &c)
{
    return os << c.label;
}

const NameCase nameCases[] = {
    {"DriveAbsolute", "C:\\abs.txt", "abs.txt", "abs.txt", false},
    {"DriveAbsoluteSlash", "C:/abs.txt", "abs.txt", "abs.txt", false},
    {"DriveRelative", "C:x.txt", "x.txt", "x.txt", false},
    {"ServerShare", "\\\\server\\share\\x.txt", "x.txt", "server/share/x.txt", false},
    {"LongPathPrefix", "\\\\?\\C:\\q.txt", "q.txt", "_/C_/q.txt", true},
    {"LongPathPrefixSlashes", "//?/C:/q.txt", "q.txt", "_/C_/q.txt", true},
    {"DevicePathPrefix", "\\\\.\\COM1", "_COM1", "_COM1", true},
    {"AlternateStream", "a.txt:zone", "a.txt_zone", "a.txt_zone", true},
    {"StreamOfAFolder", "dir:s/f.txt", "f.txt", "dir_s/f.txt", true},
    {"DeviceCon", "CON", "_CON", "_CON", true},
    {"DeviceNulWithExtension", "nul.txt", "_nul.txt", "_nul.txt", true},
    {"DeviceComWithExtension", "COM1.zip", "_COM1.zip", "_COM1.zip", true},
    {"DeviceLptLowerCase", "lpt9", "_lpt9", "_lpt9", true},
    {"DeviceComSuperscript", "com\xC2\xB9.txt", "_com\xC2\xB9.txt", "_com\xC2\xB9.txt", true},
    {"DeviceConsoleInput", "CONIN$", "_CONIN$", "_CONIN$", true},
    {"DeviceConsoleOutputMixedCase", "ConOut$.log", "_ConOut$.log", "_ConOut$.log", true},
    {"DeviceBeforeSpaces", "aux  .txt", "_aux  .txt", "_aux  .txt", true},
    {"DeviceAsFolder", "con/inner.txt", "inner.txt", "_con/inner.txt", true},
    {"DeviceAsDeepFolder", "a/PRN.x/b.txt", "b.txt", "a/_PRN.x/b.txt", true},
    {"NotADeviceLonger", "console.txt", "console.txt", "console.txt", false},
    {"NotADeviceCom10", "COM10", "COM10", "COM10", false},
    {"TrailingDot", "name.", "name_", "name_", true},
    {"TrailingSpace", "name ", "name_", "name_", true},
    {"TrailingDotsAndSpaces", "a. .", "a___", "a___", true},
    {"OnlyDots", "...", "___", "___", true},
    {"FolderWithTrailingDot", "dir./f.txt", "f.txt", "dir_/f.txt", true},
    {"Tab", "ctl\tx.txt", "ctl_x.txt", "ctl_x.txt", true},
    {"LineFeed", "ctl\nx.txt", "ctl_x.txt", "ctl_x.txt", true},
    {"ControlCharacters", "c\x01\x1f\x7f.txt", "c__\x7f.txt", "c__\x7f.txt", true},
    {"ForbiddenCharacters", "a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt", "a_b_c_d_e_f_g_h.txt",
     true},
    {"UnicodeKept", "\xC3\xB6\xE6\x97\xA5\xF0\x9F\x98\x80.txt",
     "\xC3\xB6\xE6\x97\xA5\xF0\x9F\x98\x80.txt", "\xC3\xB6\xE6\x97\xA5\xF0\x9F\x98\x80.txt", false},
    {"PlainName", "dir/plain.txt", "plain.txt", "dir/plain.txt", false},
    {"DotDotStillDropped", "../x.txt", "x.txt", "x.txt", false},
};

class WindowsNameTest : public ::testing::TestWithParam<NameCase>
{
};

std::string PosixName(const std::string &entry, bool folders)
{
    OutputName out;
    EXPECT_TRUE(MakeOutputName(entry, folders, false, out, NameRules::Posix));
    EXPECT_FALSE(out.mapped);
    return JoinedOutputName(out);
}

// The mapping alone, on every system: the same name whatever machine the archive is
// unpacked on later.
TEST_P(WindowsNameTest, MappedToAPlainName)
{
    const NameCase c = GetParam();
    for (bool folders : {false, true}) {
        SCOPED_TRACE(folders ? "folder names kept" : "folder names dropped");
        OutputName out;
        ASSERT_TRUE(MakeOutputName(c.entry, folders, false, out, NameRules::Windows));
        const std::string written = JoinedOutputName(out);
        EXPECT_EQ(written, folders ? c.kept : c.flat);
        // Mapped exactly when the name differs from what the Linux rules write.
        EXPECT_EQ(out.mapped, written != PosixName(c.entry, folders));
        if (folders) {
            EXPECT_EQ(out.mapped, c.mapped);
        }
        // Mapping is done once for all: a mapped name needs no further change.
        for (std::string part : out.folders)
            EXPECT_FALSE(MapWindowsSegment(part)) << "folder part still needs mapping: " << part;
        std::string file = out.fileName;
        EXPECT_FALSE(MapWindowsSegment(file)) << "file name still needs mapping";
    }
}

INSTANTIATE_TEST_SUITE_P(Names, WindowsNameTest, ::testing::ValuesIn(nameCases),
                         [](const ::testing::TestParamInfo<NameCase> &info) {
                             return std::string(info.param.label);
                         });

// On Linux these are legal names, written as they are.
TEST(WindowsNameRules, LinuxRulesKeepTheNames)
{
    const std::pair<const char *, const char *> kept[] = {
        {"a.txt:zone", "a.txt:zone"},
        {"CON", "CON"},
        {"nul.txt", "nul.txt"},
        {"name.", "name."},
        {"name ", "name "},
        {"ctl\tx.txt", "ctl\tx.txt"},
        {"a<b>|?*\"", "a<b>|?*\""},
        {"con/inner.txt", "con/inner.txt"},
        {"\\\\?\\C:\\q.txt", "?/C:/q.txt"},
    };
    for (const auto &[entry, expected] : kept)
        EXPECT_EQ(PosixName(entry, true), expected) << entry;
}

TEST(WindowsNameRules, NamesThatCannotBeMadeUsableAreStillSkipped)
{
    for (const char *name : {"", ".", "..", "x/..", "C:", "a\\."}) {
        OutputName out;
        EXPECT_FALSE(MakeOutputName(name, true, false, out, NameRules::Windows)) << name;
    }
}

TEST(WindowsNameRules, SpacesTurnedToUnderscoresFirst)
{
    OutputName out;
    ASSERT_TRUE(MakeOutputName("con .txt", false, true, out, NameRules::Windows));
    // "con_" is no device name any more.
    EXPECT_EQ(out.fileName, "con_.txt");
    EXPECT_FALSE(out.mapped);
}

#ifdef _WIN32
QString Utf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Every item under `folder` by the system's own listing (no Qt in between), as relative
// paths with "/"; folders end in "/". Stream names are listed too ("a.txt:zone:$DATA").
void ListWithStreams(const std::wstring &folder, const QString &prefix, QStringList &items)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const QString relative = prefix + QString::fromStdWString(name);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            items << relative + "/";
            ListWithStreams(folder + L"\\" + name, relative + "/", items);
            continue;
        }
        items << relative;
        WIN32_FIND_STREAM_DATA stream;
        HANDLE streams =
            FindFirstStreamW((folder + L"\\" + name).c_str(), FindStreamInfoStandard, &stream, 0);
        if (streams == INVALID_HANDLE_VALUE)
            continue;
        do {
            const QString streamName = QString::fromWCharArray(stream.cStreamName);
            if (streamName != "::$DATA")
                items << relative + streamName;
        } while (FindNextStreamW(streams, &stream));
        FindClose(streams);
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

QStringList ListingWithStreams(const QString &folder)
{
    QStringList items;
    ListWithStreams(L"\\\\?\\" + QDir::toNativeSeparators(folder).toStdWString(), QString(), items);
    items.sort();
    return items;
}

uint32_t Crc32(const std::string &data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void Put(QByteArray &out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((value >> (8 * i)) & 0xFF);
}

// A stored archive with the names exactly as given (UTF-8 flag set): the tests' libzip
// writer refuses control characters in names, which other writers store.
void WriteStoredArchive(const QString &path,
                        const std::vector<std::pair<std::string, std::string>> &entries)
{
    QByteArray archive, central;
    for (const auto &[name, data] : entries) {
        const uint32_t offset = uint32_t(archive.size());
        const uint32_t crc = Crc32(data);
        for (QByteArray *header : {&archive, &central}) {
            const bool local = header == &archive;
            Put(*header, local ? 0x04034B50u : 0x02014B50u, 4);
            if (!local)
                Put(*header, 20, 2); // made by: DOS
            Put(*header, 20, 2);
            Put(*header, 0x0800, 2); // UTF-8 names
            Put(*header, 0, 2);      // stored
            Put(*header, 0, 2);      // 00:00
            Put(*header, 0x21, 2);   // 1980-01-01
            Put(*header, crc, 4);
            Put(*header, uint32_t(data.size()), 4);
            Put(*header, uint32_t(data.size()), 4);
            Put(*header, uint32_t(name.size()), 2);
            Put(*header, 0, 2);
            if (!local) {
                Put(*header, 0, 2); // comment
                Put(*header, 0, 2); // disk
                Put(*header, 0, 2); // internal attributes
                Put(*header, 0, 4); // external attributes
                Put(*header, offset, 4);
            }
            header->append(name.data(), qsizetype(name.size()));
            if (local)
                archive.append(data.data(), qsizetype(data.size()));
        }
    }
    const uint32_t centralAt = uint32_t(archive.size());
    archive += central;
    Put(archive, 0x06054B50u, 4);
    Put(archive, 0, 4);
    Put(archive, uint32_t(entries.size()), 2);
    Put(archive, uint32_t(entries.size()), 2);
    Put(archive, uint32_t(central.size()), 4);
    Put(archive, centralAt, 4);
    Put(archive, 0, 2);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(archive), archive.size());
}

class WindowsExtractionTest : public ::testing::TestWithParam<NameCase>
{
};

// The real thing: the entry is unpacked by the library into a destination two folders deep,
// lands under the mapped name, and nothing appears beside the destination, on a drive root,
// as a stream or on a device.
TEST_P(WindowsExtractionTest, LandsUnderTheMappedNameInsideTheDestination)
{
    const NameCase c = GetParam();
    for (bool folders : {false, true}) {
        SCOPED_TRACE(folders ? "folder names kept" : "folder names dropped");
        TempTree tree;
        tree.write("outer/beside.txt", "beside");
        const QString archive = tree.file("in.zip");
        WriteStoredArchive(archive, {{c.entry, "hostile content\n"}, {"good.txt", "good\n"}});
        const QString out = tree.file("outer/inner/out");
        UnzipRun r(archive, out);
        r.unzip.setUseFolderNames(folders);
        EXPECT_TRUE(r.run()) << r.messages.join('\n').toStdString();

        const std::string landed = folders ? c.kept : c.flat;
        QStringList expected = {"good.txt"};
        const QStringList parts = Utf8(landed).split('/');
        for (int i = 1; i < parts.size(); ++i)
            expected << QStringList(parts.mid(0, i)).join('/') + "/";
        expected << Utf8(landed);
        expected.sort();
        EXPECT_EQ(ListingWithStreams(out), expected);
        EXPECT_EQ(ReadFile(out + "/" + Utf8(landed)), "hostile content\n");

        QStringList outside;
        for (const QString &item : ListingWithStreams(tree.path()))
            if (!item.startsWith("outer/inner/out/"))
                outside << item;
        EXPECT_EQ(outside, (QStringList{"in.zip", "outer/", "outer/beside.txt", "outer/inner/"}));
        for (const char *escape : {"C:\\abs.txt", "C:\\q.txt", "C:\\x.txt", "C:\\server"})
            EXPECT_EQ(GetFileAttributesA(escape), INVALID_FILE_ATTRIBUTES) << escape;

        // Told, in the library's own words, where an entry went whose name was changed.
        const bool told = HasLineFor(r.messages, Utf8(c.entry).replace('/', '\\'));
        EXPECT_EQ(told, landed != PosixName(c.entry, folders))
            << r.messages.join('\n').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Names, WindowsExtractionTest, ::testing::ValuesIn(nameCases),
                         [](const ::testing::TestParamInfo<NameCase> &info) {
                             return std::string(info.param.label);
                         });

// Two names that come out the same: the later entry wins, as for any same name.
TEST(WindowsExtraction, MappedNamesThatCollideLeaveTheLaterEntry)
{
    TempTree tree;
    const QString archive = tree.file("in.zip");
    WriteArchive(archive, {{"a?.txt", "first\n"}, {"a*.txt", "second\n"}, {"a_.txt", "third\n"}});
    const QString out = tree.file("out");
    UnzipRun r(archive, out);
    r.unzip.setOverwriteExisting(true);
    EXPECT_TRUE(r.run()) << r.messages.join('\n').toStdString();
    EXPECT_EQ(ListingWithStreams(out), QStringList{"a_.txt"});
    EXPECT_EQ(ReadFile(out + "/a_.txt"), "third\n");
}

// Past 260 characters the long-path form is used: the file is written, and its path as the
// library reports it carries no "\\?\" prefix.
TEST(WindowsExtraction, PathsPastTheOldLimitAreWritten)
{
    TempTree tree;
    const QString archive = tree.file("in.zip");
    const QString folder(120, QLatin1Char('d'));
    const QString name = folder + "/" + folder + "/" + folder + "/" + QString(100, 'f') + ".txt";
    WriteArchive(archive, {{name, "deep\n"}});
    // The destination itself is long too, and does not exist yet.
    const QString out = tree.file(QString(150, 'o') + "/" + QString(150, 'p'));
    UnzipRun r(archive, out);
    r.unzip.setUseFolderNames(true);
    EXPECT_TRUE(r.run()) << r.messages.join('\n').toStdString();
    const QString full = out + "/" + name;
    ASSERT_GT(full.size(), 600);
    const std::wstring longForm = L"\\\\?\\" + QDir::toNativeSeparators(full).toStdWString();
    HANDLE file = CreateFileW(longForm.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char bytes[16] = {};
    DWORD read = 0;
    ::ReadFile(file, bytes, sizeof bytes, &read, nullptr);
    CloseHandle(file);
    EXPECT_EQ(QByteArray(bytes, int(read)), "deep\n");
}
#endif

} // namespace
