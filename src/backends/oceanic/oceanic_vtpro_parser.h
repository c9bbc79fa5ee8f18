// The dive-record decoder of the Oceanic VT Pro family. A record is the
// 8-byte logbook entry followed by the profile: a 40-byte head, 8-byte
// sample records stamped with the minute they were taken in, and a 16-byte
// footer with the dive summary. Several samples within one minute are
// spread over that minute.
#ifndef QV_OCEANIC_VTPRO_PARSER_H
#define QV_OCEANIC_VTPRO_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one record of the given model (0x4151, the Aeris
// 500 AI, has its own date, interval and sample layout); the record is
// copied. QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the
// allocation fails. Records too short to decode answer QV_STATUS_DATAFORMAT
// on use.
qv_status_t oceanic_vtpro_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                        size_t size, unsigned int model);

#endif
