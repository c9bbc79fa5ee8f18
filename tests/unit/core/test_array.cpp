/*
 * Tests the byte-array helpers of core/array.h by running them on small literal arrays and
 * comparing the results with hand-computed values. Most tests are table-driven loops that stream
 * the failing input into the assertion message. The helpers u and bytes_t only adapt std::string
 * and std::vector storage to the unsigned char pointers the functions take.
 */
#include "core/array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<unsigned char>;

// Views the string's characters as unsigned bytes without copying. The pointer stays valid only
// while text lives, so a temporary such as u("ab") is used within the same full expression.
const unsigned char *u(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

TEST(Array, InPlaceTransforms)
{
    bytes_t data = {0x01, 0x02, 0x03, 0x04, 0x05};
    qv_array_reverse_bytes(data.data(), data.size());
    EXPECT_EQ(data, (bytes_t{0x05, 0x04, 0x03, 0x02, 0x01}));
    // Only the first four bytes are reversed: {05,04,03,02} becomes {02,03,04,05}, and the fifth
    // byte 0x01 stays in place. A size of 0 then leaves everything unchanged.
    qv_array_reverse_bytes(data.data(), 4);
    EXPECT_EQ(data, (bytes_t{0x02, 0x03, 0x04, 0x05, 0x01}));
    qv_array_reverse_bytes(data.data(), 0);
    EXPECT_EQ(data, (bytes_t{0x02, 0x03, 0x04, 0x05, 0x01}));

    bytes_t bits = {0x01, 0x80, 0x12, 0xF0, 0xA5};
    // Bits are mirrored within each byte and the byte order is kept. For example, 0x12 = 00010010
    // becomes 01001000 = 0x48, and 0xA5 = 10100101 is its own mirror.
    qv_array_reverse_bits(bits.data(), bits.size());
    EXPECT_EQ(bits, (bytes_t{0x80, 0x01, 0x48, 0x0F, 0xA5}));

    bytes_t nibbles = {0x12, 0xF0, 0xAB};
    // The two halves of each byte are exchanged, so 0x12 becomes 0x21 and 0xF0 becomes 0x0F.
    qv_array_swap_nibbles(nibbles.data(), nibbles.size());
    EXPECT_EQ(nibbles, (bytes_t{0x21, 0x0F, 0xBA}));
}

TEST(Array, IsEqual)
{
    const bytes_t ff = {0xFF, 0xFF, 0xFF};
    const bytes_t mixed = {0xFF, 0xFE, 0xFF};
    // True only if every byte within the given size equals the value. With size 1, only the
    // leading 0xFF of mixed is checked, and a null pointer with size 0 counts as equal.
    EXPECT_TRUE(qv_array_isequal(ff.data(), ff.size(), 0xFF));
    EXPECT_FALSE(qv_array_isequal(ff.data(), ff.size(), 0x00));
    EXPECT_FALSE(qv_array_isequal(mixed.data(), mixed.size(), 0xFF));
    EXPECT_TRUE(qv_array_isequal(mixed.data(), 1, 0xFF));
    EXPECT_TRUE(qv_array_isequal(nullptr, 0, 0x00));
}

struct SearchCase {
    std::string data;
    std::string pattern;
    long forward;  // offset of the first occurrence, or -1
    long backward; // offset just past the last occurrence, or -1
};

TEST(Array, Search)
{
    // Forward reports where the first match starts, while backward reports where the last match
    // ends. For "abcabc"/"bc" these are 1 and 6. Overlapping matches count, so "aaaa"/"aa" gives 0
    // and 4.
    const SearchCase cases[] = {
        {"abcabc", "bc", 1, 6},
        {"abcabc", "ab", 0, 5},
        {"abcabc", "abcabc", 0, 6},
        {"abcabc", "c", 2, 6},
        {"abcabc", "cb", -1, -1},
        {"abcabc", "abcabcd", -1, -1}, // pattern longer than the data
        {"aaaa", "aa", 0, 4},
        {"", "a", -1, -1},
        {"abc", "", -1, -1}, // an empty pattern is never found
    };
    for (const SearchCase &c : cases) {
        const unsigned char *data = u(c.data);
        const unsigned char *first = qv_array_search_forward(data, c.data.size(), u(c.pattern), c.pattern.size());
        const unsigned char *last = qv_array_search_backward(data, c.data.size(), u(c.pattern), c.pattern.size());
        // Each returned pointer is turned into an offset from data, and null becomes -1, so it can
        // be compared with the table.
        EXPECT_EQ(first ? first - data : -1, c.forward) << c.data << " / " << c.pattern;
        EXPECT_EQ(last ? last - data : -1, c.backward) << c.data << " / " << c.pattern;
    }

    // Only the given size is searched.
    const std::string text = "xxxab";
    // The "ab" sits at offsets 3 and 4, so with a size of 4 the match would end past the searched
    // range, and both directions return null.
    EXPECT_EQ(qv_array_search_forward(u(text), 4, u("ab"), 2), nullptr);
    EXPECT_EQ(qv_array_search_backward(u(text), 4, u("ab"), 2), nullptr);
}

TEST(Array, Bin2Hex)
{
    const bytes_t data = {0x00, 0x1F, 0xA0, 0xFF};
    unsigned char out[8] = {};
    // Each byte becomes two uppercase hex digits with no terminator written, so 4 bytes fill
    // exactly the 8-byte output.
    ASSERT_EQ(qv_array_bin2hex(data.data(), data.size(), out, sizeof(out)), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), sizeof(out)), "001FA0FF");

    unsigned char small[9];
    std::fill(std::begin(small), std::end(small), 'z');
    // Both a smaller (7) and a larger (9) output size are rejected for 4 input bytes. Only exactly
    // twice the input size is accepted, and small[0] still holding 'z' shows the check comes
    // before any write.
    EXPECT_EQ(qv_array_bin2hex(data.data(), data.size(), small, 7), -1);
    EXPECT_EQ(qv_array_bin2hex(data.data(), data.size(), small, 9), -1);
    EXPECT_EQ(small[0], 'z'); // nothing written on failure
    // An empty input with a zero-sized output counts as success.
    EXPECT_EQ(qv_array_bin2hex(nullptr, 0, small, 0), 0);
}

