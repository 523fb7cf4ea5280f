/*
 * Tracks on disk which scratch folders the join may empty. A mark folder inside a scratch folder
 * makes it the program's, and a claim file inside the mark makes the scratch archive
 * "<folder>.zip" beside it the program's while it is packed. CheckScratchFolder reads that state,
 * ClaimScratchFolder and MarkScratchFolder prepare it, ScratchWriting holds the claim during
 * packing, and every removal acts only on a marked folder. The rest clears what gone processes
 * left and checks that a scratch folder does not overlap the output or the archives.
 */
#include "join/scratch.h"

#include "appcore/events.h"
#include "platform/fileio.h"
#include "platform/folderentries.h"
#include "platform/narrow.h"
#include "platform/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("tolmarin-join", text);
}

const QByteArray MarkText = "Tolmarin scratch folder\n"
                            "Tolmarin deletes the files in this folder at every join run.\n";
const QString AboutName = QStringLiteral("about.txt");
const QString ArchiveClaimName = QStringLiteral("archive");

// Adds the platform separator unless it is already last, so "/a" becomes "/a/" and "/" stays "/".
QByteArray withSeparator(const QByteArray &folder)
{
    const char sep = QDir::separator().toLatin1();
    return folder.endsWith(sep) ? folder : folder + sep;
}

QString scratchArchiveOf(const QString &folder)
{
    return folder + QStringLiteral(".zip");
}

bool isMark(const QString &path)
{
    ItemKind kind;
    return ItemKindAt(ToNarrow(path), kind) && kind == ItemKind::Folder;
}

QString archiveClaim(const QString &folder)
{
    return InsideMark(folder) + QDir::separator() + ArchiveClaimName;
}

// NewOnly makes the open fail when the path exists, so an existing claim or about file is never
// overwritten. A short write removes the partial file and gives false.
bool writeNew(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    const bool written = file.write(text) == text.size();
    file.close();
    if (!written)
        QFile::remove(path);
    return written;
}

bool exists(const QString &path)
{
    ItemKind kind;
    return ItemKindAt(ToNarrow(path), kind);
}

bool isFolder(const QString &path)
{
    return QFileInfo(path).isDir();
}

// A folder that cannot be listed counts as holding something, so it is refused rather than taken
// as empty.
bool holdsAnything(const QString &folder)
{
    QList<FolderEntry> entries;
    return !ListFolderEntries(ToNarrow(folder), entries) || !entries.isEmpty();
}

bool isAsciiDigits(QStringView text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// The process id in a writer's temporary name "<fileName>.part<pid>-<n>". Matched by hand, not
// with QRegularExpression: this runs on the leftover clean-up's own thread, and a regular
// expression match there leaves a thread_local of Qt whose destructor, in a MinGW build, runs
// after the thread's storage is freed and may crash the program as the thread ends.
std::optional<qint64> writerTemporaryOwner(const QString &name, const QString &fileName)
{
    const QString prefix = fileName + QStringLiteral(".part");
    if (!name.startsWith(prefix))
        return std::nullopt;
    const QStringView rest = QStringView(name).mid(prefix.size());
    const qsizetype dash = rest.indexOf(u'-');
    // For fileName "x.zip", "x.zip.part4711-2" gives owner 4711. "x.zip.part47a-2" and
    // "x.zip.part4711" give none.
    if (dash < 0 || !isAsciiDigits(rest.left(dash)) || !isAsciiDigits(rest.mid(dash + 1)))
        return std::nullopt;
    bool ok = false;
    const qint64 owner = rest.left(dash).toLongLong(&ok);
    return ok ? std::optional<qint64>(owner) : std::nullopt;
}

// What the writer of the scratch archive leaves when it is cut short.
void removeArchiveWriterFiles(const QString &folder)
{
    // With no pid, only temporaries whose owner process is gone are removed, so a live writer of
    // another copy keeps its files.
    const QFileInfo info(scratchArchiveOf(folder));
    RemoveWriterTemporaries(ToNarrow(info.absolutePath()), info.fileName(), std::nullopt);
}
} // namespace

QString InsideMark(const QString &folder)
{
    return folder + QDir::separator() + ScratchMarkName;
}

bool IsMarkedScratchFolder(const QString &folder)
{
    return isFolder(folder) && isMark(InsideMark(folder));
}

bool MarkScratchFolder(const QString &folder)
{
    const QString mark = InsideMark(folder);
    if (isMark(mark))
        return true;
    // A failed mkdir is accepted when the mark exists afterwards, for instance made by another run
    // meanwhile. Writing the about file is best effort, and its result is ignored.
    if (!QDir().mkdir(mark) && !isMark(mark))
        return false;
    writeNew(mark + QDir::separator() + AboutName, MarkText); // for whoever opens it
    return true;
}

