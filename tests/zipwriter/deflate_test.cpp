/*
 * Checks that folders compressed by CompressedFolder come back intact with deflate entries close
 * to zlib's level-6 size, that two runs give identical bytes, and that DeflatePipeline joins
 * chunked deflate output into one raw stream. The pipeline tests drive DeflatePipeline directly
 * with tiny limits. They start the pipeline, take results in job order through a byte sink,
 * inflate each result and compare its CRC. A file whose size differs from its planned size must
 * end the run with a Failure.
 */
#include "archives.h"
#include "extraction.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include "appcore/guard.h"
#include "zipwriter/compress.h"
#include "zipwriter/deflatepipeline.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <zlib.h>

#include <memory>

namespace {

std::string text(const QStringList &list)
{
    // Joins dialog texts into one line for gtest failure messages.
    return list.join(" | ").toStdString();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A marker instead of an empty array, so an unreadable file never matches an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// What zlib makes of the data at level 6, without its two-byte header and checksum.
qint64 zlibLevel6Size(const QByteArray &data)
{
    // compressBound is zlib's worst case for this input; compress2 overwrites size with the length
    // it actually wrote.
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                  reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()), 6) != Z_OK)
        return -1;
    // The result is -1 on failure, so the ratio check below fails for any real entry. Subtracting
    // 6 drops the 2-byte zlib header and the 4-byte Adler-32 trailer, leaving the raw deflate size
    // that a zip entry holds.
    return qint64(size) - 6;
}

// Text with stretches of noise: chunk borders fall inside both kinds.
QByteArray Mixed(qsizetype size, quint32 seed)
{
    QByteArray data;
    // Parts cycle text, text, noise: 700000 + 700000 + 300000 = 1700000 bytes per cycle. Each part
    // gets its own seed.
    for (quint32 part = 0; data.size() < size; ++part)
        data += part % 3 == 2 ? Noise(300000, seed + part) : SampleText(700000, seed + part);
    // The last part usually overshoots and is cut back to exactly size bytes.
    data.truncate(size);
    return data;
}

// 1048576 bytes.
constexpr qsizetype MiB = 1 << 20;

TEST(DeflateTest, LargeEmptyAndBorderSizedFilesComeBackAtTheUsualRatio)
{
    TempTree tree;
    ScriptedDialogs dialogs;
    const QMap<QString, QByteArray> files = {
        {"big.txt", Mixed(9 * MiB + 12345, 1)}, // several chunks, the last one short
        {"whole-limit.txt", SampleText(4 * MiB, 2)},
        {"past-whole-limit.txt", SampleText(4 * MiB + 1, 3)},
        {"chunk-multiple.txt", SampleText(8 * MiB, 4)},
        {"empty.dat", QByteArray()},
        {"one.txt", "1"},
    };
    for (auto it = files.begin(); it != files.end(); ++it)
        tree.write("temp/" + it.key(), it.value());

    const QString destination = tree.file("joined.zip");
    // Temp is packed into one archive; any dialog the packing raises is recorded in dialogs
    // instead of shown.
    ASSERT_TRUE(CompressedFolder(tree.file("temp"), destination, dialogs));
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    ExpectSound(destination);
    const ReadBack back = ReadWithZipfile(destination);
    EXPECT_EQ(back.digest(), Digest(files));
    for (const ReadEntry &entry : back.entries) {
        SCOPED_TRACE(entry.name.toStdString());
        // Empty entries are not held to a compression method.
        if (entry.data.isEmpty())
            continue;
        // 8 is deflate in the zip format.
        EXPECT_EQ(entry.method, 8);
        // Only entries over 1000 bytes are held to the ratio.
        if (entry.data.size() > 1000) {
            // At most 1% above zlib's level 6. For example, a 100000-byte zlib result allows
            // 101000 bytes.
            EXPECT_LE(entry.compressedSize, zlibLevel6Size(entry.data) * 101 / 100);
        }
    }
}

