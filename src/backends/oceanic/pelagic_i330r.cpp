/*
 * Connects to a Pelagic i330R family computer over a Bluetooth stream and supplies the Oceanic
 * common layer with reads, device info and ring pointers. Opening needs this order: the timeout,
 * access with a stored or PIN-derived access code, a wakeup that returns a 16-byte ID naming the
 * model, the application authentication code, and then two 256-byte CRC-checked blocks
 * (calibration and flash map). Every exchange is one framed request followed by data packets and a
 * final status packet, checked by pelagic_i330r_recv. The per-group authentication codes live in
 * one process-wide table behind a mutex, written by pelagic_i330r_set_authcode and read at each
 * handshake.
 */
#include "backends/oceanic/pelagic_i330r.h"

#include <libquivelmarine/ble.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "backends/oceanic/oceanic_common.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <mutex>

namespace {

constexpr int TIMEOUT = 3000; // ms
// Handed to the common layer as pages_per_read, which sets how many pages each of its reads asks
// for.
constexpr unsigned int PAGES_PER_READ = 256;
// Bounds the access loop in pelagic_i330r_init: at most four access requests with three PIN
// exchanges between them.
constexpr unsigned int MAX_ACCESS_ATTEMPTS = 4;

constexpr size_t ACCESSCODE_SIZE = 16;
constexpr size_t ID_SIZE = 16;
constexpr size_t BLOCK_SIZE = 256; // calibration data and flash map
// The stream's PIN buffer. The last byte is forced to 0, so at most six digits are read.
constexpr size_t PINCODE_SIZE = 7; // six digits and a terminator
constexpr size_t PIN_DIGITS = 6;
// The wakeup asks for address 0 and length 12 in its range payload.
constexpr size_t WAKEUP_LENGTH = 12;

constexpr unsigned char FLAGS_READ = 0x00;
constexpr unsigned char FLAGS_FIRST = 0x40;  // a request, or the first part of one
constexpr unsigned char FLAGS_SECOND = 0x80; // the second part of a request
// Packets from the device with both bits set end an answer; any other device packet carries data.
constexpr unsigned char FLAGS_FINAL = 0xC0;  // a device packet with both bits: the final status

// Flash map offsets (32-bit little-endian).
constexpr size_t FM_LOGBOOK_AREA_BEGIN = 80;
// The LAST entries are inclusive last addresses. pelagic_i330r_device_pointers adds 1 to turn them
// into ends.
constexpr size_t FM_LOGBOOK_AREA_LAST = 84;
constexpr size_t FM_LOGBOOK_FIRST = 88;
constexpr size_t FM_LOGBOOK_LAST = 92;
constexpr size_t FM_PROFILE_AREA_BEGIN = 112;
constexpr size_t FM_PROFILE_AREA_LAST = 116;
constexpr size_t FM_PROFILE_BEGIN = 120;
constexpr size_t FM_PROFILE_END = 124;

// No identity or pointer page: the flash map tells where the rings are.
constexpr std::array<oceanic_layout_t, 2> layouts = {{
    {0x2000000, 0, 0, 0, 0x800000, 0x880000, 512, 1, 0x1000000, 0x2000000, 1, 4, 0}, // DSX
    {0x400000, 0, 0, 0, 0x102000, 0x106000, 64, 0, 0x10A000, 0x400000, 1, 4, 0},     // the others
}};

// The application's authentication codes, per model group.
struct authcodes_t {
    // Guards both arrays, since pelagic_i330r_set_authcode and pelagic_i330r_authcode may run on
    // different threads.
    std::mutex lock;
    std::array<std::array<unsigned char, PELAGIC_I330R_AUTHCODE_SIZE>, 2> code = {};
    std::array<bool, 2> configured = {};
};

// A function-local static, built on first use; C++ makes that first construction thread-safe.
authcodes_t &authcodes()
{
    static authcodes_t codes;
    return codes;
}

// accesscode is filled by the stream or by a PIN exchange; id comes from the wakeup answer; hwcal
// supplies the serial; flashmap supplies the ring pointers. i330r_model is kept apart from the
// common model field, which open sets from it.
struct pelagic_i330r_device_t : oceanic_common_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    std::array<unsigned char, ACCESSCODE_SIZE> accesscode = {};
    std::array<unsigned char, ID_SIZE> id = {};
    std::array<unsigned char, BLOCK_SIZE> hwcal = {};
    std::array<unsigned char, BLOCK_SIZE> flashmap = {};
    unsigned int i330r_model = 0; // from the wakeup answer
};

