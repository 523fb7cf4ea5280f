/*
 * Keeps the names of items end to end in one QByteArray, with a vector of end offsets, so item i
 * spans from the previous end (or 0) to its own end. item() decodes a name as UTF-8 for an archive
 * or through FromNarrow for a disk name, adding the disk path when a folder is known. NameBefore
 * orders UTF-8 names as a UTF-16 comparison would.
 */
#include "zipwriter/folderitems.h"

#include "platform/narrow.h"

#include <algorithm>
#include <cstring>

void FolderItems::append(const char *name, std::size_t length)
{
    m_names.append(name, qsizetype(length));
    // Appending "ab" then "c" gives ends [2,3], so rawName(1) is mid(2,1), which is "c".
    m_ends.push_back(m_names.size());
}

QByteArray FolderItems::rawName(int index) const
{
    const qsizetype begin = index == 0 ? 0 : m_ends[size_t(index) - 1];
    return m_names.mid(begin, m_ends[size_t(index)] - begin);
}

FolderItem FolderItems::item(int index) const
{
    const QByteArray raw = rawName(index);
    if (m_encoding == Names::Utf8)
        return {QString::fromUtf8(raw), QString()};
    const QString name = FromNarrow(raw);
    return {name, m_folder.isEmpty() ? QString() : m_folder + '/' + name};
}

bool NameBefore(const char *a, std::size_t aLength, const char *b, std::size_t bLength)
{
    const std::size_t common = std::min(aLength, bLength);
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x == y)
            continue;
        // UTF-8 orders by code point; UTF-16 puts U+E000..U+FFFF (lead bytes EE, EF) after
        // the characters beyond U+FFFF (lead bytes F0 to F4), whose surrogates come first.
        const bool xHigh = x == 0xEE || x == 0xEF;
        const bool yHigh = y == 0xEE || y == 0xEF;
        const bool xBeyond = x >= 0xF0 && x <= 0xF4;
        const bool yBeyond = y >= 0xF0 && y <= 0xF4;
        // U+FFFD (EF BF BD) against U+1F600 (F0 9F 98 80): in UTF-16 the latter starts with
        // surrogate D83D, which is below FFFD, so it sorts first and this returns false.
        if (xHigh && yBeyond)
            return false;
        if (xBeyond && yHigh)
            return true;
        return x < y;
    }
    // When one name is a prefix of the other, the shorter comes first: "ab" before "abc".
    return aLength < bLength;
}
