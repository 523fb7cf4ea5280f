#include "zipwriter/folder.h"

#include "platform/guard.h"
#include "zipwriter/archivemembers.h"
#include "zipwriter/ziparchive.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

FolderItems folderItems(const QString &path)
{
    const QDir folder(path);
    if (!QFileInfo(path).isDir() || !folder.isReadable())
        throw Failure(QStringLiteral("Cannot read the folder \"%1\".").arg(path));
    QList<FolderItem> items;
    const auto entries = folder.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries)
        items.append({entry.fileName(), entry.filePath()});
    return FolderItems(items);
}

FolderItems archiveItems(const QString &path)
{
    ZipArchive archive(path, ZIP_RDONLY);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    QList<FolderItem> items;
    QSet<QString> seen;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *name = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!name)
            throw Failure(QStringLiteral("Cannot read \"%1\": %2").arg(path, archive.lastError()));
        const QString top = QString::fromUtf8(name).section('/', 0, 0);
        if (!top.isEmpty() && !seen.contains(top)) {
            seen.insert(top);
            items.append({top, QString()});
        }
    }
    return FolderItems(items);
}

} // namespace

FolderItems Folder::Items() const
{
    return m_kind == Kind::Disk ? folderItems(m_path) : archiveItems(m_path);
}

void Folder::CopyHere(const FolderItems &items, const ExtractionRecord *extracted) const
{
    if (m_kind != Kind::Archive)
        throw Failure(QStringLiteral("Cannot copy into \"%1\": only a zip archive can be "
                                     "copied into.")
                          .arg(m_path));
    const QList<ArchiveMember> members = MembersOf(items);
    ZipArchive archive(m_path, 0);
    AddMembers(archive.get(), members, extracted);
    archive.close();
}
