// The Suunto Vyper 2 and D9 devices over the simulated cables on the
// virtual clock: open and line-speed detection, the framed commands, the
// retries, and the download of the linked dive records from the profile
// ring.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/suunto_d9.h>
#include <libquivelmarine/suunto_vyper2.h>

#include "core/device-private.h"
#include "io/iostream-private.h"
#include "backends/suunto/suunto_common2.h"
#include "backends/suunto/suunto_d9.h"
#include "backends/suunto/suunto_vyper2.h"

// The simulator's header shares its name with the backend's private one,
// which comes first on the include path.
#include "sim/suunto/suunto_d9.h"
#include "sim/core/sim.h"
#include "sim/suunto/suunto_d9_dives.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using qvtest::Logged;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::SuuntoD9;
using Fault = qvsim::SuuntoD9::Fault;

// The profile ring of every model starts at 0x019A. 32 KiB models end it at 0x7FFE and 64 KiB
// models at 0xEBF0; the end is exclusive, since a pointer at 0x7FFE is a format error.
constexpr unsigned int RING_BEGIN = 0x019A;
constexpr unsigned int RING_END_32K = 0x7FFE;
constexpr unsigned int RING_END_64K = 0xEBF0;

// What the host must make of each memory organisation.
struct ModelCase {
    const char *name;
    // The model byte the simulator reports in its version answer; the D9 open also takes it as the
    // descriptor model.
    uint8_t model;
    // Decides which open function the fixture calls and which family the device must report.
    qv_family_t family;
    unsigned int fp_offset; // of the date in a dive (after the link bytes)
    // The number of bytes a dump reads. 64 KiB models also keep the serial number at 0x24 instead
    // of 0x23.
    unsigned int memsize;
    unsigned int rb_end;
};

// The D9 and Vyper 2 cases cover the two open paths; the other models differ only in memory layout
// and date offset.
const ModelCase d9_model = {"D9", 0x0E, QV_FAMILY_SUUNTO_D9, 0x11, 0x8000, RING_END_32K};
const ModelCase vyper2_model = {"Vyper2", 0x10, QV_FAMILY_SUUNTO_VYPER2, 0x11, 0x8000, RING_END_32K};

// The 64 KiB models move a dive's date to 0x13 or 0x17. The HelO2 stays at 32 KiB but has its date
// at 0x17.
const ModelCase all_models[] = {
    d9_model,
    {"D4", 0x12, QV_FAMILY_SUUNTO_D9, 0x11, 0x8000, RING_END_32K},
    {"D4i", 0x19, QV_FAMILY_SUUNTO_D9, 0x13, 0x10000, RING_END_64K},
    {"D9tx", 0x1B, QV_FAMILY_SUUNTO_D9, 0x13, 0x10000, RING_END_64K},
    {"DX", 0x1C, QV_FAMILY_SUUNTO_D9, 0x17, 0x10000, RING_END_64K},
    {"D4f", 0x20, QV_FAMILY_SUUNTO_D9, 0x13, 0x10000, RING_END_64K},
    vyper2_model,
    {"VyperAir", 0x13, QV_FAMILY_SUUNTO_VYPER2, 0x11, 0x8000, RING_END_32K},
    {"HelO2", 0x15, QV_FAMILY_SUUNTO_VYPER2, 0x17, 0x8000, RING_END_32K},
};

// A dive record of size bytes whose every byte depends on seed, so that
// each record (and its date, the fingerprint) differs from the others.
Bytes record_of(size_t size, uint8_t seed)
{
    // Byte i is seed*37 + i*11 + i/256, modulo 256; the i/256 term stops a long record from
    // repeating every 256 bytes. For example, seed 1 gives 37 at i 0 and 48 at i 1.
    Bytes record(size);
    for (size_t i = 0; i < size; ++i)
        record[i] = static_cast<uint8_t>(seed * 37 + i * 11 + (i >> 8));
    return record;
}

Bytes slice(const Bytes &bytes, size_t offset, size_t size)
{
    // Copies size bytes from offset; callers keep offset+size within the vector.
    return Bytes(bytes.begin() + static_cast<ptrdiff_t>(offset),
                 bytes.begin() + static_cast<ptrdiff_t>(offset + size));
}

std::vector<Bytes> newest_first(std::vector<Bytes> dives)
{
    // Records are placed oldest first, while downloads deliver newest first.
    std::reverse(dives.begin(), dives.end());
    return dives;
}

// Three records: small, one read packet and a bit, several packets.
const std::vector<Bytes> three_dives = {record_of(60, 1), record_of(150, 2), record_of(700, 3)};

void put16_le(std::vector<uint8_t> &memory, unsigned int address, unsigned int value)
{
    // Writes a little-endian 16-bit value into an image, to corrupt logbook header fields and
    // record link bytes.
    memory[address] = static_cast<uint8_t>(value & 0xFF);
    memory[address + 1] = static_cast<uint8_t>(value >> 8);
}

