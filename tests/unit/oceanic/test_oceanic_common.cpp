// The Oceanic common layer: the version-pattern rule, the profile pointers
// of a logbook entry, and the logbook and profile rings at their corners
// (broken pointers, a full logbook, uninitialised entries, gaps), driven
// through the Atom 2 backend and its simulator.
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "backends/oceanic/oceanic_atom2.h"
#include "backends/oceanic/oceanic_common.h"

#include "sim/oceanic/oceanic_atom2_dives.h"
#include "sim/core/sim.h"
#include "sim/oceanic/oceanic_atom2.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::capture_log;
using qvtest::Logged;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::OceanicAtom2;
namespace atom2 = qvsim::atom2;

// ---------------------------------------------------------------------------
// Version matching

constexpr oceanic_layout_t dummy_a = {};
// Zero-filled layouts whose only job is to give the table rows distinct non-null layout pointers;
// the match test reads the model and the firmware, never the layout contents.
constexpr oceanic_layout_t dummy_b = {};

// The array-reference parameter accepts only 16-character literals (17 bytes with the terminator).
// memcpy copies all 17 bytes, so embedded "\0" wildcard bytes survive where a string copy would
// stop at the first one.
oceanic_version_t make_row(const char (&pattern)[17], unsigned int firmware, unsigned int model,
                           const oceanic_layout_t *layout)
{
    oceanic_version_t row = {};
    std::memcpy(row.pattern, pattern, 17);
    row.firmware = firmware;
    row.model = model;
    row.layout = layout;
    return row;
}

// Presents a string literal as the unsigned byte page the matcher takes; hex escapes such as
// "\x32\x42" put raw bytes at the wildcard positions.
const unsigned char *page(const char *text)
{
    return reinterpret_cast<const unsigned char *>(text);
}

