#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Little-endian numbers, as every field of the zip format stores them.

namespace zipformat {

inline std::uint16_t Le16(const unsigned char *p)
{
    return std::uint16_t(p[0] | (p[1] << 8));
}
inline std::uint32_t Le32(const unsigned char *p)
{
    return std::uint32_t(Le16(p)) | (std::uint32_t(Le16(p + 2)) << 16);
}
inline std::uint64_t Le64(const unsigned char *p)
{
    return std::uint64_t(Le32(p)) | (std::uint64_t(Le32(p + 4)) << 32);
}

// Reads fields one after the other from `length` bytes and never past them: a read that
// would go past the end gives 0 and leaves the reader failed.
class ByteReader
{
public:
    ByteReader(const unsigned char *data, std::size_t length) : m_data(data), m_left(length) {}

    std::size_t left() const { return m_left; }
    bool failed() const { return m_failed; }
    const unsigned char *here() const { return m_data; }

    std::uint16_t u16() { return take(2) ? Le16(m_data - 2) : 0; }
    std::uint32_t u32() { return take(4) ? Le32(m_data - 4) : 0; }
    std::uint64_t u64() { return take(8) ? Le64(m_data - 8) : 0; }
    bool skip(std::size_t bytes) { return take(bytes); }

private:
    bool take(std::size_t bytes)
    {
        if (m_failed || bytes > m_left) {
            m_failed = true;
            return false;
        }
        m_data += bytes;
        m_left -= bytes;
        return true;
    }

    const unsigned char *m_data;
    std::size_t m_left;
    bool m_failed = false;
};

inline void PutLe16(std::string &out, std::uint32_t value)
{
    out += char(value & 0xFF);
    out += char(value >> 8 & 0xFF);
}
inline void PutLe32(std::string &out, std::uint32_t value)
{
    PutLe16(out, value & 0xFFFF);
    PutLe16(out, value >> 16);
}
inline void PutLe64(std::string &out, std::uint64_t value)
{
    PutLe32(out, std::uint32_t(value & 0xFFFFFFFFu));
    PutLe32(out, std::uint32_t(value >> 32));
}

} // namespace zipformat
