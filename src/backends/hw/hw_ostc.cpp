/*
 * Drives an OSTC over a serial line using single-byte commands; some commands are echoed back and
 * checked, and others are answered directly with data. A memory dump starts with a fixed header,
 * and a firmware word in that header selects the image size. Dive enumeration dumps the whole
 * image, then scans it backward for dive markers and stops at the stored fingerprint. The exported
 * extras read and write EEPROM banks, fetch an MD2 hash, reset the device, decode a run-length
 * screenshot and upload firmware. A firmware update loads an Intel HEX file into a block map,
 * rewrites its start for the bootloader, handshakes at two baud rates, and sends each used block
 * with a checksum and retries.
 */
#include "backends/hw/hw_ostc.h"

#include <libquivelmarine/buffer.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"
#include "backends/hw/ihex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The length of the fingerprint, which is read from each dive at offset 3 from its start.
constexpr unsigned int FINGERPRINT_SIZE = 5;
constexpr unsigned int MD2_SIZE = 18;
constexpr unsigned int EEPROM_SIZE = 256;
constexpr unsigned int WIDTH = 320;
constexpr unsigned int HEIGHT = 240;
constexpr unsigned int NBLOCKS = HW_OSTC_FIRMWARE_SIZE / HW_OSTC_FIRMWARE_BLOCK; // 1533

// The fingerprint is compared with each dive found in the image, and a match ends the enumeration.
struct hw_ostc_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    std::array<unsigned char, FINGERPRINT_SIZE> fingerprint = {};
};

qv_status_t hw_ostc_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t hw_ostc_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t hw_ostc_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t hw_ostc_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);

const qv_device_vtable_t hw_ostc_device_vtable = {
    sizeof(hw_ostc_device_t),
    QV_FAMILY_HW_OSTC,
    hw_ostc_device_set_fingerprint,
    nullptr, // read
    nullptr, // write
    hw_ostc_device_dump,
    hw_ostc_device_foreach,
    hw_ostc_device_timesync,
    nullptr, // close
};

// Unchecked cast used by the vtable hooks; the exported functions use checked, which verifies the
// vtable first.
hw_ostc_device_t *ostc(qv_device_t *abstract)
{
    return static_cast<hw_ostc_device_t *>(abstract);
}

hw_ostc_device_t *checked(qv_device_t *abstract)
{
    return qv_device_isinstance(abstract, &hw_ostc_device_vtable) ? ostc(abstract) : nullptr;
}

