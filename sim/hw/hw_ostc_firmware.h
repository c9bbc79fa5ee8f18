// Firmware files of the Heinrichs Weikamp computers, written for tests: the
// encrypted text file of the OSTC 2/3 and Frog, the typed-block binary of
// the OSTC 4/5 and Intel HEX text.
#ifndef QVSIM_HW_OSTC_FIRMWARE_H
#define QVSIM_HW_OSTC_FIRMWARE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim::hw {

// The image size of an OSTC 2/3 (0x1E000) and of a Frog (0x1D000).
inline constexpr size_t OSTC3_IMAGE_SIZE = 0x1E000;
inline constexpr size_t FROG_IMAGE_SIZE = 0x1D000;

// An image of the given size filled with a pattern that differs from block
// to block (seed varies it).
std::vector<uint8_t> firmware_image(size_t size, unsigned int seed = 0);

// The encrypted text file of an image (OSTC 2/3 key, or the Frog's): the
// vector record, the encrypted records and the checksum record; tail
// replaces the checksum when given.
std::string ostc3_firmware_file(const std::vector<uint8_t> &image, bool frog, const std::array<uint8_t, 16> &iv,
                                const uint32_t *tail = nullptr);

// One block of an OSTC 4/5 file: length L of the payload (32-bit
// big-endian), type at offset 4, version at 12-15, 20 header bytes in all,
// then the payload.
std::vector<uint8_t> ostc4_block(uint8_t type, std::array<uint8_t, 4> version, const std::vector<uint8_t> &payload);

// The OSTC 4/5 file of blocks: their bytes and the 32-bit little-endian
// checksum of them.
std::vector<uint8_t> ostc4_firmware_file(const std::vector<std::vector<uint8_t>> &blocks);

// One Intel HEX record line (with CR LF) of the type, address and data,
// with its checksum (or the given wrong one).
std::string ihex_record(uint8_t type, uint16_t address, const std::vector<uint8_t> &data, int checksum = -1);

// An Intel HEX file holding image from address 0 in records of 16 bytes
// (with extended linear address records past 64 KiB) and the end record.
std::string ihex_file(const std::vector<uint8_t> &image);

} // namespace qvsim::hw

#endif
