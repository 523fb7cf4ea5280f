/*
 * Builds a zip archive by adding a folder's items, and all they contain, after the entries an
 * existing archive already holds. MemberList turns the items into members: each file and folder is
 * checked on disk, and folders are walked depth first with each folder's children in name order.
 * Writer::run first copies the existing entries, then asks DeflatePipeline workers to deflate the
 * files in member order, or copies data that is already compressed when the extraction record
 * matches. It writes each local header and patches its CRC and sizes afterwards. Last come the
 * central headers (the old ones followed by the new), the end records and the commit.
 */
#include "zipwriter/archivemembers.h"

#include "appcore/guard.h"
#include "platform/folders.h"
#include "platform/narrow.h"
#include "zipformat/extrafields.h"
#include "zipformat/names.h"
#include "zipformat/records.h"
#include "zipwriter/compress.h"
#include "zipwriter/compressedcopies.h"
#include "zipwriter/copyjob.h"
#include "zipwriter/deflatepipeline.h"
#include "zipwriter/zipstream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Members are allocated in arrays of this many and are never moved, so a Member reference stays
// valid while more members are added.
constexpr std::uint32_t BlockMembers = 1 << 12;
// Names go into arena blocks of 1 MiB. A name never spans two blocks, and checkName keeps every
// name far below this size.
constexpr std::size_t NameBlock = 1 << 20;
// Marks a Member's nameAt as a place in the items' names rather than in the arena.
constexpr std::uint64_t ItemName = std::uint64_t(1) << 63;

// The listing of a folder of a million files takes tens of MB, most of it freed once the
// names are in order and the rest once the members are made; freed blocks amid the heap
// stay resident until they are handed back.
void GiveBackFreedMemory()
{
#ifdef __GLIBC__
    // This releases free heap pages back to the system. It exists only with glibc; elsewhere the
    // call does nothing.
    malloc_trim(0);
#endif
}

[[noreturn]] void cannotRead(const QByteArray &folder, const SystemError &error)
{
    throw Failure(
        QStringLiteral("Cannot read the folder \"%1\": %2").arg(FromNarrow(folder), error.text()));
}

[[noreturn]] void cannotRead(const QByteArray &folder, int error)
{
    cannotRead(folder, SystemError::fromErrno(error));
}

} // namespace

MemberList::MemberList() = default;
MemberList::~MemberList() = default;

// After this the list holds nothing, not even reserved capacity, and the writer calls it before
// the archive is committed.
void MemberList::clear()
{
    // Swapped with empty ones: clear() alone would keep the capacity.
    std::vector<std::unique_ptr<Member[]>>().swap(m_blocks);
    std::vector<std::unique_ptr<char[]>>().swap(m_names);
    std::vector<std::uint32_t>().swap(m_order);
    std::unordered_map<std::uint32_t, std::uint64_t>().swap(m_otherDevices);
    m_itemNames = QByteArray();
    m_count = 0;
    m_namesUsed = 0;
}

// Example: index 5000 is slot 904 of block 1.
Member &MemberList::member(std::uint32_t index)
{
    return m_blocks[index / BlockMembers][index % BlockMembers];
}

// The name is not terminated, so callers pair it with nameLength.
const char *MemberList::name(const Member &m) const
{
    if (m.nameAt & ItemName)
        return m_itemNames.constData() + (m.nameAt & ~ItemName);
    return m_names[m.nameAt / NameBlock].get() + m.nameAt % NameBlock;
}

// Takes a position in the archive order and maps it through m_order to the member's index.
std::uint64_t MemberList::device(std::size_t i) const
{
    return deviceOfIndex(m_order[i]);
}

// Only members on a different device from the first member get an entry, so a single-device folder
// leaves the map empty.
std::uint64_t MemberList::deviceOfIndex(std::uint32_t index) const
{
    const auto other = m_otherDevices.find(index);
    return other == m_otherDevices.end() ? m_device : other->second;
}

QByteArray MemberList::sourcePath(const Member &m) const
{
    return m_folder + '/' + QByteArray(name(m), m.nameLength);
}

