// Streams made of the application's callbacks: downloads of simulated
// devices through callbacks that forward to a memory stream (a Suunto Vyper
// on the serial line, a Sherwood Sage over Bluetooth Low Energy with its
// authentication requests answered by the application; an Atomic Aquatics
// Cobalt 2 whose USB control requests the application serves with its own
// device), a callback failing in the middle of a download, absent callbacks, the checks on what
// callbacks return, and the open's argument rules.
#include <libquivelmarine/ble.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/custom.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "sim/atomics/atomics_cobalt.h"
#include "sim/atomics/atomics_cobalt_dives.h"
#include "sim/core/sim.h"
#include "sim/oceanic/oceanic_atom2.h"
#include "sim/oceanic/oceanic_atom2_dives.h"
#include "sim/suunto/suunto_vyper.h"

#include "dive_download.h"
#include "find_descriptor.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Vyper = qvsim::SuuntoVyper;
using Atom2 = qvsim::OceanicAtom2;
namespace atom2 = qvsim::atom2;

// ---------------------------------------------------------------------------
// The application's side: callbacks that forward every operation to
// another stream (here a memory stream to a simulator), count the calls,
// can be made to fail, and answer the Bluetooth authentication requests
// themselves.

// How an armed callback fails.
enum class Failure { status, exception };

struct Application {
    qv_iostream_t *inner = nullptr; // closed by the close callback
    std::map<std::string, unsigned int> calls;

    // An operation that fails from now on (none when empty).
    std::string failing;
    Failure failure = Failure::status;
    qv_status_t failure_status = QV_STATUS_IO;

    // Answers to the Bluetooth requests (served here, not forwarded).
    bool answer_ble = false;
    std::string name;
    std::string pincode;
    Bytes accesscode;
    std::vector<unsigned int> requests;

    // What the read callback claims, for the contract checks.
    std::optional<size_t> read_claims;
    std::optional<qv_status_t> read_returns;

    // Counts the call; the injected failure if the operation is armed.
    std::optional<qv_status_t> enter(const std::string &operation)
    {
        calls[operation]++;
        if (operation != failing)
            return std::nullopt;
        if (failure == Failure::exception)
            throw std::runtime_error("the application's I/O broke");
        return failure_status;
    }
};

Application &app(void *userdata)
{
    return *static_cast<Application *>(userdata);
}

qv_status_t on_set_timeout(void *u, int timeout)
{
    if (auto s = app(u).enter("set_timeout"))
        return *s;
    return qv_iostream_set_timeout(app(u).inner, timeout);
}

qv_status_t on_set_break(void *u, unsigned int value)
{
    if (auto s = app(u).enter("set_break"))
        return *s;
    return qv_iostream_set_break(app(u).inner, value);
}

qv_status_t on_set_dtr(void *u, unsigned int value)
{
    if (auto s = app(u).enter("set_dtr"))
        return *s;
    return qv_iostream_set_dtr(app(u).inner, value);
}

qv_status_t on_set_rts(void *u, unsigned int value)
{
    if (auto s = app(u).enter("set_rts"))
        return *s;
    return qv_iostream_set_rts(app(u).inner, value);
}

qv_status_t on_get_lines(void *u, unsigned int *value)
{
    if (auto s = app(u).enter("get_lines"))
        return *s;
    return qv_iostream_get_lines(app(u).inner, value);
}

qv_status_t on_get_available(void *u, size_t *value)
{
    if (auto s = app(u).enter("get_available"))
        return *s;
    return qv_iostream_get_available(app(u).inner, value);
}

qv_status_t on_configure(void *u, unsigned int baudrate, unsigned int databits, qv_parity_t parity,
                         qv_stopbits_t stopbits, qv_flowcontrol_t flowcontrol)
{
    if (auto s = app(u).enter("configure"))
        return *s;
    return qv_iostream_configure(app(u).inner, baudrate, databits, parity, stopbits, flowcontrol);
}

qv_status_t on_poll(void *u, int timeout)
{
    if (auto s = app(u).enter("poll"))
        return *s;
    return qv_iostream_poll(app(u).inner, timeout);
}

