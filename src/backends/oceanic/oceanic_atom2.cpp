/*
 * Drives the Oceanic Atom 2 family over a serial line or BLE. Opening sets the line speed by the
 * caller's model, reads the 16-byte version page, handshakes over BLE, and matches the page
 * against the version table to fix the model and memory layout; those two then pick the read page
 * factor and the keepalive. Every exchange passes through oceanic_atom2_transfer, which retries
 * and lengthens a per-command delay, and then through oceanic_atom2_packet, which sends, receives
 * and checks the ack and checksum. Over BLE, packet uses ble_write and oceanic_atom2_ble_read for
 * the framing. Memory reads keep one page cached, while dump, foreach and the devinfo, pointers,
 * logbook and profile hooks come from the common Oceanic code.
 */
#include "backends/oceanic/oceanic_atom2.h"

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
#include <memory>

namespace {

// Models with particular behaviour.
constexpr unsigned int MODEL_PROPLUSX = 0x4552;
// These four models open at 115200 baud. PROPLUSX and I770R also get extended BLE answers, and
// PROPLUS4 gets the keepalive over BLE and a two-byte checksum on 8-page reads.
constexpr unsigned int MODEL_VTX = 0x4557;
constexpr unsigned int MODEL_I750TC = 0x455A;
constexpr unsigned int MODEL_I770R = 0x4651;
constexpr unsigned int MODEL_PROPLUS4 = 0x4656;

// Every 50th read command of a device that needs it is preceded by a
// version command and the handshake, which keep the link alive.
constexpr unsigned int KEEPALIVE_INTERVAL = 50;

// delay grows by 1 ms per retry up to MAX_DELAY. MAX_ATTEMPTS counts packets per transfer, the
// first one included.
constexpr unsigned int MAX_DELAY = 16;
constexpr unsigned int MAX_ATTEMPTS = 3;
constexpr unsigned int MAX_ANSWER = 256;
// Bound for one received answer. The largest expected answer is 1 + 256 + 2 = 259 bytes, an ack, a
// full extended answer and a two-byte checksum, which fits MAX_PACKET.
constexpr unsigned int MAX_PACKET = 1 + MAX_ANSWER + 1 + 2; // ack, the extended answer, checksum

// The memory layouts of the family. Each has the identity page at 0, the
// pointer page at 0x40, a logbook read backward and a BCD serial number.
constexpr oceanic_layout_t layout(uint32_t memory, uint32_t high, uint32_t lb_begin, uint32_t lb_end, uint32_t entry,
                                  uint32_t pr_begin, uint32_t pr_end, uint32_t global, uint32_t lbmode)
{
    // Only the values that differ between layouts are parameters; the other positions of the
    // aggregate are the same constants for every layout.
    return oceanic_layout_t{memory, high, 0x0,    0x40,   lb_begin, lb_end, entry,
                            1,      pr_begin, pr_end, global, lbmode,   0};
}

// The trailing comments number the layouts from 1. The version table, the page-factor function and
// the fallback all refer to layouts by these numbers through L.
constexpr std::array<oceanic_layout_t, 21> layouts = {{
    layout(0x40000, 0, 0x10C0, 0x1400, 0x10, 0x1400, 0x3FE00, 0, 1),      // 1
    layout(0x40000, 0, 0x900, 0x1000, 0x10, 0x1000, 0x3FE00, 0, 1),        // 2
    layout(0x640000, 0x40000, 0x2000, 0x10000, 0x10, 0x40000, 0x640000, 0, 1), // 3
    layout(0x440000, 0x40000, 0x1000, 0x10000, 0x10, 0x40000, 0x440000, 0, 1), // 4
    layout(0xFFF0, 0, 0x400, 0x600, 8, 0x600, 0xFE00, 1, 1),               // 5
    layout(0x400, 0, 0x400, 0x400, 8, 0x400, 0x400, 0, 0),                 // 6
    layout(0x40000, 0, 0x780, 0x1000, 8, 0x1000, 0x40000, 0, 1),           // 7
    layout(0x20000, 0, 0x420, 0xA40, 8, 0xA40, 0x1FE00, 0, 1),             // 8
    layout(0x20000, 0, 0x400, 0xA40, 8, 0xA40, 0x1FE00, 0, 1),             // 9
    layout(0x20000, 0, 0x10C0, 0x1400, 8, 0x1400, 0x1FE00, 0, 1),          // 10
    layout(0x20000, 0, 0x240, 0xA40, 8, 0xA40, 0x1FE00, 0, 1),             // 11
    layout(0xFFF0, 0, 0x240, 0xA40, 8, 0xA40, 0xFE00, 0, 1),               // 12
    layout(0x10000, 0, 0x3E0, 0xA40, 8, 0xA40, 0xFE00, 0, 0),              // 13
    layout(0xFFF0, 0, 0x3D0, 0xA40, 8, 0xA40, 0xFE00, 0, 0),               // 14
    layout(0xFFF0, 0, 0x240, 0xA40, 8, 0xA40, 0xFFF0, 0, 0),               // 15
    layout(0x10000, 0, 0x240, 0xA40, 8, 0xA40, 0xFE00, 0, 0),              // 16
    layout(0xFFF0, 0, 0x240, 0xA40, 8, 0xA40, 0xFE00, 0, 0),               // 17
    layout(0x8000, 0, 0x240, 0x440, 8, 0x440, 0x8000, 0, 0),               // 18
    layout(0x10000, 0, 0x240, 0xA40, 8, 0xA40, 0x10000, 0, 0),             // 19
    layout(0x20000, 0, 0x100, 0xD80, 0x20, 0xD80, 0x20000, 0, 2),          // 20
    layout(0x10000, 0, 0x100, 0xD80, 0x20, 0xD80, 0x10000, 0, 3),          // 21
}};

constexpr const oceanic_layout_t *L(unsigned int number)
{
    // number must be 1-21, because L does no range check; the public oceanic_atom2_layout checks
    // first.
    return &layouts[number - 1];
}

// A version-table row; the pattern literal must hold exactly 16 bytes (the
// zero bytes in it are the wildcards).
template <size_t N>
constexpr oceanic_version_t row(const char (&pattern)[N], unsigned int firmware, unsigned int model,
                                const oceanic_layout_t *layout)
{
    // N counts the terminating NUL, so a 16-byte pattern has N = 17. A literal of the wrong length
    // fails to compile instead of mismatching at run time.
    static_assert(N == PAGESIZE + 1, "a version pattern holds 16 bytes");
    oceanic_version_t version = {};
    for (size_t i = 0; i < N; ++i)
        version.pattern[i] = static_cast<unsigned char>(pattern[i]);
    version.firmware = firmware;
    version.model = model;
    version.layout = layout;
    return version;
}

// Name text, two firmware bytes, size text; more specific rows (a minimum
// firmware) first.
constexpr std::array<oceanic_version_t, OCEANIC_ATOM2_VERSION_COUNT> versions = {{
    row("OCEVEO10 \0\0   8K", 0, 0x4358, L(6)),
    row("AERIS XR1 NX R\0\0", 0, 0x4346, L(6)),
    row("ATOM rev\0\0  256K", 0, 0x4250, L(18)),
    row("MANTA  R\0\0  512K", 0x3242, 0x4345, L(17)),
    row("MANTA  R\0\0  512K", 0, 0x4345, L(15)),
    row("2M ATOM r\0\0 512K", 0x3349, 0x4342, L(17)),
    row("2M ATOM r\0\0 512K", 0, 0x4342, L(15)),
    row("OCE GEO R\0\0 512K", 0x3242, 0x4344, L(17)),
    row("OCE GEO R\0\0 512K", 0, 0x4344, L(15)),
    row("INSIGHT2 \0\0 512K", 0, 0x4353, L(17)),
    row("OCEVEO30 \0\0 512K", 0, 0x435A, L(17)),
    row("ATMOSAI R\0\0 512K", 0, 0x4443, L(17)),
    row("PROPLUS2 \0\0 512K", 0, 0x4444, L(17)),
    row("OCEGEO20 \0\0 512K", 0, 0x4446, L(17)),
    row("AQUAI200 \0\0 512K", 0, 0x4646, L(17)),
    row("AQUA200C \0\0 512K", 0, 0x4649, L(17)),
    row("ELEMENT2 \0\0 512K", 0, 0x4357, L(16)),
    row("OCEVEO20 \0\0 512K", 0, 0x4359, L(16)),
    row("TUSAZEN \0\0  512K", 0, 0x4441, L(16)),
    row("AQUAI300 \0\0 512K", 0, 0x4559, L(16)),
    row("HOLLDG03 \0\0 512K", 0, 0x444D, L(16)),
    row("AQUAI100 \0\0 512K", 0, 0x464E, L(16)),
    row("AQUA300C \0\0 512K", 0, 0x4648, L(16)),
    row("OCEGEO40 \0\0 512K", 0, 0x4653, L(16)),
    row("VEOSMART \0\0 512K", 0, 0x4654, L(16)),
    row("2M EPIC r\0\0 512K", 0, 0x4257, L(15)),
    row("EPIC1  R\0\0  512K", 0, 0x4453, L(15)),
    row("AERIA300 \0\0 512K", 0, 0x445A, L(15)),
    row("OCE VT3 R\0\0 512K", 0, 0x4258, L(19)),
    row("ELITET3 R\0\0 512K", 0, 0x4259, L(19)),
    row("ELITET31 \0\0 512K", 0, 0x4455, L(19)),
    row("DATAMASK \0\0 512K", 0, 0x4347, L(19)),
    row("COMPMASK \0\0 512K", 0, 0x4348, L(19)),
    row("WISDOM R\0\0  512K", 0x3342, 0x4458, L(14)),
    row("WISDOM R\0\0  512K", 0, 0x4350, L(14)),
    row("PROPLUS3 \0\0 512K", 0, 0x4548, L(13)),
    row("PROPLUS4 \0\0 512K", 0, 0x4656, L(13)),
    row("TUZENAIR \0\0 512K", 0, 0x4442, L(12)),
    row("AMPHOSSW \0\0 512K", 0, 0x4545, L(12)),
    row("AMPHOAIR \0\0 512K", 0, 0x4546, L(12)),
    row("VOYAGE2G \0\0 512K", 0, 0x444B, L(12)),
    row("TUSTALIS \0\0 512K", 0, 0x454E, L(12)),
    row("AMPHOS20 \0\0 512K", 0, 0x4657, L(12)),
    row("AMPAIR20 \0\0 512K", 0, 0x4658, L(12)),
    row("REACPRO2 \0\0 512K", 0, 0x4354, L(5)),
    row("FREEWAER \0\0 512K", 0, 0x434D, L(21)),
    row("OCEANF10 \0\0 512K", 0, 0x4553, L(21)),
    row("MUNDIAL R\0\0 512K", 0x3300, 0x4550, L(21)),
    row("MUNDIAL R\0\0 512K", 0, 0x4543, L(21)),
    row("AERISF11 \0\0 1024", 0, 0x4549, L(20)),
    row("OCEANF11 \0\0 1024", 0, 0x4554, L(20)),
    row("OCWATCH R\0\0 1024", 0, 0x434E, L(11)),
    row("OC1WATCH \0\0 1024", 0, 0x4449, L(11)),
    row("OCSWATCH \0\0 1024", 0, 0x4450, L(11)),
    row("AQUAI550 \0\0 1024", 0, 0x4642, L(11)),
    row("AQUA550C \0\0 1024", 0, 0x4652, L(11)),
    row("WISDOM04 \0\0 1024", 0, 0x4655, L(11)),
    row("AQUA470C \0\0 1024", 0, 0x4743, L(11)),
    row("AQUA200C \0\0 1024", 0, 0x4749, L(11)),
    row("GEOAIR   \0\0 1024", 0, 0x474B, L(11)),
    row("OCEANOCI \0\0 1024", 0, 0x454B, L(10)),
    row("OCEATOM3 \0\0 1024", 0, 0x444C, L(9)),
    row("ATOM31  \0\0  1024", 0, 0x4456, L(9)),
    row("OCEANVT4 \0\0 1024", 0, 0x4447, L(8)),
    row("OCEAVT41 \0\0 1024", 0, 0x4452, L(8)),
    row("AERISAIR \0\0 1024", 0, 0x4457, L(8)),
    row("SWVISION \0\0 1024", 0, 0x4556, L(8)),
    row("XPSUBAIR \0\0 1024", 0, 0x4555, L(8)),
    row("AQUAI100 \0\0 1024", 0, 0x4745, L(8)),
    row("HOLLDG04 \0\0 2048", 0, 0x4542, L(7)),
    row("AER300CS \0\0 2048", 0, 0x454C, L(2)),
    row("OCEANVTX \0\0 2048", 0, 0x4557, L(2)),
    row("AQUAI750 \0\0 2048", 0, 0x455A, L(2)),
    row("SWDRAGON \0\0 2048", 0, 0x4647, L(2)),
    row("SWBEACON \0\0 2048", 0, 0x4742, L(2)),
    row("AQUAI450 \0\0 2048", 0, 0x4641, L(1)),
    row("OCEANOCX \0\0 \0\0\0\0", 0, 0x4552, L(4)),
    row("AQUA770R \0\0 \0\0\0\0", 0, 0x4651, L(3)),
}};

// packet, transfer and read share this state. sequence ties BLE answers to their request, delay
// stays raised across transfers once retries have raised it, and cached_page together with
// cached_highmem name the one page in cache, so several small reads from that page cost one
// command.
struct oceanic_atom2_device_t : oceanic_common_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    bool keepalive = false;            // periodic re-handshake during reads
    unsigned int reads = 0;            // read commands sent while keepalive is set
    unsigned int sequence = 0;         // successful exchanges; the low byte goes into BLE frames
    unsigned int delay = 0;            // pause before each command, ms
    bool extended = false;             // over BLE any read may bring up to 256 answer bytes
    // bigpage is set from oceanic_atom2_read_page_factor to 1, 8 or 16; one read command returns
    // PAGESIZE times bigpage bytes.
    unsigned int bigpage = 1;          // read page factor
    std::array<unsigned char, MAX_ANSWER> cache = {};
    long cached_page = -1;    // page number of the cache contents, -1: invalid
    long cached_highmem = -1; // high-memory base of the cache contents, -1: invalid
};