class Common2Test : public qvtest::LoggedContextTest {
protected:
    // The device is closed before the stream it was opened on.
    void TearDown() override
    {
        qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // A fresh fixture within a test (for a loop over cases).
    void restart()
    {
        // Runs the whole teardown and setup, so each loop case gets a fresh context and log, and
        // empties the collected events in between.
        TearDown();
        device = nullptr;
        stream = nullptr;
        progress.clear();
        devinfo.clear();
        vendor.clear();
        logged.clear();
        SetUp();
    }

    // Connects the simulator on a memory stream (strict: it checks power,
    // framing and the RTS direction) without opening the device.
    void connect(std::unique_ptr<Sim> simulator, bool strict = true)
    {
        // The simulator is kept in the fixture because the stream opened on *sim calls it until
        // TearDown closes the stream.
        sim = std::move(simulator);
        sim->set_strict(strict);
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    }

    qv_status_t open(const ModelCase &m, unsigned int descriptor_model)
    {
        // The Vyper 2 open takes no model. Only the D9 gets the descriptor model, which orders the
        // line speeds it tries.
        if (m.family == QV_FAMILY_SUUNTO_VYPER2)
            return suunto_vyper2_device_open(&device, context, stream);
        return suunto_d9_device_open(&device, context, stream, descriptor_model);
    }

    // The simulator with these dives, connected and the device opened.
    void start(const ModelCase &m, const std::vector<Bytes> &dives, unsigned int first = 0, bool strict = true)
    {
        model = m;
        // The simulator reports the case's model in its version answer.
        identity.model = m.model;
        connect(std::make_unique<Sim>(identity, dives, first), strict);
        ASSERT_EQ(open(m, m.model), QV_STATUS_SUCCESS);
        // The event and cancel callbacks are installed after the open, so only events from later
        // operations are collected.
        listen();
    }

    // The same with a memory image.
    void start_image(const ModelCase &m, Bytes memory, bool strict = true)
    {
        model = m;
        identity.model = m.model;
        connect(std::make_unique<Sim>(identity, std::move(memory)), strict);
        ASSERT_EQ(open(m, m.model), QV_STATUS_SUCCESS);
        listen();
    }

    void listen()
    {
        qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR, on_event, this);
        qv_device_set_cancel(device, on_cancel, this);
    }

    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        // Copies each event's payload into the fixture; vendor data is copied from its data
        // pointer and size.
        auto *self = static_cast<Common2Test *>(userdata);
        if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
        if (type == QV_EVENT_VENDOR) {
            const auto *v = static_cast<const qv_event_vendor_t *>(data);
            self->vendor.emplace_back(v->data, v->data + v->size);
        }
    }

    static int on_cancel(void *userdata)
    {
        auto *self = static_cast<Common2Test *>(userdata);
        // Returns 1 only when a test has set cancel and that function answers true.
        return self->cancel && self->cancel() ? 1 : 0;
    }

    std::vector<Logged> errors() const
    {
        // Keeps only error-level entries, in the order they were logged.
        std::vector<Logged> result;
        for (const Logged &entry : logged) {
            if (entry.level == QV_LOGLEVEL_ERROR)
                result.push_back(entry);
        }
        return result;
    }

    std::vector<std::string> error_messages() const
    {
        std::vector<std::string> result;
        for (const Logged &entry : errors())
            result.push_back(entry.message);
        return result;
    }

    // The commands the simulator received with this first byte.
    std::vector<Bytes> commands(uint8_t cmd) const
    {
        // Commands are picked by their first byte. In these tests 0x05 is a read, 0x06 a write,
        // 0x0F the version, 0x10 the clock and 0x20 the maximum-depth reset.
        std::vector<Bytes> result;
        for (const auto &command : sim->commands()) {
            if (command.bytes[0] == cmd)
                result.push_back(command.bytes);
        }
        return result;
    }

    // Takes the seven date bytes at the model's offset, for example bytes 0x11 to 0x17 of a D9
    // record.
    Bytes fingerprint_of(const Bytes &dive) const { return slice(dive, model.fp_offset, 7); }

    qvsim::Clock clock;
    std::unique_ptr<Sim> sim;
    // The values 0x020304 and 12345678 come back as the devinfo firmware and serial, and 0x02 0x03
    // 0x04 follow the model byte in the version answer.
    Sim::Identity identity{0x0E, 0x020304, 12345678, 0};
    ModelCase model = d9_model;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    std::vector<Bytes> vendor;
    // Set by a test to cancel a download; while it is empty nothing is cancelled.
    std::function<bool()> cancel;
};

// ---------------------------------------------------------------------------
// Open

TEST_F(Common2Test, OpenConfiguresTheLineAndReadsTheVersion)
{
    // Each family runs in a fresh fixture.
    for (const ModelCase &m : {d9_model, vyper2_model}) {
        SCOPED_TRACE(m.name);
        restart();
        start(m, three_dives);

        EXPECT_EQ(qv_device_get_type(device), m.family);
        qvsim::Link *link = qvsim_memstream_link(stream);
        ASSERT_NE(link, nullptr);
        const qvsim::LineSettings settings = link->settings();
        // Both opens leave the line at 9600 baud, 8N1, without flow control, with DTR raised and a
        // three-second timeout.
        EXPECT_EQ(settings.baudrate, 9600u);
        EXPECT_EQ(settings.databits, 8u);
        EXPECT_EQ(settings.parity, QV_PARITY_NONE);
        EXPECT_EQ(settings.stopbits, QV_STOPBITS_ONE);
        EXPECT_EQ(settings.flowcontrol, QV_FLOWCONTROL_NONE);
        EXPECT_TRUE(link->lines().dtr);
        EXPECT_EQ(qvsim_memstream_timeout(stream), 3000);

        // The version request is the only command of the open.
        ASSERT_EQ(sim->commands().size(), 1u);
        // The version request is command 0x0F, a zero big-endian length, and the XOR of all its
        // bytes, 0x0F.
        EXPECT_EQ(sim->commands()[0].bytes, (Bytes{0x0F, 0x00, 0x00, 0x0F}));
        EXPECT_TRUE(errors().empty());

        // The version read at open is what the device reports.
        unsigned char version[4] = {};
        // Each family answers only its own version call, so the call is chosen by family.
        const qv_status_t status = m.family == QV_FAMILY_SUUNTO_D9 ? suunto_d9_device_version(device, version, 4)
                                                                  : suunto_vyper2_device_version(device, version, 4);
        ASSERT_EQ(status, QV_STATUS_SUCCESS);
        // The version is the model byte followed by the three firmware bytes.
        EXPECT_EQ(Bytes(version, version + 4), (Bytes{m.model, 0x02, 0x03, 0x04}));
    }
}