qv_status_t on_read(void *u, void *data, size_t size, size_t *actual)
{
    Application &a = app(u);
    if (auto s = a.enter("read"))
        return *s;
    if (a.read_claims) {
        std::memset(data, 0xAB, std::min(size, *a.read_claims));
        *actual = *a.read_claims;
        return a.read_returns.value_or(QV_STATUS_SUCCESS);
    }
    return qv_iostream_read(a.inner, data, size, actual);
}

qv_status_t on_write(void *u, const void *data, size_t size, size_t *actual)
{
    if (auto s = app(u).enter("write"))
        return *s;
    return qv_iostream_write(app(u).inner, data, size, actual);
}

// A bounded copy, not terminated when the text fills the buffer.
void copy_text(const std::string &text, void *data, size_t size)
{
    auto *out = static_cast<char *>(data);
    for (size_t i = 0; i < size; ++i)
        out[i] = i < text.size() ? text[i] : '\0';
}

qv_status_t on_ioctl(void *u, unsigned int request, void *data, size_t size)
{
    Application &a = app(u);
    if (auto s = a.enter("ioctl"))
        return *s;
    if (!a.answer_ble)
        return qv_iostream_ioctl(a.inner, request, data, size);

    a.requests.push_back(request);
    switch (request) {
    case QV_BLE_IOCTL_NAME:
        copy_text(a.name, data, size);
        return QV_STATUS_SUCCESS;
    case QV_BLE_IOCTL_PINCODE:
        copy_text(a.pincode, data, size);
        return QV_STATUS_SUCCESS;
    case QV_BLE_IOCTL_ACCESSCODE_GET:
        if (a.accesscode.size() != size)
            return QV_STATUS_IO;
        std::memcpy(data, a.accesscode.data(), size);
        return QV_STATUS_SUCCESS;
    case QV_BLE_IOCTL_ACCESSCODE_SET: {
        const auto *bytes = static_cast<const uint8_t *>(data);
        a.accesscode.assign(bytes, bytes + size);
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t on_flush(void *u)
{
    if (auto s = app(u).enter("flush"))
        return *s;
    return qv_iostream_flush(app(u).inner);
}

qv_status_t on_purge(void *u, qv_direction_t direction)
{
    if (auto s = app(u).enter("purge"))
        return *s;
    return qv_iostream_purge(app(u).inner, direction);
}

qv_status_t on_sleep(void *u, unsigned int milliseconds)
{
    if (auto s = app(u).enter("sleep"))
        return *s;
    return qv_iostream_sleep(app(u).inner, milliseconds);
}

qv_status_t on_close(void *u)
{
    Application &a = app(u);
    a.calls["close"]++;
    qv_status_t status = qv_iostream_close(a.inner);
    a.inner = nullptr;
    return status;
}

qv_custom_cbs_t forwarding_callbacks()
{
    qv_custom_cbs_t cbs = {};
    cbs.size = sizeof(cbs);
    cbs.set_timeout = on_set_timeout;
    cbs.set_break = on_set_break;
    cbs.set_dtr = on_set_dtr;
    cbs.set_rts = on_set_rts;
    cbs.get_lines = on_get_lines;
    cbs.get_available = on_get_available;
    cbs.configure = on_configure;
    cbs.poll = on_poll;
    cbs.read = on_read;
    cbs.write = on_write;
    cbs.ioctl = on_ioctl;
    cbs.flush = on_flush;
    cbs.purge = on_purge;
    cbs.sleep = on_sleep;
    cbs.close = on_close;
    return cbs;
}

// ---------------------------------------------------------------------------
// Downloads through the callbacks

// A Vyper record: 14 header bytes with the date (the fingerprint) at 9-13,
// profile bytes, the end marker and 4 trailer bytes.
Bytes vyper_dive(uint8_t day, size_t profile)
{
    Bytes dive = {0x00, 0x00, 0x00, 20, 0x02, 100, 32, 0x00, 24, 24, 6, day, 10, 30};
    for (size_t i = 0; i < profile; ++i)
        dive.push_back(static_cast<uint8_t>((day + i) % 0x70 + 1));
    dive.insert(dive.end(), {0x80, 18, 0x00, 90, 0x00});
    return dive;
}

// Three dives, oldest first: one, two and three packets long.
const std::vector<Bytes> three_dives = {vyper_dive(1, 10), vyper_dive(2, 40), vyper_dive(3, 60)};

class CustomDownloadTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
        if (stream != nullptr) {
            EXPECT_EQ(application.calls["close"], 1u);
        }
        EXPECT_EQ(application.inner, nullptr);
        LoggedContextTest::TearDown();
    }

    // The application's stream of the given kind over a memory stream to
    // the simulator, and the device opened on it through the model table.
    qv_status_t open(qvsim::Device &sim, qv_transport_t transport, const char *vendor, const char *product)
    {
        EXPECT_EQ(qvsim_memstream_open(&application.inner, context, sim, clock, transport), QV_STATUS_SUCCESS);
        const qv_custom_cbs_t cbs = forwarding_callbacks();
        EXPECT_EQ(qv_custom_open(&stream, context, transport, &cbs, &application), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_iostream_get_transport(stream), transport);
        const qv_descriptor_t *descriptor = qvtest::find_descriptor(vendor, product);
        EXPECT_NE(descriptor, nullptr);
        return qv_device_open(&device, context, descriptor, stream);
    }

    void open_vyper()
    {
        vyper = std::make_unique<Vyper>(Vyper::Identity{Vyper::Layout::vyper, 0x0C, 0x21, 12345678, 0}, three_dives);
        // The cable only answers with DTR up, the right line settings and
        // RTS dropped in time: the line controls must reach it.
        vyper->set_strict(true);
        ASSERT_EQ(open(*vyper, QV_TRANSPORT_SERIAL, "Suunto", "Vyper"), QV_STATUS_SUCCESS);
    }

    qvsim::Clock clock;
    Application application;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::unique_ptr<Vyper> vyper;
    std::unique_ptr<Atom2> sage;
};

TEST_F(CustomDownloadTest, VyperDownloadsThroughForwardingCallbacks)
{
    open_vyper();
    std::vector<qv_event_devinfo_t> devinfo;
    qv_device_set_events(
        device, QV_EVENT_DEVINFO,
        [](qv_device_t *, qv_event_type_t, const void *data, void *u) {
            static_cast<std::vector<qv_event_devinfo_t> *>(u)->push_back(
                *static_cast<const qv_event_devinfo_t *>(data));
        },
        &devinfo);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives, (std::vector<Bytes>{three_dives[2], three_dives[1], three_dives[0]}));
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 0x0Cu);
    EXPECT_EQ(devinfo[0].serial, 12345678u);

    // Every line control and transfer the backend uses went through the
    // application's callbacks.
    for (const char *operation : {"configure", "set_timeout", "set_dtr", "set_rts", "sleep", "read", "write"})
        EXPECT_GT(application.calls[operation], 0u) << operation;
    EXPECT_EQ(application.calls["close"], 0u);
    EXPECT_FALSE(logged_message(QV_LOGLEVEL_ERROR, "Failed to receive the answer."));
}

