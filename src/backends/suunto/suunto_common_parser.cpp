/*
 * Turns profile event codes into event samples through a caller-given table, and ends a profile
 * with an optional final time sample followed by a zero-depth sample.
 */
#include "backends/suunto/suunto_common_parser.h"

#include "core/context-private.h"

void suunto_common_parser_event(qv_context_t *context, std::span<const suunto_common_event_t> events, uint8_t code,
                                qv_sample_callback_t callback, void *userdata)
{
    const suunto_common_event_t *mapping = nullptr;
    // The loop does not stop at the first match, so if a code is listed twice, the last entry
    // wins.
    for (const suunto_common_event_t &candidate : events) {
        if (candidate.code == code)
            mapping = &candidate;
    }
    if (mapping == nullptr) {
        QV_WARNING(context, "Unknown event");
        return;
    }

    qv_sample_value_t sample{};
    sample.event.type = mapping->event;
    sample.event.time = 0;
    sample.event.flags = QV_SAMPLE_EVENT_FLAG_NONE;
    sample.event.value = 0;
    // With no callback, the lookup and the warning still happen but nothing is emitted.
    if (callback != nullptr)
        callback(QV_SAMPLE_EVENT, &sample, userdata);
}

void suunto_common_parser_close(bool closed, uint64_t end, qv_sample_callback_t callback, void *userdata)
{
    if (callback == nullptr)
        return;
    qv_sample_value_t sample{};
    if (closed) {
        // The seconds become milliseconds: an end of 90 gives 90000.
        sample.time = static_cast<uint32_t>(end * 1000);
        callback(QV_SAMPLE_TIME, &sample, userdata);
    }
    // The sample is cleared so the time value does not carry into the depth sample.
    sample = {};
    sample.depth = 0.0;
    callback(QV_SAMPLE_DEPTH, &sample, userdata);
}
