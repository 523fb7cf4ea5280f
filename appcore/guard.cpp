/*
 * Reports failures of numbered statements through UserDialogs and lets the caller go on. step and
 * test run the callable and catch Failure, with its own text, and any other std::exception, with
 * its what() text read in the local 8-bit encoding; other exceptions pass through.
 */
#include "appcore/guard.h"

#include "appcore/userdialogs.h"

#include <QCoreApplication>

QString ErrorReportText(const QString &description, const QString &location, int line)
{
    // Each fixed piece is translated under the context "ErrorReport", while the description,
    // location and number go in as given.
    auto tr = [](const char *text) { return QCoreApplication::translate("ErrorReport", text); };
    return description + QStringLiteral("\r\n") + tr("in ") + location + tr(" at line ") +
           QString::number(line) + QStringLiteral("\r\r") +
           tr("Please email screenshot of this message to ") + SupportAddress;
}

Guard::Guard(UserDialogs &dialogs, QString location)
    : m_dialogs(dialogs), m_location(std::move(location))
{}

void Guard::report(int line, const QString &description)
{
    m_dialogs.reportFailure(description, m_location, line);
}

void Guard::step(int line, const std::function<void()> &statement)
{
    try {
        statement();
    } catch (const Failure &failure) {
        report(line, failure.description());
    } catch (const std::exception &error) {
        report(line, QString::fromLocal8Bit(error.what()));
    }
}

bool Guard::test(int line, const std::function<bool()> &condition)
{
    try {
        return condition();
    } catch (const Failure &failure) {
        report(line, failure.description());
    } catch (const std::exception &error) {
        report(line, QString::fromLocal8Bit(error.what()));
    }
    // Reached only after a caught throw, so the handler takes its "then" branch.
    return true;
}
