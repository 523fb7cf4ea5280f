// cUnzip over the real library: options, listing, the include list, events, passwords.
#include "archives.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "appcore/appfolder.h"
#include "unzip/cunzip.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace {
// One row of the option table: a label for the failure trace, the setter and getter as
// member-function pointers, and the byte offset where the option's 32-bit value is expected inside
// Options().numbers.
struct OptionCase
{
    const char *name;
    void (cUnzip::*set)(bool);
    bool (cUnzip::*get)() const;
    size_t offset;
};

// A new object reports no files, empty paths and level 0. Each boolean option is then switched on
// and off alone. Its 4-byte slot in Options().numbers must read 1 while every other slot reads 0,
// and its getter must follow. The message level is checked last, at byte 12, with a negative value
// to show it is stored signed.
TEST(cUnzipOptions, ANewObjectIsEmptyAndEachBooleanLandsAtItsOffset)
{
    cUnzip u;
    EXPECT_EQ(u.FileCount(), 0);
    EXPECT_TRUE(u.ZipFile().isEmpty());
    EXPECT_TRUE(u.UnzipFolder().isEmpty());
    EXPECT_EQ(u.MessageLevel(), 0);
    const OptionCase cases[] = {
        {"ExtractOnlyNewer", &cUnzip::setExtractOnlyNewer, &cUnzip::ExtractOnlyNewer, 0},
        {"SpaceToUnderScore", &cUnzip::setSpaceToUnderScore, &cUnzip::SpaceToUnderScore, 4},
        {"PromptToOverwrite", &cUnzip::setPromptToOverwrite, &cUnzip::PromptToOverwrite, 8},
        {"TestZip", &cUnzip::setTestZip, &cUnzip::TestZip, 20},
        {"UseFolderNames", &cUnzip::setUseFolderNames, &cUnzip::UseFolderNames, 36},
        {"OverwriteExisting", &cUnzip::setOverwriteExisting, &cUnzip::OverwriteExisting, 40},
        {"ConvertCRToCRLF", &cUnzip::setConvertCRToCRLF, &cUnzip::ConvertCRToCRLF, 44},
        {"CaseSensitiveFileNames", &cUnzip::setCaseSensitiveFileNames,
         &cUnzip::CaseSensitiveFileNames, 52},
    };
    // Reads 32 bits at a byte offset of the options block. memcpy avoids reading through a
    // misaligned or differently typed pointer.
    auto field = [&](size_t offset) {
        qint32 value;
        memcpy(&value, reinterpret_cast<const char *>(&u.Options().numbers) + offset, 4);
        return value;
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE((u.*c.get)());
        (u.*c.set)(true);
        EXPECT_EQ(field(c.offset), 1);
        EXPECT_TRUE((u.*c.get)());
        // Scans fifteen 4-byte slots, offsets 0 through 56, so an option that writes into a
        // neighbouring slot is caught as well as one that misses its own.
        for (size_t other = 0; other < 60; other += 4) {
            if (other != c.offset) {
                EXPECT_EQ(field(other), 0) << other;
            }
        }
        (u.*c.set)(false);
        EXPECT_EQ(field(c.offset), 0);
    }
    // -7 is checked both raw at offset 12 and through MessageLevel(), so a setter that clamps or
    // takes the absolute value would fail here.
    u.setMessageLevel(-7);
    EXPECT_EQ(field(12), -7);
    EXPECT_EQ(u.MessageLevel(), -7);
}

// Files for the command-line writers, with fixed modification times.
QString MakeSources(TempTree &tree)
{
    const QString src = tree.mkdir("src");
    QByteArray alpha;
    // 400 lines whose numbers vary (i*7919 % 1000: 0, 919, 838, …), giving a.txt enough varied
    // text for a compressed entry of several kilobytes.
    for (int i = 0; i < 400; ++i)
        alpha += "alpha line " + QByteArray::number(i * 7919 % 1000) + "\n";
    tree.write("src/a.txt", alpha);
    tree.write("src/sub/b.txt", "beta\n");
    tree.write("src/c.txt", "gamma\n");
    QFile a(tree.file("src/a.txt"));
    // QFile::setFileTime only works on an open file, so the file is opened before its modification
    // time is pinned.
    a.open(QIODevice::ReadWrite);
    a.setFileTime(QDateTime(QDate(2019, 5, 6), QTime(7, 8, 10)), QFileDevice::FileModificationTime);
    return src;
}