// Copies the name into the current block, or into a new one when the name would run past the end,
// and returns its nameAt.
std::uint64_t MemberList::store(const QByteArray &name)
{
    checkName(name.constData(), std::size_t(name.size()));
    const std::size_t length = std::size_t(name.size());
    if (m_names.empty() || m_namesUsed + length > NameBlock) {
        m_names.push_back(std::make_unique<char[]>(NameBlock));
        m_namesUsed = 0;
    }
    std::memcpy(m_names.back().get() + m_namesUsed, name.constData(), length);
    const std::uint64_t at = (m_names.size() - 1) * NameBlock + m_namesUsed;
    m_namesUsed += length;
    return at;
}

void MemberList::checkName(const char *name, std::size_t length) const
{
    // Names may be at most 65,534 bytes long. A folder's header name gains a "/", and the result
    // must still fit the 16-bit nameLength.
    if (length > 0xFFFF - 1)
        throw Failure(QStringLiteral("Cannot add \"%1\" to an archive: its name is too long.")
                          .arg(FromNarrow(m_folder + '/' + QByteArray(name, qsizetype(length)))));
}

std::uint32_t MemberList::add(std::uint64_t nameAt, const char *name, std::size_t length,
                              const FileStatus &status)
{
    checkName(name, length);
    // The count is a 32-bit index, so its largest value is refused rather than wrapped to 0.
    if (m_count == std::numeric_limits<std::uint32_t>::max())
        throw Failure(QStringLiteral("Cannot add more files to an archive."));
    // A new block starts at every multiple of 4096 members, and the first one starts at 0.
    if (m_count % BlockMembers == 0)
        m_blocks.push_back(std::make_unique<Member[]>(BlockMembers));
    Member &m = member(m_count);
    m.nameAt = nameAt;
    m.nameLength = std::uint16_t(length);
    // Files of size 0 are stored empty and all other files are deflated; plan() may later turn a
    // Deflate member into a Copy.
    m.kind = status.directory ? Member::Folder : status.size == 0 ? Member::Empty : Member::Deflate;
    m.size = status.directory ? 0 : std::uint64_t(status.size);
    m.modifiedNs = status.modifiedNs;
    m.inode = status.inode;
    // The first member's device becomes the common one; any other member records its device only
    // when it differs.
    if (m_count == 0)
        m_device = status.device;
    else if (status.device != m_device)
        m_otherDevices[m_count] = status.device;
    m.mode = std::uint16_t(status.mode);
    m.ownerWritable = status.ownerWritable;
    return m_count++;
}

// Each item becomes one member in place, and a folder's whole tree follows right after it in
// m_order. Items that are neither regular files nor folders go to leftOut, and items that vanished
// since the listing are skipped.
void MemberList::collect(const FolderItems &items, QStringList &leftOut)
{
    m_folder = ToNarrow(items.folder());
    // The members keep the items' names where the listing put them: a million names are
    // not held twice.
    m_itemNames = items.names();
    m_order.reserve(std::size_t(items.Count())); // at least one entry each
    for (int i = 0; i < items.Count(); ++i) {
        const QByteArray name = items.rawName(i);
        // An empty folder means the items are not on disk. This is checked for each item, so an
        // empty list never throws.
        if (items.folder().isEmpty())
            throw Failure(QStringLiteral("Cannot add \"%1\": only files and folders on disk "
                                         "can be added to an archive.")
                              .arg(items.item(i).name));
        FileStatus status;
        if (!StatLink(m_folder + '/' + name, status)) {
            const int error = errno;
            if (error == ENOENT) // gone since the folder was listed: the count check tells
                continue;
            throw Failure(QStringLiteral("Cannot add \"%1\" to an archive: %2")
                              .arg(items.item(i).path, SystemErrorText(error)));
        }
        if (!status.regular && !status.directory) {
            leftOut.append(items.item(i).path);
            continue;
        }
        // The name is not copied: nameAt points into m_itemNames with ItemName set.
        const std::uint32_t index =
            add(ItemName | std::uint64_t(items.nameStart(i)),
                m_itemNames.constData() + items.nameStart(i), std::size_t(name.size()), status);
        m_order.push_back(index);
        if (status.directory)
            descend(index, leftOut);
    }
}

