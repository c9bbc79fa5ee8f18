// The Zeagle N2iTiON3 family: the framed requests with their echo, the
// 60-slot table of profile starts and the profile ring; its dives decode
// with the Cressi Edy parser.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/parser.h>

#include "backends/zeagle/zeagle_n2ition3.h"
#include "core/parser-private.h"

#include "sim/cressi/cressi_edy_dives.h"
#include "sim/zeagle/zeagle_n2ition3.h"

#include "../cressi/cressi_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using cressitest::Bytes;
using Sim = qvsim::ZeagleN2ition3;
namespace edy = qvsim::edy;

// Encodes every dive of the built-in logbook for the model, in logbook order; the tests treat the
// last record as the newest, because a download returns them reversed.
std::vector<Bytes> records()
{
    std::vector<Bytes> result;
    for (const edy::Dive &dive : edy::builtin_logbook(edy::MODEL_ZEAGLE))
        result.push_back(edy::encode(dive, edy::MODEL_ZEAGLE));
    return result;
}

class ZeagleTest : public cressitest::DeviceTest<Sim> {
protected:
    // Keeps the simulator in `sim` so it outlives the device opened over it; the tests read its
    // memory and its request log afterwards.
    void start(std::vector<uint8_t> memory)
    {
        sim = std::make_unique<Sim>(std::move(memory));
        DeviceTest::start(*sim, zeagle_n2ition3_device_open);
    }
};

TEST_F(ZeagleTest, DownloadsNewestFirstAcrossBothRings)
{
    const std::vector<Bytes> dives = records();
    // The image is built from an offset 200 bytes short of RING_END and from table slot 59, the
    // last of the 60; every record must still come back, in order.
    start(Sim::build_image(dives, Sim::RING_END - 200, 59));
    // The open must set the link to 4800 baud.
    EXPECT_EQ(qvsim_memstream_link(stream)->settings().baudrate, 4800u);
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_ZEAGLE_N2ITION3);

    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), dives.size());
    for (size_t i = 0; i < dives.size(); ++i) {
        // Index i pairs with dives[size - 1 - i]: with three records, result 0 is dives[2] and
        // result 2 is dives[0].
        EXPECT_EQ(result.dives[i], dives[dives.size() - 1 - i]);
        // A record's fingerprint is its first 16 bytes.
        EXPECT_EQ(result.fingerprints[i], Bytes(dives[dives.size() - 1 - i].begin(), dives[dives.size() - 1 - i].begin() + 16));
    }
    expect_progress_complete();
    EXPECT_EQ(progress.front().maximum, 16288u);
    ASSERT_EQ(devinfo.size(), 1u);
    // The device reports serial 0 here.
    EXPECT_EQ(devinfo[0].serial, 0u);

    // Each dive decodes with the Edy parser's common layout.
    const std::vector<edy::Dive> logbook = edy::builtin_logbook(edy::MODEL_ZEAGLE);
    for (size_t i = 0; i < result.dives.size(); ++i) {
        qv_parser_t *parser = nullptr;
        ASSERT_EQ(qv_parser_create_family(&parser, context, QV_FAMILY_ZEAGLE_N2ITION3, 0, result.dives[i].data(),
                                          result.dives[i].size()),
                  QV_STATUS_SUCCESS);
        // The logbook is in storage order while the results are newest first, hence the reversed
        // index.
        const edy::Dive &logged_dive = logbook[dives.size() - 1 - i];
        unsigned int divetime = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        // The logbook holds minutes and the parser reports seconds: 42 logged gives 2520.
        EXPECT_EQ(divetime, logged_dive.divetime * 60);
        // Starts as an error, so a samples_of that leaves it unset fails the check.
        qv_status_t status = QV_STATUS_IO;
        const auto samples = cressitest::samples_of(parser, &status);
        EXPECT_EQ(status, QV_STATUS_SUCCESS);
        // One depth value per logged sample.
        EXPECT_EQ(cressitest::values_of(samples, QV_SAMPLE_DEPTH).size(), logged_dive.samples.size());
        qv_parser_destroy(parser);
    }
}

TEST_F(ZeagleTest, FingerprintAndCallbackStop)
{
    const std::vector<Bytes> dives = records();
    start(Sim::build_image(dives));
    // The oldest record's 16 bytes as fingerprint stop the download at that record, so only the
    // newer ones arrive.
    ASSERT_EQ(qv_device_set_fingerprint(device, dives[0].data(), 16), QV_STATUS_SUCCESS);
    // A fingerprint of any length but 16 is refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, dives[0].data(), 6), QV_STATUS_INVALIDARGS);
    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 2u);

    // A null, empty fingerprint clears it, so the next download starts again from the newest
    // record.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    qvtest::Download one;
    // The callback asks to stop after one dive; the download still reports success and has
    // delivered only the newest record.
    one.stop_after = 1;
    ASSERT_EQ(download(one), QV_STATUS_SUCCESS);
    ASSERT_EQ(one.dives.size(), 1u);
    EXPECT_EQ(one.dives[0], dives[2]);
}

TEST_F(ZeagleTest, ReadsInRequestsOfAtMost64Bytes)
{
    start(Sim::build_image(records()));
    // Counted from here because start() already issued requests of its own.
    const size_t before = sim->reads().size();
    unsigned char data[100] = {};
    // 100 bytes at 16300 go as 64 at 16300 and the remaining 36 at 16364, as the next two entries
    // check.
    ASSERT_EQ(qv_device_read(device, 16300, data, sizeof(data)), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(data, sim->memory().data() + 16300, sizeof(data)), 0);
    ASSERT_EQ(sim->reads().size(), before + 2);
    EXPECT_EQ(sim->reads()[before], std::make_pair(16300u, 64u));
    EXPECT_EQ(sim->reads()[before + 1], std::make_pair(16364u, 36u));

    qv_buffer_t *buffer = qv_buffer_new(0);
    // A dump reads the whole memory and must match the simulator's image byte for byte.
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)),
              sim->memory());
    qv_buffer_free(buffer);
}

