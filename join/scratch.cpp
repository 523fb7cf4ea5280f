#include "join/scratch.h"

#include "platform/events.h"
#include "platform/folderentries.h"
#include "platform/narrow.h"
#include "platform/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("tolmarin-join", text);
}

const QByteArray MarkText = "Tolmarin scratch folder\n"
                            "Tolmarin deletes the files in this folder at every join run.\n";
const QByteArray BesideMarkText = "Tolmarin scratch folder\n"
                                  "Its scratch archive is being written.\n";

QByteArray withSeparator(const QByteArray &folder)
{
    const char sep = QDir::separator().toLatin1();
    return folder.endsWith(sep) ? folder : folder + sep;
}

QString scratchArchiveOf(const QString &folder)
{
    return folder + QStringLiteral(".zip");
}

bool isMarkFile(const QString &path)
{
    ItemKind kind;
    if (!ItemKindAt(ToNarrow(path), kind) || kind != ItemKind::File)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.read(MarkText.indexOf('\n') + 1) == MarkText.left(MarkText.indexOf('\n') + 1);
}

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

bool holdsAnything(const QString &folder)
{
    QList<FolderEntry> entries;
    return !ListFolderEntries(ToNarrow(folder), entries) || !entries.isEmpty();
}

// What libzip writes the scratch archive through ("<archive>.XXXXXX"); only those that the
// cut run made after it set the mark beside the folder, so that no older file of that shape
// is taken for one.
void removeArchiveWriterFiles(const QString &folder, std::int64_t sinceNs)
{
    const QString archive = scratchArchiveOf(folder);
    const QFileInfo info(archive);
    const QByteArray parent = ToNarrow(info.absolutePath());
    QList<FolderEntry> entries;
    ListFolderEntries(parent, entries);
    const QRegularExpression shape(
        QStringLiteral("^%1\\.[A-Za-z0-9]{6}$").arg(QRegularExpression::escape(info.fileName())));
    for (const FolderEntry &entry : entries) {
        if (entry.kind != ItemKind::File || !shape.match(FromNarrow(entry.name)).hasMatch())
            continue;
        const QByteArray path = withSeparator(parent) + entry.name;
        if (ItemModifiedNs(path) >= sinceNs)
            RemoveItem(path);
    }
    RemoveWriterTemporaries(parent, info.fileName(), std::nullopt);
}
} // namespace

QString InsideMark(const QString &folder)
{
    return folder + QDir::separator() + ScratchMarkName;
}
QString BesideMark(const QString &folder)
{
    return folder + ScratchMarkName;
}

bool IsMarkedScratchFolder(const QString &folder)
{
    return isFolder(folder) && (isMarkFile(InsideMark(folder)) || isMarkFile(BesideMark(folder)));
}

bool MarkScratchFolder(const QString &folder)
{
    return isMarkFile(InsideMark(folder)) || writeNew(InsideMark(folder), MarkText);
}

ScratchRefusal CheckScratchFolder(const QString &folder)
{
    if (!exists(folder))
        return exists(scratchArchiveOf(folder)) && !isMarkFile(BesideMark(folder))
                   ? ScratchRefusal::ForeignArchive
                   : ScratchRefusal::None;
    if (!isFolder(folder))
        return ScratchRefusal::NotAFolder;
    if (isMarkFile(BesideMark(folder)))
        return ScratchRefusal::None; // a run was cut while writing: the archive is its own
    if (!isMarkFile(InsideMark(folder)))
        return holdsAnything(folder)              ? ScratchRefusal::ForeignFiles
               : exists(scratchArchiveOf(folder)) ? ScratchRefusal::ForeignArchive
                                                  : ScratchRefusal::None;
    return exists(scratchArchiveOf(folder)) ? ScratchRefusal::ForeignArchive : ScratchRefusal::None;
}

bool ClaimScratchFolder(const QString &folder, bool programsOwn)
{
    const ScratchRefusal refusal = CheckScratchFolder(folder);
    if (refusal == ScratchRefusal::NotAFolder || (refusal != ScratchRefusal::None && !programsOwn))
        return false;
    if (!exists(folder))
        return true;
    const QString beside = BesideMark(folder);
    if (isMarkFile(beside)) {
        const std::int64_t since = ItemModifiedNs(ToNarrow(beside));
        RemoveItem(ToNarrow(scratchArchiveOf(folder)));
        removeArchiveWriterFiles(folder, since);
        if (!MarkScratchFolder(folder))
            return false;
        RemoveItem(ToNarrow(beside));
        return true;
    }
    if (programsOwn)
        RemoveItem(ToNarrow(scratchArchiveOf(folder)));
    return MarkScratchFolder(folder);
}

