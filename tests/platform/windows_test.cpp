// What the program does on Windows that it cannot do elsewhere, against the system itself
// (under Wine in the cross build): UTF-8 paths through the wide-character calls, the file
// index as identity, the system's words for its errors, hidden and system attributes, a file
// held without sharing, names that differ only in case, and the settings store.
#include "archives.h"
#include "qtprinters.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include "appcore/appfolder.h"
#include "appcore/extractionrecord.h"
#include "appcore/settings.h"
#include "platform/attributes.h"
#include "platform/fileio.h"
#include "platform/folderentries.h"
#include "platform/folders.h"
#include "platform/narrow.h"
#include "unzip/unziptofolder.h"
#include "ziplist/addfolder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <zip.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cerrno>

namespace {

const QString Cjk = QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"); // 日本語
const QString Emoji = QString::fromUtf8("\xF0\x9F\x93\xA6\xF0\x9F\x98\x80");   // 📦😀
const QString Umlaut = QString::fromUtf8("\xC3\xB6ut");                        // öut

std::wstring Wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The names in a folder as the system's wide listing gives them, no Qt in between.
QStringList WideNames(const QString &folder)
{
    QStringList names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((Wide(folder) + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name != "." && name != "..")
            names << name;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    names.sort();
    return names;
}

// Entry name -> data, read with libzip from a UTF-8 path.
QMap<QString, QByteArray> ReadWithLibzip(const QString &archive)
{
    QMap<QString, QByteArray> entries;
    int error = 0;
    zip_t *zip = zip_open(archive.toUtf8().constData(), ZIP_RDONLY, &error);
    EXPECT_NE(zip, nullptr) << "libzip cannot open " << archive.toStdString();
    if (!zip)
        return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, zip_uint64_t(i), 0, &st);
        QByteArray data(qsizetype(st.size), '\0');
        if (zip_file_t *file = zip_fopen_index(zip, zip_uint64_t(i), 0)) {
            zip_fread(file, data.data(), st.size);
            zip_fclose(file);
        }
        entries.insert(QString::fromUtf8(st.name), data);
    }
    zip_discard(zip);
    return entries;
}

// Written under a plain name and then moved to its own: the archive writer of the tests
// takes ANSI paths.
void WriteArchiveNamed(const QString &path, const QList<ArchiveEntry> &entries)
{
    const QString plain = QFileInfo(path).absolutePath() + "/writing.zip";
    WriteArchive(plain, entries);
    ASSERT_TRUE(MoveFileW(Wide(plain).c_str(), Wide(path).c_str())) << path.toStdString();
}

