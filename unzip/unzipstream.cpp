/*
 * Streams chosen entries out of the library's single-entry call. CallUnzipStream marks each entry
 * Stream or Skip, registers three C handlers, makes the call and clears the handlers again. The
 * handlers reach the caller's functions through a StreamCall on the stack; the print handler,
 * which gets no user data, finds it through the static CurrentCall.
 */
#include "unzip/unzipstream.h"

#include "platform/narrow.h"

namespace {

struct StreamCall
{
    const std::function<bool(std::int64_t, const char *, std::size_t)> *data = nullptr;
    const std::function<void(std::int64_t)> *done = nullptr;
    QStringList *messages = nullptr;
};

// The print routine carries no pointer of ours: the call under way is found here.
StreamCall *&CurrentCall()
{
    static StreamCall *call = nullptr;
    return call;
}

extern "C" int32_t StreamPrintHandler(const char *text, uint32_t length)
{
    try {
        // Prints outside a call, null text and empty lines are dropped; each remaining print
        // becomes one message, converted with FromNarrow.
        if (StreamCall *call = CurrentCall(); call && text && length > 0)
            call->messages->append(FromNarrow(QByteArray(text, qsizetype(length))));
    } catch (...) {
    }
    return 0;
}

extern "C" int32_t StreamDataHandler(int64_t index, const char *data, uint64_t length,
                                     void *userData)
{
    try {
        const auto *call = static_cast<const StreamCall *>(userData);
        // The caller's false becomes 1, which abandons the entry; a thrown exception is treated
        // the same, since it must not cross into the library's C code.
        return (*call->data)(index, data, std::size_t(length)) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

extern "C" void StreamCheckedHandler(const UnzipExtractedFile *file, void *userData)
{
    try {
        // Only entries that were merely checked reach done, and a record shorter than the struct
        // known here is ignored rather than read past its end.
        if (!file || file->length < qint32(sizeof(UnzipExtractedFile)) || !file->checkedOnly)
            return;
        (*static_cast<const StreamCall *>(userData)->done)(file->entryIndex);
    } catch (...) {
    }
}

} // namespace

qint32 CallUnzipStream(
    const QString &archive, const QString &folder, quint64 digest, std::uint64_t entryCount,
    const std::vector<std::int64_t> &entryIndices,
    const std::function<bool(std::int64_t entryIndex, const char *data, std::size_t length)> &data,
    const std::function<void(std::int64_t entryIndex)> &done, QStringList &messages)
{
    try {
        const auto entryPoint = reinterpret_cast<WizSingleEntryUnzipFunction>(
            ResolveUnzipEntryPoint("Wiz_SingleEntryUnzip"));
        const auto setObserver = reinterpret_cast<UzpSetExtractionObserverFunction>(
            ResolveUnzipEntryPoint("UzpSetExtractionObserver"));
        const auto setChoices = reinterpret_cast<UzpSetEntryChoicesFunction>(
            ResolveUnzipEntryPoint("UzpSetEntryChoices"));
        const auto setStream = reinterpret_cast<UzpSetEntryStreamFunction>(
            ResolveUnzipEntryPoint("UzpSetEntryStream"));
        if (!entryPoint || !setObserver || !setChoices || !setStream)
            return -1;
        // entryCount sizes the table and every entry starts as Skip: with entryCount 5 and indices
        // {1, 3} the choices are Skip, Stream, Skip, Stream, Skip.
        std::vector<std::uint8_t> choices(entryCount, UnzipEntrySkip);
        for (const std::int64_t index : entryIndices) {
            if (index < 0 || std::uint64_t(index) >= entryCount)
                return -1;
            choices[std::size_t(index)] = UnzipEntryStream;
        }
        StreamCall call{&data, &done, &messages};
        const QByteArray zipFile = ToNarrow(archive);
        const QByteArray extractFolder = ToNarrow(folder);
        UnzipOptionsRecord record{};
        record.overwrite = 1;
        record.zipFile = zipFile.constData();
        record.extractFolder = extractFolder.constData();
        UnzipCallbacks callbacks{};
        callbacks.print = StreamPrintHandler;
        UnzipNameList none{};
        // Set before the call so the print handler finds this call, and reset on both the normal
        // and the exception path so it never points at a finished stack frame.
        CurrentCall() = &call;
        setObserver(StreamCheckedHandler, &call);
        setChoices(choices.data(), choices.size(), digest, 0);
        setStream(StreamDataHandler, &call);
        const qint32 status = entryPoint(0, &none, 0, &none, &record, &callbacks);
        setStream(nullptr, nullptr);
        setChoices(nullptr, 0, 0, 1);
        setObserver(nullptr, nullptr);
        CurrentCall() = nullptr;
        return status;
    } catch (...) {
        CurrentCall() = nullptr;
        return -1;
    }
}
