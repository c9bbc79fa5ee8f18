// qvsim's Suunto simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/suunto/suunto_d9.h"
#include "sim/suunto/suunto_d9_dives.h"
#include "sim/suunto/suunto_eon.h"
#include "sim/suunto/suunto_eon_dives.h"
#include "sim/suunto/suunto_eonsteel.h"
#include "sim/suunto/suunto_eonsteel_dives.h"
#include "sim/suunto/suunto_solution.h"
#include "sim/suunto/suunto_solution_dives.h"
#include "sim/suunto/suunto_vyper.h"
#include "sim/suunto/suunto_vyper_dives.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Suunto Vyper family

namespace vyper_sim {

using qvsim::SuuntoVyper;
namespace vyper = qvsim::vyper;

// The row model code that selects the Spyder's record layout.
constexpr unsigned int SPYDER_MODEL = 0x01;
// Each layout's first ring address; both end at RING_END, so the Vyper ring holds 8192 - 113 =
// 8079 bytes.
constexpr unsigned int VYPER_RING_BEGIN = 0x71;
constexpr unsigned int SPYDER_RING_BEGIN = 0x4C;
constexpr unsigned int RING_END = 0x2000;

// A logbook dive as the Spyder stores it: 11 header bytes (interval at 3,
// start pressure at 5 in units of 2 bar, binary year, month, day, hour and
// minute at 6-10), the profile, the end marker 0x80, the minimum
// temperature and the end pressure. The Spyder knows fewer events than
// later models (0x7D surface, 0x7E deco stop, 0x7F ceiling, 0x81 ascent):
// the others, and gas switches, are left out.
std::vector<uint8_t> spyder_record(const vyper::Dive &dive)
{
    // Pressures are halved into 2-bar units and capped at 255: 210 bar becomes 105, 600 bar
    // becomes 255. The year keeps its last two digits in 0 to 99, so 2024 becomes 24.
    std::vector<uint8_t> record = {
        0,
        0,
        0,
        dive.interval,
        0,
        static_cast<uint8_t>(std::min(dive.start_pressure / 2, 255u)),
        static_cast<uint8_t>(((dive.year % 100) + 100) % 100),
        static_cast<uint8_t>(dive.month),
        static_cast<uint8_t>(dive.day),
        static_cast<uint8_t>(dive.hour),
        static_cast<uint8_t>(dive.minute),
    };
    // Depth steps pass unchanged. An ascent event is rewritten as 0x81, while surface, deco-stop
    // and ceiling events are kept. Any other event or step kind is dropped.
    std::vector<vyper::Step> profile;
    for (const vyper::Step &step : dive.profile) {
        if (step.kind == vyper::Step::Kind::depth) {
            profile.push_back(step);
        } else if (step.kind == vyper::Step::Kind::event) {
            switch (step.value) {
            case vyper::EVENT_ASCENT:
                profile.push_back(vyper::event(0x81));
                break;
            case vyper::EVENT_SURFACE:
            case vyper::EVENT_DECOSTOP:
            case vyper::EVENT_CEILING:
                profile.push_back(step);
                break;
            default:
                break;
            }
        }
    }
    const std::vector<uint8_t> bytes = vyper::encode_profile(profile);
    record.insert(record.end(), bytes.begin(), bytes.end());
    record.push_back(vyper::END_MARKER);
    // Only the low byte of the minimum temperature is kept.
    record.push_back(static_cast<uint8_t>(dive.minimum_temperature));
    record.push_back(static_cast<uint8_t>(std::min(dive.end_pressure / 2, 255u)));
    return record;
}

// The built-in logbook in the model's layout, placed so that the dive
// before the newest one wraps around the end of the profile ring (the
// device's ring is written round and round; most real logbooks wrap).
std::vector<uint8_t> builtin_image(const SuuntoVyper::Identity &identity)
{
    // The Spyder gets its own record format; every other identity uses vyper::encode.
    const bool spyder = identity.layout == SuuntoVyper::Layout::spyder;
    std::vector<std::vector<uint8_t>> records;
    for (const vyper::Dive &dive : vyper::builtin_logbook())
        records.push_back(spyder ? spyder_record(dive) : vyper::encode(dive));

    const unsigned int begin = spyder ? SPYDER_RING_BEGIN : VYPER_RING_BEGIN;
    // With records of sizes a, b, c, d, before is a + b + c/2. Starting the oldest dive that many
    // bytes ahead of RING_END puts the middle of the third record on the wrap.
    size_t before = 0; // bytes from the oldest dive's start to the middle of the wrapping one
    for (size_t i = 0; i + 2 < records.size(); ++i)
        before += records[i].size();
    if (records.size() >= 2)
        before += records[records.size() - 2].size() / 2;
    unsigned int start = 0;
    // The logbook is shifted only when it is non-empty and fits the ring with 16 bytes to spare;
    // otherwise start 0 goes to build_image.
    if (before > 0 && before + 16 < RING_END - begin)
        start = RING_END - static_cast<unsigned int>(before);
    return SuuntoVyper::build_image(identity, records, start);
}

// Turns a spec such as runaway:dive=3,bytes=100 into a plan. Place combinations this family cannot
// act on are refused, with the prefix from bad_fault.
SuuntoVyper::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<SuuntoVyper::Fault> kinds[] = {
        {"checksum", SuuntoVyper::Fault::bad_checksum},     {"silence", SuuntoVyper::Fault::silence},
        {"overlong", SuuntoVyper::Fault::overlong_packet},  {"dropped-byte", SuuntoVyper::Fault::dropped_byte},
        {"wrong-start", SuuntoVyper::Fault::wrong_start},   {"runaway", SuuntoVyper::Fault::runaway},
    };
    const std::string bad = bad_fault(spec);
    const SuuntoVyper::Fault fault = fault_kind(spec, kinds);

