#include "extractor.h"

#include "archivemap.h"
#include "entrypath.h"
#include "output.h"
#include "unzip/unzip32.h"
#include "zipformat/dostime.h"

#include "decodeahead.h"
#include "decodedentry.h"
#include "decoders.h"
#include "plainentry.h"

#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <optional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
const size_t ChunkSize = 64 * 1024;
const int MaxPasswordAnswers = 3; // a listener that keeps answering wrongly cannot hang us
const uint16_t AesMarker = 99;    // the method field of a WinZip AES entry
const uint64_t BackgroundWriteFrom = 16 << 20;
// Past this many bytes of an entry the service routine is called again now and then, so a
// caller that serves a window from it is not kept waiting by one large entry. A smaller
// entry gets one call, before it starts.
const uint64_t ServeWithinFrom = 256 << 10;
const std::chrono::milliseconds ServeEvery{25};

struct ZipDiscard
{
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct ZipFileClose
{
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using ArchivePtr = std::unique_ptr<zip_t, ZipDiscard>;

using EntryFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

struct Failure
{
    int status;
    std::string reason;
};

std::string methodName(uint16_t method)
{
    switch (method) {
    case ZIP_CM_STORE:
        return "Stored";
    case ZIP_CM_DEFLATE:
        return "Deflated";
    case ZIP_CM_DEFLATE64:
        return "Deflate64";
    case ZIP_CM_BZIP2:
        return "BZip2";
    case ZIP_CM_LZMA:
        return "LZMA";
    case ZIP_CM_XZ:
        return "XZ";
    case 93:
        return "Zstd";
    default:
        return CompressionMethodName(method);
    }
}

Failure readFailure(int zipError, const std::string &text, bool encrypted)
{
    switch (zipError) {
    case ZIP_ER_CRC:
        return {UnzipCrcMismatch,
                encrypted ? "fails its CRC or authentication check" : "fails its CRC check"};
    case ZIP_ER_INCONS:
        return {UnzipSizeMismatch, "data does not match its declared size"};
    case ZIP_ER_NOPASSWD:
        return {UnzipPasswordMissing, "encrypted, and no password was given"};
    case ZIP_ER_WRONGPASSWD:
        return {UnzipWrongPassword, "wrong password"};
    case ZIP_ER_COMPNOTSUPP:
        return {UnzipUnsupportedMethod, "compression method not supported"};
    case ZIP_ER_ENCRNOTSUPP:
        return {UnzipUnsupportedMethod, "encryption method not supported"};
    default:
        return {UnzipDataDamaged, "damaged data (" + text + ")"};
    }
}

Failure openFailure(int zipError, const std::string &text, bool encrypted)
{
    if (zipError == ZIP_ER_INCONS)
        return {UnzipDataDamaged, "local header does not match the central directory"};
    return readFailure(zipError, text, encrypted);
}

// The bytes of one entry, decoded. Mostly libzip's own reading; for WinZip AES entries of
// vendor version 2 (whose CRC field is 0 by design, which libzip 1.7 still checks) it reads
// the decrypted, authenticated deflate stream and inflates it here.
class EntryStream
{
public:
    EntryStream(zip_file_t *file, bool inflateHere, bool encrypted)
        : m_file(file), m_inflateHere(inflateHere), m_encrypted(encrypted)
    {
        if (m_inflateHere) {
            m_input.resize(ChunkSize);
            m_zstream = z_stream{};
            m_zready = inflateInit2(&m_zstream, -MAX_WBITS) == Z_OK;
        }
    }
    EntryStream(const EntryStream &) = delete;
    EntryStream &operator=(const EntryStream &) = delete;
    ~EntryStream()
    {
        if (m_zready)
            inflateEnd(&m_zstream);
    }

    // Bytes read, 0 at the end, -1 on failure (then failure() says why).
    int64_t read(char *into, size_t length)
    {
        if (!m_inflateHere) {
            const zip_int64_t n = zip_fread(m_file, into, length);
            if (n < 0)
                setZipFailure();
            return n;
        }
        return inflateRead(into, length);
    }
    const Failure &failure() const { return m_failure; }

private:
    void setZipFailure()
    {
        zip_error_t *error = zip_file_get_error(m_file);
        m_failure = readFailure(zip_error_code_zip(error), zip_error_strerror(error), m_encrypted);
    }

    int64_t fail(int status, const std::string &reason)
    {
        m_failure = {status, reason};
        return -1;
    }

    // The rest of the compressed stream must still be read: libzip checks the
    // authentication code only when it reaches the end.
    int64_t drainInput()
    {
        while (!m_inputEnded) {
            const zip_int64_t n = zip_fread(m_file, m_input.data(), m_input.size());
            if (n < 0) {
                setZipFailure();
                return -1;
            }
            m_inputEnded = n == 0;
        }
        return 0;
    }

    int64_t inflateRead(char *into, size_t length)
    {
        if (!m_zready)
            return fail(UnzipInternalError, "cannot start decompression");
        size_t produced = 0;
        while (produced == 0) {
            if (m_streamEnded)
                return drainInput();
            if (m_zstream.avail_in == 0 && !m_inputEnded) {
                const zip_int64_t n = zip_fread(m_file, m_input.data(), m_input.size());
                if (n < 0) {
                    setZipFailure();
                    return -1;
                }
                m_inputEnded = n == 0;
                m_zstream.next_in = reinterpret_cast<Bytef *>(m_input.data());
                m_zstream.avail_in = uInt(n);
            }
            m_zstream.next_out = reinterpret_cast<Bytef *>(into);
            m_zstream.avail_out = uInt(length);
            const int result = inflate(&m_zstream, Z_NO_FLUSH);
            produced = length - m_zstream.avail_out;
            if (result == Z_STREAM_END)
                m_streamEnded = true;
            else if (result == Z_BUF_ERROR && m_inputEnded)
                return fail(UnzipDataDamaged, "compressed data ends early");
            else if (result != Z_OK && result != Z_BUF_ERROR)
                return fail(UnzipDataDamaged, "damaged compressed data");
        }
        return int64_t(produced);
    }

    zip_file_t *m_file;
    bool m_inflateHere;
    bool m_encrypted;
    std::vector<char> m_input;
    z_stream m_zstream;
    bool m_zready = false;
    bool m_inputEnded = false;
    bool m_streamEnded = false;
    Failure m_failure{UnzipOk, std::string()};
};

// Turns text line ends into the platform's as the bytes go by.
class LineEndConverter
{
public:
    void convert(const char *data, size_t length, std::string &out)
    {
        out.clear();
        for (size_t i = 0; i < length; ++i) {
            const char c = data[i];
#ifdef _WIN32
            if (c == '\n' && !m_lastWasCR)
                out += '\r';
            out += c;
            m_lastWasCR = c == '\r';
#else
            if (m_lastWasCR && c != '\n')
                out += '\r';
            m_lastWasCR = c == '\r';
            if (!m_lastWasCR)
                out += c;
#endif
        }
    }
    void finish(std::string &out)
    {
        out.clear();
#ifndef _WIN32
        if (m_lastWasCR)
            out += '\r';
#endif
        m_lastWasCR = false;
    }

private:
    bool m_lastWasCR = false;
};

class Extraction
{
public:
    Extraction(const ExtractionOptions &options, const ExtractionEvents &events)
        : m_options(options), m_events(events)
    {}

    int run();
    int plan(const std::function<void(const PlannedEntry &)> &entry, uint64_t &digest);

private:
    int archiveProblem(int status, const std::string &reason)
    {
        report(status, m_options.archivePath, reason);
        return status;
    }
    void report(int status, const std::string &name, const std::string &reason)
    {
        if (m_status == UnzipOk)
            m_status = status;
        if (m_options.quietLevel < 2 && m_events.print)
            m_events.print(name + ": " + reason);
    }
    bool entryProblem(const std::string &name, const Failure &failure)
    {
        report(failure.status, name, failure.reason);
        return false;
    }
    // Not a problem: the entry was written, under a name the user is told.
    void tellMapped(const std::string &name, const OutputName &output)
    {
        if (output.mapped && m_options.quietLevel < 2 && m_events.print)
            m_events.print(name + ": written as \"" + JoinedOutputName(output) +
                           "\", a name Windows allows");
    }

    bool openArchive();
    zip_t *libzipArchive();
    std::vector<bool> selectEntries();
    ListedEntry listedEntry(zip_uint64_t index, const std::string &name);
    bool processEntry(zip_uint64_t index, bool checkOnly);
    bool fitsOnDisk(const std::string &name, const CentralEntry &entry, const fs::path &folder);
    // Queues for the second thread the entries after `index` that the loop will decode.
    void feedAhead(zip_uint64_t index, const std::vector<bool> &selected,
                   const std::vector<uint8_t> *choices);
    uint64_t directoryDigest() const;
    bool isSymbolicLink(const CentralEntry &entry) const;
    std::optional<Failure> unsupported(const CentralEntry &entry) const;
    bool replaceExisting(const fs::path &target, Existing existing, std::time_t existingTime,
                         std::time_t entryTime);
    EntryFilePtr openEntry(zip_uint64_t index, const zip_stat_t &st, const std::string &name,
                           zip_flags_t flags);
    bool copyEntry(zip_uint64_t index, const std::string &name, PartFile *out,
                   bool *converted = nullptr);
    bool copyThroughLibzip(zip_uint64_t index, const std::string &name, PartFile *out, bool convert,
                           LineEndConverter &converter);
    bool writeOut(PartFile *out, const char *data, size_t length, bool convert,
                  LineEndConverter &converter, const std::string &name);
    // The service routine: before each entry, and while one is read and written, after
    // `length` more of its bytes (none: waiting for the disk). False once it said stop.
    bool serveBefore(const std::string &name);
    bool serveWithin(const std::string &name, size_t length);

    const ExtractionOptions &m_options;
    const ExtractionEvents &m_events;
    ArchiveFile m_file;
    ArchiveMap m_map;
    ArchivePtr m_archive; // libzip's reading, opened only when needed
    bool m_libzipTried = false;
    fs::path m_root;
    SpaceBudget m_space;
    SpareFile m_spare;
    std::vector<char> m_buffer;
    PlainEntryReader m_plain;
    DecodedEntryReader m_decoded;
    std::string m_converted;
    bool m_lastSound = false; // of the entry read last
    // The open archive's identity from before any entry was read (0: not known).
    uint64_t m_archiveDevice = 0;
    uint64_t m_archiveInode = 0;
    int64_t m_archiveChangedNs = 0;
    int m_status = UnzipOk;
    std::optional<std::string> m_password; // the last one that opened an entry
    bool m_replaceAll = false;
    bool m_replaceNone = false;
    std::chrono::steady_clock::time_point m_lastServed;
    uint64_t m_entryBytes = 0; // of the entry under way, for the service routine
    bool m_stopped = false;
    bool m_streaming = false; // the entry under way is handed to m_events.data
    bool m_standsForFile = false; // it is checked in place of a file written elsewhere
    std::unique_ptr<DecodeAhead> m_ahead; // none: every entry is decoded on this thread
    zip_uint64_t m_feedAt = 0;            // the next entry feedAhead looks at
};

bool Extraction::serveBefore(const std::string &name)
{
    m_entryBytes = 0;
    m_stopped = m_stopped || (m_events.stop && m_events.stop(name));
    m_lastServed = std::chrono::steady_clock::now();
    return !m_stopped;
}

bool Extraction::serveWithin(const std::string &name, size_t length)
{
    m_entryBytes += length;
    if (m_stopped || !m_events.stop || m_entryBytes < ServeWithinFrom ||
        std::chrono::steady_clock::now() - m_lastServed < ServeEvery)
        return !m_stopped;
    m_stopped = m_events.stop(name);
    // Counted from the routine's return: time it spent is not the entry's.
    m_lastServed = std::chrono::steady_clock::now();
    return !m_stopped;
}

bool Extraction::openArchive()
{
    std::string detail;
    MapResult mapped = m_file.open(m_options.archivePath, detail);
#ifndef _WIN32
    // Taken before anything is read: a write to the archive after this moves its change
    // time, so a reader of the entries' data later can tell that they are not what we read.
    if (mapped == MapResult::Ok) {
        const int descriptor = m_file.duplicateDescriptor();
        struct stat info;
        if (descriptor >= 0 && ::fstat(descriptor, &info) == 0) {
            m_archiveDevice = uint64_t(info.st_dev);
            m_archiveInode = uint64_t(info.st_ino);
            m_archiveChangedNs = int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
        }
        if (descriptor >= 0)
            ::close(descriptor);
    }
#else
    if (mapped == MapResult::Ok &&
        !m_file.identity(m_archiveDevice, m_archiveInode, m_archiveChangedNs)) {
        m_archiveDevice = 0;
        m_archiveInode = 0;
        m_archiveChangedNs = 0;
    }
#endif
    if (mapped == MapResult::Ok)
        mapped = ReadArchiveMap(m_file, m_map, detail);
    switch (mapped) {
    case MapResult::Ok:
        // Said before anything is written: the entries read are extracted all the same.
        if (m_map.brokenOff)
            archiveProblem(UnzipEntriesLost, "damaged archive (" + m_map.damage + ")");
        return true;
    case MapResult::Unreadable:
        archiveProblem(UnzipArchiveUnreadable, detail);
        return false;
    case MapResult::NotAnArchive:
        archiveProblem(UnzipNotAnArchive, "not a zip archive (" + detail + ")");
        return false;
    case MapResult::Damaged:
        archiveProblem(UnzipArchiveDamaged, "damaged archive (" + detail + ")");
        return false;
    case MapResult::Overlapping:
        archiveProblem(UnzipOverlappingEntries, "refused: " + detail);
        return false;
    }
    return false;
}

// libzip reads what we do not decode ourselves (encrypted entries), through the same open
// file. Its reading of the directory must name the same entries in the same order as ours,
// or an index would mean another entry: then it is not used at all.
zip_t *Extraction::libzipArchive()
{
    if (m_libzipTried)
        return m_archive.get();
    m_libzipTried = true;
    int error = 0;
#ifndef _WIN32
    const int descriptor = m_file.duplicateDescriptor();
    if (descriptor >= 0) {
        m_archive.reset(zip_fdopen(descriptor, 0, &error));
        if (!m_archive)
            ::close(descriptor);
    }
#endif
    if (!m_archive && error == 0)
        m_archive.reset(zip_open(m_options.archivePath.c_str(), ZIP_RDONLY, &error));
    if (!m_archive)
        return nullptr;
    const zip_int64_t count = zip_get_num_entries(m_archive.get(), 0);
    bool same = count >= 0 && zip_uint64_t(count) == m_map.entries.size();
    for (zip_uint64_t i = 0; same && i < zip_uint64_t(count); ++i) {
        const char *raw = zip_get_name(m_archive.get(), i, ZIP_FL_ENC_RAW);
        same = raw && m_map.entries[i].rawName == raw;
    }
    if (!same)
        m_archive.reset();
    return m_archive.get();
}

std::vector<bool> Extraction::selectEntries()
{
    const size_t count = m_map.entries.size();
    std::vector<bool> selected(count, m_options.include.empty());
    std::vector<bool> used(m_options.include.size(), false);
    for (size_t i = 0; i < count; ++i) {
        const std::string &entryName = m_map.entries[i].name;
        for (size_t k = 0; k < m_options.include.size(); ++k) {
            if (EntryNameMatches(m_options.include[k], entryName, m_options.caseSensitive)) {
                selected[i] = true;
                used[k] = true;
            }
        }
        for (const std::string &excluded : m_options.exclude)
            if (EntryNameMatches(excluded, entryName, m_options.caseSensitive))
                selected[i] = false;
    }
    for (size_t k = 0; k < used.size(); ++k)
        if (!used[k])
            report(UnzipNoMatch, m_options.include[k], "no such entry in the archive");
    return selected;
}

ListedEntry Extraction::listedEntry(zip_uint64_t index, const std::string &name)
{
    const CentralEntry &e = m_map.entries[index];
    ListedEntry listed;
    listed.path = name;
    listed.uncompressedSize = e.uncompressedSize;
    listed.compressedSize = e.compressedSize;
    if (e.uncompressedSize > 0) {
        const long double saved = (static_cast<long double>(e.uncompressedSize) -
                                   static_cast<long double>(e.compressedSize)) *
                                  100 / static_cast<long double>(e.uncompressedSize);
        listed.factor = saved < -32768 ? -32768 : int(saved);
    }
    const zipformat::CivilTime time = zipformat::UnpackDosDateTime(e.dosDate, e.dosTime);
    listed.year = time.year;
    listed.month = time.month;
    listed.day = time.day;
    listed.hour = time.hour;
    listed.minute = time.minute;
    // The real method: for AES entries the directory's field only says "AES".
    listed.method = methodName(e.method == AesMarker ? e.aesMethod : e.method);
    listed.crc = e.crc;
    listed.encrypted = e.encrypted();
    return listed;
}

bool Extraction::isSymbolicLink(const CentralEntry &entry) const
{
    return entry.madeByUnix() && (zipformat::UnixMode(entry.externalAttributes) &
                                  zipformat::UnixTypeMask) == zipformat::UnixSymbolicLink;
}

bool Extraction::replaceExisting(const fs::path &target, Existing existing,
                                 std::time_t existingTime, std::time_t entryTime)
{
    if (existing == Existing::Nothing)
        return true;
    if (m_options.extractOnlyNewer)
        return entryTime > existingTime;
    if (m_options.overwrite || m_replaceAll)
        return true;
    if (m_replaceNone || !m_options.promptToOverwrite || !m_events.replace)
        return false;
    switch (m_events.replace(NarrowFromPath(target))) {
    case UnzipReplaceYes:
        return true;
    case UnzipReplaceAll:
        m_replaceAll = true;
        return true;
    case UnzipReplaceNone:
        m_replaceNone = true;
        return false;
    default:
        return false;
    }
}

EntryFilePtr Extraction::openEntry(zip_uint64_t index, const zip_stat_t &st,
                                   const std::string &name, zip_flags_t flags)
{
    zip_t *archive = m_archive.get();
    const bool encrypted =
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    if (!encrypted) {
        EntryFilePtr file(zip_fopen_index(archive, index, flags));
        if (!file) {
            zip_error_t *error = zip_get_error(archive);
            entryProblem(name,
                         openFailure(zip_error_code_zip(error), zip_error_strerror(error), false));
        }
        return file;
    }
    int answers = 0;
    std::optional<std::string> password = m_password;
    for (;;) {
        if (!password) {
            std::string answer;
            if (answers >= MaxPasswordAnswers || !m_events.password ||
                !m_events.password(name, answer)) {
                entryProblem(name, answers > 0 ? Failure{UnzipWrongPassword, "wrong password"}
                                               : Failure{UnzipPasswordMissing,
                                                         "encrypted, and no password was given"});
                return nullptr;
            }
            ++answers;
            password = answer;
        }
        EntryFilePtr file(zip_fopen_index_encrypted(archive, index, flags, password->c_str()));
        if (file) {
            m_password = password;
            return file;
        }
        zip_error_t *error = zip_get_error(archive);
        if (zip_error_code_zip(error) != ZIP_ER_WRONGPASSWD) {
            entryProblem(name,
                         openFailure(zip_error_code_zip(error), zip_error_strerror(error), true));
            return nullptr;
        }
        zip_error_clear(archive);
        password.reset();
    }
}

// Reads the whole entry, checking it on the way; writes it to `out` unless testing.
bool Extraction::copyEntry(zip_uint64_t index, const std::string &name, PartFile *out,
                           bool *converted)
{
    const CentralEntry &entry = m_map.entries[index];
    const bool convert = out && m_options.convertLineEnds && (entry.internalAttributes & 1) != 0;
    if (converted)
        *converted = convert;
    m_lastSound = false;
    LineEndConverter converter;
    const auto consume = [&](const char *data, size_t length) {
        return serveWithin(name, length) &&
               (!out || writeOut(out, data, length, convert, converter, name)) &&
               (!m_streaming || m_events.data(index, data, length));
    };
    // Decoded on the other thread: its pieces are handed on here as the reader would have.
    if (m_ahead) {
        if (const std::unique_ptr<DecodeAhead::Result> done = m_ahead->take(index, entry)) {
            size_t start = 0;
            for (const size_t end : done->pieceEnds) {
                if (!consume(done->data.data() + start, end - start))
                    return false;
                start = end;
            }
            if (!done->ok)
                return done->status == UnzipOk ? false
                                               : entryProblem(name, {done->status, done->reason});
            m_lastSound = done->sound;
            return !out || writeOut(out, nullptr, 0, convert, converter, name);
        }
    }
    if (!entry.encrypted() && PlainEntryReader::handles(entry.method)) {
        int status = UnzipOk;
        std::string reason;
        if (!m_plain.read(m_file, entry, consume, status, reason))
            return status == UnzipOk ? false : entryProblem(name, {status, reason});
        m_lastSound = m_plain.lastWasSound();
        return !out || writeOut(out, nullptr, 0, convert, converter, name);
    }
    if (!entry.encrypted() && DecodedEntryReader::handles(entry.method)) {
        int status = UnzipOk;
        std::string reason;
        if (!m_decoded.read(m_file, entry, consume, status, reason))
            return status == UnzipOk ? false : entryProblem(name, {status, reason});
        return !out || writeOut(out, nullptr, 0, convert, converter, name);
    }
    return copyThroughLibzip(index, name, out, convert, converter);
}

// What our own readers do not handle, libzip reads: encrypted entries, and the methods it
// knows that we do not.
bool Extraction::copyThroughLibzip(zip_uint64_t index, const std::string &name, PartFile *out,
                                   bool convert, LineEndConverter &converter)
{
    const CentralEntry &entry = m_map.entries[index];
    zip_t *archive = libzipArchive();
    zip_stat_t st;
    if (!archive || zip_stat_index(archive, index, 0, &st) < 0)
        return entryProblem(name, {UnzipUnsupportedMethod,
                                   entry.encrypted()
                                       ? "encrypted, in an archive whose directory cannot be "
                                         "read for decryption"
                                       : UnsupportedMethodReason(entry.method)});
    const bool encrypted =
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    const bool ae2 = encrypted && entry.aesVendorVersion == 2;
    const bool libzipChecksCrc = (st.valid & ZIP_STAT_CRC) != 0;
    if (ae2 && libzipChecksCrc && st.comp_method != ZIP_CM_DEFLATE)
        return entryProblem(name, {UnzipUnsupportedMethod,
                                   "AES entry (version 2) that is not deflated: not supported"});
    const bool inflateHere = ae2 && libzipChecksCrc;
    EntryFilePtr file = openEntry(index, st, name, inflateHere ? ZIP_FL_COMPRESSED : 0);
    if (!file)
        return false;

    // libzip checks the CRC itself when the read reaches the end (before we move the file
    // into place); AES version 2 entries are checked by their authentication code instead.
    const uint64_t declared = entry.uncompressedSize;
    EntryStream stream(file.get(), inflateHere, encrypted);
    std::vector<char> &buffer = m_buffer;
    if (buffer.empty())
        buffer.resize(ChunkSize);
    uint64_t total = 0;
    for (;;) {
        // One byte past the declared size is enough to know that it lies.
        const size_t want = size_t(std::min<uint64_t>(buffer.size(), declared - total + 1));
        const int64_t n = stream.read(buffer.data(), want);
        if (n < 0)
            return entryProblem(name, stream.failure());
        if (n == 0)
            break;
        if (uint64_t(n) > declared - total)
            return entryProblem(name, {UnzipSizeMismatch, PastDeclaredSize(declared)});
        total += uint64_t(n);
        if (!serveWithin(name, size_t(n)))
            return false;
        if (out && !writeOut(out, buffer.data(), size_t(n), convert, converter, name))
            return false;
        if (m_streaming && !m_events.data(index, buffer.data(), size_t(n)))
            return false;
    }
    if (total != declared)
        return entryProblem(name, {UnzipSizeMismatch, ShortOfDeclaredSize(declared)});
    return !out || writeOut(out, nullptr, 0, convert, converter, name);
}

// Writes a piece of an entry (none: the end), converting line ends when asked.
bool Extraction::writeOut(PartFile *out, const char *data, size_t length, bool convert,
                          LineEndConverter &converter, const std::string &name)
{
    std::string error;
    if (convert) {
        if (data)
            converter.convert(data, length, m_converted);
        else
            converter.finish(m_converted);
        data = m_converted.data();
        length = m_converted.size();
    }
    if (length > 0 && !out->write(data, length, error))
        return entryProblem(name, {UnzipWriteFailed, error});
    return true;
}

// Known before anything is read or written: why an entry cannot be decoded at all.
std::optional<Failure> Extraction::unsupported(const CentralEntry &entry) const
{
    if (entry.stronglyEncrypted())
        return Failure{UnzipUnsupportedMethod,
                       "encryption method not supported (strong encryption)"};
    const bool aes = entry.method == AesMarker;
    if (aes && !zip_encryption_method_supported(ZIP_EM_AES_256, 0))
        return Failure{UnzipUnsupportedMethod, "encryption method not supported"};
    const uint16_t method = aes ? entry.aesMethod : entry.method;
    if (!entry.encrypted() &&
        (PlainEntryReader::handles(method) || DecodedEntryReader::handles(method)))
        return std::nullopt;
    if (zip_compression_method_supported(zip_int32_t(method), 0))
        return std::nullopt; // through libzip, with its decryption
    return Failure{UnzipUnsupportedMethod, UnsupportedMethodReason(method)};
}

// Whether the entry's file fits the free space of the disk it goes to.
bool Extraction::fitsOnDisk(const std::string &name, const CentralEntry &entry,
                            const fs::path &folder)
{
    uint64_t needed = entry.uncompressedSize;
#ifdef _WIN32
    if (m_options.convertLineEnds)
        needed *= 2;
#endif
    uint64_t available = 0;
    if (!m_space.reserve(folder, needed, available))
        return entryProblem(name, {UnzipNoSpace, "needs " + std::to_string(needed) +
                                                     " bytes, the disk has " +
                                                     std::to_string(available) + " free"});
    return true;
}

bool Extraction::processEntry(zip_uint64_t index, bool checkOnly)
{
    const CentralEntry &entry = m_map.entries[index];
    const std::string &name = entry.name;
    if (entry.problemStatus != 0)
        return entryProblem(name, {entry.problemStatus, entry.problem});

    if (m_options.mode == ExtractionOptions::Mode::Test) {
        if (const std::optional<Failure> why = unsupported(entry))
            return entryProblem(name, *why);
        return copyEntry(index, name, nullptr);
    }

    if (isSymbolicLink(entry))
        return entryProblem(name, {UnzipSymbolicLink, "symbolic link, not extracted"});
    OutputName output;
    if (!MakeOutputName(name, m_options.useFolderNames, m_options.spaceToUnderscore, output))
        return entryProblem(name, {UnzipUnsafeName, "unusable file name, not extracted"});
    fs::path folder;
    std::string error;
    if (output.isFolder) {
        if (!MakeFolders(m_root, output.folders, m_options.overwrite, folder, error))
            return entryProblem(name, {UnzipWriteFailed, error});
        tellMapped(name, output);
        return true;
    }
    // Known before anything on disk is touched.
    if (const std::optional<Failure> why = unsupported(entry))
        return entryProblem(name, *why);

    if (!MakeFolders(m_root, output.folders, m_options.overwrite, folder, error))
        return entryProblem(name, {UnzipWriteFailed, error});
    const fs::path target = folder / PathFromNarrow(output.fileName);
    // A later entry takes this one's place: its data is read and checked as if written, so
    // what is said about it is what writing it would have said, but no file is made.
    // Archives made on Unix carry the file's permissions; never the special bits.
    const uint32_t mode =
        entry.madeByUnix() ? zipformat::UnixMode(entry.externalAttributes) & 0777 : 0;
    if (checkOnly) {
        // One that stands for a file written elsewhere is refused where that file would be.
        if (m_standsForFile && !fitsOnDisk(name, entry, folder))
            return false;
        if (!copyEntry(index, name, nullptr))
            return false;
        if (m_events.written) {
            // What writing it would have given the file, for a caller that writes its data
            // elsewhere.
            WrittenEntry checked;
            checked.fileSize = entry.uncompressedSize;
            checked.fileModifiedNs = EntryModificationTime(entry) * 1000000000;
            checked.dataOffset = entry.dataOffset;
            checked.compressedSize = entry.compressedSize;
            checked.soundData = m_lastSound;
            checked.mode = FileModeFor(mode);
            checked.file = NarrowFromPath(target);
            checked.entryIndex = index;
            checked.archiveSize = m_file.size();
            checked.archiveModifiedNs = m_file.modifiedNs();
            checked.archiveDevice = m_archiveDevice;
            checked.archiveInode = m_archiveInode;
            checked.archiveChangedNs = m_archiveChangedNs;
            checked.crc = entry.crc;
            checked.method = entry.method;
            checked.encrypted = entry.encrypted();
            checked.checkedOnly = true;
            m_events.written(checked);
        }
        return true;
    }
    const std::time_t entryTime = std::time_t(EntryModificationTime(entry));
    if (!fitsOnDisk(name, entry, folder))
        return false;
    // Most files are new: made under their own name at once. Where something is there
    // already, the choice to replace it is made first and the new file is written aside.
    PartFile part(&m_spare);
    Existing existing = Existing::Nothing;
    bool exists = false;
    if (!part.createAt(target, exists, error)) {
        if (!exists)
            return entryProblem(name, {UnzipWriteFailed, error});
        std::time_t existingTime = 0;
        existing = WhatIsAt(target, &existingTime);
        if (existing == Existing::Folder)
            return entryProblem(name, {UnzipWriteFailed, "a folder is in the place of the file"});
        if (!replaceExisting(target, existing, existingTime, entryTime))
            return true; // kept by choice, not a problem
        if (!part.create(folder, error))
            return entryProblem(name, {UnzipWriteFailed, error});
    }
    // A large file is written while what follows of it is decoded, on the other core.
    if (entry.uncompressedSize >= BackgroundWriteFrom)
        part.writeInBackground([this, &name] { serveWithin(name, 0); });
    bool converted = false;
    if (!copyEntry(index, name, &part, &converted))
        return false;
    FileFacts facts;
    if (!part.commit(target, entryTime, mode, existing == Existing::File, &facts, error))
        return entryProblem(name, {UnzipWriteFailed, error});
    if (m_events.written) {
        WrittenEntry written;
        written.file = NarrowFromPath(target);
        written.entryIndex = index;
        written.archiveSize = m_file.size();
        written.archiveModifiedNs = m_file.modifiedNs();
        written.archiveDevice = m_archiveDevice;
        written.archiveInode = m_archiveInode;
        written.archiveChangedNs = m_archiveChangedNs;
        written.fileSize = facts.size;
        written.fileModifiedNs = facts.modifiedNs;
        written.fileInode = facts.inode;
        // As the directory stores them: what a copy of the entry's data must carry.
        written.crc = entry.crc;
        written.method = entry.method;
        written.encrypted = entry.encrypted();
        written.converted = converted;
        written.dataOffset = entry.dataOffset;
        written.compressedSize = entry.compressedSize;
        written.soundData = m_lastSound;
        written.mode = FileModeFor(mode);
        m_events.written(written);
    }
    tellMapped(name, output);
    return true;
}

int Extraction::run()
{
    if (m_options.archivePath.empty())
        return UnzipBadArguments;
    if (!openArchive())
        return m_status;
    const std::vector<bool> selected = selectEntries();
    const std::vector<uint8_t> *choices = m_options.choices;
    if (choices && (choices->size() != selected.size() ||
                    directoryDigest() != m_options.choicesDigest)) {
        if (!m_options.wholeOnChange)
            return archiveProblem(UnzipArchiveChanged,
                                  "the archive changed after its directory was read");
        choices = nullptr; // not the directory they were made for: every entry, as always
    }

    if (m_options.mode == ExtractionOptions::Mode::Extract) {
        if (m_options.destination.empty())
            return archiveProblem(UnzipBadArguments, "no destination folder");
        m_root = DestinationRoot(m_options.destination);
        if (!MakeDestination(m_root))
            return archiveProblem(UnzipDestinationUnusable,
                                  "cannot create the folder " + m_options.destination);
    }

    // Entries that small on average cost more to hand over than to decode here.
    if (m_options.mode != ExtractionOptions::Mode::List &&
        m_file.size() >= DecodeAhead::MinAverageEntry * m_map.entries.size()) {
        m_ahead = std::make_unique<DecodeAhead>(m_file);
        if (!m_ahead->usable())
            m_ahead.reset();
    }
    for (zip_uint64_t i = 0; i < selected.size(); ++i) {
        if (!selected[i])
            continue;
        const uint8_t choice = choices ? (*choices)[i] : uint8_t(UnzipEntryWrite);
        if (choice == UnzipEntrySkip && m_options.mode == ExtractionOptions::Mode::Extract)
            continue;
        const std::string &name = m_map.entries[i].name;
        if (!serveBefore(name))
            return archiveProblem(UnzipCancelled, "stopped at \"" + name + "\"");
        if (m_options.mode == ExtractionOptions::Mode::List) {
            if (m_events.entry)
                m_events.entry(listedEntry(i, name));
            continue;
        }
        m_standsForFile = choice == UnzipEntryStream;
        m_streaming = m_standsForFile && m_events.data;
        if (m_ahead)
            feedAhead(i, selected, choices);
        processEntry(i, choice == UnzipEntryCheck || choice == UnzipEntryStream);
        m_streaming = false;
        m_standsForFile = false;
        // Asked while the entry was under way: the run ends with it.
        if (m_stopped)
            return archiveProblem(UnzipCancelled, "stopped in \"" + name + "\"");
    }
    return m_status;
}

void Extraction::feedAhead(zip_uint64_t index, const std::vector<bool> &selected,
                           const std::vector<uint8_t> *choices)
{
    // The entry at hand is decoded here unless it was queued before.
    m_feedAt = std::max(m_feedAt, index + 1);
    if (!m_ahead->wantsMore())
        return;
    const bool extract = m_options.mode == ExtractionOptions::Mode::Extract;
    for (; m_feedAt < selected.size(); ++m_feedAt) {
        const zip_uint64_t i = m_feedAt;
        if (!selected[i] || (extract && choices && (*choices)[i] == UnzipEntrySkip))
            continue;
        const CentralEntry entry = m_map.entries[i];
        if (!DecodeAhead::suits(entry) || (extract && isSymbolicLink(entry)))
            continue;
        if (!m_ahead->fits(entry))
            return;
        m_ahead->queue(i, entry);
    }
}

// Names the directory as read: the entries, their names, where their data lies and what it
// holds, and the archive's size. FNV-1a over those fields.
uint64_t Extraction::directoryDigest() const
{
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](const void *data, size_t length) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < length; ++i) {
            h ^= bytes[i];
            h *= 1099511628211ull;
        }
    };
    const auto mixNumber = [&mix](uint64_t value) { mix(&value, sizeof value); };
    mixNumber(m_file.size());
    mixNumber(m_map.entries.size());
    for (const CentralEntry &e : m_map.entries) {
        mixNumber(e.rawName.size());
        mix(e.rawName.data(), e.rawName.size());
        mixNumber(e.localHeaderOffset);
        mixNumber(e.compressedSize);
        mixNumber(e.uncompressedSize);
        mixNumber((uint64_t(e.crc) << 32) | (uint64_t(e.method) << 16) | e.flags);
        mixNumber(e.externalAttributes);
    }
    return h;
}

