#pragma once

#include "appcore/userdialogs.h"

#include <QTextStream>

#include <cstdio>

// Writes `text` to `stream` (stdout or stderr) and flushes it: on a Windows console as wide
// characters, elsewhere, pipes and files included, as UTF-8.
void WriteText(FILE *stream, const QString &text);

// Dialogs for a program without a window: boxes become lines on standard error (control
// characters escaped), questions are answered No and prompts Cancel, so nothing ever waits
// for a person.
class ConsoleDialogs : public UserDialogs
{
public:
    explicit ConsoleDialogs(QString program);

    void applicationError(const QString &text) override;
    // One line: the description alone, without the window's location and line number.
    void reportFailure(const QString &description, const QString &location, int line) override;
    void notice(const QString &text) override;
    bool question(const QString &text) override;
    QString inputBox(const QString &prompt, const QString &defaultText) override;
    QString browseForFolder(const QString &prompt, const QString &initialFolder) override;
    QStringList openFileNames(const QString &title, const QString &filter) override;
    void openFolder(const QString &folder) override;

    int errorCount() const { return m_errors; }

private:
    void print(const QString &text);
    QString m_program;
    int m_errors = 0;
};
