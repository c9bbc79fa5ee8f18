// The dive-record decoder of the Liquivision family: the logbook header
// (80 bytes on the Xen, 96 on the others) followed by a mixed stream of
// samples and events whose layout depends on the device's version code.
#ifndef QV_LIQUIVISION_LYNX_PARSER_H
#define QV_LIQUIVISION_LYNX_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive record of model (the header size follows
// from it); the record is copied. QV_STATUS_INVALIDARGS without out,
// QV_STATUS_NOMEMORY when the allocation fails. Records shorter than their
// header, and streams that run past the record, answer QV_STATUS_DATAFORMAT.
qv_status_t liquivision_lynx_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size, unsigned int model);

#endif
