/*
 * Downloads the memory of a dive computer over a serial stream. Open sets up the line, sends
 * wake-up bytes and keeps the INFO answer (model, version) and the MOREINFO answer (serial) in the
 * device; every later call depends on them. Each exchange goes through liquivision_lynx_packet: a
 * 16-byte packet wrapping a 12-character command, answered by a start byte, a payload and a
 * CRC-16. Memory is read by segments through liquivision_lynx_device_read. foreach reads the
 * system segment for the ring pointers and walks the logbook ring back to the fingerprint. It then
 * reads the profile ring backwards and hands each dive to the callback, newest first. Close sends
 * FINISH.
 */
#include "backends/liquivision/liquivision_lynx.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/rbstream.h"
#include "core/ringbuffer.h"
#include "io/line_setup.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Two head bytes, the 12 command characters and two tail bytes.
constexpr size_t PACKET_SIZE = 16;
constexpr size_t COMMAND_SIZE = 12;
constexpr unsigned char PACKET_HEAD[] = {0x00, 0xB1};
constexpr unsigned char PACKET_TAIL[] = {0x0B, 0x0E};
// First byte of every answer, checked by liquivision_lynx_recv.
constexpr unsigned char ANSWER_START = 0xC5;

// Each command is exactly COMMAND_SIZE characters; send copies those 12 and not the terminator.
constexpr char CMD_INFO[] = "INFOINFOINFO";
constexpr char CMD_MOREINFO[] = "MOREINFOMORE";
constexpr char CMD_FINISH[] = "FINISHFINISH";

// A 2-byte little-endian model followed by a 4-byte little-endian version, as device_model and
// device_version read them.
constexpr size_t INFO_SIZE = 6;
constexpr size_t MOREINFO_SIZE = 12;

constexpr unsigned int WAKEUP_COUNT = 6000;
constexpr unsigned char WAKEUP_BYTE = 0xAA;
// Total attempts, the first one included.
constexpr unsigned int MAXRETRIES = 3;

constexpr unsigned int LOG_SIZE = LIQUIVISION_LYNX_LOG_END - LIQUIVISION_LYNX_LOG_BEGIN;                 // 98304
constexpr unsigned int PROFILE_SIZE = LIQUIVISION_LYNX_PROFILE_END - LIQUIVISION_LYNX_PROFILE_BEGIN; // 1945600
// Progress starts from the whole memory foreach could read: the system segment, the whole logbook
// ring and the whole profile ring. foreach lowers it once it knows how much it will read.
constexpr unsigned int PROGRESS_MAXIMUM = LIQUIVISION_LYNX_SEGMENT_SIZE + LOG_SIZE + PROFILE_SIZE;

// Byte offset, within a logbook entry, of the 32-bit little-endian address where that dive's
// profile starts.
constexpr unsigned int OFFSET_PROFILE_START = 16;

struct liquivision_lynx_device_t : qv_device_t {
    // Close does not close or free it.
    qv_iostream_t *iostream = nullptr; // not owned
    // Compared with the first bytes of each logbook entry, which begin with the entry's stored
    // CRC. Entries also reach the callback as fingerprints.
    std::array<unsigned char, LIQUIVISION_LYNX_FINGERPRINT_SIZE> fingerprint{};
    std::array<unsigned char, INFO_SIZE> info{};
    std::array<unsigned char, MOREINFO_SIZE> moreinfo{};
};

qv_status_t liquivision_lynx_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size);
qv_status_t liquivision_lynx_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                         size_t size);
qv_status_t liquivision_lynx_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t liquivision_lynx_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t liquivision_lynx_device_close(qv_device_t *abstract);

// Writing and time synchronisation are not supported.
const qv_device_vtable_t liquivision_lynx_device_vtable = {
    sizeof(liquivision_lynx_device_t),
    QV_FAMILY_LIQUIVISION_LYNX,
    liquivision_lynx_device_set_fingerprint, // set_fingerprint
    liquivision_lynx_device_read,            // read
    nullptr,                                 // write
    liquivision_lynx_device_dump,            // dump
    liquivision_lynx_device_foreach,         // foreach
    nullptr,                                 // timesync
    liquivision_lynx_device_close,           // close
};

