// The i330R family device against its simulator on Bluetooth Low Energy
// memory streams: the packet checksum, access with a stored access code,
// the PIN exchange when there is none or it is stale, the authentication
// code, the calibration data and flash map, the download and dump of the
// i330R and the DSX, and the packet-level faults.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>
#include <libquivelmarine/pelagic_i330r.h>

#include "backends/oceanic/oceanic_common.h"
#include "backends/oceanic/pelagic_i330r.h"

#include "sim/core/sim.h"
#include "sim/oceanic/pelagic_i330r.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::PelagicI330r;
using Fault = qvsim::PelagicI330r::Fault;
namespace i330r = qvsim::i330r;
using Code = std::array<uint8_t, 16>;

// The built-in logbook encoded for a model, kept in logbook order. serve stores the result, and
// expect_dives compares downloads against it.
std::vector<Bytes> encoded(unsigned int model)
{
    std::vector<Bytes> records;
    for (const i330r::Dive &dive : i330r::builtin_logbook())
        records.push_back(i330r::encode(dive, model));
    return records;
}

// Given to both the simulated device and the host storage, so an open with it needs no PIN.
const Code KNOWN = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// Logs from info level upward, which the warning and error checks read back.
class PelagicI330rTest : public qvtest::LoggedContextTest {
protected:
    PelagicI330rTest() : LoggedContextTest(QV_LOGLEVEL_INFO) {}

    void SetUp() override
    {
        LoggedContextTest::SetUp();
        // The authentication codes set through pelagic_i330r_set_authcode are read back without
        // any device (see the setter test). Both groups are therefore cleared before and after
        // each test, so that a code set by one test cannot reach the next.
        pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_DSX, nullptr, 0);
        pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_OTHERS, nullptr, 0);
    }

    void TearDown() override
    {
        // The device stays null when the open failed.
        if (device != nullptr)
            qv_device_close(device);
        qv_iostream_close(stream);
        pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_DSX, nullptr, 0);
        pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_OTHERS, nullptr, 0);
        LoggedContextTest::TearDown();
    }

    // Builds a memory image holding the model's encoded dives and starts a simulator whose host
    // storage holds the given code, or nothing for nullopt. It then opens a Bluetooth Low Energy
    // memory stream on that simulator. serve overwrites stream, so tests that serve again close
    // and null it first, and TearDown does not close it twice.
    void serve(Sim::Identity identity, std::optional<Code> stored)
    {
        records = encoded(identity.model);
        image = Sim::build_image(identity, records);
        sim = std::make_unique<Sim>(identity, image);
        sim->set_host_storage(stored);
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock, QV_TRANSPORT_BLE), QV_STATUS_SUCCESS);
    }

    static Sim::Identity known(unsigned int model = i330r::MODEL_I330R)
    {
        Sim::Identity identity = Sim::of_model(model);
        identity.accesscode = KNOWN;
        return identity;
    }

    // Events are registered only once the open has returned a device, so anything the open itself
    // emits is not recorded.
    qv_status_t open(unsigned int model = i330r::MODEL_I330R)
    {
        qv_status_t status = pelagic_i330r_device_open(&device, context, stream, model);
        if (device != nullptr)
            qv_device_set_events(device, QV_EVENT_DEVINFO | QV_EVENT_PROGRESS, on_event, this);
        return status;
    }

    // Keeps a copy of each devinfo event. Progress events are requested but ignored.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<PelagicI330rTest *>(userdata);
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
    }

    // Host packets with this command and flags.
    size_t sent(uint8_t command, uint8_t flags) const
    {
        // Counts host packets of at least 5 bytes whose byte 2 is the command and byte 1 the
        // flags. This is how tests show that a command was or was not sent, such as 0xFB with
        // 0x40.
        return std::count_if(sim->packets().begin(), sim->packets().end(), [&](const Bytes &p) {
            return p.size() >= 5 && p[2] == command && p[1] == flags;
        });
    }

    qvsim::Clock clock;
    std::unique_ptr<Sim> sim;
    Sim::Image image;
    std::vector<Bytes> records;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_devinfo_t> devinfo;
};

