// The dive-record decoder of the Cressi Edy family, also used for the
// Zeagle N2iTiON3 family (model 0): decimal digits stored one per nibble,
// addressed by nibble offset, and two-byte depth samples from byte 32 on.
#ifndef QV_CRESSI_EDY_PARSER_H
#define QV_CRESSI_EDY_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive record of the given model (the copy is the
// parser's own). QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY.
// Records shorter than their 32-byte header answer QV_STATUS_DATAFORMAT.
qv_status_t cressi_edy_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size, unsigned int model);

#endif
