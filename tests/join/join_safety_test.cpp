// What a join must not lose or leak when the files around it change while it runs: archives
// rewritten behind its back, files swapped for links in the folder it packs, a scratch folder
// that someone else may write to, a supervisor killed outright.
#include "archives.h"
#include "commandrun.h"
#include "join/joinrun.h"
#include "join/scratch.h"
#include "platform/process.h"
#include "platform/testing/osfixtures.h"
#include "qtprinters.h"
#include "scripteddialogs.h"
#include "tempdir.h"
#include "zipwriter/deflatepipeline.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>

namespace {
// Every item under `root` with its bytes, or what it is; links are not followed.
QMap<QString, QByteArray> Snapshot(const QString &root)
{
    QMap<QString, QByteArray> items;
    // Hidden and System are included so dot-files and special entries are listed too. Without
    // QDirIterator::FollowSymlinks the walk does not descend through a link to a folder, so
    // nothing outside `root` is visited.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString relative = QDir(root).relativeFilePath(info.filePath());
        // The link test comes first, so a link to a folder is recorded as "link" rather than
        // "<folder>", and a link to a file is never opened. Reading it could pull in bytes from
        // outside the tree.
        items[relative] = info.isSymLink() ? "link"
                          : info.isDir()   ? "<folder>"
                                           : ReadFile(info.filePath());
    }
    return items;
}

QByteArray Text(int lines, const char *word)
{
    QByteArray text;
    for (int i = 0; i < lines; ++i)
        text += QByteArray(word) + " line " + QByteArray::number(i) + "\n";
    return text;
}

// A list of archives as the run sees it, with a look-in after each archive is unpacked.
class ListHost : public JoinHost
{
public:
    // Rows are counted from 1: itemText(1) is the first archive in the list.
    ListHost(QStringList archives, QString output)
        : m_archives(std::move(archives)), m_output(std::move(output))
    {}
    int itemCount() const override { return int(m_archives.size()); }
    QString itemText(int row) const override { return m_archives.at(row - 1); }
    QString outputFolder() const override { return m_output; }
    int archiveWaitSeconds() const override { return 0; }
    // Only the row is passed on, to `afterArchive`, so a test can change files between one archive
    // and the next. The problem and messages are ignored here.
    void archiveDone(int row, const QString &, const QString &, const QStringList &) override
    {
        if (afterArchive)
            afterArchive(row);
    }
    std::function<void(int row)> afterArchive;

private:
    QStringList m_archives;
    QString m_output;
};

// Runs RunJoin inside the test process, with fresh temporary trees for the app folder, the
// archives, the output and the scratch work.
class InProcessJoin : public ::testing::Test
{
protected:
    void SetUp() override { CopyShippedFiles(app.path()); }

    JoinOutcome join(ListHost &host)
    {
        // The scratch folder and the zip path beside it both sit in `work`, so each test gets its
        // own.
        const QString scratch = work.file("scratch");
        return RunJoin(host, dialogs, {scratch, scratch + ".zip", false});
    }

    TempTree app, in, out, work;
    // Declared after `app` so that app.path() already exists when this member is initialised;
    // members are built in declaration order.
    AppFolderOverride useApp{app.path()};
    ScriptedDialogs dialogs;
};

// How an archive is changed once it has been unpacked, before the joined archive is written.
// Both keep its size and modification time, which once were all that was compared.
enum class Change { InPlaceTimeSetBack, SameSizeCopyRenamedOverIt };

struct ChangeCase
{
    const char *name;
    Change change;
};

