// Packs one folder through CompressedFolder, the way the join run does, and prints the time
// it took. Archives given after the destination are taken as extracted into the folder in
// that order, later ones winning: every file that an entry of the same name (with --flat,
// of the same file name, as a join unpacks) would give is recorded as extracted from it, as
// the unzip engine records a run, so the writer may copy those entries' compressed data.
// The offset of each entry's data and whether it is one whole stream are read as the unzip
// engine tells them. Peak memory is measured around it by run_benchmark.sh.
//
//   zipwriter_bench FOLDER DESTINATION [--flat] [ARCHIVE...]
#include "platform/extractionrecord.h"
#include "platform/testing/osfixtures.h"
#include "platform/userdialogs.h"
#include "zipwriter/compress.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <zip.h>
#include <zlib.h>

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

quint64 little(const uchar *p, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

// Where each entry's data starts, in central-directory order (libzip's index order), as the
// unzip engine tells it; -1 where it cannot be told.
std::vector<qint64> dataOffsets(QFile &file)
{
    const qint64 size = file.size();
    const qint64 tail = std::min<qint64>(size, 65557);
    file.seek(size - tail);
    const QByteArray end = file.read(tail);
    const qsizetype eocd = end.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (eocd < 0)
        return {};
    const auto *e = reinterpret_cast<const uchar *>(end.constData()) + eocd;
    quint64 count = little(e + 10, 2);
    quint64 cdSize = little(e + 12, 4);
    quint64 cdOffset = little(e + 16, 4);
    if (eocd >= 20 && end.mid(eocd - 20, 4) == QByteArray("PK\x06\x07", 4)) {
        file.seek(qint64(little(e - 20 + 8, 8)));
        const QByteArray z = file.read(56);
        const auto *r = reinterpret_cast<const uchar *>(z.constData());
        count = little(r + 32, 8);
        cdSize = little(r + 40, 8);
        cdOffset = little(r + 48, 8);
    }
    file.seek(qint64(cdOffset));
    const QByteArray cd = file.read(qint64(cdSize));
    std::vector<qint64> offsets;
    const auto *p = reinterpret_cast<const uchar *>(cd.constData());
    for (quint64 i = 0, at = 0; i < count && at + 46 <= quint64(cd.size()); ++i) {
        const uchar *h = p + at;
        const quint64 n = little(h + 28, 2), m = little(h + 30, 2), k = little(h + 32, 2);
        quint64 local = little(h + 42, 4);
        if (local == 0xFFFFFFFF) {
            const quint64 usize = little(h + 24, 4), csize = little(h + 20, 4);
            for (quint64 x = 46 + n; x + 4 <= 46 + n + m;) {
                const quint64 id = little(h + x, 2), len = little(h + x + 2, 2);
                if (id == 1) {
                    quint64 f = x + 4;
                    f += (usize == 0xFFFFFFFF ? 8 : 0) + (csize == 0xFFFFFFFF ? 8 : 0);
                    local = little(h + f, 8);
                }
                x += 4 + len;
            }
        }
        file.seek(qint64(local));
        const QByteArray lh = file.read(30);
        const auto *l = reinterpret_cast<const uchar *>(lh.constData());
        offsets.push_back(
            lh.size() == 30 ? qint64(local + 30 + little(l + 26, 2) + little(l + 28, 2)) : -1);
        at += 46 + n + m + k;
    }
    return offsets;
}

// Whether the stored bytes are one whole raw deflate stream that ends exactly at their end.
bool wholeStream(QFile &file, qint64 offset, qint64 length)
{
    file.seek(offset);
    const QByteArray data = file.read(length);
    if (data.size() != length)
        return false;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    std::vector<unsigned char> out(1 << 16);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        result = inflate(&z, Z_NO_FLUSH);
    }
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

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
    const std::vector<qint64> offsets = dataOffsets(raw);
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
                             wholeStream(raw, file.dataOffset, file.compressedSize);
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
