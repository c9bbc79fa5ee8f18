/*
 * Downloads dives from any Oceanic-family device and provides the device operations they share.
 * The common foreach runs four steps through the backend's operation table, so a backend can
 * replace any of them: identity page, ring-pointer page, logbook entries read newest-first back to
 * the fingerprint, then the profiles of those entries. Each dive reaches the callback as one
 * block, its logbook entry directly in front of its profile bytes. Progress starts at the combined
 * size of both rings, and each step subtracts what it will not read. Every operation needs
 * device->layout set beforehand.
 */
#include "backends/oceanic/oceanic_common.h"

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/rbstream.h"
#include "core/ringbuffer.h"
#include "io/line_setup.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Lets unique_ptr free the ring stream on every early return of the logbook and profile steps.
struct rbstream_deleter {
    void operator()(qv_rbstream_t *rbstream) const { qv_rbstream_free(rbstream); }
};

// Valid only because every backend's device record derives from oceanic_common_device_t.
oceanic_common_device_t *oceanic(qv_device_t *abstract)
{
    assert(abstract != nullptr);
    return static_cast<oceanic_common_device_t *>(abstract);
}

// The table of an Oceanic backend: its base vtable is the first member.
const oceanic_common_ops_t *ops_of(qv_device_t *abstract)
{
    // Precondition: abstract was created with an oceanic_common_ops_t table; otherwise the four
    // step pointers would be read from beyond a plain vtable.
    return reinterpret_cast<const oceanic_common_ops_t *>(abstract->vtable);
}

const oceanic_layout_t *layout_of(oceanic_common_device_t *device)
{
    // The second assert protects the fingerprint store, since entry-sized memcpy and memcmp into
    // it must stay within its 512 bytes.
    assert(device->layout != nullptr);
    assert(device->layout->rb_logbook_entry_size <= OCEANIC_COMMON_MAX_ENTRY_SIZE);
    return device->layout;
}

void report(qv_device_t *device, qv_event_progress_t *progress)
{
    qv_device_event(device, QV_EVENT_PROGRESS, progress);
}

bool in_range(unsigned int address, unsigned int begin, unsigned int end)
{
    // Inclusive on both sides, so a pointer equal to the ring's end address passes.
    return address >= begin && address <= end;
}

// The serial number of the identity page.
unsigned int serial_of(const unsigned char id[], unsigned int format)
{
    // Formats other than 0 and 1 all take the nibble-swapped path.
    switch (format) {
    case 0:
        return qv_array_bcd2dec(id + 10, 3);
    case 1:
        return qv_array_bin2dec(id + 11, 3);
    default: {
        // Nibbles swapped: the low nibble of each byte is the higher digit.
        unsigned int serial = 0;
        // Three bytes give six digits; for example, byte 0x21 contributes the digits 1 then 2.
        for (unsigned int i = 11; i < 14; ++i) {
            serial = serial * 10 + (id[i] & 0x0F);
            serial = serial * 10 + ((id[i] >> 4) & 0x0F);
        }
        return serial;
    }
    }
}

} // namespace

qv_status_t oceanic_common_setup_line(qv_context_t *context, qv_iostream_t *stream, unsigned int baudrate, int timeout,
                                      unsigned int settle)
{
    // DTR raised, then an RTS pulse wakes the interface.
    static constexpr qv_line_change_t LINES[] = {
        {qv_modem_line_t::dtr, 1, "Failed to set the DTR line."},
        {qv_modem_line_t::rts, 0, "Failed to clear the RTS line.", 100},
        {qv_modem_line_t::rts, 1, "Failed to set the RTS line."},
    };
    // C++ designated initializers must follow the member order of qv_line_setup_t.
    const qv_line_setup_t setup = {
        .baudrate = baudrate, .timeout_ms = timeout, .lines = LINES, .settle_ms = settle, .purge = QV_DIRECTION_ALL};
    return QV_LINE_SETUP(context, stream, setup);
}

void oceanic_common_device_init(oceanic_common_device_t *device)
{
    // The null layout makes layout_of assert until the backend installs its layout, and the
    // all-zero fingerprint marks that none is set.
    assert(device != nullptr);
    device->firmware = 0;
    device->version.fill(0);
    device->fingerprint.fill(0);
    device->model = 0;
    device->layout = nullptr;
    device->pages_per_read = 1;
}

