/*
 * Runs the backend against a simulated dive computer for models 0 to 5 and checks the results. It
 * covers the newest-first download from the logbook and profile rings, the baud-rate switching,
 * the memory read commands and their size limits, fingerprints, ring wrap, missing or overwritten
 * profiles, open and read faults with retries, cancellation, and a run over a pseudo-terminal.
 * Each test builds a memory image with build_image, starts the simulator on an in-memory stream
 * over the virtual clock, and then calls open(), which registers the event log. The fixture holds
 * one simulator, stream and device at a time. Tests that loop over models therefore close the
 * device and stream, null them and reset download and events at the end of each iteration.
 */
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/serial.h>

#include "core/device-private.h"
#include "io/platform/serial_posix.h"
#include "io/platform/serial_termios2.h"
#include "backends/cochran/cochran_commander.h"

// The simulator's header shares its name with the backend's private one,
// which comes first on the include path.
#include "sim/cochran/cochran_commander.h"
#include "sim/cochran/cochran_commander_dives.h"
#include "sim/core/pty.h"
#include "sim/core/sim.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::CochranCommander;
namespace cochran = qvsim::cochran;

// The serial number written into every image. The device information event must report it back.
constexpr uint32_t SERIAL = 31337;

// Fingerprint offset and size of each model's logbook entries.
struct FingerprintField {
    size_t offset;
    size_t size;
};
// Indexed by model number. Model 0 uses 4 bytes at offset 15, model 1 uses 4 bytes at offset 12,
// and models 2 to 5 use the first 6 bytes of the entry.
constexpr FingerprintField fingerprint_fields[] = {{15, 4}, {12, 4}, {0, 6}, {0, 6}, {0, 6}, {0, 6}};

// A small dive: a few samples in the model's dialect, a distinct start time.
cochran::Dive small_dive(unsigned int model, unsigned int index, size_t samples = 4)
{
    cochran::Dive dive;
    dive.year = 2015 + index / 300;
    dive.month = 1 + (index / 28) % 12;
    dive.day = 1 + index % 28;
    dive.hour = 8 + index % 10;
    dive.minute = index % 60;
    dive.divetime = 1;
    dive.maxdepth = 10.0;
    std::vector<cochran::Point> plan;
    for (size_t k = 0; k < samples; k++) {
        cochran::Point p;
        p.depth = static_cast<double>((k + index) % 10);
        p.temperature = 70.0;
        plan.push_back(p);
    }
    dive.profile = cochran::encode_profile(model, 0.0, 70.0, plan);
    return dive;
}

// The bytes of a dive as the download must deliver them: the entry as the
// image holds it, then the profile.
Bytes expected_dive(unsigned int model, const cochran::Image &image, unsigned int number, const Bytes &profile)
{
    const cochran::Layout &l = cochran::layout(model);
    // Dives sit in the logbook slot given by number % entries. With 100 entries, for instance,
    // dive 105 would land in slot 5.
    const size_t at = l.logbook_begin + (number % l.entries) * l.entry_size;
    Bytes dive(image.memory.begin() + static_cast<long>(at),
               image.memory.begin() + static_cast<long>(at + l.entry_size));
    dive.insert(dive.end(), profile.begin(), profile.end());
    return dive;
}

struct EventLog {
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    std::vector<Bytes> vendor;
    // The fingerprint to set when the device information arrives, as an
    // application that caches fingerprints by serial number does.
    Bytes fingerprint_at_devinfo;
    qv_device_t *device = nullptr;
};

// Copies each progress and device information payload by value, and each vendor payload into its
// own byte vector, so the test can inspect them after the download.
void on_event(qv_device_t *device, qv_event_type_t type, const void *data, void *userdata)
{
    auto *log = static_cast<EventLog *>(userdata);
    switch (type) {
    case QV_EVENT_PROGRESS:
        log->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        break;
    case QV_EVENT_DEVINFO:
        log->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
        // An empty fingerprint_at_devinfo leaves the fingerprint untouched. Otherwise it is set
        // from inside the callback, before the logbook is searched.
        if (!log->fingerprint_at_devinfo.empty())
            qv_device_set_fingerprint(device, log->fingerprint_at_devinfo.data(),
                                      static_cast<unsigned int>(log->fingerprint_at_devinfo.size()));
        break;
    case QV_EVENT_VENDOR: {
        const auto *vendor = static_cast<const qv_event_vendor_t *>(data);
        log->vendor.emplace_back(vendor->data, vendor->data + vendor->size);
        break;
    }
    default:
        break;
    }
}