TEST(Array, Hex2Bin)
{
    struct Case {
        std::string text;
        size_t outsize;
        int result;
        bytes_t expected;
    };
    // Both upper- and lower-case digits are accepted. The text must be exactly twice the output
    // size, so odd lengths and text longer than the output fail, as does any character that is not
    // a hex digit, including a space or a sign.
    const Case cases[] = {
        {"001FA0FF", 4, 0, {0x00, 0x1F, 0xA0, 0xFF}},
        {"09afAF", 3, 0, {0x09, 0xAF, 0xAF}},
        {"", 0, 0, {}},
        {"001", 2, -1, {}},   // odd length
        {"001", 1, -1, {}},   // odd length
        {"0011", 1, -1, {}},  // text longer than the output
        {"0G", 1, -1, {}},    // not a digit
        {"g0", 1, -1, {}},
        {"0 ", 1, -1, {}},
        {"-1", 1, -1, {}},
    };
    for (const Case &c : cases) {
        bytes_t out(c.outsize);
        EXPECT_EQ(qv_array_hex2bin(u(c.text), c.text.size(), out.data(), out.size()), c.result) << c.text;
        // The output is compared only on success; after a failure its contents are not checked.
        if (c.result == 0) {
            EXPECT_EQ(out, c.expected) << c.text;
        }
    }
}

TEST(Array, DecimalNumbers)
{
    // Leading decimal digits are read up to size and reading stops at the first non-digit. So
    // "07x9" gives 7, and " 12" gives 0 because the space comes first.
    EXPECT_EQ(qv_array_str2num(u("1234"), 4), 1234u);
    EXPECT_EQ(qv_array_str2num(u("1234"), 2), 12u);
    EXPECT_EQ(qv_array_str2num(u("07x9"), 4), 7u);
    EXPECT_EQ(qv_array_str2num(u(" 12"), 3), 0u);
    EXPECT_EQ(qv_array_str2num(u(""), 0), 0u);

    const bytes_t base100 = {12, 34, 56};
    // Each byte is a base-100 digit with the most significant first: 12*10000 + 34*100 + 56 =
    // 123456.
    EXPECT_EQ(qv_array_bin2dec(base100.data(), base100.size()), 123456u);
    EXPECT_EQ(qv_array_bin2dec(base100.data(), 1), 12u);
    EXPECT_EQ(qv_array_bin2dec(base100.data(), 0), 0u);

    const bytes_t bcd = {0x20, 0x24, 0x09};
    // Each byte holds two packed decimal digits: 0x20, 0x24, 0x09 read as 20, 24, 09 and give
    // 202409.
    EXPECT_EQ(qv_array_bcd2dec(bcd.data(), bcd.size()), 202409u);
    EXPECT_EQ(qv_array_bcd2dec(bcd.data(), 2), 2024u);
}

