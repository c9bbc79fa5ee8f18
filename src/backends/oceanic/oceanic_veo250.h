// The Oceanic Veo 250 family: Genesis, Oceanic, Seemann, Aeris and Hollis
// computers (React Pro, Veo 200, Veo 250, XP5, Veo 180, XR-2, Insight,
// DG02) on a serial interface that frames every answer with the acknowledge
// 0x5A in front and 0xA5 behind. The model comes from the version page; the
// download is the Oceanic common layer.
#ifndef QV_OCEANIC_VEO250_H
#define QV_OCEANIC_VEO250_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/oceanic_veo250.h> // the public keepalive and version operations

#include "backends/oceanic/oceanic_common.h"

#include <cstddef>

inline constexpr unsigned char OCEANIC_VEO250_ACK = 0x5A;
inline constexpr unsigned char OCEANIC_VEO250_END = 0xA5;

// Number of version-table rows.
inline constexpr size_t OCEANIC_VEO250_VERSION_COUNT = 8;

// The version table in matching order and the one layout of the family.
const oceanic_version_t *oceanic_veo250_versions();
const oceanic_layout_t *oceanic_veo250_layout();

// Opens a Veo 250 family device on a serial stream: 9600 8N1, 3000 ms, DTR
// on, an RTS pulse, the interface's greeting (a silent interface is
// accepted), the version page and the model. QV_STATUS_INVALIDARGS without
// out, QV_STATUS_NOMEMORY, or the status of the failed step.
qv_status_t oceanic_veo250_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// One framed command: up to three attempts (100 ms apart) when the
// acknowledge is missing or wrong; asize answer bytes, the last one 0xA5.
qv_status_t oceanic_veo250_transfer(qv_device_t *device, const unsigned char command[], size_t csize,
                                    unsigned char answer[], size_t asize);

// The number of the last 16-byte page read (for the keepalive).
unsigned int oceanic_veo250_last_page(qv_device_t *device);

#endif
