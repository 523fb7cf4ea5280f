// A join without a scratch folder (what tolmarin-join does unless given --scratch) against the
// window's join through a scratch folder: the same joined.zip byte for byte (names, order,
// data, times, permissions, and the same choice between copying compressed data and deflating
// it again), the same words, counts and exit status; and no file made for any entry.
#include "archives.h"
#include "fixturemanifest.h"
#include "hostprogram.h"
#include "join/joinrun.h"
#include "qtprinters.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <zip.h>

namespace {

QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Everything under `folder`, with sizes: what a run left there.
QStringList Tree(const QString &folder)
{
    QStringList tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree << QDir(folder).relativeFilePath(path) + " " +
                    QString::number(QFileInfo(path).isDir() ? -1 : QFileInfo(path).size());
    }
    tree.sort();
    return tree;
}

// unzip's listing of an archive: names, order, permissions, sizes, methods and times; shown
// when two archives differ.
QString Listing(const QString &archive)
{
    return QString::fromUtf8(RunProcess("unzip", {"-Zl", HostPath(archive)}).out);
}

class ListHost : public JoinHost
{
public:
    ListHost(QStringList archives, QString output)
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
                    .arg(archive, problem, messages.join(QLatin1Char('|')));
        if (afterArchive)
            afterArchive(row);
    }
    std::function<void(int row)> afterArchive;
    QStringList done;

private:
    QStringList m_archives;
    QString m_output;
};

// One archive of a case: its entries, and optionally stored bytes to spoil so that the CRC of
// the CRC of the entry holding them fails; or bytes that are no archive at all. With neither
// entries nor bytes there is no file.
struct CaseArchive
{
    QList<ArchiveEntry> entries;
    QByteArray damage{};
    QByteArray raw{};
};

struct RunCase
{
    const char *what;
    QList<CaseArchive> archives;
    // Whether the run goes without a scratch folder: not where a name may be refused.
    bool streams = true;
    // When not 0: once the archive of this row is done, the second archive is rewritten with
    // these entries (its directory was read before).
    int changeAfter = 0;
    QList<ArchiveEntry> changedSecond{};
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.what;
}

ArchiveEntry Stored(const QString &name, const QByteArray &data)
{
    return ArchiveEntry(name, data).stored();
}

ArchiveEntry Bzip2(const QString &name, const QByteArray &data)
{
    ArchiveEntry entry(name, data);
    entry.method = ZIP_CM_BZIP2;
    return entry;
}

ArchiveEntry At(ArchiveEntry entry, qint64 secondsSinceEpoch)
{
    return entry.modifiedAt(QDateTime::fromSecsSinceEpoch(secondsSinceEpoch));
}

// Text that deflates well, `size` bytes: larger than a deflate unit, it is cut into parts.
QByteArray Text(qsizetype size, int seed)
{
    QByteArray text;
    for (int line = 0; text.size() < size; ++line)
        text += "line " + QByteArray::number(line * 7 + seed) + " of the seeded text\n";
    text.truncate(size);
    return text;
}

struct JoinResult
{
    JoinOutcome outcome;
    QStringList done;
    QStringList shown;
    QByteArray joined;
};

class StreamedJoin : public ::testing::TestWithParam<RunCase>
{
protected:
    void SetUp() override { CopyShippedFiles(app.path()); }

    QStringList write(const RunCase &c)
    {
        QStringList paths;
        for (int k = 0; k < c.archives.size(); ++k) {
            const QString path = in.file(QStringLiteral("a%1.zip").arg(k + 1));
            paths << path;
            if (!c.archives[k].raw.isEmpty()) {
                QFile file(path);
                EXPECT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(c.archives[k].raw);
                continue;
            }
            if (c.archives[k].entries.isEmpty())
                continue;
            WriteArchive(path, c.archives[k].entries);
            if (!c.archives[k].damage.isEmpty()) {
                QByteArray bytes = ReadBytes(path);
                const qsizetype at = bytes.indexOf(c.archives[k].damage);
                EXPECT_GE(at, 0);
                bytes[at] = char(bytes[at] ^ 0x20);
                QFile file(path);
                EXPECT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(bytes);
            }
        }
        return paths;
    }

