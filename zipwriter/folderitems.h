#pragma once

#include <QList>
#include <QString>

// One top-level item of a folder on disk or of a zip archive.
struct FolderItem
{
    QString name; // as it appears in its folder: a file or folder name, no separator
    QString path; // the full path on disk; empty for an item inside an archive
};

// The top-level items of a folder, as read when the collection was made.
class FolderItems
{
public:
    FolderItems() = default;
    explicit FolderItems(QList<FolderItem> items) : m_items(std::move(items)) {}

    int Count() const { return int(m_items.size()); }
    const QList<FolderItem> &list() const { return m_items; }

private:
    QList<FolderItem> m_items;
};
