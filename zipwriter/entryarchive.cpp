/*
 * Adds members to a copy of an existing zip archive and writes it to a destination. The template's
 * member data and central records are copied byte for byte, and the new members, sorted by name,
 * go between the two. Each new member is written one of four ways: empty, with its compressed
 * bytes copied from a source archive, with its stored bytes read from a source archive and
 * deflated, or decoded again through the EntryDecoder and deflated with DeflatePipeline::Stream. A
 * deflated member's local header is written with zero CRC and sizes, then patched once its data is
 * through. The central headers, built after all data is written, read the CRC and sizes stored
 * back into the members. Member names are packed into 1 MiB blocks and addressed by a single
 * offset.
 */
#include "zipwriter/entryarchive.h"

#include "appcore/guard.h"
#include "platform/fileio.h"
#include "platform/narrow.h"
#include "zipformat/extrafields.h"
#include "zipformat/names.h"
#include "zipformat/records.h"
#include "zipwriter/compress.h"
#include "zipwriter/compressedcopies.h"
#include "zipwriter/deflatepipeline.h"
#include "zipwriter/folderitems.h"
#include "zipwriter/zipstream.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// As the folder writer decides them (archivemembers.cpp), so that both give the same bytes.
bool mayNeedZip64(std::uint64_t size)
{
    // The Zip64 choice for a local header is made before the data is deflated, so the size is
    // padded with size/4096 + 1024 bytes of possible growth; e.g. a size of 8192 is compared as
    // 8192 + 2 + 1024 = 9218. A member judged small here that still grows to Max32 is refused in
    // finishDeflated.
    return size + (size >> 12) + 1024 >= zipformat::Max32;
}

std::int64_t secondsOf(std::int64_t ns)
{
    // Rounds down to whole seconds, also before 1970: 1500000000 ns gives 1, while -1 ns gives
    // -((1 + 999999999) / 1000000000) = -1 rather than the 0 plain division would give.
    return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

// How a member's data goes in: none, its compressed bytes copied, its stored bytes read from
// the archive and deflated, or its data decoded again and deflated.
enum class Way : std::uint8_t { Empty, Copy, Stored, Deflate };

// Where a member went. Once it is written (`written`), the member's CRC and compressed size
// are those of the data in the new archive.
struct Placed
{
    // Where the member's local header starts in the output, set when its writing begins.
    std::uint64_t localOffset = 0;
    std::int32_t copyFrom = -1; // the CompressedCopies number of its archive
    // Set by plan(); Deflate stays for members with data for which neither a copy nor a stored
    // read is found.
    Way way = Way::Deflate;
    // Fixed when the local header is written, since the sizes patched in later must fit the fields
    // chosen then.
    bool zip64Local = false;
    bool written = false;
};
// The fields take 15 bytes; one Placed is kept per member for the whole run.
static_assert(sizeof(Placed) <= 16, "a million members place in 16 MB");

// Names never straddle two blocks, since add() opens a new block when a name would not fit, and a
// name is at most 65534 bytes.
constexpr std::size_t NameBlock = 1 << 20;

// The refusals of a copy over `destination` (CopyFileOver), told before anything is written:
// a read-only file was made so on purpose, and another user's is not ours to replace. The
// permission bits of the file replaced, which the new one keeps; none when nothing is there.
std::optional<std::uint32_t> CheckReplaceable(const QString &destination)
{
    const QByteArray target = QFile::encodeName(destination);
#ifndef _WIN32
    struct stat earlier = {};
    // lstat looks at the path itself, so a link, a missing file or anything but a regular file
    // passes without refusal and gives no mode to keep.
    if (::lstat(target.constData(), &earlier) != 0 || !S_ISREG(earlier.st_mode))
        return std::nullopt;
    // Only the owner's write bit is tested here; group and other bits do not count.
    if (!(earlier.st_mode & S_IWUSR))
        throw Failure(QStringLiteral("Cannot write \"%1\": the file is read-only, and was left "
                                     "as it is.")
                          .arg(destination));
    // Asks with the effective user and group whether writing is allowed, which refuses a file of
    // another user even when its owner may write it.
    if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
        throw Failure(QStringLiteral("Cannot write \"%1\": %2; the file was left as it is.")
                          .arg(destination, SystemErrorText(errno)));
    // The permission bits, setuid, setgid and sticky included, for run() to put on the new file
    // before commit().
    return std::uint32_t(earlier.st_mode & 07777);
#else
    FileStatus earlier;
    if (!StatLink(target, earlier) || !earlier.regular)
        return std::nullopt;
    if (!earlier.ownerWritable)
        throw Failure(QStringLiteral("Cannot write \"%1\": the file is read-only, and was left "
                                     "as it is.")
                          .arg(destination));
    // On Windows only the read-only refusal applies, and no mode is handed on.
    return std::nullopt;
#endif
}

} // namespace

