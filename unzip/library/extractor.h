#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The extraction core of the unzip library, free of the C records: the entry points turn
// the records into these and the callbacks into these functions. Returns an UnzipStatus.

struct ListedEntry
{
    std::string path; // the entry's name as stored (UTF-8)
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    int factor = 0; // space saved in percent, negative when the entry grew
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    std::string method;
    uint32_t crc = 0;
    bool encrypted = false;
};

struct ExtractionOptions
{
    enum class Mode { Extract, Test, List };
    Mode mode = Mode::Extract;
    std::string archivePath; // 8-bit text (UTF-8 here)
    std::string destination; // created when missing
    bool useFolderNames = false;
    bool overwrite = false;
    bool promptToOverwrite = false;
    bool extractOnlyNewer = false;
    bool spaceToUnderscore = false;
    bool convertLineEnds = false;
    bool caseSensitive = false;
    int quietLevel = 0;
    std::vector<std::string> include; // none: every entry
    std::vector<std::string> exclude;
    // Per entry index, what an extraction does with it (UnzipEntryChoice); none: write all.
    // They hold only for the directory whose digest they name: for any other, the archive
    // is extracted whole (wholeOnChange) or not at all.
    const std::vector<uint8_t> *choices = nullptr;
    uint64_t choicesDigest = 0;
    bool wholeOnChange = true;
};

// A file an extraction wrote and moved into place, and what it came from.
struct WrittenEntry
{
    std::string file; // the path written, destination folder included
    uint64_t entryIndex = 0;
    uint64_t archiveSize = 0; // as it was when the archive was opened
    int64_t archiveModifiedNs = 0;
    uint64_t archiveDevice = 0; // which file it was, and when it last changed (0: not known)
    uint64_t archiveInode = 0;
    int64_t archiveChangedNs = 0;
    uint64_t fileSize = 0; // as written, the time as the library set it
    int64_t fileModifiedNs = 0;
    uint64_t fileInode = 0;
    uint32_t crc = 0;
    int32_t method = 0;
    bool encrypted = false;
    bool converted = false; // line ends converted: the file is not the entry's data
    uint64_t dataOffset = 0;
    uint64_t compressedSize = 0;
    bool soundData = false; // the stored bytes are one whole stream, nothing after its end
    bool checkedOnly = false; // decoded and checked, not written (a later entry takes its place)
    uint32_t mode = 0;        // the permission bits the file has, or would have been given
};

// Every function may be empty; an empty one gets the default answer.
struct ExtractionEvents
{
    std::function<void(const std::string &line)> print;
    std::function<int(const std::string &path)> replace; // a reply
    std::function<bool(const std::string &entryName, std::string &password)>
        password; // false: none
    std::function<void(const ListedEntry &entry)> entry;
    std::function<bool(const std::string &entryName)> stop; // true: stop the run
    // Each file written, once it is in place.
    std::function<void(const WrittenEntry &written)> written;
    // The decoded bytes of an entry chosen UnzipEntryStream, piece after piece; false stops
    // that entry, which is then not reported as checked.
    std::function<bool(uint64_t index, const char *data, size_t length)> data;
};

int ExtractArchive(const ExtractionOptions &options, const ExtractionEvents &events);

// One entry of a directory as an extraction without folder names would treat it.
struct PlannedEntry
{
    uint64_t index = 0;
    std::string fileName; // the name it is written under; empty: it writes no file
    bool reachesData = false; // nothing in the directory stops it before its data is read
};

// Reads the archive's directory once and reports every entry; `digest` names that directory
// for ExtractionOptions::choices. Returns an UnzipStatus (archive-level problems only).
int PlanArchive(const std::string &archivePath, bool spaceToUnderscore,
                const std::function<void(const PlannedEntry &)> &entry, uint64_t &digest);
