#pragma once

#include <QChar>
#include <QDir>
#include <QString>

// Collapses doubled separators in one left-to-right pass (three in a row become two). A
// leading run of backslashes becomes exactly two, so network paths keep their prefix; a
// leading run of "/" (which begins no network path) becomes one.
QString NormalizeBackslashes(const QString &path, QChar separator = QDir::separator());
