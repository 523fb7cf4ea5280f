#include "fixturemanifest.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cstdlib>
#include <iostream>

namespace {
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
        for (const QJsonValue &pair : o.value("files").toArray())
            e.files << qMakePair(pair.toArray().at(0).toString(), pair.toArray().at(1).toString());
        e.skipped = strings(o.value("skipped"));
        e.reason = o.value("reason").toString();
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

std::string FixtureTestName(const FixtureEntry &entry)
{
    QString name = entry.archive;
    name.replace('.', '_');
    return name.toStdString();
}

QString ExtractWithReader(const QString &reader, const QString &archive, const QString &folder)
{
    QDir().mkpath(folder);
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LANG", "C.UTF-8");
    process.setProcessEnvironment(env);
    if (reader == "unzip") {
        process.start("unzip", {"-o", "-j", "-q", archive});
    } else if (reader == "7z") {
        process.start("7z", {"e", "-y", archive});
    } else if (reader == "python") {
        process.start(TOLMARIN_PYTHON,
                      {"-c",
                       "import os, sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "for i in z.infolist():\n"
                       "    try:\n"
                       "        data = z.read(i)\n"
                       "    except Exception:\n"
                       "        continue\n"
                       "    if not i.is_dir():\n"
                       "        open(os.path.basename(i.filename), 'wb').write(data)\n",
                       archive});
    } else {
        ADD_FAILURE() << "no such reader: " << reader.toStdString();
        return folder;
    }
    EXPECT_TRUE(process.waitForFinished(300000)) << reader.toStdString();
    return folder;
}
