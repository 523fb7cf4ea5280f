#pragma once

#include <string>
#include <vector>

// Where an entry goes inside the destination folder: folder segments and a file name, none
// of them empty, "." or "..", none holding a separator. Nothing built from it can leave the
// destination.
struct OutputName
{
    std::vector<std::string> folders;
    std::string fileName; // empty for a folder entry
    bool isFolder = false;
};

// Both "/" and "\" separate segments. Empty, "." and ".." segments and a leading drive
// ("C:") are dropped from the folder part; without folder names only the last segment counts.
// False when a file entry's own name comes out empty, "." or "..": it is skipped.
bool MakeOutputName(const std::string &entryName, bool useFolderNames, bool spaceToUnderscore,
                    OutputName &out);

// An include or exclude name compared with an entry name: both separators count as "/";
// without case sensitivity ASCII letters compare equal in either case.
bool EntryNameMatches(const std::string &listed, const std::string &entryName, bool caseSensitive);
