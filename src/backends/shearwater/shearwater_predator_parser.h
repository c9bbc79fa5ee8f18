// The dive-image decoder of the Shearwater Predator and Petrel families.
// It reads the block layout (a 128-byte header block, sample records, a
// footer block and, when present, the identity block) and the record layout
// of newer firmware (32-byte records: opening, sample, information, closing
// and final records).
#ifndef QV_SHEARWATER_PREDATOR_PARSER_H
#define QV_SHEARWATER_PREDATOR_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one dive image of the Predator family (petrel false:
// 16-byte samples) or of the Petrel family (petrel true: 32-byte samples),
// with the model number; the image is copied. QV_STATUS_INVALIDARGS without
// out, QV_STATUS_NOMEMORY when the allocation fails. The image itself is
// checked on first use.
qv_status_t shearwater_common_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                            size_t size, unsigned int model, bool petrel);

// The family dispatch's entries: the two families with the model number.
qv_status_t shearwater_predator_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                              size_t size, unsigned int model);
qv_status_t shearwater_petrel_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                            size_t size, unsigned int model);

#endif
