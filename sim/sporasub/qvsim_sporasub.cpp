// qvsim's Sporasub simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/sporasub/sporasub_sp2.h"
#include "sim/sporasub/sporasub_sp2_dives.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Sporasub SP2

namespace sp2_sim {

using qvsim::SporasubSp2;
namespace sp2 = qvsim::sp2;

SporasubSp2::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<SporasubSp2::Fault> kinds[] = {
        {"checksum", SporasubSp2::Fault::bad_checksum},   {"silence", SporasubSp2::Fault::silence},
        {"wrong-command", SporasubSp2::Fault::wrong_command}, {"short", SporasubSp2::Fault::short_answer},
        {"refuse", SporasubSp2::Fault::refuse},
    };
    return command_fault<SporasubSp2::FaultPlan>(spec, kinds, 0x12);
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);
    std::vector<uint8_t> memory;
    if (options.image) {
        memory = read_image(*options.image, SporasubSp2::MEMORY_SIZE, model.name());
    } else {
        std::vector<std::vector<uint8_t>> records;
        for (const sp2::Dive &dive : sp2::builtin_logbook())
            records.push_back(sp2::encode(dive));
        memory = sp2::build_image(records);
    }
    return armed(std::make_unique<SporasubSp2>(std::move(memory)), plans);
}

} // namespace sp2_sim

} // namespace

// The Sporasub families qvsim simulates.
std::vector<Simulator> sporasub_simulators()
{
    return {
        {QV_FAMILY_SPORASUB_SP2, sp2_sim::make},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> sporasub_help()
{
    return {
        {330,
         "Sporasub SP2: the 64 KiB memory with four breath-hold dives (serial\n"
         "number 4711); --image: 65536 bytes.\n"
         "Fault SPEC (Sporasub SP2): KIND[:command=C][,n=N]\n"
         "   KIND    checksum       the answer's checksum is wrong\n"
         "           silence        no answer\n"
         "           wrong-command  the answer carries another command byte\n"
         "           short          the answer loses its last byte\n"
         "           refuse         the clock is refused (answer byte 1)\n"
         "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
         "                          the first memory read, 0x12; 0x10 version,\n"
         "                          0x39 clock)\n"
         "   Examples: checksum   silence:n=3   refuse:command=0x39\n"},
    };
}

} // namespace qvsim_tool
