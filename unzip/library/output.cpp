#include "output.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <sys/utime.h>
#else
#include <sys/stat.h>
#include <utime.h>
#endif

fs::path PathFromNarrow(const std::string &text)
{
    return fs::u8path(text);
}

std::string NarrowFromPath(const fs::path &path)
{
    return path.u8string();
}

Existing WhatIsAt(const fs::path &path, std::time_t *modified)
{
#ifndef _WIN32
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return Existing::Nothing;
    if (modified)
        *modified = info.st_mtime;
    if (S_ISLNK(info.st_mode))
        return Existing::Link;
    if (S_ISDIR(info.st_mode))
        return Existing::Folder;
    return S_ISREG(info.st_mode) ? Existing::File : Existing::Other;
#else
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status))
        return Existing::Nothing;
    if (modified) {
        struct _stat64 info;
        if (_wstat64(path.c_str(), &info) == 0)
            *modified = info.st_mtime;
    }
    if (fs::is_symlink(status))
        return Existing::Link;
    if (fs::is_directory(status))
        return Existing::Folder;
    return fs::is_regular_file(status) ? Existing::File : Existing::Other;
#endif
}

bool MakeFolders(const fs::path &root, const std::vector<std::string> &folders, bool replaceLinks,
                 fs::path &folder, std::string &error)
{
    folder = root;
    for (const std::string &name : folders) {
        folder /= PathFromNarrow(name);
        std::error_code ec;
        switch (WhatIsAt(folder)) {
        case Existing::Folder:
            continue;
        case Existing::Link:
            if (!replaceLinks) {
                error = "folder " + NarrowFromPath(folder) + " is a symbolic link";
                return false;
            }
            if (!fs::remove(folder, ec)) {
                error = "cannot replace the symbolic link " + NarrowFromPath(folder) + ": " +
                        ec.message();
                return false;
            }
            break;
        case Existing::Nothing:
            break;
        default:
            error = "a file is in the place of folder " + NarrowFromPath(folder);
            return false;
        }
        if (!fs::create_directory(folder, ec) && WhatIsAt(folder) != Existing::Folder) {
            error = "cannot create folder " + NarrowFromPath(folder) + ": " + ec.message();
            return false;
        }
    }
    return true;
}

uint64_t FreeSpace(const fs::path &folder)
{
    std::error_code ec;
    const fs::space_info info = fs::space(folder, ec);
    return ec ? UINT64_MAX : uint64_t(info.available);
}

PartFile::~PartFile()
{
    discard();
}

void PartFile::discard()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_path.empty()) {
        std::error_code ec;
        fs::remove(m_path, ec);
        m_path.clear();
    }
}

bool PartFile::create(const fs::path &folder, std::string &error)
{
    discard();
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".unzip-part-%08x", unsigned(random()));
        const fs::path candidate = folder / name;
        // "x": exclusive creation, which also refuses a link planted under that name.
#ifdef _WIN32
        m_file = _wfopen(candidate.c_str(), L"wbx");
#else
        m_file = std::fopen(candidate.c_str(), "wbx");
#endif
        if (m_file) {
            m_path = candidate;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    error = "cannot create a file in " + NarrowFromPath(folder) + ": " + std::strerror(errno);
    return false;
}

bool PartFile::write(const char *data, size_t length, std::string &error)
{
    if (length > 0 && std::fwrite(data, 1, length, m_file) != length) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool PartFile::commit(const fs::path &target, std::time_t modified, std::string &error)
{
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!closed) {
        error = std::string("cannot write: ") + std::strerror(errno);
        discard();
        return false;
    }
    if (modified > 0) {
#ifdef _WIN32
        struct _utimbuf times = {modified, modified};
        _wutime(m_path.c_str(), &times);
#else
        struct utimbuf times = {modified, modified};
        ::utime(m_path.c_str(), &times);
#endif
    }
    std::error_code ec;
    fs::rename(m_path, target, ec);
    if (ec) {
        error = "cannot create " + NarrowFromPath(target) + ": " + ec.message();
        discard();
        return false;
    }
    m_path.clear();
    return true;
}
