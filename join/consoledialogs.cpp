#include "join/consoledialogs.h"

#include "join/showntext.h"

#include <QRegularExpression>

#include <cstdio>

ConsoleDialogs::ConsoleDialogs(QString program) : m_program(std::move(program)) {}

void ConsoleDialogs::print(const QString &text)
{
    // The program's own line breaks join the parts of one line; any other control character
    // came with a name and is shown escaped, so that it cannot start a line of its own.
    static const QRegularExpression lineBreaks(QStringLiteral("(\r\n)+"));
    QStringList parts = text.split(lineBreaks, Qt::SkipEmptyParts);
    for (QString &part : parts)
        part = ShownText(part);
    fprintf(stderr, "%s: %s\n", qPrintable(m_program),
            parts.join(QLatin1Char(' ')).toLocal8Bit().constData());
    fflush(stderr);
}

void ConsoleDialogs::applicationError(const QString &text)
{
    ++m_errors;
    // The request for a screenshot is for windows.
    print(text.section(QStringLiteral("\r\r"), 0, 0));
}

void ConsoleDialogs::reportFailure(const QString &description, const QString &, int)
{
    ++m_errors;
    print(description);
}

void ConsoleDialogs::notice(const QString &text)
{
    print(text);
}
bool ConsoleDialogs::question(const QString &)
{
    return false;
}
QString ConsoleDialogs::inputBox(const QString &, const QString &)
{
    return QString();
}
QString ConsoleDialogs::browseForFolder(const QString &, const QString &)
{
    return QString();
}
QStringList ConsoleDialogs::openFileNames(const QString &, const QString &)
{
    return {};
}
void ConsoleDialogs::openFolder(const QString &) {}
