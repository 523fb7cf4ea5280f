#pragma once

#include "appcore/extractionrecord.h"

#include <QByteArray>
#include <QString>

// Input archives as a run meets them (written with WriteArchive), and the record of what it
// extracted from them.

// Writes every file entry of `archive` into `folder` under its name, as an extraction does,
// and records each one with the file's and the archive's size, time and inode as they are.
void ExtractAndRecord(const QString &archive, const QString &folder, ExtractionRecord &record);

// An entry's bytes as stored in the archive (compressed, and encrypted where it is); empty
// when there is no such entry.
QByteArray RawEntry(const QString &archive, const QString &name);

// Sets a file's modification time, in whole seconds.
void SetModified(const QString &path, qint64 secondsSinceEpoch);

// Text that deflates well but not trivially: `size` bytes of numbered lines of words.
QByteArray SampleText(qsizetype size, quint32 seed);
// Bytes that do not deflate.
QByteArray Noise(qsizetype size, quint32 seed);