qv_status_t oceanic_common_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    oceanic_common_device_t *device = oceanic(abstract);
    const oceanic_layout_t *layout = layout_of(device);

    // Sizes are checked against the current layout's entry size, so the layout must be set before
    // a fingerprint is given.
    if (size != 0 && size != layout->rb_logbook_entry_size)
        return QV_STATUS_INVALIDARGS;
    if (size != 0 && data == nullptr)
        return QV_STATUS_INVALIDARGS;

    // Only the first rb_logbook_entry_size bytes are cleared, because no comparison looks further.
    if (size == 0)
        std::memset(device->fingerprint.data(), 0, layout->rb_logbook_entry_size);
    else
        std::memcpy(device->fingerprint.data(), data, size);
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_common_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    oceanic_common_device_t *device = oceanic(abstract);
    const oceanic_layout_t *layout = layout_of(device);

    // The buffer is sized first, so a failed allocation costs no transfer.
    if (!qv_buffer_resize(buffer, layout->memory_size)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // Called through the table with no progress, so a backend's own devinfo also runs and the
    // vendor and devinfo events precede the dump.
    qv_status_t status = ops_of(abstract)->devinfo(abstract, nullptr);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Reads in packets of PAGESIZE * pages_per_read bytes; for example, pages_per_read 8 gives
    // 128-byte reads.
    return qv_device_dump_read(abstract, 0, qv_buffer_get_data(buffer), layout->memory_size,
                               PAGESIZE * device->pages_per_read);
}

