// The dive-record decoder of the Sporasub SP2: a 32-byte header with the
// date, dive time, maximum depth and temperatures, then 4-byte samples of
// depth, temperature and heart rate.
#ifndef QV_SPORASUB_SP2_PARSER_H
#define QV_SPORASUB_SP2_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one SP2 dive record (header and samples); the record
// is copied. QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the
// allocation fails. Every operation answers QV_STATUS_DATAFORMAT for a
// record shorter than its 32-byte header.
qv_status_t sporasub_sp2_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                       size_t size);

#endif
