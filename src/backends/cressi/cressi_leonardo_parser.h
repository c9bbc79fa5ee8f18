// The dive-record decoder of the Cressi Leonardo family: the 82-byte
// logbook entry followed by 16-bit depth samples and surface records.
#ifndef QV_CRESSI_LEONARDO_PARSER_H
#define QV_CRESSI_LEONARDO_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive of the given model (the copy is the
// parser's own). QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY.
// Records shorter than the 82-byte entry answer QV_STATUS_DATAFORMAT.
qv_status_t cressi_leonardo_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                          size_t size, unsigned int model);

#endif