// Keeps start() and open() separate, so the open failure tests can check an open that fails on an
// already running stream.
class CochranCommanderTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    void start(unsigned int model, const cochran::Image &image)
    {
        sim = std::make_unique<Sim>(model, image.config, image.memory, cochran::identification(model));
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    }

    // Events are registered only after a successful open. The device information and vendor events
    // the tests check therefore come from the later foreach or dump.
    qv_status_t open()
    {
        qv_status_t status = cochran_commander_device_open(&device, context, stream);
        if (status == QV_STATUS_SUCCESS)
            qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR, on_event,
                                 &events);
        return status;
    }

    qv_status_t foreach()
    {
        return qv_device_foreach(device, collect, &download);
    }

    std::unique_ptr<Sim> sim;
    qvsim::Clock clock;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    Download download;
    EventLog events;
};

// Every model downloads its built-in logbook, newest first, each dive as
// its logbook entry and its profile, the fingerprint cut from the entry.
TEST_F(CochranCommanderTest, DownloadsEveryModelNewestFirst)
{
    for (unsigned int model = 0; model <= 5; model++) {
        SCOPED_TRACE(model);
        const std::vector<cochran::Dive> dives = cochran::builtin_logbook(model);
        // The last argument numbers the first dive 7, so dive j is stored under number 7 + j.
        const cochran::Image image =
            cochran::build_image(model, dives, SERIAL, cochran::builtin_start(model), 16, 7);
        start(model, image);
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        ASSERT_EQ(foreach(), QV_STATUS_SUCCESS);

        ASSERT_EQ(download.dives.size(), dives.size());
        for (size_t i = 0; i < dives.size(); i++) {
            // Delivery is newest first, so delivered dive i is built dive size − 1 − i.
            const size_t j = dives.size() - 1 - i;
            const Bytes expected = expected_dive(model, image, static_cast<unsigned int>(7 + j), dives[j].profile);
            EXPECT_EQ(download.dives[i], expected) << "dive " << i;
            const FingerprintField f = fingerprint_fields[model];
            EXPECT_EQ(download.fingerprints[i], Bytes(expected.begin() + static_cast<long>(f.offset),
                                                      expected.begin() + static_cast<long>(f.offset + f.size)));
        }

        ASSERT_EQ(events.devinfo.size(), 1u);
        EXPECT_EQ(events.devinfo[0].model, model);
        EXPECT_EQ(events.devinfo[0].serial, SERIAL);
        // The identification, then the configuration pages.
        ASSERT_EQ(events.vendor.size(), model == 0 ? 2u : 3u);
        EXPECT_EQ(events.vendor[0], cochran::identification(model));
        // The second vendor event carries the first 512 bytes of the configuration.
        EXPECT_EQ(events.vendor[1], Bytes(image.config.begin(), image.config.begin() + 512));
        ASSERT_FALSE(events.progress.empty());
        // The last progress event must reach its maximum.
        EXPECT_EQ(events.progress.back().current, events.progress.back().maximum);

        // start() replaces the simulator on the next pass, so this model's handles are closed and
        // nulled here and its results are cleared.
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        download = {};
        events = {};
    }
}

