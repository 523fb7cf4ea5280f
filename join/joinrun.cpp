#include "join/joinrun.h"

#include "appcore/appfolder.h"
#include "appcore/events.h"
#include "appcore/extractionrecord.h"
#include "appcore/guard.h"
#include "appcore/pointercodes.h"
#include "appcore/userdialogs.h"
#include "join/fileops.h"
#include "join/joinplan.h"
#include "join/librarymessages.h"
#include "join/scratch.h"
#include "join/streamedjoin.h"
#include "platform/fileroutines.h"
#include "platform/folderentries.h"
#include "platform/narrow.h"
#include "unzip/munzip.h"
#include "unzip/unzip32.h"
#include "unzip/unziptofolder.h"
#include "ziplist/addfolder.h"
#include "ziplist/normalize.h"
#include "zipwriter/compress.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>
#include <optional>

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("JoinRun", text);
}

// The plan of a run: which entries of the listed archives are written (join/joinplan.h).
struct RunPlan
{
    JoinPlan plan;
    QStringList archives; // the path each row had when its directory was read
    std::vector<quint64> digests;
    std::vector<bool> read; // the directory could be read
};

// Reads every listed archive's directory once. Says nothing: an archive that cannot be read
// here is unpacked whole, and what is wrong with it is said where it always was.
void MakePlan(RunPlan &run, JoinHost &host, int n,
              const std::function<void(const char *fileName)> &planned = {})
{
    for (int i = 1; i <= n; ++i) {
        YieldToEventLoopNowAndThen();
        run.plan.addArchive();
        QString archive;
        try {
            archive = host.itemText(i);
        } catch (...) {
        }
        run.archives << archive;
        run.digests.push_back(0);
        run.read.push_back(false);
        const QFileInfo info(archive);
        if (archive.isEmpty() || !archive.right(3).toUpper().endsWith(QLatin1String("ZIP")) ||
            !info.isFile())
            continue;
        quint64 digest = 0;
        const qint32 status = CallUnzipPlan(
            archive,
            [&](qint64 index, const char *fileName, bool reachesData) {
                run.plan.addEntry(std::uint64_t(index), fileName, reachesData);
                if (planned && *fileName)
                    planned(fileName);
            },
            digest);
        // A directory that breaks off still gives its entries, and they are extracted.
        if (status == UnzipOk || status == UnzipEntriesLost) {
            run.digests.back() = digest;
            run.read.back() = true;
        }
    }
    run.plan.decide();
}

JoinPlan::Rules PlanRules(const QString &scratchFolder, const QList<FolderEntry> &leftovers)
{
    JoinPlan::Rules rules;
    // Systems whose file systems fold case as a rule are taken to; elsewhere the folder is
    // asked (a folder may fold where others do not). Taking folding for granted only writes
    // more entries.
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    rules.foldsCase = true;
#else
    rules.foldsCase = IsMarkedScratchFolder(scratchFolder) &&
                      FolderFoldsCase(scratchFolder, ScratchMarkName);
#endif
    rules.mayBeRefused = [scratchFolder](const std::string &fileName) {
        return NameMayBeRefused(scratchFolder, fileName);
    };
    for (const FolderEntry &leftover : leftovers)
        if (leftover.kind == ItemKind::Folder)
            rules.folders.push_back(FromNarrow(leftover.name).toUtf8().toStdString());
    return rules;
}

UnzipEntryChoices ChoicesOf(const RunPlan &run, int at, const std::vector<PlannedChoice> &planned)
{
    UnzipEntryChoices choices;
    choices.choices.reserve(planned.size());
    for (const PlannedChoice c : planned)
        choices.choices.push_back(c == PlannedChoice::Check ? UnzipEntryCheck : UnzipEntryWrite);
    choices.digest = run.digests[std::size_t(at)];
    choices.wholeOnChange = true;
    return choices;
}

// The choices for the archive of list row `row`, now at `archive`; null when it is unpacked
// whole as always.
std::optional<UnzipEntryChoices> ChoicesFor(const RunPlan &run, int row, const QString &archive)
{
    const int at = row - 1;
    if (at < 0 || at >= run.archives.size() || run.archives[at] != archive || !run.read[at])
        return std::nullopt;
    const std::vector<PlannedChoice> &planned = run.plan.choices(at);
    if (std::none_of(planned.begin(), planned.end(),
                     [](PlannedChoice c) { return c == PlannedChoice::Check; }))
        return std::nullopt;
    return ChoicesOf(run, at, planned);
}

