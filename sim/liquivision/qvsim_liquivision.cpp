// qvsim's Liquivision simulators: how the program builds each family's
// simulated device from its options (built-in logbook or --image, --model,
// --fault) and, for the families served over Bluetooth Low Energy, what the
// device shows there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/liquivision/liquivision_lynx.h"
#include "sim/liquivision/liquivision_lynx_dives.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Liquivision Xen, Xeo, Lynx, Kaon

namespace lynx_sim {

using qvsim::LiquivisionLynx;
namespace lynx = qvsim::lynx;

LiquivisionLynx::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<LiquivisionLynx::Fault> kinds[] = {
        {"crc", LiquivisionLynx::Fault::bad_crc},
        {"silence", LiquivisionLynx::Fault::silence},
        {"wrong-start", LiquivisionLynx::Fault::wrong_start},
    };
    return command_fault<LiquivisionLynx::FaultPlan>(spec, kinds, 'P');
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);
    std::vector<uint8_t> memory;
    if (options.image) {
        memory = read_image(*options.image, LiquivisionLynx::MEMORY_SIZE, model.name());
    } else {
        std::vector<lynx::Record> records;
        for (const lynx::Dive &dive : lynx::builtin_logbook())
            records.push_back(lynx::encode(dive, model.model, lynx::DEFAULT_VERSION));
        memory = lynx::build_image(model.model, lynx::DEFAULT_VERSION, records, lynx::builtin_first_index(model.model),
                                   lynx::BUILTIN_PROFILE_START);
    }
    return armed(std::make_unique<LiquivisionLynx>(model.model, lynx::DEFAULT_VERSION, std::move(memory)), plans);
}

} // namespace lynx_sim

} // namespace

// The Liquivision families qvsim simulates.
std::vector<Simulator> liquivision_simulators()
{
    return {
        {QV_FAMILY_LIQUIVISION_LYNX, lynx_sim::make},
    };
}

} // namespace qvsim_tool
