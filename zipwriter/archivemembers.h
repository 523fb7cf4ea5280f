#pragma once

#include "appcore/extractionrecord.h"
#include "platform/fileio.h"
#include "zipwriter/folderitems.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

struct PackReport;
struct WriteProgress;

// One entry of the archive being written: what its central directory record needs and what
// writing it needs to know of its file, in 72 bytes. Names are kept apart: those of the
// items in the block the listing of the folder made, the others in one arena.
struct Member
{
    // Left: a file that was not the listed one when it was opened, kept out of the archive.
    enum Kind : std::uint8_t { Folder, Empty, Deflate, Copy, Left };

    std::uint64_t nameAt = 0;
    std::uint64_t localOffset = 0; // of its local header, once written
    // For a Copy: where its compressed data lies in the archive it is copied from.
    std::uint64_t sourceOffset = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::uint64_t inode = 0; // of its file as listed
    std::uint32_t crc = 0;
    // For a Copy: the number CompressedCopies gave the archive it is copied from.
    std::int32_t sourceArchive = -1;
    std::uint16_t mode = 0; // permission bits
    std::uint16_t nameLength = 0;
    Kind kind = Folder;
    bool ownerWritable = false;
    bool zip64Local = false; // its local header gives the sizes in a zip64 field
};
static_assert(sizeof(Member) <= 72, "a million entries stay within 72 MB");

// The entries for the top-level items of a folder: each file, each folder (empty or not) and,
// depth first, everything inside the folders, hidden files included, each folder's items in
// name order. Links are never followed: a link, pipe, socket or device is left out.
class MemberList
{
public:
    MemberList();
    ~MemberList();
    MemberList(const MemberList &) = delete;
    MemberList &operator=(const MemberList &) = delete;

    // Walks the items; the full paths of what is left out go to `leftOut`. Throws Failure
    // when a folder cannot be read.
    void collect(const FolderItems &items, QStringList &leftOut);
    // Forgets every entry, and gives back the memory they took.
    void clear();

    std::size_t size() const { return m_order.size(); }
    // The i-th entry in the order the archive holds them.
    Member &at(std::size_t i) { return member(m_order[i]); }
    const Member &at(std::size_t i) const { return const_cast<MemberList *>(this)->at(i); }
    // The device of the i-th entry's file as listed.
    std::uint64_t device(std::size_t i) const;
    // Its name in the archive, without the "/" that ends a folder's.
    const char *name(const Member &m) const;
    // The path of its file or folder on disk (narrow).
    QByteArray sourcePath(const Member &m) const;
    QByteArray folder() const { return m_folder; }

private:
    Member &member(std::uint32_t index);
    // `nameAt` as Member keeps it, the name itself at `name`.
    std::uint32_t add(std::uint64_t nameAt, const char *name, std::size_t length,
                      const FileStatus &status);
    std::uint64_t store(const QByteArray &name);
    // Throws Failure for a name too long for an archive.
    void checkName(const char *name, std::size_t length) const;
    void descend(std::uint32_t folder, QStringList &leftOut);
    std::uint64_t deviceOfIndex(std::uint32_t index) const;

    QByteArray m_folder;
    std::vector<std::unique_ptr<Member[]>> m_blocks;
    std::uint32_t m_count = 0;
    QByteArray m_itemNames; // the items' names, as the listing of the folder keeps them
    std::vector<std::unique_ptr<char[]>> m_names;
    std::size_t m_namesUsed = 0; // in the last block
    std::vector<std::uint32_t> m_order;
    // Devices are kept for the few entries not on the folder's own device only.
    std::uint64_t m_device = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> m_otherDevices;
};

// Writes the archive at `archivePath` anew: the entries it holds, as they are, then the
// members of the items, then the central directory. Files are deflated, empty files and
// folders stored, names in UTF-8, Unix modes and modification times kept. A file that
// `extracted` records as an extraction of an entry, both unchanged since, gets that entry's
// deflated data as it is. The file at `archivePath` is replaced only when the new one is
// complete. Throws Failure.
// `progress`, when given, follows the bytes of the files written.
void WriteArchive(const QString &archivePath, FolderItems items, const ExtractionRecord *extracted,
                  PackReport *report, WriteProgress *progress = nullptr);