TEST(DeflateTest, ManySmallFilesGiveTheSameBytesOnEveryRun)
{
    TempTree tree;
    ScriptedDialogs dialogs;
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 1500; ++i) {
        // i % 4 == 0 gives a noise .bin file, the rest text. For example i = 4 gives "d4/f4.bin"
        // of 4 * 7919 % 3000 = 1676 bytes, and i = 1 gives "d1/f1.txt" of 1919 bytes.
        const QString name = QString("d%1/f%2.%3").arg(i % 30).arg(i).arg(i % 4 ? "txt" : "bin");
        const qsizetype size = (i * 7919) % 3000;
        files.insert(name, i % 4 ? SampleText(size, quint32(i)) : Noise(size, quint32(i)));
    }
    files.insert("big/large.txt", Mixed(6 * MiB, 5));
    for (auto it = files.begin(); it != files.end(); ++it)
        tree.write("temp/" + it.key(), it.value());
    // The read-back also lists each folder as a name ending in '/' with no data, so those are
    // added to what is expected.
    QMap<QString, QByteArray> expected = files;
    for (int d = 0; d < 30; ++d)
        expected.insert(QString("d%1/").arg(d), QByteArray());
    expected.insert("big/", QByteArray());

    const QString first = tree.file("first.zip");
    const QString second = tree.file("second.zip");
    ASSERT_TRUE(CompressedFolder(tree.file("temp"), first, dialogs));
    ASSERT_TRUE(CompressedFolder(tree.file("temp"), second, dialogs));
    EXPECT_TRUE(dialogs.shown.isEmpty()) << text(dialogs.texts("error"));
    ExpectSound(first);
    EXPECT_EQ(ReadWithZipfile(first).digest(), Digest(expected));
    // Byte-for-byte equality, not just equal contents.
    EXPECT_TRUE(readAll(first) == readAll(second));
}

// The pipeline on its own, with limits so small that every road is taken many times: a file
// of 64 chunks, files at the borders, and a budget that holds only a few results, so workers
// wait for the writer.
class PipelineTest : public ::testing::Test
{
protected:
    // 16384 bytes. 1 MiB is 64 of these, which gives the 64-chunk file below.
    static constexpr std::int64_t Limit = 16 * 1024;
    DeflatePipeline::Limits tight{Limit, Limit, 4 * Limit, 3};

    struct Files : DeflatePipeline::Jobs
    {
        QStringList paths;
        QList<std::int64_t> sizes;
        std::int64_t next(std::int64_t job) const override
        {
            // Jobs are the indexes into paths in order; -1 ends the list. With two paths, next(0)
            // is 1 and next(1) is -1.
            return job + 1 < paths.size() ? job + 1 : -1;
        }
        QByteArray path(std::int64_t job) const override { return QFile::encodeName(paths[job]); }
        std::int64_t size(std::int64_t job) const override { return sizes[job]; }
        // Every job gets a default-constructed Listed value.
        DeflatePipeline::Listed listed(std::int64_t) const override { return {}; }
    };

    // Deflates the files in order through one pipeline and inflates each result again; the
    // failure's text when that fails, else empty.
    QString roundTrip(const QStringList &names, const QList<std::int64_t> &plannedSizes,
                      QMap<QString, QByteArray> *inflated = nullptr)
    {
        Files files;
        for (const QString &name : names)
            files.paths << tree.file("in/" + name);
        // The planned sizes may differ from the files on disk; that is how a changed file is
        // simulated.
        files.sizes = plannedSizes;
        DeflatePipeline pipeline(files, tight);
        // Started before any take, and results are taken in job order 0, 1, 2….
        pipeline.start();
        try {
            for (qsizetype i = 0; i < names.size(); ++i) {
                QByteArray deflated;
                const DeflatePipeline::Result result =
                    pipeline.take(i, [&](const unsigned char *data, std::size_t n) {
                        deflated.append(reinterpret_cast<const char *>(data), qsizetype(n));
                    });
                // The reported size must match the bytes actually handed to the sink.
                EXPECT_EQ(result.compressedSize, quint64(deflated.size()));
                // Inflated against the planned size, and the CRC is checked against zlib's crc32
                // of what came out.
                const QByteArray data = inflate(deflated, plannedSizes[i]);
                EXPECT_EQ(result.crc, crc32(0, reinterpret_cast<const Bytef *>(data.constData()),
                                            uInt(data.size())))
                    << names[i].toStdString();
                if (inflated)
                    inflated->insert(names[i], data);
            }
        } catch (const Failure &failure) {
            // Files taken before the failing one have already been checked.
            return failure.description();
        }
        return QString();
    }

