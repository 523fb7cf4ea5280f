/*
 * Connects the program to the unzip library, which is loaded at run time from the application
 * folder and whose entry points are looked up by name. CallUnzipLibrary records the target object
 * in module state, builds the name lists and a copy of the options record that points at narrowed
 * texts, and registers the observer and entry choices just before the library call, clearing them
 * again right after. The library reports back through plain C handlers, which find their object
 * through CallbackTarget and turn its texts into QStrings with native separators. Every handler
 * catches all exceptions so that none crosses into the library.
 */
#include "unzip/munzip.h"

#include "appcore/appfolder.h"
#include "appcore/extractionrecord.h"
#include "platform/narrow.h"
#include "unzip/cunzip.h"

#include <QDateTime>
#include <QDir>
#include <QLibrary>

#include <cstring>
#include <memory>
#include <vector>

namespace {
// Print and service texts are accepted only when their length is below this bound.
const uint32_t MaxCallbackText = 32000;
// strnlen reads no further than this many bytes of a replace name, even when no NUL comes first.
const size_t MaxReplaceName = 32801;
const size_t MaxEntryText = 256;
// At most this many bytes of a password are copied, whatever the buffer size.
const int MaxPasswordBytes = 254;

// The only module-level state of the unzip engine. The library calls back through plain C
// functions that carry no pointer of ours, so the object they act for has to be found in
// one fixed place; hence one library call at a time. The loaded library lives here too.
struct BindingState
{
    cUnzip *callbackTarget = nullptr;
    // Once true, the password handler answers "none" without asking again, until the next
    // BeginLibraryCall resets it.
    bool passwordRefused = false;
    QString libraryPath;
    std::unique_ptr<QLibrary> library;
};

// A function-local static, built on first use, so it exists before any callback can reach it.
BindingState &State()
{
    static BindingState state;
    return state;
}

// Loaded from the application folder on first use and kept loaded. Keyed by its path, so a
// test that points the application folder elsewhere really meets a missing library.
QFunctionPointer ResolveEntryPoint(const char *name)
{
    BindingState &state = State();
    const QString path = ApplicationFolder() + Sep() + UnzipLibraryFileName();
    // A new QLibrary object replaces the old one only when the computed path differs from the one
    // last used.
    if (!state.library || state.libraryPath != path) {
        state.library = std::make_unique<QLibrary>(path);
        state.libraryPath = path;
    }
    // A failed load returns null and leaves the library unloaded, so the next lookup tries to load
    // it again.
    if (!state.library->isLoaded() && !state.library->load())
        return nullptr;
    return state.library->resolve(name);
}

// Reads up to maxBytes without needing a terminating NUL; a null pointer gives an empty string.
QString TextAt(const char *pointer, size_t maxBytes)
{
    if (!pointer)
        return QString();
    return FromNarrow(QByteArray(pointer, qsizetype(strnlen(pointer, maxBytes))));
}

// Fills a name list: names in slots 0..n-1, an empty text after them, nulls in the rest.
void FillNameList(UnzipNameList &list, qint32 count, const QStringList &names,
                  std::vector<QByteArray> &storage)
{
    static const char emptyText[] = "";
    // Zeroing the whole list makes every slot after the empty text null.
    std::memset(&list, 0, sizeof list);
    // A negative count is treated as zero, which leaves only the empty text, in slot 0.
    const qint32 n = count > 0 ? count : 0;
    // Reserving up front means no reallocation while filling, so the pointers stored in the list
    // keep pointing into the vector. The callers must keep the vector alive for as long as the
    // library reads the list.
    storage.reserve(size_t(n));
    for (qint32 k = 0; k < n; ++k) {
        storage.push_back(ToNarrow(names.at(k)));
        list.names[k] = storage.back().constData();
    }
    // With two names: slots 0 and 1 hold them, slot 2 holds "" and slots 3 onwards stay null. The
    // caller has already ensured that n is at most 1023.
    list.names[n] = emptyText;
}
} // namespace

QFunctionPointer ResolveUnzipEntryPoint(const char *name)
{
    return ResolveEntryPoint(name);
}

QString UnzipLibraryFileName()
{
#ifdef _WIN32
    return QStringLiteral("Unzip32.dll");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("libunzip32.dylib");
#else
    return QStringLiteral("libunzip32.so");
#endif
}

