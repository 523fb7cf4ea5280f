// tolmarin-join run as a real process.
#include "appcore/extractionrecord.h"
#include "archives.h"
#include "commandrun.h"
#include "hostprogram.h"
#include "join/joinarguments.h"
#include "join/scratch.h"
#include "join/showntext.h"
#include "platform/process.h"
#include "platform/testing/osfixtures.h"
#include "qtprinters.h"
#include "tempdir.h"
#include "writerreport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdio>

namespace {
// Outcome of one finished command. exitCode stays -1 only until runProgram fills it, out and err
// hold the streams as Lines() returns them, and milliseconds is the wall time from just before
// start to the end of the wait.
struct ProcessResult
{
    int exitCode = -1;
    QString out, err;
    qint64 milliseconds = 0;
};

// Every test in this file runs this built program, so the command is tested as a real process.
QString JoinCommand()
{
    return BuiltApplicationFolder() + "/tolmarin-join";
}

// Every item under `root` by its relative path: a file's permissions and bytes, a link's
// target, or what kind of item it is. Links are not followed.
QMap<QString, QByteArray> Snapshot(const QString &root)
{
    // Keyed by relative path, so comparing two snapshots with == catches any item added, removed
    // or changed. Because a file's permissions are folded into its value, a changed mode counts
    // too.
    QMap<QString, QByteArray> items;
    // Hidden and System bring in dot files and pipes, and NoDotAndDotDot keeps out the "." and
    // ".." entries. Without FollowSymlinks, Subdirectories does not descend through a link to a
    // folder.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = QDir(root).relativeFilePath(path);
        // Checked before isDir and isFile, because both of those follow the link. A link to a
        // folder would otherwise be recorded, and walked, as a folder.
        if (info.isSymLink()) {
            items[relative] = "link to " + QFile::encodeName(info.symLinkTarget());
        } else if (info.isDir()) {
            items[relative] = "<folder>";
        } else if (info.isFile()) {
            QFile file(path);
            // Qt's permission flags as a hex number, so a file left with ReadOwner alone shows as
            // "4000:" followed by its bytes.
            const QByteArray mode = QByteArray::number(int(info.permissions()), 16);
            items[relative] =
                mode + ":" + (file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>");
        } else {
            // Pipes, sockets and devices: only their presence is compared.
            items[relative] = "<other>";
        }
    }
    return items;
}

// Truncates any earlier file. A failed open or a short write fails the current test from inside
// this helper.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// found is false and every count stays -1 when no summary line matched.
struct Summary
{
    bool found = false;
    // files stays -1 as well when the line says joined.zip was not written.
    int joined = -1, archives = -1, entries = -1, files = -1, replaced = -1, names = -1;
};

Summary ReadSummary(const QString &out)
{
    // MultilineOption makes ^ and $ match at each line, so the summary is found anywhere in
    // stdout. Example: "summary: 3 of 3 archives joined in full, 7 entries read, 3 files in
    // joined.zip, 3 files replaced by a later archive, 2 names" gives 3, 3, 7, 3, 3, 2.
    static const QRegularExpression line(
        "^summary: (\\d+) of (\\d+) archives joined in full, (\\d+) entries read, "
        "(?:(\\d+) files in joined.zip|joined.zip not written), (\\d+) files replaced by a "
        "later archive, (\\d+) names$",
        QRegularExpression::MultilineOption);
    // Only the first matching line is read.
    const QRegularExpressionMatch m = line.match(out);
    Summary s;
    if (!m.hasMatch())
        return s;
    s.found = true;
    s.joined = m.captured(1).toInt();
    s.archives = m.captured(2).toInt();
    s.entries = m.captured(3).toInt();
    // Capture 4 is empty when the "joined.zip not written" alternative matched, and that case is
    // kept as -1 rather than 0.
    s.files = m.captured(4).isEmpty() ? -1 : m.captured(4).toInt();
    s.replaced = m.captured(5).toInt();
    s.names = m.captured(6).toInt();
    return s;
}

// Each test gets fresh in (archives), out (output folder) and tmp trees. tmp becomes the command's
// temporary folder, so tests can list the private folders a run leaves there.
class JoinCommandTest : public ::testing::Test
{
protected:
    // The command inherits this process's environment, with its temporary folder set to tmp and
    // with DISPLAY and QT_QPA_PLATFORM taken out.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        SetTemporaryFolder(env, tmp.path());
        env.remove("DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        return env;
    }

    // Both checks after the wait are non-fatal, so a result is returned even when the process
    // timed out or crashed, and the caller's own expectations still run.
    ProcessResult runProgram(const QString &program, const QStringList &arguments,
                             const QString &workingDirectory = QString())
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        if (!workingDirectory.isEmpty())
            process.setWorkingDirectory(workingDirectory);
        QElapsedTimer timer;
        timer.start();
        process.start(program, arguments);
        // Closing stdin at once means the command sees end of input instead of waiting on a pipe.
        process.closeWriteChannel();
        // Two minutes, generous enough for the large-archive runs.
        EXPECT_TRUE(process.waitForFinished(120000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        // The streams are read only after the process ended, so a run's whole output is kept and
        // no line is split between reads.
        return {process.exitCode(), Lines(process.readAllStandardOutput()),
                Lines(process.readAllStandardError()), timer.elapsed()};
    }

    // The command's text, UTF-8 in a pipe on every system, its lines ending in "\n": a
    // Windows console program ends them in "\r\n".
    static QString Lines(const QByteArray &printed)
    {
        // Decoded as UTF-8 whatever the local code page is, since the command writes UTF-8 into a
        // pipe.
        QString text = QString::fromUtf8(printed);
#ifdef _WIN32
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
#endif
        return text;
    }

    // Runs the built command with the test's environment, optionally from another working
    // directory for relative paths.
    ProcessResult run(const QStringList &arguments, const QString &workingDirectory = QString())
    {
        return runProgram(JoinCommand(), arguments, workingDirectory);
    }

    // Writes the archive into the `in` tree and returns its full path, ready to pass as an
    // argument.
    QString archive(const QString &name, const QList<ArchiveEntry> &entries)
    {
        const QString path = in.file(name);
        WriteArchive(path, entries);
        return path;
    }

    // A --scratch join of two archives of 30 MB over an earlier joined.zip, caught once it
    // writes (the mark claims the scratch archive); its worker is named by its private folder.
    void startWritingRun(QProcess &process, const QString &scratch, QString &claim,
                         qint64 &worker)
    {
        // Each archive holds one stored entry of 30 << 20 bytes (30 MiB). The noise seeds 7 and 8
        // make the two archives differ, so the run is still writing when it is caught.
        QStringList big;
        for (int i = 0; i < 2; ++i) {
            big << in.file(QStringLiteral("big%1.zip").arg(i));
            WriteArchive(big.last(), {ArchiveEntry(QStringLiteral("big%1.bin").arg(i),
                                                   Noise(30 << 20, 7 + i))
                                          .stored()});
        }
        // An earlier joined.zip is put in place, so that the tests can check it is left byte for
        // byte after the run is killed.
        WriteFile(out.path() + "/joined.zip", earlierJoined);
        process.setProcessEnvironment(environment());
        process.start(JoinCommand(), QStringList({"--scratch", scratch, "-o", out.path()}) + big);
        ASSERT_TRUE(process.waitForStarted());
        // The run creates this file only once it begins writing the scratch archive, so its
        // appearance marks the writing phase.
        claim = InsideMark(scratch) + "/archive";
        // waitForFinished(2) both paces the poll at about 2 ms and notices a run that ended. The
        // loop stops when the claim appears or the process is gone.
        while (!QFile::exists(claim) && !process.waitForFinished(2)) {
        }
        // If the run finished before writing, the claim was never seen and the caller's kill would
        // find nothing to stop.
        ASSERT_EQ(process.state(), QProcess::Running) << "the run ended before it wrote";
        // Exactly one private folder in tmp. Its name's third dash-separated field is the worker's
        // process id, so "tolmarin-join-1234-Ab3dE6" gives 1234.
        const QStringList privateFolders = Entries(tmp.path());
        ASSERT_EQ(privateFolders.size(), 1);
        worker = privateFolders[0].section('-', 2, 2).toLongLong();
        // The worker is a separate process from the one QProcess started (the supervisor).
        ASSERT_NE(worker, process.processId());
    }

    // Not a zip archive: it is only compared byte for byte, to show the run left it untouched.
    const QByteArray earlierJoined = "an earlier joined archive";
    // Three separate temporary trees, so an output check never sees inputs and the temporary
    // folder can be checked for emptiness on its own.
    TempTree in, out, tmp;
};
} // namespace

// Names in several scripts come through a pipe whole, as UTF-8, whatever the system's code
// page: the archive's own name and an entry's name in the list of replaced files.
TEST_F(JoinCommandTest, NamesArePrintedAsUtf8ThroughAPipe)
{
    // Latin, CJK and an emoji from outside the Basic Multilingual Plane, so a mistake in code-page
    // or UTF-16 handling would change the printed line.
    const QString name = QString::fromUtf8("öut-東京-😀.txt");
    // Written under a plain name and renamed: the archive writer of the tests takes the
    // path in the ANSI code page on Windows.
    const QString a = in.file(QString::fromUtf8("ä-東京-😀.zip"));
    // The rename keeps the non-ASCII file name off the test writer's path argument.
    ASSERT_TRUE(QFile::rename(archive("a.zip", {{name, "a"}}), a));
    const QString b = archive("b.zip", {{name, "b"}});
    // --verbose is needed for the "replaced:" lines, which a run without it does not print.
    const ProcessResult r = run({"--verbose", "-o", out.path(), a, b});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains("joined: " + Native(a))) << r.out.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("replaced: %1 by %2").arg(name, Native(b))))
        << r.out.toStdString();
    // b is later, so its data wins for the shared name.
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"), (QMap<QString, QByteArray>{{name, "b"}}));
}

