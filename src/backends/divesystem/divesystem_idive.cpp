/*
 * Drives a dive computer over a framed, CRC-checked request/answer protocol, and separately
 * through its boot loader. divesystem_idive_device_open wraps a BLE stream in a packet stream and
 * sets up the line. Every later command goes through divesystem_idive_transfer, which retries
 * divesystem_idive_packet, the single framed exchange. foreach identifies the device, picks a
 * command_set by model and firmware, and asks for the range of dive numbers. It walks that range
 * newest first, putting each dive's header and sample records into one buffer for the callback,
 * and stops at the stored fingerprint. timesync sends seconds since the device epoch plus an index
 * into the shared timezone table; fwupdate decodes and checks a hexadecimal firmware file before
 * it switches the device into its boot loader and sends the file frame by frame.
 */
#include "backends/divesystem/divesystem_idive.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>
#include <libquivelmarine/datetime.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"
#include "io/packet.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// START opens every frame in both directions. In an answer, the last payload byte is ACK or NAK.
constexpr unsigned char START = 0x55;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;

// Second byte of the identify and dive-range commands.
constexpr unsigned char ARG_IDENTIFY = 0xED;
constexpr unsigned char ARG_RANGE = 0x8D;

// Used only by timesync, and only for models above the generation limit.
constexpr unsigned char CMD_TIMESYNC = 0x13;

// Attempts of one exchange, and the pause between them.
constexpr unsigned int MAX_ATTEMPTS = 10;
constexpr unsigned int RETRY_DELAY = 100; // ms
// Stray bytes skipped while hunting for the start byte before the answer
// counts as lost: a line that only ever carries noise must not keep the
// host forever.
constexpr size_t HUNT_NOISE = 4096;

// Handed to qv_packet_open only when the transport is BLE.
constexpr size_t BLE_RECEIVE_SIZE = 244;
constexpr size_t BLE_SEND_SIZE = 244;

constexpr unsigned int PROGRESS_UNIT = 1000; // per dive

// The boot loader.
constexpr unsigned char BOOT_SIGNATURE_REQUEST = 0x78;
// Sent once after a signature is recognised. The loader must answer BOOT_START_ACK before any
// frame goes out.
constexpr unsigned char BOOT_START[] = {0x40, 0x23};
constexpr unsigned char BOOT_START_ACK = 0x46;
// After each frame the loader answers one of these. ACCEPTED moves on to the next frame, RESEND
// sends the same frame again, and WAIT pauses for the signature's wait time.
constexpr unsigned char BOOT_ACCEPTED = 0x06;
constexpr unsigned char BOOT_WAIT = 0x13;
constexpr unsigned char BOOT_RESEND = 0x15;
constexpr unsigned int BOOT_MAX_SENDS = 10;
// Signature requests before the boot loader counts as absent.
constexpr unsigned int BOOT_SIGNATURE_ATTEMPTS = 10;
// Wait and progress letters accepted for one send of a frame before the
// boot loader counts as stuck.
constexpr unsigned int BOOT_MAX_IDLE = 1000;
// The largest firmware file read (text).
constexpr long FIRMWARE_MAX_TEXT = 32L * 1024 * 1024;

// Maps each signature the boot loader may answer with to the pause in ms after each of its wait
// bytes. The three-letter "acx" matches only when exactly those three bytes arrive before the read
// stops.
struct boot_signature {
    std::string_view text;
    unsigned int wait; // ms after a wait byte
};
constexpr boot_signature BOOT_SIGNATURES[] = {
    {"dsh01", 50}, {"dsh30", 50}, {"dsh20", 5}, {"dsh23", 5}, {"acx", 5},
};

// One generation's commands and answer sizes.
struct command_set {
    // identify_size, header_size and sample_size are the exact data lengths an ACK must carry. A
    // samples answer holds nsamples records, so it is sample_size times nsamples bytes long.
    unsigned char identify;
    size_t identify_size;
    unsigned char range;
    unsigned char header;
    size_t header_size;
    unsigned char samples;
    size_t sample_size;   // one record
    unsigned int nsamples; // records per answer
};

// IDIVE serves models up to the generation limit and IX3M serves those above it. IX3M_APOS4 keeps
// the IX3M commands but has its own record size and three records per answer; foreach picks it
// when the firmware is above the firmware limit.
constexpr command_set IDIVE = {0x10, 10, 0x98, 0xA0, DIVESYSTEM_IDIVE_HEADER_SIZE, 0xA8,
                               DIVESYSTEM_IDIVE_SAMPLE_SIZE, 1};
