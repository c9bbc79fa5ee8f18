/*
 * Drives the serial download protocol of one dive computer family and plugs it into the Oceanic
 * common layer through oceanic_veo250_device_vtable, whose read and close entries are this file's
 * own and whose other entries are the common ones. oceanic_veo250_device_open sets up the line,
 * sends the greeting, reads the 16-byte version page and matches it against the version table to
 * pick the model, always with the single layout. Every acknowledged exchange after the greeting
 * goes through oceanic_veo250_transfer, which retries on a missing or wrong acknowledge. Device
 * reads fetch up to four checksummed pages per command and record the last page number, which the
 * keepalive command then sends back.
 */
#include "backends/oceanic/oceanic_veo250.h"

#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "backends/oceanic/oceanic_common.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Attempts per command in oceanic_veo250_transfer; only a timeout or a protocol error on the
// acknowledge is retried.
constexpr unsigned int MAX_ATTEMPTS = 3;
// Pages per read command; it also sizes the answer buffer of oceanic_veo250_device_read and is
// stored in the common device's pages_per_read.
constexpr unsigned int PAGES_PER_READ = 4;
constexpr int TIMEOUT = 3000; // ms

constexpr unsigned char CMD_INIT[] = {0x55, 0x00};
constexpr unsigned char CMD_VERSION[] = {0x90, 0x00};
// The read command carries the first and last page numbers, each as two little-endian bytes, then
// a zero byte.
constexpr unsigned char CMD_READ = 0x20;
// The keepalive command carries the last page read as two little-endian bytes, then a zero byte.
constexpr unsigned char CMD_KEEPALIVE = 0x91;
constexpr unsigned char CMD_QUIT[] = {0x98, 0x00};

// Compared over INIT_SIZE bytes only, so the literal's terminating zero is not part of the
// greeting.
constexpr char INIT_ANSWER[] = "PPS--OK_V2.00";
constexpr size_t INIT_SIZE = 13;

constexpr oceanic_layout_t layout = {0x8000, 0, 0x0, 0x40, 0x400, 0x600, 8, 1, 0x600, 0x8000, 1, 1, 1};

template <size_t N>
constexpr oceanic_version_t row(const char (&pattern)[N], unsigned int model)
{
    // N counts the literal's terminating zero, so a 17-element array means 16 written bytes; a
    // literal of any other length fails to compile.
    static_assert(N == PAGESIZE + 1, "a version pattern holds 16 bytes");
    oceanic_version_t version = {};
    for (size_t i = 0; i < N; ++i)
        version.pattern[i] = static_cast<unsigned char>(pattern[i]);
    version.firmware = 0;
    version.model = model;
    version.layout = &layout;
    return version;
}

// Rows are tried by oceanic_common_match_version in this order; every row shares the one layout,
// so a match only decides the model number and the firmware.
const std::array<oceanic_version_t, OCEANIC_VEO250_VERSION_COUNT> versions = {{
    row("GENREACT \0\0 256K", 0x4247),
    row("VEO 200 R\0\0 256K", 0x424B),
    row("VEO 250 R\0\0 256K", 0x424C),
    row("SEEMANN R\0\0 256K", 0x4251),
    row("VEO 180 R\0\0 256K", 0x4252),
    row("AERISXR2 \0\0 256K", 0x4255),
    row("INSIGHT R\0\0 256K", 0x425A),
    row("HO DGO2 R\0\0 256K", 0x4352),
}};

// Extends the common device state that the Oceanic common layer reads and fills.
struct oceanic_veo250_device_t : oceanic_common_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Set by each successful read command to the number of its last page, even when a page
    // checksum of that answer then fails; zero until the first read.
    unsigned int last = 0;             // the last 16-byte page read
};

qv_status_t oceanic_veo250_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                       size_t size);
qv_status_t oceanic_veo250_device_close(qv_device_t *abstract);

const oceanic_common_ops_t oceanic_veo250_device_vtable = {
    {
        sizeof(oceanic_veo250_device_t),
        QV_FAMILY_OCEANIC_VEO250,
        oceanic_common_device_set_fingerprint, // set_fingerprint
        oceanic_veo250_device_read,            // read
        nullptr,                               // write
        oceanic_common_device_dump,            // dump
        oceanic_common_device_foreach,         // foreach
        nullptr,                               // timesync
        oceanic_veo250_device_close,           // close
    },
    oceanic_common_device_devinfo,  // devinfo
    oceanic_common_device_pointers, // pointers
    oceanic_common_device_logbook,  // logbook
    oceanic_common_device_profile,  // profile
};

// Valid only for devices created with oceanic_veo250_device_vtable; the public entry points check
// that with qv_device_isinstance before casting.
oceanic_veo250_device_t *veo250(qv_device_t *abstract)
{
    return static_cast<oceanic_veo250_device_t *>(abstract);
}

