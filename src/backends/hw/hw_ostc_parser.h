// The dive-record decoder of every Heinrichs Weikamp computer: the classic
// OSTC family, the Frog and the OSTC 2/3/4/5 family. A record is a header
// (format versions 0x20 to 0x24) followed by a profile of variable-length
// samples that ends with FD FD.
#ifndef QV_HW_OSTC_PARSER_H
#define QV_HW_OSTC_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for a dive of the classic OSTC family (the format
// version is header byte 2); the record is copied. QV_STATUS_INVALIDARGS
// without out, QV_STATUS_NOMEMORY when the allocation fails. The record is
// checked on first use: its operations answer QV_STATUS_DATAFORMAT for a
// record they cannot decode.
qv_status_t hw_ostc_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                  size_t size);

// The same for a dive of the Frog or the OSTC 2/3/4/5 family (the format
// version is header byte 8); model is the descriptor's model number (0x43
// and 0x44 are the OSTC 4 and 5, whose firmware numbers and gas numbering
// differ).
qv_status_t hw_ostc3_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                   size_t size, unsigned int model);

#endif