constexpr command_set IX3M = {0x11, 26, 0x78, 0x79, DIVESYSTEM_IX3M_HEADER_SIZE, 0x7A,
                              DIVESYSTEM_IX3M_SAMPLE_SIZE, 1};
constexpr command_set IX3M_APOS4 = {0x11, 26, 0x78, 0x79, DIVESYSTEM_IX3M_HEADER_SIZE, 0x7A,
                                    DIVESYSTEM_IX3M_APOS4_SAMPLE_SIZE, 3};

// Sized for the largest samples answer, three APOS4 records. The one answer array in foreach has
// this size.
constexpr size_t MAX_ANSWER = 3 * DIVESYSTEM_IX3M_APOS4_SAMPLE_SIZE;

// Lets the unique_ptr close the BLE packet stream it owns.
struct iostream_closer {
    void operator()(qv_iostream_t *stream) const { qv_iostream_close(stream); }
};

struct divesystem_idive_device_t : qv_device_t {
    // Either the caller's stream or the packet stream. Every exchange and the line setup use this
    // one.
    qv_iostream_t *iostream = nullptr;                      // the stream in use
    // Non-null only over BLE. close releases it and closes it.
    std::unique_ptr<qv_iostream_t, iostream_closer> packet; // over BLE: owned
    // foreach stops at the first dive whose header bytes at the fingerprint offset equal these.
    std::array<unsigned char, DIVESYSTEM_IDIVE_FINGERPRINT_SIZE> fingerprint{};
    // Set by open. Compared with the generation limit in foreach and timesync.
    unsigned int model = 0;
};

qv_status_t divesystem_idive_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size);
qv_status_t divesystem_idive_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t divesystem_idive_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);
qv_status_t divesystem_idive_device_close(qv_device_t *abstract);

// Only set_fingerprint, foreach, timesync and close are filled in; read, write and dump are left
// null.
const qv_device_vtable_t divesystem_idive_device_vtable = {
    sizeof(divesystem_idive_device_t),
    QV_FAMILY_DIVESYSTEM_IDIVE,
    divesystem_idive_device_set_fingerprint, // set_fingerprint
    nullptr,                                 // read
    nullptr,                                 // write
    nullptr,                                 // dump
    divesystem_idive_device_foreach,         // foreach
    divesystem_idive_device_timesync,        // timesync
    divesystem_idive_device_close,           // close
};

// An unchecked cast, so abstract must have been made with this vtable. fwupdate checks this with
// qv_device_isinstance first.
divesystem_idive_device_t *idive(qv_device_t *abstract)
{
    return static_cast<divesystem_idive_device_t *>(abstract);
}

// Splits the decimal number into groups. For example, 102030456 logs as 10.20.30/456.
void log_firmware(qv_context_t *context, unsigned int firmware)
{
    QV_DEBUG(context, "Device: firmware=%u.%u.%u/%u", firmware / 10000000, (firmware / 100000) % 100,
             (firmware / 1000) % 100, firmware % 1000);
}

