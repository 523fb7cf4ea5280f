/*
 * Declares the Qt-backed UserDialogs. main.cpp sets its owner window and a caption source before
 * the window loads, and the boxes and file dialogs open over that owner.
 */
#pragma once

#include "appcore/userdialogs.h"

#include <QPointer>
#include <QWidget>

#include <functional>

// The real dialogs: Qt's message boxes, input box and file dialogs, owned by the main window.
class QtUserDialogs : public UserDialogs
{
public:
    void setOwner(QWidget *owner) { m_owner = owner; }
    void setCaptionSource(std::function<QString()> source) { m_caption = std::move(source); }

    void applicationError(const QString &text) override;
    void notice(const QString &text) override;
    bool question(const QString &text) override;
    QString inputBox(const QString &prompt, const QString &defaultText) override;
    QString browseForFolder(const QString &prompt, const QString &initialFolder) override;
    QStringList openFileNames(const QString &title, const QString &filter) override;
    void openFolder(const QString &folder) override;

private:
    QString caption() const;
    // QPointer turns null when the owner is destroyed, so later dialogs then open with no parent.
    QPointer<QWidget> m_owner;
    std::function<QString()> m_caption;
};