// Commands at 9600 baud, memory reads at the model's high speed, and every
// wake-up puts the line back to 9600 before the break.
TEST_F(CochranCommanderTest, SwitchesToTheHighSpeedForReadsAndBack)
{
    struct Case {
        unsigned int model;
        unsigned int highspeed;
    };
    for (const Case c : {Case{0, 9600}, Case{2, 115200}, Case{3, 850000}, Case{5, 850000}}) {
        SCOPED_TRACE(c.model);
        const auto dives = cochran::builtin_logbook(c.model);
        start(c.model, cochran::build_image(c.model, dives, SERIAL, cochran::builtin_start(c.model), 16));
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        ASSERT_EQ(foreach(), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives.size(), dives.size());

        // 9600 at open, then 9600 and the high speed for every read.
        const std::vector<unsigned int> &rates = sim->baudrates();
        const size_t reads = sim->reads().size();
        ASSERT_GE(reads, 2u); // the logbook and the profile ring
        std::vector<unsigned int> expected = {9600};
        for (size_t i = 0; i < reads; i++) {
            expected.push_back(9600);
            if (c.highspeed != 9600)
                expected.push_back(c.highspeed);
        }
        EXPECT_EQ(rates, expected);

        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        download = {};
    }
}

// A device that does not switch its speed is never heard at the host's:
// a backend that kept 9600 would get no answer. The simulator checks it.
TEST_F(CochranCommanderTest, ReadAnswersOnlyAtTheHighSpeed)
{
    const auto dives = cochran::builtin_logbook(4);
    start(4, cochran::build_image(4, dives, SERIAL, cochran::builtin_start(4), 16));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // A normal read succeeds first, which shows the simulator and the line work before the switch
    // is left out.
    unsigned char data[16] = {};
    ASSERT_EQ(qv_device_read(device, 0, data, sizeof(data)), QV_STATUS_SUCCESS);

    // The same command without the switch is not answered.
    ASSERT_EQ(qv_iostream_configure(stream, 9600, 8, QV_PARITY_NONE, QV_STOPBITS_TWO, QV_FLOWCONTROL_NONE),
              QV_STATUS_SUCCESS);
    const unsigned char command[] = {0x15, 0, 0, 0, 0, 16, 0, 0, 0, 0x05};
    ASSERT_EQ(qv_iostream_write(stream, command, sizeof(command), nullptr), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_iostream_set_timeout(stream, 500), QV_STATUS_SUCCESS);
    size_t actual = 0;
    // The read must time out with no bytes at all.
    EXPECT_EQ(qv_iostream_read(stream, data, sizeof(data), &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
}

// The memory read commands of each address width.
TEST_F(CochranCommanderTest, MemoryReadCommands)
{
    struct Case {
        unsigned int model;
        unsigned int address;
        size_t size;
    };
    // The addresses need 17 bits for models 0 and 1 and 24 bits for model 5, and the sizes differ.
    // The simulator logs each read as an address and size pair.
    for (const Case c : {Case{0, 0x12345, 300}, Case{1, 0x54321, 1500}, Case{5, 0xABCDEF, 2100}}) {
        SCOPED_TRACE(c.model);
        const cochran::Image image =
            cochran::build_image(c.model, cochran::builtin_logbook(c.model), SERIAL, cochran::builtin_start(c.model));
        start(c.model, image);
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        std::vector<unsigned char> data(c.size);
        ASSERT_EQ(qv_device_read(device, c.address, data.data(), data.size()), QV_STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), image.memory.begin() + c.address));
        ASSERT_EQ(sim->reads().size(), 1u);
        EXPECT_EQ(sim->reads()[0][0], c.address);
        EXPECT_EQ(sim->reads()[0][1], c.size);
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
}

TEST_F(CochranCommanderTest, TmReadSizeLimits)
{
    start(0, cochran::build_image(0, cochran::builtin_logbook(0), SERIAL, cochran::builtin_start(0)));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    std::vector<unsigned char> data(0x10001);
    // 0x10001 bytes is one more than 0x10000, and the backend refuses it with INVALIDARGS. A read
    // of zero bytes succeeds without sending any command.
    EXPECT_EQ(qv_device_read(device, 0x10000, data.data(), 0x10001), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_read(device, 0x10000, data.data(), 0), QV_STATUS_SUCCESS);
    EXPECT_TRUE(sim->reads().empty());
    // Neither call woke the device, so the only wake-up is the one done at open.
    EXPECT_EQ(sim->wakeups(), 1u); // the open's only
}

// The fingerprint that the application sets when the device information
// arrives is the one the logbook is searched for.
TEST_F(CochranCommanderTest, FingerprintSetAtDeviceInformationShortensTheDownload)
{
    const unsigned int model = 3;
    const auto dives = cochran::builtin_logbook(model);
    const cochran::Image image = cochran::build_image(model, dives, SERIAL, cochran::builtin_start(model), 16);

    struct Case {
        size_t newest_known; // index of the newest dive the application has (from the newest)
        size_t delivered;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}}) {
        SCOPED_TRACE(c.newest_known);
        start(model, image);
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        // Model 3 uses the entry's first six bytes as its fingerprint (row 3 of the table). Only
        // dives newer than the known one are delivered, so newest_known 2 yields 2 dives.
        const Bytes entry = expected_dive(model, image, static_cast<unsigned int>(dives.size() - 1 - c.newest_known), {});
        events.fingerprint_at_devinfo = Bytes(entry.begin(), entry.begin() + 6);
        ASSERT_EQ(foreach(), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives.size(), c.delivered);
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        download = {};
        events = {};
    }
}

