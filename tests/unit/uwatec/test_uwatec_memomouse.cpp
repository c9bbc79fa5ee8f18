/*
 * Tests the Memomouse download backend by opening it on an in-memory stream wired to a simulated
 * box. The box is either the RecordingMemomouse simulator, which answers the host and keeps every
 * byte the host writes, or a ScriptedBox that plays fixed packets. The fixture's event handler
 * gathers waiting, progress, devinfo and clock events for the checks. The tests fall into three
 * groups: whole downloads with injected faults, single reads through
 * uwatec_memomouse_read_packet_outer, and payload cutting through uwatec_memomouse_extract_dives.
 * Each open first closes any earlier device and stream, and a test that uses a stack-local box
 * closes before that box is destroyed.
 */
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/uwatec/uwatec_memomouse.h"
#include "core/device-private.h"

// The simulator's header shares its name with the backend's, which comes
// first on the include path.
#include "sim/core/sim.h"
#include "sim/uwatec/uwatec_aladin_dives.h"
#include "sim/uwatec/uwatec_memomouse.h"
#include "sim/uwatec/uwatec_smart_dives.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Sim = qvsim::UwatecMemomouse;
using Fault = qvsim::UwatecMemomouse::Fault;
namespace aladin = qvsim::aladin;

constexpr uint32_t SERIAL = 0x0B0C0D;
constexpr unsigned int MODEL = 0xF4;
// Device time the simulated box starts from; the clock event of a download is checked against it.
const uint32_t CLOCK = qvsim::uwatec::timestamp_of(2024, 3, 12, 18, 0, 1);

constexpr uint8_t ACK = 0x60;
constexpr uint8_t NAK = 0xA8;

// Little-endian four bytes, the form the fingerprints take: 0x01020304 gives {0x04, 0x03, 0x02,
// 0x01}.
Bytes le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// Takes its argument by value, so reverse_bits works on a copy and the caller's bytes stay as they
// were.
Bytes reversed(Bytes bytes)
{
    aladin::reverse_bits(bytes);
    return bytes;
}

// XOR of every byte; an empty vector gives 0.
uint8_t xor_of(const Bytes &bytes)
{
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}

// A packet as it travels: length, data, check, all bit-reversed.
Bytes packet(const Bytes &data, int length = -1)
{
    // The length byte is the data size unless a length is passed, which lets a packet claim a
    // wrong size; either way only the low 8 bits are kept.
    Bytes p = {static_cast<uint8_t>(length < 0 ? data.size() : static_cast<size_t>(length))};
    p.insert(p.end(), data.begin(), data.end());
    // The check covers the length byte as well as the data, and the whole packet is then
    // bit-reversed, check included.
    p.push_back(xor_of(p));
    return reversed(p);
}

// A message: the size, the payload and the XOR of both.
Bytes message(const Bytes &payload)
{
    // The size is 16 bits little-endian, so a message is always three bytes longer than its
    // payload: a 300-byte payload makes 303 bytes.
    Bytes m = {static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
    m.insert(m.end(), payload.begin(), payload.end());
    m.push_back(xor_of(m));
    return m;
}

// Records what the host writes (the Memomouse simulator below it answers).
class RecordingMemomouse : public Sim {
public:
    using Sim::Sim;
    // The bytes are stored before the simulator sees them, so written holds every host byte, ACKs
    // and NAKs included, in wire order.
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        written.insert(written.end(), data, data + size);
        Sim::on_receive(link, data, size);
    }
    Bytes written;
};

// A box that sends scripted packets: the first one shortly after the open,
// each later one when the host answers the one before (ACK or NAK alike),
// and records the host's answers.
class ScriptedBox : public qvsim::Device {
public:
    // The packets are queued in the order given and go out from the front.
    explicit ScriptedBox(std::vector<Bytes> packets) : packets_(packets.begin(), packets.end()) {}
    // The first packet comes after the host's open (which purges the line).
    void on_open(qvsim::Link &link) override
    {
        // The 10 ms delay keeps the first packet from being lost to the purge the host does when
        // it opens the line.
        link.call_after(10, [this](qvsim::Link &l) { next(l); });
    }
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        // Each received byte counts as one answer and releases the next packet, even when several
        // arrive in one write.
        for (size_t i = 0; i < size; i++) {
            answers.push_back(data[i]);
            next(link);
        }
    }
    Bytes answers;

