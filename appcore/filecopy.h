#pragma once

#include <QString>

// Copies `from` over `to` as CopyFileOver does (platform/fileio.h). Throws Failure naming the
// file and the reason when it cannot.
void CopyFileReplacing(const QString &from, const QString &to, bool mayMoveFrom = false);
