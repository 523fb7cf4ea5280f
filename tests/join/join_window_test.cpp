// The join run driven through the real window: archives in the list, a click on
// "Start Joining", and the joined archive read back with an independent reader.
#include "app/form1.h"
#include "appcore/appfolder.h"
#include "archives.h"
#include "join/joinrun.h"
#include "platform/testing/osfixtures.h"
#include "qtprinters.h"
#include "scripteddialogs.h"
#include "tempdir.h"
#include "writerreport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {
// Lists every entry of the folder, hidden and system ones included but not "." and "..", sorted by
// name, so a test can compare a folder's whole contents against an exact list.
QStringList Entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Each test gets three fresh temporary trees: app for the application folder, in for the archives
// to join and out for the output folder. The form's notices and errors go to the scripted dialogs,
// where the test can read them back.
class JoinWindowTest : public ::testing::Test
{
protected:
    // Runs before every test: the shipped files go into the temporary application folder before
    // the form loads, and the output folder is set in native form with a trailing separator.
    void SetUp() override
    {
        CopyShippedFiles(app.path());
        form.Form_Load();
        form.Text1->setText(Native(out.path() + "/"));
        // Connected only after Form_Load, so anything the bar does during loading stays out of
        // bar. The refusal test relies on this when it expects bar to be empty.
        connect();
    }

    void connect()
    {
        // Appends every (position, text) pair the bar reports, repeats included; textChanges()
        // later collapses the repeats.
        QObject::connect(
            form.ProgressBar1, &SuiteProgressBar::positionChanged,
            [this](double position, const QString &text) { bar << qMakePair(position, text); });
    }

    QString archive(const QString &name, const QList<ArchiveEntry> &entries)
    {
        // in.file gives a path inside the input tree, and WriteArchive creates the archive there
        // with the given entries.
        const QString path = in.file(name);
        WriteArchive(path, entries);
        return path;
    }

    // Items go into the list exactly as given, so the tests see paths in the same form the window
    // receives them.
    void add(const QStringList &paths)
    {
        // As the dialogs and drops give them: with the system's separators.
        for (const QString &p : paths)
            form.ListView1->addItemText(Native(p));
    }

    // The tests check their results right after this click returns, so the whole run, the closing
    // notice included, takes place inside the click's handling.
    void startJoining() { QTest::mouseClick(form.PushButton2, Qt::LeftButton); }
    // The run always writes to joined.zip in the output folder.
    QString joined() const { return out.path() + "/joined.zip"; }

    // The (position, text) pairs the bar showed, one per text change.
    QList<QPair<double, QString>> textChanges() const
    {
        // Keeps only the first pair of each run of equal texts. last starts at the idle text, so
        // that text counts only when it comes back after something else. For example, emissions
        // (33.3, "Processing: one.zip"), (33.3, "Processing: one.zip") and (0, "Progress Bar")
        // give two changes.
        QList<QPair<double, QString>> changes;
        QString last = QStringLiteral("Progress Bar");
        for (const auto &entry : bar) {
            if (entry.second != last)
                changes << entry;
            last = entry.second;
        }
        return changes;
    }

    // Order matters: useApp is built from app.path(), and form from dialogs, so each must be
    // declared after what it uses.
    TempTree app, in, out;
    AppFolderOverride useApp{app.path()};
    ScriptedDialogs dialogs;
    Form1 form{dialogs};
    QList<QPair<double, QString>> bar;
};
} // namespace

// The two archives are joined in list order. The later archive's deep/er/readme.txt replaces the
// earlier readme.txt, and every folder part of an entry's path is dropped, so docs/a.txt lands as
// a.txt.
TEST_F(JoinWindowTest, TheLaterArchiveWinsAndEveryFileLandsAtTheTop)
{
    const QString first = archive("first.zip", {{"readme.txt", "first readme"},
                                                {"docs/a.txt", "a from first"},
                                                {"only-first.bin", QByteArray(70000, '\x01')}});
    const QString second = archive(
        "second.zip", {{"deep/er/readme.txt", "second readme"}, {"b.txt", "b from second"}});
    add({first, second});
    startJoining();

    EXPECT_EQ(dialogs.texts("notice"), QStringList({"Done."}));
    EXPECT_TRUE(dialogs.texts("error").isEmpty());
    // An outside unzip tool checks the archive before the independent reader reads its contents.
    const UnzipTest test = TestWithUnzip(joined());
    ASSERT_EQ(test.exitCode, 0) << test.output.toStdString();
    const QMap<QString, QByteArray> files = ReadSoundArchive(joined());
    const QMap<QString, QByteArray> expected = {{"readme.txt", "second readme"},
                                                {"a.txt", "a from first"},
                                                {"only-first.bin", QByteArray(70000, '\x01')},
                                                {"b.txt", "b from second"}};
    EXPECT_EQ(files, expected);
    // When the run ends, the pointer and the joining flag are back to rest.
    EXPECT_EQ(form.MousePointer(), 0);
    EXPECT_FALSE(form.IsJoining);
    // The scratch folder is emptied at the end of the run, down to its mark, and the
    // scratch archive is gone.
    EXPECT_EQ(QDir(ScratchFolder())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList({".tolmarin-scratch"}));
    EXPECT_FALSE(QFile::exists(ScratchArchive()));
}