TEST_F(CochranCommanderTest, FingerprintSizes)
{
    start(1, cochran::build_image(1, cochran::builtin_logbook(1), SERIAL, cochran::builtin_start(1)));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const unsigned char data[6] = {1, 2, 3, 4, 5, 6};
    // Model 1's fingerprints are 4 bytes long, so 6 and 3 bytes are refused. A null pointer with
    // size 0 is accepted.
    EXPECT_EQ(qv_device_set_fingerprint(device, data, 4), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_set_fingerprint(device, data, 6), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, data, 3), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
}

// The logbook is a ring indexed by dive number: with more dives than
// entries the newest are delivered, newest first, across the ring's wrap.
TEST_F(CochranCommanderTest, LogbookRingWrap)
{
    struct Case {
        unsigned int model;
        unsigned int recorded; // dives the device ever recorded
    };
    for (const Case c : {Case{0, 105}, Case{1, 512}, Case{4, 1500}}) {
        SCOPED_TRACE(c.model);
        const cochran::Layout &l = cochran::layout(c.model);
        // Only the newest entries survive. With 100 entries, for instance, 105 recorded dives
        // would give stored = 100 and first = 5.
        const unsigned int stored = std::min(c.recorded, l.entries);
        const unsigned int first = c.recorded - stored;
        std::vector<cochran::Dive> dives;
        for (unsigned int k = 0; k < stored; k++)
            dives.push_back(small_dive(c.model, first + k));
        // The last argument makes first the number of the oldest stored dive, so the dives start
        // part of the way around the ring.
        const cochran::Image image = cochran::build_image(c.model, dives, SERIAL, l.profile_begin + 100, 4, first);
        start(c.model, image);
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        ASSERT_EQ(foreach(), QV_STATUS_SUCCESS);
        ASSERT_EQ(download.dives.size(), stored);
        // Every 37th dive is checked, plus the oldest one below, to keep the comparisons few while
        // still crossing the wrap.
        for (unsigned int i = 0; i < stored; i += 37) {
            const unsigned int number = c.recorded - 1 - i;
            // dives holds the dives from number first upward, so number − first indexes it.
            EXPECT_EQ(download.dives[i], expected_dive(c.model, image, number, dives[number - first].profile));
        }
        EXPECT_EQ(download.dives.back(), expected_dive(c.model, image, first, dives[0].profile));
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        download = {};
    }
}

// Profiles beyond what the ring holds are gone: those dives keep their
// logbook entry only.
TEST_F(CochranCommanderTest, OverwrittenProfilesAreLeftOut)
{
    const unsigned int model = 0;
    const cochran::Layout &l = cochran::layout(model);
    const unsigned int ring = l.profile_end - l.profile_begin;
    std::vector<cochran::Dive> dives;
    for (unsigned int k = 0; k < l.entries; k++)
        dives.push_back(small_dive(model, k, 298)); // 300 bytes each
    // Profiles start at profile_begin, so the ring fills from its start and then overwrites the
    // oldest profiles.
    const cochran::Image image = cochran::build_image(model, dives, SERIAL, l.profile_begin, 0);
    start(model, image);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(foreach(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), l.entries);

    const size_t kept = ring / 300; // whole profiles that fit the ring
    for (size_t i = 0; i < download.dives.size(); i++) {
        const unsigned int number = l.entries - 1 - static_cast<unsigned int>(i);
        SCOPED_TRACE(i);
        // The kept newest dives carry their whole profile, and every older dive is its logbook
        // entry alone.
        if (i < kept)
            EXPECT_EQ(download.dives[i], expected_dive(model, image, number, dives[number].profile));
        else
            EXPECT_EQ(download.dives[i], expected_dive(model, image, number, {}));
    }
}