// One exchange: sends the command bytes framed, receives the framed answer
// and checks it. With ACK the answer must carry exactly size bytes, copied
// to answer. A NAK gives QV_STATUS_PROTOCOL with its code in *errcode
// (DIVESYSTEM_IDIVE_NAK_NONE otherwise).
qv_status_t divesystem_idive_packet(divesystem_idive_device_t *device, const unsigned char *command, size_t csize,
                                    unsigned char *answer, size_t size, int *errcode)
{
    qv_context_t *context = device->context;
    *errcode = DIVESYSTEM_IDIVE_NAK_NONE;

    // Checked on every attempt, because transfer calls this function once per try.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    // Frame layout is START, length, command bytes, then the CRC high byte first over all of them.
    // For example, {0x10, 0xED} goes out as 55 02 10 ED plus two CRC bytes. csize is stored in one
    // byte, so a command must not exceed 255 bytes.
    std::vector<unsigned char> frame;
    frame.reserve(csize + 4);
    frame.push_back(START);
    frame.push_back(static_cast<unsigned char>(csize));
    frame.insert(frame.end(), command, command + csize);
    const unsigned int crc = divesystem_idive_crc(frame.data(), frame.size());
    frame.push_back(static_cast<unsigned char>((crc >> 8) & 0xFF));
    frame.push_back(static_cast<unsigned char>(crc & 0xFF));
    qv_status_t status = qv_iostream_write(device->iostream, frame.data(), frame.size(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the command.");
        return status;
    }

    // Bytes before START are skipped. The 4097th stray byte ends the exchange with
    // QV_STATUS_PROTOCOL.
    unsigned char byte = 0;
    size_t noise = 0;
    for (;;) {
        status = qv_iostream_read(device->iostream, &byte, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the packet start byte.");
            return status;
        }
        if (byte == START)
            break;
        if (++noise > HUNT_NOISE) {
            QV_ERROR(context, "Failed to receive the packet start byte.");
            return QV_STATUS_PROTOCOL;
        }
    }

    unsigned char length = 0;
    status = qv_iostream_read(device->iostream, &length, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet length.");
        return status;
    }
    // The length counts the payload: at least the echoed command byte and the ACK/NAK byte.
    if (length < 2) {
        QV_ERROR(context, "Invalid packet length.");
        return QV_STATUS_PROTOCOL;
    }

    // Two header bytes, up to 255 payload bytes and two CRC bytes, so any length byte fits.
    std::array<unsigned char, 2 + 255 + 2> packet{};
    packet[0] = START;
    packet[1] = length;
    status = qv_iostream_read(device->iostream, packet.data() + 2, length + 2u, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet payload and checksum.");
        return status;
    }
    // The CRC follows the payload, high byte first, and covers START, length and payload, just
    // like on send.
    const unsigned int received = qv_array_uint16_be(packet.data() + 2 + length);
    if (received != divesystem_idive_crc(packet.data(), 2u + length)) {
        QV_ERROR(context, "Unexpected packet checksum.");
        return QV_STATUS_PROTOCOL;
    }

    const unsigned char *payload = packet.data() + 2;
    // The answer must echo the command's first byte.
    if (payload[0] != command[0]) {
        QV_ERROR(context, "Unexpected packet header.");
        return QV_STATUS_PROTOCOL;
    }
    switch (payload[length - 1]) {
    case ACK:
        // An ACK payload is echo, size data bytes, ACK, so length equals size + 2. For example,
        // the 10-byte iDive identify gives 12. Commands with no answer data expect a length of 2,
        // and answer may then be null.
        if (length != size + 2) {
            QV_ERROR(context, "Unexpected packet length.");
            return QV_STATUS_PROTOCOL;
        }
        if (size != 0)
            std::memcpy(answer, payload + 1, size);
        return QV_STATUS_SUCCESS;
    case NAK:
        // A NAK payload is echo, error code, NAK, so its length is always 3.
        if (length != 3) {
            QV_ERROR(context, "Unexpected packet length.");
            return QV_STATUS_PROTOCOL;
        }
        *errcode = payload[1];
        QV_ERROR(context, "Received NAK packet with error code %02x.", payload[1]);
        return QV_STATUS_PROTOCOL;
    default:
        QV_ERROR(context, "Unexpected ACK/NAK byte.");
        return QV_STATUS_PROTOCOL;
    }
}

// The exchange with its retries: a time-out or a broken answer, or a NAK
// saying "busy", is tried again after a pause, 10 attempts in all. Any
// other NAK ends it at once (its code in *errcode).
qv_status_t divesystem_idive_transfer(divesystem_idive_device_t *device, const unsigned char *command, size_t csize,
                                      unsigned char *answer, size_t size, int *errcode)
{
    qv_status_t status = QV_STATUS_SUCCESS;
    for (unsigned int attempt = 0; attempt < MAX_ATTEMPTS; attempt++) {
        if (attempt != 0) {
            qv_iostream_sleep(device->iostream, RETRY_DELAY);
            // What a late answer left on the line must not pass for the next one.
            qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
        }
        // packet resets *errcode on entry. A time-out or broken frame therefore leaves
        // DIVESYSTEM_IDIVE_NAK_NONE and is retried.
        status = divesystem_idive_packet(device, command, csize, answer, size, errcode);
        if (status == QV_STATUS_SUCCESS)
            return status;
        // Cancellation, write errors and other failures are returned without retrying.
        if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
            return status;
        if (*errcode != DIVESYSTEM_IDIVE_NAK_NONE && *errcode != DIVESYSTEM_IDIVE_NAK_BUSY)
            return status;
    }
    // After ten failed attempts, the last attempt's status and *errcode are returned.
    return status;
}

} // namespace

