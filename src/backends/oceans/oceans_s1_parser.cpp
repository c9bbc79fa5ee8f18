/*
 * Decodes one Oceans S1 dive log, held as text, into summary fields and timed samples. A single
 * walk over the lines, oceans_s1_parser_walk, serves both the sample iteration and the summary.
 * With a null callback the walk only learns the dive line and the enddive totals, and it stores
 * them in the parser record only when every line reads. The datetime and field getters first call
 * oceans_s1_parser_cache. That call walks the text at most once when the walk succeeds, and it
 * remembers a failing status so later calls return it without reading again. Sample times come
 * from counting intervals, not from timestamps in the text.
 */
#include "backends/oceans/oceans_s1_parser.h"

#include "backends/oceans/oceans_s1_text.h"
#include "core/parser-private.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The sample interval used until a divelog line sets another one.
constexpr unsigned int DEFAULT_INTERVAL = 10; // seconds
// A dive log spans at most a day of samples: beyond that the text is
// corrupt. Without the bound a few bytes ("continue 0,4000000000" at one
// second a sample) would make the decoder produce billions of samples.
constexpr uint64_t MAX_TIME = 24 * 3600; // seconds

// Bits of the third field of a sample line; when both are set, the deco-stop bit wins.
constexpr unsigned int FLAG_DECOSTOP = 1u << 5;
constexpr unsigned int FLAG_SAFETYSTOP = 1u << 6;

// Values of the dive line's mode field; any other value makes the divemode field a data-format
// error and gives no gas mix.
constexpr unsigned int MODE_OC = 0;
constexpr unsigned int MODE_FREEDIVE = 1;

// The summary fields hold the values of the last complete walk and mean something only once cached
// is true.
struct oceans_s1_parser_t : qv_parser_t {
    // Set only by a walk that read every line, and never cleared.
    bool cached = false;
    // The status of a walk that failed: the text stays the same, so every
    // later question gets the same answer without reading it again.
    qv_status_t failure = QV_STATUS_SUCCESS;
    // Start of the dive in seconds since 1970, passed to qv_datetime_gmtime.
    int64_t start = 0;
    unsigned int number = 0;
    unsigned int mode = 0;
    // Oxygen percentage of the single open-circuit mix; 32 becomes 0.32.
    unsigned int oxygen = 0;
    unsigned int maxdepth = 0; // centimetres
    unsigned int divetime = 0; // seconds
};

qv_status_t oceans_s1_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t oceans_s1_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                       void *value);

// Only the datetime, field and sample hooks are provided; clock, atmospheric, density and destroy
// are left unset.
constexpr qv_parser_vtable_t oceans_s1_parser_vtable = {
    sizeof(oceans_s1_parser_t),
    QV_FAMILY_OCEANS_S1,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    oceans_s1_parser_get_datetime,
    oceans_s1_parser_get_field,
    oceans_s1_parser_samples_foreach,
    nullptr, // destroy
};

// Copies the line so that %s gets a NUL-terminated string, logs it and returns
// QV_STATUS_DATAFORMAT.
qv_status_t parse_failure(qv_context_t *context, std::string_view line)
{
    const std::string text(line);
    QV_ERROR(context, "Failed to parse the line '%s'.", text.c_str());
    return QV_STATUS_DATAFORMAT;
}

