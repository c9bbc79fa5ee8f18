// The fixture of the tests of stream layers that wrap another stream
// (packet, HDLC): a context whose log lines are kept, a recording device
// behind a memory stream as the base, and the layer under test on top of
// it, which the fixture's derived class opens and names.
#ifndef QV_TEST_SUPPORT_LAYERED_STREAM_H
#define QV_TEST_SUPPORT_LAYERED_STREAM_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/iostream.h>

#include "log_capture.h"
#include "sim/core/memstream.h"
#include "sim/core/sim.h"
#include "stream_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace qvtest {

// count bytes counting up from first.
inline Bytes sequence(uint8_t first, size_t count)
{
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class LayeredStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qv_context_new(&context), QV_STATUS_SUCCESS);
        ASSERT_EQ(qv_context_set_logfunc(context, capture_log, &logged), QV_STATUS_SUCCESS);
    }

    // Closes the layer, then the base, then frees the context.
    void TearDown() override
    {
        EXPECT_EQ(qv_iostream_close(layer()), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_iostream_close(base), QV_STATUS_SUCCESS);
        qv_context_free(context);
    }

    // The stream under test (nullptr before it is open or after it is closed).
    virtual qv_iostream_t *layer() const = 0;
    // Opens the layer over base with its two buffer sizes (receive, send).
    virtual qv_status_t open_layer(size_t first_size, size_t second_size) = 0;

    // The layer over a memory stream of the given kind to the device, which
    // has a 1 s time-out.
    void open(qv_transport_t transport, size_t first_size, size_t second_size)
    {
        ASSERT_EQ(qvsim_memstream_open(&base, context, device, clock, transport), QV_STATUS_SUCCESS);
        ASSERT_EQ(qv_iostream_set_timeout(base, 1000), QV_STATUS_SUCCESS);
        ASSERT_EQ(open_layer(first_size, second_size), QV_STATUS_SUCCESS);
        ASSERT_NE(layer(), nullptr);
    }

    // The layer over a base stream that records every call instead of a
    // memory stream (see RecordingStream); the recording base is returned.
    RecordingStream *open_recording(qv_transport_t transport, size_t first_size, size_t second_size)
    {
        auto *recorder = qv_iostream_allocate<RecordingStream>(context, &recording_stream_vtable, transport);
        EXPECT_NE(recorder, nullptr);
        base = recorder;
        EXPECT_EQ(open_layer(first_size, second_size), QV_STATUS_SUCCESS);
        return recorder;
    }

    // The device sends bytes to the host.
    void send(const Bytes &bytes) { qvsim_memstream_link(base)->send(bytes.data(), bytes.size()); }

    // Reads up to size bytes from the layer into *out; fails the test when
    // the layer reports more than size bytes or writes beyond them.
    qv_status_t read(size_t size, Bytes *out)
    {
        Bytes buffer(size + 4, 0xEE); // room to catch an overrun
        size_t actual = 12345;
        qv_status_t status = qv_iostream_read(layer(), buffer.data(), size, &actual);
        EXPECT_LE(actual, size);
        for (size_t i = size; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xEE) << "written beyond the request at " << i;
        buffer.resize(std::min(actual, size));
        *out = buffer;
        return status;
    }

    qv_context_t *context = nullptr;
    std::vector<Logged> logged;
    RecordingDevice device;
    qvsim::Clock clock;
    qv_iostream_t *base = nullptr;
};

} // namespace qvtest

#endif