// Offsets in seconds, and the device stores the index. For example, index 3 is −9:30, 15 is UTC
// and 23 is +5:30.
const int divesystem_idive_timezones[DIVESYSTEM_IDIVE_NTIMEZONES] = {
    -12 * 3600, -11 * 3600, -10 * 3600, -(9 * 3600 + 30 * 60), -9 * 3600, -8 * 3600,
    -7 * 3600, -6 * 3600, -5 * 3600, -(4 * 3600 + 30 * 60), -4 * 3600, -(3 * 3600 + 30 * 60),
    -3 * 3600, -2 * 3600, -1 * 3600, 0, 1 * 3600, 2 * 3600,
    3 * 3600, 3 * 3600 + 30 * 60, 4 * 3600, 4 * 3600 + 30 * 60, 5 * 3600, 5 * 3600 + 30 * 60,
    5 * 3600 + 45 * 60, 6 * 3600, 6 * 3600 + 30 * 60, 7 * 3600, 8 * 3600, 8 * 3600 + 45 * 60,
    9 * 3600, 9 * 3600 + 30 * 60, 9 * 3600 + 45 * 60, 10 * 3600, 10 * 3600 + 30 * 60, 11 * 3600,
    11 * 3600 + 30 * 60, 12 * 3600, 12 * 3600 + 45 * 60, 13 * 3600, 13 * 3600 + 45 * 60, 14 * 3600,
};

// Looks for an exact match only. Any offset not in the table, such as +1:15, gives −1.
int divesystem_idive_timezone_index(int offset)
{
    for (unsigned int i = 0; i < DIVESYSTEM_IDIVE_NTIMEZONES; i++) {
        if (divesystem_idive_timezones[i] == offset)
            return static_cast<int>(i);
    }
    return -1;
}

// Used both for outgoing frames and for checking received packets, so a change here affects both
// directions.
unsigned int divesystem_idive_crc(const unsigned char *data, size_t size)
{
    return qv_checksum_crc16_ccitt(data, size, 0xFFFF, 0x0000);
}

// Turns hex digit pairs into bytes. Whitespace may sit only between pairs, so "0A 1b\n" gives 0A
// 1B, while "0 A" or an odd digit count fails. Any failure leaves out empty. Text that is empty or
// only whitespace succeeds with an empty out.
bool divesystem_idive_firmware_decode(const char *text, size_t size, std::vector<unsigned char> &out)
{
    out.clear();
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    size_t i = 0;
    while (i < size) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            i++;
            continue;
        }
        if (i + 1 >= size) {
            out.clear();
            return false;
        }
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            out.clear();
            return false;
        }
        out.push_back(static_cast<unsigned char>(high << 4 | low));
        i += 2;
    }
    return true;
}

// Walks frames made of a 2-byte big-endian length and that many bytes, and counts them. A
// truncated frame gives 0, with its offset and declared length. For example, 00 02 AA BB 00 01
// gives 0, offset 4, length 1. Empty data also gives 0.
size_t divesystem_idive_firmware_frames(const std::vector<unsigned char> &data, size_t *offset,
                                        unsigned int *length)
{
    *offset = 0;
    *length = 0;
    size_t nframes = 0;
    size_t at = 0;
    while (at < data.size()) {
        // Fewer than two bytes left means the length field itself is cut, so length 0 is reported.
        if (data.size() - at < 2) {
            *offset = at;
            *length = 0;
            return 0;
        }
        const unsigned int len = qv_array_uint16_be(data.data() + at);
        // This cannot underflow, because at least two bytes remain here.
        if (data.size() - at - 2 < len) {
            *offset = at;
            *length = len;
            return 0;
        }
        at += 2 + len;
        nframes++;
    }
    return nframes;
}