TEST_F(CustomDownloadTest, BleDeviceGetsItsNameFromTheApplication)
{
    // The simulator no longer knows the name: only the application does.
    Atom2::Identity identity = Atom2::sage();
    std::vector<Bytes> records;
    for (const atom2::Dive &dive : atom2::builtin_logbook(atom2::MODEL_SAGE))
        records.push_back(atom2::encode(dive, atom2::MODEL_SAGE));
    ASSERT_GE(records.size(), 2u);
    const Atom2::Image image = Atom2::build_image(identity, records);
    sage = std::make_unique<Atom2>(identity, image.memory);
    sage->set_name_available(false);
    application.answer_ble = true;
    application.name = identity.name; // "SG204817"

    ASSERT_EQ(open(*sage, QV_TRANSPORT_BLE, "Sherwood", "Sage"), QV_STATUS_SUCCESS);
    ASSERT_FALSE(application.requests.empty());
    EXPECT_EQ(application.requests[0], QV_BLE_IOCTL_NAME);

    // The handshake repeats the six digits of the name the application gave.
    const auto handshake = std::find_if(sage->commands().begin(), sage->commands().end(),
                                        [](const Atom2::Command &c) { return c.bytes[0] == 0xE5; });
    ASSERT_NE(handshake, sage->commands().end());
    EXPECT_EQ(Bytes(handshake->bytes.begin() + 1, handshake->bytes.begin() + 7), (Bytes{2, 0, 4, 8, 1, 7}));

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    std::vector<Bytes> newest_first(image.records.rbegin(), image.records.rend());
    EXPECT_EQ(download.dives, newest_first);
    EXPECT_FALSE(logged_message("Bluetooth device name unavailable."));

    // The PIN and access-code requests reach the application as well, with
    // their data in both directions.
    char pin[8];
    application.pincode = "418207";
    ASSERT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_PINCODE, pin, sizeof(pin)), QV_STATUS_SUCCESS);
    EXPECT_STREQ(pin, "418207");

    const Bytes code = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_ACCESSCODE_SET, const_cast<uint8_t *>(code.data()), code.size()),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(application.accesscode, code);
    Bytes back(4);
    ASSERT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_ACCESSCODE_GET, back.data(), back.size()), QV_STATUS_SUCCESS);
    EXPECT_EQ(back, code);

    // The base still checks the size before the application sees anything.
    const size_t before = application.requests.size();
    unsigned char two[2] = {};
    EXPECT_EQ(qv_iostream_ioctl(stream, 0x80047300u, two, sizeof(two)), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(application.requests.size(), before);
    EXPECT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_CHAR_READ, pin, sizeof(pin)), QV_STATUS_UNSUPPORTED);
}