TEST(Array, Bcd)
{
    EXPECT_EQ(qv_bcd2dec(0x00), 0u);
    EXPECT_EQ(qv_bcd2dec(0x59), 59u);
    EXPECT_EQ(qv_bcd2dec(0x99), 99u);
    EXPECT_EQ(qv_dec2bcd(0), 0x00);
    EXPECT_EQ(qv_dec2bcd(7), 0x07);
    EXPECT_EQ(qv_dec2bcd(42), 0x42);
    EXPECT_EQ(qv_dec2bcd(99), 0x99);
    // Values above 99 map to 0x00 instead of keeping their last two digits. The loop below checks
    // that the round trip holds for 0..99.
    EXPECT_EQ(qv_dec2bcd(100), 0x00);
    EXPECT_EQ(qv_dec2bcd(12345), 0x00);
    for (unsigned int value = 0; value < 100; ++value)
        EXPECT_EQ(qv_bcd2dec(qv_dec2bcd(value)), value);
}

TEST(Array, EndianReads)
{
    const bytes_t data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const unsigned char *p = data.data();

    EXPECT_EQ(qv_array_uint64_be(p), 0x0102030405060708ull);
    EXPECT_EQ(qv_array_uint64_le(p), 0x0807060504030201ull);
    EXPECT_EQ(qv_array_uint32_be(p), 0x01020304u);
    EXPECT_EQ(qv_array_uint32_le(p), 0x04030201u);
    EXPECT_EQ(qv_array_uint24_be(p), 0x010203u);
    EXPECT_EQ(qv_array_uint24_le(p), 0x030201u);
    EXPECT_EQ(qv_array_uint16_be(p), 0x0102u);
    EXPECT_EQ(qv_array_uint16_le(p), 0x0201u);
    // Two big-endian 16-bit words are combined with the second word on top: 0x0102 and 0x0304 give
    // 0x03040102.
    EXPECT_EQ(qv_array_uint32_word_be(p), 0x03040102u);

    // The variable-width readers take the byte count: 0 gives 0 and 1 gives the first byte alone.
    EXPECT_EQ(qv_array_uint_be(p, 0), 0u);
    EXPECT_EQ(qv_array_uint_be(p, 1), 0x01u);
    EXPECT_EQ(qv_array_uint_be(p, 3), 0x010203u);
    EXPECT_EQ(qv_array_uint_le(p, 1), 0x01u);
    EXPECT_EQ(qv_array_uint_le(p, 3), 0x030201u);
    EXPECT_EQ(qv_array_uint_le(p, 4), 0x04030201u);

    // Bytes with the top bit set come out as plain unsigned values, with no sign extension.
    const bytes_t high = {0xFF, 0xFE, 0x80, 0x00};
    EXPECT_EQ(qv_array_uint32_be(high.data()), 0xFFFE8000u);
    EXPECT_EQ(qv_array_uint32_le(high.data()), 0x0080FEFFu);
    EXPECT_EQ(qv_array_uint16_be(high.data()), 0xFFFEu);
}

TEST(Array, FloatLittleEndian)
{
    struct Case {
        bytes_t data;
        float expected;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x80, 0x3F}, 1.0f},
        {{0x00, 0x00, 0x20, 0xC1}, -10.0f},
        {{0xDB, 0x0F, 0x49, 0x40}, 3.14159274f},
        {{0x00, 0x00, 0x00, 0x00}, 0.0f},
    };
    // The four bytes are read little-endian as an IEEE-754 single, so 1.0f (0x3F800000) is stored
    // as 00 80 3F after the two zero bytes. Exact comparison is valid because the decoding is bit
    // for bit.
    for (const Case &c : cases)
        EXPECT_EQ(qv_array_float_le(c.data.data()), c.expected);

    const bytes_t nan = {0x00, 0x00, 0xC0, 0x7F};
    // NaN never compares equal to itself, so it is checked with isnan instead of the table.
    EXPECT_TRUE(std::isnan(qv_array_float_le(nan.data())));
}