cUnzip *CallbackTarget()
{
    return State().callbackTarget;
}
bool PasswordRefused()
{
    return State().passwordRefused;
}

void BeginLibraryCall(cUnzip &target)
{
    State().callbackTarget = &target;
    State().passwordRefused = false;
}

qint32 CallUnzipLibrary(cUnzip &target, UnzipOptions &options, qint32 &includeCount,
                        const QStringList &includeNames, qint32 &excludeCount,
                        const QStringList &excludeNames)
{
    try {
        BeginLibraryCall(target);
        // Value-initialising zeroes `totals`, which the library expects to be zero before the
        // call.
        UnzipCallbacks callbacks{};
        callbacks.print = LibraryPrintHandler;
        callbacks.sound = nullptr;
        callbacks.replace = LibraryReplaceHandler;
        callbacks.password = LibraryPasswordHandler;
        callbacks.entry = LibraryEntryHandler;
        callbacks.service = LibraryServiceHandler;

        // The library must never be handed more names than a list holds.
        if (includeCount > UnzipNameListMaxNames || excludeCount > UnzipNameListMaxNames ||
            includeCount > includeNames.size() || excludeCount > excludeNames.size())
            return -1;
        // The lists go on the heap because each one holds 1024 pointers.
        auto include = std::make_unique<UnzipNameList>();
        auto exclude = std::make_unique<UnzipNameList>();
        std::vector<QByteArray> includeStorage, excludeStorage;
        FillNameList(*include, includeCount, includeNames, includeStorage);
        FillNameList(*exclude, excludeCount, excludeNames, excludeStorage);

        const auto entryPoint = reinterpret_cast<WizSingleEntryUnzipFunction>(
            ResolveEntryPoint("Wiz_SingleEntryUnzip"));
        if (!entryPoint)
            return -1;
        const QByteArray zipFile = ToNarrow(options.ZipFile);
        const QByteArray unzipFolder = ToNarrow(options.UnzipFolder);
        // The library works on a copy of the numbers, so the two pointers are never stored in
        // options.numbers.
        UnzipOptionsRecord record = options.numbers;
        record.zipFile = zipFile.constData();
        record.extractFolder = unzipFolder.constData();
        // Only for this call: the observer is the library's state, not the call's.
        ExtractionRecord *extracted = target.Extracted();
        // The observer is looked up only when the target keeps an ExtractionRecord. A library
        // without it yields null, and the extraction then runs without reports.
        const auto setObserver =
            extracted ? reinterpret_cast<UzpSetExtractionObserverFunction>(
                            ResolveEntryPoint("UzpSetExtractionObserver"))
                      : nullptr;
        if (setObserver)
            setObserver(LibraryExtractionHandler, extracted);
        // The same for the entry choices. A library without them would extract every entry:
        // that is refused where only some may be.
        const UnzipEntryChoices *choices = target.EntryChoices();
        const auto setChoices = choices ? reinterpret_cast<UzpSetEntryChoicesFunction>(
                                              ResolveEntryPoint("UzpSetEntryChoices"))
                                        : nullptr;
        // The observer registered just above is cleared before refusing, so it does not carry over
        // into a later call.
        if (choices && !setChoices && !choices->wholeOnChange) {
            if (setObserver)
                setObserver(nullptr, nullptr);
            return -1;
        }
        // An empty list is a list all the same (the library takes null for none).
        static const std::uint8_t noChoice = UnzipEntrySkip;
        if (setChoices)
            setChoices(choices->choices.empty() ? &noChoice : choices->choices.data(),
                       choices->choices.size(), choices->digest, choices->wholeOnChange ? 1 : 0);
        const qint32 result = entryPoint(includeCount, include.get(), excludeCount, exclude.get(),
                                         &record, &callbacks);
        if (setChoices)
            setChoices(nullptr, 0, 0, 1);
        if (setObserver)
            setObserver(nullptr, nullptr);
        // The pointers are nulled before the copy back, because the buffers behind them end with
        // this function. Any numbers the library wrote into the record are kept.
        record.zipFile = nullptr;
        record.extractFolder = nullptr;
        options.numbers = record;
        return result;
    } catch (...) {
        return -1;
    }
}

