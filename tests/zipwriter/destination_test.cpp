#include "archives.h"
#include "extraction.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include "platform/testing/osfixtures.h"
#include "zipwriter/compress.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QStringList listing(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

std::string text(const QStringList &list)
{
    return list.join(" | ").toStdString();
}

// Octal, as `stat -c %a` shows it.
std::string modeOf(const QString &path)
{
    const std::optional<unsigned> bits = PermissionBits(path);
    return bits ? QString::number(*bits, 8).toStdString() : "<unreadable>";
}

void setMode(const QString &path, unsigned mode)
{
    std::error_code error;
    std::filesystem::permissions(FsPath(path), std::filesystem::perms(mode),
                                 std::filesystem::perm_options::replace, error);
    ASSERT_FALSE(error) << path.toStdString() << ": " << error.message();
}

class DestinationTest : public ::testing::Test
{
protected:
    void SetUp() override { tree.write("temp/new.txt", "new"); }

    TempTree tree;
    ScriptedDialogs dialogs;
    QString source = tree.file("temp");
    QString out = tree.mkdir("out");
    QString destination = out + "/joined.zip";
};

// The last step copies the scratch archive, or, for a caller that removes it anyway, moves it
// where it can: either way the same rules hold at the destination.
class DestinationBothWaysTest : public DestinationTest, public ::testing::WithParamInterface<bool>
{
protected:
    bool pack()
    {
        return CompressedFolder(source, destination, dialogs, nullptr, nullptr, {}, keep());
    }
    bool keep() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Destination, DestinationBothWaysTest, ::testing::Bool(),
                         [](const auto &info) {
                             return info.param ? "ScratchArchiveCopied" : "ScratchArchiveMoved";
                         });

// A link planted at the destination is replaced by the archive; whatever it pointed at is
// never written.
TEST_P(DestinationBothWaysTest, LinkAtTheDestinationIsReplacedAndItsTargetLeftAlone)
{
    SKIP_WITHOUT_LINKS_AND_FIFOS();
    const QByteArray precious = "a file elsewhere that the link points at";
    const QString elsewhere = tree.write("elsewhere/precious.bin", precious);
    ASSERT_TRUE(QFile::link(elsewhere, destination));

    ASSERT_TRUE(pack());
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    EXPECT_EQ(readAll(elsewhere), precious);
    EXPECT_FALSE(QFileInfo(destination).isSymLink());
    EXPECT_TRUE(QFileInfo(destination).isFile());
    EXPECT_EQ(ReadWithZipfile(destination).digest(), Digest({{"new.txt", "new"}}));
    EXPECT_EQ(listing(out), QStringList{"joined.zip"}) << "no temporary file left";
    EXPECT_EQ(QFileInfo::exists(source + ".zip"), keep());
}

// A read-only archive was made so on purpose: it stays as it is, and the copy step says why.
TEST_P(DestinationBothWaysTest, ReadOnlyDestinationIsLeftAsItIsAndReported)
{
    const QByteArray earlier = "an earlier joined archive";
    tree.write("out/joined.zip", earlier);
    setMode(destination, 0444);

    EXPECT_FALSE(pack());
    const QStringList errors = dialogs.texts("error");
    ASSERT_EQ(errors.size(), 1) << text(errors);
    EXPECT_TRUE(errors[0].contains("at line 122")) << text(errors);
    EXPECT_TRUE(errors[0].contains("read-only")) << text(errors);
    EXPECT_TRUE(errors[0].contains(destination + "\" was not written")) << text(errors);
    EXPECT_EQ(readAll(destination), earlier);
#ifdef _WIN32
    // No Unix mode there: the read-only attribute the mode set stays.
    EXPECT_TRUE(GetFileAttributesW(Native(destination).toStdWString().c_str()) &
                FILE_ATTRIBUTE_READONLY);
#else
    EXPECT_EQ(modeOf(destination), "444");
#endif
    EXPECT_EQ(listing(out), QStringList{"joined.zip"});
}

// A reader that holds the earlier archive for a moment (Windows refuses to replace a file
// while a handle to it is open) delays the replacement; it neither fails nor loses the archive.
TEST_P(DestinationBothWaysTest, AnEarlierArchiveHeldOpenForAMomentIsReplacedOnceLetGo)
{
    tree.write("out/joined.zip", "earlier");
    auto reader = std::make_unique<QFile>(destination);
    ASSERT_TRUE(reader->open(QIODevice::ReadOnly));
    std::thread letGo([&reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        reader.reset();
    });
    const bool packed = pack();
    letGo.join();
    EXPECT_TRUE(packed);
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    EXPECT_EQ(ReadWithZipfile(destination).digest(), Digest({{"new.txt", "new"}}));
    EXPECT_EQ(listing(out), QStringList{"joined.zip"}) << "no temporary file left";
}

TEST_P(DestinationBothWaysTest, ReplacedFileKeepsItsPermissions)
{
#ifdef _WIN32
    GTEST_SKIP() << "Unix permission bits: a Windows file has none to keep";
#endif
    tree.write("out/joined.zip", "earlier");
    setMode(destination, 0640);
    ASSERT_TRUE(pack());
    EXPECT_EQ(modeOf(destination), "640");
    EXPECT_EQ(ReadWithZipfile(destination).digest(), Digest({{"new.txt", "new"}}));
}

