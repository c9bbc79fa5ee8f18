// The Atom 2 family device against its simulator on memory streams: open
// and identification, the download of every simulated model over the
// serial line and over Bluetooth Low Energy frames, fingerprint, dump,
// read caching and write, the retry and refusal rules, the Bluetooth
// handshake and framing.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/oceanic/oceanic_atom2.h"
#include "backends/oceanic/oceanic_atom2_parser.h"
#include "backends/oceanic/oceanic_common.h"

#include "sim/oceanic/oceanic_atom2_dives.h"
#include "sim/core/sim.h"
#include "sim/oceanic/oceanic_atom2.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using qvtest::Logged;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::OceanicAtom2;
using Fault = qvsim::OceanicAtom2::Fault;
namespace atom2 = qvsim::atom2;

// Encodes the simulator's built-in logbook for the model in logbook order, one record per dive.
// The image then places these records, and the tests compare against image.records, the bytes as
// they were placed.
std::vector<Bytes> encoded(unsigned int model)
{
    std::vector<Bytes> records;
    for (const atom2::Dive &dive : atom2::builtin_logbook(model))
        records.push_back(atom2::encode(dive, model));
    return records;
}

// Takes its argument by value, so the caller's vector is left as it was. It turns the image's
// oldest-first records into the newest-first order the download delivers.
std::vector<Bytes> reversed(std::vector<Bytes> v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

// Fixture that owns the virtual clock, the simulator, its memory image, the stream and the device.
// A test calls serve() before open(), and TearDown releases whatever device and stream the test
// still holds.
class OceanicAtom2Test : public qvtest::LoggedContextTest {
protected:
    // Debug level, so that every message the driver logs reaches logged and can be found by
    // logged_text.
    OceanicAtom2Test() : LoggedContextTest(QV_LOGLEVEL_DEBUG) {}

    // The device is closed before the stream it talks through. Tests that close the device
    // themselves set the pointer to null, so it is not closed a second time here.
    void TearDown() override
    {
        if (device != nullptr)
            qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // A simulator holding the records; the stream to it, not yet the device.
    void serve(const Sim::Identity &identity, const std::vector<Bytes> &records, qv_transport_t transport,
               unsigned int first_slot = 0, unsigned int profile_start = 0)
    {
        // The image puts the oldest record at entry slot first_slot and its profile at
        // profile_start. Values near the end of the rings make both wrap. image.records then holds
        // each record as placed, page fields included.
        image = Sim::build_image(identity, records, first_slot, profile_start);
        sim = std::make_unique<Sim>(identity, image.memory);
        // An ASSERT inside this void helper only leaves the helper; the calling test goes on after
        // it.
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock, transport), QV_STATUS_SUCCESS);
    }

    qv_status_t open(unsigned int model)
    {
        // The open status is returned unchanged, so that tests can check refusals. Events are
        // registered only when a device came back, so nothing sent during the open itself is
        // recorded.
        qv_status_t status = oceanic_atom2_device_open(&device, context, stream, model);
        if (device != nullptr)
            qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR, on_event, this);
        return status;
    }

    // Copies every event into the fixture. Progress and devinfo are stored by value, and vendor
    // data into owned bytes, so the checks after the call do not depend on the event's buffer.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<OceanicAtom2Test *>(userdata);
        if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
        if (type == QV_EVENT_VENDOR) {
            auto *vendor = static_cast<const qv_event_vendor_t *>(data);
            self->vendor.emplace_back(vendor->data, vendor->data + vendor->size);
        }
    }

    // Commands the simulator saw with this first byte.
    size_t count(uint8_t first) const
    {
        // Commands without bytes are skipped, so c.bytes[0] is never read from an empty command.
        return std::count_if(sim->commands().begin(), sim->commands().end(),
                             [first](const Sim::Command &c) { return !c.bytes.empty() && c.bytes[0] == first; });
    }

    bool logged_text(const std::string &text) const
    {
        // Matches the whole message exactly. A prefix search needs its own lambda, as in
        // FramesFromAnOlderExchangeAreRefused.
        return std::any_of(logged.begin(), logged.end(), [&](const Logged &l) { return l.message == text; });
    }

    // Virtual time for the memory stream. TimeoutThenSuccessRetriesWithALongerPause reads it to
    // measure the pause one command costs.
    qvsim::Clock clock;
    std::unique_ptr<Sim> sim;
    Sim::Image image;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    std::vector<Bytes> vendor;
};

// ---------------------------------------------------------------------------
// Downloads

struct Case {
    // Becomes the name of the instantiated test through the lambda of INSTANTIATE_TEST_SUITE_P,
    // and is printed by PrintTo.
    const char *name;
    // Factory for the simulated identity, called once at the start of each test.
    Sim::Identity (*identity)();
    unsigned int model;
    qv_transport_t transport;
    // Entry slot that receives the oldest record. Values near the end of the entry ring make the
    // logbook wrap.
    unsigned int first_slot;
    unsigned int profile_start; // 0: ring begin
};