void PrintTo(const ChangeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ArchiveChangedDuringARun : public InProcessJoin,
                                 public ::testing::WithParamInterface<ChangeCase>
{
};

// Other bytes at the same places: what `dd conv=notrunc` does, then `touch -d @old`; or a
// changed copy moved over the archive after `touch -r`.
void ChangeArchive(const QString &path, Change change, TempTree &work)
{
    // The stamp is read before any change so the size and time can be restored and then compared.
    const std::optional<FileStamp> before = ReadFileStamp(path);
    ASSERT_TRUE(before.has_value());
    QByteArray bytes = ReadFile(path);
    // XOR with a nonzero value changes each of these 60 bytes while the length stays the same.
    for (int i = 200; i < 260; ++i) // inside the first entry's deflated data
        bytes[i] = char(bytes[i] ^ 0x5a);
    // In place the archive itself is overwritten. Otherwise a changed copy is written in `work`
    // and later moved over the archive.
    const QString target = change == Change::InPlaceTimeSetBack ? path : work.file("copy.zip");
    {
        QFile file(target);
        // ReadWrite does not truncate, and the same number of bytes is written back, so the file
        // keeps its size.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << target.toStdString();
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    // The old modification time is set on the copy before the rename, so the archive that takes
    // its place carries it.
    ASSERT_TRUE(SetFileTimesNs(target, before->modifiedNs));
    if (change == Change::SameSizeCopyRenamedOverIt) {
        // The old file is removed first because QFile::rename does not replace an existing file.
        ASSERT_TRUE(QFile::remove(path) && QFile::rename(target, path));
    }
    const std::optional<FileStamp> after = ReadFileStamp(path);
    ASSERT_TRUE(after.has_value());
    // These guards make sure the change cannot be seen by size and time. If they failed, the test
    // would prove nothing.
    ASSERT_EQ(after->size, before->size);
    ASSERT_EQ(after->modifiedNs, before->modifiedNs);
}
} // namespace

TEST_P(ArchiveChangedDuringARun, TheJoinedArchiveHoldsWhatWasUnpacked)
{
    const QByteArray first = Text(20000, "first");
    const QByteArray other = Text(5000, "other");
    const QString a = in.file("a.zip");
    WriteArchive(a, {{"first.txt", first}, {"other.txt", other}});
    const QString b = in.file("b.zip");
    WriteArchive(b, {{"b.txt", Text(100, "b")}});

    ListHost host({a, b}, out.path());
    // Row 1 is a.zip. It is changed after being unpacked but while b.zip is still to come, so the
    // writer runs after the change.
    host.afterArchive = [&](int row) {
        if (row == 1)
            ChangeArchive(a, GetParam().change, work);
    };
    const JoinOutcome outcome = join(host);
    ASSERT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.problems.isEmpty()) << outcome.problems.join("\n").toStdString();

    const QString joined = out.file("joined.zip");
    // An outside unzip test checks the whole joined archive, CRCs included, not only the entries
    // read back below.
    const UnzipTest test = TestWithUnzip(joined);
    EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
    EXPECT_EQ(ReadSoundArchive(joined),
              (QMap<QString, QByteArray>{
                  {"first.txt", first}, {"other.txt", other}, {"b.txt", Text(100, "b")}}));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ArchiveChangedDuringARun,
    ::testing::Values(ChangeCase{"in place, size and time set back", Change::InPlaceTimeSetBack},
                      ChangeCase{"a same-size copy renamed over it, time copied",
                                 Change::SameSizeCopyRenamedOverIt}),
    [](const ::testing::TestParamInfo<ChangeCase> &info) {
        return info.param.change == Change::InPlaceTimeSetBack ? "InPlace" : "Renamed";
    });

namespace {
// What the writer's open meets in the place of "swapped.txt": set up by the hook, which runs
// just before the writer opens a file.
enum class Swap { LinkToPrivateFile, AnotherFile };
// The hook is installed as a plain function pointer and cannot capture anything. The test
// therefore sets these globals before installing it.
Swap swapKind = Swap::LinkToPrivateFile;
QString privateFile;
QString otherFile;

// Runs just before the writer opens a path. It acts only on swapped.txt: it removes the unpacked
// file and puts either a link to the private file or a moved-in file in its place.
void swapAtOpen(const QByteArray &path)
{
    if (!path.endsWith("/swapped.txt"))
        return;
    const QString name = QFile::decodeName(path);
    // The remove is needed because neither QFile::link nor QFile::rename replaces an existing
    // path.
    QFile::remove(name);
    if (swapKind == Swap::LinkToPrivateFile)
        QFile::link(privateFile, name);
    else
        QFile::rename(otherFile, name);
}

struct SwapCase
{
    const char *name;
    Swap swap;
};

void PrintTo(const SwapCase &c, std::ostream *os)
{
    *os << c.name;
}

class SwappedAtTheWritersOpen : public InProcessJoin, public ::testing::WithParamInterface<SwapCase>
{
protected:
    // The hook is process-wide, so it is cleared after each test. Otherwise later tests would
    // still swap files.
    void TearDown() override { DeflatePipeline::setBeforeOpenForTesting(nullptr); }
};
} // namespace

