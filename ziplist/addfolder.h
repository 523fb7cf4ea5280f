#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class UserDialogs;

namespace Location {
inline const QString GetSubDirectories =
    QStringLiteral("Orvelle2021/08/31.AddFolder.GetSubDirectories2016");
} // namespace Location

// The folder scan's routines, shared by the scan button, dropped folders, the sample files
// and the join run. Folders are listed as the original platform lists them: names in order,
// letter case ignored.

// Expands a list of folders, each ending in a separator, breadth first: folders that cannot
// be listed are removed, then every acceptable subfolder of every level is appended.
// Failures other than an unlistable folder are reported with the "Application Error" box.
// Links to folders are followed, but each real folder is searched once per start folder
// (the first way the breadth-first walk reaches it), and a link to a folder that holds it is
// not followed: a loop of links ends, and no file is listed twice. `onFolder`, when given,
// is told each folder as it is read.
void GetSubDirectories2016(QStringList &folderList, bool bRecursive, UserDialogs &dialogs,
                           const std::function<void(const QString &)> &onFolder = {});

// The bare names of the files in sFolder (with or without a final separator) that match
// sPattern ("*.zip", "*.*"), hidden and system files included, in name order. Empty
// when none matches or the folder cannot be read.
QStringList ListFilesInFolder(const QString &sFolder, const QString &sPattern);

// True when the path opens as an existing file (not a folder). Never fails.
bool IsExistingFile(const QString &sPath);

// True when the path's attributes can be read and carry the directory bit. Never fails.
bool FolderExists(const QString &sPath);

// True when the name holds a control character, a code from 127 to 159, or "?".
bool HasUnsafeNameCharacters(const QString &sName);

// The folder browser, starting at sInitialFolder. The chosen folder without a final
// separator, except a root, which keeps it; an empty text for Cancel.
QString BrowseForFolder(UserDialogs &dialogs, const QString &sPrompt,
                        const QString &sInitialFolder);

// The folder followed by one separator (a folder that already ends in one keeps it alone).
QString WithFinalSeparator(const QString &sFolder);