    std::optional<unsigned long> dive, read, packet, bytes;
    parse_places(spec, {{"dive", &dive}, {"read", &read}, {"packet", &packet}, {"bytes", &bytes}},
                 "from 1 to 65535");
    // Memory reads have no packets and cannot run away, and bytes= only sizes a runaway, so those
    // mixes are refused.
    if (dive && read)
        throw Failure(bad + "dive= and read= exclude each other.");
    if (read && (packet || bytes))
        throw Failure(bad + "packet= and bytes= apply to dives only.");
    if (fault == SuuntoVyper::Fault::runaway && read)
        throw Failure(bad + "runaway applies to dives only.");
    if (bytes && fault != SuuntoVyper::Fault::runaway)
        throw Failure(bad + "bytes= applies to runaway only.");

    SuuntoVyper::FaultPlan plan;
    plan.fault = fault;
    // read=1 targets the first 0x05 read, occurrence 0.
    if (read) {
        plan.command = 0x05;
        plan.occurrence = static_cast<unsigned int>(*read - 1);
    } else {
        // The newest dive is asked for with 0x08, every older one with 0x09.
        const unsigned long n = dive.value_or(1);
        plan.command = n == 1 ? 0x08 : 0x09;
        // dive=3 is the second 0x09 request, occurrence 1. So runaway:dive=3,bytes=100 gives
        // command 0x09, occurrence 1, packet 0 and size 100.
        plan.occurrence = n == 1 ? 0 : static_cast<unsigned int>(n - 2);
        plan.packet = static_cast<unsigned int>(packet.value_or(1) - 1);
        plan.size = bytes.value_or(256);
    }
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    // Faults are parsed before any image is read, so a bad spec is reported first.
    const auto plans = fault_plans(options, parse_fault);

