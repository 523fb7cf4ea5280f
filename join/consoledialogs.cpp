#include "join/consoledialogs.h"

#include <cstdio>

ConsoleDialogs::ConsoleDialogs(QString program) : m_program(std::move(program)) {}

void ConsoleDialogs::print(const QString &text)
{
    QString line = text;
    line.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace('\r', ' ').replace('\n', ' ');
    fprintf(stderr, "%s: %s\n", qPrintable(m_program), line.simplified().toLocal8Bit().constData());
    fflush(stderr);
}

void ConsoleDialogs::applicationError(const QString &text)
{
    ++m_errors;
    // The description and where it happened; the request for a screenshot is for windows.
    print(text.section(QStringLiteral("\r\r"), 0, 0));
}

void ConsoleDialogs::notice(const QString &text) { print(text); }
bool ConsoleDialogs::question(const QString &) { return false; }
QString ConsoleDialogs::inputBox(const QString &, const QString &) { return QString(); }
QString ConsoleDialogs::browseForFolder(const QString &, const QString &) { return QString(); }
QStringList ConsoleDialogs::openFileNames(const QString &, const QString &) { return {}; }
void ConsoleDialogs::openFolder(const QString &) {}