// With three archives, the bar shows one Processing text per archive, then the packing text, then
// the reset: five changes in all.
TEST_F(JoinWindowTest, TheBarCountsDownTheListAndIsResetAtTheEnd)
{
    QStringList paths;
    for (const char *name : {"one.zip", "two.zip", "three.zip"})
        paths << archive(name, {{QString(name) + ".txt", name}});
    add(paths);
    startJoining();

    const QList<QPair<double, QString>> changes = textChanges();
    ASSERT_EQ(changes.size(), 5);
    const QStringList names = {"one.zip", "two.zip", "three.zip"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Position i is (i + 1) / 3 of 100, giving 33.33…, 66.66… and 100. The tolerance allows
        // for floating-point rounding.
        EXPECT_NEAR(changes[i].first, (i + 1) * 100.0 / 3, 1e-9);
        EXPECT_EQ(changes[i].second, "Processing: " + names[i]);
    }
    EXPECT_EQ(changes[3].second, QStringLiteral("Packing: joined.zip"));
    EXPECT_EQ(changes[4], qMakePair(0.0, QStringLiteral("Progress Bar")));
    EXPECT_EQ(form.ProgressBar1->value(), 0);
    EXPECT_EQ(form.ProgressBar1->text(), "Progress Bar");
}

// A percent sign in an archive's name must reach the bar unchanged. The text is read from the
// widget itself, not from the signal's argument, so the check is on what is shown.
TEST_F(JoinWindowTest, NamesHoldingAPercentSignAreShownLiterally)
{
    add({archive("100% done.zip", {{"x.txt", "x"}})});
    QString seen;
    QObject::connect(form.ProgressBar1, &SuiteProgressBar::positionChanged,
                     [&](double, const QString &) {
                         // Only the Processing text is kept; later texts such as the packing text
                         // do not overwrite it.
                         if (form.ProgressBar1->text().startsWith("Processing"))
                             seen = form.ProgressBar1->text();
                     });
    startJoining();
    EXPECT_EQ(seen, "Processing: 100% done.zip");
}

// A zero-delay timer can fire only when the run lets the event loop turn. Inside it, the run is
// still in progress, and the second click must be ignored.
TEST_F(JoinWindowTest, ASecondClickDuringARunDoesNothing)
{
    add({archive("a.zip", {{"a.txt", "a"}}), archive("b.zip", {{"b.txt", "b"}})});
    int clicks = 0;
    // Clicked while the run yields to the event loop.
    QTimer::singleShot(0, [&] {
        ++clicks;
        // Confirms the timer fired during the run, not after it, so the second click really landed
        // mid-run.
        EXPECT_TRUE(form.IsJoining);
        startJoining();
    });
    startJoining();
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(dialogs.texts("notice"), QStringList({"Done."}));
    // A second run would have added more Processing texts, so exactly four changes shows the
    // second click started nothing.
    EXPECT_EQ(textChanges().size(), 4) << "one run: two archives, the packing and the reset";
}

// A large file to deflate keeps the packing busy long enough to watch it.
QList<ArchiveEntry> LargeEntry()
{
    // Appends numbered lines until the text reaches 96 MiB (96 << 20 bytes). The unsigned product
    // varies from line to line, so no two lines are alike.
    QByteArray text;
    for (int i = 0; text.size() < (96 << 20); ++i)
        text += QByteArray::number(i * 2654435761u) + " archive entry folder window\n";
    // The large entry is given through stored(); the small entry is there so the joined archive
    // holds two files.
    return {ArchiveEntry("large.txt", text).stored(), ArchiveEntry("small.txt", "small")};
}