qv_status_t oceanic_common_device_devinfo(qv_device_t *abstract, qv_event_progress_t *progress)
{
    oceanic_common_device_t *device = oceanic(abstract);
    const oceanic_layout_t *layout = layout_of(device);

    unsigned char id[PAGESIZE] = {};
    qv_status_t status = qv_device_read(abstract, layout->devinfo_address, id, sizeof(id));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the memory page.");
        return status;
    }

    // Both current and maximum grow, because the maximum set in foreach counts only the two rings.
    if (progress != nullptr) {
        progress->current += PAGESIZE;
        progress->maximum += PAGESIZE;
        report(abstract, progress);
    }

    // The vendor event carries the version page stored at open, not the identity page just read.
    qv_event_vendor_t vendor = {device->version.data(), PAGESIZE};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    qv_event_devinfo_t devinfo = {};
    // The model comes from bytes 8 and 9 of the identity page, big-endian; the firmware value
    // comes from version matching.
    devinfo.model = qv_array_uint16_be(id + 8);
    devinfo.firmware = device->firmware;
    devinfo.serial = serial_of(id, layout->serial_format);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_common_device_pointers(qv_device_t *abstract, qv_event_progress_t *progress,
                                           unsigned int *rb_logbook_begin, unsigned int *rb_logbook_end,
                                           unsigned int *rb_profile_begin, unsigned int *rb_profile_end)
{
    oceanic_common_device_t *device = oceanic(abstract);
    const oceanic_layout_t *layout = layout_of(device);
    assert(rb_logbook_begin != nullptr && rb_logbook_end != nullptr);
    assert(rb_profile_begin != nullptr && rb_profile_end != nullptr);

    unsigned char pointers[PAGESIZE] = {};
    qv_status_t status = qv_device_read(abstract, layout->pointers_address, pointers, sizeof(pointers));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the memory page.");
        return status;
    }

    if (progress != nullptr) {
        progress->current += PAGESIZE;
        progress->maximum += PAGESIZE;
        report(abstract, progress);
    }

    *rb_logbook_begin = qv_array_uint16_le(pointers + 4);
    *rb_logbook_end = qv_array_uint16_le(pointers + 6);
    // Bytes 4 to 11 hold four little-endian 16-bit addresses: logbook begin and end, then profile
    // begin and end. In mode 0 the end addresses the newest entry, so one entry is added; for
    // example, 0x0260 with 32-byte entries becomes 0x0280.
    if (layout->global_pointer_mode == 0)
        *rb_logbook_end += layout->rb_logbook_entry_size;
    *rb_profile_begin = qv_array_uint16_le(pointers + 8);
    *rb_profile_end = qv_array_uint16_le(pointers + 10);
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_common_device_logbook(qv_device_t *abstract, qv_event_progress_t *progress, qv_buffer_t *logbook,
                                          unsigned int begin, unsigned int end)
{
    oceanic_common_device_t *device = oceanic(abstract);
    const oceanic_layout_t *layout = layout_of(device);
    assert(progress != nullptr);
    assert(logbook != nullptr);

    const unsigned int entry_size = layout->rb_logbook_entry_size;
    const bool backward = layout->logbook_backward != 0;

    if (!qv_buffer_clear(logbook))
        return QV_STATUS_NOMEMORY;

    // Broken pointers are repaired by taking the whole ring, where the
    // reading direction allows it.
    if (!in_range(begin, layout->rb_logbook_begin, layout->rb_logbook_end)) {
        QV_ERROR(abstract->context, "Invalid logbook begin pointer detected (0x%04x).", begin);
        if (!backward)
            return QV_STATUS_DATAFORMAT;
        begin = end;
    }
    if (!in_range(end, layout->rb_logbook_begin, layout->rb_logbook_end)) {
        QV_ERROR(abstract->context, "Invalid logbook end pointer detected (0x%04x).", end);
        if (backward)
            return QV_STATUS_DATAFORMAT;
        end = begin;
    }

    // Equal pointers mean a full ring: an empty logbook shows up as entries
    // that are all 0xFF.
    const unsigned int rb_size = layout->rb_logbook_end - layout->rb_logbook_begin;
    // With QV_RINGBUFFER_FULL, equal pointers give the whole ring size rather than 0.
    const unsigned int size =
        qv_ringbuffer_distance(begin, end, QV_RINGBUFFER_FULL, layout->rb_logbook_begin, layout->rb_logbook_end);

    // Removes the part of the logbook ring that lies outside [begin, end) from the expected total.
    progress->maximum -= rb_size - size;
    report(abstract, progress);

    if (size == 0)
        return QV_STATUS_SUCCESS;

    if (!qv_buffer_resize(logbook, size))
        return QV_STATUS_NOMEMORY;

    qv_rbstream_t *raw = nullptr;
    // The stream starts at end when reading backward and at begin otherwise; packets are PAGESIZE
    // * pages_per_read bytes.
    qv_status_t status = qv_rbstream_new(&raw, abstract, PAGESIZE, PAGESIZE * device->pages_per_read,
                                         layout->rb_logbook_begin, layout->rb_logbook_end, backward ? end : begin,
                                         backward ? QV_RBSTREAM_BACKWARD : QV_RBSTREAM_FORWARD);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to create the ringbuffer stream.");
        return status;
    }
    std::unique_ptr<qv_rbstream_t, rbstream_deleter> rbstream(raw);

    unsigned char *data = qv_buffer_get_data(logbook);

    // Newest entry first, each stored at its place in the oldest-first
    // buffer; a pointer pair that is not a whole number of entries apart
    // leaves the odd bytes at the start unread.
    size_t offset = size;
    size_t nbytes = 0;
    unsigned int count = 0;
    // Fills the buffer from its back; for example, size 100 with 32-byte entries gives three
    // reads, leaving offset 4, and those 4 bytes are dropped by the memmove below.
    while (nbytes + entry_size <= size) {
        offset -= entry_size;
        status = qv_rbstream_read(rbstream.get(), progress, data + offset, entry_size);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the memory.");
            return status;
        }
        nbytes += entry_size;

        // Erased entries are not counted but stay inside the kept range; the profile step skips
        // them again.
        if (qv_array_isequal(data + offset, entry_size, 0xFF)) {
            QV_WARNING(abstract->context, "Uninitialized logbook entries detected!");
            continue;
        }

        // The matching entry is excluded by moving offset past it. For example, with size 320 and
        // a match on the third read, offset becomes 256 and two entries remain.
        if (std::memcmp(data + offset, device->fingerprint.data(), entry_size) == 0) {
            offset += entry_size;
            break;
        }

        count++;
    }

    // Subtracts the bytes the loop never read, for instance after a fingerprint stop.
    progress->maximum -= static_cast<unsigned int>(size - nbytes);
    report(abstract, progress);

    // With no counted entry (only erased ones, or the fingerprint first), the buffer is emptied,
    // so the profile step sees no entries.
    if (count == 0) {
        qv_buffer_clear(logbook);
    } else {
        std::memmove(data, data + offset, size - offset);
        qv_buffer_resize(logbook, size - offset);
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_common_device_profile(qv_device_t *abstract, qv_event_progress_t *progress, qv_buffer_t *logbook,
                                          qv_dive_callback_t callback, void *userdata)
{
    oceanic_common_device_t *device = oceanic(abstract);
    const oceanic_layout_t *layout = layout_of(device);
    assert(progress != nullptr);
    assert(logbook != nullptr);

    const unsigned int entry_size = layout->rb_logbook_entry_size;
    const unsigned int rb_begin = layout->rb_profile_begin;
    const unsigned int rb_end = layout->rb_profile_end;
    const unsigned int rb_size = rb_end - rb_begin;

    const unsigned char *entries = qv_buffer_get_data(logbook);
    const size_t size = qv_buffer_get_size(logbook);
    const size_t nentries = size / entry_size;

    // No new dives, so the whole profile ring leaves the expected total.
    if (nentries == 0) {
        QV_DEBUG(abstract->context, "Profile: %08x %08x", 0u, 0u);
        progress->maximum -= rb_size;
        report(abstract, progress);
        return QV_STATUS_SUCCESS;
    }

    // One entry's profile, or false when it is to be skipped (logged).
    qv_status_t status = QV_STATUS_SUCCESS;
    // Erased entries are skipped silently. Bad pointers set status to QV_STATUS_DATAFORMAT but
    // iteration goes on, so the other dives are still delivered and the step ends with that
    // status.
    auto pointers = [&](const unsigned char *entry, unsigned int *begin, unsigned int *end) {
        if (qv_array_isequal(entry, entry_size, 0xFF)) {
            QV_WARNING(abstract->context, "Skipping uninitialized logbook entry!");
            return false;
        }
        oceanic_common_profile_pointers(entry, layout, begin, end);
        if (!in_range(*begin, rb_begin, rb_end) || !in_range(*end, rb_begin, rb_end)) {
            QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%06x 0x%06x).", *begin, *end);
            status = QV_STATUS_DATAFORMAT;
            return false;
        }
        QV_DEBUG(abstract->context, "Entry: %08x %08x", *begin, *end);
        return true;
    };
    // The buffer is oldest-first, so both loops start at nentries - 1, the newest entry, and count
    // down.
    auto entry_at = [&](size_t i) { return entries + i * entry_size; }; // i counts from the newest

    // First pass: how many bytes of the ring the new dives take, gaps
    // between them included.
    unsigned int remaining = rb_size;
    unsigned int total = 0;
    unsigned int start = 0;
    unsigned int previous = 0;
    bool first = true;
    for (size_t i = nentries; i-- > 0;) {
        unsigned int begin = 0, end = 0;
        if (!pointers(entry_at(i), &begin, &end))
            continue;

        if (first) {
            start = end;
            previous = end;
            first = false;
        }

        // length uses FULL, so begin == end means the whole ring; gap uses EMPTY, so adjacent
        // profiles give 0. For example, with the newest profile at 0x1800..0x1A00 and an older one
        // at 0x1500..0x1700, length is 0x200, gap is 0x100 and total grows by 0x300.
        const unsigned int length = qv_ringbuffer_distance(begin, end, QV_RINGBUFFER_FULL, rb_begin, rb_end);
        const unsigned int gap = qv_ringbuffer_distance(end, previous, QV_RINGBUFFER_EMPTY, rb_begin, rb_end);
        if (gap != 0)
            QV_WARNING(abstract->context, "Profiles are not continuous (%u bytes).", gap);

        // Stops before a dive that would wrap past profiles already counted; older entries are not
        // examined.
        if (remaining < length + gap) {
            QV_WARNING(abstract->context, "Unexpected profile size.");
            break;
        }

        total += length + gap;
        remaining -= length + gap;
        previous = begin;
    }

    // previous now holds the begin of the oldest profile taken in.
    QV_DEBUG(abstract->context, "Profile: %08x %08x", previous, start);

    progress->maximum -= rb_size - total;
    report(abstract, progress);

    // May return QV_STATUS_DATAFORMAT when every entry had bad pointers.
    if (total == 0)
        return status;

    qv_rbstream_t *raw = nullptr;
    // Starting at the end of the newest profile and reading backward, the bytes arrive newest dive
    // first, matching the loop order.
    qv_status_t rc = qv_rbstream_new(&raw, abstract, PAGESIZE, PAGESIZE * device->pages_per_read, rb_begin, rb_end,
                                     start, QV_RBSTREAM_BACKWARD);
    if (rc != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to create the ringbuffer stream.");
        return rc;
    }
    std::unique_ptr<qv_rbstream_t, rbstream_deleter> rbstream(raw);

    // One block for every dive: each logbook entry directly in front of its
    // profile, the newest dive at the end.
    const size_t blocksize = size + total;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[blocksize]);
    if (block == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    size_t offset = blocksize;
    remaining = total;
    previous = start;
    // Repeats the first pass's checks, so the same entries, lengths and gaps are met and remaining
    // cannot run short earlier.
    for (size_t i = nentries; i-- > 0;) {
        const unsigned char *entry = entry_at(i);
        unsigned int begin = 0, end = 0;
        if (!pointers(entry, &begin, &end))
            continue;

        unsigned int length = qv_ringbuffer_distance(begin, end, QV_RINGBUFFER_FULL, rb_begin, rb_end);
        const unsigned int gap = qv_ringbuffer_distance(end, previous, QV_RINGBUFFER_EMPTY, rb_begin, rb_end);
        if (gap != 0)
            QV_WARNING(abstract->context, "Profiles are not continuous (%u bytes).", gap);

        if (remaining < length + gap) {
            QV_WARNING(abstract->context, "Unexpected profile size.");
            break;
        }

        // Read backward, the gap to the newer dive comes first and ends up
        // behind this profile, where it is not delivered.
        rc = qv_rbstream_read(rbstream.get(), progress, block.get() + offset - (length + gap), length + gap);
        // On a failed read, the dives already delivered stand and the read status is returned.
        if (rc != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the dive.");
            status = rc;
            break;
        }

        remaining -= length + gap;
        offset -= length + gap;
        // The entry is copied directly in front of its profile; the next older dive is written in
        // front of it.
        offset -= entry_size;
        std::memcpy(block.get() + offset, entry, entry_size);

        // With high memory the entry counts the profile's pages (without
        // the footer page): anything beyond is not part of the dive.
        if (layout->high_memory_start != 0) {
            const unsigned int value = qv_array_uint16_le(entry + 12);
            // Bits 13 to 15 move down to bits 12 to 14 and join the low 12 bits, plus one. For
            // example, 0x0003 gives 4 pages, or 64 bytes, so a length of 0x100 is cut to 64; the
            // value only shortens length.
            const unsigned int npages = (((value & 0xE000) >> 1) | (value & 0x0FFF)) + 1;
            if (npages * PAGESIZE < length)
                length = npages * PAGESIZE;
        }

        const unsigned char *dive = block.get() + offset;
        // The entry doubles as the fingerprint argument. A false return stops the download with
        // the status gathered so far.
        if (!callback(dive, entry_size + length, dive, entry_size, userdata))
            break;

        previous = begin;
    }

    return status;
}

