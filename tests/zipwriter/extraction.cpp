/*
 * Extracts every file entry of an archive with libzip into a folder and records stamps of the
 * archive and each written file, plus each entry's CRC, method, encryption, compressed size and
 * data offset. It also records whether an entry's stored bytes form one whole deflate stream. The
 * offsets come from scanning the archive's raw bytes, one per entry in libzip's index order, which
 * is why their count must match the entry count. Also holds helpers for raw entry bytes, setting
 * modification times, and seeded text and noise.
 */
#include "extraction.h"

#include "archives.h"

#include "platform/testing/osfixtures.h"
#include "platform/testing/storedentries.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <zip.h>

#include <memory>
#include <vector>


void ExtractAndRecord(const QString &archivePath, const QString &folder, ExtractionRecord &record)
{
    // Receives libzip's error code when zip_open fails.
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &code);
    ASSERT_NE(archive, nullptr) << code;
    // Read only: discarding is all the closing it needs, on every way out.
    const std::unique_ptr<zip_t, decltype(&zip_discard)> closer(archive, zip_discard);
    // Lets encrypted entries be read with the test password.
    zip_set_default_password(archive, TestArchivePassword);
    // The archive's stamp is taken once, before any extraction, and copied into every record.
    const std::optional<FileStamp> archiveStamp = ReadFileStamp(archivePath);
    ASSERT_TRUE(archiveStamp.has_value()) << archivePath.toStdString();
    QFile whole(archivePath);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    // Indexed by entry number, directory entries included, so it is read for every i even though
    // directories are skipped.
    const std::vector<std::int64_t> offsets = StoredDataOffsets(bytes);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    ASSERT_EQ(offsets.size(), size_t(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(archive, zip_uint64_t(i), 0, &st), 0);
        const QString name = QString::fromUtf8(st.name);
        // Directory entries are skipped.
        if (name.endsWith('/'))
            continue;
        QByteArray data(qsizetype(st.size), Qt::Uninitialized);
        zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        ASSERT_NE(file, nullptr) << zip_strerror(archive);
        // st.size is the uncompressed size; a short read fails the test.
        const zip_int64_t read = zip_fread(file, data.data(), st.size);
        zip_fclose(file);
        ASSERT_EQ(read, zip_int64_t(st.size));

        const QString path = QDir(folder).filePath(name);
        // Creates the entry's parent folders, such as "a/b" for "a/b/c.txt".
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(data), data.size());
        out.close();

        const std::optional<FileStamp> fileStamp = ReadFileStamp(path);
        ASSERT_TRUE(fileStamp.has_value()) << path.toStdString();
        ExtractedFile extracted;
        extracted.file = path;
        extracted.archive = archivePath;
        extracted.entryIndex = i;
        extracted.archiveSize = archiveStamp->size;
        extracted.archiveMTimeNs = archiveStamp->modifiedNs;
        extracted.archiveDevice = archiveStamp->device;
        extracted.archiveInode = archiveStamp->inode;
        extracted.archiveCTimeNs = archiveStamp->changedNs;
        extracted.fileSize = fileStamp->size;
        extracted.fileMTimeNs = fileStamp->modifiedNs;
        extracted.fileInode = fileStamp->inode;
        extracted.crc = st.crc;
        extracted.method = st.comp_method;
        extracted.encrypted = st.encryption_method != ZIP_EM_NONE;
        extracted.compressedSize = std::int64_t(st.comp_size);
        extracted.dataOffset = offsets[size_t(i)];
        // The entry's compressed bytes, sliced from the archive at its data offset.
        const QByteArray stored = bytes.mid(extracted.dataOffset, extracted.compressedSize);
        // True only for unencrypted deflate entries; stored or encrypted entries are never checked
        // as streams.
        extracted.soundData =
            !extracted.encrypted && extracted.method == ZIP_CM_DEFLATE && IsOneWholeDeflateStream(stored);
        record.record(extracted);
    }
}

// Returns the named entry's bytes still compressed (ZIP_FL_COMPRESSED). Any failure, including a
// short read, gives an empty array.
QByteArray RawEntry(const QString &archivePath, const QString &name)
{
    zip_t *archive = zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, nullptr);
    if (!archive)
        return {};
    QByteArray data;
    zip_stat_t st;
    if (zip_stat(archive, name.toUtf8().constData(), 0, &st) == 0) {
        zip_file_t *file = zip_fopen(archive, name.toUtf8().constData(), ZIP_FL_COMPRESSED);
        if (file) {
            data.resize(qsizetype(st.comp_size));
            if (zip_fread(file, data.data(), st.comp_size) != zip_int64_t(st.comp_size))
                data.clear();
            zip_fclose(file);
        }
    }
    // Opened read-only, so discarding is the whole close.
    zip_discard(archive);
    return data;
}

void SetModified(const QString &path, qint64 secondsSinceEpoch)
{
    // Seconds become nanoseconds, so 1 becomes 1000000000.
    ASSERT_TRUE(SetFileTimesNs(path, secondsSinceEpoch * 1000000000)) << path.toStdString();
}

QByteArray SampleText(qsizetype size, quint32 seed)
{
    // Each line is "<n>:" followed by eight word-number pairs, such as "folder37", with numbers
    // from 0 to 99. The same seed gives the same text.
    static const char *const words[] = {"archive", "entry",  "folder", "deflate", "window",
                                        "stream",  "header", "record", "scratch", "joined",
                                        "later",   "wins",   "copy",   "byte",    "chunk"};
    QRandomGenerator random(seed);
    QByteArray text;
    // The loop finishes a whole line before checking the size, so it can overshoot; the extra room
    // covers that before the truncation.
    text.reserve(size + 100);
    for (int line = 0; text.size() < size; ++line) {
        text += QByteArray::number(line) + ':';
        for (int w = 0; w < 8; ++w)
            text += ' ' + QByteArray(words[random.bounded(15)]) +
                    QByteArray::number(random.bounded(100));
        text += '\n';
    }
    text.truncate(size);
    return text;
}

QByteArray Noise(qsizetype size, quint32 seed)
{
    QByteArray noise(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (qsizetype i = 0; i < size; ++i)
        noise[i] = char(random.generate() & 0xff);
    return noise;
}
