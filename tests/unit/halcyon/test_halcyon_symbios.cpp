// The Halcyon Symbios backend against the simulated device over Bluetooth
// Low Energy packets on the virtual clock: the CRC-8 packets, the logbook
// and the fingerprint, the acknowledged block streams with their retries,
// the NAK answers, and the clock.
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "backends/halcyon/halcyon_symbios.h"

#include "sim/core/sim.h"
#include "sim/halcyon/halcyon_symbios.h"
#include "sim/halcyon/halcyon_symbios_dives.h"

#include "dive_download.h"
#include "log_capture.h"
#include "simulated_device_test.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::HalcyonSymbios;
namespace sy = qvsim::symbios;

// Answers each host write with the next group of packets of a script.
class Scripted : public qvsim::Device {
public:
    // Each element of the deque is one reply: all packets of the front group go out together in
    // answer to a single host write, and the group is then dropped.
    explicit Scripted(std::deque<std::vector<Bytes>> script) : script_(std::move(script)) {}
    // The written bytes are not looked at, so the script must list the replies in the exact order
    // the backend sends its commands; once the script is used up, further writes get no answer at
    // all.
    void on_receive(qvsim::Link &link, const uint8_t *, size_t) override
    {
        if (script_.empty())
            return;
        for (const Bytes &packet : script_.front())
            link.send(packet);
        script_.pop_front();
    }

private:
    std::deque<std::vector<Bytes>> script_;
};

// Builds an answer whose ACK/NAK byte is 0x06; the cases in MalformedPacketsAreProtocolErrors show
// the answer's command byte logged with 0x80 added, e.g. command 0x02 reported as 82.
Bytes ack(uint8_t command, const Bytes &payload)
{
    return Sim::packet(command, 0x06, payload);
}

// The payload is 20 bytes because the status read refuses 19 ("status short") and 37 ("status
// long"); bytes 0 and 1 hold the serial low byte first.
Bytes status_answer()
{
    Bytes status(20, 0);
    status[0] = 0x39; // serial 0x4F39 = 20281
    status[1] = 0x4F;
    status[5] = 7;
    status[16] = 1;
    status[17] = 2;
    status[18] = 3;
    return ack(0x01, status);
}

// The two-byte header goes first, low byte first. In the cases below, header 0x0002 is refused
// when 0001 is expected, and 0x8001 ends the logbook stream after 7 of the 8 announced bytes.
Bytes block(uint8_t command, unsigned int header, const Bytes &data)
{
    Bytes payload = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    payload.insert(payload.end(), data.begin(), data.end());
    return ack(command, payload);
}

// WriteTap keeps each host write as one entry of tap->written, so tests can check the exact
// command bytes and their order.
class HalcyonSymbiosTest : public qvtest::SimulatedDeviceTest<Sim, qvtest::WriteTap> {
protected:
    // The events subscribed at open; progress, devinfo and last_vendor() only fill because these
    // three are in the mask.
    static constexpr unsigned int EVENTS = QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR;

    // The dives are copied into expected before being moved into the simulator; moving first would
    // leave expected empty and expect_dives would compare against nothing.
    void start(std::vector<Sim::Dive> dives = sy::builtin_logbook())
    {
        expected = dives;
        open_tapped(std::make_unique<Sim>(Sim::Identity{}, std::move(dives)), halcyon_symbios_device_open,
                    QV_TRANSPORT_BLE, EVENTS);
    }

    // Opens the device on a scripted peer that lives as long as the fixture.
    void open_scripted(std::deque<std::vector<Bytes>> script)
    {
        // The peer is held by the fixture because open_on takes it by reference; assigning a new
        // one destroys the old, so loops must close the device and stream before reopening.
        scripted = std::make_unique<Scripted>(std::move(script));
        open_on(*scripted, halcyon_symbios_device_open, QV_TRANSPORT_BLE, EVENTS);
    }

