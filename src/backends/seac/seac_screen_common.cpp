/*
 * Holds the checks the device and the parser share: the CRC of packets and records, and the test
 * that a 64-byte record is whole, has the expected type and belongs to the expected dive.
 */
#include "backends/seac/seac_screen_common.h"

#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"

unsigned short seac_screen_crc(const unsigned char *data, size_t size)
{
    return qv_checksum_crc16_ccitt(data, size, 0xFFFF, 0x0000);
}

bool seac_screen_record_isvalid(qv_context_t *context, const unsigned char *record, size_t size,
                                unsigned char type, unsigned int number)
{
    if (size != SEAC_SCREEN_RECORD_SIZE) {
        QV_ERROR(context, "Unexpected record size (%u).", static_cast<unsigned int>(size));
        return false;
    }
    // A record stores its CRC big-endian after the bytes it covers, so the CRC over all 64 bytes
    // comes out 0 for a whole record.
    const unsigned short crc = seac_screen_crc(record, size);
    if (crc != 0) {
        QV_ERROR(context, "Unexpected record checksum (%04x).", crc);
        return false;
    }
    if (record[SEAC_SCREEN_RECORD_TYPE] != type) {
        QV_ERROR(context, "Unexpected record type (%02x %02x).", record[SEAC_SCREEN_RECORD_TYPE], type);
        return false;
    }
    const unsigned int id = qv_array_uint32_le(record + SEAC_SCREEN_OFFSET_NUMBER);
    if (id != number) {
        QV_ERROR(context, "Unexpected record id (%u %u).", id, number);
        return false;
    }
    return true;
}