qv_status_t oceanic_atom2_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size);
qv_status_t oceanic_atom2_device_write(qv_device_t *abstract, unsigned int address, const unsigned char *data,
                                       size_t size);
qv_status_t oceanic_atom2_device_close(qv_device_t *abstract);

const oceanic_common_ops_t oceanic_atom2_device_vtable = {
    {
        sizeof(oceanic_atom2_device_t),
        QV_FAMILY_OCEANIC_ATOM2,
        oceanic_common_device_set_fingerprint, // set_fingerprint
        oceanic_atom2_device_read,             // read
        oceanic_atom2_device_write,            // write
        oceanic_common_device_dump,            // dump
        oceanic_common_device_foreach,         // foreach
        nullptr,                               // timesync
        oceanic_atom2_device_close,            // close
    },
    oceanic_common_device_devinfo,  // devinfo
    oceanic_common_device_pointers, // pointers
    oceanic_common_device_logbook,  // logbook
    oceanic_common_device_profile,  // profile
};

oceanic_atom2_device_t *atom2(qv_device_t *abstract)
{
    return static_cast<oceanic_atom2_device_t *>(abstract);
}

// The stream's transport is asked for on every exchange, so it is the transport, not a stored
// flag, that picks the framing.
bool is_ble(const oceanic_atom2_device_t *device)
{
    return qv_iostream_get_transport(device->iostream) == QV_TRANSPORT_BLE;
}

