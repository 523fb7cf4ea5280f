/*
 * Keeps, for each extracted path, what a later copy of its entry needs, in compact storage. File
 * records sit in fixed blocks of 16384, names in byte blocks of 1 MB, folders and archives once
 * each in lists, and an open-addressing table maps a folder index and name to a record index.
 * record, checked and forget all go through written, which finds or makes the slot and counts
 * writes and replacements; renewed clears a slot but keeps its name. A slot with an archive index
 * and no pending mark is a usable copy, and only such slots count in size() and come back from
 * lookup.
 */
#include "appcore/extractionrecord.h"

#include <QDir>
#include <QHashFunctions>

#include <algorithm>
#include <cstring>

namespace {
// Blocks do not move once made, so a File reference from slot stays valid while more files are
// added.
constexpr std::uint32_t FilesPerBlock = 1 << 14;
// A name longer than a block gets a block of its own length (see store).
constexpr std::size_t BytesPerBlock = 1 << 20;

// Splits a path at its last separator: the folder, and the name after it.
void split(const QString &path, QString &folder, QString &name)
{
    // Both '/' and the native separator count, and the later one wins. "a/b" gives folder "a" and
    // name "b"; "b" gives an empty folder and, since at is -1, the whole path as the name.
    qsizetype at = path.lastIndexOf(QLatin1Char('/'));
    const QChar native = QDir::separator();
    if (native != QLatin1Char('/'))
        at = std::max(at, path.lastIndexOf(native));
    folder = at < 0 ? QString() : path.left(at);
    name = path.mid(at + 1);
}

// Names that differ only in letter case are one file on Windows: the later archive's copy
// replaces the earlier one there, and the record must say so.
#ifdef _WIN32
constexpr Qt::CaseSensitivity NameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity NameCase = Qt::CaseSensitive;
#endif

// What a name is found by: its bytes, or on Windows those of its case-folded form.
QByteArray matchKey(const char *name, std::size_t length)
{
    // fromRawData does not copy, so the key lives only as long as the caller's bytes; hashOf uses
    // it at once.
    if (NameCase == Qt::CaseSensitive)
        return QByteArray::fromRawData(name, qsizetype(length));
    // Case-folded, so "A.TXT" and "a.txt" hash alike.
    return QString::fromUtf8(name, qsizetype(length)).toCaseFolded().toUtf8();
}

qsizetype lastFolderIndex(const QStringList &folders, const QString &folder)
{
    // Searches from the end; under case-insensitive names, folders that differ only in case count
    // as one.
    for (qsizetype i = folders.size(); i-- > 0;)
        if (folders[i].compare(folder, NameCase) == 0)
            return i;
    return -1;
}
} // namespace

struct ExtractionRecord::File
{
    File() : mode(0), encrypted(0), soundData(0), replaced(0), pending(0)
    {
        static_assert(sizeof(File) <= 80, "a million files stay within 80 MB");
    }

    // Block number in the high 32 bits and offset in the low 32, as store makes it.
    std::uint64_t nameAt = 0;
    std::int64_t entryIndex = -1;
    std::int64_t fileSize = -1;
    std::int64_t fileMTimeNs = 0;
    std::uint64_t fileInode = 0;
    std::int64_t dataOffset = -1;
    std::int64_t compressedSize = -1;
    std::uint32_t folder = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t crc = 0;
    std::int32_t archive = -1; // -1: written, but no entry's data as stored
    std::int32_t place = 0;
    std::int16_t method = 0;
    std::uint16_t mode : 12; // permission bits
    std::uint16_t encrypted : 1;
    std::uint16_t soundData : 1;
    std::uint16_t replaced : 1;
    std::uint16_t pending : 1; // checked, not written: a later archive's copy was to take its place
};

ExtractionRecord::ExtractionRecord() = default;
ExtractionRecord::~ExtractionRecord() = default;

void ExtractionRecord::clear()
{
    // Swapped with empty ones: clear() alone would keep the capacity.
    std::vector<std::unique_ptr<File[]>>().swap(m_files);
    std::vector<std::uint32_t>().swap(m_table);
    std::vector<std::unique_ptr<char[]>>().swap(m_bytes);
    std::vector<Archive>().swap(m_archives);
    std::vector<std::uint32_t>().swap(m_replacedOrder);
    m_folders = QStringList();
    m_count = 0;
    m_bytesUsed = 0;
    m_written = 0;
    m_replacements = 0;
    m_recorded = 0;
    m_checkedCount = 0;
}