// Lets gtest print a Case by its name in failure messages instead of dumping its raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class OceanicAtom2Download : public OceanicAtom2Test, public ::testing::WithParamInterface<Case> {};

TEST_P(OceanicAtom2Download, DeliversEveryDiveNewestFirstAndStopsAtTheFingerprint)
{
    const Case &c = GetParam();
    const Sim::Identity identity = c.identity();
    serve(identity, encoded(c.model), c.transport, c.first_slot, c.profile_start);
    ASSERT_EQ(open(c.model), QV_STATUS_SUCCESS);

    Download all;
    ASSERT_EQ(qv_device_foreach(device, collect, &all), QV_STATUS_SUCCESS);
    // image.records runs oldest first and the download runs newest first, so the expected list is
    // the image reversed.
    EXPECT_EQ(all.dives, reversed(image.records));
    // Each fingerprint is the first entry_size bytes of its dive, which is the logbook entry that
    // the record starts with.
    const unsigned int entry = atom2::entry_size(c.model);
    for (size_t i = 0; i < all.dives.size(); ++i)
        EXPECT_EQ(all.fingerprints[i], Bytes(all.dives[i].begin(), all.dives[i].begin() + entry));

    // Identification: the model number and the BCD serial of the identity
    // page, the version page as vendor data.
    ASSERT_FALSE(devinfo.empty());
    EXPECT_EQ(devinfo.back().model, identity.model);
    EXPECT_EQ(devinfo.back().serial, identity.serial);
    // The firmware is bytes 9 and 10 of the version page, with the high byte first. "2M ATOM r"
    // followed by 0x33 0x50 gives 0x3350.
    EXPECT_EQ(devinfo.back().firmware, static_cast<unsigned int>(identity.version[9] << 8 | identity.version[10]));
    ASSERT_FALSE(vendor.empty());
    // The whole version page, unchanged, is the vendor event.
    EXPECT_EQ(vendor.back(), Bytes(identity.version.begin(), identity.version.end()));

    // Progress never goes backwards and ends complete.
    ASSERT_FALSE(progress.empty());
    // Checked over every event since the events were registered, the first download included, so
    // each value must not be below the one before it.
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].current, progress[i - 1].current);
    EXPECT_EQ(progress.back().current, progress.back().maximum);

    // With the second newest dive as fingerprint only the newest comes.
    ASSERT_EQ(qv_device_set_fingerprint(device, all.fingerprints[1].data(),
                                        static_cast<unsigned int>(all.fingerprints[1].size())),
              QV_STATUS_SUCCESS);
    // The fingerprint stays set for later foreach calls. With dive 1's entry set, the walk stops
    // at that entry and only dive 0 comes.
    Download newer;
    ASSERT_EQ(qv_device_foreach(device, collect, &newer), QV_STATUS_SUCCESS);
    ASSERT_EQ(newer.dives.size(), 1u);
    EXPECT_EQ(newer.dives[0], all.dives[0]);

    // The newest as fingerprint: nothing, and less progress to make.
    progress.clear();
    ASSERT_EQ(qv_device_set_fingerprint(device, all.fingerprints[0].data(),
                                        static_cast<unsigned int>(all.fingerprints[0].size())),
              QV_STATUS_SUCCESS);
    Download none;
    ASSERT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());
    EXPECT_EQ(progress.back().current, progress.back().maximum);
    // The expected maximum is 2 * 16 plus one entry for every case, whatever the number and size
    // of the dives. A download with nothing new counts only that much.
    EXPECT_EQ(progress.back().maximum, 2 * 16 + entry);

    // A wrong length is refused, zero clears.
    EXPECT_EQ(qv_device_set_fingerprint(device, all.fingerprints[0].data(), entry - 1), QV_STATUS_INVALIDARGS);
    // A null pointer with length zero clears the fingerprint, and the next walk delivers every
    // dive again.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    EXPECT_EQ(again.dives.size(), all.dives.size());
}

