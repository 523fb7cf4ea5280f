#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// "8-bit text": what crosses into the file system and the unzip library. The local 8-bit
// file name encoding (UTF-8 here, the ANSI code page on Windows).
inline QByteArray ToNarrow(const QString &text)
{
    return QFile::encodeName(text);
}
inline QString FromNarrow(const QByteArray &bytes)
{
    return QFile::decodeName(bytes);
}
