// tolmarin-join: the join of the window, for scripts and batch work.
#include "join/consoledialogs.h"
#include "join/joinrun.h"
#include "platform/appfolder.h"
#include "platform/timezone.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

namespace {
QString tr(const char *text) { return QCoreApplication::translate("tolmarin-join", text); }

const char *const program = "tolmarin-join";

const char *const helpText =
    "Usage: tolmarin-join -o FOLDER [--scratch DIR] ARCHIVE...\n"
    "\n"
    "Joins zip archives into FOLDER/joined.zip. Every ARCHIVE is unpacked, in the order\n"
    "given, into one scratch folder without the folders inside the archives, so where two\n"
    "archives hold a file of the same name the later one wins; the scratch folder is then\n"
    "packed into joined.zip, which replaces any earlier file of that name.\n"
    "\n"
    "Options:\n"
    "  -o, --output FOLDER  the folder to write joined.zip into (must exist)\n"
    "  --scratch DIR        unpack into DIR as the window does with its scratch folder:\n"
    "                       files left there are deleted first, folders stay, and the\n"
    "                       unpacked files stay after the run (DIR.zip is built beside it).\n"
    "                       Without it a private temporary folder is used and removed.\n"
    "  -h, --help           show this text\n"
    "\n"
    "Prints one line per archive and then the path of the joined archive. Each archive\n"
    "or entry that was skipped gets a line with the reason on standard error.\n"
    "\n"
    "Exit status: 0 every archive joined whole; 1 some archive or entry skipped;\n"
    "2 usage error, missing output folder, or nothing written.\n";

void out(const QString &line)
{
    fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
    fflush(stdout);
}

void err(const QString &line)
{
    fprintf(stderr, "%s: %s\n", program, line.toLocal8Bit().constData());
    fflush(stderr);
}

class CommandJoinHost : public JoinHost
{
public:
    CommandJoinHost(QStringList archives, QString output)
        : m_archives(std::move(archives)), m_output(std::move(output))
    {
    }

    int itemCount() const override { return int(m_archives.size()); }
    QString itemText(int row) const override { return m_archives.at(row - 1); }
    QString outputFolder() const override { return m_output; }

    void archiveDone(const QString &archive, const QString &problem,
                     const QStringList &skippedEntries) override
    {
        if (problem.isEmpty()) {
            out(tr("joined: %1").arg(archive));
            return;
        }
        out(tr("not joined in full: %1").arg(archive));
        if (skippedEntries.isEmpty())
            err(QStringLiteral("%1: %2").arg(archive, problem));
        for (const QString &entry : skippedEntries)
            err(QStringLiteral("%1: %2").arg(archive, entry));
    }

private:
    QStringList m_archives;
    QString m_output;
};

int usage(const QString &message)
{
    err(message);
    fprintf(stderr, "%s\n", qPrintable(tr("Try 'tolmarin-join --help'.")));
    return 2;
}
} // namespace

int main(int argc, char **argv)
{
    PinLocalTimeZone();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Verdanix"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolmarin"));

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption outputOption({"o", "output"}, tr("output folder"), "FOLDER");
    const QCommandLineOption scratchOption("scratch", tr("scratch folder"), "DIR");
    const QCommandLineOption helpOption({"h", "help"}, tr("help"));
    parser.addOptions({outputOption, scratchOption, helpOption});
    if (!parser.parse(QCoreApplication::arguments()))
        return usage(parser.errorText());
    if (parser.isSet(helpOption)) {
        fputs(tr(helpText).toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (!parser.isSet(outputOption))
        return usage(tr("no output folder given (-o FOLDER)"));
    QStringList archives;
    for (const QString &arg : parser.positionalArguments())
        archives << QDir::toNativeSeparators(QFileInfo(arg).absoluteFilePath());
    if (archives.isEmpty())
        return usage(tr("no archives given"));
    const QString output = QDir::toNativeSeparators(parser.value(outputOption));
    if (output.isEmpty() || !QFileInfo(output).isDir())
        return usage(tr("the output folder does not exist: %1").arg(output));

    JoinPaths paths;
    QTemporaryDir privateFolder(QDir::tempPath() + QStringLiteral("/tolmarin-join-XXXXXX"));
    if (parser.isSet(scratchOption)) {
        QString scratch = QFileInfo(parser.value(scratchOption)).absoluteFilePath();
        while (scratch.size() > 1 && scratch.endsWith('/'))
            scratch.chop(1);
        if (!QFileInfo(QFileInfo(scratch).absolutePath()).isDir())
            return usage(tr("the scratch folder's parent does not exist: %1")
                             .arg(scratch));
        paths.scratchFolder = QDir::toNativeSeparators(scratch);
    } else {
        if (!privateFolder.isValid()) {
            err(tr("cannot create a temporary folder: %1")
                    .arg(privateFolder.errorString()));
            return 2;
        }
        paths.scratchFolder = QDir::toNativeSeparators(privateFolder.path() + "/temp");
    }
    paths.scratchArchive = paths.scratchFolder + QStringLiteral(".zip");

    CommandJoinHost host(archives, QFileInfo(output).absoluteFilePath());
    ConsoleDialogs dialogs(QString::fromLatin1(program));
    const JoinOutcome outcome = RunJoin(host, dialogs, paths, false);
    if (outcome.ended != JoinOutcome::Ended::Finished || !outcome.written)
        return 2;
    out(QDir::toNativeSeparators(QDir::cleanPath(outcome.outputFile)));
    return outcome.problems.isEmpty() && dialogs.errorCount() == 0 ? 0 : 1;
}