// Downloads arrive newest first, so dive i is compared with record size − 1 − i. Only the first 8
// bytes and the bytes from entry onward are compared. Each fingerprint is entry bytes long: 64 for
// the i330R and 512 for the DSX.
void expect_dives(const Download &download, const std::vector<Bytes> &records, unsigned int entry)
{
    ASSERT_EQ(download.dives.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Bytes &record = records[records.size() - 1 - i];
        const Bytes &dive = download.dives[i];
        ASSERT_EQ(dive.size(), record.size()) << i;
        EXPECT_TRUE(std::equal(record.begin() + entry, record.end(), dive.begin() + entry)) << i;
        EXPECT_TRUE(std::equal(record.begin(), record.begin() + 8, dive.begin())) << i;
        EXPECT_EQ(download.fingerprints[i].size(), entry);
    }
}

TEST(PelagicI330rChecksum, KnownValues)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    // An empty input gives 0.
    EXPECT_EQ(pelagic_i330r_checksum(abc, 3), 0x7C);
    EXPECT_EQ(pelagic_i330r_checksum(abc, 0), 0x00);
}

TEST(PelagicI330rAuthcode, TheSetterChecksItsArguments)
{
    const unsigned char code[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Group 2 is rejected, as are a length other than 9 and a null code with a nonzero length. A
    // null code with length 0 clears the group, as below.
    EXPECT_EQ(pelagic_i330r_set_authcode(2, code, 9), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_DSX, code, 8), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_DSX, nullptr, 9), QV_STATUS_INVALIDARGS);
    ASSERT_EQ(pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_DSX, code, 9), QV_STATUS_SUCCESS);

    unsigned char out[9] = {};
    bool configured = false;
    // 0x4741 reads back the code stored for the DSX group. 0x4744 gets nine zero bytes and is
    // reported as not configured.
    pelagic_i330r_authcode(0x4741, out, &configured);
    EXPECT_TRUE(configured);
    EXPECT_EQ(std::memcmp(out, code, 9), 0);
    pelagic_i330r_authcode(0x4744, out, &configured);
    EXPECT_FALSE(configured);
    EXPECT_EQ(std::count(out, out + 9, 0), 9);
    ASSERT_EQ(pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_DSX, nullptr, 0), QV_STATUS_SUCCESS);
    pelagic_i330r_authcode(0x4741, out, &configured);
    EXPECT_FALSE(configured);
}

TEST_F(PelagicI330rTest, AKnownAccessCodeOpensWithoutAPin)
{
    serve(known(), KNOWN);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // With matching stored and device codes, no PIN is asked for and no 0xFB packet with flags
    // 0x40 is sent.
    EXPECT_EQ(sim->pin_requests(), 0u);
    EXPECT_EQ(sent(0xFB, 0x40), 0u);
    const auto *common = static_cast<const oceanic_common_device_t *>(device);
    EXPECT_EQ(common->model, i330r::MODEL_I330R);
    EXPECT_EQ(common->layout, pelagic_i330r_layout(1));
    EXPECT_EQ(common->pages_per_read, 256u);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_dives(download, records, 64);
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, i330r::MODEL_I330R);
    EXPECT_EQ(devinfo[0].serial, 123456u);
    EXPECT_EQ(devinfo[0].firmware, 0u);

    // The dives decode (the Atom 2 format of the family).
    for (const Bytes &dive : download.dives) {
        qv_parser_t *parser = nullptr;
        ASSERT_EQ(qv_parser_new(&parser, device, dive.data(), dive.size()), QV_STATUS_SUCCESS);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        EXPECT_GT(divetime, 0u);
        qv_parser_destroy(parser);
    }

    // Dives are newest first, so the fingerprint of the second one stops the next download after
    // the newest, leaving one dive.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[1].data(), 64), QV_STATUS_SUCCESS);
    Download newer;
    ASSERT_EQ(qv_device_foreach(device, collect, &newer), QV_STATUS_SUCCESS);
    EXPECT_EQ(newer.dives.size(), 1u);
}

TEST_F(PelagicI330rTest, WithoutStorageThePinBuysAnAccessCode)
{
    serve(Sim::of_model(i330r::MODEL_I330R), std::nullopt);
    sim->add_host_pin("123456");
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Access denied, no access code."));
    EXPECT_EQ(sim->pin_requests(), 1u);
    // Two requests for access: without a code, then with the new one.
    EXPECT_EQ(sent(0xFA, 0x80), 2u);
    const Bytes digits = {1, 2, 3, 4, 5, 6};
    const auto it = std::find_if(sim->packets().begin(), sim->packets().end(),
                                 [](const Bytes &p) { return p[2] == 0xFB && p[1] == 0x80; });
    ASSERT_NE(it, sim->packets().end());
    // After the 5-byte packet header, the PIN travels as one value per digit, so "123456" becomes
    // 1 through 6.
    EXPECT_EQ(Bytes(it->begin() + 5, it->end()), digits);
}

