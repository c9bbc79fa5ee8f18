// The dive-record decoder of the DiveSystem iDive and Ratio iX3M family:
// a 50-byte (iDive) or 54-byte (iX3M) header, then one record per sample
// (42 bytes on the iDive; 54 or 64 on the iX3M, the larger ones with tank
// pressure, heading and position records).
#ifndef QV_DIVESYSTEM_IDIVE_PARSER_H
#define QV_DIVESYSTEM_IDIVE_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive record of descriptor model; the record is
// copied. QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the
// allocation fails, QV_STATUS_DATAFORMAT when the record is shorter than
// its header.
qv_status_t divesystem_idive_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size, unsigned int model);

#endif