// An application with its own USB access: the control request goes to
// its device, whose answer the application queues for the bulk reads.
struct UsbApplication {
    qvsim::CobaltResponder device;
    std::deque<uint8_t> bulk;
    std::vector<Bytes> setups;
    int timeout = -1;
    unsigned int closes = 0;
};

UsbApplication &usb(void *userdata)
{
    return *static_cast<UsbApplication *>(userdata);
}

qv_custom_cbs_t usb_callbacks()
{
    qv_custom_cbs_t cbs = {};
    cbs.size = sizeof(cbs);
    cbs.set_timeout = [](void *u, int timeout) -> qv_status_t {
        usb(u).timeout = timeout;
        return QV_STATUS_SUCCESS;
    };
    cbs.ioctl = [](void *u, unsigned int request, void *data, size_t size) -> qv_status_t {
        if (request != QV_USB_IOCTL_CONTROL)
            return QV_STATUS_UNSUPPORTED;
        const auto *setup = static_cast<const uint8_t *>(data);
        usb(u).setups.emplace_back(setup, setup + size);
        const auto answer = usb(u).device.control(setup, size);
        if (!answer)
            return QV_STATUS_IO;
        usb(u).bulk.insert(usb(u).bulk.end(), answer->begin(), answer->end());
        return QV_STATUS_SUCCESS;
    };
    // A bulk read hands over what the device sent; fewer bytes than asked
    // for is the end of the transfer, which the stream reports as a time-out.
    cbs.read = [](void *u, void *data, size_t size, size_t *actual) -> qv_status_t {
        std::deque<uint8_t> &bulk = usb(u).bulk;
        const size_t n = std::min(size, bulk.size());
        std::copy_n(bulk.begin(), n, static_cast<uint8_t *>(data));
        bulk.erase(bulk.begin(), bulk.begin() + static_cast<std::ptrdiff_t>(n));
        *actual = n;
        return QV_STATUS_SUCCESS;
    };
    cbs.close = [](void *u) -> qv_status_t {
        usb(u).closes++;
        return QV_STATUS_SUCCESS;
    };
    return cbs;
}

class CustomUsbTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
        EXPECT_EQ(application->closes, 1u);
        LoggedContextTest::TearDown();
    }

    void open_cobalt()
    {
        std::vector<Bytes> records;
        for (const qvsim::cobalt::Dive &dive : qvsim::cobalt::builtin_logbook())
            records.push_back(qvsim::cobalt::encode(dive));
        ASSERT_GE(records.size(), 2u);
        newest_first.assign(records.rbegin(), records.rend());
        application = std::make_unique<UsbApplication>(UsbApplication{
            qvsim::CobaltResponder(qvsim::CobaltResponder::make_version(20481234, 2, 17, 2), records), {}, {}, -1,
            0});
        const qv_custom_cbs_t cbs = usb_callbacks();
        ASSERT_EQ(qv_custom_open(&stream, context, QV_TRANSPORT_USB, &cbs, application.get()), QV_STATUS_SUCCESS);
        const qv_descriptor_t *descriptor = qvtest::find_descriptor("Atomic Aquatics", "Cobalt 2");
        ASSERT_NE(descriptor, nullptr);
        ASSERT_EQ(qv_device_open(&device, context, descriptor, stream), QV_STATUS_SUCCESS);
        qv_device_set_events(
            device, QV_EVENT_DEVINFO,
            [](qv_device_t *, qv_event_type_t, const void *data, void *u) {
                static_cast<std::vector<qv_event_devinfo_t> *>(u)->push_back(
                    *static_cast<const qv_event_devinfo_t *>(data));
            },
            &devinfo);
    }

    std::unique_ptr<UsbApplication> application;
    std::vector<Bytes> newest_first;
    std::vector<qv_event_devinfo_t> devinfo;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
};

TEST_F(CustomUsbTest, CobaltDownloadsThroughTheApplicationsControlRequests)
{
    open_cobalt();
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives, newest_first);
    EXPECT_EQ(application->timeout, 2000);

    // Identification, the newest dive, each older one, and the request
    // answered with "no more"; every one a vendor request without data.
    ASSERT_EQ(application->setups.size(), 2 + newest_first.size());
    std::vector<uint8_t> requests;
    for (const Bytes &setup : application->setups) {
        ASSERT_EQ(setup.size(), 8u);
        EXPECT_EQ(setup[0], 0x40);
        EXPECT_EQ(Bytes(setup.begin() + 2, setup.end()), Bytes(6, 0));
        requests.push_back(setup[1]);
    }
    EXPECT_EQ(requests.front(), 0x01);
    EXPECT_EQ(requests[1], 0x09);
    EXPECT_EQ(requests.back(), 0x0A);

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 2u);
    EXPECT_EQ(devinfo[0].firmware, 2u * 65536 + 17);
    EXPECT_EQ(devinfo[0].serial, 20481234u);
}

TEST_F(CustomUsbTest, RefusedControlRequestEndsTheDownloadKeepingTheNewestDive)
{
    open_cobalt();
    application->device.inject({qvsim::CobaltResponder::Fault::refuse, 0x0A, 0});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_IO);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], newest_first[0]);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to send the command."));
}

// A callback that fails after the first dive: its status reaches the
// caller and the dive already delivered stays delivered.
struct MidDownloadCase {
    const char *name;
    const char *operation;
    Failure failure;
    qv_status_t returned; // by the callback
    qv_status_t expected; // by the download
    const char *message;  // logged error, or nullptr
};

void PrintTo(const MidDownloadCase &c, std::ostream *os)
{
    *os << c.name;
}

class CustomMidDownloadFailure : public CustomDownloadTest,
                                 public ::testing::WithParamInterface<MidDownloadCase> {};