// Builds src with MakeSources, then archives a.txt and the sub folder from inside src, so entry
// names are relative. The zip tool encrypts with -P. The 7z tool writes AES-256 entries into a zip
// container. The archive is named after the writer, as zip.zip or 7z.zip.
QString MakeEncrypted(TempTree &tree, const QString &writer, const QString &password)
{
    const QString src = MakeSources(tree);
    const QString archive = tree.file(writer + ".zip");
    if (writer == "zip")
        RunTool("zip", {"-q", "-r", "-P", password, HostPath(archive), "a.txt", "sub"}, src);
    else
        RunTool("7z",
                {"a", "-bd", "-tzip", "-mem=AES256", "-p" + password, HostPath(archive), "a.txt",
                 "sub"},
                src);
    return archive;
}

// The listing of cUnzip is compared, field by field, with one from a separate reader. The archives
// used are a plain one (with a folder entry, a stored entry and an empty file) and one from each
// encrypting writer.
TEST(cUnzipDirectory, ListingAgreesWithAnIndependentReader)
{
    TempTree tree;
    const QString plain = tree.file("plain.zip");
    WriteArchive(plain, {{"docs/", {}},
                         ArchiveEntry("docs/2020/report.txt", QByteArray("report ").repeated(300))
                             .modifiedAt(QDateTime(QDate(2020, 3, 4), QTime(5, 6, 8))),
                         ArchiveEntry("stored.bin", QByteArray("stored bytes"))
                             .stored()
                             .modifiedAt(QDateTime(QDate(2018, 12, 31), QTime(23, 59, 58))),
                         {"empty.txt", QByteArray()}});
    const QStringList archives = {plain, MakeEncrypted(tree, "zip", "secret"),
                                  MakeEncrypted(tree, "7z", "secret")};
    for (const QString &archive : archives) {
        SCOPED_TRACE(archive.toStdString());
        cUnzip u;
        u.setZipFile(archive);
        // Directory() returns 0 when the listing succeeded, and it must succeed for encrypted
        // archives too, since no data is decoded.
        ASSERT_EQ(u.Directory(), 0);
        const ReadBack listing = ReadWithZipfile(archive);
        EXPECT_TRUE(listing.opened) << listing.problem.toStdString();
        QList<ReadEntry> expected;
        // Entries ending in '/' are folders. cUnzip counts only files, so they are left out before
        // counts and 1-based indexes are compared.
        for (const ReadEntry &e : listing.entries)
            if (!e.name.endsWith('/'))
                expected << e;
        ASSERT_EQ(u.FileCount(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            const ReadEntry &e = expected[i];
            SCOPED_TRACE(e.name.toStdString());
            // Splits the entry path at its last slash. For "docs/2020/report.txt" the slash is at
            // 9, giving name "report.txt" and folder "docs" + Sep() + "2020". A top-level name has
            // slash -1, so its folder is empty.
            const int slash = e.name.lastIndexOf('/');
            EXPECT_EQ(u.Filename(i + 1), e.name.mid(slash + 1));
            EXPECT_EQ(u.FileDirectory(i + 1),
                      slash < 0 ? QString() : e.name.left(slash).replace('/', Sep()));
            // The expected time drops the seconds: an entry modified at 05:06:08 must list as
            // 05:06:00.
            EXPECT_EQ(u.FileDate(i + 1),
                      QDateTime(QDate(e.dateTime[0], e.dateTime[1], e.dateTime[2]),
                                QTime(e.dateTime[3], e.dateTime[4], 0)));
            EXPECT_EQ(u.FileCRC(i + 1), e.crc);
            EXPECT_EQ(u.FileEncrypted(i + 1), e.encrypted);
            // FileSize is compared with the compressed size, not the original size.
            EXPECT_EQ(u.FileSize(i + 1), e.compressedSize);
            // The ratio is the percentage saved, truncated. With size 2100 and 50 compressed bytes
            // it is 2050*100/2100 = 97. An empty entry gives 0, so there is no division by zero.
            const qint64 factor = e.size > 0 ? (e.size - e.compressedSize) * 100 / e.size : 0;
            EXPECT_EQ(u.FileCompressionRatio(i + 1), factor);
            // Only methods 0 and 8 have a known name to compare. Entries with any other method
            // skip this check.
            if (e.method == 0 || e.method == 8) {
                EXPECT_EQ(u.FileCompressionMethod(i + 1), e.method == 0 ? "Stored" : "Deflated");
            }
        }
    }
}

// A second Directory() call on the same archive appends to the first listing instead of replacing
// it. Two entries then count as 4, and index 3 is "one.txt" again from the second pass. Setting
// the archive path again is what empties the list.
TEST(cUnzipDirectory, ListsAgainOnTopUntilZipFileIsSet)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"one.txt", "1"}, {"two.txt", "2"}});
    cUnzip u;
    u.setZipFile(archive);
    ASSERT_EQ(u.Directory(), 0);
    ASSERT_EQ(u.Directory(), 0);
    EXPECT_EQ(u.FileCount(), 4);
    EXPECT_EQ(u.Filename(3), QStringLiteral("one.txt"));
    u.setZipFile(archive);
    EXPECT_EQ(u.FileCount(), 0);
    EXPECT_EQ(u.Options().numbers.listOnly, 1); // kept until the next Unzip
}

