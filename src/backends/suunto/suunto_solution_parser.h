// The dive-record decoder of the Suunto Solution: no date, a depth profile
// in 3-minute samples and the time spent at the surface level.
#ifndef QV_SUUNTO_SOLUTION_PARSER_H
#define QV_SUUNTO_SOLUTION_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one Solution dive record (forward byte order, as the
// download delivers it); the record is copied. QV_STATUS_INVALIDARGS without
// out, QV_STATUS_NOMEMORY when the allocation fails. The record is checked
// on first use: fields and samples answer QV_STATUS_DATAFORMAT for a record
// they cannot decode; the record holds no date (QV_STATUS_UNSUPPORTED).
qv_status_t suunto_solution_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                          size_t size);

#endif