    // One whole raw deflate stream, nothing after it.
    static QByteArray inflate(const QByteArray &stream, std::int64_t size)
    {
        // The spare byte keeps the buffer non-empty for a zero-size file. A stream that inflates
        // to more than size + 1 bytes runs out of room and does not reach Z_STREAM_END.
        QByteArray out(qsizetype(size) + 1, Qt::Uninitialized);
        z_stream z{};
        // Window bits of -15 mean raw deflate, with no zlib header or trailer.
        inflateInit2(&z, -15);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
        z.avail_in = uInt(stream.size());
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = uInt(out.size());
        const int result = ::inflate(&z, Z_FINISH);
        out.truncate(qsizetype(z.total_out));
        // avail_in must be 0, so trailing bytes after the end of the stream also count as not
        // whole.
        const bool whole = result == Z_STREAM_END && z.avail_in == 0;
        inflateEnd(&z);
        return whole ? out : QByteArray("<not one whole stream>");
    }

    // Holds the input files that roundTrip finds under "in/".
    TempTree tree;
};

TEST_F(PipelineTest, ChunksJoinIntoOneStreamUnderATightBudget)
{
    // Sizes sit around Limit: exactly Limit, one past, exactly two chunks, 3 * Limit + 5, and 64
    // chunks plus 77 bytes.
    const QMap<QString, QByteArray> files = {
        {"a-many-chunks.bin", Mixed(MiB + 77, 7)},
        {"b-at-limit.txt", SampleText(Limit, 8)},
        {"c-past-limit.txt", SampleText(Limit + 1, 9)},
        {"d-two-chunks-exactly.txt", SampleText(2 * Limit, 10)},
        {"e-small.txt", "small"},
        {"f-noise.bin", Noise(3 * Limit + 5, 11)},
    };
    QStringList names;
    QList<std::int64_t> sizes;
    for (auto it = files.begin(); it != files.end(); ++it) {
        tree.write("in/" + it.key(), it.value());
        names << it.key();
        sizes << it.value().size();
    }
    QMap<QString, QByteArray> inflated;
    // An empty string means no Failure was thrown.
    ASSERT_EQ(roundTrip(names, sizes, &inflated), QString());
    EXPECT_EQ(Digest(inflated), Digest(files));

    // The same bytes when one file is deflated on its own, as a copy that fails is.
    QByteArray alone;
    // The static single-file path, with the same tight limits and an empty Listed, must also yield
    // one whole stream of the same data.
    DeflatePipeline::deflateFile(
        QFile::encodeName(tree.file("in/a-many-chunks.bin")), MiB + 77, {},
        [&](const unsigned char *data, std::size_t n) {
            alone.append(reinterpret_cast<const char *>(data), qsizetype(n));
        },
        tight);
    EXPECT_EQ(inflate(alone, MiB + 77), files.value("a-many-chunks.bin"));
}

// A file that is not as it was when it was planned fails the archive, never gives an entry
// with other bytes than its header promises.
TEST_F(PipelineTest, FileChangedSinceItWasPlannedFails)
{
    struct Case
    {
        const char *name;
        qsizetype actual;
        std::int64_t planned;
        const char *error;
    };
    const Case cases[] = {
        {"whole file shrank", 1000, 1001, "changed"},
        {"whole file grew", 1001, 1000, "changed"},
        {"chunked file shrank", 5 * Limit, 5 * Limit + 10, "changed"},
        {"chunked file grew", 5 * Limit + 10, 5 * Limit, "changed"},
        {"file gone", -1, 1000, "open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, so the "file gone" case really has none.
        QFile::remove(tree.file("in/x.txt"));
        if (c.actual >= 0)
            tree.write("in/x.txt", SampleText(c.actual, 12));
        // Listed first and read intact, so the error must name x.txt rather than the file before
        // it.
        tree.write("in/before.txt", SampleText(3 * Limit, 13));
        const QString error = roundTrip({"before.txt", "x.txt"}, {3 * Limit, c.planned});
        // A file that changed size must report "changed"; a missing one must report "open".
        EXPECT_TRUE(error.contains(c.error, Qt::CaseInsensitive)) << error.toStdString();
        EXPECT_TRUE(error.contains("x.txt")) << error.toStdString();
    }
}

} // namespace
