// qvsim's Citizen simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/citizen/citizen_aqualand.h"
#include "sim/citizen/citizen_aqualand_dives.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Citizen Hyper Aqualand

namespace aqualand_sim {

using qvsim::CitizenAqualand;
namespace aqualand = qvsim::aqualand;

CitizenAqualand::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<CitizenAqualand::Fault> kinds[] = {
        {"silence", CitizenAqualand::Fault::silence},
        {"short", CitizenAqualand::Fault::short_packet},
        {"endless", CitizenAqualand::Fault::endless},
    };
    CitizenAqualand::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> n;
    parse_places(spec, {{"n", &n}}, "(1 to 65535)");
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);

    std::vector<uint8_t> record = options.image ? read_file(*options.image) : aqualand::encode(aqualand::builtin_dive());
    std::unique_ptr<CitizenAqualand> device;
    try {
        device = std::make_unique<CitizenAqualand>(std::move(record));
    } catch (const std::invalid_argument &e) {
        throw Failure("the image file " + *options.image + " is no " + model.name() + " dive record: " + e.what() +
                      ".");
    }
    return armed(std::move(device), plans);
}

} // namespace aqualand_sim

} // namespace

// The Citizen families qvsim simulates.
std::vector<Simulator> citizen_simulators()
{
    return {
        {QV_FAMILY_CITIZEN_AQUALAND, aqualand_sim::make},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> citizen_help()
{
    return {
        {90,
         "Citizen Hyper Aqualand: the watch's last dive (metric, 22.4 m, with a\n"
         "missing depth reading), in 32-byte packets; --image: a dive record (a\n"
         "whole number of 32-byte packets, only the last ending in FF).\n"
         "Fault SPEC (Citizen Aqualand): KIND[:n=N]\n"
         "   KIND    silence        no answer to the request for packet N\n"
         "           short          packet N stops 10 bytes short\n"
         "           endless        the record never ends (no final FF)\n"
         "   WHERE   n=N            the packet (default 1)\n"
         "   Examples: silence:n=3   short   endless\n"},
    };
}

} // namespace qvsim_tool
