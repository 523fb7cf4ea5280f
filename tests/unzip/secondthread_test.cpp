// Extraction while later entries of the archive are decoded on a second thread: what is
// written and said must be what one thread would write and say, whatever the timing.
#include "archives.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "unzip/library/decodeahead.h"
#include "unzip/unzip32.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <thread>

namespace {
QByteArray Incompressible(qint64 size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(random.bounded(256));
    return data;
}

// Text that deflates well, different for every seed.
QByteArray Text(qint64 size, int seed)
{
    QByteArray data;
    while (data.size() < size)
        data += "line " + QByteArray::number(data.size() * 7 + seed) + " of " +
                QByteArray::number(seed) + "\n";
    return data.left(size);
}

// The archive with the CRC of `name`'s central record changed: its data no longer matches.
void SpoilCentralCrc(const QString &archive, const QByteArray &name)
{
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    qsizetype at = -1;
    for (qsizetype p = bytes.indexOf("PK\x01\x02"); p >= 0;
         p = bytes.indexOf("PK\x01\x02", p + 4)) {
        const int length = uchar(bytes[p + 28]) | uchar(bytes[p + 29]) << 8;
        if (bytes.mid(p + 46, length) == name)
            at = p;
    }
    ASSERT_GE(at, 0) << name.toStdString();
    bytes[at + 16] = char(bytes[at + 16] ^ 0x5A);
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Notes whether the service routine is ever called on another thread than this one.
void WatchServiceThread(cUnzip &unzip, bool &otherThread)
{
    const std::thread::id caller = std::this_thread::get_id();
    unzip.Cancel = [&otherThread, caller](const QString &, bool &) {
        otherThread = otherThread || std::this_thread::get_id() != caller;
    };
}

void ExpectFiles(const QString &folder, const QMap<QString, QByteArray> &expected)
{
    EXPECT_EQ(TreeListing(folder), QStringList(expected.keys()));
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_TRUE(ReadFile(folder + "/" + it.key()) == it.value()) << it.key().toStdString();
}

const qint64 Bound = qint64(DecodeAhead::EntryBound);
} // namespace

// A CRC failure of an entry well behind the one being written is reported for that entry, in
// its place among the messages; the entries around it are written.
struct CrcCase
{
    const char *name;
    bool stored;
    qint64 size; // of the spoiled entry
};
std::ostream &operator<<(std::ostream &os, const CrcCase &c)
{
    return os << c.name;
}
class SecondThreadCrc : public ::testing::TestWithParam<CrcCase>
{
};

TEST_P(SecondThreadCrc, AFailedEntryDecodedAheadIsReportedForItAlone)
{
    const CrcCase c = GetParam();
    TempTree tree;
    const QString archive = tree.file("a.zip");
    QList<ArchiveEntry> entries;
    QMap<QString, QByteArray> expected;
    for (int i = 0; i < 12; ++i) {
        const QString name = QString("f%1.txt").arg(i, 2, 10, QChar('0'));
        // Entries of a few KB: archives of tinier ones are decoded on one thread.
        const QByteArray data = i == 7 ? Text(c.size, i) : Incompressible(2000 + i * 37, i);
        ArchiveEntry entry(name, data);
        if (c.stored)
            entry.stored();
        entries << entry;
        if (i != 7)
            expected[name] = data;
    }
    // A second failure, and an entry after it.
    entries << ArchiveEntry("g.txt", Incompressible(3000, 99));
    expected["g.txt"] = entries.last().data;
    WriteArchive(archive, entries);
    SpoilCentralCrc(archive, "f07.txt");
    SpoilCentralCrc(archive, "f10.txt");
    expected.remove("f10.txt");

    UnzipRun r(archive, tree.file("out"));
    bool otherThread = false;
    WatchServiceThread(r.unzip, otherThread);
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.unzip.LastStatus(), UnzipCrcMismatch);
    EXPECT_EQ(r.messages,
              (QStringList{"f07.txt: fails its CRC check", "f10.txt: fails its CRC check"}));
    ExpectFiles(tree.file("out"), expected);
    EXPECT_FALSE(otherThread);
}

