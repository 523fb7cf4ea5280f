#include "join/consoledialogs.h"

#include "join/showntext.h"

#include <QRegularExpression>

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

void WriteText(FILE *stream, const QString &text)
{
    fflush(stream);
#ifdef _WIN32
    // A console shows what it is given in its own code page, which need not hold the
    // characters; its wide interface takes every one.
    const HANDLE handle = HANDLE(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        const std::wstring wide = text.toStdWString();
        DWORD written = 0;
        for (size_t done = 0; done < wide.size(); done += written)
            if (!WriteConsoleW(handle, wide.data() + done, DWORD(wide.size() - done), &written,
                               nullptr) ||
                written == 0)
                return;
        return;
    }
#endif
    fputs(text.toUtf8().constData(), stream);
    fflush(stream);
}

ConsoleDialogs::ConsoleDialogs(QString program) : m_program(std::move(program)) {}

void ConsoleDialogs::print(const QString &text)
{
    // The program's own line breaks join the parts of one line; any other control character
    // came with a name and is shown escaped, so that it cannot start a line of its own.
    static const QRegularExpression lineBreaks(QStringLiteral("(\r\n)+"));
    QStringList parts = text.split(lineBreaks, Qt::SkipEmptyParts);
    for (QString &part : parts)
        part = ShownText(part);
    WriteText(stderr, m_program + QStringLiteral(": ") + parts.join(QLatin1Char(' ')) + '\n');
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