// The first packing report arms a zero-delay timer. It can fire only when the event loop turns,
// and firedWhilePacking records whether the bar still showed the packing text at that moment.
TEST_F(JoinWindowTest, WhilePackingTheBarMovesAndTheWindowIsServed)
{
    add({archive("large.zip", LargeEntry())});
    QList<double> packing;   // positions shown while packing
    bool timerFired = false; // a timer set as the packing began
    bool firedWhilePacking = false;
    QObject::connect(form.ProgressBar1, &SuiteProgressBar::positionChanged,
                     [&](double position, const QString &text) {
                         if (text != "Packing: joined.zip")
                             return;
                         // The timer is armed once, on the first packing report only, and never
                         // again.
                         if (packing.isEmpty())
                             QTimer::singleShot(0, &form, [&] {
                                 timerFired = true;
                                 firedWhilePacking =
                                     form.ProgressBar1->text() == "Packing: joined.zip";
                             });
                         packing << position;
                     });
    startJoining();
    EXPECT_EQ(dialogs.texts("notice"), QStringList({"Done."}));
    EXPECT_TRUE(timerFired);
    EXPECT_TRUE(firedWhilePacking) << "the event loop was not served during the packing";
    // The reset reports position 0 while the packing text is still up, so it is dropped before the
    // order check.
    if (!packing.isEmpty() && packing.last() == 0)
        packing.removeLast(); // the reset at the end, before the text goes back
    // Needs at least three packing positions, in non-decreasing order, with at least one strictly
    // between 0 and 100, so the bar steps along instead of jumping from start to end.
    ASSERT_GE(packing.size(), 3);
    EXPECT_TRUE(std::is_sorted(packing.begin(), packing.end()));
    EXPECT_TRUE(std::any_of(packing.begin(), packing.end(), [](double p) {
        return p > 0 && p < 100;
    })) << "the bar follows the bytes written";
    EXPECT_EQ(form.ProgressBar1->text(), "Progress Bar");
    EXPECT_EQ(ReadSoundArchive(joined()).size(), 2);
}

// The first click has both an empty list and a missing output folder, and only "No files added."
// appears, so the list is checked first.
TEST_F(JoinWindowTest, AnEmptyListIsReportedBeforeABadFolder)
{
    form.Text1->setText(out.file("no/such/folder"));
    startJoining();
    EXPECT_EQ(dialogs.texts("notice"), QStringList({"No files added."}));

    dialogs.shown.clear();
    add({archive("a.zip", {{"a.txt", "a"}})});
    startJoining();
    EXPECT_EQ(dialogs.texts("notice"),
              QStringList({"Folder does not exist. Please select another folder."}));
    // An empty output field is refused with the same notice as a folder that does not exist.
    form.Text1->setText(QString());
    dialogs.shown.clear();
    startJoining();
    EXPECT_EQ(dialogs.texts("notice"),
              QStringList({"Folder does not exist. Please select another folder."}));

    // After the last clear, only that one notice was shown.
    EXPECT_EQ(dialogs.shown.size(), 1);
    // No refused click started a run, so bar stayed empty, and no joined.zip was written.
    EXPECT_TRUE(bar.isEmpty()) << "the refusals leave the bar alone";
    EXPECT_EQ(form.MousePointer(), 0);
    EXPECT_FALSE(form.IsJoining);
    EXPECT_FALSE(QFile::exists(joined()));
}

