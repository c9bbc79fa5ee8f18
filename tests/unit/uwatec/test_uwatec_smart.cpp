/*
 * Drives the Uwatec Smart backend against an in-memory device simulator and checks what it
 * downloads, what it sends and how it fails. The UwatecSmartDevice fixture opens the simulator on
 * a memory stream for one transport, then opens the backend on that stream. It records progress,
 * device-info and clock events in vectors, and `commands()` reads back every command byte the
 * simulator received, in order. Parameterised suites run the same download over four transports
 * and a table of injected faults. Free-standing tests call `uwatec_smart_extract_dives` directly
 * on hand-built byte strings to check how it splits data into dives.
 */
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/irda.h>
#include <libquivelmarine/iterator.h>
#include <libquivelmarine/parser.h>

#include "core/device-private.h"
#include "backends/uwatec/uwatec_smart.h"

// The simulator's header shares its name with the backend's, which comes
// first on the include path.
#include "sim/uwatec/uwatec_smart.h"
#include "sim/core/sim.h"
#include "sim/uwatec/uwatec_smart_dives.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using qvtest::Logged;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::UwatecSmart;
using Fault = qvsim::UwatecSmart::Fault;

// Least significant byte first, so 2000 (0x07D0) becomes D0 07 00 00; the tests use this for both
// the length and time fields and for the expected fingerprints.
Bytes le32_bytes(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// A small hand-made dive: marker, length, device time and filler bytes.
Bytes dive(uint32_t timestamp, size_t size)
{
    // Every dive starts with these four marker bytes, then the length and the device time, so the
    // header is 12 bytes. A size below 12 still yields all 12 bytes, because the filler loop does
    // not run.
    Bytes b = {0xA5, 0xA5, 0x5A, 0x5A};
    Bytes length = le32_bytes(static_cast<uint32_t>(size));
    b.insert(b.end(), length.begin(), length.end());
    Bytes time = le32_bytes(timestamp);
    b.insert(b.end(), time.begin(), time.end());
    // Filler bytes continue from offset 12 and depend on the timestamp, so dives of equal size
    // still differ. For example, dive(3000, 25) gets 13 filler bytes.
    for (size_t i = b.size(); i < size; i++)
        b.push_back(static_cast<uint8_t>(i * 7 + timestamp));
    return b;
}

// One dive as the callback received it, copied out of the backend's buffers so it outlives the
// call.
struct Delivered {
    Bytes data;
    Bytes fingerprint;
};

struct Collector {
    std::vector<Delivered> dives;
    // Defaults to no limit; tests set it to 1 to check that a zero return ends the walk.
    size_t stop_after = SIZE_MAX;

    static int callback(const unsigned char *data, unsigned int size, const unsigned char *fingerprint,
                        unsigned int fsize, void *userdata)
    {
        auto *self = static_cast<Collector *>(userdata);
        self->dives.push_back({Bytes(data, data + size), Bytes(fingerprint, fingerprint + fsize)});
        // Returns 1 (go on) while fewer than stop_after dives are held. With stop_after = 1, the
        // first delivery already returns 0.
        return self->dives.size() < self->stop_after ? 1 : 0;
    }
};

class UwatecSmartDevice : public qvtest::LoggedContextTest {
protected:
    // Debug level, so every message the backend logs is captured for logged_message checks.
    UwatecSmartDevice() : LoggedContextTest(QV_LOGLEVEL_DEBUG) {}

    // The device is closed before the base TearDown runs its own checks, so its closing messages
    // are captured too.
    void TearDown() override
    {
        close();
        LoggedContextTest::TearDown();
    }

    // The device was opened on the stream, so it is closed first. Both pointers are reset so that
    // open() and TearDown can call this again safely.
    void close()
    {
        if (device != nullptr)
            qv_device_close(device);
        device = nullptr;
        if (stream != nullptr)
            qv_iostream_close(stream);
        stream = nullptr;
    }

    // Opens the simulator on a memory stream of the transport and the
    // backend on it.
    qv_status_t open(qv_transport_t transport = QV_TRANSPORT_SERIAL)
    {
        // A previous device and stream are dropped first, so one test can reopen on another
        // transport.
        close();
        // Model 0x20 is passed to the family open; events are registered only when an open
        // succeeded, so a failed open leaves the vectors empty.
        EXPECT_EQ(qvsim_memstream_open(&stream, context, *sim, clock, transport), QV_STATUS_SUCCESS);
        qv_status_t status = qv_device_open_family(&device, context, QV_FAMILY_UWATEC_SMART, 0x20, stream);
        if (device != nullptr)
            qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_CLOCK, on_event, this);
        return status;
    }

    // Each event payload is copied by value, so the vectors stay valid after the backend reuses
    // its buffers.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<UwatecSmartDevice *>(userdata);
        if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        else if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
        else if (type == QV_EVENT_CLOCK)
            self->clocks.push_back(*static_cast<const qv_event_clock_t *>(data));
    }

    // Only the command byte of each exchange is kept; tests that check payloads read
    // `sim->commands()` directly.
    std::vector<uint8_t> commands() const
    {
        std::vector<uint8_t> bytes;
        for (const auto &command : sim->commands())
            bytes.push_back(command.command);
        return bytes;
    }

    // Three small dives, oldest first, device times 1000, 2000, 3000.
    std::vector<Bytes> three_dives() const { return {dive(1000, 40), dive(2000, 300), dive(3000, 25)}; }

    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    qvsim::Clock clock;
    // Declared after `clock` and built from a default Identity and the three dives; tests may
    // replace it, but only after close(), because the memory stream is opened on `*sim`.
    std::unique_ptr<Sim> sim = std::make_unique<Sim>(Sim::Identity{}, three_dives());
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    std::vector<qv_event_clock_t> clocks;
};

