#pragma once

#include "appcore/extractionrecord.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct PackReport;

// A file of the archive WriteEntryArchive writes, taken straight from an entry of an input
// archive that was decoded and checked once already: what unpacking it into a folder would
// have made of the file, and where its data lies. A million of them are held at once, so
// the name lies in the list's shared block of names.
struct EntryMember
{
    std::uint64_t nameAt = 0; // in the list's names
    std::int64_t entryIndex = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0; // as unpacking would have stamped the file
    std::int64_t dataOffset = -1;
    std::int64_t compressedSize = -1;
    std::int32_t source = 0; // its archive, by its place in the writer's list of sources
    std::uint32_t crc = 0;
    std::uint16_t mode = 0; // permission bits as unpacking would have given them
    std::int16_t method = 0;
    std::uint16_t nameLength = 0;
    bool encrypted = false;
    bool soundData = false;
};
static_assert(sizeof(EntryMember) <= 64, "a million members stay within 64 MB");

// The members of one archive to write and their names (narrow, no folder part), kept in
// blocks that never move.
class EntryMembers
{
public:
    EntryMembers();
    ~EntryMembers();
    EntryMembers(EntryMembers &&) noexcept;
    EntryMembers &operator=(EntryMembers &&) noexcept;

    void reserve(std::size_t count) { m_members.reserve(count); }
    // Adds `member` with the name given. Throws Failure when the name is too long for an
    // archive.
    void add(EntryMember member, const char *name, std::size_t length);
    std::size_t size() const { return m_members.size(); }
    EntryMember &operator[](std::size_t i) { return m_members[i]; }
    const EntryMember &operator[](std::size_t i) const { return m_members[i]; }
    const char *name(const EntryMember &member) const;
    // Puts the members in the order of their names as a folder listing sorts them.
    void sortByName();

private:
    std::vector<EntryMember> m_members;
    std::vector<std::unique_ptr<char[]>> m_names;
    std::size_t m_namesUsed = 0; // in the last block
};

// Decodes chosen entries of one source archive once more, for the members that cannot be
// copied as they are.
class EntryDecoder
{
public:
    virtual ~EntryDecoder() = default;
    // `entryIndices` ascending. Each entry's decoded bytes go to `data`, piece after piece
    // (false abandons the entry); `done` is told each entry that passed every check. Returns
    // why the archive could not be read, or an empty text.
    virtual QString decode(int source, const std::vector<std::int64_t> &entryIndices,
                           const std::function<bool(std::int64_t entryIndex, const char *data,
                                                    std::size_t length)> &data,
                           const std::function<void(std::int64_t entryIndex)> &done) = 0;
};

// Writes the archive `destination` as packing a folder of the members' files would: the
// entries of `templateArchive` first, as they are, then the members in the order of their
// names as a folder listing sorts them, each with its time and permissions. A deflated
// member whose data is one whole stream is copied from its archive while that archive is
// still the file it was (`sources` tell what it was: path, size, times, device, inode);
// every other one is deflated from what `decoder` gives. The file at `destination` is
// replaced only when the new one is complete; a read-only file there, or one this user may
// not write, is refused as a copy over it would be. Throws Failure naming what failed: an
// archive that changed or no longer gives what its check gave is never written around.
// `progress`, when given, follows the bytes of the members from 0 to 1.
void WriteEntryArchive(const QString &templateArchive, const QString &destination,
                       const std::vector<ExtractedFile> &sources, EntryMembers members,
                       EntryDecoder &decoder, PackReport *report,
                       const std::function<void(double)> &progress = {});
