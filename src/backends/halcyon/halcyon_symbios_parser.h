// The dive decoder of the Halcyon Symbios: a stream of type-length records
// (device, depth, temperature, gas mixes, tank pressures, sensors,
// decompression, position, bearing) turned into samples, gas mixes and
// tanks.
#ifndef QV_HALCYON_SYMBIOS_PARSER_H
#define QV_HALCYON_SYMBIOS_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one Symbios dive; the data are copied.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the allocation
// fails.
qv_status_t halcyon_symbios_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                          size_t size);

// Walks the records of the parser's dive, delivering every sample to
// callback, and keeps the summary for the fields.
qv_status_t halcyon_symbios_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                   void *userdata);

#endif
