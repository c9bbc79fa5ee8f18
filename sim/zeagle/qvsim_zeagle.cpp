// qvsim's Zeagle simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/cressi/cressi_edy_dives.h"
#include "sim/zeagle/zeagle_n2ition3.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Zeagle N2iTiON3 family (its dives in the Cressi Edy format)

namespace zeagle_sim {

using qvsim::ZeagleN2ition3;
namespace edy = qvsim::edy;

ZeagleN2ition3::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<ZeagleN2ition3::Fault> kinds[] = {
        {"checksum", ZeagleN2ition3::Fault::bad_checksum}, {"bad-echo", ZeagleN2ition3::Fault::bad_echo},
        {"bad-stx", ZeagleN2ition3::Fault::bad_stx},       {"bad-frame", ZeagleN2ition3::Fault::bad_frame},
        {"short", ZeagleN2ition3::Fault::short_reply},     {"silence", ZeagleN2ition3::Fault::silence},
    };
    return command_fault<ZeagleN2ition3::FaultPlan>(spec, kinds, 0x4D);
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);

    std::vector<uint8_t> memory;
    if (options.image) {
        memory = read_image(*options.image, ZeagleN2ition3::MEMORY_SIZE, model.name());
    } else {
        std::vector<std::vector<uint8_t>> records;
        for (const edy::Dive &dive : edy::builtin_logbook(edy::MODEL_ZEAGLE))
            records.push_back(edy::encode(dive, edy::MODEL_ZEAGLE));
        // The newest dive wraps round the end of the profile ring.
        size_t before = 0;
        for (size_t i = 0; i + 1 < records.size(); ++i)
            before += records[i].size();
        before += records.back().size() / 2;
        memory = ZeagleN2ition3::build_image(records, ZeagleN2ition3::RING_END - static_cast<unsigned int>(before),
                                             59);
    }
    return armed(std::make_unique<ZeagleN2ition3>(std::move(memory)), plans);
}

} // namespace zeagle_sim

} // namespace

// The Zeagle families qvsim simulates.
std::vector<Simulator> zeagle_simulators()
{
    return {
        {QV_FAMILY_ZEAGLE_N2ITION3, zeagle_sim::make},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> zeagle_help()
{
    return {
        {70,
         "Zeagle N2iTiON3, Apeks Quantum X, Dive Rite NiTek Trio, Scubapro XTender 5:\n"
         "the 32 KiB memory with three dives whose profile wraps round the ring\n"
         "and whose slots wrap round the table; --image: 32768 bytes.\n"
         "Fault SPEC (Zeagle N2iTiON3): KIND[:command=C][,n=N]\n"
         "   KIND    checksum       the reply's checksum is wrong\n"
         "           bad-echo       the echo is wrong\n"
         "           bad-stx        the reply's STX is wrong (its ETX is right)\n"
         "           bad-frame      the reply's STX and ETX are wrong\n"
         "           short          the reply lacks its last byte\n"
         "           silence        no echo and no reply\n"
         "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
         "                          the first memory read, 0x4D; 0x41 init)\n"
         "   Examples: checksum   bad-stx:n=2   silence:command=0x41\n"},
    };
}

} // namespace qvsim_tool
