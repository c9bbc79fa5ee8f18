// qvsim's Deepblu simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/deepblu/deepblu_cosmiq.h"
#include "sim/deepblu/deepblu_cosmiq_dives.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Deepblu Cosmiq+

namespace cosmiq_sim {

using qvsim::DeepbluCosmiq;

DeepbluCosmiq::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<DeepbluCosmiq::Fault> kinds[] = {
        {"checksum", DeepbluCosmiq::Fault::bad_checksum}, {"malformed", DeepbluCosmiq::Fault::malformed},
        {"silence", DeepbluCosmiq::Fault::silence},       {"overlong", DeepbluCosmiq::Fault::overlong},
        {"wrong-command", DeepbluCosmiq::Fault::wrong_command}, {"empty", DeepbluCosmiq::Fault::empty_piece},
    };
    DeepbluCosmiq::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> command, n, line;
    parse_places(spec, {{"command", &command}, {"n", &n}, {"line", &line}},
                 "(command: 0 to 255, n and line: 1 to 65535)");
    plan.command = static_cast<uint8_t>(command.value_or(0x43));
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    plan.line = static_cast<unsigned int>(line.value_or(1) - 1);
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    ble::require_ble(model, options);
    refuse_image(model, options, "it hands out dives, not memory");
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);
    std::vector<std::vector<uint8_t>> dives;
    for (const qvsim::deepblu::Dive &dive : qvsim::deepblu::builtin_logbook())
        dives.push_back(qvsim::deepblu::encode(dive));
    return armed(std::make_unique<DeepbluCosmiq>(std::move(dives)), plans);
}

// The Nordic UART service with the small default MTU: 20-byte notifications.
void ble_service(const Model &model, const Options &options, qvsim::FakeDevice &device)
{
    ble::nordic_uart(model, options, device);
    device.mtu = 23;
}

} // namespace cosmiq_sim

} // namespace

// The Deepblu families qvsim simulates.
std::vector<Simulator> deepblu_simulators()
{
    return {
        {QV_FAMILY_DEEPBLU_COSMIQ, cosmiq_sim::make, cosmiq_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> deepblu_help()
{
    return {
        {110,
         "Deepblu Cosmiq+ (--transport ble only, the Nordic UART service with\n"
         "20-byte notifications): a logbook of three dives (nitrox, gauge with one\n"
         "lost sample, a free dive at altitude; MAC 3C:71:BF:05:A2:11, firmware 7).\n"
         "Fault SPEC (Deepblu Cosmiq+): KIND[:command=C][,n=N][,line=L]\n"
         "   KIND    checksum       the answer line's checksum is wrong\n"
         "           malformed      a character of the line is not hexadecimal\n"
         "           silence        no answer\n"
         "           overlong       the line is 49 characters long\n"
         "           wrong-command  the line names another command\n"
         "           empty          the header or profile pieces carry no data\n"
         "   WHERE   command=C,n=N  the N-th command with byte C (default: the first\n"
         "                          profile selection, 0x43; 0x41 header, 0x40\n"
         "                          dive count, 0x58 firmware, 0x5A MAC, 0x20 clock)\n"
         "           line=L         the L-th line of its answer (default 1: the\n"
         "                          answer itself; 2 on: the pieces that follow)\n"
         "   Examples: checksum   malformed:command=0x41,line=2   silence:n=2\n"},
    };
}

} // namespace qvsim_tool
