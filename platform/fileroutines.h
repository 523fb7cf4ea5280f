#pragma once

#include <QString>

// True when the last-modified time of the path can be read. Never fails.
bool PathExists(const QString &path);