    std::unique_ptr<SuuntoVyper> device;
    if (options.image) {
        if (options.model)
            throw Failure("--model cannot be combined with --image (the image holds its own identification).");
        device = std::make_unique<SuuntoVyper>(read_image(*options.image, SuuntoVyper::MEMORY_SIZE, model.name()));
    } else {
        SuuntoVyper::Identity identity;
        // The layout comes only from the row's model code; --model can change the stored code but
        // never the layout.
        identity.layout = model.model == SPYDER_MODEL ? SuuntoVyper::Layout::spyder : SuuntoVyper::Layout::vyper;
        identity.model = static_cast<uint8_t>(model.model);
        if (options.model) {
            // The code must fit the single identification byte.
            if (*options.model > 0xFF)
                throw Failure("the model code must lie between 0 and 255.");
            // On the Vyper layout the model code shares its address with the
            // Spyder's sample interval: 20, 30 and 60 would read as a Spyder.
            if (identity.layout == SuuntoVyper::Layout::vyper &&
                (*options.model == 20 || *options.model == 30 || *options.model == 60))
                throw Failure("model code " + std::to_string(*options.model) +
                              " would read as a Spyder's sample interval.");
            identity.model = static_cast<uint8_t>(*options.model);
        }
        device = std::make_unique<SuuntoVyper>(builtin_image(identity));
    }
    return armed(std::move(device), plans);
}

} // namespace vyper_sim

// ---------------------------------------------------------------------------
// Suunto Solution

namespace solution_sim {

using qvsim::SuuntoSolution;
namespace solution = qvsim::solution;

// The serial number written into the built-in Solution image.
constexpr uint32_t SERIAL = 310502;
// The end-of-profile pointer: the logbook, written after it, wraps past
// the end of the ring.
constexpr unsigned int POINTER = 0xE0;

// Without address= the step is 0, which the help text ties to the answer to the wake-up byte;
// silence:address=100 gives step 100.
SuuntoSolution::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<SuuntoSolution::Fault> kinds[] = {
        {"wrong-byte", SuuntoSolution::Fault::wrong_byte},
        {"silence", SuuntoSolution::Fault::silence},
    };
    SuuntoSolution::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> address;
    parse_places(spec, {{"address", &address}}, "from 1 to 255");
    if (address && *address > 255)
        throw Failure(bad_fault(spec) + "\"address\" needs a number from 1 to 255.");
    plan.step = static_cast<unsigned int>(address.value_or(0));
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_fault);
    refuse_model(model, options);

    std::vector<uint8_t> memory;
    if (options.image) {
        memory = read_image(*options.image, SuuntoSolution::MEMORY_SIZE, model.name());
    } else {
        std::vector<std::vector<uint8_t>> records;
        for (const solution::Dive &dive : solution::builtin_logbook())
            records.push_back(solution::encode(dive));
        // The built-in image is built from the serial, the encoded dives and POINTER.
        memory = SuuntoSolution::build_image(SERIAL, records, POINTER);
    }
    return armed(std::make_unique<SuuntoSolution>(std::move(memory)), plans);
}

} // namespace solution_sim

// ---------------------------------------------------------------------------
// Suunto Eon family

namespace eon_sim {

using qvsim::SuuntoEon;
namespace eon = qvsim::eon;

// The serial number written into the built-in Eon image.
constexpr uint32_t SERIAL = 101234;

// The Eon's faults are bare kinds applied one per download in the order given. Any ':' place is
// refused before the kind is looked up.
SuuntoEon::Fault parse_fault(const std::string &spec)
{
    static const FaultKind<SuuntoEon::Fault> kinds[] = {
        {"checksum", SuuntoEon::Fault::bad_checksum},
        {"silence", SuuntoEon::Fault::silence},
        {"truncated", SuuntoEon::Fault::truncated},
    };
    if (spec.find(':') != std::string::npos)
        throw Failure(bad_fault(spec) + "the Suunto Eon's faults take no place.");
    return fault_kind(spec, kinds);
}

// The built-in logbook, placed so that the dive before the newest one
// wraps around the end of the profile ring.
std::vector<uint8_t> builtin_image()
{
    std::vector<std::vector<uint8_t>> records;
    for (const eon::Dive &dive : eon::builtin_logbook())
        records.push_back(eon::encode(dive));
    // Same placement as for the Vyper family: the oldest record starts before bytes ahead of
    // RING_END, so the middle of the next-to-newest record sits on the wrap.
    size_t before = 0;
    for (size_t i = 0; i + 2 < records.size(); ++i)
        before += records[i].size();
    before += records[records.size() - 2].size() / 2;
    return SuuntoEon::build_image(SERIAL, records, SuuntoEon::RING_END - static_cast<unsigned int>(before));
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_fault);
    refuse_model(model, options);