TEST_P(SwappedAtTheWritersOpen, IsLeftOutNamedAndNeverRead)
{
    // The link case needs links; the moved-file case runs everywhere.
    if (GetParam().swap == Swap::LinkToPrivateFile)
        SKIP_WITHOUT_LINKS_AND_FIFOS();
    const QByteArray secret = "only the person running the join may read this";
    privateFile = work.write("private/secret.txt", secret);
    // Only the owner may read or write the private file, so its bytes appearing in joined.zip
    // would be a leak.
    ASSERT_TRUE(QFile::setPermissions(privateFile, QFile::ReadOwner | QFile::WriteOwner));
    otherFile = work.write("other.txt", "a file put there by someone else");
    swapKind = GetParam().swap;

    // Stored entries: their files are deflated from the folder, not copied from the archive.
    const QString a = in.file("a.zip");
    // zlast.txt sorts after swapped.txt, so the tests also check that the writer goes on after
    // leaving that file out.
    WriteArchive(a, {ArchiveEntry("kept.txt", "kept").stored(),
                     ArchiveEntry("swapped.txt", "the unpacked file").stored(),
                     ArchiveEntry("zlast.txt", "last").stored()});
    DeflatePipeline::setBeforeOpenForTesting(&swapAtOpen);
    ListHost host({a}, out.path());
    const JoinOutcome outcome = join(host);

    ASSERT_TRUE(outcome.written) << dialogs.texts("error").join("\n").toStdString();
    const QString joined = out.file("joined.zip");
    EXPECT_EQ(TestWithUnzip(joined).exitCode, 0);
    EXPECT_EQ(ReadSoundArchive(joined),
              (QMap<QString, QByteArray>{{"kept.txt", "kept"}, {"zlast.txt", "last"}}));
    // These check the raw bytes of joined.zip, not only its entries, so no copy of either file's
    // contents slipped in anywhere.
    EXPECT_FALSE(ReadFile(joined).contains("only the person"));
    EXPECT_FALSE(ReadFile(joined).contains("someone else"));
    // The one file left out is reported by its path in the scratch folder.
    ASSERT_EQ(outcome.pack.replaced.size(), 1);
    EXPECT_TRUE(outcome.pack.replaced[0].endsWith("/swapped.txt"));
    // Not a full success: the closing notice names it.
    ASSERT_EQ(dialogs.texts("notice").size(), 1);
    EXPECT_TRUE(dialogs.texts("notice")[0].contains(outcome.pack.replaced[0]));
    EXPECT_TRUE(dialogs.texts("notice")[0].contains("Left out of joined.zip"));
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwappedAtTheWritersOpen,
    ::testing::Values(SwapCase{"a link to a private file", Swap::LinkToPrivateFile},
                      SwapCase{"another file moved into its place", Swap::AnotherFile}),
    [](const ::testing::TestParamInfo<SwapCase> &info) {
        return info.param.swap == Swap::LinkToPrivateFile ? "Link" : "AnotherFile";
    });

TEST_F(InProcessJoin, WhenNothingIsJoinedTheEarlierArchiveStays)
{
    const QByteArray earlier = "an earlier joined archive";
    const QString joined = out.write("joined.zip", earlier);
    const QString notZip = in.write("notes.zip", "just some text");
    // typo.zip was never written and notes.zip is plain text, so every archive in the list fails.
    ListHost host({in.file("typo.zip"), notZip}, out.path());
    const JoinOutcome outcome = join(host);

    EXPECT_FALSE(outcome.written);
    EXPECT_TRUE(outcome.nothingJoined);
    EXPECT_EQ(ReadFile(joined), earlier);
    // Only the earlier archive is in the output folder: no temporary file of a new joined.zip was
    // left behind.
    EXPECT_EQ(Entries(out.path()), QStringList({"joined.zip"}));
    ASSERT_EQ(dialogs.texts("notice").size(), 1);
    const QString notice = dialogs.texts("notice")[0];
    EXPECT_TRUE(notice.startsWith("Nothing was joined")) << notice.toStdString();
    EXPECT_TRUE(notice.contains("joined.zip was not written")) << notice.toStdString();
    EXPECT_TRUE(notice.contains(notZip + ": ")) << notice.toStdString();
}

