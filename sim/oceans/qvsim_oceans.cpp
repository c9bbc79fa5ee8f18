// qvsim's Oceans simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/oceans/oceans_s1.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Oceans S1

namespace s1_sim {

using qvsim::OceansS1;

OceansS1::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<OceansS1::Fault> kinds[] = {
        {"crc", OceansS1::Fault::bad_crc},         {"sequence", OceansS1::Fault::wrong_sequence},
        {"line", OceansS1::Fault::malformed_line}, {"silence", OceansS1::Fault::silence},
        {"extra", OceansS1::Fault::extra_text},
    };
    static const std::pair<const char *, uint8_t> commands[] = {
        {"version", OceansS1::VERSION}, {"utc", OceansS1::UTC}, {"dllist", OceansS1::DLLIST},
        {"dlget", OceansS1::DLGET},
    };
    OceansS1::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);

    // The command goes by its name: take it out before the numbered places.
    std::string numbered = spec;
    const size_t colon = spec.find(':');
    if (colon != std::string::npos) {
        std::vector<std::string> kept;
        bool named = false;
        for (const std::string &item : split(spec.substr(colon + 1), ',')) {
            if (item.rfind("command=", 0) != 0) {
                kept.push_back(item);
                continue;
            }
            if (named)
                throw Failure(bad_fault(spec) + "\"command\" given twice.");
            named = true;
            const std::string name = item.substr(8);
            const auto *found = std::find_if(std::begin(commands), std::end(commands),
                                             [&](const auto &entry) { return name == entry.first; });
            if (found == std::end(commands))
                throw Failure(bad_fault(spec) + "unknown command \"" + name + "\" (version, utc, dllist, dlget).");
            plan.command = found->second;
        }
        numbered = spec.substr(0, colon);
        for (size_t i = 0; i < kept.size(); ++i)
            numbered += (i == 0 ? ":" : ",") + kept[i];
    }
    std::optional<unsigned long> n, block;
    parse_places(numbered, {{"n", &n}, {"block", &block}}, "(n, block: 1 to 65535)");
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    plan.block = static_cast<unsigned int>(block.value_or(1));
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    ble::require_ble(model, options);
    refuse_image(model, options, "it hands out text logs");
    refuse_model(model, options);
    return armed(std::make_unique<OceansS1>(), fault_plans(options, parse_fault));
}

void ble_service(const Model &model, const Options &options, qvsim::FakeDevice &device)
{
    ble::nordic_uart(model, options, device);
}

} // namespace s1_sim

} // namespace

// The Oceans families qvsim simulates.
std::vector<Simulator> oceans_simulators()
{
    return {
        {QV_FAMILY_OCEANS_S1, s1_sim::make, s1_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> oceans_help()
{
    return {
        {280,
         "Oceans S1 (--transport ble only, the Nordic UART service): a logbook of\n"
         "three text logs (air with a safety stop, nitrox with a decompression stop\n"
         "and a surface pause, a free-dive session under ice at 1 s a sample),\n"
         "version \"1.4 5a17\".\n"
         "Fault SPEC (Oceans S1): KIND[:command=NAME][,n=N][,block=B]\n"
         "   KIND    crc        block B of the transfer fails its CRC\n"
         "           sequence   block B carries the next sequence number\n"
         "           line       the first dive line of the list (dllist) or the\n"
         "                      first sample line of the dive (dlget) is garbled\n"
         "           silence    no answer\n"
         "           extra      the answer line carries extra text\n"
         "   WHERE   command=NAME,n=N  the N-th request NAME: version, utc, dllist\n"
         "                      or dlget (default: the first dlget); block=B: the\n"
         "                      B-th block of the transfer (default 1)\n"
         "   Examples: crc:block=2   sequence:command=dllist   silence:n=2\n"},
    };
}

} // namespace qvsim_tool
