#include "platform/testing/storedentries.h"

#include <zlib.h>

namespace {
std::uint64_t little(const unsigned char *p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}
} // namespace

std::vector<std::int64_t> StoredDataOffsets(const QByteArray &archive)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(archive.constData());
    const std::uint64_t size = std::uint64_t(archive.size());
    const qsizetype end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0 || std::uint64_t(end) + 22 > size)
        return {};
    const unsigned char *e = bytes + end;
    std::uint64_t count = little(e + 10, 2);
    std::uint64_t at = little(e + 16, 4);
    if (end >= 20 && archive.mid(end - 20, 4) == QByteArray("PK\x06\x07", 4)) {
        const std::uint64_t record = little(e - 20 + 8, 8);
        if (record + 56 > size)
            return {};
        count = little(bytes + record + 32, 8);
        at = little(bytes + record + 48, 8);
    }
    std::vector<std::int64_t> offsets;
    for (std::uint64_t i = 0; i < count && at + 46 <= size; ++i) {
        const unsigned char *h = bytes + at;
        const std::uint64_t n = little(h + 28, 2), m = little(h + 30, 2), k = little(h + 32, 2);
        std::uint64_t local = little(h + 42, 4);
        if (local == 0xFFFFFFFF) {
            const std::uint64_t plain = little(h + 24, 4), packed = little(h + 20, 4);
            for (std::uint64_t x = 46 + n; x + 4 <= 46 + n + m;) {
                const std::uint64_t id = little(h + x, 2), length = little(h + x + 2, 2);
                if (id == 1)
                    local = little(h + x + 4 + (plain == 0xFFFFFFFF ? 8 : 0) +
                                       (packed == 0xFFFFFFFF ? 8 : 0),
                                   8);
                x += 4 + length;
            }
        }
        offsets.push_back(local + 30 <= size
                              ? std::int64_t(local + 30 + little(bytes + local + 26, 2) +
                                             little(bytes + local + 28, 2))
                              : -1);
        at += 46 + n + m + k;
    }
    return offsets;
}

bool IsOneWholeDeflateStream(const QByteArray &stored)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    std::vector<unsigned char> out(1 << 16);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stored.constData()));
    z.avail_in = uInt(stored.size());
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        result = inflate(&z, Z_NO_FLUSH);
    }
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}