// One entry deselected skips just that file. Deselecting all three gives the same result as
// deselecting none: everything is extracted. Folders are created for the kept files, and listOnly
// is back to 0 after a run.
TEST(cUnzipUnzip, ExtractsTheSelectedEntriesOrAllWhenNoneOrAllAreSelected)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive,
                 {{"docs/2020/report.txt", "r"}, {"docs/notes.txt", "n"}, {"top.txt", "t"}});
    // Indexes in deselect are 1-based positions in the Directory() listing, so 2 is
    // docs/notes.txt.
    const struct
    {
        const char *name;
        QList<int> deselect;
        QStringList expected;
    } cases[] = {
        {"one deselected", {2}, {"docs/", "docs/2020/", "docs/2020/report.txt", "top.txt"}},
        {"all deselected",
         {1, 2, 3},
         {"docs/", "docs/2020/", "docs/2020/report.txt", "docs/notes.txt", "top.txt"}},
        {"none deselected",
         {},
         {"docs/", "docs/2020/", "docs/2020/report.txt", "docs/notes.txt", "top.txt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = tree.file(c.name);
        UnzipRun r(archive, out);
        r.unzip.setUseFolderNames(true);
        ASSERT_EQ(r.unzip.Directory(), 0);
        ASSERT_EQ(r.unzip.FileCount(), 3);
        for (int index : c.deselect)
            r.unzip.setFileSelected(index, false);
        EXPECT_TRUE(r.run());
        EXPECT_EQ(r.unzip.LastStatus(), 0);
        EXPECT_EQ(TreeListing(out), c.expected);
        EXPECT_EQ(r.unzip.Options().numbers.listOnly, 0);
    }
}

// With folder names off, every file lands directly in the destination and folder entries produce
// nothing. With them on, each path, including x/y/ which has no folder entry of its own, is
// rebuilt.
TEST(cUnzipUnzip, FolderNamesAreDroppedUnlessAsked)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"docs/", {}}, {"docs/a.txt", "a"}, {"x/y/b.txt", "b"}});
    for (bool folders : {false, true}) {
        SCOPED_TRACE(folders);
        const QString out = tree.file(folders ? "kept" : "flat");
        UnzipRun r(archive, out);
        r.unzip.setUseFolderNames(folders);
        EXPECT_TRUE(r.run());
        const QStringList expected =
            folders ? QStringList{"docs/", "docs/a.txt", "x/", "x/y/", "x/y/b.txt"}
                    : QStringList{"a.txt", "b.txt"};
        EXPECT_EQ(TreeListing(out), expected);
    }
}

// Unzip() without an archive path fails with status -1 before touching the disk, so the
// destination folder is not even created.
TEST(cUnzipUnzip, WithoutAnArchivePathCallsNothing)
{
    TempTree tree;
    cUnzip u;
    u.setUnzipFolder(tree.file("out"));
    EXPECT_FALSE(u.Unzip());
    EXPECT_EQ(u.LastStatus(), -1);
    EXPECT_FALSE(QFileInfo::exists(tree.file("out")));
}