qv_status_t pelagic_i330r_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                      size_t size);
qv_status_t pelagic_i330r_device_devinfo(qv_device_t *abstract, qv_event_progress_t *progress);
qv_status_t pelagic_i330r_device_pointers(qv_device_t *abstract, qv_event_progress_t *progress,
                                          unsigned int *rb_logbook_begin, unsigned int *rb_logbook_end,
                                          unsigned int *rb_profile_begin, unsigned int *rb_profile_end);

const oceanic_common_ops_t pelagic_i330r_device_vtable = {
    {
        sizeof(pelagic_i330r_device_t),
        QV_FAMILY_PELAGIC_I330R,
        oceanic_common_device_set_fingerprint, // set_fingerprint
        pelagic_i330r_device_read,             // read
        nullptr,                               // write
        oceanic_common_device_dump,            // dump
        oceanic_common_device_foreach,         // foreach
        nullptr,                               // timesync
        nullptr,                               // close
    },
    pelagic_i330r_device_devinfo,  // devinfo
    pelagic_i330r_device_pointers, // pointers
    oceanic_common_device_logbook, // logbook
    oceanic_common_device_profile, // profile
};

pelagic_i330r_device_t *i330r(qv_device_t *abstract)
{
    return static_cast<pelagic_i330r_device_t *>(abstract);
}

// The 9-byte payload of an address and a length.
std::array<unsigned char, 9> range_payload(unsigned int address, unsigned int length)
{
    std::array<unsigned char, 9> payload = {};
    qv_array_uint32_le_set(payload.data(), address);
    qv_array_uint32_le_set(payload.data() + 4, length);
    return payload;
}

// Asks for access with the stored access code. *granted tells whether
// both parts were accepted.
qv_status_t request_access(pelagic_i330r_device_t *device, bool *granted)
{
    *granted = false;
    const unsigned char zero[9] = {};
    // Access is asked for in two parts. The first carries nine zero bytes and must answer READY;
    // the second carries the access code and must answer DONE.
    qv_status_t status = pelagic_i330r_transfer(device, PELAGIC_I330R_CMD_ACCESS_REQUEST, FLAGS_FIRST, zero,
                                                sizeof(zero), nullptr, 0, PELAGIC_I330R_RSP_READY);
    if (status == QV_STATUS_SUCCESS)
        status = pelagic_i330r_transfer(device, PELAGIC_I330R_CMD_ACCESS_REQUEST, FLAGS_SECOND,
                                        device->accesscode.data(), ACCESSCODE_SIZE, nullptr, 0,
                                        PELAGIC_I330R_RSP_DONE);
    // A DENIED code, which pelagic_i330r_transfer maps to QV_STATUS_NOACCESS, counts as success
    // with *granted false so that the caller can fetch a new code and retry.
    if (status == QV_STATUS_NOACCESS)
        return QV_STATUS_SUCCESS;
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to request access.");
        return status;
    }
    *granted = true;
    return QV_STATUS_SUCCESS;
}

