// tolmarin-join run as a real process.
#include "archives.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

namespace {
struct ProcessResult
{
    int exitCode = -1;
    QString out, err;
};

class JoinCommandTest : public ::testing::Test
{
protected:
    ProcessResult run(const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", tmp.path());
        env.remove("DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        process.setProcessEnvironment(env);
        process.start(BuiltApplicationFolder() + "/tolmarin-join", arguments);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }

    QString archive(const QString &name, const QList<ArchiveEntry> &entries)
    {
        const QString path = in.file(name);
        WriteArchive(path, entries);
        return path;
    }

    TempTree in, out, tmp;
};
} // namespace

TEST_F(JoinCommandTest, JoinsLaterWinsAndWritesOnlyTheJoinedArchive)
{
    const QString a = archive("a.zip", {{"x/readme.txt", "from a"}, {"a.txt", "a"}});
    const QString b = archive("b.zip", {{"readme.txt", "from b"}, {"sub/b.txt", "b"}});
    const ProcessResult r = run({"-o", out.path(), a, b});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, QStringList({"joined: " + a, "joined: " + b, out.path() + "/joined.zip"}));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"joined.zip"}));
    const UnzipTest tested = TestWithUnzip(out.path() + "/joined.zip");
    EXPECT_EQ(tested.exitCode, 0) << tested.output.toStdString();
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"readme.txt", "from b"}, {"a.txt", "a"}, {"b.txt", "b"}}));
    EXPECT_TRUE(QDir(tmp.path()).isEmpty()) << "the private scratch folder is removed";
}

TEST_F(JoinCommandTest, ExitStatuses)
{
    const QString good = archive("good.zip", {{"g.txt", "g"}});
    const QString missing = in.file("missing.zip");
    const QString text = in.write("text.zip", "not an archive");
    struct Case
    {
        const char *name;
        QStringList arguments;
        int exitCode;
        QString errContains;
    } cases[] = {
        {"all joined", {"-o", out.path(), good}, 0, {}},
        {"a missing archive", {"-o", out.path(), good, missing}, 1, missing + ": "},
        {"not a zip archive", {"-o", out.path(), text, good}, 1, text + ": "},
        {"help", {"--help"}, 0, {}},
        {"no arguments", {}, 2, "no output folder"},
        {"no archives", {"-o", out.path()}, 2, "no archives"},
        {"unknown option", {"--frobnicate", "-o", out.path(), good}, 2, "frobnicate"},
        {"missing output folder", {"-o", out.file("nowhere"), good}, 2, "does not exist"},
        {"output is a file", {"-o", good, good}, 2, "does not exist"},
    };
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
    const ProcessResult r = run({"--help"});
    EXPECT_TRUE(r.out.contains("tolmarin-join -o FOLDER")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("--scratch"));
    EXPECT_TRUE(r.out.contains("Exit status"));
}

TEST_F(JoinCommandTest, ScratchFolderIsUsedLikeTheWindowsOne)
{
    TempTree work;
    const QString scratch = work.mkdir("scratch");
    work.write("scratch/leftover.txt", "old");
    work.write("scratch/kept/inner.txt", "inner");
    const QString a = archive("a.zip", {{"a.txt", "a"}});
    const ProcessResult r = run({"--scratch", scratch, "-o", out.path(), a});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(scratch + "/leftover.txt"));
    EXPECT_TRUE(QFile::exists(scratch + "/a.txt")) << "unpacked files stay";
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"a.txt", "a"}, {"kept/", ""}, {"kept/inner.txt", "inner"}}));
}

TEST_F(JoinCommandTest, ASkippedEntryIsNamedAndTheRestJoined)
{
    QByteArray bytes;
    {
        const QString path = archive("crc.zip", {{"bad.txt", QByteArray(4000, 'b')}});
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        bytes = f.readAll();
    }
    bytes[50] = char(bytes[50] ^ 0x33);
    const QString damaged = in.write("crc.zip", bytes);
    const QString good = archive("good.zip", {{"good.txt", "g"}});
    const ProcessResult r = run({"-o", out.path(), damaged, good});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(damaged + ": ")) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("not joined in full: " + damaged));
    EXPECT_EQ(ReadSoundArchive(out.path() + "/joined.zip"),
              (QMap<QString, QByteArray>{{"good.txt", "g"}}));
}
