// qvsim's Seac simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/seac/seac_screen.h"
#include "sim/seac/seac_screen_dives.h"

#include <memory>
#include <string>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Seac Action, Screen and Tablet

namespace seac_sim {

using qvsim::SeacScreen;

SeacScreen::FaultPlan parse_fault(const std::string &spec, unsigned int model)
{
    static const FaultKind<SeacScreen::Fault> kinds[] = {
        {"crc", SeacScreen::Fault::bad_crc},
        {"silence", SeacScreen::Fault::silence},
        {"nak", SeacScreen::Fault::nak},
        {"wrong-command", SeacScreen::Fault::wrong_command},
        {"noise", SeacScreen::Fault::noise},
        {"bad-status", SeacScreen::Fault::bad_status},
        {"short", SeacScreen::Fault::short_answer},
    };
    return command_fault<SeacScreen::FaultPlan>(spec, kinds, model == qvsim::seac::MODEL_TABLET ? 0x52 : 0x42);
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_image(model, options, "its dives are found by number");
    refuse_model(model, options);
    const unsigned int number = model.model;
    const auto plans = fault_plans(options, [number](const std::string &spec) { return parse_fault(spec, number); });
    return armed(std::make_unique<SeacScreen>(number, qvsim::seac::builtin_image(number)), plans);
}

void ble_service(const Model &model, const Options &options, qvsim::FakeDevice &device)
{
    ble::nordic_uart(model, options, device);
    // The Tablet advertises "Tablet" and digits, as the scan filter expects.
    device.name = "Tablet2406117";
}

} // namespace seac_sim

} // namespace

// The Seac families qvsim simulates.
std::vector<Simulator> seac_simulators()
{
    return {
        {QV_FAMILY_SEAC_SCREEN, seac_sim::make, seac_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> seac_help()
{
    return {
        {300,
         "Seac Action, Screen and Tablet: the dive ring with four dives numbered 7\n"
         "to 10 (air, nitrox with a stop, two gases, a free dive; serial 2406117,\n"
         "firmware 0x01020304), the newest wrapping around the ring's end; the\n"
         "Tablet also with --transport ble (the Nordic UART service).\n"
         "Fault SPEC (Seac): KIND[:command=C][,n=N]\n"
         "   KIND    crc            the answer's CRC is wrong\n"
         "           silence        no answer\n"
         "           nak            a NAK with error code 0x05\n"
         "           wrong-command  the answer names another command\n"
         "           noise          stray bytes before the answer\n"
         "           bad-status     the status byte is 0x00\n"
         "           short          the answer lacks its last byte\n"
         "   WHERE   command=C,n=N  the N-th request whose command's low byte is C\n"
         "                          (default: the first memory read, 0x42, 0x52 on\n"
         "                          the Tablet; 0x40/0x50 range, 0x41/0x51 address)\n"
         "   Each exchange is tried five times in all.\n"
         "   Examples: crc   silence:n=2   nak:command=0x41\n"},
    };
}

} // namespace qvsim_tool