private:
    void next(qvsim::Link &link)
    {
        // With nothing left to send the box stays silent, and the host's next read times out.
        if (packets_.empty())
            return;
        link.send(packets_.front());
        packets_.pop_front();
    }
    std::deque<Bytes> packets_;
};

// The context logs from warning level up; the fault tests look for their messages with
// logged_message.
class UwatecMemomouseDevice : public qvtest::LoggedContextTest {
protected:
    UwatecMemomouseDevice() : LoggedContextTest(QV_LOGLEVEL_WARNING) {}

    void TearDown() override
    {
        // The device and stream are closed before the base class tears down the context they were
        // opened with.
        close();
        LoggedContextTest::TearDown();
    }

    void close()
    {
        // The device is closed before the stream it reads from.
        if (device != nullptr)
            qv_device_close(device);
        device = nullptr;
        if (stream != nullptr)
            qv_iostream_close(stream);
        stream = nullptr;
    }

    // Connects a new memstream to target on the fixture clock, then opens the Memomouse family
    // with model 0. Events are subscribed only when a device was created. The return is the family
    // open's status; a failing memstream open only fails an expectation.
    qv_status_t open(qvsim::Device &target)
    {
        close();
        EXPECT_EQ(qvsim_memstream_open(&stream, context, target, clock), QV_STATUS_SUCCESS);
        const qv_status_t status =
            qv_device_open_family(&device, context, QV_FAMILY_UWATEC_MEMOMOUSE, 0, stream);
        if (device != nullptr)
            qv_device_set_events(device, QV_EVENT_WAITING | QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_CLOCK,
                                 on_event, this);
        return status;
    }

    qv_status_t open() { return open(*sim); }

    // Each event payload is copied into its list so a test can inspect it after the download
    // returns.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<UwatecMemomouseDevice *>(userdata);
        if (type == QV_EVENT_WAITING)
            self->waiting++;
        else if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        else if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
        else if (type == QV_EVENT_CLOCK)
            self->clocks.push_back(*static_cast<const qv_event_clock_t *>(data));
    }

    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    qvsim::Clock clock;
    // The declaration order matters: dives is built first, records is encoded from it, and sim is
    // built from records.
    std::vector<aladin::Dive> dives = aladin::builtin_logbook(MODEL);
    std::vector<Bytes> records = [this] {
        std::vector<Bytes> r;
        for (const auto &dive : dives)
            r.push_back(aladin::encode(dive, SERIAL));
        return r;
    }();
    // Tests may replace sim before open; open() without an argument always uses the current one.
    std::unique_ptr<RecordingMemomouse> sim = std::make_unique<RecordingMemomouse>(records, CLOCK);
    unsigned int waiting = 0;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    std::vector<qv_event_clock_t> clocks;
};

TEST_F(UwatecMemomouseDevice, OpenSetsTheLine)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    // Opening sets 9600 baud, DTR and RTS low and a 1000 ms read timeout.
    EXPECT_EQ(link->settings().baudrate, 9600u);
    EXPECT_FALSE(link->lines().dtr);
    EXPECT_FALSE(link->lines().rts);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);
}

TEST_F(UwatecMemomouseDevice, DownloadDeliversEveryDiveNewestFirst)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qvtest::Download download;
    ASSERT_EQ(qv_device_foreach(device, qvtest::collect, &download), QV_STATUS_SUCCESS);

    // The box stores the dives oldest first, so download[i] is records[2 - i], and each
    // fingerprint is that dive's timestamp as four little-endian bytes.
    ASSERT_EQ(download.dives.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(download.dives[i], records[2 - i]) << i;
        EXPECT_EQ(download.fingerprints[i], le32(dives[2 - i].timestamp)) << i;
    }
    // With no fingerprint set, one download command goes out and carries 0.
    EXPECT_EQ(sim->commands(), std::vector<uint32_t>{0});
    EXPECT_EQ(sim->naks(), 0u);

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, MODEL);
    EXPECT_EQ(devinfo[0].serial, SERIAL);
    ASSERT_EQ(clocks.size(), 1u);
    // The data left the box start_delay (200 ms) after the command, which
    // followed the 500 ms DTR pause, the greeting and the 50 ms pause.
    EXPECT_GE(clocks[0].devtime, CLOCK + 1);
    EXPECT_LE(clocks[0].devtime, CLOCK + 3);

    // Progress: unknown at first, then by the data message's packets.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[0].maximum, 0xFFFFFFFFu);
    // Eight bytes beyond the records: the payload starts with a 5-byte clock block, and the
    // message adds a 2-byte size and a 1-byte check. Progress has one event with an unknown
    // maximum, then one per packet of at most 126 bytes; (total + 125) / 126 is that packet count
    // rounded up.
    size_t total = 5 + 3; // clock block and message overhead
    for (const auto &r : records)
        total += r.size();
    EXPECT_EQ(progress.back().current, total);
    EXPECT_EQ(progress.back().maximum, total);
    EXPECT_EQ(progress.size(), 1 + (total + 125) / 126);

    // The session ends with DTR low.
    EXPECT_FALSE(qvsim_memstream_link(stream)->lines().dtr);
}

