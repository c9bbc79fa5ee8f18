// Byte order helpers the simulated devices share: writing numbers into
// memory images, records and answers, and reading them from requests.
// Little-endian (_le) or big-endian (_be) as the device stores them; a
// writer stores the low bits of value that fit, the caller makes room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim::bytes {

inline void put16_le(std::vector<uint8_t> &out, size_t at, unsigned int value)
{
    out[at] = static_cast<uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

inline void put24_le(std::vector<uint8_t> &out, size_t at, unsigned int value)
{
    put16_le(out, at, value & 0xFFFF);
    out[at + 2] = static_cast<uint8_t>((value >> 16) & 0xFF);
}

inline void put32_le(std::vector<uint8_t> &out, size_t at, uint32_t value)
{
    put16_le(out, at, value & 0xFFFF);
    put16_le(out, at + 2, value >> 16);
}

inline void put16_be(std::vector<uint8_t> &out, size_t at, unsigned int value)
{
    out[at] = static_cast<uint8_t>((value >> 8) & 0xFF);
    out[at + 1] = static_cast<uint8_t>(value & 0xFF);
}

inline void put24_be(std::vector<uint8_t> &out, size_t at, unsigned int value)
{
    out[at] = static_cast<uint8_t>((value >> 16) & 0xFF);
    put16_be(out, at + 1, value);
}

inline void put32_be(uint8_t *p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

inline void put32_be(std::vector<uint8_t> &out, size_t at, uint32_t value)
{
    put16_be(out, at, value >> 16);
    put16_be(out, at + 2, value & 0xFFFF);
}

// Appends value as two little-endian bytes.
inline void push16_le(std::vector<uint8_t> &out, unsigned int value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// value as four little-endian bytes.
inline std::vector<uint8_t> le32_bytes(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

inline uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline unsigned int be24(const uint8_t *p)
{
    return static_cast<unsigned int>(p[0]) << 16 | static_cast<unsigned int>(p[1]) << 8 | p[2];
}

inline uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// The two lowest decimal digits of value in packed BCD (0x42 for 42).
inline uint8_t bcd(unsigned int value)
{
    return static_cast<uint8_t>(((value / 10) % 10) << 4 | (value % 10));
}

} // namespace qvsim::bytes
