// The Atomic Aquatics Cobalt over USB: vendor control requests, answered
// with bulk data; one dive per request, newest first, until the device
// answers FF FF. Its extra public operations are declared in
// <libquivelmarine/atomics_cobalt.h>.
#ifndef QV_ATOMICS_COBALT_H
#define QV_ATOMICS_COBALT_H

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// Control requests (bRequest; bmRequestType is 0x40, host to device vendor
// request, wValue, wIndex and wLength 0).
inline constexpr unsigned char ATOMICS_COBALT_REQ_VERSION = 0x01;
inline constexpr unsigned char ATOMICS_COBALT_REQ_FIRST = 0x09;
inline constexpr unsigned char ATOMICS_COBALT_REQ_NEXT = 0x0A;
inline constexpr unsigned char ATOMICS_COBALT_REQ_SIM_FIRST = 0x02;
inline constexpr unsigned char ATOMICS_COBALT_REQ_SIM_NEXT = 0x03;
inline constexpr unsigned char ATOMICS_COBALT_REQUEST_TYPE = 0x40;

// A bulk read's piece: a shorter piece ends the answer.
inline constexpr unsigned int ATOMICS_COBALT_PACKET_SIZE = 8192;

// The longest dive answer the host takes: a device that keeps sending full
// pieces cannot make the download run on without end.
inline constexpr unsigned int ATOMICS_COBALT_MAX_ANSWER = 0x400000;

// The dive record's header; its bytes 20..25 are the fingerprint.
inline constexpr unsigned int ATOMICS_COBALT_HEADER_SIZE = 228;
inline constexpr unsigned int ATOMICS_COBALT_FP_OFFSET = 20;
inline constexpr unsigned int ATOMICS_COBALT_FP_SIZE = 6;

// Opens a Cobalt on stream: 2000 ms timeout, then its identification.
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise the
// status of the failed step.
qv_status_t atomics_cobalt_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// Reads one dive into buffer (emptied first): the newest when first is
// true, else the next older one. An empty buffer on success means that no
// further dive exists. progress (may be nullptr) grows by the bytes read
// and is reported. QV_STATUS_INVALIDARGS for a device of another backend.
qv_status_t atomics_cobalt_read_dive(qv_device_t *device, qv_buffer_t *buffer, bool first,
                                     qv_event_progress_t *progress);

#endif
