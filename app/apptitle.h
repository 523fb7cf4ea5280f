#pragma once

#include <QString>

inline const QString ProductTitle = QStringLiteral("Tolmarin");

// The short title of message boxes: the product title cut before its last blank, again
// while it is longer than 40 characters. The cut is made at least once; a title without a
// blank is used whole.
QString SetApplicationTitle(const QString &productTitle);