// Writes one command byte. With echo set, the device must send back the same byte, and any other
// byte is QV_STATUS_PROTOCOL.
qv_status_t hw_ostc_send(hw_ostc_device_t *device, unsigned char cmd, bool echo)
{
    qv_status_t status = qv_iostream_write(device->iostream, &cmd, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }
    if (echo) {
        unsigned char answer = 0;
        status = qv_iostream_read(device->iostream, &answer, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the echo.");
            return status;
        }
        if (answer != cmd) {
            QV_ERROR(device->context, "Unexpected echo.");
            return QV_STATUS_PROTOCOL;
        }
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    return qv_device_fingerprint_set(ostc(abstract)->fingerprint, data, size);
}

qv_status_t hw_ostc_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    hw_ostc_device_t *device = ostc(abstract);

    // The image size is unknown until the header arrives, so the first progress event uses the
    // larger image size.
    qv_event_progress_t progress = {0, HW_OSTC_IMAGE_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;

    // 'a' is not echoed; the header follows directly.
    qv_status_t status = hw_ostc_send(device, 'a', false);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned char header[HW_OSTC_HEADER_SIZE] = {};
    status = qv_iostream_read(device->iostream, header, sizeof(header), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the header.");
        return status;
    }
    static const unsigned char preamble[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x55};
    if (std::memcmp(header, preamble, sizeof(preamble)) != 0) {
        QV_ERROR(abstract->context, "Unexpected answer header.");
        return QV_STATUS_DATAFORMAT;
    }

    // The big-endian firmware word at header offset 264 chooses the image size; values below 347
    // select the older, smaller image.
    const unsigned int firmware = qv_array_uint16_be(header + 264);
    const unsigned int size = firmware < 347 ? HW_OSTC_IMAGE_SIZE_OLD : HW_OSTC_IMAGE_SIZE;
    progress.current = HW_OSTC_HEADER_SIZE;
    progress.maximum = size;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    if (!qv_buffer_resize(buffer, size)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    unsigned char *data = qv_buffer_get_data(buffer);
    std::memcpy(data, header, sizeof(header));

    // Reads in chunks of at least 1024 bytes, or more if more is already buffered, capped at what
    // remains. For example, with 500 bytes available and 3000 left it asks for 1024 and blocks
    // until they arrive.
    size_t nbytes = HW_OSTC_HEADER_SIZE;
    while (nbytes < size) {
        size_t available = 0;
        qv_iostream_get_available(device->iostream, &available);
        const size_t len = std::min<size_t>(std::max<size_t>(available, 1024), size - nbytes);
        status = qv_iostream_read(device->iostream, data + nbytes, len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }
        nbytes += len;
        progress.current = static_cast<unsigned int>(nbytes);
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }

    qv_event_devinfo_t devinfo = {};
    devinfo.firmware = firmware;
    devinfo.serial = qv_array_uint16_le(header + 6);
    // The model comes from serial thresholds: above 7000 gives 3, above 2048 gives 2, above 300
    // gives 1, and anything else gives 0. For example, serial 2500 gives model 2.
    devinfo.model = devinfo.serial > 7000 ? 3 : devinfo.serial > 2048 ? 2 : devinfo.serial > 300 ? 1 : 0;
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);
    return QV_STATUS_SUCCESS;
}

// Cuts the dives out of a memory image, newest (last) first.
qv_status_t hw_ostc_extract_dives(hw_ostc_device_t *device, const unsigned char *data, size_t size,
                                  qv_dive_callback_t callback, void *userdata)
{
    static const unsigned char header[2] = {0xFA, 0xFA};
    static const unsigned char footer[2] = {0xFD, 0xFD};

    // An image shorter than its header has no dive area.
    if (size < HW_OSTC_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    const unsigned char *begin = data + HW_OSTC_HEADER_SIZE;
    const unsigned char *end = data + size;
    // Each pass finds the last FA FA before end, then the first FD FD after it. The span becomes
    // one dive and end moves back to its start, so dives are reported from the end of the image
    // backward.
    while (end > begin) {
        const unsigned char *found = qv_array_search_backward(begin, static_cast<size_t>(end - begin), header, 2);
        if (found == nullptr)
            break;
        const unsigned char *start = found - 2;

        const unsigned char *marker =
            qv_array_search_forward(start, static_cast<size_t>(end - start), footer, sizeof(footer));
        // A dive holds at least its markers and its 5 fingerprint bytes.
        if (marker != nullptr && marker + 2 - start >= 8) {
            const unsigned char *fingerprint = start + 3;
            const unsigned int length = static_cast<unsigned int>(marker + 2 - start);
            // Reaching the stored fingerprint stops the walk with success, so only dives after the
            // last one seen are delivered.
            if (std::memcmp(fingerprint, device->fingerprint.data(), FINGERPRINT_SIZE) == 0)
                return QV_STATUS_SUCCESS;
            // A callback that returns false also ends the walk with success.
            if (!callback(start, length, fingerprint, FINGERPRINT_SIZE, userdata))
                return QV_STATUS_SUCCESS;
        }
        // A header with no usable footer is skipped, and the search continues before it.
        end = start;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    // The dump buffer is owned by qv_buffer_ptr and released on every return path.
    qv_buffer_ptr buffer(qv_buffer_new(0));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    qv_status_t status = hw_ostc_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;
    return hw_ostc_extract_dives(ostc(abstract), qv_buffer_get_data(buffer.get()), qv_buffer_get_size(buffer.get()),
                                 callback, userdata);
}

qv_status_t hw_ostc_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    hw_ostc_device_t *device = ostc(abstract);
    // The year is sent as year minus 2000 in one byte, hence the 2000 to 2255 range.
    if (datetime->year < 2000 || datetime->year > 2255) {
        QV_ERROR(abstract->context, "Invalid parameter specified.");
        return QV_STATUS_INVALIDARGS;
    }
    // 'b' must be echoed before the six date bytes are sent: hour, minute, second, month, day and
    // year.
    qv_status_t status = hw_ostc_send(device, 'b', true);
    if (status != QV_STATUS_SUCCESS)
        return status;
    const unsigned char packet[6] = {
        static_cast<unsigned char>(datetime->hour),  static_cast<unsigned char>(datetime->minute),
        static_cast<unsigned char>(datetime->second), static_cast<unsigned char>(datetime->month),
        static_cast<unsigned char>(datetime->day),   static_cast<unsigned char>(datetime->year - 2000),
    };
    status = qv_iostream_write(device->iostream, packet, sizeof(packet), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the data packet.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Firmware update

struct firmware_t {
    // The image starts filled with 0xFF. used marks each HW_OSTC_FIRMWARE_BLOCK-sized block that
    // received data, and only those blocks are sent.
    std::vector<unsigned char> data = std::vector<unsigned char>(HW_OSTC_FIRMWARE_SIZE, 0xFF);
    std::vector<bool> used = std::vector<bool>(NBLOCKS, false);
};

// Closes the HEX file when the unique_ptr goes out of scope, including on error returns.
struct ihex_closer {
    void operator()(qv_ihex_file_t *file) const { qv_ihex_file_close(file); }
};

qv_status_t hw_ostc_firmware_readfile_records(firmware_t &firmware, qv_context_t *context, const char *filename)
{
    qv_ihex_file_t *raw = nullptr;
    qv_status_t status = qv_ihex_file_open(&raw, context, filename);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to open the hex file.");
        return status;
    }
    std::unique_ptr<qv_ihex_file_t, ihex_closer> file(raw);

    // Holds the upper 16 address bits from the last extended linear address record. An address is
    // base * 65536 plus the record address, so base 1 with address 0x0010 gives 0x10010.
    unsigned int base = 0;
    qv_ihex_record_t record;
    for (;;) {
        status = qv_ihex_file_read(file.get(), &record);
        if (status == QV_STATUS_DONE)
            break;
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the record.");
            return status;
        }
        if (record.type == QV_IHEX_EOF)
            break;
        if (record.type == QV_IHEX_ELA) {
            base = qv_array_uint16_be(record.data);
            continue;
        }
        if (record.type != QV_IHEX_DATA) {
            QV_ERROR(context, "Unexpected record type.");
            return QV_STATUS_DATAFORMAT;
        }
        const unsigned long address = static_cast<unsigned long>(base) * 65536 + record.address;
        // A record past the image is skipped with a warning instead of failing the read.
        if (address + record.length > HW_OSTC_FIRMWARE_SIZE) {
            QV_WARNING(context, "Ignoring out of range record (0x%08lx,%u).", address, record.length);
            continue;
        }
        if (record.length == 0)
            continue;
        std::memcpy(firmware.data.data() + address, record.data, record.length);
        // Marks every block the record touches. With 64-byte blocks, address 100 with length 40
        // covers bytes 100 to 139 and marks blocks 1 and 2.
        for (unsigned long block = address / HW_OSTC_FIRMWARE_BLOCK;
             block <= (address + record.length - 1) / HW_OSTC_FIRMWARE_BLOCK; ++block)
            firmware.used[block] = true;
    }

    // The update cannot proceed without block 0, which the next step rewrites.
    if (!firmware.used[0]) {
        QV_ERROR(context, "No first data block.");
        return QV_STATUS_DATAFORMAT;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc_firmware_readfile(firmware_t &firmware, qv_context_t *context, const char *filename)
{
    qv_status_t status = hw_ostc_firmware_readfile_records(firmware, context, filename);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the firmware file.");
        return status;
    }

    // The bootloader keeps the first bytes: the program's own reset vector
    // moves to the end of the image and the start jumps to the bootloader.
    std::memcpy(firmware.data.data() + 98104, firmware.data.data(), 8);
    // These bytes overwrite the first four bytes of the image.
    static const unsigned char jump[4] = {0xA0, 0xEF, 0xBF, 0xF0};
    std::memcpy(firmware.data.data(), jump, sizeof(jump));
    // Block 1532 spans 98048 to 98111; it is filled with 0xFF up to 98104, and the eight saved
    // bytes follow. It is marked used so it is always sent.
    std::memset(firmware.data.data() + 98048, 0xFF, 98104 - 98048);
    firmware.used[NBLOCKS - 1] = true;
    return QV_STATUS_SUCCESS;
}

// Tries 19200 baud twice, then 115200 ten times. Each try reconfigures the line, drops stale
// input, sends the command byte and expects 'W' then 'K'. Timeouts and wrong answers move on to
// the next try, other errors end at once, and the last status is returned if every try fails.
qv_status_t hw_ostc_firmware_setup_internal(hw_ostc_device_t *device)
{
    qv_status_t status = QV_STATUS_SUCCESS;
    static const struct {
        unsigned int baudrate;
        unsigned int attempts;
    } speeds[] = {{19200, 2}, {115200, 10}};

    for (const auto &speed : speeds) {
        for (unsigned int attempt = 0; attempt < speed.attempts; ++attempt) {
            if (qv_device_is_cancelled(device))
                return QV_STATUS_CANCELLED;

            status = qv_iostream_configure(device->iostream, speed.baudrate, 8, QV_PARITY_NONE, QV_STOPBITS_ONE,
                                           QV_FLOWCONTROL_NONE);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(device->context, "Failed to set the terminal attributes.");
                return status;
            }
            qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);

            const unsigned char command = 0xC1;
            status = qv_iostream_write(device->iostream, &command, 1, nullptr);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(device->context, "Failed to send the command.");
            } else {
                unsigned char answer[2] = {};
                status = qv_iostream_read(device->iostream, answer, sizeof(answer), nullptr);
                if (status != QV_STATUS_SUCCESS) {
                    QV_ERROR(device->context, "Failed to receive the response.");
                } else if (answer[0] != 'W' || answer[1] != 'K') {
                    QV_ERROR(device->context, "Unexpected response.");
                    status = QV_STATUS_PROTOCOL;
                } else {
                    return QV_STATUS_SUCCESS;
                }
            }
            if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
                return status;
        }
    }
    return status;
}

