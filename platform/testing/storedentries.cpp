/*
 * Reads an archive held in memory through a bounds-checked reader, locates its central directory
 * and walks each central record to find where that entry's stored bytes begin, just past its local
 * header. A second helper inflates a byte range as raw deflate and reports whether it is exactly
 * one complete stream with nothing left over.
 */
#include "platform/testing/storedentries.h"

#include "zipformat/directory.h"
#include "zipformat/extrafields.h"
#include "zipformat/records.h"

#include <zlib.h>

#include <cstring>

std::vector<std::int64_t> StoredDataOffsets(const QByteArray &archive)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(archive.constData());
    const std::uint64_t size = std::uint64_t(archive.size());
    // Refuses any range past the end; writing the check as length > size - offset keeps offset +
    // length from overflowing, e.g. size 100, offset 90, length 20 gives 20 > 10, so false.
    const zipformat::ReadAt read = [&](std::uint64_t offset, void *into, std::size_t length) {
        if (offset > size || length > size - offset)
            return false;
        std::memcpy(into, bytes + offset, length);
        return true;
    };
    zipformat::Directory directory;
    std::string detail;
    // An archive whose directory cannot be located yields an empty vector, not a row of -1s.
    if (zipformat::LocateDirectory(read, size, directory, detail) != zipformat::Located::Ok)
        return {};
    const zipformat::DirectoryWindow window(read, directory.end);
    zipformat::RecordWalk walk(window, directory);
    std::vector<std::int64_t> offsets;
    std::uint64_t at = 0, length = 0;
    while (const unsigned char *record = walk.next(at, length)) {
        zipformat::CentralFixed r;
        zipformat::ReadCentralFixed(record, r);
        const std::string name(
            reinterpret_cast<const char *>(record) + zipformat::CentralHeaderSize, r.nameLength);
        zipformat::ExtraFields extra;
        zipformat::ReadExtraFields(record + zipformat::CentralHeaderSize + r.nameLength,
                                   r.extraLength, name, r.size, r.compressedSize, r.localOffset,
                                   extra);
        // The recorded offset is shifted by directory.prefix to give the position in this buffer,
        // e.g. 0 with a prefix of 512 gives 512.
        const std::uint64_t local = r.localOffset + directory.prefix;
        std::uint16_t method = 0;
        std::uint64_t headerLength = 0;
        // One value per record, in directory order: -1 when the fixed local header would run past
        // the end or ReadLocalHeader refuses it, else local + headerLength, e.g. 512 + 40 = 552.
        offsets.push_back(local <= size && zipformat::LocalHeaderSize <= size - local &&
                                  zipformat::ReadLocalHeader(bytes + local, method, headerLength)
                              ? std::int64_t(local + headerLength)
                              : -1);
    }
    return offsets;
}

bool IsOneWholeDeflateStream(const QByteArray &stored)
{
    z_stream z{};
    // Window bits of -15 select raw deflate: no zlib header or trailer, 32 KB window.
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    // The output is thrown away; only how inflate ends counts, so one 64 KB buffer is reused.
    std::vector<unsigned char> out(1 << 16);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stored.constData()));
    z.avail_in = uInt(stored.size());
    int result = Z_OK;
    // Any result other than Z_OK stops the loop: the stream's end, bad data, or input running out
    // first.
    while (result == Z_OK) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        result = inflate(&z, Z_NO_FLUSH);
    }
    // Needs the end marker and no bytes after it; trailing bytes or an empty input both give
    // false.
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}