TEST_P(CustomMidDownloadFailure, StatusReachesTheCallerAndEarlierDivesStay)
{
    const MidDownloadCase &c = GetParam();
    open_vyper();

    struct State {
        Download download;
        Application *application;
        const MidDownloadCase *c;
    } state{{}, &application, &c};
    auto arm_after_first = [](const unsigned char *data, unsigned int size, const unsigned char *fp,
                              unsigned int fsize, void *u) -> int {
        auto *s = static_cast<State *>(u);
        s->application->failing = s->c->operation;
        s->application->failure = s->c->failure;
        s->application->failure_status = s->c->returned;
        return collect(data, size, fp, fsize, &s->download);
    };

    EXPECT_EQ(qv_device_foreach(device, arm_after_first, &state), c.expected);
    ASSERT_EQ(state.download.dives.size(), 1u);
    EXPECT_EQ(state.download.dives[0], three_dives[2]);
    if (c.message != nullptr) {
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
    }

    // The stream still closes normally (TearDown).
    application.failing.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CustomMidDownloadFailure,
    ::testing::Values(
        MidDownloadCase{"ReadIo", "read", Failure::status, QV_STATUS_IO, QV_STATUS_IO, nullptr},
        MidDownloadCase{"WriteIo", "write", Failure::status, QV_STATUS_IO, QV_STATUS_IO, nullptr},
        MidDownloadCase{"ReadCancelled", "read", Failure::status, QV_STATUS_CANCELLED, QV_STATUS_CANCELLED, nullptr},
        MidDownloadCase{"ReadNoStatus", "read", Failure::status, 7, QV_STATUS_IO,
                        "Invalid status 7 from the read callback."},
        MidDownloadCase{"WriteBelowTheStatuses", "write", Failure::status, -42, QV_STATUS_IO,
                        "Invalid status -42 from the write callback."},
        MidDownloadCase{"ReadThrows", "read", Failure::exception, QV_STATUS_SUCCESS, QV_STATUS_IO,
                        "The read callback failed with an exception."}),
    [](const ::testing::TestParamInfo<MidDownloadCase> &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The stream on its own

class CustomStreamTest : public qvtest::LoggedContextTest {
protected:
    CustomStreamTest() : LoggedContextTest(QV_LOGLEVEL_INFO) {}

    void TearDown() override
    {
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    qv_iostream_t *stream = nullptr;
    Application application;
};

TEST_F(CustomStreamTest, AbsentCallbacks)
{
    qv_custom_cbs_t cbs = {};
    cbs.size = sizeof(cbs);
    ASSERT_EQ(qv_custom_open(&stream, context, QV_TRANSPORT_SERIAL, &cbs, nullptr), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO, "Open: transport=1"));

    // Line controls and queries: nothing done, success, out values 0.
    EXPECT_EQ(qv_iostream_set_timeout(stream, 1000), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_break(stream, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_dtr(stream, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_rts(stream, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_configure(stream, 9600, 8, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_poll(stream, 100), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_flush(stream), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_purge(stream, QV_DIRECTION_ALL), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_sleep(stream, 500), QV_STATUS_SUCCESS);
    unsigned int lines = 99;
    size_t available = 99;
    EXPECT_EQ(qv_iostream_get_lines(stream, &lines), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(available, 0u);

    // Nothing can move without read and write: no pretended success.
    unsigned char buffer[4] = {1, 2, 3, 4};
    size_t actual = 99;
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(actual, 0u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "The stream has no read callback."));
    actual = 99;
    EXPECT_EQ(qv_iostream_write(stream, buffer, sizeof(buffer), &actual), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(actual, 0u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "The stream has no write callback."));
    char name[9] = {};
    EXPECT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_NAME, name, sizeof(name)), QV_STATUS_UNSUPPORTED);

    // A backend on such a stream fails with that status instead of taking
    // an untouched buffer for the device's answer.
    qv_device_t *device = nullptr;
    const qv_descriptor_t *vyper = qvtest::find_descriptor("Suunto", "Vyper");
    ASSERT_NE(vyper, nullptr);
    ASSERT_EQ(qv_device_open(&device, context, vyper, stream), QV_STATUS_SUCCESS);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_UNSUPPORTED);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);

    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    stream = nullptr;
}

TEST_F(CustomStreamTest, CallbacksGetUserdataAndCloseRunsOnceWithItsStatus)
{
    struct Seen {
        void *userdata = nullptr;
        int timeout = 0;
        unsigned int closes = 0;
    } seen;
    qv_custom_cbs_t cbs = {};
    cbs.size = sizeof(cbs);
    cbs.set_timeout = [](void *u, int timeout) -> qv_status_t {
        static_cast<Seen *>(u)->userdata = u;
        static_cast<Seen *>(u)->timeout = timeout;
        return QV_STATUS_SUCCESS;
    };
    cbs.close = [](void *u) -> qv_status_t {
        static_cast<Seen *>(u)->closes++;
        return QV_STATUS_IO;
    };
    ASSERT_EQ(qv_custom_open(&stream, context, QV_TRANSPORT_USB, &cbs, &seen), QV_STATUS_SUCCESS);
    cbs.set_timeout = nullptr; // the stream keeps its own copy

    EXPECT_EQ(qv_iostream_set_timeout(stream, 2000), QV_STATUS_SUCCESS);
    EXPECT_EQ(seen.userdata, &seen);
    EXPECT_EQ(seen.timeout, 2000);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO, "Timeout: value=2000"));

    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_IO);
    stream = nullptr;
    EXPECT_EQ(seen.closes, 1u);
}

