// The join run with its plan: entries that a later archive replaces are checked but never
// written, and the result is what unpacking every entry in list order gives: the same joined
// archive, the same counts of replaced files, the same words about damaged entries.
#include "archives.h"
#include "join/joinrun.h"
#include "platform/testing/osfixtures.h"
#include "qtprinters.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <functional>

namespace {
class ListHost : public JoinHost
{
public:
    explicit ListHost(QStringList archives, QString output)
        : m_archives(std::move(archives)), m_output(std::move(output))
    {}
    int itemCount() const override { return int(m_archives.size()); }
    QString itemText(int row) const override { return m_archives.at(row - 1); }
    QString outputFolder() const override { return m_output; }
    int archiveWaitSeconds() const override { return 0; }
    void archiveDone(int row, const QString &archive, const QString &problem,
                     const QStringList &messages) override
    {
        done << QStringLiteral("%1 %2 [%3] %4")
                    .arg(row)
                    .arg(QFileInfo(archive).fileName(), problem, messages.join(QLatin1Char('|')));
        if (afterArchive)
            afterArchive(row);
    }
    std::function<void(int row)> afterArchive;
    QStringList done;

private:
    QStringList m_archives;
    QString m_output;
};

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList Files(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// The archive with the stored bytes `from` replaced by `to` of the same length: its CRC
// no longer holds.
void Damage(const QString &path, const QByteArray &from, const QByteArray &to)
{
    QByteArray bytes = ReadFile(path);
    const qsizetype at = bytes.indexOf(from);
    ASSERT_GE(at, 0);
    bytes.replace(at, to.size(), to);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class JoinPlanRun : public ::testing::Test
{
protected:
    void SetUp() override { CopyShippedFiles(app.path()); }

    QString archive(const QString &name, const QList<ArchiveEntry> &entries)
    {
        const QString path = in.file(name);
        WriteArchive(path, entries);
        return path;
    }
    JoinOutcome join(ListHost &host)
    {
        return RunJoin(host, dialogs, {scratch(), scratch() + ".zip", false}, false);
    }
    QString scratch() { return work.file("scratch"); }
    QString joined() { return out.path() + "/joined.zip"; }

    TempTree app, in, out, work;
    AppFolderOverride useApp{app.path()};
    ScriptedDialogs dialogs;
};

ArchiveEntry Stored(const QString &name, const QByteArray &data)
{
    return ArchiveEntry(name, data).stored();
}
} // namespace

TEST_F(JoinPlanRun, ReplacedEntriesAreCheckedNotWrittenAndCountedAsBefore)
{
    const QString a = archive("a.zip", {{"x.txt", "x from a"}, {"only-a.txt", "a"},
                                        {"d/y.txt", "y from a"}});
    const QString b = archive("b.zip", {{"x.txt", "x from b"}, {"y.txt", "y from b"}});
    const QString c = archive("c.zip", {{"e/x.txt", "x from c"}, {"only-c.txt", "c"}});
    ListHost host({a, b, c}, out.path());
    // What the scratch folder holds after each archive: never a file a later one replaces.
    QList<QStringList> seen;
    host.afterArchive = [&](int) { seen << Files(scratch()); };
    const JoinOutcome outcome = join(host);

    ASSERT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.problems.isEmpty()) << outcome.problems.join("\n").toStdString();
    EXPECT_EQ(ReadSoundArchive(joined()),
              (QMap<QString, QByteArray>{{"x.txt", "x from c"},
                                         {"only-a.txt", "a"},
                                         {"y.txt", "y from b"},
                                         {"only-c.txt", "c"}}));
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[0], QStringList({"only-a.txt"}));
    EXPECT_EQ(seen[1], QStringList({"only-a.txt", "y.txt"}));
    EXPECT_EQ(seen[2], QStringList({"only-a.txt", "only-c.txt", "x.txt", "y.txt"}));
    // As if every entry had been written: seven files, x.txt replaced twice, y.txt once.
    EXPECT_EQ(outcome.entriesRead, 7);
    EXPECT_EQ(outcome.entriesOnlyChecked, 3);
    EXPECT_EQ(outcome.replacements, 3);
    ASSERT_EQ(outcome.replaced.size(), 2);
    EXPECT_EQ(outcome.replaced[0].name, "x.txt");
    EXPECT_EQ(outcome.replaced[0].row, 3);
    EXPECT_EQ(outcome.replaced[1].name, "y.txt");
    EXPECT_EQ(outcome.replaced[1].row, 2);
}

// A later copy that turns out damaged leaves the copy before it, as it always did: the
// checked copy is written once the run knows. What is said about the damage is unchanged.
struct FallbackCase
{
    const char *what;
    int copies;        // archives holding x.txt, one copy each
    int damaged;       // which of them (from 1) is damaged; 0: none
    const char *wins;  // the copy in joined.zip
    int checkedAtEnd;  // entries that stayed only checked
};

void PrintTo(const FallbackCase &c, std::ostream *os)
{
    *os << c.what;
}

class FallbackWhenTheWinnerFails : public JoinPlanRun,
                                   public ::testing::WithParamInterface<FallbackCase>
{};