// The checks of processEntry that need only the directory, in the same order.
int Extraction::plan(const std::function<void(const PlannedEntry &)> &entry, uint64_t &digest)
{
    if (m_options.archivePath.empty())
        return UnzipBadArguments;
    if (!openArchive())
        return m_status;
    digest = directoryDigest();
    for (zip_uint64_t i = 0; i < m_map.entries.size(); ++i) {
        const CentralEntry &e = m_map.entries[i];
        PlannedEntry planned;
        planned.index = i;
        OutputName output;
        if (e.problemStatus == 0 && !isSymbolicLink(e) &&
            MakeOutputName(e.name, false, m_options.spaceToUnderscore, output) &&
            !output.isFolder) {
            planned.fileName = output.fileName;
            // An encrypted entry waits on a password that may never come.
            planned.reachesData = !e.encrypted() && !unsupported(e);
        }
        entry(planned);
    }
    return m_status;
}
} // namespace

int ExtractArchive(const ExtractionOptions &options, const ExtractionEvents &events)
{
    return Extraction(options, events).run();
}

int PlanArchive(const std::string &archivePath, bool spaceToUnderscore,
                const std::function<void(const PlannedEntry &)> &entry, uint64_t &digest)
{
    ExtractionOptions options;
    options.archivePath = archivePath;
    options.spaceToUnderscore = spaceToUnderscore;
    options.quietLevel = 2;
    const ExtractionEvents events;
    return Extraction(options, events).plan(entry, digest);
}
