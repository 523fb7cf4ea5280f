#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

// What the unzip engine tells of each entry it extracts, worked out from an archive's bytes
// by tests and benchmarks that make records of extractions without the engine.

// Where each entry's stored data starts, in central-directory order, zip64 included; -1
// where it cannot be told.
std::vector<std::int64_t> StoredDataOffsets(const QByteArray &archive);

// Whether the stored bytes are one whole raw deflate stream that ends exactly at their end.
bool IsOneWholeDeflateStream(const QByteArray &stored);