TEST(Array, EndianWrites)
{
    // Writing at offset 1 of a buffer filled with 0xEE shows that each setter touches exactly its
    // own width and nothing around it.
    bytes_t out(10, 0xEE);
    auto reset = [&] { std::fill(out.begin(), out.end(), 0xEE); };

    reset();
    qv_array_uint64_be_set(out.data() + 1, 0x0102030405060708ull);
    EXPECT_EQ(out, (bytes_t{0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE}));
    reset();
    qv_array_uint64_le_set(out.data() + 1, 0x0102030405060708ull);
    EXPECT_EQ(out, (bytes_t{0xEE, 8, 7, 6, 5, 4, 3, 2, 1, 0xEE}));
    reset();
    qv_array_uint32_be_set(out.data() + 1, 0x01020304u);
    EXPECT_EQ(out, (bytes_t{0xEE, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    reset();
    qv_array_uint32_le_set(out.data() + 1, 0x01020304u);
    EXPECT_EQ(out, (bytes_t{0xEE, 4, 3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    reset();
    qv_array_uint24_be_set(out.data() + 1, 0xFF010203u); // only the low 24 bits
    EXPECT_EQ(out, (bytes_t{0xEE, 1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    reset();
    qv_array_uint24_le_set(out.data() + 1, 0x010203u);
    EXPECT_EQ(out, (bytes_t{0xEE, 3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    reset();
    // Only the low 16 bits, 0x0102, are written; the 0xFF above them is dropped.
    qv_array_uint16_be_set(out.data() + 1, 0xFF0102u);
    EXPECT_EQ(out, (bytes_t{0xEE, 1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    reset();
    qv_array_uint16_le_set(out.data() + 1, 0x0102u);
    EXPECT_EQ(out, (bytes_t{0xEE, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

    // Reading back what was written.
    qv_array_uint32_be_set(out.data(), 0xDEADBEEFu);
    // Each setter should invert the matching reader.
    EXPECT_EQ(qv_array_uint32_be(out.data()), 0xDEADBEEFu);
    qv_array_uint24_le_set(out.data(), 0xABCDEFu);
    EXPECT_EQ(qv_array_uint24_le(out.data()), 0xABCDEFu);
}

TEST(Array, SignExtend)
{
    struct Case {
        unsigned int value;
        unsigned int nbits;
        int expected;
    };
    // Bit nbits-1 is the sign and higher bits are ignored. For example, 0x17F with 8 bits keeps
    // 0x7F, whose sign bit is clear, giving 127, while 0x7FFFFFFF with 31 bits has bit 30 set,
    // giving -1. An nbits of 0 or above 32 gives 0.
    const Case cases[] = {
        {0x80, 8, -128},
        {0x7F, 8, 127},
        {0xFF, 8, -1},
        {0x1FF, 8, -1},   // bits above nbits are ignored
        {0x17F, 8, 127},
        {0x1, 1, -1},
        {0x2, 1, 0},
        {0x800, 12, -2048},
        {0x7FF, 12, 2047},
        {0x8000, 16, -32768},
        {0xFFFFFFFF, 32, -1},
        {0x80000000, 32, std::numeric_limits<int>::min()},
        {0x7FFFFFFF, 32, std::numeric_limits<int>::max()},
        {0x7FFFFFFF, 31, -1},
        {0x80, 0, 0},
        {0x80, 33, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qv_signextend(c.value, c.nbits), c.expected) << std::hex << c.value << " " << std::dec << c.nbits;
}

TEST(Array, Popcount)
{
    // Counts the set bits across the full 32-bit range, from no bits up to all 32.
    EXPECT_EQ(qv_popcount(0), 0u);
    EXPECT_EQ(qv_popcount(1), 1u);
    EXPECT_EQ(qv_popcount(0xF0F0), 8u);
    EXPECT_EQ(qv_popcount(0x80000001u), 2u);
    EXPECT_EQ(qv_popcount(0xFFFFFFFFu), 32u);
}

} // namespace