// A dive without profile between two others: the bytes the device wrote
// after it are passed over, and the older dive gets its own profile.
TEST_F(CochranCommanderTest, DiveWithoutProfileKeepsTheOlderDivesInStep)
{
    for (unsigned int model : {2u, 4u}) {
        SCOPED_TRACE(model);
        std::vector<cochran::Dive> dives = {small_dive(model, 1, 30), small_dive(model, 2, 0), small_dive(model, 3, 20)};
        // Clearing the profile leaves dive 1 with only its logbook entry, which is exactly what
        // the download must deliver for it.
        dives[1].profile.clear();
        const cochran::Image image =
            cochran::build_image(model, dives, SERIAL, cochran::layout(model).profile_begin + 64, 24);
        start(model, image);
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        ASSERT_EQ(foreach(), QV_STATUS_SUCCESS);
        ASSERT_EQ(download.dives.size(), 3u);
        EXPECT_EQ(download.dives[0], expected_dive(model, image, 2, dives[2].profile));
        EXPECT_EQ(download.dives[1], expected_dive(model, image, 1, {}));
        EXPECT_EQ(download.dives[2], expected_dive(model, image, 0, dives[0].profile));
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        download = {};
    }
}

// A newest dive that the device did not close ends where the device would
// write next.
TEST_F(CochranCommanderTest, UnclosedNewestDiveEndsAtTheEndOfProfiles)
{
    const unsigned int model = 5;
    std::vector<cochran::Dive> dives = {small_dive(model, 1, 10), small_dive(model, 2, 12)};
    // With the newest dive marked unclosed, its whole profile must still be delivered, read up to
    // the end of the written profiles.
    dives[1].unclosed = true;
    const cochran::Image image = cochran::build_image(model, dives, SERIAL, cochran::layout(model).profile_begin, 0);
    start(model, image);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(foreach(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 2u);
    EXPECT_EQ(download.dives[0], expected_dive(model, image, 1, dives[1].profile));
    EXPECT_EQ(download.dives[1], expected_dive(model, image, 0, dives[0].profile));
}

// A TM entry whose dive number does not belong to its slot is skipped.
TEST_F(CochranCommanderTest, CorruptTmEntryIsSkipped)
{
    const unsigned int model = 0;
    const auto dives = cochran::builtin_logbook(model);
    cochran::Image image = cochran::build_image(model, dives, SERIAL, cochran::builtin_start(model));
    const cochran::Layout &l = cochran::layout(model);
    // Byte 20 of slot 1 is the byte the comment describes as claiming dive 55, a number that does
    // not belong to slot 1.
    image.memory[l.logbook_begin + 1 * l.entry_size + 20] = 55; // slot 1 claims dive 55
    start(model, image);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(foreach(), QV_STATUS_SUCCESS);
    // The skipped slot is logged by its index, and the download still succeeds.
    EXPECT_TRUE(logged_message("Corrupt dive (1)."));
    ASSERT_EQ(download.dives.size(), 2u);
    EXPECT_EQ(download.dives[0], expected_dive(model, image, 2, dives[2].profile));
    // The skipped dive's profile is read with the older one's, which ends
    // where the skipped one began.
    Bytes older = dives[0].profile;
    older.insert(older.end(), dives[1].profile.begin(), dives[1].profile.end());
    EXPECT_EQ(download.dives[1], expected_dive(model, image, 0, older));
}

TEST_F(CochranCommanderTest, NoRecordedDives)
{
    // A model 3 image with an empty logbook.
    start(3, cochran::build_image(3, {}, SERIAL, cochran::layout(3).profile_begin));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_EQ(foreach(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    // An empty logbook is a success with a logged note. The device information is still reported
    // once.
    EXPECT_TRUE(logged_message("This dive computer has no recorded dives."));
    ASSERT_EQ(events.devinfo.size(), 1u);
    EXPECT_EQ(events.devinfo[0].serial, SERIAL);
}

TEST_F(CochranCommanderTest, DumpReadsLogbookAndRing)
{
    const unsigned int model = 1;
    const cochran::Image image =
        cochran::build_image(model, cochran::builtin_logbook(model), SERIAL, cochran::builtin_start(model), 16);
    start(model, image);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    const cochran::Layout &l = cochran::layout(model);
    // The dump covers logbook_begin up to profile_end. The comparison below runs to the end of
    // image.memory, so the image must end at profile_end.
    ASSERT_EQ(qv_buffer_get_size(buffer), l.profile_end - l.logbook_begin);
    EXPECT_TRUE(std::equal(image.memory.begin() + l.logbook_begin, image.memory.end(), qv_buffer_get_data(buffer)));
    qv_buffer_free(buffer);
    // Progress also counts the configuration bytes read before the memory.
    EXPECT_EQ(events.progress.back().current, l.config_size + l.profile_end - l.logbook_begin);
}

// The wake-up and identification faults.
TEST_F(CochranCommanderTest, OpenFailures)
{
    struct Case {
        Sim::Fault fault;
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {Sim::Fault::bad_heartbeat, QV_STATUS_PROTOCOL, "Received bad hearbeat byte (55)."},
        {Sim::Fault::no_heartbeat, QV_STATUS_TIMEOUT, "Failed to receive device heartbeat."},
    };
    for (const Case &c : cases) {
        start(2, cochran::build_image(2, {}, SERIAL, cochran::layout(2).profile_begin));
        sim->inject({c.fault, 0});
        // A failed open leaves device null. The stream is closed here by hand and logged is
        // cleared, so each case checks only its own message.
        EXPECT_EQ(open(), c.status);
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(logged_message(c.message)) << c.message;
        qv_iostream_close(stream);
        stream = nullptr;
        logged.clear();
    }
}

TEST_F(CochranCommanderTest, IdentificationAtTheSecondCommand)
{
    start(0, cochran::build_image(0, cochran::builtin_logbook(0), SERIAL, cochran::builtin_start(0)));
    // The simulator answers the identification only at the second command, and the open must still
    // succeed.
    sim->set_id_on_second(true);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(foreach(), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 3u);
}

TEST_F(CochranCommanderTest, UnknownModel)
{
    const cochran::Image image = cochran::build_image(2, {}, SERIAL, cochran::layout(2).profile_begin);
    Bytes id = cochran::identification(2);
    // Changes one byte of the model 2 identification, so the backend no longer recognises the
    // model.
    id[0x3F] = 0x39;
    sim = std::make_unique<Sim>(2, image.config, image.memory, id);
    ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    EXPECT_EQ(open(), QV_STATUS_UNSUPPORTED);
    EXPECT_TRUE(logged_message("Unknown model"));
}

// A memory read that times out or meets a bad heartbeat is tried again, 3
// attempts in all; progress does not count the failed attempts.
TEST_F(CochranCommanderTest, MemoryReadRetries)
{
    struct Case {
        std::vector<Sim::FaultPlan> faults;
        qv_status_t status;
        size_t dives;
    };
    // Any mix of faults that leaves one of the three attempts clean succeeds with all 3 dives.
    // Three silences on the same read end in a timeout with nothing delivered.
    const Case cases[] = {
        {{{Sim::Fault::silence, 0}}, QV_STATUS_SUCCESS, 3},
        {{{Sim::Fault::truncated, 0}, {Sim::Fault::bad_heartbeat, 2}}, QV_STATUS_SUCCESS, 3},
        {{{Sim::Fault::silence, 1}, {Sim::Fault::truncated, 2}}, QV_STATUS_SUCCESS, 3},
        {{{Sim::Fault::silence, 0}, {Sim::Fault::silence, 1}, {Sim::Fault::silence, 2}}, QV_STATUS_TIMEOUT, 0},
    };
    for (const Case &c : cases) {
        start(3, cochran::build_image(3, cochran::builtin_logbook(3), SERIAL, cochran::builtin_start(3), 16));
        for (const auto &plan : c.faults)
            sim->inject(plan);
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        EXPECT_EQ(foreach(), c.status);
        EXPECT_EQ(download.dives.size(), c.dives);
        // Progress never runs past its maximum, even when attempts fail.
        for (const auto &p : events.progress)
            EXPECT_LE(p.current, p.maximum);
        if (c.status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(events.progress.back().current, events.progress.back().maximum);
        }
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        download = {};
        events = {};
    }
}

// Cancels at the first check.
int cancel_now(void *)
{
    return 1;
}

TEST_F(CochranCommanderTest, Cancellation)
{
    start(4, cochran::build_image(4, cochran::builtin_logbook(4), SERIAL, cochran::builtin_start(4), 16));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qv_device_set_cancel(device, cancel_now, nullptr);
    EXPECT_EQ(foreach(), QV_STATUS_CANCELLED);
    EXPECT_TRUE(download.dives.empty());
    // Cancellation is seen before any configuration page is read, so no dive is delivered either.
    EXPECT_EQ(sim->config_reads(), 0u);
}

// Over a real serial port (a pseudo-terminal) the EMC's 850000 baud goes
// through the arbitrary-rate path and reaches the line; the next wake-up
// puts it back to 9600 before its break.
std::atomic<int> serial_fd{-1};
std::vector<uint32_t> rates_at_break; // written by the modem hook on the test's thread

// Records the descriptor and, on each break, the output rate set at that moment. It then forwards
// the request, so the line behaves as it would without the hook.
int modem_hook(int fd, unsigned long request, void *argument)
{
    serial_fd = fd;
    if (request == TIOCSBRK) {
        uint32_t out = 0, in = 0;
        if (qv_serial_get_rates(fd, &out, &in) == 0)
            rates_at_break.push_back(out);
    }
    return ::ioctl(fd, request, argument);
}

TEST_F(CochranCommanderTest, HighSpeedReachesTheSerialLine)
{
    const unsigned int model = 3;
    const cochran::Image image =
        cochran::build_image(model, cochran::builtin_logbook(model), SERIAL, cochran::builtin_start(model), 16);
    Sim pty_sim(model, image.config, image.memory, cochran::identification(model));
    pty_sim.set_check_speed(false);
    // The simulator sits behind a real pseudo-terminal, which the serial port opens by path.
    pty_sim.set_idle_heartbeat(100);
    qvsim::PtyServer server(pty_sim);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;

    ASSERT_EQ(qv_serial_open(&stream, context, server.path().c_str()), QV_STATUS_SUCCESS);
    // Installs the hook, so every modem ioctl the backend makes on the line passes through
    // modem_hook.
    ASSERT_EQ(qv_serial_set_modem_ioctl(stream, modem_hook), QV_STATUS_SUCCESS);
    // rates_at_break is global, so it is cleared before the open adds its first break.
    rates_at_break.clear();
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);

    unsigned char data[32] = {};
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(qv_device_read(device, 0x100, data, sizeof(data)), QV_STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(data, data + sizeof(data), image.memory.begin() + 0x100));
        uint32_t out = 0, in = 0;
        // serial_fd was set by the hook, so this reads the rates from the descriptor the backend
        // actually uses.
        ASSERT_EQ(qv_serial_get_rates(serial_fd, &out, &in), 0);
        EXPECT_EQ(out, 850000u);
        EXPECT_EQ(in, 850000u);
    }
    // There are three breaks, one for the open and one for each of the two reads, and each
    // happened at 9600.
    EXPECT_EQ(rates_at_break, (std::vector<uint32_t>{9600, 9600, 9600}));
    qv_device_close(device);
    device = nullptr;
    qv_iostream_close(stream);
    stream = nullptr;
    // The device and stream are closed before the server stops, and both are nulled so TearDown
    // skips them.
    server.stop();
}

} // namespace
