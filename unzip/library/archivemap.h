#pragma once

#include "zipformat/directory.h"
#include "zipformat/extrafields.h"
#include "zipformat/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What the archive's central directory says about each entry, read by us: this one reading
// decides which entries there are, their names, methods, sizes and where their bytes lie.
//
// Where the central directory and an entry's local header disagree, the central directory
// decides the name, method, flags, sizes and CRC; the local header only tells where the
// entry's data starts (after its own name and extra field). Data that does not decode under
// the central directory's method and sizes, or fails its CRC, is skipped entry by entry.
struct CentralEntry
{
    std::string rawName; // the bytes of the central directory's name field
    std::string name;    // UTF-8: the Unicode Path field's name, the name as UTF-8, or CP437
    uint16_t versionMadeBy = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    uint64_t localHeaderOffset = 0;
    uint64_t dataOffset = 0;       // where the entry's (compressed) data starts
    uint16_t aesVendorVersion = 0; // of a WinZip AES extra field; 0 when there is none
    uint16_t aesMethod = 0;        // the compression method under AES encryption
    bool hasUnixTime = false;      // an extended-timestamp field gave the modification time
    int64_t unixTime = 0;          // seconds since the epoch, UTC
    // Set when this entry cannot be read (its name or headers are unusable); the other
    // entries are read all the same.
    int problemStatus = 0;
    std::string problem;

    bool madeByUnix() const { return zipformat::MadeByUnix(versionMadeBy); }
    bool encrypted() const { return (flags & zipformat::FlagEncrypted) != 0; }
    bool stronglyEncrypted() const { return (flags & zipformat::FlagStrongEncryption) != 0; }
};

enum class MapResult { Ok, Unreadable, NotAnArchive, Damaged, Overlapping };

// The archive file, opened once, so that the directory, the entries' data and libzip all
// read the same file, whatever happens to its path meanwhile.
class ArchiveFile
{
public:
    ArchiveFile() = default;
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;
    ~ArchiveFile();

    // Only a regular file is read: a pipe or a device would block or never end.
    MapResult open(const std::string &path, std::string &detail);
    uint64_t size() const { return m_size; }
    int64_t modifiedNs() const { return m_modifiedNs; }
    // Exactly `length` bytes from `offset`, or false. Small reads are served from a window
    // read ahead: the headers and data of small entries lie one after the other.
    bool read(uint64_t offset, void *into, size_t length) const;
    // The same, past the window: for a reader that keeps a window of its own.
    bool readAround(uint64_t offset, void *into, size_t length) const;
    // The open file for another reader to own (-1 where the platform has none to give).
    int duplicateDescriptor() const;
    // Reads the file `other` has open, through a handle of its own (another thread may read
    // both at once). False where the platform gives no such handle.
    bool openSame(const ArchiveFile &other);
#ifdef _WIN32
    // Which file is open: the volume's serial number and the file index, and when its data
    // or attributes last changed (nanoseconds since the epoch). False when not told.
    bool identity(uint64_t &device, uint64_t &inode, int64_t &changedNs) const;
#endif

private:
    bool readDirect(uint64_t offset, void *into, size_t length) const;

    int m_fd = -1;
    uint64_t m_size = 0;
    int64_t m_modifiedNs = 0;
    mutable std::vector<char> m_window;
    mutable uint64_t m_windowStart = 0;
    mutable size_t m_windowLength = 0;
#ifdef _WIN32
    mutable std::FILE *m_stream = nullptr;
#endif
};

class ArchiveMap;

// The entries of the central directory. Only where each record lies is kept; an entry is
// read from its record again when asked for, so a directory of millions of records costs
// eight bytes a record, not the parsed entries. The one asked for last is kept, since the
// extraction asks for the same entry several times in a row.
class CentralEntries
{
public:
    size_t size() const { return m_records.size(); }
    bool empty() const { return m_records.empty(); }
    // The entry, read afresh; an entry that can no longer be read (the file changed under
    // us) comes back marked as damaged.
    CentralEntry operator[](size_t index) const;

    class const_iterator
    {
    public:
        const_iterator(const CentralEntries *entries, size_t index)
            : m_entries(entries), m_index(index)
        {}
        CentralEntry operator*() const { return (*m_entries)[m_index]; }
        const_iterator &operator++()
        {
            ++m_index;
            return *this;
        }
        bool operator!=(const const_iterator &other) const { return m_index != other.m_index; }

    private:
        const CentralEntries *m_entries;
        size_t m_index;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    friend MapResult ReadArchiveMap(const ArchiveFile &, ArchiveMap &, std::string &);

    const ArchiveFile *m_file = nullptr;
    uint64_t m_prefix = 0; // see ArchiveMap::prefix
    std::vector<uint64_t> m_records;
    // A window over the directory of its own, apart from the file's: the entries' data is
    // read between two records.
    zipformat::DirectoryWindow m_window;
    mutable size_t m_cachedIndex = SIZE_MAX;
    mutable CentralEntry m_cached;

    // The record at `offset`: false when no whole record starts there.
    bool readRecord(uint64_t offset, CentralEntry &entry) const;
};

class ArchiveMap
{
public:
    CentralEntries entries;
    // Bytes before the archive proper (a self-extracting stub): every offset the archive
    // states is this much short of the real one.
    uint64_t prefix = 0;
    // The entries the end record states (for an archive without zip64, modulo 65,536).
    uint64_t promised = 0;
    // Set when the directory breaks off before its end: what follows the last record read is
    // not a record, so entries the archive holds are lost. The entries read are usable;
    // `damage` says where it broke off and how many entries were promised and read.
    bool brokenOff = false;
    std::string damage;
};

// Reads the central directory (zip64 included), tolerating what the zip format core's policy
// tolerates (zipformat/directory.h). Checks
// that no two entries share bytes of the file. `detail` says what was wrong when the result
// is not Ok. Problems of single entries are left in the entries; a directory that breaks off
// is reported in the map (see the damage policy beside the reader). The map reads from
// `file` later on: the file must outlive it.
MapResult ReadArchiveMap(const ArchiveFile &file, ArchiveMap &map, std::string &detail);

// The modification time of an entry for the file system: the extended timestamp when there
// is one, else the DOS date and time as local time; a DOS date of zero ("no date") counts as
// 1980-01-01 00:00.
int64_t EntryModificationTime(const CentralEntry &entry);
