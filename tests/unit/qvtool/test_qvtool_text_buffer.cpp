// Unit tests of text_buffer, the writers' own number formatting: it must
// give the bytes printf gives ("%.Nf", "%0Nu", "%0Nd", "%u", "%d", "%02X"),
// so that the XML files stay what they were, for ordinary values, halfway
// cases, values next to a halfway case, huge and tiny values, negative
// zero, infinities and NaNs; and XML escaping.
#include "text_buffer.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

std::string printf_fixed(double value, int decimals)
{
    char text[600];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    // The files have always carried the sign of a NaN, as the GNU C library
    // writes it; the C library of Windows leaves it out.
    if (std::isnan(value) && std::signbit(value) && text[0] != '-')
        return std::string("-") + text;
    return text;
}

std::string fixed(double value, int decimals)
{
    text_buffer out;
    out.fixed(value, decimals);
    return std::string(out.view());
}

TEST(QvtoolTextBuffer, FixedLikePrintf)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {0.0,    -0.0,    0.125,  0.375,   2.5,        -2.5,      0.005,  0.015,   1.005,
                               -0.001, -0.0049, 1e-300, 1e300,   -1e300,     inf,       -inf,   std::nan(""),
                               -std::nan(""), 999999999.995, 1e9, 123456789.125, 293.15, 1.01325, 30.48, 3.048,
                               12.5,   0.5,     1.5,    0.05,    0.25,       30.48 / 0.3048, 20.0 * 1.8 + 32.0,
                               std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()};
    for (double v : specials) {
        for (int decimals = 0; decimals <= 8; ++decimals)
            EXPECT_EQ(fixed(v, decimals), printf_fixed(v, decimals)) << v << " " << decimals;
    }
}

TEST(QvtoolTextBuffer, FixedLikePrintfOnManyValues)
{
    std::mt19937_64 random(20240601);
    std::uniform_real_distribution<double> magnitude(-5000.0, 5000.0);
    std::uniform_int_distribution<uint64_t> bits;
    int mismatches = 0;
    for (int i = 0; i < 200000 && mismatches < 10; ++i) {
        // Values the writers see, and arbitrary bit patterns.
        double v = magnitude(random);
        if (fixed(v, i % 7) != printf_fixed(v, i % 7)) {
            ADD_FAILURE() << v << " " << i % 7 << ": " << fixed(v, i % 7) << " != " << printf_fixed(v, i % 7);
            ++mismatches;
        }
        uint64_t b = bits(random);
        std::memcpy(&v, &b, sizeof(v));
        if (fixed(v, i % 7) != printf_fixed(v, i % 7)) {
            ADD_FAILURE() << v << " " << i % 7;
            ++mismatches;
        }
    }
    // Decimal values a parser computes, at and next to halfway cases.
    for (int k = -20000; k <= 20000; ++k) {
        for (double v : {k / 8.0, k / 1000.0, k * 0.001, k * 0.01 + 0.005, k / 200.0, std::nextafter(k / 200.0, 1e9),
                         std::nextafter(k / 200.0, -1e9)}) {
            for (int decimals : {1, 2, 3, 5, 6}) {
                if (fixed(v, decimals) != printf_fixed(v, decimals) && mismatches++ < 10)
                    ADD_FAILURE() << v << " " << decimals;
            }
        }
    }
}

TEST(QvtoolTextBuffer, IntegersLikePrintf)
{
    const uint64_t unsigned_values[] = {0, 1, 9, 10, 99, 100, 12345, 4294967295u, 18446744073709551615ull};
    for (uint64_t v : unsigned_values) {
        for (int width : {0, 2, 3, 4}) {
            char expected[64];
            std::snprintf(expected, sizeof(expected), "%0*" PRIu64, width, v);
            text_buffer out;
            out.uint_padded(v, width);
            EXPECT_EQ(out.view(), expected);
        }
        text_buffer out;
        out.uint(v);
        EXPECT_EQ(out.view(), std::to_string(v));
    }
    const int64_t signed_values[] = {0, 5, -5, 2024, -2024, -1, INT32_MIN, INT64_MIN, INT64_MAX};
    for (int64_t v : signed_values) {
        for (int width : {0, 2, 4}) {
            char expected[64];
            std::snprintf(expected, sizeof(expected), "%0*" PRId64, width, v);
            text_buffer out;
            out.int_padded(v, width);
            EXPECT_EQ(out.view(), expected) << v << " " << width;
        }
        text_buffer out;
        out.integer(v);
        EXPECT_EQ(out.view(), std::to_string(v));
    }
}

TEST(QvtoolTextBuffer, XmlSchemaNumbers)
{
    const double inf = std::numeric_limits<double>::infinity();
    text_buffer out;
    out.xsd_float(12.345, 2).append(' ').xsd_float(inf, 2).append(' ').xsd_float(-inf, 2).append(' ');
    out.xsd_float(std::nan(""), 2).append(' ').xsd_float(-std::nan(""), 0).append(' ').xsd_float(-0.001, 2);
    EXPECT_EQ(out.view(), "12.35 INF -INF NaN NaN -0.00");
}

TEST(QvtoolTextBuffer, HexAndEscaping)
{
    const unsigned char bytes[] = {0x00, 0x0A, 0xFF, 0x7F};
    text_buffer out;
    out.hex(bytes, sizeof(bytes)).append(' ').escaped("a&b<c>d\"e'f").append(' ').escaped("plain");
    EXPECT_EQ(out.view(), "000AFF7F a&amp;b&lt;c&gt;d&quot;e&apos;f plain");
}

} // namespace
