// Every test archive of the unzip engine, joined alone: joined.zip is read by every common
// reader and holds exactly what the engine extracts from the archive, whatever the archive
// bends or breaks.
#include "archives.h"
#include "tempdir.h"

#include "unzip/unziptofolder.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace {
QStringList fixtures()
{
    QStringList all;
    for (const char *folder : {UNZIP_FIXTURES, DECODER_FIXTURES})
        for (const QString &name : QDir(folder).entryList({"*.zip"}, QDir::Files, QDir::Name))
            all << QString(folder) + "/" + name;
    return all;
}

QMap<QString, QByteArray> filesIn(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            files.insert(it.fileName(), file.readAll());
    }
    return files;
}

// The readers that share no code with ours, each asked to test every entry.
void expectEveryReaderAccepts(const QString &archive)
{
    const UnzipTest unzip = TestWithUnzip(archive);
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output.toStdString();
    const ProcessRun sevenZip = RunProcess("7z", {"t", archive});
    EXPECT_EQ(sevenZip.exitCode, 0) << sevenZip.out.toStdString();
    const ProcessRun bsdtar = RunProcess("bsdtar", {"-tf", archive});
    EXPECT_EQ(bsdtar.exitCode, 0) << bsdtar.err.toStdString();
    const ReadBack zipfile = ReadWithZipfile(archive);
    EXPECT_TRUE(zipfile.ok) << zipfile.problem.toStdString();
}

TEST(JoinedFixtures, EveryReaderAcceptsWhatTheEngineExtracted)
{
    const QStringList archives = fixtures();
    ASSERT_GT(archives.size(), 40);
    for (const QString &archive : archives) {
        SCOPED_TRACE(archive.toStdString());
        TempTree tree;
        const QString extracted = tree.file("extracted");
        UnzipToFolder(archive, extracted, true);
        const ProcessRun join =
            RunProcess(BuiltApplicationFolder() + "/tolmarin-join", {"-o", tree.path(), archive});
        const QString joined = tree.file("joined.zip");
        const QMap<QString, QByteArray> expected = filesIn(extracted);
        if (expected.isEmpty()) {
            // Nothing could be read: nothing or an empty archive, never a broken one.
            if (QFileInfo::exists(joined)) {
                EXPECT_TRUE(ReadWithZipfile(joined).ok);
            }
            continue;
        }
        ASSERT_TRUE(join.exitCode == 0 || join.exitCode == 1) << join.err.toStdString();
        expectEveryReaderAccepts(joined);
        EXPECT_EQ(Digest(ReadWithZipfile(joined).files()), Digest(expected));
    }
}

TEST(JoinedFixtures, ModesAndExtendedTimestampsSurviveTheJoin)
{
    TempTree tree;
    const QString archive = QStringLiteral(UNZIP_FIXTURES "/unix_modes_and_times.zip");
    const ProcessRun join =
        RunProcess(BuiltApplicationFolder() + "/tolmarin-join", {"-o", tree.path(), archive});
    ASSERT_EQ(join.exitCode, 0) << join.err.toStdString();
    const QString joined = tree.file("joined.zip");
    expectEveryReaderAccepts(joined);

    const ProcessRun info = RunProcess("unzip", {"-Z", joined});
    ASSERT_EQ(info.exitCode, 0);
    const QString listing = QString::fromUtf8(info.out);
    const auto lineOf = [&](const QString &name) {
        for (const QString &line : listing.split('\n'))
            if (line.endsWith(" " + name))
                return line;
        return QString();
    };
    EXPECT_TRUE(lineOf("script.sh").startsWith("-rwxr-xr-x")) << listing.toStdString();
    EXPECT_TRUE(lineOf("private.txt").startsWith("-rw-------")) << listing.toStdString();

    // unzip restores the extended timestamps that the join kept.
    const QString out = tree.mkdir("unzipped");
    ASSERT_EQ(RunProcess("unzip", {"-q", joined, "-d", out}).exitCode, 0);
    EXPECT_EQ(QFileInfo(out + "/script.sh").lastModified().toSecsSinceEpoch(), 1600000001);
    EXPECT_EQ(QFileInfo(out + "/private.txt").lastModified().toSecsSinceEpoch(), 1300000003);
}
} // namespace
