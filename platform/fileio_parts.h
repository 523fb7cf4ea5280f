#pragma once

#include <QByteArray>

#include <algorithm>
#include <cstdint>

// What the systems' files of fileio share.

// The folder a path lies in.
inline QByteArray FolderOfPath(const QByteArray &path)
{
    const qsizetype slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// The temporary name of a NewFile beside its target.
inline QByteArray PartName(const QByteArray &target, std::int64_t pid, int attempt)
{
    return target + ".part" + QByteArray::number(pid) + '-' + QByteArray::number(attempt);
}
