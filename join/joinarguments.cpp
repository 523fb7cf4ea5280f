/*
 * Reads the tolmarin-join arguments left to right into one JoinArguments; the first usage error
 * stops the walk and is returned with the fields set before it.
 */
#include "join/joinarguments.h"

#include "join/showntext.h"

#include <QCoreApplication>

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("tolmarin-join", text);
}
} // namespace

JoinArguments ParseJoinArguments(const QList<QByteArray> &arguments)
{
    JoinArguments result;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QByteArray &argument = arguments[i];
        // After "--", without a leading dash, or as a lone "-", an argument is an archive.
        if (optionsEnded || !argument.startsWith('-') || argument == "-") {
            result.archives << argument;
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // One or two dashes are stripped, so "-output" means "--output"; only two dashes split at
        // '=', so "-o=x" is the unknown option "o=x".
        QByteArray name = argument.mid(argument.startsWith("--") ? 2 : 1);
        std::optional<QByteArray> attached;
        const qsizetype equals = name.indexOf('=');
        if (equals >= 0 && argument.startsWith("--")) {
            attached = name.mid(equals + 1);
            name.truncate(equals);
        }
        std::optional<QByteArray> *valueOption = nullptr;
        if (name == "o" || name == "output")
            valueOption = &result.output;
        else if (name == "scratch")
            valueOption = &result.scratch;
        // Without "=", the next argument is the value whatever it looks like: "-o --verbose" sets
        // output to "--verbose".
        if (valueOption) {
            if (attached) {
                *valueOption = *attached;
            } else if (i + 1 < arguments.size()) {
                *valueOption = arguments[++i];
            } else {
                result.error = tr("missing value after '%1'").arg(ShownBytes(argument));
                return result;
            }
            continue;
        }
        // A flag given "=" is refused: "--help=x" reports unknown option 'help'.
        if (!attached && (name == "h" || name == "help")) {
            result.help = true;
        } else if (!attached && name == "version") {
            result.version = true;
        } else if (!attached && name == "verbose") {
            result.verbose = true;
        } else {
            result.error = tr("unknown option '%1'").arg(ShownBytes(name));
            return result;
        }
    }
    return result;
}
