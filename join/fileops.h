#pragma once

#include <QString>

// Deletes a file, read-only ones too. Never fails: a file that cannot be deleted stays.
void DeleteFileForced(const QString &path);

// The text after the last separator; the whole path without one; empty when it ends in one.
QString FileNameFromPath(const QString &path);
