// What the unzip library says about an archive is kept within bounds: the first lines, the
// lines about the archive as a whole, and a count of the rest; every line still reaches the
// host as it comes, so none of the entries it names is lost to the user.
#include "archives.h"
#include "join/joinrun.h"
#include "join/librarymessages.h"
#include "platform/testing/osfixtures.h"
#include "qtprinters.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {
// Used both as the archive that LibraryMessages is made for and as the prefix of every line
// counted as being about the archive as a whole.
const QString Archive = QStringLiteral("/in/a.zip");

// Lines fed in order: `entryLines` about entries, then `archiveLines` about the archive.
struct BoundCase
{
    const char *what;
    int entryLines;
    int archiveLines;
    // A count out of entryLines; the cases set it to either entryLines or
    // LibraryMessages::KeptLines.
    int keptEntryLines;   // of the entry lines, the first this many are kept
    int keptArchiveLines; // of the archive lines, the first this many are kept
};

std::ostream &operator<<(std::ostream &out, const BoundCase &c)
{
    return out << c.what;
}

class LibraryMessagesBound : public ::testing::TestWithParam<BoundCase>
{};

// Builds the expected list in feed order: the kept entry lines, then the kept archive lines, then
// one closing line counting everything else. With 5000 entry lines and 2 archive lines, that is
// KeptLines entry lines, both archive lines, and "and N more lines", where N = 5002 - KeptLines -
// 2.
TEST_P(LibraryMessagesBound, KeepsTheFirstLinesAndTheArchiveLinesAndCountsTheRest)
{
    const BoundCase &c = GetParam();
    const int limit = LibraryMessages::KeptLines;
    LibraryMessages messages(Archive);
    for (int k = 0; k < c.entryLines; ++k)
        messages.add(QStringLiteral("e%1.txt: damaged data").arg(k));
    for (int k = 0; k < c.archiveLines; ++k)
        messages.add(Archive + QStringLiteral(": problem %1").arg(k));

    QStringList expected;
    for (int k = 0; k < c.keptEntryLines; ++k)
        expected << QStringLiteral("e%1.txt: damaged data").arg(k);
    for (int k = 0; k < c.keptArchiveLines; ++k)
        expected << Archive + QStringLiteral(": problem %1").arg(k);
    // Computed in qint64 so that it is compared directly with count() and leftOut().
    const qint64 total = qint64(c.entryLines) + c.archiveLines;
    const qint64 leftOut = total - expected.size();
    // The closing line is added only when something was left out, so "nothing said", "a few lines"
    // and "exactly the limit" expect no closing line.
    if (leftOut > 0)
        expected << QStringLiteral("and %1 more lines from the unzip library").arg(leftOut);

    EXPECT_EQ(messages.count(), total);
    EXPECT_EQ(messages.leftOut(), leftOut);
    EXPECT_EQ(messages.kept(), expected);
    // Holds for every case: at most KeptLines first lines, plus KeptArchiveLines lines about the
    // archive, plus the one closing line.
    EXPECT_LE(messages.kept().size(), limit + LibraryMessages::KeptArchiveLines + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryMessagesBound,
    ::testing::Values(
        BoundCase{"nothing said", 0, 0, 0, 0},
        BoundCase{"a few lines, all kept", 3, 1, 3, 1},
        BoundCase{"exactly the limit", LibraryMessages::KeptLines, 0, LibraryMessages::KeptLines,
                  0},
        BoundCase{"one past the limit", LibraryMessages::KeptLines + 1, 0,
                  LibraryMessages::KeptLines, 0},
        BoundCase{"many entries, then the archive's words", 5000, 2, LibraryMessages::KeptLines,
                  2},
        BoundCase{"the archive's words past the limit are bounded too", 5000, 50,
                  LibraryMessages::KeptLines, LibraryMessages::KeptArchiveLines},
        BoundCase{"the archive's words within the first lines", 0, 30, 0, 30}));

// An archive line that arrives first takes the first kept place. 1001 lines arrive and 901 are
// counted as left out, so 100 lines are kept, the archive line among them, before the closing
// line.
TEST(LibraryMessagesBound, TheArchiveLineBeforeTheEntriesIsKeptFirst)
{
    LibraryMessages messages(Archive);
    messages.add(Archive + QStringLiteral(": damaged archive (the directory breaks off)"));
    for (int k = 0; k < 1000; ++k)
        messages.add(QStringLiteral("e%1.txt: damaged data").arg(k));
    const QStringList kept = messages.kept();
    ASSERT_EQ(kept.size(), LibraryMessages::KeptLines + 1);
    EXPECT_EQ(kept.first(), Archive + QStringLiteral(": damaged archive (the directory breaks off)"));
    EXPECT_EQ(kept.last(), QStringLiteral("and 901 more lines from the unzip library"));
}

// A host that keeps what it is told.
class TellingHost : public JoinHost
{
public:
    TellingHost(QStringList archives, QString output)
        : m_archives(std::move(archives)), m_output(std::move(output))
    {}
    int itemCount() const override { return int(m_archives.size()); }
    // Rows start at 1, so row 1 is the first archive in the list.
    QString itemText(int row) const override { return m_archives.at(row - 1); }
    QString outputFolder() const override { return m_output; }
    int archiveWaitSeconds() const override { return 0; }
    // Called for each line as the library gives it. The archive must be the one for that row, and
    // every line is kept in `streamed`, with no bound.
    void libraryMessage(int row, const QString &archive, const QString &line) override
    {
        EXPECT_EQ(archive, m_archives.at(row - 1));
        streamed[row] << line;
    }
    // Keeps the problem and the bounded list the run hands over at the end of each archive, so
    // they can be compared with what was streamed.
    void archiveDone(int row, const QString &, const QString &problem,
                     const QStringList &messages) override
    {
        problems[row] = problem;
        done[row] = messages;
    }
    QMap<int, QStringList> streamed;
    QMap<int, QStringList> done;
    QMap<int, QString> problems;

private:
    QStringList m_archives;
    QString m_output;
};

class LibraryMessagesRun : public ::testing::Test
{
protected:
    void SetUp() override { CopyShippedFiles(app.path()); }

    TempTree app, in, out, work;
    AppFolderOverride useApp{app.path()};
    ScriptedDialogs dialogs;
};
} // namespace