// Each Case runs both parameterized tests. The lambda turns the case name into the test name, so
// the names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Models, OceanicAtom2Download,
    ::testing::Values(Case{"Atom2Serial", Sim::atom2, atom2::MODEL_ATOM2, QV_TRANSPORT_SERIAL, 0, 0},
                      // Both rings wrap: the oldest entry in the last slots, the
                      // oldest profile near the end of the profile ring.
                      Case{"Atom2SerialWrapped", Sim::atom2, atom2::MODEL_ATOM2, QV_TRANSPORT_SERIAL, 254, 0xFA00},
                      Case{"SageSerial", Sim::sage, atom2::MODEL_SAGE, QV_TRANSPORT_SERIAL, 0, 0},
                      Case{"SageBleWrapped", Sim::sage, atom2::MODEL_SAGE, QV_TRANSPORT_BLE, 110, 0x3FB00},
                      // Page fields sharing their bytes with the date.
                      Case{"AmphosAir2Serial", Sim::amphos_air2, atom2::MODEL_AMPHOS_AIR2, QV_TRANSPORT_SERIAL, 0, 0},
                      Case{"AmphosAir2SerialWrapped", Sim::amphos_air2, atom2::MODEL_AMPHOS_AIR2,
                           QV_TRANSPORT_SERIAL, 254, 0xFA00},
                      Case{"I300cSerial", Sim::i300c, atom2::MODEL_I300C, QV_TRANSPORT_SERIAL, 0, 0},
                      Case{"I300cBleWrapped", Sim::i300c, atom2::MODEL_I300C, QV_TRANSPORT_BLE, 255, 0xFC00},
                      Case{"Oc1Serial", Sim::oc1, atom2::MODEL_OC1, QV_TRANSPORT_SERIAL, 0, 0},
                      Case{"Oc1SerialWrapped", Sim::oc1, atom2::MODEL_OC1, QV_TRANSPORT_SERIAL, 200, 0x1F000},
                      // Profiles in high memory, read in 256-byte pages.
                      Case{"ProPlusXSerial", Sim::proplusx, atom2::MODEL_PROPLUSX, QV_TRANSPORT_SERIAL, 0, 0},
                      Case{"ProPlusXBleWrapped", Sim::proplusx, atom2::MODEL_PROPLUSX, QV_TRANSPORT_BLE, 3838,
                           0x43F000},
                      // 32-byte entries with their page fields at 16 and 18, 128-byte reads.
                      Case{"F11Serial", Sim::f11, atom2::MODEL_F11, QV_TRANSPORT_SERIAL, 0, 0},
                      Case{"F11SerialWrapped", Sim::f11, atom2::MODEL_F11, QV_TRANSPORT_SERIAL, 98, 0x1FE00}),
    [](const ::testing::TestParamInfo<Case> &param_info) { return std::string(param_info.param.name); });

// The page fields the device stores in each entry leave the entry's date
// intact: the downloaded dives decode to the dates of their descriptions.
TEST_P(OceanicAtom2Download, DownloadedDivesKeepTheirDates)
{
    const Case &c = GetParam();
    serve(c.identity(), encoded(c.model), c.transport, c.first_slot, c.profile_start);
    ASSERT_EQ(open(c.model), QV_STATUS_SUCCESS);
    Download all;
    ASSERT_EQ(qv_device_foreach(device, collect, &all), QV_STATUS_SUCCESS);
    const std::vector<atom2::Dive> dives = atom2::builtin_logbook(c.model);
    ASSERT_EQ(all.dives.size(), dives.size());
    for (size_t i = 0; i < dives.size(); ++i) {
        const atom2::Dive &dive = dives[dives.size() - 1 - i]; // newest first
        SCOPED_TRACE(i);
        qv_parser_t *parser = nullptr;
        // Each downloaded record is parsed with the model it was downloaded with. The date is read
        // from the entry in which the image stored its page fields.
        ASSERT_EQ(oceanic_atom2_parser_create(&parser, context, all.dives[i].data(), all.dives[i].size(), c.model),
                  QV_STATUS_SUCCESS);
        qv_datetime_t dt{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, dive.year);
        EXPECT_EQ(dt.month, dive.month);
        EXPECT_EQ(dt.day, dive.day);
        EXPECT_EQ(dt.hour, dive.hour);
        EXPECT_EQ(dt.minute, dive.minute);
        qv_parser_destroy(parser);
    }
}

TEST_F(OceanicAtom2Test, CallbackReturningZeroStopsBeforeOlderProfilesAreRead)
{
    serve(Sim::atom2(), encoded(atom2::MODEL_ATOM2), QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(atom2::MODEL_ATOM2), QV_STATUS_SUCCESS);
    Download one;
    // collect stops after the first dive, which the test name describes as the callback returning
    // zero. foreach still reports success.
    one.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &one), QV_STATUS_SUCCESS);
    ASSERT_EQ(one.dives.size(), 1u);
    // The newest record is the last one the image placed.
    EXPECT_EQ(one.dives[0], image.records.back());
}

TEST_F(OceanicAtom2Test, ReadsOfADeviceWithLargePagesAreServedFromTheCache)
{
    serve(Sim::sage(), encoded(atom2::MODEL_SAGE), QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(atom2::MODEL_SAGE), QV_STATUS_SUCCESS);
    // Counted after the open, so only the reads below are measured.
    const size_t before = count(0xB8);

    unsigned char data[64] = {};
    // 64 bytes at 0x30 lie within the first 256-byte page. One command, B8 00 00, fetches that
    // whole page from its start.
    ASSERT_EQ(qv_device_read(device, 0x30, data, sizeof(data)), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(data, data + 64), Bytes(image.memory.begin() + 0x30, image.memory.begin() + 0x70));
    ASSERT_EQ(count(0xB8), before + 1);
    EXPECT_EQ(sim->commands().back().bytes, (Bytes{0xB8, 0x00, 0x00}));

    // 0x40 lies in the page that is already cached, so no command is sent.
    ASSERT_EQ(qv_device_read(device, 0x40, data, 16), QV_STATUS_SUCCESS);
    EXPECT_EQ(count(0xB8), before + 1);

    // The second 256-byte page is asked for in 16-byte units.
    ASSERT_EQ(qv_device_read(device, 0x100, data, 16), QV_STATUS_SUCCESS);
    // 0x100 / 16 = 0x10 is the page start in 16-byte units.
    EXPECT_EQ(sim->commands().back().bytes, (Bytes{0xB8, 0x00, 0x10}));

    // Address 0x38 and length 8 are not multiples of 16, and both reads are refused.
    EXPECT_EQ(qv_device_read(device, 0x38, data, 16), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_read(device, 0x30, data, 8), QV_STATUS_INVALIDARGS);
}