TEST_P(FallbackWhenTheWinnerFails, TheCopyBeforeItIsInTheJoinedArchive)
{
    const FallbackCase &c = GetParam();
    QStringList archives;
    for (int k = 1; k <= c.copies; ++k) {
        const QByteArray data = "COPY-" + QByteArray::number(k) + "-OF-X";
        archives << archive(QStringLiteral("a%1.zip").arg(k),
                            {Stored("x.txt", data), {QStringLiteral("own%1.txt").arg(k), "own"}});
        if (k == c.damaged)
            Damage(archives.last(), data, "COPY-" + QByteArray::number(k) + "-OF-Y");
    }
    ListHost host(archives, out.path());
    const JoinOutcome outcome = join(host);

    ASSERT_TRUE(outcome.written);
    const QMap<QString, QByteArray> files = ReadSoundArchive(joined());
    EXPECT_EQ(files.value("x.txt"), QByteArray(c.wins));
    EXPECT_EQ(files.size(), c.copies + 1);
    EXPECT_EQ(outcome.entriesOnlyChecked, c.checkedAtEnd);
    if (c.damaged > 0) {
        // Named once, as the archive that was not joined in full, with the library's words.
        ASSERT_EQ(outcome.problems.size(), 1) << outcome.problems.join("\n").toStdString();
        EXPECT_TRUE(outcome.problems[0].startsWith(archives[c.damaged - 1] + ": "));
        EXPECT_TRUE(host.done[c.damaged - 1].contains("x.txt: fails its CRC check"))
            << host.done[c.damaged - 1].toStdString();
    } else {
        EXPECT_TRUE(outcome.problems.isEmpty());
    }
    // Every copy that was sound counts as written, as when each was unpacked.
    EXPECT_EQ(outcome.entriesRead, c.copies * 2 - (c.damaged > 0 ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackWhenTheWinnerFails,
    ::testing::Values(FallbackCase{"the last copy wins", 3, 0, "COPY-3-OF-X", 2},
                      FallbackCase{"the last copy is damaged", 2, 2, "COPY-1-OF-X", 0},
                      FallbackCase{"the last of three is damaged", 3, 3, "COPY-2-OF-X", 1},
                      FallbackCase{"a checked copy is damaged", 3, 2, "COPY-3-OF-X", 1},
                      FallbackCase{"the first copy is damaged", 2, 1, "COPY-2-OF-X", 0}));

// An archive rewritten between the reading of its directory and its unpacking is unpacked
// whole, as it now is; a copy that it no longer holds is restored from the archive before.
TEST_F(JoinPlanRun, AnArchiveChangedAfterItsDirectoryWasReadIsUnpackedAsItNowIs)
{
    const QString a = archive("a.zip", {{"x.txt", "x from a"}, {"y.txt", "y from a"}});
    const QString b = archive("b.zip", {{"x.txt", "x from b"}, {"y.txt", "y from b"}});
    const QString c = archive("c.zip", {{"y.txt", "y from c"}, {"z.txt", "z from c"}});
    ListHost host({a, b, c}, out.path());
    host.afterArchive = [&](int row) {
        if (row == 1)
            WriteArchive(b, {{"y.txt", "new y from b"}, {"w.txt", "w from b"}});
    };
    const JoinOutcome outcome = join(host);

    ASSERT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.problems.isEmpty()) << outcome.problems.join("\n").toStdString();
    EXPECT_EQ(ReadSoundArchive(joined()), (QMap<QString, QByteArray>{{"x.txt", "x from a"},
                                                                     {"y.txt", "y from c"},
                                                                     {"w.txt", "w from b"},
                                                                     {"z.txt", "z from c"}}));
    EXPECT_EQ(outcome.entriesRead, 6);
    EXPECT_EQ(outcome.entriesOnlyChecked, 1); // a's y.txt; b is unpacked whole
}

// The same list with the later archive gone by the time it is reached: what it was to
// replace is restored, and the archive is named as before.
TEST_F(JoinPlanRun, AWinnerWhoseArchiveVanishedLeavesTheEarlierCopies)
{
    const QString a = archive("a.zip", {{"x.txt", "x from a"}});
    const QString b = archive("b.zip", {{"x.txt", "x from b"}});
    ListHost host({a, b}, out.path());
    host.afterArchive = [&](int row) {
        if (row == 1)
            QFile::remove(b);
    };
    const JoinOutcome outcome = join(host);

    ASSERT_TRUE(outcome.written);
    EXPECT_EQ(ReadSoundArchive(joined()), (QMap<QString, QByteArray>{{"x.txt", "x from a"}}));
    ASSERT_EQ(outcome.problems.size(), 1);
    EXPECT_TRUE(outcome.problems[0].startsWith(b + ": "));
    EXPECT_EQ(outcome.entriesOnlyChecked, 0);
}

// The clean-up at the end removes what the run wrote, by its record, and nothing else: a file
// that something else put into the scratch folder during the run stays (it was packed).
TEST_F(JoinPlanRun, TheCleanUpRemovesOnlyWhatTheRunWrote)
{
    const QString a = archive("a.zip", {{"x.txt", "x from a"}, {"y.txt", "y from a"}});
    const QString b = archive("b.zip", {{"x.txt", "x from b"}, {"z.txt", "z from b"}});
    ListHost host({a, b}, out.path());
    host.afterArchive = [&](int row) {
        if (row == 1) {
            QFile foreign(scratch() + "/foreign.txt");
            ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
            foreign.write("not the run's");
        }
    };
    const JoinOutcome outcome = join(host);

    ASSERT_TRUE(outcome.written);
    EXPECT_EQ(ReadSoundArchive(joined()), (QMap<QString, QByteArray>{{"x.txt", "x from b"},
                                                                     {"y.txt", "y from a"},
                                                                     {"z.txt", "z from b"},
                                                                     {"foreign.txt", "not the run's"}}));
    EXPECT_EQ(Files(scratch()), QStringList({"foreign.txt"}));
}
