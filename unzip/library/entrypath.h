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
    bool mapped = false; // a segment was changed to suit the rules of Windows names
};

// Which system's rules a written name must follow. On Linux every byte but "/" and NUL is
// allowed, so names are kept as they are.
enum class NameRules { Posix, Windows };
#ifdef _WIN32
constexpr NameRules HostNameRules = NameRules::Windows;
#else
constexpr NameRules HostNameRules = NameRules::Posix;
#endif

// A segment (no separator, not "." or "..") made into a name Windows creates as a plain
// file or folder of that name, so that nothing reaches a device, a stream or another place:
//   - control characters (1 to 31, tab and line feed among them) and < > : " | ? * become "_"
//     (so "a.txt:zone" is "a.txt_zone", never a stream of a.txt);
//   - each dot or space at the end becomes "_" (Windows would drop them silently);
//   - a reserved device name (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, also with
//     the superscript digits 1 to 3, CONIN$, CONOUT$), in any case, alone or before an
//     extension, gets a "_" in front ("nul.txt" is "_nul.txt").
// True when the segment was changed.
bool MapWindowsSegment(std::string &segment);

// Both "/" and "\" separate segments. Empty, "." and ".." segments and a leading drive
// ("C:") are dropped from the folder part; without folder names only the last segment counts.
// Under the Windows rules each remaining segment then goes through MapWindowsSegment.
// False when a file entry's own name comes out empty, "." or "..": it is skipped.
bool MakeOutputName(const std::string &entryName, bool useFolderNames, bool spaceToUnderscore,
                    OutputName &out, NameRules rules = HostNameRules);

// The output name as one relative path with "/", for messages.
std::string JoinedOutputName(const OutputName &name);

// An include or exclude name compared with an entry name: both separators count as "/";
// without case sensitivity ASCII letters compare equal in either case.
bool EntryNameMatches(const std::string &listed, const std::string &entryName, bool caseSensitive);
