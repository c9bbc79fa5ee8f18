// The dive decoder of the Oceans S1: the dive's text log ("divelog",
// "dive", sample lines, "continue" after a surface pause, "enddive",
// "endlog").
#ifndef QV_OCEANS_S1_PARSER_H
#define QV_OCEANS_S1_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one S1 dive log; the text is copied. Nothing is
// checked until the text is read: QV_STATUS_INVALIDARGS without out,
// QV_STATUS_NOMEMORY when the allocation fails.
qv_status_t oceans_s1_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                    size_t size);

// Walks the log and hands every sample to callback (see
// qv_parser_samples_foreach).
qv_status_t oceans_s1_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                             void *userdata);

#endif