// Lists one folder, adds its files and folders as members with names relative to the collected
// folder, then puts them into m_order sorted by name and descends into each subfolder right after
// it. If the folder became a link or something else, the folder is marked Left instead.
void MemberList::descend(std::uint32_t folder, QStringList &leftOut)
{
    const QByteArray prefix = QByteArray(name(member(folder)), member(folder).nameLength) + '/';
    const QByteArray path = m_folder + '/' + prefix;
    const std::uint32_t begin = m_count;
    {
        FolderListing listing;
        const SystemError error = listing.open(path, false);
        // A link or something else put in the folder's place since its parent was listed
        // (a link above it too, whose target could not be this very folder): left out.
        FileStatus opened;
        // A member recorded without an inode is compared against device 0.
        const std::uint64_t device = member(folder).inode == 0 ? 0 : deviceOfIndex(folder);
        // This compares the opened folder with the inode and device seen when its parent was
        // listed.
        if (error.isErrno(ELOOP) || error.isErrno(ENOTDIR) ||
            (!error && listing.folderStatus(opened) == 0 && opened.inode != 0 &&
             (opened.inode != member(folder).inode || opened.device != device))) {
            member(folder).kind = Member::Left;
            return;
        }
        if (error)
            cannotRead(path, error);
        // The listing is closed at the end of this block, before any recursion, so only one folder
        // listing is open at any time, however deep the tree.
        while (const char *child = listing.next()) {
            FileStatus status;
            if (const int error = listing.status(child, status)) {
                if (error == ENOENT) // gone since it was listed
                    continue;
                cannotRead(path, error);
            }
            if (status.regular || status.directory) {
                const QByteArray name = prefix + child;
                add(store(name), name.constData(), std::size_t(name.size()), status);
            } else {
                leftOut.append(FromNarrow(path + child));
            }
        }
        if (listing.error())
            cannotRead(path, listing.error());
    }
    // These are the indexes of this folder's direct children, from begin to m_count − 1, before
    // any of them is descended.
    std::vector<std::uint32_t> children(m_count - begin);
    for (std::uint32_t i = 0; i < children.size(); ++i)
        children[i] = begin + i;
    // Names in one folder share their beginning, so whole names sort as the last parts do.
    std::sort(children.begin(), children.end(), [this](std::uint32_t a, std::uint32_t b) {
        const Member &x = member(a);
        const Member &y = member(b);
        return NameBefore(name(x), x.nameLength, name(y), y.nameLength);
    });
    // Each child enters the order before its own contents, which gives a depth-first pre-order.
    for (const std::uint32_t child : children) {
        m_order.push_back(child);
        if (member(child).kind == Member::Folder)
            descend(child, leftOut);
    }
}

