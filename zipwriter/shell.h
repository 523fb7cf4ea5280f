#pragma once

#include "zipwriter/folder.h"

#include <QString>

// The entry point to compressed folders: hands out folder handles by path.
class Shell
{
public:
    // A folder on disk, or the zip archive at `path` opened as a folder. Throws Failure when
    // the path is neither a folder nor a zip archive that can be opened.
    Folder NameSpace(const QString &path) const;
};
