/*
 * Gives a Folder its items, its count of items and copies into an archive, for a folder on disk or
 * for a zip archive. For a folder on disk, listFolder walks the listing once and splits the
 * entries into files and folders or everything else; folderItems gathers the first kind into one
 * block of bytes, sorts them with NameBefore and records the others as left out. For an archive,
 * archiveItems walks the central directory records and keeps each distinct first part of an entry
 * name, with SeenNames dropping repeats. CopyHere hands the work to a CopyJob, and WaitForCopy
 * turns the job's failure text into a Failure.
 */
#include "zipwriter/folder.h"

#include "appcore/guard.h"
#include "appcore/scratchmark.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/narrow.h"
#include "zipformat/bytes.h"
#include "zipformat/records.h"
#include "zipwriter/archivemembers.h"
#include "zipwriter/copyjob.h"
#include "zipwriter/zipstream.h"

#include <QFile>
#include <QHashFunctions>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Lists the top-level items of the folder: `item` is told each file's and folder's name but
// the scratch folder's mark, `other` the name of everything else. Throws Failure.
void listFolder(const QString &path, const std::function<void(const char *name)> &item,
                const std::function<void(const char *name)> &other)
{
    const QByteArray narrow = ToNarrow(path);
    FolderListing listing;
    if (const SystemError error = listing.open(narrow, true))
        throw Failure(QStringLiteral("Cannot read the folder \"%1\": %2").arg(path, error.text()));
    // The loop ends when next() gives null; a listing error recorded by then still fails the call
    // below, so a cut-short listing is never returned as if it were complete.
    while (const char *name = listing.next()) {
        // The listing tells a file from a folder: a count of millions needs no look at each.
        FolderListing::Type type = listing.type();
        // Only an entry whose type the listing could not tell costs a status call; one that
        // vanished between listing and status (ENOENT) is skipped rather than failing the whole
        // folder.
        if (type == FolderListing::Type::Unknown) {
            FileStatus status;
            if (const int error = listing.status(name, status)) {
                if (error == ENOENT)
                    continue;
                throw Failure(QStringLiteral("Cannot read the folder \"%1\": %2")
                                  .arg(path, SystemErrorText(error)));
            }
            // Regular files and directories map to File and Folder; anything else becomes Other
            // and is only named through `other`.
            type = status.regular     ? FolderListing::Type::File
                   : status.directory ? FolderListing::Type::Folder
                                      : FolderListing::Type::Other;
        }
        if (type != FolderListing::Type::File && type != FolderListing::Type::Folder) {
            other(name);
            continue;
        }
        // Only a folder of that name is skipped; a file that happens to carry the same name is
        // still an item.
        if (type == FolderListing::Type::Folder && ScratchMarkName == FromNarrow(name))
            continue; // the mark of a scratch folder is Tolmarin's, not the user's
        item(name);
    }
    if (listing.error())
        throw Failure(
            QStringLiteral("Cannot read the folder \"%1\": %2").arg(path, listing.error().text()));
}

FolderItems folderItems(const QString &path)
{
    // Names are kept end to end with a start and length for each, so sorting moves only the pairs.
    // For example, "b" then "a" give names "ba" and spans (0,1),(1,1); sorting gives (1,1),(0,1),
    // so "a" is appended before "b".
    QByteArray names;
    std::vector<std::pair<qsizetype, qsizetype>> spans; // start and length in `names`
    FolderItems items(path, FolderItems::Names::Narrow);
    listFolder(
        path,
        [&](const char *name) {
            const qsizetype length = qsizetype(std::strlen(name));
            spans.emplace_back(names.size(), length);
            names.append(name, length);
        },
        [&](const char *name) { items.leaveOut(path + '/' + FromNarrow(name)); });
    std::sort(spans.begin(), spans.end(), [&](const auto &a, const auto &b) {
        return NameBefore(names.constData() + a.first, size_t(a.second),
                          names.constData() + b.first, size_t(b.second));
    });
    for (const auto &[start, length] : spans)
        items.append(names.constData() + start, size_t(length));
    return items;
}

// Names seen, by their place in `items`: open addressing over a table twice their number.
class SeenNames
{
public:
    // Each slot holds an item's index plus one, so 0 marks an empty slot. Names are compared
    // against those already in `items`, so every insert that returns true must be followed by
    // appending that name to `items`, which gives it index Count(), as stored.
    explicit SeenNames(const FolderItems &items) : m_items(items) {}

