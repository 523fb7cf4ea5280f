#pragma once

#include <QString>

// Windows file attribute bits, computed from what the file system here can tell.
enum FileAttribute : int {
    AttrReadOnly = 1,
    AttrHidden = 2,
    AttrSystem = 4,
    AttrDirectory = 16,
    AttrArchive = 32,
    AttrReparsePoint = 1024,
};

// The exact values the list routines skip: a hidden system folder (a link to one too), and a
// hidden file that is otherwise plain.
constexpr int HiddenSystemFolder = AttrHidden | AttrSystem | AttrDirectory;
constexpr int HiddenSystemFolderLink = HiddenSystemFolder | AttrReparsePoint;
constexpr int HiddenPlainFile = AttrHidden | AttrArchive;

// The attribute value of a path (a symbolic link is judged by itself, not its target), or
// -1 when the path cannot be looked at. Directory 16, regular file 32, hidden 2 for a name
// starting with ".", read-only 1 when the owner cannot write, reparse point 1024 for a link.
int FileAttributes(const QString &path);
