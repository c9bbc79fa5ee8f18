// The Reefnet Sensus backend against its simulator on the virtual clock:
// handshake and memory transfer, the cut into dives, the fingerprint, the
// waiting state that close releases, and the protocol's faults.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/device.h>

#include "backends/reefnet/reefnet_sensus.h"
#include "backends/reefnet/reefnet_sensuspro.h"
#include "core/device-private.h"

#include "sim/reefnet/reefnet_dives.h"
#include "sim/reefnet/reefnet_sensus.h"

#include "dive_download.h"
#include "reefnet_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using reefnet_test::Bytes;
using Sim = qvsim::ReefnetSensus;
namespace dives = qvsim::reefnet;

constexpr unsigned int SERIAL = 4321;
// The clock at the link is 1000000 s, about 11.6 days, past BASE, so every logbook dive is dated
// before the handshake.
constexpr uint32_t CLOCK = 50000000; // device seconds when the link opens
constexpr uint32_t BASE = 49000000;  // the logbook's first day

// The built-in logbook encoded as Sensus records, oldest first. The tests below expect three of
// them.
std::vector<Bytes> logbook()
{
    std::vector<Bytes> records;
    for (const dives::Dive &dive : dives::builtin_logbook(10, BASE))
        records.push_back(dives::encode_sensus(dive));
    return records;
}

// Reads offsets 2 to 5 little-endian. These are the same four bytes the download gives as each
// dive's fingerprint.
uint32_t timestamp_of(const Bytes &record)
{
    return static_cast<uint32_t>(record[2] | record[3] << 8 | record[4] << 16 | record[5] << 24);
}

class ReefnetSensusTest : public reefnet_test::DeviceTest {
protected:
    void start(std::vector<uint8_t> memory)
    {
        // sim is a member that outlives the device: TearDown closes the device and stream before
        // the fixture's destructor frees it.
        sim = std::make_unique<Sim>(std::move(memory), SERIAL, CLOCK);
        sim->set_strict(true);
        open(*sim, reefnet_sensus_device_open);
    }

    std::unique_ptr<Sim> sim;
};

TEST_F(ReefnetSensusTest, DownloadCutsTheDivesNewestFirstAndReportsTheHandshake)
{
    const std::vector<Bytes> records = logbook();
    start(Sim::build_image(records));

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Dives arrive newest first, so download.dives[i] matches records[2 − i].
        EXPECT_EQ(download.dives[i], records[2 - i]) << i;
        EXPECT_EQ(download.fingerprints[i], Bytes(records[2 - i].begin() + 2, records[2 - i].begin() + 6));
    }

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 1u);
    EXPECT_EQ(devinfo[0].firmware, 3u);
    EXPECT_EQ(devinfo[0].serial, SERIAL);
    ASSERT_EQ(clocks.size(), 1u);
    // The device clock is reported exactly as the simulator set it at the link.
    EXPECT_EQ(clocks[0].devtime, CLOCK); // the handshake comes at once
    EXPECT_GT(clocks[0].systime, 0);
    ASSERT_EQ(vendor.size(), 10u);
    // The vendor event carries the raw 10-byte handshake; byte 6 holds the low byte of the device
    // clock.
    EXPECT_EQ(vendor[0], '1');
    EXPECT_EQ(vendor[6], CLOCK & 0xFF);

    unsigned char handshake[10] = {};
    EXPECT_EQ(reefnet_sensus_device_get_handshake(device, handshake, sizeof(handshake)), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(handshake, handshake + 10), vendor);
    // A buffer of 9 bytes, one short of the handshake, is refused with an error log.
    EXPECT_EQ(reefnet_sensus_device_get_handshake(device, handshake, 9), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(error_logged("Insufficient buffer space available."));

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().current, 0u);
    EXPECT_EQ(progress.back().current, 32777u);
    EXPECT_EQ(progress.back().maximum, 32777u);
    // A complete transfer leaves the simulator no longer waiting.
    EXPECT_FALSE(sim->waiting());
}

TEST_F(ReefnetSensusTest, DumpReturnsTheMemory)
{
    const std::vector<uint8_t> memory = Sim::build_image(logbook());
    start(memory);

    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)), memory);
    qv_buffer_free(buffer);
}