// The static_cast holds because devices are allocated from this vtable, whose size entry is
// sizeof(liquivision_lynx_device_t).
liquivision_lynx_device_t *lynx(qv_device_t *abstract)
{
    return static_cast<liquivision_lynx_device_t *>(abstract);
}

qv_status_t liquivision_lynx_send(liquivision_lynx_device_t *device, const char *command);
qv_status_t liquivision_lynx_packet(liquivision_lynx_device_t *device, const char *command, unsigned char *answer,
                                    size_t size);

// Frees a ringbuffer stream on every return path of foreach.
struct rbstream_deleter {
    void operator()(qv_rbstream_t *rbstream) const { qv_rbstream_free(rbstream); }
};
using rbstream_ptr = std::unique_ptr<qv_rbstream_t, rbstream_deleter>;

} // namespace

// Entries are 80 bytes on the model LIQUIVISION_LYNX_XEN and 96 bytes on every other model.
unsigned int liquivision_lynx_header_size(unsigned int model)
{
    return model == LIQUIVISION_LYNX_XEN ? 80 : 96;
}

// Integer division; the bytes left at the end of a page hold no entry.
unsigned int liquivision_lynx_entries_per_page(unsigned int model)
{
    return LIQUIVISION_LYNX_PAGE_SIZE / liquivision_lynx_header_size(model);
}

// Page 0 is skipped, and entries fill each later page from its start. With n entries per page,
// index n + 1 is at 2 * PAGE_SIZE + header size.
unsigned int liquivision_lynx_entry_address(unsigned int model, unsigned int index)
{
    const unsigned int n = liquivision_lynx_entries_per_page(model);
    return (index / n + 1) * LIQUIVISION_LYNX_PAGE_SIZE + (index % n) * liquivision_lynx_header_size(model);
}

// Rebuilds the entry with version in place of its first 4 bytes, where the stored CRC sits, and
// takes CRC-32 over it. Sizes outside 8 to 96 return 0 instead of copying past the record.
unsigned int liquivision_lynx_entry_crc(unsigned int version, const unsigned char *entry, unsigned int size)
{
    std::array<unsigned char, 96> record{};
    if (size < 8 || size > record.size())
        return 0;
    qv_array_uint32_le_set(record.data(), version);
    std::memcpy(record.data() + 4, entry + 4, size - 4);
    // For these two version values the last 6 bytes are left out of the CRC; for all others only
    // the last 2.
    const unsigned int length = (version == 0x17485623 || version == 0x27485623) ? size - 6 : size - 2;
    return qv_checksum_crc32(record.data(), length);
}