    // The dives of expected from index first down to last (newest first).
    void expect_dives(const Download &download, std::vector<size_t> indexes)
    {
        // Each entry of indexes picks a dive of expected, in the order the download must deliver
        // it; both the raw data and the 4-byte fingerprint are compared per position.
        ASSERT_EQ(download.dives.size(), indexes.size());
        for (size_t i = 0; i < indexes.size(); ++i) {
            const Sim::Dive &dive = expected[indexes[i]];
            EXPECT_EQ(download.dives[i], dive.data) << i;
            EXPECT_EQ(download.fingerprints[i], Bytes(dive.fingerprint.begin(), dive.fingerprint.end())) << i;
        }
    }

    void expect_progress_sound()
    {
        // At least one progress event is required; each must then have a nonzero maximum and a
        // current not above it.
        ASSERT_FALSE(progress.empty());
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_GT(progress[i].maximum, 0u) << i;
            EXPECT_LE(progress[i].current, progress[i].maximum) << i;
        }
    }

    std::vector<Sim::Dive> expected;
    std::unique_ptr<Scripted> scripted;
};

// "123456789" is the standard check string, and 0xF4 its CRC-8 with polynomial 0x07, initial value
// 0 and no reflection.
TEST(HalcyonSymbiosCrc, IsCrc8WithPolynomial7)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(halcyon_symbios_crc(check, sizeof(check)), 0xF4);
    // One byte 0x06: 0x06 shifted through the polynomial eight times.
    const uint8_t one[] = {0x06};
    // Traced: 0x0C, 0x18, 0x30, 0x60, 0xC0, then 0x87 and 0x09 after XOR with 0x07 each time the
    // top bit falls out, and finally 0x12.
    EXPECT_EQ(halcyon_symbios_crc(one, 1), 0x12);
}

TEST_F(HalcyonSymbiosTest, OpenSetsTheTimeoutAndSendsNothing)
{
    start();
    // Opening only sets the 3000 ms stream timeout; the status command 0x01 is first written by
    // qv_device_foreach, as written[0] in the next test shows.
    EXPECT_EQ(qvsim_memstream_timeout(stream), 3000);
    EXPECT_TRUE(tap->written.empty());
    EXPECT_EQ(halcyon_symbios_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);
}

TEST_F(HalcyonSymbiosTest, DownloadsEveryDiveNewestFirst)
{
    start();
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_dives(download, {2, 1, 0});
    // Dive numbers are requested newest first: 23, 22, 21 for expected indexes 2, 1, 0.
    EXPECT_EQ(sim->requested(), (std::vector<unsigned int>{23, 22, 21}));

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 1u);
    EXPECT_EQ(devinfo[0].serial, 20417u);
    EXPECT_EQ(devinfo[0].firmware, 0x010402u);
    EXPECT_EQ(last_vendor().size(), 24u);

    // The status, the logbook request and its stream, each dive's request
    // and stream; every block is acknowledged with 0x06 alone, the dive
    // request carries the number and its CRC.
    ASSERT_GE(tap->written.size(), 5u);
    // Commands in order: 0x01 status, 0x04 logbook size, 0x08 logbook stream, a bare 0x06
    // acknowledging its block, then 0x05 with dive 23 low byte first and the CRC of those two
    // bytes.
    EXPECT_EQ(tap->written[0], Bytes{0x01});
    EXPECT_EQ(tap->written[1], Bytes{0x04});
    EXPECT_EQ(tap->written[2], Bytes{0x08});
    EXPECT_EQ(tap->written[3], Bytes{0x06});
    const uint8_t number[] = {23, 0};
    EXPECT_EQ(tap->written[4], (Bytes{0x05, 23, 0, halcyon_symbios_crc(number, 2)}));
    EXPECT_EQ(sim->block_naks(), 0u);

    expect_progress_sound();
    // Before the logbook is read the total is unknown and reported as 0xFFFFFFFF; afterwards it is
    // 1000 per dive plus 1000 for the logbook, 4000 for three dives.
    EXPECT_EQ(progress.front().maximum, 0xFFFFFFFFu);
    EXPECT_EQ(progress.back().current, 4000u);
    EXPECT_EQ(progress.back().maximum, 4000u);
    // Current may only grow while the maximum stays the same; the switch from 0xFFFFFFFF to 4000
    // is allowed to restart it.
    for (size_t i = 1; i < progress.size(); ++i) {
        if (progress[i].maximum == progress[i - 1].maximum) {
            EXPECT_GE(progress[i].current, progress[i - 1].current) << i;
        }
    }
}

