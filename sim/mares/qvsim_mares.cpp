// qvsim's Mares simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/mares/mares_common.h"
#include "sim/mares/mares_iconhd.h"
#include "sim/mares/mares_iconhd_dives.h"
#include "sim/mares/mares_nemo_dives.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Mares Icon HD family

namespace mares_iconhd_sim {

using qvsim::MaresIconHD;

// Turns an Icon HD --fault spec into a plan. The keyword picks the fault, and the optional command
// and n pick which command byte, and which occurrence of it, the fault hits. Without command=,
// object-dictionary models default to 0xBF and memory models to 0xE7. Whatever the model, nak and
// subindex default to 0xBF, and nibble and empty to 0xAC.
MaresIconHD::FaultPlan parse_fault(const std::string &spec, bool objects)
{
    // The keyword short maps to Fault::shorter; every other keyword matches its enumerator's name.
    static const FaultKind<MaresIconHD::Fault> kinds[] = {
        {"trailer", MaresIconHD::Fault::trailer}, {"silence", MaresIconHD::Fault::silence},
        {"noise", MaresIconHD::Fault::noise},     {"nak", MaresIconHD::Fault::nak},
        {"subindex", MaresIconHD::Fault::subindex}, {"nibble", MaresIconHD::Fault::nibble},
        {"empty", MaresIconHD::Fault::empty},
        {"short", MaresIconHD::Fault::shorter},
    };
    const MaresIconHD::Fault fault = fault_kind(spec, kinds);

    std::optional<unsigned long> command, n;
    parse_places(spec, {{"command", &command}, {"n", &n}}, "(command: 0 to 255, n: 1 to 65535)");

    uint8_t fallback = objects ? 0xBF : 0xE7;
    if (fault == MaresIconHD::Fault::nak || fault == MaresIconHD::Fault::subindex)
        fallback = 0xBF;
    if (fault == MaresIconHD::Fault::nibble || fault == MaresIconHD::Fault::empty)
        fallback = 0xAC;
    MaresIconHD::FaultPlan plan;
    plan.fault = fault;
    plan.command = static_cast<uint8_t>(command.value_or(fallback));
    // n counts from 1 in the spec and from 0 in the plan, so the default n=1 hits the first
    // matching command.
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

// Turns the invalid_argument that the mares identity lookup throws for an unsimulated model into a
// Failure that names the model for the user.
MaresIconHD::Identity identity_of(const Model &model)
{
    try {
        return qvsim::mares::identity_of(model.model);
    } catch (const std::invalid_argument &) {
        throw Failure("the " + model.name() + " is not simulated yet (of its family: every model but the Smart "
                      "Apnea).");
    }
}

// The identity decides whether the model serves an object dictionary, which also sets the faults'
// default command. --model is always refused. --image is refused for object models; otherwise it
// must be a memory of the size memory_size gives for the model and its flash size. Without --image
// the device comes from make_device. Either way it is returned through armed with the parsed
// plans.
std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    const MaresIconHD::Identity identity = identity_of(model);
    const bool objects = qvsim::mares::is_genius(identity.model);
    const auto plans =
        fault_plans(options, [objects](const std::string &spec) { return parse_fault(spec, objects); });
    if (options.model)
        throw Failure("--model is not served for the " + model.name() + " (its version record names the model).");

    std::unique_ptr<MaresIconHD> device;
    if (options.image) {
        if (objects)
            throw Failure("--image is not served for the " + model.name() + " (it serves its dives as objects).");
        device = std::make_unique<MaresIconHD>(
            identity, read_image(*options.image, qvsim::mares::memory_size(identity.model, identity.flash_size),
                                 model.name()));
    } else {
        device = qvsim::mares::make_device(identity);
    }
    return armed(std::move(device), plans);
}

// The family's GATT service; the name is one the family's scan filter knows.
void ble_service(const Model &model, const Options &, qvsim::FakeDevice &device)
{
    ble::data_service(device, "544e326b-5b72-c6b0-1c46-41c1bc448118", "99a91ebd-b21f-1689-bb43-681f1f55e966",
                      "1d1aae28-d2a8-91a1-1242-9d2973fbe571");
    const unsigned int number = identity_of(model).model;
    // Models 28 and 47 advertise their own names; every other model of the family advertises the
    // third name.
    device.name = number == 28 ? "Mares Genius" : number == 47 ? "Sirius" : "Mares bluelink pro";
}

} // namespace mares_iconhd_sim

// ---------------------------------------------------------------------------
// Mares Nemo, Puck and Darwin families

