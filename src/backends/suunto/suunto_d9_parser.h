// The dive-record decoder of the Suunto Vyper 2 and D9 families: one record
// format whose header layout, gas table and event forms depend on the model
// (and, for some models, on the record's identifier).
#ifndef QV_SUUNTO_D9_PARSER_H
#define QV_SUUNTO_D9_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive record as the download delivers it (without
// the record's 4 link bytes); model is the device's model code, which
// selects the header layout. The record is copied. QV_STATUS_INVALIDARGS
// without out, QV_STATUS_NOMEMORY when the allocation fails. The record
// itself is checked on first use: date and time, fields and samples answer
// QV_STATUS_DATAFORMAT for a record they cannot decode.
qv_status_t suunto_d9_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data, size_t size,
                                    unsigned int model);

#endif
