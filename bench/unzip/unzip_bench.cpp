// Extracts one archive through UnzipToFolder, the way the join run does, and prints the
// result and the time it took. Peak memory is measured around it by run_benchmark.sh.
#include "unzip/unziptofolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        out << "usage: unzip_bench ARCHIVE DESTINATION\n";
        return 2;
    }
    QStringList messages;
    QElapsedTimer timer;
    timer.start();
    const std::optional<QString> result = UnzipToFolder(args[1], args[2], true, &messages);
    const qint64 elapsed = timer.elapsed();
    out << "result: " << result.value_or(QStringLiteral("(no value)")) << "\n";
    for (const QString &message : messages)
        out << "library: " << message << "\n";
    out << "extraction_ms: " << elapsed << "\n";
    return result && result->endsWith(QLatin1String(" : Unzipped")) ? 0 : 1;
}
