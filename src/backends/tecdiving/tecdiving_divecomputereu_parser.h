// The dive-record decoder of the Tecdiving DiveComputer.eu: a 100-byte
// big-endian header (start time, sample count, pressure, temperatures,
// depths, sample interval), then 8-byte samples (temperature, PPO2, depth,
// setpoint).
#ifndef QV_TECDIVING_DIVECOMPUTEREU_PARSER_H
#define QV_TECDIVING_DIVECOMPUTEREU_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one DiveComputer.eu dive record; the record is
// copied. QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the
// allocation fails. A record shorter than its header answers
// QV_STATUS_DATAFORMAT for the date and the fields and has no samples.
qv_status_t tecdiving_divecomputereu_parser_create(qv_parser_t **out, qv_context_t *context,
                                                   const unsigned char *data, size_t size);

#endif
