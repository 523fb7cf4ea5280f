// Extracts archives in order into one folder through UnzipToFolder, the way the join run
// does, and prints the results, the time it took and the CPU time spent. Peak memory is
// measured around it by run_benchmark.py.
//
//   unzip_bench [--record] DESTINATION ARCHIVE...
//
// --record also keeps the record of what was extracted, as the join run does.
#include "appcore/extractionrecord.h"
#include "platform/testing/osfixtures.h"
#include "unzip/unziptofolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QStringList args = app.arguments().mid(1);
    const bool keepRecord = !args.isEmpty() && args.first() == QLatin1String("--record");
    if (keepRecord)
        args.removeFirst();
    if (args.size() < 2) {
        out << "usage: unzip_bench [--record] DESTINATION ARCHIVE...\n";
        return 2;
    }
    const QString destination = args.takeFirst();
    ExtractionRecord record;
    QStringList messages;
    int failures = 0;
    std::int64_t user0, system0, user1, system1;
    ProcessCpuMs(user0, system0);
    QElapsedTimer timer;
    timer.start();
    for (const QString &archive : args) {
        const UnzipResult result =
            UnzipToFolder(archive, destination, true, &messages, keepRecord ? &record : nullptr);
        if (result.kind() != UnzipResult::Kind::Unzipped) {
            ++failures;
            out << "result: " << result.text().value_or(archive + QStringLiteral(" (no value)"))
                << "\n";
        }
    }
    const qint64 elapsed = timer.elapsed();
    ProcessCpuMs(user1, system1);
    for (const QString &message : messages)
        out << "library: " << message << "\n";
    out << "archives: " << args.size() << "\n";
    out << "failed: " << failures << "\n";
    out << "recorded_files: " << record.size() << "\n";
    out << "extraction_ms: " << elapsed << "\n";
    out << "user_ms: " << (user1 - user0) << "\n";
    out << "system_ms: " << (system1 - system0) << "\n";
    return failures == 0 ? 0 : 1;
}
