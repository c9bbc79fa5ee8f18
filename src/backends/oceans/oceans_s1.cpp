/*
 * Drives a dive computer over a text-line protocol: each command is one line, answered by a line
 * that echoes the command name followed by ">ok" (with optional text) or by ">xmr" and an
 * XMODEM-CRC transfer. oceans_s1_transfer builds and checks these lines, and
 * oceans_s1_xmodem_packet collects the blocks into a buffer. foreach reads the version, downloads
 * the dive list, keeps the dives that start after the stored fingerprint, and fetches them one by
 * one from the highest number down, handing each start time back as the fingerprint. timesync
 * sends the UTC time in ticks, and open only binds the stream, sets its timeout and purges it.
 */
#include "backends/oceans/oceans_s1.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "backends/oceans/oceans_s1_text.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <string_view>

namespace {

// Applied to the stream at open, so it bounds every read in the transfers below.
constexpr int TIMEOUT = 4000; // milliseconds
// Only the starting capacity: the same buffer holds the list and then each dive, and appends grow
// it.
constexpr size_t LIST_CAPACITY = 4096;

struct oceans_s1_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Only dives whose start is strictly greater than this value are fetched; with 0, every dive
    // with a positive start is fetched.
    int64_t fingerprint = 0;           // start time of the newest known dive; 0 none
};

// Declared ahead so the vtable below can name them.
qv_status_t oceans_s1_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t oceans_s1_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t oceans_s1_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);

const qv_device_vtable_t oceans_s1_device_vtable = {
    sizeof(oceans_s1_device_t),
    QV_FAMILY_OCEANS_S1,
    oceans_s1_device_set_fingerprint, // set_fingerprint
    nullptr,                          // read
    nullptr,                          // write
    nullptr,                          // dump
    oceans_s1_device_foreach,         // foreach
    oceans_s1_device_timesync,        // timesync
    nullptr,                          // close
};

// Valid only for devices allocated with oceans_s1_device_vtable, whose size slot reserves the
// derived struct.
oceans_s1_device_t *s1(qv_device_t *abstract)
{
    return static_cast<oceans_s1_device_t *>(abstract);
}

bool is_line_end(unsigned char c)
{
    return c == '\r' || c == '\n';
}

// Receives an XMODEM-CRC transfer into output (emptied first): the host asks
// with 'C', then acknowledges each block and the end. The transfer's padding
// of line ends is cut down to one line end.
qv_status_t oceans_s1_xmodem_packet(oceans_s1_device_t *device, qv_buffer_t *output)
{
    qv_context_t *context = device->context;

    // Clearing first matters because the caller reuses one buffer for the list and every dive;
    // without it, blocks would pile up after the previous transfer.
    if (!qv_buffer_clear(output)) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    const unsigned char start = OCEANS_S1_CRC_START;
    qv_status_t status = qv_iostream_write(device->iostream, &start, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the start byte.");
        return status;
    }

    const unsigned char ack = OCEANS_S1_ACK;
    unsigned int sequence = 1;
    // One block is SOH, sequence, its complement, OCEANS_S1_BLOCK_DATA data bytes and a big-endian
    // CRC that starts at offset 3 + OCEANS_S1_BLOCK_DATA.
    std::array<unsigned char, OCEANS_S1_BLOCK_SIZE> packet{};
    for (;;) {
        size_t nbytes = 0;
        // The first read may return only part of a block; byte 0 alone is enough to recognise EOT.
        status = qv_iostream_read(device->iostream, packet.data(), packet.size(), &nbytes);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the packet.");
            return status;
        }
        if (nbytes == 0) {
            QV_ERROR(context, "Unexpected packet length (%zu).", nbytes);
            return QV_STATUS_PROTOCOL;
        }
        // Any bytes that arrive after EOT in the same read are ignored.
        if (packet[0] == OCEANS_S1_EOT)
            break;
        if (nbytes < 3) {
            QV_ERROR(context, "Unexpected packet length (%zu).", nbytes);
            return QV_STATUS_PROTOCOL;
        }
        // Sequence starts at 1 and byte 2 must equal 255 minus it: block 1 carries 1 and 254, and
        // the block after 255 carries 0 and 255.
        if (packet[0] != OCEANS_S1_SOH || packet[1] != sequence || packet[2] != 255 - sequence) {
            QV_ERROR(context, "Unexpected packet header.");
            return QV_STATUS_PROTOCOL;
        }
        // Keeps reading until the block is full, since one read need not return all of it.
        while (nbytes < packet.size()) {
            size_t more = 0;
            status = qv_iostream_read(device->iostream, packet.data() + nbytes, packet.size() - nbytes, &more);
            if (status == QV_STATUS_SUCCESS && more == 0) {
                // Nothing came and nothing failed: the block stays short.
                QV_ERROR(context, "Unexpected packet length (%zu).", nbytes);
                return QV_STATUS_PROTOCOL;
            }
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to receive the packet.");
                return status;
            }
            nbytes += more;
        }

        const unsigned int received = qv_array_uint16_be(packet.data() + 3 + OCEANS_S1_BLOCK_DATA);
        // The CRC covers only the data bytes, not the three header bytes.
        const unsigned int computed = qv_checksum_crc16_ccitt(packet.data() + 3, OCEANS_S1_BLOCK_DATA, 0, 0);
        if (received != computed) {
            QV_ERROR(context, "Unexpected answer checksum (%04x %04x).", received, computed);
            return QV_STATUS_PROTOCOL;
        }

        // Data is stored and acknowledged only after the CRC matches; a bad block aborts the whole
        // transfer without an acknowledgement.
        if (!qv_buffer_append(output, packet.data() + 3, OCEANS_S1_BLOCK_DATA)) {
            QV_ERROR(context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
        status = qv_iostream_write(device->iostream, &ack, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to send the acknowledgement.");
            return status;
        }
        sequence = (sequence + 1) % 256;
    }

    // The EOT is acknowledged too, which closes the exchange before any trimming.
    status = qv_iostream_write(device->iostream, &ack, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the acknowledgement.");
        return status;
    }

    // The last block is padded with line ends: keep only the first of the
    // run at the end. A last byte that is no line end is text and stays.
    const unsigned char *data = qv_buffer_get_data(output);
    size_t n = qv_buffer_get_size(output);
    // For data ending in "x\r\n\n", the loop drops the final '\n' and then the '\n' before it,
    // leaving "x\r"; n > 1 keeps at least one byte.
    while (n > 1 && is_line_end(data[n - 1]) && is_line_end(data[n - 2]))
        n--;
    qv_buffer_resize(output, n); // shrinking never fails
    return QV_STATUS_SUCCESS;
}

