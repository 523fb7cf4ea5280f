#pragma once

#include "unzip/library/archivemap.h"
#include "unzip/library/decoders.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Bytes of any kind, compared and printed easily.
using Bytes = std::string;

// A file of the folder written by make_decoder_fixtures.py ("7z-bzip2.zip", "data/text.txt").
QString DecoderFixture(const QString &name);
// One of the files that the fixture archives hold.
Bytes OriginalFile(const std::string &name);

Bytes ReadBytes(const QString &path);
void WriteBytes(const QString &path, const Bytes &bytes);
uint32_t Crc32(const Bytes &bytes);
Bytes RandomBytes(size_t size, uint32_t seed);
// Equal, or where they differ.
::testing::AssertionResult SameBytes(const Bytes &actual, const Bytes &expected);

// Runs a program to its end; fails the test when it cannot or exits non-zero.
void RunProgram(const QString &program, const QStringList &arguments,
                const QString &workingFolder = QString());

// An archive as our own directory reader sees it.
struct OpenArchive
{
    ArchiveFile file;
    ArchiveMap map;
    std::vector<CentralEntry> entries; // the map's entries, read once
    const CentralEntry *entry(const std::string &name) const;
    Bytes compressed(const CentralEntry &entry) const;
};
std::unique_ptr<OpenArchive> OpenZip(const QString &path);

// One entry written into a zip by MakeZip, its data already compressed.
struct ZipItem
{
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    Bytes compressed;
    uint32_t crc = 0;
    uint64_t size = 0;
};
Bytes MakeZip(const std::vector<ZipItem> &items);

// What DecodedEntryReader made of an entry.
struct EntryRead
{
    bool ok = false;
    int status = 0;
    std::string reason;
    Bytes data;
};
EntryRead ReadEntry(const ArchiveFile &file, const CentralEntry &entry);
// The same for compressed bytes alone: `entry` gives method, flags, sizes and CRC.
EntryRead ReadCompressed(const Bytes &compressed, CentralEntry entry);

// Drives a decoder with input pieces of `inputPiece` bytes and `room` bytes of output room
// at a time, checking on every call that nothing is written past the room. Stops at the
// end, at a failure, when no progress is made, or once more than `limit` bytes came out.
struct Decoding
{
    EntryDecoder::Step step = EntryDecoder::Step::More;
    Bytes data;
    int status = 0;
    std::string reason;
};
Decoding DecodeInPieces(EntryDecoder &decoder, const Bytes &compressed, size_t inputPiece,
                        size_t room, size_t limit = SIZE_MAX);

Bytes ZstdFrame(const Bytes &data, int level);
// An .xz stream with the given check (LZMA_CHECK_CRC64, ...).
Bytes XzStream(const Bytes &data, int check);
