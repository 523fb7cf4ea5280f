#pragma once

#include <QChar>
#include <QDir>
#include <QString>

// Collapses doubled separators in one left-to-right pass (three in a row become two). A
// leading run of separators becomes exactly two, so network paths keep their prefix.
QString NormalizeBackslashes(const QString &path, QChar separator = QDir::separator());