// ---------------------------------------------------------------------------
// Download over every transport

struct TransportCase {
    const char *name;
    qv_transport_t transport;
    // False only for BLE, which skips the 0x1B/0x1C handshake at open.
    bool handshake;
};

class UwatecSmartTransport : public UwatecSmartDevice, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(UwatecSmartTransport, DownloadsEveryDiveNewestFirst)
{
    const TransportCase &param = GetParam();
    // The same chunk size is set for every transport case, so only the transport differs between
    // them.
    sim->set_serial_chunk(64);
    ASSERT_EQ(open(param.transport), QV_STATUS_SUCCESS);

    Collector collector;
    ASSERT_EQ(qv_device_foreach(device, Collector::callback, &collector), QV_STATUS_SUCCESS);

    const std::vector<Bytes> dives = three_dives();
    ASSERT_EQ(collector.dives.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        // The backend delivers newest first, so delivery i matches dive 2 - i of the oldest-first
        // list.
        EXPECT_EQ(collector.dives[i].data, dives[2 - i]) << i;
        // The fingerprint is the dive's device time, 3000, 2000, then 1000.
        EXPECT_EQ(collector.dives[i].fingerprint, le32_bytes(static_cast<uint32_t>(3000 - 1000 * i))) << i;
    }

    // The handshake (not over Bluetooth), the identification, the size
    // and the data, both with "everything" (time 0).
    std::vector<uint8_t> expected = {0x10, 0x11, 0x13, 0x14, 0x1A, 0xC6, 0xC4};
    if (param.handshake)
        expected.insert(expected.begin(), {0x1B, 0x1C});
    EXPECT_EQ(commands(), expected);
    const auto &sent = sim->commands();
    // With no fingerprint set, both the size request (0xC6) and the data request (0xC4) carry time
    // 0 in their first four bytes.
    EXPECT_EQ(sent[sent.size() - 2].data, Bytes({0, 0, 0, 0, 0x10, 0x27, 0, 0}));
    EXPECT_EQ(sent.back().data, Bytes({0, 0, 0, 0, 0x10, 0x27, 0, 0}));
    if (param.handshake) {
        // The second handshake command, 0x1C, carries these four bytes; only transports that
        // handshake send it.
        EXPECT_EQ(sent[1].data, Bytes({0x10, 0x27, 0, 0}));
    }

