#include "zipwriter/archivemembers.h"

#include "platform/guard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

void collect(const QFileInfo &info, const QString &name, QList<ArchiveMember> &members)
{
    if (info.isDir()) {
        members.append({info.filePath(), name + '/', true, info.lastModified()});
        const QDir folder(info.filePath());
        if (!folder.isReadable())
            throw Failure(QStringLiteral("Cannot read the folder \"%1\".").arg(info.filePath()));
        const auto children = folder.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &child : children)
            collect(child, name + '/' + child.fileName(), members);
    } else if (info.isFile()) {
        members.append({info.filePath(), name, false, info.lastModified()});
    } else {
        throw Failure(QStringLiteral("Cannot add \"%1\" to an archive: it is neither a file "
                                     "nor a folder.")
                          .arg(info.filePath()));
    }
}

[[noreturn]] void fail(zip_t *archive, const ArchiveMember &member)
{
    throw Failure(QStringLiteral("Cannot add \"%1\" to an archive: %2")
                      .arg(member.sourcePath, QString::fromUtf8(zip_strerror(archive))));
}

zip_int64_t addFile(zip_t *archive, const ArchiveMember &member, const QByteArray &name)
{
    zip_source_t *source =
        zip_source_file(archive, QFile::encodeName(member.sourcePath).constData(), 0, -1);
    if (!source)
        fail(archive, member);
    const zip_int64_t index =
        zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source); // still ours when the add failed
        fail(archive, member);
    }
    if (zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0)
        fail(archive, member);
    return index;
}

} // namespace

QList<ArchiveMember> MembersOf(const FolderItems &items)
{
    QList<ArchiveMember> members;
    for (const FolderItem &item : items.list()) {
        if (item.path.isEmpty())
            throw Failure(QStringLiteral("Cannot add \"%1\": only files and folders on disk "
                                         "can be added to an archive.")
                              .arg(item.name));
        collect(QFileInfo(item.path), item.name, members);
    }
    return members;
}

void AddMembers(zip_t *archive, const QList<ArchiveMember> &members)
{
    for (const ArchiveMember &member : members) {
        const QByteArray name = member.name.toUtf8();
        const zip_int64_t index = member.isFolder
                                      ? zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8)
                                      : addFile(archive, member, name);
        if (index < 0)
            fail(archive, member);
        const time_t modified = time_t(member.modified.toSecsSinceEpoch());
        if (zip_file_set_mtime(archive, zip_uint64_t(index), modified, 0) != 0)
            fail(archive, member);
    }
}