// The 69-byte packet is a 24-bit big-endian byte address, the block length, 64 data bytes, and a
// byte that makes the whole sum zero modulo 256. For example, bytes summing to 0x37 get 0xC9. The
// packet is resent up to 10 times on a timeout or on an answer other than 'K'.
qv_status_t hw_ostc_firmware_write_internal(hw_ostc_device_t *device, unsigned int block, const unsigned char *data)
{
    unsigned char packet[69];
    qv_array_uint24_be_set(packet, block * HW_OSTC_FIRMWARE_BLOCK);
    packet[3] = HW_OSTC_FIRMWARE_BLOCK;
    std::memcpy(packet + 4, data, HW_OSTC_FIRMWARE_BLOCK);
    unsigned char sum = 0;
    for (unsigned int i = 0; i < 68; ++i)
        sum = static_cast<unsigned char>(sum + packet[i]);
    packet[68] = static_cast<unsigned char>(-sum);

    qv_status_t status = QV_STATUS_SUCCESS;
    for (unsigned int attempt = 0; attempt < 10; ++attempt) {
        if (qv_device_is_cancelled(device))
            return QV_STATUS_CANCELLED;
        status = qv_iostream_write(device->iostream, packet, sizeof(packet), nullptr);
        if (status == QV_STATUS_SUCCESS) {
            unsigned char answer = 0;
            status = qv_iostream_read(device->iostream, &answer, 1, nullptr);
            if (status == QV_STATUS_SUCCESS && answer != 'K') {
                QV_ERROR(device->context, "Unexpected response.");
                status = QV_STATUS_PROTOCOL;
            }
        }
        if (status == QV_STATUS_SUCCESS)
            return QV_STATUS_SUCCESS;
        QV_ERROR(device->context, "Failed to send the packet.");
        if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
            return status;
    }
    return status;
}

} // namespace

