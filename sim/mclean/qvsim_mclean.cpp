// qvsim's McLean simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/mclean/mclean_extreme.h"
#include "sim/mclean/mclean_extreme_dives.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// McLean Extreme

namespace mclean_sim {

using qvsim::McleanExtreme;

McleanExtreme::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<McleanExtreme::Fault> kinds[] = {
        {"checksum", McleanExtreme::Fault::bad_checksum},     {"silence", McleanExtreme::Fault::silence},
        {"noise", McleanExtreme::Fault::noise},               {"wrong-command", McleanExtreme::Fault::wrong_command},
        {"wrong-type", McleanExtreme::Fault::wrong_type},     {"empty", McleanExtreme::Fault::empty_frame},
    };
    return command_fault<McleanExtreme::FaultPlan>(spec, kinds, 0xA3);
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_image(model, options, "it hands out dives, not memory");
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);
    std::vector<std::vector<uint8_t>> dives;
    for (const qvsim::mclean::Dive &dive : qvsim::mclean::builtin_logbook())
        dives.push_back(qvsim::mclean::encode(dive));
    return armed(std::make_unique<McleanExtreme>(std::move(dives)), plans);
}

void ble_service(const Model &model, const Options &options, qvsim::FakeDevice &device)
{
    ble::nordic_uart(model, options, device);
}

} // namespace mclean_sim

} // namespace

// The McLean families qvsim simulates.
std::vector<Simulator> mclean_simulators()
{
    return {
        {QV_FAMILY_MCLEAN_EXTREME, mclean_sim::make, mclean_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> mclean_help()
{
    return {
        {260,
         "McLean Extreme: on the pseudo-terminal or with --transport ble (the Nordic\n"
         "UART service) or bluetooth; a logbook of four dives (air, nitrox with\n"
         "oxygen, closed-circuit trimix, gauge at altitude; serial \"EXT-00417\").\n"
         "Fault SPEC (McLean Extreme): KIND[:command=C][,n=N]\n"
         "   KIND    checksum       the answer's checksum is wrong\n"
         "           silence        no answer\n"
         "           noise          stray bytes before the answer\n"
         "           wrong-command  the answer names another command\n"
         "           wrong-type     the answer's type byte is 1\n"
         "           empty          a dive's samples come as empty frames\n"
         "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
         "                          the first dive request, 0xA3; 0xAD firmware,\n"
         "                          0x91 serial, 0xA0 configuration)\n"
         "   Examples: checksum   silence:command=0xA0   noise:n=2\n"},
    };
}

} // namespace qvsim_tool
