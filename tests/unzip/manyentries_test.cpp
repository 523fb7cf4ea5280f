// Archives of more than 65,535 entries, read: one whose end record's count has wrapped (no
// zip64) and one whose zip64 end record holds the count. Writing 65,000 files is what makes
// such a test slow, so the wrapped one is extracted once and every check reads that
// extraction; the unzip command and the other archive are only listed and sampled.
#include "archives.h"
#include "hostprogram.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "unzip/cunzip.h"
#include "unzip/unziptofolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <random>

namespace {

// Entry indexes (from 0) that sample an archive of `count` entries: the first, the last,
// those around 65,535 and 65,536 where a 16-bit count wraps, and a few at random, the same on
// every run.
QList<int> SampleIndexes(int count)
{
    QList<int> sample{0, 1, 65534, 65535, 65536, 65537, count - 2, count - 1};
    std::mt19937 random(65536);
    for (int i = 0; i < 8; ++i)
        sample << int(random() % unsigned(count));
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    return sample;
}

// The entry count of the classic end record, and whether a zip64 end record comes before it.
std::pair<int, bool> EndRecordCount(const QByteArray &archive)
{
    const QByteArray tail = archive.right(22 + 20 + 56);
    const qsizetype end = tail.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0)
        return {-1, false};
    const auto *p = reinterpret_cast<const uchar *>(tail.constData()) + end;
    return {p[10] | p[11] << 8, tail.left(end).contains(QByteArray("PK\x06\x07", 4))};
}

QStringList LibraryListing(cUnzip &unzip)
{
    QStringList names;
    for (qint32 i = 1; i <= unzip.FileCount(); ++i)
        names << unzip.Filename(i);
    return names;
}

TEST(ManyEntries, MoreThan65535AreListedAndExtractedThoughTheCountWrapped)
{
    TempTree tree;
    const int count = 65541; // w00000.txt ... w65539.txt, then good.txt
    const QString archive = Fixture("wrapped_count.zip");
    ASSERT_EQ(EndRecordCount(ReadFile(archive)), std::make_pair(count % 65536, false));

    // The unzip command's names, in the archive's order, and the bytes of the sample.
    QStringList theirs = QString::fromUtf8(RunTool("unzip", {"-Z1", HostPath(archive)}))
                             .split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(theirs.size(), count);
    cUnzip listed;
    listed.setZipFile(archive);
    ASSERT_EQ(listed.Directory(), 0);
    EXPECT_EQ(listed.FileCount(), count);
    EXPECT_EQ(listed.Filename(count), QStringLiteral("good.txt"));
    EXPECT_EQ(LibraryListing(listed), theirs);

    // The one extraction of every entry in this program.
    const QString ours = tree.file("ours");
    const UnzipResult result = UnzipToFolder(archive, ours, true);
    EXPECT_EQ(result.kind(), UnzipResult::Kind::Unzipped);
    EXPECT_EQ(result.text(), archive + " : Unzipped");
    const QStringList listing = TreeListing(ours);
    EXPECT_EQ(listing.size(), count);
    theirs.sort();
    EXPECT_EQ(listing, theirs);
    EXPECT_EQ(QDir(ours).entryList(QDir::Files | QDir::Hidden).size(), count);
    QList<int> sample = SampleIndexes(count);
    sample << 65539;
    for (int index : sample) {
        const QString name = listed.Filename(index + 1);
        SCOPED_TRACE(name.toStdString());
        const QByteArray reference = RunTool("unzip", {"-p", HostPath(archive), name});
        ASSERT_FALSE(reference.isEmpty());
        EXPECT_EQ(ReadFile(ours + "/" + name), reference);
    }
    EXPECT_EQ(ReadFile(ours + "/w65539.txt"), "65539\n");
}

// Written by libzip, which counts in zip64 records past 65,535 entries: listed, every entry
// decoded and checked without a file written, and a sample extracted.
TEST(ManyEntries, MoreThan65535CountedInZip64AreListedReadAndExtracted)
{
    TempTree tree;
    const QString archive = tree.file("many.zip");
    const int count = 65600;
    const auto nameOf = [](int i) { return QStringLiteral("f%1.txt").arg(i, 5, 10, QChar('0')); };
    QList<ArchiveEntry> entries;
    entries.reserve(count);
    for (int i = 0; i < count; ++i)
        entries << ArchiveEntry(nameOf(i), QByteArray::number(i)).stored();
    WriteArchive(archive, entries);
    ASSERT_EQ(EndRecordCount(ReadFile(archive)), std::make_pair(0xFFFF, true));

    UnzipRun run(archive, tree.file("out"));
    cUnzip &u = run.unzip;
    ASSERT_EQ(u.Directory(), 0);
    EXPECT_EQ(u.FileCount(), count);
    EXPECT_EQ(u.Filename(count), QStringLiteral("f65599.txt"));
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << nameOf(i);
    EXPECT_EQ(LibraryListing(u), names);

    UnzipRun tested(archive, tree.file("tested"));
    tested.unzip.setTestZip(true);
    EXPECT_TRUE(tested.run()) << tested.messages.join('\n').toStdString();
    EXPECT_EQ(tested.unzip.LastStatus(), 0);
    EXPECT_FALSE(QFileInfo::exists(tree.file("tested")));

    const QList<int> sample = SampleIndexes(count);
    for (int i = 1; i <= count; ++i)
        u.setFileSelected(i, sample.contains(i - 1));
    EXPECT_TRUE(run.run()) << run.messages.join('\n').toStdString();
    QStringList expected;
    for (int index : sample) {
        SCOPED_TRACE(index);
        expected << nameOf(index);
        EXPECT_EQ(ReadFile(tree.file("out/") + nameOf(index)), QByteArray::number(index));
    }
    expected.sort();
    EXPECT_EQ(TreeListing(tree.file("out")), expected);
    EXPECT_EQ(ReadFile(tree.file("out/f65599.txt")), "65599");
}

} // namespace
