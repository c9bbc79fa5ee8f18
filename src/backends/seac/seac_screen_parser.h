// The dive-record decoder of the Seac Action, Screen and Tablet: two
// 64-byte header records (date and time with a time-zone index, dive mode,
// summary values) and one 64-byte record per sample.
#ifndef QV_SEAC_SCREEN_PARSER_H
#define QV_SEAC_SCREEN_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive record of a device of the given model (tank
// pressure samples come only from the Tablet, 0x10); the record is copied.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the allocation
// fails. Records shorter than the two header records answer
// QV_STATUS_DATAFORMAT to every operation.
qv_status_t seac_screen_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                      size_t size, unsigned int model);

#endif