// Before the run, the scratch folder holds a nested folder with a file, a read-only loose file and
// a stale scratch archive.
TEST_F(JoinWindowTest, LeftoverFilesGoBeforeTheFirstArchiveWhileFoldersStay)
{
    QDir().mkpath(ScratchFolder() + "/kept/inner");
    QFile f(ScratchFolder() + "/kept/inner/deep.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("deep");
    f.close();
    QFile old(ScratchFolder() + "/old.txt");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    // The loose file is made read-only, and it must still be removed.
    QFile::setPermissions(old.fileName(), QFile::ReadOwner);
    QFile stale(ScratchArchive());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("stale");
    stale.close();

    add({archive("a.zip", {{"a.txt", "a"}})});
    bool oldGoneAtFirstArchive = false;
    // The check runs when the first archive's Processing text is reported, proving old.txt was
    // removed before the first archive was unpacked.
    QObject::connect(form.ProgressBar1, &SuiteProgressBar::positionChanged,
                     [&](double, const QString &text) {
                         if (text == "Processing: a.zip")
                             oldGoneAtFirstArchive = !QFile::exists(ScratchFolder() + "/old.txt");
                     });
    startJoining();
    EXPECT_TRUE(oldGoneAtFirstArchive);
    const QMap<QString, QByteArray> files = ReadSoundArchive(joined());
    EXPECT_EQ(files.value("a.txt"), "a");
    // Files inside folders left in the scratch folder keep their relative path in the joined
    // archive, while entries taken from archives lose their folders.
    EXPECT_EQ(files.value("kept/inner/deep.txt"), "deep");
    EXPECT_FALSE(files.contains("old.txt"));
}

// Four kinds of unusable input sit next to one good archive: a path with no file behind it, an
// empty file, a text file named .zip, and an archive with one byte flipped.
TEST_F(JoinWindowTest, ArchivesThatCouldNotBeUnpackedAreNamedInTheClosingNotice)
{
    const QString good = archive("good.zip", {{"good.txt", "good"}});
    const QString missing = in.file("missing.zip");
    const QString empty = in.write("empty.zip");
    const QString notZip = in.write("notes.zip", "just some text");
    QByteArray corruptBytes;
    {
        const QString path = archive("corrupt.zip", {{"c.txt", QByteArray(5000, 'c')}});
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        corruptBytes = file.readAll();
    }
    corruptBytes[60] = char(corruptBytes[60] ^ 0x5a); // inside the compressed data
    const QString corrupt = in.write("corrupt.zip", corruptBytes);
    add({good, missing, empty, notZip, corrupt});
    startJoining();

    const QStringList notices = dialogs.texts("notice");
    ASSERT_EQ(notices.size(), 1);
    // The closing notice begins with "Done." and a blank line, then names each failed archive by
    // its native path followed by ": " and a reason.
    EXPECT_TRUE(notices[0].startsWith("Done.\r\n\r\n")) << notices[0].toStdString();
    for (const QString &path : {missing, empty, notZip, corrupt})
        EXPECT_TRUE(notices[0].contains(Native(path) + ": ")) << path.toStdString();
    EXPECT_FALSE(notices[0].contains(Native(good))) << notices[0].toStdString();
    const QMap<QString, QByteArray> files = ReadSoundArchive(joined());
    // Only the good archive's entry is joined.
    EXPECT_EQ(files, (QMap<QString, QByteArray>{{"good.txt", "good"}}));
}

// The entries behind a break in the central directory are counted in the closing notice;
// those before it are joined. Archives without entries are joined without a word.
TEST_F(JoinWindowTest, LostEntriesAreCountedInTheClosingNoticeEmptyArchivesJoin)
{
    // BreakCentralChain(…, 2) keeps two of the four central-directory records reachable. The
    // notice must report 2 of 4 entries, with 2 lost, and the first two entries must still be
    // joined.
    const QString whole =
        archive("whole.zip",
                {{"a.txt", "first"}, {"b.txt", "second"}, {"c.txt", "third"}, {"d.txt", "fourth"}});
    QFile file(whole);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString damaged = in.write("damaged.zip", BreakCentralChain(file.readAll(), 2));
    const QString empty = in.file("empty.zip");
    // Empty archives are made two ways: the shipped blank.zip from the application folder, and one
    // written with no entries. Neither may appear in the notice.
    WriteArchiveWithZipfile(empty, {});
    add({app.path() + "/blank.zip", empty, damaged});
    startJoining();

    const QStringList notices = dialogs.texts("notice");
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].startsWith("Done.\r\n\r\nNot joined in full:\r\n" + Native(damaged) +
                                      ": damaged archive ("))
        << notices[0].toStdString();
    EXPECT_TRUE(
        notices[0].contains("after 2 of the 4 entries its end record promises; 2 entries are lost"))
        << notices[0].toStdString();
    EXPECT_FALSE(notices[0].contains("blank.zip")) << notices[0].toStdString();
    EXPECT_FALSE(notices[0].contains(empty)) << notices[0].toStdString();
    EXPECT_EQ(ReadSoundArchive(joined()),
              (QMap<QString, QByteArray>{{"a.txt", "first"}, {"b.txt", "second"}}));
}

// A held lock file next to the scratch folder stands for another copy of the program joining.
// tryLock(0) takes it at once or fails the test.
TEST_F(JoinWindowTest, AnotherCopyJoiningInTheScratchFolderIsLeftAlone)
{
    QDir().mkpath(ScratchFolder());
    QFile left(ScratchFolder() + "/theirs.txt");
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.close();
    QLockFile theirs(ScratchFolder() + ".lock");
    ASSERT_TRUE(theirs.tryLock(0));

    add({archive("a.zip", {{"a.txt", "a"}})});
    startJoining();
    // The run is refused with one notice. The other copy's file stays, nothing is unpacked,
    // nothing is written, and the form is back to rest.
    ASSERT_EQ(dialogs.texts("notice").size(), 1);
    EXPECT_TRUE(dialogs.texts("notice")[0].startsWith("Another copy of Tolmarin"));
    EXPECT_TRUE(QFile::exists(ScratchFolder() + "/theirs.txt"));
    EXPECT_FALSE(QFile::exists(ScratchFolder() + "/a.txt"));
    EXPECT_FALSE(QFile::exists(joined()));
    EXPECT_FALSE(form.IsJoining);
    EXPECT_EQ(form.MousePointer(), 0);

    // Once the lock is released, the same form joins normally.
    theirs.unlock();
    dialogs.shown.clear();
    startJoining();
    EXPECT_EQ(dialogs.texts("notice"), QStringList({"Done."}));
}

TEST_F(JoinWindowTest, AnExistingJoinedArchiveIsReplaced)
{
    QFile earlier(joined());
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier file");
    earlier.close();
    add({archive("a.zip", {{"a.txt", "new"}})});
    // The output folder without a trailing separator must still produce out/joined.zip, replacing
    // the earlier file.
    form.Text1->setText(out.path()); // without a trailing separator
    startJoining();
    EXPECT_EQ(ReadSoundArchive(joined()), (QMap<QString, QByteArray>{{"a.txt", "new"}}));
}

using JoinWindowDeathTest = JoinWindowTest;

