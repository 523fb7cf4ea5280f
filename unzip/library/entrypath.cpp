#include "entrypath.h"

#include <cctype>

namespace {
std::vector<std::string> splitSegments(const std::string &name)
{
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
    return segment.size() >= 2 && std::isalpha(static_cast<unsigned char>(segment[0])) &&
           segment[1] == ':';
}

bool isUsable(const std::string &segment)
{
    return !segment.empty() && segment != "." && segment != "..";
}

std::string normalizeSeparators(std::string name)
{
    for (char &c : name)
        if (c == '\\')
            c = '/';
    return name;
}
} // namespace

bool MakeOutputName(const std::string &entryName, bool useFolderNames, bool spaceToUnderscore,
                    OutputName &out)
{
    out = OutputName();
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
        last = segments.back();
        segments.pop_back();
    }
    if (useFolderNames) {
        for (const std::string &segment : segments)
            if (isUsable(segment))
                out.folders.push_back(segment);
    }
    if (out.isFolder)
        return true;
    out.fileName = last;
    return isUsable(last);
}

bool EntryNameMatches(const std::string &listed, const std::string &entryName, bool caseSensitive)
{
    const std::string a = normalizeSeparators(listed);
    const std::string b = normalizeSeparators(entryName);
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (caseSensitive ? x != y : std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}