#ifdef _WIN32
// An entry whose name Windows forbids is written under a name it allows, and the run names
// it, even when the archive is otherwise joined whole.
TEST_F(JoinCommandTest, AnEntryWrittenUnderANameWindowsAllowsIsNamed)
{
    // '<' is forbidden in Windows file names, so a.txt is written under another name while
    // plain.txt is not renamed.
    const QString a = archive("a.zip", {{"a<b.txt", "a"}, {"plain.txt", "p"}});
    const ProcessResult r = run({"-o", out.path(), a});
    // The archive is still reported as joined in full despite the renamed entry.
    EXPECT_EQ(r.out.split('\n', Qt::SkipEmptyParts).value(0), "joined: " + Native(a))
        << r.out.toStdString();
    // Told as the library says it, before the archive's own line.
    const QStringList notes = r.err.split('\n', Qt::SkipEmptyParts);
    // The renaming note is the only line on stderr.
    ASSERT_EQ(notes.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(notes[0].startsWith("tolmarin-join: " + Native(a) + ": a<b.txt: written as \""))
        << notes[0].toStdString();
    EXPECT_TRUE(notes[0].endsWith("a name Windows allows")) << notes[0].toStdString();
}
#endif

TEST_F(JoinCommandTest, JoinsLaterWinsAndWritesOnlyTheJoinedArchive)
{
    // x/readme.txt and readme.txt flatten to the same name readme.txt, so b's copy replaces a's.
    const QString a = archive("a.zip", {{"x/readme.txt", "from a"}, {"a.txt", "a"}});
    const QString b = archive("b.zip", {{"readme.txt", "from b"}, {"sub/b.txt", "b"}});
    const ProcessResult r = run({"-o", out.path(), a, b});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    // Two "joined:" lines, the "packing:" line, the path of the written archive and the summary.
    ASSERT_EQ(lines.size(), 5) << r.out.toStdString();
    EXPECT_EQ(lines.mid(0, 4),
              QStringList({"joined: " + Native(a), "joined: " + Native(b),
                           "packing: " + Native(out.path() + "/joined.zip"),
                           Native(out.path() + "/joined.zip")}));
    // Only the summary's start is checked here; its file count depends on the writer (see
    // WriterCountsFiles below).
    EXPECT_TRUE(lines[4].startsWith("summary: 2 of 2 archives joined in full, 4 entries read, "))
        << lines[4].toStdString();
    // Nothing but joined.zip in the output folder: no temporary or partial file is left beside it.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"joined.zip"}));
    const UnzipTest tested = TestWithUnzip(out.path() + "/joined.zip");
    EXPECT_EQ(tested.exitCode, 0) << tested.output.toStdString();
    EXPECT_EQ(
        ReadSoundArchive(out.path() + "/joined.zip"),
        (QMap<QString, QByteArray>{{"readme.txt", "from b"}, {"a.txt", "a"}, {"b.txt", "b"}}));
    // The run's private folder in tmp is removed at the end.
    EXPECT_TRUE(QDir(tmp.path()).isEmpty()) << "the private scratch folder is removed";
}

// 0 when everything is joined, 1 when some archive is not joined in full but the rest are, and 2
// when the command refuses to run at all. The last case passes an archive as the output folder and
// expects it to be treated as a folder that does not exist.
TEST_F(JoinCommandTest, ExitStatuses)
{
    const QString good = archive("good.zip", {{"g.txt", "g"}});
    const QString missing = in.file("missing.zip");
    // A text file with a .zip name, reported with exit status 1 like a missing archive.
    const QString text = in.write("text.zip", "not an archive");
    struct Case
    {
        const char *name;
        QStringList arguments;
        int exitCode;
        QString errContains;
    } cases[] = {
        {"all joined", {"-o", out.path(), good}, 0, {}},
        {"a missing archive", {"-o", out.path(), good, missing}, 1, Native(missing) + ": "},
        {"not a zip archive", {"-o", out.path(), text, good}, 1, Native(text) + ": "},
        {"help", {"--help"}, 0, {}},
        {"no arguments", {}, 2, "no output folder"},
        {"no archives", {"-o", out.path()}, 2, "no archives"},
        {"unknown option", {"--frobnicate", "-o", out.path(), good}, 2, "frobnicate"},
        {"missing output folder", {"-o", out.file("nowhere"), good}, 2, "does not exist"},
        {"output is a file", {"-o", good, good}, 2, "does not exist"},
    };
    // A case with an empty errContains checks only the exit status.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        if (!c.errContains.isEmpty()) {
            EXPECT_TRUE(r.err.contains(c.errContains)) << r.err.toStdString();
        }
    }
}

TEST_F(JoinCommandTest, HelpExplainsTheCommand)
{
    // --help prints usage text on stdout naming the usage line, --scratch, --version, the packing
    // line and the exit statuses.
    const ProcessResult r = run({"--help"});
    EXPECT_TRUE(r.out.contains("tolmarin-join -o FOLDER")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("--scratch"));
    EXPECT_TRUE(r.out.contains("--version"));
    EXPECT_TRUE(r.out.contains("packing: FOLDER/joined.zip"));
    EXPECT_TRUE(r.out.contains("Exit status"));
}

TEST_F(JoinCommandTest, VersionIsTheProjectVersion)
{
    // The version is printed with exit 0 and an empty stderr even when output and archive
    // arguments follow. The third form shows that no join is attempted when --version is present.
    for (const QStringList &arguments : {QStringList{"--version"}, QStringList{"-version"},
                                         QStringList{"--version", "-o", out.path(), "x.zip"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ProcessResult r = run(arguments);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, "tolmarin-join " TOLMARIN_VERSION "\n");
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    }
    // The version run with -o and x.zip wrote nothing into the output folder.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList()) << "nothing joined";
    // --version takes no value, so the "=" form is a usage error with exit status 2.
    EXPECT_EQ(run({"--version=1"}).exitCode, 2);
}

// The summary counts the files that later archives replaced, each replacement once, and the
// names that were replaced; an archive that holds one name twice replaces nothing of another.
TEST_F(JoinCommandTest, SummaryCountsReplacementsAndNamesApart)
{
    // Trace: a gives x, and w twice within itself (a2 is last, which is no replacement). b's x
    // replaces a's (1) and y is new. c's d/x.txt replaces b's x (2) and its y replaces b's (3).
    // That gives 3+2+2 = 7 entries, 3 files (x, y, w), 3 replacements and 2 names (x.txt, y.txt).
    const QString a = archive("a.zip", {{"x.txt", "a"}, {"1/w.txt", "a1"}, {"2/w.txt", "a2"}});
    const QString b = archive("b.zip", {{"x.txt", "b"}, {"y.txt", "b"}});
    const QString c = archive("c.zip", {{"d/x.txt", "c"}, {"y.txt", "c"}});
    const ProcessResult r = run({"-o", out.path(), a, b, c});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), "summary: 3 of 3 archives joined in full, 7 entries read, 3 files "
                            "in joined.zip, 3 files replaced by a later archive, 2 names");
    EXPECT_EQ(
        ReadSoundArchive(out.path() + "/joined.zip"),
        (QMap<QString, QByteArray>{{"x.txt", "c"}, {"y.txt", "c"}, {"w.txt", "a2"}}));
}

