// The Suunto EON Steel family (EON Steel, EON Core, D5, EON Steel Black):
// a small file system behind a request/reply protocol with a sequence
// number and a link magic value. Each dive is one file in "0:/dives", named
// by its start time in hexadecimal with the suffix ".LOG". Over Bluetooth
// Low Energy every request and every reply is one HDLC frame carrying a
// CRC-32; over USB HID they travel in 64-byte reports.
#ifndef QV_SUUNTO_EONSTEEL_H
#define QV_SUUNTO_EONSTEEL_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// Opens an EON Steel family device on stream; model is the descriptor's
// model number (0 EON Steel, 1 EON Core, 2 D5, 3 EON Steel Black), reported
// in the device information. On a Bluetooth Low Energy stream an HDLC
// stream is wrapped around it (owned by the device, closed with it; the
// caller's stream stays open). The link is initialised at once.
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise the
// status of the failed step ("Failed to create the HDLC stream.", "Failed
// to set the timeout.", "unable to initialize device").
qv_status_t suunto_eonsteel_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                        unsigned int model);

#endif
