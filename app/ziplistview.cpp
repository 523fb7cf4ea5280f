/*
 * Implements the file list: a tree of top-level items addressed by one-based row numbers, filled
 * from local file drops and edited with the mouse and keyboard. A press arms an in-list drag. As
 * the pointer moves over other rows, the drag swaps their texts, so the pressed entry travels with
 * the pointer, and a release disarms it. Double-click and Delete remove the selected row unless
 * the window is busy. A drop emits filesDropped with native paths for the window to handle.
 */
#include "app/ziplistview.h"

#include "appcore/appfolder.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QPixmap>

namespace {
// True when any URL is a local file, even if others are not; dropEvent later keeps only the local
// ones.
bool offersFileList(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return false;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            return true;
    return false;
}
} // namespace

ZipListView::ZipListView(PointerOwner &window, QWidget *parent)
    : QTreeWidget(parent), m_window(window)
{
    // The list starts with no column; Form_Load adds the single one.
    setColumnCount(0);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false); // pressing on a row never starts a drag out of the list
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setMouseTracking(true);
    // Rows scroll into view only by the screen-edge rule of the drag, not on selection.
    setAutoScroll(false);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
}

QString ZipListView::itemText(int row) const
{
    // Row 1 is the first item; row 0 or a row past the end gives an empty string.
    QTreeWidgetItem *item = topLevelItem(row - 1);
    return item ? item->text(0) : QString();
}

void ZipListView::setItemText(int row, const QString &text)
{
    if (QTreeWidgetItem *item = topLevelItem(row - 1))
        item->setText(0, text);
}

void ZipListView::addItemText(const QString &text)
{
    auto *item = new QTreeWidgetItem;
    item->setText(0, text);
    addTopLevelItem(item);
}

// An out-of-range row takes nothing, and deleting the null result does nothing.
void ZipListView::removeItemAt(int row) { delete takeTopLevelItem(row - 1); }

QStringList ZipListView::allTexts() const
{
    QStringList texts;
    for (int row = 1; row <= itemCount(); ++row)
        texts << itemText(row);
    return texts;
}

int ZipListView::selectedRow() const
{
    const QList<QTreeWidgetItem *> selected = selectedItems();
    // 0 means no row is selected.
    return selected.isEmpty() ? 0 : indexOfTopLevelItem(selected.first()) + 1;
}

void ZipListView::removeSelected()
{
    // Nothing is removed while the window is busy, nor when no row is selected.
    if (isBusy())
        return;
    const int row = selectedRow();
    if (itemCount() >= 1 && row > 0)
        removeItemAt(row);
}

void ZipListView::mousePressEvent(QMouseEvent *event)
{
    // The drag is armed before the base handler selects the row, and it stays armed until release.
    m_dragArmed = true;
    QTreeWidget::mousePressEvent(event);
    if (QTreeWidgetItem *item = itemAt(event->position().toPoint()))
        itemClick(item);
}

void ZipListView::itemClick(QTreeWidgetItem *item)
{
    // The drag cursor is read from drag.ico on every press; if it fails to load, Qt's closed hand
    // is used instead.
    const QPixmap image(ApplicationFolder() + Sep() + "drag.ico");
    viewport()->setCursor(image.isNull() ? QCursor(Qt::ClosedHandCursor) : QCursor(image));
    m_draggedItem = indexFromItem(item);
    setCurrentItem(item);
}

void ZipListView::mouseMoveEvent(QMouseEvent *event)
{
    // The window's pointer filter does not watch the list, so each move over it resets the pointer
    // unless the window is busy.
    if (!isBusy())
        m_window.setMousePointer(PointerDefault);
    if (!m_dragArmed) {
        QTreeWidget::mouseMoveEvent(event);
        return;
    }
    QTreeWidgetItem *under = itemAt(event->position().toPoint());
    QTreeWidgetItem *dragged = m_draggedItem.isValid() ? itemFromIndex(m_draggedItem) : nullptr;
    // Nothing happens over empty space, with no dragged row, or over a row with the same text,
    // which includes the dragged row itself.
    if (!under || !dragged || dragged->text(0) == under->text(0))
        return;
    const QString moved = dragged->text(0);
    dragged->setText(0, under->text(0));
    // Swapping texts moves the entry: dragging row 2 "b.zip" over row 3 "c.zip" leaves "c.zip" in
    // row 2 and "b.zip" in row 3, which becomes the dragged row.
    under->setText(0, moved);
    setCurrentItem(under);
    m_draggedItem = indexFromItem(under);

    // Scrolls when the pointer nears the list's top or bottom edge on the screen.
    const int row = indexOfTopLevelItem(under) + 1;
    // The pointer's y on the screen, not in the list, picks the scroll: below 305 the row above
    // comes into view, from 365 the row below, and in between nothing scrolls.
    const int y = QCursor::pos().y();
    if (y < 305 && row > 1)
        scrollToItem(topLevelItem(row - 2));
    else if (y >= 365 && itemCount() >= row + 1)
        scrollToItem(topLevelItem(row));
}

void ZipListView::mouseReleaseEvent(QMouseEvent *event)
{
    m_dragArmed = false;
    viewport()->setCursor(Qt::ArrowCursor);
    QTreeWidget::mouseReleaseEvent(event);
}

void ZipListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    Q_UNUSED(event);
    // The base handler is not called, so a double-click does nothing but remove the selected row.
    removeSelected();
}

void ZipListView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Delete) {
        removeSelected();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void ZipListView::dragEnterEvent(QDragEnterEvent *event)
{
    if (offersFileList(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void ZipListView::dragMoveEvent(QDragMoveEvent *event)
{
    if (offersFileList(event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
    }
}

void ZipListView::dropEvent(QDropEvent *event)
{
    if (!offersFileList(event->mimeData())) {
        event->ignore();
        return;
    }
    // Only local URLs are kept, each as a native path.
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << QDir::toNativeSeparators(url.toLocalFile());
    event->acceptProposedAction();
    // Form1 connects this signal to ListView1_OLEDragDrop.
    emit filesDropped(paths);
}