// A file opened with no sharing at all, as another program may hold an archive it writes.
class HeldWithoutSharing
{
public:
    explicit HeldWithoutSharing(const QString &path)
        : m_handle(CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {}
    ~HeldWithoutSharing() { release(); }
    bool held() const { return m_handle != INVALID_HANDLE_VALUE; }
    void release()
    {
        if (held())
            CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle;
};

QString SharingViolationText()
{
    return SystemError::fromWindows(ERROR_SHARING_VIOLATION).text();
}

// ---- One path encoding ----

TEST(WindowsPaths, NarrowTextIsUtf8)
{
    EXPECT_EQ(ToNarrow(Umlaut), QByteArray("\xC3\xB6ut"));
    EXPECT_EQ(FromNarrow(QByteArray("\xC3\xB6ut")), Umlaut);
    EXPECT_EQ(FromNarrow(ToNarrow(Cjk + Emoji)), Cjk + Emoji);
}

// The platform layer finds, lists, reads and removes names outside the ANSI code page.
TEST(WindowsPaths, PlatformLayerTakesNamesOutsideTheCodePage)
{
    TempTree tree;
    const QString folder = tree.mkdir(Umlaut + "/" + Cjk);
    const QString file = tree.write(Umlaut + "/" + Cjk + "/" + Emoji + ".zip", "PK data");

    FileStatus status;
    ASSERT_TRUE(StatFile(ToNarrow(file), status));
    EXPECT_TRUE(status.regular);
    EXPECT_EQ(status.size, 7);
    EXPECT_TRUE(OpensAsRegularFile(file));

    ReadOnlyFile read;
    ASSERT_EQ(read.open(ToNarrow(file)), 0);
    char bytes[7] = {};
    EXPECT_EQ(read.readAt(bytes, 7, 0), 7);
    EXPECT_EQ(QByteArray(bytes, 7), "PK data");
    read.close();

    QList<FolderEntry> entries;
    ASSERT_TRUE(ListFolderEntries(ToNarrow(folder), entries));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, ToNarrow(Emoji + ".zip"));

    FolderListing listing;
    ASSERT_FALSE(listing.open(ToNarrow(folder), false));
    const char *name = listing.next();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(FromNarrow(name), Emoji + ".zip");

    EXPECT_EQ(FileAttributes(folder) & AttrDirectory, AttrDirectory);
    EXPECT_FALSE(RemoveItem(ToNarrow(file)));
    EXPECT_EQ(WideNames(folder), QStringList());
}

// Archive path, destination and entry names all outside the ANSI code page: every file is
// written under its own name, as the wide listing shows it.
TEST(WindowsPaths, ExtractionKeepsEveryName)
{
    TempTree tree;
    const QString archive = tree.file(Cjk + " " + Emoji + ".zip");
    WriteArchiveNamed(
        archive,
        {{Cjk + ".txt", "cjk\n"}, {Emoji + ".txt", "emoji\n"}, {Umlaut + "/inner.txt", "inner\n"}});
    const QString out = tree.file(Umlaut);
    QStringList messages;
    const UnzipResult result = UnzipToFolder(archive, out, true, &messages);
    EXPECT_EQ(result.kind(), UnzipResult::Kind::Unzipped) << messages.join('\n').toStdString();
    QStringList top = {Cjk + " " + Emoji + ".zip", Umlaut};
    top.sort();
    EXPECT_EQ(WideNames(tree.path()), top);
    QStringList expected = {Cjk + ".txt", Emoji + ".txt", "inner.txt"};
    expected.sort();
    EXPECT_EQ(WideNames(out), expected);
    QFile emoji(out + "/" + Emoji + ".txt");
    ASSERT_TRUE(emoji.open(QIODevice::ReadOnly));
    EXPECT_EQ(emoji.readAll(), "emoji\n");
}

QString JoinProgram()
{
    return BuiltApplicationFolder() + "/tolmarin-join.exe";
}

struct JoinRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

JoinRun RunJoin(const QStringList &arguments)
{
    QProcess process;
    process.start(JoinProgram(), arguments);
    JoinRun run;
    if (!process.waitForFinished(120000))
        return run;
    run.exitCode = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// The command, given its paths on a wide command line, joins into an output folder "öut".
TEST(WindowsPaths, JoinCommandTakesNamesOutsideTheCodePage)
{
    TempTree tree;
    const QString first = tree.file(Cjk + ".zip");
    const QString second = tree.file(Emoji + ".zip");
    WriteArchiveNamed(first, {{Cjk + "/" + Cjk + ".txt", "one\n"}});
    WriteArchiveNamed(second, {{Emoji + ".txt", "two\n"}});
    const QString out = tree.mkdir(Umlaut);
    const JoinRun run =
        RunJoin({"-o", QDir::toNativeSeparators(out), QDir::toNativeSeparators(first),
                 QDir::toNativeSeparators(second)});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(WideNames(out), QStringList{"joined.zip"});
    const QMap<QString, QByteArray> joined = ReadWithLibzip(out + "/joined.zip");
    EXPECT_EQ(joined,
              (QMap<QString, QByteArray>{{Cjk + ".txt", "one\n"}, {Emoji + ".txt", "two\n"}}));
}

// ---- Names that differ only in letter case ----

// One file on Windows: the later archive's copy is the one joined, and the run counts it
// as a replaced file.
TEST(WindowsCase, LaterArchiveWinsANameThatDiffersOnlyInCase)
{
    TempTree tree;
    const QString first = tree.file("first.zip");
    const QString second = tree.file("second.zip");
    WriteArchive(first, {{"Readme.TXT", "first\n"}, {"other.txt", "other\n"}});
    WriteArchive(second, {{"docs/README.txt", "second\n"}});
    const QString out = tree.mkdir("out");
    const JoinRun run =
        RunJoin({"-o", QDir::toNativeSeparators(out), QDir::toNativeSeparators(first),
                 QDir::toNativeSeparators(second)});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const QMap<QString, QByteArray> joined = ReadWithLibzip(out + "/joined.zip");
    ASSERT_EQ(joined.size(), 2) << QStringList(joined.keys()).join(", ").toStdString();
    EXPECT_EQ(joined.value("other.txt"), "other\n");
    QByteArray readme;
    for (auto it = joined.begin(); it != joined.end(); ++it)
        if (it.key().compare("readme.txt", Qt::CaseInsensitive) == 0)
            readme = it.value();
    EXPECT_EQ(readme, "second\n");
    EXPECT_TRUE(run.out.contains("3 entries read, 2 files in joined.zip, 1 files replaced by a "
                                 "later archive, 1 names"))
        << run.out.toStdString();
}

TEST(WindowsCase, ExtractionRecordFindsAFileWhateverItsCase)
{
    ExtractionRecord record;
    ExtractedFile file;
    file.archive = "C:/in/first.zip";
    file.file = "C:/Scratch/temp/Readme.TXT";
    file.fileSize = 6;
    record.beginArchive(1);
    record.record(file);
    file.archive = "C:/in/second.zip";
    file.file = "C:/scratch/TEMP/README.txt";
    file.fileSize = 7;
    record.beginArchive(2);
    record.record(file);
    EXPECT_EQ(record.size(), 1);
    EXPECT_EQ(record.replacements(), 1);
    const std::optional<ExtractedFile> found = record.lookup("C:/SCRATCH/temp/readme.txt");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->archive, "C:/in/second.zip");
    EXPECT_EQ(found->fileSize, 7);
}

// ---- File identity ----

TEST(WindowsIdentity, FileIndexStandsForTheInode)
{
    TempTree tree;
    const QString a = tree.write("a.bin", "aaaa");
    const QString b = tree.write("b.bin", "bbbb");
    FileStatus sa, sb;
    ASSERT_TRUE(StatFile(ToNarrow(a), sa));
    ASSERT_TRUE(StatFile(ToNarrow(b), sb));
    EXPECT_NE(sa.inode, 0u);
    EXPECT_NE(sa.inode, sb.inode);
    EXPECT_EQ(sa.device, sb.device);
    EXPECT_NE(sa.changedNs, 0);

    // What the open file says agrees with what its path says, and with the folder routines.
    ReadOnlyFile open;
    ASSERT_EQ(open.open(ToNarrow(a)), 0);
    FileStatus so;
    ASSERT_TRUE(open.status(so));
    EXPECT_EQ(so.inode, sa.inode);
    EXPECT_EQ(so.device, sa.device);
    EXPECT_EQ(so.changedNs, sa.changedNs);
    open.close();
    FileIdentity identity;
    ASSERT_TRUE(IdentityOf(ToNarrow(a), identity));
    EXPECT_EQ(identity.inode, sa.inode);
    EXPECT_EQ(identity.device, sa.device);

    // A file moved keeps its index; a copy put in its place has another.
    const QString moved = tree.file("moved.bin");
    ASSERT_TRUE(MoveFileW(Wide(a).c_str(), Wide(moved).c_str()));
    FileStatus sm;
    ASSERT_TRUE(StatFile(ToNarrow(moved), sm));
    EXPECT_EQ(sm.inode, sa.inode);
    ASSERT_TRUE(CopyFileW(Wide(moved).c_str(), Wide(a).c_str(), TRUE));
    FileStatus sc;
    ASSERT_TRUE(StatFile(ToNarrow(a), sc));
    EXPECT_NE(sc.inode, sa.inode);
}

// ---- The system's words for its errors ----

TEST(WindowsErrors, AFileHeldWithoutSharingIsNamedAsSuch)
{
    TempTree tree;
    const QString file = tree.write("held.zip", "PK");
    HeldWithoutSharing held(file);
    ASSERT_TRUE(held.held());
    ReadOnlyFile read;
    const int error = read.open(ToNarrow(file));
    ASSERT_EQ(error, WindowsErrorBase + int(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(SystemErrorText(error), SharingViolationText());
    EXPECT_FALSE(SharingViolationText().isEmpty());
    EXPECT_FALSE(SharingViolationText().startsWith("Windows error"));
}

TEST(WindowsErrors, AMissingFileIsStillEnoent)
{
    TempTree tree;
    FileStatus status;
    errno = 0;
    EXPECT_FALSE(StatFile(ToNarrow(tree.file("missing.zip")), status));
    EXPECT_EQ(errno, ENOENT);
    ReadOnlyFile read;
    EXPECT_EQ(read.open(ToNarrow(tree.file("missing.zip"))), ENOENT);
    EXPECT_EQ(read.open(ToNarrow(tree.file("no/such/folder.zip"))), ENOENT);

    FolderListing listing;
    ASSERT_FALSE(listing.open(ToNarrow(tree.path()), false));
    EXPECT_EQ(listing.status("missing.zip", status), ENOENT);
    // A folder that is not there: the system's own code and words.
    const SystemError missing = listing.open(ToNarrow(tree.file("gone")), false);
    EXPECT_EQ(missing.domain(), SystemError::Domain::Windows);
    EXPECT_FALSE(missing.text().startsWith("Windows error"));
}

// ---- The locked-archive wait ----

// Held without sharing, then let go while the routine waits: it waits, and then unpacks.
TEST(WindowsLockedArchive, WaitsUntilTheHolderLetsGo)
{
    TempTree tree;
    const QString archive = tree.file("held.zip");
    WriteArchive(archive, {{"a.txt", "held\n"}});
    HeldWithoutSharing held(archive);
    ASSERT_TRUE(held.held());
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(800, [&] { held.release(); });
    const QString out = tree.file("out");
    const UnzipResult result = UnzipToFolder(archive, out, true, nullptr, nullptr, 60);
    EXPECT_EQ(result.kind(), UnzipResult::Kind::Unzipped);
    EXPECT_GE(clock.elapsed(), 700);
    QFile file(out + "/a.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "held\n");
}

// Held for longer than the wait: passed over, and the reason is the system's own.
TEST(WindowsLockedArchive, KeptHeldItIsPassedOverAndNamed)
{
    TempTree tree;
    const QString archive = tree.file("held.zip");
    WriteArchive(archive, {{"a.txt", "held\n"}});
    HeldWithoutSharing held(archive);
    ASSERT_TRUE(held.held());
    const QString out = tree.file("out");
    const UnzipResult result = UnzipToFolder(archive, out, true, nullptr, nullptr, 1);
    EXPECT_EQ(result.kind(), UnzipResult::Kind::Unreadable);
    EXPECT_FALSE(result.reason().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(out + "/a.txt"));
}

// The join command, which does not wait, names the archive it passed over with the system's
// reason, joins the rest, and says that the run was not whole.
TEST(WindowsLockedArchive, JoinNamesTheArchiveItPassedOver)
{
    TempTree tree;
    const QString free = tree.file("free.zip");
    const QString heldPath = tree.file("held.zip");
    WriteArchive(free, {{"free.txt", "free\n"}});
    WriteArchive(heldPath, {{"held.txt", "held\n"}});
    HeldWithoutSharing held(heldPath);
    ASSERT_TRUE(held.held());
    const QString out = tree.mkdir("out");
    const JoinRun run =
        RunJoin({"-o", QDir::toNativeSeparators(out), QDir::toNativeSeparators(free),
                 QDir::toNativeSeparators(heldPath)});
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("not joined in full: ")) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains("held.zip")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(SharingViolationText())) << run.err.toStdString();
    held.release();
    EXPECT_EQ(ReadWithLibzip(out + "/joined.zip"),
              (QMap<QString, QByteArray>{{"free.txt", "free\n"}}));
}

// ---- Attributes the folder scan reads ----

TEST(WindowsAttributes, HiddenAndSystemAreReadFromTheSystem)
{
    TempTree tree;
    const QString file = tree.write("plain.zip", "PK");
    const QString hiddenFile = tree.write("hidden.zip", "PK");
    const QString hiddenSystem = tree.mkdir("hs");
    const QString hiddenOnly = tree.mkdir("h");
    tree.write("hs/inside.zip", "PK");
    tree.write("h/inside.zip", "PK");
    ASSERT_TRUE(SetFileAttributesW(Wide(hiddenFile).c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(SetFileAttributesW(Wide(hiddenSystem).c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(SetFileAttributesW(Wide(hiddenOnly).c_str(), FILE_ATTRIBUTE_HIDDEN));

    EXPECT_EQ(FileAttributes(file) & (AttrHidden | AttrSystem | AttrDirectory), 0);
    EXPECT_EQ(FileAttributes(hiddenFile), HiddenPlainFile);
    EXPECT_EQ(FileAttributes(hiddenSystem), HiddenSystemFolder);
    EXPECT_EQ(FileAttributes(hiddenOnly), AttrHidden | AttrDirectory);

    // The scan passes over the hidden system folder only.
    ScriptedDialogs dialogs;
    QStringList folders = {QDir::toNativeSeparators(tree.path()) + "\\"};
    GetSubDirectories2016(folders, true, dialogs);
    QStringList relative;
    for (const QString &folder : folders)
        relative << QDir(tree.path()).relativeFilePath(QDir::fromNativeSeparators(folder));
    relative.sort();
    EXPECT_EQ(relative, (QStringList{".", "h"}));
}

// ---- The scratch folder ----

// Beside the program while that folder can be written; for an installed program that
// cannot write beside itself, under the user's local application data.
TEST(WindowsScratch, BesideTheProgramOrUnderLocalApplicationData)
{
    TempTree tree;
    {
        AppFolderOverride app(tree.path());
        EXPECT_EQ(ScratchFolder(), QDir::toNativeSeparators(tree.path()) + "\\temp");
        EXPECT_EQ(ScratchArchive(), QDir::toNativeSeparators(tree.path()) + "\\temp.zip");
    }
    QStandardPaths::setTestModeEnabled(true);
    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    QCoreApplication::setOrganizationName("Verdanix");
    QCoreApplication::setApplicationName("Tolmarin");
    wchar_t *known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known), S_OK);
    const QString localAppData = QString::fromWCharArray(known);
    CoTaskMemFree(known);
    {
        AppFolderOverride app(tree.file("not-there"));
        const QString base = ScratchBaseFolder();
        EXPECT_TRUE(base.startsWith(localAppData + "\\", Qt::CaseInsensitive))
            << base.toStdString() << " is not under " << localAppData.toStdString();
        EXPECT_TRUE(base.endsWith("\\Verdanix\\Tolmarin")) << base.toStdString();
        EXPECT_EQ(ScratchFolder(), base + "\\temp");
        EXPECT_EQ(FileAttributes(base) & AttrDirectory, AttrDirectory);
        QDir(base).removeRecursively();
    }
    QCoreApplication::setOrganizationName(organization);
    QCoreApplication::setApplicationName(application);
    QStandardPaths::setTestModeEnabled(false);
}

// ---- Settings ----

// The product's store is the registry key of the company and the program; the tests'
// store is a file of their own, and nothing a test saves reaches the registry.
TEST(WindowsSettings, ProductStoreIsTheRegistryAndTestsKeepTheirOwn)
{
    const QSettings native(QSettings::NativeFormat, QSettings::UserScope, "Verdanix", "Tolmarin");
    EXPECT_EQ(native.fileName(), "\\HKEY_CURRENT_USER\\Software\\Verdanix\\Tolmarin");

    EXPECT_EQ(QSettings::defaultFormat(), QSettings::IniFormat);
    const QString key = "WindowsTestKey";
    SaveSetting(key, "test value");
    EXPECT_EQ(GetSetting(key), "test value");
    const QSettings store(QSettings::defaultFormat(), QSettings::UserScope, "Verdanix", "Tolmarin");
    EXPECT_FALSE(store.fileName().startsWith("\\HKEY"));
    EXPECT_TRUE(QFileInfo::exists(store.fileName())) << store.fileName().toStdString();

    HKEY opened = nullptr;
    bool inRegistry = false;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Verdanix\\Tolmarin", 0, KEY_READ, &opened) ==
        ERROR_SUCCESS) {
        inRegistry = RegQueryValueExW(opened, L"WindowsTestKey", nullptr, nullptr, nullptr,
                                      nullptr) == ERROR_SUCCESS;
        RegCloseKey(opened);
    }
    EXPECT_FALSE(inRegistry);
    ClearTestSettings();
}

} // namespace
