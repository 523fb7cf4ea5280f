// The record of extracted files: for each file written, the entry that produced it, checked
// against the file on disk and against an independent reading of the archive.
#include "archives.h"
#include "tempdir.h"
#include "unziptestutil.h"

#include "appcore/appfolder.h"
#include "appcore/extractionrecord.h"
#include "platform/testing/osfixtures.h"
#include "unzip/cunzip.h"
#include "unzip/unziptofolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <functional>

namespace {
FileStamp StampOf(const QString &path)
{
    const std::optional<FileStamp> stamp = ReadFileStamp(path);
    EXPECT_TRUE(stamp.has_value()) << path.toStdString();
    return stamp.value_or(FileStamp());
}

// Every file under `folder` has a record, and each record agrees with the file and with
// Python's reading of the archive it names; `archiveOf` says which archive that must be.
void ExpectRecordsAgree(const ExtractionRecord &record, const QString &folder,
                        const std::function<QString(const QString &relative)> &archiveOf)
{
    const QStringList files = TreeListing(folder).filter(QRegularExpression("[^/]$"));
    EXPECT_EQ(record.size(), files.size());
    for (const QString &relative : files) {
        SCOPED_TRACE(relative.toStdString());
        const QString path = QDir::cleanPath(folder + "/" + relative);
        const std::optional<ExtractedFile> file = record.lookup(path);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->file, path);
        EXPECT_EQ(file->archive, archiveOf(relative));
        const ReadBack listing = ReadWithZipfile(file->archive);
        EXPECT_TRUE(listing.opened) << listing.problem.toStdString();
        const QList<ReadEntry> &entries = listing.entries;
        ASSERT_GE(file->entryIndex, 0);
        ASSERT_LT(file->entryIndex, entries.size());
        const ReadEntry &entry = entries[int(file->entryIndex)];
        EXPECT_TRUE(entry.name == relative || entry.name.endsWith("/" + relative))
            << entry.name.toStdString();
        EXPECT_EQ(file->crc, entry.crc);
        EXPECT_EQ(file->method, entry.method);
        EXPECT_EQ(file->encrypted, entry.encrypted);
        EXPECT_EQ(file->fileSize, entry.size);

        const FileStamp onDisk = StampOf(path);
        EXPECT_EQ(file->fileSize, onDisk.size);
        EXPECT_EQ(file->fileInode, onDisk.inode);
        EXPECT_EQ(file->fileMTimeNs, onDisk.modifiedNs);
        const FileStamp archive = StampOf(file->archive);
        EXPECT_EQ(file->archiveSize, archive.size);
        EXPECT_EQ(file->archiveMTimeNs, archive.modifiedNs);
    }
}

TEST(ExtractionRecord, HoldsTheEntryOfTheLaterArchiveThatWroteEachFile)
{
    TempTree tree;
    const QString first = tree.file("first.zip");
    const QString second = tree.file("second.zip");
    const QDateTime readmeTime(QDate(2021, 2, 3), QTime(4, 5, 6));
    WriteArchive(first, {{"docs/readme.txt", QByteArray("first readme\n").repeated(300)},
                         {"only-first.txt", QByteArray("1").repeated(500)}});
    // The replacing entry comes first, so the next one is written into the inode it freed;
    // the large one is streamed rather than held whole.
    QByteArray large;
    for (int i = 0; large.size() < (5 << 20) + 100; ++i)
        large += QByteArray::number(i * 2654435761u) + ' ';
    const QList<ArchiveEntry> secondEntries = {
        ArchiveEntry("other/deeper/readme.txt", "second").modifiedAt(readmeTime),
        ArchiveEntry("stored.bin", QByteArray("stored bytes ").repeated(20)).stored(),
        {"large.txt", large}};
    WriteArchive(second, secondEntries);
    const QString out = tree.mkdir("scratch");
    ExtractionRecord record;
    ASSERT_EQ(UnzipToFolder(first, out, true, nullptr, &record).text(), first + " : Unzipped");
    ASSERT_TRUE(record.lookup(out + "/readme.txt").has_value());
    EXPECT_EQ(record.lookup(out + "/readme.txt")->archive, first);
    ASSERT_EQ(UnzipToFolder(second, out, true, nullptr, &record).text(), second + " : Unzipped");

    EXPECT_EQ(TreeListing(out),
              (QStringList{"large.txt", "only-first.txt", "readme.txt", "stored.bin"}));
    for (const ArchiveEntry &entry : secondEntries)
        EXPECT_EQ(ReadFile(out + "/" + QFileInfo(entry.name).fileName()), entry.data);
    ExpectRecordsAgree(record, out, [&](const QString &relative) {
        return relative == "only-first.txt" ? first : second;
    });
    EXPECT_EQ(record.lookup(out + "/readme.txt")->entryIndex, 0);
    EXPECT_EQ(record.lookup(out + "/stored.bin")->method, 0);
    EXPECT_EQ(record.lookup(out + "/readme.txt")->fileMTimeNs,
              readmeTime.toSecsSinceEpoch() * 1000000000);
    EXPECT_EQ(ArchiveUnzipper().Extracted(), nullptr); // the record belongs to its call only
}

