// The dive-record decoder of the classic Uwatec Aladin models, shared by the
// two ways their dives reach the host: cut from the Aladin's memory image,
// or handed over by the Memomouse interface. The record names its model,
// which picks the header size and the gas encoding; its times run on the
// device's half-second clock and are converted through the download's clock
// pair (the device time and the host time taken together).
#ifndef QV_UWATEC_MEMOMOUSE_PARSER_H
#define QV_UWATEC_MEMOMOUSE_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Layout of the record's fixed header.
inline constexpr size_t UWATEC_MEMOMOUSE_HEADER_SIZE = 18;          // up to and with the profile length
inline constexpr size_t UWATEC_MEMOMOUSE_OFFSET_TIMESTAMP = 11;     // device time, 32-bit little-endian
inline constexpr size_t UWATEC_MEMOMOUSE_OFFSET_LENGTH = 16;        // profile length, 16-bit little-endian
inline constexpr unsigned int UWATEC_MEMOMOUSE_FINGERPRINT_SIZE = 4; // the device time

// Creates a parser for one dive record (the 18-byte header and the profile
// behind it); the record is copied. The clock pair starts at 0 and is set
// with qv_parser_set_clock. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY when the allocation fails. Date and time, fields and
// samples answer QV_STATUS_DATAFORMAT for a record too short to decode.
qv_status_t uwatec_memomouse_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size);

#endif
