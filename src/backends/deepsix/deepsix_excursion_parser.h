// The dive-record decoder of the Deep Six Excursion family: the older fixed
// format (version 0: a 156-byte header, then typed records) and the newer
// self-describing format (version 1: a header whose length is in byte 2,
// sample and event descriptors, then samples laid out by them).
#ifndef QV_DEEPSIX_EXCURSION_PARSER_H
#define QV_DEEPSIX_EXCURSION_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive record (header followed by profile); the
// record is copied. QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY
// when the allocation fails. Records too short for their format answer
// QV_STATUS_DATAFORMAT from each operation.
qv_status_t deepsix_excursion_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                            size_t size);

#endif
