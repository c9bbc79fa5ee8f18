/*
 * Tests the packet layer over another stream. Reads take whole packets from the wrapped stream
 * into a buffer of the receive size and hand bytes out from it across calls. Writes are cut into
 * chunks of the send size, and other requests pass straight to the wrapped stream. The layered
 * fixture opens the wrapped stream (a memory stream over a simulated device and clock, or a
 * recording stream) and then this layer over it through open_layer; send queues a packet on the
 * device and read pulls through the layer. Closing the layer leaves the wrapped stream open.
 */
#include <libquivelmarine/context.h>
#include <libquivelmarine/iostream.h>

#include "io/iostream-private.h"
#include "io/packet.h"
#include "sim/core/memstream.h"
#include "sim/core/sim.h"
#include "stream_doubles.h"

#include "layered_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using qvtest::Bytes;
using qvtest::sequence;

using qvtest::RecordingDevice;
using qvtest::RecordingStream;
using qvtest::recording;
using qvtest::recording_stream_vtable;

// Tells the layered fixture which stream is under test and how to open it over base.
class PacketTest : public qvtest::LayeredStreamTest {
protected:
    qv_iostream_t *layer() const override { return packet; }
    qv_status_t open_layer(size_t rsize, size_t ssize) override
    {
        // A receive size of 0 makes reads pass straight through, and a send size of 0 writes
        // without splitting, as the later tests show.
        return qv_packet_open(&packet, context, base, rsize, ssize);
    }

    qv_iostream_t *packet = nullptr;
};