TEST_F(OceanicAtom2Test, WriteSendsTwoStepsPerPageAndInvalidatesTheCache)
{
    serve(Sim::atom2(), encoded(atom2::MODEL_ATOM2), QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(atom2::MODEL_ATOM2), QV_STATUS_SUCCESS);

    unsigned char data[32];
    // This read fills the cache for the page at 0x100. The read-back below shows whether the write
    // dropped that page.
    ASSERT_EQ(qv_device_read(device, 0x100, data, 16), QV_STATUS_SUCCESS);
    for (unsigned int i = 0; i < 32; ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(qv_device_write(device, 0x100, data, 32), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(sim->memory().begin() + 0x100, sim->memory().begin() + 0x120), Bytes(data, data + 32));
    // 32 bytes are two 16-byte pages, and there is one command starting 0xB2 per page.
    EXPECT_EQ(count(0xB2), 2u);

    unsigned char back[16] = {};
    ASSERT_EQ(qv_device_read(device, 0x100, back, 16), QV_STATUS_SUCCESS);
    // The read-back returns the written bytes, not the earlier cached ones, so the write
    // invalidated the cache.
    EXPECT_EQ(Bytes(back, back + 16), Bytes(data, data + 16));
    // The address 0x101 is not a multiple of 16 and is refused.
    EXPECT_EQ(qv_device_write(device, 0x101, data, 16), QV_STATUS_INVALIDARGS);
}

TEST_F(OceanicAtom2Test, DumpReadsTheWholeMemoryAndReportsTheDevice)
{
    serve(Sim::atom2(), encoded(atom2::MODEL_ATOM2), QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(atom2::MODEL_ATOM2), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    // The dump holds the simulator's whole memory, byte for byte.
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)),
              image.memory);
    qv_buffer_free(buffer);
    // Events are registered only after the open returns. The one devinfo event is therefore the
    // dump's own.
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 0x4342u);
}

TEST_F(OceanicAtom2Test, CloseSendsQuitAndAcceptsItsAcknowledge)
{
    serve(Sim::atom2(), {}, QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(atom2::MODEL_ATOM2), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    // Nulled so that TearDown does not close the device a second time.
    device = nullptr;
    // The quit command is the last one the simulator saw, and close returns success once it is
    // acknowledged.
    EXPECT_EQ(sim->commands().back().bytes, (Bytes{0x6A, 0x05, 0xA5, 0x00}));
}

TEST_F(OceanicAtom2Test, EmptyLogbookDeliversNothing)
{
    serve(Sim::atom2(), {}, QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(atom2::MODEL_ATOM2), QV_STATUS_SUCCESS);
    Download none;
    ASSERT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());
    // With no records the walk logs this message and still returns success.
    EXPECT_TRUE(logged_text("Uninitialized logbook entries detected!"));
}

// ---------------------------------------------------------------------------
// Identification

TEST_F(OceanicAtom2Test, FirmwareLimitedRowWinsOnlyFromItsFirmware)
{
    Sim::Identity identity = Sim::atom2();
    serve(identity, {}, QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(0x4342), QV_STATUS_SUCCESS);
    // "2M ATOM r" with 0x3350: the row with minimum 0x3349 (layout 17).
    auto *common = static_cast<oceanic_common_device_t *>(device);
    EXPECT_EQ(common->model, 0x4342u);
    EXPECT_EQ(common->firmware, 0x3350u);
    EXPECT_EQ(common->layout, oceanic_atom2_layout(17));
}

struct MatchCase {
    const char *version; // 16 bytes
    unsigned int model;
    // A layout index, compared through oceanic_atom2_layout.
    unsigned int layout;
    unsigned int firmware;
};

