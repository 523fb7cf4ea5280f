/*
 * Builds zip archives with libzip for the tests and checks them with outside programs: Python's
 * zipfile (run through an embedded script), unzip, 7z, bsdtar and a Java checker. Each of these
 * runs through RunProcess, with paths passed through HostPath. ReadWithZipfile turns the script's
 * JSON into a ReadBack, which the expectation helpers and the digest helpers build on.
 * WriteArchive and WriteArchiveWithZipfile give two writers that share no code. BreakCentralChain
 * damages bytes in memory so that tests can make broken inputs.
 */
#include "archives.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

// Reading with zipfile checks each entry's CRC; testzip() is not used because it stops at
// the first encrypted entry.
const char ReadScript[] = R"(
import base64, json, sys, zipfile, zlib
out = {"bad": None, "unread": [], "entries": []}
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        entry = {"name": i.filename, "flags": i.flag_bits, "method": i.compress_type,
            "csize": i.compress_size, "size": i.file_size, "crc": i.CRC,
            "time": list(i.date_time), "attr": i.external_attr, "system": i.create_system,
            "extra": base64.b64encode(i.extra).decode(), "data": ""}
        try:
            entry["data"] = base64.b64encode(z.read(i)).decode()
        except (zipfile.BadZipFile, zlib.error):
            out["bad"] = out["bad"] or i.filename
        except (RuntimeError, NotImplementedError):
            out["unread"].append(i.filename)
        out["entries"].append(entry)
print(json.dumps(out))
)";

// The script reads a JSON object of name to base64 data from stdin and writes the entries in that
// object's order; zipfile's writestr makes a name ending in "/" a folder entry.
const char WriteScript[] = R"(
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in json.load(sys.stdin).items():
        z.writestr(name, base64.b64decode(data))
)";

// The result is the size plus the first 12 hex digits of the SHA-1, so a 5-byte input reads "5
// bytes " followed by 12 hex digits. Equal strings almost surely mean equal data, and a gtest diff
// stays short.
std::string digestOf(const QByteArray &data)
{
    return std::to_string(data.size()) + " bytes " +
           QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().left(12).toStdString();
}

// Empty when written, else what libzip said. Every way out frees what libzip was given.
QString writeWithLibzip(const QString &path, const QList<ArchiveEntry> &entries)
{
    // zip_open reports its error through this code, because there is no archive yet whose
    // zip_strerror could be asked.
    int code = 0;
    zip_t *archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        return QStringLiteral("zip_open failed with code %1").arg(code);
    // The message is taken before zip_discard, since zip_strerror reads the error state of the
    // archive that zip_discard frees.
    const auto fail = [archive](const QString &what) {
        const QString text = what + ": " + QString::fromUtf8(zip_strerror(archive));
        zip_discard(archive);
        return text;
    };
    for (const ArchiveEntry &entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        zip_int64_t index = -1;
        // A name ending in "/" becomes a folder entry, and its data is ignored.
        if (entry.name.endsWith('/')) {
            index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // Borrowed rather than copied, since `entries` outlives zip_close. An empty
            // entry gets no buffer: libzip never frees one of length zero that it was
            // told to own.
            zip_source_t *source =
                zip_source_buffer(archive, entry.data.isEmpty() ? nullptr : entry.data.constData(),
                                  zip_uint64_t(entry.data.size()), 0);
            if (!source)
                return fail("zip_source_buffer " + entry.name);
            index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
            // libzip owns the source only once it is added.
            if (index < 0)
                zip_source_free(source);
        }
        // The same exit serves a failed zip_dir_add and a failed zip_file_add; in the second case
        // the source has already been freed above.
        if (index < 0)
            return fail("adding " + entry.name);
        const zip_uint64_t at = zip_uint64_t(index);
        // With ZIP_CM_DEFAULT the call is skipped and libzip chooses; `level` counts only when a
        // method is set.
        if (entry.method != ZIP_CM_DEFAULT &&
            zip_set_file_compression(archive, at, entry.method, entry.level) != 0)
            return fail("compression of " + entry.name);
        // An invalid QDateTime leaves the time that libzip gives by default.
        if (entry.modified.isValid() &&
            zip_file_set_mtime(archive, at, time_t(entry.modified.toSecsSinceEpoch()), 0) != 0)
            return fail("time of " + entry.name);
        if (entry.encrypted &&
            zip_file_set_encryption(archive, at, ZIP_EM_TRAD_PKWARE, TestArchivePassword) != 0)
            return fail("encryption of " + entry.name);
    }
    // If zip_close fails, libzip keeps the archive open, so it still has to be discarded through
    // fail. Only here are the borrowed buffers read and compressed.
    if (zip_close(archive) != 0)
        return fail("zip_close");
    return QString();
}

} // namespace

