// The library's directory reading for a plan (UzpPlanArchive) and its chosen-entry
// extraction (UzpSetEntryChoices), through the binding.
#include "archives.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "appcore/extractionrecord.h"
#include "unzip/munzip.h"
#include "unzip/unziptofolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {
// One entry as the plan callback reports it. The operator== lets EXPECT_EQ compare whole lists of
// them.
struct Planned
{
    qint64 index;
    QString fileName;
    bool reachesData;
    bool operator==(const Planned &o) const
    {
        return index == o.index && fileName == o.fileName && reachesData == o.reachesData;
    }
};

// gtest calls this to print a Planned in a failure message: its index, its quoted name and its
// flag.
void PrintTo(const Planned &p, std::ostream *os)
{
    *os << p.index << " '" << p.fileName.toStdString() << "' " << p.reachesData;
}

// Appends one Planned per callback, in call order. It hands back CallUnzipPlan's return value
// through status and the directory digest through digest.
QList<Planned> Plan(const QString &archive, quint64 &digest, qint32 &status)
{
    QList<Planned> entries;
    status = CallUnzipPlan(
        archive,
        [&](qint64 index, const char *fileName, bool reachesData) {
            entries.append({index, QString::fromUtf8(fileName), reachesData});
        },
        digest);
    return entries;
}

// Lists only files, hidden ones included, sorted by name. Subfolders never appear, and a folder
// that was never created gives an empty list.
QStringList Files(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}
} // namespace

// Entry indexes follow archive order. The plan drops folder parts ("deep/er/inner.txt" becomes
// "inner.txt") and drops the ".." in "../up.txt". The folder entry gets an empty name with
// reachesData false, and so does the traditionally encrypted entry.
TEST(EntryChoices, ThePlanNamesEachEntryAsAnExtractionWithoutFoldersWouldWriteIt)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"top.txt", "top"},
                           {"deep/er/inner.txt", "inner"},
                           {"folder/", ""},
                           ArchiveEntry("secret.txt", "hidden").traditionallyEncrypted(),
                           {"../up.txt", "up"}});
    // again takes the digest of later plans, so it can be compared with the first.
    quint64 digest = 0, again = 0;
    qint32 status = -1;
    const QList<Planned> entries = Plan(archive, digest, status);
    EXPECT_EQ(status, UnzipOk);
    EXPECT_EQ(entries, (QList<Planned>{{0, "top.txt", true},
                                       {1, "inner.txt", true},
                                       {2, "", false},
                                       {3, "secret.txt", false},
                                       {4, "up.txt", true}}));
    // Planning the unchanged archive again must give the same digest. Rewriting it with different
    // bytes for inner.txt must give a different one.
    Plan(archive, again, status);
    EXPECT_EQ(again, digest); // the same directory, the same digest
    WriteArchive(archive, {{"top.txt", "top"}, {"deep/er/inner.txt", "other"}});
    Plan(archive, again, status);
    EXPECT_NE(again, digest);

    // A file that is not a zip ends with UnzipNotAnArchive. Its entry list is ignored.
    Plan(tree.write("text.zip", "not an archive"), again, status);
    EXPECT_EQ(status, UnzipNotAnArchive);
}

TEST(EntryChoices, WrittenCheckedAndSkippedEntries)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"w.txt", "written"}, {"c.txt", "checked"}, {"s.txt", "skipped"}});
    quint64 digest = 0;
    qint32 status = -1;
    Plan(archive, digest, status);
    ASSERT_EQ(status, UnzipOk);

    const QString out = tree.file("out");
    UnzipEntryChoices choices;
    // Choices go by entry index: 0 write, 1 check, 2 skip. The digest ties them to the directory
    // that the plan read.
    choices.choices = {UnzipEntryWrite, UnzipEntryCheck, UnzipEntrySkip};
    choices.digest = digest;
    ExtractionRecord record;
    // The test expects this 1 back as the place of the pending file.
    record.beginArchive(1);
    QStringList messages;
    const UnzipResult result =
        UnzipToFolder(archive, out, true, &messages, &record, 0, &choices);
    EXPECT_EQ(result.kind(), UnzipResult::Kind::Unzipped);
    EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
    // Only the written entry leaves a file. The checked one is read but not kept.
    EXPECT_EQ(Files(out), QStringList({"w.txt"}));
    EXPECT_EQ(record.filesWritten(), 2); // the checked one counts, the skipped one does not
    EXPECT_EQ(record.checkedCount(), 1);
    // The checked entry is recorded as pending, with entry index 1. Looking up its path finds
    // nothing.
    const QList<ExtractionRecord::Pending> pending = record.pendingFiles();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(QFileInfo(pending[0].file).fileName(), "c.txt");
    EXPECT_EQ(pending[0].entryIndex, 1);
    EXPECT_EQ(pending[0].place, 1);
    EXPECT_FALSE(record.lookup(pending[0].file).has_value());
}