INSTANTIATE_TEST_SUITE_P(Entries, SecondThreadCrc,
                         ::testing::Values(CrcCase{"stored_small", true, 3000},
                                           CrcCase{"deflated_small", false, 3000},
                                           CrcCase{"stored_at_the_bound", true, Bound},
                                           CrcCase{"deflated_at_the_bound", false, Bound},
                                           CrcCase{"deflated_past_the_bound", false, Bound + 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Stopped while the entries after the one at hand are decoded: nothing of them is written,
// not even in part, and the service routine is only ever called on the calling thread.
TEST(SecondThread, AStopLeavesOnlyTheEntriesWrittenBeforeIt)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    QList<ArchiveEntry> entries;
    for (int i = 0; i < 40; ++i)
        entries << ArchiveEntry(QString("e%1.bin").arg(i, 2, 10, QChar('0')),
                                i % 3 ? Text(20000 + i, i) : Incompressible(300 * 1024, i));
    WriteArchive(archive, entries);
    for (const int stopAt : {1, 2, 5, 39}) {
        SCOPED_TRACE(stopAt);
        const QString out = tree.file(QString("out%1").arg(stopAt));
        UnzipRun r(archive, out);
        const std::thread::id caller = std::this_thread::get_id();
        bool otherThread = false;
        // Asked before each entry, and within the larger ones now and then: stopped once
        // asked for entry `stopAt` - 1.
        const QString stopName = entries[stopAt - 1].name;
        r.unzip.Cancel = [&](const QString &sMsg, bool &bCancel) {
            otherThread = otherThread || std::this_thread::get_id() != caller;
            bCancel = sMsg == stopName;
        };
        EXPECT_FALSE(r.run());
        EXPECT_EQ(r.unzip.LastStatus(), UnzipCancelled);
        EXPECT_FALSE(otherThread);
        QMap<QString, QByteArray> expected;
        for (int i = 0; i < stopAt - 1; ++i)
            expected[entries[i].name] = entries[i].data;
        ExpectFiles(out, expected);
    }
}

// Entries on either side of the bound for decoding ahead, and runs of them that fill the
// budget of decoded bytes, come out whole and in order; a later entry of the same name wins.
struct BoundCase
{
    const char *name;
    qint64 size;
    bool stored;
};
std::ostream &operator<<(std::ostream &os, const BoundCase &c)
{
    return os << c.name;
}
class SecondThreadBound : public ::testing::TestWithParam<BoundCase>
{
};

TEST_P(SecondThreadBound, EntriesAroundTheBoundComeOutWhole)
{
    const BoundCase c = GetParam();
    TempTree tree;
    const QString archive = tree.file("a.zip");
    QList<ArchiveEntry> entries;
    QMap<QString, QByteArray> expected;
    const auto add = [&](const QString &name, const QByteArray &data) {
        ArchiveEntry entry(name, data);
        if (c.stored)
            entry.stored();
        entries << entry;
        expected[name.section('/', -1)] = data;
    };
    add("first.txt", "first");
    for (int i = 0; i < 6; ++i) // more than the budget holds at once
        add(QString("big%1.bin").arg(i), Incompressible(c.size - i % 2, 10 + i));
    add("a/dup.txt", "the earlier copy");
    add("between.txt", Incompressible(5000, 3));
    add("later/big0.bin", Incompressible(c.size + 1, 99)); // replaces the first big0.bin
    add("b/dup.txt", "the later copy");
    add("last.txt", "last");
    WriteArchive(archive, entries);

    UnzipRun r(archive, tree.file("out"));
    r.unzip.setOverwriteExisting(true);
    EXPECT_TRUE(r.run()) << r.messages.join("|").toStdString();
    EXPECT_EQ(r.unzip.LastStatus(), UnzipOk);
    ExpectFiles(tree.file("out"), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SecondThreadBound,
                         ::testing::Values(BoundCase{"stored_under", Bound - 1, true},
                                           BoundCase{"stored_at", Bound, true},
                                           BoundCase{"stored_over", Bound + 1, true},
                                           BoundCase{"deflated_under", Bound - 1, false},
                                           BoundCase{"deflated_at", Bound, false},
                                           BoundCase{"deflated_over", Bound + 1, false},
                                           BoundCase{"deflated_quarter_of_the_budget",
                                                     qint64(DecodeAhead::Budget / 4), false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A name refused, or a file kept by choice, while the entries after it are decoded: the
// decoded data of the refused one is dropped and each later entry gets its own bytes.
TEST(SecondThread, ARefusedNameWhileTheNextIsDecodedLosesNothingElse)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"one.txt", Incompressible(3000, 1)},
                           {"x/..", Incompressible(4000, 2)},
                           {"two.txt", Incompressible(5000, 3)},
                           {"kept.txt", Incompressible(6000, 4)},
                           {"a/b/..", Incompressible(7000, 5)},
                           {"three.txt", Incompressible(8000, 6)},
                           {"four.txt", Incompressible(9000, 7)}});
    const QString out = tree.file("out");
    tree.write("out/kept.txt", "already here");

    UnzipRun r(archive, out);
    r.unzip.setOverwriteExisting(false);
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.unzip.LastStatus(), UnzipUnsafeName);
    // Names are told in the system's own form.
    EXPECT_EQ(r.messages,
              (QStringList{QDir::toNativeSeparators("x/..") + ": unusable file name, not extracted",
                           QDir::toNativeSeparators("a/b/..") +
                               ": unusable file name, not extracted"}));
    ExpectFiles(out, {{"one.txt", Incompressible(3000, 1)},
                      {"two.txt", Incompressible(5000, 3)},
                      {"kept.txt", "already here"},
                      {"three.txt", Incompressible(8000, 6)},
                      {"four.txt", Incompressible(9000, 7)}});
}
