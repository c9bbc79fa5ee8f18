// The Reefnet Sensus Pro backend against its simulator on the virtual
// clock: the break-started handshake, the memory transfer, the cut into
// dives, the sample-interval command and the protocol's faults.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/device.h>

#include "backends/reefnet/reefnet_sensus.h"
#include "backends/reefnet/reefnet_sensuspro.h"
#include "core/device-private.h"

#include "sim/reefnet/reefnet_dives.h"
#include "sim/reefnet/reefnet_sensus.h"
#include "sim/reefnet/reefnet_sensuspro.h"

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
using Sim = qvsim::ReefnetSensusPro;
namespace dives = qvsim::reefnet;

constexpr unsigned int SERIAL = 1717;
constexpr uint32_t CLOCK = 60000000;
constexpr uint32_t BASE = 59000000;

std::vector<Bytes> logbook()
{
    std::vector<Bytes> records;
    for (const dives::Dive &dive : dives::builtin_logbook(5, BASE))
        records.push_back(dives::encode_sensuspro(dive));
    return records;
}

class ReefnetSensusProTest : public reefnet_test::DeviceTest {
protected:
    void start(std::vector<uint8_t> memory)
    {
        sim = std::make_unique<Sim>(std::move(memory), SERIAL, CLOCK);
        sim->set_strict(true);
        open(*sim, reefnet_sensuspro_device_open);
    }

    std::unique_ptr<Sim> sim;
};

TEST_F(ReefnetSensusProTest, DownloadCutsTheDivesNewestFirstAfterABreak)
{
    const std::vector<Bytes> records = logbook();
    start(Sim::build_image(records));

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(download.dives[i], records[2 - i]) << i;
        EXPECT_EQ(download.fingerprints[i], Bytes(records[2 - i].begin() + 6, records[2 - i].begin() + 10));
    }
    EXPECT_EQ(sim->handshakes(), 1u);
    EXPECT_FALSE(qvsim_memstream_link(stream)->lines().brk); // lifted again

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 2u);
    EXPECT_EQ(devinfo[0].firmware, 0x14u);
    EXPECT_EQ(devinfo[0].serial, SERIAL);
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0].devtime, CLOCK);
    EXPECT_EQ(vendor.size(), 10u);

    unsigned char handshake[10] = {};
    EXPECT_EQ(reefnet_sensuspro_device_get_handshake(device, handshake, sizeof(handshake)), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(handshake, handshake + 10), vendor);
    EXPECT_EQ(reefnet_sensuspro_device_get_handshake(device, handshake, 4), QV_STATUS_INVALIDARGS);

    EXPECT_EQ(progress.back().current, 56322u);
    EXPECT_EQ(progress.back().maximum, 56322u);
}

TEST_F(ReefnetSensusProTest, DumpAndFingerprint)
{
    const std::vector<Bytes> records = logbook();
    const std::vector<uint8_t> memory = Sim::build_image(records);
    start(memory);

    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)), memory);
    qv_buffer_free(buffer);

    Download download;
    ASSERT_EQ(qv_device_set_fingerprint(device, records[1].data() + 6, 4), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], records[2]);

    Download none;
    ASSERT_EQ(qv_device_set_fingerprint(device, records[2].data() + 6, 4), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());
}

TEST_F(ReefnetSensusProTest, WriteIntervalTakesOneToOneHundredTwentySeven)
{
    start(Sim::build_image(logbook()));

    ASSERT_EQ(reefnet_sensuspro_device_write_interval(device, 30), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->interval(), 30u);
    ASSERT_EQ(reefnet_sensuspro_device_write_interval(device, 127), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->interval(), 127u);
    EXPECT_EQ(sim->handshakes(), 2u);

    for (unsigned char bad : {0, 128, 200}) {
        EXPECT_EQ(reefnet_sensuspro_device_write_interval(device, bad), QV_STATUS_INVALIDARGS) << int(bad);
    }
    EXPECT_EQ(sim->handshakes(), 2u); // nothing sent for the refused ones
    EXPECT_EQ(reefnet_sensuspro_device_write_interval(nullptr, 10), QV_STATUS_INVALIDARGS);
}

TEST_F(ReefnetSensusProTest, ProtocolFaultsFailWithTheirStatusAndMessage)
{
    struct Case {
        Sim::Fault fault;
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {Sim::Fault::bad_handshake, QV_STATUS_PROTOCOL, "Unexpected answer checksum."},
        {Sim::Fault::silence, QV_STATUS_TIMEOUT, "Failed to receive the handshake."},
        {Sim::Fault::bad_checksum, QV_STATUS_PROTOCOL, "Unexpected answer checksum."},
        {Sim::Fault::truncated, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        SetUp();
        start(Sim::build_image(logbook()));
        sim->inject(c.fault);
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), c.status);
        EXPECT_TRUE(download.dives.empty());
        EXPECT_TRUE(error_logged(c.message));
        // The break never stays on.
        EXPECT_FALSE(qvsim_memstream_link(stream)->lines().brk);
        if (c.fault == Sim::Fault::bad_handshake) {
            EXPECT_EQ(sim->transfers(), 0u); // no command after a bad handshake
        }
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives.size(), 3u);
    }
}

TEST_F(ReefnetSensusProTest, ADiveWithoutItsEndWordFailsTheCut)
{
    start(Sim::build_image(logbook()));

    // Header, two samples, no end word: filler words up to the end.
    const Bytes dive = {0, 0, 0, 0, 10, 0, 0x44, 0x33, 0x22, 0x11, 0x50, 0x98, 0x51, 0x98};
    std::vector<uint8_t> memory(Sim::MEMORY_SIZE, 0x11);
    std::copy(dive.begin(), dive.end(), memory.end() - 300);

    Download download;
    EXPECT_EQ(reefnet_sensuspro_extract_dives(device, memory.data(), memory.size(), collect, &download),
              QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(error_logged("No end of dive found."));
    EXPECT_TRUE(download.dives.empty());

    // With its end word it is cut up to the end word, after the newer dive.
    Bytes older = dive;
    older.insert(older.end(), {0xFF, 0xFF});
    const Bytes newer = {0, 0, 0, 0, 10, 0, 0x45, 0x33, 0x22, 0x11, 0x50, 0x98, 0xFF, 0xFF};
    const std::vector<uint8_t> fixed = Sim::build_image({older, newer});
    Download both;
    ASSERT_EQ(reefnet_sensuspro_extract_dives(device, fixed.data(), fixed.size(), collect, &both), QV_STATUS_SUCCESS);
    ASSERT_EQ(both.dives.size(), 2u);
    EXPECT_EQ(both.dives[0], newer);
    EXPECT_EQ(both.dives[1], older);
}

TEST_F(ReefnetSensusProTest, ExtraOperationsRefuseAnotherKindOfDevice)
{
    start(Sim::build_image(logbook()));
    unsigned char handshake[10] = {};
    EXPECT_EQ(reefnet_sensus_device_get_handshake(device, handshake, sizeof(handshake)), QV_STATUS_INVALIDARGS);
    Download download;
    EXPECT_EQ(reefnet_sensus_extract_dives(device, handshake, sizeof(handshake), collect, &download),
              QV_STATUS_INVALIDARGS);
}

} // namespace
