// The exported entry points: records in, callbacks out, an integer status back. No C++
// exception ever crosses this boundary.
#include "extractor.h"
#include "unzip/unzip32.h"

#include <zip.h>

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
// Makes the extern "C" functions below visible outside the library on each platform.
#define UNZIP32_EXPORT __declspec(dllexport)
#else
#define UNZIP32_EXPORT __attribute__((visibility("default")))
#endif

namespace {
// The last byte is forced to NUL after the callback returns, so an unterminated answer is cut to
// 255 bytes.
const int PasswordBufferSize = 256;

// Set around a call by the caller, so it lives here rather than in the call's records.
struct ExtractionObserver
{
    UnzipExtractionObserver routine = nullptr;
    void *userData = nullptr;
};
// A function-local static shared by every call in the process: UzpSetExtractionObserver writes it
// and Wiz_SingleEntryUnzip copies it when a run starts.
ExtractionObserver &Observer()
{
    static ExtractionObserver observer;
    return observer;
}

struct EntryStream
{
    UnzipEntryDataRoutine routine = nullptr;
    void *userData = nullptr;
};
// Written by UzpSetEntryStream; each run copies it at its start, so a change made during a run
// applies to the next one.
EntryStream &Stream()
{
    static EntryStream stream;
    return stream;
}

struct EntryChoices
{
    std::vector<uint8_t> choices;
    bool set = false;
    uint64_t digest = 0;
    bool wholeOnChange = true;
};
// Written by UzpSetEntryChoices with the digest that UzpPlanArchive returned, so that a run can
// tell whether the choices were made for the directory it reads.
EntryChoices &Choices()
{
    static EntryChoices choices;
    return choices;
}

bool readNames(int32_t count, const UnzipNameList *list, std::vector<std::string> &names)
{
    // Refuses a negative count, more names than the list type holds, or names with a null list; a
    // zero count with a null list is accepted and adds nothing.
    if (count < 0 || count > UnzipNameListMaxNames || (count > 0 && !list))
        return false;
    for (int32_t k = 0; k < count; ++k) {
        // A single null name fails the whole list, though names appended before it stay in
        // `names`.
        if (!list->names[k])
            return false;
        names.emplace_back(list->names[k]);
    }
    return true;
}

int32_t clampSize(uint64_t size)
{
    // Sizes above INT32_MAX are reported as INT32_MAX to the 32-bit entry callback: 5 GiB shows as
    // 2147483647.
    return int32_t(std::min<uint64_t>(size, INT32_MAX));
}

ExtractionEvents eventsFrom(const UnzipCallbacks *callbacks)
{
    ExtractionEvents events;
    if (!callbacks)
        return events;
    // Each lambda captures this copy of the function pointers, so the caller's record is not read
    // again during the run.
    const UnzipCallbacks cb = *callbacks;
    if (cb.print)
        events.print = [cb](const std::string &line) {
            cb.print(line.c_str(), uint32_t(line.size()));
        };
    if (cb.replace)
        events.replace = [cb](const std::string &path) { return int(cb.replace(path.c_str())); };
    if (cb.password) {
        events.password = [cb](const std::string &entryName, std::string &password) {
            char buffer[PasswordBufferSize] = {};
            // A nonzero return counts as no answer, and openEntry then reports the entry as
            // missing its password or as having a wrong one.
            if (cb.password(buffer, PasswordBufferSize, "Password:", entryName.c_str()) != 0)
                return false;
            buffer[PasswordBufferSize - 1] = '\0';
            password = buffer;
            return true;
        };
    }
    if (cb.entry) {
        events.entry = [cb](const ListedEntry &e) {
            cb.entry(clampSize(e.uncompressedSize), clampSize(e.compressedSize), e.factor, e.month,
                     e.day, e.year, e.hour, e.minute, ' ', e.path.c_str(), e.method.c_str(), e.crc,
                     e.encrypted ? 'E' : ' ');
        };
    }
    if (cb.service) {
        events.stop = [cb](const std::string &entryName) {
            // The length given counts the terminating NUL; a nonzero return asks the run to stop.
            return cb.service(entryName.c_str(), uint32_t(entryName.size() + 1)) != 0;
        };
    }
    return events;
}

// Each written file reported to the observer, when one is set.
void ObserveWrittenFiles(ExtractionEvents &events, const char *archivePath)
{
    // Copied when the run starts; the lambda keeps archivePath, the caller's string from the
    // options record, for use during the run.
    const ExtractionObserver observer = Observer();
    if (!observer.routine)
        return;
    events.written = [observer, archivePath](const WrittenEntry &w) {
        UnzipExtractedFile file{};
        // The record carries its own size, so the receiver can tell which fields it holds.
        file.length = int32_t(sizeof file);
        file.method = w.method;
        // Points into the WrittenEntry, which lives only for the duration of the observer call.
        file.file = w.file.c_str();
        file.archive = archivePath;
        file.entryIndex = int64_t(w.entryIndex);
        file.archiveSize = int64_t(w.archiveSize);
        file.archiveMTimeNs = w.archiveModifiedNs;
        file.fileSize = int64_t(w.fileSize);
        file.fileMTimeNs = w.fileModifiedNs;
        file.fileInode = w.fileInode;
        file.crc = w.crc;
        file.encrypted = w.encrypted ? 1 : 0;
        file.converted = w.converted ? 1 : 0;
        file.dataOffset = int64_t(w.dataOffset);
        file.compressedSize = int64_t(w.compressedSize);
        file.soundData = w.soundData ? 1 : 0;
        file.archiveDevice = w.archiveDevice;
        file.archiveInode = w.archiveInode;
        file.archiveCTimeNs = w.archiveChangedNs;
        file.checkedOnly = w.checkedOnly ? 1 : 0;
        file.fileMode = w.mode;
        observer.routine(&file, observer.userData);
    };
}
} // namespace