TEST(EntryChoices, AChangedArchiveIsExtractedWholeOrNotAtAll)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"a.txt", "a"}, {"b.txt", "b"}});
    quint64 digest = 0;
    qint32 status = -1;
    // The digest comes from the two-entry archive, taken before a third entry is added, so the
    // choices no longer match the archive.
    Plan(archive, digest, status);
    WriteArchive(archive, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});

    UnzipEntryChoices choices;
    choices.choices = {UnzipEntrySkip, UnzipEntryCheck};
    choices.digest = digest;
    // With wholeOnChange set, the choices are ignored. Every entry is written: a.txt though it was
    // chosen to be skipped, and c.txt which had no choice.
    choices.wholeOnChange = true;
    const QString whole = tree.file("whole");
    EXPECT_EQ(UnzipToFolder(archive, whole, true, nullptr, nullptr, 0, &choices).kind(),
              UnzipResult::Kind::Unzipped);
    EXPECT_EQ(Files(whole), QStringList({"a.txt", "b.txt", "c.txt"}));

    // Without wholeOnChange the run fails with UnzipArchiveChanged, writes nothing and gives
    // exactly one message.
    choices.wholeOnChange = false;
    const QString none = tree.file("none");
    QStringList messages;
    const UnzipResult refused = UnzipToFolder(archive, none, true, &messages, nullptr, 0, &choices);
    EXPECT_EQ(refused.kind(), UnzipResult::Kind::Failed);
    EXPECT_EQ(refused.status(), UnzipArchiveChanged);
    EXPECT_TRUE(Files(none).isEmpty());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].endsWith("the archive changed after its directory was read"));
}

// A damaged entry that is only checked is said to be damaged, as when it is written.
TEST(EntryChoices, ACheckedEntryIsCheckedAsIfWritten)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    // A stored entry keeps its bytes verbatim in the zip, so a same-length replacement damages the
    // data in place. The offsets stay valid but the CRC no longer matches.
    WriteArchive(archive, {ArchiveEntry("bad.txt", "GOOD-BYTES-HERE").stored()});
    QByteArray bytes = ReadFile(archive);
    bytes.replace("GOOD-BYTES-HERE", "BAD!-BYTES-HERE");
    tree.write("a.zip", bytes);
    quint64 digest = 0;
    qint32 status = -1;
    // The plan is read after the damage, so its digest matches the damaged archive and the choices
    // are accepted.
    Plan(archive, digest, status);

    QStringList written, checked;
    // The test runs once writing and once only checking, each into its own folder. Both runs must
    // end with UnzipCrcMismatch and count no file written.
    for (const bool check : {false, true}) {
        UnzipEntryChoices choices;
        choices.choices = {check ? UnzipEntryCheck : UnzipEntryWrite};
        choices.digest = digest;
        QStringList &messages = check ? checked : written;
        ExtractionRecord record;
        const UnzipResult result = UnzipToFolder(
            archive, tree.file(check ? "checked" : "written"), true, &messages, &record, 0, &choices);
        EXPECT_EQ(result.status(), UnzipCrcMismatch);
        EXPECT_EQ(record.filesWritten(), 0);
    }
    // Both modes must give the same single message.
    EXPECT_EQ(checked, written);
    EXPECT_EQ(written.size(), 1);
}
