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

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> liquivision_help()
{
    return {
        {290,
         "Liquivision Xen, Xeo, Lynx and Kaon: the 2 MiB memory with a logbook of\n"
         "four dives (serial number 20117, version code 0x47488403) whose logbook\n"
         "and profile rings both wrap; --image: 2097152 bytes.\n"
         "Fault SPEC (Liquivision): KIND[:command=C][,n=N]\n"
         "   KIND    crc            the answer's CRC is wrong\n"
         "           silence        no answer\n"
         "           wrong-start    the answer starts with 0x00\n"
         "   WHERE   command=C,n=N  the N-th command whose first letter is C (default:\n"
         "                          the first page read, 0x50 'P'; 0x49 'I' info,\n"
         "                          0x4D 'M' more info)\n"
         "   Examples: crc   silence:n=2   wrong-start:command=0x49\n"},
    };
}

} // namespace qvsim_tool
