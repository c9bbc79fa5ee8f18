// What the Reefnet test programs share: a fixture that drives a backend
// against its simulator on a memory stream and records the device's events,
// and a parser run that gathers a dive's date, fields and samples.
#ifndef QV_TEST_REEFNET_FIXTURE_H
#define QV_TEST_REEFNET_FIXTURE_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "sim/core/sim.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace reefnet_test {

using Bytes = std::vector<uint8_t>;

// Shared fixture for the device tests: it owns the memory stream and the device handle, and it
// copies each event the device reports into the vectors below. The tests then check those vectors
// after a download.
class DeviceTest : public qvtest::LoggedContextTest {
protected:
    // The device is closed before the stream it reads from. Both handles are then reset to null so
    // they are not closed twice when a test calls TearDown and SetUp again within one test, as the
    // Sensus fault test does.
    void TearDown() override
    {
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        LoggedContextTest::TearDown();
    }

    using Open = qv_status_t (*)(qv_device_t **, qv_context_t *, qv_iostream_t *);

    // Opens the backend on a memory stream to the simulator.
    void open(qvsim::Device &sim, Open open_device)
    {
        // A failing ASSERT here leaves open() but not the test. The device then stays null, and
        // the caller's next calls receive null.
        ASSERT_EQ(qvsim_memstream_open(&stream, context, sim, clock), QV_STATUS_SUCCESS);
        ASSERT_EQ(open_device(&device, context, stream), QV_STATUS_SUCCESS);
        // Only these four event types are subscribed. The fixture itself is passed as userdata so
        // the static callbacks can reach the vectors.
        qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_CLOCK | QV_EVENT_VENDOR,
                             on_event, this);
        qv_device_set_cancel(device, on_cancel, this);
    }

    // Progress, devinfo and clock events are appended in the order they arrive. Any other type is
    // ignored.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<DeviceTest *>(userdata);
        switch (type) {
        case QV_EVENT_PROGRESS:
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
            break;
        case QV_EVENT_DEVINFO:
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
            break;
        case QV_EVENT_CLOCK:
            self->clocks.push_back(*static_cast<const qv_event_clock_t *>(data));
            break;
        case QV_EVENT_VENDOR: {
            const auto *vendor = static_cast<const qv_event_vendor_t *>(data);
            // The vendor bytes are replaced rather than appended, so only the last vendor event of
            // the session is kept.
            self->vendor.assign(vendor->data, vendor->data + vendor->size);
            break;
        }
        default:
            break;
        }
    }

    // Returns 1 only when a test has set cancel and it returns true. An empty std::function means
    // the download is never cancelled.
    static int on_cancel(void *userdata)
    {
        auto *self = static_cast<DeviceTest *>(userdata);
        return self->cancel && self->cancel() ? 1 : 0;
    }

    // Whether an ERROR line with exactly this message was logged.
    bool error_logged(const std::string &message) const { return logged_message(QV_LOGLEVEL_ERROR, message); }

    // The simulator's clock, passed to the memory stream when it is opened.
    qvsim::Clock clock;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    std::vector<qv_event_clock_t> clocks;
    Bytes vendor;
    // Polled through on_cancel during a transfer. A test can stop a download at a chosen simulator
    // state with it.
    std::function<bool()> cancel;
};

// The -1000 defaults mark a depth or temperature that the parser gave no value for in this sample.
struct Sample {
    unsigned int time = 0; // ms
    double depth = -1000.0;
    double temperature = -1000.0;
};

// What a parser makes of one dive.
struct Parsed {
    // Each operation's status is kept apart so that a failure in one still lets the others be
    // checked. gasmixes starts at 99 so that a parser which leaves it untouched cannot pass a
    // check for 0.
    qv_status_t datetime_status = QV_STATUS_SUCCESS;
    qv_datetime_t datetime = {};
    qv_status_t fields_status = QV_STATUS_SUCCESS;
    unsigned int divetime = 0;
    double maxdepth = 0.0;
    unsigned int gasmixes = 99;
    qv_divemode_t divemode = QV_DIVEMODE_OC;
    qv_status_t samples_status = QV_STATUS_SUCCESS;
    std::vector<Sample> samples;
    size_t values = 0; // every sample value, times included
};

// Each TIME value opens a new Sample. Depth and temperature then fill the latest one. Values that
// come before the first TIME are counted in values but are otherwise dropped.
inline void collect_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *parsed = static_cast<Parsed *>(userdata);
    parsed->values++;
    if (type == QV_SAMPLE_TIME) {
        parsed->samples.push_back({});
        parsed->samples.back().time = value->time;
        return;
    }
    if (parsed->samples.empty())
        return;
    if (type == QV_SAMPLE_DEPTH)
        parsed->samples.back().depth = value->depth;
    if (type == QV_SAMPLE_TEMPERATURE)
        parsed->samples.back().temperature = value->temperature;
}

// Runs every operation of the parser; the parser is destroyed afterwards.
inline Parsed parse(qv_parser_t *parser)
{
    Parsed parsed;
    parsed.datetime_status = qv_parser_get_datetime(parser, &parsed.datetime);
    parsed.fields_status = qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &parsed.divetime);
    // The other summary fields are read only when DIVETIME succeeds, so a record too short for a
    // header leaves them at their defaults. Average depth and minimum temperature must report
    // UNSUPPORTED.
    if (parsed.fields_status == QV_STATUS_SUCCESS) {
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &parsed.maxdepth), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &parsed.gasmixes), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &parsed.divemode), QV_STATUS_SUCCESS);
        double other = 0.0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &other), QV_STATUS_UNSUPPORTED);
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &other), QV_STATUS_UNSUPPORTED);
    }
    // Samples are walked even when the fields failed, so each test can check all three statuses.
    // After the destroy call, the caller must not use the parser again.
    parsed.samples_status = qv_parser_samples_foreach(parser, collect_sample, &parsed);
    qv_parser_destroy(parser);
    return parsed;
}

} // namespace reefnet_test

#endif
