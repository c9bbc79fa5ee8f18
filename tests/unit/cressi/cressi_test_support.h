// What the Cressi and Zeagle tests share: a fixture that opens a backend on
// a memory stream to a simulated device and records its events, and a
// recorder of a parser's samples.
#ifndef QV_TEST_CRESSI_SUPPORT_H
#define QV_TEST_CRESSI_SUPPORT_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "sim/core/sim.h"

#include "dive_download.h"
#include "log_capture.h"
#include "simulated_device_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cressitest {

using Bytes = std::vector<uint8_t>;
using OpenFunction = qv_status_t (*)(qv_device_t **, qv_context_t *, qv_iostream_t *);

// The backend's device on a memory stream to the simulator; its close
// status is kept.
template <typename Sim>
class DeviceTest : public qvtest::SimulatedDeviceTest<Sim> {
protected:
    using Base = qvtest::SimulatedDeviceTest<Sim>;

    void TearDown() override
    {
        if (this->device != nullptr)
            close_status = qv_device_close(this->device);
        this->device = nullptr;
        Base::TearDown();
    }

    // Opens the backend on a memory stream of the transport to peer (the
    // simulator the fixture keeps).
    void start(qvsim::Device &peer, OpenFunction open, qv_transport_t transport = QV_TRANSPORT_SERIAL)
    {
        this->open_on(peer, open, transport, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR);
    }

    qv_status_t download(qvtest::Download &result)
    {
        return qv_device_foreach(this->device, qvtest::collect, &result);
    }

    // Closes the device now; its close status.
    qv_status_t close()
    {
        const qv_status_t status = qv_device_close(this->device);
        this->device = nullptr;
        return status;
    }

    // Every progress event kept its current within its maximum, and the
    // last one reached it.
    void expect_progress_complete() const
    {
        ASSERT_FALSE(this->progress.empty());
        for (const qv_event_progress_t &p : this->progress)
            EXPECT_LE(p.current, p.maximum);
        EXPECT_EQ(this->progress.back().current, this->progress.back().maximum);
    }

    qv_status_t close_status = QV_STATUS_SUCCESS;
};

// One sample as the parser gave it.
struct Sample {
    qv_sample_type_t type;
    double value; // time in ms, depth, temperature, gas mix index, event value
    unsigned int event = 0;

    bool operator==(const Sample &) const = default;
};

inline void record_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *samples = static_cast<std::vector<Sample> *>(userdata);
    switch (type) {
    case QV_SAMPLE_TIME:
        samples->push_back({type, static_cast<double>(value->time)});
        break;
    case QV_SAMPLE_DEPTH:
        samples->push_back({type, value->depth});
        break;
    case QV_SAMPLE_TEMPERATURE:
        samples->push_back({type, value->temperature});
        break;
    case QV_SAMPLE_GASMIX:
        samples->push_back({type, static_cast<double>(value->gasmix)});
        break;
    case QV_SAMPLE_EVENT:
        samples->push_back({type, static_cast<double>(value->event.value), value->event.type});
        break;
    default:
        samples->push_back({type, 0.0});
        break;
    }
}

// The samples of a parser; status receives the walk's result.
inline std::vector<Sample> samples_of(qv_parser_t *parser, qv_status_t *status = nullptr)
{
    std::vector<Sample> samples;
    const qv_status_t result = qv_parser_samples_foreach(parser, record_sample, &samples);
    if (status != nullptr)
        *status = result;
    return samples;
}

// Only the samples of one type.
inline std::vector<double> values_of(const std::vector<Sample> &samples, qv_sample_type_t type)
{
    std::vector<double> values;
    for (const Sample &s : samples) {
        if (s.type == type)
            values.push_back(s.value);
    }
    return values;
}

} // namespace cressitest

#endif