// Every check of the reply, and no retries.
TEST_F(ZeagleTest, ReplyChecks)
{
    // The fault put into the reply, the status the read must end with, and the error line expected
    // (nullptr: none).
    struct Case {
        Sim::Fault fault;
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {Sim::Fault::bad_stx, QV_STATUS_SUCCESS, nullptr},
        {Sim::Fault::bad_frame, QV_STATUS_PROTOCOL, "Unexpected answer header/trailer byte."},
        {Sim::Fault::bad_checksum, QV_STATUS_PROTOCOL, "Unexpected answer checksum."},
        {Sim::Fault::bad_echo, QV_STATUS_PROTOCOL, "Unexpected echo."},
        {Sim::Fault::short_reply, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
        {Sim::Fault::silence, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message != nullptr ? c.message : "wrong STX");
        // TearDown and SetUp give each case a fresh fixture, log and device.
        TearDown();
        SetUp();
        logged.clear();
        start(Sim::build_image(records()));
        sim->inject({c.fault, 0x4D, 0});
        unsigned char data[8] = {};
        // A wrong start byte is accepted (the read succeeds and logs no error); every other fault
        // fails the read.
        EXPECT_EQ(qv_device_read(device, 0, data, sizeof(data)), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
        }
        // Exactly one request reaches the simulator even when the reply fails: there is no retry.
        EXPECT_EQ(sim->reads().size(), 1u);
    }
}

TEST_F(ZeagleTest, ConfigurationPointers)
{
    struct Case {
        const char *name;
        uint8_t newest, oldest;
        qv_status_t status;
        const char *message;
    };
    // 0xFF as the newest slot reads as an empty logbook, success with no dives; slot 0x3C (60)
    // lies past a 60-slot table whose last index is 59.
    const Case cases[] = {
        {"empty", 0xFF, 0x10, QV_STATUS_SUCCESS, nullptr},
        {"newest 0x3c", 0x3C, 0x00, QV_STATUS_DATAFORMAT, "Invalid ringbuffer pointer detected (0x00 0x3c)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<uint8_t> memory = Sim::build_image(records());
        // Bytes 124 and 125 of the configuration are the newest and the oldest slot; the error
        // message prints the oldest first.
        memory[Sim::CONFIG + 124] = c.newest;
        memory[Sim::CONFIG + 125] = c.oldest;
        start(memory);
        qvtest::Download result;
        EXPECT_EQ(download(result), c.status);
        EXPECT_TRUE(result.dives.empty());
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
        }
    }

    std::vector<uint8_t> memory = Sim::build_image(records());
    // Bytes 126 and 127 hold a little-endian ring pointer: 0x00 and 0x10 make 0x1000.
    memory[Sim::CONFIG + 126] = 0x00;
    memory[Sim::CONFIG + 127] = 0x10; // 0x1000: below the ring
    TearDown();
    SetUp();
    start(memory);
    qvtest::Download result;
    EXPECT_EQ(download(result), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid ringbuffer pointer detected (0x1000)."));
}

// Profiles that add up to more than 16160 bytes: the older ones stay behind.
TEST_F(ZeagleTest, OnlyTheNewestProfilesThatFitAreDelivered)
{
    std::vector<Bytes> dives = records();
    std::vector<uint8_t> memory = Sim::build_image(dives);
    // The oldest dive's start moves to just after the newest one's: it would
    // cover nearly the whole ring.
    const unsigned int newest_start = memory[Sim::CONFIG + 4] | memory[Sim::CONFIG + 5] << 8;
    memory[Sim::CONFIG + 0] = static_cast<uint8_t>(newest_start + 10);
    memory[Sim::CONFIG + 1] = static_cast<uint8_t>((newest_start + 10) >> 8);
    start(memory);
    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 2u);
    // The two newer records still come back, newest first.
    EXPECT_EQ(result.dives[0], dives[2]);
    EXPECT_EQ(result.dives[1], dives[1]);
}

TEST_F(ZeagleTest, ThePacketFunctionChecksItsDevice)
{
    start(Sim::build_image(records()));
    // A framed request; the answer must begin with its echo.
    const unsigned char request[] = {0x02, 0x01, 0x00, 0x41, 0xBF, 0x03};
    unsigned char answer[19] = {};
    // A 19-byte answer succeeds, and its first six bytes equal the request.
    ASSERT_EQ(zeagle_n2ition3_packet(device, request, sizeof(request), answer, sizeof(answer)), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(answer, request, sizeof(request)), 0);
    // A null device is refused as invalid arguments.
    EXPECT_EQ(zeagle_n2ition3_packet(nullptr, request, sizeof(request), answer, sizeof(answer)), QV_STATUS_INVALIDARGS);
    // An answer buffer of 10 bytes is refused as invalid arguments; 18 passes that check and fails
    // on the reply's size below.
    EXPECT_EQ(zeagle_n2ition3_packet(device, request, sizeof(request), answer, 10), QV_STATUS_INVALIDARGS);
    // A reply of another size than asked for.
    logged.clear();
    EXPECT_EQ(zeagle_n2ition3_packet(device, request, sizeof(request), answer, 18), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer size."));
}

TEST_F(ZeagleTest, CancellationStopsTheDownload)
{
    start(Sim::build_image(records()));
    // The cancel callback answers true whenever asked, so the download ends with CANCELLED.
    cancel = [] { return true; };
    qvtest::Download result;
    EXPECT_EQ(download(result), QV_STATUS_CANCELLED);
}

} // namespace
