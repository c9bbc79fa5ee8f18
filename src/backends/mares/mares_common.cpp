/*
 * Speaks the ASCII-hex memory-read protocol of the older Mares cables, and cuts dives out of a
 * Nemo-style memory image. mares_common_device_read splits a read into pieces of at most 32 bytes.
 * It builds each command with mares_common_make_command and exchanges it through packet, repeating
 * failed pieces. The iostream, echo and delay fields of mares_common_device_t steer every
 * exchange. mares_common_extract_dives works on an image already in memory: it straightens the
 * profile ring at its end-of-profile pointer and walks the dives backward from the newest,
 * appending the freedive depth profiles to the newest freedive series.
 */
#include "backends/mares/mares_common.h"

#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "io/line_setup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Attempts per piece in mares_common_device_read. Only QV_STATUS_TIMEOUT and QV_STATUS_PROTOCOL
// are retried, and each retry first sleeps RETRY_DELAY ms and purges pending input.
constexpr unsigned int MAX_ATTEMPTS = 5;
constexpr unsigned int RETRY_DELAY = 100;
// First raw byte of every command built by mares_common_make_command.
constexpr unsigned char COMMAND_READ = 0x51;

// One exchange of a piece of at most 32 bytes.
qv_status_t packet(mares_common_device_t *device, const unsigned char command[12], unsigned char *data, size_t size)
{
    qv_context_t *context = device->context;

    // Cancellation is checked once per exchange, so a cancelled read stops at the next piece or
    // retry.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;
    // A nonzero delay spaces consecutive commands by that many milliseconds.
    if (device->delay != 0)
        qv_iostream_sleep(device->iostream, device->delay);

    qv_status_t status = qv_iostream_write(device->iostream, command, 12, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the command.");
        return status;
    }

    // With an echoing cable the 12 command bytes come back first and must be consumed before the
    // answer. A mismatching echo is only logged, and the answer is still read.
    if (device->echo) {
        unsigned char echo[12] = {};
        status = qv_iostream_read(device->iostream, echo, sizeof(echo), nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the echo.");
            return status;
        }
        if (std::memcmp(echo, command, sizeof(echo)) != 0)
            QV_WARNING(context, "Unexpected echo.");
    }

    // The answer is '<', the 2*size hex characters of the data, two hex characters of checksum and
    // '>'. The buffer holds the largest piece: size 32 gives asize 68, with the checksum at bytes
    // 65-66 and '>' at 67. A size above MARES_COMMON_PACKET_SIZE would not fit.
    unsigned char answer[2 * MARES_COMMON_PACKET_SIZE + 4] = {};
    const size_t asize = 2 * size + 4;
    status = qv_iostream_read(device->iostream, answer, asize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the answer.");
        return status;
    }
    if (answer[0] != '<' || answer[asize - 1] != '>') {
        QV_ERROR(context, "Unexpected answer header/trailer byte.");
        return QV_STATUS_PROTOCOL;
    }

    // The checksum is the 8-bit sum of the data's hex characters as received, not of the decoded
    // bytes. It is decoded from the two characters before the trailer and compared.
    unsigned char crc[1] = {};
    if (qv_array_hex2bin(answer + 1 + 2 * size, 2, crc, 1) != 0 ||
        qv_checksum_add_u8(answer + 1, 2 * size, 0x00) != crc[0]) {
        QV_ERROR(context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }
    // A zero size has no data characters, so only the framing and checksum are checked.
    if (size != 0 && qv_array_hex2bin(answer + 1, 2 * size, data, size) != 0) {
        QV_ERROR(context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

// lines goes unchanged to both DTR and RTS. A settle of 0 leaves settle_ms empty, so no pause is
// requested.
qv_status_t mares_common_setup_line(qv_context_t *context, qv_iostream_t *stream, unsigned int baudrate,
                                    qv_parity_t parity, int timeout, unsigned int lines, unsigned int settle)
{
    // Both modem lines go to the same value.
    const qv_line_change_t changes[] = {
        {qv_modem_line_t::dtr, lines, lines ? "Failed to set the DTR line." : "Failed to clear the DTR line."},
        {qv_modem_line_t::rts, lines, lines ? "Failed to set the RTS line." : "Failed to clear the RTS line."},
    };
    const qv_line_setup_t setup = {.baudrate = baudrate,
                                   .parity = parity,
                                   .timeout_ms = timeout,
                                   .lines = changes,
                                   .settle_ms = settle != 0 ? std::optional<unsigned int>(settle) : std::nullopt,
                                   .purge = QV_DIRECTION_ALL};
    return QV_LINE_SETUP(context, stream, setup);
}

unsigned int mares_common_freedive_mode(unsigned int model)
{
    // Models 1, 4, 7 and 19 mark a freedive series with mode 3; every other model uses mode 2.
    return (model == 1 || model == 4 || model == 7 || model == 19) ? 3 : 2;
}

void mares_common_make_command(unsigned int address, unsigned int size, unsigned char command[12])
{
    // Only the low 16 bits of address and the low 8 bits of size are sent, address low byte first.
    // For example, address 0x1234 and size 32 give the raw bytes 0x51, 0x34, 0x12, 0x20, which are
    // then written as 8 hex characters.
    const unsigned char raw[4] = {COMMAND_READ, static_cast<unsigned char>(address & 0xFF),
                                  static_cast<unsigned char>((address >> 8) & 0xFF),
                                  static_cast<unsigned char>(size & 0xFF)};
    command[0] = '<';
    qv_array_bin2hex(raw, sizeof(raw), command + 1, 8);
    // The checksum covers the 8 hex characters, the same way packet checks the answer.
    const unsigned char crc = qv_checksum_add_u8(command + 1, 8, 0x00);
    qv_array_bin2hex(&crc, 1, command + 9, 2);
    command[11] = '>';
}

qv_status_t mares_common_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size)
{
    auto *device = static_cast<mares_common_device_t *>(abstract);
    size_t nbytes = 0;
    while (nbytes < size) {
        // A read of 100 bytes goes out as pieces of 32, 32, 32 and 4, each at the address advanced
        // by the bytes already read.
        const unsigned int len = static_cast<unsigned int>(std::min<size_t>(size - nbytes, MARES_COMMON_PACKET_SIZE));
        unsigned char command[12] = {};
        mares_common_make_command(address + static_cast<unsigned int>(nbytes), len, command);

        qv_status_t status = QV_STATUS_SUCCESS;
        // Any other failure, such as cancellation, ends the whole read at once. After five failed
        // attempts the last status is returned, and the bytes already stored in data stay there.
        for (unsigned int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
            if (attempt != 0) {
                qv_iostream_sleep(device->iostream, RETRY_DELAY);
                qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
            }
            status = packet(device, command, data + nbytes, len);
            if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
                break;
        }
        if (status != QV_STATUS_SUCCESS)
            return status;
        nbytes += len;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_common_extract_dives(qv_context_t *context, const mares_common_layout_t *layout,
                                       const unsigned char fingerprint[MARES_NEMO_FINGERPRINT_SIZE],
                                       const unsigned char *data, qv_dive_callback_t callback, void *userdata)
{
    // The image's model byte chooses the freedive mode value and the size of the extended trailer:
    // 7 bytes for model 19, 12 for the rest.
    const unsigned int model = data[MARES_COMMON_MODEL];
    const unsigned int freedive_mode = mares_common_freedive_mode(model);
    const unsigned int extra_size = model == 19 ? 7 : 12;

    // The little-endian pointer to the end of the newest profile must lie in [rb_profile_begin,
    // rb_profile_end), or nothing is extracted.
    const unsigned int eop = qv_array_uint16_le(data + MARES_COMMON_EOP);
    if (eop < layout->rb_profile_begin || eop >= layout->rb_profile_end) {
        QV_ERROR(context, "Ringbuffer pointer out of range (0x%04x).", eop);
        return QV_STATUS_DATAFORMAT;
    }

    const unsigned int rb_size = layout->rb_profile_end - layout->rb_profile_begin;
    const unsigned int fd_size = layout->rb_freedives_end - layout->rb_freedives_begin;
    // Only the first rb_size bytes receive the straightened ring.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[rb_size + fd_size]);
    if (buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    // The newest data end the copy of the ring.
    std::memcpy(buffer.get(), data + eop, layout->rb_profile_end - eop);
    // The part from eop to the ring's end goes first, then the part from the ring's begin up to
    // eop. The byte just before eop therefore lands at buffer[rb_size - 1].
    std::memcpy(buffer.get() + (layout->rb_profile_end - eop), data + layout->rb_profile_begin,
                eop - layout->rb_profile_begin);
    // The freedive area is read straight from the image, not from the copy.
    const unsigned char *freedives = data + layout->rb_freedives_begin;

    const unsigned char *b = buffer.get();
    bool newest_freedive = true;
    // offset is the end of the next dive to examine; each delivered dive moves it down by its
    // length.
    unsigned int offset = rb_size;
    while (offset > 2) {
        unsigned int extra = 0;
        unsigned int samplesize = 2;
        unsigned int mode = 0;
        unsigned int count = 0;
        // A dive ending in 0xAA 0xBB 0xCC carries an extended trailer of extra_size bytes, with
        // the mode byte just before it and the 16-bit count just before the mode. Without the
        // marker, the mode is the last byte and the count is the two bytes before it.
        if (offset >= 3 && b[offset - 3] == 0xAA && b[offset - 2] == 0xBB && b[offset - 1] == 0xCC) {
            extra = extra_size;
            // This keeps at - 2, that is offset - extra - 3, from falling below the buffer's
            // start.
            if (offset < extra + 3)
                break;
            const unsigned int at = offset - extra - 1;
            mode = b[at];
            count = qv_array_uint16_le(b + at - 2);
            samplesize = model == 19 ? 3 : 5;
        } else {
            mode = b[offset - 1];
            // A mode of 0xFF ends the walk.
            if (mode == 0xFF)
                break;
            count = qv_array_uint16_le(b + offset - 3);
        }
        if (mode == 0xFF)
            break;

        // A freedive series has a 28-byte header and 6 bytes per count entry. Other dives have a
        // 53-byte header and 2-byte samples, or 3- or 5-byte samples behind the marker.
        const bool freedive = mode == freedive_mode;
        const unsigned int header = freedive ? 28 : 53;
        if (freedive)
            samplesize = 6;
        // Example: a plain dive with count 10 and 2-byte samples gives 2 + 0 + 53 + 20 = 75. The
        // same count behind the marker, on a model other than 19, gives 2 + 12 + 53 + 50 = 117.
        const unsigned int length = 2 + extra + header + count * samplesize;
        if (offset < length)
            break;

        const unsigned char *dive = b + offset - length;
        // The first two bytes store the record length. A mismatch fails the whole extraction with
        // QV_STATUS_DATAFORMAT, even after dives were already delivered.
        const unsigned int stored = qv_array_uint16_le(dive);
        if (stored != length) {
            QV_ERROR(context, "Calculated and stored size are not equal (%u %u).", stored, length);
            return QV_STATUS_DATAFORMAT;
        }

        std::vector<unsigned char> record(dive, dive + length);
        // A layout without a freedive area keeps no depth profiles: its
        // series are delivered with their summaries alone.
        if (freedive && newest_freedive && fd_size != 0) {
            // Only the first freedive series met while walking backward gets the profiles.
            newest_freedive = false;
            // The depth profiles of the series: one run of 16-bit values per
            // breath-hold dive, each ended by a zero value.
            unsigned int found = 0;
            unsigned int used = 0;
            // Each zero word ends one breath-hold dive, and the scan never passes fd_size. For
            // example, count 2 over the words 5, 7, 0, 3, 0 stops with used 10, and those 10 bytes
            // are appended.
            while (found < count && used + 2 <= fd_size) {
                if (qv_array_uint16_le(freedives + used) == 0)
                    found++;
                used += 2;
            }
            // Fewer terminators than the series count before the area ends fails the extraction.
            if (found != count) {
                QV_ERROR(context, "Unexpected number of freedive sessions (%u %u).", count, found);
                return QV_STATUS_DATAFORMAT;
            }
            record.insert(record.end(), freedives, freedives + used);
        }

        // The 5 fingerprint bytes sit 8 bytes before the dive's end, ahead of any extended
        // trailer.
        const unsigned char *fp = dive + length - extra - 8;
        // The dive matching the stored fingerprint is not delivered, and neither is any older one.
        if (std::memcmp(fp, fingerprint, MARES_NEMO_FINGERPRINT_SIZE) == 0)
            break;
        if (!callback(record.data(), static_cast<unsigned int>(record.size()), fp, MARES_NEMO_FINGERPRINT_SIZE,
                      userdata))
            break;
        offset -= length;
    }
    return QV_STATUS_SUCCESS;
}
