#include "zipwriter/compress.h"

#include "platform/appfolder.h"
#include "platform/events.h"
#include "platform/fileio.h"
#include "platform/guard.h"
#include "zipwriter/shell.h"

#include <QFile>
#include <QFileInfo>

#include <optional>
#include <vector>

namespace {

// Our CopyHere has finished when it returns, so counts that disagree after it and after one
// more look will not agree by waiting longer.
constexpr int MaxPauses = 1;
constexpr int PauseMilliseconds = 5000;

} // namespace

bool CompressedFolder(const QString &sFolder, const QString &sDestination, UserDialogs &dialogs,
                      const ExtractionRecord *extracted, PackReport *report)
{
    if (report)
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
    if (!ran(100, [&] { source = shell.NameSpace(sFolder); }) ||
        !ran(102, [&] { CopyFileReplacing(templateArchive, scratchArchive); }) ||
        !ran(104, [&] { archive = shell.NameSpace(scratchArchive); }) ||
        !ran(106, [&] { items = source->Items(); }) ||
        !ran(108, [&] { archive->CopyHere(items, extracted, report); }))
        return false;

    for (int pauses = 0;; ++pauses) {
        int inFolder = 0;
        int inArchive = 0;
        if (!ran(110, [&] {
                inFolder = source->Items().Count();
                inArchive = archive->Items().Count();
            }))
            return false;
        if (inFolder == inArchive)
            break;
        if (pauses == MaxPauses) {
            guard.report(110, QStringLiteral("The archive \"%1\" holds %2 top-level items where "
                                             "the folder \"%3\" holds %4; they will not agree.")
                                      .arg(scratchArchive)
                                      .arg(inArchive)
                                      .arg(sFolder)
                                      .arg(inFolder) +
                                  notWritten);
            return false;
        }
        ran(112, [] { WaitProcessingEvents(PauseMilliseconds); });
        if (!ran(114, [&] { source = shell.NameSpace(sFolder); }) ||
            !ran(116, [&] { archive = shell.NameSpace(scratchArchive); }))
            return false;
        ran(118, YieldToEventLoop);
        ran(120, YieldToEventLoop);
    }

    return ran(122, [&] { CopyFileReplacing(scratchArchive, sDestination); });
}