// Sends a command as BLE frames of at most 16 payload bytes.
qv_status_t ble_write(oceanic_atom2_device_t *device, const unsigned char command[], size_t csize)
{
    // Example: a 10-byte command goes out as one frame with header 0x40. A 20-byte command goes
    // out as 16 bytes under 0x60 and then 4 bytes under 0x41. The index wraps in 5 bits, and
    // because of the do-while an empty command still sends one empty frame. Every frame carries
    // the current sequence byte, which the answer must echo.
    size_t nbytes = 0;
    unsigned int index = 0;
    do {
        const size_t len = std::min<size_t>(csize - nbytes, OCEANIC_ATOM2_BLE_PAYLOAD);
        const bool last = nbytes + len >= csize;

        unsigned char frame[OCEANIC_ATOM2_BLE_FRAME] = {};
        frame[0] = OCEANIC_ATOM2_BLE_START;
        frame[1] = static_cast<unsigned char>((last ? 0x40 : 0x60) | (index & 0x1F));
        frame[2] = static_cast<unsigned char>(device->sequence & 0xFF);
        frame[3] = static_cast<unsigned char>(len);
        if (len != 0)
            std::memcpy(frame + 4, command + nbytes, len);

        qv_status_t status = qv_iostream_write(device->iostream, frame, 4 + len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to send the command.");
            return status;
        }

        nbytes += len;
        index++;
    } while (nbytes < csize);

    return QV_STATUS_SUCCESS;
}

