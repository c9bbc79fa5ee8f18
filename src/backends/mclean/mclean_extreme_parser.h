// The dive-record decoder of the McLean Extreme: a 94-byte header with the
// gases, setpoints, water, dive mode and times, then one 4-byte sample
// every 10 seconds (depth, temperature, gas, setpoint and loop).
#ifndef QV_MCLEAN_EXTREME_PARSER_H
#define QV_MCLEAN_EXTREME_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one Extreme dive record; the record is copied.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the allocation
// fails. A record shorter than its header, or whose length disagrees with
// its sample count, answers QV_STATUS_DATAFORMAT.
qv_status_t mclean_extreme_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                         size_t size);

#endif
