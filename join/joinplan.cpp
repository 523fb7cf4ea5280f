/*
 * Plans which entries of archives joined in order are written and which are checked. addArchive
 * starts an archive and addEntry files its entries under a key hashed from the name; decide, run
 * once, sorts each name's entries into write order and marks those before the last one reaching
 * data as Check, unless the name may be refused, matches a folder, or is spelt more than one way.
 * choices then gives one archive's plan.
 */
#include "join/joinplan.h"

#include <QFileInfo>

#include <algorithm>

namespace {
// FNV-1a with a final mix: names go in as 64 bits. Two names that collide can only make a
// plan check an entry that nothing replaces, and the run writes such an entry afterwards.
std::uint64_t hashOf(const char *data, std::size_t length, std::uint64_t seed)
{
    // The seed is mixed into the start, and three shift-multiply rounds spread every input bit
    // over the result.
    std::uint64_t h = 1469598103934665603ull ^ seed;
    for (std::size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

std::uint64_t hashOf(const std::string &text, std::uint64_t seed)
{
    return hashOf(text.data(), text.size(), seed);
}

// Group keys use this seed and spellings use seed 0, so one name gives different values in the two
// roles.
const std::uint64_t GroupSeed = 0x9e3779b97f4a7c15ull;
} // namespace

JoinPlan::JoinPlan(Rules rules) : m_rules(std::move(rules))
{
    // Folder names get the same group keys, sorted so addEntry can binary-search them.
    for (const std::string &folder : m_rules.folders)
        m_folderGroups.push_back(groupKey(folder));
    std::sort(m_folderGroups.begin(), m_folderGroups.end());
}

std::uint64_t JoinPlan::groupKey(const std::string &fileName) const
{
    if (!m_rules.foldsCase)
        return hashOf(fileName, GroupSeed);
    // Coarser than any file system's folding is safe: it only writes more entries.
    QString folded = QString::fromUtf8(fileName).toCaseFolded();
    // Folding and then dropping trailing dots and spaces puts "Readme.TXT. " and "readme.txt" in
    // one group.
    while (folded.endsWith(QLatin1Char('.')) || folded.endsWith(QLatin1Char(' ')))
        folded.chop(1);
    const QByteArray bytes = folded.toUtf8();
    return hashOf(bytes.constData(), std::size_t(bytes.size()), GroupSeed);
}

int JoinPlan::addArchive()
{
    m_choices.emplace_back();
    return int(m_choices.size()) - 1;
}

void JoinPlan::addEntry(std::uint64_t index, const std::string &fileName, bool reachesData)
{
    // Entries beyond what a record holds are not planned: they are written as always.
    if (m_decided || m_choices.empty() || index > UINT32_MAX || m_choices.size() > MaxArchives)
        return;
    std::vector<PlannedChoice> &choices = m_choices.back();
    // Missing slots become Write, so an index never added or with an empty name stays Write;
    // adding index 5 first makes six slots.
    if (choices.size() <= index)
        choices.resize(std::size_t(index) + 1, PlannedChoice::Write);
    if (fileName.empty())
        return;
    Record r;
    r.group = groupKey(fileName);
    r.archive = std::uint32_t(m_choices.size() - 1);
    r.index = std::uint32_t(index);
    r.reachesData = reachesData ? 1 : 0;
    // A refusable name or a folder's key marks the record; decide then spares its whole group.
    r.writeAlways = (m_rules.mayBeRefused && m_rules.mayBeRefused(fileName)) ||
                            std::binary_search(m_folderGroups.begin(), m_folderGroups.end(),
                                               r.group)
                        ? 1
                        : 0;
    m_records.push_back(r);
    // Without folding a group is one spelling: the group is the name's own hash.
    if (m_rules.foldsCase)
        m_spellings.push_back({r.group, hashOf(fileName, 0)});
}

void JoinPlan::decide()
{
    if (m_decided)
        return;
    m_decided = true;
    // Groups spelt in more than one way, found before the records are sorted.
    std::vector<std::uint64_t> spelledApart;
    std::sort(m_spellings.begin(), m_spellings.end(), [](const Spelling &a, const Spelling &b) {
        return a.group != b.group ? a.group < b.group : a.spelling < b.spelling;
    });
    // Sorted, differing spellings of one group are neighbours; each such group goes in once and in
    // order, ready for binary search.
    for (std::size_t k = 1; k < m_spellings.size(); ++k)
        if (m_spellings[k].group == m_spellings[k - 1].group &&
            m_spellings[k].spelling != m_spellings[k - 1].spelling &&
            (spelledApart.empty() || spelledApart.back() != m_spellings[k].group))
            spelledApart.push_back(m_spellings[k].group);
    std::deque<Spelling>().swap(m_spellings);
    // Entries of one name together, in the order they would be written.
    std::sort(m_records.begin(), m_records.end(), [](const Record &a, const Record &b) {
        if (a.group != b.group)
            return a.group < b.group;
        if (a.archive != b.archive)
            return a.archive < b.archive;
        return a.index < b.index;
    });
    // Each pass takes one run of equal group keys; lastSure is the run's last entry that reaches
    // data.
    for (std::size_t begin = 0; begin < m_records.size();) {
        std::size_t end = begin;
        bool writeAlways = false;
        std::size_t lastSure = SIZE_MAX;
        for (; end < m_records.size() && m_records[end].group == m_records[begin].group; ++end) {
            const Record &r = m_records[end];
            writeAlways = writeAlways || r.writeAlways;
            if (r.reachesData)
                lastSure = end;
        }
        const bool oneSpelling = !std::binary_search(spelledApart.begin(), spelledApart.end(),
                                                     m_records[begin].group);
        // Entries before lastSure become Check: archives 0, 1, 2 with only 1 reaching data make 0
        // Check. Without any entry reaching data, all stay Write.
        if (!writeAlways && oneSpelling && lastSure != SIZE_MAX) {
            for (std::size_t k = begin; k < lastSure; ++k) {
                m_choices[m_records[k].archive][m_records[k].index] = PlannedChoice::Check;
                ++m_checked;
            }
        }
        begin = end;
    }
    std::deque<Record>().swap(m_records);
}

const std::vector<PlannedChoice> &JoinPlan::choices(int archive) const
{
    // at throws std::out_of_range for an archive number never added.
    return m_choices.at(std::size_t(archive));
}

bool NameMayBeRefused(const QString &folder, const std::string &fileName)
{
    // A control character below 0x20 counts on every system.
    for (const char c : fileName)
        if (static_cast<unsigned char>(c) < 0x20)
            return true;
    const QString name = QString::fromUtf8(fileName);
#ifdef Q_OS_WIN
    // Windows: over 255 UTF-16 units, a path of 260 or more, a reserved character, or a trailing
    // dot or space.
    if (name.size() > 255 || folder.size() + 1 + name.size() >= 260)
        return true;
    for (const QChar c : name)
        if (QStringLiteral("<>:\"/\\|?*").contains(c))
            return true;
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return true;
    static const QStringList devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    // The stem is the text before the first dot, trimmed and uppercased, so "con.txt" and "Nul
    // .log" match a device.
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    if (devices.contains(stem))
        return true;
    // Any four-character stem starting COM or LPT counts, "COM1" and "LPTX" alike.
    if (stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) ||
                             stem.startsWith(QLatin1String("LPT"))))
        return true;
    return false;
#else
    // Elsewhere: over 255 bytes, a path of 4096 bytes or more, or bytes that change in a UTF-8
    // round trip.
    return fileName.size() > 255 || std::size_t(folder.toUtf8().size()) + 1 + fileName.size() >= 4096 ||
           name.toUtf8().toStdString() != fileName; // not UTF-8: what the system makes of it
#endif
}

bool FolderFoldsCase(const QString &folder, const QString &existingEntry)
{
    // Uppercase if that changes the name, else lowercase: "Data" is tried as "DATA"; a name
    // without letters, like "123", gives false.
    const QString other = existingEntry.toUpper() != existingEntry ? existingEntry.toUpper()
                                                                   : existingEntry.toLower();
    if (other == existingEntry)
        return false;
    return QFileInfo::exists(folder + QLatin1Char('/') + other);
}