// A run killed a moment ago is gone, but until the system has closed its files its lock file
// is still locked: here a file this test keeps open holds that lock for it. The next run sees
// that the owner is gone and goes on at once.
TEST_F(JoinCommandTest, TheLockOfAGoneRunIsTakenAtOnce)
{
#ifdef _WIN32
    // QLockFile here is the same Qt class the lock test relies on to fake another owner.
    GTEST_SKIP() << "QLockFile keeps its file open without write sharing on Windows: the test "
                    "cannot write another owner into a lock it holds";
#endif
    // A short --version run supplies a process id that is certainly no longer alive.
    QProcess ended;
    ended.start(JoinCommand(), {"--version"});
    ASSERT_TRUE(ended.waitForStarted());
    const qint64 gone = ended.processId();
    ASSERT_TRUE(ended.waitForFinished());
    ASSERT_GT(gone, 0);
    ASSERT_FALSE(ProcessIsAlive(gone));

    TempTree work;
    const QString scratch = work.file("scratch");
    // This process holds the lock file open and locked, standing in for a killed run whose files
    // the system has not yet closed.
    QLockFile held(scratch + ".lock");
    ASSERT_TRUE(held.tryLock(0));
    QByteArray contents = ReadFile(scratch + ".lock");
    const qsizetype firstLineEnd = contents.indexOf('\n');
    ASSERT_GT(firstLineEnd, 0);
    // The lock file's first line holds the owner's process id. It is overwritten with the dead
    // run's id, so the lock names an owner that is gone.
    contents.replace(0, firstLineEnd, QByteArray::number(gone));
    {
        QFile file(scratch + ".lock");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(contents), contents.size());
    }

    const QString a = archive("a.zip", {{"a.txt", "a"}});
    const ProcessResult r = run({"--scratch", scratch, "-o", out.path(), a});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("Another copy")) << r.err.toStdString();
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"a.txt", "a"}}));
    // The run took the lock, finished, and removed its lock file.
    EXPECT_FALSE(QFile::exists(scratch + ".lock")) << "the run's own lock is gone with it";

    // A lock whose owner lives is left alone.
    QLockFile live(scratch + ".lock");
    ASSERT_TRUE(live.tryLock(0));
    const ProcessResult busy = run({"--scratch", scratch, "-o", out.path(), a});
    EXPECT_EQ(busy.exitCode, 2);
    EXPECT_TRUE(busy.err.contains("Another copy")) << busy.err.toStdString();
    EXPECT_TRUE(QFile::exists(scratch + ".lock"));
}

TEST_F(JoinCommandTest, ScratchFolderIsUsedLikeTheWindowsOne)
{
    TempTree work;
    const QString scratch = work.file("scratch");
    const QString a = archive("a.zip", {{"a.txt", "a"}});
    // The first run makes the folder and marks it as Tolmarin's.
    ASSERT_EQ(run({"--scratch", scratch, "-o", out.path(), a}).exitCode, 0);
    // After a run, the scratch folder holds only the mark file.
    EXPECT_EQ(Entries(scratch), QStringList({".tolmarin-scratch"}));

    // A top-level file and a folder with a file in it, both placed by someone else in a marked
    // scratch folder.
    work.write("scratch/leftover.txt", "old");
    work.write("scratch/kept/inner.txt", "inner");
    const ProcessResult r = run({"--scratch", scratch, "-o", out.path(), a});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The loose file is cleared before unpacking, while the folder and its file stay and are
    // packed into joined.zip, as the next check shows.
    EXPECT_FALSE(QFile::exists(scratch + "/leftover.txt"));
    EXPECT_EQ(
        ReadSoundArchive(out.path() + "/joined.zip"),
        (QMap<QString, QByteArray>{{"a.txt", "a"}, {"kept/", ""}, {"kept/inner.txt", "inner"}}));
    // Emptied at the end: what was unpacked goes, folders stay, and so does the mark.
    EXPECT_EQ(Entries(scratch), QStringList({".tolmarin-scratch", "kept"}));
    EXPECT_EQ(Entries(scratch + "/kept"), QStringList({"inner.txt"}));
    // Beside the folder nothing is left: the scratch archive and the lock file are both removed.
    EXPECT_EQ(Entries(work.path()), QStringList({"scratch"})) << "no scratch archive, no lock";
}

TEST_F(JoinCommandTest, ASkippedEntryIsNamedAndTheRestJoined)
{
    QByteArray bytes;
    {
        // 4000 bytes of one repeated letter. The archive is read back whole so that one byte can
        // be damaged.
        const QString path = archive("crc.zip", {{"bad.txt", QByteArray(4000, 'b')}});
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        bytes = f.readAll();
    }
    // Flips bits in one early byte of the archive. The test expects this to make the entry
    // unreadable while the archive is still recognised.
    bytes[50] = char(bytes[50] ^ 0x33);
    const QString damaged = in.write("crc.zip", bytes);
    const QString good = archive("good.zip", {{"good.txt", "g"}});
    const ProcessResult r = run({"-o", out.path(), damaged, good});
    // Exit status 1: the damaged archive is reported and not joined in full, and the good one is
    // joined.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(Native(damaged) + ": ")) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("not joined in full: " + Native(damaged)));
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"good.txt", "g"}}));
}

// A central directory that breaks off: the entries before the break are joined, and the
// entries behind it are counted as lost, never passed over as a success.
TEST_F(JoinCommandTest, ADirectoryThatBreaksOffIsNotJoinedInFullAndCountsItsLostEntries)
{
    const QString whole = in.file("whole.zip");
    // Written by Python's zipfile as a separate, independent writer; BreakCentralChain then
    // damages the directory so it ends after its first record.
    WriteArchiveWithZipfile(whole, {{"a.txt", "first"}, {"b.txt", "second"}, {"c.txt", "third"}});
    const QString damaged = in.write("damaged.zip", BreakCentralChain(ReadFile(whole), 1));
    const QString good = archive("good.zip", {{"g.txt", "g"}});
    const ProcessResult r = run({"-o", out.path(), damaged, good});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("not joined in full: " + Native(damaged) + "\n"))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("joined: " + Native(good) + "\n")) << r.out.toStdString();
    const Summary s = ReadSummary(r.out);
    EXPECT_TRUE(s.found) << r.out.toStdString();
    EXPECT_EQ(s.joined, 1);
    EXPECT_EQ(s.archives, 2);
    // Entries read: a.txt from the damaged archive and g.txt from the good one. b.txt and c.txt
    // are counted as lost.
    EXPECT_EQ(s.entries, 2);
    const QStringList errLines = r.err.split('\n', Qt::SkipEmptyParts);
    // The damage is reported in one line about the archive, not one line per lost entry.
    ASSERT_EQ(errLines.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(errLines[0].startsWith("tolmarin-join: " + Native(damaged) + ": damaged archive ("))
        << errLines[0].toStdString();
    EXPECT_TRUE(errLines[0].contains(
        "after 1 of the 3 entries its end record promises; 2 entries are lost"))
        << errLines[0].toStdString();
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"a.txt", "first"}, {"g.txt", "g"}}));
}

// Every lost entry is named, however many: the lines are printed as the library says them,
// more of them than a run keeps for its own account of the archive.
TEST_F(JoinCommandTest, EveryLostEntryIsNamedBeyondTheLinesARunKeeps)
{
    // Zero-padded names (lost000 to lost249) make the expected stderr order match the archive's
    // order.
    const int lost = 250;
    QList<ArchiveEntry> entries;
    for (int k = 0; k < lost; ++k)
        entries << ArchiveEntry(QStringLiteral("lost%1.txt").arg(k, 3, 10, QLatin1Char('0')),
                                "x")
                       .stored();
    const QString whole = in.file("whole.zip");
    WriteArchive(whole, entries);
    QByteArray bytes = ReadFile(whole);
    // Every local header's signature broken: the directory still names each entry.
    int broken = 0;
    // Each zip local file header signature "PK\x03\x04" gets its third byte changed. The entries'
    // one-byte stored data cannot contain the signature, so exactly one match per entry is
    // expected, and the assertion below checks that.
    for (qsizetype at = bytes.indexOf("PK\x03\x04"); at >= 0;
         at = bytes.indexOf("PK\x03\x04", at + 4), ++broken)
        bytes[at + 2] = '\x07';
    ASSERT_EQ(broken, lost);
    const QString damaged = in.write("damaged.zip", bytes);
    const QString good = archive("good.zip", {{"g.txt", "g"}});
    const ProcessResult r = run({"-o", out.path(), damaged, good});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("not joined in full: " + Native(damaged) + "\n"))
        << r.out.toStdString();
    const QStringList errLines = r.err.split('\n', Qt::SkipEmptyParts);
    // One stderr line per lost entry, all 250 of them, with no extra line about the archive as a
    // whole.
    ASSERT_EQ(errLines.size(), lost) << r.err.toStdString();
    for (int k = 0; k < lost; ++k)
        EXPECT_TRUE(errLines[k].startsWith(
            QStringLiteral("tolmarin-join: %1: lost%2.txt: ")
                .arg(Native(damaged))
                .arg(k, 3, 10, QLatin1Char('0'))))
            << errLines[k].toStdString();
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"g.txt", "g"}}));
}

