// What a run cut short left in the scratch folder (the window was closed in the middle of
// it) is removed in the background when the window is loaded next, while the window works.
#include "app/form1.h"
#include "appcore/appfolder.h"
#include "appcore/pointercodes.h"
#include "archives.h"
#include "join/leftovers.h"
#include "join/scratch.h"
#include "platform/process.h"
#include "qtprinters.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <future>
#include <ostream>

namespace {
QStringList Entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Holds the clean-up before its first batch until released.
class Gate
{
public:
    Gate()
    {
        LeftoverCleanUp::setBatchHook([this] {
            if (!m_entered.exchange(true))
                m_opened.wait();
        });
    }
    ~Gate()
    {
        open();
        LeftoverCleanUp::setBatchHook({});
    }
    void open()
    {
        if (!m_isOpen.exchange(true))
            m_open.set_value();
    }

private:
    std::promise<void> m_open;
    std::shared_future<void> m_opened = m_open.get_future().share();
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_isOpen{false};
};

class LeftoversTest : public ::testing::Test
{
protected:
    void SetUp() override { CopyShippedFiles(app.path()); }

    // A scratch folder as a window closed in the middle of a run leaves it: thousands of
    // unpacked files, the mark, a folder that something else put there, and a link.
    void leaveScratchFolder(int files, bool marked)
    {
        QDir().mkpath(ScratchFolder());
        if (marked) {
            ASSERT_TRUE(MarkScratchFolder(ScratchFolder()));
        }
        const QByteArray content(100, 'x');
        for (int i = 0; i < files; ++i) {
            QFile f(ScratchFolder() + QStringLiteral("/unpacked-%1.txt").arg(i));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QDir().mkpath(ScratchFolder() + "/kept");
        outside.write("kept.txt", "not the program's");
        ASSERT_TRUE(QFile::link(outside.file("kept.txt"), ScratchFolder() + "/link.txt"));
    }

    // Serves the window until the clean-up has ended; false when it takes over a minute.
    bool waitForCleanUp()
    {
        QElapsedTimer timer;
        timer.start();
        while (form.isRemovingLeftovers() && timer.elapsed() < 60000)
            QTest::qWait(10);
        return !form.isRemovingLeftovers();
    }

    TempTree app, in, out, outside;
    AppFolderOverride useApp{app.path()};
    ScriptedDialogs dialogs;
    Form1 form{dialogs};
};

struct LeftoverCase
{
    const char *name;
    bool marked;        // the folder carries the program's mark
    bool otherCopyRuns; // another copy of the program holds the scratch folder's lock
    bool removed;
};
std::ostream &operator<<(std::ostream &os, const LeftoverCase &c)
{
    return os << c.name;
}

class LeftoverCaseTest : public LeftoversTest, public ::testing::WithParamInterface<LeftoverCase>
{};

TEST_P(LeftoverCaseTest, OnlyTheProgramsOwnIdleScratchFolderIsEmptied)
{
    const LeftoverCase &c = GetParam();
    leaveScratchFolder(3000, c.marked);
    QLockFile otherCopy(ScratchFolder() + ".lock");
    if (c.otherCopyRuns) {
        ASSERT_TRUE(otherCopy.tryLock(0));
    }
    form.Form_Load();
    ASSERT_TRUE(waitForCleanUp());

    const QStringList left = Entries(ScratchFolder());
    if (c.removed) {
        // Folders stay, as a run leaves them; a link goes, never what it points to.
        EXPECT_EQ(left, QStringList({".tolmarin-scratch", "kept"}));
    } else {
        EXPECT_EQ(left.size(), 3000 + 2 + (c.marked ? 1 : 0));
    }
    EXPECT_EQ(Entries(outside.path()), QStringList({"kept.txt"}));
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LeftoverCaseTest,
    ::testing::Values(LeftoverCase{"marked", true, false, true},
                      LeftoverCase{"not_marked", false, false, false},
                      LeftoverCase{"another_copy_joining", true, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LeftoversTest, AScratchArchiveThatARunWasWritingGoesToo)
{
    leaveScratchFolder(10, true);
    // The claim a run leaves while it packs, and its half-written scratch archive.
    ASSERT_TRUE(QDir().mkpath(InsideMark(ScratchFolder())));
    QFile claim(InsideMark(ScratchFolder()) + "/archive");
    ASSERT_TRUE(claim.open(QIODevice::WriteOnly));
    claim.close();
    QFile archive(ScratchArchive());
    ASSERT_TRUE(archive.open(QIODevice::WriteOnly));
    archive.write("PK half written");
    archive.close();
    // The writer's temporary files: one of a process that is gone goes; one of a process
    // that runs, and names of another shape, are not the clean-up's.
    qint64 gone = 0;
    for (qint64 pid = 4000000; pid > 1000 && !gone; --pid)
        if (!ProcessIsAlive(pid))
            gone = pid;
    ASSERT_NE(gone, 0);
    const QString stale = ScratchArchive() + QStringLiteral(".part%1-0").arg(gone);
    const QStringList others = {
        ScratchArchive() + QStringLiteral(".part%1-3").arg(CurrentProcessId()),
        ScratchArchive() + QStringLiteral(".part%1-").arg(gone),
        ScratchArchive() + QStringLiteral(".part%1-x").arg(gone),
        ScratchArchive() + QStringLiteral(".part-%1").arg(gone),
        ScratchArchive() + QStringLiteral(".partial"),
    };
    const QStringList written = QStringList(others) << stale;
    for (const QString &name : written) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
    }

    form.Form_Load();
    ASSERT_TRUE(waitForCleanUp());
    EXPECT_FALSE(QFile::exists(ScratchArchive()));
    EXPECT_FALSE(QFile::exists(stale));
    for (const QString &name : others)
        EXPECT_TRUE(QFile::exists(name)) << name.toStdString();
    EXPECT_FALSE(QFile::exists(InsideMark(ScratchFolder()) + "/archive"));
    EXPECT_EQ(Entries(ScratchFolder()), QStringList({".tolmarin-scratch", "kept"}));
}

TEST_F(LeftoversTest, TheWindowAnswersClicksWhileTheCleanUpRuns)
{
    leaveScratchFolder(3000, true);
    Gate gate;
    form.Form_Load();
    form.show();
    ASSERT_TRUE(form.isRemovingLeftovers());

    form.ListView1->addItemText(in.file("a.zip"));
    form.ListView1->addItemText(in.file("b.zip"));
    QTest::mouseClick(form.PushButton8, Qt::LeftButton); // "Clear List"
    EXPECT_EQ(form.ListView1->itemCount(), 0);
    EXPECT_TRUE(form.isRemovingLeftovers());
    EXPECT_EQ(form.MousePointer(), PointerDefault);
    EXPECT_GT(Entries(ScratchFolder()).size(), 3000);

    gate.open();
    ASSERT_TRUE(waitForCleanUp());
    EXPECT_EQ(Entries(ScratchFolder()), QStringList({".tolmarin-scratch", "kept"}));
}

TEST_F(LeftoversTest, AStartDuringTheCleanUpWaitsForItWithTheWindowServed)
{
    leaveScratchFolder(3000, true);
    const QString a = in.file("a.zip");
    WriteArchive(a, {{"a.txt", "a"}});
    Gate gate;
    form.Form_Load();
    form.Text1->setText(out.path());
    form.show();
    form.ListView1->addItemText(a);
    ASSERT_TRUE(form.isRemovingLeftovers());

    QString shownMeanwhile;
    int pointerMeanwhile = -1;
    QTimer::singleShot(200, &form, [&] {
        shownMeanwhile = form.ProgressBar1->text();
        pointerMeanwhile = form.MousePointer();
        gate.open();
    });
    QTest::mouseClick(form.PushButton2, Qt::LeftButton); // "Start Joining"

    EXPECT_EQ(shownMeanwhile, "Removing what the last run left...");
    EXPECT_EQ(pointerMeanwhile, PointerHourglass);
    EXPECT_EQ(dialogs.texts("notice"), QStringList({"Done."}));
    EXPECT_FALSE(form.isRemovingLeftovers());
    const QMap<QString, QByteArray> joined = ReadSoundArchive(out.path() + "/joined.zip");
    EXPECT_EQ(joined.value("a.txt"), "a");
    EXPECT_FALSE(joined.contains("unpacked-0.txt"));
    EXPECT_EQ(Entries(ScratchFolder()), QStringList({".tolmarin-scratch", "kept"}));
    EXPECT_EQ(form.ProgressBar1->text(), "Progress Bar");
    EXPECT_EQ(form.MousePointer(), PointerDefault);
}
} // namespace