// Both rows share one pattern: the first fixes the firmware to 0x3242 and the second has firmware
// 0. A page whose first wildcard run holds 0x32 0x42 stops at row 1. A page with 0x32 0x41 fails
// row 1 and falls through to row 2, which accepts it.
TEST(OceanicCommonMatch, FirstWildcardRunIsTheFirmwareAndOrderDecides)
{
    const oceanic_version_t table[] = {
        make_row("NAME  AB\0\0 SIZ\0\0", 0x3242, 1, &dummy_a),
        make_row("NAME  AB\0\0 SIZ\0\0", 0, 2, &dummy_b),
    };

    unsigned int firmware = 0;
    // The second wildcard run holds 0x99 0x98, yet the reported firmware stays 0x3242: only the
    // first run is read as firmware.
    const oceanic_version_t *row = oceanic_common_match_version(page("NAME  AB\x32\x42 SIZ\x99\x98"), table, 2,
                                                                &firmware);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->model, 1u);
    EXPECT_EQ(firmware, 0x3242u); // the second run adds nothing

    // Row 1 wants 0x3242 and the page carries 0x3241, so the firmware-0 row matches and still
    // reports the page's 0x3241.
    row = oceanic_common_match_version(page("NAME  AB\x32\x41 SIZ\x00\x01"), table, 2, &firmware);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->model, 2u);
    EXPECT_EQ(firmware, 0x3241u);

    // A fixed byte that differs fails every row.
    EXPECT_EQ(oceanic_common_match_version(page("NAME  AC\x32\x42 SIZ\x00\x00"), table, 2, nullptr), nullptr);
    // A lower-case 'z' in the fixed "SIZ" text rejects both rows, even though the wildcard bytes
    // would fit either.
    EXPECT_EQ(oceanic_common_match_version(page("NAME  AB\x32\x42 SIz\x00\x00"), table, 2, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Profile pointers

oceanic_layout_t layout_with(unsigned int memory, unsigned int high, unsigned int mode)
{
    // The layout is zeroed so only the memory size, high-memory start and pointer mode vary
    // between cases. The 32-byte logbook entry size matches the resize in the loop below.
    oceanic_layout_t layout = {};
    layout.memory_size = memory;
    layout.high_memory_start = high;
    layout.logbook_pointer_mode = mode;
    layout.rb_logbook_entry_size = 32;
    return layout;
}

// Worked cases. Mode 0: bytes 5-6 read little-endian give 0xF234, masked to 12 bits 0x234, times
// 16. Bytes 6-7 give 0xFFF2, whose high 12 bits 0xFFF are the end page, and end = 0xFFF*16+16.
// With 0x80000 bytes (32768 pages) the same entry masks to 15 bits, 0x7234. Mode 1 at 0x40000
// (16384 pages) masks 0xF100 and 0xC210 to 14 bits. Mode 4 reads 32-bit offsets from bytes 8-11
// and 12-15 without adding a page.
TEST(OceanicCommonPointers, ModesAndMasks)
{
    struct {
        const char *what;
        oceanic_layout_t layout;
        Bytes entry;
        unsigned int begin, end;
    } cases[] = {
        // Mode 0: 12 bits at bytes 5-6 and the high 12 bits of 6-7; 4096
        // pages keep 12 bits.
        {"mode 0, 12 bits", layout_with(0x10000, 0, 0), {0, 0, 0, 0, 0, 0x34, 0xF2, 0xFF}, 0x0234 * 16,
         0x0FFF * 16 + 16},
        // More than 16384 pages: 15 bits.
        {"mode 0, 15 bits", layout_with(0x80000, 0, 0), {0, 0, 0, 0, 0, 0x34, 0xF2, 0xFF}, 0x7234 * 16,
         0x0FFF * 16 + 16},
        {"mode 1, 14 bits", layout_with(0x40000, 0, 1), {0, 0, 0, 0, 0x00, 0xF1, 0x10, 0xC2}, 0x3100 * 16,
         0x0210 * 16 + 16},
        // High memory: 256-byte pages counted from its start.
        {"mode 1, high memory", layout_with(0x440000, 0x40000, 1), {0, 0, 0, 0, 0x05, 0x00, 0x07, 0x00},
         0x40000 + 5 * 256, 0x40000 + 8 * 256},
        {"mode 3, byte offsets", layout_with(0x10000, 0, 3),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x20, 0xF0, 0x2F}, 0x2000, 0x2FF0 + 16},
        {"mode 4, 32-bit offsets", layout_with(0x640000, 0x40000, 4),
         {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x01, 0x00}, 0x40000 + 0x1000,
         0x40000 + 0x12000},
    };
    // Shorter entry literals are padded with zeros to the 32-byte entry the layout declares, so
    // the function never reads past the vector.
    for (auto &c : cases) {
        c.entry.resize(32, 0);
        unsigned int begin = 0, end = 0;
        // The entry comes first, then the layout; both results go through out-parameters, which
        // are zeroed first so a stale value can't pass.
        oceanic_common_profile_pointers(c.entry.data(), &c.layout, &begin, &end);
        EXPECT_EQ(begin, c.begin) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Rings, through the Atom 2.0 simulator (logbook 0x240-0xA40 with 8-byte
// entries, profile 0xA40-0xFE00, pointers at 0x40).

int collect(const unsigned char *data, unsigned int size, const unsigned char *, unsigned int, void *userdata)
{
    // Copies each delivered dive into the caller's vector and returns 1 for every dive; the tests
    // then compare the number and order of delivered dives.
    static_cast<std::vector<Bytes> *>(userdata)->emplace_back(data, data + size);
    return 1;
}

// Each test gets a fresh context and an image built from the built-in logbook. Tests change
// image.memory before calling download, which is what builds the simulator, so their edits are
// what the device sees.
class OceanicCommonRings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Warnings and above are routed into logged, which is where logged_text searches for the
        // ring diagnostics.
        ASSERT_EQ(qv_context_new(&context), QV_STATUS_SUCCESS);
        qv_context_set_loglevel(context, QV_LOGLEVEL_WARNING);
        qv_context_set_logfunc(context, capture_log, &logged);
        for (const atom2::Dive &dive : atom2::builtin_logbook())
            records.push_back(atom2::encode(dive, atom2::MODEL_ATOM2));
        // The encoded records are kept in records so tests can compare counts; image.records holds
        // the records as the image builder laid them out.
        image = Sim::build_image(Sim::atom2(), records);
    }

    void TearDown() override
    {
        // Close order is device, then stream, then context; the device is closed only if an open
        // got that far.
        if (device != nullptr)
            qv_device_close(device);
        qv_iostream_close(stream);
        qv_context_free(context);
    }

    qv_status_t download(std::vector<Bytes> &dives)
    {
        // The simulator is created here, not in SetUp, so it copies the image after the test's
        // edits; the memstream and device are opened fresh for each download.
        sim = std::make_unique<Sim>(Sim::atom2(), image.memory);
        EXPECT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
        EXPECT_EQ(oceanic_atom2_device_open(&device, context, stream, atom2::MODEL_ATOM2), QV_STATUS_SUCCESS);
        return qv_device_foreach(device, collect, &dives);
    }

    // Writes a 16-bit value little-endian, e.g. 0x0100 becomes 0x00 then 0x01.
    void set16(unsigned int address, unsigned int value)
    {
        image.memory[address] = static_cast<uint8_t>(value & 0xFF);
        image.memory[address + 1] = static_cast<uint8_t>(value >> 8);
    }

    // rfind(text, 0) == 0 is a prefix test, so a message that carries details after the given text
    // still matches.
    bool logged_text(const std::string &text) const
    {
        return std::any_of(logged.begin(), logged.end(),
                           [&](const Logged &l) { return l.message.rfind(text, 0) == 0; });
    }

    qv_context_t *context = nullptr;
    qvsim::Clock clock;
    std::vector<Bytes> records;
    Sim::Image image;
    std::unique_ptr<Sim> sim;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<Logged> logged;
};

// A begin pointer outside the logbook ring is not fatal: the download falls back to reading the
// whole ring.
TEST_F(OceanicCommonRings, InvalidBeginPointerOfABackwardLogbookTakesTheWholeRing)
{
    set16(0x44, 0x0100); // below the logbook ring
    std::vector<Bytes> dives;
    // Every record still arrives; the empty slots met on the full scan are only reported, not
    // delivered.
    ASSERT_EQ(download(dives), QV_STATUS_SUCCESS);
    EXPECT_EQ(dives.size(), records.size());
    EXPECT_TRUE(logged_text("Invalid logbook begin pointer detected (0x0100)."));
    EXPECT_TRUE(logged_text("Uninitialized logbook entries detected!"));
}

TEST_F(OceanicCommonRings, InvalidEndPointerOfABackwardLogbookIsADataFormatError)
{
    // The end pointer at 0x46 is moved far past the ring end at 0xA40.
    set16(0x46, 0x2000);
    std::vector<Bytes> dives;
    EXPECT_EQ(download(dives), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(dives.empty());
    // The logged value is the stored 0x2000 plus one 8-byte entry, 0x2008. The whole download
    // fails with no dive delivered.
    EXPECT_TRUE(logged_text("Invalid logbook end pointer detected (0x2008)."));
}

// The end pointer becomes 0xA38; one entry further is 0xA40, the ring end, which wraps to 0x240,
// the oldest entry. That equality means (0xA40 - 0x240) / 8 = 256 slots.
TEST_F(OceanicCommonRings, EqualPointersMeanAFullRing)
{
    // The newest entry is the one just before the oldest: all 256 slots.
    set16(0x46, 0xA40 - 8);
    // The count still equals records because the unwritten slots in the full ring are skipped with
    // a log line, not delivered.
    std::vector<Bytes> dives;
    ASSERT_EQ(download(dives), QV_STATUS_SUCCESS);
    EXPECT_EQ(dives.size(), records.size());
    // Prefix match; this message appears once per skipped slot.
    EXPECT_TRUE(logged_text("Skipping uninitialized logbook entry!"));
}

// The second slot of the ring, at 0x240 + 8, holds the second oldest entry.
TEST_F(OceanicCommonRings, EntryWithBrokenProfilePointersIsLeftOut)
{
    // The second oldest entry points its profile at page 0 (outside the ring).
    const unsigned int entry = 0x240 + 8;
    // Clearing byte 5 and the low nibble of byte 6 clears the 12 bits that mode 0 in ModesAndMasks
    // reads as the begin page.
    image.memory[entry + 5] = 0x00;
    image.memory[entry + 6] &= 0xF0;
    std::vector<Bytes> dives;
    // The broken entry makes the overall status DATAFORMAT, yet the other dives are still
    // delivered.
    EXPECT_EQ(download(dives), QV_STATUS_DATAFORMAT);
    ASSERT_EQ(dives.size(), records.size() - 1);
    // Newest first: records 3, 2, 0. Record 1, the entry edited above, is missing.
    EXPECT_EQ(dives[0], image.records[3]);
    EXPECT_EQ(dives[1], image.records[2]);
    EXPECT_EQ(dives[2], image.records[0]);
    EXPECT_TRUE(logged_text("Invalid ringbuffer pointer detected"));
    EXPECT_TRUE(logged_text("Profiles are not continuous"));
}

} // namespace