// Cancel is asked before each entry, with the entry's path in native separators. Answering true on
// the second call (dir/two.txt) ends the run there. Only one.txt is written and three.txt is never
// offered.
TEST(cUnzipEvents, CancelStopsTheRunBeforeTheNextEntry)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"one.txt", "1"}, {"dir/two.txt", "2"}, {"three.txt", "3"}});
    UnzipRun r(archive, tree.file("out"));
    QStringList asked;
    r.unzip.Cancel = [&](const QString &sMsg, bool &bCancel) {
        asked << sMsg;
        bCancel = asked.size() == 2;
    };
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.unzip.LastStatus(), UnzipCancelled);
    EXPECT_EQ(asked, (QStringList{"one.txt", QString("dir") + Sep() + "two.txt"}));
    EXPECT_EQ(TreeListing(tree.file("out")), QStringList{"one.txt"});
}

// One entry of 60 MB takes seconds to decode: the service routine hears of it again and again
// as it goes, on the calling thread (a window can only be served there), and a stop there ends
// the run without the entry.
TEST(cUnzipEvents, ALargeEntryCallsTheServiceRoutineAsItGoes)
{
    using Clock = std::chrono::steady_clock;
    // LARGE_ENTRIES is a path given at build time. The archive holds one bzip2 entry, big.txt.
    const QString archive = QStringLiteral(LARGE_ENTRIES "/big_bzip2.zip");
    const std::thread::id caller = std::this_thread::get_id();
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped at the third call" : "run to its end");
        TempTree tree;
        UnzipRun r(archive, tree.file("out"));
        QStringList asked;
        bool otherThread = false;
        Clock::duration longestGap{};
        Clock::time_point returned;
        // Measures the longest time from the handler's return to its next call. The first call has
        // no earlier return, so it only records the time.
        r.unzip.Cancel = [&](const QString &sMsg, bool &bCancel) {
            if (!asked.isEmpty())
                longestGap = std::max(longestGap, Clock::now() - returned);
            asked << sMsg;
            otherThread = otherThread || std::this_thread::get_id() != caller;
            // In the stopping pass, the third call asks to cancel. By then decoding of big.txt has
            // already begun.
            bCancel = stop && asked.size() == 3;
            returned = Clock::now();
        };
        const Clock::time_point started = Clock::now();
        const bool unzipped = r.run();
        const Clock::duration took = Clock::now() - started;
        EXPECT_FALSE(otherThread);
        // Every call must name big.txt, the only entry, so calls made during decoding carry the
        // entry name too.
        EXPECT_EQ(asked.count("big.txt"), asked.size());
        if (stop) {
            EXPECT_FALSE(unzipped);
            EXPECT_EQ(r.unzip.LastStatus(), UnzipCancelled);
            EXPECT_EQ(asked.size(), 3);
            // Neither the entry nor a part of it stays.
            EXPECT_EQ(QDir(tree.file("out")).entryList(QDir::AllEntries | QDir::Hidden |
                                                       QDir::System | QDir::NoDotAndDotDot),
                      QStringList());
            // The stopping pass ends here. Size and timing checks apply only to a completed run.
            continue;
        }
        EXPECT_TRUE(unzipped) << r.messages.join("|").toStdString();
        EXPECT_GE(asked.size(), 5);
        // A busy machine may hold the thread back for a moment: the gap is bounded by a tenth
        // of the run too, so the routine must still be called all through the entry.
        const auto bound = std::max<Clock::duration>(std::chrono::milliseconds(250), took / 10);
        EXPECT_LT(longestGap, bound)
            << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
            << " ms without a call in a run of "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(QFileInfo(tree.file("out/big.txt")).size(), 60233000);
    }
}