TEST(OceanicAtom2Versions, TableRowsAndFallback)
{
    // Some names appear twice. The firmware decides between the two "2M ATOM" rows and the two
    // "WISDOM" rows, and the size text decides between the two "AQUA200C" rows. The two firmware
    // bytes sit at 9-10 for most names but at 8-9 for "MANTA  R" and "WISDOM R".
    const MatchCase cases[] = {
        {"2M ATOM r\x33\x48 512K", 0x4342, 15, 0x3348},
        {"2M ATOM r\x33\x49 512K", 0x4342, 17, 0x3349},
        {"MANTA  R\x32\x41  512K", 0x4345, 15, 0x3241},
        {"WISDOM R\x33\x42  512K", 0x4458, 14, 0x3342},
        {"WISDOM R\x33\x41  512K", 0x4350, 14, 0x3341},
        {"MUNDIAL R\x33\x01 512K", 0x4550, 21, 0x3301},
        {"AQUA200C \x11\x22 1024", 0x4749, 11, 0x1122},
        {"AQUA200C \x11\x22 512K", 0x4649, 17, 0x1122},
        {"OCEANOCX \x01\x02 WXYZ", 0x4552, 4, 0x0102},
        {"AQUA770R \x01\x02 \x00\x01\x02\x03", 0x4651, 3, 0x0102},
        {"SWDRAGON \x31\x32 2048", 0x4647, 2, 0x3132},
        {"OCEVEO10 \x01\x02   8K", 0x4358, 6, 0x0102},
    };
    for (const MatchCase &c : cases) {
        unsigned int firmware = 0;
        // Returns the matching row, or null when no row matches. The firmware it found is written
        // through the last argument.
        const oceanic_version_t *row =
            oceanic_common_match_version(reinterpret_cast<const unsigned char *>(c.version), oceanic_atom2_versions(),
                                         OCEANIC_ATOM2_VERSION_COUNT, &firmware);
        ASSERT_NE(row, nullptr) << c.version;
        EXPECT_EQ(row->model, c.model) << c.version;
        EXPECT_EQ(row->layout, oceanic_atom2_layout(c.layout)) << c.version;
        EXPECT_EQ(firmware, c.firmware) << c.version;
    }

    // Unknown names fall back by the size text.
    const struct {
        const char *version;
        unsigned int layout;
    } unknown[] = {
        {"UNKNOWN1 \x01\x02 1024", 11}, {"UNKNOWN1 \x01\x02 256K", 18}, {"UNKNOWN1 \x01\x02 512K", 19},
        {"UNKNOWN1 \x01\x02 2048", 7},  {"UNKNOWN1 \x01\x02 ????", 19},
    };
    for (const auto &u : unknown) {
        const auto *version = reinterpret_cast<const unsigned char *>(u.version);
        EXPECT_EQ(oceanic_common_match_version(version, oceanic_atom2_versions(), OCEANIC_ATOM2_VERSION_COUNT, nullptr),
                  nullptr);
        EXPECT_EQ(oceanic_atom2_fallback_layout(version), oceanic_atom2_layout(u.layout)) << u.version;
    }

    // Read page factors.
    EXPECT_EQ(oceanic_atom2_read_page_factor(oceanic_atom2_layout(13)), 8u);
    EXPECT_EQ(oceanic_atom2_read_page_factor(oceanic_atom2_layout(20)), 8u);
    EXPECT_EQ(oceanic_atom2_read_page_factor(oceanic_atom2_layout(3)), 16u);
    EXPECT_EQ(oceanic_atom2_read_page_factor(oceanic_atom2_layout(11)), 1u);
}

TEST_F(OceanicAtom2Test, UnknownDeviceOpensWithTheLayoutOfItsSizeText)
{
    Sim::Identity identity = Sim::atom2();
    // This name matches no row. The size text "1024" then picks layout 11, and the model stays 0
    // even though 0x4342 was asked for.
    const char page[] = "NEWMODEL \x01\x02 1024";
    std::memcpy(identity.version.data(), page, 16);
    identity.layout = {0x20000, 0x240, 0xA40, 8, 0xA40, 0x1FE00, 1, 0x1FFF};
    serve(identity, {}, QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(0x4342), QV_STATUS_SUCCESS);
    auto *common = static_cast<oceanic_common_device_t *>(device);
    EXPECT_EQ(common->model, 0u);
    EXPECT_EQ(common->layout, oceanic_atom2_layout(11));
    EXPECT_TRUE(logged_text("Unsupported device detected!"));
}

// ---------------------------------------------------------------------------
// Retries and refusals

TEST_F(OceanicAtom2Test, TimeoutThenSuccessRetriesWithALongerPause)
{
    serve(Sim::atom2(), {}, QV_TRANSPORT_SERIAL);
    // The faults hit the first and the second version request (0x84). The third request is
    // answered.
    sim->inject({Fault::silence, 0x84, 0});
    sim->inject({Fault::silence, 0x84, 1});
    ASSERT_EQ(open(0x4342), QV_STATUS_SUCCESS);
    // Three requests in all: two timeouts and then the success.
    EXPECT_EQ(count(0x84), 3u);

    // The pause before each command (2 ms now) stays for later commands:
    // one more read costs its pause on the virtual clock.
    const uint64_t before = clock.now();
    unsigned char data[16];
    ASSERT_EQ(qv_device_read(device, 0, data, 16), QV_STATUS_SUCCESS);
    // The difference is exactly the pause, so the answers themselves cost no virtual time.
    EXPECT_EQ(clock.now() - before, 2u);
}