// Sends the command line name (and, with format, a space and the formatted
// arguments) and receives the answer. With answer (OCEANS_S1_LINE_SIZE
// bytes) the text after ">ok" is copied there; with output an XMODEM
// transfer after ">xmr" fills it. The answer must be the kind the command
// asks for: ">ok" when no output is wanted, ">xmr" when it is.
__attribute__((format(printf, 5, 6))) qv_status_t oceans_s1_transfer(oceans_s1_device_t *device,
                                                                     qv_buffer_t *output, char *answer,
                                                                     const char *name, const char *format, ...)
{
    qv_context_t *context = device->context;

    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    // The line, with its line feed, takes at most OCEANS_S1_LINE_SIZE bytes.
    const size_t room = OCEANS_S1_LINE_SIZE - 1;
    // Names longer than OCEANS_S1_LINE_SIZE are refused at once; the check before the newline
    // tightens the limit to OCEANS_S1_LINE_SIZE - 1, so a name of exactly that length passes only
    // without arguments.
    std::string line(name);
    if (line.size() > OCEANS_S1_LINE_SIZE) {
        QV_ERROR(context, "Not enough space for the command string.");
        return QV_STATUS_NOMEMORY;
    }
    if (format != nullptr) {
        if (line.size() >= OCEANS_S1_LINE_SIZE) {
            QV_ERROR(context, "Not enough space for the separator.");
            return QV_STATUS_NOMEMORY;
        }
        line += ' ';
        char arguments[OCEANS_S1_LINE_SIZE] = {};
        va_list ap;
        va_start(ap, format);
        // vsnprintf returns the full length even when it truncates, so over-long arguments fail
        // the size test instead of being sent cut short.
        const int n = std::vsnprintf(arguments, sizeof(arguments), format, ap);
        va_end(ap);
        if (n < 0 || line.size() + static_cast<size_t>(n) > OCEANS_S1_LINE_SIZE) {
            QV_ERROR(context, "Not enough space for the arguments.");
            return QV_STATUS_NOMEMORY;
        }
        line += arguments;
    }
    if (line.size() > room) {
        QV_ERROR(context, "Not enough space for the newline.");
        return QV_STATUS_NOMEMORY;
    }
    QV_DEBUG(context, "cmd: %s", line.c_str());
    line += '\n';

    qv_status_t status = qv_iostream_write(device->iostream, line.data(), line.size(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the command.");
        return status;
    }

    std::array<char, OCEANS_S1_LINE_SIZE + 1> buffer{};
    size_t nbytes = 0;
    // One read is taken as the whole response line; the buffer's extra byte guarantees room for
    // the terminator.
    status = qv_iostream_read(device->iostream, buffer.data(), OCEANS_S1_LINE_SIZE, &nbytes);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the response.");
        return status;
    }
    // The trailing CR and LF are stripped, so the comparisons below see only text.
    while (nbytes > 0 && is_line_end(static_cast<unsigned char>(buffer[nbytes - 1])))
        nbytes--;
    buffer[nbytes] = '\0';
    QV_DEBUG(context, "rcv: %s", buffer.data());

    const std::string_view received(buffer.data(), nbytes);
    const std::string_view command(name);
    // The reply must begin with the echoed command name; the suffix is judged on what follows it.
    if (received.substr(0, command.size()) != command) {
        QV_ERROR(context, "Received unexpected packet data ('%s').", buffer.data());
        return QV_STATUS_PROTOCOL;
    }
    std::string_view rest = received.substr(command.size());

    // ">ok" is accepted only when no transfer buffer was given, and leading spaces after it are
    // dropped. For "utc", the reply "utc>ok" leaves rest empty.
    if (rest.substr(0, 3) == ">ok" && output == nullptr) {
        rest.remove_prefix(3);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        if (answer != nullptr) {
            // The answer buffer must hold the text and its terminator.
            if (rest.size() + 1 > OCEANS_S1_LINE_SIZE) {
                QV_ERROR(context, "Unexpected packet length (%zu).", rest.size());
                return QV_STATUS_PROTOCOL;
            }
            std::memcpy(answer, rest.data(), rest.size());
            answer[rest.size()] = '\0';
        } else if (!rest.empty()) {
            QV_ERROR(context, "Unexpected packet length (%zu).", rest.size());
            return QV_STATUS_PROTOCOL;
        }
        return QV_STATUS_SUCCESS;
    }

    if (rest.substr(0, 4) == ">xmr" && output != nullptr) {
        // Extra text after ">xmr" is only logged; the transfer still goes ahead.
        if (rest.size() > 4)
            QV_WARNING(context, "Packet contains extra data ('%s').", buffer.data() + command.size() + 4);
        return oceans_s1_xmodem_packet(device, output);
    }

    // Also reached for a mismatched pair, such as ">ok" when output was given or ">xmr" when it
    // was not.
    QV_ERROR(context, "Received unexpected packet data ('%s').", buffer.data());
    return QV_STATUS_PROTOCOL;
}