TEST_F(Common2Test, OpenWithoutOutPointerIsInvalid)
{
    // A null out-pointer is refused even with a null stream.
    EXPECT_EQ(suunto_d9_device_open(nullptr, context, nullptr, 0x0E), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(suunto_vyper2_device_open(nullptr, context, nullptr), QV_STATUS_INVALIDARGS);
}

TEST_F(Common2Test, OpenThroughTheFamilyDispatch)
{
    for (const ModelCase &m : {d9_model, vyper2_model}) {
        SCOPED_TRACE(m.name);
        restart();
        identity.model = m.model;
        connect(std::make_unique<Sim>(identity, three_dives));
        // The generic open by family and model must reach the same backends as the direct calls.
        ASSERT_EQ(qv_device_open_family(&device, context, m.family, m.model, stream), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_device_get_type(device), m.family);
    }
}

TEST_F(Common2Test, SilentDeviceFailsTheOpenAfterThreeAttempts)
{
    // The version is asked three times (by the D9 at each rate it tries;
    // at the other rate the device hears only noise); the last status
    // comes back.
    struct Case {
        ModelCase m;
        const char *last_message;
        size_t requests;
    };
    for (const Case &c : {Case{d9_model, "Failed to identify the protocol variant.", 3},
                          Case{vyper2_model, "Failed to read the version info.", 3}}) {
        SCOPED_TRACE(c.m.name);
        restart();
        identity.model = c.m.model;
        connect(std::make_unique<Sim>(identity, three_dives));
        // Six planned silences cover every version request either open can make.
        for (unsigned int i = 0; i < 6; ++i)
            sim->inject({Fault::silence, 0x0F, i});

        EXPECT_EQ(open(c.m, c.m.model), QV_STATUS_TIMEOUT);
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(commands(0x0F).size(), c.requests);
        ASSERT_FALSE(errors().empty());
        // The last error names the step that failed: the D9's variant detection or the Vyper 2's
        // version read.
        EXPECT_EQ(errors().back().message, c.last_message);
    }
}

// A stream that records configure calls and writes, failing configure at
// a chosen call; reads are absent (they deliver nothing).
struct CountingStream : qv_iostream_t {
    int fail_configure_at = -1; // 0-based call number, -1: never
    int fail_step = -1;         // 1 set_timeout, 2 set_dtr, 3 purge
    // The baud rate of each configure call, in order; its size is the number of calls so far.
    std::vector<unsigned int> rates;
    // The number of write calls; each one claims every byte as written.
    size_t writes = 0;
};

CountingStream *counting(qv_iostream_t *s)
{
    return static_cast<CountingStream *>(s);
}

qv_status_t counting_configure(qv_iostream_t *s, unsigned int baudrate, unsigned int, qv_parity_t, qv_stopbits_t,
                               qv_flowcontrol_t)
{
    CountingStream *c = counting(s);
    // The call index is taken before the rate is recorded, so fail_configure_at 0 fails the very
    // first configure.
    const int call = static_cast<int>(c->rates.size());
    c->rates.push_back(baudrate);
    return call == c->fail_configure_at ? QV_STATUS_IO : QV_STATUS_SUCCESS;
}

qv_status_t counting_timeout(qv_iostream_t *s, int)
{
    // fail_step picks the failing step, and each step fails with its own status, so a test can
    // tell which status the open returned.
    return counting(s)->fail_step == 1 ? QV_STATUS_NOACCESS : QV_STATUS_SUCCESS;
}

qv_status_t counting_dtr(qv_iostream_t *s, unsigned int)
{
    return counting(s)->fail_step == 2 ? QV_STATUS_UNSUPPORTED : QV_STATUS_SUCCESS;
}

qv_status_t counting_purge(qv_iostream_t *s, qv_direction_t)
{
    return counting(s)->fail_step == 3 ? QV_STATUS_IO : QV_STATUS_SUCCESS;
}

qv_status_t counting_write(qv_iostream_t *s, const void *, size_t size, size_t *actual)
{
    counting(s)->writes++;
    *actual = size;
    return QV_STATUS_SUCCESS;
}

// Only the calls an open makes are given. The size field lets qv_iostream_allocate make a
// CountingStream.
const qv_iostream_vtable_t counting_vtable = {
    sizeof(CountingStream),
    counting_timeout,   // set_timeout
    nullptr,            // set_break
    counting_dtr,       // set_dtr
    nullptr,            // set_rts
    nullptr,            // get_lines
    nullptr,            // get_available
    counting_configure, // configure
    nullptr,            // poll
    nullptr,            // read
    counting_write,     // write
    nullptr,            // ioctl
    nullptr,            // flush
    counting_purge,     // purge
    nullptr,            // sleep
    nullptr,            // close
};

TEST_F(Common2Test, OpenFailuresReturnTheStreamStatus)
{
    const qv_iostream_vtable_t &vtable = counting_vtable;

    struct Case {
        qv_family_t family;
        int configure_at;
        int step;
        qv_status_t status;
        std::vector<std::string> messages;
    };
    // A step of -1 with configure_at 0 fails the first configure; configure_at -1 with a step
    // fails that step instead.
    const Case cases[] = {
        {QV_FAMILY_SUUNTO_D9, 0, -1, QV_STATUS_IO, {"Failed to set the terminal attributes."}},
        {QV_FAMILY_SUUNTO_D9, -1, 1, QV_STATUS_NOACCESS, {"Failed to set the timeout."}},
        {QV_FAMILY_SUUNTO_D9, -1, 2, QV_STATUS_UNSUPPORTED, {"Failed to set the DTR line."}},
        // The D9 ignores a failed purge; the Vyper 2 does not.
        {QV_FAMILY_SUUNTO_VYPER2, 0, -1, QV_STATUS_IO, {"Failed to set the terminal attributes."}},
        {QV_FAMILY_SUUNTO_VYPER2, -1, 1, QV_STATUS_NOACCESS, {"Failed to set the timeout."}},
        {QV_FAMILY_SUUNTO_VYPER2, -1, 2, QV_STATUS_UNSUPPORTED, {"Failed to set the DTR line."}},
        {QV_FAMILY_SUUNTO_VYPER2, -1, 3, QV_STATUS_IO, {"Failed to reset IO state."}},
        // The detection's own reconfiguration fails: it ends at once.
        {QV_FAMILY_SUUNTO_D9,
         1,
         -1,
         QV_STATUS_IO,
         {"Failed to set the terminal attributes.", "Failed to identify the protocol variant."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.messages.front());
        logged.clear();
        // Each case gets a fresh stream, so its configure calls are counted from zero.
        auto *s = qv_iostream_allocate<CountingStream>(context, &vtable, QV_TRANSPORT_SERIAL);
        ASSERT_NE(s, nullptr);
        s->fail_configure_at = c.configure_at;
        s->fail_step = c.step;

        qv_device_t *out = nullptr;
        const qv_status_t status = c.family == QV_FAMILY_SUUNTO_D9 ? suunto_d9_device_open(&out, context, s, 0x0E)
                                                                   : suunto_vyper2_device_open(&out, context, s);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, nullptr);
        // The whole error log must match, so no other error may be logged.
        EXPECT_EQ(error_messages(), c.messages);
        EXPECT_EQ(s->writes, 0u); // nothing was sent
        // The open failed, so the test still holds the stream and closes it here.
        qv_iostream_close(s);
    }
}

TEST_F(Common2Test, FailedReconfigurationAtTheSecondRateEndsTheDetection)
{
    const qv_iostream_vtable_t &vtable = counting_vtable;
    auto *s = qv_iostream_allocate<CountingStream>(context, &vtable, QV_TRANSPORT_SERIAL);
    ASSERT_NE(s, nullptr);
    s->fail_configure_at = 2; // open, first rate, second rate

    qv_device_t *out = nullptr;
    EXPECT_EQ(suunto_d9_device_open(&out, context, s, 0x0E), QV_STATUS_IO);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(s->rates, (std::vector<unsigned int>{9600, 9600, 115200}));
    // Three version requests at the first rate (no answer: a stream without
    // reads delivers nothing), none after the failed reconfiguration.
    EXPECT_EQ(s->writes, 3u);
    ASSERT_GE(errors().size(), 2u);
    EXPECT_EQ(errors()[errors().size() - 2].message, "Failed to set the terminal attributes.");
    EXPECT_EQ(errors().back().message, "Failed to identify the protocol variant.");
    qv_iostream_close(s);
}

TEST_F(Common2Test, D9FindsTheLineSpeedTheDeviceTalksAt)
{
    struct Case {
        const char *name;
        unsigned int descriptor_model; // decides the order of the rates
        unsigned int device_rate;
        std::vector<unsigned int> rates_tried;
    };
    const Case cases[] = {
        {"slow device, slow first", 0x0E, 9600, {9600}},
        {"fast device, slow first", 0x0E, 115200, {9600, 115200}},
        {"fast device, fast first", 0x19, 115200, {115200}},
        {"slow device, fast first", 0x20, 9600, {115200, 9600}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        identity.model = 0x0E;
        // The device answers only at this rate. identity.model stays 0x0E, so only the descriptor
        // model decides the order of the tries.
        identity.baudrate = c.device_rate;
        connect(std::make_unique<Sim>(identity, three_dives));
        ASSERT_EQ(open(d9_model, c.descriptor_model), QV_STATUS_SUCCESS);

        // The rate that answered stays for everything that follows.
        EXPECT_EQ(qvsim_memstream_link(stream)->settings().baudrate, c.device_rate);
        const size_t failed = c.rates_tried.size() - 1;
        // Each wrong rate logs three timeouts, and the rate that answers logs none.
        EXPECT_EQ(errors().size(), failed * 3); // three timeouts at each wrong rate
        // listen() comes after the open, so the download's events go to the fixture.
        listen();
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives, newest_first(three_dives));
    }
}

// ---------------------------------------------------------------------------
// Download

TEST_F(Common2Test, DownloadDeliversEveryDiveNewestFirst)
{
    for (const ModelCase &m : all_models) {
        SCOPED_TRACE(m.name);
        restart();
        start(m, three_dives);

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives, newest_first(three_dives));
        ASSERT_EQ(download.fingerprints.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(download.fingerprints[i], fingerprint_of(download.dives[i]));

        // The serial number, the logbook header, then the ring backwards
        // from where the next dive goes.
        const std::vector<Bytes> reads = commands(0x05);
        ASSERT_GE(reads.size(), 3u);
        // 64 KiB models keep the serial number at 0x24, and 32 KiB models at 0x23.
        const uint8_t serial = m.memsize == 0x10000 ? 0x24 : 0x23;
        // A read frame is 0x05, length 0x0003, the big-endian address, the size 8, and then the
        // XOR of all these bytes.
        EXPECT_EQ(reads[0], (Bytes{0x05, 0x00, 0x03, 0x00, serial, 8, static_cast<uint8_t>(0x05 ^ 0x03 ^ serial ^ 8)}));
        EXPECT_EQ(reads[1], (Bytes{0x05, 0x00, 0x03, 0x01, 0x90, 8, 0x05 ^ 0x03 ^ 0x01 ^ 0x90 ^ 8}));

        ASSERT_EQ(devinfo.size(), 1u);
        EXPECT_EQ(devinfo[0].model, m.model);
        EXPECT_EQ(devinfo[0].firmware, 0x020304u);
        EXPECT_EQ(devinfo[0].serial, 12345678u);
        ASSERT_EQ(vendor.size(), 1u);
        EXPECT_EQ(vendor[0], (Bytes{m.model, 0x02, 0x03, 0x04}));

        // Progress: the whole ring and 16 bytes, then only the bytes in use.
        size_t total = 0;
        // Each record takes its size plus 4 link bytes: 64 + 154 + 704 = 922, to which the 16
        // header bytes are added.
        for (const Bytes &dive : three_dives)
            total += dive.size() + 4;
        ASSERT_GE(progress.size(), 4u);
        EXPECT_EQ(progress[0].current, 0u);
        // The first estimate is the whole ring plus 16. For the D9 that is 0x7FFE - 0x019A =
        // 32356, giving 32372.
        EXPECT_EQ(progress[0].maximum, m.rb_end - RING_BEGIN + 16);
        EXPECT_EQ(progress[1].current, 8u);
        EXPECT_EQ(progress[2].current, 16u);
        // Once the logbook header is read, the maximum shrinks to the bytes in use, 922 + 16 =
        // 938.
        EXPECT_EQ(progress[2].maximum, total + 16);
        EXPECT_EQ(progress.back().current, total + 16);
        // No progress step may go back or pass its own maximum.
        for (size_t i = 1; i < progress.size(); ++i) {
            EXPECT_GE(progress[i].current, progress[i - 1].current);
            EXPECT_LE(progress[i].current, progress[i].maximum);
        }
        EXPECT_TRUE(errors().empty());
    }
}

TEST_F(Common2Test, CommandsKeepTheCableDiscipline)
{
    // Strict simulators lose every answer sent while the host transmits;
    // the downloads above succeed only with the right RTS switching. Here:
    // the Vyper 2 waits 600 ms before each command, the D9 sends with RTS
    // low.
    start(vyper2_model, three_dives);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    const auto &v2 = sim->commands();
    ASSERT_GE(v2.size(), 3u);
    // The times come from the virtual clock, and consecutive commands must lie at least 600 ms
    // apart.
    for (size_t i = 1; i < v2.size(); ++i)
        EXPECT_GE(v2[i].time_ms - v2[i - 1].time_ms, 600u);
    // The Vyper 2 sends every command with RTS raised.
    for (const auto &command : v2)
        EXPECT_TRUE(command.lines.rts);

    restart();
    start(d9_model, three_dives);
    // The download collector is reused here; only the status and the RTS line of each command are
    // checked.
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    for (const auto &command : sim->commands())
        EXPECT_FALSE(command.lines.rts);
}

TEST_F(Common2Test, DivesThatWrapAroundTheRingEnd)
{
    // Each case puts a different part of a record across the ring's end:
    // inside the data, inside the link bytes, exactly at a record's start.
    for (const ModelCase &m : {d9_model, all_models[2] /* D4i */}) {
        // first is rb_end - before_end; for the D9, a before_end of 30 puts the first record at
        // 0x7FE0, and 64 makes the second record start at RING_BEGIN.
        for (unsigned int before_end : {30u, 2u, 64u}) {
            SCOPED_TRACE(std::string(m.name) + " " + std::to_string(before_end));
            restart();
            // The first record is 64 bytes with its links: it ends at the
            // ring's end for before_end 64.
            start(m, three_dives, m.rb_end - before_end);

            Download download;
            ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
            EXPECT_EQ(download.dives, newest_first(three_dives));
            // A wrapped record must come back without any error being logged.
            EXPECT_TRUE(errors().empty());
        }
    }
}

TEST_F(Common2Test, FullRingWithEqualPointers)
{
    // Four records that fill the ring exactly: the next dive would go where
    // the oldest begins, and the count tells a full ring from an empty one.
    const unsigned int rb_size = RING_END_32K - RING_BEGIN;
    std::vector<Bytes> dives;
    // Splits rb_size, 32356, into four records of 8085 bytes, which are 8089 bytes each with their
    // links.
    for (uint8_t i = 0; i < 4; ++i)
        dives.push_back(record_of(rb_size / 4 - 4, i));
    // The split is exact only because 32356 = 4 * 8089.
    ASSERT_EQ(rb_size % 4, 0u);
    Sim::Placement placement;
    identity.model = d9_model.model;
    // Placed from 0x4000, the records wrap around the ring and end where they began.
    Bytes memory = Sim::build_image(identity, dives, 0x4000, &placement);
    ASSERT_EQ(placement.begin, placement.end);
    ASSERT_EQ(placement.count, 4u);
    start_image(d9_model, memory);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives, newest_first(dives));
    // A full ring reads all 32356 ring bytes plus the 16 header bytes.
    EXPECT_EQ(progress.back().current, rb_size + 16);
    EXPECT_EQ(progress.back().maximum, rb_size + 16);
}