ScratchRefusal CheckScratchFolder(const QString &folder)
{
    // A missing folder is accepted unless "<folder>.zip" exists: no claim can exist for it, so
    // that archive is not the program's.
    if (!exists(folder))
        return exists(scratchArchiveOf(folder)) ? ScratchRefusal::ForeignArchive
                                                : ScratchRefusal::None;
    if (!isFolder(folder))
        return ScratchRefusal::NotAFolder;
    // Any content in an unmarked folder is foreign. An empty unmarked folder is refused only for a
    // scratch archive beside it.
    if (!isMark(InsideMark(folder)))
        return holdsAnything(folder)              ? ScratchRefusal::ForeignFiles
               : exists(scratchArchiveOf(folder)) ? ScratchRefusal::ForeignArchive
                                                  : ScratchRefusal::None;
    // A run cut short while it packed left its claim on the archive.
    return exists(scratchArchiveOf(folder)) && !exists(archiveClaim(folder))
               ? ScratchRefusal::ForeignArchive
               : ScratchRefusal::None;
}

bool ClaimScratchFolder(const QString &folder, bool programsOwn)
{
    const ScratchRefusal refusal = CheckScratchFolder(folder);
    // NotAFolder is refused even for the program's own folder, since no mark could go into it.
    // programsOwn overrides every other refusal.
    if (refusal == ScratchRefusal::NotAFolder || (refusal != ScratchRefusal::None && !programsOwn))
        return false;
    if (!exists(folder))
        return true;
    // The archive beside the program's own folder is removed whatever its claim; for other
    // folders, only when a claim shows a cut-short run wrote it. The archive goes before the
    // claim, so a run stopped between the two steps leaves the claim for the next one.
    if (programsOwn || exists(archiveClaim(folder))) {
        RemoveItem(ToNarrow(scratchArchiveOf(folder)));
        removeArchiveWriterFiles(folder);
        RemoveItem(ToNarrow(archiveClaim(folder)));
    }
    return MarkScratchFolder(folder);
}

namespace {
// What emptying a scratch folder removes: every item but its folders and its mark.
QList<QByteArray> removableItems(const QByteArray &folder)
{
    const QByteArray mark = ToNarrow(ScratchMarkName);
    QList<FolderEntry> entries;
    ListFolderEntries(folder, entries);
    QList<QByteArray> names;
    for (const FolderEntry &entry : entries)
        if (entry.kind != ItemKind::Folder && entry.name != mark)
            names.append(entry.name);
    return names;
}

} // namespace

void EmptyScratchFolder(const QString &folder)
{
    if (!IsMarkedScratchFolder(folder))
        return;
    const QByteArray narrow = ToNarrow(folder);
    const QList<QByteArray> names = removableItems(narrow);
    // The callback lets the event loop run between removals. RemoveLeftovers passes none, since it
    // runs off that loop.
    RemoveItemsOf(narrow, names, [] { YieldToEventLoopNowAndThen(); });
}

void RemoveWrittenFiles(const QString &folder,
                        const std::function<void(const std::function<void(const QString &)> &)>
                            &names)
{
    if (!IsMarkedScratchFolder(folder))
        return;
    const QByteArray narrow = ToNarrow(folder);
    const QByteArray mark = ToNarrow(ScratchMarkName);
    // In batches: a run may have written millions of files.
    constexpr qsizetype BatchSize = 16384;
    QList<QByteArray> batch;
    const auto flush = [&] {
        RemoveItemsOf(narrow, batch, [] { YieldToEventLoopNowAndThen(); });
        batch.clear();
    };
    // `names` calls the given function once per written name. Each name is filtered and batched,
    // so millions of names never sit in one list.
    names([&](const QString &name) {
        QByteArray bytes = ToNarrow(name);
        // Names that could reach outside the folder or hit the mark are dropped: empty, ".", "..",
        // the mark, and any name with a separator, such as "sub/a.txt".
        if (bytes.isEmpty() || bytes == mark || bytes == "." || bytes == ".." ||
            bytes.contains('/') || bytes.contains(ToNarrow(QString(QDir::separator()))))
            return;
        batch.append(std::move(bytes));
        if (batch.size() >= BatchSize)
            flush();
    });
    // The last partial batch: 40000 names give two full batches of 16384 and this one of 7232.
    if (!batch.isEmpty())
        flush();
}

