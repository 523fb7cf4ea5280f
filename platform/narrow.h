#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// "8-bit text": what crosses into the file system layer and the unzip library. UTF-8 on
// every system: on Windows the platform layer hands it to the wide-character calls, so a
// name outside the ANSI code page (CJK, emoji) is a name like any other.
inline QByteArray ToNarrow(const QString &text)
{
#ifdef _WIN32
    return text.toUtf8();
#else
    return QFile::encodeName(text);
#endif
}
inline QString FromNarrow(const QByteArray &bytes)
{
#ifdef _WIN32
    return QString::fromUtf8(bytes);
#else
    return QFile::decodeName(bytes);
#endif
}
