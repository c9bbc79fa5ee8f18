// The dive-record decoder of the Dive Rite NiTek Q: the dive's 6 identity
// bytes (its date), then a stream of typed records: settings, the kind of
// the samples that follow, gas switches and depth samples.
#ifndef QV_DIVERITE_NITEKQ_PARSER_H
#define QV_DIVERITE_NITEKQ_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one NiTek Q dive (identity and profile, as the
// download delivers it); the record is copied. QV_STATUS_INVALIDARGS without
// out, QV_STATUS_NOMEMORY when the allocation fails. Every operation
// answers QV_STATUS_DATAFORMAT for a record shorter than 6 bytes or a
// profile it cannot decode.
qv_status_t diverite_nitekq_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                          size_t size);

#endif