    // An image replaces the built-in logbook entirely.
    std::vector<uint8_t> memory =
        options.image ? read_image(*options.image, SuuntoEon::MEMORY_SIZE, model.name()) : builtin_image();
    return armed(std::make_unique<SuuntoEon>(std::move(memory)), plans);
}

} // namespace eon_sim

// ---------------------------------------------------------------------------
// Suunto Vyper 2 and D9 families

namespace d9_sim {

using qvsim::SuuntoD9;
namespace d9 = qvsim::d9;

// The serial and firmware go into every identity this family builds, with or without an image.
constexpr uint32_t SERIAL = 20240305;
constexpr uint32_t FIRMWARE = 0x010502;

// The cable is passed in because bad-echo is only accepted on the D9 family's echoing cable.
SuuntoD9::FaultPlan parse_fault(const std::string &spec, SuuntoD9::Cable cable)
{
    static const FaultKind<SuuntoD9::Fault> kinds[] = {
        {"checksum", SuuntoD9::Fault::bad_checksum},
        {"silence", SuuntoD9::Fault::silence},
        {"short", SuuntoD9::Fault::short_answer},
        {"overlong", SuuntoD9::Fault::overlong_answer},
        {"wrong-header", SuuntoD9::Fault::wrong_header},
        {"wrong-parameters", SuuntoD9::Fault::wrong_parameters},
        {"bad-echo", SuuntoD9::Fault::bad_echo},
        {"refuse", SuuntoD9::Fault::refuse},
    };
    const std::string bad = bad_fault(spec);
    const SuuntoD9::Fault fault = fault_kind(spec, kinds);

    std::optional<unsigned long> command, n;
    parse_places(spec, {{"command", &command}, {"n", &n}}, "(command: 0 to 255, n: 1 to 65535)");

    SuuntoD9::FaultPlan plan;
    plan.fault = fault;
    // refuse defaults to the clock command 0x10; every other kind defaults to the memory read
    // 0x05. So silence:n=3 gives command 0x05, occurrence 2.
    plan.command = static_cast<uint8_t>(command.value_or(fault == SuuntoD9::Fault::refuse ? 0x10 : 0x05));
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    if (fault == SuuntoD9::Fault::bad_echo && cable != SuuntoD9::Cable::d9)
        throw Failure(bad + "bad-echo applies to the D9 family's echoing cable only.");
    // Checked against the final command, so an explicit command=0x06 passes.
    if (fault == SuuntoD9::Fault::wrong_parameters && plan.command != 0x05 && plan.command != 0x06)
        throw Failure(bad + "wrong-parameters applies to memory reads (0x05) and writes (0x06) only.");
    if (fault == SuuntoD9::Fault::refuse && plan.command != 0x10)
        throw Failure(bad + "refuse applies to the clock (command 0x10) only.");
    return plan;
}

// The built-in logbook in the model's record format, placed so that the
// dive before the newest one wraps around the end of the profile ring.
std::vector<uint8_t> builtin_image(const SuuntoD9::Identity &identity)
{
    // Records follow the identity's model code, which --model may have replaced.
    const unsigned int model = identity.model;
    std::vector<std::vector<uint8_t>> records;
    for (const d9::Dive &dive : d9::builtin_logbook(model))
        records.push_back(d9::encode(dive, model, d9::default_id(model)));

    const SuuntoD9::Layout layout = SuuntoD9::layout_of(identity.model);
    size_t before = 0; // from the oldest record's start to the middle of the wrapping one
    // Each record counts 4 bytes beyond its encoding. With sizes a, b, c, d, before is (a+4) +
    // (b+4) + (c+4)/2, and the logbook starts that far ahead of layout.rb_end.
    for (size_t i = 0; i + 2 < records.size(); ++i)
        before += records[i].size() + 4;
    if (records.size() >= 2)
        before += (records[records.size() - 2].size() + 4) / 2;
    return SuuntoD9::build_image(identity, records, layout.rb_end - static_cast<unsigned int>(before));
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    SuuntoD9::Identity identity;
    // Without --model the identity keeps the row's code with the fixed firmware and serial.
    identity.model = static_cast<uint8_t>(model.model);
    identity.firmware = FIRMWARE;
    identity.serial = SERIAL;
    // The cable follows the row's own code, taken before --model, so any replacement code must
    // share it.
    const SuuntoD9::Cable cable = SuuntoD9::cable_of(identity.model);
    if (options.model) {
        if (options.image)
            throw Failure("--model cannot be combined with --image (the image holds its own dives).");
        // The family decides the cable: the code must be one of the family's.
        if (SuuntoD9::cable_of(static_cast<uint8_t>(*options.model)) != cable || *options.model < 0x0E ||
            *options.model > 0x20 || *options.model == 0x16 || *options.model == 0x17 || *options.model == 0x18)
            throw Failure("model code " + std::to_string(*options.model) + " is not a model of the " +
                          model.name() + "'s family.");
        identity.model = static_cast<uint8_t>(*options.model);
    }

    // The lambda carries the cable into parse_fault, since fault_plans calls it with the spec
    // alone.
    const auto plans = fault_plans(options, [cable](const std::string &spec) { return parse_fault(spec, cable); });

    std::unique_ptr<SuuntoD9> device;
    if (options.image) {
        // The image size follows the layout. Because --model and --image exclude each other, this
        // is the row's own code.
        const SuuntoD9::Layout layout = SuuntoD9::layout_of(identity.model);
        device = std::make_unique<SuuntoD9>(identity, read_image(*options.image, layout.memsize, model.name()));
    } else {
        device = std::make_unique<SuuntoD9>(identity, builtin_image(identity));
    }
    return armed(std::move(device), plans);
}

} // namespace d9_sim

