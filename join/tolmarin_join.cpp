// tolmarin-join: the join of the window, for scripts and batch work.
#include "join/consoledialogs.h"
#include "join/fileops.h"
#include "join/joinarguments.h"
#include "join/joinrun.h"
#include "join/scratch.h"
#include "join/showntext.h"
#include "platform/narrow.h"
#include "platform/process.h"
#include "platform/timezone.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("tolmarin-join", text);
}

const char *const program = "tolmarin-join";

const char *const helpText =
    "Usage: tolmarin-join -o FOLDER [--scratch DIR] [--verbose] ARCHIVE...\n"
    "       tolmarin-join --help | --version\n"
    "\n"
    "Joins zip archives into FOLDER/joined.zip. Every ARCHIVE is unpacked, in the order\n"
    "given, into one scratch folder without the folders inside the archives, so where two\n"
    "archives hold a file of the same name the later one wins; the scratch folder is then\n"
    "packed into joined.zip, which replaces any earlier file of that name.\n"
    "\n"
    "Options:\n"
    "  -o, --output FOLDER  the folder to write joined.zip into (must exist)\n"
    "  --scratch DIR        unpack into DIR as the window does with its scratch folder.\n"
#ifdef _WIN32
    "                       Without it a private temporary folder is used and removed.\n"
#else
    "                       Without it nothing is unpacked: each entry is checked and\n"
    "                       its compressed data copied into joined.zip (or deflated\n"
    "                       from its data where it cannot be copied), with the same\n"
    "                       result. Where an entry's name could be refused by the file\n"
    "                       system, a private temporary folder is used instead and\n"
    "                       removed.\n"
#endif
    "  --verbose            also list every file that a later archive replaced\n"
    "  --version            show the version\n"
    "  -h, --help           show this text\n"
    "\n"
    "Scratch folder: the files in it are deleted before and after every run (folders in it\n"
    "stay and are packed too); the scratch archive DIR.zip is built beside it and removed.\n"
    "So DIR must be a folder that Tolmarin made: a new or empty folder is taken and marked\n"
    "with a file named .tolmarin-scratch, and a folder that holds anything without that\n"
    "mark is refused. Refused as well: DIR is the output folder or holds it, DIR or DIR.zip\n"
    "is one of the archives, an archive lies inside DIR, DIR.zip would be the joined\n"
    "archive, a DIR.zip that Tolmarin did not make (Tolmarin's exists only while a run\n"
    "writes it, which a mark beside DIR records), and DIR or a folder above it, up to the\n"
    "nearest sticky folder, that belongs to another user or may be written by others. A\n"
    "refused DIR is left untouched.\n"
    "\n"
    "An archive that cannot be read at once (no permission, locked) is passed over with the\n"
    "reason. When no archive can be unpacked, joined.zip is not written and an earlier one\n"
    "stays. A file replaced by a link or another file while it is packed is left out and\n"
    "named. Stopped by SIGINT, SIGTERM or SIGHUP, the command removes its temporary files,\n"
    "leaves an earlier joined.zip as it was and exits with 128 + the signal's number.\n"
    "\n"
    "Output: \"joined: ARCHIVE\" or \"not joined in full: ARCHIVE\" for each archive,\n"
    "\"packing: FOLDER/joined.zip\" when the packing begins (on a terminal its progress\n"
    "follows on standard error), then the path of joined.zip and a summary line: archives\n"
    "joined in full (of how many), entries read, files in joined.zip, files replaced by a\n"
    "later archive (a name that three archives hold counts twice) and how many names that\n"
    "was. Each archive or entry that was skipped gets a line \"ARCHIVE: ENTRY: reason\" or\n"
    "\"ARCHIVE: reason\" on standard error. Control characters in names are shown escaped\n"
    "(\\n, \\t, \\xHH; a backslash is doubled), and so are the bytes of a name that are\n"
    "not UTF-8.\n"
    "\n"
    "Exit status: 0 every archive joined whole; 1 some archive, entry or file skipped;\n"
    "2 usage error, missing output folder, refused scratch folder, or nothing written;\n"
    "129, 130, 143 stopped by SIGHUP, SIGINT, SIGTERM.\n";

void out(const QString &line)
{
    WriteText(stdout, line + '\n');
}

void err(const QString &line)
{
    WriteText(stderr, QLatin1String(program) + QStringLiteral(": ") + line + '\n');
}

int usage(const QString &message)
{
    err(message);
    fprintf(stderr, "%s\n", qPrintable(tr("Try 'tolmarin-join --help'.")));
    return 2;
}

QString shownPath(const QByteArray &path)
{
    return ShownBytes(path);
}

