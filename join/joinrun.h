#pragma once

#include "unzip/unzipresult.h"
#include "unzip/unziptofolder.h"
#include "zipwriter/compress.h"

#include <QString>
#include <QStringList>

class UserDialogs;

// The join run is the body of the window's "Start Joining" handler: its failures are
// reported as the handler's.
namespace Location {
inline const QString StartJoining = QStringLiteral("Quorvex2021/08/31.Form1.PushButton2_Click");
} // namespace Location

// What a join run needs from whoever starts it: the window, or the headless command.
class JoinHost
{
public:
    virtual ~JoinHost() = default;

    // The list of archives, read afresh at every use; rows are numbered from 1. itemText
    // throws Failure when the row is gone.
    virtual int itemCount() const = 0;
    virtual QString itemText(int row) const = 0;
    // The output folder as the user left it (read before the run and again at its end).
    virtual QString outputFolder() const = 0;

    virtual void setPointer(int code) { Q_UNUSED(code); } // a MousePointerCode
    virtual void setProgressPosition(double position) { Q_UNUSED(position); }
    virtual void setProgressText(const QString &text) { Q_UNUSED(text); }
    // How long an archive that cannot be read is tried again before it is passed over.
    virtual int archiveWaitSeconds() const { return ArchiveWaitSeconds; }
    // A line the unzip library printed about the archive of list row `row`, as it comes
    // ("<entry>: <reason>", or "<archive path>: <reason>" about the whole archive). Every
    // line comes here; archiveDone is given only the first ones.
    virtual void libraryMessage(int row, const QString &archive, const QString &line)
    {
        Q_UNUSED(row);
        Q_UNUSED(archive);
        Q_UNUSED(line);
    }
    // The archive of list row `row` has been handled. `problem` is empty when it was joined
    // whole; `libraryMessages` holds what the unzip library said about it, one line each,
    // within bounds (see join/librarymessages.h): the first lines, and when there were more,
    // a last line that says how many more went to libraryMessage only.
    // The unpacking is over and the packing into `outputFile` begins; the progress position
    // follows the packing from here on.
    virtual void packingBegins(const QString &outputFile) { Q_UNUSED(outputFile); }
    virtual void archiveDone(int row, const QString &archive, const QString &problem,
                             const QStringList &libraryMessages)
    {
        Q_UNUSED(row);
        Q_UNUSED(archive);
        Q_UNUSED(problem);
        Q_UNUSED(libraryMessages);
    }
};

struct JoinPaths
{
    QString scratchFolder;  // where every archive is unpacked
    QString scratchArchive; // built by the writer beside the scratch folder
    // The window's scratch folder is the program's by definition; any other one is used only
    // when Tolmarin made it (see join/scratch.h).
    bool programsOwn = false;
    // Join without unpacking where the result allows it (join/streamedjoin.h): nothing is
    // written into the scratch folder, which is used only where a name asks for it. The
    // entries are named under `namedUnder`, an existing folder where nothing is written.
    bool streamed = false;
    QString namedUnder{};
};

struct JoinOutcome
{
    enum class Ended { NoFiles, NoFolder, OutputInScratch, ScratchBusy, ScratchNotOurs, Finished };
    Ended ended = Ended::Finished;
    QString outputFile;
    bool written = false;
    // No archive could be unpacked: joined.zip was not written, an earlier one stays.
    bool nothingJoined = false;
    // The output folder became the scratch folder, or a folder inside it, during the run:
    // joined.zip was not written there, where the run's clean-up would delete it.
    bool outputInScratch = false;
    // The run joined without unpacking (JoinPaths::streamed, where the plan allowed it).
    bool streamed = false;
    // "archive: reason" for every archive that was not joined in full.
    QStringList problems;

    int archives = 0;       // archives the run went through
    int archivesJoined = 0; // of them joined in full
    int entriesRead = 0;    // files unpacked into the scratch folder
    // Of them, entries only read and checked, because a later archive's copy took their
    // place (see join/joinplan.h): no file was made for them.
    int entriesOnlyChecked = 0;
    // Files that a later archive replaced: the file's name and the list row of the archive
    // whose copy went into the joined archive.
    struct Replaced
    {
        QString name;
        int row = 0;
    };
    QList<Replaced> replaced;
    int replacements = 0; // files a later archive replaced, a name replaced twice counted twice
    PackReport pack; // what the writer put into the joined archive, and what it left out
};

// The join run after the busy test: the two refusals, the clean-up of the scratch folder,
// one archive after the other in list order, and the writing of "joined.zip". Notices and
// failures go through `dialogs`; `closingNotice` decides whether "Done." is shown there.
JoinOutcome RunJoin(JoinHost &host, UserDialogs &dialogs, const JoinPaths &paths,
                    bool closingNotice = true);

// The text of the closing notice: "Done.", then the archives that were not joined in full and
// what the joined archive leaves out.
QString ClosingNoticeText(const JoinOutcome &outcome);

// Why an archive was not joined, from what the extraction routine returned and the lines the
// library printed about it; empty when it was joined whole.
QString ArchiveProblem(const QString &archive, const UnzipResult &result,
                       const QStringList &libraryMessages = QStringList());
