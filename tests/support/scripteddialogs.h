#pragma once

#include "appcore/userdialogs.h"

#include <QQueue>
#include <QStringList>

#include <functional>

// Answers the program's questions from queues filled by the test and records every box
// that was shown, in order. An empty queue answers like Cancel / No.
class ScriptedDialogs : public UserDialogs
{
public:
    struct Shown
    {
        QString kind; // "error", "notice", "question", "input", "browse", "open", "folder"
        QString text;
        QString extra; // default text, initial folder, filter
    };

    QQueue<bool> questionAnswers;
    QQueue<QString> inputAnswers;
    QQueue<QString> browseAnswers;
    QQueue<QStringList> openAnswers;
    QList<Shown> shown;
    // Runs when a notice or error box is shown, as if while the box is up.
    std::function<void(const Shown &)> onShow;

    QStringList texts(const QString &kind) const;

    void applicationError(const QString &text) override;
    void notice(const QString &text) override;
    bool question(const QString &text) override;
    QString inputBox(const QString &prompt, const QString &defaultText) override;
    QString browseForFolder(const QString &prompt, const QString &initialFolder) override;
    QStringList openFileNames(const QString &title, const QString &filter) override;
    void openFolder(const QString &folder) override;

private:
    void record(const QString &kind, const QString &text, const QString &extra = QString());
};