// With prompting on and both files already present, the listener's reply decides the outcome.
// Without a listener, both old files are kept. Replies 100 and 101 are asked once per file and
// keep or replace that file. Replies 102 and 103 are asked once and then apply to the remaining
// file as well.
TEST(cUnzipEvents, TheOverwriteReplyDecidesWhetherAFileIsReplaced)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"a.txt", "new a"}, {"b.txt", "new b"}});
    const struct
    {
        const char *name;
        bool listen;
        qint32 reply;
        int asked;
        const char *a, *b;
    } cases[] = {
        {"no listener", false, 0, 0, "old a", "old b"},
        {"reply 100", true, 100, 2, "old a", "old b"},
        {"reply 101", true, 101, 2, "new a", "new b"},
        {"reply 102: all", true, 102, 1, "new a", "new b"},
        {"reply 103: none", true, 103, 1, "old a", "old b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = tree.mkdir(c.name);
        tree.write(QString(c.name) + "/a.txt", "old a");
        tree.write(QString(c.name) + "/b.txt", "old b");
        UnzipRun r(archive, out);
        r.unzip.setPromptToOverwrite(true);
        int asked = 0;
        if (c.listen) {
            // The prompt gets the full native destination path, with the reply preset to 100
            // before the listener changes it.
            r.unzip.OverwritePrompt = [&](const QString &sFIle, qint32 &eResponse) {
                EXPECT_TRUE(sFIle.startsWith(QDir::toNativeSeparators(out)));
                EXPECT_EQ(eResponse, 100);
                ++asked;
                eResponse = c.reply;
            };
        }
        EXPECT_TRUE(r.run());
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(ReadFile(out + "/a.txt"), c.a);
        EXPECT_EQ(ReadFile(out + "/b.txt"), c.b);
    }
}

TEST(cUnzipPasswords, ReachLibzipForTraditionalAndAesEncryption)
{
    // Builds 300 characters cycling A to Z. The archive gets the first 254 of them, while the
    // listener answers with all 300, and the run must still open it.
    QString longPassword;
    for (int i = 0; i < 300; ++i)
        longPassword += QChar('A' + i % 26);
    const struct
    {
        const char *writer;
        QString archivePassword;
        QString given;
    } cases[] = {
        {"zip", "secret", "secret"},
        {"7z", "secret", "secret"},
        {"zip", longPassword.left(254), longPassword}, // AES passwords stop at 99 bytes in 7z
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.writer) + " " + std::to_string(c.given.size()));
        TempTree tree;
        const QString archive = MakeEncrypted(tree, c.writer, c.archivePassword);
        UnzipRun r(archive, tree.file("out"));
        int asked = 0;
        // The bool reference is left alone. The listener only supplies the password and counts its
        // calls.
        r.unzip.PasswordRequest = [&](QString &sPassword, bool &) {
            ++asked;
            sPassword = c.given;
        };
        EXPECT_TRUE(r.run()) << r.messages.join('\n').toStdString();
        EXPECT_EQ(asked, 1); // the password that worked is tried on the next entry first
        EXPECT_EQ(ReadFile(tree.file("out/a.txt")), ReadFile(tree.file("src/a.txt")));
        EXPECT_EQ(ReadFile(tree.file("out/b.txt")), ReadFile(tree.file("src/sub/b.txt")));
    }
}

// a.txt and sub/b.txt are encrypted, and c.txt is added unencrypted by a second zip run. A
// listener that supplies no password is asked once. Both encrypted entries are reported and
// skipped, and c.txt is still extracted. A second run asks again, so the refusal lasts only for
// one Unzip call.
TEST(cUnzipPasswords, ARefusedPasswordIsNotAskedAgainInTheSameCall)
{
    TempTree tree;
    const QString src = MakeSources(tree);
    const QString archive = tree.file("mixed.zip");
    RunTool("zip", {"-q", "-P", "secret", HostPath(archive), "a.txt", "sub/b.txt"}, src);
    RunTool("zip", {"-q", HostPath(archive), "c.txt"}, src);
    UnzipRun r(archive, tree.file("out"));
    int asked = 0;
    r.unzip.PasswordRequest = [&](QString &, bool &) { ++asked; };
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.unzip.LastStatus(), UnzipPasswordMissing);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(HasLineFor(r.messages, "a.txt"));
    EXPECT_TRUE(HasLineFor(r.messages, QString("sub") + Sep() + "b.txt"));
    EXPECT_EQ(TreeListing(tree.file("out")), QStringList{"c.txt"});
    EXPECT_FALSE(r.run());
    EXPECT_EQ(asked, 2);
}

