// The dive-record decoder of the Deepblu Cosmiq+: a 36-byte header with the
// activity, oxygen, atmospheric pressure, date, dive time, maximum depth and
// sample interval, then 4-byte samples of temperature and pressure.
#ifndef QV_DEEPBLU_COSMIQ_PARSER_H
#define QV_DEEPBLU_COSMIQ_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one Cosmiq+ dive record; the record is copied.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the allocation
// fails. Every operation on a record shorter than its header answers
// QV_STATUS_DATAFORMAT.
qv_status_t deepblu_cosmiq_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                         size_t size);

#endif
