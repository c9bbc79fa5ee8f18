// The dive-record decoder of the Cochran Commander family: a logbook entry
// (the header) followed by the dive's profile bytes, delta-encoded with
// embedded event codes in three dialects (Commander TM, Commander I and II,
// EMC).
#ifndef QV_COCHRAN_COMMANDER_PARSER_H
#define QV_COCHRAN_COMMANDER_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Model numbers of the family (the descriptor's model number).
inline constexpr unsigned int COCHRAN_MODEL_COMMANDER_TM = 0;
inline constexpr unsigned int COCHRAN_MODEL_COMMANDER_I = 1;
inline constexpr unsigned int COCHRAN_MODEL_COMMANDER_II = 2;
inline constexpr unsigned int COCHRAN_MODEL_EMC_14 = 3;
inline constexpr unsigned int COCHRAN_MODEL_EMC_16 = 4;
inline constexpr unsigned int COCHRAN_MODEL_EMC_20H = 5;

// Creates a parser for one dive of the given model (0 to 5); the record is
// copied. QV_STATUS_INVALIDARGS without out, QV_STATUS_UNSUPPORTED for
// another model, QV_STATUS_NOMEMORY when the allocation fails. Records
// shorter than the model's header answer QV_STATUS_DATAFORMAT on use.
qv_status_t cochran_commander_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                            size_t size, unsigned int model);

#endif
