// The dive decoder of the Suunto EON Steel family: a 4-byte start time
// followed by one self-describing dive log ("SBEM"), whose text descriptors
// name each binary record's values by a dotted path.
#ifndef QV_SUUNTO_EONSTEEL_PARSER_H
#define QV_SUUNTO_EONSTEEL_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive as the download delivers it (start time,
// then the log file). The record is copied and its summary collected at
// once; a record that is not a log gives a parser whose only field is a
// dive time of 0 and no samples. model is the device's model number (all
// models write the same format). QV_STATUS_INVALIDARGS without out,
// QV_STATUS_NOMEMORY ("Failed to allocate memory.").
qv_status_t suunto_eonsteel_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                          size_t size, unsigned int model);

#endif
