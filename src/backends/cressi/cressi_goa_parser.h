// The dive-record decoder of the Cressi Goa family. A record is what the
// download delivers: the identification's and the logbook entry's lengths
// (one byte each), the identification, the logbook entry and the dive data,
// whose header layout depends on the data format version and the dive mode.
#ifndef QV_CRESSI_GOA_PARSER_H
#define QV_CRESSI_GOA_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one Goa record (the copy is the parser's own).
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY;
// QV_STATUS_DATAFORMAT, with its message, for a record whose lengths,
// format version, dive mode, size or header checksum do not hold.
qv_status_t cressi_goa_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size);

#endif
