// The dive-record decoder of the Reefnet Sensus Ultra.
#ifndef QV_REEFNET_SENSUSULTRA_PARSER_H
#define QV_REEFNET_SENSUSULTRA_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one Sensus Ultra dive record (the record is copied).
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the allocation
// fails. Records that cannot be decoded are reported on use
// (QV_STATUS_DATAFORMAT).
qv_status_t reefnet_sensusultra_parser_create(qv_parser_t **out, qv_context_t *context,
                                              const unsigned char *data, size_t size);

#endif