// An archive whose entries all lost their local headers: each one is named to the host as it
// comes, while what archiveDone is given stays within the bound.
TEST_F(LibraryMessagesRun, EveryLostEntryReachesTheHostAndTheKeptLinesAreBounded)
{
    // 150 past the limit, so `done` should end with "and 150 more lines" while `streamed` holds
    // every line.
    const int lost = LibraryMessages::KeptLines + 150;
    QList<ArchiveEntry> entries;
    for (int k = 0; k < lost; ++k)
        entries << ArchiveEntry(QStringLiteral("lost%1.txt").arg(k, 3, 10, QLatin1Char('0')),
                                "x")
                       .stored();
    const QString damaged = in.file("damaged.zip");
    WriteArchive(damaged, entries);
    {
        QFile file(damaged);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        // Every local header's signature broken: the directory still names each entry.
        int broken = 0;
        // Changes the third byte of each local header signature and counts how many it changed;
        // the search resumes 4 bytes on, past the signature just found.
        for (qsizetype at = bytes.indexOf("PK\x03\x04"); at >= 0;
             at = bytes.indexOf("PK\x03\x04", at + 4), ++broken)
            bytes[at + 2] = '\x07';
        // Equal to `lost` only if every entry's header was found and no other bytes matched.
        ASSERT_EQ(broken, lost);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    const QString good = in.file("good.zip");
    WriteArchive(good, {{"good.txt", "good"}});

    TellingHost host({damaged, good}, out.path());
    const QString scratch = work.file("scratch");
    const JoinOutcome outcome = RunJoin(host, dialogs, {scratch, scratch + ".zip", false}, false);

    ASSERT_TRUE(outcome.written);
    // Only the damaged archive makes a problem; the good archive at row 2 joins without one.
    ASSERT_EQ(outcome.problems.size(), 1);
    EXPECT_TRUE(outcome.problems[0].startsWith(damaged + ": "));
    EXPECT_FALSE(host.problems.value(1).isEmpty());
    EXPECT_TRUE(host.problems.value(2).isEmpty());

    const QStringList streamed = host.streamed.value(1);
    // One streamed line per lost entry, in the order of the directory, each starting with that
    // entry's name.
    ASSERT_EQ(streamed.size(), lost);
    for (int k = 0; k < lost; ++k)
        EXPECT_TRUE(streamed[k].startsWith(
            QStringLiteral("lost%1.txt: ").arg(k, 3, 10, QLatin1Char('0'))))
            << streamed[k].toStdString();
    EXPECT_TRUE(host.streamed.value(2).isEmpty());

    const QStringList done = host.done.value(1);
    // The first KeptLines lines are the same as the first lines streamed, and the rest are counted
    // in the closing line.
    ASSERT_EQ(done.size(), LibraryMessages::KeptLines + 1);
    EXPECT_EQ(done.mid(0, LibraryMessages::KeptLines),
              streamed.mid(0, LibraryMessages::KeptLines));
    EXPECT_EQ(done.last(), QStringLiteral("and 150 more lines from the unzip library"));
    // None of the damaged archive's entries reaches joined.zip; only the good archive's single
    // file does.
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"good.txt", "good"}}));
}