// Every entry only checked: what a streamed run does with each archive. Those the plan would
// write are checked as files written elsewhere (their space is asked for, as unpacking
// them would). An archive whose directory could not be read is not unpacked whole: a changed
// one is then said to have changed.
UnzipEntryChoices AllChecked(const RunPlan &run, int row, const QString &archive)
{
    const int at = row - 1;
    UnzipEntryChoices choices;
    choices.wholeOnChange = false;
    if (at < 0 || at >= run.archives.size() || run.archives[at] != archive || !run.read[at])
        return choices;
    const std::vector<PlannedChoice> &planned = run.plan.choices(at);
    choices.choices.reserve(planned.size());
    for (const PlannedChoice c : planned)
        choices.choices.push_back(c == PlannedChoice::Check ? UnzipEntryCheck : UnzipEntryStream);
    choices.digest = run.digests[std::size_t(at)];
    return choices;
}

// Entries that were only checked because a later copy was to take their place, where no later
// copy did (it failed, or its archive was not unpacked): written now, archive by archive in
// list order, so the folder holds what unpacking every entry would have left. What cannot be
// written is a problem of the archive it belongs to. Returns how many were written.
int RestoreCheckedEntries(const RunPlan &run, ExtractionRecord &extracted,
                           const QString &scratchFolder, JoinHost &host, QStringList &problems)
{
    QList<ExtractionRecord::Pending> pending = extracted.pendingFiles();
    if (pending.isEmpty())
        return 0;
    std::stable_sort(pending.begin(), pending.end(),
                     [](const ExtractionRecord::Pending &a, const ExtractionRecord::Pending &b) {
                         return a.place < b.place;
                     });
    for (qsizetype begin = 0; begin < pending.size();) {
        qsizetype end = begin;
        while (end < pending.size() && pending[end].place == pending[begin].place &&
               pending[end].archive == pending[begin].archive)
            ++end;
        const int at = pending[begin].place - 1;
        const QString archive = pending[begin].archive;
        if (at >= 0 && at < run.archives.size() && run.read[std::size_t(at)]) {
            UnzipEntryChoices choices;
            choices.choices.assign(run.plan.choices(at).size(), UnzipEntrySkip);
            for (qsizetype k = begin; k < end; ++k)
                if (pending[k].entryIndex >= 0 &&
                    std::size_t(pending[k].entryIndex) < choices.choices.size())
                    choices.choices[std::size_t(pending[k].entryIndex)] = UnzipEntryWrite;
            choices.digest = run.digests[std::size_t(at)];
            choices.wholeOnChange = false;
            extracted.beginArchive(pending[begin].place);
            extracted.setRestoring(true);
            // What the library says here is not looked at: what stays missing is named below.
            UnzipToFolder(archive, scratchFolder, true, nullptr, &extracted,
                          host.archiveWaitSeconds(), &choices);
            extracted.setRestoring(false);
        }
        begin = end;
    }
    // Whatever is still only checked is missing from the folder: named, never passed over.
    const QList<ExtractionRecord::Pending> lost = extracted.pendingFiles();
    for (const ExtractionRecord::Pending &file : lost)
        problems << file.archive + QStringLiteral(": ") +
                        tr("%1 could not be written after a later copy of it failed")
                            .arg(FileNameFromPath(QDir::toNativeSeparators(file.file)));
    return int(pending.size() - lost.size());
}
} // namespace

QString ArchiveProblem(const QString &archive, const UnzipResult &result,
                       const QStringList &libraryMessages)
{
    switch (result.kind()) {
    case UnzipResult::Kind::Unzipped:
        return QString();
    case UnzipResult::Kind::EmptyFile:
        return tr("the file is empty");
    case UnzipResult::Kind::Failed:
        // Lost entries are counted by the library alone: its own words say how many.
        if (result.status() == UnzipEntriesLost) {
            const QString aboutArchive = archive + QStringLiteral(": ");
            for (const QString &message : libraryMessages)
                if (message.startsWith(aboutArchive))
                    return message.mid(aboutArchive.size());
        }
        return UnzipStatusDescription(result.status());
    case UnzipResult::Kind::Unreadable:
        return tr("it cannot be read: %1").arg(result.reason());
    case UnzipResult::Kind::NoValue:
        break;
    }
    const QFileInfo info(archive);
    if (archive.trimmed().isEmpty() || !PathExists(archive))
        return tr("the file does not exist");
    if (info.isDir())
        return tr("it is a folder, not a zip archive");
    if (!info.isFile())
        return tr("it is not a regular file");
    if (!archive.right(3).toUpper().endsWith(QLatin1String("ZIP")))
        return tr("its name does not end in \"zip\"");
    return tr("it is not a zip archive");
}