    JoinResult join(const RunCase &c, const QStringList &archives, const JoinPaths &paths,
                    const QString &output)
    {
        ListHost host(archives, output);
        host.afterArchive = [&](int row) {
            if (row == c.changeAfter)
                WriteArchive(archives[1], c.changedSecond);
        };
        ScriptedDialogs dialogs;
        JoinResult run;
        run.outcome = RunJoin(host, dialogs, paths, false);
        run.done = host.done;
        for (const ScriptedDialogs::Shown &shown : dialogs.shown)
            run.shown << shown.kind + ": " + shown.text;
        run.joined = ReadBytes(output + "/joined.zip");
        return run;
    }

    TempTree app, in, work;
    AppFolderOverride useApp{app.path()};
};

TEST_P(StreamedJoin, GivesWhatTheScratchFolderGives)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows folds case in names: a run there always unpacks into a folder, "
                    "so nothing is streamed";
#endif
    const RunCase &c = GetParam();
    const QStringList archives = write(c);
    // The second archive as written, for a case that rewrites it during the run.
    const QByteArray second = archives.size() > 1 ? ReadBytes(archives[1]) : QByteArray();
    TempTree viaScratch, streamedOut, namedUnder;
    const QString scratch = work.file("scratch");
    const JoinResult expected =
        join(c, archives, {scratch, scratch + ".zip", false}, viaScratch.path());
    if (c.changeAfter != 0) {
        QFile file(archives[1]);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(second), second.size());
    }
    ASSERT_FALSE(expected.outcome.streamed);

    // The streamed run is given a scratch folder that it must not make when it streams.
    const QString unused = work.file("unused");
    JoinPaths paths{unused, unused + ".zip", false};
    paths.streamed = true;
    paths.namedUnder = namedUnder.path();
    const JoinResult got = join(c, archives, paths, streamedOut.path());

    EXPECT_EQ(got.outcome.streamed, c.streams);
    if (c.streams) {
        EXPECT_FALSE(QFileInfo::exists(unused)) << "a scratch folder was made";
        EXPECT_EQ(Tree(namedUnder.path()), QStringList()) << "a file was made for an entry";
    }
    EXPECT_EQ(Tree(streamedOut.path()),
              QStringList({"joined.zip " + QString::number(got.joined.size())}));
    EXPECT_TRUE(got.joined == expected.joined)
        << "through the scratch folder:\n"
        << Listing(viaScratch.path() + "/joined.zip").toStdString() << "without:\n"
        << Listing(streamedOut.path() + "/joined.zip").toStdString();
    ExpectSound(streamedOut.path() + "/joined.zip");

    EXPECT_EQ(got.done, expected.done);
    EXPECT_EQ(got.shown, expected.shown);
    EXPECT_EQ(got.outcome.written, expected.outcome.written);
    EXPECT_EQ(got.outcome.nothingJoined, expected.outcome.nothingJoined);
    EXPECT_EQ(got.outcome.problems, expected.outcome.problems);
    EXPECT_EQ(got.outcome.archives, expected.outcome.archives);
    EXPECT_EQ(got.outcome.archivesJoined, expected.outcome.archivesJoined);
    EXPECT_EQ(got.outcome.entriesRead, expected.outcome.entriesRead);
    EXPECT_EQ(got.outcome.replacements, expected.outcome.replacements);
    ASSERT_EQ(got.outcome.replaced.size(), expected.outcome.replaced.size());
    for (qsizetype k = 0; k < got.outcome.replaced.size(); ++k) {
        EXPECT_EQ(got.outcome.replaced[k].name, expected.outcome.replaced[k].name);
        EXPECT_EQ(got.outcome.replaced[k].row, expected.outcome.replaced[k].row);
    }
    EXPECT_EQ(got.outcome.pack.filesWritten, expected.outcome.pack.filesWritten);
    EXPECT_EQ(ClosingNoticeText(got.outcome), ClosingNoticeText(expected.outcome));
}

// An archive rewritten after its entries were checked, before joined.zip is written: its data
// is no longer what was checked, so joined.zip is not written (an earlier one stays), and the
// failure names the file and the archive. Never a file of other bytes, never one left out.
TEST(StreamedJoinChange, AnArchiveChangedAfterItsCheckLeavesJoinedZipUnwritten)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows folds case in names: a run there always unpacks into a folder, "
                    "so nothing is streamed";