// The path as bytes from the root; a relative one is taken from the current folder.
QByteArray absoluteBytes(const QByteArray &path)
{
    if (QDir::isAbsolutePath(FromNarrow(path)))
        return path;
    return ToNarrow(QDir::currentPath()) + ToNarrow(QString(QDir::separator())) + path;
}

// A path the join can use for bytes that need not be UTF-8. A valid name is used as it is;
// any other is reached through an open handle.
QString usablePath(const QByteArray &path)
{
#ifdef _WIN32
    // In the system's form, as the window's folders and the archives are: the joined
    // archive's path then has one kind of separator, not two.
    if (IsValidUtf8(path))
        return QDir::toNativeSeparators(QFileInfo(FromNarrow(path)).absoluteFilePath());
#else
    if (IsValidUtf8(path))
        return QFileInfo(FromNarrow(path)).absoluteFilePath();
#endif
    return PathByOpenHandle(path);
}

bool onTerminal(FILE *stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream));
#else
    return isatty(fileno(stream));
#endif
}

class CommandJoinHost : public JoinHost
{
public:
    CommandJoinHost(QStringList archives, QStringList shown, QString output, QString joinedShown)
        : m_archives(std::move(archives)), m_shown(std::move(shown)), m_output(std::move(output)),
          m_joinedShown(std::move(joinedShown))
    {}
    ~CommandJoinHost() override { endProgress(); }

    int itemCount() const override { return int(m_archives.size()); }
    QString itemText(int row) const override { return m_archives.at(row - 1); }
    QString outputFolder() const override { return m_output; }
    // A script is better served by a reason now than by five minutes of waiting.
    int archiveWaitSeconds() const override { return 0; }
    QString shown(int row) const { return m_shown.value(row - 1); }

    // Packing a large folder takes a while: a line says that it has begun, and on a terminal
    // the share of the bytes written follows, a few times a second, on one line that is
    // cleared at the end.
    void packingBegins(const QString &) override
    {
        out(tr("packing: %1").arg(m_joinedShown));
        m_packing = true;
        m_progressOnTerminal = onTerminal(stderr);
    }
    void setProgressPosition(double position) override
    {
        if (!m_packing || !m_progressOnTerminal)
            return;
        const int percent = qBound(0, int(position), 100);
        if (percent == m_percentShown ||
            (m_sinceShown.isValid() && m_sinceShown.elapsed() < ProgressEveryMs && percent < 100))
            return;
        m_sinceShown.start();
        m_percentShown = percent;
        const QString line = tr("packing: %1% of the bytes written").arg(percent);
        m_progressWidth = std::max(m_progressWidth, int(line.size()));
        WriteText(stderr, '\r' + line);
    }
    void endProgress()
    {
        m_packing = false;
        if (m_progressWidth == 0)
            return;
        fprintf(stderr, "\r%*s\r", m_progressWidth, "");
        fflush(stderr);
        m_progressWidth = 0;
    }

    // Printed as it comes: an archive may say millions of lines, none of them kept here.
    void libraryMessage(int row, const QString &archive, const QString &message) override
    {
        // The library names the archive itself in what it says of the whole archive.
        const QString aboutArchive = archive + QStringLiteral(": ");
        const QString rest =
            message.startsWith(aboutArchive) ? message.mid(aboutArchive.size()) : message;
        err(QStringLiteral("%1: %2").arg(shown(row), ShownText(rest)));
    }
    // What the library said was printed as it came (libraryMessage), the notes of an archive
    // joined whole too, such as an entry written under a name Windows allows.
    void archiveDone(int row, const QString &, const QString &problem,
                     const QStringList &libraryMessages) override
    {
        const QString name = shown(row);
        if (problem.isEmpty()) {
            out(tr("joined: %1").arg(name));
            return;
        }
        out(tr("not joined in full: %1").arg(name));
        if (libraryMessages.isEmpty())
            err(QStringLiteral("%1: %2").arg(name, ShownText(problem)));
    }

private:
    static constexpr qint64 ProgressEveryMs = 250;
    QStringList m_archives;
    QStringList m_shown;
    QString m_output;
    QString m_joinedShown;
    bool m_packing = false;
    bool m_progressOnTerminal = false;
    int m_percentShown = -1;
    int m_progressWidth = 0;
    QElapsedTimer m_sinceShown;
};

const char *signalName(int signal)
{
    if (signal == InterruptSignal())
        return "SIGINT";
    if (signal == TerminateSignal())
        return "SIGTERM";
    if (signal == HangUpSignal())
        return "SIGHUP";
    return "a signal";
}