TEST_F(HalcyonSymbiosTest, FingerprintEndsTheScanOfTheLogbook)
{
    struct Case {
        size_t stored; // index of the dive whose fingerprint is set; 3: none matching
        std::vector<size_t> downloaded;
    };
    // The scan runs newest first and stops at the dive whose fingerprint is stored, so only newer
    // dives come back: stored 1 gives {2} and a maximum of (1 + 1) * 1000 = 2000; stored 3 uses
    // bytes matching no dive and all three arrive.
    for (const Case &c : {Case{2, {}}, Case{1, {2}}, Case{0, {2, 1}}, Case{3, {2, 1, 0}}}) {
        SCOPED_TRACE(c.stored);
        start();
        const Bytes fingerprint = c.stored < 3 ? Bytes(expected[c.stored].fingerprint.begin(),
                                                       expected[c.stored].fingerprint.end())
                                               : Bytes{1, 2, 3, 4};
        ASSERT_EQ(qv_device_set_fingerprint(device, fingerprint.data(), 4), QV_STATUS_SUCCESS);
        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        expect_dives(download, c.downloaded);
        expect_progress_sound();
        EXPECT_EQ(progress.back().current, progress.back().maximum);
        EXPECT_EQ(progress.back().maximum, (c.downloaded.size() + 1) * 1000u);
        // Each pass reopens through start(), so device and stream are closed and nulled here, and
        // progress is cleared because the fixture keeps appending to it.
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        progress.clear();
    }
}

TEST_F(HalcyonSymbiosTest, FingerprintSizesAndClearing)
{
    start();
    const unsigned char three[3] = {1, 2, 3};
    // Only 4-byte fingerprints are accepted; a null pointer with size 0 clears the stored one.
    EXPECT_EQ(qv_device_set_fingerprint(device, three, sizeof(three)), QV_STATUS_INVALIDARGS);
    const unsigned char zero[4] = {};
    EXPECT_EQ(qv_device_set_fingerprint(device, zero, sizeof(zero)), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);

    // Cleared: every dive is new, also one whose fingerprint bytes are zero.
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 3u);
}

