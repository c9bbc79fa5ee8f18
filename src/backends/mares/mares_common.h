// What the older Mares computers share: the ASCII-hex memory-read protocol
// of the Puck and Darwin cables, the memory layouts of the Nemo style and
// the routine that cuts the dives out of such a memory image.
#ifndef QV_MARES_COMMON_H
#define QV_MARES_COMMON_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "core/device-private.h"

#include <cstddef>

// Largest piece of one memory read command.
inline constexpr unsigned int MARES_COMMON_PACKET_SIZE = 32;

// Fingerprint of the Nemo and Puck: year, month, day, hour, minute.
inline constexpr unsigned int MARES_NEMO_FINGERPRINT_SIZE = 5;

// The end-of-profile pointer, serial number and model of a memory image.
inline constexpr unsigned int MARES_COMMON_MODEL = 1;
inline constexpr unsigned int MARES_COMMON_SERIAL = 8;
inline constexpr unsigned int MARES_COMMON_EOP = 0x6B;

struct mares_common_layout_t {
    unsigned int memsize;
    unsigned int rb_profile_begin;
    unsigned int rb_profile_end;
    unsigned int rb_freedives_begin;
    unsigned int rb_freedives_end;
};

inline constexpr mares_common_layout_t MARES_LAYOUT_NEMO = {0x4000, 0x0070, 0x3400, 0x3400, 0x4000};
inline constexpr mares_common_layout_t MARES_LAYOUT_NEMO_APNEIST = {0x4000, 0x0070, 0x0800, 0x0800, 0x4000};
inline constexpr mares_common_layout_t MARES_LAYOUT_NEMO_WIDE = {0x4000, 0x0070, 0x3400, 0x3400, 0x4000};
inline constexpr mares_common_layout_t MARES_LAYOUT_NEMO_AIR = {0x8000, 0x0070, 0x8000, 0x8000, 0x8000};
inline constexpr mares_common_layout_t MARES_LAYOUT_PUCK = {0x4000, 0x0070, 0x4000, 0x4000, 0x4000};

// The device record of the ASCII-hex protocol.
struct mares_common_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    bool echo = false;                 // the cable echoes every command
    unsigned int delay = 0;            // ms slept before every command
};

// Prepares the serial line of a Mares cable: baudrate, 8 data bits, parity,
// one stop bit, no flow control, the time-out, DTR and RTS both set (1) or
// both cleared (0), a pause of settle ms and a purge of both directions.
qv_status_t mares_common_setup_line(qv_context_t *context, qv_iostream_t *stream, unsigned int baudrate,
                                    qv_parity_t parity, int timeout, unsigned int lines, unsigned int settle);

// The value of the dive-mode byte that marks a freedive series.
unsigned int mares_common_freedive_mode(unsigned int model);

// Builds the 12-byte read command for address and size (size at most 32).
void mares_common_make_command(unsigned int address, unsigned int size, unsigned char command[12]);

// Reads size bytes of memory at address in pieces of 32 bytes, each piece
// repeated up to five attempts after a time-out or a bad answer.
qv_status_t mares_common_device_read(qv_device_t *device, unsigned int address, unsigned char *data, size_t size);

// Cuts the dives out of a memory image of the layout, newest first, and
// hands each one (with the depth profiles of the newest freedive series
// appended) and its 5-byte fingerprint to callback, until the stored
// fingerprint (5 bytes) matches or callback returns 0.
qv_status_t mares_common_extract_dives(qv_context_t *context, const mares_common_layout_t *layout,
                                       const unsigned char fingerprint[MARES_NEMO_FINGERPRINT_SIZE],
                                       const unsigned char *data, qv_dive_callback_t callback, void *userdata);

#endif
