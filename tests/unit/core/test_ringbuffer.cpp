/*
 * Tests the ring-region arithmetic on [begin, end). normalize folds any address into the region,
 * and distance measures the forward distance from a to b. The mode decides whether a == b means 0
 * or one whole lap. increment and decrement move by a delta with wrap-around, including deltas
 * much larger than the region and regions near the top of the 32-bit range. Debug builds abort on
 * an inverted or empty region.
 */
#include "core/ringbuffer.h"

#include <gtest/gtest.h>

namespace {

// One row serves both the normalize table (b is 0 there) and the step tables.
struct Case {
    unsigned int a;
    unsigned int b; // delta for increment and decrement
    unsigned int begin;
    unsigned int end;
    unsigned int expected;
};

TEST(Ringbuffer, Normalize)
{
    // For example, 0x50 lies 0xB0 below begin in a 0x100-byte region, so it folds to 0x200 - 0xB0
    // = 0x150. 0x2FF lies one lap past end and folds to 0x1FF.
    const Case cases[] = {
        {0x50, 0, 0x100, 0x200, 0x150},
        {0x200, 0, 0x100, 0x200, 0x100},
        {0x100, 0, 0x100, 0x200, 0x100},
        {0x1FF, 0, 0x100, 0x200, 0x1FF},
        {0x2FF, 0, 0x100, 0x200, 0x1FF},
        {0x0, 0, 0x100, 0x200, 0x100},   // a whole lap below begin
        {0xFF, 0, 0x100, 0x200, 0x1FF},
        {0x12, 0, 0x10, 0x13, 0x12},
        {0xFFFFFFFF, 0, 0x100, 0x200, 0x1FF},
        {5, 0, 0xFFFFFF00, 0xFFFFFFFF, 0xFFFFFF05}, // far below, near the top of the address space
    };
    for (const Case &c : cases)
        EXPECT_EQ(qv_ringbuffer_normalize(c.a, c.begin, c.end), c.expected)
            << std::hex << c.a << " in [" << c.begin << ", " << c.end << ")";
}

TEST(Ringbuffer, Distance)
{
    struct DistanceCase {
        unsigned int a, b;
        qv_ringbuffer_mode_t mode;
        unsigned int expected;
    };
    // With a == b, FULL gives the region size 0x100 and EMPTY gives 0. From 0x1F0 to 0x110 the
    // walk wraps: 0x10 to end plus 0x10 from begin is 0x20. end and begin are the same position,
    // so those pairs count as a == b.
    const DistanceCase cases[] = {
        {0x180, 0x180, QV_RINGBUFFER_FULL, 0x100},
        {0x180, 0x180, QV_RINGBUFFER_EMPTY, 0},
        {0x1F0, 0x110, QV_RINGBUFFER_EMPTY, 0x20},
        {0x1F0, 0x110, QV_RINGBUFFER_FULL, 0x20},
        {0x110, 0x1F0, QV_RINGBUFFER_EMPTY, 0xE0},
        {0x100, 0x1FF, QV_RINGBUFFER_EMPTY, 0xFF},
        {0x1FF, 0x100, QV_RINGBUFFER_EMPTY, 0x01},
        // end is the same position as begin.
        {0x200, 0x100, QV_RINGBUFFER_EMPTY, 0},
        {0x200, 0x100, QV_RINGBUFFER_FULL, 0x100},
        {0x100, 0x200, QV_RINGBUFFER_EMPTY, 0},
        {0x100, 0x200, QV_RINGBUFFER_FULL, 0x100},
    };
    for (const DistanceCase &c : cases)
        EXPECT_EQ(qv_ringbuffer_distance(c.a, c.b, c.mode, 0x100, 0x200), c.expected)
            << std::hex << c.a << " -> " << c.b << " mode " << c.mode;
}

TEST(Ringbuffer, IncrementAndDecrement)
{
    // 0x1F0 + 0x20 = 0x210 wraps to 0x110. 0x345 reduces to 0x45 modulo the 0x100 size. 0xFFFFFFFF
    // reduces to 0xFF, so 0x1FF steps to 0x1FE. Near the top, offset 0xEF + 0x20 = 0x10F modulo
    // 0xF0 gives 0x1F without 32-bit overflow.
    const Case increments[] = {
        {0x1F0, 0x20, 0x100, 0x200, 0x110},
        {0x100, 0x100, 0x100, 0x200, 0x100},
        {0x100, 0x345, 0x100, 0x200, 0x145},
        {0x150, 0, 0x100, 0x200, 0x150},
        {0xFFFFFFEF, 0x20, 0xFFFFFF00, 0xFFFFFFF0, 0xFFFFFF1F},
        {0x1FF, 0xFFFFFFFF, 0x100, 0x200, 0x1FE},
    };
    for (const Case &c : increments)
        EXPECT_EQ(qv_ringbuffer_increment(c.a, c.b, c.begin, c.end), c.expected)
            << std::hex << c.a << " + " << c.b;

    // 0x110 - 0x20 wraps to 0x1F0. With the region [0, 0x10), a delta of 0xFFFFFFFF reduces to
    // 0xF, and 1 - 0xF wraps to 2.
    const Case decrements[] = {
        {0x110, 0x20, 0x100, 0x200, 0x1F0},
        {0x100, 0x100, 0x100, 0x200, 0x100},
        {0x100, 1, 0x100, 0x200, 0x1FF},
        {0x145, 0x345, 0x100, 0x200, 0x100},
        {0, 1, 0, 0x10, 0xF},
        {0x1, 0xFFFFFFFF, 0, 0x10, 0x2},
    };
    for (const Case &c : decrements)
        EXPECT_EQ(qv_ringbuffer_decrement(c.a, c.b, c.begin, c.end), c.expected)
            << std::hex << c.a << " - " << c.b;
}

#ifndef NDEBUG
// Runs only when assertions are compiled in; a reversed or empty region must end the process.
TEST(RingbufferDeathTest, InvertedOrEmptyRegionStopsTheProgram)
{
    EXPECT_DEATH(qv_ringbuffer_normalize(0, 0x200, 0x100), "");
    EXPECT_DEATH(qv_ringbuffer_distance(0, 0, QV_RINGBUFFER_EMPTY, 0x100, 0x100), "");
    EXPECT_DEATH(qv_ringbuffer_increment(0, 1, 0x200, 0x100), "");
    EXPECT_DEATH(qv_ringbuffer_decrement(0, 1, 0x200, 0x100), "");
}
#endif

} // namespace