void EmptyScratchFolder(const QString &folder)
{
    if (!IsMarkedScratchFolder(folder))
        return;
    const QByteArray narrow = ToNarrow(folder);
    const QByteArray mark = ToNarrow(ScratchMarkName);
    QList<FolderEntry> entries;
    ListFolderEntries(narrow, entries);
    for (const FolderEntry &entry : entries) {
        if (entry.kind == ItemKind::Folder || entry.name == mark)
            continue;
        YieldToEventLoop();
        RemoveItem(narrow + ToNarrow(QString(QDir::separator())) + entry.name);
    }
}

ScratchWriting::ScratchWriting(QString folder) : m_folder(std::move(folder))
{
    if (!isMarkFile(InsideMark(m_folder)))
        return;
    // The beside mark is written before the inside one goes, so that one is always there.
    const QString beside = BesideMark(m_folder);
    if (isMarkFile(beside) || writeNew(beside, BesideMarkText))
        RemoveItem(ToNarrow(InsideMark(m_folder)));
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
    const QString beside = BesideMark(m_folder);
    if (!isMarkFile(beside))
        return;
    RemoveItem(ToNarrow(scratchArchiveOf(m_folder)));
    if (MarkScratchFolder(m_folder))
        RemoveItem(ToNarrow(beside));
}

void RemoveWriterTemporaries(const QByteArray &parent, const QString &fileName,
                             std::optional<qint64> pid)
{
    QList<FolderEntry> entries;
    ListFolderEntries(parent, entries);
    const QRegularExpression shape(
        QStringLiteral("^%1\\.part(\\d+)-\\d+$").arg(QRegularExpression::escape(fileName)));
    for (const FolderEntry &entry : entries) {
        if (entry.kind != ItemKind::File)
            continue;
        const QRegularExpressionMatch match = shape.match(FromNarrow(entry.name));
        if (!match.hasMatch())
            continue;
        const qint64 owner = match.captured(1).toLongLong();
        if (pid ? owner == *pid : !ProcessIsAlive(owner))
            RemoveItem(withSeparator(parent) + entry.name);
    }
}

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
        if (pid ? owner != *pid : ProcessIsAlive(owner))
            continue;
        const QByteArray path = withSeparator(parent) + entry.name;
        // The temporary folder is shared: another user's folder of that name is not ours.
        if (!OwnedByCurrentUser(path))
            continue;
        const QString folder = FromNarrow(path);
        if (isMarkFile(InsideMark(folder)))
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
    const QByteArray firstLine = file.readLine().trimmed();
    file.close();
    if (firstLine == QByteArray::number(pid))
        RemoveItem(ToNarrow(lockFile));
}

namespace {
// The resolved path, also of a name that does not exist yet in an existing folder.
QByteArray resolved(const QByteArray &path)
{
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
    if (parent.isEmpty())
        return QByteArray();
    return (parent.endsWith(sep) ? parent : parent + sep) + trimmed.mid(at + 1);
}

bool isInside(const QByteArray &path, const QByteArray &folder)
{
    return !path.isEmpty() && !folder.isEmpty() && path.startsWith(withSeparator(folder));
}
} // namespace

QString ScratchUseRefusal(const QString &folder, const QList<QByteArray> &archives,
                          const QByteArray &outputFolder,
                          const std::function<QString(const QByteArray &)> &shown)
{
    const QByteArray dir = resolved(ToNarrow(folder));
    const QByteArray archive = resolved(ToNarrow(scratchArchiveOf(folder)));
    const QByteArray output = resolved(outputFolder);
    if (dir.isEmpty())
        return tr("its folder does not exist");
    if (dir == output)
        return tr("it is the output folder");
    if (isInside(output, dir))
        return tr("the output folder lies inside it");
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
    if (exists(BesideMark(folder)) && !isMarkFile(BesideMark(folder)))
        return tr("%1 beside it is in the way: Tolmarin keeps its mark there while it writes")
            .arg(shown(ToNarrow(BesideMark(folder))));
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
