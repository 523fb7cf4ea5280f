/*
 * Makes and checks zip archives for tests. WriteZip builds an archive with libzip, and two outside
 * readers judge what the program writes without sharing its code: a Python zipfile script and
 * unzip -t. A gtest ASSERT inside WriteZip returns from the helper alone, so a caller that goes on
 * after it should check HasFatalFailure. CopyShippedFiles copies the build's shipped files into a
 * test's own folder.
 */
#include "zipfixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <zip.h>

#include "tempdir.h"

void WriteZip(const QString &path, const QList<ZipEntryData> &entries, bool stored)
{
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE,
                              &error);
    ASSERT_NE(archive, nullptr) << "zip_open failed " << error;
    for (const ZipEntryData &entry : entries) {
        // libzip reads the buffer at zip_close, so it must outlive this loop: let libzip own
        // a copy.
        void *copy = malloc(size_t(entry.second.size()) + 1);
        memcpy(copy, entry.second.constData(), size_t(entry.second.size()));
        // The final 1 hands the copy to libzip, which frees it together with the source.
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(entry.second.size()), 1);
        ASSERT_NE(source, nullptr);
        // With ZIP_FL_OVERWRITE, a later entry of the same name replaces an earlier one instead of
        // failing.
        const zip_int64_t index = zip_file_add(archive, entry.first.toUtf8().constData(), source,
                                               ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // A source that was not added still belongs to the caller, so it is freed here.
            zip_source_free(source);
            FAIL() << "zip_file_add " << zip_strerror(archive);
        }
        if (stored) {
            // Stored entries keep their bytes as they are; all others are deflated.
            ASSERT_EQ(zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0), 0);
        }
    }
    // Entry data is read and written only here, so most write errors show up at close.
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

QMap<QString, QByteArray> ReadZipIndependently(const QString &path)
{
    // The script exits with a message when testzip finds an entry whose CRC does not match.
    // Otherwise it prints one JSON object mapping each name to its bytes in base64, which survive
    // the pipe whatever they are.
    const char *script = R"(
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad:
        sys.exit('bad entry ' + bad)
    print(json.dumps({i.filename: base64.b64encode(z.read(i)).decode() for i in z.infolist()}))
)";
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(script), path});
    // The wait is bounded at 120000 ms.
    python.waitForFinished(120000);
    QMap<QString, QByteArray> result;
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    // Output that is not a JSON object gives an empty map.
    const QJsonObject object = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    for (auto it = object.begin(); it != object.end(); ++it)
        result.insert(it.key(), QByteArray::fromBase64(it.value().toString().toLatin1()));
    return result;
}

bool UnzipTestAccepts(const QString &path)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tqq"), path});
    unzip.waitForFinished(120000);
    // An exit code counts only after a normal exit, so a crashed unzip is refused too.
    return unzip.exitStatus() == QProcess::NormalExit && unzip.exitCode() == 0;
}

void CopyShippedFiles(const QString &folder)
{
    const QDir built(BuiltApplicationFolder());
    QDirIterator it(built.path(), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QFileInfo info(source);
        const QString relative = built.relativeFilePath(source);
        // Only top-level names starting with "temp" are skipped, and everything below them.
        if (relative.startsWith(QLatin1String("temp")))
            continue;
        const QString target = folder + "/" + relative;
        // Executables are copied only when they are shared libraries, such as "libx.so" or
        // "libx.so.1".
        if (info.isDir()) {
            QDir().mkpath(target);
        } else if (!info.isExecutable() || info.suffix() == QLatin1String("so") ||
                   info.fileName().contains(QLatin1String(".so."))) {
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile::copy(source, target);
        }
    }
}
