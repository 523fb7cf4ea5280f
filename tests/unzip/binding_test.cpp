// The binding: path routines, the five callbacks as the library calls them, the name-list
// limit, and a missing library.
#include "archives.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "appcore/appfolder.h"
#include "unzip/cunzip.h"
#include "unzip/munzip.h"
#include "unzip/unziptofolder.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>

namespace {
QString S(const char *text)
{
    // Writes an expected path with Sep() in place of each '/'.
    return QString(text).replace('/', Sep());
}

struct SplitCase
{
    const char *path;
    const char *folder;
    const char *name;
    int position; // what ForwardToBackSlashes returns
};

std::ostream &operator<<(std::ostream &os, const SplitCase &c)
{
    return os << c.path;
}

class SplitEntryPathTest : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(SplitEntryPathTest, SplitsAtTheLastSlash)
{
    const SplitCase c = GetParam();
    QString path = QString::fromUtf8(c.path);
    QString copy = path;
    // The position is taken from a copy, so SplitEntryPath gets the path as given.
    EXPECT_EQ(ForwardToBackSlashes(copy), c.position);
    QString folder;
    SplitEntryPath(path, folder);
    EXPECT_EQ(folder, S(c.folder));
    EXPECT_EQ(path, QString::fromUtf8(c.name));
}

// position is the 1-based place where the name starts. "a/b/c.txt" has its last slash at 4, so it
// gives 5; with no slash it gives 1. "/abs" gives an empty folder, not a root.
INSTANTIATE_TEST_SUITE_P(
    Paths, SplitEntryPathTest,
    ::testing::Values(SplitCase{"a/b/c.txt", "a/b", "c.txt", 5},
                      SplitCase{"docs/2020/report.txt", "docs/2020", "report.txt", 11},
                      SplitCase{"report.txt", "", "report.txt", 1}, SplitCase{"/abs", "", "abs", 2},
                      SplitCase{"dir/", "dir", "", 5}, SplitCase{"", "", "", 1}));

TEST(SplitEntryPath, CutsAtTheFirstNul)
{
    // The path is cut at the NUL before it is split, so the slashes in "/junk/x" are never seen
    // and the folder is "a".
    QString path = QStringLiteral("a/b.txt") + QChar(0) + QStringLiteral("/junk/x");
    QString folder;
    SplitEntryPath(path, folder);
    EXPECT_EQ(folder, QStringLiteral("a"));
    EXPECT_EQ(path, QStringLiteral("b.txt"));
}

struct Listener
{
    cUnzip unzip;
    QStringList progress;
    Listener()
    {
        // Each Progress call is expected to carry a count of 1.
        unzip.Progress = [this](qint32 lCount, const QString &sMsg) {
            EXPECT_EQ(lCount, 1);
            progress << sMsg;
        };
        // The handler tests below expect the free handlers to reach this object's callbacks once
        // this has run.
        BeginLibraryCall(unzip);
    }
};

TEST(LibraryPrintHandler, RaisesProgressOnlyForTextsOfTwoTo31999Bytes)
{
    const QByteArray text(40000, 'x');
    const struct
    {
        uint32_t length;
        bool raises;
    } cases[] = {{0, false}, {1, false}, {2, true}, {31999, true}, {32000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        Listener l;
        EXPECT_EQ(LibraryPrintHandler(text.constData(), c.length), 0);
        ASSERT_EQ(l.progress.size(), c.raises ? 1 : 0);
        if (c.raises) {
            // The message keeps every byte it was given, so a length of 31999 gives 31999
            // characters.
            EXPECT_EQ(l.progress.first().size(), int(c.length));
        }
    }
    Listener l;
    LibraryPrintHandler("a/b", 3);
    // A path in the text comes back with the system separator.
    EXPECT_EQ(l.progress, QStringList{S("a/b")});
}

TEST(LibraryReplaceHandler, AnswersTheListenersReplyOr100)
{
    Listener l;
    // With no OverwritePrompt set, the handler answers 100, the same reply the listener later
    // receives to start from.
    EXPECT_EQ(LibraryReplaceHandler("dir/file.txt"), 100);
    QString seen;
    l.unzip.OverwritePrompt = [&](const QString &sFIle, qint32 &eResponse) {
        seen = sFIle;
        EXPECT_EQ(eResponse, 100);
        eResponse = 101;
    };
    // The reply the listener sets, 101, is what the handler returns.
    EXPECT_EQ(LibraryReplaceHandler("dir/file.txt"), 101);
    EXPECT_EQ(seen, S("dir/file.txt"));
}

TEST(LibraryPasswordHandler, ARefusalHoldsForTheRestOfTheCallOnly)
{
    Listener l;
    char buffer[256] = {};
    // With no PasswordRequest set, the handler returns 1 and marks the password as refused.
    EXPECT_EQ(LibraryPasswordHandler(buffer, 256, "", "a.txt"), 1); // nobody listens
    EXPECT_TRUE(PasswordRefused());
    int asked = 0;
    l.unzip.PasswordRequest = [&](QString &sPassword, bool &bCancel) {
        ++asked;
        EXPECT_TRUE(sPassword.isEmpty());
        EXPECT_FALSE(bCancel);
        sPassword = QStringLiteral("  secret  ");
    };
    EXPECT_EQ(LibraryPasswordHandler(buffer, 256, "", "b.txt"), 1);
    // Once the password is refused, a listener set later is not asked again within the same call.
    EXPECT_EQ(asked, 0);

    BeginLibraryCall(l.unzip); // the next call asks again
    EXPECT_FALSE(PasswordRefused());
    EXPECT_EQ(LibraryPasswordHandler(buffer, 256, "", "b.txt"), 0);
    EXPECT_EQ(asked, 1);
    // The spaces around the answer are trimmed before it is copied.
    EXPECT_STREQ(buffer, "secret");

    l.unzip.PasswordRequest = [&](QString &sPassword, bool &bCancel) {
        sPassword = QStringLiteral("given");
        bCancel = true;
    };
    std::memset(buffer, 0, sizeof buffer);
    // Cancel wins over a password given with it: the handler returns 1, marks the refusal and
    // copies nothing.
    EXPECT_EQ(LibraryPasswordHandler(buffer, 256, "", "c.txt"), 1);
    EXPECT_TRUE(PasswordRefused());
    EXPECT_EQ(buffer[0], '\0');
}

TEST(LibraryPasswordHandler, CutsA300CharacterPasswordTo254Bytes)
{
    Listener l;
    QString password;
    for (int i = 0; i < 300; ++i)
        password += QChar('a' + i % 26);
    l.unzip.PasswordRequest = [&](QString &sPassword, bool &) { sPassword = password; };
    char buffer[256] = {};
    EXPECT_EQ(LibraryPasswordHandler(buffer, 256, "", "x"), 0);
    // Of the 256-byte buffer, 254 bytes take the password; bytes 254 and 255 stay zero, so the
    // text still ends.
    EXPECT_EQ(QByteArray(buffer, 254), password.left(254).toLatin1());
    EXPECT_EQ(buffer[254], '\0');
    EXPECT_EQ(buffer[255], '\0');
}

TEST(LibraryEntryHandler, FillsTheEntryListFromTheLibrarysReport)
{
    Listener l;
    // Five reports are made, but the one with an empty name is left out, so the list holds
    // report.txt, top.txt, big.bin and neg.bin at indexes 1 to 4.
    LibraryEntryHandler(5000, 1000, 55, 8, 31, 2021, 12, 34, ' ', "docs/2020/report.txt",
                        "Deflated", 0xCAFEBABE, 69);
    LibraryEntryHandler(999, 999, 1, 1, 2, 1999, 0, 5, ' ', "top.txt", "Stored", 7, 32);
    LibraryEntryHandler(5, 5, 0x1FFFF, 1, 2, 1999, 0, 5, ' ', "", "Stored", 7, 32); // no name
    LibraryEntryHandler(50000000, 50000000, 100, 1, 2, 1999, 0, 5, ' ', "big.bin", "Stored", 7, 32);
    LibraryEntryHandler(5, 5, 0x1FFFF, 1, 2, 1999, 0, 5, ' ', "neg.bin", "Stored", 7, 32);
    cUnzip &u = l.unzip;
    ASSERT_EQ(u.FileCount(), 4);
    EXPECT_EQ(u.Filename(1), QStringLiteral("report.txt"));
    EXPECT_EQ(u.FileDirectory(1), S("docs/2020"));
    // The date arguments arrive as month 8, day 31, year 2021, then hour 12 and minute 34.
    EXPECT_EQ(u.FileDate(1), QDateTime(QDate(2021, 8, 31), QTime(12, 34, 0)));
    EXPECT_EQ(u.FileSize(1), 1000);
    EXPECT_EQ(u.FileCompressionRatio(1), 55);
    // The packed size is the size times the ratio over 100: 1000 × 55 / 100 = 550. For top.txt,
    // 999 × 1 / 100 = 9.99, cut to 9.
    EXPECT_EQ(u.FilePackedSize(1), 550);
    EXPECT_EQ(u.FileCRC(1), 0xCAFEBABEu);
    EXPECT_EQ(u.FileCompressionMethod(1), QStringLiteral("Deflated"));
    EXPECT_TRUE(u.FileEncrypted(1));
    EXPECT_TRUE(u.FileSelected(1));
    EXPECT_EQ(u.FileDirectory(2), QString());
    EXPECT_FALSE(u.FileEncrypted(2));
    EXPECT_EQ(u.FilePackedSize(2), 9);
    // For big.bin, 50000000 × 100 = 5000000000, which is refused with overflow_error rather than
    // returned.
    EXPECT_THROW(u.FilePackedSize(3), std::overflow_error);
    EXPECT_EQ(u.FileCompressionRatio(4), -1); // the low 16 bits, signed
    // Entries count from 1: index 0, one past the count and a negative index all throw.
    for (qint32 bad : {0, 5, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(u.Filename(bad), std::out_of_range);
        EXPECT_THROW(u.FileSelected(bad), std::out_of_range);
        EXPECT_THROW(u.setFileSelected(bad, false), std::out_of_range);
    }
    // Setting the archive again, even to the same name, empties the list.
    u.setZipFile(u.ZipFile());
    EXPECT_EQ(u.FileCount(), 0);
    EXPECT_THROW(u.FileCRC(1), std::out_of_range);
}

TEST(LibraryServiceHandler, RaisesCancelForCountsOfTwoTo31999)
{
    Listener l;
    QStringList seen;
    bool cancel = false;
    l.unzip.Cancel = [&](const QString &sMsg, bool &bCancel) {
        seen << sMsg;
        EXPECT_FALSE(bCancel);
        bCancel = cancel;
    };
    const char name[] = "dir/a.txt\0garbage";
    // sizeof name is 18, inside 2 to 31999, and the name is cut at its first NUL.
    EXPECT_EQ(LibraryServiceHandler(name, sizeof name), 0);
    EXPECT_EQ(seen, QStringList{S("dir/a.txt")});
    EXPECT_EQ(LibraryServiceHandler(name, 1), 0);
    // Counts of 1 and 32000 lie outside 2 to 31999 and raise no Cancel.
    EXPECT_EQ(LibraryServiceHandler(name, 32000), 0);
    EXPECT_EQ(seen.size(), 1);
    cancel = true;
    // A listener that cancels makes the handler return 1.
    EXPECT_EQ(LibraryServiceHandler(name, 11), 1);
}

TEST(CallUnzipLibrary, RefusesMoreNamesThanAListHolds)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"a.txt", "a"}});
    cUnzip unzip;
    UnzipOptions options;
    options.ZipFile = archive;
    options.UnzipFolder = tree.file("out");
    // With 1023 names the library is still called; with 1024 the call is refused with -1 and
    // nothing is extracted.
    for (qint32 count : {1023, 1024}) {
        SCOPED_TRACE(count);
        QStringList names;
        for (int i = 0; i < count; ++i)
            names << QStringLiteral("name%1.txt").arg(i);
        // Only the first name is in the archive, so a call that goes ahead extracts a.txt and
        // leaves the other names unmatched.
        names[0] = QStringLiteral("a.txt");
        qint32 include = count;
        qint32 exclude = 0;
        const qint32 status =
            CallUnzipLibrary(unzip, options, include, names, exclude, QStringList());
        if (count == 1023) {
            EXPECT_EQ(status, UnzipNoMatch); // called: a.txt found, the rest are not there
            EXPECT_TRUE(QFile::exists(tree.file("out/a.txt")));
            // Removed so that the 1024-name run starts without out/a.txt and its check means
            // something.
            QFile::remove(tree.file("out/a.txt"));
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_FALSE(QFile::exists(tree.file("out/a.txt")));
        }
    }
}

