/*
 * Implements the dialog interface with Qt widgets: the message boxes, the input box and the file
 * dialogs open over the owner window set in main.cpp. Boxes take their caption from the caption
 * source, or the application name when there is none; the error box instead always has the
 * translated Application Error title. Every text passes through shown first. Cancelling the input
 * box or the folder browser yields an empty string, and chosen paths come back with native
 * separators.
 */
#include "app/qtuserdialogs.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>

namespace {
// The program's texts break lines with carriage returns; Qt's labels break on line feeds.
QString shown(const QString &text)
{
    QString result = text;
    // Pairs are replaced before lone carriage returns, so "a\r\nb\rc" becomes "a\nb\nc" rather
    // than gaining an extra empty line.
    return result.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace('\r', '\n');
}
} // namespace

QString QtUserDialogs::caption() const
{
    return m_caption ? m_caption() : QCoreApplication::applicationName();
}

void QtUserDialogs::applicationError(const QString &text)
{
    QMessageBox box(QMessageBox::Warning, QCoreApplication::translate("Tolmarin", "Application Error"),
                    shown(text), QMessageBox::Ok, m_owner);
    box.exec();
}

void QtUserDialogs::notice(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, caption(), shown(text), QMessageBox::Ok, m_owner);
    box.exec();
}

bool QtUserDialogs::question(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, caption(), shown(text), QMessageBox::Yes | QMessageBox::No,
                    m_owner);
    return box.exec() == QMessageBox::Yes;
}

QString QtUserDialogs::inputBox(const QString &prompt, const QString &defaultText)
{
    bool ok = false;
    const QString answer =
        QInputDialog::getText(m_owner, caption(), shown(prompt), QLineEdit::Normal, defaultText, &ok);
    // A cancelled dialog and an accepted empty answer both return an empty string, so callers
    // cannot tell them apart.
    return ok ? answer : QString();
}

QString QtUserDialogs::browseForFolder(const QString &prompt, const QString &initialFolder)
{
    const QString chosen = QFileDialog::getExistingDirectory(m_owner, prompt, initialFolder);
    return chosen.isEmpty() ? QString() : QDir::toNativeSeparators(chosen);
}

QStringList QtUserDialogs::openFileNames(const QString &title, const QString &filter)
{
    QStringList files = QFileDialog::getOpenFileNames(m_owner, title, QString(), filter);
    for (QString &file : files)
        file = QDir::toNativeSeparators(file);
    return files;
}

void QtUserDialogs::openFolder(const QString &folder)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