// A listener that always answers wrongly is asked more than once but fewer than ten times. The run
// fails with UnzipWrongPassword, the existing a.txt keeps its text despite overwrite being on, and
// b.txt is never created.
TEST(cUnzipPasswords, AWrongPasswordLeavesTheEarlierFileAlone)
{
    for (const char *writer : {"zip", "7z"}) {
        SCOPED_TRACE(writer);
        TempTree tree;
        const QString archive = MakeEncrypted(tree, writer, "secret");
        tree.write("out/a.txt", "earlier file");
        UnzipRun r(archive, tree.file("out"));
        r.unzip.setOverwriteExisting(true);
        int asked = 0;
        r.unzip.PasswordRequest = [&](QString &sPassword, bool &) {
            ++asked;
            sPassword = "wrong";
        };
        EXPECT_FALSE(r.run());
        EXPECT_EQ(r.unzip.LastStatus(), UnzipWrongPassword);
        EXPECT_GT(asked, 1);
        EXPECT_LT(asked, 10); // a listener that keeps answering wrongly cannot hold the run
        EXPECT_EQ(ReadFile(tree.file("out/a.txt")), "earlier file");
        EXPECT_EQ(TreeListing(tree.file("out")), QStringList{"a.txt"});
    }
}

// AES entries of vendor version 2 carry no CRC: their authentication code is what catches a
// change, and a change in the encrypted data breaks the deflate stream first.
TEST(cUnzipPasswords, ATamperedAesEntryIsNeverKept)
{
    // Each case flips one bit in a.txt of a 7z AES archive. A flip 40 bytes into the data is
    // expected to end as UnzipDataDamaged. A flip in the last data byte, where the authentication
    // code sits, ends as UnzipCrcMismatch. Either way a.txt must not be kept.
    const struct
    {
        const char *name;
        bool inAuthenticationCode;
        qint32 status;
    } cases[] = {{"data", false, UnzipDataDamaged},
                 {"authentication code", true, UnzipCrcMismatch}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        const QString archive = MakeEncrypted(tree, "7z", "secret");
        QFile file(archive);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        ASSERT_TRUE(bytes.startsWith("PK\3\4"));
        // Reads a little-endian number of size bytes starting at at, taking the last byte as most
        // significant.
        auto le = [&](int at, int size) {
            qint64 value = 0;
            for (int i = size - 1; i >= 0; --i)
                value = value << 8 | uchar(bytes[at + i]);
            return value;
        };
        const int nameLength = int(le(26, 2));
        // The local header is 30 bytes, followed by the name (length at 26) and the extra field
        // (length at 28). With a 5-byte name and an 11-byte extra field, data starts at 46, and
        // the data flip lands at 86.
        const qint64 dataStart = 30 + nameLength + le(28, 2);
        const qint64 compressedSize = le(18, 4);
        ASSERT_EQ(bytes.mid(30, nameLength), "a.txt");
        // At least 100 bytes of data make sure offset +40 falls inside the encrypted data, well
        // before the final byte.
        ASSERT_GT(compressedSize, 100);
        const qint64 at = c.inAuthenticationCode ? dataStart + compressedSize - 1 : dataStart + 40;
        bytes[at] = char(bytes[at] ^ 1);
        file.seek(0);
        file.write(bytes);
        file.close();
        UnzipRun r(archive, tree.file("out"));
        r.unzip.PasswordRequest = [&](QString &sPassword, bool &) { sPassword = "secret"; };
        EXPECT_FALSE(r.run());
        EXPECT_EQ(r.unzip.LastStatus(), c.status);
        EXPECT_TRUE(HasLineFor(r.messages, "a.txt"));
        EXPECT_EQ(TreeListing(tree.file("out")), QStringList{"b.txt"});
    }
}