#endif
    TempTree app, in, out, namedUnder;
    CopyShippedFiles(app.path());
    AppFolderOverride useApp(app.path());
    const QString a = in.file("a.zip"), b = in.file("b.zip");
    WriteArchive(a, {{"x.txt", Text(3000, 6)}, Stored("s.txt", "stored from a")});
    WriteArchive(b, {{"y.txt", "y from b"}});
    out.write("joined.zip", "an earlier joined archive");
    ListHost host({a, b}, out.path());
    host.afterArchive = [&](int row) {
        if (row == 2)
            WriteArchive(a, {{"x.txt", "other x"}, Stored("s.txt", "other stored")});
    };
    ScriptedDialogs dialogs;
    JoinPaths paths{in.file("unused"), in.file("unused.zip"), false};
    paths.streamed = true;
    paths.namedUnder = namedUnder.path();
    const JoinOutcome outcome = RunJoin(host, dialogs, paths, false);

    EXPECT_TRUE(outcome.streamed);
    EXPECT_FALSE(outcome.written);
    EXPECT_EQ(ReadBytes(out.file("joined.zip")), QByteArray("an earlier joined archive"));
    EXPECT_EQ(Tree(out.path()), QStringList({"joined.zip 25"}));
    const QStringList errors = dialogs.texts("error");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("\"s.txt\" of \"" + a + "\"")) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains("changed")) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains("was not written")) << errors[0].toStdString();
}

