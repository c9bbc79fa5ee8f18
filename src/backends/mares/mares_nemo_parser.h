// Decoder of the dives of the Mares Nemo and Puck families: scuba dives
// with 20-second samples and freedive series (one summary entry per
// breath-hold dive, optionally followed by the depth profiles).
#ifndef QV_MARES_NEMO_PARSER_H
#define QV_MARES_NEMO_PARSER_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive of the model (the model byte of the
// memory). The record is checked here: QV_STATUS_DATAFORMAT for one whose
// stored length does not match its samples, QV_STATUS_INVALIDARGS without
// out, QV_STATUS_NOMEMORY.
qv_status_t mares_nemo_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size, unsigned int model);

#endif
