/*
 * Tests of the main window, each building Form1 on scripted dialogs that record what would be
 * shown. They check the controls' geometry, captions and fonts, the tab order, what Form_Load does
 * with the stored output folder, the pointer shape over each kind of control, and whether a skin
 * sheet in the application folder is applied. Tests that read settings clear them first, and those
 * needing a folder without the shipped files use AppFolder.
 */
#include "app/desktop.h"
#include "app/form1.h"
#include "appcore/appfolder.h"
#include "appcore/settings.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QHeaderView>
#include <QMouseEvent>
#include <gtest/gtest.h>

namespace {
// Sends a synthetic move with no button held, 2 pixels into the widget, so its hover handling runs
// without a real pointer.
void moveOver(QWidget *widget)
{
    const QPointF local(2, 2);
    QMouseEvent move(QEvent::MouseMove, local, widget->mapToGlobal(local), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

// An application folder holding what the build made, plus what a test adds.
struct AppFolder
{
    // Starts empty, so the form finds neither the cursor file nor a skin sheet unless a test
    // writes one.
    TempTree tree;
    // Declared after tree, so tree is built before its path is taken.
    AppFolderOverride use{tree.path()};
};
} // namespace

TEST(Form1Layout, ClientAreaControlsAndCaptions)
{
    ScriptedDialogs dialogs;
    Form1 form(dialogs);
    // Fixed 536 by 380; equal minimum and maximum sizes keep it from being resized.
    EXPECT_EQ(form.size(), QSize(536, 380));
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the window cannot be resized";
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);

    struct Expected
    {
        const char *name;
        QRect geometry;
        QString caption;
    } controls[] = {
        {"ListView1", {8, 8, 520, 169}, {}},
        {"ProgressBar1", {8, 345, 520, 27}, "Progress Bar"},
        {"Frame1", {8, 248, 520, 54}, "Save Results To This Folder"},
        {"Text1", {16, 20, 442, 23}, ""},
        {"PushButton3", {464, 20, 40, 23}, "..."},
        {"PushButton1", {8, 184, 256, 27}, "Add Zip File(s)"},
        {"PushButton4", {272, 184, 256, 27}, "Add All Zip Files In Folder"},
        {"PushButton2", {8, 310, 520, 27}, "Start Joining"},
        {"PushButton8", {8, 218, 256, 27}, "Clear List"},
        {"PushButton9", {272, 218, 256, 27}, "Load Sample/Example Files"},
    };
    // Geometry is relative to each parent, so Text1 and PushButton3 at (16, 20) sit inside Frame1;
    // the list's empty caption is never checked.
    for (const Expected &c : controls) {
        SCOPED_TRACE(c.name);
        QWidget *w = form.findChild<QWidget *>(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), c.geometry);
        // Only push buttons have their caption and font checked.
        if (auto *b = qobject_cast<QPushButton *>(w)) {
            EXPECT_EQ(b->text(), c.caption);
            EXPECT_EQ(b->font().family(), "Arial");
            EXPECT_DOUBLE_EQ(b->font().pointSizeF(), 11.25);
            EXPECT_TRUE(b->font().bold());
            // The caption fits the button with room for its frame.
            EXPECT_LE(QFontMetrics(b->font()).horizontalAdvance(b->text()) + 8, b->width());
        }
    }
    // The progress bar text and frame title are not button captions, so they are checked here.
    EXPECT_EQ(form.ProgressBar1->text(), "Progress Bar");
    EXPECT_EQ(form.Frame1->title(), "Save Results To This Folder");
    EXPECT_EQ(form.Text1->parentWidget(), form.Frame1);
    EXPECT_EQ(form.PushButton3->parentWidget(), form.Frame1);
    EXPECT_EQ(form.font().family(), "Arial");
    // The form's own font is 9 points, smaller than the buttons' 11.25.
    EXPECT_EQ(form.font().pointSizeF(), 9);
    EXPECT_TRUE(form.font().bold());
    EXPECT_EQ(form.ListView1->toolTip(),
              "Drag and drop files here. Double-click item to remove it. Move | line to right "
              "and out of window to reveal full names.");
}