// Archives without entries: the template shipped beside the program and one that another
// writer made. They hold nothing to lose, so they are joined in full.
TEST_F(JoinCommandTest, EmptyArchivesAreJoinedInFull)
{
    // The empty template archive copied beside the built program.
    const QString blank = BuiltApplicationFolder() + "/blank.zip";
    ASSERT_TRUE(QFileInfo(blank).isFile());
    const QString empty = in.file("empty.zip");
    // An empty archive from a different writer, checked to be readable before the run.
    WriteArchiveWithZipfile(empty, {});
    ASSERT_TRUE(ReadWithZipfile(empty).ok);
    const QString good = archive("good.zip", {{"g.txt", "g"}});
    const ProcessResult r = run({"-o", out.path(), blank, empty, good});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    for (const QString &path : {blank, empty, good})
        EXPECT_TRUE(r.out.contains("joined: " + Native(path) + "\n")) << r.out.toStdString();
    const Summary s = ReadSummary(r.out);
    EXPECT_EQ(s.joined, 3) << r.out.toStdString();
    // Only g.txt is an entry, yet all three archives count as joined in full.
    EXPECT_EQ(s.entries, 1) << r.out.toStdString();
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"g.txt", "g"}}));

    // Only empty archives: joined in full, and the joined archive is as empty as they are.
    const ProcessResult alone = run({"-o", out.path(), blank, empty});
    EXPECT_EQ(alone.exitCode, 0) << alone.err.toStdString();
    EXPECT_TRUE(alone.out.contains("joined: " + Native(blank) + "\n")) << alone.out.toStdString();
    EXPECT_TRUE(alone.out.contains("joined: " + Native(empty) + "\n")) << alone.out.toStdString();
    EXPECT_EQ(ReadSummary(alone.out).joined, 2) << alone.out.toStdString();
    const ReadBack joined = ReadWithZipfile(out.path() + "/joined.zip");
    EXPECT_TRUE(joined.ok) << joined.problem.toStdString();
    // With only empty archives, joined.zip is still written, and it reads back with no entries.
    EXPECT_TRUE(joined.entries.isEmpty());
}

// A --scratch folder that is not Tolmarin's to empty, or whose use would delete or pack what
// the run reads or writes, is refused before anything is touched.
TEST_F(JoinCommandTest, AScratchFolderThatIsNotTolmarinsIsRefusedUntouched)
{
    TempTree work;
    // Created empty so the folders exist, then filled with a real archive.
    const QString a = work.write("in/a.zip", QByteArray());
    const QString b = work.write("in/b.zip", QByteArray());
    WriteArchive(a, {{"a.txt", "a"}});
    WriteArchive(b, {{"b.txt", "b"}});
    work.mkdir("out");
    work.write("theirs/notes.txt", "their notes");
    work.write("their-file.txt", "just a file");
    // Folders that a run made, and so marked; the user then put things beside or into them.
    for (const char *name : {"mine", "nested"})
        ASSERT_EQ(run({"--scratch", work.file(name), "-o", work.file("out"), a}).exitCode, 0);
    // A file beside the marked folder under its name plus ".zip". According to the expected
    // reasons, that is the place of the scratch archive, which the run refuses to overwrite
    // because it is someone else's.
    work.write("mine.zip", "their own archive");
    work.write("absent.zip", "their archive beside no folder");
    // An archive inside the marked folder "nested": using that folder would clear the very file
    // the run reads.
    const QString inner = work.write("nested/sub/c.zip", QByteArray());
    WriteArchive(inner, {{"c.txt", "c"}});
    QFile::remove(work.file("out/joined.zip"));
    // new.zip is both an archive to join and the scratch archive that "--scratch new" would use.
    const QString newArchive = work.write("new.zip", QByteArray());
    WriteArchive(newArchive, {{"n.txt", "n"}});

    struct Case
    {
        const char *name;
        QString workingDirectory;
        QStringList arguments;
        QString reason;
    } cases[] = {
        {"the current folder, holding the archives",
         work.file("in"),
         {"-o", ".", "--scratch", ".", "a.zip", "b.zip"},
         "it is the output folder"},
        {"the output folder",
         {},
         {"-o", work.file("out"), "--scratch", work.file("out"), a},
         "it is the output folder"},
        {"a folder with someone's files",
         {},
         {"-o", work.file("out"), "--scratch", work.file("theirs"), a},
         "holds files that Tolmarin did not put there"},
        {"a scratch archive that is not Tolmarin's",
         {},
         {"-o", work.file("out"), "--scratch", work.file("mine"), a},
         "mine.zip beside it was not made by Tolmarin"},
        {"a scratch archive that is not Tolmarin's, no folder",
         {},
         {"-o", work.file("out"), "--scratch", work.file("absent"), a},
         "absent.zip beside it was not made by Tolmarin"},
        {"its scratch archive is an archive to join",
         {},
         {"-o", work.file("out"), "--scratch", work.file("new"), a, newArchive},
         "is one of the archives to join"},
        {"an archive lies inside it",
         {},
         {"-o", work.file("out"), "--scratch", work.file("nested"), inner},
         "lies inside it"},
        {"the output folder lies inside it",
         {},
         {"-o", work.file("nested/sub"), "--scratch", work.file("nested"), a},
         "the output folder lies inside it"},
        {"its scratch archive would be joined.zip",
         {},
         {"-o", work.file("out"), "--scratch", work.file("out/joined"), a},
         "would be the joined archive"},
        {"a file",
         {},
         {"-o", work.file("out"), "--scratch", work.file("their-file.txt"), a},
         "it is not a folder"},
    };
    // Taken after all setup, so every refusal must leave the tree exactly as it was, permissions
    // included.
    const QMap<QString, QByteArray> before = Snapshot(work.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run(c.arguments, c.workingDirectory);
        EXPECT_EQ(r.exitCode, 2) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("refusing the scratch folder")) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.reason)) << r.err.toStdString();
        // Nothing under work changed, not even a mark or a lock.
        EXPECT_EQ(Snapshot(work.path()), before);
        // No private folder was made either: the refusal comes before the run starts work.
        EXPECT_TRUE(QDir(tmp.path()).isEmpty());
    }
}