    // Identification: the software version is BCD.
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 0x20u);
    EXPECT_EQ(devinfo[0].firmware, 14u);
    EXPECT_EQ(devinfo[0].serial, 20241211u);
    ASSERT_EQ(clocks.size(), 1u);
    // The device time is not compared exactly; it only has to be at or past the simulator's
    // starting clock.
    EXPECT_GE(clocks[0].devtime, Sim::Identity{}.clock);
    EXPECT_GT(clocks[0].systime, 0);

    // Progress: unknown first, then the identification, the size, the
    // data's size answer and the data, ending at the total.
    const uint32_t total = 365 + 19;
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress[0].current, 0u);
    EXPECT_EQ(progress[0].maximum, 0xFFFFFFFFu);
    EXPECT_EQ(progress[1].current, 11u);
    EXPECT_EQ(progress[2].current, 15u);
    EXPECT_EQ(progress[2].maximum, total);
    EXPECT_EQ(progress[3].current, 19u);
    EXPECT_EQ(progress.back().current, total);
    EXPECT_EQ(progress.back().maximum, total);
    // Progress must never go backwards, whatever packet sizes the transport uses.
    for (size_t i = 1; i < progress.size(); i++)
        EXPECT_GE(progress[i].current, progress[i - 1].current);
}

INSTANTIATE_TEST_SUITE_P(Transports, UwatecSmartTransport,
                         ::testing::Values(TransportCase{"serial", QV_TRANSPORT_SERIAL, true},
                                           TransportCase{"irda", QV_TRANSPORT_IRDA, true},
                                           TransportCase{"usbhid", QV_TRANSPORT_USBHID, true},
                                           TransportCase{"ble", QV_TRANSPORT_BLE, false}),
                         [](const ::testing::TestParamInfo<TransportCase> &param) {
                             return std::string(param.param.name);
                         });

// A plain open sends only the handshake, and sets the serial line to 57600 baud, 8N1, no flow
// control, with a 5000 ms timeout.
TEST_F(UwatecSmartDevice, OpenConfiguresTheSerialLine)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    const qvsim::LineSettings settings = link->settings();
    EXPECT_EQ(settings.baudrate, 57600u);
    EXPECT_EQ(settings.databits, 8u);
    EXPECT_EQ(settings.parity, QV_PARITY_NONE);
    EXPECT_EQ(settings.stopbits, QV_STOPBITS_ONE);
    EXPECT_EQ(settings.flowcontrol, QV_FLOWCONTROL_NONE);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 5000);
    EXPECT_EQ(commands(), std::vector<uint8_t>({0x1B, 0x1C}));
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_UWATEC_SMART);
}

TEST_F(UwatecSmartDevice, OtherTransportsAreRefused)
{
    // The transport is rejected before any byte is exchanged, and no device is returned.
    EXPECT_EQ(open(QV_TRANSPORT_BLUETOOTH), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unsupported transport type (16)."));
    EXPECT_TRUE(sim->commands().empty());
}

// ---------------------------------------------------------------------------
// The fingerprint is a device time

TEST_F(UwatecSmartDevice, FingerprintTransfersOnlyNewerDives)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // Time 2000 is the middle dive, so only the dive at 3000 is newer.
    const Bytes fingerprint = le32_bytes(2000);
    ASSERT_EQ(qv_device_set_fingerprint(device, fingerprint.data(), 4), QV_STATUS_SUCCESS);

    Collector collector;
    ASSERT_EQ(qv_device_foreach(device, Collector::callback, &collector), QV_STATUS_SUCCESS);
    ASSERT_EQ(collector.dives.size(), 1u);
    EXPECT_EQ(collector.dives[0].data, three_dives()[2]);
    // The data request now carries 2000 as D0 07 00 00 in place of the zero time.
    EXPECT_EQ(sim->commands().back().data, Bytes({0xD0, 0x07, 0, 0, 0x10, 0x27, 0, 0}));

    // Cleared: everything again.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    collector = {};
    ASSERT_EQ(qv_device_foreach(device, Collector::callback, &collector), QV_STATUS_SUCCESS);
    EXPECT_EQ(collector.dives.size(), 3u);

    // Only four-byte fingerprints are accepted; both three and five bytes are refused.
    const Bytes five = {0xD0, 0x07, 0, 0, 0};
    EXPECT_EQ(qv_device_set_fingerprint(device, five.data(), 3), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, five.data(), 5), QV_STATUS_INVALIDARGS);
}

