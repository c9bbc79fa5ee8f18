// Test doubles for stream layers that wrap another stream (packet, HDLC):
// a simulated device that records what the host wrote, and a base stream
// that records every call as text, for what a memory stream cannot show
// (flush, write failures, the close of the base).
#ifndef QV_TEST_SUPPORT_STREAM_DOUBLES_H
#define QV_TEST_SUPPORT_STREAM_DOUBLES_H

#include <libquivelmarine/iostream.h>

#include "io/iostream-private.h"
#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// The device end: records every write the host made and every request it
// passed down (filling the request's data with 0xA5); answers nothing by
// itself (tests send through the link).
class RecordingDevice : public qvsim::Device {
public:
    void on_receive(qvsim::Link &, const uint8_t *data, size_t size) override;
    qv_status_t on_ioctl(qvsim::Link &, unsigned int request, void *data, size_t size) override;
    void on_close(qvsim::Link &) override { ++closed; }

    // Everything written, in one piece.
    Bytes wire() const;

    std::vector<Bytes> writes; // one entry per write (on BLE: per packet)
    std::vector<unsigned int> requests;
    int closed = 0;
};

// A base stream whose operations record "name args" in calls and answer
// result, except a call recorded exactly as fail_call, which answers
// fail_result (to make one step of a sequence fail). get_lines reports
// lines, get_available 7, ioctl puts 0x42 into the first data byte; a write
// accepts at most write_limit bytes in all (then QV_STATUS_TIMEOUT with the
// part accepted). read is absent.
struct RecordingStream : qv_iostream_t {
    std::vector<std::string> calls;
    qv_status_t result = QV_STATUS_SUCCESS;
    std::string fail_call;                 // e.g. "dtr 1"; empty: none fails
    qv_status_t fail_result = QV_STATUS_IO;
    unsigned int lines = QV_LINE_CTS | QV_LINE_DSR;
    size_t write_limit = SIZE_MAX; // bytes accepted before a write times out
    std::vector<size_t> writes;    // size of every write request
    int closed = 0;
};

extern const qv_iostream_vtable_t recording_stream_vtable;

inline RecordingStream *recording(qv_iostream_t *stream)
{
    return static_cast<RecordingStream *>(stream);
}

} // namespace qvtest

#endif
