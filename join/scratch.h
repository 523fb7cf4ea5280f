#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "appcore/scratchmark.h"

#include <atomic>
#include <functional>
#include <optional>

// Which folders are Tolmarin's to empty. A join deletes the files in its scratch folder; it
// may do so only in a folder that it made itself. Such a folder carries a mark, a folder named
// ".tolmarin-scratch" inside it. While a run packs the scratch folder, a file "archive" in
// the mark says that the scratch archive "<folder>.zip" beside it is Tolmarin's: every run
// removes that archive at its end, so one found without it is someone else's.

// The mark inside `folder`.
QString InsideMark(const QString &folder);

// True when the folder carries the mark.
bool IsMarkedScratchFolder(const QString &folder);

// Puts the mark into an existing folder. False when it cannot be written.
bool MarkScratchFolder(const QString &folder);

// Why a folder may not be used as a scratch folder, as it is found on disk.
enum class ScratchRefusal {
    None,
    NotAFolder,     // something other than a folder has the name
    ForeignFiles,   // it holds something and carries no mark
    ForeignArchive, // "<folder>.zip" is there and no run of Tolmarin is writing it
};
ScratchRefusal CheckScratchFolder(const QString &folder);

// Makes `folder` ready for a run, if it is Tolmarin's: a missing folder is fine (the run
// makes and marks it); what a run that was cut short while writing left (the scratch
// archive and its temporary files) is removed; an unmarked folder is marked when it is empty
// or when it is the program's own by definition (the window's). False, with nothing changed,
// when CheckScratchFolder refuses it and it is not the program's own.
bool ClaimScratchFolder(const QString &folder, bool programsOwn);

// Removes what lies directly inside a marked scratch folder, except the mark and folders:
// files, links (never what they point to), pipes, sockets, devices. Does nothing in an
// unmarked folder. Never fails; what cannot be removed stays.
void EmptyScratchFolder(const QString &folder);

// Removes, from a marked scratch folder, the files a run wrote there (names directly inside
// it; the mark and folders are never among them): several at a time, without listing the
// folder again. Never fails; what cannot be removed stays.
void RemoveWrittenFiles(const QString &folder,
                        const std::function<void(const std::function<void(const QString &)> &)>
                            &names);

// What a run that was cut short (the window closed in the middle of it) left in a marked
// scratch folder: what EmptyScratchFolder removes, and, when that run was packing, the
// scratch archive and the writer's temporary files. Made for a thread of its own: it never
// touches the event loop, and it stops between batches of files once `stop` is set; `batch`
// runs before each batch. Does nothing in an unmarked folder. True when it ran to its end.
bool RemoveLeftovers(const QString &folder, const std::atomic<bool> &stop,
                     const std::function<void()> &batch = {});

// Says, for the time the writer packs the folder, that the scratch archive beside it is
// Tolmarin's; finish() removes the scratch archive, then says so no more.
class ScratchWriting
{
public:
    explicit ScratchWriting(QString folder);
    ScratchWriting(const ScratchWriting &) = delete;
    ScratchWriting &operator=(const ScratchWriting &) = delete;
    ~ScratchWriting();
    void finish();

private:
    QString m_folder;
    bool m_finished = false;
};

// Removes the temporary files that a writer with process id `pid` left in `folder` (narrow)
// for the file `fileName` ("<fileName>.part<pid>-<n>"); with no pid, those of processes that
// are gone.
void RemoveWriterTemporaries(const QByteArray &folder, const QString &fileName,
                             std::optional<qint64> pid);

// The command's private folders under the temporary folder, named
// "tolmarin-join-<pid>-XXXXXX" after the process that made them, and marked; only the
// current user's own are ever removed.
QString PrivateFolderTemplate(const QString &temporaryFolder, qint64 pid);
// Removes the private folders of `pid`, or, with no pid, of every process that is gone. Only
// marked or empty ones: anything else of that name is not the command's.
void RemovePrivateFolders(const QString &temporaryFolder, std::optional<qint64> pid);

// True when `path` is `folder` or lies inside it, links resolved (a name that does not exist
// yet is taken in its existing parent).
bool IsOrLiesInside(const QString &path, const QString &folder);

// Removes a QLockFile's file when the process `pid` holds it (that process is gone).
void RemoveLockOf(const QString &lockFile, qint64 pid);

// Removes a QLockFile's file whose owner, a process of this machine, is gone. A process that
// was killed a moment ago counts as gone although the system may not have closed its files
// yet (its lock then still looks held). Nothing happens while the owner lives, or when the
// file does not say who it is.
void RemoveLockOfGoneOwner(const QString &lockFile);

// Why the command may not use `folder` as its scratch folder for these archives and this
// output folder (paths as narrow bytes, relative ones from the current folder): its files
// would be deleted or packed into the joined archive, or the joined archive or an archive
// being joined would be deleted. Empty when it may. `shown` tells how to print a path.
QString ScratchUseRefusal(const QString &folder, const QList<QByteArray> &archives,
                          const QByteArray &outputFolder,
                          const std::function<QString(const QByteArray &)> &shown);
