// qvsim's Heinrichs Weikamp simulators: how the program builds each family's
// simulated device from its options (built-in logbook or --image, --model,
// --fault) and, for the families served over Bluetooth Low Energy, what the
// device shows there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/hw/hw_ostc.h"
#include "sim/hw/hw_ostc3.h"
#include "sim/hw/hw_ostc_dives.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Heinrichs Weikamp OSTC classic (OSTC, Mk2, 2N, 2C)

namespace hw_ostc_sim {

using qvsim::HwOstc;

// The classic models' faults strike the image download ('a') and take no
// place.
HwOstc::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<HwOstc::Fault> kinds[] = {{"bad-header", HwOstc::Fault::bad_header},
                                                     {"silence", HwOstc::Fault::silence}};
    const std::optional<HwOstc::Fault> fault = find_kind(spec, kinds);
    if (!fault)
        throw Failure("invalid fault \"" + spec + "\" (see qvsim --help).");
    return {*fault, 'a', 0};
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    if (options.image)
        throw Failure("--image is not served for the " + model.name() + ".");
    const auto plans = fault_plans(options, parse_fault);

    // The serial number tells the models apart: OSTC up to 300, Mk2 up to
    // 2048, 2N up to 7000, then the 2C.
    static const uint16_t serials[] = {201, 1201, 4711, 7301};
    HwOstc::Identity identity;
    identity.serial = serials[std::min(options.model.value_or(model.model), 3u)];
    std::vector<std::vector<uint8_t>> dives;
    const std::vector<qvsim::hw::Dive> logbook = qvsim::hw::builtin_logbook();
    dives.push_back(qvsim::hw::encode_classic(logbook[0]));
    dives.push_back(qvsim::hw::encode_classic(logbook[3]));
    auto device = std::make_unique<HwOstc>(identity, dives);
    return armed(std::move(device), plans);
}

} // namespace hw_ostc_sim

// ---------------------------------------------------------------------------
// Heinrichs Weikamp OSTC 2/3/4/5 family and Frog

namespace hw_ostc3_sim {

using qvsim::HwOstc3;

constexpr uint16_t SERIAL = 12345;

HwOstc3::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<HwOstc3::Fault> kinds[] = {
        {"refuse", HwOstc3::Fault::refuse},
        {"silence", HwOstc3::Fault::silence},
        {"bad-echo", HwOstc3::Fault::bad_echo},
        {"bad-ready", HwOstc3::Fault::bad_ready},
        {"short", HwOstc3::Fault::short_answer},
        {"header-mismatch", HwOstc3::Fault::header_mismatch},
        {"corrupt-flash", HwOstc3::Fault::corrupt_flash},
        {"stall", HwOstc3::Fault::stall},
        {"lost", HwOstc3::Fault::lost},
    };
    const std::string bad = bad_fault(spec);
    const HwOstc3::Fault fault = fault_kind(spec, kinds);

    std::optional<unsigned long> dive, command, n;
    parse_places(spec, {{"dive", &dive}, {"command", &command}, {"n", &n}},
                 "(command: 0 to 255, others 1 to 65535)");
    if (dive && (command || n))
        throw Failure(bad + "dive= excludes command= and n=.");