// Checks that the answer's checksum holds and hands over the data.
unsigned int checksum_of(const unsigned char data[], size_t size, unsigned int crc_size)
{
    if (crc_size == 2)
        return qv_checksum_add_u16(data, size, 0) & 0xFFFF;
    return qv_checksum_add_u8(data, size, 0);
}

// The command and size of the pages a device's read command transfers.
struct page_command {
    unsigned char command;
    unsigned int size;
    unsigned int crc_size;
};

} // namespace

const oceanic_version_t *oceanic_atom2_versions()
{
    return versions.data();
}

const oceanic_layout_t *oceanic_atom2_layout(unsigned int number)
{
    // Rejects 0 and any number above the table size before L indexes the array.
    if (number == 0 || number > layouts.size())
        return nullptr;
    return L(number);
}

unsigned int oceanic_atom2_read_page_factor(const oceanic_layout_t *layout)
{
    // These layouts read 8 or 16 pages per command; all others read one 16-byte page at a time.
    if (layout == L(13) || layout == L(20))
        return 8;
    if (layout == L(2) || layout == L(3) || layout == L(4))
        return 16;
    return 1;
}

const oceanic_layout_t *oceanic_atom2_fallback_layout(const unsigned char version[])
{
    // Bytes 12-15 of the version page, the size text, choose the layout when no table row matches.
    // Text that matches none of the four also falls back to layout 19.
    const unsigned char *size = version + 12;
    if (std::memcmp(size, "256K", 4) == 0)
        return L(18);
    if (std::memcmp(size, "512K", 4) == 0)
        return L(19);
    if (std::memcmp(size, "1024", 4) == 0)
        return L(11);
    if (std::memcmp(size, "2048", 4) == 0)
        return L(7);
    return L(19);
}

