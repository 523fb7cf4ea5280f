#include "zipwriter/compressedcopies.h"

#include "platform/narrow.h"
#include "zipformat/records.h"

#include <QFile>

#include <algorithm>

namespace {

constexpr std::size_t PieceSize = 1 << 20;
// Small entries lie one after the other: they are read a window at a time.
constexpr std::uint64_t SmallCopy = 64 * 1024;
constexpr std::uint64_t WindowSize = 64 * 1024;

} // namespace

CompressedCopies::CompressedCopies(int maxOpen) : m_maxOpen(std::max(1, maxOpen))
{
    // Leave most descriptors to the rest of the program.
    const int limit = OpenFileLimit();
    if (limit > 0)
        m_maxOpen = std::clamp(limit / 4, 1, m_maxOpen);
}

int CompressedCopies::consider(const ExtractedFile &record, std::int64_t fileSize,
                               std::int64_t fileMTimeNs, std::uint64_t fileInode)
{
    // Data with bytes after the end of its stream is not copied: it is deflated again.
    if (!record.soundData || record.encrypted || record.method != zipformat::MethodDeflated ||
        record.dataOffset < 0 || record.compressedSize < 0 || record.fileSize != fileSize ||
        record.fileMTimeNs != fileMTimeNs || record.fileInode != fileInode)
        return -1;
    return source(record);
}

int CompressedCopies::source(const ExtractedFile &record)
{
    if (record.dataOffset < 0 || record.compressedSize < 0)
        return -1;
    auto found = m_byPath.constFind(record.archive);
    if (found == m_byPath.constEnd()) {
        // The archive as it was unpacked; the file at the path must still be that one.
        Archive archive;
        archive.path = ToNarrow(record.archive);
        archive.size = record.archiveSize;
        archive.mtimeNs = record.archiveMTimeNs;
        archive.ctimeNs = record.archiveCTimeNs;
        archive.device = record.archiveDevice;
        archive.inode = record.archiveInode;
        FileStatus st;
        archive.usable = StatFile(archive.path, st) && sameFile(archive, st);
        found = m_byPath.insert(record.archive, int(m_archives.size()));
        m_archives.push_back(std::move(archive));
    }
    const Archive &archive = m_archives[size_t(*found)];
    // The same path unpacked twice in a run, changed in between: only the first is trusted.
    if (!archive.usable || archive.size != record.archiveSize ||
        archive.mtimeNs != record.archiveMTimeNs || archive.ctimeNs != record.archiveCTimeNs ||
        archive.device != record.archiveDevice || archive.inode != record.archiveInode ||
        record.dataOffset > archive.size - record.compressedSize)
        return -1;
    return *found;
}

bool CompressedCopies::copy(int number, std::uint64_t offset, std::uint64_t length,
                            const Sink &sink)
{
    Archive &archive = m_archives[size_t(number)];
    if (!archive.usable || !open(archive)) {
        drop(archive);
        return false;
    }
    archive.lastUse = ++m_clock;
    // A window is checked once it is read, and that covers every copy out of it.
    if (length <= SmallCopy) {
        if (offset < archive.windowStart ||
            offset + length > archive.windowStart + archive.windowLength) {
            archive.windowLength = 0;
            const std::uint64_t want = std::max(
                length, std::min<std::uint64_t>(WindowSize, std::uint64_t(archive.size) - offset));
            archive.window.resize(std::size_t(want));
            if (archive.file->readAt(archive.window.data(), std::int64_t(want),
                                     std::int64_t(offset)) != std::int64_t(want) ||
                !unchanged(archive)) {
                drop(archive);
                return false;
            }
            archive.windowStart = offset;
            archive.windowLength = want;
        }
        sink(archive.window.data() + (offset - archive.windowStart), std::size_t(length));
        return true;
    }
    if (!unchanged(archive)) {
        drop(archive);
        return false;
    }
    if (m_buffer.empty())
        m_buffer.resize(PieceSize);
    for (std::uint64_t done = 0; done < length;) {
        const std::int64_t want = std::int64_t(std::min<std::uint64_t>(PieceSize, length - done));
        if (archive.file->readAt(m_buffer.data(), want, std::int64_t(offset + done)) != want) {
            drop(archive);
            return false;
        }
        sink(m_buffer.data(), std::size_t(want));
        done += std::uint64_t(want);
    }
    // Changed while it was read: what was read may be a mix of old and new.
    if (!unchanged(archive)) {
        drop(archive);
        return false;
    }
    return true;
}

bool CompressedCopies::sameFile(const Archive &archive, const FileStatus &st)
{
    // Where the platform tells no inode, neither did the extraction: size and time are all
    // there is. Where it does, an archive recorded without one is not trusted.
    if (st.inode != 0 && (archive.inode != st.inode || archive.device != st.device ||
                          archive.ctimeNs != st.changedNs))
        return false;
    return st.regular && st.size == archive.size && st.modifiedNs == archive.mtimeNs;
}

bool CompressedCopies::unchanged(const Archive &archive) const
{
    FileStatus st;
    return archive.file && archive.file->status(st) && sameFile(archive, st);
}

bool CompressedCopies::open(Archive &archive)
{
    if (archive.file)
        return true;
    if (m_openCount >= m_maxOpen) {
        Archive *oldest = nullptr;
        for (Archive &other : m_archives)
            if (other.file && (!oldest || other.lastUse < oldest->lastUse))
                oldest = &other;
        if (oldest) {
            oldest->file.reset();
            oldest->window = std::vector<unsigned char>();
            oldest->windowLength = 0;
            --m_openCount;
        }
    }
    auto file = std::make_unique<ReadOnlyFile>();
    if (file->open(archive.path) != 0)
        return false;
    // Opened by path, perhaps long after the planning: the path may lead elsewhere by now.
    FileStatus st;
    if (!file->status(st) || !sameFile(archive, st))
        return false;
    archive.file = std::move(file);
    ++m_openCount;
    return true;
}

void CompressedCopies::drop(Archive &archive)
{
    archive.usable = false;
    archive.window = std::vector<unsigned char>();
    archive.windowLength = 0;
    if (archive.file) {
        archive.file.reset();
        --m_openCount;
    }
}