qv_status_t liquivision_lynx_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // Freed on every early return; released to *out only after both info commands succeed.
    qv_device_ptr<liquivision_lynx_device_t> device(
        qv_device_allocate<liquivision_lynx_device_t>(context, &liquivision_lynx_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    static constexpr qv_line_change_t LINES[] = {
        {qv_modem_line_t::dtr, 0, "Failed to set the DTR line."},
        {qv_modem_line_t::rts, 0, "Failed to set the RTS line."},
    };
    // 9600 baud, a 3 s timeout, DTR and RTS cleared, 100 ms to settle and both directions purged.
    const qv_line_setup_t setup = {
        .baudrate = 9600, .timeout_ms = 3000, .lines = LINES, .settle_ms = 100, .purge = QV_DIRECTION_ALL};
    qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Wake the device up: a long run of single bytes, whatever becomes of them.
    for (unsigned int i = 0; i < WAKEUP_COUNT; i++)
        qv_iostream_write(stream, &WAKEUP_BYTE, 1, nullptr);

    // INFO comes first: its model and version decide the entry size and CRC in foreach and the
    // model in devinfo.
    status = liquivision_lynx_packet(device.get(), CMD_INFO, device->info.data(), device->info.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the info command.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Info", device->info.data(), device->info.size());

    status = liquivision_lynx_packet(device.get(), CMD_MOREINFO, device->moreinfo.data(), device->moreinfo.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the more info command.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "More", device->moreinfo.data(), device->moreinfo.size());

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

unsigned int device_model(const liquivision_lynx_device_t *device)
{
    return qv_array_uint16_le(device->info.data());
}

unsigned int device_version(const liquivision_lynx_device_t *device)
{
    return qv_array_uint32_le(device->info.data() + 2);
}

// The firmware is reported as 0. The serial is the first four bytes of MOREINFO, little-endian.
void emit_devinfo(liquivision_lynx_device_t *device)
{
    qv_event_devinfo_t devinfo = {};
    devinfo.model = device_model(device);
    devinfo.firmware = 0;
    devinfo.serial = qv_array_uint32_le(device->moreinfo.data());
    qv_device_event(device, QV_EVENT_DEVINFO, &devinfo);
}

qv_status_t liquivision_lynx_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size)
{
    return qv_device_fingerprint_set(lynx(abstract)->fingerprint, data, size);
}

// Segment by segment: "PAGE" ppp ppp s s reads segment s of page ppp.
qv_status_t liquivision_lynx_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                         size_t size)
{
    liquivision_lynx_device_t *device = lynx(abstract);
    // Both address and size must be whole segments within memory. The check is written as size >
    // MEMORY_SIZE - address so the sum cannot overflow.
    if (address % LIQUIVISION_LYNX_SEGMENT_SIZE != 0 || size % LIQUIVISION_LYNX_SEGMENT_SIZE != 0 ||
        address > LIQUIVISION_LYNX_MEMORY_SIZE || size > LIQUIVISION_LYNX_MEMORY_SIZE - address)
        return QV_STATUS_INVALIDARGS;

    // The segment number runs from 0 to 3 within a page and carries into the next page below.
    unsigned int page = address / LIQUIVISION_LYNX_PAGE_SIZE;
    unsigned int segment = (address / LIQUIVISION_LYNX_SEGMENT_SIZE) % 4;
    for (size_t nbytes = 0; nbytes < size; nbytes += LIQUIVISION_LYNX_SEGMENT_SIZE) {
        char command[COMMAND_SIZE + 1] = {};
        // Four letters, the page twice in three digits and the segment twice: page 7 segment 2
        // gives "PAGE00700722", exactly COMMAND_SIZE characters.
        std::snprintf(command, sizeof(command), "PAGE%03u%03u%u%u", page, page, segment, segment);
        qv_status_t status = liquivision_lynx_packet(device, command, data + nbytes, LIQUIVISION_LYNX_SEGMENT_SIZE);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read page %u segment %u.", page, segment);
            return status;
        }
        if (++segment == 4) {
            segment = 0;
            page++;
        }
    }
    return QV_STATUS_SUCCESS;
}