// The "threadsafe" death-test style runs the block in a freshly started copy of the test program.
// Closing the window while a.zip is processed must end that child with code 0 before the click
// returns. Reaching the exit(3) line means the run went on instead. The empty pattern accepts any
// output on stderr.
TEST_F(JoinWindowDeathTest, ClosingTheWindowDuringARunEndsTheProgramAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    add({archive("a.zip", {{"a.txt", "a"}}), archive("b.zip", {{"b.txt", "b"}})});
    EXPECT_EXIT(
        {
            QObject::connect(form.ProgressBar1, &SuiteProgressBar::positionChanged,
                             [&](double, const QString &text) {
                                 if (text == "Processing: a.zip")
                                     QTimer::singleShot(0, &form, [&] { form.close(); });
                             });
            form.show();
            startJoining();
            // Only reached if the run went on behind the closed window.
            fprintf(stderr, "run finished: %s\n", qPrintable(dialogs.texts("notice").join("|")));
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The child is ended during packing. The parent then reads joined.zip and expects the earlier
// bytes unchanged, so an interrupted packing does not replace the earlier archive.
TEST_F(JoinWindowDeathTest, ClosingTheWindowWhilePackingEndsTheProgramAndKeepsTheEarlierArchive)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray earlier = "the joined archive of an earlier run";
    {
        QFile file(joined());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }
    add({archive("large.zip", LargeEntry())});
    EXPECT_EXIT(
        {
            QObject::connect(form.ProgressBar1, &SuiteProgressBar::positionChanged,
                             [&](double, const QString &text) {
                                 if (text == "Packing: joined.zip")
                                     QTimer::singleShot(0, &form, [&] { form.close(); });
                             });
            form.show();
            startJoining();
            fprintf(stderr, "packing finished: %s\n",
                    qPrintable(dialogs.texts("notice").join("|")));
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    QFile file(joined());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), earlier);
}

// One archive of one entry of 60 MB, made at build time. Decoding it takes seconds.
constexpr qint64 LargeEntrySize = 60233000;
QString LargeEntryArchive(const char *name)
{
    // LARGE_ENTRIES must be defined at build time as the folder holding the prepared archives.
    return QStringLiteral(LARGE_ENTRIES "/") + QLatin1String(name);
}

// Runs `during` whenever the event loop turns while the bar names `text`, with the time since
// the bar began to show it or since the last turn, and once more when it shows something else.
class GapWatch
{
public:
    // Timing starts with the first report showing the watched text. While it is shown, every 10 ms
    // tick the event loop delivers counts a turn, and the time since the last turn is folded into
    // the longest gap. A report of any other text closes the watch with one last turn. For
    // example, reports at 0 ms, ticks at 10 and 20 ms, then the loop blocked until 420 ms, give a
    // longest gap of 400 ms.
    GapWatch(Form1 &form, const QString &text) : m_text(text)
    {
        QObject::connect(form.ProgressBar1, &SuiteProgressBar::positionChanged,
                         [this](double, const QString &shown) {
                             if (shown == m_text && !m_since.isValid())
                                 m_since.start();
                             else if (shown != m_text && m_since.isValid())
                                 turn(), m_since.invalidate();
                         });
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            if (m_since.isValid())
                turn();
        });
        // The ticker is a timer on the calling thread, so it fires only when that thread's event
        // loop turns.
        m_ticker.start(10);
    }
    qint64 longest() const { return m_longest; }
    int turns() const { return m_turns; }

private:
    void turn()
    {
        // restart() returns the time since the previous start or restart and starts counting again
        // from now.
        m_longest = qMax(m_longest, m_since.restart());
        ++m_turns;
    }

    QString m_text;
    QTimer m_ticker;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
    int m_turns = 0;
};

// The parameter is the file name of one of the prepared large archives.
class LargeEntryTest : public JoinWindowTest, public ::testing::WithParamInterface<const char *>
{};

TEST_P(LargeEntryTest, TheWindowIsServedWhileOneLargeEntryIsUnpacked)
{
    const QString archive = in.file("big.zip");
    ASSERT_TRUE(QFile::copy(LargeEntryArchive(GetParam()), archive));
    add({archive});
    form.show();
    // The watch is built before the click, so it catches the first Processing report.
    GapWatch watch(form, "Processing: big.zip");
    QElapsedTimer took;
    took.start();
    startJoining();
    const qint64 tookMs = took.elapsed();
    EXPECT_EQ(dialogs.texts("notice"), QStringList({"Done."}));
    // At least two turns means the loop ran while the entry was being unpacked, not only when the
    // text changed.
    EXPECT_GE(watch.turns(), 2);
    // Hover, repaint and a close all wait for the next turn of the event loop.
    // A busy machine may hold the thread back for a moment: the gap is bounded by a tenth of
    // the join too, so the loop must still turn all through the entry.
    EXPECT_LE(watch.longest(), std::max<qint64>(250, tookMs / 10))
        << "ms without the event loop while the entry was unpacked, in a join of " << tookMs
        << " ms";
    const UnzipTest test = TestWithUnzip(joined());
    EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
    EXPECT_TRUE(test.output.contains("big.txt")) << test.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Methods, LargeEntryTest,
                         ::testing::Values("big_bzip2.zip", "big_deflated.zip"),
                         [](const auto &info) {
                             // Names each instance by the text before the first dot, giving
                             // big_bzip2 and big_deflated.
                             return QString(info.param).section('.', 0, 0).toStdString();
                         });