bool RemoveLeftovers(const QString &folder, const std::atomic<bool> &stop,
                     const std::function<void()> &batch)
{
    // An unmarked folder counts as done, since nothing in it is the program's to remove.
    if (!IsMarkedScratchFolder(folder))
        return true;
    // Only a run that was packing leaves its claim: the archive beside the folder is ours.
    if (exists(archiveClaim(folder))) {
        RemoveItem(ToNarrow(scratchArchiveOf(folder)));
        removeArchiveWriterFiles(folder);
        RemoveItem(ToNarrow(archiveClaim(folder)));
    }
    const QByteArray narrow = ToNarrow(folder);
    const QList<QByteArray> names = removableItems(narrow);
    // Batches small enough that a stop is heard within a fraction of a second.
    constexpr qsizetype BatchSize = 1024;
    // With 2500 names there are three batches, 0–1023, 1024–2047 and 2048–2499, each preceded by a
    // stop check and the hook.
    for (qsizetype at = 0; at < names.size(); at += BatchSize) {
        if (stop)
            return false;
        if (batch)
            batch();
        RemoveItemsOf(narrow, names.mid(at, BatchSize));
    }
    return !stop;
}

ScratchWriting::ScratchWriting(QString folder) : m_folder(std::move(folder))
{
    if (isMark(InsideMark(m_folder)))
        writeNew(archiveClaim(m_folder), QByteArray());
}

ScratchWriting::~ScratchWriting()
{
    finish();
}

void ScratchWriting::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // Without the claim the archive is left alone. The archive goes before the claim, so a crash
    // between them leaves a claim that the next run honours.
    if (!exists(archiveClaim(m_folder)))
        return;
    RemoveItem(ToNarrow(scratchArchiveOf(m_folder)));
    RemoveItem(ToNarrow(archiveClaim(m_folder)));
}

void RemoveWriterTemporaries(const QByteArray &parent, const QString &fileName,
                             std::optional<qint64> pid)
{
    QList<FolderEntry> entries;
    ListFolderEntries(parent, entries);
    for (const FolderEntry &entry : entries) {
        if (entry.kind != ItemKind::File)
            continue;
        const std::optional<qint64> owner = writerTemporaryOwner(FromNarrow(entry.name), fileName);
        if (!owner)
            continue;
        // With a pid, only that process's temporaries are removed, alive or not. Without one, only
        // those whose owner no longer runs: "x.zip.part4711-2" stays while process 4711 runs.
        if (pid ? *owner == *pid : !ProcessIsAlive(*owner))
            RemoveItem(withSeparator(parent) + entry.name);
    }
}

// RemovePrivateFolders finds these folders by this shape, with six letters or digits in place of
// the X's. The pid tells it whose folder each one is.
QString PrivateFolderTemplate(const QString &temporaryFolder, qint64 pid)
{
    return temporaryFolder + QStringLiteral("/tolmarin-join-%1-XXXXXX").arg(pid);
}

void RemovePrivateFolders(const QString &temporaryFolder, std::optional<qint64> pid)
{
    const QByteArray parent = ToNarrow(temporaryFolder);
    QList<FolderEntry> entries;
    ListFolderEntries(parent, entries);
    static const QRegularExpression shape(QStringLiteral("^tolmarin-join-(\\d+)-[A-Za-z0-9]{6}$"));
    for (const FolderEntry &entry : entries) {
        if (entry.kind != ItemKind::Folder)
            continue;
        const QRegularExpressionMatch match = shape.match(FromNarrow(entry.name));
        if (!match.hasMatch())
            continue;
        const qint64 owner = match.captured(1).toLongLong();
        // With a pid, only that process's folders qualify; without one, only folders whose owner
        // process is gone.
        if (pid ? owner != *pid : ProcessIsAlive(owner))
            continue;
        const QByteArray path = withSeparator(parent) + entry.name;
        // The temporary folder is shared: another user's folder of that name is not ours.
        if (!OwnedByCurrentUser(path))
            continue;
        const QString folder = FromNarrow(path);
        // A marked folder is removed whole. An unmarked one is removed only when empty, so a
        // same-named folder holding anything stays.
        if (isMark(InsideMark(folder)))
            RemoveTree(path);
        else if (!holdsAnything(folder))
            QDir().rmdir(folder);
    }
}

