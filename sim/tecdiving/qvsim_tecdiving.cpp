// qvsim's Tecdiving simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/tecdiving/tecdiving_divecomputereu.h"
#include "sim/tecdiving/tecdiving_divecomputereu_dives.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Tecdiving DiveComputer.eu

namespace divecomputereu_sim {

using qvsim::TecdivingDivecomputereu;

TecdivingDivecomputereu::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<TecdivingDivecomputereu::Fault> kinds[] = {
        {"crc", TecdivingDivecomputereu::Fault::bad_crc},
        {"silence", TecdivingDivecomputereu::Fault::silence},
        {"noise", TecdivingDivecomputereu::Fault::noise},
        {"wrong-command", TecdivingDivecomputereu::Fault::wrong_command},
        {"short", TecdivingDivecomputereu::Fault::short_packet},
        {"entry", TecdivingDivecomputereu::Fault::wrong_entry},
    };
    return command_fault<TecdivingDivecomputereu::FaultPlan>(spec, kinds, 'X');
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_image(model, options, "it hands out dives, not memory");
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);
    std::vector<std::vector<uint8_t>> dives;
    for (const qvsim::divecomputereu::Dive &dive : qvsim::divecomputereu::builtin_logbook())
        dives.push_back(qvsim::divecomputereu::encode(dive));
    return armed(std::make_unique<TecdivingDivecomputereu>(std::move(dives)), plans);
}

} // namespace divecomputereu_sim

} // namespace

// The Tecdiving families qvsim simulates.
std::vector<Simulator> tecdiving_simulators()
{
    return {
        {QV_FAMILY_TECDIVING_DIVECOMPUTEREU, divecomputereu_sim::make},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> tecdiving_help()
{
    return {
        {340,
         "Tecdiving DiveComputer.eu: on the pseudo-terminal or with --transport\n"
         "bluetooth; a logbook of three dives (air, closed circuit on two\n"
         "setpoints, under ice at altitude; serial number 199233).\n"
         "Fault SPEC (Tecdiving DiveComputer.eu): KIND[:command=C][,n=N]\n"
         "   KIND    crc            the answer's CRC is wrong\n"
         "           silence        no answer\n"
         "           noise          stray bytes before the answer\n"
         "           wrong-command  the answer names another command\n"
         "           short          the answer's first packet loses its last byte\n"
         "           entry          the logbook's newest entry differs from its dive\n"
         "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
         "                          the first dive request, 0x58; 0x53 initialise,\n"
         "                          0x57 logbook)\n"
         "   Examples: crc   silence:command=0x57   crc:n=2\n"},
    };
}

} // namespace qvsim_tool
