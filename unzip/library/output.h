#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A path from an entry name as libzip gives it (UTF-8), and a path as the library's texts
// show it (UTF-8). The caller's own paths are the platform's narrow text: fs::path(text).
fs::path PathFromNarrow(const std::string &text);
std::string NarrowFromPath(const fs::path &path);

// Makes root/folders/... as real folders and gives the innermost. A symbolic link in the
// way is never followed: it is replaced by a folder when `replaceLinks`, else an error.
bool MakeFolders(const fs::path &root, const std::vector<std::string> &folders, bool replaceLinks,
                 fs::path &folder, std::string &error);

// What is at a path, the path itself and not what a link there points to.
enum class Existing { Nothing, File, Link, Folder, Other };
Existing WhatIsAt(const fs::path &path, std::time_t *modified = nullptr);

// Bytes free for us on the volume of `folder`; UINT64_MAX when that cannot be told.
uint64_t FreeSpace(const fs::path &folder);

// A file written under a fresh hidden name in its final folder and moved into place only by
// commit(), so a failed entry never leaves a partial file and never touches the file it would
// replace. The destructor removes it unless it was committed.
class PartFile
{
public:
    PartFile() = default;
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;
    ~PartFile();

    bool create(const fs::path &folder, std::string &error);
    bool write(const char *data, size_t length, std::string &error);
    // Closes, stamps the modification time and renames over `target` (a link there is
    // replaced, never written through).
    bool commit(const fs::path &target, std::time_t modified, std::string &error);

private:
    void discard();

    std::FILE *m_file = nullptr;
    fs::path m_path;
};
