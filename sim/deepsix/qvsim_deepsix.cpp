// qvsim's Deep Six simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/deepsix/deepsix_excursion.h"
#include "sim/deepsix/deepsix_excursion_dives.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Deep Six Excursion

namespace deepsix_sim {

using qvsim::DeepsixExcursion;

DeepsixExcursion::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<DeepsixExcursion::Fault> kinds[] = {
        {"checksum", DeepsixExcursion::Fault::bad_checksum}, {"silence", DeepsixExcursion::Fault::silence},
        {"wrong-header", DeepsixExcursion::Fault::wrong_header}, {"short", DeepsixExcursion::Fault::short_answer},
        {"bad-echo", DeepsixExcursion::Fault::bad_echo},     {"overlong", DeepsixExcursion::Fault::overlong},
        {"empty", DeepsixExcursion::Fault::empty},
    };
    DeepsixExcursion::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> command, sub, n;
    parse_places(spec, {{"command", &command}, {"sub", &sub}, {"n", &n}},
                 "(command and sub: 0 to 255, n: 1 to 65535)");
    plan.command = static_cast<uint8_t>(command.value_or(0xC0));
    plan.subcommand = static_cast<uint8_t>(sub.value_or(0x03));
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    ble::require_ble(model, options);
    refuse_image(model, options, "it hands out dives, not memory");
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);
    std::vector<std::vector<uint8_t>> dives;
    for (const qvsim::deepsix::Dive &dive : qvsim::deepsix::builtin_logbook())
        dives.push_back(qvsim::deepsix::encode(dive));
    return armed(std::make_unique<DeepsixExcursion>(std::move(dives)), plans);
}

// The Nordic UART service with an MTU that carries a whole 260-byte answer
// in one notification; the devices advertise the name the model table's
// rule knows them by.
void ble_service(const Model &model, const Options &options, qvsim::FakeDevice &device)
{
    ble::nordic_uart(model, options, device);
    device.mtu = 512;
    static const std::pair<const char *, const char *> names[] = {
        {"Excursion", "EXCURSION"}, {"CR-4", "Crest-CR4"}, {"Centauri", "CENTAURI"}, {"Alpha", "ALPHA"}};
    for (const auto &[product, name] : names) {
        if (model.product == product)
            device.name = name;
    }
}

} // namespace deepsix_sim

} // namespace

// The Deep Six families qvsim simulates.
std::vector<Simulator> deepsix_simulators()
{
    return {
        {QV_FAMILY_DEEPSIX_EXCURSION, deepsix_sim::make, deepsix_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> deepsix_help()
{
    return {
        {120,
         "Deep Six Excursion, Crest CR-4, Genesis Centauri and Scorpena Alpha\n"
         "(--transport ble only, the Nordic UART service advertised as\n"
         "\"EXCURSION\", \"Crest-CR4\", \"CENTAURI\" or \"ALPHA\"): newer firmware\n"
         "D01-6B with a logbook of four dives, two in the older fixed format\n"
         "(firmware D01-4C and D01-5B) and two in the descriptor format (nitrox;\n"
         "closed-circuit trimix with a deco stop); serial number 204871530.\n"
         "Fault SPEC (Deep Six Excursion): KIND[:command=C][,sub=S][,n=N]\n"
         "   KIND    checksum       the answer's checksum is wrong\n"
         "           silence        no answer\n"
         "           wrong-header   the answer names another sub-command\n"
         "           short          the answer loses its checksum byte\n"
         "           bad-echo       the date or time answer repeats another value\n"
         "           overlong       the last profile piece runs 16 bytes past the\n"
         "                          dive's end\n"
         "           empty          a profile piece carries no byte\n"
         "   WHERE   command=C,sub=S,n=N  the N-th request C S (default: the first\n"
         "                          profile piece, 0xC0 0x03; 0xC0 0x02 header,\n"
         "                          0xA0 0x02 software, 0xB0 0x01 date)\n"
         "   Examples: checksum   silence:sub=0x02,n=2   bad-echo:command=0xB0,sub=1\n"},
    };
}

} // namespace qvsim_tool
