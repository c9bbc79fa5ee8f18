// The Mares Darwin family: the Darwin, M1 and M2 (model 0) and the Darwin
// Air and Airlab (model 1). The 16 KB memory is read with the ASCII-hex
// commands of the Mares cable (echoed, 50 ms apart); a logbook of
// fixed-size entries points into a profile ring of fixed-size samples.
#ifndef QV_MARES_DARWIN_H
#define QV_MARES_DARWIN_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

inline constexpr unsigned int MARES_DARWIN_MEMORY_SIZE = 0x4000;
inline constexpr unsigned int MARES_DARWIN_FINGERPRINT_SIZE = 6;

struct mares_darwin_layout_t {
    unsigned int memsize;
    unsigned int logbook;
    unsigned int entry_size;
    unsigned int entries;
    unsigned int rb_begin;
    unsigned int rb_end;
    unsigned int samplesize;
};

// The layout of a descriptor model (1: the Darwin Air; any other: the Darwin).
const mares_darwin_layout_t *mares_darwin_layout(unsigned int model);

// Opens a Darwin on stream (9600 8N1, 1000 ms, DTR and RTS on); model is the
// descriptor's model number. QV_STATUS_INVALIDARGS without out,
// QV_STATUS_NOMEMORY, or the status of the failed step.
qv_status_t mares_darwin_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                     unsigned int model);

#endif