TEST_F(UwatecSmartDevice, NothingNewerIsAnEmptyDownload)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // The newest dive's time, so the device reports nothing newer.
    const Bytes fingerprint = le32_bytes(3000);
    ASSERT_EQ(qv_device_set_fingerprint(device, fingerprint.data(), 4), QV_STATUS_SUCCESS);

    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_buffer_get_size(buffer), 0u);
    qv_buffer_free(buffer);
    ASSERT_FALSE(progress.empty());
    // With no data to come, the maximum shrinks to the 15 already reached, so the progress bar
    // still ends full.
    EXPECT_EQ(progress.back().current, 15u);
    EXPECT_EQ(progress.back().maximum, 15u);
    // No data request after a size of 0.
    EXPECT_EQ(commands().back(), 0xC6);

    Collector collector;
    ASSERT_EQ(qv_device_foreach(device, Collector::callback, &collector), QV_STATUS_SUCCESS);
    EXPECT_TRUE(collector.dives.empty());
}

TEST_F(UwatecSmartDevice, DumpIsTheTransferredData)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const Bytes fingerprint = le32_bytes(1000);
    ASSERT_EQ(qv_device_set_fingerprint(device, fingerprint.data(), 4), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    // The dump is the raw transfer: dives 2000 and 3000 concatenated, 300 + 25 = 325 bytes, not
    // split into dives.
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)),
              sim->newer_than(1000));
    EXPECT_EQ(qv_buffer_get_size(buffer), 325u);
    qv_buffer_free(buffer);

    // No memory access operations.
    unsigned char byte = 0;
    // The backend has no addressed memory or clock setting, so these three calls report
    // unsupported.
    EXPECT_EQ(qv_device_read(device, 0, &byte, 1), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_device_write(device, 0, &byte, 1), QV_STATUS_UNSUPPORTED);
    qv_datetime_t now = {2024, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(qv_device_timesync(device, &now), QV_STATUS_UNSUPPORTED);
}

TEST_F(UwatecSmartDevice, CallbackStopsTheWalk)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    Collector collector;
    collector.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, Collector::callback, &collector), QV_STATUS_SUCCESS);
    ASSERT_EQ(collector.dives.size(), 1u);
    // The one delivery is the newest dive, confirming the walk runs from the end.
    EXPECT_EQ(collector.dives[0].data, three_dives()[2]);
}

TEST_F(UwatecSmartDevice, CancellationBetweenExchanges)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    int calls = 0;
    qv_device_set_cancel(
        device,
        [](void *userdata) {
            int *n = static_cast<int *>(userdata);
            // Lets three checks pass and cancels on the fourth. The command list shows the cancel
            // came after 0x10, 0x11 and 0x13 and before 0x14, so no dive is delivered.
            return ++*n > 3 ? 1 : 0;
        },
        &calls);
    Collector collector;
    EXPECT_EQ(qv_device_foreach(device, Collector::callback, &collector), QV_STATUS_CANCELLED);
    EXPECT_TRUE(collector.dives.empty());
    EXPECT_EQ(commands(), std::vector<uint8_t>({0x1B, 0x1C, 0x10, 0x11, 0x13}));
}

// ---------------------------------------------------------------------------
// Protocol errors

struct FaultCase {
    const char *name;
    qv_transport_t transport;
    Fault fault;
    // The command the fault is aimed at; the handshake commands 0x1B and 0x1C make open itself
    // fail.
    uint8_t command;
    qv_status_t status;
    qv_loglevel_t level;
    const char *message;
};