TEST_F(Common2Test, EmptyLogbookEndsWithoutCallback)
{
    start(d9_model, {});

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_EQ(commands(0x05).size(), 2u); // serial and logbook header only
    // With no dives, the maximum shrinks to just the 16 header bytes.
    EXPECT_EQ(progress.back().current, 16u);
    EXPECT_EQ(progress.back().maximum, 16u);
}

TEST_F(Common2Test, OldestPointerOutsideTheRingTakesTheWholeRing)
{
    // A full ring whose logbook header lost its oldest-record pointer.
    const unsigned int rb_size = RING_END_32K - RING_BEGIN;
    std::vector<Bytes> dives;
    // Two records that together fill the ring, placed from 0x2000.
    for (uint8_t i = 0; i < 2; ++i)
        dives.push_back(record_of(rb_size / 2 - 4, i));
    identity.model = d9_model.model;
    Sim::Placement placement;
    Bytes memory = Sim::build_image(identity, dives, 0x2000, &placement);
    // Offset 0x196 holds the oldest-record pointer, and 0x0010 lies below RING_BEGIN.
    put16_le(memory, 0x196, 0x0010);
    start_image(d9_model, memory);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives, newest_first(dives));
    char message[80];
    // The message lists the oldest pointer, the newest record, where the next dive goes and the
    // dive count. The ring is full, so the next dive goes back at 0x2000.
    std::snprintf(message, sizeof(message), "Invalid ringbuffer pointer detected (0x0010 0x%04x 0x2000 2).",
                  placement.last);
    // The bad pointer is logged as the only error, and both dives still come back.
    EXPECT_EQ(error_messages(), (std::vector<std::string>{message}));
}

