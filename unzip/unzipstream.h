#pragma once

#include "unzip/munzip.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

// Reads chosen entries of an archive through the library and hands their decoded bytes over
// instead of writing files (UnzipEntryStream): `entryIndices` (ascending) for the directory
// `digest` names; an archive whose directory is another now gives nothing. Each entry's bytes
// go to `data`, piece after piece (false abandons the entry); `done` is told each entry that
// passed every check. What the library said goes to `messages`. Entries are named under
// `folder` as an extraction there would name them; nothing is written there. Returns the
// library's status, or -1 when it lacks the entry points or the call fails. Never throws;
// one library call at a time, as every other.
qint32 CallUnzipStream(
    const QString &archive, const QString &folder, quint64 digest, std::uint64_t entryCount,
    const std::vector<std::int64_t> &entryIndices,
    const std::function<bool(std::int64_t entryIndex, const char *data, std::size_t length)> &data,
    const std::function<void(std::int64_t entryIndex)> &done, QStringList &messages);