namespace {

// Deflate can make data a little larger; an entry that might pass the 32-bit limit gets
// zip64 sizes in its local header from the start.
bool mayNeedZip64(std::uint64_t size)
{
    // The margin is 1/4096 of the size plus 1024 bytes. For example, 1,048,576 bytes gives 256 +
    // 1024 = 1,280.
    return size + (size >> 12) + 1024 >= zipformat::Max32;
}

// This rounds toward minus infinity: −1 ns gives −1 s, −1,000,000,000 gives −1, and 1,999,999,999
// gives 1.
std::int64_t secondsOf(std::int64_t ns)
{
    return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

// Writes one archive in a single run() and also serves as the pipeline's job source, where a job
// is a member's position in the archive order.
class Writer : public DeflatePipeline::Jobs
{
public:
    Writer(const QString &archivePath, const ExtractionRecord *extracted)
        : m_path(archivePath), m_extracted(extracted), m_output(archivePath)
    {}

    void run(FolderItems items, PackReport *report, WriteProgress *progress)
    {
        ReadOnlyFile existing;
        if (const int error = existing.open(ToNarrow(m_path)))
            throw Failure(
                QStringLiteral("Cannot read \"%1\": %2").arg(m_path, SystemErrorText(error)));
        // Reads the existing archive's central directory. kept.start is where that directory
        // begins, and also where the kept entries' data ends.
        const zipformat::Directory kept = zip::readDirectory(existing, m_path);
        // The entries kept state their offsets as they are: data before them would shift
        // every one of them in the new archive.
        if (kept.prefix != 0)
            throw Failure(QStringLiteral("Cannot write into \"%1\": it holds data before "
                                         "the archive.")
                              .arg(m_path));
        // This walk supplies the end and the count of the kept central records; the callback
        // ignores each record.
        const zip::Records keptRecords =
            zip::walkRecords(existing, kept, m_path, [](const unsigned char *) {});

        QStringList leftOut = items.leftOut();
        // What the listing of the folder freed, before the members take their room.
        GiveBackFreedMemory();
        m_members.collect(items, leftOut);
        items = FolderItems(); // the members hold their names now
        GiveBackFreedMemory();
        // This must come after collect, because it changes the kinds of the members collect made.
        plan();
        if (progress) {
            std::uint64_t total = 0;
            for (std::size_t i = 0; i < m_members.size(); ++i)
                total += m_members.at(i).size;
            progress->total = total;
        }

        // The entries already there stay first, byte for byte.
        m_output.copyFrom(existing, m_path, 0, kept.start);
        // Its workers ask for the members: it ends before they are freed.
        std::optional<DeflatePipeline> pipeline(std::in_place, *this);
        m_pipeline = &*pipeline;
        if (progress)
            pipeline->countTaken(&progress->done);
        pipeline->start();
        int files = 0;
        std::size_t left = 0;
        // Members are written strictly in order. write() may turn a member into Left, so its kind
        // is read again after the call.
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            write(i);
            if (m_members.at(i).kind == Member::Left) {
                ++left;
                m_replaced.append(FromNarrow(m_members.sourcePath(m_members.at(i))));
                continue;
            }
            files += m_members.at(i).kind != Member::Folder;
            // What the pipeline deflated it has counted as it went.
            if (progress && m_members.at(i).kind != Member::Deflate)
                progress->done += m_members.at(i).size;
        }
        m_pipeline = nullptr;
        pipeline.reset();

        const std::uint64_t directoryAt = m_output.position();
        // The old central headers are copied in front of the new ones, so old entries keep their
        // offsets.
        m_output.copyFrom(existing, m_path, kept.start, keptRecords.end - kept.start);
        std::string headers;
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (m_members.at(i).kind == Member::Left)
                continue;
            appendCentral(headers, i);
            // The headers are flushed in chunks of about 64 KiB, so the buffer never holds the
            // whole directory.
            if (headers.size() >= 1 << 16) {
                m_output.write(headers);
                headers.clear();
            }
        }
        m_output.write(headers);
        headers.clear();
        // The total counts the kept records plus every written member, leaving out the Left ones.
        zipformat::AppendEndRecords(headers, keptRecords.count + m_members.size() - left,
                                    directoryAt, m_output.position() - directoryAt,
                                    m_output.position());
        m_output.write(headers);
        existing.close();
        // Freed before the archive takes its name: whoever waits for it reads it at once,
        // and a million members need not be held beside that reading.
        m_members.clear();
        GiveBackFreedMemory();
        m_output.commit();

        if (report) {
            report->filesWritten += files;
            leftOut.sort();
            report->leftOut += leftOut;
            report->replaced += m_replaced;
        }
    }