TEST_F(Common2Test, LogbookHeaderPointersOutsideTheRingAreAFormatError)
{
    // The newest record and where the next dive goes must lie in the ring.
    for (unsigned int field : {0u, 4u}) {
        // 0x0199 is one byte below the ring, 0x7FFE is its exclusive end, and 0xFFFF is far
        // outside.
        for (unsigned int value : {0x0199u, 0x7FFEu, 0xFFFFu}) {
            SCOPED_TRACE(std::to_string(field) + " " + std::to_string(value));
            restart();
            identity.model = d9_model.model;
            Bytes memory = Sim::build_image(identity, three_dives);
            // Field 0, at 0x190, is the newest-record pointer; field 4, at 0x194, is where the
            // next dive goes.
            put16_le(memory, 0x190 + field, value);
            start_image(d9_model, memory);

            Download download;
            EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
            EXPECT_TRUE(download.dives.empty());
            ASSERT_EQ(errors().size(), 1u);
            EXPECT_EQ(errors()[0].message.rfind("Invalid ringbuffer pointer detected (", 0), 0u);
            EXPECT_EQ(commands(0x05).size(), 2u); // no dive data read
        }
    }
}

TEST_F(Common2Test, IncompleteNewestDiveIsSkippedAndTheOthersStillCome)
{
    // A dive still in progress points at itself.
    identity.model = d9_model.model;
    Sim::Placement placement;
    Bytes memory = Sim::build_image(identity, three_dives, 0, &placement);
    // The newest record's next pointer, two bytes past its start, is set to the record's own
    // address.
    put16_le(memory, placement.last + 2, placement.last);
    start_image(d9_model, memory);

    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    // The two older dives still come, newest first, and the status reports the skipped one.
    EXPECT_EQ(download.dives, (std::vector<Bytes>{three_dives[1], three_dives[0]}));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].message.rfind("Skipping incomplete dive (", 0), 0u);

    // The next download stops at the newest complete dive, already known:
    // it ends successfully, the skipped dive still reported in the log.
    const Bytes fp = fingerprint_of(three_dives[1]);
    // The fingerprint of the newest complete dive.
    ASSERT_EQ(qv_device_set_fingerprint(device, fp.data(), 7), QV_STATUS_SUCCESS);
    logged.clear();
    Download again;
    EXPECT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    // The download stops at once at the known dive, yet the skipped dive is logged again.
    EXPECT_TRUE(again.dives.empty());
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].message.rfind("Skipping incomplete dive (", 0), 0u);
}

TEST_F(Common2Test, RecordTooShortForItsDateIsSkippedNotReadPast)
{
    // A record that ends one byte before the end of its 7 date bytes cannot
    // give a fingerprint: it counts as incomplete. One that holds exactly
    // the date is a dive.
    for (const ModelCase &m : {d9_model, all_models[4] /* DX */}) {
        SCOPED_TRACE(m.name);
        restart();
        // For the D9, with its date at 0x11, these records are 23 and 24 bytes long.
        const Bytes too_short = record_of(m.fp_offset + 6, 9);
        const Bytes just_enough = record_of(m.fp_offset + 7, 8);
        // too_short is placed as the newest record and just_enough in the middle.
        const std::vector<Bytes> dives = {three_dives[0], just_enough, too_short};
        start(m, dives);

        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
        EXPECT_EQ(download.dives, (std::vector<Bytes>{just_enough, three_dives[0]}));
        ASSERT_EQ(download.fingerprints.size(), 2u);
        // The fingerprint of just_enough is its last seven bytes.
        EXPECT_EQ(download.fingerprints[0], slice(just_enough, m.fp_offset, 7));
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_EQ(errors()[0].message.rfind("Skipping incomplete dive (", 0), 0u);
    }
}