namespace {
// `userData` is the std::function that CallUnzipPlan passed in. A null name becomes "" so that the
// function always receives a text.
void PlannedEntryHandler(int64_t index, const char *fileName, int32_t reachesData, void *userData)
{
    try {
        const auto &entry = *static_cast<
            const std::function<void(qint64, const char *, bool)> *>(userData);
        entry(index, fileName ? fileName : "", reachesData != 0);
    } catch (...) {
    }
}
} // namespace

qint32 CallUnzipPlan(const QString &archive,
                     const std::function<void(qint64 index, const char *fileName,
                                              bool reachesData)> &entry,
                     quint64 &digest)
{
    try {
        const auto plan =
            reinterpret_cast<UzpPlanArchiveFunction>(ResolveEntryPoint("UzpPlanArchive"));
        if (!plan)
            return -1;
        const QByteArray path = ToNarrow(archive);
        std::uint64_t read = 0;
        // The const_cast only fits the void* parameter; the handler casts it back to const.
        // spaceToUnderscore is passed as 0.
        const qint32 status = plan(path.constData(), 0, PlannedEntryHandler,
                                   const_cast<void *>(static_cast<const void *>(&entry)), &read);
        // The digest is written whatever the status is; it stays 0 when the library never set it.
        digest = read;
        return status;
    } catch (...) {
        return -1;
    }
}

bool CallUnzipVersion(UnzipVersionRecord &record)
{
    const auto entryPoint = reinterpret_cast<UzpVersion2Function>(ResolveEntryPoint("UzpVersion2"));
    if (!entryPoint)
        return false;
    entryPoint(&record);
    return true;
}

int32_t LibraryPrintHandler(const char *text, uint32_t length)
{
    try {
        // A length of 0 or 1 is dropped, as is any text that is too long. The return value is
        // always 0.
        if (text && length > 1 && length < MaxCallbackText) {
            QString message = FromNarrow(QByteArray(text, qsizetype(length)));
            ForwardToBackSlashes(message);
            if (cUnzip *target = CallbackTarget())
                target->RaiseProgress(message);
        }
    } catch (...) {
    }
    return 0;
}

int32_t LibraryReplaceHandler(const char *fileName)
{
    // The reply defaults to "keep", so an exception or a missing target never replaces a file.
    qint32 reply = UnzipReplaceNo;
    try {
        QString name = TextAt(fileName, MaxReplaceName);
        ForwardToBackSlashes(name);
        if (cUnzip *target = CallbackTarget())
            target->RaiseOverwritePrompt(name, reply);
    } catch (...) {
    }
    return reply;
}

int32_t LibraryPasswordHandler(char *buffer, int32_t size, const char *, const char *)
{
    // The result stays 1 (no password) on every path except a completed copy.
    int32_t result = 1;
    try {
        BindingState &state = State();
        // After one refusal within a call, later encrypted entries get "none" without a prompt.
        if (state.passwordRefused)
            return 1;
        QString password;
        bool cancel = false;
        if (cUnzip *target = state.callbackTarget)
            target->RaisePasswordRequest(password, cancel);
        // Trimming means a password made only of whitespace counts as refused.
        password = password.trimmed();
        if (password.isEmpty() || cancel) {
            state.passwordRefused = true;
            return 1;
        }
        // The cut counts bytes of the 8-bit text: one per character on a single-byte code
        // page, and never a byte past the buffer the library handed over.
        const QByteArray bytes = ToNarrow(password);
        // With a size of 80 and a 300-byte password: min(300, 254) = 254, then min(254, 79) = 79.
        // Because n never exceeds size−1 and the buffer arrives all NUL, the copied password stays
        // NUL-terminated.
        const int n = qMin(qMin(int(bytes.size()), MaxPasswordBytes), qMax(0, int(size) - 1));
        // A buffer of one byte or less leaves no room, so the handler answers "none".
        if (!buffer || n == 0)
            return 1;
        std::memcpy(buffer, bytes.constData(), size_t(n));
        result = 0;
    } catch (...) {
    }
    return result;
}

void LibraryEntryHandler(int32_t, int32_t compressedSize, int32_t factor, int32_t month,
                         int32_t day, int32_t year, int32_t hour, int32_t minute, char,
                         const char *path, const char *method, uint32_t crc, char encryptionMarker)
{
    try {
        QString fileName = TextAt(path, MaxEntryText);
        QString folder;
        SplitEntryPath(fileName, folder);
        const QDateTime date(QDate(year, month, day), QTime(hour, minute, 0));
        // Bit 64 is set in 'E' but not in ' ', which is what separates encrypted entries from
        // plain ones.
        const bool encrypted = (static_cast<unsigned char>(encryptionMarker) & 64) == 64;
        if (cUnzip *target = CallbackTarget())
            target->AddDirectoryEntry(fileName, folder, date, compressedSize, crc, encrypted,
                                      qint16(factor & 0xFFFF), TextAt(method, MaxEntryText));
    } catch (...) {
    }
}