// The stream is not owned. The line is set to 115200 baud with a 4000 ms timeout and a 100 ms
// settle, and both directions are purged. If setup fails, the device_ptr frees the partly built
// device.
qv_status_t hw_ostc_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr || stream == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<hw_ostc_device_t> device(
        qv_device_allocate<hw_ostc_device_t>(context, &hw_ostc_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    const qv_line_setup_t setup = {.baudrate = 115200, .timeout_ms = 4000, .settle_ms = 100, .purge = QV_DIRECTION_ALL};
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

extern "C" {

// 'e' is not echoed; the 18-byte answer goes straight into the caller's buffer.
qv_status_t hw_ostc_device_md2hash(qv_device_t *abstract, unsigned char data[], unsigned int size)
{
    hw_ostc_device_t *device = checked(abstract);
    if (device == nullptr || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    if (size < MD2_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }
    qv_status_t status = hw_ostc_send(device, 'e', false);
    if (status != QV_STATUS_SUCCESS)
        return status;
    status = qv_iostream_read(device->iostream, data, MD2_SIZE, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the answer.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc_device_eeprom_read(qv_device_t *abstract, unsigned int bank, unsigned char data[],
                                       unsigned int size)
{
    hw_ostc_device_t *device = checked(abstract);
    if (device == nullptr || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    if (bank > 2) {
        QV_ERROR(abstract->context, "Invalid eeprom bank specified.");
        return QV_STATUS_INVALIDARGS;
    }
    if (size < EEPROM_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }
    // Banks 0, 1 and 2 each have their own read command.
    static const unsigned char commands[3] = {'g', 'j', 'm'};
    qv_status_t status = hw_ostc_send(device, commands[bank], false);
    if (status != QV_STATUS_SUCCESS)
        return status;
    status = qv_iostream_read(device->iostream, data, EEPROM_SIZE, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the answer.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc_device_eeprom_write(qv_device_t *abstract, unsigned int bank, const unsigned char data[],
                                        unsigned int size)
{
    hw_ostc_device_t *device = checked(abstract);
    if (device == nullptr || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    if (bank > 2) {
        QV_ERROR(abstract->context, "Invalid eeprom bank specified.");
        return QV_STATUS_INVALIDARGS;
    }
    // A write needs exactly 256 bytes, which is stricter than a read, where a larger buffer is
    // accepted.
    if (size != EEPROM_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }
    static const unsigned char commands[3] = {'d', 'i', 'n'};
    qv_status_t status = hw_ostc_send(device, commands[bank], true);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // Bytes from index 4 to 255 are sent one at a time, and each must echo back; cancellation is
    // checked before every byte.
    for (unsigned int i = 4; i < EEPROM_SIZE; ++i) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;
        status = hw_ostc_send(device, data[i], true);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc_device_reset(qv_device_t *abstract)
{
    hw_ostc_device_t *device = checked(abstract);
    if (device == nullptr)
        return QV_STATUS_INVALIDARGS;
    // 'h' must be echoed; nothing else is read.
    return hw_ostc_send(device, 'h', true);
}

qv_status_t hw_ostc_device_screenshot(qv_device_t *abstract, qv_buffer_t *buffer, hw_ostc_format_t format)
{
    hw_ostc_device_t *device = checked(abstract);
    if (device == nullptr || buffer == nullptr)
        return QV_STATUS_INVALIDARGS;
    const unsigned int bpp = format == HW_OSTC_FORMAT_RGB16 ? 2 : format == HW_OSTC_FORMAT_RGB24 ? 3 : 0;
    if (format != HW_OSTC_FORMAT_RAW && bpp == 0)
        return QV_STATUS_INVALIDARGS;

    const unsigned int npixels = WIDTH * HEIGHT;
    qv_buffer_clear(buffer);
    // The raw format stores the runs themselves, so it only reserves space and grows by appending.
    // Decoded formats need the full frame at once, for example 320 * 240 * 3 = 230400 bytes for
    // RGB24.
    const bool ok = format == HW_OSTC_FORMAT_RAW ? qv_buffer_reserve(buffer, 4096) : qv_buffer_resize(buffer, npixels * bpp);
    if (!ok) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    qv_event_progress_t progress = {0, npixels};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = hw_ostc_send(device, 'l', true);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned int count = 0;
    while (count < npixels) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;
        unsigned char run[3] = {};
        status = qv_iostream_read(device->iostream, run, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the packet.");
            return status;
        }
        size_t runsize = 1;
        unsigned int n;
        unsigned int color;
        // If the top bit is clear, the run is the low 7 bits plus 1 black pixels. If the top bits
        // are 10, two more bytes give a big-endian RGB565 colour for the low 6 bits plus 1 pixels;
        // if they are 11, the run is that many white pixels. For example, 0x85 0xF8 0x00 gives six
        // pixels of 0xF800.
        if ((run[0] & 0x80) == 0) {
            n = run[0] + 1u;
            color = 0x0000;
        } else if ((run[0] & 0xC0) == 0x80) {
            status = qv_iostream_read(device->iostream, run + 1, 2, nullptr);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(abstract->context, "Failed to receive the packet.");
                return status;
            }
            runsize = 3;
            n = (run[0] & 0x3Fu) + 1;
            color = static_cast<unsigned int>(run[1]) << 8 | run[2];
        } else {
            n = (run[0] & 0x3Fu) + 1;
            color = 0xFFFF;
        }
        // A run that would pass the end of the frame is rejected before anything is written.
        if (n > npixels - count) {
            QV_ERROR(abstract->context, "Unexpected number of pixels received.");
            return QV_STATUS_DATAFORMAT;
        }

        if (format == HW_OSTC_FORMAT_RAW) {
            if (!qv_buffer_append(buffer, run, runsize)) {
                QV_ERROR(abstract->context, "Insufficient buffer space available.");
                return QV_STATUS_NOMEMORY;
            }
        } else {
            unsigned char *data = qv_buffer_get_data(buffer);
            for (unsigned int i = 0; i < n; ++i) {
                const unsigned int index = count + i;
                // Pixels arrive column by column but are stored row by row; index 245 is column 1,
                // row 5, at offset (1 + 320 * 5) * bpp.
                const unsigned int x = index / HEIGHT;
                const unsigned int y = index % HEIGHT;
                unsigned char *pixel = data + (x + WIDTH * y) * bpp;
                if (bpp == 2) {
                    pixel[0] = static_cast<unsigned char>(color >> 8);
                    pixel[1] = static_cast<unsigned char>(color & 0xFF);
                } else {
                    // Scales the 5- and 6-bit channels to 0 to 255, so 0x1F gives 255 and 0x10
                    // gives 16 * 255 / 31 = 131.
                    pixel[0] = static_cast<unsigned char>(((color >> 11) & 0x1F) * 255 / 31);
                    pixel[1] = static_cast<unsigned char>(((color >> 5) & 0x3F) * 255 / 63);
                    pixel[2] = static_cast<unsigned char>((color & 0x1F) * 255 / 31);
                }
            }
        }
        count += n;
        progress.current = count;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }
    return QV_STATUS_SUCCESS;
}

// The file is read before the device is touched, so a bad file leaves the device untouched. The
// handshake runs with a 300 ms timeout and the blocks with 1000 ms. Only used blocks are sent, and
// progress counts them against NBLOCKS.
qv_status_t hw_ostc_device_fwupdate(qv_device_t *abstract, const char *filename)
{
    hw_ostc_device_t *device = checked(abstract);
    if (device == nullptr || filename == nullptr)
        return QV_STATUS_INVALIDARGS;
    qv_context_t *context = abstract->context;

    std::unique_ptr<firmware_t> firmware;
    try {
        firmware = std::make_unique<firmware_t>();
    } catch (const std::bad_alloc &) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = hw_ostc_firmware_readfile(*firmware, context, filename);
    if (status != QV_STATUS_SUCCESS)
        return status;

    status = qv_iostream_set_timeout(device->iostream, 300);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the timeout.");
        return status;
    }

    status = hw_ostc_firmware_setup_internal(device);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to setup the bootloader.");
        return status;
    }

    status = qv_iostream_set_timeout(device->iostream, 1000);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the timeout.");
        return status;
    }

    qv_event_progress_t progress = {0, NBLOCKS};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    unsigned int n = 0;
    for (unsigned int block = 0; block < NBLOCKS; ++block) {
        if (!firmware->used[block])
            continue;
        status = hw_ostc_firmware_write_internal(device, block,
                                                 firmware->data.data() + block * HW_OSTC_FIRMWARE_BLOCK);
        if (status != QV_STATUS_SUCCESS)
            return status;
        progress.current = ++n;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }
    return QV_STATUS_SUCCESS;
}

} // extern "C"