EntryMembers::EntryMembers() = default;
EntryMembers::~EntryMembers() = default;
EntryMembers::EntryMembers(EntryMembers &&) noexcept = default;
EntryMembers &EntryMembers::operator=(EntryMembers &&) noexcept = default;

void EntryMembers::add(EntryMember member, const char *name, std::size_t length)
{
    // Names of 65535 bytes or more are refused before anything is stored, so the 16-bit nameLength
    // never wraps.
    if (length > 0xFFFF - 1)
        throw Failure(QStringLiteral("Cannot add \"%1\" to an archive: its name is too long.")
                          .arg(FromNarrow(QByteArray(name, qsizetype(length)))));
    // A new block is opened for the first name and whenever a name would run past the end of the
    // current block, leaving that block's rest unused; e.g. with 1048000 bytes used, a 1000-byte
    // name goes to offset 0 of a new block.
    if (m_names.empty() || m_namesUsed + length > NameBlock) {
        m_names.push_back(std::make_unique<char[]>(NameBlock));
        m_namesUsed = 0;
    }
    std::memcpy(m_names.back().get() + m_namesUsed, name, length);
    // One offset carries both the block and the place in it: offset 10 of block 2 gives 2 *
    // 1048576 + 10 = 2097162.
    member.nameAt = (m_names.size() - 1) * NameBlock + m_namesUsed;
    member.nameLength = std::uint16_t(length);
    m_namesUsed += length;
    m_members.push_back(member);
}

const char *EntryMembers::name(const EntryMember &member) const
{
    // Names are not terminated; callers read nameLength bytes from here.
    return m_names[member.nameAt / NameBlock].get() + member.nameAt % NameBlock;
}

void EntryMembers::sortByName()
{
    // Only the member records move; each keeps the offset of its name, so the name blocks stay as
    // they are.
    std::sort(m_members.begin(), m_members.end(),
              [this](const EntryMember &a, const EntryMember &b) {
                  return NameBefore(name(a), a.nameLength, name(b), b.nameLength);
              });
}

namespace {

// Writes one archive. run() plans each member's way, then writes the members in sorted order
// through write(), which may take several at once. The sources, members and decoder are held by
// reference and must outlive it, and m_placed runs parallel to m_members.
class EntryWriter
{
public:
    EntryWriter(const QString &destination, const std::vector<ExtractedFile> &sources,
                EntryMembers &members, EntryDecoder &decoder)
        : m_destination(destination), m_sources(sources), m_members(members), m_decoder(decoder),
          m_placed(members.size()), m_output(destination)
    {}

