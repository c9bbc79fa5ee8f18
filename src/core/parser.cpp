/*
 * Chooses a parser backend for a dive computer's family and model, builds parsers through it, and
 * routes the public parser calls to the vtable of the parser they are given. A parser is made
 * either from a connected device (qv_parser_new, which also hands the device's clock pair to the
 * new parser) or from a descriptor (qv_parser_new2). Both paths look the backend up in the
 * qv_parser_backends() table and build it through qv_parser_backend_create, which picks the
 * backend's create or create_extra entry. The public accessors answer QV_STATUS_UNSUPPORTED for a
 * null parser or an empty vtable slot before they check their other arguments.
 */
#include "core/parser-private.h"

#include "core/device-private.h"

#include <cinttypes>

namespace {

// Stands in for a missing sample callback, so that backends may always call it.
void discard_sample(qv_sample_type_t, const qv_sample_value_t *, void *)
{
}

} // namespace

// Scans the table in order and returns the first row whose family matches and whose model is
// QV_PARSER_ANY_MODEL or equal to model. A wildcard row placed before a model-specific row of the
// same family therefore hides that row. Returns nullptr when no row matches.
const qv_parser_backend_t *qv_parser_backend_find(qv_family_t family, unsigned int model)
{
    for (const qv_parser_backend_t &row : qv_parser_backends()) {
        if (row.family == family && (row.model == QV_PARSER_ANY_MODEL || row.model == model))
            return &row;
    }
    return nullptr;
}

// A table row may name a backend whose constructor is absent; that case logs an error and gives
// QV_STATUS_UNSUPPORTED with *out cleared.
qv_status_t qv_parser_backend_create(const qv_parser_backend_t *backend, qv_parser_t **out,
                                     qv_context_t *context, unsigned int model, const unsigned char *data,
                                     size_t size)
{
    assert(backend != nullptr && out != nullptr);

    // Which pointer must be present depends on the extra kind: create for none, create_extra for
    // model and constant.
    bool landed = backend->extra == qv_parser_extra_t::none ? backend->create != nullptr
                                                            : backend->create_extra != nullptr;
    if (!landed) {
        QV_ERROR(context, "The %s parser (family 0x%08" PRIX32 ") is not supported yet.", backend->name,
                 static_cast<uint32_t>(backend->family));
        *out = nullptr;
        return QV_STATUS_UNSUPPORTED;
    }

    qv_parser_t *parser = nullptr;
    // If extra holds a kind the switch does not list, no constructor runs and this status is
    // returned with *out nullptr.
    qv_status_t status = QV_STATUS_UNSUPPORTED;
    // The extra kind decides the last argument: model passes the caller's model, while constant
    // passes the row's own constant whatever model was asked for.
    switch (backend->extra) {
    case qv_parser_extra_t::none:
        status = backend->create(&parser, context, data, size);
        break;
    case qv_parser_extra_t::model:
        status = backend->create_extra(&parser, context, data, size, model);
        break;
    case qv_parser_extra_t::constant:
        status = backend->create_extra(&parser, context, data, size, backend->constant);
        break;
    }

    // A backend hands out its parser on success only.
    *out = status == QV_STATUS_SUCCESS ? parser : nullptr;
    return status;
}

// Creates a parser from a family and model without a device, so no clock is set on this path. An
// unknown family logs an error and gives QV_STATUS_INVALIDARGS with *out cleared.
qv_status_t qv_parser_create_family(qv_parser_t **out, qv_context_t *context, qv_family_t family,
                                    unsigned int model, const unsigned char *data, size_t size)
{
    assert(out != nullptr);

    const qv_parser_backend_t *backend = qv_parser_backend_find(family, model);
    if (backend == nullptr) {
        QV_ERROR(context, "Unknown device family 0x%08" PRIX32 ".", static_cast<uint32_t>(family));
        *out = nullptr;
        return QV_STATUS_INVALIDARGS;
    }

    return qv_parser_backend_create(backend, out, context, model, data, size);
}

// The backend receives the device's own context and model. The new parser is then given the
// device's clock pair (device ticks and host time) when its vtable has a set_clock entry. On any
// failure *out is nullptr and no parser remains.
qv_status_t qv_parser_backend_new(const qv_parser_backend_t *backend, qv_parser_t **out, qv_device_t *device,
                                  const unsigned char *data, size_t size)
{
    assert(backend != nullptr && out != nullptr && device != nullptr);

    qv_parser_t *parser = nullptr;
    qv_status_t status = qv_parser_backend_create(backend, &parser, device->context, device->devinfo.model,
                                                  data, size);
    if (status != QV_STATUS_SUCCESS) {
        *out = nullptr;
        return status;
    }

    // Relate the device clock of the dive to host time, for formats that
    // need it; a format without a clock is not an error.
    if (parser->vtable->set_clock != nullptr) {
        status = parser->vtable->set_clock(parser, device->clock.devtime, device->clock.systime);
        if (status != QV_STATUS_SUCCESS && status != QV_STATUS_UNSUPPORTED) {
            // The half-built parser is destroyed so that a failed clock step leaves nothing behind
            // for the caller to free.
            qv_parser_destroy(parser);
            *out = nullptr;
            return status;
        }
    }

    *out = parser;
    return QV_STATUS_SUCCESS;
}

// Frees the parser object alone, without the backend's destroy entry that qv_parser_destroy runs
// first.
void qv_parser_deallocate(qv_parser_t *parser)
{
    delete parser;
}