TEST_F(PacketTest, OpenRejectsMissingArguments)
{
    // The wrapped stream is opened directly, since these calls must fail before any layer exists.
    ASSERT_EQ(qvsim_memstream_open(&base, context, device, clock, QV_TRANSPORT_BLE), QV_STATUS_SUCCESS);

    EXPECT_EQ(qv_packet_open(nullptr, context, base, 244, 20), QV_STATUS_INVALIDARGS);
    // The output starts non-null, so the test can see that a rejected open writes nullptr into it.
    qv_iostream_t *out = base; // must be cleared
    EXPECT_EQ(qv_packet_open(&out, context, nullptr, 244, 20), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(out, nullptr);
}

TEST_F(PacketTest, OpenTakesTheTransportOfTheWrappedStreamAndExchangesNothing)
{
    open(QV_TRANSPORT_BLE, 244, 20);
    EXPECT_EQ(qv_iostream_get_transport(packet), QV_TRANSPORT_BLE);
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(clock.now(), 0u);

    qv_iostream_t *serial = nullptr;
    // A null context and sizes of 0 are accepted, and the transport still comes from the wrapped
    // stream.
    ASSERT_EQ(qv_packet_open(&serial, nullptr, base, 0, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_get_transport(serial), QV_TRANSPORT_BLE);
    EXPECT_EQ(qv_iostream_close(serial), QV_STATUS_SUCCESS);
}

// Two 12-byte packets are sent. A 3-byte read leaves 9 buffered, and a 10-byte read takes those 9
// plus 1 from the second packet, leaving the 11 that available reports.
TEST_F(PacketTest, PartOfAPacketStaysBufferedForTheNextRead)
{
    open(QV_TRANSPORT_BLE, 244, 20);
    send(sequence(0, 12));
    send(sequence(12, 12));

    Bytes data;
    ASSERT_EQ(read(3, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(0, 3));

    // The other 9 bytes of the first packet, then the start of the second.
    ASSERT_EQ(read(10, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(3, 10));

    size_t available = 0;
    EXPECT_EQ(qv_iostream_get_available(packet, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 11u);
    // Buffered bytes satisfy poll at once, even with a timeout of 0.
    EXPECT_EQ(qv_iostream_poll(packet, 0), QV_STATUS_SUCCESS);

    ASSERT_EQ(read(11, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(13, 11));

    // Nothing buffered any more: the wrapped stream answers (a packet
    // stream cannot tell, it reports 0).
    EXPECT_EQ(qv_iostream_get_available(packet, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 0u);
}

TEST_F(PacketTest, ALargeReadGathersSeveralPacketsAndKeepsTheRest)
{
    // With a receive size of 20, a 30-byte read takes 12 + 12 + 6 bytes from the packets, skipping
    // the empty one, and keeps the last 6.
    open(QV_TRANSPORT_BLE, 20, 20);
    send(sequence(0, 12));
    send({}); // an empty packet is skipped
    send(sequence(12, 12));
    send(sequence(24, 12));

    Bytes data;
    ASSERT_EQ(read(30, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(0, 30));
    ASSERT_EQ(read(6, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(30, 6));
}

TEST_F(PacketTest, ReadingNothingTouchesNothing)
{
    open(QV_TRANSPORT_BLE, 20, 20);
    send(sequence(0, 4));

    // The preset 99 shows that actual is written as 0. The later read shows that the buffered
    // packet was not consumed.
    size_t actual = 99;
    EXPECT_EQ(qv_iostream_read(packet, nullptr, 0, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 0u);

    Bytes data;
    ASSERT_EQ(read(4, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(0, 4));
}

TEST_F(PacketTest, ABufferIsRequiredForData)
{
    open(QV_TRANSPORT_BLE, 20, 20);
    size_t actual = 99;
    // Asking for data without a buffer is rejected, actual is set to 0, and nothing reaches the
    // device.
    EXPECT_EQ(qv_iostream_read(packet, nullptr, 4, &actual), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(qv_iostream_write(packet, nullptr, 4, &actual), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(device.writes.empty());
}

// Only 5 of the 8 bytes arrive. The 5 are delivered with the timeout status, and none are kept
// back.
TEST_F(PacketTest, ATimeoutReportsTheBytesDeliveredSoFar)
{
    open(QV_TRANSPORT_BLE, 20, 20);
    send(sequence(0, 5));

    Bytes data;
    EXPECT_EQ(read(8, &data), QV_STATUS_TIMEOUT);
    EXPECT_EQ(data, sequence(0, 5));

    // Nothing was lost or duplicated: the next packet comes next.
    send(sequence(5, 3));
    ASSERT_EQ(read(3, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(5, 3));
}

TEST_F(PacketTest, AFailedWrappedReadEndsTheRead)
{
    // The memory link drops a packet larger than the receive buffer with an
    // I/O error, as the real transport does.
    open(QV_TRANSPORT_BLE, 8, 20);
    send(sequence(0, 4));
    send(sequence(4, 12));

    Bytes data;
    EXPECT_EQ(read(10, &data), QV_STATUS_IO);
    EXPECT_EQ(data, sequence(0, 4));
}

TEST_F(PacketTest, BytesOfAByteStreamThatTimesOutHalfWayAreDelivered)
{
    // Over a byte stream, a packet-sized read that times out still carries
    // the bytes that did arrive; they are neither lost nor held back.
    open(QV_TRANSPORT_SERIAL, 8, 0);
    send({1, 2, 3});

    Bytes data;
    EXPECT_EQ(read(2, &data), QV_STATUS_TIMEOUT);
    EXPECT_EQ(data, (Bytes{1, 2}));
    ASSERT_EQ(read(1, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, (Bytes{3}));
}

struct SplitCase {
    size_t ssize;
    size_t size;
    std::vector<size_t> packets;
};

// Each case gives a send size, a write size and the chunk sizes expected. For example, 45 bytes at
// 20 give 20, 20 and 5, a send size of 0 gives a single write, and a write of 0 gives no write at
// all.
TEST_F(PacketTest, WritesAreCutIntoPacketsOfTheSendSize)
{
    const SplitCase cases[] = {
        {20, 45, {20, 20, 5}},
        {20, 40, {20, 20}},
        {20, 20, {20}},
        {20, 7, {7}},
        {1, 3, {1, 1, 1}},
        {0, 45, {45}}, // no limit
        {20, 0, {}},
    };

    open(QV_TRANSPORT_BLE, 244, 20);
    for (const auto &c : cases) {
        SCOPED_TRACE("send size " + std::to_string(c.ssize) + ", write " + std::to_string(c.size));
        qv_iostream_t *stream = nullptr;
        // A fresh layer with this case's send size is opened over the same base. The device's
        // writes are cleared afterwards, so only this write is compared.
        ASSERT_EQ(qv_packet_open(&stream, context, base, 244, c.ssize), QV_STATUS_SUCCESS);
        device.writes.clear();

        Bytes payload = sequence(0x30, c.size);
        size_t actual = 99;
        EXPECT_EQ(qv_iostream_write(stream, payload.data(), payload.size(), &actual), QV_STATUS_SUCCESS);
        EXPECT_EQ(actual, c.size);

        std::vector<size_t> sizes;
        Bytes joined;
        for (const auto &p : device.writes) {
            sizes.push_back(p.size());
            joined.insert(joined.end(), p.begin(), p.end());
        }
        EXPECT_EQ(sizes, c.packets);
        EXPECT_EQ(joined, payload);
        EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    }
}

TEST_F(PacketTest, AFailedWrappedWriteStopsAndReportsTheBytesAccepted)
{
    RecordingStream *base_fake = open_recording(QV_TRANSPORT_BLE, 20, 20);
    ASSERT_NE(base_fake, nullptr);
    ASSERT_NE(packet, nullptr);

    // The recording base accepts 25 bytes in all. The second 20-byte chunk is cut to 5 with a
    // timeout, so the layer stops there, reports 20 + 5 = 25 and never sends the third chunk.
    base_fake->write_limit = 25;
    Bytes payload(45, 0x11);
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_write(packet, payload.data(), payload.size(), &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 25u);
    EXPECT_EQ(base_fake->writes, (std::vector<size_t>{20, 20}));
}

TEST_F(PacketTest, AWrappedWriteThatTakesNothingIsAnErrorNotALoop)
{
    RecordingStream *base_fake = open_recording(QV_TRANSPORT_BLE, 20, 20);
    ASSERT_NE(base_fake, nullptr);
    ASSERT_NE(packet, nullptr);

    // Accepts the first packet, then 0 bytes while reporting success.
    static const qv_iostream_vtable_t lazy = [] {
        qv_iostream_vtable_t v = recording_stream_vtable;
        v.write = [](qv_iostream_t *s, const void *, size_t size, size_t *actual) {
            RecordingStream *f = recording(s);
            f->writes.push_back(size);
            *actual = f->writes.size() == 1 ? size : 0;
            return QV_STATUS_SUCCESS;
        };
        return v;
    }();
    base_fake->vtable = &lazy;

    Bytes payload(45, 0x11);
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_write(packet, payload.data(), payload.size(), &actual), QV_STATUS_IO);
    EXPECT_EQ(actual, 20u);
    EXPECT_EQ(base_fake->writes.size(), 2u);
}

// Purging only the output leaves the 9 buffered input bytes for the next read.
TEST_F(PacketTest, PurgeOfTheOutputKeepsTheBufferedInput)
{
    open(QV_TRANSPORT_BLE, 244, 20);
    send(sequence(0, 12));

    Bytes data;
    ASSERT_EQ(read(3, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_purge(packet, QV_DIRECTION_OUTPUT), QV_STATUS_SUCCESS);
    ASSERT_EQ(read(9, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(3, 9));
}

TEST_F(PacketTest, PurgeOfTheInputDropsTheBufferedBytes)
{
    // Each direction gets its own layer and wrapped stream, both closed and nulled at the end of
    // the pass, so the next pass starts clean.
    for (qv_direction_t direction : {QV_DIRECTION_INPUT, QV_DIRECTION_ALL}) {
        SCOPED_TRACE("direction " + std::to_string(direction));
        open(QV_TRANSPORT_BLE, 244, 20);
        send(sequence(0, 12));

        Bytes data;
        ASSERT_EQ(read(3, &data), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_iostream_purge(packet, direction), QV_STATUS_SUCCESS);

        // Neither the rest of the packet nor anything queued below remains.
        EXPECT_EQ(read(1, &data), QV_STATUS_TIMEOUT);
        EXPECT_TRUE(data.empty());
        send(sequence(100, 2));
        ASSERT_EQ(read(2, &data), QV_STATUS_SUCCESS);
        EXPECT_EQ(data, sequence(100, 2));

        EXPECT_EQ(qv_iostream_close(packet), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_iostream_close(base), QV_STATUS_SUCCESS);
        packet = base = nullptr;
    }
}

TEST_F(PacketTest, WithoutAReceiveSizeOnlyWritesAreSplit)
{
    // With a receive size of 0, reads and available go straight to the serial memory stream, while
    // writes are still cut at 20 bytes.
    open(QV_TRANSPORT_SERIAL, 0, 20);
    send(sequence(0, 10));

    // Byte-stream reads of any size go straight through.
    Bytes data;
    ASSERT_EQ(read(4, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(0, 4));
    size_t available = 0;
    EXPECT_EQ(qv_iostream_get_available(packet, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 6u); // the serial memory stream's count
    // Only 6 bytes are left, so asking for 10 times out and delivers those 6.
    EXPECT_EQ(read(10, &data), QV_STATUS_TIMEOUT);
    EXPECT_EQ(data, sequence(4, 6));

    Bytes payload = sequence(0, 45);
    size_t actual = 0;
    ASSERT_EQ(qv_iostream_write(packet, payload.data(), payload.size(), &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 45u);
    ASSERT_EQ(device.writes.size(), 3u);
    EXPECT_EQ(device.writes[0], sequence(0, 20));
    EXPECT_EQ(device.writes[1], sequence(20, 20));
    EXPECT_EQ(device.writes[2], sequence(40, 5));
}

TEST_F(PacketTest, WithoutAReceiveSizeAReadSpansPackets)
{
    // With both sizes 0 over a packet transport, the layer keeps issuing wrapped reads until the
    // 12 bytes are gathered.
    open(QV_TRANSPORT_BLE, 0, 0);
    send(sequence(0, 6));
    send({}); // an empty packet is read again
    send(sequence(6, 6));

    // Each wrapped read asks for the bytes still wanted: 12, then 6.
    Bytes data;
    ASSERT_EQ(read(12, &data), QV_STATUS_SUCCESS);
    EXPECT_EQ(data, sequence(0, 12));
}

// Each request reaches the recording base once, in the order made and with its arguments. The
// values for lines, available and the ioctl data come from the recording stream.
TEST_F(PacketTest, LineControlsAndRequestsPassToTheWrappedStream)
{
    RecordingStream *base_fake = open_recording(QV_TRANSPORT_SERIAL, 16, 8);
    ASSERT_NE(base_fake, nullptr);
    ASSERT_NE(packet, nullptr);

    unsigned int lines = 0;
    size_t available = 0;
    unsigned char request_data[4] = {1, 2, 3, 4};
    EXPECT_EQ(qv_iostream_set_timeout(packet, 1500), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_break(packet, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_dtr(packet, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_rts(packet, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_get_lines(packet, &lines), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_get_available(packet, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_configure(packet, 9600, 8, QV_PARITY_EVEN, QV_STOPBITS_TWO, QV_FLOWCONTROL_NONE),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_poll(packet, 250), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_ioctl(packet, 0x80047300, request_data, 4), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_flush(packet), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_purge(packet, QV_DIRECTION_OUTPUT), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_sleep(packet, 30), QV_STATUS_SUCCESS);

    EXPECT_EQ(lines, QV_LINE_CTS | QV_LINE_DSR);
    EXPECT_EQ(available, 7u);
    EXPECT_EQ(request_data[0], 0x42);
    // Even parity and two stop bits both record as 2, flow control none as 0, and an output purge
    // as 2.
    const std::vector<std::string> expected = {
        "timeout 1500", "break 1", "dtr 1", "rts 0", "lines", "available", "configure 9600 8 2 2 0",
        "poll 250", "ioctl " + std::to_string(0x80047300u) + " 4", "flush", "purge 2", "sleep 30",
    };
    EXPECT_EQ(base_fake->calls, expected);

    // Their failures come back unchanged.
    base_fake->result = QV_STATUS_UNSUPPORTED;
    EXPECT_EQ(qv_iostream_set_dtr(packet, 0), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_iostream_ioctl(packet, 0x80047300, request_data, 4), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_iostream_flush(packet), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_iostream_purge(packet, QV_DIRECTION_INPUT), QV_STATUS_UNSUPPORTED);

    // Closing the packet stream leaves the wrapped stream alone.
    EXPECT_EQ(qv_iostream_close(packet), QV_STATUS_SUCCESS);
    packet = nullptr;
    EXPECT_EQ(base_fake->closed, 0);
}

TEST_F(PacketTest, RequestsReachTheDeviceThroughAMemoryStream)
{
    open(QV_TRANSPORT_BLE, 244, 20);
    unsigned char data[6] = {};
    // The memory stream forwards the request to the simulated device, and the sleep advances the
    // simulated clock by exactly 250 ms.
    const unsigned int request = QV_IOCTL(QV_IOCTL_DIR_READ, QV_IOCTL_TYPE_BLE, 1, 0);
    EXPECT_EQ(qv_iostream_ioctl(packet, request, data, sizeof(data)), QV_STATUS_SUCCESS);
    EXPECT_EQ(device.requests, std::vector<unsigned int>{request});
    EXPECT_EQ(data[5], 0xA5);

    EXPECT_EQ(qv_iostream_sleep(packet, 250), QV_STATUS_SUCCESS);
    EXPECT_EQ(clock.now(), 250u);
}

// Closing the layer must not close the device; the wrapped stream still reads. Only closing the
// wrapped stream itself closes the device.
TEST_F(PacketTest, ClosingLeavesTheWrappedStreamOpenAndUsable)
{
    open(QV_TRANSPORT_BLE, 244, 20);
    EXPECT_EQ(qv_iostream_close(packet), QV_STATUS_SUCCESS);
    packet = nullptr;
    EXPECT_EQ(device.closed, 0);

    send({9, 8});
    unsigned char data[2] = {};
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(base, data, sizeof(data), &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 2u);
    EXPECT_EQ(data[0], 9);

    EXPECT_EQ(qv_iostream_close(base), QV_STATUS_SUCCESS);
    base = nullptr;
    EXPECT_EQ(device.closed, 1);
}

} // namespace