qv_status_t oceanic_common_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    oceanic_common_device_t *device = oceanic(abstract);
    const oceanic_layout_t *layout = layout_of(device);
    const oceanic_common_ops_t *ops = ops_of(abstract);

    // A device without dive memory.
    if (layout->rb_logbook_begin == layout->rb_logbook_end && layout->rb_profile_begin == layout->rb_profile_end)
        return QV_STATUS_SUCCESS;

    // The initial maximum is the size of both rings; devinfo and pointers add their pages, and the
    // later steps trim what they skip.
    qv_event_progress_t progress = {0, (layout->rb_logbook_end - layout->rb_logbook_begin) +
                                           (layout->rb_profile_end - layout->rb_profile_begin)};
    report(abstract, &progress);

    qv_status_t status = ops->devinfo(abstract, &progress);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned int rb_logbook_begin = 0, rb_logbook_end = 0, rb_profile_begin = 0, rb_profile_end = 0;
    status = ops->pointers(abstract, &progress, &rb_logbook_begin, &rb_logbook_end, &rb_profile_begin, &rb_profile_end);
    if (status != QV_STATUS_SUCCESS)
        return status;

    QV_DEBUG(abstract->context, "Logbook: %08x %08x", rb_logbook_begin, rb_logbook_end);
    QV_DEBUG(abstract->context, "Profile: %08x %08x", rb_profile_begin, rb_profile_end);

    // Held by qv_buffer_ptr, so the logbook buffer is released on every return.
    qv_buffer_ptr logbook(qv_buffer_new(0));
    if (logbook == nullptr)
        return QV_STATUS_NOMEMORY;

    status = ops->logbook(abstract, &progress, logbook.get(), rb_logbook_begin, rb_logbook_end);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Nothing new: the profile step only settles the progress (no transfer).
    return ops->profile(abstract, &progress, logbook.get(), callback, userdata);
}

