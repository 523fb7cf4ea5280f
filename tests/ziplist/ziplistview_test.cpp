// The zip list with real mouse and key events on the real window.
#include "app/form1.h"
#include "scripteddialogs.h"

#include <QApplication>
#include <QCursor>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace {
// Each test gets a freshly loaded and shown Form1 with scripted dialogs, and drives its ListView1
// through events sent straight to the viewport; `list` is null until SetUp runs.
class ZipListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        form.Form_Load();
        form.show();
        list = form.ListView1;
    }

    void fill(const QStringList &texts)
    {
        for (const QString &t : texts)
            list->addItemText(t);
    }

    // Rows are counted from 1, so row 1 is top-level item 0; the point is in viewport coordinates,
    // which `send` expects.
    QPoint rowCenter(int row) const
    {
        return list->visualItemRect(list->topLevelItem(row - 1)).center();
    }

    void send(QEvent::Type type, QPoint at, Qt::MouseButtons buttons)
    {
        QWidget *vp = list->viewport();
        // A press or release names the left button as the one that changed, while a move names
        // none; `buttons` is the state after the event, so press and move hold the left button and
        // release holds nothing.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, vp->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(vp, &event);
    }
    void press(QPoint at) { send(QEvent::MouseButtonPress, at, Qt::LeftButton); }
    void moveTo(QPoint at) { send(QEvent::MouseMove, at, Qt::LeftButton); }
    void release(QPoint at) { send(QEvent::MouseButtonRelease, at, Qt::NoButton); }

    ScriptedDialogs dialogs;
    Form1 form{dialogs};
    ZipListView *list = nullptr;
};
} // namespace

// Each move onto the next row swaps the dragged path one step: a goes from row 1 to row 2, then to
// row 3, and stays selected there.
TEST_F(ZipListTest, DraggingOverTwoRowsMovesThePathTwoRowsDown)
{
    fill({"a.zip", "b.zip", "c.zip", "d.zip"});
    press(rowCenter(1));
    moveTo(rowCenter(2));
    moveTo(rowCenter(3));
    release(rowCenter(3));
    EXPECT_EQ(list->allTexts(), QStringList({"b.zip", "c.zip", "a.zip", "d.zip"}));
    EXPECT_EQ(list->selectedRow(), 3);
}

// Moving from row 1 straight to row 4 exchanges only those two rows; b and c between them keep
// their places.
TEST_F(ZipListTest, AJumpSwapsJustTheTwoRows)
{
    fill({"a.zip", "b.zip", "c.zip", "d.zip"});
    press(rowCenter(1));
    moveTo(rowCenter(4));
    release(rowCenter(4));
    EXPECT_EQ(list->allTexts(), QStringList({"d.zip", "b.zip", "c.zip", "a.zip"}));
}

// The move onto an equal text leaves both rows alone, so the dragged row is still row 1 when the
// pointer reaches row 3, and rows 1 and 3 swap.
TEST_F(ZipListTest, EqualTextsNeverSwap)
{
    fill({"same.zip", "same.zip", "other.zip"});
    press(rowCenter(1));
    moveTo(rowCenter(2));
    EXPECT_EQ(list->allTexts(), QStringList({"same.zip", "same.zip", "other.zip"}));
    EXPECT_EQ(list->selectedRow(), 1) << "the dragged row stays where it was";
    moveTo(rowCenter(3));
    release(rowCenter(3));
    EXPECT_EQ(list->allTexts(), QStringList({"other.zip", "same.zip", "same.zip"}));
}

TEST_F(ZipListTest, TheDraggedRowSurvivesTheRelease)
{
    fill({"a.zip", "b.zip", "c.zip"});
    press(rowCenter(1));
    moveTo(rowCenter(2));
    release(rowCenter(2));
    // Moving without a press does nothing.
    send(QEvent::MouseMove, rowCenter(3), Qt::NoButton);
    EXPECT_EQ(list->allTexts(), QStringList({"b.zip", "a.zip", "c.zip"}));
    // A press on empty space below the rows arms the drag of the row recorded last.
    const QPoint below(rowCenter(3).x(), list->viewport()->height() - 3);
    ASSERT_EQ(list->itemAt(below), nullptr);
    press(below);
    moveTo(rowCenter(3));
    release(rowCenter(3));
    // The row recorded last is a.zip, now at row 2, so moving to row 3 swaps it with c.zip.
    EXPECT_EQ(list->allTexts(), QStringList({"b.zip", "c.zip", "a.zip"}));
}

