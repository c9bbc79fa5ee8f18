// qvsim's Halcyon simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/halcyon/halcyon_symbios.h"
#include "sim/halcyon/halcyon_symbios_dives.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Halcyon Symbios

namespace symbios_sim {

using qvsim::HalcyonSymbios;

HalcyonSymbios::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<HalcyonSymbios::Fault> kinds[] = {
        {"crc", HalcyonSymbios::Fault::bad_crc},
        {"silence", HalcyonSymbios::Fault::silence},
        {"lost-ack", HalcyonSymbios::Fault::lost_ack},
        {"nak", HalcyonSymbios::Fault::nak},
    };
    HalcyonSymbios::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> command, n, block, times;
    parse_places(spec, {{"command", &command}, {"n", &n}, {"block", &block}, {"times", &times}},
                 "(command: 0 to 255, n, block and times: 1 to 65535)");
    plan.command = static_cast<uint8_t>(command.value_or(0x09));
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    plan.block = static_cast<unsigned int>(block.value_or(1) - 1);
    plan.times = static_cast<unsigned int>(times.value_or(1));
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    ble::require_ble(model, options);
    refuse_image(model, options, "it sends dives one by one");
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);
    HalcyonSymbios::Identity identity;
    identity.model = static_cast<uint8_t>(model.model);
    return armed(std::make_unique<HalcyonSymbios>(identity, qvsim::symbios::builtin_logbook()), plans);
}

// The Nordic UART service; the devices advertise "Hnn" (their model
// number) followed by the serial number, which the model table's name rule
// recognises.
void ble_service(const Model &model, const Options &options, qvsim::FakeDevice &device)
{
    ble::nordic_uart(model, options, device);
    char name[32];
    std::snprintf(name, sizeof(name), "H%02u%08u", model.model % 100, HalcyonSymbios::Identity{}.serial);
    device.name = name;
}

} // namespace symbios_sim

} // namespace

// The Halcyon families qvsim simulates.
std::vector<Simulator> halcyon_simulators()
{
    return {
        {QV_FAMILY_HALCYON_SYMBIOS, symbios_sim::make, symbios_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> halcyon_help()
{
    return {
        {270,
         "Halcyon Symbios HUD and Handset, over --transport ble only (the Nordic\n"
         "UART service, advertised as \"H01\" or \"H07\" and the serial number):\n"
         "a logbook of three dives (air, nitrox with an oxygen-rich deco mix,\n"
         "closed-circuit trimix; serial number 20417, firmware 1.4.2).\n"
         "Fault SPEC (Halcyon Symbios): KIND[:command=C][,n=N][,block=B][,times=T]\n"
         "   KIND    crc            the answer's CRC-8 is wrong\n"
         "           silence        no answer (a block stream stops)\n"
         "           lost-ack       the host's ACK of the block is lost; the block\n"
         "                          comes again a second later\n"
         "           nak            the answer is a NAK with code 5 (not available)\n"
         "   WHERE   command=C,n=N  the N-th command with byte C (default: the first\n"
         "                          dive block stream, 0x09; 0x08 the logbook's,\n"
         "                          0x01 status, 0x04 logbook, 0x05 dive, 0x07 clock)\n"
         "           block=B        of a block stream, the B-th block (default 1)\n"
         "           times=T        that block is spoilt T times in a row (default 1;\n"
         "                          the host asks for a block four times at most)\n"
         "   Examples: crc   crc:block=2,times=4   lost-ack:n=2   silence:command=0x01\n"},
    };
}

} // namespace qvsim_tool