ExtractionRecord::File &ExtractionRecord::slot(std::uint32_t index)
{
    // Index 20000 is block 1, slot 3616.
    return m_files[index / FilesPerBlock][index % FilesPerBlock];
}

const ExtractionRecord::File &ExtractionRecord::slot(std::uint32_t index) const
{
    return m_files[index / FilesPerBlock][index % FilesPerBlock];
}

std::uint64_t ExtractionRecord::store(const QByteArray &bytes)
{
    const std::size_t length = std::size_t(bytes.size());
    // A name that does not fit in the rest of the last block starts a new block, and what is left
    // of the old one stays unused.
    if (m_bytes.empty() || m_bytesUsed + length > BytesPerBlock) {
        m_bytes.push_back(std::make_unique<char[]>(std::max(BytesPerBlock, length)));
        m_bytesUsed = 0;
    }
    std::memcpy(m_bytes.back().get() + m_bytesUsed, bytes.constData(), length);
    // The third block (index 2) at offset 100 gives (2 << 32) | 100.
    const std::uint64_t at = (std::uint64_t(m_bytes.size() - 1) << 32) | m_bytesUsed;
    m_bytesUsed += length;
    return at;
}

const char *ExtractionRecord::bytesAt(std::uint64_t at) const
{
    return m_bytes[std::size_t(at >> 32)].get() + (at & 0xFFFFFFFFu);
}

std::size_t ExtractionRecord::hashOf(std::uint32_t folder, const char *name, std::size_t length)
{
    // The folder index seeds the hash, so one name in two folders usually lands in different
    // cells.
    return qHash(QByteArrayView(matchKey(name, length)), folder);
}

std::uint32_t ExtractionRecord::folderOf(const QString &folder)
{
    // Files come folder after folder: the last one is the likely one.
    const qsizetype known = lastFolderIndex(m_folders, folder);
    if (known >= 0)
        return std::uint32_t(known);
    m_folders.append(folder);
    return std::uint32_t(m_folders.size() - 1);
}

void ExtractionRecord::grow()
{
    std::vector<std::uint32_t> old = std::move(m_table);
    // The size stays a power of two (1024, 2048, …) so that "& mask" wraps a probe; each entry is
    // placed again because its cell depends on the mask.
    m_table.assign(std::max<std::size_t>(1024, old.size() * 2), 0);
    const std::size_t mask = m_table.size() - 1;
    for (const std::uint32_t entry : old) {
        if (entry == 0)
            continue;
        const File &f = slot(entry - 1);
        std::size_t at = hashOf(f.folder, bytesAt(f.nameAt), f.nameLength) & mask;
        while (m_table[at] != 0)
            at = (at + 1) & mask;
        m_table[at] = entry;
    }
}

std::int64_t ExtractionRecord::find(const QString &path) const
{
    if (m_table.empty())
        return -1;
    QString folder, name;
    split(path, folder, name);
    const qsizetype folderIndex = lastFolderIndex(m_folders, folder);
    if (folderIndex < 0)
        return -1;
    const QByteArray bytes = name.toUtf8();
    const std::size_t mask = m_table.size() - 1;
    // Probes stop at an empty cell; the table never fills, because a slot is added only after the
    // load check that calls grow.
    for (std::size_t at =
             hashOf(std::uint32_t(folderIndex), bytes.constData(), std::size_t(bytes.size())) &
             mask;
         m_table[at] != 0; at = (at + 1) & mask) {
        const File &f = slot(m_table[at] - 1);
        // Another folder in this cell is a collision, so probing goes on.
        if (f.folder != std::uint32_t(folderIndex))
            continue;
        // Under case-insensitive names the stored name is compared without regard to case, to
        // match the case-folded hash.
        if (NameCase == Qt::CaseSensitive
                ? f.nameLength == std::uint32_t(bytes.size()) &&
                      std::memcmp(bytesAt(f.nameAt), bytes.constData(), f.nameLength) == 0
                : QString::fromUtf8(bytesAt(f.nameAt), qsizetype(f.nameLength))
                          .compare(name, Qt::CaseInsensitive) == 0)
            return m_table[at] - 1;
    }
    return -1;
}

