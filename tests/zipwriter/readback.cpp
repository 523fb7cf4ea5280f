/*
 * Runs readers and writers that share no code with ours (Python's zipfile through
 * TOLMARIN_PYTHON3, unzip, 7z, bsdtar and a Java check) as child processes, and turns what they
 * print into ReadBack values or gtest expectations. Every tool goes through run(), which feeds
 * standard input, closes it, waits up to two minutes and keeps both output streams apart.
 * ReadWithZipfile parses the JSON that ReadScript prints into ReadEntry records, while MakeArchive
 * goes the other way and sends a JSON map of base64 data to WriteScript. digestOf shrinks each
 * entry's data to its size and a short SHA-1 prefix, so compared maps print readably.
 */
#include "readback.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

// testzip() reads every entry and returns the name of the first whose CRC fails, or None. Data and
// extra fields go out as base64 so that any bytes survive JSON, and date_time's tuple becomes a
// list of six numbers.
const char ReadScript[] = R"(
import base64, json, sys, zipfile
out = {"bad": None, "entries": []}
with zipfile.ZipFile(sys.argv[1]) as z:
    out["bad"] = z.testzip()
    for i in z.infolist():
        out["entries"].append({"name": i.filename, "flags": i.flag_bits,
            "method": i.compress_type, "csize": i.compress_size, "time": list(i.date_time),
            "attr": i.external_attr, "system": i.create_system,
            "extra": base64.b64encode(i.extra).decode(),
            "data": base64.b64encode(z.read(i)).decode()})
print(json.dumps(out))
)";

// Reads a JSON object of name to base64 data from standard input and deflates each entry. Entries
// are written in the object's key order, which QJsonObject keeps sorted.
const char WriteScript[] = R"(
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in json.load(sys.stdin).items():
        z.writestr(name, base64.b64decode(data))
)";

// exitCode stays -1 when the process did not finish normally, and err then holds QProcess's error
// text instead of the child's stderr.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The input is written before the write channel is closed. Without the close, a script that reads
// standard input to its end, such as WriteScript's json.load, would block until the 120000 ms (two
// minute) timeout.
Run run(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    Run result;
    // A timeout, a failed start or a crash all leave exitCode at -1, so callers that compare with
    // 0 see a failure.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// For example, five bytes give "5 bytes " followed by 12 hex digits. Equal data always gives equal
// strings, and a size difference shows without decoding the hash.
std::string digestOf(const QByteArray &data)
{
    return std::to_string(data.size()) + " bytes " +
           QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().left(12).toStdString();
}

} // namespace

