#pragma once

#include "platform/fileio.h"
#include "zipformat/directory.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The zip format as this writer uses it: records (zipformat/records.h) written front to back
// into a new file, a local header patched in place once its entry's data is written, no data
// descriptors, zip64 records only where a value does not fit. Existing archives are read
// under the format core's one tolerance policy (zipformat/directory.h).

namespace zip {

// The directory of an existing archive, from its end records. Throws Failure naming `path`
// when the file does not end as a zip archive does or its directory lies outside it.
zipformat::Directory readDirectory(const ReadOnlyFile &file, const QString &path);

// The central records of a directory: how many, and where the last one ends.
struct Records
{
    std::uint64_t count = 0;
    std::uint64_t end = 0;
};
// Hands each central record of `directory` to `record`, in order. Throws Failure naming
// `path` when the chain of records breaks off.
Records walkRecords(const ReadOnlyFile &file, const zipformat::Directory &directory,
                    const QString &path,
                    const std::function<void(const unsigned char *record)> &record);

// DOS date and time of a local time; times before 1980 as 1980-01-01 00:00.
std::uint32_t dosDateTime(std::int64_t secondsSinceEpoch);

} // namespace zip

// Writes a new file front to back through a buffer. Positions count from the start of the
// file; what is still buffered can be patched or dropped as cheaply as what was written.
class ZipOutput
{
public:
    // Creates the file that is to replace `path` when committed. Throws Failure.
    explicit ZipOutput(const QString &path);

    std::uint64_t position() const { return m_flushed + std::uint64_t(m_buffer.size()); }
    void write(const void *data, std::size_t length);
    void write(const std::string &data) { write(data.data(), data.size()); }
    // Appends `length` bytes at `offset` of `from` (`path` names it in a failure). Throws Failure.
    void copyFrom(const ReadOnlyFile &from, const QString &path, std::uint64_t offset,
                  std::uint64_t length);
    // Overwrites bytes already written.
    void patch(std::uint64_t offset, const void *data, std::size_t length);
    void patch(std::uint64_t offset, const std::string &data)
    {
        patch(offset, data.data(), data.size());
    }
    // Drops everything from `offset` on.
    void rewind(std::uint64_t offset);
    // The permission bits the file gets (a file it replaces keeps its own). Throws Failure.
    void setPermissions(std::uint32_t mode);
    // Writes out what is buffered and gives the file its name. Throws Failure.
    void commit();

private:
    void flush();
    [[noreturn]] void fail(int error) const; // an errno value
    [[noreturn]] void fail(const SystemError &error) const;

    QString m_path;
    NewFile m_file;
    std::vector<char> m_buffer;
    std::uint64_t m_flushed = 0; // bytes of the file before the buffer
};
