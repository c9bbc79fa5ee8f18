/*
 * Tests the qv_buffer byte buffer, checking its content together with its block size (capacity)
 * and the offset where the content starts in the block. Buffers are held in buffer_ptr, so
 * qv_buffer_free runs even when an ASSERT leaves a test early. make_buffer_at places content at a
 * chosen offset by appending filler and slicing it off, which the growth tests build on. The tests
 * pin down the growth rules (exact allocation first, then doubling), when content is moved instead
 * of reallocated, input that aliases the buffer's own data, bounds failures, null buffers and
 * failed allocation.
 */
#include <libquivelmarine/buffer.h>

#include "core/buffer-private.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

// Requests that cannot be satisfied must fail softly under the address
// sanitizer too, as they do with the system allocator.
extern "C" __attribute__((used)) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

struct buffer_deleter {
    // unique_ptr skips the deleter for null, so this only runs on buffers that were actually
    // created.
    void operator()(qv_buffer_t *buffer) const { qv_buffer_free(buffer); }
};
using buffer_ptr = std::unique_ptr<qv_buffer_t, buffer_deleter>;

buffer_ptr make_buffer(size_t capacity)
{
    // EXPECT is used instead of ASSERT because ASSERT cannot be used in a function that returns a
    // value. A null buffer then just makes the later calls fail, as MissingBuffer shows.
    buffer_ptr buffer(qv_buffer_new(capacity));
    EXPECT_NE(buffer, nullptr);
    return buffer;
}

