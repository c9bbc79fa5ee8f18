/*
 * Builds test firmware files in three formats from a byte image. The first is an encrypted text
 * file of address-prefixed hex lines. The second is a binary of header-prefixed blocks followed by
 * a checksum. The third is Intel HEX text. firmware_image supplies a patterned image,
 * ostc3_firmware_file encrypts it with qv_aes128_cfb_encrypt and formats it through line,
 * ostc4_firmware_file joins blocks made by ostc4_block, and ihex_file cuts an image into
 * ihex_record lines.
 */
#include "sim/hw/hw_ostc_firmware.h"

#include "sim/hw/hw_ostc3.h"

#include "core/aes.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace qvsim::hw {

namespace {

constexpr uint8_t key_ostc3[16] = {0x5A, 0x1C, 0x3E, 0x7F, 0x90, 0x2B, 0x4D, 0x6E,
                                   0x8A, 0x0C, 0x1F, 0x3B, 0x5D, 0x7E, 0x9A, 0x2C};
constexpr uint8_t key_frog[16] = {0xC2, 0xA9, 0xE7, 0xD5, 0xB3, 0xF1, 0xC0, 0xA8,
                                  0xE6, 0xD4, 0xB2, 0x90, 0x7F, 0x3E, 0x1C, 0x5A};

// Writes ':', the address as six hex digits, then two hex digits per byte and CR LF; masking the
// address to 24 bits keeps it within the 8-byte buffer.
std::string line(unsigned int address, const uint8_t *data, size_t size)
{
    char text[8];
    std::snprintf(text, sizeof(text), ":%06X", address & 0xFFFFFF);
    std::string out = text;
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(text, sizeof(text), "%02X", data[i]);
        out += text;
    }
    return out + "\r\n";
}

} // namespace

std::vector<uint8_t> firmware_image(size_t size, unsigned int seed)
{
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>((i * 7 + (i >> 12) * 13 + seed) & 0xFF);
    return image;
}

std::string ostc3_firmware_file(const std::vector<uint8_t> &image, bool frog, const std::array<uint8_t, 16> &iv,
                                const uint32_t *tail)
{
    // Each encrypted 16-byte piece fills exactly one line.
    if (image.size() % 16 != 0)
        throw std::invalid_argument("the image size must be a multiple of 16");
    std::vector<uint8_t> encrypted(image.size());
    qv_aes128_cfb_encrypt(frog ? key_frog : key_ostc3, iv.data(), image.data(), encrypted.data(), image.size());

    // The IV line sits at address 0, so the piece at offset k is addressed k + 16 and the checksum
    // line at image size + 16 (0x1E010 for a 0x1E000 image).
    std::string text = line(0, iv.data(), iv.size());
    for (size_t offset = 0; offset < encrypted.size(); offset += 16)
        text += line(static_cast<unsigned int>(offset + 16), encrypted.data() + offset, 16);
    // The checksum covers the plain image, not the encrypted bytes; a given tail overrides it, and
    // either is written little-endian.
    const uint32_t checksum = tail != nullptr ? *tail : hw_firmware_checksum(image.data(), image.size());
    const uint8_t bytes[4] = {static_cast<uint8_t>(checksum), static_cast<uint8_t>(checksum >> 8),
                              static_cast<uint8_t>(checksum >> 16), static_cast<uint8_t>(checksum >> 24)};
    text += line(static_cast<unsigned int>(image.size() + 16), bytes, 4);
    return text;
}

std::vector<uint8_t> ostc4_block(uint8_t type, std::array<uint8_t, 4> version, const std::vector<uint8_t> &payload)
{
    // Bytes 5-11 and 16-19 of the 20-byte header stay zero.
    std::vector<uint8_t> block(20, 0x00);
    const size_t length = payload.size();
    block[0] = static_cast<uint8_t>(length >> 24);
    block[1] = static_cast<uint8_t>(length >> 16);
    block[2] = static_cast<uint8_t>(length >> 8);
    block[3] = static_cast<uint8_t>(length);
    block[4] = type;
    std::copy(version.begin(), version.end(), block.begin() + 12);
    block.insert(block.end(), payload.begin(), payload.end());
    return block;
}

std::vector<uint8_t> ostc4_firmware_file(const std::vector<std::vector<uint8_t>> &blocks)
{
    std::vector<uint8_t> file;
    for (const auto &block : blocks)
        file.insert(file.end(), block.begin(), block.end());
    // The checksum covers every block, headers included.
    const uint32_t checksum = hw_firmware_checksum(file.data(), file.size());
    for (int i = 0; i < 4; ++i)
        file.push_back(static_cast<uint8_t>(checksum >> (8 * i)));
    return file;
}

std::string ihex_record(uint8_t type, uint16_t address, const std::vector<uint8_t> &data, int checksum)
{
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                                  static_cast<uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    // By default the checksum is the negated byte sum, so all bytes add to zero mod 256; e.g. the
    // end record 00 00 00 01 gets FF. A given checksum is cut to its low byte.
    bytes.push_back(checksum >= 0 ? static_cast<uint8_t>(checksum) : static_cast<uint8_t>(-sum));
    std::string text = ":";
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02X", b);
        text += digits;
    }
    return text + "\r\n";
}

std::string ihex_file(const std::vector<uint8_t> &image)
{
    std::string text;
    unsigned int base = 0;
    for (size_t offset = 0; offset < image.size(); offset += 16) {
        // Crossing a 64 KiB boundary emits a type 4 record with the upper 16 address bits; e.g.
        // offset 0x10000 gives data 00 01, and data addresses restart at 0. Images under 64 KiB
        // get none.
        if ((offset >> 16) != base) {
            base = static_cast<unsigned int>(offset >> 16);
            text += ihex_record(4, 0, {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base & 0xFF)});
        }
        // The last record is shorter when the size is not a multiple of 16.
        const size_t n = std::min<size_t>(16, image.size() - offset);
        text += ihex_record(0, static_cast<uint16_t>(offset & 0xFFFF),
                            std::vector<uint8_t>(image.begin() + static_cast<ptrdiff_t>(offset),
                                                 image.begin() + static_cast<ptrdiff_t>(offset + n)));
    }
    text += ihex_record(1, 0, {});
    return text;
}

} // namespace qvsim::hw