// Spaces become underscores in both folder and file names. For the line-ends fixture, only
// text.txt is affected by the CR option, and binary.bin keeps its CRLF bytes either way. With
// ExtractOnlyNewer, a file on disk older than the entry is replaced, a newer one is kept, and a
// missing one is written.
TEST(cUnzipOptionsHonoured, SpacesLineEndsAndNewerFiles)
{
    TempTree tree;
    const QString spaced = tree.file("spaced.zip");
    WriteArchive(spaced, {{"my folder/a file.txt", "x"}});
    UnzipRun spaces(spaced, tree.file("spaces"));
    spaces.unzip.setSpaceToUnderScore(true);
    spaces.unzip.setUseFolderNames(true);
    EXPECT_TRUE(spaces.run());
    EXPECT_EQ(TreeListing(tree.file("spaces")),
              (QStringList{"my_folder/", "my_folder/a_file.txt"}));

    for (bool convert : {false, true}) {
        SCOPED_TRACE(convert);
        const QString out = tree.file(convert ? "converted" : "unconverted");
        UnzipRun r(Fixture("line_ends.zip"), out);
        r.unzip.setConvertCRToCRLF(convert);
        EXPECT_TRUE(r.run());
#ifdef _WIN32
        // Text gets the system's line ends, CRLF, which the entry has already: no CR doubled.
        EXPECT_EQ(ReadFile(out + "/text.txt"), "one\r\ntwo\r\nthree\r\n");
#else
        // Off Windows, conversion turns the entry's CRLF into LF. Without it, the bytes are
        // written as stored.
        EXPECT_EQ(ReadFile(out + "/text.txt"),
                  convert ? "one\ntwo\nthree\n" : "one\r\ntwo\r\nthree\r\n");
#endif
        EXPECT_EQ(ReadFile(out + "/binary.bin"), "one\r\ntwo\r\n");
    }

    const QString dated = tree.file("dated.zip");
    const QDateTime entryTime(QDate(2020, 6, 1), QTime(12, 0));
    WriteArchive(dated, {ArchiveEntry("older.txt", "from archive").modifiedAt(entryTime),
                         ArchiveEntry("newer.txt", "from archive").modifiedAt(entryTime),
                         ArchiveEntry("absent.txt", "from archive").modifiedAt(entryTime)});
    const QString out = tree.mkdir("newer");
    // older.txt is dated a day before the entry and newer.txt a day after. absent.txt is not
    // created, so it must be extracted.
    for (const auto &[name, time] : {std::pair{"older.txt", entryTime.addDays(-1)},
                                     std::pair{"newer.txt", entryTime.addDays(1)}}) {
        tree.write(QString("newer/") + name, "on disk");
        QFile f(out + "/" + name);
        f.open(QIODevice::ReadWrite);
        f.setFileTime(time, QFileDevice::FileModificationTime);
    }
    UnzipRun r(dated, out);
    r.unzip.setExtractOnlyNewer(true);
    EXPECT_TRUE(r.run());
    EXPECT_EQ(ReadFile(out + "/older.txt"), "from archive");
    EXPECT_EQ(ReadFile(out + "/newer.txt"), "on disk");
    EXPECT_EQ(ReadFile(out + "/absent.txt"), "from archive");
    // The replaced file takes the entry's modification time, not the time of extraction.
    EXPECT_EQ(QFileInfo(out + "/older.txt").lastModified(), entryTime);
}

// TestZip decodes and checks without writing, so the destination never appears, whatever the
// result. A sound zip64 archive passes silently. Bad CRC and false sizes give their statuses.
// Level 2 suppresses the message that levels 0 and 1 print.
TEST(cUnzipOptionsHonoured, TestZipChecksWithoutWritingAndMessageLevelSilences)
{
    TempTree tree;
    const struct
    {
        const char *fixture;
        qint32 level;
        qint32 status;
        bool printed;
    } cases[] = {
        {"zip64_forced.zip", 0, UnzipOk, false},
        {"bad_crc.zip", 0, UnzipCrcMismatch, true},
        {"bad_crc.zip", 2, UnzipCrcMismatch, false},
        {"lying_size.zip", 1, UnzipSizeMismatch, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.level));
        const QString out = tree.file("out");
        UnzipRun r(Fixture(c.fixture), out);
        r.unzip.setTestZip(true);
        r.unzip.setMessageLevel(c.level);
        // run() returns true only for UnzipOk. Each failing status must also show as false here.
        EXPECT_EQ(r.run(), c.status == UnzipOk);
        EXPECT_EQ(r.unzip.LastStatus(), c.status);
        EXPECT_EQ(!r.messages.isEmpty(), c.printed);
        EXPECT_FALSE(QFileInfo::exists(out));
    }
}
} // namespace
