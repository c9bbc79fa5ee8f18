// The dive-record decoder of the Oceanic Veo 250 family, which also reads
// the dives of the Genesis React Pro White (model 0x4354, downloaded by the
// Atom 2 backend). A record is the 8-byte logbook entry followed by the
// profile: a 40-byte head, 8-byte sample records at a fixed interval and a
// 16-byte footer with the dive time and the mix.
#ifndef QV_OCEANIC_VEO250_PARSER_H
#define QV_OCEANIC_VEO250_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one record of the given model (the model decides the
// year base, the interval codes and the sample layout); the record is
// copied. QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the
// allocation fails. Records too short to decode answer QV_STATUS_DATAFORMAT
// on use.
qv_status_t oceanic_veo250_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                         size_t size, unsigned int model);

#endif
