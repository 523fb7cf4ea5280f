#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A path from an entry name as libzip gives it (UTF-8), and a path as the library's texts
// show it (UTF-8). The caller's own paths are UTF-8 too, on Windows as well.
fs::path PathFromNarrow(const std::string &text);
// On Windows without the long-path prefix that DestinationRoot gives.
std::string NarrowFromPath(const fs::path &path);

// The destination folder as every written path starts from it. On Windows absolute and in
// the long-path form ("\\?\C:\..." or "\\?\UNC\server\share\..."): a path of more
// than 260 characters is written as any other, and the system reads no name built on it
// as a device or drops its trailing dots and spaces.
fs::path DestinationRoot(const std::string &destination);
// Creates the root and the folders above it that are missing; false unless it is a folder.
bool MakeDestination(const fs::path &root);

// Makes root/folders/... as real folders and gives the innermost. A symbolic link in the
// way is never followed: it is replaced by a folder when `replaceLinks`, else an error.
bool MakeFolders(const fs::path &root, const std::vector<std::string> &folders, bool replaceLinks,
                 fs::path &folder, std::string &error);

// What is at a path, the path itself and not what a link there points to.
enum class Existing { Nothing, File, Link, Folder, Other };
Existing WhatIsAt(const fs::path &path, std::time_t *modified = nullptr);

// Bytes free for us on the volume of `folder`; UINT64_MAX when that cannot be told.
uint64_t FreeSpace(const fs::path &folder);

// Free space asked of the system once per folder and then counted down by what is written,
// instead of once per entry. A refusal is checked against the system again first, since
// replaced files give space back that the count does not see.
class SpaceBudget
{
public:
    // False when `needed` bytes do not fit; `available` then says what the disk has.
    bool reserve(const fs::path &folder, uint64_t needed, uint64_t &available);

private:
    std::map<fs::path, uint64_t> m_left;
};

// The permission bits commit() gives a file for an entry's bits (0: a fresh file's): the
// umask applied, the owner always able to read. 0 where the platform has none.
uint32_t FileModeFor(uint32_t entryMode);

// What a file is, as written: for the record of extracted files.
struct FileFacts
{
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    uint64_t inode = 0;
};

// The inode of a file that an extraction replaced, kept under a hidden name to hold the next
// part file instead of freeing one inode and allocating another per entry (on some file
// systems that costs more than writing a small file). Only a plain file of ours qualifies:
// one link, the owner, group and mode a fresh file gets. Removed when the extraction ends.
class SpareFile
{
public:
    SpareFile() = default;
    SpareFile(const SpareFile &) = delete;
    SpareFile &operator=(const SpareFile &) = delete;
    ~SpareFile() { drop(); }

private:
    friend class PartFile;
    void drop();

    int m_fd = -1;
    fs::path m_path;
    uint64_t m_size = 0; // what it holds: only a longer old content needs cutting
    bool m_exchangeWorks = true;
    bool m_freshKnown = false;
    uint32_t m_freshMode = 0, m_freshOwner = 0, m_freshGroup = 0;
};

// A file written under a fresh hidden name in its final folder and moved into place only by
// commit(), so a failed entry never leaves a partial file and never touches the file it would
// replace; or, where no file is there yet, written under its own name at once and removed
// again when the entry fails. The destructor removes it unless it was committed.
class BackgroundWrites;

class PartFile
{
public:
    explicit PartFile(SpareFile *spare = nullptr);
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;
    ~PartFile();

    bool create(const fs::path &folder, std::string &error);
    // Makes the file under its own name when nothing is there yet (never through a link).
    // False with `exists` when something is: then create() a part file instead. Removed
    // again unless committed.
    bool createAt(const fs::path &target, bool &exists, std::string &error);
    bool write(const char *data, size_t length, std::string &error);
    // From here on, writes go to the file on a thread of their own while the caller decodes
    // what follows; commit() waits for them. Worth it for large files only. While write() or
    // commit() waits for that thread, `whileWaiting` runs every few dozen milliseconds on
    // the caller's thread.
    void writeInBackground(std::function<void()> whileWaiting = {});
    // Stamps the modification time (-1: none), gives the file the permission bits `mode`
    // (0: a fresh file's) under the umask, and moves it over `target` (a link there is
    // replaced, never written through). `targetIsFile`: a plain file is there, whose inode
    // may be kept for the next part file. `facts`, when given, receives what was written.
    bool commit(const fs::path &target, std::time_t modified, uint32_t mode, bool targetIsFile,
                FileFacts *facts, std::string &error);

private:
    void discard();
    bool closeFile();
    bool finishBackground(std::string &error, bool serve);
    bool keepAsSpare(const fs::path &old, const fs::path &target, std::string &error);

    SpareFile *m_spare;
    int m_fd = -1;
    fs::path m_path;
    uint64_t m_written = 0;
    uint64_t m_heldBefore = 0; // the size of a kept file when it was taken
    bool m_reused = false;
    bool m_direct = false; // made under the entry's own name
    std::unique_ptr<BackgroundWrites> m_background;
};