// ASSERT_TRUE returns only from this helper. The calling test keeps running unless it checks
// HasFatalFailure itself.
void WriteArchive(const QString &path, const QList<ArchiveEntry> &entries)
{
    const QString problem = writeWithLibzip(path, entries);
    ASSERT_TRUE(problem.isEmpty()) << path.toStdString() << ": " << problem.toStdString();
}

// The bytes travel as base64 in JSON because JSON strings cannot carry arbitrary bytes. Both QMap
// and QJsonObject keep keys sorted, so the archive holds its entries in name order.
void WriteArchiveWithZipfile(const QString &path, const QMap<QString, QByteArray> &entries)
{
    QJsonObject json;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        json.insert(it.key(), QString::fromLatin1(it.value().toBase64()));
    const ProcessRun r = RunProcess(QStringLiteral(TOLMARIN_PYTHON), {"-c", WriteScript, HostPath(path)},
                                    QJsonDocument(json).toJson(QJsonDocument::Compact));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// Linear search; when names repeat, the first match wins. The pointer stays valid only while this
// ReadBack lives unchanged.
const ReadEntry *ReadBack::find(const QString &name) const
{
    for (const ReadEntry &entry : entries)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

// When names repeat, QMap::insert lets the later entry's data replace the earlier one.
QMap<QString, QByteArray> ReadBack::files() const
{
    QMap<QString, QByteArray> result;
    for (const ReadEntry &entry : entries)
        result.insert(entry.name, entry.data);
    return result;
}

std::map<std::string, std::string> ReadBack::digest() const
{
    std::map<std::string, std::string> result;
    for (const ReadEntry &entry : entries)
        result[entry.name.toStdString()] = digestOf(entry.data);
    return result;
}

std::map<std::string, std::string> Digest(const QMap<QString, QByteArray> &entries)
{
    std::map<std::string, std::string> result;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        result[it.key().toStdString()] = digestOf(it.value());
    return result;
}

// A nonzero exit, such as a file that is not a zip, leaves `opened` and `ok` false, with the
// script's stderr as the problem.
ReadBack ReadWithZipfile(const QString &archive)
{
    ReadBack back;
    const ProcessRun r = RunProcess(QStringLiteral(TOLMARIN_PYTHON), {"-c", ReadScript, HostPath(archive)});
    if (r.exitCode != 0) {
        back.problem = QString::fromUtf8(r.err);
        return back;
    }
    back.opened = true;
    // If the output is not the expected JSON, `root` is empty: "bad" is then undefined rather than
    // null, so `ok` stays false and the problem names no entry.
    const QJsonObject root = QJsonDocument::fromJson(r.out).object();
    for (const QJsonValue &value : root.value("entries").toArray()) {
        const QJsonObject e = value.toObject();
        ReadEntry entry;
        entry.name = e.value("name").toString();
        entry.data = QByteArray::fromBase64(e.value("data").toString().toLatin1());
        entry.flagBits = e.value("flags").toInt();
        // Bit 0 of the general purpose flags marks an encrypted entry.
        entry.encrypted = (entry.flagBits & 1) != 0;
        entry.method = e.value("method").toInt();
        entry.compressedSize = e.value("csize").toInteger();
        entry.size = e.value("size").toInteger();
        // toInteger keeps CRCs above 2^31 that toInt would lose.
        entry.crc = quint32(e.value("crc").toInteger());
        for (const QJsonValue &part : e.value("time").toArray())
            entry.dateTime.append(part.toInt());
        entry.externalAttributes = quint32(e.value("attr").toInteger());
        entry.madeBySystem = e.value("system").toInt();
        entry.extra = QByteArray::fromBase64(e.value("extra").toString().toLatin1());
        back.entries.append(entry);
    }
    for (const QJsonValue &name : root.value("unread").toArray())
        back.unread.append(name.toString());
    // A damaged entry outranks undecryptable ones. The script records only the first damaged name,
    // because of its `or`.
    if (!root.value("bad").isNull())
        back.problem = "bad CRC or data in " + root.value("bad").toString();
    else if (!back.unread.isEmpty())
        back.problem = "cannot decrypt " + back.unread.join(", ");
    else
        back.ok = true;
    return back;
}

// EXPECT rather than ASSERT, so whatever zipfile did read is still returned when the archive is
// not sound.
QMap<QString, QByteArray> ReadSoundArchive(const QString &archive)
{
    const ReadBack back = ReadWithZipfile(archive);
    EXPECT_TRUE(back.ok) << archive.toStdString() << ": " << back.problem.toStdString();
    return back.files();
}

UnzipTest TestWithUnzip(const QString &archive)
{
    const ProcessRun r = RunProcess(QStringLiteral("unzip"), {"-t", HostPath(archive)});
    // `finished` is false only when RunProcess reports -1. stdout and stderr are joined so that
    // messages can be searched in one string.
    return {r.exitCode != -1, r.exitCode, QString::fromUtf8(r.out + r.err)};
}

void ExpectSound(const QString &archive)
{
    const ReadBack back = ReadWithZipfile(archive);
    EXPECT_TRUE(back.ok) << back.problem.toStdString();
    const UnzipTest test = TestWithUnzip(archive);
    // unzip -t does not exit with 0 on an archive with no entries, so that case is judged by its
    // "zipfile is empty" message instead.
    if (back.ok && back.entries.isEmpty())
        EXPECT_TRUE(test.output.contains("zipfile is empty")) << test.output.toStdString();
    else
        EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
}

ReadBack ExpectEveryReaderAccepts(const QString &archive, int entries)
{
    SCOPED_TRACE(archive.toStdString());
    // Counts lines, with or without a final newline: "a\nb\n" splits into 3 parts minus 1 = 2, "a"
    // gives 1, and "" gives 1 - 1 = 0.
    const auto lines = [](const QByteArray &text) {
        return int(text.split('\n').size()) - (text.endsWith('\n') || text.isEmpty() ? 1 : 0);
    };

    const UnzipTest unzip = TestWithUnzip(archive);
    if (entries == 0)
        EXPECT_TRUE(unzip.output.contains("zipfile is empty")) << unzip.output.toStdString();
    else
        EXPECT_EQ(unzip.exitCode, 0) << "unzip -t: " << unzip.output.toStdString();

    const ProcessRun sevenZip = RunProcess(QStringLiteral("7z"), {"t", HostPath(archive)});
    EXPECT_EQ(sevenZip.exitCode, 0) << "7z t: " << (sevenZip.out + sevenZip.err).toStdString();

    const ReadBack python = ReadWithZipfile(archive);
    EXPECT_TRUE(python.ok) << "zipfile: " << python.problem.toStdString();
    EXPECT_EQ(python.entries.size(), entries) << "zipfile";

    // bsdtar lists folder entries too, one line each, so `entries` counts them.
    const ProcessRun list = RunProcess(QStringLiteral("bsdtar"), {"-tf", HostPath(archive)});
    EXPECT_EQ(list.exitCode, 0) << "bsdtar -tf: " << list.err.toStdString();
    EXPECT_EQ(lines(list.out), entries) << "bsdtar -tf";
    // -O sends every entry's data to stdout, where it is discarded; only the exit code tells
    // whether each entry was read.
    const ProcessRun extract = RunProcess(QStringLiteral("bsdtar"), {"-xOf", HostPath(archive)});
    EXPECT_EQ(extract.exitCode, 0) << "bsdtar -xOf: " << extract.err.toStdString();

    // The checker as the build compiled it, else from its source (compiled on each call).
#ifdef TOLMARIN_JAVA_CHECK_CLASSES
    const QStringList javaArguments{QStringLiteral("-cp"),
                                    QStringLiteral(TOLMARIN_JAVA_CHECK_CLASSES),
                                    QStringLiteral("Check"), HostPath(archive)};
#else
    const QStringList javaArguments{QStringLiteral(TOLMARIN_JAVA_CHECK), HostPath(archive)};
#endif
    const ProcessRun java = RunProcess(QStringLiteral("java"), javaArguments);
    EXPECT_EQ(java.exitCode, 0) << "java: " << (java.out + java.err).toStdString();
    // The checker prints how many entries it read, which must equal `entries`.
    EXPECT_EQ(java.out.trimmed(), QByteArray::number(entries)) << "java";
    return python;
}

// The archive is taken by value, so the caller's bytes stay intact and the damaged copy is
// returned.
QByteArray BreakCentralChain(QByteArray archive, int record)
{
    const QByteArray signature("PK\x01\x02", 4);
    // The directory lies after every entry's data: its records are the last signatures.
    qsizetype at = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    QList<qsizetype> records;
    // Walking backwards from `at - 1` finds each earlier signature once. prepend keeps the records
    // in file order, so index 0 is the first central record.
    for (at = archive.lastIndexOf(signature, at); at >= 0;
         at = archive.lastIndexOf(signature, at - 1)) {
        records.prepend(at);
        // A match at offset 0 has to stop here: `at - 1` would be -1, which would search from the
        // end again and loop forever.
        if (at == 0)
            break;
    }
    if (record >= 0 && record < records.size())
        archive[records[record] + 1] = char(archive[records[record] + 1] ^ 0x01);
    return archive;
}