namespace mares_classic_sim {

using qvsim::MaresCommon;
using qvsim::MaresNemo;
namespace mares = qvsim::mares;

// Per the help text, these kinds spoil the sums of a packet's first, second or both copies, or
// make the two copies differ. n picks the packet and is zero-based in plan.packet.
MaresNemo::FaultPlan parse_nemo_fault(const std::string &spec)
{
    static const FaultKind<MaresNemo::Fault> kinds[] = {
        {"first", MaresNemo::Fault::first},
        {"second", MaresNemo::Fault::second},
        {"both", MaresNemo::Fault::both},
        {"unequal", MaresNemo::Fault::unequal},
    };
    MaresNemo::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> n;
    parse_places(spec, {{"n", &n}}, "(n: 1 to 65535)");
    plan.packet = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

// The same scheme for the Puck and Darwin: n picks the read command that is hit, and is stored
// zero-based.
MaresCommon::FaultPlan parse_common_fault(const std::string &spec)
{
    static const FaultKind<MaresCommon::Fault> kinds[] = {
        {"checksum", MaresCommon::Fault::checksum},
        {"silence", MaresCommon::Fault::silence},
        {"header", MaresCommon::Fault::header},
        {"echo", MaresCommon::Fault::echo},
    };
    MaresCommon::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> n;
    parse_places(spec, {{"n", &n}}, "(n: 1 to 65535)");
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

// The memory is always 16 KiB. --model replaces the row's model number, but that number is used
// only for the built-in memory, not for an --image. 1500 and 3000 are the values behind the help's
// 1.5 s first send and 3 s repeat.
std::unique_ptr<qvsim::Device> make_nemo(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_nemo_fault);
    const unsigned int number = options.model.value_or(model.model);
    std::vector<uint8_t> memory =
        options.image ? read_image(*options.image, 0x4000, model.name()) : mares::nemo_memory(number);
    return armed(std::make_unique<MaresNemo>(std::move(memory), 1500, 3000), plans);
}

std::unique_ptr<qvsim::Device> make_puck(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_common_fault);
    const unsigned int number = options.model.value_or(model.model);
    // Follows the same size rule as puck_memory (32 KiB for models 4 and 19, 16 KiB otherwise), so
    // --model also changes the size an --image must have.
    const size_t size = (number == 4 || number == 19) ? 0x8000 : 0x4000;
    std::vector<uint8_t> memory =
        options.image ? read_image(*options.image, size, model.name()) : mares::puck_memory(number);
    return armed(std::make_unique<MaresCommon>(std::move(memory), false), plans);
}

// The row's model number (0 Darwin, 1 Darwin Air) chooses darwin_memory's entry and ring layout,
// so --model is refused.
std::unique_ptr<qvsim::Device> make_darwin(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_common_fault);
    if (options.model)
        throw Failure("--model is not served for the " + model.name() + " (its row names the model).");
    std::vector<uint8_t> memory =
        options.image ? read_image(*options.image, 0x4000, model.name())
                      : mares::darwin_memory(model.model, mares::darwin_logbook(model.model), 4242);
    return armed(std::make_unique<MaresCommon>(std::move(memory), true), plans);
}

} // namespace mares_classic_sim

} // namespace

// The Mares families qvsim simulates.
std::vector<Simulator> mares_simulators()
{
    // Only the Icon HD row has a third entry, its BLE service set-up.
    return {
        {QV_FAMILY_MARES_NEMO, mares_classic_sim::make_nemo},
        {QV_FAMILY_MARES_PUCK, mares_classic_sim::make_puck},
        {QV_FAMILY_MARES_DARWIN, mares_classic_sim::make_darwin},
        {QV_FAMILY_MARES_ICONHD, mares_iconhd_sim::make, mares_iconhd_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> mares_help()
{
    // 310 and 320 place these paragraphs among the other families'. Keep the defaults and serial
    // numbers in this text in step with parse_fault and the memory builders.
    return {
        {310,
         "Mares Icon HD family: the Matrix, Smart, Icon HD, Icon AIR, Puck Pro,\n"
         "Nemo Wide 2, Puck 2, Quad Air, Smart Air and Quad serve their flash\n"
         "memory with three dives in the ring (serial number 20140815; --image: a\n"
         "memory of the model's size); the Genius, Horizon, Puck Air 2, Sirius,\n"
         "Sirius L, Quad Ci, Quad 2 and Puck 4 serve an object dictionary with\n"
         "three dives (serial number 417263), also over --transport ble.\n"
         "Fault SPEC (Mares Icon HD): KIND[:command=C][,n=N]\n"
         "   KIND    trailer        the answer ends with 0x00 instead of 0xEA\n"
         "           silence        no answer\n"
         "           noise          a stray byte comes before the answer\n"
         "           nak            an object is refused (error code 0x08000020)\n"
         "           subindex       the object answer names another subindex\n"
         "           nibble         a segment starts with the wrong toggle nibble\n"
         "           empty          a segment carries no byte (variable packets)\n"
         "           short          the answer's payload loses its last byte\n"
         "   WHERE   command=C,n=N  the N-th command with byte C (default: the first\n"
         "                          memory read 0xE7, object initiate 0xBF for nak\n"
         "                          and subindex, segment 0xAC for nibble and empty)\n"
         "   Examples: trailer:n=3   nak:n=6   silence:command=0xC2\n"},
        {320,
         "Mares Nemo family: the memory (model byte 0, 17 or 18 as the model\n"
         "says; serial number 2718) with two freedive series, the newer one with\n"
         "its depth profiles, and two scuba dives; the device sends it unasked\n"
         "1.5 s after the port opens and again every 3 s. Mares Puck family and\n"
         "Darwin: the memory (serial number 3141 and 4242) read with the ASCII-hex\n"
         "commands; --image: a memory of the model's size.\n"
         "Fault SPEC (Mares Nemo): KIND[:n=N]\n"
         "   KIND    first, second, both  the N-th packet's first, second or both\n"
         "                          copies have a bad sum\n"
         "           unequal        both copies have right sums but differ\n"
         "Fault SPEC (Mares Puck, Darwin): KIND[:n=N]\n"
         "   KIND    checksum, silence, header (a wrong first byte), echo (Darwin)\n"
         "   WHERE   n=N            the N-th read command (default 1)\n"},
    };
}

} // namespace qvsim_tool