// Reads the whole log; callback may be nullptr (only the summary values are
// learnt). The summary is stored only when the whole text reads well.
qv_status_t oceans_s1_parser_walk(oceans_s1_parser_t *parser, qv_sample_callback_t callback, void *userdata)
{
    qv_context_t *context = parser->context;

    // Samples reach the callback only when there is one; the cache walk passes none.
    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    unsigned int interval = DEFAULT_INTERVAL;
    uint64_t time = 0; // seconds
    oceans_s1_dive_line dive;
    // Totals from the enddive line. A later enddive overwrites an earlier one, and both stay 0
    // when there is none.
    unsigned int maxdepth = 0, divetime = 0;

    // Moves the time on by one interval; false when the time leaves what a
    // sample can carry (the log is then corrupt).
    auto advance = [&]() {
        // Time is kept in 64 bits so the check sees the true sum; the 86400 s limit keeps
        // time*1000 inside the uint32 range.
        time += interval;
        if (time > MAX_TIME) {
            QV_ERROR(context, "Sample time out of range.");
            return false;
        }
        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time * 1000);
        emit(QV_SAMPLE_TIME, sample);
        return true;
    };

    // Lines arrive with their leading blanks removed and empty lines dropped, so CRLF endings add
    // no extra lines.
    oceans_s1_lines lines(parser->data, parser->size);
    std::string_view line;
    while (lines.next(line)) {
        // divelog must be tested before dive, because dive is its prefix; any line that starts
        // with no known word is read as a sample line.
        if (oceans_s1_starts_with(line, "divelog")) {
            unsigned int value = 0;
            if (!oceans_s1_scan(line).literal("divelog v1,").u32(value).literal("s/sample").done())
                return parse_failure(context, line);
            // A zero interval would give every sample the same time and would divide by zero in
            // the continue branch.
            if (value == 0) {
                QV_ERROR(context, "Invalid sample interval (%u).", value);
                return QV_STATUS_DATAFORMAT;
            }
            interval = value;
        } else if (oceans_s1_starts_with(line, "continue")) {
            unsigned int depth = 0, pause = 0;
            if (!oceans_s1_scan(line).literal("continue").u32(depth).literal(",").u32(pause).done())
                return parse_failure(context, line);
            // The surface pause, one sample at the surface per interval.
            const unsigned int count = pause / interval;
            // The whole run (count surface samples plus the depth sample) is checked up front, so
            // the advance calls below cannot fail and their results are ignored. Example: with
            // interval 10 and pause 35, count is 3, giving surface samples at +10, +20 and +30 s
            // and the depth at +40 s; the remaining 5 s are dropped.
            if (time + (static_cast<uint64_t>(count) + 1) * interval > MAX_TIME) {
                QV_ERROR(context, "Sample time out of range.");
                return QV_STATUS_DATAFORMAT;
            }
            for (unsigned int i = 0; i < count; i++) {
                advance();
                qv_sample_value_t sample{};
                sample.depth = 0.0;
                emit(QV_SAMPLE_DEPTH, sample);
            }
            advance();
            qv_sample_value_t sample{};
            // Depth in the text is in centimetres; 1250 becomes 12.5 m.
            sample.depth = depth / 100.0;
            emit(QV_SAMPLE_DEPTH, sample);
        } else if (oceans_s1_starts_with(line, "enddive")) {
            // Read straight into the totals; a malformed enddive returns before anything reaches
            // the parser record.
            if (!oceans_s1_scan(line).literal("enddive").u32(maxdepth).literal(",").u32(divetime).done())
                return parse_failure(context, line);
        } else if (oceans_s1_starts_with(line, "endlog")) {
            if (!oceans_s1_scan(line).literal("endlog").done())
                return parse_failure(context, line);
        } else if (oceans_s1_starts_with(line, "dive")) {
            // When the line is malformed, oceans_s1_parse_dive leaves dive unchanged; a second
            // dive line replaces the first.
            if (!oceans_s1_parse_dive(line, dive))
                return parse_failure(context, line);
        } else {
            // A sample line holds depth, temperature and flags. Example: "1250,21,32" gives 12.5
            // m, temperature 21, and flags 32 with bit 5 set, so a deco-stop entry.
            unsigned int depth = 0, flags = 0;
            int temperature = 0;
            if (!oceans_s1_scan(line).u32(depth).literal(",").i32(temperature).literal(",").u32(flags).done())
                return parse_failure(context, line);
            // Unlike the continue branch, each sample line is checked on its own as the time
            // advances.
            if (!advance())
                return QV_STATUS_DATAFORMAT;
            qv_sample_value_t sample{};
            sample.depth = depth / 100.0;
            emit(QV_SAMPLE_DEPTH, sample);

            sample = {};
            sample.temperature = temperature;
            emit(QV_SAMPLE_TEMPERATURE, sample);

            sample = {};
            if (flags & FLAG_DECOSTOP)
                sample.deco.type = QV_DECO_DECOSTOP;
            else if (flags & FLAG_SAFETYSTOP)
                sample.deco.type = QV_DECO_SAFETYSTOP;
            else
                sample.deco.type = QV_DECO_NDL;
            // The flags give only the deco type; time, depth and tts are reported as zero.
            sample.deco.time = 0;
            sample.deco.depth = 0.0;
            sample.deco.tts = 0;
            emit(QV_SAMPLE_DECO, sample);
        }
    }

    // Reached only when every line parsed. Without a dive line the dive fields keep their zero
    // defaults. Samples already handed to a callback before a failing line stay delivered.
    parser->start = dive.start;
    parser->number = dive.number;
    parser->mode = dive.mode;
    parser->oxygen = dive.oxygen;
    parser->maxdepth = maxdepth;
    parser->divetime = divetime;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

// Learns the summary values once; a log that does not read is the
// caller's failure, never a success with default values.
qv_status_t oceans_s1_parser_cache(oceans_s1_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;
    if (parser->failure != QV_STATUS_SUCCESS)
        return parser->failure;
    // On success the walk has already set cached, and SUCCESS is stored here, so the failure test
    // above stays false.
    parser->failure = oceans_s1_parser_walk(parser, nullptr, nullptr);
    return parser->failure;
}

qv_status_t oceans_s1_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    auto *parser = static_cast<oceans_s1_parser_t *>(abstract);
    const qv_status_t status = oceans_s1_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // A start that gmtime cannot convert becomes a data-format error; the log carries no zone, so
    // none is reported.
    if (qv_datetime_gmtime(datetime, parser->start) == nullptr)
        return QV_STATUS_DATAFORMAT;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t oceans_s1_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                       void *value)
{
    auto *parser = static_cast<oceans_s1_parser_t *>(abstract);
    const qv_status_t status = oceans_s1_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = parser->divetime;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = parser->maxdepth / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->mode == MODE_OC ? 1 : 0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // One mix, and only in open circuit.
        if (index != 0 || parser->mode != MODE_OC)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->helium = 0.0;
        // The oxygen percentage becomes a fraction and the rest is taken as nitrogen; 32 gives
        // 0.32 and 0.68.
        gasmix->oxygen = parser->oxygen / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE:
        switch (parser->mode) {
        case MODE_OC:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        case MODE_FREEDIVE:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_FREEDIVE;
            return QV_STATUS_SUCCESS;
        default:
            QV_ERROR(abstract->context, "Unknown dive mode (%u).", parser->mode);
            return QV_STATUS_DATAFORMAT;
        }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

} // namespace

// Each call walks the text again; a walk that succeeds also fills the summary cache.
qv_status_t oceans_s1_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback, void *userdata)
{
    return oceans_s1_parser_walk(static_cast<oceans_s1_parser_t *>(abstract), callback, userdata);
}

qv_status_t oceans_s1_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                    size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    // The text is not examined here, so its errors appear only when a getter or the sample walk
    // reads it.
    oceans_s1_parser_t *parser = qv_parser_allocate<oceans_s1_parser_t>(context, &oceans_s1_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