// Whatever a run that was cut short left in a marked scratch folder goes before the next
// archive is unpacked: links are removed, never followed; what they point to stays.
TEST_F(JoinCommandTest, EverythingButFoldersIsClearedFromTheScratchFolderNeverThroughALink)
{
    // Links and named pipes are needed to build the leftovers.
    SKIP_WITHOUT_LINKS_AND_FIFOS();
    TempTree work;
    const QString scratch = work.file("scratch");
    const QString a = archive("a.zip", {{"a.txt", "a"}});
    // A first run creates and marks the scratch folder.
    ASSERT_EQ(run({"--scratch", scratch, "-o", out.path(), a}).exitCode, 0);
    const QString outsideFile = work.write("outside/keep.txt", "keep me");
    work.write("outside/folder/inner.txt", "keep me too");
    // What lies outside the scratch folder, compared at the end to show that no link was followed.
    const QMap<QString, QByteArray> outside = Snapshot(work.file("outside"));

    struct Leftover
    {
        const char *name;
        std::function<bool(const QString &path)> make;
    } leftovers[] = {
        {"dangling", [&](const QString &p) { return QFile::link(work.file("nowhere"), p); }},
        {"to-file.txt", [&](const QString &p) { return QFile::link(outsideFile, p); }},
        {"to-folder",
         [&](const QString &p) { return QFile::link(work.file("outside/folder"), p); }},
        {"pipe", [](const QString &p) { return MakeNamedPipe(p, 0600); }},
        {"read-only.txt",
         [](const QString &p) {
             // Left without owner write permission, so a plain delete of its contents could be
             // refused.
             QFile f(p);
             return f.open(QIODevice::WriteOnly) && f.write("r") == 1 &&
                    f.setPermissions(QFile::ReadOwner | QFile::ReadGroup);
         }},
        {".hidden",
         [](const QString &p) {
             QFile f(p);
             return f.open(QIODevice::WriteOnly);
         }},
    };
    for (const Leftover &leftover : leftovers)
        ASSERT_TRUE(leftover.make(scratch + "/" + leftover.name)) << leftover.name;
    work.write("scratch/kept/inner.txt", "kept");

    const QString b = archive("b.zip", {{"b.txt", "b"}});
    const ProcessResult r = run({"--scratch", scratch, "-o", out.path(), b});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // b.txt joins the kept folder and its file, which stay in the scratch folder and are packed.
    EXPECT_EQ(
        ReadSoundArchive(out.path() + "/joined.zip"),
        (QMap<QString, QByteArray>{{"b.txt", "b"}, {"kept/", ""}, {"kept/inner.txt", "kept"}}));
    // Every leftover is gone. Only the mark file and the folder remain.
    EXPECT_EQ(Entries(scratch), QStringList({".tolmarin-scratch", "kept"}));
    // The link targets, including the folder reached through a link, are untouched.
    EXPECT_EQ(Snapshot(work.file("outside")), outside);
}

// A scratch folder that Tolmarin made and a run left while writing (its supervisor killed
// outright, so that nothing could clean up) is recovered by the next run, and the private
// folder of the dead run is removed.
TEST_F(JoinCommandTest, WhatAKilledRunLeftIsRemovedByTheNextRun)
{
    TempTree work;
    const QString scratch = work.file("scratch");
    QProcess process;
    QString claim;
    qint64 worker = 0;
    // Returns once the run has begun writing, with the claim path and the worker's process id
    // filled in.
    ASSERT_NO_FATAL_FAILURE(startWritingRun(process, scratch, claim, worker));
    // Both processes killed outright, neither with a chance to clean up: the worker is
    // stopped first, so that it cannot act on its supervisor's death.
#ifdef _WIN32
    // No process can be stopped there: the supervisor is ended outright, and the worker
    // with it, as the last handle of its job closes.
    ASSERT_TRUE(KillAbruptly(process.processId()));
    // The supervisor is ended there, and the worker ends with it.
    ASSERT_TRUE(process.waitForFinished(60000));
#else
    // The worker is stopped first so it cannot react to the supervisor's death. Only then is the
    // supervisor killed, and the stopped worker is killed last.
    ASSERT_TRUE(StopProcess(worker));
    ASSERT_TRUE(SendSignal(process.processId(), KillSignal()));
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_TRUE(SendSignal(worker, KillSignal()));
#endif
    QElapsedTimer timer;
    timer.start();
    // Polls up to 30 seconds for the killed worker to be gone, since a kill signal is delivered
    // asynchronously.
    while (ProcessIsAlive(worker) && timer.elapsed() < 30000)
        QThread::msleep(10);
    ASSERT_FALSE(ProcessIsAlive(worker));
    // With neither process able to clean up, the scratch archive claim is still there for the next
    // run to find.
    EXPECT_TRUE(QFile::exists(claim)) << "the killed run left its claim";
    // The earlier joined.zip was not replaced by the interrupted write.
    EXPECT_EQ(ReadFile(out.path() + "/joined.zip"), earlierJoined);

    const QString a = archive("a.zip", {{"a.txt", "a"}});
    const ProcessResult r = run({"--scratch", scratch, "-o", out.path(), a});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"a.txt", "a"}}));
    // The next run removed the dead run's claim, leaving only the scratch folder in work.
    EXPECT_EQ(Entries(work.path()), QStringList({"scratch"}));
    EXPECT_EQ(Entries(scratch), QStringList({".tolmarin-scratch"}));
    // The dead run's private folder in tmp is gone too, and so is the new run's own.
    EXPECT_TRUE(QDir(tmp.path()).isEmpty());
}

// A working process that ends abruptly (killed, or a crash: on Windows an NTSTATUS exit code)
// leaves the run cut short: its supervisor empties the scratch folder, removes the temporary
// files, keeps the earlier joined.zip and says so.
TEST_F(JoinCommandTest, AWorkerEndedAbruptlyIsCleanedUpAfterByItsSupervisor)
{
    TempTree work;
    const QString scratch = work.file("scratch");
    QProcess process;
    QString claim;
    qint64 worker = 0;
    ASSERT_NO_FATAL_FAILURE(startWritingRun(process, scratch, claim, worker));
    // Only the worker is killed, so the supervisor lives to report the abrupt end and clean up.
    ASSERT_TRUE(KillAbruptly(worker));
    ASSERT_TRUE(process.waitForFinished(60000));

    // The worker's end is passed on: on Windows its NTSTATUS, which QProcess reads as a crash.
#ifdef _WIN32
    EXPECT_EQ(quint32(process.exitCode()), 0xC000013Au);
#else
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // The supervisor exits normally with 128 + 9, passing the worker's end on as a status instead
    // of crashing itself.
    EXPECT_EQ(process.exitCode(), 128 + 9);
#endif
    const QString said = Lines(process.readAllStandardError());
    EXPECT_TRUE(said.contains("the run was cut short, its working process ended abruptly"))
        << said.toStdString();
    // Only the earlier joined.zip is in the output folder, and its bytes are unchanged.
    EXPECT_EQ(Entries(out.path()), QStringList({"joined.zip"}));
    EXPECT_EQ(ReadFile(out.path() + "/joined.zip"), earlierJoined);
    EXPECT_EQ(Entries(scratch), QStringList({".tolmarin-scratch"}));
    EXPECT_FALSE(QFile::exists(claim));
    // The supervisor removed the claim, emptied the scratch folder down to its mark, and removed
    // the private folder.
    EXPECT_TRUE(QDir(tmp.path()).isEmpty());
}

TEST_F(JoinCommandTest, PrivateFoldersOfEndedRunsAreRemovedOthersStay)
{
    QProcess ended;
    ended.start(JoinCommand(), {"--version"});
    ASSERT_TRUE(ended.waitForFinished());
    // Falls back to a fixed id when QProcess reports none.
    const qint64 gone = ended.processId() > 0 ? ended.processId() : 999999;
    struct Case
    {
        QString name;
        bool marked;
        // Only a folder that is marked, named with the exact prefix "tolmarin-join-" and owned by
        // a process that is gone is removed. An unmarked folder, a live owner (this test process)
        // or another prefix keeps it.
        bool removed;
    } cases[] = {
        {QStringLiteral("tolmarin-join-%1-Ab3dE6").arg(gone), true, true},
        {QStringLiteral("tolmarin-join-%1-Zz9yX8").arg(gone), false, false},
        {QStringLiteral("tolmarin-join-%1-Qw1eR2").arg(CurrentProcessId()), true, false},
        {QStringLiteral("tolmarin-joiner-%1-Ab3dE6").arg(gone), true, false},
    };
    for (const Case &c : cases) {
        // Each folder gets a subfolder with a file, so removing it means removing content, not
        // just an empty folder.
        QDir().mkpath(tmp.path() + "/" + c.name + "/temp");
        // Opened to write and closed when f goes out of scope at the end of the iteration, leaving
        // an empty file.
        QFile f(tmp.path() + "/" + c.name + "/temp/x.bin");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        if (c.marked) {
            ASSERT_TRUE(MarkScratchFolder(tmp.path() + "/" + c.name));
        }
    }
    // An ordinary run, whose startup is expected to sweep the temporary folder.
    const ProcessResult r = run({"-o", out.path(), archive("a.zip", {{"a.txt", "a"}})});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(QFileInfo::exists(tmp.path() + "/" + c.name), !c.removed);
    }
}

namespace {
// Stops runs by signal or console event at a chosen phase. The 11 big archives are written once
// for the whole suite and shared, since every case starts a new run over them.
class JoinSignalTest : public JoinCommandTest
{
protected:
    static void SetUpTestSuite()
    {
        big = new TempTree;
        // Enough data that a run is still unpacking or writing when the test catches it.
        bigArchives = WriteBigArchives(*big, 11);
    }
    static void TearDownTestSuite()
    {
        delete big;
        big = nullptr;
        bigArchives.clear();
    }

