/*
 * Checks an archive path and extracts it through one shared cUnzip. UnzipToFolder only wraps a
 * message list into a sink for UnzipToFolderWithSink. That function loops until the file can be
 * read or the wait runs out, then checks its signature, picks the destination and runs Unzip with
 * a ProgressCollector installed. Because the object and its listeners are shared, one extraction
 * must finish before the next begins.
 */
#include "unzip/unziptofolder.h"

#include "appcore/events.h"
#include "platform/fileroutines.h"
#include "unzip/cunzip.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {
// Pause between read attempts: with the default 300 seconds, an archive held open is tried at most
// about 3000 times.
const int RetryPauseMs = 100;

// "a.zip" and "A.ZiP" both give "ZIP", and so does "backupzip", since no dot is required; a
// shorter text comes back whole, uppercased.
QString Upper3(const QString &text)
{
    return text.right(3).toUpper();
}

// Clears the listeners and the record when the call ends, however it ends.
class ProgressCollector
{
public:
    ProgressCollector(cUnzip &unzipper, const UnzipMessageSink &messages,
                      ExtractionRecord *extracted, const UnzipEntryChoices *choices)
        : m_unzipper(unzipper)
    {
        // The Progress lambda captures the sink by reference, so the sink must outlive the
        // collector. The destructor clears both callbacks before the sink can go away.
        if (messages)
            m_unzipper.Progress = [&messages](qint32, const QString &sMsg) { messages(sMsg); };
        // The library calls its service routine before each entry and now and then within a
        // large one: the window is served there, and the run is never cancelled.
        m_unzipper.Cancel = [](const QString &, bool &) { YieldToEventLoopNowAndThen(); };
        m_unzipper.setExtractionRecord(extracted);
        m_unzipper.setEntryChoices(choices);
    }
    ProgressCollector(const ProgressCollector &) = delete;
    ProgressCollector &operator=(const ProgressCollector &) = delete;
    ~ProgressCollector()
    {
        m_unzipper.Progress = nullptr;
        m_unzipper.Cancel = nullptr;
        m_unzipper.setExtractionRecord(nullptr);
        m_unzipper.setEntryChoices(nullptr);
    }

private:
    cUnzip &m_unzipper;
};
} // namespace

cUnzip &ArchiveUnzipper()
{
    static cUnzip unzipper;
    return unzipper;
}

UnzipResult UnzipToFolder(const QString &archivePath, const QString &destinationFolder,
                          bool overwriteExisting, QStringList *libraryMessages,
                          ExtractionRecord *extracted, int waitSeconds,
                          const UnzipEntryChoices *choices)
{
    UnzipMessageSink collect;
    if (libraryMessages)
        collect = [libraryMessages](const QString &line) { libraryMessages->append(line); };
    return UnzipToFolderWithSink(archivePath, destinationFolder, overwriteExisting, collect,
                                 extracted, waitSeconds, choices);
}

UnzipResult UnzipToFolderWithSink(const QString &archivePath, const QString &destinationFolder,
                                  bool overwriteExisting, const UnzipMessageSink &libraryMessage,
                                  ExtractionRecord *extracted, int waitSeconds,
                                  const UnzipEntryChoices *choices)
{
    try {
        const bool endsInZip = Upper3(archivePath) == QLatin1String("ZIP");

        // Phase 1: wait until the archive can be read.
        QByteArray signature;
        QString unreadable;
        const QDateTime start = QDateTime::currentDateTimeUtc();
        for (;;) {
            YieldToEventLoopNowAndThen();
            // Checked again on each try, so an archive deleted while it is held gives no value at
            // once instead of waiting out the whole time.
            if (archivePath.trimmed().isEmpty() || !PathExists(archivePath))
                return {};
            // A folder, pipe or device is never opened: reading a pipe would block for ever.
            const QFileInfo info(archivePath);
            if (!info.isFile())
                return {};
            if (info.size() < 1) {
                if (endsInZip)
                    return UnzipResult::emptyFile(archivePath);
                return {};
            }
            if (!endsInZip)
                return {};
            QFile file(archivePath);
            if (file.open(QIODevice::ReadOnly)) {
                // Three bytes cover both signatures tested below. A one- or two-byte file reads
                // short without error, so the loop ends and the file then fails the signature
                // test.
                signature = file.read(3);
                const bool readOk = file.error() == QFileDevice::NoError;
                if (!readOk)
                    unreadable = file.errorString();
                file.close();
                if (readOk)
                    break;
                signature.clear();
            } else {
                unreadable = file.errorString();
            }
            // With waitSeconds 2, tries go on until more than 2 whole seconds have passed since
            // start. The reason reported is the one from the last failed try.
            if (waitSeconds <= 0 || start.secsTo(QDateTime::currentDateTimeUtc()) > waitSeconds)
                return UnzipResult::unreadable(archivePath, unreadable);
            // Still held by another program: try again shortly, the window kept alive.
            WaitProcessingEvents(RetryPauseMs);
        }

        // Phase 2: extract.
        const QString first2 = QString::fromLatin1(signature.left(2)).toUpper();
        const QString first3 = QString::fromLatin1(signature.left(3)).toUpper();
        // Only the first bytes are compared, uppercased, so "pk" also passes; any other content
        // gives no value rather than a failure.
        if (first2 != QLatin1String("PK") && first3 != QLatin1String("RAR"))
            return {};
        QString destination = destinationFolder;
        if (destination.trimmed().isEmpty()) {
            const qsizetype dot = archivePath.lastIndexOf(QLatin1Char('.'));
            if (dot < 0)
                return {};
            // "D:\in\data.zip" extracts into "D:\in\data". The last dot may lie in a folder name,
            // as in "D:\in.v2\datazip", which gives "D:\in"; a path with no dot gives no value.
            destination = archivePath.left(dot);
        }
        if (destination.trimmed().isEmpty())
            return {};

        cUnzip &unzipper = ArchiveUnzipper();
        unzipper.setZipFile(archivePath);
        unzipper.setOverwriteExisting(overwriteExisting);
        unzipper.setUnzipFolder(destination);
        bool unzipped = false;
        {
            // The inner scope ends right after Unzip, so the listeners, record and choices are
            // cleared before the result is built, even if Unzip throws.
            ProgressCollector collector(unzipper, libraryMessage, extracted, choices);
            unzipped = unzipper.Unzip();
        }
        if (unzipped)
            return UnzipResult::unzipped(archivePath);
        return UnzipResult::failed(archivePath, unzipper.LastStatus());
    } catch (...) {
        return {};
    }
}
