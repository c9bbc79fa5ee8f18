// Profile pieces the Eon and Vyper parsers share: their event bytes and the
// way a profile ends.
#ifndef QV_SUUNTO_COMMON_PARSER_H
#define QV_SUUNTO_COMMON_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstdint>
#include <span>

// What an event byte of the profile means.
struct suunto_common_event_t {
    uint8_t code;
    qv_sample_event_t event;
};

// Emits the event that code stands for in events (no time, flags or value);
// a code events does not list is warned about ("Unknown event") and skipped.
void suunto_common_parser_event(qv_context_t *context, std::span<const suunto_common_event_t> events, uint8_t code,
                                qv_sample_callback_t callback, void *userdata);

// Ends a profile: when its last byte was a depth, the time of the step that
// depth closes (end seconds), then the diver back at the surface.
void suunto_common_parser_close(bool closed, uint64_t end, qv_sample_callback_t callback, void *userdata);

#endif