    // A run over an earlier joined.zip in `output`, through `scratch` when one is named,
    // caught once it has reached `phase`.
    void startUntil(QProcess &process, Phase phase, const TempTree &output,
                    const QString &scratch, bool ownProcessGroup = false)
    {
        // Put in place before each run, so expectCleanedUp can check it is left whole.
        WriteFile(output.file("joined.zip"), earlier);
        QStringList arguments = {"-o", output.path()};
        if (!scratch.isEmpty())
            arguments << "--scratch" << scratch;
        process.setProcessEnvironment(environment());
#ifdef _WIN32
        // On Windows, only a run in its own process group can be sent a console event without also
        // reaching this test.
        if (ownProcessGroup)
            UseOwnProcessGroup(process);
#else
        Q_UNUSED(ownProcessGroup);
#endif
        process.start(JoinCommand(), arguments + bigArchives);
        ASSERT_TRUE(process.waitForStarted());
        QByteArray said;
        // Polls with everything the run has printed so far, since Reached may look at stdout as
        // well as at the folders. Each pass waits 2 ms for an early end.
        while (!Reached(phase, tmp.path(), scratch, output.path(),
                        said += process.readAllStandardOutput()) &&
               !process.waitForFinished(2)) {
        }
        // A run that ended before the phase would make the stop that follows test nothing.
        ASSERT_EQ(process.state(), QProcess::Running) << "the run ended before that phase";
    }

    // What a stopped run leaves: the earlier joined.zip alone, no private folder, and an
    // emptied scratch folder of its own.
    void expectCleanedUp(const TempTree &output, const TempTree &work, const QString &scratch)
    {
        // The temporary folder is empty: no private folder is left.
        EXPECT_EQ(Entries(tmp.path()), QStringList()) << "no private folder is left";
        EXPECT_EQ(Entries(output.path()), QStringList({"joined.zip"}));
        EXPECT_TRUE(ReadFile(output.file("joined.zip")) == earlier)
            << "the earlier joined.zip is intact";
        if (!scratch.isEmpty()) {
            // With a scratch folder, work holds only that folder, with no scratch archive or lock
            // beside it.
            EXPECT_EQ(Entries(work.path()), QStringList({"scratch"}));
            EXPECT_EQ(Entries(scratch), QStringList({".tolmarin-scratch"}));
        }
    }

    // 1000 noise bytes and a text, so a truncated or partly rewritten file would compare unequal.
    const QByteArray earlier = Noise(1000, 5) + "an earlier joined archive";
    static TempTree *big;
    static QStringList bigArchives;
};
// Static members shared by the suite's cases, set in SetUpTestSuite and freed in
// TearDownTestSuite.
TempTree *JoinSignalTest::big = nullptr;
QStringList JoinSignalTest::bigArchives;
} // namespace

TEST_F(JoinSignalTest, AStopSignalLeavesNoTemporaryFileAndTheEarlierArchive)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX stop signals: Windows has the console's events instead, tested by "
                    "ACtrlBreakLeavesNoTemporaryFileAndTheEarlierArchive";
#endif
    struct Case
    {
        const char *name;
        int signal;
        Phase phase;
        bool ownScratch;
    } cases[] = {
        {"SIGINT while unpacking", InterruptSignal(), Phase::Unpacking, false},
        {"SIGTERM while unpacking", TerminateSignal(), Phase::Unpacking, false},
        {"SIGHUP while unpacking", HangUpSignal(), Phase::Unpacking, false},
        {"SIGINT while writing", InterruptSignal(), Phase::Writing, false},
        {"SIGTERM while writing", TerminateSignal(), Phase::Writing, false},
        {"SIGHUP while writing", HangUpSignal(), Phase::Writing, false},
        {"SIGTERM while unpacking into --scratch", TerminateSignal(), Phase::Unpacking, true},
        {"SIGINT while writing from --scratch", InterruptSignal(), Phase::Writing, true},
    };
    // Each case gets fresh output and work trees, and its own process.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree output, work;
        const QString scratch = c.ownScratch ? work.file("scratch") : QString();
        QProcess process;
        ASSERT_NO_FATAL_FAILURE(startUntil(process, c.phase, output, scratch));
        ASSERT_TRUE(SendSignal(process.processId(), c.signal));
        ASSERT_TRUE(process.waitForFinished(60000));

        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        // A normal exit whose code is 128 plus the signal number, rather than death by the signal
        // itself.
        EXPECT_EQ(process.exitCode(), 128 + c.signal)
            << process.readAllStandardError().toStdString();
        expectCleanedUp(output, work, scratch);
    }
}

#ifdef _WIN32
// The console's Ctrl-C and Ctrl-Break stand for SIGINT on Windows: the supervisor ends the
// worker and cleans up after it as on a signal. Ctrl-Break, since a process group of its own
// (needed to send the event to the run alone) does not hear Ctrl-C.
TEST_F(JoinSignalTest, ACtrlBreakLeavesNoTemporaryFileAndTheEarlierArchive)
{
    struct Case
    {
        const char *name;
        Phase phase;
        bool ownScratch;
    } cases[] = {
        {"Ctrl-Break while unpacking", Phase::Unpacking, false},
        {"Ctrl-Break while writing", Phase::Writing, false},
        {"Ctrl-Break while unpacking into --scratch", Phase::Unpacking, true},
        {"Ctrl-Break while writing from --scratch", Phase::Writing, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree output, work;
        const QString scratch = c.ownScratch ? work.file("scratch") : QString();
        QProcess process;
        // The last argument gives the run its own process group, which the console event needs.
        ASSERT_NO_FATAL_FAILURE(startUntil(process, c.phase, output, scratch, true));
        // When no event can be sent, the run is ended outright and the test is skipped rather than
        // failed.
        if (!SendCtrlBreak(process.processId())) {
            KillAbruptly(process.processId());
            process.waitForFinished(60000);
            GTEST_SKIP() << "no console event can be sent from here: Wine 8.0 sends no "
                            "Ctrl-Break and no event to one process group, and none at all "
                            "without a console (see docs/windows.md)";
        }
        ASSERT_TRUE(process.waitForFinished(60000));

        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        // The console event is reported like SIGINT: 128 plus its number, with the same cleanup
        // message.
        EXPECT_EQ(process.exitCode(), 128 + InterruptSignal()) << err.toStdString();
        EXPECT_TRUE(err.contains("tolmarin-join: stopped by SIGINT; temporary files removed"))
            << err.toStdString();
        expectCleanedUp(output, work, scratch);
    }
}
#endif

// An archive that cannot be read now is passed over with the system's reason, at once,
// instead of being tried again for five minutes.
TEST_F(JoinCommandTest, AnArchiveThatCannotBeReadIsReportedAtOnceWithTheReason)
{
    SKIP_WITHOUT_LINKS_AND_FIFOS();
    // Permission bits stop nobody who runs as root: then the command runs as user 65534,
    // from a copy of the program in a folder that user may read.
    const bool asRoot = RunsAsSuperuser();
    TempTree app, area;
    // The program, its unzip library and the blank template are copied to a folder the other user
    // can read and run from.
    for (const char *name : {"tolmarin-join", "libunzip32.so", "blank.zip"})
        ASSERT_TRUE(QFile::copy(BuiltApplicationFolder() + "/" + name, app.file(name))) << name;
    // Owner can do everything, group and others can read and enter. shared adds group and other
    // write, for the two folders the command writes to.
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    const auto shared = open | QFile::WriteGroup | QFile::WriteOther;
    QFile::setPermissions(app.path(), open);
    QFile::setPermissions(area.path(), open);
    const QString output = area.mkdir("out"), temporary = area.mkdir("tmp");
    QFile::setPermissions(output, shared);
    QFile::setPermissions(temporary, shared);
    area.mkdir("in");
    QFile::setPermissions(area.file("in"), open);

    const QString good = area.file("in/good.zip");
    WriteArchive(good, {{"good.txt", "good"}});
    struct Case
    {
        const char *name;
        std::function<bool(const QString &path)> make;
        QString reason;
    } cases[] = {
        {"locked.zip",
         [](const QString &p) {
             WriteArchive(p, {{"locked.txt", "locked"}});
             // No permission bits at all, so opening the file to read fails with the system's
             // reason.
             return QFile::setPermissions(p, QFileDevice::Permissions());
         },
         "it cannot be read: Permission denied"},
        {"pipe.zip", [](const QString &p) { return MakeNamedPipe(p, 0666); },
         "it is not a regular file"},
    };
    QStringList archives = {good};
    for (const Case &c : cases) {
        archives << area.file(QStringLiteral("in/") + c.name);
        ASSERT_TRUE(c.make(archives.last())) << c.name;
    }

    QProcess process;
    QProcessEnvironment env = environment();
    // Replaces the default temporary folder with area/tmp, which the other user may write.
    SetTemporaryFolder(env, temporary);
    process.setProcessEnvironment(env);
    const QStringList arguments = QStringList({"-o", output}) + archives;
    QElapsedTimer timer;
    timer.start();
    // setpriv changes user and group and clears supplementary groups, then runs the copied
    // program.
    if (asRoot)
        process.start("setpriv", QStringList({"--reuid=65534", "--regid=65534", "--clear-groups",
                                              app.file("tolmarin-join")}) +
                                     arguments);
    else
        process.start(app.file("tolmarin-join"), arguments);
    ASSERT_TRUE(process.waitForFinished(120000));
    const qint64 elapsed = timer.elapsed();
    // Decoded with the local encoding.
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());

    EXPECT_EQ(process.exitCode(), 1) << err.toStdString();
    // Under 10 seconds shows that neither unreadable archive was retried.
    EXPECT_LT(elapsed, 10000) << "it waited for the archive";
    // The good archive is still joined alongside the two failures.
    EXPECT_TRUE(out.contains("joined: " + good + "\n")) << out.toStdString();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = area.file(QStringLiteral("in/") + c.name);
        EXPECT_TRUE(out.contains("not joined in full: " + path + "\n")) << out.toStdString();
        EXPECT_TRUE(err.contains("tolmarin-join: " + path + ": " + c.reason + "\n"))
            << err.toStdString();
    }
    EXPECT_EQ(ReadSoundArchive(output + "/joined.zip"),
              (QMap<QString, QByteArray>{{"good.txt", "good"}}));
}

