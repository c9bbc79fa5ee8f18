// The Oceanic VT Pro family: the older Oceanic, Aeris and Sherwood
// computers (Aeris 500 AI, Versa Pro, Atmos 2, Pro Plus 2, Atmos AI, VT Pro,
// Wisdom, Elite) on a serial interface whose every command is acknowledged
// with 0x5A. The model and layout come from the version page; the Aeris
// 500 AI has its own ring pointers and fetches its logbook by entry index.
// Everything else is the Oceanic common layer.
#ifndef QV_OCEANIC_VTPRO_H
#define QV_OCEANIC_VTPRO_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/oceanic_vtpro.h> // the public keepalive and version operations

#include "backends/oceanic/oceanic_common.h"

#include <cstddef>

inline constexpr unsigned char OCEANIC_VTPRO_ACK = 0x5A;
inline constexpr unsigned char OCEANIC_VTPRO_END = 0x51;

inline constexpr unsigned int OCEANIC_VTPRO_MODEL_AERIS500AI = 0x4151;

// Number of version-table rows.
inline constexpr size_t OCEANIC_VTPRO_VERSION_COUNT = 7;

// The version table in matching order, and the three layouts: 0 VT Pro,
// 1 Wisdom, 2 Aeris 500 AI (nullptr for others).
const oceanic_version_t *oceanic_vtpro_versions();
const oceanic_layout_t *oceanic_vtpro_layout(unsigned int number);

// Opens a VT Pro family device on a serial stream; model is the
// descriptor's model number (0x4151 selects the Aeris 500 AI). Configures
// the line (9600 8N1, 3000 ms, DTR on, an RTS pulse), initialises the
// interface, reads the version, calibrates and picks the layout.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY, or the status of
// the failed step.
qv_status_t oceanic_vtpro_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                      unsigned int model);

// One acknowledged command: up to three attempts when the acknowledge is
// missing or wrong, then asize answer bytes (none for 0).
qv_status_t oceanic_vtpro_transfer(qv_device_t *device, const unsigned char command[], size_t csize,
                                   unsigned char answer[], size_t asize);

// The Aeris 500 AI's steps, which hand over to the common ones for the
// other models.
qv_status_t oceanic_aeris500ai_device_pointers(qv_device_t *device, qv_event_progress_t *progress,
                                               unsigned int *rb_logbook_begin, unsigned int *rb_logbook_end,
                                               unsigned int *rb_profile_begin, unsigned int *rb_profile_end);
qv_status_t oceanic_aeris500ai_device_logbook(qv_device_t *device, qv_event_progress_t *progress,
                                              qv_buffer_t *logbook, unsigned int first, unsigned int last);

// The number of entries from index first to index last, both included; the
// one-byte indexes count round, so a run may wrap past 255.
unsigned int oceanic_aeris500ai_logbook_count(unsigned int first, unsigned int last);

#endif