    // The files to deflate: the members planned for it, by their place in the archive.
    std::int64_t next(std::int64_t job) const override
    {
        // This scans forward from the job after the given one, skipping members that are not
        // deflated, and gives −1 when none is left.
        for (std::size_t i = std::size_t(job + 1); i < m_members.size(); ++i)
            if (m_members.at(i).kind == Member::Deflate)
                return std::int64_t(i);
        return -1;
    }
    QByteArray path(std::int64_t job) const override
    {
        return m_members.sourcePath(m_members.at(std::size_t(job)));
    }
    std::int64_t size(std::int64_t job) const override
    {
        return std::int64_t(m_members.at(std::size_t(job)).size);
    }
    DeflatePipeline::Listed listed(std::int64_t job) const override
    {
        // These are the device and inode recorded when the member was listed, handed to the
        // pipeline with each job.
        return {m_members.device(std::size_t(job)), m_members.at(std::size_t(job)).inode};
    }

private:
    std::optional<ExtractedFile> recordOf(const Member &m)
    {
        // The name is tried first under the folder as given, then under its clean absolute form
        // when that differs.
        const QString name = FromNarrow(QByteArray(m_members.name(m), m.nameLength));
        std::optional<ExtractedFile> found =
            m_extracted->lookup(FromNarrow(m_members.folder()) + '/' + name);
        if (!found && m_cleanFolder != FromNarrow(m_members.folder()))
            found = m_extracted->lookup(m_cleanFolder + '/' + name);
        return found;
    }