// Linear scan that returns the first entry with that name, or nullptr. The pointer stays valid
// only while this ReadBack and its list are unchanged.
const ReadEntry *ReadBack::find(const QString &name) const
{
    for (const ReadEntry &entry : entries)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

// Keyed by name in a sorted std::map, so the comparison ignores entry order, and a name that
// occurs twice keeps only its last entry's digest.
std::map<std::string, std::string> ReadBack::digest() const
{
    std::map<std::string, std::string> result;
    for (const ReadEntry &entry : entries)
        result[entry.name.toStdString()] = digestOf(entry.data);
    return result;
}

// Builds the same name to digest form from expected contents, so that EXPECT_EQ against
// ReadBack::digest() compares like with like.
std::map<std::string, std::string> Digest(const QMap<QString, QByteArray> &entries)
{
    std::map<std::string, std::string> result;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        result[it.key().toStdString()] = digestOf(it.value());
    return result;
}

// ok is set only when the script exits with 0 and testzip found no bad CRC. On either failure,
// problem holds stderr or the failing name, and entries stays empty.
ReadBack ReadWithZipfile(const QString &archive)
{
    ReadBack back;
    const Run r = run(TOLMARIN_PYTHON3, {"-c", ReadScript, archive});
    if (r.exitCode != 0) {
        back.problem = QString::fromUtf8(r.err);
        return back;
    }
    const QJsonObject root = QJsonDocument::fromJson(r.out).object();
    // testzip's None arrives as JSON null; any other value is the name of the entry whose CRC did
    // not match.
    if (!root.value("bad").isNull()) {
        back.problem = "bad CRC in " + root.value("bad").toString();
        return back;
    }
    for (const QJsonValue &value : root.value("entries").toArray()) {
        const QJsonObject e = value.toObject();
        ReadEntry entry;
        entry.name = e.value("name").toString();
        entry.data = QByteArray::fromBase64(e.value("data").toString().toLatin1());
        entry.flagBits = e.value("flags").toInt();
        entry.method = e.value("method").toInt();
        // Read as a 64-bit integer, because zip64 entries can be larger than an int holds.
        entry.compressedSize = e.value("csize").toInteger();
        // external_attr is a 32-bit field whose top 16 bits hold the Unix mode, so it is read wide
        // and then narrowed without losing those bits.
        entry.externalAttributes = quint32(e.value("attr").toInteger());
        entry.madeBySystem = e.value("system").toInt();
        entry.extra = QByteArray::fromBase64(e.value("extra").toString().toLatin1());
        for (const QJsonValue &part : e.value("time").toArray())
            entry.dateTime.append(part.toInt());
        back.entries.append(entry);
    }
    back.ok = true;
    return back;
}

// unzip -t tests every entry. Both streams are joined so that a failure message shows whatever
// unzip said.
UnzipTest TestWithUnzip(const QString &archive)
{
    const Run r = run("unzip", {"-t", archive});
    return {r.exitCode, QString::fromUtf8(r.out + r.err)};
}

// An archive with no entries is judged by unzip's "zipfile is empty" message rather than by its
// exit code.
void ExpectSound(const QString &archive)
{
    const ReadBack back = ReadWithZipfile(archive);
    EXPECT_TRUE(back.ok) << back.problem.toStdString();
    const UnzipTest test = TestWithUnzip(archive);
    // The empty case applies only when zipfile itself read the archive; otherwise unzip must still
    // exit with 0.
    if (back.ok && back.entries.isEmpty())
        EXPECT_TRUE(test.output.contains("zipfile is empty")) << test.output.toStdString();
    else
        EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
}

ProgramRun RunProgram(const QString &program, const QStringList &arguments)
{
    const Run r = run(program, arguments);
    return {r.exitCode, QString::fromUtf8(r.out + r.err)};
}

// Each reader's result is checked on its own, so a single run reports every reader that refuses,
// each failure labelled with the archive path.
void ExpectEveryReaderAccepts(const QString &archive, int entries)
{
    SCOPED_TRACE(archive.toStdString());
    // Counts lines. "a\nb\n" splits into three parts and the trailing newline subtracts one,
    // giving 2; "a\nb" gives 2; an empty output gives 1 - 1 = 0.
    const auto lines = [](const QByteArray &text) {
        return int(text.split('\n').size()) - (text.endsWith('\n') || text.isEmpty() ? 1 : 0);
    };

    const UnzipTest unzip = TestWithUnzip(archive);
    if (entries == 0)
        EXPECT_TRUE(unzip.output.contains("zipfile is empty")) << unzip.output.toStdString();
    else
        EXPECT_EQ(unzip.exitCode, 0) << "unzip -t: " << unzip.output.toStdString();

    // 7z t tests every entry's data and CRC, and only its exit code is checked.
    const Run sevenZip = run("7z", {"t", archive});
    EXPECT_EQ(sevenZip.exitCode, 0) << "7z t: " << (sevenZip.out + sevenZip.err).toStdString();

    const ReadBack python = ReadWithZipfile(archive);
    EXPECT_TRUE(python.ok) << "zipfile: " << python.problem.toStdString();
    EXPECT_EQ(python.entries.size(), entries) << "zipfile";

    // bsdtar -tf lists one name per line, so the line count must equal the expected number of
    // entries.
    const Run list = run("bsdtar", {"-tf", archive});
    EXPECT_EQ(list.exitCode, 0) << "bsdtar -tf: " << list.err.toStdString();
    EXPECT_EQ(lines(list.out), entries) << "bsdtar -tf";
    // -xOf extracts every entry to standard output, so a decompression error shows in the exit
    // code without any file being written.
    const Run extract = run("bsdtar", {"-xOf", archive});
    EXPECT_EQ(extract.exitCode, 0) << "bsdtar -xOf: " << extract.err.toStdString();

    // TOLMARIN_JAVA_CHECK is passed to java with the archive path, and its trimmed output must be
    // exactly the entry count as a number.
    const Run java = run("java", {TOLMARIN_JAVA_CHECK, archive});
    EXPECT_EQ(java.exitCode, 0) << "java: " << (java.out + java.err).toStdString();
    EXPECT_EQ(java.out.trimmed(), QByteArray::number(entries)) << "java";
}

// ASSERT_EQ leaves only this helper on failure. The calling test goes on unless it checks for a
// fatal failure itself.
void MakeArchive(const QString &path, const QMap<QString, QByteArray> &entries)
{
    QJsonObject json;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        json.insert(it.key(), QString::fromLatin1(it.value().toBase64()));
    const Run r = run(TOLMARIN_PYTHON3, {"-c", WriteScript, path},
                      QJsonDocument(json).toJson(QJsonDocument::Compact));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}