// ---------------------------------------------------------------------------
// Suunto EON Steel family

namespace eonsteel_sim {

using qvsim::SuuntoEonSteel;
namespace es = qvsim::eonsteel;

// Every EON Steel fault targets a file read reply; the spec only chooses which one.
constexpr unsigned int CMD_FILE_READ = 0x0110;

SuuntoEonSteel::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<SuuntoEonSteel::Fault> kinds[] = {
        {"sequence", SuuntoEonSteel::Fault::wrong_sequence}, {"magic", SuuntoEonSteel::Fault::wrong_magic},
        {"command", SuuntoEonSteel::Fault::wrong_command},   {"short", SuuntoEonSteel::Fault::short_reply},
        {"crc", SuuntoEonSteel::Fault::bad_crc},             {"silence", SuuntoEonSteel::Fault::silence},
        {"overlong", SuuntoEonSteel::Fault::overlong_read},
    };
    const SuuntoEonSteel::Fault fault = fault_kind(spec, kinds);

    std::optional<unsigned long> n;
    parse_places(spec, {{"n", &n}}, "(n: 1 to 65535)");

    SuuntoEonSteel::FaultPlan plan;
    plan.fault = fault;
    plan.command = CMD_FILE_READ;
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    // Only the BLE link is served; USB, --image and --model are refused before any fault spec is
    // parsed.
    if (options.transport != Transport::ble)
        throw Failure("the " + model.name() +
                      " is not simulated yet on its USB link: serve it with --transport ble.");
    refuse_image(model, options, "it holds a file system of dives");
    if (options.model)
        throw Failure("--model is not served for the " + model.name() + ".");
    const auto plans = fault_plans(options, parse_fault);