qv_status_t oceanic_atom2_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                      unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<oceanic_atom2_device_t> device(
        qv_device_allocate<oceanic_atom2_device_t>(context, &oceanic_atom2_device_vtable.base));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    // The fields are set after the common init. extended depends only on the model the caller
    // passed, since it must be known before the version exchange.
    oceanic_common_device_init(device.get());
    device->iostream = stream;
    device->delay = 0;
    device->sequence = 0;
    device->bigpage = 1;
    device->cached_page = -1;
    device->cached_highmem = -1;
    device->keepalive = false;
    device->reads = 0;
    device->extended = model == MODEL_PROPLUSX || model == MODEL_I770R;

    // The caller's model picks the baud rate, because the line has to work before any version can
    // be read.
    const bool fast = model == MODEL_PROPLUSX || model == MODEL_VTX || model == MODEL_I750TC || model == MODEL_I770R;
    qv_status_t status = oceanic_common_setup_line(context, stream, fast ? 115200 : 38400, 1000, 100);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char command[] = {OCEANIC_ATOM2_CMD_VERSION};
    // The version page comes with a one-byte checksum, and a timeout or protocol error here is
    // retried by the transfer.
    status = oceanic_atom2_transfer(device.get(), command, sizeof(command), OCEANIC_ATOM2_ACK, device->version.data(),
                                    PAGESIZE, 1);
    if (status != QV_STATUS_SUCCESS)
        return status;
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", device->version.data(), PAGESIZE);

    // Over BLE the handshake comes after the version read and before matching, so a failed
    // handshake fails the open.
    if (is_ble(device.get())) {
        status = oceanic_atom2_ble_handshake(device.get());
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    unsigned int firmware = 0;
    // A miss is not an error: the model becomes 0 and the layout is chosen from the page's size
    // text.
    const oceanic_version_t *version =
        oceanic_common_match_version(device->version.data(), versions.data(), versions.size(), &firmware);
    if (version != nullptr) {
        device->firmware = firmware;
        device->model = version->model;
        device->layout = version->layout;
    } else {
        QV_WARNING(context, "Unsupported device detected!");
        device->model = 0;
        device->layout = oceanic_atom2_fallback_layout(device->version.data());
    }

    // The page factor and keepalive depend on the final layout and model, so they are set only
    // after matching.
    device->bigpage = oceanic_atom2_read_page_factor(device->layout);
    device->keepalive = is_ble(device.get()) && device->model == MODEL_PROPLUS4;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_atom2_packet(qv_device_t *abstract, const unsigned char command[], size_t csize,
                                 unsigned char ack, unsigned char answer[], size_t asize, unsigned int crc_size)
{
    oceanic_atom2_device_t *device = atom2(abstract);

    // Rejects answers above 256 bytes, checksums longer than 2 bytes, and a checksum without
    // answer bytes. A zero asize means ack only.
    if (asize > MAX_ANSWER || crc_size > 2 || (asize == 0 && crc_size != 0))
        return QV_STATUS_INVALIDARGS;
    if (asize != 0 && answer == nullptr)
        return QV_STATUS_INVALIDARGS;

    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;

    // delay stays 0 until a retry in oceanic_atom2_transfer raises it.
    if (device->delay != 0)
        qv_iostream_sleep(device->iostream, device->delay);

    unsigned char packet[MAX_PACKET] = {};
    // Example: a 16-byte page with a one-byte checksum expects 1+16+1 = 18 bytes.
    const size_t expected = 1 + asize + crc_size;
    size_t nbytes = 0;
    // Over serial the exact expected count is read in one call. Over BLE the frames are
    // reassembled and nbytes reports their total.
    if (!is_ble(device)) {
        qv_status_t status = qv_iostream_write(device->iostream, command, csize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to send the command.");
            return status;
        }

        status = qv_iostream_read(device->iostream, packet, expected, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }
        nbytes = expected;
    } else {
        qv_status_t status = ble_write(device, command, csize);
        if (status != QV_STATUS_SUCCESS)
            return status;

        // Devices with extended answers may return up to a full 256-byte answer, so the buffer
        // capacity is widened, while expected stays the minimum accepted.
        const size_t capacity = (asize != 0 && device->extended) ? 1 + MAX_ANSWER + crc_size : expected;
        status = oceanic_atom2_ble_read(abstract, packet, capacity, &nbytes, expected);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    if (packet[0] != ack) {
        QV_ERROR(abstract->context, "Unexpected answer start byte(s).");
        // A start byte equal to ~ack is reported as QV_STATUS_UNSUPPORTED, which transfer does not
        // retry; any other wrong byte is a protocol error.
        return packet[0] == static_cast<unsigned char>(~ack) ? QV_STATUS_UNSUPPORTED : QV_STATUS_PROTOCOL;
    }

    if (asize != 0) {
        // n is the answer length actually received, and over BLE it may exceed asize. The checksum
        // covers all n bytes and follows them, yet only the first asize bytes are copied out.
        const size_t n = nbytes - 1 - crc_size;
        const unsigned int received =
            crc_size == 2 ? qv_array_uint16_le(packet + 1 + n) : (crc_size == 1 ? packet[1 + n] : 0);
        const unsigned int computed = crc_size == 0 ? 0 : checksum_of(packet + 1, n, crc_size);
        if (received != computed) {
            QV_ERROR(abstract->context, "Unexpected answer checksum.");
            return QV_STATUS_PROTOCOL;
        }

        std::memcpy(answer, packet + 1, asize);

        if (n > asize)
            QV_WARNING(abstract->context, "Ignored %u excess byte(s).", static_cast<unsigned int>(n - asize));
    }

    // sequence advances only after success, so a retried command reuses the same BLE sequence
    // byte.
    device->sequence++;
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_atom2_transfer(qv_device_t *abstract, const unsigned char command[], size_t csize,
                                   unsigned char ack, unsigned char answer[], size_t asize, unsigned int crc_size)
{
    oceanic_atom2_device_t *device = atom2(abstract);

    // Only timeouts and protocol errors are retried, up to three packets in all. Each retry waits
    // 100 ms and drops pending input, so a late answer is not taken for the next one.
    unsigned int attempts = 0;
    qv_status_t status;
    while ((status = oceanic_atom2_packet(abstract, command, csize, ack, answer, asize, crc_size)) !=
           QV_STATUS_SUCCESS) {
        if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
            return status;

        if (++attempts >= MAX_ATTEMPTS)
            return status;

        // Give a slow device more time before each command from now on.
        if (device->delay < MAX_DELAY)
            device->delay++;
        qv_iostream_sleep(device->iostream, 100);
        qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_atom2_ble_read(qv_device_t *abstract, unsigned char data[], size_t size, size_t *received,
                                   size_t expected)
{
    oceanic_atom2_device_t *device = atom2(abstract);
    // At most size bytes are stored; bytes beyond that are still counted, which then fails the
    // total check below.
    assert(received != nullptr);
    *received = 0;

    auto fail = [&]() {
        QV_ERROR(abstract->context, "Failed to receive the answer.");
        return QV_STATUS_PROTOCOL;
    };

    size_t nbytes = 0; // bytes the frames carried
    unsigned int index = 0;
    for (;;) {
        unsigned char frame[OCEANIC_ATOM2_BLE_FRAME] = {};
        size_t transferred = 0;
        qv_status_t status = qv_iostream_read(device->iostream, frame, sizeof(frame), &transferred);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }

        // Every frame needs its 4-byte header, and a frame whose length byte claims more than was
        // transferred is rejected.
        if (transferred < 4) {
            QV_ERROR(abstract->context, "Invalid packet size (%zu).", transferred);
            return fail();
        }

        if (frame[0] != OCEANIC_ATOM2_BLE_START) {
            QV_ERROR(abstract->context, "Unexpected packet start byte (%02x).", frame[0]);
            return fail();
        }

        // An answer frame's status byte is 0xC0, plus 0x20 when more frames follow, plus a 5-bit
        // index from 0. The first of two frames is 0xE0 and the second 0xC1.
        const unsigned int more = frame[1] & 0x20;
        const unsigned int status_byte = 0xC0 | more | (index & 0x1F);
        if (frame[1] != status_byte) {
            QV_ERROR(abstract->context, "Unexpected packet status byte (%02x %02x).", frame[1], status_byte);
            return fail();
        }

        // Each frame must echo the sequence byte that its request carried.
        if (frame[2] != (device->sequence & 0xFF)) {
            QV_ERROR(abstract->context, "Unexpected packet sequence byte (%02x %02x).", frame[2],
                     device->sequence & 0xFF);
            return fail();
        }

        const unsigned int length = frame[3];
        if (transferred < length + 4) {
            QV_ERROR(abstract->context, "Invalid packet length (%u).", length);
            return fail();
        }

        if (nbytes < size) {
            const size_t n = std::min<size_t>(length, size - nbytes);
            std::memcpy(data + nbytes, frame + 4, n);
        }
        nbytes += length;
        index++;

        if (!more)
            break;
    }

    if (nbytes == 0) {
        QV_ERROR(abstract->context, "Invalid packet size (%u).", 0u);
        return QV_STATUS_PROTOCOL;
    }

    // The total must fit the buffer and reach at least expected; the room between them is what
    // extended answers use.
    if (nbytes > size || nbytes < expected) {
        QV_ERROR(abstract->context, "Unexpected number of bytes received (%u %u).", static_cast<unsigned int>(nbytes),
                 static_cast<unsigned int>(expected));
        return QV_STATUS_PROTOCOL;
    }

    *received = nbytes;
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_atom2_ble_handshake(qv_device_t *abstract)
{
    oceanic_atom2_device_t *device = atom2(abstract);

    // The device's name ends in the six digits the handshake repeats.
    char name[8 + 1] = {};
    // A stream that cannot report the name makes the handshake a silent success, apart from the
    // warning.
    qv_status_t status = qv_iostream_ioctl(device->iostream, QV_BLE_IOCTL_NAME, name, sizeof(name));
    if (status == QV_STATUS_UNSUPPORTED) {
        QV_WARNING(abstract->context, "Bluetooth device name unavailable.");
        return QV_STATUS_SUCCESS;
    }
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The buffer holds eight characters plus a NUL, so strnlen returns at most 8, and anything
    // shorter is refused.
    if (strnlen(name, sizeof(name)) != 8) {
        QV_ERROR(abstract->context, "Bluetooth device name too short.");
        return QV_STATUS_IO;
    }

    unsigned char command[10] = {OCEANIC_ATOM2_CMD_HANDSHAKE};
    // Characters 2-7 become digit values, so '7' becomes 7. Bytes 7 and 8 stay zero, and byte 9 is
    // the 8-bit sum of bytes 1-8.
    for (unsigned int i = 0; i < 6; ++i)
        command[1 + i] = static_cast<unsigned char>(name[2 + i] - '0');
    command[7] = 0;
    command[8] = 0;
    command[9] = qv_checksum_add_u8(command + 1, 8, 0x00);

    status = oceanic_atom2_transfer(abstract, command, sizeof(command), OCEANIC_ATOM2_ACK, nullptr, 0, 0);
    // A device that answers the handshake with ~ack is treated as not needing it.
    if (status == QV_STATUS_UNSUPPORTED) {
        QV_WARNING(abstract->context, "Bluetooth handshake not supported.");
        return QV_STATUS_SUCCESS;
    }
    return status;
}

namespace {

qv_status_t oceanic_atom2_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size)
{
    oceanic_atom2_device_t *device = atom2(abstract);
    const oceanic_layout_t *layout = device->layout;
    assert(layout != nullptr);

    // Address and size must be whole 16-byte pages; a zero size passes and reads nothing.
    if (address % PAGESIZE != 0 || size % PAGESIZE != 0)
        return QV_STATUS_INVALIDARGS;

    // Pages are 16, 128 or 256 bytes per command, with a checksum of 1 or 2 bytes.
    page_command page;
    switch (device->bigpage) {
    case 1:
        page = {OCEANIC_ATOM2_CMD_READ1, PAGESIZE, 1};
        break;
    case 8:
        page = {OCEANIC_ATOM2_CMD_READ8, PAGESIZE * 8, device->model == MODEL_PROPLUS4 ? 2u : 1u};
        break;
    case 16:
        page = {OCEANIC_ATOM2_CMD_READ16, PAGESIZE * 16, 2};
        break;
    default:
        return QV_STATUS_INVALIDARGS;
    }

    const unsigned int highmem = layout->high_memory_start;
    unsigned int base = 0;
    size_t nbytes = 0;
    while (nbytes < size) {
        // Once the address reaches the layout's high-memory start, the rest of the read switches
        // to 256-byte pages numbered from that start. base stays set, so the switch happens once
        // per call.
        if (highmem != 0 && base == 0 && address >= highmem) {
            page = {OCEANIC_ATOM2_CMD_READ_HIGH, 256, 2};
            base = highmem;
        }

        // Example with bigpage 8 and 128-byte pages: address 0x1A0 is page 3 at offset 0x20, and
        // the wire number is 3*8 = 24. High-memory numbers are sent unscaled.
        const unsigned int number = (address - base) / page.size;
        // Both the page number and the region must match, because the same number names different
        // pages inside and outside high memory.
        if (static_cast<long>(number) != device->cached_page || static_cast<long>(base) != device->cached_highmem) {
            // Page numbers outside high memory count 16-byte pages.
            const unsigned int wire = base != 0 ? number : number * device->bigpage;
            if (wire > 0xFFFF) {
                QV_ERROR(abstract->context, "Invalid address range (0x%x, %zu bytes).", address, size - nbytes);
                return QV_STATUS_INVALIDARGS;
            }

            if (device->keepalive) {
                device->reads++;
                // Every 50th page fetched while keepalive is on is preceded by a version read and
                // the handshake; their statuses do not stop the read.
                if (device->reads % KEEPALIVE_INTERVAL == 0) {
                    unsigned char scratch[PAGESIZE] = {};
                    const unsigned char version[] = {OCEANIC_ATOM2_CMD_VERSION};
                    oceanic_atom2_transfer(abstract, version, sizeof(version), OCEANIC_ATOM2_ACK, scratch,
                                           sizeof(scratch), 1);
                    oceanic_atom2_ble_handshake(abstract);
                }
            }

            const unsigned char command[3] = {page.command, static_cast<unsigned char>((wire >> 8) & 0xFF),
                                              static_cast<unsigned char>(wire & 0xFF)};
            qv_status_t status = oceanic_atom2_transfer(abstract, command, sizeof(command), OCEANIC_ATOM2_ACK,
                                                        device->cache.data(), page.size, page.crc_size);
            // A failed fetch invalidates the cache, whose bytes may have been partly overwritten.
            if (status != QV_STATUS_SUCCESS) {
                device->cached_page = -1;
                device->cached_highmem = -1;
                return status;
            }

            device->cached_page = number;
            device->cached_highmem = base;
        }

        const unsigned int offset = address % page.size;
        // The copy runs to the end of the cached page or of the request, whichever comes first;
        // the next pass then moves on to the following page.
        const size_t length = std::min<size_t>(page.size - offset, size - nbytes);
        std::memcpy(data + nbytes, device->cache.data() + offset, length);

        nbytes += length;
        address += static_cast<unsigned int>(length);
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_atom2_device_write(qv_device_t *abstract, unsigned int address, const unsigned char *data,
                                       size_t size)
{
    oceanic_atom2_device_t *device = atom2(abstract);

    if (address % PAGESIZE != 0 || size % PAGESIZE != 0)
        return QV_STATUS_INVALIDARGS;

    // What the device holds is about to change.
    device->cached_page = -1;
    device->cached_highmem = -1;

    // Each 16-byte page takes two exchanges: the write command with the page number, and then the
    // data with its 8-bit sum. Neither answer carries data.
    size_t nbytes = 0;
    while (nbytes < size) {
        const unsigned int number = address / PAGESIZE;
        // The page number goes out in two bytes. Pages written before this error stay written.
        if (number > 0xFFFF) {
            QV_ERROR(abstract->context, "Invalid address range (0x%x, %zu bytes).", address, size - nbytes);
            return QV_STATUS_INVALIDARGS;
        }

        const unsigned char prepare[3] = {OCEANIC_ATOM2_CMD_WRITE, static_cast<unsigned char>((number >> 8) & 0xFF),
                                          static_cast<unsigned char>(number & 0xFF)};
        qv_status_t status =
            oceanic_atom2_transfer(abstract, prepare, sizeof(prepare), OCEANIC_ATOM2_ACK, nullptr, 0, 0);
        if (status != QV_STATUS_SUCCESS)
            return status;

        unsigned char command[PAGESIZE + 1] = {};
        std::memcpy(command, data + nbytes, PAGESIZE);
        command[PAGESIZE] = qv_checksum_add_u8(command, PAGESIZE, 0x00);
        status = oceanic_atom2_transfer(abstract, command, sizeof(command), OCEANIC_ATOM2_ACK, nullptr, 0, 0);
        if (status != QV_STATUS_SUCCESS)
            return status;

        nbytes += PAGESIZE;
        address += PAGESIZE;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_atom2_device_close(qv_device_t *abstract)
{
    // The quit command counts the NAK byte as its acknowledgement; an answer of ACK shows up as
    // unsupported.
    const unsigned char command[4] = {OCEANIC_ATOM2_CMD_QUIT, 0x05, 0xA5, 0x00};
    return oceanic_atom2_transfer(abstract, command, sizeof(command), OCEANIC_ATOM2_NAK, nullptr, 0, 0);
}

} // namespace

extern "C" {

qv_status_t oceanic_atom2_device_keepalive(qv_device_t *device)
{
    // Only devices opened by this backend are accepted; the command expects an ack and no data.
    if (!qv_device_isinstance(device, &oceanic_atom2_device_vtable.base))
        return QV_STATUS_INVALIDARGS;

    const unsigned char command[3] = {OCEANIC_ATOM2_CMD_KEEPALIVE, 0x05, 0xA5};
    return oceanic_atom2_transfer(device, command, sizeof(command), OCEANIC_ATOM2_ACK, nullptr, 0, 0);
}

qv_status_t oceanic_atom2_device_version(qv_device_t *device, unsigned char data[], unsigned int size)
{
    if (!qv_device_isinstance(device, &oceanic_atom2_device_vtable.base))
        return QV_STATUS_INVALIDARGS;
    // The caller's buffer must hold at least 16 bytes, and only the first 16 are written, checked
    // with a one-byte checksum.
    if (data == nullptr || size < PAGESIZE)
        return QV_STATUS_INVALIDARGS;

    const unsigned char command[] = {OCEANIC_ATOM2_CMD_VERSION};
    return oceanic_atom2_transfer(device, command, sizeof(command), OCEANIC_ATOM2_ACK, data, PAGESIZE, 1);
}
}
