/*
 * Checks JoinPlan against a table of cases, then checks NameMayBeRefused on its own. For each
 * case, the rules are built from the case's folding flag and folder list, and a name holding '~'
 * counts as one the file system may refuse. Each archive string is fed into the plan entry by
 * entry, then decide() runs once. The choice letters for each archive, and the total of checked
 * entries, are then compared with the case.
 */
#include "join/joinplan.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {
// One list of archives and what the plan makes of it. An archive is a line of entries
// separated by spaces: a file name; "name!" an entry that does not reach its data
// (encrypted, unsupported, ...); "-" an entry that writes no file (a folder, a link). The
// expected choices give one letter an entry: W written, C only checked. Names holding "~"
// are names the file system may refuse.
struct PlanCase
{
    // Printed by the operator<< below, so a failing case is named by this description in the test
    // output.
    const char *what;
    std::vector<const char *> archives;
    std::vector<const char *> expected;
    bool foldsCase = false;
    // Passed unchanged into Rules::folders, so the names listed here are names that a folder
    // holds.
    std::vector<std::string> folders = {};
};

std::ostream &operator<<(std::ostream &out, const PlanCase &c)
{
    return out << c.what;
}

// Gives one letter per planned choice, with spaces between them: Check becomes C and any other
// choice becomes W, so [Write, Check] gives "W C" and an archive with no entries gives "".
std::string choicesOf(const JoinPlan &plan, int archive)
{
    std::string letters;
    for (const PlannedChoice c : plan.choices(archive)) {
        if (!letters.empty())
            letters += ' ';
        letters += c == PlannedChoice::Check ? 'C' : 'W';
    }
    return letters;
}

class JoinPlanTable : public ::testing::TestWithParam<PlanCase>
{};

TEST_P(JoinPlanTable, WritesOnlyTheLastCopyOfEachName)
{
    const PlanCase &c = GetParam();
    JoinPlan::Rules rules;
    rules.foldsCase = c.foldsCase;
    rules.mayBeRefused = [](const std::string &name) { return name.find('~') != std::string::npos; };
    rules.folders = c.folders;
    JoinPlan plan(rules);
    std::uint64_t expectChecked = 0;
    for (const char *archive : c.archives) {
        // Each archive is added before its entries, so every addEntry call goes to the archive
        // added last.
        plan.addArchive();
        // SkipEmptyParts turns "" into no entries, so an empty archive still counts in
        // archiveCount but has no choices.
        const QStringList entries =
            QString::fromUtf8(archive).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (qsizetype k = 0; k < entries.size(); ++k) {
            QString name = entries[k];
            // A trailing '!' only marks the entry; chopping it off means "x!" is planned under the
            // name "x" with reaches false.
            const bool reaches = !name.endsWith(QLatin1Char('!'));
            if (!reaches)
                name.chop(1);
            // "-" becomes the empty name, which is how an entry that writes no file is given to
            // the plan.
            if (name == QLatin1String("-"))
                name.clear();
            // The entry's position within its archive is passed first: for "x y x" the positions
            // are 0, 1 and 2.
            plan.addEntry(std::uint64_t(k), name.toStdString(), reaches);
        }
    }
    // decide() runs once, after every archive and entry has been added, and before any choices are
    // read.
    plan.decide();
    ASSERT_EQ(plan.archiveCount(), int(c.archives.size()));
    for (std::size_t a = 0; a < c.archives.size(); ++a) {
        EXPECT_EQ(choicesOf(plan, int(a)), c.expected[a]) << "archive " << a;
        // Counts the C letters of every expected string: {"W C", "W W"} adds up to 1, which
        // checkedCount must match.
        expectChecked += std::uint64_t(std::count(c.expected[a], c.expected[a] + std::strlen(c.expected[a]), 'C'));
    }
    EXPECT_EQ(plan.checkedCount(), expectChecked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPlanTable,
    ::testing::Values(
        PlanCase{"distinct names are all written", {"a b", "c d"}, {"W W", "W W"}},
        PlanCase{"a later archive's copy replaces an earlier one", {"a b", "b c"}, {"W C", "W W"}},
        PlanCase{"of three copies only the last is written", {"x", "x", "x"}, {"C", "C", "W"}},
        PlanCase{"two copies in one archive: the later one", {"x y x"}, {"C W W"}},
        PlanCase{"a later copy that cannot reach its data replaces nothing",
                 {"x", "x!"}, {"W", "W"}},
        PlanCase{"the last copy that can reach its data is the one written",
                 {"x", "x", "x!"}, {"C", "W", "W"}},
        PlanCase{"an earlier copy that cannot reach its data is still only checked",
                 {"x!", "x"}, {"C", "W"}},
        PlanCase{"entries that write no file are written as always", {"- x", "- x"},
                 {"W C", "W W"}},
        PlanCase{"empty archives in between", {"x", "", "x"}, {"C", "", "W"}},
        PlanCase{"names the file system may refuse are written every time",
                 {"a~ b", "a~ b"}, {"W C", "W W"}},
        PlanCase{"without folding, case makes other names", {"Read", "read"}, {"W", "W"},
                 false},
        PlanCase{"with folding, a name spelt two ways is written every time",
                 {"Read x", "read x", "READ"}, {"W C", "W W", "W"}, true},
        PlanCase{"with folding, one spelling is planned as usual", {"read", "read"},
                 {"C", "W"}, true},
        PlanCase{"a name a folder holds is written every time", {"d x", "d x"},
                 {"W C", "W W"}, false, {"d"}},
        PlanCase{"with folding, a folder's other spelling blocks the name too",
                 {"D", "D"}, {"W", "W"}, true, {"d"}},
        PlanCase{"names that differ are never grouped", {"a.txt b.txt", "a.TXT a.txt1"},
                 {"W W", "W W"}}));

// The first argument is a folder and the second a name. Names of 300 characters, or names holding
// a tab, are expected to be refused on every platform; the Windows-only checks add a device name,
// a colon and a trailing dot.
TEST(NameMayBeRefused, LongNamesAndControlCharacters)
{
    EXPECT_FALSE(NameMayBeRefused(QStringLiteral("/in/s"), "readme.txt"));
    EXPECT_TRUE(NameMayBeRefused(QStringLiteral("/in/s"), std::string(300, 'a')));
    EXPECT_TRUE(NameMayBeRefused(QStringLiteral("/in/s"), std::string("a\tb")));
#ifdef Q_OS_WIN
    EXPECT_TRUE(NameMayBeRefused(QStringLiteral("C:/s"), "con.txt"));
    EXPECT_TRUE(NameMayBeRefused(QStringLiteral("C:/s"), "a:b"));
    EXPECT_TRUE(NameMayBeRefused(QStringLiteral("C:/s"), "name."));
#endif
}
} // namespace
