// The layer every Oceanic-family backend sits on. These computers keep a
// flat memory addressed in 16-byte pages: an identity page, a page with the
// ring-buffer pointers, a logbook ring of fixed-size entries (one per dive)
// and a profile ring with each dive's samples; every logbook entry holds the
// begin and end address of its dive's profile. A backend supplies the page
// read (and, where its device differs, its own devinfo, pointers, logbook or
// profile step); fingerprint, dump and the dive download live here.
#ifndef QV_OCEANIC_COMMON_H
#define QV_OCEANIC_COMMON_H

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/device.h>

#include "core/device-private.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Size of one memory page, and of the identity, version and pointer pages.
inline constexpr unsigned int PAGESIZE = 16;

// Largest logbook entry of any layout: the size of the fingerprint store.
inline constexpr unsigned int OCEANIC_COMMON_MAX_ENTRY_SIZE = 512;

// One memory organisation (all addresses are byte addresses).
struct oceanic_layout_t {
    uint32_t memory_size;       // the whole memory; the size of a dump
    uint32_t high_memory_start; // start of the area in 256-byte pages; 0 = none
    uint32_t devinfo_address;   // the 16-byte identity page
    uint32_t pointers_address;  // the 16-byte ring-pointer page
    uint32_t rb_logbook_begin;  // logbook ring [begin, end)
    uint32_t rb_logbook_end;
    uint32_t rb_logbook_entry_size; // at most OCEANIC_COMMON_MAX_ENTRY_SIZE
    uint32_t logbook_backward;      // 1: read backward from the end pointer
    uint32_t rb_profile_begin;      // profile ring [begin, end)
    uint32_t rb_profile_end;
    // 0: the pointer page's "last" logbook pointer addresses the newest
    // entry (the ring end is one entry further); 1: it already is the end.
    uint32_t global_pointer_mode;
    // Where each logbook entry keeps its profile pointers (0 to 4, see
    // oceanic_common_profile_pointers).
    uint32_t logbook_pointer_mode;
    // How the identity page stores the serial number: 0 BCD at offset 10,
    // 1 base-100 digits at offset 11, 2 nibble-swapped digits at offset 11.
    uint32_t serial_format;
};

// One row of a version table: the expected version page (a zero byte is a
// wildcard; the first run of wildcards forms the firmware value), the least
// firmware value the row accepts, and what a matching device is.
struct oceanic_version_t {
    unsigned char pattern[PAGESIZE + 1];
    unsigned int firmware; // minimum firmware value
    unsigned int model;
    const oceanic_layout_t *layout;
};

// The state every Oceanic backend shares; a backend's record derives from it.
struct oceanic_common_device_t : qv_device_t {
    unsigned int firmware = 0;                          // from version matching; 0 until matched
    std::array<unsigned char, PAGESIZE> version = {};   // the version page read at open
    // The first rb_logbook_entry_size bytes: the logbook entry of the newest
    // dive already downloaded; all zero when none is set.
    std::array<unsigned char, OCEANIC_COMMON_MAX_ENTRY_SIZE> fingerprint = {};
    unsigned int model = 0;                   // from the matched row; 0 when unmatched
    const oceanic_layout_t *layout = nullptr; // set by the backend before any common operation
    unsigned int pages_per_read = 1;          // pages per ring-stream packet
};

// The operation table of an Oceanic backend: the device operations followed
// by the four steps of the download, which the common foreach calls through
// this table so that a backend may replace any of them.
struct oceanic_common_ops_t {
    qv_device_vtable_t base;
    // Reads the identity page and reports the vendor and devinfo events;
    // progress may be nullptr.
    qv_status_t (*devinfo)(qv_device_t *device, qv_event_progress_t *progress);
    // Reads the ring-pointer page; progress may be nullptr, the outputs are required.
    qv_status_t (*pointers)(qv_device_t *device, qv_event_progress_t *progress, unsigned int *rb_logbook_begin,
                            unsigned int *rb_logbook_end, unsigned int *rb_profile_begin,
                            unsigned int *rb_profile_end);
    // Fills logbook with the new entries, oldest first.
    qv_status_t (*logbook)(qv_device_t *device, qv_event_progress_t *progress, qv_buffer_t *logbook,
                           unsigned int begin, unsigned int end);
    // Reads the profiles of the entries in logbook and delivers the dives,
    // newest first.
    qv_status_t (*profile)(qv_device_t *device, qv_event_progress_t *progress, qv_buffer_t *logbook,
                           qv_dive_callback_t callback, void *userdata);
};

// Resets the shared state: no firmware, version or fingerprint, model 0, no
// layout, one page per read. Every Oceanic open calls it first.
void oceanic_common_device_init(oceanic_common_device_t *device);

// Prepares the serial line of an Oceanic interface cable: baudrate 8N1
// without flow control, the time-out, DTR set, then an RTS pulse (100 ms
// low) that wakes the interface, a pause of settle ms and an input and
// output purge.
qv_status_t oceanic_common_setup_line(qv_context_t *context, qv_iostream_t *stream, unsigned int baudrate, int timeout,
                                      unsigned int settle);

// size 0 clears the fingerprint, size rb_logbook_entry_size copies data;
// any other size is QV_STATUS_INVALIDARGS.
qv_status_t oceanic_common_device_set_fingerprint(qv_device_t *device, const unsigned char *data,
                                                  unsigned int size);

// Resizes buffer to the layout's memory size ("Insufficient buffer space
// available." and QV_STATUS_NOMEMORY when it cannot), reports the device
// information and reads the whole memory from address 0.
qv_status_t oceanic_common_device_dump(qv_device_t *device, qv_buffer_t *buffer);

// Downloads the dives newest first, stopping at the one whose logbook entry
// equals the fingerprint. Ends with QV_STATUS_DATAFORMAT when a dive with
// broken profile pointers had to be left out (the others are delivered).
qv_status_t oceanic_common_device_foreach(qv_device_t *device, qv_dive_callback_t callback, void *userdata);

// The four download steps of the common layer (see oceanic_common_ops_t).
qv_status_t oceanic_common_device_devinfo(qv_device_t *device, qv_event_progress_t *progress);
qv_status_t oceanic_common_device_pointers(qv_device_t *device, qv_event_progress_t *progress,
                                           unsigned int *rb_logbook_begin, unsigned int *rb_logbook_end,
                                           unsigned int *rb_profile_begin, unsigned int *rb_profile_end);
qv_status_t oceanic_common_device_logbook(qv_device_t *device, qv_event_progress_t *progress, qv_buffer_t *logbook,
                                          unsigned int begin, unsigned int end);
qv_status_t oceanic_common_device_profile(qv_device_t *device, qv_event_progress_t *progress, qv_buffer_t *logbook,
                                          qv_dive_callback_t callback, void *userdata);

// The first row of table (count rows, in order) that the 16-byte version
// page matches, or nullptr. With firmware, the value of the row's first
// run of wildcard bytes is stored there on a match.
const oceanic_version_t *oceanic_common_match_version(const unsigned char version[], const oceanic_version_t table[],
                                                      size_t count, unsigned int *firmware);

// The profile [begin, end) of one logbook entry (rb_logbook_entry_size
// bytes) under the layout.
void oceanic_common_profile_pointers(const unsigned char entry[], const oceanic_layout_t *layout,
                                     unsigned int *begin, unsigned int *end);

#endif
