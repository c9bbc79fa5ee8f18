// The Cochran Commander family over its serial cable (Commander TM,
// Commander I and II, EMC-14, EMC-16, EMC-20H): a line break wakes the
// device, which answers with a heartbeat byte; commands go out byte by byte
// at 9600 baud and bulk memory reads switch the line to the model's high
// speed. Memory holds a configuration area, a logbook ring of fixed-size
// entries indexed by dive number and a profile ring; each dive is delivered
// as its logbook entry followed by its profile bytes.
#ifndef QV_COCHRAN_COMMANDER_H
#define QV_COCHRAN_COMMANDER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// The heartbeat byte the device answers a line break with.
inline constexpr unsigned char COCHRAN_HEARTBEAT = 0xAA;

// Length of the identification record.
inline constexpr unsigned int COCHRAN_ID_SIZE = 67;

// Opens a device on stream: wakes it, reads its identification and picks
// the model layout from it. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; QV_STATUS_UNSUPPORTED for an unknown model;
// QV_STATUS_PROTOCOL for a bad heartbeat; otherwise the stream's status of
// the failed step.
qv_status_t cochran_commander_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