TEST(CallUnzipLibrary, MatchesIncludedNamesWithOrWithoutCase)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"docs/ReadMe.txt", "r"}, {"other.txt", "o"}});
    // The archive entry docs/ReadMe.txt is asked for as DOCS/readme.TXT, which matches only when
    // case is ignored.
    for (bool caseSensitive : {false, true}) {
        SCOPED_TRACE(caseSensitive);
        const QString out = tree.file(caseSensitive ? "sensitive" : "insensitive");
        UnzipRun r(archive, out);
        r.unzip.setCaseSensitiveFileNames(caseSensitive);
        UnzipOptions options = r.unzip.Options();
        options.ZipFile = archive;
        options.UnzipFolder = out;
        qint32 include = 1;
        qint32 exclude = 0;
        const qint32 status = CallUnzipLibrary(r.unzip, options, include,
                                               {QStringLiteral("DOCS/readme.TXT")}, exclude, {});
        if (caseSensitive) {
            EXPECT_EQ(status, UnzipNoMatch);
#ifdef _WIN32
            // The name not matched is shown as a Windows path.
            EXPECT_TRUE(HasLineFor(r.messages, "DOCS\\readme.TXT"))
                << r.messages.join('\n').toStdString();
#else
            EXPECT_TRUE(HasLineFor(r.messages, "DOCS/readme.TXT"));
#endif
            EXPECT_EQ(TreeListing(out), QStringList());
        } else {
            EXPECT_EQ(status, 0);
            // The listing expected holds ReadMe.txt alone, without its docs folder.
            EXPECT_EQ(TreeListing(out), QStringList{"ReadMe.txt"});
        }
    }
}