TEST_F(PelagicI330rTest, AStaleAccessCodeIsReplacedAndStored)
{
    Code stale = KNOWN;
    // Flipping the first byte makes the stored code differ from the device's.
    stale[0] ^= 0xFF;
    serve(known(), stale);
    sim->add_host_pin("123456");
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Access denied, invalid access code."));
    ASSERT_TRUE(sim->host_storage().has_value());
    // After the PIN exchange, host storage holds the device's own code in place of the stale one.
    EXPECT_EQ(*sim->host_storage(), sim->accesscode());
    EXPECT_NE(*sim->host_storage(), stale);

    // The next connection presents it.
    qv_device_close(device);
    device = nullptr;
    logged.clear();
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // The count stays at 1 from the first open: the stored code now opens without a PIN and
    // without the warning.
    EXPECT_EQ(sim->pin_requests(), 1u);
    EXPECT_FALSE(logged_message(QV_LOGLEVEL_WARNING, "Access denied, invalid access code."));
}

TEST_F(PelagicI330rTest, AWrongPinEndsTheOpen)
{
    serve(Sim::of_model(i330r::MODEL_I330R), Code{});
    sim->add_host_pin("654321");
    // A wrong PIN fails with NOACCESS and leaves no device.
    EXPECT_EQ(open(), QV_STATUS_NOACCESS);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to request the access code."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to perform the bluetooth authentication."));
    // The refusal carries none of the answer's 16 bytes: that is no short answer.
    EXPECT_FALSE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected number of bytes received (0 16)."));
}

TEST_F(PelagicI330rTest, FourRefusalsEndTheOpenAfterThreePins)
{
    serve(Sim::of_model(i330r::MODEL_I330R), Code{});
    // Four PINs are queued, so the limit comes from the retry count and not from running out of
    // PINs.
    for (int i = 0; i < 4; ++i)
        sim->add_host_pin("123456");
    // Every second part of an access request is refused.
    for (unsigned int n = 0; n < 4; ++n)
        sim->inject({Fault::deny, 0xFA, 2 * n + 1});
    EXPECT_EQ(open(), QV_STATUS_NOACCESS);
    // The open gives up after three PIN requests while a fourth PIN is still queued.
    EXPECT_EQ(sim->pin_requests(), 3u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Maximum number of retries reached."));
}

TEST_F(PelagicI330rTest, PinsAreCheckedAndPaddedBeforeTheyAreSent)
{
    serve(Sim::of_model(i330r::MODEL_I330R), Code{});
    sim->add_host_pin("12a4");
    // A non-digit fails the open with INVALIDARGS before any 0xFB packet with flags 0x40 goes out.
    EXPECT_EQ(open(), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid pincode character (a)."));
    EXPECT_EQ(sent(0xFB, 0x40), 0u);
    qv_iostream_close(stream);
    stream = nullptr;

    Sim::Identity identity = Sim::of_model(i330r::MODEL_I330R);
    identity.pin = "1234";
    serve(identity, Code{});
    sim->add_host_pin("1234");
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const auto it = std::find_if(sim->packets().begin(), sim->packets().end(),
                                 [](const Bytes &p) { return p[2] == 0xFB && p[1] == 0x80; });
    ASSERT_NE(it, sim->packets().end());
    // A four-digit PIN is padded on the left with zeros to six digits.
    EXPECT_EQ(Bytes(it->begin() + 5, it->end()), (Bytes{0, 0, 1, 2, 3, 4}));
}

TEST_F(PelagicI330rTest, TheAuthenticationCodeIsTheConfiguredOne)
{
    Sim::Identity identity = known();
    identity.authcode = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    serve(identity, KNOWN);
    // The device expects an authentication code, and none is configured for any group, so the open
    // fails.
    EXPECT_EQ(open(), QV_STATUS_NOACCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to send the authentication code."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR,
                               "No authentication code is configured for this model (pelagic_i330r_set_authcode)."));
    qv_iostream_close(stream);
    stream = nullptr;
    logged.clear();

    // The DSX's code does not serve the i330R; the right group's does.
    ASSERT_EQ(pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_DSX, identity.authcode.data(), 9), QV_STATUS_SUCCESS);
    serve(identity, KNOWN);
    EXPECT_EQ(open(), QV_STATUS_NOACCESS);
    qv_iostream_close(stream);
    stream = nullptr;
    ASSERT_EQ(pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_OTHERS, identity.authcode.data(), 9),
              QV_STATUS_SUCCESS);
    serve(identity, KNOWN);
    EXPECT_EQ(open(), QV_STATUS_SUCCESS);
}