class UwatecSmartFault : public UwatecSmartDevice, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UwatecSmartFault, FailsCleanly)
{
    const FaultCase &param = GetParam();
    // The fault is set before open, so it can hit the handshake that open performs.
    sim->inject({param.fault, param.command, 0});
    qv_status_t status = open(param.transport);
    // Handshake faults surface from open, which returns no device; every other fault surfaces from
    // foreach.
    if (param.command == 0x1B || param.command == 0x1C) {
        EXPECT_EQ(status, param.status);
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to handshake with the device."));
    } else {
        ASSERT_EQ(status, QV_STATUS_SUCCESS);
        Collector collector;
        EXPECT_EQ(qv_device_foreach(device, Collector::callback, &collector), param.status);
        // Each fault hits before any dive is complete, so nothing may be delivered.
        EXPECT_TRUE(collector.dives.empty());
    }
    EXPECT_TRUE(logged_message(param.level, param.message)) << param.message;
}

// One row per fault: transport, simulator fault, target command, expected status, and the log
// level and text the backend must emit. The name becomes the test name.
const FaultCase fault_cases[] = {
    {"SerialSilence", QV_TRANSPORT_SERIAL, Fault::silence, 0x10, QV_STATUS_TIMEOUT, QV_LOGLEVEL_ERROR,
     "Failed to receive the echo."},
    {"SerialBadEcho", QV_TRANSPORT_SERIAL, Fault::bad_echo, 0x14, QV_STATUS_PROTOCOL, QV_LOGLEVEL_WARNING,
     "Unexpected echo."},
    {"SerialNak", QV_TRANSPORT_SERIAL, Fault::nak, 0xC6, QV_STATUS_PROTOCOL, QV_LOGLEVEL_WARNING,
     "Unexpected ACK byte (00)."},
    {"SerialChecksum", QV_TRANSPORT_SERIAL, Fault::bad_checksum, 0x1A, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
     "Unexpected answer checksum."},
    {"SerialDataChecksum", QV_TRANSPORT_SERIAL, Fault::bad_checksum, 0xC4, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
     "Unexpected answer checksum."},
    {"SerialWrongCommand", QV_TRANSPORT_SERIAL, Fault::wrong_command, 0x10, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
     "Unexpected header command byte (11)."},
    {"SerialOverlong", QV_TRANSPORT_SERIAL, Fault::overlong, 0x14, QV_STATUS_PROTOCOL, QV_LOGLEVEL_WARNING,
     "Unexpected header size (6)."},
    {"SerialTruncated", QV_TRANSPORT_SERIAL, Fault::truncated, 0x13, QV_STATUS_TIMEOUT, QV_LOGLEVEL_ERROR,
     "Failed to receive the checksum."},
    {"SerialRefusedHandshake", QV_TRANSPORT_SERIAL, Fault::refuse, 0x1C, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
     "Unexpected answer byte(s)."},
    {"SerialSilentHandshake", QV_TRANSPORT_SERIAL, Fault::silence, 0x1B, QV_STATUS_TIMEOUT, QV_LOGLEVEL_ERROR,
     "Failed to send the command."},
    {"SerialWrongSize", QV_TRANSPORT_SERIAL, Fault::wrong_size, 0xC4, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
     "Received an unexpected size."},
    {"SerialDataTruncated", QV_TRANSPORT_SERIAL, Fault::truncated, 0xC4, QV_STATUS_TIMEOUT, QV_LOGLEVEL_ERROR,
     "Failed to receive the answer."},
    {"IrdaSilence", QV_TRANSPORT_IRDA, Fault::silence, 0x1A, QV_STATUS_TIMEOUT, QV_LOGLEVEL_ERROR,
     "Failed to receive the data packet."},
    {"IrdaRefusedHandshake", QV_TRANSPORT_IRDA, Fault::refuse, 0x1B, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
     "Unexpected answer byte(s)."},
    {"IrdaDataTruncated", QV_TRANSPORT_IRDA, Fault::truncated, 0xC4, QV_STATUS_TIMEOUT, QV_LOGLEVEL_ERROR,
     "Failed to receive the data packet."},
    {"UsbhidEmptyPacket", QV_TRANSPORT_USBHID, Fault::empty_packet, 0x10, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
     "Invalid packet length (0)."},
    {"UsbhidOverlong", QV_TRANSPORT_USBHID, Fault::overlong, 0x14, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
     "Insufficient buffer space available."},
    {"BleOverlong", QV_TRANSPORT_BLE, Fault::overlong, 0xC6, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
     "Insufficient buffer space available."},
    {"BleSilence", QV_TRANSPORT_BLE, Fault::silence, 0x10, QV_STATUS_TIMEOUT, QV_LOGLEVEL_ERROR,
     "Failed to receive the packet."},
    {"BleDataTruncated", QV_TRANSPORT_BLE, Fault::truncated, 0xC4, QV_STATUS_TIMEOUT, QV_LOGLEVEL_ERROR,
     "Failed to receive the packet."},
};

