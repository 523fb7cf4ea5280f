/*
 * Reads a zip archive's end records and central directory, and writes a new archive through a
 * buffer. readDirectory locates the directory with reads at offsets, and walkRecords hands each
 * central record to a callback, throwing when the walk stops short. ZipOutput keeps up to 1 MB in
 * m_buffer after m_flushed, the count of bytes already in the file; write, patch and rewind all
 * work across that split, and commit flushes the buffer before committing the file.
 */
#include "zipwriter/zipstream.h"

#include "appcore/guard.h"
#include "platform/narrow.h"
#include "zipformat/dostime.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zip {

zipformat::Directory readDirectory(const ReadOnlyFile &file, const QString &path)
{
    const std::int64_t size = file.currentSize();
    if (size < 0)
        throw Failure(QStringLiteral("Cannot read \"%1\": %2").arg(path, SystemErrorText(errno)));
    // LocateDirectory only sees a bool from each read, so errno is caught here. It is checked
    // first, so a failed read is reported as such and not as a malformed archive.
    int readError = 0;
    const auto read = [&](std::uint64_t offset, void *into, std::size_t length) {
        const std::int64_t got = file.readAt(into, std::int64_t(length), std::int64_t(offset));
        if (got < 0)
            readError = errno;
        return got == std::int64_t(length);
    };
    zipformat::Directory directory;
    std::string detail;
    const zipformat::Located located =
        zipformat::LocateDirectory(read, std::uint64_t(size), directory, detail);
    if (readError)
        throw Failure(
            QStringLiteral("Cannot read \"%1\": %2").arg(path, SystemErrorText(readError)));
    if (located == zipformat::Located::NotAnArchive)
        throw Failure(
            QStringLiteral("Cannot read \"%1\": it does not end as a zip archive.").arg(path));
    if (located != zipformat::Located::Ok)
        throw Failure(
            QStringLiteral("Cannot read \"%1\": %2.").arg(path, QString::fromStdString(detail)));
    return directory;
}

Records walkRecords(const ReadOnlyFile &file, const zipformat::Directory &directory,
                    const QString &path,
                    const std::function<void(const unsigned char *record)> &record)
{
    const zipformat::DirectoryWindow window(
        [&file](std::uint64_t offset, void *into, std::size_t length) {
            return file.readAt(into, std::int64_t(length), std::int64_t(offset)) ==
                   std::int64_t(length);
        },
        directory.end);
    zipformat::RecordWalk walk(window, directory);
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    while (const unsigned char *p = walk.next(at, length))
        record(p);
    // The walk stopped before the directory's records were all read, so the listing would be
    // incomplete.
    if (!walk.filled())
        throw Failure(QStringLiteral("Cannot read \"%1\": its central directory is damaged (%2).")
                          .arg(path, QString::fromStdString(walk.breakDescription())));
    return {walk.read(), walk.stoppedAt()};
}

std::uint32_t dosDateTime(std::int64_t secondsSinceEpoch)
{
    LocalTime t;
    // A time that cannot be turned into local time is packed from a default CivilTime instead of
    // failing.
    if (!ToLocalTime(secondsSinceEpoch, t))
        return zipformat::PackDosDateTime(zipformat::CivilTime());
    return zipformat::PackDosDateTime({t.year, t.month, t.day, t.hour, t.minute, t.second});
}

} // namespace zip

namespace {
constexpr std::size_t BufferSize = 1 << 20;
}

ZipOutput::ZipOutput(const QString &path) : m_path(path)
{
    if (const int error = m_file.create(ToNarrow(path)))
        fail(error);
    m_buffer.reserve(BufferSize);
}

void ZipOutput::write(const void *data, std::size_t length)
{
    const auto *from = static_cast<const char *>(data);
    // Flushes first when the piece would overflow, so the buffer never exceeds its reserved 1 MB.
    // With 900 KB buffered, a 200 KB write flushes the 900 KB and then buffers the 200 KB.
    if (m_buffer.size() + length > BufferSize)
        flush();
    // Pieces of 1 MB or more skip the buffer. The check above has already emptied any buffered
    // bytes, so they still land in order at m_flushed.
    if (length >= BufferSize) {
        if (!m_file.writeAt(from, std::int64_t(length), std::int64_t(m_flushed)))
            fail(errno);
        m_flushed += length;
        return;
    }
    m_buffer.insert(m_buffer.end(), from, from + length);
}

void ZipOutput::copyFrom(const ReadOnlyFile &from, const QString &path, std::uint64_t offset,
                         std::uint64_t length)
{
    // A zero length gives an empty piece, and the loop does not run.
    std::vector<char> piece(std::size_t(std::min<std::uint64_t>(length, 1 << 20)));
    for (std::uint64_t done = 0; done < length;) {
        const std::int64_t want =
            std::int64_t(std::min<std::uint64_t>(piece.size(), length - done));
        const std::int64_t got = from.readAt(piece.data(), want, std::int64_t(offset + done));
        // A short read means the file shrank or could not be read; both fail rather than write a
        // partial copy.
        if (got != want)
            throw Failure(QStringLiteral("Cannot read \"%1\": %2")
                              .arg(path, got < 0 ? SystemErrorText(errno)
                                                 : QStringLiteral("it became shorter")));
        write(piece.data(), std::size_t(want));
        done += std::uint64_t(want);
    }
}

// Overwrites bytes already written, such as a header filled in later. The part before m_flushed
// goes to the file, and the rest goes into the buffer. With m_flushed at 1000, 8 bytes at 996 put
// 4 bytes in the file at 996 and 4 in the buffer at 0.
void ZipOutput::patch(std::uint64_t offset, const void *data, std::size_t length)
{
    const auto *from = static_cast<const char *>(data);
    if (offset < m_flushed) {
        const std::size_t before = std::size_t(std::min<std::uint64_t>(length, m_flushed - offset));
        if (!m_file.writeAt(from, std::int64_t(before), std::int64_t(offset)))
            fail(errno);
        from += before;
        length -= before;
        offset += before;
    }
    if (length > 0)
        std::memcpy(m_buffer.data() + (offset - m_flushed), from, length);
}

// Drops everything after `offset`: within the buffer it only shrinks it; otherwise it clears the
// buffer and truncates the file there.
void ZipOutput::rewind(std::uint64_t offset)
{
    if (offset >= m_flushed) {
        m_buffer.resize(std::size_t(offset - m_flushed));
        return;
    }
    m_buffer.clear();
    if (!m_file.truncate(std::int64_t(offset)))
        fail(errno);
    m_flushed = offset;
}

void ZipOutput::setPermissions(std::uint32_t mode)
{
    if (!m_file.setPermissions(mode))
        fail(errno);
}

// Flushes first, so no buffered bytes are left out of the committed file.
void ZipOutput::commit()
{
    flush();
    if (const SystemError error = m_file.commit())
        fail(error);
}

void ZipOutput::flush()
{
    if (m_buffer.empty())
        return;
    if (!m_file.writeAt(m_buffer.data(), std::int64_t(m_buffer.size()), std::int64_t(m_flushed)))
        fail(errno);
    m_flushed += m_buffer.size();
    m_buffer.clear();
}

// Always throws, naming the output's path.
void ZipOutput::fail(int error) const
{
    fail(SystemError::fromErrno(error));
}

void ZipOutput::fail(const SystemError &error) const
{
    throw Failure(QStringLiteral("Cannot write \"%1\": %2").arg(m_path, error.text()));
}