qv_status_t divesystem_idive_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                         unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // On any early return the device_ptr disposes of the device. Only release() hands it to *out.
    qv_device_ptr<divesystem_idive_device_t> device(
        qv_device_allocate<divesystem_idive_device_t>(context, &divesystem_idive_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;
    device->model = model;

    qv_status_t status;
    // Over BLE, frames travel through a packet stream. device->iostream is switched to it, so the
    // line setup and every exchange use it.
    if (qv_iostream_get_transport(stream) == QV_TRANSPORT_BLE) {
        qv_iostream_t *packet = nullptr;
        status = qv_packet_open(&packet, context, stream, BLE_RECEIVE_SIZE, BLE_SEND_SIZE);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to create the packet stream.");
            return status;
        }
        device->packet.reset(packet);
        device->iostream = packet;
    }

    // 115200 baud, a 1 s time-out per read, a 300 ms settle time, then both directions purged.
    const qv_line_setup_t setup = {.baudrate = 115200, .timeout_ms = 1000, .settle_ms = 300, .purge = QV_DIRECTION_ALL};
    status = QV_LINE_SETUP(context, device->iostream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t divesystem_idive_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size)
{
    return qv_device_fingerprint_set(idive(abstract)->fingerprint, data, size);
}

qv_status_t divesystem_idive_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    divesystem_idive_device_t *device = idive(abstract);
    qv_context_t *context = abstract->context;

    // The maximum stays unknown until the dive range has been read.
    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const bool ix3m = device->model > DIVESYSTEM_IDIVE_GENERATION_LIMIT;
    const command_set *commands = ix3m ? &IX3M : &IDIVE;

    std::array<unsigned char, MAX_ANSWER> answer{};
    int errcode = DIVESYSTEM_IDIVE_NAK_NONE;

    const unsigned char identify[] = {commands->identify, ARG_IDENTIFY};
    qv_status_t status =
        divesystem_idive_transfer(device, identify, sizeof(identify), answer.data(), commands->identify_size, &errcode);
    if (status != QV_STATUS_SUCCESS)
        return status;
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", answer.data(), commands->identify_size);

    qv_event_devinfo_t devinfo = {};
    // Identify answer: model at byte 0 (16-bit), firmware at 2 and serial at 6 (32-bit), all
    // little-endian. The whole answer also goes out as the vendor event.
    devinfo.model = qv_array_uint16_le(answer.data());
    devinfo.firmware = qv_array_uint32_le(answer.data() + 2);
    devinfo.serial = qv_array_uint32_le(answer.data() + 6);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    qv_event_vendor_t vendor = {answer.data(), static_cast<unsigned int>(commands->identify_size)};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    // The switch comes after identify, because the firmware is needed to choose it. Both IX3M sets
    // share the identify command.
    if (ix3m && devinfo.firmware > DIVESYSTEM_IDIVE_FIRMWARE_LIMIT)
        commands = &IX3M_APOS4;
    log_firmware(context, devinfo.firmware);

    const unsigned char range[] = {commands->range, ARG_RANGE};
    // The answer is four bytes: the first and last dive numbers, each 16-bit little-endian.
    status = divesystem_idive_transfer(device, range, sizeof(range), answer.data(), 4, &errcode);
    if (status != QV_STATUS_SUCCESS) {
        // A NAK saying there are no dives ends with success and no callbacks.
        if (errcode == DIVESYSTEM_IDIVE_NAK_NODIVES)
            return QV_STATUS_SUCCESS; // an empty logbook
        return status;
    }
    const unsigned int first = qv_array_uint16_le(answer.data());
    const unsigned int last = qv_array_uint16_le(answer.data() + 2);
    if (last < first) {
        QV_ERROR(context, "Invalid dive numbers.");
        return QV_STATUS_DATAFORMAT;
    }

    progress.current = 0;
    // One unit per dive number. For example, first = 5 and last = 7 gives a maximum of 3000.
    progress.maximum = (last - first + 1) * PROGRESS_UNIT;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_buffer_ptr buffer(qv_buffer_new(0));
    if (buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // Walks from last down to first. Writing it as n-- > first avoids an unsigned wrap when first
    // is 0. With first = 1 and last = 3, n takes 3, 2, 1 and base takes 0, 1000, 2000.
    for (unsigned int n = last + 1; n-- > first;) {
        const unsigned int base = (last - n) * PROGRESS_UNIT;

        // The dive number follows the command byte, low byte first.
        const unsigned char header[] = {commands->header, static_cast<unsigned char>(n & 0xFF),
                                        static_cast<unsigned char>((n >> 8) & 0xFF)};
        status = divesystem_idive_transfer(device, header, sizeof(header), answer.data(), commands->header_size,
                                           &errcode);
        if (status != QV_STATUS_SUCCESS) {
            // An unreadable dive is skipped, and its whole progress unit counts as done.
            if (errcode == DIVESYSTEM_IDIVE_NAK_UNREADABLE) {
                QV_WARNING(context, "Skipped unreadable dive!");
                progress.current = base + PROGRESS_UNIT;
                qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
                continue;
            }
            return status;
        }

        const unsigned char *fingerprint = answer.data() + DIVESYSTEM_IDIVE_FINGERPRINT_OFFSET;
        // The stored fingerprint is met, so neither this dive nor any older one is delivered.
        if (std::memcmp(fingerprint, device->fingerprint.data(), DIVESYSTEM_IDIVE_FINGERPRINT_SIZE) == 0)
            break;
        // A copy is needed because the sample answers below overwrite answer.
        std::array<unsigned char, DIVESYSTEM_IDIVE_FINGERPRINT_SIZE> fp{};
        std::memcpy(fp.data(), fingerprint, fp.size());

        // The record count sits at header bytes 1–2, little-endian.
        const unsigned int nsamples = qv_array_uint16_le(answer.data() + 1);
        // One buffer is reused for every dive: it is cleared, reserved for header plus records,
        // and the header goes in first.
        if (!qv_buffer_clear(buffer.get()) ||
            !qv_buffer_reserve(buffer.get(), commands->header_size + nsamples * commands->sample_size) ||
            !qv_buffer_append(buffer.get(), answer.data(), commands->header_size)) {
            QV_ERROR(context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }

        // A dive without samples has nothing to share its progress over.
        const unsigned int npackets = (nsamples + commands->nsamples - 1) / commands->nsamples;
        // npackets rounds up. For example, 7 records at 3 per answer give 3 requests.
        unsigned int collected = 0;
        for (unsigned int packet = 0; packet < npackets; packet++) {
            // k is the 1-based number of the first record asked for. For 7 APOS4 records, k takes
            // 1, 4 and 7.
            const unsigned int k = 1 + packet * commands->nsamples;
            const unsigned char request[] = {commands->samples, static_cast<unsigned char>(k & 0xFF),
                                             static_cast<unsigned char>((k >> 8) & 0xFF)};
            const size_t size = commands->sample_size * commands->nsamples;
            status = divesystem_idive_transfer(device, request, sizeof(request), answer.data(), size, &errcode);
            if (status != QV_STATUS_SUCCESS)
                return status;
            // The last answer may carry more records than remain. For example, with 7 records, the
            // third answer keeps min(3, 7 − 6) = 1 record.
            const unsigned int keep = std::min(commands->nsamples, nsamples - collected);
            if (!qv_buffer_append(buffer.get(), answer.data(), keep * commands->sample_size)) {
                QV_ERROR(context, "Insufficient buffer space available.");
                return QV_STATUS_NOMEMORY;
            }
            collected += keep;
            // Spreads the unit over the requests. With 3 requests the steps are base + 333, 666
            // and 1000.
            progress.current = base + (packet + 1) * PROGRESS_UNIT / npackets;
            qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
        }
        // With no records the loop never ran, so the whole unit is reported at once.
        if (npackets == 0) {
            progress.current = base + PROGRESS_UNIT;
            qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
        }

        // A false return from the callback stops the walk. foreach still returns success.
        if (!callback(qv_buffer_get_data(buffer.get()), static_cast<unsigned int>(qv_buffer_get_size(buffer.get())),
                      fp.data(), static_cast<unsigned int>(fp.size()), userdata))
            break;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t divesystem_idive_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    divesystem_idive_device_t *device = idive(abstract);
    qv_context_t *context = abstract->context;

    // The older generation has no clock command.
    if (device->model <= DIVESYSTEM_IDIVE_GENERATION_LIMIT)
        return QV_STATUS_UNSUPPORTED;
    if (datetime == nullptr)
        return QV_STATUS_INVALIDARGS;

    // The result is sent as seconds past DIVESYSTEM_IDIVE_EPOCH. For example, one day past it is
    // 86400, which goes out as 80 51 01 00.
    const qv_ticks_t ticks = qv_datetime_mktime(datetime);
    // The device counts unsigned 32-bit seconds from 2008: a time outside
    // that count cannot be set.
    if (ticks == -1 || ticks < DIVESYSTEM_IDIVE_EPOCH ||
        ticks - DIVESYSTEM_IDIVE_EPOCH > static_cast<qv_ticks_t>(0xFFFFFFFF)) {
        QV_ERROR(context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }
    // A missing timezone counts as UTC, which is index 15.
    const int offset = datetime->timezone == QV_TIMEZONE_NONE ? 0 : datetime->timezone;
    const int index = divesystem_idive_timezone_index(offset);
    if (index < 0) {
        QV_ERROR(context, "Invalid timezone value specified.");
        return QV_STATUS_INVALIDARGS;
    }

    // Layout: command byte, 32-bit seconds little-endian, timezone index, then 0xFF.
    std::array<unsigned char, 7> command{};
    command[0] = CMD_TIMESYNC;
    qv_array_uint32_le_set(command.data() + 1, static_cast<unsigned int>(ticks - DIVESYSTEM_IDIVE_EPOCH));
    command[5] = static_cast<unsigned char>(index);
    command[6] = 0xFF;

    int errcode = DIVESYSTEM_IDIVE_NAK_NONE;
    qv_status_t status = divesystem_idive_transfer(device, command.data(), command.size(), nullptr, 0, &errcode);
    // After a NAK with code 0x20 or 0x30, the same command is sent again as 6 bytes.
    if (status != QV_STATUS_SUCCESS && (errcode == 0x20 || errcode == 0x30)) {
        // Older firmware knows the command without its last byte.
        status = divesystem_idive_transfer(device, command.data(), command.size() - 1, nullptr, 0, &errcode);
    }
    return status;
}

qv_status_t divesystem_idive_device_close(qv_device_t *abstract)
{
    divesystem_idive_device_t *device = idive(abstract);
    qv_status_t result = QV_STATUS_SUCCESS;
    // Only the BLE packet stream is closed here. The stream given to open is not closed.
    if (device->packet != nullptr) {
        device->iostream = nullptr;
        result = qv_iostream_close(device->packet.release());
        if (result != QV_STATUS_SUCCESS)
            QV_ERROR(abstract->context, "Failed to close the packet stream.");
    }
    return result;
}

// Reads and checks the firmware file: hexadecimal text whose bytes are
// whole frames.
qv_status_t divesystem_idive_firmware_readfile(qv_context_t *context, const char *filename,
                                               std::vector<unsigned char> &data)
{
    // The file is closed on every return path.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(filename, "rb"), std::fclose);
    if (file == nullptr) {
        QV_ERROR(context, "Failed to open the file.");
        return QV_STATUS_IO;
    }
    std::vector<char> text;
    char chunk[4096];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof(chunk), file.get());
        if (n == 0)
            break;
        // Checked before appending, so the text never grows past 32 MiB.
        if (text.size() + n > static_cast<size_t>(FIRMWARE_MAX_TEXT)) {
            QV_ERROR(context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }
        text.insert(text.end(), chunk, chunk + n);
    }
    if (std::ferror(file.get())) {
        QV_ERROR(context, "Failed to open the file.");
        return QV_STATUS_IO;
    }
    // A file holding no bytes at all is also rejected.
    if (!divesystem_idive_firmware_decode(text.data(), text.size(), data) || data.empty()) {
        QV_ERROR(context, "Unexpected data format.");
        return QV_STATUS_DATAFORMAT;
    }
    size_t offset = 0;
    unsigned int length = 0;
    // Zero frames means a cut frame was found; its offset, declared length and the total size are
    // logged.
    if (divesystem_idive_firmware_frames(data, &offset, &length) == 0) {
        QV_ERROR(context, "Invalid frame size (%u %u %zu)", static_cast<unsigned int>(offset), length,
                 data.size());
        return QV_STATUS_DATAFORMAT;
    }
    return QV_STATUS_SUCCESS;
}

// Waits for the boot loader's signature; its wait time in *wait.
qv_status_t divesystem_idive_bootloader_signature(divesystem_idive_device_t *device, unsigned int *wait)
{
    qv_context_t *context = device->context;
    // Stays QV_STATUS_TIMEOUT while nothing arrives, and becomes QV_STATUS_PROTOCOL once any
    // unrecognised bytes have come.
    qv_status_t result = QV_STATUS_TIMEOUT;
    for (unsigned int attempt = 0; attempt < BOOT_SIGNATURE_ATTEMPTS; attempt++) {
        if (qv_device_is_cancelled(device))
            return QV_STATUS_CANCELLED;
        // The purge keeps leftovers from a previous request from being read as the signature.
        qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
        qv_status_t status = qv_iostream_write(device->iostream, &BOOT_SIGNATURE_REQUEST, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the signature string.");
            return status;
        }
        std::array<unsigned char, 5> signature{};
        size_t actual = 0;
        // A time-out is accepted, because signatures shorter than five bytes end that way.
        status = qv_iostream_read(device->iostream, signature.data(), signature.size(), &actual);
        if (status != QV_STATUS_SUCCESS && status != QV_STATUS_TIMEOUT) {
            QV_ERROR(context, "Failed to read the signature string.");
            return status;
        }
        const std::string_view text(reinterpret_cast<const char *>(signature.data()), actual);
        for (const boot_signature &known : BOOT_SIGNATURES) {
            if (text == known.text) {
                *wait = known.wait;
                return QV_STATUS_SUCCESS;
            }
        }
        if (actual != 0)
            result = QV_STATUS_PROTOCOL;
    }
    // A boot loader that never shows itself must not keep the host forever.
    QV_ERROR(context, "Failed to read the signature string.");
    return result;
}

} // namespace

qv_status_t divesystem_idive_device_fwupdate(qv_device_t *abstract, const char *filename)
{
    // The vtable check is what makes the cast in idive valid here.
    if (!qv_device_isinstance(abstract, &divesystem_idive_device_vtable) || filename == nullptr)
        return QV_STATUS_INVALIDARGS;
    divesystem_idive_device_t *device = idive(abstract);
    qv_context_t *context = abstract->context;

    // The whole file is read and checked before the device is touched.
    std::vector<unsigned char> data;
    qv_status_t status = divesystem_idive_firmware_readfile(context, filename, data);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the firmware file.");
        return status;
    }

    // Progress counts bytes of the decoded file.
    qv_event_progress_t progress = {0, static_cast<unsigned int>(data.size())};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const unsigned char activate[] = {0x0A, 0xC9, 0x4B};
    int errcode = DIVESYSTEM_IDIVE_NAK_NONE;
    // Sent through the framed protocol and expects an ACK with no data.
    status = divesystem_idive_transfer(device, activate, sizeof(activate), nullptr, 0, &errcode);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to activate the bootloader.");
        return status;
    }
    // A fixed 2 s pause comes before the boot loader is asked for its signature.
    qv_iostream_sleep(device->iostream, 2000);

    unsigned int wait = 0;
    status = divesystem_idive_bootloader_signature(device, &wait);
    if (status != QV_STATUS_SUCCESS)
        return status;

    status = qv_iostream_write(device->iostream, BOOT_START, sizeof(BOOT_START), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the start upload command.");
        return status;
    }
    unsigned char ack = 0;
    status = qv_iostream_read(device->iostream, &ack, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the ack byte.");
        return status;
    }
    if (ack != BOOT_START_ACK) {
        QV_ERROR(context, "Invalid ack byte (%02x).", ack);
        return QV_STATUS_PROTOCOL;
    }
    // A 100 ms pause comes after the start acknowledgement, before the first frame.
    qv_iostream_sleep(device->iostream, 100);

    size_t at = 0;
    while (at < data.size()) {
        if (qv_device_is_cancelled(device))
            return QV_STATUS_CANCELLED;
        // The layout was checked when the file was read.
        const size_t length = 2 + qv_array_uint16_be(data.data() + at);
        // Counts every transmission of this frame. Reaching 10 without acceptance ends the update
        // with QV_STATUS_PROTOCOL.
        unsigned int sends = 0;
        bool accepted = false;
        while (!accepted) {
            if (sends == BOOT_MAX_SENDS) {
                QV_ERROR(context, "Maximum number of retries reached.");
                return QV_STATUS_PROTOCOL;
            }
            // Each frame goes out whole, including its 2-byte length.
            status = qv_iostream_write(device->iostream, data.data() + at, length, nullptr);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to send the frame.");
                return status;
            }
            sends++;

            bool resend = false;
            // Reset on each send, so the idle limit applies per transmission.
            unsigned int idle = 0;
            while (!accepted && !resend) {
                unsigned char byte = 0;
                status = qv_iostream_read(device->iostream, &byte, 1, nullptr);
                if (status != QV_STATUS_SUCCESS) {
                    QV_ERROR(context, "Failed to receive the response.");
                    return status;
                }
                if (byte == BOOT_ACCEPTED) {
                    accepted = true;
                } else if (byte == BOOT_RESEND) {
                    resend = true;
                } else {
                    // Waits and progress letters: a boot loader that sends
                    // nothing else must not keep the host forever.
                    if (++idle > BOOT_MAX_IDLE) {
                        QV_ERROR(context, "Failed to receive the response.");
                        return QV_STATUS_PROTOCOL;
                    }
                    // A wait byte pauses for the signature's wait time. Progress letters A–J and X
                    // pass silently, and any other byte only logs a warning.
                    if (byte == BOOT_WAIT)
                        qv_iostream_sleep(device->iostream, wait);
                    else if (!((byte >= 'A' && byte <= 'J') || byte == 'X'))
                        QV_WARNING(context, "Unexpected response byte received (%02x)", byte);
                }
            }
        }
        // Progress reaches data.size() when the last frame is accepted.
        at += length;
        progress.current = static_cast<unsigned int>(at);
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }
    return QV_STATUS_SUCCESS;
}