    HwOstc3::FaultPlan plan;
    plan.fault = fault;
    if (command) {
        plan.command = static_cast<uint8_t>(*command);
        plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    } else {
        // Dives are asked for newest first with 0x66.
        plan.command = 0x66;
        plan.occurrence = static_cast<unsigned int>(dive.value_or(n.value_or(1)) - 1);
    }
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_fault);
    refuse_image(model, options, "it holds a logbook, not a memory image");

    HwOstc3::Identity identity;
    identity.serial = SERIAL;
    identity.frog = model.family == QV_FAMILY_HW_FROG;
    std::vector<std::vector<uint8_t>> dives;
    unsigned int first_slot = 0;
    if (identity.frog) {
        // The Frog knows neither the hardware requests nor the compact logbook.
        identity.descriptor = false;
        identity.hardware_byte = false;
        identity.compact = false;
        identity.hardware = 0;
        identity.model = 0;
        identity.firmware = 0x0302;
        dives = qvsim::hw::encode_frog_logbook(qvsim::hw::builtin_frog_logbook());
    } else if (model.model == 0x43 || model.model == 0x44) {
        // The OSTC 4 and 5: firmware 1.6.2 in their packed numbering.
        identity.hardware = 0x3B;
        identity.model = static_cast<uint8_t>(model.model);
        identity.firmware = qvsim::hw::ostc4_firmware(1, 6, 2);
        // The newest dive in the last slot, as the firmware keeps it.
        dives = qvsim::hw::builtin_ostc4_records();
        first_slot = static_cast<unsigned int>(256 - dives.size());
    } else {
        identity.hardware = 0x0A;
        identity.model = 0x0A;
        for (const qvsim::hw::Dive &dive : qvsim::hw::builtin_logbook())
            dives.push_back(qvsim::hw::encode(dive));
    }
    if (options.model)
        identity.model = static_cast<uint8_t>(*options.model);

    auto device = std::make_unique<HwOstc3>(identity, dives, first_slot);
    return armed(std::move(device), plans);
}

// The OSTC's Bluetooth Low Energy module: a serial service with credit
// characteristics for the flow control in both directions.
void ble_service(const Model &, const Options &, qvsim::FakeDevice &device)
{
    qvsim::credit_uart_service(device);
}

} // namespace hw_ostc3_sim

} // namespace

// The Heinrichs Weikamp families qvsim simulates.
std::vector<Simulator> hw_simulators()
{
    return {
        {QV_FAMILY_HW_OSTC, hw_ostc_sim::make},
        {QV_FAMILY_HW_FROG, hw_ostc3_sim::make},
        {QV_FAMILY_HW_OSTC3, hw_ostc3_sim::make, hw_ostc3_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> hw_help()
{
    return {
        {130,
         "Heinrichs Weikamp OSTC, Mk2, 2N and 2C: a memory image with two dives\n"
         "(serial number by model: 201, 1201, 4711, 7301; firmware 1.112). Fault\n"
         "SPEC: bad-header (the image starts wrong) or silence (no image).\n"
         "Heinrichs Weikamp OSTC 2, 3, cR, Plus, Sport and Nano: a logbook of four\n"
         "dives (serial number 12345, firmware 3.05); the OSTC 4 and 5: six dives\n"
         "in their own format (firmware 1.6.2) in the last logbook slots, one slot\n"
         "among them empty, the oldest dive without its samples (the device sends\n"
         "its header and a made-up profile); the Frog: two dives in its own format\n"
         "(firmware 3.02).\n"
         "Fault SPEC (Heinrichs Weikamp): KIND[:dive=N | :command=C[,n=N]]\n"
         "   KIND    refuse           the command is answered as unknown\n"
         "           silence          no answer at all\n"
         "           bad-echo         a wrong echo of the command\n"
         "           bad-ready        a wrong ready byte after the answer\n"
         "           short            the answer loses its last byte\n"
         "           header-mismatch  the dive differs from its logbook entry\n"
         "           corrupt-flash    a flash write lands one byte wrong\n"
         "           stall            the answer stops halfway (the rest never comes)\n"
         "           lost             the command never reaches the device (e.g.\n"
         "                            lost:command=0xFF, an exit that never arrives)\n"
         "   WHERE   dive=N           the request for the N-th dive, 1 = the newest\n"
         "                            (default: dive=1)\n"
         "           command=C,n=N    the N-th command with byte C (default n=1),\n"
         "                            e.g. command=0x6D for the logbook, 0x30 for a\n"
         "                            flash block write\n"
         "   Examples: bad-echo:dive=2   refuse:command=0x6D   corrupt-flash:command=0x30,n=5\n"},
    };
}

} // namespace qvsim_tool
