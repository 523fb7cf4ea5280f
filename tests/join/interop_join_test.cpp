// Every test archive of the unzip engine (the fixture table's and the decoder tests'), joined
// alone: joined.zip is read by every common reader and holds what an independent reader reads
// from the archive, less what the join reports it left out, whatever the archive bends or
// breaks.
#include "archives.h"
#include "fixturemanifest.h"
#include "qtprinters.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <optional>

namespace {
QString BaseName(const QString &entry)
{
    const qsizetype cut = std::max(entry.lastIndexOf('/'), entry.lastIndexOf('\\'));
    return entry.mid(cut + 1);
}

// 7z's extraction of an archive, with folders: relative path -> data.
QList<QPair<QString, QByteArray>> ExtractWith7z(const QString &archive, const QString &folder)
{
    RunProcess("7z", {"x", "-y", "-o" + HostPath(folder), HostPath(archive)});
    QList<QPair<QString, QByteArray>> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            files << qMakePair(QDir(folder).relativeFilePath(file.fileName()), file.readAll());
    }
    RemoveHostTree(folder);
    return files;
}

// What independent readers make of an archive. The names and versions are one reader's,
// flattened as the join flattens them: each file entry's name without its folders ("/" or
// "\" ends a folder) -> every version of its data that reads whole (CRC checked), in the
// archive's order. anyReader() holds the data of every file any of the readers extracted.
struct IndependentReading
{
    QString reader; // whose names and versions
    QMap<QString, QList<QByteArray>> files;
    QList<QPair<QString, std::optional<QByteArray>>> entries; // full name, data when read

    // Where zipfile reads the archive, 7z extracts it only once this is asked for: only data
    // that zipfile gives under another name needs it, and writing every entry of a big
    // archive to disk is slow.
    const QList<QByteArray> &anyReader()
    {
        if (!sevenZipRead) {
            for (const auto &file : ExtractWith7z(archive, scratch + "/7z"))
                readData << file.second;
            sevenZipRead = true;
        }
        return readData;
    }

    QString archive;
    QString scratch;
    QList<QByteArray> readData; // what the readers that have run extracted
    bool sevenZipRead = false;
};

const char ZipfileScript[] = R"(
import base64, json, sys, zipfile, zlib
out = []
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        if i.is_dir():
            continue
        e = {"name": i.filename}
        try:
            e["data"] = base64.b64encode(z.read(i)).decode()
        except Exception as problem:
            e["problem"] = str(problem)
        out.append(e)
print(json.dumps(out))
)";

// Python's zipfile, and 7z, which also reads what lies behind a damaged directory and names
// the entries when zipfile refuses the archive whole. Names the readers give differently
// from ours (control characters, a Unicode Path field, a drive letter) are matched by data.
IndependentReading ReadIndependently(const QString &archive, const QString &scratch)
{
    IndependentReading reading;
    reading.archive = archive;
    reading.scratch = scratch;
    const ProcessRun python =
        RunProcess(QStringLiteral(TOLMARIN_PYTHON), {"-c", ZipfileScript, HostPath(archive)});
    if (python.exitCode != 0) {
        reading.reader = "7z";
        for (const auto &file : ExtractWith7z(archive, scratch + "/7z")) {
            reading.entries << qMakePair(file.first, std::optional<QByteArray>(file.second));
            reading.files[BaseName(file.first)] << file.second;
            reading.readData << file.second;
        }
        reading.sevenZipRead = true;
        return reading;
    }
    reading.reader = "zipfile";
    for (const QJsonValue &value : QJsonDocument::fromJson(python.out).array()) {
        const QJsonObject e = value.toObject();
        const QString name = e.value("name").toString();
        std::optional<QByteArray> data;
        if (e.contains("data")) {
            data = QByteArray::fromBase64(e.value("data").toString().toLatin1());
            reading.files[BaseName(name)] << *data;
            reading.readData << *data;
        }
        reading.entries << qMakePair(name, data);
    }
    return reading;
}

// The readers that share no code with ours, each asked to test every entry; `zipfileReading`,
// when given, is zipfile's reading of it already made.
void expectEveryReaderAccepts(const QString &archive, const ReadBack *zipfileReading = nullptr)
{
    const UnzipTest unzip = TestWithUnzip(archive);
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output.toStdString();
    const ProcessRun sevenZip = RunProcess("7z", {"t", HostPath(archive)});
    EXPECT_EQ(sevenZip.exitCode, 0) << sevenZip.out.toStdString();
    const ProcessRun bsdtar = RunProcess("bsdtar", {"-tf", HostPath(archive)});
    EXPECT_EQ(bsdtar.exitCode, 0) << bsdtar.err.toStdString();
    const ReadBack zipfile = zipfileReading ? *zipfileReading : ReadWithZipfile(archive);
    EXPECT_TRUE(zipfile.ok) << zipfile.problem.toStdString();
}