    void run(const QString &templateArchive, std::optional<std::uint32_t> keepMode,
             PackReport *report, const std::function<void(double)> &progress)
    {
        // The template stays open until both of run()'s copies out of it are done.
        ReadOnlyFile kept;
        if (const int error = kept.open(ToNarrow(templateArchive)))
            throw Failure(QStringLiteral("Cannot read \"%1\": %2")
                              .arg(templateArchive, SystemErrorText(error)));
        const zipformat::Directory directory = zip::readDirectory(kept, templateArchive);
        // Kept members are copied at the offsets their records already give, which holds only when
        // the archive starts at byte 0 of its file.
        if (directory.prefix != 0)
            throw Failure(QStringLiteral("Cannot write into \"%1\": it holds data before "
                                         "the archive.")
                              .arg(templateArchive));
        // The walk yields where the central records end and how many there are; the records
        // themselves are copied unread, so the per-record callback does nothing.
        const zip::Records keptRecords =
            zip::walkRecords(kept, directory, templateArchive, [](const unsigned char *) {});

        plan();
        // The progress total counts only the plain sizes of new members.
        for (std::size_t i = 0; i < m_members.size(); ++i)
            m_total += std::uint64_t(m_members[i].size);
        m_progress = progress;

        // Everything before the central directory, i.e. the template's member data, goes out
        // unchanged, and the new members follow it.
        m_output.copyFrom(kept, templateArchive, 0, directory.start);
        for (std::size_t i = 0; i < m_members.size();)
            i = write(i);

        const std::uint64_t directoryAt = m_output.position();
        // The kept central records come first, unchanged, then the new members' headers in the
        // order their data was written.
        m_output.copyFrom(kept, templateArchive, directory.start,
                          keptRecords.end - directory.start);
        std::string headers;
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            zipformat::AppendCentralHeader(headers, header(i));
            // Headers are flushed once 64 KiB have gathered, so memory does not grow with the
            // number of members.
            if (headers.size() >= 1 << 16) {
                m_output.write(headers);
                headers.clear();
            }
        }
        m_output.write(headers);
        headers.clear();
        // The count covers kept and new entries; the directory's length is measured up to the
        // position where the end records start.
        zipformat::AppendEndRecords(headers, keptRecords.count + m_members.size(), directoryAt,
                                    m_output.position() - directoryAt, m_output.position());
        m_output.write(headers);
        kept.close();
        // The replaced file's permission bits are set before commit().
        if (keepMode)
            m_output.setPermissions(*keepMode);
        m_output.commit();
        if (report)
            report->filesWritten += int(m_members.size());
    }

private:
    // Which members are copied as they are: deflated, one whole stream, from an archive that
    // is still the file that was checked.
    void plan()
    {
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            const EntryMember &m = m_members[i];
            Placed &p = m_placed[i];
            // Empty members get no data and need no source.
            if (m.size == 0) {
                p.way = Way::Empty;
                continue;
            }
            // A copy of the source's record with this member's entry put in, for CompressedCopies
            // to judge; its inode is zeroed.
            ExtractedFile record = m_sources[std::size_t(m.source)];
            record.entryIndex = m.entryIndex;
            record.fileSize = m.size;
            record.fileMTimeNs = m.modifiedNs;
            record.fileInode = 0;
            record.crc = m.crc;
            record.method = m.method;
            record.encrypted = m.encrypted;
            record.dataOffset = m.dataOffset;
            record.compressedSize = m.compressedSize;
            record.soundData = m.soundData;
            // A negative number means the compressed bytes cannot be taken over as they are.
            p.copyFrom = m_copies.consider(record, m.size, m.modifiedNs, 0);
            p.way = p.copyFrom >= 0 ? Way::Copy : Way::Deflate;
            // Stored data is the file's bytes: read as they lie, their CRC checked again.
            if (p.way == Way::Deflate && m.method == zipformat::MethodStored && !m.encrypted &&
                m.soundData && m.compressedSize == m.size) {
                // A negative number from source() leaves the member to be decoded and deflated.
                p.copyFrom = m_copies.source(record);
                p.way = p.copyFrom >= 0 ? Way::Stored : Way::Deflate;
            }
        }
    }

    zipformat::Header header(std::size_t i) const
    {
        const EntryMember &m = m_members[i];
        const Placed &p = m_placed[i];
        zipformat::Header h;
        h.name = m_members.name(m);
        h.nameLength = m.nameLength;
        h.externalAttributes =
            zipformat::ExternalAttributes(false, std::uint16_t(m.mode), !(m.mode & 0200));
        h.flags = zipformat::NeedsUtf8Flag(h.name, h.nameLength) ? zipformat::FlagUtf8 : 0;
        h.method = p.way == Way::Empty ? zipformat::MethodStored : zipformat::MethodDeflated;
        const std::int64_t seconds = secondsOf(m.modifiedNs);
        h.dosDateTime = zip::dosDateTime(seconds);
        // The Unix time field holds only 0 to 2^31-1 seconds; outside that range only the DOS time
        // is written.
        h.hasUnixTime = seconds >= 0 && seconds <= std::numeric_limits<std::int32_t>::max();
        h.unixTime = h.hasUnixTime ? std::uint32_t(seconds) : 0;
        // A copy's are known from the start; a deflated member's once it is written.
        const bool known = p.way == Way::Copy || (p.way != Way::Empty && p.written);
        h.crc = known ? m.crc : 0;
        h.compressedSize = known ? std::uint64_t(m.compressedSize) : 0;
        h.size = std::uint64_t(m.size);
        h.zip64Sizes = p.zip64Local;
        h.localOffset = p.localOffset;
        return h;
    }

    // The local header of a deflated member, written with `layout`, gets its CRC and sizes.
    void finishDeflated(std::size_t i, const zipformat::LocalLayout &layout,
                        const DeflatePipeline::Result &result)
    {
        Placed &p = m_placed[i];
        EntryMember &m = m_members[i];
        // A 32-bit local size field cannot hold a compressed size of Max32 or more, so a member
        // guessed small by mayNeedZip64 that grew that far is refused.
        if (!p.zip64Local && result.compressedSize >= zipformat::Max32)
            changed(i, QStringLiteral("it grew too much when deflated"));
        // Storing the new CRC and size in the member hands them to header() for the central
        // directory.
        m.crc = result.crc;
        m.compressedSize = std::int64_t(result.compressedSize);
        p.written = true;
        // Patches the header written at p.localOffset; layout gives the offsets of its fields
        // within it.
        m_output.patch(p.localOffset + layout.crcAt, zipformat::LocalCrc(m.crc));
        m_output.patch(
            p.localOffset + (p.zip64Local ? layout.zip64SizesAt : layout.sizesAt),
            zipformat::LocalSizes(result.compressedSize, std::uint64_t(m.size), p.zip64Local));
        told(std::uint64_t(m_members[i].size));
    }

    zipformat::LocalLayout writeLocal(std::size_t i)
    {
        // The header is built in the reused m_header and written at once; the returned layout says
        // where its CRC and size fields lie, for finishDeflated.
        m_header.clear();
        const zipformat::LocalLayout layout = zipformat::AppendLocalHeader(m_header, header(i));
        m_output.write(m_header);
        return layout;
    }

    [[noreturn]] void changed(std::size_t i, const QString &why) const
    {
        const EntryMember &m = m_members[i];
        // Names the member and its source archive; never returns.
        throw Failure(QStringLiteral("Cannot add \"%1\" of \"%2\" to an archive: %3")
                          .arg(FromNarrow(QByteArray(m_members.name(m), m.nameLength)),
                               m_sources[std::size_t(m.source)].archive, why));
    }

    void told(std::uint64_t bytes)
    {
        m_done += bytes;
        // Progress is the new members' plain bytes done over their total; a total of 0 reports
        // nothing.
        if (m_progress && m_total > 0)
            m_progress(double(m_done) / double(m_total));
    }

    // Writes member i, or the run of members from i on that one call of the decoder gives;
    // the member after them.
    std::size_t write(std::size_t i)
    {
        const EntryMember &m = m_members[i];
        Placed &p = m_placed[i];
        // Set here for the first member; the decoded path sets it again when that member's data
        // begins.
        p.localOffset = m_output.position();
        if (p.way == Way::Empty) {
            writeLocal(i);
            return i + 1;
        }
        if (p.way == Way::Copy) {
            const std::uint64_t compressedSize = std::uint64_t(m.compressedSize);
            // A copy's sizes are known, so Zip64 is chosen exactly rather than with mayNeedZip64's
            // margin.
            p.zip64Local =
                std::uint64_t(m.size) >= zipformat::Max32 || compressedSize >= zipformat::Max32;
            writeLocal(i);
            const CompressedCopies::Sink sink = [this](const unsigned char *data, std::size_t n) {
                m_output.write(data, n);
            };
            if (!m_copies.copy(p.copyFrom, std::uint64_t(m.dataOffset), compressedSize, sink))
                changed(i, QStringLiteral("the archive changed since its entries were checked"));
            told(std::uint64_t(m.size));
            return i + 1;
        }
        if (p.way == Way::Stored) {
            // The stored bytes are deflated afresh, so Zip64 has to be guessed from the plain
            // size.
            p.zip64Local = mayNeedZip64(std::uint64_t(m.size));
            const zipformat::LocalLayout layout = writeLocal(i);
            m_stream.begin(m.size, [this](const unsigned char *out, std::size_t n) {
                m_output.write(out, n);
            });
            bool longer = false;
            const CompressedCopies::Sink sink = [&](const unsigned char *data, std::size_t n) {
                // The copy sink cannot stop the copy, so an overrun is remembered; once longer is
                // true, put() is not called again.
                longer = longer || !m_stream.put(data, n);
            };
            DeflatePipeline::Result result;
            // The member fails on a failed copy, on extra bytes, on fewer bytes (finish() false),
            // or on a CRC other than the recorded one. m.crc still holds the recorded CRC here,
            // since finishDeflated updates it only afterwards.
            if (!m_copies.copy(p.copyFrom, std::uint64_t(m.dataOffset), std::uint64_t(m.size),
                               sink) ||
                longer || !m_stream.finish(result) || result.crc != m.crc)
                changed(i, QStringLiteral("the archive changed since its entries were checked"));
            finishDeflated(i, layout, result);
            return i + 1;
        }
        // Members deflated from their decoded data: as many in a row as one reading of their
        // archive gives in directory order.
        std::size_t end = i + 1;
        // One decode pass gives entries in increasing index order, so the run ends at another
        // source, another way, or an index not above the last; e.g. sorted indices 3, 7, 5 give a
        // run of 3 and 7, and 5 starts the next call.
        while (end < m_members.size() && m_placed[end].way == Way::Deflate &&
               m_members[end].source == m.source &&
               m_members[end].entryIndex > m_members[end - 1].entryIndex)
            ++end;
        std::vector<std::int64_t> indices;
        for (std::size_t k = i; k < end; ++k)
            indices.push_back(m_members[k].entryIndex);

        // current is the member the decoder should be on; started says whether its local header
        // and stream are open.
        std::size_t current = i;
        bool started = false;
        QString problem;
        zipformat::LocalLayout layout;
        const auto fail = [&](const QString &why) {
            // Only the first problem is kept; the false is what data hands back to the decoder.
            if (problem.isEmpty())
                problem = why;
            return false;
        };
        const auto data = [&](std::int64_t entryIndex, const char *bytes, std::size_t length) {
            // Once a problem is set, every further piece is refused.
            if (!problem.isEmpty())
                return false;
            // Failures, including those thrown by the output or the stream, become a problem
            // instead of leaving through the decoder, and are raised after decode() returns.
            try {
                // Entries must come exactly in the order of indices; any other entry, or one after
                // the run, fails.
                if (current >= end || m_members[current].entryIndex != entryIndex)
                    return fail(QStringLiteral("it did not pass its check again"));
                // The local header is written only when the member's first data arrives, so its
                // offset is taken then.
                if (!started) {
                    Placed &q = m_placed[current];
                    q.localOffset = m_output.position();
                    q.zip64Local = mayNeedZip64(std::uint64_t(m_members[current].size));
                    layout = writeLocal(current);
                    m_stream.begin(m_members[current].size,
                                   [this](const unsigned char *out, std::size_t n) {
                                       m_output.write(out, n);
                                   });
                    started = true;
                }
                if (!m_stream.put(reinterpret_cast<const unsigned char *>(bytes), length))
                    return fail(QStringLiteral("it is longer than when it was checked"));
                return true;
            } catch (const Failure &failure) {
                return fail(failure.description());
            } catch (...) {
                return fail(QStringLiteral("an unexpected failure"));
            }
        };
        const auto done = [&](std::int64_t entryIndex) {
            if (!problem.isEmpty())
                return;
            try {
                // A done without data fails as well; every member here has data, since empty ones
                // are Way::Empty.
                if (current >= end || m_members[current].entryIndex != entryIndex || !started) {
                    fail(QStringLiteral("it did not pass its check again"));
                    return;
                }
                DeflatePipeline::Result result;
                const EntryMember &member = m_members[current];
                // finish() false means fewer bytes came than the checked size; the CRC is compared
                // only for unencrypted members.
                if (!m_stream.finish(result) || (!member.encrypted && result.crc != member.crc)) {
                    fail(QStringLiteral("it is not what it was when it was checked"));
                    return;
                }
                finishDeflated(current, layout, result);
                // The stream is begun again when the next member's data arrives.
                started = false;
                ++current;
            } catch (const Failure &failure) {
                fail(failure.description());
            } catch (...) {
                fail(QStringLiteral("an unexpected failure"));
            }
        };
        // Its returned text is used only when the run ends short and no callback set a problem.
        const QString unreadable = m_decoder.decode(m.source, indices, data, done);
        // If the decoder stops before every member is done, the run fails even without a message.
        if (problem.isEmpty() && current < end)
            problem = unreadable.isEmpty() ? QStringLiteral("it did not pass its check again")
                                           : unreadable;
        if (!problem.isEmpty())
            changed(std::min(current, end - 1), problem);
        return end;
    }

    QString m_destination;
    const std::vector<ExtractedFile> &m_sources;
    EntryMembers &m_members;
    EntryDecoder &m_decoder;
    // One Placed per member, at the same index as in m_members.
    std::vector<Placed> m_placed;
    CompressedCopies m_copies;
    ZipOutput m_output;
    // One Stream serves every member, keeping its buffers between them, and is begun anew for
    // each.
    DeflatePipeline::Stream m_stream;
    std::string m_header;
    std::function<void(double)> m_progress;
    // The sum of the new members' plain sizes, and how many of those bytes are done.
    std::uint64_t m_total = 0;
    std::uint64_t m_done = 0;
};

} // namespace

void WriteEntryArchive(const QString &templateArchive, const QString &destination,
                       const std::vector<ExtractedFile> &sources, EntryMembers members,
                       EntryDecoder &decoder, PackReport *report,
                       const std::function<void(double)> &progress)
{
    // Refusals come before the members are sorted or anything is written; the mode found is passed
    // on to run().
    const std::optional<std::uint32_t> keepMode = CheckReplaceable(destination);
    // Name order is also the order of the new members' data and central headers.
    members.sortByName();
    // The writer holds a reference to this sorted local copy, which lives until run() returns.
    EntryWriter(destination, sources, members, decoder)
        .run(templateArchive, keepMode, report, progress);
}