const oceanic_version_t *oceanic_common_match_version(const unsigned char version[], const oceanic_version_t table[],
                                                      size_t count, unsigned int *firmware)
{
    // The first matching row wins, so table order decides between overlapping patterns; a row
    // whose firmware value is below its minimum is passed over.
    for (size_t n = 0; n < count; ++n) {
        const unsigned char *pattern = table[n].pattern;

        // 0: before the first wildcard run, 1: inside it, 2: past it.
        unsigned int run = 0;
        unsigned int value = 0;
        bool match = true;
        // Only PAGESIZE bytes are compared; the extra pattern byte is not read. For example,
        // wildcards at positions 3 and 4 with version bytes 0x01 0x02 give value 0x0102; bytes of
        // later wildcard runs match anything without adding to value.
        for (unsigned int i = 0; i < PAGESIZE && match; ++i) {
            if (pattern[i] != 0) {
                if (pattern[i] != version[i])
                    match = false;
                if (run == 1)
                    run = 2;
            } else {
                if (run == 0)
                    run = 1;
                if (run == 1)
                    value = value * 256 + version[i];
            }
        }

        // A pattern without wildcards yields value 0, so such a row matches only with a minimum of
        // 0.
        if (match && value >= table[n].firmware) {
            if (firmware != nullptr)
                *firmware = value;
            return &table[n];
        }
    }
    return nullptr;
}

