#pragma once

// The real window with scripted dialogs, a private application folder (with an empty
// "Samples" folder) and an empty settings store.
#include "app/form1.h"
#include "platform/appfolder.h"
#include "platform/settings.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include <QSet>
#include <gtest/gtest.h>

class FillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearTestSettings();
        form.Form_Load();
        list = form.ListView1;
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

    static QSet<QString> asSet(const QStringList &l) { return QSet<QString>(l.begin(), l.end()); }

    TempTree app;
    AppFolderOverride useApp{app.path()};
    TempTree tree;
    ScriptedDialogs dialogs;
    Form1 form{dialogs};
    ZipListView *list = nullptr;
};