TEST_F(OceanicAtom2Test, ThreeFailuresEndTheOpen)
{
    serve(Sim::atom2(), {}, QV_TRANSPORT_SERIAL);
    // Wrong start bytes on each of the three attempts: the open fails with a protocol error after
    // exactly three version requests and leaves device null.
    for (unsigned int i = 0; i < 3; ++i)
        sim->inject({Fault::wrong_start, 0x84, i});
    EXPECT_EQ(open(0x4342), QV_STATUS_PROTOCOL);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(count(0x84), 3u);
    EXPECT_TRUE(logged_text("Unexpected answer start byte(s)."));
}

TEST_F(OceanicAtom2Test, BadChecksumIsRetried)
{
    serve(Sim::atom2(), encoded(atom2::MODEL_ATOM2), QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(0x4342), QV_STATUS_SUCCESS);
    // Only the first 0xB1 command after the open gets a bad checksum. Its retry succeeds, so the
    // read returns the right bytes after two commands.
    sim->inject({Fault::bad_checksum, 0xB1, 0});
    unsigned char data[16];
    ASSERT_EQ(qv_device_read(device, 0x40, data, 16), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(data, data + 16), Bytes(image.memory.begin() + 0x40, image.memory.begin() + 0x50));
    EXPECT_EQ(count(0xB1), 2u);
    EXPECT_TRUE(logged_text("Unexpected answer checksum."));
}

TEST_F(OceanicAtom2Test, RefusedCommandIsNotRetried)
{
    serve(Sim::atom2(), {}, QV_TRANSPORT_SERIAL);
    // A refusal ends the open at once with UNSUPPORTED. There is one version request and no retry.
    sim->inject({Fault::refuse, 0x84, 0});
    EXPECT_EQ(open(0x4342), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(count(0x84), 1u);
}

TEST_F(OceanicAtom2Test, CancellationStopsBeforeTheNextExchange)
{
    serve(Sim::atom2(), encoded(atom2::MODEL_ATOM2), QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(0x4342), QV_STATUS_SUCCESS);
    // The cancel callback always returns 1, so the walk is cancelled before any dive arrives.
    qv_device_set_cancel(device, [](void *) { return 1; }, nullptr);
    Download none;
    EXPECT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_CANCELLED);
    EXPECT_TRUE(none.dives.empty());
}

// ---------------------------------------------------------------------------
// Bluetooth Low Energy

TEST_F(OceanicAtom2Test, HandshakeCarriesTheDigitsOfTheName)
{
    Sim::Identity identity = Sim::sage();
    // Eight characters. The handshake carries the six digits after "SG", one digit per byte.
    identity.name = "SG204817";
    serve(identity, {}, QV_TRANSPORT_BLE);
    ASSERT_EQ(open(atom2::MODEL_SAGE), QV_STATUS_SUCCESS);
    ASSERT_EQ(count(0xE5), 1u);
    const auto it = std::find_if(sim->commands().begin(), sim->commands().end(),
                                 [](const Sim::Command &c) { return c.bytes[0] == 0xE5; });
    // After 0xE5 come the digits 2, 0, 4, 8, 1 and 7, then two zero bytes, then 22, which is the
    // sum of the eight bytes before it.
    EXPECT_EQ(it->bytes, (Bytes{0xE5, 2, 0, 4, 8, 1, 7, 0, 0, 22}));
}