TEST_F(ReefnetSensusTest, FingerprintAndCallbackStopTheDownload)
{
    const std::vector<Bytes> records = logbook();
    start(Sim::build_image(records));

    // The newest dive is known: nothing new.
    Download none;
    // The fingerprint is the newest dive's 4 timestamp bytes. The cut stops at it, so nothing is
    // passed on, but the memory is still transferred.
    ASSERT_EQ(qv_device_set_fingerprint(device, records[2].data() + 2, 4), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());

    // The oldest is known: the two newer ones.
    Download two;
    ASSERT_EQ(qv_device_set_fingerprint(device, records[0].data() + 2, 4), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_foreach(device, collect, &two), QV_STATUS_SUCCESS);
    ASSERT_EQ(two.dives.size(), 2u);
    // Newest first, so the second dive passed on is records[1], the one just after the known
    // oldest.
    EXPECT_EQ(timestamp_of(two.dives[1]), timestamp_of(records[1]));

    // Cleared, and the callback stops after one.
    Download one;
    one.stop_after = 1;
    // A null pointer with size 0 clears the fingerprint.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_foreach(device, collect, &one), QV_STATUS_SUCCESS);
    EXPECT_EQ(one.dives.size(), 1u);

    // Only 4 bytes or an empty fingerprint is accepted; 3 is refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, records[0].data(), 3), QV_STATUS_INVALIDARGS);
    // One transfer per foreach call. The refused fingerprint caused none.
    EXPECT_EQ(sim->transfers(), 3u);
}

TEST_F(ReefnetSensusTest, ProtocolFaultsFailWithTheirStatusAndMessage)
{
    struct Case {
        Sim::Fault fault;
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {Sim::Fault::bad_header, QV_STATUS_PROTOCOL, "Unexpected answer header."},
        {Sim::Fault::silence, QV_STATUS_TIMEOUT, "Failed to receive the handshake."},
        {Sim::Fault::bad_checksum, QV_STATUS_PROTOCOL, "Unexpected answer checksum."},
        {Sim::Fault::bad_frame, QV_STATUS_PROTOCOL, "Unexpected answer start or end byte(s)."},
        {Sim::Fault::truncated, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The fixture is rebuilt for each case: the old device and stream are closed before
        // start() replaces the simulator they used.
        TearDown();
        SetUp();
        start(Sim::build_image(logbook()));
        sim->inject(c.fault);
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), c.status);
        EXPECT_TRUE(download.dives.empty());
        EXPECT_TRUE(error_logged(c.message));

        // The next try goes through.
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives.size(), 3u);
    }
}

TEST_F(ReefnetSensusTest, CloseReleasesADeviceLeftWaitingForTheDataCommand)
{
    start(Sim::build_image(logbook()));
    // Cancels once the simulator has answered the handshake. The download stops before the data
    // command, and the simulator is left waiting.
    cancel = [this] { return sim->handshakes() > 0; };

    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_TRUE(sim->waiting());
    // Closing a device stopped in that state sends one release to the simulator.
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    device = nullptr;
    EXPECT_FALSE(sim->waiting());
    EXPECT_EQ(sim->releases(), 1u);
}

TEST_F(ReefnetSensusTest, CloseAfterACompleteTransferSendsNothing)
{
    start(Sim::build_image(logbook()));
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    device = nullptr;
    // After a full transfer the device is not left waiting, so close sends no release.
    EXPECT_EQ(sim->releases(), 0u);
}

TEST_F(ReefnetSensusTest, ADiveWithoutItsSurfaceRunFailsTheCut)
{
    // The device is opened only to provide a context for the cut. The hand-built memory is passed
    // straight to extract_dives, with no transfer.
    start(Sim::build_image({}));

    // A dive whose samples stay deep up to the end of memory.
    std::vector<uint8_t> memory(Sim::MEMORY_SIZE - 200, 0x00);
    // A dive header near the end of memory. The 0x40 fill after it gives samples that never reach
    // the surface value, so no end of dive is found.
    const Bytes header = {0xFF, 10, 0x10, 0x20, 0x30, 0x02, 0xFE};
    memory.insert(memory.end(), header.begin(), header.end());
    memory.resize(Sim::MEMORY_SIZE, 0x40);

    Download download;
    EXPECT_EQ(reefnet_sensus_extract_dives(device, memory.data(), memory.size(), collect, &download),
              QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(error_logged("No end of dive found."));
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(ReefnetSensusTest, ExtraOperationsRefuseAnotherKindOfDevice)
{
    start(Sim::build_image(logbook()));
    unsigned char handshake[10] = {};
    // The Pro's extra operations check the device type and refuse a Sensus device. The Sensus
    // handshake call refuses a null device.
    EXPECT_EQ(reefnet_sensuspro_device_get_handshake(device, handshake, sizeof(handshake)), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(reefnet_sensuspro_device_write_interval(device, 10), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(reefnet_sensus_device_get_handshake(nullptr, handshake, sizeof(handshake)), QV_STATUS_INVALIDARGS);
    Download download;
    EXPECT_EQ(reefnet_sensuspro_extract_dives(device, handshake, sizeof(handshake), collect, &download),
              QV_STATUS_INVALIDARGS);
}

} // namespace
