// Packs one folder through CompressedFolder, the way the join run does, and prints the time
// it took. Archives given after the destination are taken as extracted into the folder in
// that order, later ones winning: every file that an entry of the same name (with --flat,
// of the same file name, as a join unpacks) would give is recorded as extracted from it, as
// the unzip engine records a run, so the writer may copy those entries' compressed data.
// The offset of each entry's data and whether it is one whole stream are read as the unzip
// engine tells them. Peak memory is measured around it by run_benchmark.sh.
//
//   zipwriter_bench FOLDER DESTINATION [--flat] [ARCHIVE...]
#include "appcore/extractionrecord.h"
#include "appcore/userdialogs.h"
#include "platform/testing/osfixtures.h"
#include "platform/testing/storedentries.h"
#include "zipwriter/compress.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <zip.h>

#include <vector>

namespace {

class PrintingDialogs : public UserDialogs
{
public:
    void applicationError(const QString &text) override { print("error", text); }
    void notice(const QString &text) override { print("notice", text); }
    bool question(const QString &) override { return false; }
    QString inputBox(const QString &, const QString &) override { return {}; }
    QString browseForFolder(const QString &, const QString &) override { return {}; }
    QStringList openFileNames(const QString &, const QString &) override { return {}; }
    void openFolder(const QString &) override {}
    int errors = 0;

private:
    void print(const char *kind, const QString &text)
    {
        errors += QLatin1String(kind) == QLatin1String("error");
        QTextStream(stderr) << kind << ": " << text << "\n";
    }
};


bool record(const QString &archivePath, const QString &folder, bool flat,
            ExtractionRecord &extracted)
{
    const std::optional<FileStamp> archiveStamp = ReadFileStamp(archivePath);
    if (!archiveStamp)
        return false;
    zip_t *archive = zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, nullptr);
    if (!archive)
        return false;
    QFile raw(archivePath);
    if (!raw.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = raw.readAll();
    const std::vector<std::int64_t> offsets = StoredDataOffsets(bytes);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) != 0)
            continue;
        QString name = QString::fromUtf8(st.name);
        if (name.endsWith('/'))
            continue;
        if (flat)
            name = name.section('/', -1);
        ExtractedFile file;
        file.file = QDir(folder).filePath(name);
        const std::optional<FileStamp> fileStamp = ReadFileStamp(file.file);
        if (!fileStamp)
            continue;
        file.archive = archivePath;
        file.entryIndex = i;
        file.archiveSize = archiveStamp->size;
        file.archiveMTimeNs = archiveStamp->modifiedNs;
        file.archiveDevice = archiveStamp->device;
        file.archiveInode = archiveStamp->inode;
        file.archiveCTimeNs = archiveStamp->changedNs;
        file.fileSize = fileStamp->size;
        file.fileMTimeNs = fileStamp->modifiedNs;
        file.fileInode = fileStamp->inode;
        file.crc = st.crc;
        file.method = st.comp_method;
        file.encrypted = st.encryption_method != ZIP_EM_NONE;
        file.compressedSize = qint64(st.comp_size);
        if (size_t(i) < offsets.size() && offsets[size_t(i)] >= 0) {
            file.dataOffset = offsets[size_t(i)];
            file.soundData = file.method == ZIP_CM_DEFLATE && !file.encrypted &&
                             IsOneWholeDeflateStream(bytes.mid(file.dataOffset, file.compressedSize));
        }
        extracted.record(file);
    }
    zip_discard(archive);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        out << "usage: zipwriter_bench FOLDER DESTINATION [--flat] [ARCHIVE...]\n";
        return 2;
    }
    const QString folder = QDir(args[1]).absolutePath();
    ExtractionRecord extracted;
    const bool flat = args.size() > 3 && args[3] == QLatin1String("--flat");
    for (qsizetype i = flat ? 4 : 3; i < args.size(); ++i) {
        if (!record(QFileInfo(args[i]).absoluteFilePath(), folder, flat, extracted)) {
            out << "cannot read " << args[i] << "\n";
            return 2;
        }
    }
    PrintingDialogs dialogs;
    QElapsedTimer timer;
    timer.start();
    const bool written =
        CompressedFolder(folder, QFileInfo(args[2]).absoluteFilePath(), dialogs, &extracted);
    out << "recorded_files: " << extracted.size() << "\n";
    out << "writer_seconds: " << QString::number(timer.elapsed() / 1000.0, 'f', 2) << "\n";
    return written && dialogs.errors == 0 ? 0 : 1;
}
