// What the backend tests against a simulator share: the simulator behind a
// tap that keeps what the host wrote, a memory stream to it on the virtual
// clock, the backend opened on that stream, and the events and
// cancellation the backend's device reports to the test.
#ifndef QV_TEST_SUPPORT_SIMULATED_DEVICE_TEST_H
#define QV_TEST_SUPPORT_SIMULATED_DEVICE_TEST_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "sim/core/sim.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qvtest {

// Passes the host's bytes on to the simulator and keeps them, one run of
// bytes.
class Tap : public qvsim::Device {
public:
    explicit Tap(qvsim::Device &inner) : inner_(inner) {}
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        written.insert(written.end(), data, data + size);
        inner_.on_receive(link, data, size);
    }
    std::vector<uint8_t> written;

private:
    qvsim::Device &inner_;
};

// Passes the host's bytes on to the simulator and keeps them, one entry a
// host write.
class WriteTap : public qvsim::Device {
public:
    explicit WriteTap(qvsim::Device &inner) : inner_(inner) {}
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        written.emplace_back(data, data + size);
        inner_.on_receive(link, data, size);
    }
    std::vector<std::vector<uint8_t>> written; // one host write each

private:
    qvsim::Device &inner_;
};

// A backend's device on a memory stream to a simulator of type Sim, seen
// through a TapType. The device and the stream are closed when the test
// ends, before the simulator goes.
template <typename Sim, typename TapType = Tap>
class SimulatedDeviceTest : public LoggedContextTest {
protected:
    using OpenFunction = qv_status_t (*)(qv_device_t **, qv_context_t *, qv_iostream_t *);

    void TearDown() override
    {
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        LoggedContextTest::TearDown();
    }

    // Keeps the simulator, puts a tap in front of it and opens the backend
    // with open on a memory stream of the transport to the tap.
    void open_tapped(std::unique_ptr<Sim> simulated, OpenFunction open,
                     qv_transport_t transport = QV_TRANSPORT_SERIAL,
                     unsigned int events = QV_EVENT_PROGRESS | QV_EVENT_DEVINFO)
    {
        sim = std::move(simulated);
        tap = std::make_unique<TapType>(*sim);
        open_on(*tap, open, transport, events);
    }

    // Opens the backend with open on a memory stream of the transport to
    // peer, which outlives the device; the events given are recorded.
    void open_on(qvsim::Device &peer, OpenFunction open, qv_transport_t transport = QV_TRANSPORT_SERIAL,
                 unsigned int events = QV_EVENT_PROGRESS | QV_EVENT_DEVINFO)
    {
        ASSERT_EQ(qvsim_memstream_open(&stream, context, peer, clock, transport), QV_STATUS_SUCCESS);
        ASSERT_EQ(open(&device, context, stream), QV_STATUS_SUCCESS);
        qv_device_set_events(device, events, on_event, this);
        qv_device_set_cancel(device, on_cancel, this);
    }

    // Opens the backend with open on a memory stream of the transport to
    // peer (the simulator itself, without a tap), for a test of the open
    // itself: its status; the events given are recorded once it succeeds.
    qv_status_t try_open(qvsim::Device &peer, OpenFunction open, qv_transport_t transport = QV_TRANSPORT_SERIAL,
                         unsigned int events = QV_EVENT_PROGRESS | QV_EVENT_DEVINFO)
    {
        EXPECT_EQ(qvsim_memstream_open(&stream, context, peer, clock, transport), QV_STATUS_SUCCESS);
        const qv_status_t status = open(&device, context, stream);
        if (status == QV_STATUS_SUCCESS) {
            qv_device_set_events(device, events, on_event, this);
            qv_device_set_cancel(device, on_cancel, this);
        }
        return status;
    }

    // The data of the last vendor event (none: empty).
    std::vector<uint8_t> last_vendor() const { return vendor.empty() ? std::vector<uint8_t>() : vendor.back(); }

    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<SimulatedDeviceTest *>(userdata);
        if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
        if (type == QV_EVENT_VENDOR) {
            const auto *event = static_cast<const qv_event_vendor_t *>(data);
            self->vendor.emplace_back(event->data, event->data + event->size);
        }
    }

    static int on_cancel(void *userdata)
    {
        auto *self = static_cast<SimulatedDeviceTest *>(userdata);
        return self->cancel && self->cancel() ? 1 : 0;
    }

    // The simulator is declared before the stream: it outlives the stream
    // that calls it.
    qvsim::Clock clock;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<TapType> tap;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    std::vector<std::vector<uint8_t>> vendor; // each vendor event's data
    std::function<bool()> cancel;             // asked whether to cancel; none: never
};

} // namespace qvtest

#endif