TEST_F(Common2Test, BrokenRecordLinksAreAFormatError)
{
    struct Case {
        const char *name;
        // Each patch gets the placement, so it can find the newest record and the position for the
        // next dive.
        std::function<void(Bytes &, const Sim::Placement &)> patch;
        const char *message_start;
        size_t delivered;
    };
    const unsigned int middle = RING_BEGIN + 64; // the second record (after 60 + 4 bytes)
    // The last case moves the newest pointer at 0x190 to two bytes before the next dive's
    // position. That makes the newest record 2 bytes long, fewer than its 4 link bytes.
    const Case cases[] = {
        {"next pointer neither previous nor own",
         [&](Bytes &m, const Sim::Placement &p) { put16_le(m, p.last + 2, middle); },
         "Profiles are not continuous (", 0},
        {"previous pointer outside the ring",
         [&](Bytes &m, const Sim::Placement &p) { put16_le(m, p.last, 0x0100); },
         "Invalid ringbuffer pointer detected (0x0100 ", 0},
        {"next pointer outside the ring",
         [&](Bytes &m, const Sim::Placement &) { put16_le(m, middle + 2, 0x8000); },
         "Invalid ringbuffer pointer detected (", 1},
        {"record larger than what is left",
         [&](Bytes &m, const Sim::Placement &p) { put16_le(m, p.last, p.last + 10); },
         "Unexpected profile size (", 1},
        {"record shorter than its links",
         [&](Bytes &m, const Sim::Placement &p) { put16_le(m, 0x190, p.end - 2); },
         "Unexpected profile size (2 ", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        identity.model = d9_model.model;
        Sim::Placement placement;
        Bytes memory = Sim::build_image(identity, three_dives, 0, &placement);
        // The records must start at RING_BEGIN for middle to be the second record.
        ASSERT_EQ(placement.begin, RING_BEGIN);
        c.patch(memory, placement);
        start_image(d9_model, memory);

        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
        EXPECT_EQ(download.dives.size(), c.delivered);
        ASSERT_EQ(errors().size(), 1u);
        // On a mismatch the whole logged message is printed.
        EXPECT_EQ(errors()[0].message.rfind(c.message_start, 0), 0u) << errors()[0].message;
    }
}

TEST_F(Common2Test, FingerprintStopsTheDownload)
{
    // known is the number of newer dives that must come before the fingerprinted one.
    for (size_t known : {0u, 1u, 2u}) {
        SCOPED_TRACE(known);
        restart();
        start(d9_model, three_dives);

        // The fingerprint of the dive at index known, counting newest first, ends the download
        // there.
        const Bytes fp = fingerprint_of(newest_first(three_dives)[known]);
        ASSERT_EQ(qv_device_set_fingerprint(device, fp.data(), 7), QV_STATUS_SUCCESS);

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        const std::vector<Bytes> all = newest_first(three_dives);
        // Exactly the known newest dives come back, in order.
        EXPECT_EQ(download.dives, std::vector<Bytes>(all.begin(), all.begin() + static_cast<ptrdiff_t>(known)));
    }

    // Cleared again: everything comes.
    const Bytes fp = fingerprint_of(three_dives[2]);
    // The fingerprint is set and then cleared, so the next download must ignore it.
    ASSERT_EQ(qv_device_set_fingerprint(device, fp.data(), 7), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 3u);
}

TEST_F(Common2Test, FingerprintSizes)
{
    start(d9_model, three_dives);
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Seven bytes or none are accepted; 5 and 8 are refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, bytes, 7), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_set_fingerprint(device, bytes, 5), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, bytes, 8), QV_STATUS_INVALIDARGS);
}

TEST_F(Common2Test, CallbackReturningZeroEndsTheDownload)
{
    start(vyper2_model, three_dives);

    Download download;
    // The collecting callback returns zero after the first dive, and the download ends with
    // success.
    download.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives, (std::vector<Bytes>{three_dives[2]}));
    // The newest record is 704 bytes: six packets of 120 bytes from the top.
    EXPECT_EQ(commands(0x05).size(), 2u + 6u);
}

TEST_F(Common2Test, CancelStopsBetweenExchanges)
{
    start(d9_model, three_dives);
    // Commands sent during the open are left out by counting from before.
    const size_t before = sim->commands().size();
    cancel = [this, before] { return sim->commands().size() >= before + 3; };

    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_EQ(sim->commands().size(), before + 3); // no retry after the cancellation
}

// ---------------------------------------------------------------------------
// Retries

struct RetryCase {
    const char *name;
    Fault fault;
    // The status after three spoiled answers to the same command.
    qv_status_t status;
    // The error logged for each spoiled answer.
    const char *message;
    // Set when the fault applies only to the D9, as for the echo.
    bool d9_only;
};

// GoogleTest prints a parameter through PrintTo; this prints the case name.
void PrintTo(const RetryCase &c, std::ostream *os)
{
    *os << c.name;
}

class Common2RetryTest : public Common2Test, public ::testing::WithParamInterface<RetryCase> {
protected:
    // The models the case applies to.
    std::vector<ModelCase> models() const
    {
        // A D9-only case runs with the D9 model alone.
        if (GetParam().d9_only)
            return {d9_model};
        return {d9_model, vyper2_model};
    }
};

// A spoiled answer is asked for again; the line is drained first, so what
// the device still sends after a failed exchange (the rest of an overlong
// answer, an answer behind a garbled echo) is not taken for the next one.
// The simulators here are not strict: their answers arrive whatever the
// host's RTS.
TEST_P(Common2RetryTest, OneSpoiledAnswerIsRetried)
{
    const RetryCase &c = GetParam();
    for (const ModelCase &m : models()) {
        SCOPED_TRACE(m.name);
        restart();
        start(m, three_dives, 0, false);
        // The plan's index 0 spoils the first 0x05 command after the plan is set.
        sim->inject({c.fault, 0x05, 0}); // the serial-number read

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives, newest_first(three_dives));
        EXPECT_EQ(error_messages(), (std::vector<std::string>{c.message}));
        const std::vector<Bytes> reads = commands(0x05);
        ASSERT_GE(reads.size(), 2u);
        // The retry repeats the same request byte for byte.
        EXPECT_EQ(reads[0], reads[1]);
        ASSERT_EQ(devinfo.size(), 1u);
        EXPECT_EQ(devinfo[0].serial, 12345678u);
    }
}

