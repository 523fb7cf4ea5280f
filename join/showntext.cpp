#include "join/showntext.h"

#include <QDir>

namespace {
QString hex(uint value, int digits)
{
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0'));
}

void appendShown(QString &out, char32_t c)
{
    switch (c) {
    case '\n':
        out += QLatin1String("\\n");
        return;
    case '\r':
        out += QLatin1String("\\r");
        return;
    case '\t':
        out += QLatin1String("\\t");
        return;
    case '\\':
        out += QDir::separator() == QLatin1Char('\\') ? QLatin1String("\\") : QLatin1String("\\\\");
        return;
    default:
        break;
    }
    if (c < 0x20 || c == 0x7f)
        out += QLatin1String("\\x") + hex(uint(c), 2);
    else if (c >= 0x80 && c <= 0x9f)
        out += QLatin1String("\\u") + hex(uint(c), 4);
    else
        out += QString::fromUcs4(&c, 1);
}

// The length of the valid UTF-8 sequence at `at`, or 0 when the byte there starts none.
int sequenceLength(const QByteArray &bytes, qsizetype at, char32_t &c)
{
    const auto byte = [&](qsizetype i) { return uchar(bytes.at(i)); };
    const uchar first = byte(at);
    if (first < 0x80) {
        c = first;
        return 1;
    }
    int length = 0;
    char32_t least = 0;
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
        c = first & 0x1f;
        least = 0x80;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        c = first & 0x0f;
        least = 0x800;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        c = first & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        const uchar next = byte(at + i);
        if ((next & 0xc0) != 0x80)
            return 0;
        c = (c << 6) | (next & 0x3f);
    }
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    return length;
}
} // namespace

QString ShownText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const char32_t c : text.toUcs4())
        appendShown(out, c);
    return out;
}

QString ShownBytes(const QByteArray &bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (qsizetype at = 0; at < bytes.size();) {
        char32_t c = 0;
        const int length = sequenceLength(bytes, at, c);
        if (length == 0) {
            out += QLatin1String("\\x") + hex(uchar(bytes.at(at)), 2);
            ++at;
            continue;
        }
        appendShown(out, c);
        at += length;
    }
    return out;
}

bool IsValidUtf8(const QByteArray &bytes)
{
    for (qsizetype at = 0; at < bytes.size();) {
        char32_t c = 0;
        const int length = sequenceLength(bytes, at, c);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}
