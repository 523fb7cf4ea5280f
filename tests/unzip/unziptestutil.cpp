#include "unziptestutil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <zip.h>

QString Fixture(const QString &name)
{
    return QStringLiteral(UNZIP_FIXTURES "/") + name;
}

void WriteTestZip(const QString &path, const QList<TestEntry> &entries)
{
    int error = 0;
    zip_t *archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << "zip_open " << error;
    for (const TestEntry &entry : entries) {
        void *copy = malloc(size_t(entry.data.size()) + 1);
        memcpy(copy, entry.data.constData(), size_t(entry.data.size()));
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(entry.data.size()), 1);
        ASSERT_NE(source, nullptr);
        const zip_int64_t index =
            entry.name.endsWith('/')
                ? zip_dir_add(archive, entry.name.toUtf8().constData(), ZIP_FL_ENC_UTF_8)
                : zip_file_add(archive, entry.name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        if (entry.name.endsWith('/'))
            zip_source_free(source);
        ASSERT_GE(index, 0) << zip_strerror(archive);
        if (entry.stored)
            zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
        if (entry.modified.isValid())
            zip_file_set_mtime(archive, zip_uint64_t(index),
                               time_t(entry.modified.toSecsSinceEpoch()), 0);
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

QByteArray RunTool(const QString &program, const QStringList &arguments,
                   const QString &workingFolder)
{
    QProcess process;
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(300000);
    EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        << program.toStdString() << " failed (is it installed? scripts/setup.sh): "
        << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

QList<IndependentEntry> ListIndependently(const QString &archive)
{
    const QByteArray json =
        RunTool(QStringLiteral(TOLMARIN_PYTHON),
                {QStringLiteral(UNZIP_FIXTURE_SCRIPT), QStringLiteral("list"), archive});
    QList<IndependentEntry> result;
    for (const QJsonValue &value : QJsonDocument::fromJson(json).array()) {
        const QJsonObject o = value.toObject();
        IndependentEntry e;
        e.name = o.value("name").toString();
        for (const QJsonValue &part : o.value("date").toArray())
            e.date << part.toInt();
        e.crc = quint32(o.value("crc").toDouble());
        e.encrypted = o.value("encrypted").toBool();
        e.compressSize = qint64(o.value("compress_size").toDouble());
        e.fileSize = qint64(o.value("file_size").toDouble());
        e.compressType = o.value("compress_type").toInt();
        result << e;
    }
    return result;
}

QStringList TreeListing(const QString &folder)
{
    QStringList result;
    const QDir root(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString relative = root.relativeFilePath(path);
        if (info.isSymLink())
            relative += '@';
        else if (info.isDir())
            relative += '/';
        result << relative;
    }
    result.sort();
    return result;
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

UnzipRun::UnzipRun(const QString &archive, const QString &folder)
{
    unzip.setZipFile(archive);
    unzip.setUnzipFolder(folder);
    unzip.Progress = [this](qint32, const QString &sMsg) { messages << sMsg; };
}

bool HasLineFor(const QStringList &messages, const QString &entry)
{
    for (const QString &line : messages)
        if (line.startsWith(entry + QStringLiteral(": ")))
            return true;
    return false;
}
