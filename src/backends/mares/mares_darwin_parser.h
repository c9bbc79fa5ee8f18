// Decoder of the Mares Darwin dives: the logbook entry followed by its
// profile of 20-second samples.
#ifndef QV_MARES_DARWIN_PARSER_H
#define QV_MARES_DARWIN_PARSER_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive of the model (1: Darwin Air, else Darwin).
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY.
qv_status_t mares_darwin_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                       size_t size, unsigned int model);

#endif