INSTANTIATE_TEST_SUITE_P(Faults, UwatecSmartFault, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(UwatecSmartDevice, FailedDataTransferLeavesThePartialBuffer)
{
    // With chunks of 100, the 365 data bytes come as three whole chunks and a short fourth one,
    // which the truncation fault cuts off.
    sim->set_serial_chunk(100);
    sim->inject({Fault::truncated, 0xC4, 0});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    EXPECT_EQ(qv_device_dump(device, buffer), QV_STATUS_TIMEOUT);
    // The size the device announced; three whole packets arrived.
    ASSERT_EQ(qv_buffer_get_size(buffer), 365u);
    const Bytes expected = sim->newer_than(0);
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + 300),
              Bytes(expected.begin(), expected.begin() + 300));
    qv_buffer_free(buffer);
}

TEST_F(UwatecSmartDevice, UsbhidPayloadIsCutToItsLengthByte)
{
    // The data report is shorter than the USB HID frame; the download still succeeds, so the
    // backend takes only as many bytes as the length byte gives.
    sim->inject({Fault::short_report, 0xC4, 0});
    ASSERT_EQ(open(QV_TRANSPORT_USBHID), QV_STATUS_SUCCESS);
    Collector collector;
    ASSERT_EQ(qv_device_foreach(device, Collector::callback, &collector), QV_STATUS_SUCCESS);
    ASSERT_EQ(collector.dives.size(), 3u);
    // The oldest dive, delivered last, is checked whole, so no padding was taken into the data.
    EXPECT_EQ(collector.dives[2].data, three_dives()[0]);
}