// Devinfo is emitted first. The whole memory is then read into the resized buffer, with the
// segment size as the chunk size.
qv_status_t liquivision_lynx_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    emit_devinfo(lynx(abstract));

    if (!qv_buffer_resize(buffer, LIQUIVISION_LYNX_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    return qv_device_dump_read(abstract, 0, qv_buffer_get_data(buffer), LIQUIVISION_LYNX_MEMORY_SIZE,
                               LIQUIVISION_LYNX_SEGMENT_SIZE);
}

// A logbook entry kept for download: where it lies in the logbook buffer.
struct kept_entry {
    unsigned int offset;
};

// A profile start must lie in [PROFILE_BEGIN, PROFILE_END); PROFILE_END itself is refused.
qv_status_t check_profile_start(qv_context_t *context, unsigned int start)
{
    if (start < LIQUIVISION_LYNX_PROFILE_BEGIN || start >= LIQUIVISION_LYNX_PROFILE_END) {
        QV_ERROR(context, "Invalid profile ringbuffer pointer (%08x).", start);
        return QV_STATUS_DATAFORMAT;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t liquivision_lynx_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    liquivision_lynx_device_t *device = lynx(abstract);
    qv_context_t *context = abstract->context;
    const unsigned int model = device_model(device);
    const unsigned int version = device_version(device);
    // Size of one logbook entry for this model; it sets the stride of the logbook walk and the
    // size of each dive header.
    const unsigned int S = liquivision_lynx_header_size(model);

    qv_event_progress_t progress = {0, PROGRESS_MAXIMUM};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    emit_devinfo(device);

    // Segment 0 holds the logbook and profile ring pointers.
    std::array<unsigned char, LIQUIVISION_LYNX_SEGMENT_SIZE> system{};
    qv_status_t status = liquivision_lynx_device_read(abstract, 0, system.data(), system.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the memory.");
        return status;
    }

    // The logbook pointers are stored as entry indexes and turned into addresses here; an address
    // equal to LOG_END is accepted.
    const unsigned int log_begin =
        liquivision_lynx_entry_address(model, qv_array_uint16_le(system.data() + LIQUIVISION_LYNX_OFFSET_LOG_BEGIN));
    const unsigned int log_end =
        liquivision_lynx_entry_address(model, qv_array_uint16_le(system.data() + LIQUIVISION_LYNX_OFFSET_LOG_END));
    if (log_begin < LIQUIVISION_LYNX_LOG_BEGIN || log_begin > LIQUIVISION_LYNX_LOG_END ||
        log_end < LIQUIVISION_LYNX_LOG_BEGIN || log_end > LIQUIVISION_LYNX_LOG_END) {
        QV_ERROR(context, "Invalid logbook pointers (%04x, %04x).", log_begin, log_end);
        return QV_STATUS_DATAFORMAT;
    }
    // The profile pointers are stored as absolute addresses.
    const unsigned int profile_begin = qv_array_uint32_le(system.data() + LIQUIVISION_LYNX_OFFSET_PROFILE_BEGIN);
    const unsigned int profile_end = qv_array_uint32_le(system.data() + LIQUIVISION_LYNX_OFFSET_PROFILE_END);
    if (profile_begin < LIQUIVISION_LYNX_PROFILE_BEGIN || profile_begin > LIQUIVISION_LYNX_PROFILE_END ||
        profile_end < LIQUIVISION_LYNX_PROFILE_BEGIN || profile_end > LIQUIVISION_LYNX_PROFILE_END) {
        QV_ERROR(context, "Invalid profile pointers (%04x, %04x).", profile_begin, profile_end);
        return QV_STATUS_DATAFORMAT;
    }

    progress.current += LIQUIVISION_LYNX_SEGMENT_SIZE;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // As large as the whole logbook ring, so it holds every entry even when none has been
    // downloaded before.
    std::unique_ptr<unsigned char[]> logbook(new (std::nothrow) unsigned char[LOG_SIZE]);
    if (logbook == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_rbstream_t *raw = nullptr;
    // Reads start at log_end and run downwards; the decrements of a below mirror the stream's
    // position.
    status = qv_rbstream_new(&raw, abstract, LIQUIVISION_LYNX_SEGMENT_SIZE, LIQUIVISION_LYNX_SEGMENT_SIZE,
                             LIQUIVISION_LYNX_LOG_BEGIN, LIQUIVISION_LYNX_LOG_END, log_end, QV_RBSTREAM_BACKWARD);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to create the ringbuffer stream.");
        return status;
    }
    rbstream_ptr rblog(raw);

    // The walk, newest entry first; entries are stacked from the end of the
    // logbook buffer downwards.
    const unsigned int tail = LIQUIVISION_LYNX_PAGE_SIZE % S;
    std::vector<unsigned int> kept; // buffer offsets, newest first
    std::array<unsigned char, LIQUIVISION_LYNX_PAGE_SIZE> unused{};
    // a is the device address just above the next bytes the stream returns; consumed counts every
    // byte read, tails included.
    unsigned int a = log_end;
    unsigned int consumed = 0;
    unsigned int position = LOG_SIZE;
    bool damaged = false;
    for (;;) {
        // The mirror of the stream's wrap from the bottom of the ring back to its top.
        if (a == LIQUIVISION_LYNX_LOG_BEGIN)
            a = LIQUIVISION_LYNX_LOG_END;
        if (a % LIQUIVISION_LYNX_PAGE_SIZE == 0 && tail != 0) {
            status = qv_rbstream_read(rblog.get(), &progress, unused.data(), tail);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to read the memory.");
                return status;
            }
            a -= tail;
            consumed += tail;
        }

        // Stops once the logbook buffer cannot take another entry.
        if (position < S)
            break;
        unsigned char *entry = logbook.get() + position - S;
        status = qv_rbstream_read(rblog.get(), &progress, entry, S);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the memory.");
            return status;
        }
        a -= S;
        consumed += S;

        // An entry of only 0xFF bytes is erased memory: there are no older entries.
        if (qv_array_isequal(entry, S, 0xFF))
            break;

        // A damaged entry fails the download, but only after the dives
        // newer than it: one bad old entry must not keep every newer dive
        // from ever being downloaded.
        const unsigned int stored = qv_array_uint32_le(entry);
        const unsigned int computed = liquivision_lynx_entry_crc(version, entry, S);
        if (stored != computed) {
            QV_WARNING(context, "Invalid dive checksum (%08x %08x)", stored, computed);
            damaged = true;
            break;
        }

        // This entry and everything older was downloaded before.
        if (std::memcmp(entry, device->fingerprint.data(), LIQUIVISION_LYNX_FINGERPRINT_SIZE) == 0)
            break;

        position -= S;
        kept.push_back(position);
        // The whole ring has been walked once.
        if (consumed >= LOG_SIZE)
            break;
    }

    // The logbook bytes not walked are not coming.
    progress.maximum -= LOG_SIZE - std::min(consumed, LOG_SIZE);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // The profile bytes needed: each profile runs from its start to the
    // start of the next newer one; what no longer fits the ring is dropped
    // from that dive on.
    unsigned int total = 0;
    {
        // The newest dive's profile runs up to profile_end.
        unsigned int previous = profile_end;
        unsigned int budget = PROFILE_SIZE;
        for (unsigned int offset : kept) {
            const unsigned int start = qv_array_uint32_le(logbook.get() + offset + OFFSET_PROFILE_START);
            if ((status = check_profile_start(context, start)) != QV_STATUS_SUCCESS)
                return status;
            const unsigned int length = qv_ringbuffer_distance(start, previous, QV_RINGBUFFER_FULL,
                                                               LIQUIVISION_LYNX_PROFILE_BEGIN,
                                                               LIQUIVISION_LYNX_PROFILE_END);
            previous = start;
            // Once a dive does not fit, budget drops to 0, so only zero-length profiles are
            // counted after it. With a budget of 1000 and lengths 600, 500 and 300, total is 600.
            if (length <= budget) {
                total += length;
                budget -= length;
            } else {
                budget = 0;
            }
        }
    }

    progress.maximum -= PROFILE_SIZE - total;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // Room for every kept profile plus one header, below the lowest profile.
    std::unique_ptr<unsigned char[]> dives(new (std::nothrow) unsigned char[total + S]);
    if (dives == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    raw = nullptr;
    status = qv_rbstream_new(&raw, abstract, LIQUIVISION_LYNX_SEGMENT_SIZE, LIQUIVISION_LYNX_SEGMENT_SIZE,
                             LIQUIVISION_LYNX_PROFILE_BEGIN, LIQUIVISION_LYNX_PROFILE_END, profile_end,
                             QV_RBSTREAM_BACKWARD);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to create the ringbuffer stream.");
        return status;
    }
    rbstream_ptr rbprofile(raw);

    // Each dive's profile is read below the previous one's header, and its
    // own header then written just below it: one buffer serves every dive.
    unsigned int previous = profile_end;
    // Repeats the budget pass, so each dive gets the same length here as it was counted with
    // there.
    unsigned int remaining = total;
    for (unsigned int offset : kept) {
        const unsigned char *entry = logbook.get() + offset;
        const unsigned int start = qv_array_uint32_le(entry + OFFSET_PROFILE_START);
        if ((status = check_profile_start(context, start)) != QV_STATUS_SUCCESS)
            return status;
        unsigned int length = qv_ringbuffer_distance(start, previous, QV_RINGBUFFER_FULL,
                                                     LIQUIVISION_LYNX_PROFILE_BEGIN, LIQUIVISION_LYNX_PROFILE_END);
        if (remaining < length) {
            remaining = 0;
            length = 0;
        } else {
            remaining -= length;
        }

        // The stream continues downwards, so these bytes are the ones just below the newer dive's
        // profile. Placed at remaining + S, they end where that dive's header began, overwriting a
        // header the callback has already had.
        status = qv_rbstream_read(rbprofile.get(), &progress, dives.get() + remaining + S, length);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the dive.");
            return status;
        }

        unsigned char *dive = dives.get() + remaining;
        // The header passed on carries version in its first 4 bytes, the layout that
        // liquivision_lynx_entry_crc checks.
        qv_array_uint32_le_set(dive, version);
        std::memcpy(dive + 4, entry + 4, S - 4);

        // The callback gets the header followed by the profile, with the entry's first bytes as
        // fingerprint. Returning false ends the download with success, even after a damaged entry.
        if (!callback(dive, S + length, entry, LIQUIVISION_LYNX_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;
        previous = start;
    }
    // A damaged entry is reported only after every newer dive has been delivered.
    return damaged ? QV_STATUS_DATAFORMAT : QV_STATUS_SUCCESS;
}

qv_status_t liquivision_lynx_device_close(qv_device_t *abstract)
{
    liquivision_lynx_device_t *device = lynx(abstract);
    // FINISH expects no answer, so only sending it can fail.
    qv_status_t status = liquivision_lynx_packet(device, CMD_FINISH, nullptr, 0);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(abstract->context, "Failed to send the finish command.");
    return status;
}

// The packet bytes are 00 B1, the 12 command characters, then 0B 0E.
qv_status_t liquivision_lynx_send(liquivision_lynx_device_t *device, const char *command)
{
    unsigned char packet[PACKET_SIZE] = {};
    packet[0] = PACKET_HEAD[0];
    packet[1] = PACKET_HEAD[1];
    std::memcpy(packet + 2, command, COMMAND_SIZE);
    packet[14] = PACKET_TAIL[0];
    packet[15] = PACKET_TAIL[1];
    qv_status_t status = qv_iostream_write(device->iostream, packet, sizeof(packet), nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the packet.");
    return status;
}

// An answer is the start byte, size payload bytes and a big-endian CRC-16-CCITT over the payload
// with initial value 0xFFFF. INFO, for example, reads 6 + 3 = 9 bytes. size may not exceed a
// segment.
qv_status_t liquivision_lynx_recv(liquivision_lynx_device_t *device, unsigned char *data, size_t size)
{
    std::array<unsigned char, LIQUIVISION_LYNX_SEGMENT_SIZE + 3> answer{};
    qv_status_t status = qv_iostream_read(device->iostream, answer.data(), size + 3, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the packet.");
        return status;
    }
    if (answer[0] != ANSWER_START) {
        QV_ERROR(device->context, "Unexpected answer start byte (%02x).", answer[0]);
        return QV_STATUS_PROTOCOL;
    }
    const unsigned int crc = qv_array_uint16_be(answer.data() + 1 + size);
    const unsigned int ccrc = qv_checksum_crc16_ccitt(answer.data() + 1, size, 0xFFFF, 0x0000);
    if (crc != ccrc) {
        QV_ERROR(device->context, "Unexpected answer checksum (%04x %04x).", crc, ccrc);
        return QV_STATUS_PROTOCOL;
    }
    std::memcpy(data, answer.data() + 1, size);
    return QV_STATUS_SUCCESS;
}

// One command and its answer of size bytes (none for 0), with up to three
// attempts after a timeout or a damaged answer.
qv_status_t liquivision_lynx_packet(liquivision_lynx_device_t *device, const char *command, unsigned char *answer,
                                    size_t size)
{
    // Cancellation is checked before every attempt, so a cancel also stops the retries.
    for (unsigned int attempt = 1;; attempt++) {
        if (qv_device_is_cancelled(device))
            return QV_STATUS_CANCELLED;

        qv_status_t status = liquivision_lynx_send(device, command);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to send the command.");
            return status;
        }
        // Commands without an answer, like FINISH, are done once sent.
        if (size == 0)
            return QV_STATUS_SUCCESS;

        status = liquivision_lynx_recv(device, answer, size);
        if (status == QV_STATUS_SUCCESS)
            return status;
        QV_ERROR(device->context, "Failed to receive the answer.");
        // Only timeouts and damaged answers are retried; other errors, and the third failure, are
        // returned at once.
        if ((status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL) || attempt >= MAXRETRIES)
            return status;
        // The pause and input purge drop what is left of a failed answer, so it is not read as the
        // start of the next one.
        qv_iostream_sleep(device->iostream, 100);
        qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
    }
}

} // namespace