qv_status_t oceans_s1_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    oceans_s1_device_t *device = s1(abstract);
    // Size 0 clears the fingerprint, so every dive with a positive start is downloaded again.
    if (size == 0) {
        device->fingerprint = 0;
        return QV_STATUS_SUCCESS;
    }
    if (size != OCEANS_S1_FINGERPRINT_SIZE || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    // Read as a big-endian 64-bit value and stored as signed, matching how foreach encodes the
    // fingerprints it reports, so a reported fingerprint can be passed back unchanged.
    device->fingerprint = static_cast<int64_t>(qv_array_uint64_be(data));
    return QV_STATUS_SUCCESS;
}

// A dive of the list that is newer than the fingerprint.
struct listed_dive {
    unsigned int number;
    int64_t start;
};

qv_status_t oceans_s1_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    oceans_s1_device_t *device = s1(abstract);
    qv_context_t *context = abstract->context;

    // The first progress event goes out before the dive count is known; the maximum is reset once
    // the list is parsed.
    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    char version[OCEANS_S1_LINE_SIZE] = {};
    qv_status_t status = oceans_s1_transfer(device, nullptr, version, "version", nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the version.");
        return status;
    }
    unsigned int major = 0, minor = 0, number = 0;
    // The reply must read decimal major, '.', decimal minor, then a hex number; firmware puts
    // major in the high 16 bits, so 1.5 becomes 0x10005.
    if (!oceans_s1_scan(version).u32(major).literal(".").u32(minor).hex(number).done()) {
        QV_ERROR(context, "Failed to parse the version response.");
        return QV_STATUS_PROTOCOL;
    }
    qv_event_devinfo_t devinfo = {};
    devinfo.model = 0;
    devinfo.firmware = (major << 16) + minor;
    devinfo.serial = 0;
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    // Because each transfer clears this buffer, the data handed to the callback is valid only
    // until the next dlget.
    qv_buffer_ptr buffer(qv_buffer_new(LIST_CAPACITY));
    if (buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    status = oceans_s1_transfer(device, buffer.get(), nullptr, "dllist", nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to download the dive list.");
        return status;
    }

    // The dives to fetch, the highest number first.
    std::list<listed_dive> dives;
    // open marks a dive line not yet closed by enddive; current holds that line's parsed fields.
    bool open = false;
    oceans_s1_dive_line current;
    oceans_s1_lines lines(qv_buffer_get_data(buffer.get()), qv_buffer_get_size(buffer.get()));
    std::string_view line;
    while (lines.next(line)) {
        const std::string text(line);
        // These come before the "dive" test because "divelog" also starts with "dive".
        if (oceans_s1_starts_with(line, "divelog") || oceans_s1_starts_with(line, "endlog") ||
            oceans_s1_starts_with(line, "continue"))
            continue;
        if (oceans_s1_starts_with(line, "enddive")) {
            if (!open) {
                QV_WARNING(context, "Unexpected line '%s'.", text.c_str());
                continue;
            }
            open = false;
            // Insertion keeps the list sorted by descending number: with 7 and 5 listed, 6 stops
            // at 5 and goes before it, giving 7, 6, 5. An equal number goes after the existing
            // entries.
            if (current.start > device->fingerprint) {
                auto at = dives.begin();
                while (at != dives.end() && at->number > current.number)
                    ++at;
                dives.insert(at, listed_dive{current.number, current.start});
            }
            continue;
        }
        if (oceans_s1_starts_with(line, "dive")) {
            // The earlier dive is dropped because its fields are overwritten, and parsing
            // continues.
            if (open)
                QV_ERROR(context, "Skipping dive without 'enddive' line.");
            // A dive line that cannot be parsed ends foreach before any dive has been delivered.
            if (!oceans_s1_parse_dive(line, current)) {
                QV_ERROR(context, "Failed to parse the line '%s'.", text.c_str());
                return QV_STATUS_DATAFORMAT;
            }
            open = true;
            continue;
        }
        QV_WARNING(context, "Unexpected line '%s'.", text.c_str());
    }
    // A dive left open at the end of the list is never queued.
    if (open)
        QV_WARNING(context, "Skipping dive without 'enddive' line.");

    progress.current = 1;
    // The list download counts as step 1, and each dive adds one more step.
    progress.maximum = static_cast<unsigned int>(dives.size()) + 1;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    for (const listed_dive &dive : dives) {
        // The range from number to number + 1 asks for that single dive.
        status = oceans_s1_transfer(device, buffer.get(), nullptr, "dlget", "%u %u", dive.number, dive.number + 1);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to download the dive.");
            return status;
        }
        progress.current += 1;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

        unsigned char fingerprint[OCEANS_S1_FINGERPRINT_SIZE] = {};
        qv_array_uint64_be_set(fingerprint, static_cast<uint64_t>(dive.start));
        // A false return stops the remaining downloads, yet foreach still reports success.
        if (!callback(qv_buffer_get_data(buffer.get()), static_cast<unsigned int>(qv_buffer_get_size(buffer.get())),
                      fingerprint, sizeof(fingerprint), userdata))
            break;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t oceans_s1_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    oceans_s1_device_t *device = s1(abstract);

    // The fields are the UTC time: the zone given with them does not apply.
    qv_datetime_t utc = *datetime;
    // Clearing the zone makes mktime convert the fields as given, with no offset. Negative ticks
    // are refused.
    utc.timezone = QV_TIMEZONE_NONE;
    const qv_ticks_t ticks = qv_datetime_mktime(&utc);
    if (ticks < 0) {
        QV_ERROR(abstract->context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }

    // The ticks are sent as a signed decimal integer, and the reply must be ">ok" with no text.
    qv_status_t status = oceans_s1_transfer(device, nullptr, nullptr, "utc", "%" PRId64, static_cast<int64_t>(ticks));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to set the date/time.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t oceans_s1_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    // *out is set to null here, so every failure path below leaves it null.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The smart pointer frees the device on every early return until release.
    qv_device_ptr<oceans_s1_device_t> device(
        qv_device_allocate<oceans_s1_device_t>(context, &oceans_s1_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    // The stream stays owned by the caller; the vtable has no close slot.
    device->iostream = stream;
    device->fingerprint = 0;

    qv_status_t status = qv_iostream_set_timeout(stream, TIMEOUT);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the timeout.");
        return status;
    }
    // Discards pending bytes so the first read answers the first command; its status is not
    // checked.
    qv_iostream_purge(stream, QV_DIRECTION_ALL);

    *out = device.release();
    return QV_STATUS_SUCCESS;
}