// The interface's greeting. An interface that stays silent is accepted; one
// that answers only in part is not.
qv_status_t oceanic_veo250_init(oceanic_veo250_device_t *device)
{
    // The greeting is written raw, without the acknowledge handshake of oceanic_veo250_transfer.
    qv_status_t status = qv_iostream_write(device->iostream, CMD_INIT, sizeof(CMD_INIT), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }

    unsigned char answer[INIT_SIZE] = {};
    size_t n = 0;
    // n counts the bytes received before a failure, which tells a silent interface apart from one
    // that answered in part.
    status = qv_iostream_read(device->iostream, answer, sizeof(answer), &n);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        // Some bytes arrived, so the partial greeting is an error and the read status is returned.
        if (n != 0)
            return status;
        return QV_STATUS_SUCCESS;
    }

    // A full 13-byte answer must equal INIT_ANSWER byte for byte.
    if (std::memcmp(answer, INIT_ANSWER, INIT_SIZE) != 0) {
        QV_ERROR(device->context, "Unexpected answer byte(s).");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t read_version(qv_device_t *abstract, unsigned char data[PAGESIZE])
{
    // 16 page bytes, their checksum, and the trailing 0xA5 that oceanic_veo250_transfer already
    // checks.
    unsigned char answer[PAGESIZE + 2] = {};
    qv_status_t status = oceanic_veo250_transfer(abstract, CMD_VERSION, sizeof(CMD_VERSION), answer, sizeof(answer));
    if (status != QV_STATUS_SUCCESS)
        return status;
    // The qv_checksum_add_u8 value of the 16 data bytes, started at zero, must equal byte 16.
    if (qv_checksum_add_u8(answer, PAGESIZE, 0x00) != answer[PAGESIZE]) {
        QV_ERROR(abstract->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }
    std::memcpy(data, answer, PAGESIZE);
    return QV_STATUS_SUCCESS;
}

} // namespace

const oceanic_version_t *oceanic_veo250_versions()
{
    return versions.data();
}

const oceanic_layout_t *oceanic_veo250_layout()
{
    return &layout;
}

unsigned int oceanic_veo250_last_page(qv_device_t *abstract)
{
    return veo250(abstract)->last;
}

// qv_device_ptr owns the device until release, so every early return after allocation frees it and
// *out stays nullptr on every failure.
qv_status_t oceanic_veo250_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<oceanic_veo250_device_t> device(
        qv_device_allocate<oceanic_veo250_device_t>(context, &oceanic_veo250_device_vtable.base));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    oceanic_common_device_init(device.get());
    device->pages_per_read = PAGES_PER_READ;
    device->iostream = stream;
    device->last = 0;

    // 9600 baud and a 3000 ms timeout; the other line settings come from
    // oceanic_common_setup_line.
    qv_status_t status = oceanic_common_setup_line(context, stream, 9600, TIMEOUT, 100);
    if (status != QV_STATUS_SUCCESS)
        return status;

    status = oceanic_veo250_init(device.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    // A 100 ms pause between the greeting and the first acknowledged command.
    qv_iostream_sleep(stream, 100);

    // The page lands in the common device's version buffer, where the matcher below reads it.
    status = read_version(device.get(), device->version.data());
    if (status != QV_STATUS_SUCCESS)
        return status;
    QV_HEXDUMP(context, QV_LOGLEVEL_INFO, "Version", device->version.data(), PAGESIZE);

    unsigned int firmware = 0;
    const oceanic_version_t *version =
        oceanic_common_match_version(device->version.data(), versions.data(), versions.size(), &firmware);
    // The layout is set whether or not the version matches, so an unknown device still downloads
    // with this family's layout under model 0.
    device->layout = &layout;
    if (version != nullptr) {
        device->firmware = firmware;
        device->model = version->model;
    } else {
        QV_WARNING(context, "Unsupported device detected!");
        device->model = 0;
    }

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_veo250_transfer(qv_device_t *abstract, const unsigned char command[], size_t csize,
                                    unsigned char answer[], size_t asize)
{
    oceanic_veo250_device_t *device = veo250(abstract);

    // attempt runs from 1 to MAX_ATTEMPTS; the loop leaves only by break on a good acknowledge or
    // by return.
    for (unsigned int attempt = 1;; ++attempt) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;

        // Purging input before each attempt drops late bytes of an earlier failed attempt, which
        // would otherwise be read as the acknowledge.
        qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);

        qv_status_t status = qv_iostream_write(device->iostream, command, csize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to send the command.");
            return status;
        }

        unsigned char ack = 0;
        // Every acknowledged command is answered first by the single byte OCEANIC_VEO250_ACK.
        status = qv_iostream_read(device->iostream, &ack, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
        } else if (ack != OCEANIC_VEO250_ACK) {
            QV_ERROR(abstract->context, "Unexpected answer start byte(s).");
            status = QV_STATUS_PROTOCOL;
        }

        if (status == QV_STATUS_SUCCESS)
            break;
        // A write failure has already returned; a timeout or a wrong acknowledge is retried after
        // a 100 ms pause, any other read error ends at once, and the third failure returns its own
        // status.
        if ((status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL) || attempt >= MAX_ATTEMPTS)
            return status;
        qv_iostream_sleep(device->iostream, 100);
    }

    // With asize 0 only the acknowledge is checked; otherwise the whole answer is read at once and
    // its last byte must be OCEANIC_VEO250_END.
    if (asize != 0) {
        qv_status_t status = qv_iostream_read(device->iostream, answer, asize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }
        if (answer[asize - 1] != OCEANIC_VEO250_END) {
            QV_ERROR(abstract->context, "Unexpected answer byte.");
            return QV_STATUS_PROTOCOL;
        }
    }
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t oceanic_veo250_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                       size_t size)
{
    oceanic_veo250_device_t *device = veo250(abstract);
    // Reads are whole pages only: address 0x100 with size 0x30 passes, while address 0x108 or size
    // 0x28 returns QV_STATUS_INVALIDARGS.
    if (address % PAGESIZE != 0 || size % PAGESIZE != 0)
        return QV_STATUS_INVALIDARGS;

    size_t nbytes = 0;
    while (nbytes < size) {
        // Example: address 0x100 and size 0x60 (six pages) give a first command for pages 0x10 to
        // 0x13 and a second one for pages 0x14 to 0x15.
        const unsigned int npages =
            static_cast<unsigned int>(std::min<size_t>((size - nbytes) / PAGESIZE, PAGES_PER_READ));
        const unsigned int first = (address + static_cast<unsigned int>(nbytes)) / PAGESIZE;
        const unsigned int last = first + npages - 1;
        // Page numbers go out in two bytes, so a range ending past page 0xFFFF is refused before
        // anything is sent.
        if (last > 0xFFFF) {
            QV_ERROR(abstract->context, "Invalid address range (0x%x, %zu bytes).", address, size);
            return QV_STATUS_INVALIDARGS;
        }

        const unsigned char command[6] = {CMD_READ,
                                          static_cast<unsigned char>(first & 0xFF),
                                          static_cast<unsigned char>((first >> 8) & 0xFF),
                                          static_cast<unsigned char>(last & 0xFF),
                                          static_cast<unsigned char>((last >> 8) & 0xFF),
                                          0x00};
        // Sized for the largest command: four pages of 16 bytes plus one checksum each, and the
        // trailing end byte; a shorter command reads (PAGESIZE + 1) * npages + 1 bytes, e.g. 35
        // for two pages.
        unsigned char answer[(PAGESIZE + 1) * PAGES_PER_READ + 1] = {};
        qv_status_t status =
            oceanic_veo250_transfer(abstract, command, sizeof(command), answer, (PAGESIZE + 1) * npages + 1);
        if (status != QV_STATUS_SUCCESS)
            return status;

        device->last = last;

        for (unsigned int i = 0; i < npages; ++i) {
            const unsigned char *page = answer + i * (PAGESIZE + 1);
            // Each page is checked against its own checksum byte; a bad page fails the whole read,
            // though earlier pages are already copied into data.
            if (qv_checksum_add_u8(page, PAGESIZE, 0x00) != page[PAGESIZE]) {
                QV_ERROR(abstract->context, "Unexpected answer checksum.");
                return QV_STATUS_PROTOCOL;
            }
            std::memcpy(data + nbytes, page, PAGESIZE);
            nbytes += PAGESIZE;
        }
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_veo250_quit(qv_device_t *abstract)
{
    // The quit command is written without waiting for an acknowledge or an answer.
    qv_status_t status = qv_iostream_write(veo250(abstract)->iostream, CMD_QUIT, sizeof(CMD_QUIT), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the command.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_veo250_device_close(qv_device_t *abstract)
{
    return oceanic_veo250_quit(abstract);
}

} // namespace

extern "C" {

qv_status_t oceanic_veo250_device_keepalive(qv_device_t *device)
{
    if (!qv_device_isinstance(device, &oceanic_veo250_device_vtable.base))
        return QV_STATUS_INVALIDARGS;

    // The page number recorded by the last read command, 0 before any read.
    const unsigned int last = veo250(device)->last;
    const unsigned char command[4] = {CMD_KEEPALIVE, static_cast<unsigned char>(last & 0xFF),
                                      static_cast<unsigned char>((last >> 8) & 0xFF), 0x00};
    unsigned char answer[2] = {};
    // oceanic_veo250_transfer checks answer[1] against 0xA5; the code below also requires
    // answer[0] to be 0xA5.
    qv_status_t status = oceanic_veo250_transfer(device, command, sizeof(command), answer, sizeof(answer));
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (answer[0] != OCEANIC_VEO250_END) {
        QV_ERROR(device->context, "Unexpected answer byte(s).");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_veo250_device_version(qv_device_t *device, unsigned char data[], unsigned int size)
{
    if (!qv_device_isinstance(device, &oceanic_veo250_device_vtable.base))
        return QV_STATUS_INVALIDARGS;
    if (data == nullptr || size < PAGESIZE)
        return QV_STATUS_INVALIDARGS;
    // Asks the device for a fresh version page instead of returning the one stored at open.
    return read_version(device, data);
}
}
