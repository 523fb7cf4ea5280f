#include "zipwriter/compress.h"

#include "appcore/appfolder.h"
#include "appcore/events.h"
#include "appcore/filecopy.h"
#include "appcore/guard.h"
#include "platform/fileio.h"
#include "platform/narrow.h"
#include "zipwriter/copyjob.h"
#include "zipwriter/shell.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <memory>

#include <optional>
#include <vector>

namespace {

// Counts that disagree once the copying has ended and after one more look will not agree by
// waiting longer.
constexpr int MaxPausesAfterTheCopy = 1;
constexpr int PauseMilliseconds = 5000;
// How often the window is served and the progress told while the routine waits.
constexpr int TickMilliseconds = 40;

// The pause of the wait loop, spent handling the window's messages; it ends early when the
// copying ends, which the shell's fixed sleep could not notice.
void pauseWhileCopying(CopyJob *job, const std::function<void(double)> &progress)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (progress && job)
            progress(job->fraction());
        const qint64 left = PauseMilliseconds - timer.elapsed();
        if (left <= 0 || (job && job->finished()))
            return;
        WaitProcessingEvents(int(std::min<qint64>(left, TickMilliseconds)));
    }
}

} // namespace

bool CompressedFolder(const QString &sFolder, const QString &sDestination, UserDialogs &dialogs,
                      const ExtractionRecord *extracted, PackReport *report,
                      const std::function<void(double)> &progress, bool keepScratchArchive)
{
    PackReport ownReport;
    if (!report)
        report = &ownReport;
    *report = PackReport();
    Guard guard(dialogs, Location::CompressedFolder);
    const QString templateArchive = ApplicationFolder() + Sep() + "blank.zip";
    const QString scratchArchive = sFolder + ".zip";
    const QString notWritten = QStringLiteral("\r\n\"%1\" was not written.").arg(sDestination);

    // A statement that fails is reported once. Every later statement depends on it, and
    // going on would only wait for counts that can never agree, so the routine returns.
    const auto ran = [&](int line, const std::function<void()> &statement) {
        bool done = false;
        guard.step(line, [&] {
            try {
                statement();
            } catch (const Failure &failure) {
                throw Failure(failure.description() + notWritten);
            }
            done = true;
        });
        return done;
    };

    const Shell shell;
    std::optional<Folder> source;
    std::optional<Folder> archive;
    FolderItems items;
    // The copying goes on in the background; it must end before anything it uses goes.
    std::unique_ptr<CopyJob> job;
    if (!ran(100, [&] { source = shell.NameSpace(sFolder); }) ||
        !ran(102, [&] { CopyFileReplacing(templateArchive, scratchArchive); }) ||
        !ran(104, [&] { archive = shell.NameSpace(scratchArchive); }) ||
        !ran(106, [&] { items = source->Items(); }) ||
        !ran(108, [&] { job = archive->CopyHere(std::move(items), extracted, report); }))
        return false;
    items = FolderItems(); // the copying has them; a million names need not wait twice

    const auto copyFailed = [&] {
        if (!job || !job->finished())
            return false;
        const QString failure = job->wait();
        if (failure.isEmpty())
            return false;
        guard.report(108, failure + notWritten);
        return true;
    };

    for (int pauses = 0;;) {
        if (copyFailed())
            return false;
        const bool copying = job && !job->finished();
        int inFolder = 0;
        int inArchive = 0;
        if (!ran(110, [&] {
                inFolder = source->ItemCount();
                inArchive = archive->ItemCount();
            }))
            return false;
        // A file that was swapped for something else since the listing is left out, and
        // named; what now lies there counts in the folder when it is a file or folder.
        if (!copying)
            for (const QString &replaced : report->replaced) {
                FileStatus now;
                if (!QDir(sFolder).relativeFilePath(replaced).contains(QLatin1Char('/')) &&
                    StatLink(ToNarrow(replaced), now) && (now.regular || now.directory))
                    --inFolder;
            }
        if (inFolder == inArchive) {
            if (!copying)
                break;
            // Counts read while the copying goes on say nothing yet (an empty folder's agree
            // at once): they are read again once it has ended.
            job->wait();
            continue;
        }
        if (!copying && pauses++ == MaxPausesAfterTheCopy) {
            guard.report(110, QStringLiteral("The archive \"%1\" holds %2 top-level items where "
                                             "the folder \"%3\" holds %4; they will not agree.")
                                      .arg(scratchArchive)
                                      .arg(inArchive)
                                      .arg(sFolder)
                                      .arg(inFolder) +
                                  notWritten);
            return false;
        }
        ran(112, [&] { pauseWhileCopying(job.get(), progress); });
        if (!ran(114, [&] { source = shell.NameSpace(sFolder); }) ||
            !ran(116, [&] { archive = shell.NameSpace(scratchArchive); }))
            return false;
        ran(118, YieldToEventLoop);
        ran(120, YieldToEventLoop);
    }

    return ran(122, [&] { CopyFileReplacing(scratchArchive, sDestination, !keepScratchArchive); });
}