// A dive whose fingerprint bytes are zero is only matched once zero bytes are stored explicitly;
// with nothing stored the scan does not stop at it.
TEST_F(HalcyonSymbiosTest, DiveWithZeroFingerprintIsNotTakenForAStoredOne)
{
    std::vector<Sim::Dive> dives = sy::builtin_logbook();
    dives[1].fingerprint = {0, 0, 0, 0};
    start(dives);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_dives(download, {2, 1, 0});

    // A stored fingerprint of zero bytes does match it.
    const unsigned char zero[4] = {};
    ASSERT_EQ(qv_device_set_fingerprint(device, zero, sizeof(zero)), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    // The scan stops at dive index 1, leaving only the newer dive index 2.
    expect_dives(again, {2});
}

TEST_F(HalcyonSymbiosTest, CallbackStopsTheDownload)
{
    start();
    Download download;
    // collect stops after one dive; the simulator then saw a request for dive 23 only, so no
    // further 0x05 command was sent.
    download.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_dives(download, {2});
    EXPECT_EQ(sim->requested(), (std::vector<unsigned int>{23}));
}

TEST_F(HalcyonSymbiosTest, BytesBeforeTheFirstWholeEntryAreIgnored)
{
    std::vector<Sim::Dive> dives = sy::builtin_logbook();
    dives.resize(1);
    start(dives);
    // With one dive and 8 bytes of padding the logbook is 40 bytes; the leading bytes are skipped
    // and only dive 21 is requested.
    sim->set_logbook_padding(8); // a 40-byte logbook
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_dives(download, {0});
    EXPECT_EQ(sim->requested(), (std::vector<unsigned int>{21}));
}

TEST_F(HalcyonSymbiosTest, EmptyLogbookEndsWithoutDives)
{
    start({});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    expect_progress_sound();
    // Even with no dives the logbook's own 1000 units complete the progress.
    EXPECT_EQ(progress.back().current, 1000u);
    EXPECT_EQ(progress.back().maximum, 1000u);
}

TEST_F(HalcyonSymbiosTest, LogbookNotAvailableIsAWarning)
{
    start();
    sim->withhold_logbook();
    Download download;
    // A withheld logbook ends the download with success, logging a warning instead of an error.
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Logbook not available!"));
    EXPECT_EQ(progress.back().current, 1000u);
    EXPECT_EQ(progress.back().maximum, 1000u);
}

TEST_F(HalcyonSymbiosTest, DiveNotAvailableIsSkipped)
{
    std::vector<Sim::Dive> dives = sy::builtin_logbook();
    dives[1].available = false;
    start(dives);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_dives(download, {2, 0});
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Dive #22 not available!"));
    expect_progress_sound();
    // The skipped dive's share still counts, so progress reaches 4000 as with three dives
    // delivered.
    EXPECT_EQ(progress.back().current, 4000u);
    EXPECT_EQ(progress.back().maximum, 4000u);
}

TEST_F(HalcyonSymbiosTest, DamagedBlocksAreAskedForAgain)
{
    struct Case {
        Sim::Fault fault;
        unsigned int times;
    };
    for (const Case &c : {Case{Sim::Fault::bad_crc, 1}, Case{Sim::Fault::bad_crc, 3}, Case{Sim::Fault::nak, 2}}) {
        start();
        // 64-byte blocks split each dive into several blocks so a later one can be damaged.
        sim->set_block_size(64);
        sim->inject({c.fault, 0x09, 1, 2, c.times});
        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        expect_dives(download, {2, 1, 0});
        // Each damaged copy draws exactly one NAK and one resend; three bad copies still end in
        // success.
        EXPECT_EQ(sim->block_naks(), c.times);
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
}

TEST_F(HalcyonSymbiosTest, FourDamagedCopiesOfABlockFailTheDownload)
{
    start();
    sim->inject({Sim::Fault::bad_crc, 0x09, 1, 0, 4});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Reached the maximum number of retries."));
    // Three NAKs are the most sent; the fourth damaged copy ends the download with
    // QV_STATUS_PROTOCOL instead of a fourth retry.
    EXPECT_EQ(sim->block_naks(), 3u);
    // The dive downloaded before the fault was handed over.
    expect_dives(download, {2});
}

TEST_F(HalcyonSymbiosTest, LostAcknowledgementFailsOnTheRepeatedBlock)
{
    start();
    sim->set_block_size(50);
    sim->inject({Sim::Fault::lost_ack, 0x09, 1, 1, 1});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    // With the host's acknowledgement lost, the device sends block 2 again while the host expects
    // block 3; the host treats this as a protocol error rather than skipping the repeat.
    EXPECT_TRUE(logged_message("Unexpected block sequence number (0002 0003)."));
    expect_dives(download, {2});
}

TEST_F(HalcyonSymbiosTest, SilenceIsATimeoutWithoutRetry)
{
    struct Case {
        uint8_t command;
        unsigned int block;
        size_t dives;
    };
    // Silence on the status answer (0x01), the logbook stream (0x08) or the first dive block
    // (0x09) each end in QV_STATUS_TIMEOUT before any dive is delivered.
    for (const Case &c : {Case{0x01, 0, 0}, Case{0x08, 0, 0}, Case{0x09, 1, 0}}) {
        SCOPED_TRACE(c.command);
        start();
        sim->set_block_size(100);
        sim->inject({Sim::Fault::silence, c.command, 0, c.block, 1});
        const uint64_t before = clock.now();
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_TIMEOUT);
        EXPECT_EQ(download.dives.size(), c.dives);
        EXPECT_EQ(sim->block_naks(), 0u);
        // The virtual clock must have moved at least the 3000 ms timeout set at open, and no NAK
        // is sent for a missing answer.
        EXPECT_GE(clock.now() - before, 3000u);
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
}

TEST_F(HalcyonSymbiosTest, BadRequestAnswerIsNotRetried)
{
    start();
    // A bad CRC on the answer to a 0x05 request fails that dive at once: no NAK, no retry, and
    // only the dive before it is delivered.
    sim->inject({Sim::Fault::bad_crc, 0x05, 1, 0, 1});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Failed to download the dive."));
    expect_dives(download, {2});
    EXPECT_EQ(sim->block_naks(), 0u);
}

TEST_F(HalcyonSymbiosTest, SequenceNumbersWrapAfter7FFF)
{
    // One data byte per block: 32770 blocks numbered 1 ... 0x7FFF, 0, 1, 2.
    Sim::Dive dive;
    dive.number = 5;
    dive.fingerprint = {9, 9, 9, 9};
    // 32767 blocks numbered 1 to 0x7FFF plus 0, 1 and 2 give the 32770 bytes; the i * 7 pattern
    // varies the bytes so a dropped or repeated block changes the data compared.
    for (size_t i = 0; dive.data.size() < 32770; ++i)
        dive.data.push_back(static_cast<uint8_t>(i * 7));
    start({dive});
    sim->set_block_size(1);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_dives(download, {0});
}

TEST_F(HalcyonSymbiosTest, EmptyDiveIsCompleteAtOnce)
{
    Sim::Dive dive;
    dive.number = 1;
    dive.fingerprint = {1, 0, 0, 0};
    start({dive});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_TRUE(download.dives[0].empty());
    expect_progress_sound();
    // One dive plus the logbook gives (1 + 1) * 1000 = 2000 even though the dive carries no bytes.
    EXPECT_EQ(progress.back().current, 2000u);
}

// Packets the simulator would never send: each one fails the status read
// or the logbook stream with its message.
TEST_F(HalcyonSymbiosTest, MalformedPacketsAreProtocolErrors)
{
    struct Case {
        const char *name;
        std::deque<std::vector<Bytes>> script;
        std::string message;
    };
    // A logbook size answer of 8, low byte first, used by the stream cases below.
    const Bytes logbook_size = ack(0x04, {8, 0, 0, 0});
    Bytes bad_crc = status_answer();
    const uint8_t good = bad_crc.back();
    // Flipping bit 0 of the CRC byte; the expected message prints the received byte first and the
    // computed one second.
    bad_crc.back() ^= 1;
    char crc_message[64];
    std::snprintf(crc_message, sizeof(crc_message), "Unexpected packet checksum (%02x %02x).", bad_crc.back(), good);
    const std::vector<Case> cases = {
        {"short", {{{0x81, 0x06}}}, "Unexpected packet length (2)."},
        {"crc", {{bad_crc}}, crc_message},
        {"command", {{ack(0x02, Bytes(20, 0))}}, "Unexpected command byte (82)."},
        {"acknak", {{Sim::packet(0x01, 0x07, Bytes(20, 0))}}, "Unexpected ACK/NAK byte (07)."},
        {"nak length", {{Sim::packet(0x01, 0x15, {5, 5})}}, "Unexpected NAK packet length (5)."},
        {"status short", {{ack(0x01, Bytes(19, 0))}}, "Unexpected packet length (19)."},
        {"status long", {{ack(0x01, Bytes(37, 0))}}, "Unexpected packet length (40)."},
        {"size", {{status_answer()}, {ack(0x04, {8, 0, 0})}}, "Unexpected packet length (3)."},
        {"too much", {{status_answer()}, {logbook_size}, {block(0x08, 0x0001, Bytes(9, 1))}},
         "Unexpected data length (9 8)."},
        {"too little", {{status_answer()}, {logbook_size}, {block(0x08, 0x8001, Bytes(7, 1))}},
         "Unexpected data length (7 8)."},
        {"sequence", {{status_answer()}, {logbook_size}, {block(0x08, 0x0002, Bytes(4, 1))}},
         "Unexpected block sequence number (0002 0001)."},
        {"block length", {{status_answer()}, {logbook_size}, {ack(0x08, {1})}}, "Unexpected block length (1)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // logged_message searches everything captured, so messages of earlier cases are cleared
        // before each one.
        logged.clear();
        open_scripted(c.script);
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
        EXPECT_TRUE(logged_message(c.message)) << c.message;
        EXPECT_TRUE(download.dives.empty());
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
}

// The 0x06 alone is covered by the CRC, giving the three-byte packet 0x87 0x06 0x12.
TEST_F(HalcyonSymbiosTest, EmptyAckCarriesOnlyItsCrc)
{
    // 0x87 0x06 CRC: the clock's empty answer; the CRC covers the 0x06 alone.
    const uint8_t six[] = {0x06};
    open_scripted({{{0x87, 0x06, halcyon_symbios_crc(six, 1)}}});
    qv_datetime_t datetime = {2024, 6, 15, 10, 20, 30, QV_TIMEZONE_NONE};
    EXPECT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_SUCCESS);
}

TEST_F(HalcyonSymbiosTest, TimesyncSendsTheSixFieldsWithTheirCrc)
{
    start();
    qv_datetime_t datetime = {2024, 6, 15, 10, 20, 30, 3600};
    ASSERT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_SUCCESS);
    ASSERT_EQ(sim->clocks().size(), 1u);
    // The year is sent as year - 2000 (2024 becomes 24); the 3600 s timezone is not sent.
    EXPECT_EQ(sim->clocks()[0], (std::array<uint8_t, 6>{24, 6, 15, 10, 20, 30}));
    const uint8_t fields[] = {24, 6, 15, 10, 20, 30};
    EXPECT_EQ(tap->written.back(), (Bytes{0x07, 24, 6, 15, 10, 20, 30, halcyon_symbios_crc(fields, 6)}));

    // A year the device cannot hold is refused before anything is sent.
    for (int year : {1999, 2256}) {
        const size_t writes = tap->written.size();
        qv_datetime_t bad = {year, 1, 1, 0, 0, 0, QV_TIMEZONE_NONE};
        EXPECT_EQ(qv_device_timesync(device, &bad), QV_STATUS_INVALIDARGS) << year;
        EXPECT_EQ(tap->written.size(), writes);
    }

    // A refused clock (NAK) fails.
    sim->inject({Sim::Fault::nak, 0x07, 1, 0, 1, 3});
    // A NAK answer to command 0x07 turns into QV_STATUS_PROTOCOL.
    EXPECT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Failed to set the time."));
}

TEST_F(HalcyonSymbiosTest, CancelStopsBeforeTheNextCommand)
{
    start();
    int dives = 0;
    // Cancel turns true once the callback has counted a dive, so the download returns
    // QV_STATUS_CANCELLED with exactly one dive handed over.
    cancel = [&] { return dives > 0; };
    EXPECT_EQ(qv_device_foreach(
                  device,
                  [](const unsigned char *, unsigned int, const unsigned char *, unsigned int, void *userdata) {
                      ++*static_cast<int *>(userdata);
                      return 1;
                  },
                  &dives),
              QV_STATUS_CANCELLED);
    EXPECT_EQ(dives, 1);
}

} // namespace
