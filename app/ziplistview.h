#pragma once

#include "appcore/pointercodes.h"
#include "ziplist/ziplist.h"

#include <QCursor>
#include <QPersistentModelIndex>
#include <QTreeWidget>

// Who owns the window's mouse pointer (a MousePointerCode). The window is busy while its
// pointer is the hourglass.
class PointerOwner
{
public:
    virtual ~PointerOwner() = default;
    virtual int MousePointer() const = 0;
    virtual void setMousePointer(int code) = 0;
};

// The list of archives to join: one column, one row per full path, join order top to
// bottom. Rows can be reordered by dragging (only their texts move), removed with Delete or
// a double-click, and files can be dropped on it from other programs.
class ZipListView : public QTreeWidget, public ZipList
{
    Q_OBJECT
public:
    explicit ZipListView(PointerOwner &window, QWidget *parent = nullptr);

    // Rows are numbered from 1.
    int itemCount() const override { return topLevelItemCount(); }
    QString itemText(int row) const override;
    void setItemText(int row, const QString &text);
    void addItemText(const QString &text) override;
    void removeItemAt(int row);
    QStringList allTexts() const;
    // The row of the selected item, 0 when none is selected.
    int selectedRow() const;

    // Removes the selected row unless the window is busy (Delete key, double-click).
    void removeSelected();

signals:
    // Local paths dropped on the list, in the order of the drop.
    void filesDropped(const QStringList &paths);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void itemClick(QTreeWidgetItem *item);
    bool isBusy() const { return m_window.MousePointer() == PointerHourglass; }

    PointerOwner &m_window;
    bool m_dragArmed = false;
    QPersistentModelIndex m_draggedItem;
};
