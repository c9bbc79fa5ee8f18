// qvsim's Cressi simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/cressi/cressi_edy.h"
#include "sim/cressi/cressi_edy_dives.h"
#include "sim/cressi/cressi_goa.h"
#include "sim/cressi/cressi_leonardo.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Cressi Edy family (Archimede, IQ-700, Edy)

namespace cressi_edy_sim {

using qvsim::CressiEdy;
namespace edy = qvsim::edy;

CressiEdy::FaultPlan parse_fault(const std::string &spec, unsigned int model)
{
    static const FaultKind<CressiEdy::Fault> kinds[] = {
        {"bad-echo", CressiEdy::Fault::bad_echo},       {"no-echo", CressiEdy::Fault::no_echo},
        {"trailer", CressiEdy::Fault::bad_trailer},     {"short", CressiEdy::Fault::short_answer},
        {"silence", CressiEdy::Fault::silence},
    };
    return command_fault<CressiEdy::FaultPlan>(spec, kinds, model == edy::MODEL_ARCHIMEDE ? 0x45 : 0x52);
}

// Edy parse_fault and make share their arguments but are separate from the Leonardo and Goa ones,
// each kept in its own namespace so that cressi_simulators can name each family's make.
std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    const unsigned int code = model.model;
    // The model code is captured so that every --fault spec gets the default command byte of this
    // model.
    const auto plans = fault_plans(options, [code](const std::string &spec) { return parse_fault(spec, code); });

    std::vector<uint8_t> memory;
    if (options.image) {
        // An image must have the model's own memory size, which differs between models of the
        // family.
        memory = read_image(*options.image, CressiEdy::layout_of(code).memsize, model.name());
    } else {
        std::vector<std::vector<uint8_t>> records;
        // Each dive is encoded for the model with 32 as its last argument, matching the 32-byte
        // units counted below.
        for (const edy::Dive &dive : edy::builtin_logbook(code))
            records.push_back(edy::encode(dive, code, 32));
        // The newest dive wraps round the end of the profile ring, the
        // logbook round the end of its slots.
        const CressiEdy::Layout &l = CressiEdy::layout_of(code);
        // The start is counted in 32-byte units: whole records for all but the newest and half of
        // the newest. Records of 4, 3 and 4 units give 4 + 3 + 2 = 9, so the ring start lies 9
        // units before ring_end and the newest record's second half continues at ring_begin.
        size_t units = 0;
        for (size_t i = 0; i + 1 < records.size(); ++i)
            units += records[i].size() / 32;
        units += records.back().size() / 64;
        const unsigned int total = (l.ring_end - l.ring_begin) / 32;
        // Slot 58 is where the oldest record goes, which makes the logbook wrap round the end of
        // its slots.
        memory = CressiEdy::build_image(code, records, total - static_cast<unsigned int>(units), 58);
    }
    return armed(std::make_unique<CressiEdy>(code, std::move(memory)), plans);
}

} // namespace cressi_edy_sim

// ---------------------------------------------------------------------------
// Cressi Leonardo family (Leonardo, Giotto, Newton, Drake)

