// The dive-record decoder of the Uwatec Smart family (every model the
// Uwatec Smart download serves): a header whose layout depends on the model
// and a stream of bit-packed sample records.
#ifndef QV_UWATEC_SMART_PARSER_H
#define QV_UWATEC_SMART_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive as the download cuts it (starting with the
// A5 A5 5A 5A marker) of the given model; the record is copied.
// QV_STATUS_INVALIDARGS without out or for a model number the family does
// not have; QV_STATUS_NOMEMORY when the allocation fails. The record is
// checked on first use: date and time, fields and samples answer
// QV_STATUS_DATAFORMAT for a record they cannot decode.
qv_status_t uwatec_smart_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                       size_t size, unsigned int model);

#endif
