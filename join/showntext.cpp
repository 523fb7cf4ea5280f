#include "join/showntext.h"

#include "zipformat/names.h"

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
        // A backslash is doubled to set it apart from the escapes, except where it is the path
        // separator; there it stays single so paths read as usual.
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
    return int(zipformat::Utf8SequenceLength(
        reinterpret_cast<const unsigned char *>(bytes.constData()) + at,
        std::size_t(bytes.size() - at), c));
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
        // A byte such as 0xff that starts no UTF-8 sequence is shown as \xff. The scan then moves
        // on by one byte, so the next valid sequence is still decoded.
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
    return zipformat::IsValidUtf8(bytes.constData(), std::size_t(bytes.size()));
}