    bool insert(const char *name, std::size_t length)
    {
        // Keeps the table at most half full, which guarantees the probe loop finds an empty slot.
        // The first insert grows an empty table to 64 slots; with 32 names held, the 33rd needs
        // (32+1)*2 = 66 > 64 and doubles it to 128.
        if ((m_count + 1) * 2 > m_slots.size())
            grow();
        const size_t mask = m_slots.size() - 1;
        // Linear probing over a power-of-two table, so the mask wraps the probe; a slot whose
        // stored name matches in length and bytes ends the probe as a repeat.
        for (size_t at = hash(name, length) & mask;; at = (at + 1) & mask) {
            if (m_slots[at] == 0) {
                m_slots[at] = std::uint32_t(m_items.Count() + 1);
                ++m_count;
                return true;
            }
            const QByteArray seen = m_items.rawName(int(m_slots[at] - 1));
            if (size_t(seen.size()) == length && std::memcmp(seen.constData(), name, length) == 0)
                return false;
        }
    }

private:
    static size_t hash(const char *name, std::size_t length)
    {
        return qHash(QByteArrayView(name, qsizetype(length)));
    }

    void grow()
    {
        // Rehashes each stored index by fetching its name from `items` again, since the slots keep
        // no hash.
        std::vector<std::uint32_t> old = std::move(m_slots);
        m_slots.assign(std::max<size_t>(64, old.size() * 2), 0);
        const size_t mask = m_slots.size() - 1;
        for (const std::uint32_t slot : old) {
            if (slot == 0)
                continue;
            const QByteArray name = m_items.rawName(int(slot - 1));
            size_t at = hash(name.constData(), size_t(name.size())) & mask;
            while (m_slots[at] != 0)
                at = (at + 1) & mask;
            m_slots[at] = slot;
        }
    }

    // A reference: the FolderItems must outlive this table and keep every name it was given.
    const FolderItems &m_items;
    std::vector<std::uint32_t> m_slots;
    size_t m_count = 0;
};

// Read from the central directory in pieces, so that an archive of a million entries costs
// no more than the distinct names at its top.
FolderItems archiveItems(const QString &path)
{
    ReadOnlyFile file;
    if (const int error = file.open(ToNarrow(path)))
        throw Failure(QStringLiteral("Cannot read \"%1\": %2").arg(path, SystemErrorText(error)));
    // Throws when the file does not end as a zip archive.
    const zipformat::Directory directory = zip::readDirectory(file, path);
    FolderItems items(QString(), FolderItems::Names::Utf8);
    SeenNames seen(items);
    // Takes each name up to its first '/': "docs/a.txt" and "docs/b.txt" both give "docs", kept
    // once, while "/x" gives an empty part and is skipped. Items follow their first appearance in
    // the directory, not name order.
    zip::walkRecords(file, directory, path, [&](const unsigned char *record) {
        const std::size_t nameLength =
            zipformat::Le16(record + zipformat::centralfield::NameLength);
        const char *name = reinterpret_cast<const char *>(record + zipformat::CentralHeaderSize);
        const char *slash = static_cast<const char *>(std::memchr(name, '/', nameLength));
        const std::size_t length = slash ? std::size_t(slash - name) : nameLength;
        if (length > 0 && seen.insert(name, length))
            items.append(name, length);
    });
    return items;
}

} // namespace

// Every call reads the folder or archive again; nothing is cached in the Folder.
FolderItems Folder::Items() const
{
    return m_kind == Kind::Disk ? folderItems(m_path) : archiveItems(m_path);
}

// For an archive the full list must still be built, because repeated first parts can only be
// counted once after dropping them. On disk, the same filter as Items() applies, so the scratch
// mark and entries that are neither file nor folder are not counted.
int Folder::ItemCount() const
{
    if (m_kind == Kind::Archive)
        return archiveItems(m_path).Count();
    // A folder's names need not be kept to be counted: a million of them take tens of MB.
    int count = 0;
    listFolder(
        m_path, [&](const char *) { ++count; }, [](const char *) {});
    return count;
}

std::unique_ptr<CopyJob> Folder::CopyHere(FolderItems items,
                                          const ExtractionRecord *extracted,
                                          PackReport *report) const
{
    // A folder on disk cannot be copied into, whatever the items are.
    if (m_kind != Kind::Archive)
        throw Failure(QStringLiteral("Cannot copy into \"%1\": only a zip archive can be "
                                     "copied into.")
                          .arg(m_path));
    return std::make_unique<CopyJob>(m_path, std::move(items), extracted, report);
}

void WaitForCopy(CopyJob &job)
{
    // An empty text means the copy succeeded.
    const QString failure = job.wait();
    if (!failure.isEmpty())
        throw Failure(failure);
}