TEST_F(ZipListTest, MovingAfterTheDraggedRowWasRemovedDoesNothing)
{
    fill({"a.zip", "b.zip", "c.zip"});
    press(rowCenter(1));
    release(rowCenter(1));
    // Removes a.zip, the row the press recorded, so the press below the rows finds nothing to drag
    // and the moves leave b and c in place.
    list->removeItemAt(1);
    const QPoint below(rowCenter(2).x(), list->viewport()->height() - 3);
    press(below);
    moveTo(rowCenter(1));
    moveTo(rowCenter(2));
    release(rowCenter(2));
    EXPECT_EQ(list->allTexts(), QStringList({"b.zip", "c.zip"}));
}

TEST_F(ZipListTest, PressingOnARowShowsTheDragPointerAndReleaseTheArrow)
{
    fill({"a.zip", "b.zip"});
    press(rowCenter(1));
    EXPECT_EQ(list->viewport()->cursor().shape(), Qt::BitmapCursor) << "drag.ico";
    release(rowCenter(1));
    EXPECT_EQ(list->viewport()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(ZipListTest, AutoScrollFollowsTheScreenThresholds)
{
    for (int i = 1; i <= 60; ++i)
        list->addItemText(QString("archive%1.zip").arg(i, 2, 10, QChar('0')));
    // The window must be exposed and laid out before the scroll bar gets a range; otherwise the
    // maximum stays 0 and the assert below stops the test.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    list->doItemsLayout();
    QCoreApplication::processEvents();
    QScrollBar *bar = list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    struct Case
    {
        int screenY;
        int expectedChange; // -1 up, 0 none, +1 down
    } cases[] = {{304, -1}, {305, 0}, {364, 0}, {365, +1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.screenY);
        // Every case starts from the same scroll position with item 30 (archive31) in view, so
        // `before` is comparable across cases.
        bar->setValue(bar->maximum() / 2);
        list->scrollToItem(list->topLevelItem(30));
        const int before = bar->value();
        // The first visible row, dragged onto the row below it.
        QTreeWidgetItem *top = list->itemAt(QPoint(5, 2));
        QTreeWidgetItem *bottom = list->itemAt(QPoint(5, list->viewport()->height() - 2));
        ASSERT_TRUE(top && bottom);
        // Upward cases drag the row just below the top visible row onto it, and downward cases
        // drag the row just above the bottom visible row onto it; indexOfTopLevelItem counts from
        // 0 and rowCenter from 1, which is why one side adds 2 and the other uses the bare index.
        const int from = c.expectedChange < 0 ? list->indexOfTopLevelItem(top) + 2
                                              : list->indexOfTopLevelItem(bottom);
        // Cases 305, 364 and 365 send the same events yet expect different scrolling, so the
        // outcome rests on the screen position set here.
        QCursor::setPos(0, c.screenY);
        press(rowCenter(from));
        moveTo(rowCenter(c.expectedChange < 0 ? from - 1 : from + 1));
        release(rowCenter(from));
        if (c.expectedChange < 0)
            EXPECT_LT(bar->value(), before);
        else if (c.expectedChange > 0)
            EXPECT_GT(bar->value(), before);
        else
            EXPECT_EQ(bar->value(), before);
    }
}

TEST_F(ZipListTest, DeleteAndDoubleClickRemoveTheSelectedRow)
{
    fill({"a.zip", "b.zip", "c.zip"});
    press(rowCenter(2));
    release(rowCenter(2));
    // The press and release select row 2, which Delete then removes without asking.
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(list->allTexts(), QStringList({"a.zip", "c.zip"}));
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rowCenter(1));
    EXPECT_EQ(list->itemCount(), 1);
    // Other keys remove nothing.
    QTest::keyClick(list, Qt::Key_Backspace);
    EXPECT_EQ(list->itemCount(), 1);
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST_F(ZipListTest, NothingIsRemovedWhileBusy)
{
    fill({"a.zip", "b.zip"});
    press(rowCenter(1));
    release(rowCenter(1));
    // With the form's pointer set to 11, Delete, double-click and PushButton8 all leave both rows;
    // once it is back at 0, PushButton8 empties the list.
    form.setMousePointer(11);
    QTest::keyClick(list, Qt::Key_Delete);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rowCenter(1));
    QTest::mouseClick(form.PushButton8, Qt::LeftButton);
    EXPECT_EQ(list->itemCount(), 2);
    form.setMousePointer(0);
    QTest::mouseClick(form.PushButton8, Qt::LeftButton);
    EXPECT_EQ(list->itemCount(), 0);
}

TEST_F(ZipListTest, EmptyListIgnoresDeleteDoubleClickAndClear)
{
    // On an empty list none of the three removals acts, and none of them shows a dialog.
    QTest::keyClick(list, Qt::Key_Delete);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseClick(form.PushButton8, Qt::LeftButton);
    EXPECT_EQ(list->itemCount(), 0);
    EXPECT_TRUE(dialogs.shown.isEmpty());
}