TEST_F(PelagicI330rTest, PacketFaultsAreProtocolErrors)
{
    struct Row {
        Fault fault;
        uint8_t command;
        const char *message;
        qv_status_t status;
    };
    const Row rows[] = {
        {Fault::short_data, 0x27, "Unexpected number of bytes received (250 256).", QV_STATUS_PROTOCOL},
        {Fault::bad_crc, 0x2F, "Failed to download the flash map.", QV_STATUS_PROTOCOL},
        {Fault::bad_checksum, 0x22, "Failed to send the wakeup command.", QV_STATUS_PROTOCOL},
        {Fault::wrong_command, 0x27, "Unexpected packet command byte (a7).", QV_STATUS_PROTOCOL},
        {Fault::silence, 0x97, "Failed to receive the data packet.", QV_STATUS_TIMEOUT},
    };
    // Each row gets a fresh stream and simulator with one fault on occurrence 0 of its command.
    // The open must fail with the row's status and message and leave no device. Silence ends in a
    // timeout; the other faults are protocol errors.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        logged.clear();
        qv_iostream_close(stream);
        stream = nullptr;
        serve(known(), KNOWN);
        sim->inject({row.fault, row.command, 0});
        EXPECT_EQ(open(), row.status);
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, row.message));
    }
}

TEST_F(PelagicI330rTest, AReadFaultEndsTheDownloadWithTheStatus)
{
    serve(known(), KNOWN);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // The fault hits occurrence 1 of command 0x0D, after the open has already succeeded. The check
    // below accepts either of the two read messages.
    sim->inject({Fault::short_data, 0x0D, 1});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to read the dive.") ||
                logged_message(QV_LOGLEVEL_ERROR, "Failed to read the memory."));
}

TEST_F(PelagicI330rTest, AFlashMapWithAnotherLogbookAreaFailsBeforeAnyRead)
{
    Sim::Identity identity = known();
    records = encoded(identity.model);
    image = Sim::build_image(identity, records);
    // Byte 80 is changed so that the logbook area the map gives no longer matches the one the
    // driver expects.
    image.flashmap[80] = 0x10; // the area begins elsewhere
    // The simulator seals what it sends: recompute the CRC here as it does.
    unsigned int crc = 0xFFFF;
    for (size_t i = 0; i < 254; ++i) {
        crc ^= static_cast<unsigned int>(image.flashmap[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    image.flashmap[254] = static_cast<uint8_t>(crc >> 8);
    image.flashmap[255] = static_cast<uint8_t>(crc & 0xFF);
    sim = std::make_unique<Sim>(identity, image);
    sim->set_host_storage(KNOWN);
    ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock, QV_TRANSPORT_BLE), QV_STATUS_SUCCESS);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected logbook ringbuffer area (00102010 00106000)"));
    // The mismatch is found from the flash map alone, before any 0x0D read is sent.
    EXPECT_EQ(sent(0x0D, 0x00), 0u);
}

TEST_F(PelagicI330rTest, TheDsxDownloadsItsWrappingLogbook)
{
    serve(known(i330r::MODEL_DSX), KNOWN);
    ASSERT_EQ(open(i330r::MODEL_DSX), QV_STATUS_SUCCESS);
    // The DSX takes layout 0, where the i330R takes layout 1.
    EXPECT_EQ(static_cast<const oceanic_common_device_t *>(device)->layout, pelagic_i330r_layout(0));
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_dives(download, records, 512);
    for (const Bytes &dive : download.dives) {
        qv_parser_t *parser = nullptr;
        ASSERT_EQ(qv_parser_new(&parser, device, dive.data(), dive.size()), QV_STATUS_SUCCESS);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        EXPECT_GT(divetime, 0u);
        qv_parser_destroy(parser);
    }
}

TEST_F(PelagicI330rTest, DumpReadsTheWholeMemory)
{
    serve(known(), KNOWN);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    // The dump must return the simulator's whole memory image, equal in size and byte for byte.
    ASSERT_EQ(qv_buffer_get_size(buffer), image.memory.size());
    EXPECT_EQ(std::memcmp(qv_buffer_get_data(buffer), image.memory.data(), image.memory.size()), 0);
    qv_buffer_free(buffer);
}

} // namespace
