// Drops on the list with real drag-and-drop events, the file dialog, and the output folder.
#include "fillfixture.h"
#include "ziplist/normalize.h"

#include <QFile>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace {
// A separate suite name on the FillTest fixture.
class DropTest : public FillTest
{
};
} // namespace

TEST_F(DropTest, FilesAreAppendedInDropOrderUnchanged)
{
    const QString b = tree.write("b.zip", "PK");
    const QString a = tree.write("a.zip", "PK");
    const QString text = tree.write("notes.txt", "plain text");
    const QString gone = tree.file("vanished.zip");
    list->addItemText("first.zip");
    // A non-zip file, a missing path and a repeated file are all accepted as they are.
    const DragResult result = dropFiles({b, text, a, gone, b});
    EXPECT_TRUE(result.enterAccepted);
    EXPECT_TRUE(result.moveAccepted);
    EXPECT_NE(result.moveAction, Qt::IgnoreAction);
    EXPECT_EQ(list->allTexts(),
              QStringList({"first.zip", Native(b), Native(text), Native(a), Native(gone), Native(b)}));
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

// From folder one, only x.zip and sub/y.zip are expected; the ~ file and the hidden file are left
// out. From folder two, the .txt and .doc files are expected too, so the search does not filter by
// extension.
TEST_F(DropTest, TwoFoldersAreEachSearchedOnceInOrder)
{
    tree.write("one/x.zip");
    tree.write("one/~skip.zip");
    tree.write("one/.hidden.zip"); // attributes 34
    tree.write("one/sub/y.zip");
    tree.write("two/readme.txt");
    tree.write("two/deeper/z.doc");
    const QString file = tree.write("loose.zip");
    dropFiles({tree.file("one"), file, tree.file("two")});

    const QStringList rows = list->allTexts();
    ASSERT_EQ(rows.size(), 5) << rows.join('\n').toStdString();
    // Rows found by searching a folder go through NormalizeBackslashes, unlike the dropped file.
    auto row = [&](const char *relative) { return NormalizeBackslashes(Native(tree.file(relative))); };
    EXPECT_EQ(rows.mid(0, 2), QStringList({row("one/x.zip"), row("one/sub/y.zip")}));
    EXPECT_EQ(rows[2], Native(file)) << "a dropped file is appended unchanged";
    EXPECT_EQ(rows.mid(3), QStringList({row("two/readme.txt"), row("two/deeper/z.doc")}));
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST_F(DropTest, DataWithoutAFileListIsRefused)
{
    list->addItemText("kept.zip");
    QMimeData text;
    text.setText(tree.write("a.zip"));
    const DragResult result = dragAndDrop(&text);
    EXPECT_FALSE(result.enterAccepted);
    EXPECT_FALSE(result.moveAccepted) << "the no-drop effect";
    // Links that are not local files are no file list either.
    QMimeData web;
    // A remote URL is not a local file, so the drag is refused as well.
    web.setUrls({QUrl("https://example.org/a.zip")});
    EXPECT_FALSE(dragAndDrop(&web).enterAccepted);
    EXPECT_EQ(list->allTexts(), QStringList{"kept.zip"});
}

TEST_F(FillTest, FileDialogCancelOneOrSeveral)
{
    const QString title = "Add File(s) - Hold Ctrl to select multiple files";
    list->addItemText("first.zip");
    // No answer is queued, so the scripted dialog is cancelled.
    form.PushButton1->click(); // cancelled
    EXPECT_EQ(list->allTexts(), QStringList{"first.zip"});
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].kind, "open");
    EXPECT_EQ(dialogs.shown[0].text, title);
    EXPECT_TRUE(dialogs.shown[0].extra.startsWith("Zip Files (*.zip);;All Files ("));

    // A single chosen file keeps its doubled separator.
    const QString one = Native("/data//one.zip");
    dialogs.openAnswers << QStringList{one};
    form.PushButton1->click();
    dialogs.openAnswers << QStringList{one};
    form.PushButton1->click();
    EXPECT_EQ(list->allTexts(), QStringList({"first.zip", one, one}))
        << "one file is appended exactly as the dialog gave it, also twice";

    list->clear();
    // Several chosen files are each normalized. Searching from index 1 allows a leading doubled
    // separator.
    const QStringList several{Native("/data//a.zip"), Native("//server//share/b.zip"),
                             Native("/c.zip")};
    dialogs.openAnswers << several;
    form.PushButton1->click();
    ASSERT_EQ(list->itemCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(several[i].toStdString());
        EXPECT_EQ(list->itemText(i + 1), NormalizeBackslashes(several[i]));
        EXPECT_EQ(list->itemText(i + 1).indexOf(Native("//"), 1), -1)
            << "no doubled separator inside";
    }
    EXPECT_TRUE(dialogs.texts("error").isEmpty());
}