TEST(Form1Layout, TabOrderFollowsTheControlTable)
{
    ScriptedDialogs dialogs;
    Form1 form(dialogs);
    const QList<QWidget *> expected = {form.ListView1,   form.Text1,       form.PushButton3,
                                       form.PushButton1, form.PushButton4, form.PushButton2,
                                       form.PushButton8, form.PushButton9};
    QList<QWidget *> chain;
    // Goes once round the focus chain from ListView1, keeping only tab-focusable widgets of the
    // expected list; the loop stops on ListView1 itself, so it is put in front afterwards.
    for (QWidget *w = form.ListView1->nextInFocusChain(); w != form.ListView1;
         w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus && expected.contains(w))
            chain << w;
    chain.prepend(form.ListView1);
    EXPECT_EQ(chain, expected);
}

TEST(Form1Load, FirstStartShowsAndStoresTheDesktopFolder)
{
    // With no stored Text1 setting this is a first start.
    ClearTestSettings();
    ScriptedDialogs dialogs;
    Form1 form(dialogs);
    form.Form_Load();
    const QString desktop = DesktopFolderPath();
    // The desktop folder ends with a separator, is shown in Text1 and is saved.
    EXPECT_TRUE(desktop.endsWith(Sep()));
    EXPECT_EQ(form.Text1->text(), desktop);
    EXPECT_EQ(GetSetting("Text1", "missing"), desktop);
    EXPECT_EQ(form.ListView1->columnCount(), 1);
    EXPECT_EQ(form.ListView1->headerItem()->text(0), "Zip File(s)");
    EXPECT_EQ(form.ListView1->columnWidth(0), 467);
    EXPECT_EQ(form.windowTitle(), "Tolmarin");
    EXPECT_EQ(form.ApplicationTitle(), "Tolmarin");
    // A first start shows no dialog.
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST(Form1Load, LaterStartShowsTheStoredFolderEvenWhenEmpty)
{
    // An empty stored folder still counts as stored: it is shown as empty rather than replaced by
    // the desktop.
    for (const QString &stored : {QStringLiteral("/srv/out/"), QString("")}) {
        SCOPED_TRACE(stored.toStdString());
        ClearTestSettings();
        SaveSetting("Text1", stored);
        ScriptedDialogs dialogs;
        Form1 form(dialogs);
        form.Form_Load();
        EXPECT_EQ(form.Text1->text(), stored);
        EXPECT_EQ(GetSetting("Text1", "missing"), stored);
    }
    // Cleared again so later tests do not see the stored value.
    ClearTestSettings();
}

TEST(Form1Pointer, RuleOverEveryControlAndTheHourglassStays)
{
    ScriptedDialogs dialogs;
    Form1 form(dialogs);
    form.Form_Load();
    QWidget *buttons[] = {form.PushButton1, form.PushButton2, form.PushButton3,
                          form.PushButton4, form.PushButton8, form.PushButton9};
    QWidget *plain[] = {&form, form.Frame1, form.Text1};
    // Pointer value before a move, whether the move is over a button, and the value after: over a
    // button 0 becomes 99, over anything else 99 becomes 0, and 11 stays either way.
    struct Case
    {
        int before;
        bool overButton;
        int after;
    } cases[] = {
        {0, true, 99}, {99, true, 99}, {11, true, 11},
        {99, false, 0}, {0, false, 0}, {11, false, 11},
    };
    for (const Case &c : cases) {
        for (QWidget *w : c.overButton ? QList<QWidget *>(std::begin(buttons), std::end(buttons))
                                       : QList<QWidget *>(std::begin(plain), std::end(plain))) {
            SCOPED_TRACE(w->objectName().toStdString() + " from " + std::to_string(c.before));
            // Set before every move so each widget starts from the same value.
            form.setMousePointer(c.before);
            moveOver(w);
            EXPECT_EQ(form.MousePointer(), c.after);
        }
    }
    // The list keeps the hourglass too, and otherwise restores the default.
    form.setMousePointer(11);
    // Item views receive the mouse on their viewport, so the move goes there.
    moveOver(form.ListView1->viewport());
    EXPECT_EQ(form.MousePointer(), 11);
    form.setMousePointer(99);
    moveOver(form.ListView1->viewport());
    EXPECT_EQ(form.MousePointer(), 0);
}

TEST(Form1Pointer, CustomImageOnlyWhenTheCursorFileShips)
{
    {
        ScriptedDialogs dialogs;
        Form1 form(dialogs);
        // Guards against a build without the cursor file, which would leave the check below
        // meaningless.
        ASSERT_TRUE(QFile::exists(BuiltApplicationFolder() + "/HAND-M.CUR"));
        form.Form_Load();
        EXPECT_TRUE(form.hasCustomPointerImage());
        form.setMousePointer(99);
        // With the image loaded, 99 gives a bitmap cursor.
        EXPECT_EQ(form.cursor().shape(), Qt::BitmapCursor);
    }
    {
        // No cursor file here: the value still becomes 99, but the shape falls back to the
        // pointing hand and no error is shown.
        AppFolder app;
        ScriptedDialogs dialogs;
        Form1 form(dialogs);
        form.Form_Load();
        EXPECT_FALSE(form.hasCustomPointerImage());
        moveOver(form.PushButton1);
        EXPECT_EQ(form.MousePointer(), 99);
        EXPECT_EQ(form.cursor().shape(), Qt::PointingHandCursor);
        EXPECT_TRUE(dialogs.shown.isEmpty());
    }
}

TEST(Form1Skin, WhiteWithoutSkinButtonFaceAndStyleSheetWithIt)
{
    const QColor white(Qt::white);
    const QColor buttonFace = QApplication::palette().color(QPalette::Button);
    // The two cases below can only be told apart if the button face is not white.
    ASSERT_NE(buttonFace, white);
    {
        AppFolder app;
        ScriptedDialogs dialogs;
        Form1 form(dialogs);
        form.Form_Load();
        EXPECT_EQ(form.palette().color(QPalette::Window), white);
        EXPECT_EQ(form.Frame1->palette().color(QPalette::Window), white);
        EXPECT_TRUE(form.styleSheet().isEmpty());
    }
    {
        AppFolder app;
        const QByteArray sheet = "QPushButton { color: rgb(10, 20, 30); }";
        // Writing x/o.cjs switches the skin on: the grounds take the button face, the text field
        // keeps the application's base colour, and the sheet is applied as written.
        app.tree.write("x/o.cjs", sheet);
        ScriptedDialogs dialogs;
        Form1 form(dialogs);
        form.Form_Load();
        EXPECT_EQ(form.palette().color(QPalette::Window), buttonFace);
        EXPECT_EQ(form.Frame1->palette().color(QPalette::Window), buttonFace);
        EXPECT_EQ(form.Text1->palette().color(QPalette::Base),
                  QApplication::palette().color(QPalette::Base));
        EXPECT_EQ(form.styleSheet(), QString::fromUtf8(sheet));
        // Style sheet rules reach a widget's palette when it is polished, so the colour is read
        // only after that.
        form.PushButton1->ensurePolished();
        EXPECT_EQ(form.PushButton1->palette().color(QPalette::ButtonText), QColor(10, 20, 30));
        EXPECT_TRUE(dialogs.shown.isEmpty());
    }
}

TEST(Form1Layout, EveryControlHasAnAccessibleName)
{
    ScriptedDialogs dialogs;
    Form1 form(dialogs);
    const QList<QWidget *> controls = {form.ListView1,   form.ProgressBar1, form.Frame1,
                                       form.Text1,       form.PushButton3,  form.PushButton1,
                                       form.PushButton4, form.PushButton2,  form.PushButton8,
                                       form.PushButton9};
    for (QWidget *w : controls) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_FALSE(w->accessibleName().isEmpty());
    }
    EXPECT_EQ(form.PushButton2->accessibleName(), "Start Joining");
    // The caption "..." is not enough; the name must say what the button does.
    EXPECT_NE(form.PushButton3->accessibleName(), "...") << "a name that says what it does";
}
