#pragma once

#include <QString>

#include <functional>

// Directory listing and the file test of the list routines, over the platform's own calls.

enum class ListingError { None, PermissionDenied, PathNotFound, Other };

// Calls onSubfolder with the name of every folder entry of `folder` (links to folders
// included), in the file system's order, "." and ".." included. Returns what ended the
// enumeration early, or None.
ListingError ForEachSubfolderName(const QString &folder,
                                  const std::function<void(const QString &name)> &onSubfolder);

// True when the path opens as an existing regular file. On Windows the path goes through the
// ANSI code page, as the original file test did: a name it cannot hold is not found.
bool OpensAsRegularFile(const QString &path);