TEST_F(FillTest, OutputFolderBrowseAndTyping)
{
    const QString data = tree.mkdir("Data");
    // Seeded settings start with values like "seed:LastFolderDot", which untouched() and the
    // expected dialog start folder below rely on.
    seedSettings({"Text1", "LastFolderDot", "LastFolder", "Extension"});
    const QString text = form.Text1->text();

    // Cancel changes nothing.
    form.PushButton3->click();
    EXPECT_EQ(form.Text1->text(), text);
    EXPECT_TRUE(untouched("Text1"));
    EXPECT_TRUE(untouched("LastFolderDot"));
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].text, "Please select folder:");
    // Browsing starts at the stored LastFolderDot.
    EXPECT_EQ(dialogs.shown[0].extra, "seed:LastFolderDot");

    struct Case
    {
        QString answer;
        QString text1;
        QString lastFolderDot;
    } cases[] = {
        {Native(data), Native(data + "/"), Native(data)},
        {Native(data + "/"), Native(data + "/"), Native(data)},
        {Native("/"), Native("/"), Native("/")},
    };
    QString previous = "seed:LastFolderDot";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        dialogs.browseAnswers << c.answer;
        form.PushButton3->click();
        // Each browse starts at the folder stored by the previous one.
        EXPECT_EQ(dialogs.shown.last().extra, previous) << "starts at the last choice";
        EXPECT_EQ(form.Text1->text(), c.text1);
        EXPECT_EQ(GetSetting("Text1"), c.text1);
        EXPECT_EQ(GetSetting("LastFolderDot"), c.lastFolderDot);
        previous = c.lastFolderDot;
    }
    EXPECT_TRUE(untouched("LastFolder"));
    EXPECT_TRUE(untouched("Extension"));

    // Every keystroke is stored.
    form.Text1->clear();
    for (const QString &typed : {QString("/"), QString("/O"), QString("/Ou"), QString("/Out")}) {
        // Each click types the last character of the expected text, so the field grows one
        // character at a time.
        QTest::keyClick(form.Text1, typed.back().toLatin1());
        EXPECT_EQ(GetSetting("Text1"), typed);
    }
    EXPECT_TRUE(dialogs.texts("error").isEmpty());
}

namespace {
using DropDeathTest = DropTest;

// The threadsafe style runs the death test in a freshly started copy of the program. The close is
// queued for the first round of event processing, which lands while the dropped folder is still
// being handled. The test expects exit code 0; the exit(3) path fails it.
TEST_F(DropDeathTest, ClosingTheWindowWhileADroppedFolderIsSearchedEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int i = 0; i < 20; ++i)
        tree.write(QString("deep/f%1/a.zip").arg(i));
    EXPECT_EXIT(
        {
            form.show();
            QTimer::singleShot(0, &form, [&] { form.close(); });
            dropFiles({tree.file("deep")});
            // Only reached if the search went on behind the closed window.
            fprintf(stderr, "search finished: %d rows\n", list->itemCount());
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace
