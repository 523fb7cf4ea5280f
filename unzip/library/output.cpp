/*
 * Prepares destination folders and writes each extracted file so that a failed entry never leaves
 * a partial file behind. Every path starts from DestinationRoot. MakeDestination and MakeFolders
 * create folders without following links, and SpaceBudget counts free space down between queries
 * to the system. A PartFile is opened by createAt under the entry's own name or by create under a
 * random hidden name in the final folder, filled by write (optionally through a BackgroundWrites
 * thread) and finished by commit, which sets time and permissions before the file takes its name.
 * On POSIX, an inode displaced by a commit or a failed entry's part file can wait in a SpareFile
 * for the next create in the same folder.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/utime.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Writes handed over as copies, in order, by one thread of its own; at most a few megabytes
// wait at a time.
class BackgroundWrites
{
public:
    // The thread starts here and writes from `offset` onward, each piece right after the last. The
    // descriptor must stay open until finish() has returned, since the thread uses it until then.
    BackgroundWrites(int fd, uint64_t offset, std::function<void()> whileWaiting)
        : m_fd(fd), m_offset(offset), m_whileWaiting(std::move(whileWaiting))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~BackgroundWrites()
    {
        // Drains the queue without running the waiting routine. After an earlier finish() it
        // returns at once, because m_finished stays set and the thread is already joined.
        int error = 0;
        finish(error, false);
    }
    BackgroundWrites(const BackgroundWrites &) = delete;
    BackgroundWrites &operator=(const BackgroundWrites &) = delete;

    // False once a write has failed.
    bool push(const char *data, size_t length)
    {
        // Waits while 8 MiB or more are queued, running the waiting routine meanwhile. Only what
        // is already queued is checked, so one large piece may take the total past the limit.
        std::unique_lock<std::mutex> lock(m_mutex);
        waitUntil(
            lock, [&] { return m_queued < MaxQueued || m_error != 0; }, true);
        if (m_error != 0)
            return false;
        // This is a copy, so the caller may reuse `data` as soon as push returns.
        m_queue.emplace_back(data, data + length);
        m_queued += length;
        m_changed.notify_all();
        return true;
    }

    // Waits for every write; false with the system's error number when one failed. `serve`:
    // the waiting routine runs meanwhile.
    bool finish(int &error, bool serve)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // m_closing tells run() to stop once the queue is empty. Pieces already queued are
            // still written first.
            m_closing = true;
            m_changed.notify_all();
            waitUntil(
                lock, [&] { return m_finished; }, serve);
        }
        // A second call, such as the destructor makes after finishBackground, finds the thread
        // already joined and only reads m_error.
        if (m_thread.joinable())
            m_thread.join();
        error = m_error;
        return m_error == 0;
    }

private:
    // This counts queued bytes plus the piece being written, since run() subtracts a piece only
    // after writeAll returns.
    static constexpr size_t MaxQueued = 8 << 20;
    static constexpr std::chrono::milliseconds WaitSlice{20};

    // The caller's thread waits here; a slow disk must not keep it from its waiting routine.
    template <class Ready>
    void waitUntil(std::unique_lock<std::mutex> &lock, Ready ready, bool serve)
    {
        if (!serve || !m_whileWaiting) {
            m_changed.wait(lock, ready);
            return;
        }
        // Each 20 ms slice that passes without the condition runs the routine with the mutex
        // released, so the writer thread can go on meanwhile.
        while (!m_changed.wait_for(lock, WaitSlice, ready)) {
            lock.unlock();
            m_whileWaiting();
            lock.lock();
        }
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return !m_queue.empty() || m_closing; });
            if (m_queue.empty()) {
                m_finished = true;
                m_changed.notify_all();
                return;
            }
            // The piece leaves the queue before the lock is dropped, so writeAll runs without the
            // mutex and push can keep adding.
            std::vector<char> piece = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            const int error = writeAll(piece);
            lock.lock();
            m_queued -= piece.size();
            // Only the first error is kept. The queue is then emptied so later pieces are never
            // written, and every push from then on returns false.
            if (error != 0 && m_error == 0)
                m_error = error;
            m_changed.notify_all();
            if (m_error != 0)
                m_queue.clear();
        }
    }

    int writeAll(const std::vector<char> &piece)
    {
        const char *data = piece.data();
        size_t length = piece.size();
        while (length > 0) {
#ifdef _WIN32
            // _write takes no offset, so the position is set before each call. Each call writes at
            // most 1 GiB, within _write's unsigned count.
            if (_lseeki64(m_fd, int64_t(m_offset), SEEK_SET) < 0)
                return errno;
            const int n = _write(m_fd, data, unsigned(std::min<size_t>(length, 1u << 30)));
#else
            const ssize_t n = ::pwrite(m_fd, data, length, off_t(m_offset));
            if (n < 0 && errno == EINTR)
                continue;
#endif
            // A write of zero bytes is reported as a full disk.
            if (n <= 0)
                return n == 0 ? ENOSPC : errno;
            data += n;
            length -= size_t(n);
            m_offset += uint64_t(n);
        }
        return 0;
    }

    int m_fd;
    uint64_t m_offset;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<char>> m_queue;
    size_t m_queued = 0;
    bool m_closing = false;
    bool m_finished = false;
    int m_error = 0;
    std::function<void()> m_whileWaiting;
    std::thread m_thread;
};

fs::path PathFromNarrow(const std::string &text)
{
    return fs::u8path(text);
}

std::string NarrowFromPath(const fs::path &path)
{
    std::string text = path.u8string();
#ifdef _WIN32
    // Example: "\\?\UNC\srv\share\a" becomes "\\srv\share\a", and "\\?\C:\a" becomes "C:\a".
    if (text.compare(0, 8, "\\\\?\\UNC\\") == 0)
        text.replace(0, 8, "\\\\");
    else if (text.compare(0, 4, "\\\\?\\") == 0)
        text.erase(0, 4);
#endif
    return text;
}

fs::path DestinationRoot(const std::string &destination)
{
#ifdef _WIN32
    // A path already in the long form is returned as given, without being made absolute or
    // normalized.
    std::wstring text = fs::u8path(destination).make_preferred().wstring();
    if (text.compare(0, 4, L"\\\\?\\") == 0)
        return fs::path(text);
    std::error_code ec;
    // The long form takes every name as it is: "." and ".." are resolved here.
    fs::path absolute = fs::absolute(fs::path(text), ec);
    if (ec)
        absolute = fs::path(text);
    // lexically_normal keeps a trailing separator, as in "C:\w\dest\". It is cut, but never below
    // three characters, so a drive root stays "C:\". Example: "out\..\dest" with C:\w current
    // gives "\\?\C:\w\dest".
    text = absolute.lexically_normal().wstring();
    while (text.size() > 3 && text.back() == L'\\')
        text.pop_back();
    // A UNC path such as "\\srv\share\x" becomes "\\?\UNC\srv\share\x".
    if (text.compare(0, 2, L"\\\\") == 0)
        return fs::path(L"\\\\?\\UNC\\" + text.substr(2));
    return fs::path(L"\\\\?\\" + text);
#else
    // On POSIX the destination is used as given, so a relative one stays relative to the current
    // folder.
    return fs::path(destination);
#endif
}

bool MakeDestination(const fs::path &root)
{
    std::error_code ec;
#ifdef _WIN32
    // Folder by folder from the top: the long form hides from create_directories where
    // the drive or share ends.
    std::vector<fs::path> missing;
    // Walks up while nothing exists, collecting the missing folders. It stops at a name that
    // exists, at the top, or at a parent of three characters or fewer in short form, such as
    // "C:\". Example: for \\?\C:\a\b with C:\a missing, C:\a is made and then C:\a\b.
    for (fs::path at = root; WhatIsAt(at) == Existing::Nothing;) {
        missing.push_back(at);
        const fs::path parent = at.parent_path();
        if (parent == at || NarrowFromPath(parent).size() <= 3)
            break;
        at = parent;
    }
    // Failures are ignored here; the is_directory check below decides the result.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        fs::create_directory(*it, ec);
#else
    fs::create_directories(root, ec);
#endif
    // The destination may be a link to a folder: the caller chose it.
    return fs::is_directory(root, ec);
}

Existing WhatIsAt(const fs::path &path, std::time_t *modified)
{
#ifndef _WIN32
    struct stat info;
    // Any failure of lstat, not only a missing path, counts as Nothing, and *modified is then left
    // as it was.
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
        // The time comes from a separate _wstat64; if that fails, *modified keeps its old value.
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
    // `folder` advances name by name, so after a failure it names the folder that failed. With no
    // names it is the root itself.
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
            // Only the link itself is removed, never what it points to; a real folder is then made
            // in its place.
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
        // create_directory also returns false when the folder already exists, for instance when it
        // was made elsewhere since the check; that counts as success.
        if (!fs::create_directory(folder, ec) && WhatIsAt(folder) != Existing::Folder) {
            error = "cannot create folder " + NarrowFromPath(folder) + ": " + ec.message();
            return false;
        }
    }
    return true;
}

uint64_t FreeSpace(const fs::path &folder)
{
#ifdef _WIN32
    // MinGW's fs::space refuses a path of the \\?\ form, which every destination has here:
    // the system is asked itself, or no entry would ever be found too large for the disk.
    ULARGE_INTEGER available;
    // A failed query gives UINT64_MAX, so reserve() lets every entry through for this folder.
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        return UINT64_MAX;
    return uint64_t(available.QuadPart);
#else
    std::error_code ec;
    const fs::space_info info = fs::space(folder, ec);
    return ec ? UINT64_MAX : uint64_t(info.available);
#endif
}

bool SpaceBudget::reserve(const fs::path &folder, uint64_t needed, uint64_t &available)
{
    // Counts are kept per folder path. The system is asked again only when a folder is new or its
    // count is too small, and the fresh figure replaces the count even when the reservation then
    // fails. Example: with 100 MB counted, 150 needed and the system now reporting 300, the entry
    // fits and 150 remain.
    auto it = m_left.find(folder);
    if (it == m_left.end() || needed > it->second) {
        available = FreeSpace(folder);
        it = m_left.insert_or_assign(folder, available).first;
        if (needed > available)
            return false;
    }
    it->second -= needed;
    return true;
}

namespace {
#ifdef _WIN32
// Nanoseconds since the epoch, to the system's 100 ns: what the program reads of the file.
int64_t FileTimeNs(const FILETIME &time)
{
    // FILETIME counts 100 ns ticks from an earlier epoch; the constant is that count at the Unix
    // epoch, so the difference is measured from the Unix epoch.
    const int64_t ticks = (int64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;
}
#endif

std::string SystemError(const std::string &what)
{
    // errno is read at the moment of the call, so this must come before anything else that may
    // change errno.
    return what + ": " + std::strerror(errno);
}

#ifndef _WIN32
int64_t Nanoseconds(const struct timespec &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Read without changing it where the system tells it; else set and put back at once.
mode_t ProcessUmask()
{
    // Computed on first use and cached for the process, so a umask changed afterwards is not seen.
    static const mode_t mask = [] {
        if (std::FILE *status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            // Lines are read until one parses as "Umask:" followed by an octal number; every other
            // line fails the sscanf.
            while (!found && std::fgets(line, sizeof line, status))
                found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(status);
            if (found)
                return mode_t(value);
        }
        // The umask can only be read by setting it, so 022 is set and the old value restored
        // straight after.
        const mode_t old = ::umask(022);
        ::umask(old);
        return old;
    }();
    return mask;
}

// An entry's permission bits under the umask, or a fresh file's; the owner can always read
// what was written, or the packing that follows would lose it.
mode_t WantedMode(uint32_t entryMode)
{
    // Only the nine permission bits are taken, so setuid, setgid and sticky bits never reach the
    // file. Example with umask 022: entry 0755 gives 0755, entry 0200 gives 0600, and entry 0
    // gives 0644.
    const mode_t base = entryMode != 0 ? mode_t(entryMode & 0777) : mode_t(0666);
    return (base & ~ProcessUmask()) | S_IRUSR;
}
#endif
} // namespace

uint32_t FileModeFor(uint32_t entryMode)
{
#ifdef _WIN32
    (void)entryMode;
    return 0;
#else
    return uint32_t(WantedMode(entryMode));
#endif
}

void SpareFile::drop()
{
#ifndef _WIN32
    // On Windows nothing hands a descriptor to the spare, so only the fields are reset there.
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
#endif
    m_fd = -1;
    m_path.clear();
}

PartFile::PartFile(SpareFile *spare) : m_spare(spare) {}

PartFile::~PartFile()
{
    discard();
}

void PartFile::discard()
{
    std::string ignored;
    // The writer thread still uses m_fd, so it is joined before the descriptor is closed or handed
    // on below.
    finishBackground(ignored, false);
#ifndef _WIN32
    // A part file is ours whatever it holds: the next entry may as well write into it. One
    // made under the entry's own name goes: nothing unfinished stays under that name.
    if (m_fd >= 0 && m_spare && m_spare->m_fd < 0 && !m_direct) {
        m_spare->m_fd = m_fd;
        m_spare->m_path = m_path;
        // Neither size was cut, so the larger is what the file may hold. Example: a kept file of
        // 10000 bytes with 3000 written by a failed entry gives 10000, so a shorter next entry
        // gets truncated.
        m_spare->m_size = std::max(m_written, m_heldBefore);
        m_fd = -1;
        m_path.clear();
        return;
    }
#endif
    // Otherwise the file is closed and removed, whether it had a hidden name or the entry's own.
    if (m_fd >= 0)
        closeFile();
    if (!m_path.empty()) {
        std::error_code ec;
        fs::remove(m_path, ec);
        m_path.clear();
    }
}

#ifndef _WIN32
bool PartFile::keepAsSpare(const fs::path &old, const fs::path &target, std::string &error)
{
    // Opened by name after the exchange: never through a link, never waiting on a pipe.
    const int fd = ::open(old.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    const bool known = fd >= 0 && ::fstat(fd, &info) == 0;
    // A displaced file is kept only while the slot is free, and only if it is a plain file with
    // one link and exactly the type, mode, owner and group of a fresh part file. With a second
    // link, writing over the inode would also change the file under that other name.
    if (known && m_spare->m_fd < 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
        info.st_mode == m_spare->m_freshMode && info.st_uid == m_spare->m_freshOwner &&
        info.st_gid == m_spare->m_freshGroup) {
        m_spare->m_fd = fd;
        m_spare->m_path = old;
        m_spare->m_size = uint64_t(info.st_size);
        return true;
    }
    if (fd >= 0)
        ::close(fd);
    // Anything else is unlinked, and a name already gone is fine. If unlink fails, a folder is
    // there, which the read-write open above could not open either: the exchange is undone so the
    // folder returns to `target`, and the entry's file, now under the part name, is removed.
    if (::unlink(old.c_str()) == 0 || errno == ENOENT)
        return true;
        // A folder moved in since it was looked at: it goes back, the entry is not written.
#ifdef RENAME_EXCHANGE
    ::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
#endif
    ::unlink(old.c_str());
    // The entry is now absent from `target`, so it counts as failed.
    error = "a folder is in the place of the file";
    return false;
}
#endif

bool PartFile::closeFile()
{
#ifndef _WIN32
    // m_fd is cleared whether close succeeds or not, so the same descriptor is never closed twice.
    const bool closed = ::close(m_fd) == 0;
#else
    const bool closed = _close(m_fd) == 0;
#endif
    m_fd = -1;
    return closed;
}

bool PartFile::createAt(const fs::path &target, bool &exists, std::string &error)
{
    // An earlier file is finished and the counters reset, as for a new entry.
    discard();
    m_written = 0;
    m_heldBefore = 0;
    m_reused = false;
    exists = false;
#ifdef _WIN32
    _wsopen_s(&m_fd, target.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
              _SH_DENYNO, _S_IREAD | _S_IWRITE);
#else
    // O_EXCL fails when anything is at the name, including a link that points nowhere, so nothing
    // existing is opened or followed. The umask trims 0666, and commit() sets the final bits.
    m_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (m_fd >= 0) {
        m_path = target;
        m_direct = true;
        return true;
    }
    // EEXIST is not reported as an error: `exists` tells the caller to use create() and a hidden
    // name instead.
    exists = errno == EEXIST;
    if (!exists)
        error = errno == ENAMETOOLONG ? std::string("the name is too long for the file system")
                                      : SystemError("cannot create " + NarrowFromPath(target));
    return false;
}

bool PartFile::create(const fs::path &folder, std::string &error)
{
    discard();
    m_written = 0;
    m_heldBefore = 0;
    m_reused = false;
    m_direct = false;
    if (m_spare && m_spare->m_fd >= 0) {
        // A spare is reused only in the same folder, so the rename at commit stays within one
        // folder. A spare in any other folder is dropped, which closes and unlinks it.
        if (m_spare->m_path.parent_path() == folder) {
            m_fd = m_spare->m_fd;
            m_path = m_spare->m_path;
            // Writes start at offset 0 over the old content, and commit() cuts whatever lies
            // beyond the new length.
            m_heldBefore = m_spare->m_size;
            m_spare->m_fd = -1;
            m_spare->m_path.clear();
            m_reused = true;
            return true;
        }
        m_spare->drop();
    }
    // Seeded once per process. Exclusive creation settles any collision, so the randomness only
    // makes retries rare.
    static std::mt19937 random{std::random_device{}()};
    // Up to 100 names are tried while each already exists. Any other error stops the loop, and its
    // errno goes into the message.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".unzip-part-%08x", unsigned(random()));
        const fs::path candidate = folder / name;
        // Exclusive creation, which also refuses a link planted under that name.
#ifdef _WIN32
        _wsopen_s(&m_fd, candidate.c_str(),
                  _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE);
#else
        m_fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
        if (m_fd >= 0) {
            m_path = candidate;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    error = SystemError("cannot create a file in " + NarrowFromPath(folder));
    return false;
}

void PartFile::writeInBackground(std::function<void()> whileWaiting)
{
    // Starts only once and only while a file is open. The thread begins at m_written, so bytes
    // written directly before stay in front.
    if (m_fd >= 0 && !m_background)
        m_background = std::make_unique<BackgroundWrites>(m_fd, m_written, std::move(whileWaiting));
}

bool PartFile::finishBackground(std::string &error, bool serve)
{
    if (!m_background)
        return true;
    int code = 0;
    const bool done = m_background->finish(code, serve);
    // The thread is gone afterwards whatever the outcome, so any later write goes straight to the
    // file.
    m_background.reset();
    if (!done) {
        // errno is set from the thread's error so that SystemError reports it.
        errno = code;
        error = SystemError("cannot write");
    }
    return done;
}

bool PartFile::write(const char *data, size_t length, std::string &error)
{
    // Here m_written counts bytes handed over, not bytes on disk; commit() waits for them.
    if (m_background) {
        if (!m_background->push(data, length)) {
            // Joins the thread to obtain its error number for the message.
            finishBackground(error, false);
            return false;
        }
        m_written += length;
        return true;
    }
    while (length > 0) {
#ifdef _WIN32
        const int n = _write(m_fd, data, unsigned(std::min<size_t>(length, 1u << 30)));
#else
        // At an explicit offset: a kept part file may hold a failed entry's bytes.
        const ssize_t n = ::pwrite(m_fd, data, length, off_t(m_written));
        if (n < 0 && errno == EINTR)
            continue;
#endif
        // A write of zero bytes is reported as a full disk.
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            error = SystemError("cannot write");
            return false;
        }
        data += n;
        length -= size_t(n);
        m_written += uint64_t(n);
    }
    return true;
}

bool PartFile::commit(const fs::path &target, std::time_t modified, uint32_t mode,
                      bool targetIsFile, FileFacts *facts, std::string &error)
{
    // With serve set, the waiting routine keeps running while the last queued writes go out.
    if (!finishBackground(error, true)) {
        discard();
        return false;
    }
#ifndef _WIN32
    // A kept inode may still hold the end of what it held before.
    if (m_reused && m_heldBefore > m_written && ::ftruncate(m_fd, off_t(m_written)) != 0) {
        error = SystemError("cannot write");
        discard();
        return false;
    }
    // -1 leaves the times as writing left them; otherwise access and modification are both set to
    // whole seconds, and a failure is ignored.
    if (modified != -1) {
        const struct timespec times[2] = {{modified, 0}, {modified, 0}};
        ::futimens(m_fd, times);
    }
    struct stat written;
    // A single fstat feeds the record, the fresh identity and the permission check; if it fails,
    // all three are skipped.
    const bool known = ::fstat(m_fd, &written) == 0;
    const mode_t wanted = WantedMode(mode);
    if (facts && known) {
        facts->size = uint64_t(written.st_size);
        facts->modifiedNs = Nanoseconds(written.st_mtim);
        facts->inode = uint64_t(written.st_ino);
    }
    // Taken from the first file this extraction creates new, before the chmod below, so it holds
    // the mode, owner and group a new file gets. keepAsSpare() compares displaced files against
    // it.
    if (m_spare && known && !m_reused && !m_spare->m_freshKnown) {
        m_spare->m_freshKnown = true;
        m_spare->m_freshMode = written.st_mode;
        m_spare->m_freshOwner = written.st_uid;
        m_spare->m_freshGroup = written.st_gid;
    }
    // chmod runs only when the bits differ from the wanted ones.
    if (known && (written.st_mode & 07777) != wanted && ::fchmod(m_fd, wanted) != 0) {
        error = SystemError("cannot set the permissions of " + NarrowFromPath(target));
        discard();
        return false;
    }
    if (!closeFile()) {
        error = SystemError("cannot write");
        discard();
        return false;
    }
    if (m_direct) { // already under its own name
        m_path.clear();
        return true;
    }
    // The old file's inode goes under the part file's name, to be written over next.
#ifdef RENAME_EXCHANGE
    if (m_spare && targetIsFile && m_spare->m_exchangeWorks && m_spare->m_freshKnown &&
        target != m_path) {
        // This needs a plain file at `target`, an exchange not yet found unsupported, a known
        // fresh identity, and a target other than the part file's own name.
        if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            const fs::path old = m_path;
            m_path.clear();
            return keepAsSpare(old, target, error);
        }
        // When the kernel or file system lacks the exchange, it is not tried again in this
        // extraction. This commit, like one failing for any other reason, falls back to rename.
        if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
            m_spare->m_exchangeWorks = false;
    }
#else
    (void)targetIsFile;
#endif
    // rename replaces the single name at `target`, a link included, without following it.
    if (::rename(m_path.c_str(), target.c_str()) != 0) {
        error = errno == ENAMETOOLONG ? std::string("the name is too long for the file system")
                                      : SystemError("cannot create " + NarrowFromPath(target));
        discard();
        return false;
    }
    m_path.clear();
    return true;
#else
    (void)targetIsFile;
    (void)mode; // Windows keeps no permission bits of this kind
    // Here 0 as well as -1 leaves the time unset; _futime takes whole seconds.
    if (modified > 0) {
        struct _utimbuf times = {modified, modified};
        _futime(m_fd, &times);
    }
    struct _stat64 written;
    if (facts && _fstat64(m_fd, &written) == 0) {
        facts->size = uint64_t(written.st_size);
        // Seconds come first. They are replaced by the 100 ns write time when the handle's
        // information can be read; when it cannot, inode stays 0.
        facts->modifiedNs = int64_t(written.st_mtime) * 1000000000;
        // The file index: it stays with the file when it is moved into place.
        BY_HANDLE_FILE_INFORMATION info;
        const HANDLE handle = HANDLE(_get_osfhandle(m_fd));
        facts->inode = 0;
        if (handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info)) {
            facts->inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
            facts->modifiedNs = FileTimeNs(info.ftLastWriteTime);
        }
    }
    if (!closeFile()) {
        error = SystemError("cannot write");
        discard();
        return false;
    }
    if (m_direct) {
        m_path.clear();
        return true;
    }
    std::error_code ec;
    fs::rename(m_path, target, ec);
    if (ec) {
        error = "cannot create " + NarrowFromPath(target) + ": " + ec.message();
        // m_fd is already closed, so the part file is removed here directly rather than through
        // discard().
        fs::remove(m_path, ec);
        m_path.clear();
        return false;
    }
    m_path.clear();
    return true;
#endif
}
