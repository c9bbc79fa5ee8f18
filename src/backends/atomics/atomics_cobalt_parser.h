// The dive-record decoder of the Atomic Aquatics Cobalt: a 228-byte header,
// a table of gas mixes, and 16-byte samples whose depth is a pressure.
#ifndef QV_ATOMICS_COBALT_PARSER_H
#define QV_ATOMICS_COBALT_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one Cobalt dive record; the record is copied.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the allocation
// fails. Every operation answers QV_STATUS_DATAFORMAT for a record shorter
// than its 228-byte header; fields and samples also for tables that do not
// fit the record. The water density (set_density, kg/m3, default 1025)
// turns the pressures into depths.
qv_status_t atomics_cobalt_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                         size_t size);

#endif