    void plan()
    {
        // Without an extraction record nothing is planned, and every file is deflated.
        if (!m_extracted || m_extracted->size() == 0)
            return;
        m_cleanFolder =
            QDir::cleanPath(QFileInfo(FromNarrow(m_members.folder())).absoluteFilePath());
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            Member &m = m_members.at(i);
            if (m.kind != Member::Deflate)
                continue;
            const std::optional<ExtractedFile> record = recordOf(m);
            if (!record)
                continue;
            // A negative result means the record cannot be used. Otherwise the result is the index
            // of the archive to copy from, and the recorded CRC, sizes and offset go into the
            // member.
            const int archive =
                m_copies.consider(*record, std::int64_t(m.size), m.modifiedNs, m.inode);
            if (archive < 0)
                continue;
            m.kind = Member::Copy;
            m.crc = record->crc;
            m.compressedSize = std::uint64_t(record->compressedSize);
            m.sourceOffset = std::uint64_t(record->dataOffset);
            m.sourceArchive = archive;
        }
    }

    // Files unpacked together often share their time: the last one is kept.
    std::uint32_t dosDateTime(std::int64_t modifiedNs)
    {
        const std::int64_t seconds = secondsOf(modifiedNs);
        // The DOS conversion runs only when the second differs from the previous call's.
        if (!m_dosKnown || seconds != m_dosSeconds) {
            m_dosSeconds = seconds;
            m_dos = zip::dosDateTime(seconds);
            m_dosKnown = true;
        }
        return m_dos;
    }

    zipformat::Header header(const Member &m)
    {
        zipformat::Header h;
        if (m.kind == Member::Folder) {
            // h.name points into m_name, so a folder's header stays valid only until the next
            // header() call.
            m_name = QByteArray(m_members.name(m), m.nameLength) + '/';
            h.name = m_name.constData();
            h.nameLength = std::uint16_t(m_name.size());
            h.externalAttributes = zipformat::ExternalAttributes(true, m.mode, false);
        } else {
            h.name = m_members.name(m);
            h.nameLength = m.nameLength;
            h.externalAttributes = zipformat::ExternalAttributes(false, m.mode, !m.ownerWritable);
        }
        h.flags = zipformat::NeedsUtf8Flag(h.name, h.nameLength) ? zipformat::FlagUtf8 : 0;
        h.method = m.kind == Member::Folder || m.kind == Member::Empty ? zipformat::MethodStored
                                                                       : zipformat::MethodDeflated;
        h.dosDateTime = dosDateTime(m.modifiedNs);
        const std::int64_t seconds = secondsOf(m.modifiedNs);
        // The Unix time is set only for seconds from 0 up to the largest signed 32-bit value.
        h.hasUnixTime = seconds >= 0 && seconds <= std::numeric_limits<std::int32_t>::max();
        h.unixTime = h.hasUnixTime ? std::uint32_t(seconds) : 0;
        h.crc = m.crc;
        h.compressedSize = m.compressedSize;
        h.size = m.size;
        h.zip64Sizes = m.zip64Local;
        h.localOffset = m.localOffset;
        return h;
    }

    // Writes member i's local header and data at the current output position, then records its
    // offset, CRC and sizes for the central header. A member whose copy or deflation reports a
    // replaced file is wound back and becomes Left.
    void write(std::size_t i)
    {
        Member &m = m_members.at(i);
        if (m.kind == Member::Left)
            return;
        const std::uint64_t start = m_output.position();
        const DeflatePipeline::Sink sink = [this](const unsigned char *data, std::size_t n) {
            m_output.write(data, n);
        };
        if (m.kind == Member::Copy) {
            // A copy's sizes are known in advance, so the local header carries them from the start
            // and zip64 is used only when a size needs it.
            m.zip64Local = m.size >= zipformat::Max32 || m.compressedSize >= zipformat::Max32;
            m.localOffset = start;
            writeLocal(m);
            if (m_copies.copy(m.sourceArchive, m.sourceOffset, m.compressedSize, sink))
                return;
            // The archive is not as recorded any more: the file is deflated instead.
            m_output.rewind(start);
        }
        m.localOffset = start;
        if (m.kind == Member::Folder || m.kind == Member::Empty) {
            m.crc = 0;
            m.compressedSize = 0;
            writeLocal(m);
            return;
        }
        // The local header is written with a CRC and sizes of 0; both are patched in place once
        // the data is written.
        m.crc = 0;
        m.compressedSize = 0;
        m.zip64Local = mayNeedZip64(m.size);
        const zipformat::LocalLayout layout = writeLocal(m);
        DeflatePipeline::Result result;
        if (m.kind == Member::Deflate) {
            result = m_pipeline->take(std::int64_t(i), sink);
        } else {
            // A copy that failed: the file as the extraction left it, which the planning
            // found at the path.
            const std::optional<ExtractedFile> record = recordOf(m);
            const DeflatePipeline::Listed listed{m_members.device(i),
                                                 record ? record->fileInode : 0};
            result = DeflatePipeline::deflateFile(m_members.sourcePath(m), std::int64_t(m.size),
                                                  listed, sink);
        }
        if (result.replaced) {
            m_output.rewind(start);
            m.kind = Member::Left;
            return;
        }
        m.crc = result.crc;
        m.compressedSize = result.compressedSize;
        // An entry whose header was sized for 32 bits cannot take a larger compressed size.
        if (!m.zip64Local && m.compressedSize >= zipformat::Max32)
            throw Failure(QStringLiteral("Cannot add \"%1\" to an archive: it grew too much "
                                         "when deflated.")
                              .arg(FromNarrow(m_members.sourcePath(m))));
        m_output.patch(start + layout.crcAt, zipformat::LocalCrc(m.crc));
        // The sizes are patched at the zip64 place or the plain one, whichever the header was
        // written with.
        m_output.patch(start + (m.zip64Local ? layout.zip64SizesAt : layout.sizesAt),
                       zipformat::LocalSizes(m.compressedSize, m.size, m.zip64Local));
    }

    zipformat::LocalLayout writeLocal(const Member &m)
    {
        // One buffer is reused for every local header.
        m_header.clear();
        const zipformat::LocalLayout layout = zipformat::AppendLocalHeader(m_header, header(m));
        m_output.write(m_header);
        return layout;
    }

    void appendCentral(std::string &out, std::size_t i)
    {
        zipformat::AppendCentralHeader(out, header(m_members.at(i)));
    }

    QString m_path;
    const ExtractionRecord *m_extracted;
    QString m_cleanFolder;
    MemberList m_members;
    CompressedCopies m_copies;
    ZipOutput m_output;
    DeflatePipeline *m_pipeline = nullptr;
    std::string m_header;
    QByteArray m_name;
    QStringList m_replaced;
    // This cache serves dosDateTime(): the last second converted and its DOS value, valid once
    // m_dosKnown is set.
    bool m_dosKnown = false;
    std::int64_t m_dosSeconds = 0;
    std::uint32_t m_dos = 0;
};

} // namespace

void WriteArchive(const QString &archivePath, FolderItems items, const ExtractionRecord *extracted,
                  PackReport *report, WriteProgress *progress)
{
    // Each call builds its own Writer, which is used once.
    Writer(archivePath, extracted).run(std::move(items), report, progress);
}