// Temporary names left by a process that was stopped are cleared; those of a process that
// still runs are not its to clear.
TEST_F(DestinationTest, StalePartsOfStoppedProcessesAreRemoved)
{
    int gone = 0;
    for (int pid = 4000000; pid > 1000 && !gone; --pid)
        if (!ProcessExists(pid))
            gone = pid;
    ASSERT_NE(gone, 0);
    const QString stale = tree.write(QString("out/joined.zip.part%1-0").arg(gone), "stale");
    const QString running = tree.write(
        QString("out/joined.zip.part%1-7").arg(QCoreApplication::applicationPid()), "ours");
    const QString unrelated = tree.write("out/joined.zip.partial", "someone else's");

    ASSERT_TRUE(CompressedFolder(source, destination, dialogs));
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(running));
    EXPECT_TRUE(QFileInfo::exists(unrelated));
}

QString joinCommand()
{
    return BuiltApplicationFolder() + "/tolmarin-join";
}

// An archive that this user may not write, here one of another user, is left as it is.
TEST_F(DestinationTest, ArchiveOfAnotherUserIsLeftAsItIs)
{
    const QStringList asNobody = UnprivilegedCommandPrefix();
    if (asNobody.isEmpty())
        GTEST_SKIP() << "needs root and setpriv to run the join as another user";
    setMode(tree.path(), 0755);
    const QString input = tree.file("in.zip");
    WriteArchiveWithZipfile(input, {{"new.txt", "new"}});
    const QString tmp = tree.mkdir("tmp");
    for (const QString &open : {out, tmp})
        setMode(open, 0777);
    const QByteArray earlier = "root's joined archive";
    tree.write("out/joined.zip", earlier); // ours, 0644: another user may not write it
    if (RunProcess(asNobody[0], asNobody.mid(1) + QStringList{"test", "-x", joinCommand()})
            .exitCode != 0)
        GTEST_SKIP() << "the join command cannot be run as another user from here";

    QProcess join;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    SetTemporaryFolder(env, tmp);
    env.insert("HOME", tmp);
    join.setProcessEnvironment(env);
    join.start(asNobody[0], asNobody.mid(1) + QStringList{joinCommand(), "-o", out, input});
    ASSERT_TRUE(join.waitForFinished(120000));
    const QString output =
        QString::fromUtf8(join.readAllStandardOutput() + join.readAllStandardError());
    EXPECT_EQ(join.exitCode(), 2) << output.toStdString();
    // The join command leaves out the statement's line, so the copy step (line 122 in the
    // window's report) is known by the words of its refusal instead.
    EXPECT_TRUE(output.contains("Cannot write \"" + destination + "\": ")) << output.toStdString();
    // The system's reason stands between, in the language of the locale.
    EXPECT_TRUE(output.contains("; the file was left as it is.")) << output.toStdString();
    EXPECT_TRUE(output.contains(destination)) << output.toStdString();
    EXPECT_EQ(readAll(destination), earlier);
    EXPECT_EQ(QFileInfo(destination).ownerId(), 0u);
    EXPECT_EQ(listing(out), QStringList{"joined.zip"});
}

// A join stopped with SIGKILL while it packs leaves nothing in the output folder but the
// earlier archive, untouched: the new one gets its name only when it is complete.
TEST(KilledJoinTest, LeavesOnlyTheEarlierArchive)
{
    TempTree tree;
    const QString input = tree.file("in/big.zip");
    QDir().mkpath(tree.file("in"));
    // Stored noise: quick to unpack, slow to deflate.
    const QByteArray noise = Noise(40 << 20, 1);
    QList<ArchiveEntry> entries;
    for (int i = 0; i < 6; ++i)
        entries.append(ArchiveEntry(QString("noise%1.bin").arg(i), noise).stored());
    WriteArchive(input, entries);
    entries.clear();
    const QString out = tree.mkdir("out");
    const QByteArray earlier = "the earlier joined archive";
    tree.write("out/joined.zip", earlier);
    const QString tmp = tree.mkdir("tmp");

    for (const int delay : {0, 300, 900}) {
        SCOPED_TRACE(delay);
        QProcess join;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        SetTemporaryFolder(env, tmp);
        join.setProcessEnvironment(env);
        join.start(joinCommand(), {"-o", out, input});
        ASSERT_TRUE(join.waitForStarted());
        // One line per archive once it is unpacked: then the packing starts.
        QByteArray printed;
        QElapsedTimer waited;
        waited.start();
        while (!printed.contains("joined:") && join.state() == QProcess::Running &&
               waited.elapsed() < 120000) {
            join.waitForReadyRead(100);
            printed += join.readAllStandardOutput();
        }
        ASSERT_TRUE(printed.contains("joined:")) << printed.toStdString();
        QThread::msleep(delay);
        ASSERT_EQ(join.state(), QProcess::Running) << "the join ended before it was stopped";
        ASSERT_TRUE(KillAbruptly(join.processId()));
        ASSERT_TRUE(join.waitForFinished(60000));
        EXPECT_EQ(join.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(listing(out), QStringList{"joined.zip"});
        EXPECT_EQ(readAll(out + "/joined.zip"), earlier);
    }
}

} // namespace