TEST_F(OceanicAtom2Test, HandshakeEdgeCases)
{
    // Names of seven or nine characters fail the open with an I/O error. An unavailable name or a
    // refused handshake only logs a message, and the open still succeeds.
    struct {
        const char *name;
        bool available;
        bool refuse;
        qv_status_t status;
        const char *message;
    } cases[] = {
        {"SG20481", true, false, QV_STATUS_IO, "Bluetooth device name too short."},
        {"SG2048177", true, false, QV_STATUS_IO, "Bluetooth device name too short."},
        {"SG204817", false, false, QV_STATUS_SUCCESS, "Bluetooth device name unavailable."},
        {"SG204817", true, true, QV_STATUS_SUCCESS, "Bluetooth handshake not supported."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that each case can find only its own message.
        logged.clear();
        Sim::Identity identity = Sim::sage();
        identity.name = c.name;
        serve(identity, {}, QV_TRANSPORT_BLE);
        sim->set_name_available(c.available);
        sim->set_refuse_handshake(c.refuse);
        EXPECT_EQ(open(atom2::MODEL_SAGE), c.status);
        EXPECT_TRUE(logged_text(c.message));
        // Closed and nulled here, so the next serve starts fresh and TearDown finds nothing left
        // to close.
        if (device != nullptr)
            qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
}

TEST_F(OceanicAtom2Test, AnswerSplitIntoManyFramesIsJoined)
{
    serve(Sim::sage(), encoded(atom2::MODEL_SAGE), QV_TRANSPORT_BLE);
    // Each frame carries five payload bytes, so a 256-byte answer arrives in many frames that must
    // be joined in order.
    sim->set_frame_payload(5);
    ASSERT_EQ(open(atom2::MODEL_SAGE), QV_STATUS_SUCCESS);
    unsigned char data[256];
    ASSERT_EQ(qv_device_read(device, 0x900, data, sizeof(data)), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(data, data + 256), Bytes(image.memory.begin() + 0x900, image.memory.begin() + 0xA00));
}

TEST_F(OceanicAtom2Test, FramesFromAnOlderExchangeAreRefused)
{
    serve(Sim::sage(), encoded(atom2::MODEL_SAGE), QV_TRANSPORT_BLE);
    ASSERT_EQ(open(atom2::MODEL_SAGE), QV_STATUS_SUCCESS);
    // Stale sequence bytes on the first three 0xB8 commands after the open use up every attempt of
    // the read.
    for (unsigned int i = 0; i < 3; ++i)
        sim->inject({Fault::stale_sequence, 0xB8, i});
    unsigned char data[16];
    EXPECT_EQ(qv_device_read(device, 0, data, sizeof(data)), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const Logged &l) {
        return l.message.rfind("Unexpected packet sequence byte", 0) == 0;
    }));
    // The sequence byte follows every successful exchange.
    ASSERT_EQ(qv_device_read(device, 0, data, sizeof(data)), QV_STATUS_SUCCESS);
    const auto &commands = sim->commands();
    ASSERT_GE(commands.size(), 2u);
    // The values are compared as bytes because the sequence wraps at 256. The refused reads left
    // it unchanged, so this read carries the version request's value plus two.
    EXPECT_EQ(static_cast<uint8_t>(commands[commands.size() - 1].sequence),
              static_cast<uint8_t>(commands[0].sequence + 2)); // version, handshake
}

TEST_F(OceanicAtom2Test, ShortBleAnswerIsAProtocolError)
{
    serve(Sim::sage(), {}, QV_TRANSPORT_BLE);
    ASSERT_EQ(open(atom2::MODEL_SAGE), QV_STATUS_SUCCESS);
    for (unsigned int i = 0; i < 3; ++i)
        sim->inject({Fault::short_answer, 0xB8, i});
    unsigned char data[16];
    EXPECT_EQ(qv_device_read(device, 0, data, sizeof(data)), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_text("Unexpected number of bytes received (258 259)."));
}

// Builds a default identity with only the model, the version page and the layout set. The version
// literal must supply 16 bytes.
Sim::Identity identity_named(const char *version, unsigned int model, const Sim::Layout &layout)
{
    Sim::Identity identity;
    identity.model = model;
    std::memcpy(identity.version.data(), version, 16);
    identity.layout = layout;
    return identity;
}

// A profile in high memory takes whole 256-byte pages; the entry's page
// fields count those pages from the start of high memory, and its bytes
// 12-13 the profile's 16-byte pages less one, so that the download cuts the
// unused rest of the last page away.
TEST(OceanicAtom2Image, HighMemoryProfilesTakeWholePages)
{
    const Sim::Identity identity = Sim::proplusx();
    const std::vector<Bytes> records = encoded(atom2::MODEL_PROPLUSX);
    // The profiles start one page into high memory, at 0x40100.
    const Sim::Image image = Sim::build_image(identity, records, 0, 0x40100);
    ASSERT_EQ(image.records.size(), records.size());
    unsigned int address = 0x40100;
    for (size_t i = 0; i < records.size(); ++i) {
        const Bytes &record = image.records[i];
        const unsigned int length = static_cast<unsigned int>(record.size() - 16);
        // Whole 256-byte pages: a 320-byte profile takes (320 + 255) / 256 = 2 pages.
        const unsigned int pages = (length + 255) / 256;
        // Page numbers count from 0x40000. A 320-byte profile at 0x40100 has first page 1 and last
        // page 1 + 2 - 1 = 2.
        EXPECT_EQ(static_cast<unsigned int>(record[4] | record[5] << 8), (address - 0x40000) / 256) << i;
        EXPECT_EQ(static_cast<unsigned int>(record[6] | record[7] << 8), (address - 0x40000) / 256 + pages - 1) << i;
        // For the same 320 bytes this is 320 / 16 - 1 = 19.
        EXPECT_EQ(static_cast<unsigned int>(record[12] | record[13] << 8), length / 16 - 1) << i;
        // The rest of the record is what the encoder wrote.
        EXPECT_EQ(Bytes(record.begin() + 16, record.end()), Bytes(records[i].begin() + 16, records[i].end())) << i;
        EXPECT_EQ(Bytes(image.memory.begin() + address, image.memory.begin() + address + length),
                  Bytes(record.begin() + 16, record.end()))
            << i;
        // The next profile starts on the next page boundary, and the rest of the last page stays
        // unused.
        address += pages * 256;
    }
    // 0x40010 is not on a 256-byte page boundary, and build_image throws.
    EXPECT_THROW(Sim::build_image(identity, records, 0, 0x40010), std::invalid_argument);
}