extern "C" UNZIP32_EXPORT int32_t Wiz_SingleEntryUnzip(int32_t includeCount, UnzipNameList *include,
                                                       int32_t excludeCount, UnzipNameList *exclude,
                                                       UnzipOptionsRecord *options,
                                                       UnzipCallbacks *callbacks)
{
    try {
        // Only the record and its archive path are required; a null callbacks record just means no
        // events.
        if (!options || !options->zipFile)
            return UnzipBadArguments;
        ExtractionOptions o;
        if (!readNames(includeCount, include, o.include) ||
            !readNames(excludeCount, exclude, o.exclude))
            return UnzipBadArguments;
        // listOnly wins over testOnly; with neither set, entries are extracted.
        o.mode = options->listOnly   ? ExtractionOptions::Mode::List
                 : options->testOnly ? ExtractionOptions::Mode::Test
                                     : ExtractionOptions::Mode::Extract;
        o.archivePath = options->zipFile;
        // A null folder becomes empty, which run refuses only in extract mode.
        o.destination = options->extractFolder ? options->extractFolder : "";
        o.useFolderNames = options->useFolderNames != 0;
        o.overwrite = options->overwrite != 0;
        o.promptToOverwrite = options->promptToOverwrite != 0;
        o.extractOnlyNewer = options->extractOnlyNewer != 0;
        o.spaceToUnderscore = options->spaceToUnderscore != 0;
        o.convertLineEnds = options->convertLineEnds != 0;
        o.caseSensitive = options->caseSensitive != 0;
        o.quietLevel = options->quietLevel;
        ExtractionEvents events = eventsFrom(callbacks);
        ObserveWrittenFiles(events, options->zipFile);
        // A copy, so a call to UzpSetEntryStream during the run does not change this run.
        const EntryStream stream = Stream();
        if (stream.routine)
            events.data = [stream](uint64_t index, const char *data, size_t length) {
                return stream.routine(int64_t(index), data, uint64_t(length), stream.userData) == 0;
            };
        // Unlike the stream and the observer, the choices are not copied: o.choices points into
        // the shared record for the whole run.
        const EntryChoices &choices = Choices();
        if (choices.set) {
            o.choices = &choices.choices;
            o.choicesDigest = choices.digest;
            o.wholeOnChange = choices.wholeOnChange;
        }
        return ExtractArchive(o, events);
    } catch (...) {
        return UnzipInternalError;
    }
}

extern "C" UNZIP32_EXPORT void UzpSetExtractionObserver(UnzipExtractionObserver observer,
                                                        void *userData)
{
    Observer().routine = observer;
    // The user data is dropped when the routine is cleared, so no old pointer stays behind.
    Observer().userData = observer ? userData : nullptr;
}

extern "C" UNZIP32_EXPORT int32_t UzpPlanArchive(const char *archive, int32_t spaceToUnderscore,
                                                 UnzipPlannedEntryRoutine routine,
                                                 void *userData, uint64_t *digest)
{
    try {
        if (!archive || !routine || !digest)
            return UnzipBadArguments;
        // Each entry goes to the routine with its index, its file name (empty when no file would
        // be made) and whether its data can be read without a password.
        return PlanArchive(
            archive, spaceToUnderscore != 0,
            [&](const PlannedEntry &e) {
                routine(int64_t(e.index), e.fileName.c_str(), e.reachesData ? 1 : 0, userData);
            },
            *digest);
    } catch (...) {
        return UnzipInternalError;
    }
}

extern "C" UNZIP32_EXPORT void UzpSetEntryChoices(const uint8_t *choices, uint64_t count,
                                                  uint64_t digest, int32_t wholeOnChange)
{
    try {
        EntryChoices &c = Choices();
        // A null pointer clears the choices, ignoring count, so runs go back to writing every
        // selected entry.
        c.set = choices != nullptr;
        c.choices.assign(choices, choices ? choices + count : choices);
        c.digest = digest;
        c.wholeOnChange = wholeOnChange != 0;
    } catch (...) {
        // If storing the choices fails, the whole record is reset instead of being left half set.
        Choices() = EntryChoices();
    }
}

extern "C" UNZIP32_EXPORT void UzpSetEntryStream(UnzipEntryDataRoutine routine, void *userData)
{
    Stream().routine = routine;
    Stream().userData = routine ? userData : nullptr;
}

extern "C" UNZIP32_EXPORT void UzpVersion2(UnzipVersionRecord *version)
{
    if (!version)
        return;
    version->flags = 0;
    std::memset(version->extraInfo, 0, sizeof version->extraInfo);
    // The memset before it and the copy limit of one less than the field's size keep the field
    // NUL-terminated even when the text is longer.
    std::strncpy(version->extraInfo, zip_libzip_version(), sizeof version->extraInfo - 1);
    std::memset(version->text2, 0, sizeof version->text2);
    std::strncpy(version->text2, "over libzip", sizeof version->text2 - 1);
    std::memset(version->text3, 0, sizeof version->text3);
    std::memset(version->otherGroups, 0, sizeof version->otherGroups);
    version->ownVersion[0] = 1;
    version->ownVersion[1] = 0;
    version->ownVersion[2] = 0;
    version->ownVersion[3] = 0;
}
