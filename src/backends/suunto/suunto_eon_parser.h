// The dive-record decoder of the Suunto Eon family, which also decodes the
// dives of the Spyder (the same record shape with a binary date).
#ifndef QV_SUUNTO_EON_PARSER_H
#define QV_SUUNTO_EON_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one Eon dive record (forward byte order, as the
// download delivers it), or a Spyder record when spyder is non-zero; the
// record is copied. QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY
// when the allocation fails. The record is checked on first use: date and
// time, fields and samples answer QV_STATUS_DATAFORMAT for a record they
// cannot decode.
qv_status_t suunto_eon_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size, unsigned int spyder);

#endif