// In the supervisor, once the worker is gone: what it may have left is removed. Its private
// folder and temporary files carry its process id; the scratch folder given with --scratch
// is emptied as the run would have done at its end.
int finishAfterWorker(const WorkerEnd &end)
{
    // A Windows worker ended by the system or by a crash exits with an NTSTATUS code, which
    // reads negative here.
    const bool cutShort = end.stopSignal != 0 || end.exitStatus >= 128 || end.exitStatus < 0;
    RemovePrivateFolders(QDir::tempPath(), end.pid);
    for (const QByteArray &message : end.messages) {
        const qsizetype tab = message.indexOf('\t');
        const QByteArray key = message.left(tab);
        const QByteArray value = message.mid(tab + 1);
        if (key == "output") {
            RemoveWriterTemporaries(value, QStringLiteral("joined.zip"), end.pid);
            // The writer follows a link at joined.zip, and writes beside what it points to.
            const QFileInfo target(FromNarrow(value + "/joined.zip"));
            if (target.isSymLink() && !target.canonicalFilePath().isEmpty())
                RemoveWriterTemporaries(ToNarrow(QFileInfo(target.canonicalFilePath()).path()),
                                        QFileInfo(target.canonicalFilePath()).fileName(), end.pid);
        } else if (key == "scratch" && cutShort) {
            const QString folder = FromNarrow(value);
            const QFileInfo archive(folder + QStringLiteral(".zip"));
            RemoveWriterTemporaries(ToNarrow(archive.absolutePath()), archive.fileName(), end.pid);
            RemoveLockOf(folder + QStringLiteral(".lock"), end.pid);
            QLockFile lock(folder + QStringLiteral(".lock"));
            lock.setStaleLockTime(0);
            if (lock.tryLock(0) && ClaimScratchFolder(folder, false))
                EmptyScratchFolder(folder);
        }
    }
    if (end.stopSignal != 0) {
        fprintf(stderr, "%s: stopped by %s; temporary files removed\n", program,
                signalName(end.stopSignal));
        return 128 + end.stopSignal;
    }
    if (end.supervisorGone) {
        fprintf(stderr,
                "%s: the run was cut short, its supervising process was killed; "
                "temporary files removed\n",
                program);
        return end.exitStatus;
    }
    if (cutShort)
        fprintf(stderr,
                "%s: the run was cut short, its working process ended abruptly (exit status "
                "%s); temporary files removed\n",
                program,
                (end.exitStatus < 0 ? "0x" + QByteArray::number(quint32(end.exitStatus), 16)
                                    : QByteArray::number(end.exitStatus))
                    .constData());
    return end.exitStatus;
}

QString summary(const JoinOutcome &outcome)
{
    const QString files = outcome.written
                              ? tr("%1 files in joined.zip").arg(outcome.pack.filesWritten)
                              : tr("joined.zip not written");
    return tr("summary: %1 of %2 archives joined in full, %3 entries read, %4, %5 files "
              "replaced by a later archive, %6 names")
        .arg(outcome.archivesJoined)
        .arg(outcome.archives)
        .arg(outcome.entriesRead)
        .arg(files)
        .arg(outcome.replacements)
        .arg(outcome.replaced.size());
}
} // namespace

