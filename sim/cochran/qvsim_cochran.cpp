// qvsim's Cochran simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/cochran/cochran_commander.h"
#include "sim/cochran/cochran_commander_dives.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Cochran Commander family

namespace cochran_sim {

using qvsim::CochranCommander;
namespace cochran = qvsim::cochran;

constexpr uint32_t SERIAL = 424242;
// The pseudo-terminal carries no break: the device sends its heartbeat after
// this much silence (less than the host's pause before a memory read, so
// that one arrives after every wake-up's purge).
constexpr uint64_t IDLE_HEARTBEAT_MS = 300;

CochranCommander::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<CochranCommander::Fault> kinds[] = {
        {"bad-heartbeat", CochranCommander::Fault::bad_heartbeat},
        {"no-heartbeat", CochranCommander::Fault::no_heartbeat},
        {"silence", CochranCommander::Fault::silence},
        {"truncated", CochranCommander::Fault::truncated},
    };
    CochranCommander::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> n;
    parse_places(spec, {{"n", &n}}, "(1 to 65535)");
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    refuse_image(model, options, "it serves its built-in logbook");
    const auto plans = fault_plans(options, parse_fault);

    const unsigned int code = model.model;
    const cochran::Image image = cochran::build_image(code, cochran::builtin_logbook(code), SERIAL,
                                                      cochran::builtin_start(code), 16);
    auto device = std::make_unique<CochranCommander>(code, image.config, image.memory, cochran::identification(code));
    device->set_check_speed(false);
    device->set_idle_heartbeat(IDLE_HEARTBEAT_MS);
    return armed(std::move(device), plans);
}

} // namespace cochran_sim

} // namespace

// The Cochran families qvsim simulates.
std::vector<Simulator> cochran_simulators()
{
    return {
        {QV_FAMILY_COCHRAN_COMMANDER, cochran_sim::make},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> cochran_help()
{
    return {
        {100,
         "Cochran Commander TM, Commander I and II, EMC-14, EMC-16 and EMC-20H:\n"
         "three dives of the model's format (serial number 424242) whose newest\n"
         "profile wraps round the profile ring. The device answers a line break\n"
         "with its heartbeat; on the pseudo-terminal, which carries no break, it\n"
         "sends one after every 300 ms of silence.\n"
         "Fault SPEC (Cochran): KIND[:n=N]\n"
         "   KIND    bad-heartbeat  the N-th wake-up is answered with 0x55\n"
         "           no-heartbeat   the N-th wake-up is not answered\n"
         "           silence        the N-th memory read is not answered\n"
         "           truncated      the N-th memory read stops 100 bytes short\n"
         "   WHERE   n=N            the heartbeat sent (on the pseudo-terminal the\n"
         "                          idle ones the host purges count too) or the\n"
         "                          memory read (default 1)\n"
         "   Examples: silence   truncated:n=2   bad-heartbeat:n=2\n"},
    };
}

} // namespace qvsim_tool