void RemoveLockOf(const QString &lockFile, qint64 pid)
{
    ItemKind kind;
    if (!ItemKindAt(ToNarrow(lockFile), kind) || kind != ItemKind::File)
        return;
    QFile file(lockFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A QLockFile's first line holds the owner's process id. The file goes only when that line is
    // exactly `pid`, so a lock since taken by another process stays.
    const QByteArray firstLine = file.readLine().trimmed();
    file.close();
    if (firstLine == QByteArray::number(pid))
        RemoveItem(ToNarrow(lockFile));
}

void RemoveLockOfGoneOwner(const QString &lockFile)
{
    qint64 pid = 0;
    QString hostName, application;
    if (!QLockFile(lockFile).getLockInfo(&pid, &hostName, &application))
        return;
    // A lock from another host is left, since whether its process lives cannot be checked here.
    if (hostName != QSysInfo::machineHostName() || ProcessIsAlive(pid))
        return;
    // Two runs that find the same gone owner: one removes its lock, the other then finds the
    // first run's own lock and leaves it.
    QLockFile removing(lockFile + QStringLiteral(".rmlock"));
    // tryLock(0) does not wait: when another run holds the .rmlock, this one leaves the removal to
    // it.
    if (removing.tryLock(0))
        RemoveLockOf(lockFile, pid);
}

namespace {
// The resolved path, also of a name that does not exist yet in an existing folder.
QByteArray resolved(const QByteArray &path)
{
    // When the canonical path comes back empty, as for a name not there yet, the parent is
    // resolved instead and the last name appended.
    const QByteArray whole = CanonicalPath(path);
    if (!whole.isEmpty())
        return whole;
    const char sep = QDir::separator().toLatin1();
    QByteArray trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(sep))
        trimmed.chop(1);
    const qsizetype at = trimmed.lastIndexOf(sep);
    const QByteArray parent = CanonicalPath(at < 0    ? QByteArray(".")
                                            : at == 0 ? QByteArray(1, sep)
                                                      : trimmed.left(at));
    // An unresolvable parent gives empty, which IsOrLiesInside and ScratchUseRefusal treat as no
    // match.
    if (parent.isEmpty())
        return QByteArray();
    return (parent.endsWith(sep) ? parent : parent + sep) + trimmed.mid(at + 1);
}

// The added separator keeps "/a/bc" from counting as inside "/a/b". Equal paths are not inside
// here; callers test equality apart.
bool isInside(const QByteArray &path, const QByteArray &folder)
{
    return !path.isEmpty() && !folder.isEmpty() && path.startsWith(withSeparator(folder));
}
} // namespace

bool IsOrLiesInside(const QString &path, const QString &folder)
{
    const QByteArray inner = resolved(ToNarrow(path));
    const QByteArray outer = resolved(ToNarrow(folder));
    return !inner.isEmpty() && !outer.isEmpty() && (inner == outer || isInside(inner, outer));
}

QString ScratchUseRefusal(const QString &folder, const QList<QByteArray> &archives,
                          const QByteArray &outputFolder,
                          const std::function<QString(const QByteArray &)> &shown)
{
    const QByteArray dir = resolved(ToNarrow(folder));
    const QByteArray archive = resolved(ToNarrow(scratchArchiveOf(folder)));
    const QByteArray output = resolved(outputFolder);
    if (dir.isEmpty())
        return tr("its folder does not exist");
    // Another user who may change what lies in it could swap a file for a link while it is
    // packed, and have this user's files read into the joined archive.
    {
        ItemKind kind;
        // When the folder does not exist yet, the folder it would be made in is checked instead.
        const QByteArray existing = ItemKindAt(ToNarrow(folder), kind)
                                        ? ToNarrow(folder)
                                        : ToNarrow(QFileInfo(folder).absolutePath());
        QString why;
        const QByteArray unsafe = FolderOthersMayChange(existing, &why);
        if (!unsafe.isEmpty())
            return tr("%1: %2, so another user could change what is packed")
                .arg(shown(unsafe), why);
    }
    if (dir == output)
        return tr("it is the output folder");
    if (isInside(output, dir))
        return tr("the output folder lies inside it");
    // For output "/out", the scratch folder "/out/joined" has the scratch archive
    // "/out/joined.zip", which is the joined archive's own path.
    if (!output.isEmpty() && archive == withSeparator(output) + "joined.zip")
        return tr("its scratch archive %1 would be the joined archive")
            .arg(shown(ToNarrow(scratchArchiveOf(folder))));
    for (const QByteArray &given : archives) {
        const QByteArray path = resolved(given);
        if (path.isEmpty())
            continue;
        if (path == dir)
            return tr("it is one of the archives to join");
        if (path == archive)
            return tr("its scratch archive %1 is one of the archives to join")
                .arg(shown(ToNarrow(scratchArchiveOf(folder))));
        if (isInside(path, dir))
            return tr("the archive %1 lies inside it").arg(shown(given));
    }
    // The on-disk state comes last. ForeignArchive here also covers an archive beside a marked
    // folder that has no claim.
    switch (CheckScratchFolder(folder)) {
    case ScratchRefusal::None:
        break;
    case ScratchRefusal::NotAFolder:
        return tr("it is not a folder");
    case ScratchRefusal::ForeignFiles:
        return tr("it holds files that Tolmarin did not put there (it has no %1 mark), and "
                  "they would be deleted")
            .arg(ScratchMarkName);
    case ScratchRefusal::ForeignArchive:
        return tr("%1 beside it was not made by Tolmarin, and it would be replaced")
            .arg(shown(ToNarrow(scratchArchiveOf(folder))));
    }
    return QString();
}