std::int64_t ExtractionRecord::find(const QString &path, bool create)
{
    const std::int64_t found = find(path);
    if (found >= 0 || !create)
        return found;
    // Keeps the table at most half full: the first file makes 1024 cells, and the 513th, with 512
    // already there, doubles them to 2048.
    if ((std::size_t(m_count) + 1) * 2 > m_table.size())
        grow();
    QString folder, name;
    split(path, folder, name);
    const QByteArray bytes = name.toUtf8();
    // A new block is made when the count reaches a multiple of 16384, just before its first slot
    // is used.
    if (m_count % FilesPerBlock == 0)
        m_files.push_back(std::make_unique<File[]>(FilesPerBlock));
    File &f = slot(m_count);
    f = File();
    f.folder = folderOf(folder);
    f.nameAt = store(bytes);
    f.nameLength = std::uint32_t(bytes.size());
    const std::size_t mask = m_table.size() - 1;
    std::size_t at = hashOf(f.folder, bytes.constData(), f.nameLength) & mask;
    while (m_table[at] != 0)
        at = (at + 1) & mask;
    // The table holds index + 1, so that 0 can mark an empty cell.
    m_table[at] = ++m_count;
    return m_count - 1;
}

QString ExtractionRecord::pathOf(const File &file) const
{
    const QString name = QString::fromUtf8(bytesAt(file.nameAt), qsizetype(file.nameLength));
    const QString &folder = m_folders[file.folder];
    // Paths come back joined with '/', whatever separator they were given with; a file in no
    // folder gives its bare name.
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

std::int32_t ExtractionRecord::archiveOf(const ExtractedFile &file)
{
    // Entries come archive after archive.
    if (!m_archives.empty()) {
        const Archive &last = m_archives.back();
        if (last.path == file.archive && last.size == file.archiveSize &&
            last.modifiedNs == file.archiveMTimeNs && last.device == file.archiveDevice &&
            last.inode == file.archiveInode && last.changedNs == file.archiveCTimeNs)
            return std::int32_t(m_archives.size() - 1);
    }
    m_archives.push_back({file.archive, file.archiveSize, file.archiveMTimeNs, file.archiveDevice,
                          file.archiveInode, file.archiveCTimeNs});
    return std::int32_t(m_archives.size() - 1);
}

ExtractionRecord::File &ExtractionRecord::written(const QString &path)
{
    const std::uint32_t index = std::uint32_t(find(path, true));
    File &f = slot(index);
    // A fresh slot has archive -1, place 0 and size -1; an archive copy, a place, a size (forget
    // sets 0) or an earlier replacement marks a file already written.
    const bool existed = f.archive >= 0 || f.place != 0 || f.fileSize >= 0 || f.replaced;
    // While restoring, nothing is counted.
    if (m_restoring)
        return f;
    ++m_written;
    // Only a write from another archive's place counts; two writes from one archive do not. Places
    // 1, 2 and 3 writing one path give two replacements and one entry in the replaced order.
    if (existed && f.place != m_place) {
        ++m_replacements;
        if (!f.replaced) {
            f.replaced = true;
            m_replacedOrder.push_back(index);
        }
    }
    return f;
}

void ExtractionRecord::record(const ExtractedFile &file)
{
    File &f = written(file.file);
    // The count grows only when the slot had no usable copy (fresh, forgotten or pending); writing
    // a recorded file again leaves it as it is.
    if (f.archive < 0 || f.pending)
        ++m_recorded;
    f.pending = false;
    f.place = m_place;
    f.archive = archiveOf(file);
    f.entryIndex = file.entryIndex;
    f.fileSize = file.fileSize;
    f.fileMTimeNs = file.fileMTimeNs;
    f.fileInode = file.fileInode;
    f.dataOffset = file.dataOffset;
    f.compressedSize = file.compressedSize;
    f.crc = file.crc;
    f.method = std::int16_t(file.method);
    f.encrypted = file.encrypted;
    f.soundData = file.soundData;
    // The low twelve bits (permissions with setuid, setgid and sticky) fill the 12-bit field
    // exactly.
    f.mode = file.fileMode & 07777;
}

// The file of `path` as one written afresh: its name and whether it replaced another stay,
// all that an archive said of it goes.
ExtractionRecord::File &ExtractionRecord::renewed(const QString &path)
{
    File &f = written(path);
    // A slot that counted in size() stops counting, since its copy is gone.
    if (f.archive >= 0 && !f.pending)
        --m_recorded;
    const std::uint64_t nameAt = f.nameAt;
    const std::uint32_t folder = f.folder, nameLength = f.nameLength;
    const bool replaced = f.replaced;
    // Everything else goes back to its default: archive -1, size -1, not pending.
    f = File();
    f.nameAt = nameAt;
    f.folder = folder;
    f.nameLength = nameLength;
    f.replaced = replaced;
    f.place = m_place;
    return f;
}

void ExtractionRecord::forget(const QString &path)
{
    File &f = renewed(path);
    f.fileSize = 0; // written: the mark of a file that exists
}

ExtractedFile ExtractionRecord::extractedFile(const File &f) const
{
    // Needs f.archive >= 0: lookup checks it, and pending slots got an archive from checked.
    const Archive &archive = m_archives[std::size_t(f.archive)];
    ExtractedFile file;
    file.file = pathOf(f);
    file.archive = archive.path;
    file.archiveSize = archive.size;
    file.archiveMTimeNs = archive.modifiedNs;
    file.archiveDevice = archive.device;
    file.archiveInode = archive.inode;
    file.archiveCTimeNs = archive.changedNs;
    file.entryIndex = f.entryIndex;
    file.fileSize = f.fileSize;
    file.fileMTimeNs = f.fileMTimeNs;
    file.fileInode = f.fileInode;
    file.crc = f.crc;
    file.method = f.method;
    file.encrypted = f.encrypted;
    file.dataOffset = f.dataOffset;
    file.compressedSize = f.compressedSize;
    file.soundData = f.soundData;
    file.fileMode = f.mode;
    return file;
}

std::optional<ExtractedFile> ExtractionRecord::lookup(const QString &path) const
{
    const std::int64_t index = find(path);
    if (index < 0)
        return std::nullopt;
    const File &f = slot(std::uint32_t(index));
    // Forgotten files (archive -1) and pending ones have nothing recorded to copy from.
    if (f.archive < 0 || f.pending)
        return std::nullopt;
    return extractedFile(f);
}

int ExtractionRecord::pendingCount() const
{
    int count = 0;
    // Walks every slot at each call.
    for (std::uint32_t i = 0; i < m_count; ++i)
        count += slot(i).pending ? 1 : 0;
    return count;
}

void ExtractionRecord::forEachPending(
    const std::function<void(const ExtractedFile &file, int place)> &each) const
{
    for (std::uint32_t i = 0; i < m_count; ++i) {
        const File &f = slot(i);
        if (!f.pending)
            continue;
        each(extractedFile(f), f.place);
    }
}

QList<ExtractionRecord::Replaced> ExtractionRecord::replacedFiles() const
{
    QList<Replaced> result;
    result.reserve(qsizetype(m_replacedOrder.size()));
    for (const std::uint32_t index : m_replacedOrder) {
        const File &f = slot(index);
        result.append({pathOf(f), f.place});
    }
    return result;
}

void ExtractionRecord::checked(const ExtractedFile &file)
{
    // renewed counts this as a write (unless restoring) and takes any earlier copy out of size().
    File &f = renewed(file.file);
    f.archive = archiveOf(file);
    f.entryIndex = file.entryIndex;
    // What writing it would have given, for a writer that takes its data from the archive.
    f.fileSize = file.fileSize;
    f.fileMTimeNs = file.fileMTimeNs;
    f.dataOffset = file.dataOffset;
    f.compressedSize = file.compressedSize;
    f.crc = file.crc;
    f.method = std::int16_t(file.method);
    f.mode = file.fileMode & 07777;
    f.encrypted = file.encrypted;
    f.soundData = file.soundData;
    // The pending mark keeps the entry out of lookup and size() until record writes it and clears
    // the mark.
    f.pending = true;
    // Counted even while restoring.
    ++m_checkedCount;
}

void ExtractionRecord::forEachFile(
    const std::function<void(const QString &folder, const QString &name)> &each) const
{
    for (std::uint32_t i = 0; i < m_count; ++i) {
        const File &f = slot(i);
        // Every slot, forgotten and pending ones included, in the order the slots were made.
        each(m_folders[f.folder], QString::fromUtf8(bytesAt(f.nameAt), qsizetype(f.nameLength)));
    }
}

QList<ExtractionRecord::Pending> ExtractionRecord::pendingFiles() const
{
    QList<Pending> result;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        const File &f = slot(i);
        // Pending slots got an archive index from checked, so this index is valid.
        if (f.pending)
            result.append({pathOf(f), m_archives[std::size_t(f.archive)].path, f.place,
                           f.entryIndex});
    }
    return result;
}