namespace cressi_leonardo_sim {

using qvsim::CressiLeonardo;
namespace leonardo = qvsim::leonardo;

// The serial number written into the built-in memory, the same one the help text shows.
constexpr uint32_t SERIAL = 120457;

CressiLeonardo::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<CressiLeonardo::Fault> kinds[] = {
        {"crc", CressiLeonardo::Fault::bad_crc},         {"bad-frame", CressiLeonardo::Fault::bad_frame},
        {"bad-ack", CressiLeonardo::Fault::bad_ack},     {"short", CressiLeonardo::Fault::short_answer},
        {"silence", CressiLeonardo::Fault::silence},
    };
    // The kind comes from the text before the colon, and the place from the read= or download=
    // keys after it.
    CressiLeonardo::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> read, download;
    parse_places(spec, {{"read", &read}, {"download", &download}}, "from 1 to 65535");
    if (read && download)
        throw Failure(bad_fault(spec) + "read= and download= exclude each other.");
    plan.request = read ? CressiLeonardo::Request::read : CressiLeonardo::Request::download;
    // The values are 1-based and FaultPlan counts from 0. "crc:read=2" gives read with occurrence
    // 1, and plain "crc" gives the first download, occurrence 0.
    plan.occurrence = static_cast<unsigned int>(read.value_or(download.value_or(1)) - 1);
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);

    std::vector<uint8_t> memory;
    // --image replaces the built-in logbook completely; it must hold the 32000 bytes of
    // MEMORY_SIZE.
    if (options.image) {
        memory = read_image(*options.image, leonardo::MEMORY_SIZE, model.name());
    } else {
        // The oldest entries in the last logbook slots; the newest profile
        // wraps round the end of the ring.
        const std::vector<leonardo::Dive> dives = leonardo::builtin_logbook(model.model);
        // The older dives take their profile plus 4 bytes each, and the newest takes half its
        // profile. Profiles of 200, 300 and 400 bytes give 204 + 304 + 200 = 708, so the start is
        // 32000 - 708 = 31292 and the newest profile's second half begins at RING_BEGIN.
        size_t before = 0;
        for (size_t i = 0; i + 1 < dives.size(); ++i)
            before += dives[i].profile.size() + 4;
        before += dives.back().profile.size() / 2;
        // Slot 58 puts the first two dives in the last two of the 60 ENTRIES slots.
        memory = leonardo::build_image(model.model, SERIAL, dives, 58,
                                       leonardo::RING_END - static_cast<unsigned int>(before));
    }
    return armed(std::make_unique<CressiLeonardo>(std::move(memory)), plans);
}

} // namespace cressi_leonardo_sim

// ---------------------------------------------------------------------------
// Cressi Goa family (Cartesio, Goa, Leonardo 2.0, Donatello, Michelangelo,
// Raffaello, Neon, Nepto)

namespace cressi_goa_sim {

using qvsim::CressiGoa;

// The Goa serial number, shared by the built-in device, the help text and the BLE device name.
constexpr uint32_t SERIAL = 3105127;

// Over the serial cable the identification carries the data format
// version (4); over BLE it is read from three characteristics and holds
// 9 bytes, the firmware (250) naming the same version.
CressiGoa::Identity identity(const Model &model, Transport transport)
{
    CressiGoa::Identity id;
    id.serial = SERIAL;
    // The model code is cut to one byte for the identity.
    id.model = static_cast<uint8_t>(model.model);
    id.firmware = 250;
    // Only the serial identification carries the version byte; over BLE the firmware value stands
    // for it.
    id.with_version = transport == Transport::serial;
    id.version = 4;
    return id;
}

CressiGoa::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<CressiGoa::Fault> kinds[] = {
        {"crc", CressiGoa::Fault::bad_reply_crc},        {"long-reply", CressiGoa::Fault::long_reply},
        {"block-crc", CressiGoa::Fault::bad_block_crc},  {"short-block", CressiGoa::Fault::short_block},
        {"bad-end", CressiGoa::Fault::bad_end},          {"silence", CressiGoa::Fault::silence},
    };
    // The defaults aim at the first request with command 0x22 and its first block. n and block are
    // 1-based and are turned into the 0-based counts of FaultPlan.
    CressiGoa::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> command, n, block;
    parse_places(spec, {{"command", &command}, {"n", &n}, {"block", &block}},
                 "(command: 0 to 255, n and block: 1 to 65535)");
    plan.command = static_cast<uint8_t>(command.value_or(0x22));
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    plan.block = static_cast<unsigned int>(block.value_or(1) - 1);
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    // Goa devices send whole dives rather than a memory dump, so no memory image can stand in for
    // them.
    refuse_image(model, options, "it sends dives one by one");
    const auto plans = fault_plans(options, parse_fault);
    // The identity follows the chosen transport, so the same device answers the serial form or the
    // BLE form.
    auto device = std::make_unique<CressiGoa>(CressiGoa::builtin(identity(model, options.transport)));
    return armed(std::move(device), plans);
}

