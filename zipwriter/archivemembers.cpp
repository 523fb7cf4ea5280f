#include "zipwriter/archivemembers.h"

#include "platform/guard.h"
#include "zipwriter/compressedcopies.h"
#include "zipwriter/deflatepipeline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/fileio.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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

// As libzip's own file source reports them: the Unix mode, and the read-only bit of DOS.
zip_file_attributes_t attributesOf(const FileStatus &st)
{
    zip_file_attributes_t attributes;
    zip_file_attributes_init(&attributes);
    attributes.valid =
        ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
    attributes.host_system = ZIP_OPSYS_UNIX;
    constexpr zip_uint32_t RegularFile = 0100000;
    constexpr zip_uint32_t DosReadOnly = 1;
    attributes.external_file_attributes =
        ((RegularFile | st.mode) << 16) | (st.ownerWritable ? 0 : DosReadOnly);
    return attributes;
}

std::optional<ExtractedFile> recordOf(const ExtractionRecord &extracted, const QString &path)
{
    std::optional<ExtractedFile> found = extracted.lookup(path);
    if (!found) {
        const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        if (clean != path)
            found = extracted.lookup(clean);
    }
    return found;
}

// How one member goes into the archive.
struct Plan
{
    enum class Kind { Folder, Empty, File };
    Kind kind = Kind::Folder;
    FileStatus st;
    int candidate = -1;
};

zip_int64_t addSource(zip_t *archive, const ArchiveMember &member, const QByteArray &name,
                      zip_source_t *source)
{
    if (!source)
        fail(archive, member);
    const zip_int64_t index =
        zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source); // still ours when the add failed
        fail(archive, member);
    }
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

void AddMembers(zip_t *archive, const QList<ArchiveMember> &members,
                const ExtractionRecord *extracted)
{
    std::vector<Plan> plans(size_t(members.size()));
    std::shared_ptr<CompressedCopies> copies;
    if (extracted && extracted->size() > 0)
        copies = std::make_shared<CompressedCopies>();
    for (qsizetype i = 0; i < members.size(); ++i) {
        const ArchiveMember &member = members[i];
        Plan &plan = plans[size_t(i)];
        if (member.isFolder)
            continue;
        if (!StatFile(QFile::encodeName(member.sourcePath), plan.st))
            throw Failure(QStringLiteral("Cannot add \"%1\" to an archive: %2")
                              .arg(member.sourcePath, SystemErrorText(errno)));
        plan.kind = plan.st.size == 0 ? Plan::Kind::Empty : Plan::Kind::File;
        if (plan.kind == Plan::Kind::File && copies) {
            if (const auto record = recordOf(*extracted, member.sourcePath))
                plan.candidate = copies->consider(*record, plan.st);
        }
    }
    if (copies)
        copies->confirm();

    const auto pipeline = std::make_shared<DeflatePipeline>();
    for (qsizetype i = 0; i < members.size(); ++i) {
        const ArchiveMember &member = members[i];
        const Plan &plan = plans[size_t(i)];
        const QByteArray name = member.name.toUtf8();
        const QByteArray path = QFile::encodeName(member.sourcePath);
        zip_int64_t index = -1;
        switch (plan.kind) {
        case Plan::Kind::Folder:
            index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
            break;
        case Plan::Kind::Empty: // stored as libzip stores an empty file
            index =
                addSource(archive, member, name, zip_source_file(archive, path.constData(), 0, -1));
            break;
        case Plan::Kind::File:
            index = addSource(archive, member, name,
                              copies && copies->confirmed(plan.candidate)
                                  ? CompressedCopies::source(copies, archive, plan.candidate,
                                                             attributesOf(plan.st))
                                  : DeflatePipeline::source(pipeline, archive,
                                                            pipeline->add(path, plan.st.size),
                                                            attributesOf(plan.st)));
            break;
        }
        if (index < 0)
            fail(archive, member);
        const time_t modified = time_t(member.modified.toSecsSinceEpoch());
        if (zip_file_set_mtime(archive, zip_uint64_t(index), modified, 0) != 0)
            fail(archive, member);
    }
    pipeline->start();
}