TEST_F(UwatecSmartDevice, CommandsTooLargeForTheTransport)
{
    const Bytes big(255, 0x00);
    unsigned char answer[4] = {};

    struct Case {
        qv_transport_t transport;
        size_t size;
        qv_status_t status;
    };
    // Each transport has its own limit: serial and IrDA refuse 255 bytes with a protocol error,
    // USB HID already refuses 31 and BLE refuses 255 as invalid arguments.
    for (const Case &c : {Case{QV_TRANSPORT_SERIAL, 255, QV_STATUS_PROTOCOL},
                          Case{QV_TRANSPORT_IRDA, 255, QV_STATUS_PROTOCOL},
                          Case{QV_TRANSPORT_USBHID, 31, QV_STATUS_INVALIDARGS},
                          Case{QV_TRANSPORT_BLE, 255, QV_STATUS_INVALIDARGS}}) {
        ASSERT_EQ(open(c.transport), QV_STATUS_SUCCESS);
        const size_t before = sim->commands().size();
        // Cleared on each pass, so a message from an earlier transport cannot satisfy the checks.
        logged.clear();
        EXPECT_EQ(uwatec_smart_transfer(device, 0x10, big.data(), c.size, answer, 1), c.status) << c.transport;
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Command too large (" + std::to_string(c.size) + ")."))
            << c.transport;
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to send the command.")) << c.transport;
        // The size is checked before sending, so the simulator's command log must not grow.
        EXPECT_EQ(sim->commands().size(), before) << "nothing was sent";
    }

    // The largest command each transport frames goes out.
    ASSERT_EQ(open(QV_TRANSPORT_USBHID), QV_STATUS_SUCCESS);
    // 30 bytes is the largest USB HID command and goes out whole.
    EXPECT_EQ(uwatec_smart_transfer(device, 0x10, big.data(), 30, answer, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->commands().back().data.size(), 30u);
    // The one-byte answer to 0x10 is 0x20, the model number the download test sees in its device
    // info.
    EXPECT_EQ(answer[0], 0x20);

    EXPECT_EQ(uwatec_smart_transfer(nullptr, 0x10, nullptr, 0, answer, 1), QV_STATUS_INVALIDARGS);
}

// ---------------------------------------------------------------------------
// Cutting the data into dives

TEST(UwatecSmartExtract, NewestFirstAndStops)
{
    Bytes data;
    const std::vector<Bytes> dives = {dive(1, 12), dive(2, 100), dive(3, 20)};
    for (const auto &d : dives)
        data.insert(data.end(), d.begin(), d.end());

    Collector collector;
    // A null device is allowed here; the dives are found from the markers alone.
    EXPECT_EQ(uwatec_smart_extract_dives(nullptr, data.data(), data.size(), Collector::callback, &collector),
              QV_STATUS_SUCCESS);
    ASSERT_EQ(collector.dives.size(), 3u);
    EXPECT_EQ(collector.dives[0].data, dives[2]);
    EXPECT_EQ(collector.dives[1].data, dives[1]);
    EXPECT_EQ(collector.dives[2].data, dives[0]);
    // The oldest dive comes last with its own time, 1, as its fingerprint.
    EXPECT_EQ(collector.dives[2].fingerprint, le32_bytes(1));

    collector = {};
    collector.stop_after = 1;
    EXPECT_EQ(uwatec_smart_extract_dives(nullptr, data.data(), data.size(), Collector::callback, &collector),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(collector.dives.size(), 1u);

    // Nothing to cut.
    collector = {};
    // Four bytes cannot hold a dive, and an empty buffer holds none; both succeed with no
    // deliveries, while a missing callback is an argument error.
    EXPECT_EQ(uwatec_smart_extract_dives(nullptr, data.data(), 4, Collector::callback, &collector),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(uwatec_smart_extract_dives(nullptr, nullptr, 0, Collector::callback, &collector), QV_STATUS_SUCCESS);
    EXPECT_TRUE(collector.dives.empty());
    EXPECT_EQ(uwatec_smart_extract_dives(nullptr, data.data(), data.size(), nullptr, nullptr), QV_STATUS_INVALIDARGS);
}

TEST(UwatecSmartExtract, LengthRunningPastTheNextDiveFails)
{
    std::vector<Bytes> dives = {dive(1, 30), dive(2, 40), dive(3, 20)};
    // The middle dive claims more than lies before the newest.
    Bytes length = le32_bytes(41);
    std::copy(length.begin(), length.end(), dives[1].begin() + 4);
    Bytes data;
    for (const auto &d : dives)
        data.insert(data.end(), d.begin(), d.end());

    Collector collector;
    EXPECT_EQ(uwatec_smart_extract_dives(nullptr, data.data(), data.size(), Collector::callback, &collector),
              QV_STATUS_DATAFORMAT);
    // The walk runs from the end, so the newest dive is delivered before the bad length is found.
    ASSERT_EQ(collector.dives.size(), 1u) << "the newer dive was delivered";
    EXPECT_EQ(collector.dives[0].data, dives[2]);

    // The newest dive runs past the end of the data.
    data = dive(5, 30);
    // The length still says 30, but only 25 bytes remain, so even the newest dive fails.
    data.resize(25);
    collector = {};
    EXPECT_EQ(uwatec_smart_extract_dives(nullptr, data.data(), data.size(), Collector::callback, &collector),
              QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(collector.dives.empty());
}

TEST(UwatecSmartExtract, MarkerWithoutRoomForItsLengthFails)
{
    // The marker in the last bytes: its length field would lie past the
    // end of the data.
    for (size_t tail : {5u, 6u, 8u, 11u}) {
        Bytes data = dive(1, 20);
        data.insert(data.end(), {0xA5, 0xA5, 0x5A, 0x5A});
        // The padding is zeros, so no stray marker can appear in it.
        data.resize(20 + tail, 0x00);
        Collector collector;
        EXPECT_EQ(uwatec_smart_extract_dives(nullptr, data.data(), data.size(), Collector::callback, &collector),
                  QV_STATUS_DATAFORMAT)
            << tail;
        EXPECT_TRUE(collector.dives.empty());
    }

    // A dive shorter than its own length and time fields.
    Bytes data = dive(1, 20);
    // A length of 8 is shorter than the 12 header bytes the dive itself carries.
    Bytes length = le32_bytes(8);
    std::copy(length.begin(), length.end(), data.begin() + 4);
    Collector collector;
    EXPECT_EQ(uwatec_smart_extract_dives(nullptr, data.data(), data.size(), Collector::callback, &collector),
              QV_STATUS_DATAFORMAT);
}

TEST_F(UwatecSmartDevice, ExtractRefusesOtherDevices)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const Bytes data = dive(1, 20);
    Collector collector;
    // A device of this backend passes the family check, and its dive is cut as with a null device.
    EXPECT_EQ(uwatec_smart_extract_dives(device, data.data(), data.size(), Collector::callback, &collector),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(collector.dives.size(), 1u);

    // A device record of another backend.
    struct other_device_t : qv_device_t {};
    // Only the size and family are filled in; the family differs, which is what both calls check.
    static const qv_device_vtable_t other_vtable = {sizeof(other_device_t), QV_FAMILY_SUUNTO_VYPER, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr};
    other_device_t *other = qv_device_allocate<other_device_t>(context, &other_vtable);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(uwatec_smart_extract_dives(other, data.data(), data.size(), Collector::callback, &collector),
              QV_STATUS_INVALIDARGS);
    EXPECT_EQ(uwatec_smart_transfer(other, 0x10, nullptr, 0, nullptr, 0), QV_STATUS_INVALIDARGS);
    // Deallocated directly rather than closed, because this vtable has no close function.
    qv_device_deallocate(other);
}

// ---------------------------------------------------------------------------
// The simulator's logbook through the download and the parser

TEST_F(UwatecSmartDevice, LogbookDownloadsAndParses)
{
    // Each model gets a fresh simulator holding that model's built-in logbook, encoded as the
    // device stores it.
    for (unsigned int model : {0x20u, 0x13u, 0x14u}) {
        std::vector<Bytes> records;
        for (const auto &d : qvsim::uwatec::builtin_logbook(model))
            records.push_back(qvsim::uwatec::encode(d));
        Sim::Identity identity;
        identity.model = static_cast<uint8_t>(model);
        // The old stream holds a reference to the old simulator, so it is closed before the
        // simulator is replaced.
        close();
        sim = std::make_unique<Sim>(identity, records);
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);

        Collector collector;
        ASSERT_EQ(qv_device_foreach(device, Collector::callback, &collector), QV_STATUS_SUCCESS);
        ASSERT_EQ(collector.dives.size(), records.size());
        for (size_t i = 0; i < records.size(); i++) {
            EXPECT_EQ(collector.dives[i].data, records[records.size() - 1 - i]);
            // The parser the download creates for the model.
            qv_parser_t *parser = nullptr;
            // The parser is made from the open device, so it is the one for the model the download
            // identified; each dive must yield a positive dive time.
            ASSERT_EQ(qv_parser_new(&parser, device, collector.dives[i].data.data(),
                                    collector.dives[i].data.size()),
                      QV_STATUS_SUCCESS);
            unsigned int divetime = 0;
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
            EXPECT_GT(divetime, 0u);
            qv_parser_destroy(parser);
        }
    }
}

// ---------------------------------------------------------------------------
// Infrared on this machine

TEST_F(UwatecSmartDevice, InfraredFailsCleanlyWithoutKernelSupport)
{
    const int fd = ::socket(AF_IRDA, SOCK_STREAM, 0);
    // Saved at once, before any other call can change errno.
    const int errcode = errno;
    // A working IrDA socket means the kernel supports it, and the unsupported path cannot be
    // tested here.
    if (fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "this kernel has IrDA sockets";
    }
    ASSERT_EQ(errcode, EAFNOSUPPORT);

    qv_iostream_t *irda = nullptr;
    // Both the stream and the iterator report unsupported and leave their output pointers null.
    EXPECT_EQ(qv_irda_open(&irda, context, 0x12345678, 1), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(irda, nullptr);
    qv_iterator_t *iterator = nullptr;
    EXPECT_EQ(qv_irda_iterator_new(&iterator, context, nullptr), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(iterator, nullptr);
}

} // namespace
