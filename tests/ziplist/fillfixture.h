/*
 * Gives each test a freshly loaded main window whose dialogs are scripted, a temporary application
 * folder put in place through AppFolderOverride, a separate temporary tree for test files, and a
 * settings store emptied before and after every test. SetUp loads the window and then forgets the
 * dialogs it showed, so tests see only their own. Drops are simulated by sending enter, move and
 * drop events, in that order, to the centre of the list's viewport; dropFiles builds the file URLs
 * for them.
 */
#pragma once

// The real window with scripted dialogs, a private application folder (with an empty
// "Samples" folder) and an empty settings store.
#include "app/form1.h"
#include "appcore/appfolder.h"
#include "appcore/settings.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QSet>
#include <QUrl>
#include <gtest/gtest.h>

struct DragResult
{
    bool enterAccepted = false;
    bool moveAccepted = false;
    Qt::DropAction moveAction = Qt::IgnoreAction;
};

class FillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearTestSettings();
        form.Form_Load();
        list = form.ListView1;
        // Whatever the load showed is dropped here, so checks on dialogs.shown see only what the
        // test itself caused.
        dialogs.shown.clear();
    }
    void TearDown() override { ClearTestSettings(); }

    // Seeds keys with values no handler writes, so that any write shows.
    void seedSettings(const QStringList &keys)
    {
        for (const QString &key : keys)
            SaveSetting(key, "seed:" + key);
    }
    bool untouched(const QString &key) const { return GetSetting(key) == "seed:" + key; }

    // Drags the data over the list and drops it, as another program would.
    DragResult dragAndDrop(QMimeData *data)
    {
        QWidget *viewport = list->viewport();
        const QPoint at = viewport->rect().center();
        const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        DragResult result;
        QDragEnterEvent enter(at, offered, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        result.enterAccepted = enter.isAccepted();
        QDragMoveEvent move(at, offered, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        result.moveAccepted = move.isAccepted();
        result.moveAction = move.dropAction();
        QDropEvent drop(QPointF(at), offered, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);
        return result;
    }
    DragResult dropFiles(const QStringList &files)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString &f : files)
            urls << QUrl::fromLocalFile(f);
        data.setUrls(urls);
        return dragAndDrop(&data);
    }

    // Comparing as sets ignores order and collapses duplicates, so tests pair it with a row count
    // or an ordered check.
    static QSet<QString> asSet(const QStringList &l) { return QSet<QString>(l.begin(), l.end()); }

    // Members are built in declaration order: the override needs app's path, and form needs
    // dialogs, so these lines must keep this order.
    TempTree app;
    AppFolderOverride useApp{app.path()};
    TempTree tree;
    ScriptedDialogs dialogs;
    Form1 form{dialogs};
    ZipListView *list = nullptr;
};