TEST_F(UwatecMemomouseDevice, FingerprintGoesToTheBox)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // The fingerprint of the oldest dive goes into the command, and only the two newer dives come
    // back, newest first.
    const Bytes fingerprint = le32(dives[0].timestamp);
    ASSERT_EQ(qv_device_set_fingerprint(device, fingerprint.data(), 4), QV_STATUS_SUCCESS);
    qvtest::Download download;
    ASSERT_EQ(qv_device_foreach(device, qvtest::collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->commands(), std::vector<uint32_t>{dives[0].timestamp});
    ASSERT_EQ(download.dives.size(), 2u);
    EXPECT_EQ(download.dives[0], records[2]);
    EXPECT_EQ(download.dives[1], records[1]);

    const unsigned char data[5] = {};
    // Fingerprints of 5 or 2 bytes are refused; a null pointer with size 0 is accepted.
    EXPECT_EQ(qv_device_set_fingerprint(device, data, 5), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, data, 2), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
}

TEST_F(UwatecMemomouseDevice, DownloadCommandIsBitReversedOnTheWire)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const Bytes fingerprint = {0x04, 0x03, 0x02, 0x01}; // device time 0x01020304
    ASSERT_EQ(qv_device_set_fingerprint(device, fingerprint.data(), 4), QV_STATUS_SUCCESS);
    qvtest::Download download;
    ASSERT_EQ(qv_device_foreach(device, qvtest::collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->commands(), std::vector<uint32_t>{0x01020304});

    // Before reversal: length 7, the 16-bit size 5, a five-byte payload of 0x55 followed by the
    // fingerprint, and the check 0x53, which is the XOR of the eight bytes before it (0x07 ^ 0x05
    // ^ 0x55 ^ 0x04 ^ 0x03 ^ 0x02 ^ 0x01).
    const Bytes command = reversed({0x07, 0x05, 0x00, 0x55, 0x04, 0x03, 0x02, 0x01, 0x53});
    // The greeting's packet is acknowledged, then the command goes out.
    ASSERT_GE(sim->written.size(), 1 + command.size());
    // The greeting packet is acknowledged first, so the command begins at the second byte the host
    // writes.
    EXPECT_EQ(sim->written[0], ACK);
    EXPECT_EQ(Bytes(sim->written.begin() + 1, sim->written.begin() + 1 + static_cast<long>(command.size())),
              command);
}