// Names come from archives and the file system; shown as they are, a line break in one
// would print a line that reads like one of the command's own.
TEST_F(JoinCommandTest, ControlCharactersInNamesAreShownEscaped)
{
#ifdef _WIN32
    GTEST_SKIP() << "the archive's file name holds control characters, which Windows allows in "
                    "no name";
#endif
    // An entry whose data is damaged is reported by its name. (An archive cannot carry an
    // escape character in a name that is marked UTF-8, a file name can.)
    const QString evil = in.file("line\nnot joined in full: x\t\x1b[31m.zip");
    // The first entry's name holds a line break and DEL. The noise makes that entry large, so
    // damage lands in it.
    WriteArchive(evil, {{"bad\nname\x7f.txt", Noise(4000, 3)}, {"tab\there.txt", "first"}});
    QByteArray bytes;
    {
        QFile f(evil);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        bytes = f.readAll();
    }
    // Flips bits in one byte. According to the single expected error line, this breaks the first
    // entry while tab\there.txt is still read.
    bytes[1000] = char(bytes[1000] ^ 0x55);
    {
        QFile f(evil);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString second = archive("second.zip", {{"tab\there.txt", "second"}});
    // Escaped as the command shows it: \n, \t and \x1b instead of the raw characters.
    const QString evilShown = in.path() + "/line\\nnot joined in full: x\\t\\x1b[31m.zip";

    const ProcessResult r = run({"--verbose", "-o", out.path(), evil, second});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    const QStringList outLines = r.out.split('\n', Qt::SkipEmptyParts);
    // The damaged archive's tab\there.txt is joined and then replaced by second.zip's, so the
    // verbose "replaced:" line shows the escaped tab.
    EXPECT_EQ(outLines.mid(0, 5),
              QStringList({"not joined in full: " + evilShown, "joined: " + second,
                           "packing: " + out.path() + "/joined.zip",
                           "replaced: tab\\there.txt by " + second, out.path() + "/joined.zip"}))
        << r.out.toStdString();
    // The five checked lines plus the summary: no injected line was printed as a separate one.
    EXPECT_EQ(outLines.size(), 6);
    EXPECT_TRUE(ReadSummary(r.out).found) << r.out.toStdString();
    const QStringList errLines = r.err.split('\n', Qt::SkipEmptyParts);
    // Exactly one error, naming the damaged entry with its line break and DEL escaped.
    ASSERT_EQ(errLines.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(errLines[0].startsWith("tolmarin-join: " + evilShown + ": bad\\nname\\x7f.txt: "))
        << r.err.toStdString();
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"tab\there.txt", "second"}}));
}

TEST_F(JoinCommandTest, AnArchivePathThatIsNotUtf8IsOpenedByItsBytesAndShownEscaped)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows names are UTF-16 text: no name there is bytes that are not UTF-8";
#endif
    const QString source = archive("source.zip", {{"cafe.txt", "latin"}});
    // A path whose last component holds one byte that is not valid UTF-8.
    const QByteArray latin1 = QFile::encodeName(in.path()) + "/caf\xe9.zip";
    // Renamed with the C library by raw bytes, since a QString name would be re-encoded.
    ASSERT_EQ(std::rename(QFile::encodeName(source).constData(), latin1.constData()), 0);
    // The shell hands the bytes on; a QProcess argument is text.
    const ProcessResult r =
        runProgram("/bin/sh", {"-c",
                               "exec \"$0\" -o \"$1\" \"$(printf '%s/caf\\351.zip' \"$2\")\" "
                               "\"$(printf '%s/gone\\377.zip' \"$2\")\"",
                               JoinCommand(), out.path(), in.path()});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    // The existing archive is opened by its bytes and shown with \x escapes, since its name is not
    // valid UTF-8.
    EXPECT_TRUE(r.out.contains("joined: " + in.path() + "/caf\\xe9.zip\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("not joined in full: " + in.path() + "/gone\\xff.zip\n"))
        << r.out.toStdString();
    // The missing archive gives exactly one stderr line, with the escaped name and the reason.
    EXPECT_EQ(r.err, "tolmarin-join: " + in.path() + "/gone\\xff.zip: the file does not exist\n");
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"cafe.txt", "latin"}}));
    // Removed by bytes here, since the temporary tree's cleanup works with text names.
    std::remove(latin1.constData()); // a name the temporary folder cannot remove by text
}

