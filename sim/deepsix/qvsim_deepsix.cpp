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

} // namespace qvsim_tool
