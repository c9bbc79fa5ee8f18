// The serial Cressi Edy family (Archimede, IQ-700, Edy): echoed command
// bytes, memory read in 32- or 128-byte packets addressed in 32-byte units,
// and a profile ring indexed by a small logbook of ring positions.
#ifndef QV_CRESSI_EDY_H
#define QV_CRESSI_EDY_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// Models (the answer to the second identification command).
inline constexpr unsigned int CRESSI_EDY_MODEL_ARCHIMEDE = 0x01;
inline constexpr unsigned int CRESSI_EDY_MODEL_IQ700 = 0x05;
inline constexpr unsigned int CRESSI_EDY_MODEL_EDY = 0x08;

// Length of the fingerprint: the first 16 bytes of a dive.
inline constexpr unsigned int CRESSI_EDY_FINGERPRINT_SIZE = 16;

// Memory addresses are counted in units of this many bytes.
inline constexpr unsigned int CRESSI_EDY_UNIT = 32;

// Size of the logbook page.
inline constexpr unsigned int CRESSI_EDY_LOGBOOK_SIZE = 128;

// Number of logbook slots (indices 0..59).
inline constexpr unsigned int CRESSI_EDY_LOGBOOK_SLOTS = 60;

// Memory layout of a model: layout A for the Archimede and the IQ-700,
// layout B for the others.
struct cressi_edy_layout_t {
    unsigned int memsize;
    unsigned int rb_profile_begin;
    unsigned int rb_profile_end;
    unsigned int rb_logbook_offset;  // the 128-byte logbook page
    unsigned int rb_logbook_size;    // bytes of one slot: the ring position in 32-byte units, little-endian
    unsigned int rb_logbook_begin;   // slot indices [begin, end)
    unsigned int rb_logbook_end;
    unsigned int config;             // offset of newest, oldest and write position within the page
};

inline constexpr cressi_edy_layout_t cressi_edy_layout_a = {0x2000, 0x0000, 0x1F60, 0x1F80, 1, 0, 0x3C, 0x3C};
inline constexpr cressi_edy_layout_t cressi_edy_layout_b = {0x8000, 0x3FE0, 0x7F80, 0x7F80, 2, 0, 0x3C, 0x7C};

// The layout of a model.
constexpr const cressi_edy_layout_t &cressi_edy_layout_of(unsigned int model)
{
    return model == CRESSI_EDY_MODEL_ARCHIMEDE || model == CRESSI_EDY_MODEL_IQ700 ? cressi_edy_layout_a
                                                                                 : cressi_edy_layout_b;
}

// Opens an Edy family device on stream: 1200 baud 8N1, 1000 ms timeout, DTR
// set and RTS cleared; identifies the model and, for all but the Archimede,
// switches the line to 4800 baud. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the stream's status of the failed step.
qv_status_t cressi_edy_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