const unsigned char *bytes(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

int append(qv_buffer_t *buffer, const std::string &text)
{
    return qv_buffer_append(buffer, bytes(text), text.size());
}

std::string contents(const qv_buffer_t *buffer)
{
    const unsigned char *data = qv_buffer_get_data(buffer);
    // An empty buffer reports null data even when it owns a block, so null is mapped to an empty
    // string instead of building a string from it.
    if (data == nullptr)
        return {};
    return std::string(reinterpret_cast<const char *>(data), qv_buffer_get_size(buffer));
}

// The observable state: content, block size and where the content starts.
struct State {
    std::string content;
    size_t capacity;
    size_t offset;

    // The defaulted comparison checks all three fields, so a test fails when the content, capacity
    // or offset differs.
    bool operator==(const State &) const = default;
};

// Lets gtest print a State readably when a comparison fails; it is found by argument-dependent
// lookup in this namespace.
std::ostream &operator<<(std::ostream &os, const State &state)
{
    return os << "{\"" << state.content << "\", capacity " << state.capacity << ", offset "
              << state.offset << "}";
}

State state(const qv_buffer_t *buffer)
{
    return {contents(buffer), qv_buffer_get_capacity(buffer), qv_buffer_get_offset(buffer)};
}

// A buffer with a block of capacity bytes holding content at offset: the
// block is filled with filler bytes and then sliced.
buffer_ptr make_buffer_at(size_t capacity, size_t offset, const std::string &content)
{
    buffer_ptr buffer = make_buffer(capacity);
    // For capacity 6, offset 4 and "ab", this appends "....ab", which fills the block exactly, and
    // then slices away the four dots.
    std::string filled = std::string(offset, '.') + content;
    EXPECT_TRUE(append(buffer.get(), filled));
    EXPECT_TRUE(qv_buffer_slice(buffer.get(), offset, content.size()));
    // Confirms that the filled string fit without growing, so the requested capacity and offset
    // really hold.
    EXPECT_EQ(qv_buffer_get_capacity(buffer.get()), capacity);
    EXPECT_EQ(qv_buffer_get_offset(buffer.get()), offset);
    return buffer;
}

TEST(Buffer, NewWithoutCapacityHasNoBlock)
{
    // A capacity of 0 allocates no block, so capacity and offset both read 0.
    buffer_ptr buffer = make_buffer(0);
    EXPECT_EQ(state(buffer.get()), (State{"", 0, 0}));
    EXPECT_EQ(qv_buffer_get_size(buffer.get()), 0u);
    EXPECT_EQ(qv_buffer_get_data(buffer.get()), nullptr);
}

TEST(Buffer, NewAllocatesExactCapacity)
{
    buffer_ptr buffer = make_buffer(7);
    EXPECT_EQ(state(buffer.get()), (State{"", 7, 0}));
    // A block exists, but an empty buffer has no data.
    EXPECT_EQ(qv_buffer_get_data(buffer.get()), nullptr);
}

TEST(Buffer, AppendAllocatesExactlyThenDoubles)
{
    buffer_ptr buffer = make_buffer(0);
    // The first append to a buffer with no block allocates exactly 5 bytes. The next append needs
    // 6, which is more than 5, so the block doubles to 10, and the final append fills those 10
    // exactly.
    ASSERT_TRUE(append(buffer.get(), "abcde"));
    EXPECT_EQ(state(buffer.get()), (State{"abcde", 5, 0}));
    ASSERT_TRUE(append(buffer.get(), "f"));
    EXPECT_EQ(state(buffer.get()), (State{"abcdef", 10, 0}));
    ASSERT_TRUE(append(buffer.get(), "ghij"));
    EXPECT_EQ(state(buffer.get()), (State{"abcdefghij", 10, 0}));
}

TEST(Buffer, AppendDoublesAsOftenAsNeeded)
{
    buffer_ptr buffer = make_buffer(3);
    // Doubling repeats until the content fits: 3, then 6, then 12, then 24, the first size that is
    // at least 20.
    ASSERT_TRUE(append(buffer.get(), std::string(20, 'x')));
    EXPECT_EQ(state(buffer.get()), (State{std::string(20, 'x'), 24, 0}));
}

TEST(Buffer, AppendMovesLateContentToTheStart)
{
    // Enough block, but the content starts too late: moved, not reallocated.
    buffer_ptr buffer = make_buffer_at(6, 4, "ab");
    // The total of 2+3 = 5 bytes fits the 6-byte block, but 4+5 would run past its end, so the
    // content slides to offset 0.
    ASSERT_TRUE(append(buffer.get(), "cde"));
    EXPECT_EQ(state(buffer.get()), (State{"abcde", 6, 0}));
}

TEST(Buffer, AppendGrowingLateContentCopiesItToTheStart)
{
    buffer_ptr buffer = make_buffer_at(6, 4, "ab");
    // Here 2+5 = 7 bytes exceed the 6-byte block, so it doubles to 12 and the content lands at
    // offset 0.
    ASSERT_TRUE(append(buffer.get(), "cdefg"));
    EXPECT_EQ(state(buffer.get()), (State{"abcdefg", 12, 0}));
}

TEST(Buffer, AppendNothingSucceedsWithoutChange)
{
    buffer_ptr buffer = make_buffer(0);
    // Null data is accepted only together with a size of 0.
    EXPECT_TRUE(qv_buffer_append(buffer.get(), nullptr, 0));
    EXPECT_EQ(state(buffer.get()), (State{"", 0, 0}));
    EXPECT_FALSE(qv_buffer_append(buffer.get(), nullptr, 3));
    EXPECT_EQ(state(buffer.get()), (State{"", 0, 0}));
}

TEST(Buffer, AppendItsOwnContent)
{
    buffer_ptr buffer = make_buffer(0);
    ASSERT_TRUE(append(buffer.get(), "abcd"));
    // The block grows from 4 to 8 while the source points into the old block, yet the copy must
    // still come out as "abcd" twice.
    ASSERT_TRUE(qv_buffer_append(buffer.get(), qv_buffer_get_data(buffer.get()), 4));
    EXPECT_EQ(state(buffer.get()), (State{"abcdabcd", 8, 0}));

    // Moving the content within the block must not spoil the source either.
    buffer_ptr late = make_buffer_at(8, 5, "xyz");
    // 3+3 = 6 bytes fit in 8, but offset 5 leaves too little room, so the content moves to 0 while
    // the source still points at its old place.
    ASSERT_TRUE(qv_buffer_append(late.get(), qv_buffer_get_data(late.get()), 3));
    EXPECT_EQ(state(late.get()), (State{"xyzxyz", 8, 0}));
}

TEST(Buffer, SliceNarrowsWithoutCopying)
{
    buffer_ptr buffer = make_buffer(0);
    ASSERT_TRUE(append(buffer.get(), "01234"));
    const unsigned char *before = qv_buffer_get_data(buffer.get());

    // The offset is relative to the current content, not to the block. Slicing (2,3) then (1,1)
    // goes from "01234" to "234" to "3", moving the offset from 2 to 3, and the data pointer only
    // advances.
    ASSERT_TRUE(qv_buffer_slice(buffer.get(), 2, 3));
    EXPECT_EQ(state(buffer.get()), (State{"234", 5, 2}));
    EXPECT_EQ(qv_buffer_get_data(buffer.get()), before + 2);

    ASSERT_TRUE(qv_buffer_slice(buffer.get(), 1, 1));
    EXPECT_EQ(state(buffer.get()), (State{"3", 5, 3}));
}

TEST(Buffer, SliceBeyondTheContentFails)
{
    struct Case {
        size_t offset;
        size_t size;
    };
    // Every case ends past the 5-byte content. The SIZE_MAX cases must fail rather than wrap
    // around when offset and size are added.
    const Case cases[] = {{3, 3}, {6, 0}, {0, 6}, {1, SIZE_MAX}, {SIZE_MAX, 2}};
    for (const Case &c : cases) {
        buffer_ptr buffer = make_buffer(0);
        ASSERT_TRUE(append(buffer.get(), "01234"));
        EXPECT_FALSE(qv_buffer_slice(buffer.get(), c.offset, c.size)) << c.offset << "," << c.size;
        EXPECT_EQ(state(buffer.get()), (State{"01234", 5, 0}));
    }
}

TEST(Buffer, SliceToTheEmptyEnd)
{
    buffer_ptr buffer = make_buffer(0);
    ASSERT_TRUE(append(buffer.get(), "01234"));
    // Offset 5 with size 0 is the one allowed slice at the very end, and it leaves an empty
    // buffer.
    ASSERT_TRUE(qv_buffer_slice(buffer.get(), 5, 0));
    EXPECT_EQ(qv_buffer_get_size(buffer.get()), 0u);
    EXPECT_EQ(qv_buffer_get_data(buffer.get()), nullptr);
}

struct PrependCase {
    const char *name;
    size_t capacity;
    size_t offset;
    std::string content;
    std::string prepended;
    State expected;
};

class BufferPrepend : public ::testing::TestWithParam<PrependCase> {};

TEST_P(BufferPrepend, FollowsTheGrowthRules)
{
    const PrependCase &c = GetParam();
    buffer_ptr buffer = c.capacity == 0 ? make_buffer(0) : make_buffer_at(c.capacity, c.offset, c.content);
    ASSERT_TRUE(qv_buffer_prepend(buffer.get(), bytes(c.prepended), c.prepended.size()));
    EXPECT_EQ(state(buffer.get()), c.expected);
}

// Each case is named after its name field, so a failure reports which growth rule broke. The names
// must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferPrepend,
    ::testing::Values(
        // No block yet: exactly the bytes prepended.
        PrependCase{"no_block", 0, 0, "", "abc", {"abc", 3, 0}},
        // Content at offset 0: it moves to the end of the block first.
        PrependCase{"content_at_start", 10, 0, "abc", "xy", {"xyabc", 10, 5}},
        // Enough room before the content: nothing moves.
        PrependCase{"room_before", 10, 4, "abc", "xy", {"xyabc", 10, 2}},
        PrependCase{"exact_room_before", 10, 2, "abc", "xy", {"xyabc", 10, 0}},
        // Too little block: doubled, content copied to the end of the new block.
        PrependCase{"grows", 4, 0, "abcd", "x", {"xabcd", 8, 3}},
        PrependCase{"grows_twice", 2, 0, "ab", "wxyz", {"wxyzab", 8, 2}}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(Buffer, PrependItsOwnContent)
{
    buffer_ptr buffer = make_buffer(0);
    ASSERT_TRUE(append(buffer.get(), "abc"));
    // Copying "bc" into a 3-byte block needs 5, so the block grows to 6 with "abc" at its end
    // (offset 3). The copy then goes to offset 1, even though the source lies in the old block.
    ASSERT_TRUE(qv_buffer_prepend(buffer.get(), qv_buffer_get_data(buffer.get()) + 1, 2));
    EXPECT_EQ(state(buffer.get()), (State{"bcabc", 6, 1}));
}

struct InsertCase {
    const char *name;
    size_t capacity;
    size_t offset;
    std::string content;
    size_t position;
    std::string inserted;
    State expected;
};

class BufferInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(BufferInsert, KeepsTheOrderAroundTheInsertedBytes)
{
    const InsertCase &c = GetParam();
    buffer_ptr buffer = c.capacity == 0 ? make_buffer(0) : make_buffer_at(c.capacity, c.offset, c.content);
    ASSERT_TRUE(qv_buffer_insert(buffer.get(), c.position, bytes(c.inserted), c.inserted.size()));
    EXPECT_EQ(state(buffer.get()), c.expected);
}

// In room_before, the 2 bytes free before the content suffice and the head moves there, even
// though the 4 bytes after would also do. In redistributed, there are 2 free bytes on each side
// against 3 needed, so the content is spread from offset 0 instead of growing.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferInsert,
    ::testing::Values(
        // Room before the content: the head moves towards the start.
        InsertCase{"room_before", 10, 2, "abcd", 2, "XY", {"abXYcd", 10, 0}},
        InsertCase{"room_before_at_start", 10, 3, "abcd", 0, "XY", {"XYabcd", 10, 1}},
        // Room only after the content: the tail moves back.
        InsertCase{"room_after", 10, 0, "abcd", 1, "XY", {"aXYbcd", 10, 0}},
        InsertCase{"room_after_at_end", 10, 1, "abcd", 4, "XY", {"abcdXY", 10, 1}},
        // Neither side alone has room but the block does: redistributed.
        InsertCase{"redistributed", 8, 2, "abcd", 2, "XYZ", {"abXYZcd", 8, 0}},
        // Too small a block: doubled.
        InsertCase{"grows", 4, 0, "abcd", 2, "XYZ", {"abXYZcd", 8, 0}},
        InsertCase{"grows_from_late_content", 6, 3, "abc", 3, "XYZW", {"abcXYZW", 12, 0}},
        // No block yet: exactly the bytes inserted.
        InsertCase{"no_block", 0, 0, "", 0, "abc", {"abc", 3, 0}}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(Buffer, InsertPastTheContentFails)
{
    buffer_ptr buffer = make_buffer(0);
    ASSERT_TRUE(append(buffer.get(), "abc"));
    // A position past the size (4 against 3) fails, and so does null data with a nonzero size.
    // Null data with size 0 at the end succeeds.
    EXPECT_FALSE(qv_buffer_insert(buffer.get(), 4, bytes("X"), 1));
    EXPECT_EQ(state(buffer.get()), (State{"abc", 3, 0}));
    EXPECT_FALSE(qv_buffer_insert(buffer.get(), 1, nullptr, 1));
    EXPECT_EQ(state(buffer.get()), (State{"abc", 3, 0}));
    EXPECT_TRUE(qv_buffer_insert(buffer.get(), 3, nullptr, 0));
    EXPECT_EQ(state(buffer.get()), (State{"abc", 3, 0}));
}

TEST(Buffer, InsertItsOwnContent)
{
    buffer_ptr buffer = make_buffer(0);
    ASSERT_TRUE(append(buffer.get(), "abcd"));
    // 4+4 = 8 bytes exceed the 4-byte block, which doubles to 8. The head "ab", the copy "abcd"
    // and the tail "cd" follow in that order.
    ASSERT_TRUE(qv_buffer_insert(buffer.get(), 2, qv_buffer_get_data(buffer.get()), 4));
    EXPECT_EQ(state(buffer.get()), (State{"ababcdcd", 8, 0}));
}

TEST(Buffer, ResizeZeroFillsAndTruncates)
{
    buffer_ptr buffer = make_buffer(0);
    // Resizing an empty buffer with no block allocates exactly 3 bytes and zeroes them.
    ASSERT_TRUE(qv_buffer_resize(buffer.get(), 3));
    EXPECT_EQ(state(buffer.get()), (State{std::string(3, '\0'), 3, 0}));

    ASSERT_TRUE(qv_buffer_clear(buffer.get()));
    ASSERT_TRUE(append(buffer.get(), "ab"));
    // clear kept the 3-byte block, so growing to 5 doubles it to 6, and the new bytes read as
    // zero.
    ASSERT_TRUE(qv_buffer_resize(buffer.get(), 5));
    EXPECT_EQ(state(buffer.get()), (State{std::string("ab\0\0\0", 5), 6, 0}));

    ASSERT_TRUE(qv_buffer_resize(buffer.get(), 1));
    EXPECT_EQ(state(buffer.get()), (State{"a", 6, 0}));
    ASSERT_TRUE(qv_buffer_resize(buffer.get(), 0));
    EXPECT_EQ(qv_buffer_get_data(buffer.get()), nullptr);
}

TEST(Buffer, ResizeMovesLateContent)
{
    buffer_ptr buffer = make_buffer_at(8, 5, "abc");
    // Size 4 fits the 8-byte block, but offset 5 plus 4 does not, so the content moves to offset 0
    // and the added byte is zeroed.
    ASSERT_TRUE(qv_buffer_resize(buffer.get(), 4));
    EXPECT_EQ(state(buffer.get()), (State{std::string("abc\0", 4), 8, 0}));
}

TEST(Buffer, ReserveGrowsToExactlyTheRequest)
{
    buffer_ptr buffer = make_buffer(0);
    ASSERT_TRUE(append(buffer.get(), "abc"));
    // A request below the current capacity changes nothing, and a larger one allocates exactly
    // that size, with no doubling.
    ASSERT_TRUE(qv_buffer_reserve(buffer.get(), 2));
    EXPECT_EQ(state(buffer.get()), (State{"abc", 3, 0}));
    ASSERT_TRUE(qv_buffer_reserve(buffer.get(), 11));
    EXPECT_EQ(state(buffer.get()), (State{"abc", 11, 0}));

    buffer_ptr late = make_buffer_at(4, 1, "abc");
    ASSERT_TRUE(qv_buffer_reserve(late.get(), 9));
    EXPECT_EQ(contents(late.get()), "abc");
    EXPECT_EQ(qv_buffer_get_capacity(late.get()), 9u);
}

TEST(Buffer, ClearKeepsTheBlock)
{
    buffer_ptr buffer = make_buffer_at(8, 2, "abc");
    // clear resets the size and offset to 0 but keeps the 8-byte block.
    ASSERT_TRUE(qv_buffer_clear(buffer.get()));
    EXPECT_EQ(state(buffer.get()), (State{"", 8, 0}));
    EXPECT_EQ(qv_buffer_get_size(buffer.get()), 0u);
    EXPECT_EQ(qv_buffer_get_data(buffer.get()), nullptr);
}

TEST(Buffer, MissingBuffer)
{
    const unsigned char byte = 0;
    // Freeing null does nothing; every other call reports failure through false, 0 or null.
    qv_buffer_free(nullptr);
    EXPECT_FALSE(qv_buffer_clear(nullptr));
    EXPECT_FALSE(qv_buffer_reserve(nullptr, 1));
    EXPECT_FALSE(qv_buffer_resize(nullptr, 1));
    EXPECT_FALSE(qv_buffer_append(nullptr, &byte, 1));
    EXPECT_FALSE(qv_buffer_prepend(nullptr, &byte, 1));
    EXPECT_FALSE(qv_buffer_insert(nullptr, 0, &byte, 1));
    EXPECT_FALSE(qv_buffer_slice(nullptr, 0, 0));
    EXPECT_EQ(qv_buffer_get_size(nullptr), 0u);
    EXPECT_EQ(qv_buffer_get_data(nullptr), nullptr);
}

TEST(Buffer, FailedAllocationLeavesTheBufferUnchanged)
{
    EXPECT_EQ(qv_buffer_new(SIZE_MAX), nullptr);

    buffer_ptr buffer = make_buffer_at(8, 2, "abc");
    // A request that cannot be met must leave the content, capacity and offset exactly as they
    // were.
    EXPECT_FALSE(qv_buffer_reserve(buffer.get(), SIZE_MAX));
    EXPECT_EQ(state(buffer.get()), (State{"abc", 8, 2}));
    // Doubling would overflow: the exact size is tried, and fails too.
    EXPECT_FALSE(qv_buffer_resize(buffer.get(), SIZE_MAX - 1));
    EXPECT_EQ(state(buffer.get()), (State{"abc", 8, 2}));
    // Unlike SIZE_MAX - 1, SIZE_MAX / 2 + 1 is a power of two that doubling from 8 reaches exactly
    // without overflowing. The failed allocation must still leave the buffer unchanged.
    EXPECT_FALSE(qv_buffer_resize(buffer.get(), SIZE_MAX / 2 + 1));
    EXPECT_EQ(state(buffer.get()), (State{"abc", 8, 2}));
}

} // namespace