// What a read callback claims, and what the caller gets.
struct TransferCase {
    const char *name;
    qv_transport_t transport;
    size_t claimed;
    qv_status_t returned;
    qv_status_t expected;
    size_t actual;
    const char *message;
};

void PrintTo(const TransferCase &c, std::ostream *os)
{
    *os << c.name;
}

class CustomTransferTest : public CustomStreamTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(CustomTransferTest, ReadCountsAreChecked)
{
    const TransferCase &c = GetParam();
    const qv_custom_cbs_t cbs = forwarding_callbacks();
    application.read_claims = c.claimed;
    application.read_returns = c.returned;
    ASSERT_EQ(qv_custom_open(&stream, context, c.transport, &cbs, &application), QV_STATUS_SUCCESS);

    unsigned char buffer[12] = {};
    size_t actual = 99;
    EXPECT_EQ(qv_iostream_read(stream, buffer, 10, &actual), c.expected);
    EXPECT_EQ(actual, c.actual);
    EXPECT_EQ(buffer[10], 0u); // never beyond the request
    if (c.message != nullptr) {
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
    } else {
        EXPECT_TRUE(std::none_of(logged.begin(), logged.end(),
                                 [](const qvtest::Logged &l) { return l.level == QV_LOGLEVEL_ERROR; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Claims, CustomTransferTest,
    ::testing::Values(
        TransferCase{"SerialWhole", QV_TRANSPORT_SERIAL, 10, QV_STATUS_SUCCESS, QV_STATUS_SUCCESS, 10, nullptr},
        // A byte stream that stops short ran out of time.
        TransferCase{"SerialShortSuccess", QV_TRANSPORT_SERIAL, 3, QV_STATUS_SUCCESS, QV_STATUS_TIMEOUT, 3, nullptr},
        TransferCase{"SerialTimeout", QV_TRANSPORT_SERIAL, 3, QV_STATUS_TIMEOUT, QV_STATUS_TIMEOUT, 3, nullptr},
        // One packet of a packet stream may be shorter than the buffer.
        TransferCase{"BlePacket", QV_TRANSPORT_BLE, 3, QV_STATUS_SUCCESS, QV_STATUS_SUCCESS, 3, nullptr},
        TransferCase{"UsbHidPacket", QV_TRANSPORT_USBHID, 7, QV_STATUS_SUCCESS, QV_STATUS_SUCCESS, 7, nullptr},
        // More than the request is cut to it and is an error.
        TransferCase{"SerialTooMany", QV_TRANSPORT_SERIAL, 11, QV_STATUS_SUCCESS, QV_STATUS_IO, 10,
                     "The read callback reported 11 of 10 bytes."},
        TransferCase{"BleTooMany", QV_TRANSPORT_BLE, 400, QV_STATUS_SUCCESS, QV_STATUS_IO, 10,
                     "The read callback reported 400 of 10 bytes."}),
    [](const ::testing::TestParamInfo<TransferCase> &param) { return std::string(param.param.name); });

TEST_F(CustomStreamTest, ShortWriteIsATimeoutWithItsCount)
{
    qv_custom_cbs_t cbs = {};
    cbs.size = sizeof(cbs);
    cbs.write = [](void *, const void *, size_t size, size_t *actual) -> qv_status_t {
        *actual = size / 2;
        return QV_STATUS_SUCCESS;
    };
    ASSERT_EQ(qv_custom_open(&stream, context, QV_TRANSPORT_BLE, &cbs, nullptr), QV_STATUS_SUCCESS);
    const unsigned char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_write(stream, data, sizeof(data), &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 5u);
}

TEST_F(CustomStreamTest, OpenArguments)
{
    const qv_custom_cbs_t good = forwarding_callbacks();
    struct Case {
        const char *name;
        bool with_out;
        bool with_callbacks;
        size_t size;
        qv_transport_t transport;
        qv_status_t expected;
        const char *message;
    } cases[] = {
        {"no out", false, true, sizeof(qv_custom_cbs_t), QV_TRANSPORT_SERIAL, QV_STATUS_INVALIDARGS, nullptr},
        {"no callbacks", true, false, 0, QV_TRANSPORT_SERIAL, QV_STATUS_INVALIDARGS, nullptr},
        {"size 0", true, true, 0, QV_TRANSPORT_SERIAL, QV_STATUS_INVALIDARGS,
         "Invalid size of the callback record (0)."},
        {"size short of the size field", true, true, sizeof(size_t) - 1, QV_TRANSPORT_SERIAL, QV_STATUS_INVALIDARGS,
         nullptr},
        {"no transport", true, true, sizeof(qv_custom_cbs_t), QV_TRANSPORT_NONE, QV_STATUS_INVALIDARGS,
         "Invalid transport (0)."},
        {"two transports", true, true, sizeof(qv_custom_cbs_t), QV_TRANSPORT_SERIAL | QV_TRANSPORT_BLE,
         QV_STATUS_INVALIDARGS, "Invalid transport (33)."},
        {"unknown transport", true, true, sizeof(qv_custom_cbs_t), 64, QV_STATUS_INVALIDARGS,
         "Invalid transport (64)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        qv_custom_cbs_t cbs = good;
        cbs.size = c.size;
        qv_iostream_t *sentinel = reinterpret_cast<qv_iostream_t *>(&cbs);
        qv_iostream_t *out = sentinel;
        EXPECT_EQ(qv_custom_open(c.with_out ? &out : nullptr, context, c.transport, c.with_callbacks ? &cbs : nullptr,
                                 &application),
                  c.expected);
        EXPECT_EQ(out, sentinel);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
        }
    }
    EXPECT_TRUE(application.calls.empty());
}

// The record may come from an older or a newer header than the library's.
TEST_F(CustomStreamTest, RecordsOfOtherSizes)
{
    // Older: the record ends before poll; what lies beyond it is never read,
    // so those callbacks count as absent.
    qv_custom_cbs_t older = forwarding_callbacks();
    older.size = offsetof(qv_custom_cbs_t, poll);
    ASSERT_EQ(qv_custom_open(&stream, context, QV_TRANSPORT_SERIAL, &older, &application), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_dtr(stream, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(application.calls["set_dtr"], 1u);
    unsigned char byte = 0;
    EXPECT_EQ(qv_iostream_read(stream, &byte, 1, nullptr), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(application.calls["read"], 0u);
    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    stream = nullptr;
    EXPECT_EQ(application.calls["close"], 0u);

    // Newer: accepted while the callbacks this library does not know are
    // absent, refused when one of them is set.
    struct Newer {
        qv_custom_cbs_t known;
        qv_status_t (*later)(void *userdata);
    } newer = {forwarding_callbacks(), nullptr};
    newer.known.size = sizeof(newer);
    ASSERT_EQ(qv_custom_open(&stream, context, QV_TRANSPORT_SERIAL, &newer.known, &application), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    stream = nullptr;
    EXPECT_EQ(application.calls["close"], 1u);

    newer.later = on_flush;
    qv_iostream_t *out = nullptr;
    EXPECT_EQ(qv_custom_open(&out, context, QV_TRANSPORT_SERIAL, &newer.known, &application),
              QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unknown callbacks in the callback record (" +
                                                      std::to_string(sizeof(newer)) + " bytes)."));
}

} // namespace