// Runs `check` when the window is about to be closed, before its own handler.
class CloseWatch : public QObject
{
public:
    // Installed as an event filter on the form, it sees the Close event first. It returns false,
    // so the form still receives the event.
    explicit CloseWatch(std::function<void()> check) : m_check(std::move(check)) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            m_check();
        return false;
    }

private:
    std::function<void()> m_check;
};

// The close must arrive while big.txt is still only partly unpacked. If the close comes after
// unpacking finished, or the bar no longer shows the entry, the child exits with code 5 and the
// test fails with that code, not with a false pass.
TEST_F(JoinWindowDeathTest, ClosingTheWindowInTheMiddleOfALargeEntryEndsTheProgramAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString archive = in.file("big.zip");
    ASSERT_TRUE(QFile::copy(LargeEntryArchive("big_bzip2.zip"), archive));
    add({archive});
    EXPECT_EXIT(
        {
            const QString unpacked = ScratchFolder() + "/big.txt";
            CloseWatch midEntry([&] {
                // The scratch copy of the entry must be smaller than its full size at the moment
                // of the close.
                if (form.ProgressBar1->text() != "Processing: big.zip" ||
                    QFileInfo(unpacked).size() >= LargeEntrySize) {
                    fprintf(stderr, "closed after the entry was unpacked\n");
                    // _Exit ends the process at once, running no destructors and no exit handlers.
                    std::_Exit(5);
                }
            });
            form.installEventFilter(&midEntry);
            bool asked = false;
            QObject::connect(form.ProgressBar1, &SuiteProgressBar::positionChanged,
                             [&](double, const QString &text) {
                                 if (text != "Processing: big.zip" || asked)
                                     return;
                                 // asked makes sure only one closing thread is started, even if
                                 // the text is reported again.
                                 asked = true;
                                 // The user closes the window 300 ms into the entry.
                                 std::thread([&form = form] {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                     QMetaObject::invokeMethod(&form, "close",
                                                               Qt::QueuedConnection);
                                     std::this_thread::sleep_for(std::chrono::seconds(1));
                                     fprintf(stderr, "still running a second after the close\n");
                                     std::_Exit(4);
                                 }).detach();
                             });
            form.show();
            startJoining();
            fprintf(stderr, "run finished: %s\n", qPrintable(dialogs.texts("notice").join("|")));
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same three archives, in the same order, are joined by the window and by the tolmarin-join
// command given -o and the output folder. Both joined archives must hold the same contents.
TEST_F(JoinWindowTest, TheJoinCommandGivesTheSameArchiveAsTheWindow)
{
    const QStringList archives = {
        archive("one.zip", {{"readme.txt", "one"}, {"x/data.bin", QByteArray(100000, 'x')}}),
        archive("two.zip", {{"y/readme.txt", "two"}, {"two.txt", "2"}}),
        archive("three.zip", {{"data.bin", "short"}, {"z/three.txt", "3"}}),
    };
    add(archives);
    startJoining();
    ASSERT_EQ(dialogs.texts("notice"), QStringList({"Done."}));

    TempTree commandOut;
    QProcess command;
    command.start(BuiltApplicationFolder() + "/tolmarin-join",
                  QStringList({"-o", commandOut.path()}) + archives);
    // The command gets up to 120000 ms, two minutes, to finish.
    ASSERT_TRUE(command.waitForFinished(120000));
    EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();

    const QMap<QString, QByteArray> fromWindow = ReadSoundArchive(joined());
    // Later archives win here as well: readme.txt comes from two.zip and data.bin from three.zip.
    EXPECT_EQ(fromWindow.value("readme.txt"), "two");
    EXPECT_EQ(fromWindow.value("data.bin"), "short");
    EXPECT_EQ(ReadSoundArchive(commandOut.path() + "/joined.zip"), fromWindow);
}

// Links, pipes and the like that a run cut short (or an older version) left in the scratch
// folder are removed, never followed, and the join goes through.
TEST_F(JoinWindowTest, LinksAndPipesLeftInTheScratchFolderAreRemovedNotFollowed)
{
    // Skips where the system cannot make links or named pipes.
    SKIP_WITHOUT_LINKS_AND_FIFOS();
    TempTree outside;
    const QString keep = outside.write("keep.txt", "keep me");
    outside.write("folder/inner.txt", "keep me too");
    // The folder has no mark file, and after the run it holds only the mark, so the run adds the
    // mark itself.
    QDir().mkpath(ScratchFolder()); // as an older version left it: no mark
    // Each leftover pairs a name in the scratch folder with the call that creates it: a link to a
    // missing target, a link to a file, a link to a folder and a named pipe.
    struct Leftover
    {
        const char *name;
        std::function<bool(const QString &path)> make;
    } leftovers[] = {
        {"dangling.txt", [&](const QString &p) { return QFile::link(outside.file("gone"), p); }},
        {"to-file.txt", [&](const QString &p) { return QFile::link(keep, p); }},
        {"to-folder", [&](const QString &p) { return QFile::link(outside.file("folder"), p); }},
        {"pipe", [](const QString &p) { return MakeNamedPipe(p, 0600); }},
    };
    for (const Leftover &leftover : leftovers)
        ASSERT_TRUE(leftover.make(ScratchFolder() + "/" + leftover.name)) << leftover.name;

    add({archive("a.zip", {{"a.txt", "a"}})});
    startJoining();
    EXPECT_EQ(dialogs.texts("notice"), QStringList({"Done."}));
    EXPECT_TRUE(dialogs.texts("error").isEmpty()) << dialogs.texts("error").join("|").toStdString();
    EXPECT_EQ(ReadSoundArchive(joined()), (QMap<QString, QByteArray>{{"a.txt", "a"}}));
    // Only the links are removed. Their targets, and the folder with its file, stay untouched
    // outside the scratch folder.
    EXPECT_EQ(Entries(ScratchFolder()), QStringList({".tolmarin-scratch"}));
    EXPECT_EQ(Entries(outside.path()), QStringList({"folder", "keep.txt"}));
    EXPECT_EQ(Entries(outside.file("folder")), QStringList({"inner.txt"}));
}

// Checks the notice text alone, with no window. Parts are separated by a blank line and lines by
// "\r\n". "Done." always comes first, then the failed archives, then what was left out. A run that
// wrote nothing adds one sentence saying so.
TEST(ClosingNotice, DoneComesFirstThenWhatWasNotJoinedAndWhatWasLeftOut)
{
    struct Case
    {
        const char *name;
        bool written;
        QStringList problems;
        QStringList leftOut;
        QString text;
    } cases[] = {
        {"all well", true, {}, {}, "Done."},
        {"not written", false, {}, {}, "Done.\r\n\r\nThe joined archive was not written."},
        {"archives not joined",
         true,
         {"/in/a.zip: the file does not exist"},
         {},
         "Done.\r\n\r\nNot joined in full:\r\n/in/a.zip: the file does not exist"},
        {"left out",
         true,
         {},
         {"/s/kept/pipe", "/s/kept/link"},
         "Done.\r\n\r\nLeft out of joined.zip (neither files nor folders):\r\n/s/kept/pipe"
         "\r\n/s/kept/link"},
        {"both",
         true,
         {"/in/a.zip: it is not a zip archive"},
         {"/s/kept/pipe"},
         "Done.\r\n\r\nNot joined in full:\r\n/in/a.zip: it is not a zip archive\r\n\r\n"
         "Left out of joined.zip (neither files nor folders):\r\n/s/kept/pipe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only written, problems and pack.leftOut are set; everything else in the outcome keeps
        // its default value.
        JoinOutcome outcome;
        outcome.written = c.written;
        outcome.problems = c.problems;
        outcome.pack.leftOut = c.leftOut;
        EXPECT_EQ(ClosingNoticeText(outcome), c.text);
    }
}

// What is neither a file nor a folder inside a folder of the scratch folder cannot go into
// an archive; the closing notice names it.
TEST_F(JoinWindowTest, TheClosingNoticeNamesWhatWasLeftOut)
{
    // Skipped until WriterListsLeftOut() reports that the writer lists what it leaves out.
    if (!WriterListsLeftOut())
        GTEST_SKIP() << "the writer lists what it leaves out once its rewrite lands";
    QDir().mkpath(ScratchFolder() + "/kept");
    const QString pipe = ScratchFolder() + "/kept/pipe";
    // A named pipe inside a folder of the scratch folder is neither a file nor a folder. It must
    // be listed in the notice, and a.txt must still be joined.
    ASSERT_TRUE(MakeNamedPipe(pipe, 0600));
    const QString missing = in.file("missing.zip");
    add({archive("a.zip", {{"a.txt", "a"}}), missing});
    startJoining();
    const QStringList notices = dialogs.texts("notice");
    ASSERT_EQ(notices.size(), 1);
    // Failed archives come before the left-out section.
    EXPECT_TRUE(notices[0].startsWith("Done.\r\n\r\nNot joined in full:\r\n" + Native(missing) + ": "))
        << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains("Left out of joined.zip (neither files nor folders):\r\n"))
        << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains("pipe")) << notices[0].toStdString();
    EXPECT_EQ(ReadSoundArchive(joined()).value("a.txt"), "a");
}

// The scratch folder is emptied at the end of every run, so a joined.zip written into it
// would be deleted right after "Done.": such an output folder is refused before anything is
// touched.
TEST_F(JoinWindowTest, AnOutputFolderInTheScratchFolderIsRefusedAndNothingTouched)
{
    // Tried twice: with the scratch folder itself and with a folder inside it as the output. Each
    // time the click is refused before anything is removed, unpacked or written.
    add({archive("a.zip", {{"a.txt", "a"}})});
    for (const QString &inner : {QString(), QStringLiteral("/inner")}) {
        SCOPED_TRACE(inner.isEmpty() ? "the scratch folder itself" : "a folder inside it");
        dialogs.shown.clear();
        const QString output = ScratchFolder() + inner;
        ASSERT_TRUE(QDir().mkpath(output));
        const QByteArray earlier = "an earlier joined archive";
        QFile file(output + "/joined.zip");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(earlier);
        file.close();
        // left.txt would be removed if the scratch folder had been emptied, and a.txt would appear
        // if anything had been unpacked.
        QFile left(ScratchFolder() + "/left.txt");
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.close();
        form.Text1->setText(output + "/");
        startJoining();

        ASSERT_EQ(dialogs.texts("notice").size(), 1);
        EXPECT_TRUE(dialogs.texts("notice")[0].startsWith("The output folder " + output))
            << dialogs.texts("notice")[0].toStdString();
        EXPECT_TRUE(dialogs.texts("error").isEmpty());
        QFile again(output + "/joined.zip");
        ASSERT_TRUE(again.open(QIODevice::ReadOnly));
        EXPECT_EQ(again.readAll(), earlier);
        EXPECT_TRUE(QFile::exists(ScratchFolder() + "/left.txt")) << "nothing was emptied";
        EXPECT_FALSE(QFile::exists(ScratchFolder() + "/a.txt")) << "nothing was unpacked";
        EXPECT_FALSE(form.IsJoining);
        EXPECT_EQ(form.MousePointer(), 0);
    }
}

// One archive does not exist and the other is plain text. With nothing joined, the notice says
// joined.zip was not written, and the earlier file keeps its bytes.
TEST_F(JoinWindowTest, WhenNoArchiveCanBeUnpackedTheEarlierJoinedArchiveStays)
{
    const QByteArray earlier = "an earlier joined archive";
    QFile file(joined());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(earlier);
    file.close();
    const QString notZip = in.write("notes.zip", "just some text");
    add({in.file("typo.zip"), notZip});
    startJoining();

    ASSERT_EQ(dialogs.texts("notice").size(), 1);
    const QString notice = dialogs.texts("notice")[0];
    EXPECT_TRUE(notice.startsWith("Nothing was joined")) << notice.toStdString();
    EXPECT_TRUE(notice.contains("joined.zip was not written")) << notice.toStdString();
    EXPECT_TRUE(notice.contains(Native(notZip) + ": ")) << notice.toStdString();
    QFile again(joined());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), earlier);
    // The output folder holds only the earlier joined.zip, with no other file from the run.
    EXPECT_EQ(Entries(out.path()), QStringList({"joined.zip"}));
    EXPECT_EQ(form.ProgressBar1->text(), "Progress Bar");
}

