#pragma once

#include <QByteArray>
#include <QString>

// Names as the command prints them. A name comes from an archive or the file system and may
// hold anything; printed as it is, a line break in it would start a line of its own that
// reads like one of the command's. So control characters are shown escaped: \n, \r, \t,
// \xHH for the other ones below 32 and for 127, \u00HH for those from 128 to 159. Where "\"
// is not the path separator it is doubled, so that an escape cannot be faked by a name.

QString ShownText(const QString &text);

// Bytes that should be UTF-8: what decodes is shown as ShownText shows it, every byte that
// does not as \xHH.
QString ShownBytes(const QByteArray &bytes);

// True when the bytes are valid UTF-8.
bool IsValidUtf8(const QByteArray &bytes);
