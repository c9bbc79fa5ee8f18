// The packet protocol and download shared by the Suunto Vyper 2 and D9
// families. Both speak the same framed commands (version, memory read and
// write, clock, maximum-depth reset) and keep their dives as a doubly
// linked list of records inside a profile ring buffer; they differ only in
// how one packet goes over their cable (the packet operation of each
// backend) and in how they open.
#ifndef QV_SUUNTO_COMMON2_H
#define QV_SUUNTO_COMMON2_H

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "core/device-private.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The fingerprint: the 7 date and time bytes of a dive record.
inline constexpr unsigned int SUUNTO_COMMON2_FINGERPRINT_SIZE = 7;

// The 4 version bytes: the model code, then the firmware version.
inline constexpr unsigned int SUUNTO_COMMON2_VERSION_SIZE = 4;

// Largest payload of one memory read or write packet.
inline constexpr unsigned int SUUNTO_COMMON2_PACKET_SIZE = 120;

// How often a packet is tried before its last failure is returned.
inline constexpr unsigned int SUUNTO_COMMON2_MAX_ATTEMPTS = 3;

// The logbook header: newest record, number of dives, where the next dive
// goes and the oldest record, each a 16-bit little-endian value.
inline constexpr unsigned int SUUNTO_COMMON2_LOGBOOK_ADDRESS = 0x0190;
inline constexpr unsigned int SUUNTO_COMMON2_LOGBOOK_SIZE = 8;

// Bytes read at the serial-number address (the serial is the first 4).
inline constexpr unsigned int SUUNTO_COMMON2_SERIAL_SIZE = 8;

// Each record in the ring starts with its previous (older) and next (newer)
// record addresses; the dive data handed to the parser follow.
inline constexpr unsigned int SUUNTO_COMMON2_LINK_SIZE = 4;

// Commands (the first byte of every packet).
inline constexpr unsigned char SUUNTO_COMMON2_CMD_READ = 0x05;
inline constexpr unsigned char SUUNTO_COMMON2_CMD_WRITE = 0x06;
inline constexpr unsigned char SUUNTO_COMMON2_CMD_VERSION = 0x0F;
inline constexpr unsigned char SUUNTO_COMMON2_CMD_CLOCK = 0x10;
inline constexpr unsigned char SUUNTO_COMMON2_CMD_RESET_MAXDEPTH = 0x20;

// One memory organisation.
struct suunto_common2_layout_t {
    uint32_t memsize;    // the whole memory; the size of a dump
    uint32_t fp_offset;  // of the 7 date bytes in a dive, after the link bytes
    uint32_t serial;     // address of the serial number
    uint32_t rb_begin;   // the profile ring [rb_begin, rb_end)
    uint32_t rb_end;
};

extern const suunto_common2_layout_t suunto_vyper2_layout;
extern const suunto_common2_layout_t suunto_helo2_layout;
extern const suunto_common2_layout_t suunto_d9_layout;
extern const suunto_common2_layout_t suunto_d4i_layout;
extern const suunto_common2_layout_t suunto_dx_layout;

// The device record both backends derive from.
struct suunto_common2_device_t : qv_device_t {
    const suunto_common2_layout_t *layout = nullptr; // chosen at open
    std::array<unsigned char, SUUNTO_COMMON2_VERSION_SIZE> version = {};
    std::array<unsigned char, SUUNTO_COMMON2_FINGERPRINT_SIZE> fingerprint = {};
    qv_iostream_t *iostream = nullptr; // not owned
};

// Sends command (csize bytes) and reads the answer of asize bytes, whose
// last size bytes before the checksum are its payload; checks the answer
// (suunto_common2_check_answer). One attempt, no retry.
using suunto_common2_packet_t = qv_status_t (*)(qv_device_t *device, const unsigned char command[], size_t csize,
                                                unsigned char answer[], size_t asize, size_t size);

// The operation table of both backends: the device operations followed by
// the backend's packet operation. Without a packet operation every
// transfer answers QV_STATUS_UNSUPPORTED.
struct suunto_common2_ops_t {
    qv_device_vtable_t base;
    suunto_common2_packet_t packet;
};

// Clears the version and the fingerprint, keeps the stream; no layout yet.
void suunto_common2_device_init(suunto_common2_device_t *device, qv_iostream_t *iostream);

// The device operations of both backends (see the device base).
qv_status_t suunto_common2_device_set_fingerprint(qv_device_t *device, const unsigned char *data,
                                                  unsigned int size);
qv_status_t suunto_common2_device_read(qv_device_t *device, unsigned int address, unsigned char *data,
                                       size_t size);
qv_status_t suunto_common2_device_write(qv_device_t *device, unsigned int address, const unsigned char *data,
                                        size_t size);
qv_status_t suunto_common2_device_dump(qv_device_t *device, qv_buffer_t *buffer);
qv_status_t suunto_common2_device_foreach(qv_device_t *device, qv_dive_callback_t callback, void *userdata);
qv_status_t suunto_common2_device_timesync(qv_device_t *device, const qv_datetime_t *datetime);

// Reads the 4 version bytes into data (size at least 4, else "Insufficient
// buffer space available." and QV_STATUS_INVALIDARGS).
qv_status_t suunto_common2_device_version(qv_device_t *device, unsigned char data[], unsigned int size);

// Resets the maximum depth the device shows.
qv_status_t suunto_common2_device_reset_maxdepth(qv_device_t *device);

// One command with its answer through the backend's packet operation, tried
// up to SUUNTO_COMMON2_MAX_ATTEMPTS times while it fails with
// QV_STATUS_PROTOCOL or QV_STATUS_TIMEOUT; before each retry the line is
// drained, so that a late or stale answer is not taken for the next one.
// Requires asize >= size + 4.
qv_status_t suunto_common2_transfer(suunto_common2_device_t *device, const unsigned char command[], size_t csize,
                                    unsigned char answer[], size_t asize, size_t size);

// The packet check of both backends: the answer repeats the command byte,
// carries the length asize - 4, repeats the command's parameters (bytes 3
// up to the payload: the address and count of a read or write) and ends
// with the XOR of all its bytes. QV_STATUS_PROTOCOL (logged) otherwise.
qv_status_t suunto_common2_check_answer(qv_device_t *device, const unsigned char command[], size_t csize,
                                        const unsigned char answer[], size_t asize, size_t size);

// Waits until the line has been quiet for a moment, dropping whatever
// arrived meanwhile.
void suunto_common2_drain(suunto_common2_device_t *device);

#endif