QString ClosingNoticeText(const JoinOutcome &outcome)
{
    QString text;
    if (outcome.nothingJoined)
        text = tr("Nothing was joined: no archive could be unpacked. joined.zip was not "
                  "written; an earlier one is left as it was.");
    else if (outcome.outputInScratch)
        text = tr("joined.zip was not written: the output folder %1 is the scratch folder or "
                  "lies inside it, and the scratch folder is emptied at the end of every run.")
                   .arg(QFileInfo(outcome.outputFile).path());
    else
        text = tr("Done.");
    if (!outcome.written && !outcome.nothingJoined && !outcome.outputInScratch)
        text += QStringLiteral("\r\n\r\n") + tr("The joined archive was not written.");
    if (!outcome.problems.isEmpty())
        text += QStringLiteral("\r\n\r\n") + tr("Not joined in full:") + QStringLiteral("\r\n") +
                outcome.problems.join(QStringLiteral("\r\n"));
    if (!outcome.pack.replaced.isEmpty())
        text += QStringLiteral("\r\n\r\n") +
                tr("Left out of joined.zip (a link or another file was put in their place "
                   "while they were packed):") +
                QStringLiteral("\r\n") + outcome.pack.replaced.join(QStringLiteral("\r\n"));
    if (!outcome.pack.leftOut.isEmpty())
        text += QStringLiteral("\r\n\r\n") +
                tr("Left out of joined.zip (neither files nor folders):") + QStringLiteral("\r\n") +
                outcome.pack.leftOut.join(QStringLiteral("\r\n"));
    return text;
}

