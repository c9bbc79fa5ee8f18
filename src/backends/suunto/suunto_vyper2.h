// The Suunto Vyper 2 family over its serial cable: Vyper 2, Cobra 2, Vyper
// Air, Cobra 3 and HelO2. The cable is half-duplex and switched by RTS
// (high: the host transmits); the protocol and download are the common2
// layer's.
#ifndef QV_SUUNTO_VYPER2_H
#define QV_SUUNTO_VYPER2_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/suunto_vyper2.h> // the public version and maximum-depth operations

// The HelO2's model code: its dives keep the date at another offset.
inline constexpr unsigned char SUUNTO_VYPER2_MODEL_HELO2 = 0x15;

// Opens a Vyper 2 family device on stream: 9600 baud 8N1, 3000 ms timeout,
// DTR on, then reads the version and chooses the memory layout from it.
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; QV_STATUS_IO when
// the timer cannot be created; otherwise the status of the failed step.
qv_status_t suunto_vyper2_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
