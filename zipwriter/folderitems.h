#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// One top-level item of a folder on disk or of a zip archive.
struct FolderItem
{
    QString name; // as it appears in its folder: a file or folder name, no separator
    QString path; // the full path on disk; empty for an item inside an archive
};

// The top-level items of a folder, as read when the collection was made. Names are kept in
// one block, so that a folder of a million files costs little more than their names.
class FolderItems
{
public:
    enum class Names { Narrow, Utf8 }; // file names on disk, or entry names of an archive

    FolderItems() = default;
    // Items of the folder `folder` on disk; an empty folder path for items inside an archive.
    FolderItems(QString folder, Names names) : m_folder(std::move(folder)), m_encoding(names) {}

    void append(const char *name, std::size_t length);
    // An item of the folder that is neither a file nor a folder, by its full path.
    void leaveOut(const QString &path) { m_leftOut.append(path); }

    int Count() const { return int(m_ends.size()); }
    FolderItem item(int index) const;
    // The name as stored: narrow for a folder on disk, UTF-8 for an archive.
    QByteArray rawName(int index) const;
    // All names as stored, one after the other, and where the one of `index` begins in them.
    const QByteArray &names() const { return m_names; }
    qsizetype nameStart(int index) const { return index == 0 ? 0 : m_ends[size_t(index) - 1]; }
    QString folder() const { return m_folder; }
    const QStringList &leftOut() const { return m_leftOut; }

private:
    QString m_folder;
    Names m_encoding = Names::Narrow;
    QByteArray m_names;
    std::vector<qsizetype> m_ends;
    QStringList m_leftOut;
};

// The order of names within one folder: as QDir sorts by name (UTF-16 code units, case
// counts), on names in UTF-8.
bool NameBefore(const char *a, std::size_t aLength, const char *b, std::size_t bLength);
