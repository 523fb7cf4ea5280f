#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Finding the central directory and walking its records, under the one tolerance policy that
// every reader of archives here follows.
//
// Tolerated, as common readers tolerate them:
// - a comment whose stated length is wrong, and bytes that look like an end record inside
//   the comment: the end record nearest the end of the file whose directory checks out
//   counts; one that describes an empty archive only when no other does;
// - data before the archive (a self-extracting stub): when the directory is not where the
//   end record says but right before the end records, every stated offset is short by the
//   same prefix;
// - a zip64 end record where its locator says or right before the locator;
// - entry counts that wrapped at 65,536 without zip64, or that disagree with the directory,
//   and a stated directory size that is wrong: neither is trusted alone;
// - padding after the extra fields of a record, and extra fields cut short: what came
//   before counts.
//
// Damage:
// - no end record at all: not an archive; end records whose directory lies outside the
//   file: a damaged archive;
// - a directory that breaks off. The records are read one after the other from the start;
//   each must begin with its signature and lie whole before the end records. Reading may
//   stop before the end records only where what the end record states is met there: the
//   stated size reached exactly, or as many records read as it counts (modulo 65,536
//   without zip64). Anything else after the last record (a damaged signature, a record cut
//   short or of a wrong length) breaks the chain: the entries behind the break cannot be
//   found. The entries read before it are usable, and the archive is reported as damaged
//   with how many entries the end record promised and how many were read, so that the loss
//   is never silent. A directory whose very first record is unreadable holds nothing to use.
//
// Records are read in pieces through a window, never the whole directory at once.

namespace zipformat {

// Exactly `length` bytes at `offset` of the archive file, or false.
using ReadAt = std::function<bool(std::uint64_t offset, void *into, std::size_t length)>;

struct Directory
{
    std::uint64_t start = 0;  // where the first record really is
    std::uint64_t end = 0;    // where the records must stop: the end records begin here
    std::uint64_t prefix = 0; // bytes before the archive proper: add to every stated offset
    bool empty = false;       // the end record states no entries and no directory
    std::uint64_t count = 0;  // the entries and the directory size the end record states
    std::uint64_t size = 0;
    bool zip64 = false; // stated by a zip64 end record: the count did not wrap
};

enum class Located { Ok, NotAnArchive, Damaged };

// The directory of the archive of `fileSize` bytes read through `read`; `detail` says what
// was wrong when it is not Ok.
Located LocateDirectory(const ReadAt &read, std::uint64_t fileSize, Directory &directory,
                        std::string &detail);

// A window over the directory, so that a directory of millions of records is read in pieces.
class DirectoryWindow
{
public:
    DirectoryWindow() = default;
    DirectoryWindow(ReadAt read, std::uint64_t end) : m_read(std::move(read)), m_end(end) {}

    // The bytes from `offset`, valid until the next call; null when they lie past the end.
    const unsigned char *bytesAt(std::uint64_t offset, std::size_t length) const;
    // The central record at `offset` and its whole length; null when no whole record
    // starts there.
    const unsigned char *recordAt(std::uint64_t offset, std::uint64_t &length) const;

private:
    ReadAt m_read;
    std::uint64_t m_end = 0;
    mutable std::vector<unsigned char> m_bytes;
    mutable std::uint64_t m_start = 0;
};

// The records from the start of the directory, one after the other, while the chain holds.
class RecordWalk
{
public:
    RecordWalk(const DirectoryWindow &window, const Directory &directory)
        : m_window(window), m_directory(directory), m_at(directory.start)
    {}

    // The next record, with where it lies and its length; null where the chain ends.
    const unsigned char *next(std::uint64_t &offset, std::uint64_t &length);
    std::uint64_t read() const { return m_read; }
    std::uint64_t stoppedAt() const { return m_at; }
    // After the last record: whether the records filled the directory as the policy says.
    bool filled() const;
    // Why not: where it broke off and what is lost, in words.
    std::string breakDescription() const;

private:
    const DirectoryWindow &m_window;
    Directory m_directory;
    std::uint64_t m_at;
    std::uint64_t m_read = 0;
};

} // namespace zipformat