int32_t LibraryServiceHandler(const char *entryName, uint32_t count)
{
    int32_t result = 0;
    try {
        // `count` includes the name's NUL; any bytes after the first NUL are cut off below.
        if (entryName && count > 1 && count < MaxCallbackText) {
            QByteArray bytes(entryName, qsizetype(count));
            const qsizetype nul = bytes.indexOf('\0');
            if (nul >= 0)
                bytes.truncate(nul);
            QString name = FromNarrow(bytes);
            ForwardToBackSlashes(name);
            bool cancel = false;
            if (cUnzip *target = CallbackTarget())
                target->RaiseCancel(name, cancel);
            // A cancel from the target becomes 1, which stops the library's run.
            result = cancel ? 1 : 0;
        }
    } catch (...) {
    }
    return result;
}

void LibraryExtractionHandler(const UnzipExtractedFile *file, void *userData)
{
    try {
        // Records shorter than the first known layout, and records missing either path, are
        // ignored.
        if (!file || !userData || !file->file || !file->archive ||
            file->length < qint32(UNZIP_EXTRACTED_FILE_V1_LENGTH))
            return;
        ExtractionRecord &record = *static_cast<ExtractionRecord *>(userData);
        ExtractedFile extracted;
        extracted.file = QDir::cleanPath(FromNarrow(QByteArray(file->file)));
        // Whatever an earlier entry left there is gone, and this file is not an entry's data.
        if (file->converted) {
            record.forget(extracted.file);
            return;
        }
        extracted.archive = FromNarrow(QByteArray(file->archive));
        extracted.entryIndex = file->entryIndex;
        extracted.archiveSize = file->archiveSize;
        extracted.archiveMTimeNs = file->archiveMTimeNs;
        extracted.fileSize = file->fileSize;
        extracted.fileMTimeNs = file->fileMTimeNs;
        extracted.fileInode = file->fileInode;
        extracted.crc = file->crc;
        extracted.method = file->method;
        extracted.encrypted = file->encrypted != 0;
        // Each later group of fields is read only when the record's length covers it; fields
        // beyond the length are never read.
        if (file->length >= qint32(UNZIP_EXTRACTED_FILE_V2_LENGTH)) {
            extracted.dataOffset = file->dataOffset;
            extracted.compressedSize = file->compressedSize;
            extracted.soundData = file->soundData != 0;
        }
        if (file->length >= qint32(UNZIP_EXTRACTED_FILE_V3_LENGTH)) {
            extracted.archiveDevice = file->archiveDevice;
            extracted.archiveInode = file->archiveInode;
            extracted.archiveCTimeNs = file->archiveCTimeNs;
        }
        if (file->length >= qint32(sizeof(UnzipExtractedFile)))
            extracted.fileMode = file->fileMode;
        // A check-only entry goes to `checked`, not `record`, because no file was written.
        if (file->length >= qint32(sizeof(UnzipExtractedFile)) && file->checkedOnly) {
            record.checked(extracted);
            return;
        }
        record.record(extracted);
    } catch (...) {
    }
}

// For "a/b/c" the slashes sit at indices 1 and 3, so the result is 3 + 2 = 5, the 1-based position
// of "c".
qint32 ForwardToBackSlashes(QString &text)
{
    qint32 after = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('/')) {
            text[i] = Sep().at(0);
            after = qint32(i) + 2;
        }
    }
    return after;
}

void SplitEntryPath(QString &path, QString &folder)
{
    const qsizetype nul = path.indexOf(QChar(0));
    if (nul >= 0)
        path.truncate(nul);
    // For "a/b/c", p is 5: folder becomes left(3), "a" and "b" joined by the native separator, and
    // path becomes mid(4), "c". With no slash p is 1, and neither the path nor the folder is
    // touched.
    const qint32 p = ForwardToBackSlashes(path);
    if (p > 1) {
        folder = path.left(p - 2);
        path = path.mid(p - 1);
    }
}
