/*
 * Records each dialog the program asks for and answers it from the test's queues. Every override
 * first logs the box through record, then takes the next queued answer of its kind. When that
 * queue is empty it returns false, an empty string or an empty list. The onShow hook runs after
 * the entry is appended, so the hook sees it as the last of shown.
 */
#include "scripteddialogs.h"

// Keeps the order in which the boxes appeared; a kind never shown gives an empty list.
QStringList ScriptedDialogs::texts(const QString &kind) const
{
    QStringList result;
    for (const Shown &s : shown)
        if (s.kind == kind)
            result << s.text;
    return result;
}

void ScriptedDialogs::record(const QString &kind, const QString &text, const QString &extra)
{
    shown.append({kind, text, extra});
    if (onShow)
        onShow(shown.last());
}

void ScriptedDialogs::applicationError(const QString &text) { record("error", text); }
void ScriptedDialogs::notice(const QString &text) { record("notice", text); }

bool ScriptedDialogs::question(const QString &text)
{
    record("question", text);
    // Answers are used first in, first out: queuing true then false gives yes to the first
    // question and no to the second.
    return questionAnswers.isEmpty() ? false : questionAnswers.dequeue();
}

QString ScriptedDialogs::inputBox(const QString &prompt, const QString &defaultText)
{
    record("input", prompt, defaultText);
    return inputAnswers.isEmpty() ? QString() : inputAnswers.dequeue();
}

QString ScriptedDialogs::browseForFolder(const QString &prompt, const QString &initialFolder)
{
    record("browse", prompt, initialFolder);
    return browseAnswers.isEmpty() ? QString() : browseAnswers.dequeue();
}

QStringList ScriptedDialogs::openFileNames(const QString &title, const QString &filter)
{
    record("open", title, filter);
    return openAnswers.isEmpty() ? QStringList() : openAnswers.dequeue();
}

void ScriptedDialogs::openFolder(const QString &folder) { record("folder", folder); }