// Identifies a parser's format by the address of its vtable, so parsers sharing a vtable count as
// the same kind. A null parser is never an instance.
int qv_parser_isinstance(qv_parser_t *parser, const qv_parser_vtable_t *vtable)
{
    return parser != nullptr && parser->vtable == vtable;
}

// Sample callback that condenses samples into the qv_sample_statistics_t that userdata must point
// to. Time samples overwrite divetime, so it ends as the last time seen divided by 1000. Depth
// samples raise maxdepth to the deepest value seen, and other types are ignored. The caller sets
// the starting values, since maxdepth only grows.
void qv_sample_statistics_cb(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *statistics = static_cast<qv_sample_statistics_t *>(userdata);

    switch (type) {
    case QV_SAMPLE_TIME:
        // Integer division truncates: a time of 61999 gives 61.
        statistics->divetime = value->time / 1000;
        break;
    case QV_SAMPLE_DEPTH:
        if (value->depth > statistics->maxdepth)
            statistics->maxdepth = value->depth;
        break;
    default:
        break;
    }
}

extern "C" {

// *out is cleared before any other check, so every failure after a null out leaves it nullptr.
// Data may be null only together with a size of 0.
qv_status_t qv_parser_new(qv_parser_t **out, qv_device_t *device, const unsigned char *data, size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;
    if (device == nullptr || (data == nullptr && size != 0))
        return QV_STATUS_INVALIDARGS;

    qv_family_t family = qv_device_get_type(device);
    const qv_parser_backend_t *backend = qv_parser_backend_find(family, device->devinfo.model);
    if (backend == nullptr) {
        QV_ERROR(device->context, "Unknown device family 0x%08" PRIX32 ".", static_cast<uint32_t>(family));
        return QV_STATUS_INVALIDARGS;
    }

    return qv_parser_backend_new(backend, out, device, data, size);
}

// Family and model are read from the descriptor instead of a device. No clock is applied; a format
// that uses one can be given it later with qv_parser_set_clock.
qv_status_t qv_parser_new2(qv_parser_t **out, qv_context_t *context, const qv_descriptor_t *descriptor,
                           const unsigned char *data, size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;
    if (descriptor == nullptr || (data == nullptr && size != 0))
        return QV_STATUS_INVALIDARGS;

    return qv_parser_create_family(out, context, qv_descriptor_get_type(descriptor),
                                   qv_descriptor_get_model(descriptor), data, size);
}

// QV_FAMILY_NULL for a null parser, otherwise the family recorded in the parser's vtable.
qv_family_t qv_parser_get_type(qv_parser_t *parser)
{
    if (parser == nullptr)
        return QV_FAMILY_NULL;
    return parser->vtable->family;
}

// The setters share one pattern: a null parser or a backend without the entry gives
// QV_STATUS_UNSUPPORTED, otherwise the backend's result is returned unchanged.
qv_status_t qv_parser_set_clock(qv_parser_t *parser, unsigned int devtime, qv_ticks_t systime)
{
    if (parser == nullptr || parser->vtable->set_clock == nullptr)
        return QV_STATUS_UNSUPPORTED;
    return parser->vtable->set_clock(parser, devtime, systime);
}

qv_status_t qv_parser_set_atmospheric(qv_parser_t *parser, double atmospheric)
{
    if (parser == nullptr || parser->vtable->set_atmospheric == nullptr)
        return QV_STATUS_UNSUPPORTED;
    return parser->vtable->set_atmospheric(parser, atmospheric);
}

qv_status_t qv_parser_set_density(qv_parser_t *parser, double density)
{
    if (parser == nullptr || parser->vtable->set_density == nullptr)
        return QV_STATUS_UNSUPPORTED;
    return parser->vtable->set_density(parser, density);
}

// The parser check comes before the argument check, so a null parser with a null datetime reports
// QV_STATUS_UNSUPPORTED rather than QV_STATUS_INVALIDARGS. get_field keeps the same order.
qv_status_t qv_parser_get_datetime(qv_parser_t *parser, qv_datetime_t *datetime)
{
    if (parser == nullptr || parser->vtable->get_datetime == nullptr)
        return QV_STATUS_UNSUPPORTED;
    if (datetime == nullptr)
        return QV_STATUS_INVALIDARGS;
    return parser->vtable->get_datetime(parser, datetime);
}

qv_status_t qv_parser_get_field(qv_parser_t *parser, qv_field_type_t type, unsigned int index, void *value)
{
    if (parser == nullptr || parser->vtable->get_field == nullptr)
        return QV_STATUS_UNSUPPORTED;
    if (value == nullptr)
        return QV_STATUS_INVALIDARGS;
    return parser->vtable->get_field(parser, type, index, value);
}

qv_status_t qv_parser_samples_foreach(qv_parser_t *parser, qv_sample_callback_t callback, void *userdata)
{
    if (parser == nullptr || parser->vtable->samples_foreach == nullptr)
        return QV_STATUS_UNSUPPORTED;
    // With a null callback the backend still walks every sample, so the walk's status is reported
    // even when the caller wants no samples.
    if (callback == nullptr)
        callback = discard_sample;
    return parser->vtable->samples_foreach(parser, callback, userdata);
}

// Runs the backend's destroy entry when there is one, then frees the parser in every case and
// returns that entry's status. The parser must not be used after this call, even when the status
// is a failure.
qv_status_t qv_parser_destroy(qv_parser_t *parser)
{
    if (parser == nullptr)
        return QV_STATUS_SUCCESS;

    qv_status_t status = QV_STATUS_SUCCESS;
    if (parser->vtable->destroy != nullptr)
        status = parser->vtable->destroy(parser);

    delete parser;
    return status;
}

} // extern "C"
