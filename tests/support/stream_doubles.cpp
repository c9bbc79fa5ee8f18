#include "stream_doubles.h"

#include <algorithm>
#include <cstring>

namespace qvtest {

void RecordingDevice::on_receive(qvsim::Link &, const uint8_t *data, size_t size)
{
    writes.emplace_back(data, data + size);
}

qv_status_t RecordingDevice::on_ioctl(qvsim::Link &, unsigned int request, void *data, size_t size)
{
    requests.push_back(request);
    if (size != 0)
        std::memset(data, 0xA5, size);
    return QV_STATUS_SUCCESS;
}

Bytes RecordingDevice::wire() const
{
    Bytes all;
    for (const auto &w : writes)
        all.insert(all.end(), w.begin(), w.end());
    return all;
}

namespace {

qv_status_t record(qv_iostream_t *s, const std::string &call)
{
    RecordingStream *f = recording(s);
    f->calls.push_back(call);
    return !f->fail_call.empty() && call == f->fail_call ? f->fail_result : f->result;
}

} // namespace

const qv_iostream_vtable_t recording_stream_vtable = {
    sizeof(RecordingStream),
    [](qv_iostream_t *s, int v) { return record(s, "timeout " + std::to_string(v)); },
    [](qv_iostream_t *s, unsigned int v) { return record(s, "break " + std::to_string(v)); },
    [](qv_iostream_t *s, unsigned int v) { return record(s, "dtr " + std::to_string(v)); },
    [](qv_iostream_t *s, unsigned int v) { return record(s, "rts " + std::to_string(v)); },
    [](qv_iostream_t *s, unsigned int *v) {
        *v = recording(s)->lines;
        return record(s, "lines");
    },
    [](qv_iostream_t *s, size_t *v) {
        *v = 7;
        return record(s, "available");
    },
    [](qv_iostream_t *s, unsigned int b, unsigned int d, qv_parity_t p, qv_stopbits_t st, qv_flowcontrol_t f) {
        return record(s, "configure " + std::to_string(b) + " " + std::to_string(d) + " " + std::to_string(p) + " " +
                             std::to_string(st) + " " + std::to_string(f));
    },
    [](qv_iostream_t *s, int v) { return record(s, "poll " + std::to_string(v)); },
    nullptr, // read
    [](qv_iostream_t *s, const void *, size_t size, size_t *actual) {
        RecordingStream *f = recording(s);
        f->writes.push_back(size);
        size_t n = std::min(size, f->write_limit);
        f->write_limit -= n;
        *actual = n;
        return n == size ? QV_STATUS_SUCCESS : QV_STATUS_TIMEOUT;
    },
    [](qv_iostream_t *s, unsigned int request, void *data, size_t size) {
        if (size != 0)
            static_cast<unsigned char *>(data)[0] = 0x42;
        return record(s, "ioctl " + std::to_string(request) + " " + std::to_string(size));
    },
    [](qv_iostream_t *s) { return record(s, "flush"); },
    [](qv_iostream_t *s, qv_direction_t d) { return record(s, "purge " + std::to_string(d)); },
    [](qv_iostream_t *s, unsigned int v) { return record(s, "sleep " + std::to_string(v)); },
    [](qv_iostream_t *s) {
        ++recording(s)->closed;
        return QV_STATUS_SUCCESS;
    },
};

} // namespace qvtest