// Stored, deflated, traditionally and AES-encrypted entries, with folder names kept.
TEST(ExtractionRecord, CarriesEachEntrysMethodAndEncryptedFlag)
{
    TempTree tree;
    const QString src = tree.mkdir("src");
    QByteArray text;
    for (int i = 0; i < 300; ++i)
        text += "line " + QByteArray::number(i * 7919 % 1000) + "\n";
    tree.write("src/a.txt", text);
    tree.write("src/sub/tiny.txt", "tiny"); // too small to shrink: the writers store it
    const QString plain = tree.file("plain.zip");
    WriteArchive(plain, {{"a.txt", text}, ArchiveEntry("sub/stored.txt", text).stored()});
    const QString traditional = tree.file("traditional.zip");
    RunTool("zip", {"-q", "-r", "-P", "secret", HostPath(traditional), "a.txt", "sub"}, src);
    const QString aes = tree.file("aes.zip");
    RunTool("7z", {"a", "-bd", "-tzip", "-mem=AES256", "-psecret", HostPath(aes), "a.txt",
             "sub"}, src);

    for (const QString &archive : {plain, traditional, aes}) {
        SCOPED_TRACE(archive.toStdString());
        const QString out = tree.file(QFileInfo(archive).baseName());
        ExtractionRecord record;
        cUnzip unzip;
        unzip.setZipFile(archive);
        unzip.setUnzipFolder(out);
        unzip.setUseFolderNames(true);
        unzip.PasswordRequest = [](QString &sPassword, bool &) { sPassword = "secret"; };
        unzip.setExtractionRecord(&record);
        ASSERT_TRUE(unzip.Unzip()) << unzip.LastStatus();
        ExpectRecordsAgree(record, out, [&](const QString &) { return archive; });
        const std::optional<ExtractedFile> a = record.lookup(out + "/a.txt");
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->encrypted, archive != plain);
        EXPECT_EQ(a->method, archive == aes ? 99 : 8); // AES keeps the real method elsewhere
    }
}

TEST(ExtractionRecord, AnEntryNotWrittenLeavesTheEarlierFileAndItsRecord)
{
    TempTree tree;
    const QString earlier = tree.file("earlier.zip");
    WriteArchive(earlier, {{"bad.txt", "earlier bad"},
                           {"good.txt", "earlier good"},
                           {"link", "earlier link"},
                           {"readme.txt", "earlier readme"}});
    const QString out = tree.mkdir("out");
    ExtractionRecord record;
    ASSERT_EQ(UnzipToFolder(earlier, out, true, nullptr, &record).text(), earlier + " : Unzipped");
    const ExtractedFile bad = record.lookup(out + "/bad.txt").value();

    // A bad CRC and a link entry are skipped; their archives' good entries replace.
    EXPECT_EQ(UnzipToFolder(Fixture("bad_crc.zip"), out, true, nullptr, &record).text(),
              Fixture("bad_crc.zip") + " : Cannot Unzip, Error:15");
    EXPECT_EQ(UnzipToFolder(Fixture("symlink_entry.zip"), out, true, nullptr, &record).text(),
              Fixture("symlink_entry.zip") + " : Cannot Unzip, Error:11");
    // Kept by choice: no overwriting.
    const QString later = tree.file("later.zip");
    WriteArchive(later, {{"readme.txt", "later readme"}});
    EXPECT_EQ(UnzipToFolder(later, out, false, nullptr, &record).text(), later + " : Unzipped");

    EXPECT_EQ(ReadFile(out + "/bad.txt"), "earlier bad");
    EXPECT_EQ(ReadFile(out + "/link"), "earlier link");
    EXPECT_EQ(ReadFile(out + "/readme.txt"), "earlier readme");
    EXPECT_EQ(record.lookup(out + "/bad.txt")->fileInode, bad.fileInode);
    ExpectRecordsAgree(record, out, [&](const QString &relative) {
        return relative == "good.txt" ? Fixture("symlink_entry.zip") : earlier;
    });
}

// A text entry whose line ends were converted no longer holds the entry's data: copying the
// entry's compressed data instead of that file would change it. Nor may the record of the
// file it replaced survive.
TEST(ExtractionRecord, ForgetsFilesWhoseLineEndsWereConverted)
{
    TempTree tree;
    const QString out = tree.file("out");
    ExtractionRecord record;
    for (bool convert : {false, true}) {
        SCOPED_TRACE(convert);
        cUnzip unzip;
        unzip.setZipFile(Fixture("line_ends.zip"));
        unzip.setUnzipFolder(out);
        unzip.setOverwriteExisting(true);
        unzip.setConvertCRToCRLF(convert);
        unzip.setExtractionRecord(&record);
        ASSERT_TRUE(unzip.Unzip());
        EXPECT_EQ(TreeListing(out), (QStringList{"binary.bin", "text.txt"}));
        EXPECT_EQ(record.lookup(out + "/text.txt").has_value(), !convert);
        ASSERT_TRUE(record.lookup(out + "/binary.bin").has_value());
        EXPECT_EQ(record.lookup(out + "/binary.bin")->fileSize,
                  ReadFile(out + "/binary.bin").size());
    }
}

TEST(ExtractionRecord, AnOlderLibraryRecordsNothingAndStillExtracts)
{
    TempTree tree;
    const QString archive = tree.file("a.zip");
    WriteArchive(archive, {{"a.txt", "a"}});
    ExtractionRecord record;
    {
        AppFolderOverride older(QStringLiteral(UNZIP_OLDER_LIBRARY_FOLDER));
        EXPECT_EQ(UnzipToFolder(archive, tree.mkdir("older"), true, nullptr, &record).text(),
                  archive + " : Unzipped");
    }
    EXPECT_EQ(TreeListing(tree.file("older")), QStringList{"older.txt"});
    EXPECT_EQ(record.size(), 0);

    // And the current library without a record: nothing to report to, nothing breaks.
    EXPECT_EQ(UnzipToFolder(archive, tree.file("plain"), true).text(), archive + " : Unzipped");
    EXPECT_EQ(ReadFile(tree.file("plain/a.txt")), "a");
}
} // namespace
