/*
 * Reads the system's attribute bits for the path and keeps only the low 16 bits, or returns -1 on
 * failure.
 */
#include "platform/attributes.h"

#include "platform/narrow.h"

#include <QFileInfo>

#include <windows.h>

int FileAttributes(const QString &path)
{
    if (path.isEmpty())
        return -1;
    const DWORD attrs = GetFileAttributesW(reinterpret_cast<LPCWSTR>(path.utf16()));
    return attrs == INVALID_FILE_ATTRIBUTES ? -1 : int(attrs & 0xffff);
}
