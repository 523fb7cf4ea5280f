#pragma once

#include <QString>
#include <QStringList>

// Everything that waits for a person: message boxes, the input box, the file and folder
// dialogs, and opening a folder in the file browser. The window uses the Qt implementation;
// tests use one that answers from a queue and records what was shown.
class UserDialogs
{
public:
    virtual ~UserDialogs();

    // The "Application Error" box: OK button, exclamation icon.
    virtual void applicationError(const QString &text) = 0;
    // A failure of statement `line` in `location`, described by `description` (often with a
    // file name and the system's reason). The window shows the "Application Error" box with
    // the full report; a program without a window may show just the description.
    virtual void reportFailure(const QString &description, const QString &location, int line);
    // A plain notice: OK button, no icon, the application title as caption.
    virtual void notice(const QString &text) = 0;
    // A question with Yes and No, no icon; true for Yes.
    virtual bool question(const QString &text) = 0;
    // An input box with a default answer; an empty text for Cancel.
    virtual QString inputBox(const QString &prompt, const QString &defaultText) = 0;
    // The folder browser, starting at initialFolder; an empty text for Cancel.
    virtual QString browseForFolder(const QString &prompt, const QString &initialFolder) = 0;
    // The multi-select open dialog; the chosen files as full paths, none for Cancel.
    virtual QStringList openFileNames(const QString &title, const QString &filter) = 0;
    // Shows a folder in the system's file browser.
    virtual void openFolder(const QString &folder) = 0;
};