TEST_F(JoinCommandTest, AProblemOfTheWholeArchiveNamesItOnce)
{
    // Two bytes only: too short to be an archive, a problem of the whole archive.
    const QString shortFile = in.write("short.zip", "PK");
    const QString good = archive("good.zip", {{"g.txt", "g"}});
    const ProcessResult r = run({"-o", out.path(), shortFile, good});
    EXPECT_EQ(r.exitCode, 1);
    const QStringList errLines = r.err.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(errLines.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(errLines[0].startsWith("tolmarin-join: " + Native(shortFile) + ": "));
    // The path appears once in the line, not repeated by a nested message.
    EXPECT_EQ(errLines[0].count(Native(shortFile)), 1) << errLines[0].toStdString();
}

TEST_F(JoinCommandTest, AWriterFailureIsOneLineWithTheFileAndTheReason)
{
    // A folder under the output archive's name, so writing joined.zip must fail.
    ASSERT_TRUE(QDir().mkpath(out.path() + "/joined.zip"));
    // The output folder as a user of the system types it.
    const ProcessResult r = run({"-o", Native(out.path()), archive("a.zip", {{"a.txt", "a"}})});
    // Exit status 2: the joined archive could not be written, so nothing was joined.
    EXPECT_EQ(r.exitCode, 2);
    const QStringList errLines = r.err.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(errLines.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(errLines[0].contains(Native(out.path() + "/joined.zip"))) << r.err.toStdString();
#ifdef _WIN32
    const char *reason = "Access denied"; // what Windows says of a folder opened to write
#else
    const char *reason = "Is a directory";
#endif
    EXPECT_TRUE(errLines[0].contains(reason)) << r.err.toStdString();
    // The line shows only the file and the system's reason, with no library name or source
    // position.
    EXPECT_FALSE(errLines[0].contains("Quorvex")) << r.err.toStdString();
    EXPECT_FALSE(errLines[0].contains(" at line ")) << r.err.toStdString();
    // The failed write leaves the blocking folder in place.
    EXPECT_TRUE(QFileInfo(out.path() + "/joined.zip").isDir());
}

TEST_F(JoinCommandTest, TheSummaryCountsArchivesEntriesFilesAndReplacements)
{
    const QString a = archive("a.zip", {{"readme.txt", "a"}, {"a.txt", "a"}});
    const QString b = archive("b.zip", {{"x/readme.txt", "b"}, {"b.txt", "b"}});
    const QString twins = archive("twins.zip", {{"one/same.txt", "1"}, {"two/same.txt", "2"}});
    const QString missing = in.file("missing.zip");
    struct Case
    {
        const char *name;
        QStringList archives;
        int joined, entries, files;
        int replacements;     // each file a later archive wrote over
        QStringList replaced; // the --verbose lines, one a name
    } cases[] = {
        {"a later archive wins", {a, b}, 2, 4, 3, 1, {"replaced: readme.txt by " + Native(b)}},
        {"an archive listed twice",
         {a, b, a},
         3,
         6,
         3,
         3,
         {"replaced: readme.txt by " + Native(a), "replaced: a.txt by " + Native(a)}},
        {"one archive with a name twice", {twins}, 1, 2, 1, 0, {}},
        {"an archive not joined", {a, missing}, 1, 2, 2, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both modes must give the same counts. The "replaced:" lines appear only with --verbose.
        for (const bool verbose : {false, true}) {
            const ProcessResult r =
                run(QStringList({"-o", out.path()}) +
                    (verbose ? QStringList{"--verbose"} : QStringList{}) + c.archives);
            const Summary s = ReadSummary(r.out);
            ASSERT_TRUE(s.found) << r.out.toStdString();
            EXPECT_TRUE(r.out.split('\n', Qt::SkipEmptyParts).last().startsWith("summary: "))
                << "the summary is the last line";
            EXPECT_EQ(s.joined, c.joined);
            EXPECT_EQ(s.archives, c.archives.size());
            EXPECT_EQ(s.entries, c.entries);
            EXPECT_EQ(s.replaced, c.replacements);
            // The summary's name count equals the number of verbose "replaced:" lines, one per
            // name.
            EXPECT_EQ(s.names, c.replaced.size());
            QStringList replacedLines;
            for (const QString &line : r.out.split('\n'))
                if (line.startsWith("replaced: "))
                    replacedLines << line;
            EXPECT_EQ(replacedLines, verbose ? c.replaced : QStringList());
            // The file count is checked only when the writer reports it.
            if (WriterCountsFiles()) {
                EXPECT_EQ(s.files, c.files);
            }
        }
    }
    // Skipped after all other checks ran, so the missing file count is visible as a skip.
    if (!WriterCountsFiles())
        GTEST_SKIP() << "the count of files in joined.zip comes with the writer's PackReport";
}

TEST(JoinArguments, Table)
{
    // ParseJoinArguments works on raw bytes, so non-UTF-8 values survive. Options may stand
    // anywhere among archives, long options take one or two dashes, with "=" or a separate value,
    // and a later -o wins. "--" ends options, and a lone "-" counts as an archive.
    struct Case
    {
        const char *name;
        QList<QByteArray> arguments;
        QByteArray output, scratch;
        QList<QByteArray> archives;
        bool verbose, help;
        QString error;
    } cases[] = {
        {"short output", {"-o", "out", "a.zip"}, "out", {}, {"a.zip"}, false, false, {}},
        {"long forms",
         {"--output=out", "--scratch=s", "--verbose", "a.zip"},
         "out",
         "s",
         {"a.zip"},
         true,
         false,
         {}},
        {"one dash long",
         {"-output", "out", "-scratch", "s", "a.zip"},
         "out",
         "s",
         {"a.zip"},
         false,
         false,
         {}},
        {"archives among options",
         {"a.zip", "-o", "out", "b.zip"},
         "out",
         {},
         {"a.zip", "b.zip"},
         false,
         false,
         {}},
        {"after --",
         {"-o", "out", "--", "-o", "--help"},
         "out",
         {},
         {"-o", "--help"},
         false,
         false,
         {}},
        {"a lone dash", {"-o", "out", "-"}, "out", {}, {"-"}, false, false, {}},
        {"bytes kept",
         {"-o", "o\xff", "caf\xe9.zip"},
         "o\xff",
         {},
         {"caf\xe9.zip"},
         false,
         false,
         {}},
        {"the later wins", {"-o", "one", "-o", "two", "a"}, "two", {}, {"a"}, false, false, {}},
        {"help", {"-h"}, {}, {}, {}, false, true, {}},
        {"unknown", {"--frobnicate", "a"}, {}, {}, {}, false, false, "unknown option 'frobnicate'"},
        {"no value", {"a", "-o"}, {}, {}, {"a"}, false, false, "missing value after '-o'"},
        {"help takes no value", {"--help=x"}, {}, {}, {}, false, false, "unknown option 'help'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const JoinArguments parsed = ParseJoinArguments(c.arguments);
        EXPECT_EQ(parsed.error, c.error);
        // With an error, the other fields are not compared.
        if (!c.error.isEmpty())
            continue;
        // An unset optional compares as empty here, so "no --scratch" and the table's {} match.
        EXPECT_EQ(parsed.output.value_or(QByteArray()), c.output);
        EXPECT_EQ(parsed.scratch.value_or(QByteArray()), c.scratch);
        EXPECT_EQ(parsed.archives, c.archives);
        EXPECT_EQ(parsed.verbose, c.verbose);
        EXPECT_EQ(parsed.help, c.help);
    }
}

TEST(ShownText, Table)
{
    struct Case
    {
        QByteArray bytes;
        QString shown;
        bool utf8;
    } cases[] = {
        {"plain name.zip", "plain name.zip", true},
        {"line\nbreak", "line\\nbreak", true},
        {"cr\rtab\t", "cr\\rtab\\t", true},
        {"esc\x1b[31m", "esc\\x1b[31m", true},
        {"del\x7f", "del\\x7f", true},
#ifdef _WIN32
        {"back\\slash", "back\\slash", true}, // the separator there: shown as it is
#else
        {"back\\slash", "back\\\\slash", true},
#endif
        {"caf\xc3\xa9", QString::fromUtf8("caf\xc3\xa9"), true},
        {"c1 \xc2\x85", "c1 \\u0085", true},
        {"latin1 caf\xe9", "latin1 caf\\xe9", false},
        {"cut \xe2\x82", "cut \\xe2\\x82", false},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf", false},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        EXPECT_EQ(ShownBytes(c.bytes), c.shown);
        EXPECT_EQ(IsValidUtf8(c.bytes), c.utf8);
        // ShownText takes decoded text, so it is only compared where the bytes decode without
        // loss.
        if (c.utf8) {
            EXPECT_EQ(ShownText(QString::fromUtf8(c.bytes)), c.shown);
        }
    }
}

// Which files a later archive replaced: a file written again by the same archive is not one.
TEST(ExtractionRecordReplacements, Table)
{
    struct Write
    {
        // place is the archive's position in the run, converted uses forget instead of record, and
        // file is the written path.
        int place;
        const char *file;
        bool converted;
    };
    struct Case
    {
        const char *name;
        QList<Write> writes;
        QList<QPair<QString, int>> replaced;
        int written;
    } cases[] = {
        {"later archive", {{1, "/s/a", false}, {2, "/s/a", false}}, {{"/s/a", 2}}, 2},
        {"same archive", {{1, "/s/a", false}, {1, "/s/a", false}}, {}, 2},
        {"three times, counted once",
         {{1, "/s/a", false}, {2, "/s/a", false}, {3, "/s/a", false}},
         {{"/s/a", 3}},
         3},
        {"a converted file counts", {{1, "/s/a", false}, {2, "/s/a", true}}, {{"/s/a", 2}}, 2},
        {"different files", {{1, "/s/a", false}, {2, "/s/b", false}}, {}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExtractionRecord record;
        for (const Write &w : c.writes) {
            // beginArchive sets the place that the following record or forget belongs to.
            record.beginArchive(w.place);
            if (w.converted) {
                record.forget(w.file);
            } else {
                ExtractedFile file;
                file.file = w.file;
                record.record(file);
            }
        }
        QList<QPair<QString, int>> replaced;
        for (const ExtractionRecord::Replaced &r : record.replacedFiles())
            replaced.append({r.file, r.place});
        EXPECT_EQ(replaced, c.replaced);
        // Every write counts, including one repeated within the same archive, so "same archive"
        // gives 2 writes and no replacement.
        EXPECT_EQ(record.filesWritten(), c.written);
    }
}