namespace {
// What the bar showed each time it was painted, and whether the archive's file had been
// unpacked by then.
class PaintedText : public QObject
{
public:
    // Filters the bar's events, recording the bar's text at each paint together with whether the
    // watched file already exists.
    PaintedText(SuiteProgressBar *bar, QString watched) : m_bar(bar), m_watched(std::move(watched))
    {
        bar->installEventFilter(this);
    }
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (object == m_bar && event->type() == QEvent::Paint)
            painted << qMakePair(m_bar->text(), QFile::exists(m_watched));
        // Returning false lets the paint go through.
        return false;
    }
    QList<QPair<QString, bool>> painted;

private:
    SuiteProgressBar *m_bar;
    QString m_watched;
};
} // namespace

TEST_F(JoinWindowTest, TheNameOfTheArchiveBeingUnpackedIsOnScreenWhileItIsUnpacked)
{
    // The window must be exposed, or no paint events would come.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QString small = archive("a_small.zip", {{"a.txt", "a"}});
    const QString large = archive("b_long.zip", LargeEntry());
    add({small, large});
    // The watched file is the large entry's name in the scratch folder. It exists only once the
    // second archive has begun to unpack.
    PaintedText watch(form.ProgressBar1, ScratchFolder() + "/" + LargeEntry()[0].name);
    startJoining();

    EXPECT_EQ(dialogs.texts("notice"), QStringList({"Done."}));
    const auto first = std::find_if(watch.painted.begin(), watch.painted.end(), [](const auto &p) {
        return p.first == "Processing: b_long.zip";
    });
    ASSERT_NE(first, watch.painted.end()) << "the second archive's name was never painted";
    // The first paint showing the second archive's name must come before its large file appears,
    // so the name is on screen during the unpacking, not only after it.
    EXPECT_FALSE(first->second) << "its name was painted only after it had been unpacked";
}