int main(int argc, char **argv)
{
    // First of all, before any thread or Qt object exists: the work is done in a child
    // process, so that this one can clean up after it when a stop signal comes.
    if (const std::optional<WorkerEnd> end = RunAsSupervisedWorker(argc, argv))
        return finishAfterWorker(*end);

    PinLocalTimeZone();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Verdanix"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolmarin"));

    const JoinArguments arguments = ParseJoinArguments(CommandLineBytes(argc, argv));
    if (!arguments.error.isEmpty())
        return usage(arguments.error);
    if (arguments.help) {
        WriteText(stdout, tr(helpText));
        return 0;
    }
    if (arguments.version) {
        out(QStringLiteral("%1 %2").arg(QLatin1String(program), QLatin1String(TOLMARIN_VERSION)));
        return 0;
    }
    if (!arguments.output)
        return usage(tr("no output folder given (-o FOLDER)"));
    if (arguments.archives.isEmpty())
        return usage(tr("no archives given"));

    const QByteArray outputBytes = absoluteBytes(*arguments.output);
    const QString output = arguments.output->isEmpty() ? QString() : usablePath(outputBytes);
    if (output.isEmpty() || !QFileInfo(output).isDir())
        return usage(tr("the output folder does not exist: %1").arg(shownPath(*arguments.output)));

    QString scratch;
    if (arguments.scratch) {
        if (!IsValidUtf8(*arguments.scratch))
            return usage(tr("the scratch folder's name is not valid UTF-8: %1")
                             .arg(shownPath(*arguments.scratch)));
        scratch = QFileInfo(FromNarrow(*arguments.scratch)).absoluteFilePath();
        while (scratch.size() > 1 && scratch.endsWith('/'))
            scratch.chop(1);
        scratch = QDir::toNativeSeparators(scratch);
        if (!QFileInfo(QFileInfo(scratch).absolutePath()).isDir())
            return usage(
                tr("the scratch folder's parent does not exist: %1").arg(ShownText(scratch)));
        const QString refusal =
            ScratchUseRefusal(scratch, arguments.archives, outputBytes, shownPath);
        if (!refusal.isEmpty()) {
            err(tr("refusing the scratch folder %1: %2").arg(ShownText(scratch), refusal));
            return 2;
        }
    }

    // What runs that were cut short left under the temporary folder.
    RemovePrivateFolders(QDir::tempPath(), std::nullopt);
    QTemporaryDir privateFolder(PrivateFolderTemplate(QDir::tempPath(), CurrentProcessId()));
    if (!privateFolder.isValid() || !MarkScratchFolder(privateFolder.path())) {
        err(tr("cannot create a temporary folder: %1").arg(privateFolder.errorString()));
        return 2;
    }
    TellSupervisor("output\t" + outputBytes);
    if (!scratch.isEmpty())
        TellSupervisor("scratch\t" + ToNarrow(scratch));

    QStringList archives, shown;
    for (qsizetype k = 0; k < arguments.archives.size(); ++k) {
        const QByteArray bytes = absoluteBytes(arguments.archives[k]);
        if (IsValidUtf8(bytes)) {
            archives << QDir::toNativeSeparators(QFileInfo(FromNarrow(bytes)).absoluteFilePath());
            shown << ShownText(archives.last());
            continue;
        }
        shown << ShownBytes(bytes);
        // The join sees it under a name of its own that ends as the real one does (the
        // extraction tests the ending), a link to the open handle.
        const QString handle = PathByOpenHandle(bytes);
        const QString lossyName = FromNarrow(bytes).section('/', -1).right(100);
        const QString link =
            privateFolder.path() + QStringLiteral("/in/%1-%2").arg(k + 1).arg(lossyName);
        QDir().mkpath(privateFolder.path() + QStringLiteral("/in"));
        if (handle.isEmpty() || !QFile::link(handle, link))
            archives << FromNarrow(bytes);
        else
            archives << link;
    }

    JoinPaths paths;
    paths.scratchFolder =
        scratch.isEmpty() ? QDir::toNativeSeparators(privateFolder.path() + "/temp") : scratch;
    paths.scratchArchive = paths.scratchFolder + QStringLiteral(".zip");
#ifndef _WIN32
    // Without --scratch nothing is unpacked where the result allows it; the names of the
    // entries are checked as they would be in the private folder.
    paths.streamed = scratch.isEmpty();
    paths.namedUnder = privateFolder.path();
#endif

    const QString joinedShown =
        (IsValidUtf8(outputBytes)
             ? ShownText(QDir::toNativeSeparators(QDir::cleanPath(FromNarrow(outputBytes))))
             : ShownBytes(outputBytes)) +
        QDir::separator() + QStringLiteral("joined.zip");
    CommandJoinHost host(archives, shown, output, joinedShown);
    ConsoleDialogs dialogs(QString::fromLatin1(program));
    const JoinOutcome outcome = RunJoin(host, dialogs, paths, false);
    host.endProgress();
    if (outcome.ended != JoinOutcome::Ended::Finished)
        return 2;
    for (const QString &item : outcome.pack.replaced)
        err(tr("left out of joined.zip (a link or another file was put in its place while it "
               "was packed): %1")
                .arg(ShownText(item)));
    for (const QString &item : outcome.pack.leftOut)
        err(tr("left out of joined.zip (neither a file nor a folder): %1").arg(ShownText(item)));
    if (arguments.verbose)
        for (const JoinOutcome::Replaced &replaced : outcome.replaced)
            out(tr("replaced: %1 by %2").arg(ShownText(replaced.name), host.shown(replaced.row)));
    if (outcome.written)
        out(joinedShown);
    out(summary(outcome));
    if (outcome.nothingJoined)
        err(tr("nothing was joined: no archive could be unpacked; joined.zip was not written, "
               "an earlier one is left as it was"));
    if (!outcome.written)
        return 2;
    return outcome.problems.isEmpty() && outcome.pack.replaced.isEmpty() &&
                   dialogs.errorCount() == 0
               ? 0
               : 1;
}