void oceanic_common_profile_pointers(const unsigned char entry[], const oceanic_layout_t *layout, unsigned int *begin,
                                     unsigned int *end)
{
    assert(entry != nullptr && layout != nullptr && begin != nullptr && end != nullptr);

    // 256-byte pages apply only with high memory; otherwise pages are PAGESIZE bytes.
    const unsigned int pagesize = layout->high_memory_start != 0 ? 256 : PAGESIZE;
    const unsigned int mode = layout->logbook_pointer_mode;

    unsigned int first = 0, last = 0;
    switch (mode) {
    // Mode 0 packs two 12-bit page numbers into bytes 5 to 7: first takes byte 5 and the low
    // nibble of byte 6, and last takes the high nibble of byte 6 and byte 7.
    case 0:
        first = qv_array_uint16_le(entry + 5);
        last = qv_array_uint16_le(entry + 6) >> 4;
        break;
    case 1:
        first = qv_array_uint16_le(entry + 4);
        last = qv_array_uint16_le(entry + 6);
        break;
    case 2:
    case 3:
        first = qv_array_uint16_le(entry + 16);
        last = qv_array_uint16_le(entry + 18);
        break;
    // Modes above 3 read 32-bit byte addresses that are used without masking.
    default:
        first = qv_array_uint32_le(entry + 8);
        last = qv_array_uint32_le(entry + 12);
        break;
    }

    // Page numbers, as wide as the memory needs.
    if (mode <= 2) {
        // The mask widens with the page count; for example, more than 0x2000 but at most 0x4000
        // pages selects 0x3FFF.
        const unsigned int npages = (layout->memory_size - layout->high_memory_start) / pagesize;
        unsigned int mask = 0x0FFF;
        if (npages > 0x4000)
            mask = 0x7FFF;
        else if (npages > 0x2000)
            mask = 0x3FFF;
        else if (npages > 0x1000)
            mask = 0x1FFF;
        first = (first & mask) * pagesize;
        last = (last & mask) * pagesize;
    }

    *begin = layout->high_memory_start + first;
    *end = layout->high_memory_start + last + (mode <= 3 ? pagesize : 0);
}