TEST_P(Common2RetryTest, ThreeSpoiledAnswersFail)
{
    const RetryCase &c = GetParam();
    for (const ModelCase &m : models()) {
        SCOPED_TRACE(m.name);
        restart();
        start(m, three_dives, 0, false);
        for (unsigned int i = 0; i < 3; ++i)
            sim->inject({c.fault, 0x05, i});

        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), c.status);
        EXPECT_TRUE(download.dives.empty());
        // Three attempts are made, then the download gives up.
        EXPECT_EQ(commands(0x05).size(), 3u);
        // The three fault messages are followed by the failure of the memory-header step.
        EXPECT_EQ(error_messages(), (std::vector<std::string>{c.message, c.message, c.message,
                                                              "Failed to read the memory header."}));
    }
}

TEST_P(Common2RetryTest, TwoSpoiledAnswersThenAGoodOne)
{
    const RetryCase &c = GetParam();
    for (const ModelCase &m : models()) {
        SCOPED_TRACE(m.name);
        restart();
        start(m, three_dives, 0, false);
        // The first packet of the newest dive's data.
        sim->inject({c.fault, 0x05, 2});
        // Indices 2 and 3 spoil the first attempt at this packet and its retry, so the second
        // retry succeeds.
        sim->inject({c.fault, 0x05, 3});

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives, newest_first(three_dives));
        EXPECT_EQ(error_messages(), (std::vector<std::string>{c.message, c.message}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Common2RetryTest,
    ::testing::Values(
        RetryCase{"checksum", Fault::bad_checksum, QV_STATUS_PROTOCOL, "Unexpected answer checksum.", false},
        RetryCase{"silence", Fault::silence, QV_STATUS_TIMEOUT, "Failed to receive the answer.", false},
        RetryCase{"short", Fault::short_answer, QV_STATUS_TIMEOUT, "Failed to receive the answer.", false},
        RetryCase{"overlong", Fault::overlong_answer, QV_STATUS_PROTOCOL, "Unexpected answer size.", false},
        RetryCase{"header", Fault::wrong_header, QV_STATUS_PROTOCOL, "Unexpected answer header.", false},
        RetryCase{"parameters", Fault::wrong_parameters, QV_STATUS_PROTOCOL, "Unexpected answer parameters.",
                  false},
        RetryCase{"echo", Fault::bad_echo, QV_STATUS_PROTOCOL, "Unexpected echo.", true}),
    [](const ::testing::TestParamInfo<RetryCase> &param) { return std::string(param.param.name); });

TEST_F(Common2Test, TransferWithoutPacketOperationIsUnsupported)
{
    // Base operations with every function null and no packet operation.
    const suunto_common2_ops_t ops = {
        {sizeof(suunto_common2_device_t), QV_FAMILY_SUUNTO_D9, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr},
        nullptr,
    };
    // The device is allocated directly, without a stream.
    auto *bare = qv_device_allocate<suunto_common2_device_t>(context, &ops.base);
    ASSERT_NE(bare, nullptr);
    unsigned char version[4] = {};
    // Without a packet operation, both the version and the reset return UNSUPPORTED.
    EXPECT_EQ(suunto_common2_device_version(bare, version, 4), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(suunto_common2_device_reset_maxdepth(bare), QV_STATUS_UNSUPPORTED);
    qv_device_deallocate(bare);
}

// ---------------------------------------------------------------------------
// Memory, clock and the extra operations

TEST_F(Common2Test, ReadAndWriteSplitIntoPacketsOf120Bytes)
{
    for (const ModelCase &m : {d9_model, vyper2_model}) {
        SCOPED_TRACE(m.name);
        restart();
        start(m, three_dives);

        // 121 bytes is one packet of 120 followed by one of 1.
        Bytes data(121);
        ASSERT_EQ(qv_device_read(device, 0x0190, data.data(), data.size()), QV_STATUS_SUCCESS);
        EXPECT_EQ(data, slice(sim->memory(), 0x0190, 121));
        const std::vector<Bytes> reads = commands(0x05);
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0], (Bytes{0x05, 0x00, 0x03, 0x01, 0x90, 120, 0x05 ^ 0x03 ^ 0x01 ^ 0x90 ^ 120}));
        // The second read starts at 0x0190 + 120 = 0x0208.
        EXPECT_EQ(reads[1], (Bytes{0x05, 0x00, 0x03, 0x02, 0x08, 1, 0x05 ^ 0x03 ^ 0x02 ^ 0x08 ^ 1}));

        const Bytes written = record_of(121, 5);
        ASSERT_EQ(qv_device_write(device, 0x1000, written.data(), written.size()), QV_STATUS_SUCCESS);
        EXPECT_EQ(slice(sim->memory(), 0x1000, 121), written);
        ASSERT_EQ(sim->writes().size(), 2u);
        EXPECT_EQ(sim->writes()[0].address, 0x1000u);
        EXPECT_EQ(sim->writes()[0].data.size(), 120u);
        // The second write starts at 0x1000 + 120 = 0x1078.
        EXPECT_EQ(sim->writes()[1].address, 0x1078u);
        EXPECT_EQ(sim->writes()[1].data.size(), 1u);
        const std::vector<Bytes> writes = commands(0x06);
        ASSERT_EQ(writes.size(), 2u);
        // The write frame is 0x06, a length of 4 (two address bytes, the size and one data byte),
        // the address 0x1078 and the size 1.
        EXPECT_EQ(slice(writes[1], 0, 6), (Bytes{0x06, 0x00, 0x04, 0x10, 0x78, 1}));

        // Ranges beyond the 16-bit addresses are refused before anything
        // is sent; an empty range sends nothing either.
        const size_t sent = sim->commands().size();
        // 0xFFFF + 2 passes 0x10000, and 0x10000 itself is not a 16-bit address.
        EXPECT_EQ(qv_device_read(device, 0xFFFF, data.data(), 2), QV_STATUS_INVALIDARGS);
        EXPECT_EQ(qv_device_write(device, 0x10000, written.data(), 1), QV_STATUS_INVALIDARGS);
        EXPECT_EQ(qv_device_read(device, 0x100, data.data(), 0), QV_STATUS_SUCCESS);
        EXPECT_EQ(sim->commands().size(), sent);
        // 0xFFFF with one byte ends exactly at 0x10000, so it is allowed.
        EXPECT_EQ(qv_device_read(device, 0xFFFF, data.data(), 1), QV_STATUS_SUCCESS);
    }
}

TEST_F(Common2Test, DumpReadsTheWholeMemoryOfTheLayout)
{
    for (const ModelCase &m : {d9_model, all_models[2] /* D4i */, vyper2_model}) {
        SCOPED_TRACE(m.name);
        restart();
        start(m, three_dives);

        qv_buffer_t *buffer = qv_buffer_new(0);
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
        EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)),
                  sim->memory());
        qv_buffer_free(buffer);

        // The simulator's memory size matches the model's layout.
        EXPECT_EQ(sim->memory().size(), m.memsize);
        // The count is 120-byte packets, rounded up: 0x8000 needs 274 reads and 0x10000 needs 547.
        EXPECT_EQ(commands(0x05).size(), (m.memsize + 119) / 120);
        ASSERT_EQ(vendor.size(), 1u);
        EXPECT_EQ(vendor[0], (Bytes{m.model, 0x02, 0x03, 0x04}));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().current, m.memsize);
        EXPECT_EQ(progress.back().maximum, m.memsize);
    }
}

