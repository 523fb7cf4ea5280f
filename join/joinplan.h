#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// Which entries a join writes into the scratch folder. Every archive is unpacked in list
// order into one folder, so of the entries that share a file name only the last one written
// ends up in the joined archive. The plan writes that one only; the entries it would have
// replaced are read and checked (what is said about them stays the same, and they count as
// written) but make no file. The rules, all here:
//
// - An entry is only checked when a later entry of the same name is certain to be tried:
//   nothing in its archive's directory stops it before its data is read. Should that later
//   entry fail all the same (damaged data, a full disk), the checked copy before it is
//   written afterwards (the run restores what the record of extracted files still shows as
//   only checked), so the earlier file stays as it always did.
// - Names the file system may refuse (too long, names and characters Windows reserves) are
//   written as always: whether a write of them fails must be seen where it happens.
// - On a file system that takes names differing only in case for one file, a name spelt in
//   more than one way in the run is written as always, every spelling: which spelling the
//   folder keeps depends on the order of the writes. So is a name a folder already holds.
//
// Archives are numbered from 0 in list order; entries by their index in their directory.
enum class PlannedChoice : std::uint8_t { Write = 0, Check = 1 };

class JoinPlan
{
public:
    struct Rules
    {
        // The scratch folder's file system takes names that differ only in case for one.
        bool foldsCase = false;
        // True for a name the file system may not hold; such names are never only checked.
        std::function<bool(const std::string &fileName)> mayBeRefused;
        // Names already taken by folders in the scratch folder.
        std::vector<std::string> folders;
    };

    explicit JoinPlan(Rules rules);

    // The next archive in list order; its entries follow through addEntry. An archive whose
    // directory could not be read gets no entries: it is unpacked whole, as always.
    int addArchive();
    // An entry of the archive added last: its index, the file name it is written under
    // (empty: it writes no file) and whether it reaches its data (see UzpPlanArchive).
    void addEntry(std::uint64_t index, const std::string &fileName, bool reachesData);

    // Makes the choices; entries added after this are not planned.
    void decide();

    // The choice for every entry index of the archive (Write where nothing was added).
    const std::vector<PlannedChoice> &choices(int archive) const;
    // Entries that are only checked, over all archives.
    std::uint64_t checkedCount() const { return m_checked; }
    int archiveCount() const { return int(m_choices.size()); }

private:
    // Sixteen bytes an entry: a run may list millions. Kept in a deque, whose small blocks
    // come from the heap and are used again once freed; one large vector, doubling as it
    // grows, would leave the allocator handing out large blocks from the heap for the rest
    // of the run, and the packing's memory would grow by as much.
    struct Record
    {
        std::uint64_t group; // the name as the file system compares names
        std::uint32_t index;
        std::uint32_t archive : 30;
        std::uint32_t reachesData : 1;
        std::uint32_t writeAlways : 1;
    };
    static_assert(sizeof(Record) == 16, "a planned entry takes sixteen bytes");
    static constexpr std::size_t MaxArchives = std::size_t(1) << 30;
    // Where the file system folds case: the name as written, for each group.
    struct Spelling
    {
        std::uint64_t group;
        std::uint64_t spelling;
    };

    std::uint64_t groupKey(const std::string &fileName) const;

    Rules m_rules;
    std::vector<std::uint64_t> m_folderGroups;
    std::deque<Record> m_records;
    std::deque<Spelling> m_spellings;
    std::vector<std::vector<PlannedChoice>> m_choices;
    std::uint64_t m_checked = 0;
    bool m_decided = false;
};

// Names the file system may refuse in `folder`, as far as can be told without writing: too
// long for a name or a path, control characters, and on Windows its reserved characters,
// device names and a trailing dot or space.
bool NameMayBeRefused(const QString &folder, const std::string &fileName);

// Whether the file system of `folder` takes names that differ only in case for one, asked of
// an entry that is there (the scratch mark): true when another spelling of it is found.
bool FolderFoldsCase(const QString &folder, const QString &existingEntry);