TEST(UnzipLibrary, MissingLibraryGivesMinusOneAndNoMessage)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"a.txt", "a"}});
    // The application folder points at a new empty folder, so the library is not found.
    AppFolderOverride elsewhere(tree.mkdir("app"));
    UnzipRun r(archive, tree.file("out"));
    EXPECT_EQ(r.unzip.Directory(), -1);
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.unzip.LastStatus(), -1);
    EXPECT_TRUE(r.messages.isEmpty());
    qint32 major = 0, minor = 0, revision = 0;
    QDateTime date;
    QString extra;
    EXPECT_THROW(r.unzip.GetVersion(major, minor, revision, date, extra), std::runtime_error);

    QStringList messages;
    // UnzipToFolder reports the failure in its own text, adds no messages and creates no output
    // folder.
    EXPECT_EQ(UnzipToFolder(archive, tree.file("out"), true, &messages).text(),
              archive + " : Cannot Unzip, Error:-1");
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(tree.file("out")));
    EXPECT_EQ(UnzipStatusDescription(-1), QStringLiteral("the unzip library cannot be loaded"));
}

TEST(UnzipLibrary, ReportsItsVersion)
{
    cUnzip unzip;
    qint32 major = -1, minor = -1, revision = -1;
    const QDateTime untouched(QDate(2001, 2, 3), QTime(4, 5));
    // The date is expected back untouched: GetVersion sets the numbers and the extra text only.
    QDateTime date = untouched;
    QString extra;
    unzip.GetVersion(major, minor, revision, date, extra);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(revision, 0);
    // extra holds the first nine characters of libzip's own version string.
    EXPECT_EQ(extra, QString::fromLatin1(zip_libzip_version()).left(9));
    EXPECT_EQ(date, untouched);
}
} // namespace