TEST_F(Common2Test, TimesyncSendsTheDateAndChecksTheAnswer)
{
    for (const ModelCase &m : {d9_model, vyper2_model}) {
        SCOPED_TRACE(m.name);
        restart();
        start(m, three_dives);

        const qv_datetime_t datetime = {2024, 3, 5, 14, 7, 59, QV_TIMEZONE_NONE};
        ASSERT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_SUCCESS);
        ASSERT_EQ(sim->clock_sets().size(), 1u);
        // The simulator records the date it accepted.
        EXPECT_EQ(sim->clock_sets()[0], (Sim::ClockSet{2024, 3, 5, 14, 7, 59}));
        const std::vector<Bytes> clocks = commands(0x10);
        ASSERT_EQ(clocks.size(), 1u);
        // The clock frame is 0x10, length 7, the year big-endian as 0x07E8 = 2024, then month,
        // day, hour, minute and second.
        EXPECT_EQ(slice(clocks[0], 0, 10), (Bytes{0x10, 0x00, 0x07, 0x07, 0xE8, 3, 5, 14, 7, 59}));

        // A refusal (code 0) is a protocol error, not retried.
        sim->inject({Fault::refuse, 0x10, 1});
        // Index 1 aims at the second clock command.
        EXPECT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_PROTOCOL);
        EXPECT_EQ(error_messages(), (std::vector<std::string>{"Unexpected response code (0)."}));
        // The refused command is not sent again.
        EXPECT_EQ(commands(0x10).size(), 2u);

        // Values the device cannot hold are refused before anything is sent.
        for (const qv_datetime_t &bad : {qv_datetime_t{2024, 13, 5, 14, 7, 59, 0},
                                        qv_datetime_t{2024, 3, 0, 14, 7, 59, 0},
                                        qv_datetime_t{-1, 3, 5, 14, 7, 59, 0},
                                        qv_datetime_t{2024, 3, 5, 24, 7, 59, 0},
                                        qv_datetime_t{2024, 3, 5, 14, 60, 59, 0},
                                        qv_datetime_t{70000, 3, 5, 14, 7, 59, 0}})
            EXPECT_EQ(qv_device_timesync(device, &bad), QV_STATUS_INVALIDARGS);
        // Month 13, day 0, year -1, hour 24, minute 60 and year 70000, which does not fit 16 bits,
        // all stop before any command.
        EXPECT_EQ(commands(0x10).size(), 2u);
    }
}

TEST_F(Common2Test, ExtraOperationsCheckTheDevice)
{
    start(d9_model, three_dives);

    unsigned char version[5] = {};
    // A 5-byte buffer is accepted, but 3 bytes are too few for the 4 version bytes.
    EXPECT_EQ(suunto_d9_device_version(device, version, 5), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(version, version + 4), (Bytes{0x0E, 0x02, 0x03, 0x04}));
    EXPECT_EQ(suunto_d9_device_version(device, version, 3), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(error_messages(), (std::vector<std::string>{"Insufficient buffer space available."}));
    EXPECT_EQ(suunto_d9_device_version(nullptr, version, 4), QV_STATUS_INVALIDARGS);

    ASSERT_EQ(suunto_d9_device_reset_maxdepth(device), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->maxdepth_resets(), 1u);
    // The reset frame is 0x20, a zero length and the XOR 0x20.
    EXPECT_EQ(commands(0x20), (std::vector<Bytes>{{0x20, 0x00, 0x00, 0x20}}));

    // A D9 is no Vyper 2 and the other way round.
    EXPECT_EQ(suunto_vyper2_device_version(device, version, 4), QV_STATUS_INVALIDARGS);
    // Calls for the wrong family are refused as invalid arguments.
    EXPECT_EQ(suunto_vyper2_device_reset_maxdepth(device), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(suunto_d9_device_reset_maxdepth(nullptr), QV_STATUS_INVALIDARGS);

    restart();
    start(vyper2_model, three_dives);
    EXPECT_EQ(suunto_vyper2_device_version(device, version, 4), QV_STATUS_SUCCESS);
    EXPECT_EQ(version[0], 0x10);
    ASSERT_EQ(suunto_vyper2_device_reset_maxdepth(device), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->maxdepth_resets(), 1u);
    EXPECT_EQ(suunto_d9_device_version(device, version, 4), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(suunto_d9_device_reset_maxdepth(device), QV_STATUS_INVALIDARGS);
}

// ---------------------------------------------------------------------------
// The built-in logbooks

TEST_F(Common2Test, BuiltinLogbookOfEveryModelComesBackIntact)
{
    for (const ModelCase &m : all_models) {
        SCOPED_TRACE(m.name);
        restart();
        std::vector<Bytes> records;
        // Each built-in dive is encoded for this model with the model's default id.
        for (const qvsim::d9::Dive &dive : qvsim::d9::builtin_logbook(m.model))
            records.push_back(qvsim::d9::encode(dive, m.model, qvsim::d9::default_id(m.model)));
        ASSERT_EQ(records.size(), 4u);
        // The second record straddles the ring's end.
        start(m, records, m.rb_end - static_cast<unsigned int>(records[0].size() + 4 + records[1].size() / 2));

        // The first record with its links ends half the second record's length before rb_end, so
        // the rest of the second record wraps to RING_BEGIN and must still come back intact.
        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives, newest_first(records));
        EXPECT_TRUE(errors().empty());
    }
}

} // namespace
