// qvsim's Dive Rite simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/diverite/diverite_nitekq.h"
#include "sim/diverite/diverite_nitekq_dives.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Dive Rite NiTek Q

namespace nitekq_sim {

using qvsim::DiveriteNitekQ;
namespace nitekq = qvsim::nitekq;

constexpr uint32_t SERIAL = 77901;

DiveriteNitekQ::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<DiveriteNitekQ::Fault> kinds[] = {
        {"silence", DiveriteNitekQ::Fault::silence},
        {"truncated", DiveriteNitekQ::Fault::truncated},
    };
    return command_fault<DiveriteNitekQ::FaultPlan>(spec, kinds, 'B');
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);

    std::vector<uint8_t> image;
    if (options.image) {
        image = read_image(*options.image, DiveriteNitekQ::IMAGE_SIZE, model.name());
    } else {
        std::vector<std::vector<uint8_t>> records;
        for (const nitekq::Dive &dive : nitekq::builtin_logbook())
            records.push_back(nitekq::encode(dive));
        // The newest profile wraps round the end of the ring.
        size_t before = 0;
        for (size_t i = 0; i + 1 < records.size(); ++i)
            before += records[i].size() - 6;
        before += (records.back().size() - 6) / 2;
        image = DiveriteNitekQ::build_image(records, DiveriteNitekQ::RING_END - static_cast<unsigned int>(before));
    }
    return armed(std::make_unique<DiveriteNitekQ>(std::move(image), DiveriteNitekQ::make_version(SERIAL)), plans);
}

} // namespace nitekq_sim

} // namespace

// The Dive Rite families qvsim simulates.
std::vector<Simulator> diverite_simulators()
{
    return {
        {QV_FAMILY_DIVERITE_NITEKQ, nitekq_sim::make},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> diverite_help()
{
    return {
        {80,
         "Dive Rite NiTek Q: the header block and 32 KiB memory with a logbook of\n"
         "four dives (serial number 77901; air, nitrox in feet, trimix, closed\n"
         "circuit) whose newest profile wraps round the ring; --image: 33024 bytes.\n"
         "Fault SPEC (Dive Rite NiTek Q): KIND[:command=C][,n=N]\n"
         "   KIND    silence        no answer\n"
         "           truncated      the block stops 100 bytes short\n"
         "   WHERE   command=C,n=N  the N-th command byte C (default: the first\n"
         "                          memory block, 0x42 'B'; 0x48 'H', 0x55 'U')\n"
         "   Examples: silence   truncated:n=40   silence:command=0x55\n"},
    };
}

} // namespace qvsim_tool