namespace {
class CommandTest : public ::testing::Test
{
protected:
    QProcessEnvironment environment() const
    {
        // The temporary folder is pointed at `tmp`, so tests can check that the command left
        // nothing there.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        SetTemporaryFolder(env, tmp.path());
        // With no display settings, the command runs as it would from a plain terminal.
        env.remove("DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        return env;
    }

    struct Result
    {
        int exitCode = -1;
        QString out, err;
    };

    Result run(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(BuiltApplicationFolder() + "/tolmarin-join", arguments);
        // Closing its input means any read of standard input by the command ends at once.
        process.closeWriteChannel();
        // The wait is an EXPECT, not an ASSERT, so whatever output there is still comes back if it
        // times out.
        EXPECT_TRUE(process.waitForFinished(120000));
        return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }

    TempTree in, out, tmp;
};
} // namespace

TEST_F(CommandTest, WhenEveryArchiveFailsTheEarlierArchiveStaysAndTheExitSaysSo)
{
    const QByteArray earlier = "an earlier joined archive";
    out.write("joined.zip", earlier);
    // A named pipe with a .zip name is an archive that is not a regular file; without one the test
    // is skipped.
    const QString pipe = in.file("pipe.zip");
    if (!MakeNamedPipe(pipe, 0600))
        GTEST_SKIP() << "no named pipes here";
    const Result result = run({"-o", out.path(), in.file("typo.zip"), pipe});

    // Exit code 2 is what this test and the scratch-refusal cases expect when nothing was joined.
    EXPECT_EQ(result.exitCode, 2) << result.err.toStdString();
    EXPECT_EQ(ReadFile(out.file("joined.zip")), earlier);
    EXPECT_EQ(Entries(out.path()), QStringList({"joined.zip"}));
    EXPECT_TRUE(result.err.contains("nothing was joined")) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("joined.zip was not written")) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("joined.zip not written")) << result.out.toStdString();
    // The temporary folder is left empty even though the run failed.
    EXPECT_EQ(Entries(tmp.path()), QStringList());
}

namespace {
// A scratch folder that another user may change: owned by them, below a folder of theirs, or
// below a folder that everybody may write to. A sticky folder on the way (such as /tmp) ends
// the look upward.
enum class Owner { Ours, Nobody };
struct ScratchCase
{
    const char *name;
    Owner scratchOwner;  // the scratch folder (made empty beforehand)
    Owner parentOwner;   // the folder that holds it
    // Unix permission bits; 01777 is world-writable with the sticky bit, as on /tmp.
    unsigned parentMode; // its permission bits
    bool refused;
};

void PrintTo(const ScratchCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string ScratchCaseName(const ::testing::TestParamInfo<ScratchCase> &info)
{
    // The names are taken by position, so their order must match the order of the Values list
    // below.
    static const char *const names[] = {"ScratchOfAnother", "ParentOfAnother",
                                        "ParentWorldWritable", "StickyParent", "PrivateParent"};
    return names[info.index];
}

class ScratchOthersMayChange : public CommandTest, public ::testing::WithParamInterface<ScratchCase>
{
};
} // namespace

TEST_P(ScratchOthersMayChange, IsRefusedUntouched)
{
#ifdef _WIN32
    GTEST_SKIP() << "folders others may change by their Unix owner and mode: Windows has access "
                    "lists instead";
#endif
    const ScratchCase c = GetParam();
    // Cases that give a folder to another user run only as superuser. The mode-only cases run for
    // anyone.
    if ((c.scratchOwner == Owner::Nobody || c.parentOwner == Owner::Nobody) && !RunsAsSuperuser())
        GTEST_SKIP() << "giving a folder to another user needs the superuser";
    const QString a = in.file("a.zip");
    WriteArchive(a, {{"a.txt", "a"}});
    TempTree place;
    const QString parent = place.mkdir("parent");
    const QString scratch = place.mkdir("parent/scratch");
    if (c.scratchOwner == Owner::Nobody) {
        ASSERT_TRUE(GiveToUnprivilegedUser(scratch));
    }
    if (c.parentOwner == Owner::Nobody) {
        ASSERT_TRUE(GiveToUnprivilegedUser(parent));
    }
    ASSERT_TRUE(SetPermissionBits(parent, c.parentMode));
    // The tree is recorded first so a refused run can be shown to have made, removed or changed
    // nothing in it.
    const QMap<QString, QByteArray> before = Snapshot(place.path());

    const Result result = run({"-o", out.path(), "--scratch", scratch, a});
    if (c.refused) {
        EXPECT_EQ(result.exitCode, 2) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("refusing the scratch folder")) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("another user could change")) << result.err.toStdString();
        EXPECT_EQ(Snapshot(place.path()), before);
        EXPECT_EQ(Entries(out.path()), QStringList());
    } else {
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_EQ(ReadSoundArchive(out.file("joined.zip")),
                  (QMap<QString, QByteArray>{{"a.txt", "a"}}));
    }
    ASSERT_TRUE(SetPermissionBits(parent, 0700)); // so the tree can be removed
}