JoinOutcome RunJoin(JoinHost &host, UserDialogs &dialogs, const JoinPaths &paths,
                    bool closingNotice)
{
    JoinOutcome outcome;
    Guard g(dialogs, Location::StartJoining);

    if (g.test(104, [&] { return host.itemCount() == 0; })) {
        g.step(166, [&] { dialogs.notice(tr("No files added.")); });
        outcome.ended = JoinOutcome::Ended::NoFiles;
        return outcome;
    }
    if (g.test(106, [&] { return !FolderExists(host.outputFolder()); })) {
        g.step(164,
               [&] { dialogs.notice(tr("Folder does not exist. Please select another folder.")); });
        outcome.ended = JoinOutcome::Ended::NoFolder;
        return outcome;
    }
    // The scratch folder is emptied at the end of the run: a joined.zip written into it
    // would be deleted right after "Done.".
    if (IsOrLiesInside(host.outputFolder(), paths.scratchFolder)) {
        dialogs.notice(tr("The output folder %1 is the scratch folder, or lies inside it, "
                          "whose files are deleted at every run. Please select another "
                          "folder.")
                           .arg(host.outputFolder()));
        outcome.ended = JoinOutcome::Ended::OutputInScratch;
        return outcome;
    }

    // A second copy of the program must not clean or fill the scratch folder under a run.
    QLockFile lock(paths.scratchFolder + QStringLiteral(".lock"));
    lock.setStaleLockTime(0);
    bool locked = lock.tryLock(0);
    if (!locked && lock.error() == QLockFile::LockFailedError) {
        // QLockFile takes over a lock only once the system has closed its owner's files,
        // which for a run killed a moment ago may take a while yet.
        RemoveLockOfGoneOwner(paths.scratchFolder + QStringLiteral(".lock"));
        locked = lock.tryLock(0);
    }
    if (!locked && lock.error() == QLockFile::LockFailedError) {
        dialogs.notice(tr("Another copy of Tolmarin is joining archives in the scratch folder "
                          "%1.\r\n\r\nPlease start again when it has finished.")
                           .arg(paths.scratchFolder));
        outcome.ended = JoinOutcome::Ended::ScratchBusy;
        return outcome;
    }

    // Files are deleted only in a folder that Tolmarin made; the window's own is its by
    // definition.
    if (!ClaimScratchFolder(paths.scratchFolder, paths.programsOwn) && !paths.programsOwn) {
        dialogs.notice(tr("The scratch folder %1 holds files that Tolmarin did not put there, "
                          "or its scratch archive %2 was not made by Tolmarin. Nothing was "
                          "changed.")
                           .arg(paths.scratchFolder, paths.scratchArchive));
        outcome.ended = JoinOutcome::Ended::ScratchNotOurs;
        return outcome;
    }

    g.step(108, [&] { host.setPointer(PointerHourglass); });
    g.step(110, [&] {
        if (paths.programsOwn || IsMarkedScratchFolder(paths.scratchFolder))
            DeleteFileForced(paths.scratchArchive);
    });
    // What a run that was cut short left; links, pipes and the like included, since the
    // unpacking would trip over them.
    QList<FolderEntry> leftovers;
    g.step(112, [&] {
        if (IsMarkedScratchFolder(paths.scratchFolder))
            ListFolderEntries(ToNarrow(paths.scratchFolder), leftovers);
    });
    const QByteArray scratchPrefix = ToNarrow(paths.scratchFolder + Sep());
    for (const FolderEntry &leftover : leftovers) {
        if (leftover.kind == ItemKind::Folder || leftover.name == ToNarrow(ScratchMarkName))
            continue;
        g.step(116, [&] { YieldToEventLoopNowAndThen(); });
        g.step(118, [&] { RemoveItem(scratchPrefix + leftover.name); });
    }

    // What each archive entry produced, so the writer can copy its compressed data as it is.
    ExtractionRecord extracted;
    int n = 0;
    g.step(122, [&] { n = host.itemCount(); });
    JoinPlan::Rules rules = PlanRules(paths.scratchFolder, leftovers);
    // Without a scratch folder only where no name depends on the file system.
    bool streamed = paths.streamed && !rules.foldsCase && !paths.namedUnder.isEmpty();
    RunPlan run{JoinPlan(std::move(rules)), {}, {}, {}};
    MakePlan(run, host, n, [&](const char *fileName) {
        if (streamed && !StreamedJoinFits(paths.scratchFolder, fileName))
            streamed = false;
    });
    outcome.streamed = streamed;
    // Each archive's directory as its entries were checked, by list row.
    std::vector<PlannedDirectory> directories(std::size_t(n) + 1);
    for (int i = 1; i <= n; ++i) {
        QString archive;
        g.step(124, [&] { archive = host.itemText(i); });
        g.step(126, [&] { host.setProgressPosition(double(i) / host.itemCount() * 100.0); });
        g.step(128, [&] { host.setProgressText(tr("Processing: ") + FileNameFromPath(archive)); });
        // Once an archive, whatever the throttle: a close or a repaint waits for no archive.
        g.step(130, [&] { YieldToEventLoop(); });
        g.step(132, [&] { host.setPointer(PointerHourglass); });
        if (!streamed && g.test(140, [&] { return !QFileInfo::exists(paths.scratchFolder); })) {
            g.step(142, [&] {
                if (!QDir().mkdir(paths.scratchFolder))
                    throw Failure(tr("Path not found: %1").arg(paths.scratchFolder));
                if (!MarkScratchFolder(paths.scratchFolder))
                    throw Failure(tr("Cannot write %1").arg(InsideMark(paths.scratchFolder)));
            });
        }
        LibraryMessages messages(archive);
        UnzipResult result;
        extracted.beginArchive(i);
        std::optional<UnzipEntryChoices> choices =
            streamed ? AllChecked(run, i, archive) : ChoicesFor(run, i, archive);
        if (streamed && std::size_t(i) < directories.size() && choices)
            directories[std::size_t(i)] = {choices->digest, choices->choices.size()};
        // Lines are handed on as they come. A streamed run holds its first line back until
        // the next comes or the call ends: the only line of an archive that changed after its
        // directory was read, which is then checked again as it now is.
        std::optional<QString> held;
        const auto tell = [&](const QString &line) {
            messages.add(line);
            host.libraryMessage(i, archive, line);
        };
        const std::function<void(const QString &)> sink = [&](const QString &line) {
            if (!streamed)
                return tell(line);
            if (messages.count() == 0 && !held) {
                held = line;
                return;
            }
            if (held) {
                tell(*held);
                held.reset();
            }
            tell(line);
        };
        g.step(144, [&] {
            result = UnzipToFolderWithSink(archive, streamed ? paths.namedUnder : paths.scratchFolder,
                                           true, sink, &extracted, host.archiveWaitSeconds(),
                                           choices ? &*choices : nullptr);
        });
        // Changed since its directory was read: checked as it now is, as unpacking takes an
        // archive as it is. Nothing of it was checked yet, and its one line is not told.
        if (streamed && result.kind() == UnzipResult::Kind::Failed &&
            result.status() == UnzipArchiveChanged) {
            std::vector<std::uint8_t> all;
            quint64 digest = 0;
            bool fits = true;
            const qint32 status = CallUnzipPlan(
                archive,
                [&](qint64, const char *fileName, bool) {
                    all.push_back(UnzipEntryStream); // unpacked whole, as it now is
                    fits = fits && (!*fileName || StreamedJoinFits(paths.scratchFolder, fileName));
                },
                digest);
            if ((status == UnzipOk || status == UnzipEntriesLost) && fits) {
                choices->choices = std::move(all);
                choices->digest = digest;
                directories[std::size_t(i)] = {digest, choices->choices.size()};
                messages = LibraryMessages(archive);
                held.reset();
                g.step(144, [&] {
                    result = UnzipToFolderWithSink(archive, paths.namedUnder, true, sink,
                                                   &extracted, host.archiveWaitSeconds(),
                                                   &*choices);
                });
            }
        }
        if (held) {
            tell(*held);
            held.reset();
        }
        const QStringList libraryMessages = messages.kept();
        const QString problem = ArchiveProblem(archive, result, libraryMessages);
        ++outcome.archives;
        if (problem.isEmpty())
            ++outcome.archivesJoined;
        else
            outcome.problems << archive + QStringLiteral(": ") + problem;
        host.archiveDone(i, archive, problem, libraryMessages);
        g.step(146, [&] { host.setPointer(PointerHourglass); });
    }
    // A streamed run has nothing to restore: the last entry of each name that passed is the
    // one still only checked.
    const int restored = streamed ? int(extracted.pendingCount())
                                  : RestoreCheckedEntries(run, extracted, paths.scratchFolder, host,
                                                          outcome.problems);
    outcome.entriesRead = extracted.filesWritten();
    outcome.entriesOnlyChecked = extracted.checkedCount() - restored;
    outcome.replacements = extracted.replacements();
    for (const ExtractionRecord::Replaced &replaced : extracted.replacedFiles())
        outcome.replaced.append(
            {FileNameFromPath(QDir::toNativeSeparators(replaced.file)), replaced.place});

    g.step(150, [&] { outcome.outputFile = host.outputFolder() + Sep() + "joined.zip"; });
    g.step(152, [&] { outcome.outputFile = NormalizeBackslashes(outcome.outputFile); });
    // Nothing to join: an earlier joined.zip is worth more than an empty one.
    outcome.nothingJoined = outcome.archivesJoined == 0 && outcome.entriesRead == 0;
    // The output folder is read again here, and may have been changed during the run.
    outcome.outputInScratch =
        !outcome.nothingJoined && IsOrLiesInside(host.outputFolder(), paths.scratchFolder);
    if (!outcome.nothingJoined && !outcome.outputInScratch && streamed) {
        host.setProgressPosition(0);
        host.setProgressText(tr("Packing: ") + FileNameFromPath(outcome.outputFile));
        host.packingBegins(outcome.outputFile);
        const auto packed = [&](double fraction) { host.setProgressPosition(fraction * 100.0); };
        g.step(154, [&] {
            outcome.written =
                PackCheckedEntries(extracted, paths.namedUnder, directories, outcome.outputFile,
                                   dialogs, &outcome.pack, packed);
        });
    } else if (!outcome.nothingJoined && !outcome.outputInScratch) {
        ScratchWriting writing(paths.scratchFolder);
        // The packing takes its time too: the bar says so and follows the bytes written.
        host.setProgressPosition(0);
        host.setProgressText(tr("Packing: ") + FileNameFromPath(outcome.outputFile));
        host.packingBegins(outcome.outputFile);
        const auto packed = [&](double fraction) { host.setProgressPosition(fraction * 100.0); };
        g.step(154, [&] {
            // The run removes the scratch archive right after: it may become joined.zip.
            outcome.written = CompressedFolder(paths.scratchFolder, outcome.outputFile, dialogs,
                                               &extracted, &outcome.pack, packed, false);
        });
    }
    // Emptied now rather than at the next run: what was unpacked can be hundreds of
    // megabytes, and nothing needs it once the joined archive is written. Only what this run
    // wrote goes, by the record: the folder is not listed again.
    const QString scratchFolder = QDir::cleanPath(paths.scratchFolder);
    if (!streamed)
        RemoveWrittenFiles(
            paths.scratchFolder, [&](const std::function<void(const QString &)> &name) {
                extracted.forEachFile([&](const QString &folder, const QString &file) {
                    if (folder == scratchFolder)
                        name(file);
                });
            });
    g.step(156, [&] { host.setPointer(PointerDefault); });
    g.step(158, [&] { host.setProgressPosition(0); });
    g.step(160, [&] { host.setProgressText(tr("Progress Bar")); });
    if (closingNotice)
        g.step(162, [&] { dialogs.notice(ClosingNoticeText(outcome)); });
    return outcome;
}