// The Nordic UART service for the data, with the three identification
// characteristics beside it.
void ble_service(const Model &model, const Options &options, qvsim::FakeDevice &device)
{
    // The Nordic UART service is set up first; the characteristics below are appended to the
    // device's first service.
    ble::nordic_uart(model, options, device);
    // The devices advertise their model code and serial number in hexadecimal.
    char name[32];
    // The model code is printed in lowercase hex and the serial in uppercase hex: model code 10
    // with serial 3105127 gives "a_2F6167".
    std::snprintf(name, sizeof(name), "%x_%X", model.model, SERIAL);
    device.name = name;
    // A separate BLE identity is built here even when options.transport is serial, so the
    // characteristics always hold the BLE values. Each one is read-only.
    const CressiGoa goa = CressiGoa::builtin(identity(model, Transport::ble));
    for (const auto &[uuid, value] : goa.characteristics())
        device.services.front().characteristics.push_back({uuid, {"read"}, value});
}

} // namespace cressi_goa_sim

} // namespace

// The Cressi families qvsim simulates.
std::vector<Simulator> cressi_simulators()
{
    // Only the Goa row has a BLE service function; the Edy and Leonardo families are served
    // without one.
    return {
        {QV_FAMILY_CRESSI_EDY, cressi_edy_sim::make},
        {QV_FAMILY_CRESSI_LEONARDO, cressi_leonardo_sim::make},
        {QV_FAMILY_CRESSI_GOA, cressi_goa_sim::make, cressi_goa_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> cressi_help()
{
    // The numbers 40, 50 and 60 order these paragraphs among the other families' paragraphs in the
    // help output.
    return {
        {40,
         "Cressi Archimede, IQ-700 and Edy: the model's memory (8 KiB for the\n"
         "Archimede and IQ-700, 32 KiB for the Edy) with three dives whose logbook\n"
         "and profile ring wrap; --image: a memory of that size.\n"
         "Fault SPEC (Cressi Edy family): KIND[:command=C][,n=N]\n"
         "   KIND    bad-echo       one echoed byte is wrong\n"
         "           no-echo        a command byte is not echoed\n"
         "           trailer        the answer's trailer is not 'E'\n"
         "           short          the answer lacks its last bytes\n"
         "           silence        no answer\n"
         "   WHERE   command=C,n=N  the N-th command with first byte C (default: the\n"
         "                          first memory read, 0x52, 0x45 on the Archimede)\n"
         "   Each failed exchange is tried five times in all.\n"
         "   Examples: bad-echo   silence:n=2   short:command=0x44\n"},
        {50,
         "Cressi Leonardo, Giotto, Newton and Drake: the 32000-byte memory with\n"
         "three dives (serial number 120457); --image: 32000 bytes.\n"
         "Fault SPEC (Cressi Leonardo): KIND[:download=N|read=N]\n"
         "   KIND    crc            the CRC text is wrong\n"
         "           bad-frame      the answer opens with '['\n"
         "           bad-ack        the download acknowledge is wrong\n"
         "           short          the answer stops half-way\n"
         "           silence        no answer\n"
         "   WHERE   download=N     the N-th memory download (the default, N=1)\n"
         "           read=N         the N-th read request\n"
         "   Examples: crc   short:download=1   crc:read=2\n"},
        {60,
         "Cressi Cartesio, Goa, Leonardo 2.0, Donatello, Michelangelo, Raffaello,\n"
         "Neon and Nepto (serial or --transport ble): four dives in the data format\n"
         "of version 4 (scuba, free dive, gauge, advanced free dive), serial number\n"
         "3105127.\n"
         "Fault SPEC (Cressi Goa): KIND[:command=C][,n=N][,block=B]\n"
         "   KIND    crc            the reply frame's CRC is wrong\n"
         "           long-reply     the reply announces a 13-byte payload\n"
         "           block-crc      block B's CRC is wrong\n"
         "           short-block    block B stops half-way\n"
         "           bad-end        the end of the transfer is wrong\n"
         "           silence        no reply and no data\n"
         "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
         "                          the first dive, 0x22; 0x00 identification, 0x23\n"
         "                          logbook; over BLE 0x02 logbook, 0x03 dive)\n"
         "           block=B        the B-th block of that transfer (default 1)\n"
         "   Examples: block-crc   silence:command=0x23   short-block:n=2,block=1\n"},
    };
}

} // namespace qvsim_tool