    auto device = std::make_unique<SuuntoEonSteel>();
    // Each built-in dive is stored under its start time together with its encoded log.
    for (const es::Dive &dive : es::builtin_logbook())
        device->add_dive(dive.start, es::encode_dive(dive));
    return armed(std::move(device), plans);
}

// The family's GATT service; notifications carry at most 20 bytes.
void ble_service(const Model &model, const Options &, qvsim::FakeDevice &device)
{
    ble::data_service(device, "98ae7120-e62e-11e3-badd-0002a5d5c51b", "c6339440-e62e-11e3-a5b3-0002a5d5c51b",
                      "d0fd6b80-e62e-11e3-a2e9-0002a5d5c51b");
    // An ATT MTU of 23 leaves 20 payload bytes per notification.
    device.mtu = 23;
    // The D5 advertises itself with the vendor's name in front.
    if (model.model == 2)
        device.name = "Suunto D5";
}

} // namespace eonsteel_sim

} // namespace

// The Suunto families qvsim simulates.
std::vector<Simulator> suunto_simulators()
{
    // The Vyper 2 and D9 rows share d9_sim::make, which reads the row's model code for cable and
    // layout. Only the EON Steel row adds a BLE service.
    return {
        {QV_FAMILY_SUUNTO_SOLUTION, solution_sim::make},
        {QV_FAMILY_SUUNTO_EON, eon_sim::make},
        {QV_FAMILY_SUUNTO_VYPER, vyper_sim::make},
        {QV_FAMILY_SUUNTO_VYPER2, d9_sim::make},
        {QV_FAMILY_SUUNTO_D9, d9_sim::make},
        {QV_FAMILY_SUUNTO_EONSTEEL, eonsteel_sim::make, eonsteel_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> suunto_help()
{
    // The keys 10 to 240 place these paragraphs among the other vendors'; the Sporasub SP2's 330
    // follows all of them.
    return {
        {10,
         "the Suunto Vyper family (Spyder, Stinger, Mosquito, D3,\n"
         "Vyper, Vytec, Cobra, Gekko, Zoop). Without --image the device holds a\n"
         "built-in logbook of four dives (serial number 12345678), one of them\n"
         "wrapping around the end of the profile memory; the Spyder stores them in\n"
         "its own format, without the events it cannot log.\n"},
        {20,
         "Fault SPEC (Suunto Vyper family): KIND[:WHERE[,WHERE...]]\n"
         "   KIND    checksum       the answer's (packet's) checksum is wrong\n"
         "           silence        no answer (dives: nothing from that packet on)\n"
         "           overlong       the packet claims and carries 33 payload bytes\n"
         "                          (memory reads: one byte too many)\n"
         "           dropped-byte   one byte of the answer (packet) goes missing\n"
         "           wrong-start    the answer (packet) starts with a wrong byte\n"
         "           runaway        dives only: ring bytes are streamed past the\n"
         "                          dive's start, then silence\n"
         "   WHERE   dive=N         the answer to the request for the N-th dive,\n"
         "                          1 = the newest (default: dive=1)\n"
         "           read=N         the answer to the N-th memory read instead,\n"
         "                          1 = the first (a download's identification)\n"
         "           packet=N       dives: the N-th packet of that dive (default 1)\n"
         "           bytes=N        runaway: how many bytes are streamed (default 256)\n"
         "   Dives and reads are counted from the simulator's start, across\n"
         "   downloads; each fault strikes once.\n"
         "   Examples: checksum:dive=2   silence:dive=1,packet=2   overlong\n"
         "             checksum:read=1   runaway:dive=3,bytes=100\n"},
        {190,
         "Suunto Solution: its 256-byte memory, handed over byte by byte, with a\n"
         "logbook of three dives (serial number 310502) that wraps around the end\n"
         "of the profile ring; --image: 256 bytes.\n"
         "Fault SPEC (Suunto Solution): KIND[:address=N]\n"
         "   KIND    wrong-byte     the answer's first byte is wrong (the host\n"
         "                          only warns)\n"
         "           silence        no answer from there on\n"
         "   WHERE   address=N      the offer of the byte at address N (1-255;\n"
         "                          default: the answer to the wake-up byte)\n"
         "   Examples: silence:address=100   wrong-byte\n"},
        {220,
         "Suunto Eon, Solution Alpha and Solution Nitrox: the whole 2304-byte\n"
         "memory in one transfer, with a logbook of four dives (serial number\n"
         "101234; one nitrox dive) that wraps around the end of the profile ring;\n"
         "--image: 2304 bytes.\n"
         "Fault SPEC (Suunto Eon): checksum (the sum byte is wrong), silence (no\n"
         "transfer) or truncated (the transfer stops 100 bytes short); each\n"
         "strikes one download, in the order given.\n"},
        {230,
         "Suunto Vyper 2 and D9 families (Vyper 2, Cobra 2, Vyper Air, Cobra 3,\n"
         "HelO2; D9, D6, D4, D4i, D6i, D9tx, DX, Vyper Novo, Zoop Novo, D4f): a\n"
         "logbook of four dives (serial number 20240305) in the record format of\n"
         "the model code (--model picks another of the same family), stored so\n"
         "that one wraps around the end of the profile ring; the D9 family's\n"
         "models 0x19-0x20 talk at 115200 baud, the others at 9600. --image:\n"
         "32768 bytes, or 65536 for the D9 family's models 0x19-0x20.\n"
         "Fault SPEC (Suunto Vyper 2 and D9): KIND[:command=C][,n=N]\n"
         "   KIND    checksum          the answer's checksum is wrong\n"
         "           silence           no answer\n"
         "           short             the answer loses its last byte\n"
         "           overlong          one byte more before the checksum\n"
         "           wrong-header      the answer names another command\n"
         "           wrong-parameters  a read or write answer repeats another\n"
         "                             address\n"
         "           bad-echo          D9 family: one echoed byte is wrong\n"
         "           refuse            the clock answers code 0 (command 0x10)\n"
         "   WHERE   command=C,n=N     the N-th command with byte C (default: the\n"
         "                             first memory read, 0x05; 0x0F is the\n"
         "                             version, 0x10 the clock; n=1)\n"
         "   Each failed exchange is tried three times in all: a fault must strike\n"
         "   three commands in a row (n=1, n=2, n=3) to fail the operation.\n"
         "   Examples: checksum   silence:n=3   refuse:command=0x10\n"},
        {240,
         "Suunto EON Steel family (EON Steel, EON Core, D5, EON Steel Black), over\n"
         "--transport ble only: the file system \"0:/dives\" with a logbook of three\n"
         "dives (air, nitrox with a deco gas, closed circuit; serial number\n"
         "1734012345, firmware 2.5.10) in the device's self-describing log format.\n"
         "Fault SPEC (Suunto EON Steel): KIND[:n=N]\n"
         "   KIND    sequence   the reply carries another sequence number\n"
         "           magic      the reply's link magic is wrong\n"
         "           command    the reply names another command\n"
         "           short      the reply loses its last data byte\n"
         "           crc        the reply's CRC-32 is wrong\n"
         "           silence    no reply\n"
         "           overlong   a read reply carries 16 bytes more than asked for\n"
         "   WHERE   n=N        the reply to the N-th file read request (default 1)\n"
         "   Examples: crc   silence:n=2\n"},
    };
}

} // namespace qvsim_tool
