// The dive-record decoder of the Divesoft Freedom and Liberty: a checksummed
// header (32 bytes in version 1, 64 bytes in version 2) followed by 16-byte
// records of points (depth, temperature, decompression), events (gas
// switches, setpoints, bookmarks), measurements (tank pressures, oxygen
// sensors, position) and configuration (gases, tanks, settings).
#ifndef QV_DIVESOFT_FREEDOM_PARSER_H
#define QV_DIVESOFT_FREEDOM_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive record; the record is copied.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY ("Failed to
// allocate memory.") when the allocation fails. A record that is too short,
// of an unknown header version or with a wrong header checksum answers
// QV_STATUS_DATAFORMAT from every operation.
qv_status_t divesoft_freedom_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size);

#endif