// A folder owned by another user, or one everyone can write to without the sticky bit, is refused.
// A sticky parent or a private 0700 parent is accepted.
INSTANTIATE_TEST_SUITE_P(
    Folders, ScratchOthersMayChange,
    ::testing::Values(
        ScratchCase{"the scratch folder is another user's", Owner::Nobody, Owner::Ours, 0755, true},
        ScratchCase{"the folder above is another user's", Owner::Ours, Owner::Nobody, 0755, true},
        ScratchCase{"the folder above is writable by all", Owner::Ours, Owner::Ours, 0777, true},
        ScratchCase{"a sticky folder above ends the look", Owner::Ours, Owner::Ours, 01777, false},
        ScratchCase{"a private folder of ours", Owner::Ours, Owner::Ours, 0700, false}),
    ScratchCaseName);

namespace {
class SupervisorKilled : public CommandTest
{
protected:
    // The 21 big archives are written once for the whole suite, so each run lasts long enough to
    // be killed in the phase under test.
    static void SetUpTestSuite()
    {
        big = new TempTree;
#ifndef _WIN32 // the test is skipped there
        bigArchives = WriteBigArchives(*big, 21);
#endif
    }
    static void TearDownTestSuite()
    {
        delete big;
        big = nullptr;
        bigArchives.clear();
    }

    // Files unpacked into the private scratch folder, or a temporary file of joined.zip.
    bool reached(Phase phase, const QByteArray &said) const
    {
        // Uses the command's output so far together with the temporary and output folders to tell
        // whether `phase` has begun.
        return Reached(phase, tmp.path(), QString(), out.path(), said);
    }

    static TempTree *big;
    static QStringList bigArchives;
};
TempTree *SupervisorKilled::big = nullptr;
QStringList SupervisorKilled::bigArchives;
} // namespace

TEST_F(SupervisorKilled, TheWorkerRemovesItsPrivateFolder)
{
#ifdef _WIN32
    GTEST_SKIP() << "a supervising process killed by SIGKILL: on Windows its worker is ended "
                    "with it and no clean-up starts; the next run removes what it left "
                    "(WhatAKilledRunLeftIsRemovedByTheNextRun)";
#endif
    // Each phase gets a fresh earlier joined.zip, which must survive the kill untouched.
    for (const Phase phase : {Phase::Unpacking, Phase::Writing}) {
        SCOPED_TRACE(phase == Phase::Unpacking ? "while unpacking" : "while writing");
        const QByteArray earlier = "an earlier joined archive";
        out.write("joined.zip", earlier);
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(BuiltApplicationFolder() + "/tolmarin-join",
                      QStringList({"-o", out.path()}) + bigArchives);
        ASSERT_TRUE(process.waitForStarted());
        QByteArray said;
        // Output is collected as it arrives, with a 2 ms poll for the process ending, until the
        // phase is reached or the run has finished.
        while (!reached(phase, said += process.readAllStandardOutput()) &&
               !process.waitForFinished(2)) {
        }
        // If the run had already finished, the phase was never observed, so killing it would test
        // nothing.
        ASSERT_EQ(process.state(), QProcess::Running) << "the run ended before that phase";
        // An abrupt kill leaves the supervisor no chance to clean up; the worker has to do it.
        ASSERT_TRUE(KillAbruptly(process.processId()));
        ASSERT_TRUE(process.waitForFinished(60000));

        QElapsedTimer waited;
        waited.start();
        // Clean-up is done by the worker after the supervisor is gone, so the test polls for up to
        // a minute until `tmp` is empty and `out` holds only joined.zip.
        while ((!Entries(tmp.path()).isEmpty() || Entries(out.path()).size() != 1) &&
               waited.elapsed() < 60000)
            QThread::msleep(50);
        EXPECT_EQ(Entries(tmp.path()), QStringList()) << "the private folder is gone";
        EXPECT_EQ(Entries(out.path()), QStringList({"joined.zip"}));
        // Whether the kill came while unpacking or while writing, the earlier archive is still
        // whole.
        EXPECT_EQ(ReadFile(out.file("joined.zip")), earlier);
    }
}
