/*
 * Loads the fixture table (a JSON array whose path is fixed at build time) into FixtureEntry
 * records and names test cases after archive files. It also extracts an archive with one of three
 * outside readers, for comparison against our own extraction. FixtureManifest aborts the process
 * if the table cannot be read, since the parameterized tests are built from it. ExtractWithReader
 * relies on RunProcess and HostPath, and judges a reader only by whether it ran to its end.
 */
#include "fixturemanifest.h"

#include "archives.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <iostream>

namespace {
// A missing or non-array value yields an empty list.
QStringList strings(const QJsonValue &value)
{
    QStringList out;
    for (const QJsonValue &item : value.toArray())
        out << item.toString();
    return out;
}
} // namespace

QList<FixtureEntry> FixtureManifest()
{
    QFile file(QStringLiteral(TOLMARIN_FIXTURE_MANIFEST));
    QJsonParseError error;
    const QJsonDocument document = file.open(QIODevice::ReadOnly)
                                       ? QJsonDocument::fromJson(file.readAll(), &error)
                                       : QJsonDocument();
    // Both a file that cannot be opened and a parse error end here, because the null document is
    // not an array.
    if (!document.isArray()) {
        // Read while the tests are registered: without it there would be no cases at all.
        std::cerr << "cannot read the fixture table " << TOLMARIN_FIXTURE_MANIFEST << "\n";
        std::abort();
    }
    QList<FixtureEntry> entries;
    for (const QJsonValue &value : document.array()) {
        const QJsonObject o = value.toObject();
        FixtureEntry e;
        e.archive = o.value("archive").toString();
        e.holds = o.value("holds").toString();
        e.oracle = o.value("oracle").toString();
        // Each item is a two-element array, ours and the oracle's; missing elements read as empty
        // strings.
        for (const QJsonValue &pair : o.value("files").toArray())
            e.files << qMakePair(pair.toArray().at(0).toString(), pair.toArray().at(1).toString());
        e.skipped = strings(o.value("skipped"));
        e.reason = o.value("reason").toString();
        // Only records with a "damaged" object count as damaged; the other records keep the
        // defaults.
        if (o.contains("damaged")) {
            const QJsonObject d = o.value("damaged").toObject();
            e.damaged = true;
            e.status = d.value("status").toString();
            e.reported = d.value("reported").toString();
            e.damageReason = d.value("reason").toString();
            e.left = strings(d.value("left"));
        }
        entries << e;
    }
    return entries;
}

// Every dot becomes an underscore: "a.b.zip" gives "a_b_zip". Other characters stay as they are.
std::string FixtureTestName(const FixtureEntry &entry)
{
    QString name = entry.archive;
    name.replace('.', '_');
    return name.toStdString();
}

QString ExtractWithReader(const QString &reader, const QString &archive, const QString &folder)
{
    QDir().mkpath(folder);
    // Only a reader that did not run to its end fails the test; a nonzero exit is expected on
    // damaged archives. LANG is set so that non-ASCII names are written as UTF-8.
    const auto run = [&](const QString &program, const QStringList &arguments) {
        const ProcessRun r =
            RunProcess(program, arguments, QByteArray(), folder, {{"LANG", "C.UTF-8"}});
        EXPECT_NE(r.exitCode, -1) << reader.toStdString() << ": " << r.err.toStdString();
    };
    if (reader == "unzip") {
        // -o overwrites without asking, -j drops folder paths, and -q keeps the output quiet.
        run("unzip", {"-o", "-j", "-q", HostPath(archive)});
    } else if (reader == "7z") {
        // `e` extracts without paths, and -y answers every prompt with yes.
        run("7z", {"e", "-y", HostPath(archive)});
    } else if (reader == "python") {
        // Entries that fail to read are skipped, and folders write nothing. Files are written
        // under their base name, so a later entry with the same base name replaces an earlier one.
        run(TOLMARIN_PYTHON, {"-c",
                              "import os, sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "for i in z.infolist():\n"
                              "    try:\n"
                              "        data = z.read(i)\n"
                              "    except Exception:\n"
                              "        continue\n"
                              "    if not i.is_dir():\n"
                              "        open(os.path.basename(i.filename), 'wb').write(data)\n",
                              HostPath(archive)});
    } else {
        ADD_FAILURE() << "no such reader: " << reader.toStdString();
        return folder;
    }
    return folder;
}