// Trades the PIN the device shows for a new access code, which is handed
// to the stream for storage before it is tried.
qv_status_t pelagic_i330r_init_passcode(pelagic_i330r_device_t *device)
{
    char pincode[PINCODE_SIZE] = {};
    // The stream supplies the PIN, typically one the user reads off the device. A failure or an
    // unsupported ioctl ends the attempt.
    qv_status_t status = qv_iostream_ioctl(device->iostream, QV_BLE_IOCTL_PINCODE, pincode, sizeof(pincode));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to get the PIN code.");
        return status;
    }
    // Forces a terminator, so strlen stays at most six even when the stream fills the whole
    // buffer.
    pincode[PINCODE_SIZE - 1] = 0;

    const size_t length = std::strlen(pincode);
    for (size_t i = 0; i < length; ++i) {
        // Only decimal digits pass. An empty PIN passes the check and yields six zero digits.
        if (pincode[i] < '0' || pincode[i] > '9') {
            QV_ERROR(device->context, "Invalid pincode character (%c).", pincode[i]);
            return QV_STATUS_INVALIDARGS;
        }
    }

    // Right-aligned digit values, zeros in front.
    unsigned char digits[PIN_DIGITS] = {};
    // Right-aligns the digits. For example, "1234" becomes 0, 0, 1, 2, 3, 4.
    for (size_t i = 0; i < length; ++i)
        digits[PIN_DIGITS - length + i] = static_cast<unsigned char>(pincode[i] - '0');

    const unsigned char zero[9] = {};
    status = pelagic_i330r_transfer(device, PELAGIC_I330R_CMD_ACCESS_CODE, FLAGS_FIRST, zero, sizeof(zero), nullptr,
                                    0, PELAGIC_I330R_RSP_READY);
    if (status == QV_STATUS_SUCCESS)
        status = pelagic_i330r_transfer(device, PELAGIC_I330R_CMD_ACCESS_CODE, FLAGS_SECOND, digits, sizeof(digits),
                                        device->accesscode.data(), ACCESSCODE_SIZE, PELAGIC_I330R_RSP_DONE);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to request the access code.");
        return status;
    }
    QV_HEXDUMP(device->context, QV_LOGLEVEL_INFO, "Access code", device->accesscode.data(), ACCESSCODE_SIZE);

    status = qv_iostream_ioctl(device->iostream, QV_BLE_IOCTL_ACCESSCODE_SET, device->accesscode.data(),
                               ACCESSCODE_SIZE);
    // A stream that cannot store codes (QV_STATUS_UNSUPPORTED) is tolerated. The new code is then
    // kept only in this device object.
    if (status != QV_STATUS_SUCCESS && status != QV_STATUS_UNSUPPORTED) {
        QV_ERROR(device->context, "Failed to store the access code.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t pelagic_i330r_init(pelagic_i330r_device_t *device)
{
    // Loads a code stored by the stream. QV_STATUS_UNSUPPORTED counts as having no code, so
    // accesscode is zero-filled.
    qv_status_t status = qv_iostream_ioctl(device->iostream, QV_BLE_IOCTL_ACCESSCODE_GET, device->accesscode.data(),
                                           ACCESSCODE_SIZE);
    if (status != QV_STATUS_SUCCESS && status != QV_STATUS_UNSUPPORTED) {
        QV_ERROR(device->context, "Failed to get the access code.");
        return status;
    }
    if (status != QV_STATUS_SUCCESS)
        device->accesscode.fill(0);

    unsigned int attempts = MAX_ACCESS_ATTEMPTS;
    for (;;) {
        bool granted = false;
        status = request_access(device, &granted);
        if (status != QV_STATUS_SUCCESS)
            return status;

        // An all-zero code is never taken as granted, even when the device accepted it. It always
        // leads to a PIN exchange.
        if (qv_array_isequal(device->accesscode.data(), ACCESSCODE_SIZE, 0x00))
            QV_WARNING(device->context, "Access denied, no access code.");
        else if (granted)
            return QV_STATUS_SUCCESS;
        else
            QV_WARNING(device->context, "Access denied, invalid access code.");

        // Counting: the requests happen with attempts at 4, 3, 2 and 1; the fourth refusal brings
        // it to 0 and ends with QV_STATUS_NOACCESS.
        if (--attempts == 0) {
            QV_ERROR(device->context, "Maximum number of retries reached.");
            return QV_STATUS_NOACCESS;
        }

        status = pelagic_i330r_init_passcode(device);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }
}

qv_status_t pelagic_i330r_init_handshake(pelagic_i330r_device_t *device)
{
    const std::array<unsigned char, 9> wakeup = range_payload(0, WAKEUP_LENGTH);
    // The wakeup must return exactly ID_SIZE bytes and end with DONE.
    qv_status_t status = pelagic_i330r_transfer(device, PELAGIC_I330R_CMD_WAKEUP, FLAGS_FIRST, wakeup.data(),
                                                wakeup.size(), device->id.data(), ID_SIZE, PELAGIC_I330R_RSP_DONE);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the wakeup command.");
        return status;
    }
    QV_HEXDUMP(device->context, QV_LOGLEVEL_INFO, "ID", device->id.data(), ID_SIZE);
    // The model number is the big-endian word at ID bytes 12 and 13. It chooses both the
    // authentication group and the layout.
    device->i330r_model = qv_array_uint16_be(device->id.data() + 12);

    unsigned char code[PELAGIC_I330R_AUTHCODE_SIZE] = {};
    bool configured = false;
    // Reads whatever code is configured for this model's group. configured only adds the hint in
    // the error below.
    pelagic_i330r_authcode(device->i330r_model, code, &configured);
    status = pelagic_i330r_transfer(device, PELAGIC_I330R_CMD_AUTHENTICATION, FLAGS_FIRST, code, sizeof(code),
                                    nullptr, 0, PELAGIC_I330R_RSP_READY);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the authentication code.");
        if (!configured)
            QV_ERROR(device->context,
                     "No authentication code is configured for this model (pelagic_i330r_set_authcode).");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

unsigned char pelagic_i330r_checksum(const unsigned char data[], size_t size)
{
    unsigned int c = 0;
    for (size_t i = 0; i < size; ++i) {
        // Folds each byte into an 8-bit state using shifts and XORs. The packet's checksum byte
        // must be 0 while this runs over the header and payload.
        const unsigned int a = (data[i] ^ c) & 0xFF;
        const unsigned int t = a ^ (a >> 7) ^ (a >> 4);
        c = ((t << 4) ^ (t << 1)) & 0xFF;
    }
    return static_cast<unsigned char>(c);
}

const oceanic_layout_t *pelagic_i330r_layout(unsigned int number)
{
    // Numbers 0 and 1 give the DSX and other layouts; anything else gives nullptr.
    if (number >= layouts.size())
        return nullptr;
    return &layouts[number];
}

void pelagic_i330r_authcode(unsigned int model, unsigned char code[PELAGIC_I330R_AUTHCODE_SIZE], bool *configured)
{
    // The DSX model uses its own group; every other model shares the second group.
    const unsigned int group = model == PELAGIC_I330R_MODEL_DSX ? PELAGIC_I330R_AUTHCODE_DSX
                                                                : PELAGIC_I330R_AUTHCODE_OTHERS;
    authcodes_t &codes = authcodes();
    std::lock_guard<std::mutex> guard(codes.lock);
    // Copied under the lock, so a concurrent pelagic_i330r_set_authcode never yields a
    // half-written code.
    std::memcpy(code, codes.code[group].data(), PELAGIC_I330R_AUTHCODE_SIZE);
    if (configured != nullptr)
        *configured = codes.configured[group];
}

unsigned int pelagic_i330r_model(qv_device_t *abstract)
{
    // Returns 0 until the wakeup has filled it during open.
    return i330r(abstract)->i330r_model;
}

qv_status_t pelagic_i330r_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                      unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The owning pointer frees the device on every early return below; only release() at the end
    // hands it to the caller.
    qv_device_ptr<pelagic_i330r_device_t> device(
        qv_device_allocate<pelagic_i330r_device_t>(context, &pelagic_i330r_device_vtable.base));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    oceanic_common_device_init(device.get());
    device->iostream = stream;
    device->accesscode.fill(0);
    device->id.fill(0);
    device->hwcal.fill(0);
    device->flashmap.fill(0);
    device->i330r_model = 0;
    // Set before any transfer, because the common layer reads it when dumping and iterating.
    device->pages_per_read = PAGES_PER_READ;

    // The timeout must be set before the first exchange, since pelagic_i330r_recv relies on reads
    // to end.
    qv_status_t status = qv_iostream_set_timeout(stream, TIMEOUT);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the timeout.");
        return status;
    }

    // Access must be granted before the wakeup, and the handshake must succeed before any
    // download.
    status = pelagic_i330r_init(device.get());
    if (status == QV_STATUS_SUCCESS)
        status = pelagic_i330r_init_handshake(device.get());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to perform the bluetooth authentication.");
        return status;
    }

    const std::array<unsigned char, 9> hwcal = range_payload(0, BLOCK_SIZE);
    status = pelagic_i330r_download(device.get(), PELAGIC_I330R_CMD_HWCAL, hwcal.data(), device->hwcal.data());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to download the calibration data.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_INFO, "Hwcal", device->hwcal.data(), BLOCK_SIZE);

    const unsigned char zero[9] = {};
    // The flash map request sends nine zero bytes rather than a range.
    status = pelagic_i330r_download(device.get(), PELAGIC_I330R_CMD_FLASHMAP, zero, device->flashmap.data());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to download the flash map.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_INFO, "Flashmap", device->flashmap.data(), BLOCK_SIZE);

    device->model = device->i330r_model;
    // The layout must be set before the common layer calls pelagic_i330r_device_pointers, which
    // asserts that it is present.
    device->layout = device->i330r_model == PELAGIC_I330R_MODEL_DSX ? &layouts[0] : &layouts[1];

    (void)model; // the device names its model in the wakeup answer
    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t pelagic_i330r_send(qv_device_t *abstract, unsigned char command, unsigned char flags,
                               const unsigned char payload[], size_t n)
{
    pelagic_i330r_device_t *device = i330r(abstract);
    assert(n <= PELAGIC_I330R_MAX_PAYLOAD);

    // Each packet checks for cancellation first, so a long dump stops between exchanges.
    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;

    unsigned char packet[PELAGIC_I330R_MAX_PACKET] = {};
    packet[0] = PELAGIC_I330R_START;
    packet[1] = flags;
    packet[2] = command;
    packet[3] = 0;
    // The payload length takes one byte; the assert keeps it within PELAGIC_I330R_MAX_PAYLOAD.
    packet[4] = static_cast<unsigned char>(n);
    if (n != 0)
        std::memcpy(packet + PELAGIC_I330R_HEADER, payload, n);
    // The checksum covers the header with byte 3 still 0, plus the payload, and is then stored in
    // byte 3.
    packet[3] = pelagic_i330r_checksum(packet, n + PELAGIC_I330R_HEADER);

    qv_status_t status = qv_iostream_write(device->iostream, packet, n + PELAGIC_I330R_HEADER, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the command.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t pelagic_i330r_recv(qv_device_t *abstract, unsigned char command, unsigned char out[], size_t size,
                               size_t expected, unsigned int *code)
{
    pelagic_i330r_device_t *device = i330r(abstract);
    assert(code != nullptr);
    *code = 0;

    size_t received = 0;
    // Reads packets until one carries the final flags. Each packet must pass every check below;
    // otherwise the whole exchange fails with QV_STATUS_PROTOCOL.
    for (;;) {
        unsigned char packet[PELAGIC_I330R_MAX_PACKET] = {};
        size_t transferred = 0;
        qv_status_t status = qv_iostream_read(device->iostream, packet, sizeof(packet), &transferred);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the data packet.");
            return status;
        }

        if (transferred < PELAGIC_I330R_HEADER) {
            QV_ERROR(abstract->context, "Invalid packet length (%zu).", transferred);
            return QV_STATUS_PROTOCOL;
        }
        if (packet[0] != PELAGIC_I330R_START) {
            QV_ERROR(abstract->context, "Unexpected packet start byte (%02x).", packet[0]);
            return QV_STATUS_PROTOCOL;
        }
        // Every answer packet must echo the request's command byte.
        if (packet[2] != command) {
            QV_ERROR(abstract->context, "Unexpected packet command byte (%02x).", packet[2]);
            return QV_STATUS_PROTOCOL;
        }
        const unsigned int n = packet[4];
        if (transferred < n + PELAGIC_I330R_HEADER) {
            QV_ERROR(abstract->context, "Invalid packet length (%u).", static_cast<unsigned int>(transferred));
            return QV_STATUS_PROTOCOL;
        }
        const unsigned char stored = packet[3];
        // Clears the stored checksum before recomputing it, to match how pelagic_i330r_send built
        // it.
        packet[3] = 0;
        const unsigned char computed = pelagic_i330r_checksum(packet, n + PELAGIC_I330R_HEADER);
        if (stored != computed) {
            QV_ERROR(abstract->context, "Unexpected packet checksum (%02x %02x).", stored, computed);
            return QV_STATUS_PROTOCOL;
        }

        if ((packet[1] & FLAGS_FINAL) == FLAGS_FINAL) {
            // A refusal comes without the answer's data: it is reported as
            // such, not as a short answer.
            const unsigned int response = n != 0 ? packet[PELAGIC_I330R_HEADER] : 0;
            // All callers pass expected equal to size, so every exchange must deliver exactly the
            // requested number of data bytes. Commands with no answer must deliver none. Example:
            // a 256-byte read arriving as 128 + 128 bytes passes.
            if (received != expected && response != PELAGIC_I330R_RSP_DENIED) {
                QV_ERROR(abstract->context, "Unexpected number of bytes received (%u %u).",
                         static_cast<unsigned int>(received), static_cast<unsigned int>(expected));
                return QV_STATUS_PROTOCOL;
            }
            *code = response;
            return QV_STATUS_SUCCESS;
        }

        // A data packet: kept as far as the output reaches.
        if (received < size) {
            // Bytes beyond size are counted but dropped. received can then exceed expected, and
            // the final packet fails the count check.
            const size_t length = std::min<size_t>(n, size - received);
            std::memcpy(out + received, packet + PELAGIC_I330R_HEADER, length);
        }
        received += n;
    }
}

qv_status_t pelagic_i330r_transfer(qv_device_t *abstract, unsigned char command, unsigned char flags,
                                   const unsigned char payload[], size_t n, unsigned char out[], size_t size,
                                   unsigned int expected_code)
{
    qv_status_t status = pelagic_i330r_send(abstract, command, flags, payload, n);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned int code = 0;
    // A DENIED final code makes pelagic_i330r_recv succeed with that code even when no data came,
    // so the mapping below can tell a refusal apart.
    status = pelagic_i330r_recv(abstract, command, out, size, size, &code);
    if (status != QV_STATUS_SUCCESS)
        return status;

    if (code != expected_code) {
        QV_ERROR(abstract->context, "Unexpected response code (%u)", code);
        // Only DENIED becomes QV_STATUS_NOACCESS, which request_access treats as a refusal and not
        // as an error.
        return code == PELAGIC_I330R_RSP_DENIED ? QV_STATUS_NOACCESS : QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t pelagic_i330r_download(qv_device_t *abstract, unsigned char command, const unsigned char payload[9],
                                   unsigned char out[256])
{
    qv_status_t status =
        pelagic_i330r_transfer(abstract, command, FLAGS_FIRST, payload, 9, out, BLOCK_SIZE, PELAGIC_I330R_RSP_DONE);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The last two bytes of each block are a big-endian CRC-16 CCITT over the first 254 bytes,
    // computed with the arguments 0xFFFF and 0x0000.
    const unsigned int stored = qv_array_uint16_be(out + BLOCK_SIZE - 2);
    const unsigned int computed = qv_checksum_crc16_ccitt(out, BLOCK_SIZE - 2, 0xFFFF, 0x0000);
    if (stored != computed) {
        QV_ERROR(abstract->context, "Unexpected data checksum (%04x %04x).", stored, computed);
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t pelagic_i330r_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                      size_t size)
{
    // The length field holds 32 bits, so larger sizes are refused before the payload is built.
    if (size > 0xFFFFFFFFu)
        return QV_STATUS_INVALIDARGS;
    const std::array<unsigned char, 9> payload = range_payload(address, static_cast<unsigned int>(size));
    return pelagic_i330r_transfer(abstract, PELAGIC_I330R_CMD_READ, FLAGS_READ, payload.data(), payload.size(), data,
                                  size, PELAGIC_I330R_RSP_DONE);
}

qv_status_t pelagic_i330r_device_devinfo(qv_device_t *abstract, qv_event_progress_t *)
{
    pelagic_i330r_device_t *device = i330r(abstract);

    qv_event_devinfo_t devinfo = {};
    devinfo.model = device->i330r_model;
    devinfo.firmware = 0;
    // The serial is three BCD bytes, lowest pair first. Example: 0x56, 0x34, 0x12 give 56 + 3400 +
    // 120000 = 123456. No firmware number is read, so 0 is reported.
    devinfo.serial = qv_bcd2dec(device->hwcal[12]) + 100 * qv_bcd2dec(device->hwcal[13]) +
                     10000 * qv_bcd2dec(device->hwcal[14]);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);
    return QV_STATUS_SUCCESS;
}

qv_status_t pelagic_i330r_device_pointers(qv_device_t *abstract, qv_event_progress_t *,
                                          unsigned int *rb_logbook_begin, unsigned int *rb_logbook_end,
                                          unsigned int *rb_profile_begin, unsigned int *rb_profile_end)
{
    pelagic_i330r_device_t *device = i330r(abstract);
    const oceanic_layout_t *layout = device->layout;
    assert(layout != nullptr);
    assert(rb_logbook_begin != nullptr && rb_logbook_end != nullptr);
    assert(rb_profile_begin != nullptr && rb_profile_end != nullptr);

    const unsigned char *map = device->flashmap.data();
    // Each value is a 32-bit little-endian address in the flash map downloaded during open.
    const unsigned int a = qv_array_uint32_le(map + FM_LOGBOOK_AREA_BEGIN);
    unsigned int b = qv_array_uint32_le(map + FM_LOGBOOK_AREA_LAST);
    const unsigned int c = qv_array_uint32_le(map + FM_LOGBOOK_FIRST);
    const unsigned int d = qv_array_uint32_le(map + FM_LOGBOOK_LAST);
    const unsigned int e = qv_array_uint32_le(map + FM_PROFILE_AREA_BEGIN);
    unsigned int f = qv_array_uint32_le(map + FM_PROFILE_AREA_LAST);
    const unsigned int g = qv_array_uint32_le(map + FM_PROFILE_BEGIN);
    const unsigned int h = qv_array_uint32_le(map + FM_PROFILE_END);

    // The areas are given by their last address.
    if (a != 0 && b != 0)
        b += 1;
    if (e != 0 && f != 0)
        f += 1;

    // The areas must equal the chosen layout exactly. A flash map from another layout stops the
    // download with QV_STATUS_DATAFORMAT.
    if (a != layout->rb_logbook_begin || b != layout->rb_logbook_end) {
        QV_ERROR(abstract->context, "Unexpected logbook ringbuffer area (%08x %08x)", a, b);
        return QV_STATUS_DATAFORMAT;
    }
    if (e != layout->rb_profile_begin || f != layout->rb_profile_end) {
        QV_ERROR(abstract->context, "Unexpected profile ringbuffer area (%08x %08x)", e, f);
        return QV_STATUS_DATAFORMAT;
    }

    // The DSX passes its first and last logbook pointers unchanged. Other models start at the
    // area's beginning and end one past the last-entry pointer.
    if (device->i330r_model == PELAGIC_I330R_MODEL_DSX) {
        *rb_logbook_begin = c;
        *rb_logbook_end = d;
    } else {
        *rb_logbook_begin = a;
        *rb_logbook_end = d + 1;
    }
    *rb_profile_begin = g;
    *rb_profile_end = h;
    return QV_STATUS_SUCCESS;
}

} // namespace

extern "C" {

qv_status_t pelagic_i330r_set_authcode(unsigned int group, const unsigned char data[], unsigned int size)
{
    // The group also indexes the two-slot tables, so only the two known groups pass.
    if (group != PELAGIC_I330R_AUTHCODE_DSX && group != PELAGIC_I330R_AUTHCODE_OTHERS)
        return QV_STATUS_INVALIDARGS;
    // A size of 0 clears the group; any other size must be exactly PELAGIC_I330R_AUTHCODE_SIZE,
    // with data present.
    if (size != 0 && size != PELAGIC_I330R_AUTHCODE_SIZE)
        return QV_STATUS_INVALIDARGS;
    if (size != 0 && data == nullptr)
        return QV_STATUS_INVALIDARGS;

    authcodes_t &codes = authcodes();
    std::lock_guard<std::mutex> guard(codes.lock);
    // Clearing marks the group as unconfigured, so a later handshake failure adds the
    // configuration hint.
    if (size == 0) {
        codes.code[group].fill(0);
        codes.configured[group] = false;
    } else {
        // Taking the lock makes the new code take effect for handshakes run after this call; a
        // handshake already in progress has taken its copy.
        std::memcpy(codes.code[group].data(), data, PELAGIC_I330R_AUTHCODE_SIZE);
        codes.configured[group] = true;
    }
    return QV_STATUS_SUCCESS;
}
}