// Every file in joined.zip is a version an independent reader reads from the archive, and
// every file that reader finds and the join left out is reported: by its name, or by a line
// about the whole archive that refuses it or counts its lost entries.
void expectJoinedAsReadIndependently(const QString &archive)
{
    SCOPED_TRACE(archive.toStdString());
    TempTree tree;
    IndependentReading expected = ReadIndependently(archive, tree.path());
    SCOPED_TRACE("read by " + expected.reader.toStdString());
    const QString out = tree.mkdir("out");
    const ProcessRun join =
        RunProcess(BuiltApplicationFolder() + "/tolmarin-join", {"-o", out, archive});
    ASSERT_TRUE(join.exitCode == 0 || join.exitCode == 1 || join.exitCode == 2)
        << join.err.toStdString();
    const QString joined = out + "/joined.zip";
    const QString aboutArchive =
        "tolmarin-join: " + Native(QFileInfo(archive).absoluteFilePath()) + ": ";
    if (join.exitCode == 2) {
        // Refused whole, the only archive: nothing is joined and nothing written, and
        // both are said.
        const QStringList lines = QString::fromUtf8(join.err).split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << join.err.toStdString();
        EXPECT_TRUE(lines[0].startsWith(aboutArchive)) << join.err.toStdString();
        EXPECT_TRUE(lines[1].startsWith("tolmarin-join: nothing was joined"))
            << join.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(joined));
        return;
    }
    const ReadBack back = ReadWithZipfile(joined);
    ASSERT_TRUE(back.ok) << back.problem.toStdString();
    if (!back.entries.isEmpty())
        expectEveryReaderAccepts(joined, &back);

    QSet<QString> inJoined;
    QList<QByteArray> joinedData;
    for (const ReadEntry &entry : back.entries) {
        inJoined << entry.name;
        joinedData << entry.data;
        EXPECT_TRUE(expected.files.value(entry.name).contains(entry.data) ||
                    expected.anyReader().contains(entry.data))
            << entry.name.toStdString() << " is not what an independent reader reads";
    }
    const QString err = QString::fromUtf8(join.err);
    const QStringList errLines = err.split('\n', Qt::SkipEmptyParts);
    const bool refusedWhole =
        back.entries.isEmpty() && errLines.size() == 1 && errLines[0].startsWith(aboutArchive);
    const bool lossCounted = err.contains(QRegularExpression("entr(y is|ies are) lost"));
    for (const auto &[name, data] : expected.entries) {
        // Joined under its name, or under the name our reading gives it.
        if (inJoined.contains(BaseName(name)) || (data && joinedData.contains(*data)))
            continue;
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(join.exitCode, 1) << "left out, and the join says it joined in full";
        EXPECT_TRUE(refusedWhole || lossCounted || err.contains(name) ||
                    err.contains(BaseName(name)))
            << "left out without a word: " << err.toStdString();
    }
    if (join.exitCode == 0) {
        // Joined in full: nothing to say but, on Windows, the entries written under a name
        // Windows allows.
        QStringList said = err.split('\n', Qt::SkipEmptyParts);
#ifdef _WIN32
        said.removeIf(
            [](const QString &line) { return line.trimmed().endsWith("a name Windows allows"); });
#endif
        EXPECT_TRUE(said.isEmpty()) << err.toStdString();
    }
}

class JoinedFixtureTest : public ::testing::TestWithParam<FixtureEntry>
{
};

TEST_P(JoinedFixtureTest, EveryReaderAcceptsWhatAnIndependentReaderReads)
{
    expectJoinedAsReadIndependently(QString(UNZIP_FIXTURES) + "/" + GetParam().archive);
}

INSTANTIATE_TEST_SUITE_P(Table, JoinedFixtureTest, ::testing::ValuesIn(FixtureManifest()),
                         [](const auto &info) { return FixtureTestName(info.param); });

// The decoder tests' archives, one per method, are no part of the table.
QStringList DecoderArchives()
{
    return QDir(DECODER_FIXTURES).entryList({"*.zip"}, QDir::Files, QDir::Name);
}

class JoinedDecoderFixtureTest : public ::testing::TestWithParam<QString>
{
};

TEST_P(JoinedDecoderFixtureTest, EveryReaderAcceptsWhatAnIndependentReaderReads)
{
    expectJoinedAsReadIndependently(QString(DECODER_FIXTURES) + "/" + GetParam());
}

INSTANTIATE_TEST_SUITE_P(DecoderFixtures, JoinedDecoderFixtureTest,
                         ::testing::ValuesIn(DecoderArchives()), [](const auto &info) {
                             std::string name = info.param.toStdString();
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// Cases come from the fixture folders as they are: an empty one would leave its cases out
// without a word.
TEST(JoinedDecoderFixtures, BothTablesHoldTheirArchives)
{
    ASSERT_GT(FixtureManifest().size(), 40);
    ASSERT_FALSE(DecoderArchives().isEmpty());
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

    const ProcessRun info = RunProcess("unzip", {"-Z", HostPath(joined)});
    ASSERT_EQ(info.exitCode, 0);
    const QString listing = QString::fromUtf8(info.out);
    const auto lineOf = [&](const QString &name) {
        for (const QString &line : listing.split('\n'))
            if (line.endsWith(" " + name))
                return line;
        return QString();
    };
    EXPECT_FALSE(lineOf("script.sh").isEmpty()) << listing.toStdString();
    EXPECT_FALSE(lineOf("private.txt").isEmpty()) << listing.toStdString();
#ifndef _WIN32 // files unpacked on Windows have no Unix mode to keep
    EXPECT_TRUE(lineOf("script.sh").startsWith("-rwxr-xr-x")) << listing.toStdString();
    EXPECT_TRUE(lineOf("private.txt").startsWith("-rw-------")) << listing.toStdString();
#endif

    // unzip restores the extended timestamps that the join kept.
    const QString out = tree.mkdir("unzipped");
    ASSERT_EQ(RunProcess("unzip", {"-q", HostPath(joined), "-d", HostPath(out)}).exitCode, 0);
    EXPECT_EQ(QFileInfo(out + "/script.sh").lastModified().toSecsSinceEpoch(), 1600000001);
    EXPECT_EQ(QFileInfo(out + "/private.txt").lastModified().toSecsSinceEpoch(), 1300000003);
}
} // namespace