TEST_F(OceanicAtom2Test, ReadCrossingIntoHighMemorySwitchesCommands)
{
    // A Pro Plus X: 256-byte pages below high memory, high memory from 0x40000.
    Sim::Layout layout = {0x440000, 0x1000, 0x10000, 16, 0x40000, 0x440000, 1, 0x3FFF};
    // The high-memory start is set by name after the aggregate.
    layout.high = 0x40000;
    const Sim::Identity identity = identity_named("OCEANOCX \x01\x02 \x00\x00\x00\x00", 0x4552, layout);
    image = Sim::build_image(identity, {});
    // Different bytes on both sides of 0x40000, so a read from the wrong page or with the wrong
    // command would not match.
    for (unsigned int i = 0x3FF00; i < 0x40200; ++i)
        image.memory[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    sim = std::make_unique<Sim>(identity, image.memory);
    ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    ASSERT_EQ(open(0x4552), QV_STATUS_SUCCESS);
    unsigned char data[0x120] = {};
    // The read covers 0x3FFF0 to 0x4010F: 16 bytes below high memory and 0x110 bytes above it.
    ASSERT_EQ(qv_device_read(device, 0x3FFF0, data, sizeof(data)), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(data, data + sizeof(data)),
              Bytes(image.memory.begin() + 0x3FFF0, image.memory.begin() + 0x3FFF0 + sizeof(data)));
    const auto &commands = sim->commands();
    ASSERT_GE(commands.size(), 3u);
    // The low part comes from the 256-byte page at 0x3FF00, addressed in 16-byte units as 0x3FF0.
    EXPECT_EQ(commands[commands.size() - 3].bytes, (Bytes{0xB8, 0x3F, 0xF0}));
    // The high part comes from high-memory pages 0 and 1 through commands starting 0xF6.
    EXPECT_EQ(commands[commands.size() - 2].bytes, (Bytes{0xF6, 0x00, 0x00}));
    EXPECT_EQ(commands[commands.size() - 1].bytes, (Bytes{0xF6, 0x00, 0x01}));
}

TEST_F(OceanicAtom2Test, ProPlus4OverBleRehandshakesEveryFiftiethRead)
{
    // Layout 13: 128-byte reads with a 16-bit sum for this model.
    Sim::Identity identity =
        identity_named("PROPLUS4 \x01\x02 512K", 0x4656, {0x10000, 0x3E0, 0xA40, 8, 0xA40, 0xFE00, 0, 0x0FFF});
    identity.crc16_for_128 = true;
    identity.name = "PP123456";
    serve(identity, encoded(atom2::MODEL_ATOM2), QV_TRANSPORT_BLE);
    ASSERT_EQ(open(0x4656), QV_STATUS_SUCCESS);
    // The open sends one version request and one handshake.
    EXPECT_EQ(count(0x84), 1u);
    EXPECT_EQ(count(0xE5), 1u);

    std::vector<unsigned char> data(50 * 128);
    ASSERT_EQ(qv_device_read(device, 0, data.data(), data.size()), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(data.begin(), data.end()), Bytes(image.memory.begin(), image.memory.begin() + 50 * 128));
    EXPECT_EQ(count(0xB4), 50u);
    // Before the 50th read, the version request and the handshake are repeated, so each count
    // rises to two. The read address is 49 * 8 = 392 = 0x188.
    EXPECT_EQ(count(0x84), 2u);
    EXPECT_EQ(count(0xE5), 2u);
    // The 50th read command follows the version request and the handshake.
    const auto &commands = sim->commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[commands.size() - 3].bytes[0], 0x84);
    EXPECT_EQ(commands[commands.size() - 2].bytes[0], 0xE5);
    EXPECT_EQ(commands[commands.size() - 1].bytes, (Bytes{0xB4, 0x01, 0x88})); // page 49 in 16-byte units
}

TEST_F(OceanicAtom2Test, PublicVersionAndKeepalive)
{
    serve(Sim::atom2(), {}, QV_TRANSPORT_SERIAL);
    ASSERT_EQ(open(0x4342), QV_STATUS_SUCCESS);
    unsigned char version[16] = {};
    // The caller's buffer must hold the 16-byte version page; 15 bytes are refused.
    ASSERT_EQ(oceanic_atom2_device_version(device, version, sizeof(version)), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(version, version + 16), Bytes(sim->identity().version.begin(), sim->identity().version.end()));
    EXPECT_EQ(oceanic_atom2_device_version(device, version, 15), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(oceanic_atom2_device_keepalive(device), QV_STATUS_SUCCESS);
    // The keepalive is the last command the simulator saw.
    EXPECT_EQ(sim->commands().back().bytes, (Bytes{0x91, 0x05, 0xA5}));
    EXPECT_EQ(oceanic_atom2_device_keepalive(nullptr), QV_STATUS_INVALIDARGS);
}

} // namespace
