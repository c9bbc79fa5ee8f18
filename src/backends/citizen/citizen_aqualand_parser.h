// The dive-record decoder of the Citizen Hyper Aqualand: a BCD header and
// two runs of 3-digit BCD values packed in 12 bits each, depths every 5
// seconds then temperatures every 5 minutes.
#ifndef QV_CITIZEN_AQUALAND_PARSER_H
#define QV_CITIZEN_AQUALAND_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one Aqualand dive record; the record is copied.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the allocation
// fails. Every operation answers QV_STATUS_DATAFORMAT for a record shorter
// than its 32-byte header; the samples also for a profile without its end
// markers.
qv_status_t citizen_aqualand_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size);

#endif