const QByteArray Big = Text(9 << 20, 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamedJoin,
    ::testing::Values(
        RunCase{"later archives replace earlier files",
                {{{{"x.txt", "x from a"}, {"only-a.txt", "a"}, {"d/y.txt", "y from a"}}},
                 {{{"x.txt", "x from b"}, {"y.txt", "y from b"}}},
                 {{{"e/x.txt", "x from c"}, {"only-c.txt", "c"}}}}},
        RunCase{"stored and bzip2 entries are deflated, deflated ones copied",
                {{{Stored("stored.txt", Text(5000, 2)),
                   Bzip2("bzip2.txt", Text(7000, 3)),
                   {"deflated.txt", Text(6000, 4)}}}}},
        RunCase{"the winner fails its CRC: the copy before it goes in",
                {{{Stored("x.txt", "COPY-1-OF-X"), {"own1.txt", "own"}}},
                 {{Stored("x.txt", "COPY-2-OF-X"), {"own2.txt", "own"}}, "COPY-2-OF-X"}}},
        RunCase{"of three copies the middle one fails",
                {{{Stored("x.txt", "COPY-1-OF-X")}},
                 {{Stored("x.txt", "COPY-2-OF-X")}, "COPY-2-OF-X"},
                 {{Stored("x.txt", "COPY-3-OF-X")}}}},
        RunCase{"an encrypted winner cannot be read: the copy before it goes in",
                {{{{"secret.txt", "plain earlier copy"}}},
                 {{ArchiveEntry("secret.txt", "encrypted later copy").traditionallyEncrypted(),
                   {"open.txt", "open"}}}}},
        RunCase{"times, empty files and folders",
                {{{At({"old.txt", "old"}, 400000000),
                   At({"empty.txt", ""}, 1300000000),
                   {"folder/", ""},
                   At({"folder/new.txt", "new"}, 1700000000)}}}},
        RunCase{"an entry larger than a deflate unit, stored and deflated",
                {{{Stored("big-stored.txt", Big), {"big-deflated.txt", Big}}},
                 {{Stored("big-deflated.txt", Text(5 << 20, 5))}}}},
        RunCase{"an archive that is missing and one that is no zip archive",
                {{{{"x.txt", "x from a"}}},
                 {{}},
                 {{}, {}, "PK but no archive"},
                 {{{"x.txt", "x from c"}}}}},
        RunCase{"an archive changed after its directory was read is taken as it now is",
                {{{{"x.txt", "x from a"}, {"y.txt", "y from a"}}},
                 {{{"x.txt", "x from b"}, {"y.txt", "y from b"}}},
                 {{{"y.txt", "y from c"}, {"z.txt", "z from c"}}}},
                true,
                1,
                {{"y.txt", "new y from b"}, {"w.txt", "w from b"}}},
        RunCase{"a name the file system may refuse: the scratch folder is used",
                {{{{"x.txt", "x"}, {QString(300, QLatin1Char('n')) + ".txt", "too long"}}}},
                false},
        RunCase{"a name that is the scratch folder's mark: the scratch folder is used",
                {{{{".tolmarin-scratch", "mark"}, {"x.txt", "x"}}}},
                false}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// The command, on every test archive of the unzip engine: without --scratch and with it, the
// same joined.zip byte for byte, the same output, the same exit status, and nothing left
// beside joined.zip or in the temporary folder.
class CommandBothWays : public ::testing::TestWithParam<QString>
{
};

struct CommandRun
{
    ProcessRun run;
    QByteArray joined;
    QStringList output;    // the output folder's tree after the run
    QStringList temporary; // the temporary folder's
};

CommandRun RunCommand(const QString &archive, const QString &output, const QString &temporary,
                      const QStringList &options)
{
    QFile::remove(output + "/joined.zip");
    QProcessEnvironment env;
    SetTemporaryFolder(env, temporary);
    QMap<QString, QString> variables;
    for (const QString &name : env.keys())
        variables[name] = env.value(name);
    CommandRun result;
    result.run = RunProcess(BuiltApplicationFolder() + "/tolmarin-join",
                            QStringList({"-o", output}) + options + QStringList({archive}),
                            QByteArray(), QString(), variables);
    result.joined = ReadBytes(output + "/joined.zip");
    result.output = Tree(output);
    result.temporary = Tree(temporary);
    return result;
}

TEST_P(CommandBothWays, TheSameJoinedArchiveAndWords)
{
    const QString archive = GetParam();
#ifdef _WIN32
    if (archive.endsWith("long_name.zip"))
        GTEST_SKIP() << "both runs unpack into a folder on Windows, and the name too long is "
                        "told with the folder it was too long for, which differs between them";
    // Both runs go through a folder there, so this compares a folder's join with a folder's;
    // for 65,541 files under Wine that is two joins of 20 to 40 minutes each (Wine reads the
    // whole folder for every file it creates). The fixture's join is checked on its own.
    if (archive.endsWith("wrapped_count.zip"))
        GTEST_SKIP() << "both runs unpack into a folder on Windows; this fixture's join is "
                        "checked by JoinedFixtureTest, and twice more costs an hour under Wine";
#endif
    TempTree out, tmp, work;
    const CommandRun streamed = RunCommand(archive, out.path(), tmp.path(), {});
    EXPECT_EQ(streamed.temporary, QStringList());
    const QStringList joinedOnly =
        QFileInfo::exists(out.path() + "/joined.zip")
            ? QStringList({"joined.zip " + QString::number(streamed.joined.size())})
            : QStringList();
    EXPECT_EQ(streamed.output, joinedOnly);

    const CommandRun viaScratch =
        RunCommand(archive, out.path(), tmp.path(), {"--scratch", work.file("scratch")});
    EXPECT_EQ(streamed.run.exitCode, viaScratch.run.exitCode);
    EXPECT_EQ(streamed.run.out, viaScratch.run.out);
    // The free space of the disk moves between the runs: others write to it too.
    const auto words = [](const QByteArray &text) {
        return QString::fromUtf8(text).replace(QRegularExpression("the disk has \\d+ free"),
                                               "the disk has N free");
    };
    EXPECT_EQ(words(streamed.run.err), words(viaScratch.run.err));
    EXPECT_EQ(streamed.output, viaScratch.output);
    EXPECT_TRUE(streamed.joined == viaScratch.joined) << "the joined archives differ";
}

// The fixture table's archives, and the decoder tests' (one per method, none of them
// deflated: each is deflated from its data).
QStringList FixtureArchives()
{
    QStringList archives;
    for (const FixtureEntry &entry : FixtureManifest())
        archives << QStringLiteral(UNZIP_FIXTURES) + "/" + entry.archive;
    for (const QString &name : QDir(DECODER_FIXTURES).entryList({"*.zip"}, QDir::Files, QDir::Name))
        archives << QStringLiteral(DECODER_FIXTURES) + "/" + name;
    return archives;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CommandBothWays, ::testing::ValuesIn(FixtureArchives()),
                         [](const auto &info) {
                             std::string name =
                                 QFileInfo(info.param).dir().dirName().toStdString() + "_" +
                                 QFileInfo(info.param).fileName().toStdString();
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// Cases come from the fixture folders as they are: an empty one would leave its cases out
// without a word.
TEST(CommandBothWaysTable, HoldsTheFixtures)
{
    ASSERT_GT(FixtureManifest().size(), 40);
    ASSERT_GT(FixtureArchives().size(), FixtureManifest().size());
}

} // namespace