TEST_F(UwatecMemomouseDevice, RefusedCommandIsSentAgain)
{
    // The first two commands are refused, so the host sends three and the download still delivers
    // all three dives.
    sim->inject({Fault::refuse, 0});
    sim->inject({Fault::refuse, 1});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qvtest::Download download;
    ASSERT_EQ(qv_device_foreach(device, qvtest::collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->commands().size(), 3u);
    EXPECT_EQ(download.dives.size(), 3u);
}

TEST_F(UwatecMemomouseDevice, ProtocolFaultsAndTheirOutcome)
{
    struct Case {
        Fault fault;
        unsigned int occurrence;
        qv_status_t status;
        const char *message; // logged, or nullptr
        unsigned int naks;   // the host's NAKs
    };
    // A bad check on the second packet and an overlong packet are each recovered with one NAK. A
    // wrong answer or a broken message ends the download with a protocol error and no NAK. In
    // every case DTR is low at the end.
    const Case cases[] = {
        {Fault::bad_check, 1, QV_STATUS_SUCCESS, "Unexpected answer checksum.", 1},
        {Fault::overlong, 0, QV_STATUS_SUCCESS, "Unexpected answer start byte(s).", 1},
        {Fault::wrong_answer, 0, QV_STATUS_PROTOCOL, "Unexpected answer start byte(s).", 0},
        {Fault::bad_message, 0, QV_STATUS_PROTOCOL, "Unexpected answer checksum.", 0},
    };
    for (const Case &c : cases) {
        close();
        // The old device and stream are closed before the simulator is replaced, so the next open
        // wires a fresh box.
        sim = std::make_unique<RecordingMemomouse>(records, CLOCK);
        sim->inject({c.fault, c.occurrence});
        logged.clear();
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        qvtest::Download download;
        EXPECT_EQ(qv_device_foreach(device, qvtest::collect, &download), c.status) << int(c.fault);
        EXPECT_TRUE(logged_message(c.message)) << int(c.fault);
        EXPECT_EQ(sim->naks(), c.naks) << int(c.fault);
        EXPECT_EQ(download.dives.size(), c.status == QV_STATUS_SUCCESS ? 3u : 0u) << int(c.fault);
        EXPECT_FALSE(qvsim_memstream_link(stream)->lines().dtr) << int(c.fault);
    }
}

TEST_F(UwatecMemomouseDevice, GreetingIsNudgedWithNak)
{
    // The box no longer greets on DTR, so the host prompts it with a NAK, which is the first byte
    // it writes.
    sim->set_greet_on_dtr(false);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qvtest::Download download;
    ASSERT_EQ(qv_device_foreach(device, qvtest::collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 3u);
    EXPECT_EQ(sim->naks(), 1u);
    EXPECT_EQ(sim->written[0], NAK);
}

TEST_F(UwatecMemomouseDevice, WaitsForTheDiverUntilCancelled)
{
    // With the box silent the host keeps raising waiting events; the cancel callback reads the
    // counter and stops the download at the fifth one.
    sim->inject({Fault::silence, 0});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qv_device_set_cancel(
        device, [](void *userdata) { return *static_cast<unsigned int *>(userdata) >= 5 ? 1 : 0; }, &waiting);
    qvtest::Download download;
    EXPECT_EQ(qv_device_foreach(device, qvtest::collect, &download), QV_STATUS_CANCELLED);
    EXPECT_EQ(waiting, 5u);
    EXPECT_FALSE(qvsim_memstream_link(stream)->lines().dtr);
}

TEST_F(UwatecMemomouseDevice, EmptyLogbookDeliversNothing)
{
    // An empty logbook still sends its clock block, so one clock event is raised even though no
    // dive is delivered.
    sim = std::make_unique<RecordingMemomouse>(std::vector<Bytes>{}, CLOCK);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qvtest::Download download;
    ASSERT_EQ(qv_device_foreach(device, qvtest::collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_EQ(clocks.size(), 1u);
}

TEST_F(UwatecMemomouseDevice, DumpStoresThePayload)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    ASSERT_EQ(clocks.size(), 1u);
    const Bytes got(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer));
    qv_buffer_free(buffer);
    // The dump is the raw payload with no message framing: 0x00, the device time as four
    // little-endian bytes, then every record in the box's order, oldest first.
    Bytes expected = {0x00};
    const Bytes clock_bytes = le32(clocks[0].devtime);
    expected.insert(expected.end(), clock_bytes.begin(), clock_bytes.end());
    for (const auto &r : records)
        expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------
// Packets, on a scripted box

TEST_F(UwatecMemomouseDevice, PacketLengthIsLimitedToWhatIsMissing)
{
    // A message of 300 payload bytes (303 in all): 126 + 126 + 51 bytes. A
    // first packet claiming 127 bytes and a last one a byte too long are
    // rejected; the box then sends them right.
    Bytes payload;
    // Payload bytes are i * 13 truncated to 8 bits, so neighbouring bytes differ.
    for (unsigned int i = 0; i < 300; i++)
        payload.push_back(static_cast<uint8_t>(i * 13));
    const Bytes m = message(payload);
    // 126 + 126 bytes leave 51 of the 303 for the last packet.
    const Bytes first(m.begin(), m.begin() + 126), second(m.begin() + 126, m.begin() + 252),
        last(m.begin() + 252, m.end());
    Bytes too_long = last;
    too_long.push_back(0x00);
    // The script runs: a 127-byte packet (NAK), first and second (ACK), a last packet one byte
    // over the 51 still missing (NAK), then the correct last packet (ACK).
    ScriptedBox box({packet(Bytes(127, 0x01)), packet(first), packet(second), packet(too_long), packet(last)});
    ASSERT_EQ(open(box), QV_STATUS_SUCCESS);

    qv_buffer_t *buffer = qv_buffer_new(0);
    // Progress starts with an unknown maximum; the read sets it to the message size, 303, and
    // raises one event for each accepted packet.
    qv_event_progress_t p = {0, 0xFFFFFFFFu};
    ASSERT_EQ(uwatec_memomouse_read_packet_outer(device, buffer, &p), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)), payload);
    qv_buffer_free(buffer);
    EXPECT_EQ(box.answers, (Bytes{NAK, ACK, ACK, NAK, ACK}));
    EXPECT_EQ(p.current, 303u);
    EXPECT_EQ(p.maximum, 303u);
    EXPECT_EQ(progress.size(), 3u);
    // The stream points at the stack-local box, so it must be closed before the box is destroyed.
    close(); // before the box goes
}

TEST_F(UwatecMemomouseDevice, PacketOf126IsAccepted)
{
    // 123 payload bytes plus 3 of framing fill exactly one 126-byte packet; with a null progress
    // pointer no progress events are raised.
    Bytes payload(123, 0x42);
    ScriptedBox box({packet(message(payload))});
    ASSERT_EQ(open(box), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    EXPECT_EQ(uwatec_memomouse_read_packet_outer(device, buffer, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_buffer_get_size(buffer), 123u);
    EXPECT_EQ(box.answers, Bytes{ACK});
    EXPECT_TRUE(progress.empty());
    qv_buffer_free(buffer);
    close(); // before the box goes
}

TEST_F(UwatecMemomouseDevice, BrokenMessagesAreRefused)
{
    Bytes bad_check = message({1, 2, 3});
    // Inverting every bit of the check makes it wrong while the size and payload stay valid.
    bad_check.back() ^= 0xFF;
    struct Case {
        std::vector<Bytes> packets;
        qv_status_t status;
        const char *message;
    };
    // A single byte cannot hold the size; the 4-byte packet is one byte longer than a message
    // whose size is 0; size 16 with one byte that follows waits for the rest and times out; an
    // empty script times out at once.
    const Case cases[] = {
        {{packet({0x05})}, QV_STATUS_PROTOCOL, "Data packet is too short."},
        {{packet(bad_check)}, QV_STATUS_PROTOCOL, "Unexpected answer checksum."},
        {{packet({0x00, 0x00, 0x00, 0x00})}, QV_STATUS_PROTOCOL, nullptr}, // longer than its message
        {{packet({0x10, 0x00, 0x01})}, QV_STATUS_TIMEOUT, "Failed to receive the answer."}, // the rest never comes
        {{}, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
    };
    for (const Case &c : cases) {
        close();
        logged.clear();
        ScriptedBox box(c.packets);
        ASSERT_EQ(open(box), QV_STATUS_SUCCESS);
        qv_buffer_t *buffer = qv_buffer_new(0);
        EXPECT_EQ(uwatec_memomouse_read_packet_outer(device, buffer, nullptr), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(c.message)) << c.message;
        }
        qv_buffer_free(buffer);
        close();
    }
}

TEST_F(UwatecMemomouseDevice, ReadPacketChecksItsArguments)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    // A null device or a null buffer is refused before anything is read.
    EXPECT_EQ(uwatec_memomouse_read_packet_outer(nullptr, buffer, nullptr), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(uwatec_memomouse_read_packet_outer(device, nullptr, nullptr), QV_STATUS_INVALIDARGS);
    qv_buffer_free(buffer);
}

// ---------------------------------------------------------------------------
// Cutting the payload

class UwatecMemomousePayload : public UwatecMemomouseDevice {
protected:
    // The device is opened here, so every payload test has a device for extract_dives to raise
    // devinfo on.
    void SetUp() override
    {
        UwatecMemomouseDevice::SetUp();
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    }

    qv_status_t extract(const Bytes &payload, qvtest::Download &download)
    {
        return uwatec_memomouse_extract_dives(device, payload.data(), payload.size(), qvtest::collect, &download);
    }

    static Bytes payload_of(const std::vector<Bytes> &dives)
    {
        Bytes p = {0x00, 0x10, 0x20, 0x30, 0x40};
        for (const auto &d : dives)
            p.insert(p.end(), d.begin(), d.end());
        return p;
    }

    // An 18-byte header with the device time and profile length, and the
    // profile.
    static Bytes dive(uint32_t timestamp, size_t length)
    {
        // Byte 0 is 0x01 and byte 3 the model 0x3F; a test below reads these back as serial
        // 0x010000 and model 0x3F. The timestamp is little-endian at 11 to 14, the profile length
        // little-endian at 16 and 17, and profile bytes count up from the timestamp.
        Bytes d(18, 0x00);
        d[0] = 0x01;
        d[3] = 0x3F;
        for (int i = 0; i < 4; i++)
            d[11 + i] = static_cast<uint8_t>(timestamp >> (8 * i));
        d[16] = static_cast<uint8_t>(length);
        d[17] = static_cast<uint8_t>(length >> 8);
        for (size_t i = 0; i < length; i++)
            d.push_back(static_cast<uint8_t>(i + timestamp));
        return d;
    }
};

TEST_F(UwatecMemomousePayload, ShortPayloadsHoldNoDive)
{
    // Each size is under 23, the 5-byte clock block plus one 18-byte header, so no dive fits.
    for (size_t size : {0u, 5u, 22u}) {
        Bytes p = payload_of({dive(1, 0)});
        p.resize(size);
        qvtest::Download download;
        EXPECT_EQ(uwatec_memomouse_extract_dives(device, size ? p.data() : p.data(), size, qvtest::collect,
                                                 &download),
                  QV_STATUS_SUCCESS);
        EXPECT_TRUE(download.dives.empty());
    }
}

TEST_F(UwatecMemomousePayload, OneHeaderOnlyDive)
{
    const Bytes p = payload_of({dive(77, 0)});
    // 5 bytes of clock block plus an 18-byte header and no profile.
    ASSERT_EQ(p.size(), 23u);
    qvtest::Download download;
    ASSERT_EQ(extract(p, download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], dive(77, 0));
    EXPECT_EQ(download.fingerprints[0], le32(77));
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 0x3Fu);
    EXPECT_EQ(devinfo[0].serial, 0x010000u);
}

TEST_F(UwatecMemomousePayload, RepeatedHeaderEndsTheList)
{
    const Bytes first = dive(100, 4);
    // The repeat has the first dive's exact header; when it appears the list ends, so neither it
    // nor the dive after it is delivered.
    Bytes repeat(first.begin(), first.begin() + 18);
    repeat.push_back(0x99);
    const Bytes p = payload_of({first, repeat, dive(300, 2)});
    qvtest::Download download;
    ASSERT_EQ(extract(p, download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], first);
}

TEST_F(UwatecMemomousePayload, ProfilePastThePayloadFailsBeforeAnyDive)
{
    Bytes p = payload_of({dive(100, 4), dive(200, 6), dive(300, 10)});
    // Dropping the final byte makes the last profile run past the payload, and the failure comes
    // before any dive reaches the callback.
    p.pop_back();
    qvtest::Download download;
    EXPECT_EQ(extract(p, download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(UwatecMemomousePayload, NewestFirstAndTheCallbackCanStop)
{
    const std::vector<Bytes> all = {dive(100, 4), dive(200, 0), dive(300, 10)};
    qvtest::Download download;
    ASSERT_EQ(extract(payload_of(all), download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives, (std::vector<Bytes>{all[2], all[1], all[0]}));

    qvtest::Download two;
    // The callback asks to stop after two dives; the extraction still returns success.
    two.stop_after = 2;
    ASSERT_EQ(extract(payload_of(all), two), QV_STATUS_SUCCESS);
    EXPECT_EQ(two.dives.size(), 2u);

    // Trailing bytes too few for another header are ignored.
    Bytes p = payload_of(all);
    // 17 bytes are one short of a header, so they are skipped without an error.
    p.insert(p.end(), 17, 0x00);
    qvtest::Download trailing;
    ASSERT_EQ(extract(p, trailing), QV_STATUS_SUCCESS);
    EXPECT_EQ(trailing.dives.size(), 3u);
}

TEST_F(UwatecMemomousePayload, ArgumentsAreChecked)
{
    const Bytes p = payload_of({dive(1, 0)});
    qvtest::Download download;
    // A null device or a null callback is refused.
    EXPECT_EQ(uwatec_memomouse_extract_dives(nullptr, p.data(), p.size(), qvtest::collect, &download),
              QV_STATUS_INVALIDARGS);
    EXPECT_EQ(uwatec_memomouse_extract_dives(device, p.data(), p.size(), nullptr, &download),
              QV_STATUS_INVALIDARGS);
}

} // namespace
