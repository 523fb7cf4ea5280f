/*
 * Turns a zip entry's name into folder segments and a file name that stay inside the destination,
 * and compares include or exclude names with entry names. MakeOutputName splits the name on both
 * separators with splitSegments, drops a leading drive and unusable segments, can replace spaces,
 * then under the Windows rules passes each kept segment through MapWindowsSegment, which relies on
 * isForbiddenOnWindows and isDeviceName. JoinedOutputName only puts a result back together for
 * messages, and EntryNameMatches stands apart from the rest.
 */
#include "entrypath.h"

#include <cctype>

namespace {
std::vector<std::string> splitSegments(const std::string &name)
{
    // Starts with one empty segment, so even an empty name yields one segment; "a//b/" yields "a",
    // "", "b", "", and the empty ones are later dropped by isUsable.
    std::vector<std::string> segments(1);
    for (char c : name) {
        if (c == '/' || c == '\\')
            segments.emplace_back();
        else
            segments.back() += c;
    }
    return segments;
}

bool isDriveSegment(const std::string &segment)
{
    // Only the first two characters count, so "C:" and "C:x" both match; the cast keeps bytes
    // above 127 defined for std::isalpha.
    return segment.size() >= 2 && std::isalpha(static_cast<unsigned char>(segment[0])) &&
           segment[1] == ':';
}

bool isUsable(const std::string &segment)
{
    return !segment.empty() && segment != "." && segment != "..";
}

bool isForbiddenOnWindows(unsigned char c)
{
    return c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
           c == '*';
}

// The name before the first dot, without the spaces Windows ignores there, is what it
// compares with its device names.
bool isDeviceName(const std::string &segment)
{
    // With no dot, find gives npos and substr keeps the whole segment: "con.tar.gz" gives "con",
    // "nul" stays "nul".
    std::string stem = segment.substr(0, segment.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char &c : stem)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    static const char *const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *name : plain)
        if (stem == name)
            return true;
    // "COM" alone is not a device name, while "COM1" goes on to the number check.
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0))
        return false;
    const std::string number = stem.substr(3);
    // A digit, or superscript one, two or three (UTF-8 C2 B9, C2 B2, C2 B3).
    return (number.size() == 1 && std::isdigit(static_cast<unsigned char>(number[0]))) ||
           number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::string normalizeSeparators(std::string name)
{
    for (char &c : name)
        if (c == '\\')
            c = '/';
    return name;
}
} // namespace

bool MapWindowsSegment(std::string &segment)
{
    bool changed = false;
    for (char &c : segment) {
        if (isForbiddenOnWindows(static_cast<unsigned char>(c))) {
            c = '_';
            changed = true;
        }
    }
    // Walks back from the end while it sees a dot or a space, so "a. ." becomes "a___" and "..."
    // becomes "___".
    for (size_t i = segment.size(); i > 0 && (segment[i - 1] == '.' || segment[i - 1] == ' ');
         --i) {
        segment[i - 1] = '_';
        changed = true;
    }
    // Runs on the segment after the replacements above: "Con .txt" has the stem "CON" once its
    // trailing space is trimmed, so it becomes "_Con .txt".
    if (isDeviceName(segment)) {
        segment.insert(0, 1, '_');
        changed = true;
    }
    return changed;
}

std::string JoinedOutputName(const OutputName &name)
{
    std::string joined;
    for (const std::string &folder : name.folders)
        joined += folder + '/';
    return name.isFolder ? joined : joined + name.fileName;
}

bool MakeOutputName(const std::string &entryName, bool useFolderNames, bool spaceToUnderscore,
                    OutputName &out, NameRules rules)
{
    out = OutputName();
    // Decided from the raw last character before splitting, so "dir\" is a folder entry too.
    out.isFolder = !entryName.empty() && (entryName.back() == '/' || entryName.back() == '\\');
    std::vector<std::string> segments = splitSegments(entryName);
    // "C:x" is x on the current folder of drive C: the drive never reaches the disk.
    if (isDriveSegment(segments.front()))
        segments.front().erase(0, 2);
    if (spaceToUnderscore) {
        for (std::string &segment : segments)
            for (char &c : segment)
                if (c == ' ')
                    c = '_';
    }
    std::string last;
    if (!out.isFolder) {
        // The last segment of a file entry is its name, kept even when folder names are off; only
        // the segments before it can become folders.
        last = segments.back();
        segments.pop_back();
    }
    if (useFolderNames) {
        for (const std::string &segment : segments)
            if (isUsable(segment))
                out.folders.push_back(segment);
    }
    if (!out.isFolder)
        out.fileName = last;
    // out.fileName is already filled when this fails, so "dir/.." is refused with its name still
    // in out.
    if (!out.isFolder && !isUsable(last))
        return false;
    if (rules == NameRules::Windows) {
        for (std::string &folder : out.folders)
            out.mapped = MapWindowsSegment(folder) || out.mapped;
        if (!out.isFolder)
            out.mapped = MapWindowsSegment(out.fileName) || out.mapped;
    }
    return true;
}

bool EntryNameMatches(const std::string &listed, const std::string &entryName, bool caseSensitive)
{
    const std::string a = normalizeSeparators(listed);
    const std::string b = normalizeSeparators(entryName);
    // No wildcards: lengths must match exactly once the separators are unified.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        // std::tolower works per byte, so bytes outside ASCII letters compare as they are in the
        // "C" locale.
        if (caseSensitive ? x != y : std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}
