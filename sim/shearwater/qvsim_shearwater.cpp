// qvsim's Shearwater simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/shearwater/shearwater.h"
#include "sim/shearwater/shearwater_dives.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Shearwater Predator and Petrel families

namespace shearwater_sim {

using qvsim::Shearwater;
namespace sw = qvsim::shearwater;

constexpr unsigned int PREDATOR_MODEL = 2;
constexpr uint32_t SERIAL = 0x12AB34CD;
constexpr uint8_t FIRMWARE = 0x92; // packed BCD; the text is "V92"
constexpr size_t BLOCK = 128;

// The Petrel and Petrel 2 (model 3) and the Nerd (4) keep the older log
// format of 128-byte blocks; every later model the record format.
bool older_format(unsigned int model)
{
    return model == 3 || model == 4;
}

Shearwater::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<Shearwater::Fault> kinds[] = {
        {"corrupt-slip", Shearwater::Fault::corrupt_slip}, {"wrong-header", Shearwater::Fault::wrong_header},
        {"short-block", Shearwater::Fault::short_block},   {"nak", Shearwater::Fault::nak},
        {"silence", Shearwater::Fault::silence},
    };
    static const struct {
        const char *name;
        uint8_t service;
    } places[] = {{"read", 0x22}, {"write", 0x2E}, {"init", 0x35}, {"block", 0x36}, {"finish", 0x37}};

    Shearwater::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    plan.service = 0x36;
    plan.occurrence = 0;
    const size_t colon = spec.find(':');
    if (colon != std::string::npos) {
        const std::string bad = bad_fault(spec);
        const std::string item = spec.substr(colon + 1);
        const size_t equal = item.find('=');
        const std::string key = item.substr(0, equal);
        std::optional<uint8_t> service;
        for (const auto &place : places) {
            if (key == place.name)
                service = place.service;
        }
        if (!service)
            throw Failure(bad + "unknown place \"" + item + "\".");
        std::optional<unsigned long> value;
        if (equal != std::string::npos)
            value = parse_number(item.substr(equal + 1));
        if (!valid_count(value))
            throw Failure(bad + "\"" + item + "\" needs a number from 1 to 65535.");
        plan.service = *service;
        plan.occurrence = static_cast<unsigned int>(*value - 1);
    }
    return plan;
}

// The built-in logbook in a Predator's log ring, placed so that the newest
// dive wraps around the ring's end.
std::vector<uint8_t> predator_builtin(const sw::Identity &identity)
{
    std::vector<std::vector<uint8_t>> dives;
    unsigned int number = 101;
    for (sw::Dive dive : sw::builtin_logbook()) {
        // The Predator's sensor factors are 2.2 times the Petrel's.
        for (sw::Sample &sample : dive.samples) {
            for (uint8_t &raw : sample.sensors)
                raw = static_cast<uint8_t>((raw * 10 + 11) / 22);
        }
        dives.push_back(sw::encode_blocks(dive, number++, 16, std::nullopt));
    }
    size_t before = 0;
    for (size_t i = 0; i + 1 < dives.size(); ++i)
        before += dives[i].size() / BLOCK;
    before += dives.back().size() / BLOCK / 2;
    const size_t nblocks = Shearwater::PREDATOR_RING / BLOCK;
    return Shearwater::predator_image(dives, identity, static_cast<unsigned int>(nblocks - before));
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_fault);

    const bool predator = model.family == QV_FAMILY_SHEARWATER_PREDATOR;
    if (options.image && !predator)
        throw Failure("--image serves a Predator's memory image only.");
    if (options.image && options.model)
        throw Failure("--model cannot be combined with --image (the image holds its own identification).");

    const uint8_t code = static_cast<uint8_t>(options.model.value_or(model.model));
    const sw::Identity identity{SERIAL, FIRMWARE, code};
    auto device = std::make_unique<Shearwater>(predator ? PREDATOR_MODEL : code);
    if (predator) {
        device->set_predator_image(options.image
                                       ? read_image(*options.image, Shearwater::PREDATOR_SIZE, model.name())
                                       : predator_builtin(identity));
    } else if (older_format(code)) {
        std::vector<std::vector<uint8_t>> dives;
        unsigned int number = 101;
        for (const sw::Dive &dive : sw::builtin_logbook())
            dives.push_back(sw::encode_blocks(dive, number++, 32, identity));
        device->set_logbook(Shearwater::BASE_OLD, dives);
    } else {
        std::vector<std::vector<uint8_t>> dives;
        for (const sw::Dive &dive : sw::builtin_logbook())
            dives.push_back(sw::encode_records(dive, identity));
        device->set_logbook(Shearwater::BASE_NEW, dives);
    }
    return armed(std::move(device), plans);
}

// Over Bluetooth Low Energy the family's devices show one service whose
// single characteristic carries both directions.
void ble_service(const Model &, const Options &, qvsim::FakeDevice &device)
{
    const std::string data = "27b7570b-359e-45a3-91bb-cf7e70049bd2";
    ble::data_service(device, "fe25c237-0ece-443c-b0aa-e02033e7029d", data, data);
}

} // namespace shearwater_sim

} // namespace

// The Shearwater families qvsim simulates.
std::vector<Simulator> shearwater_simulators()
{
    return {
        {QV_FAMILY_SHEARWATER_PREDATOR, shearwater_sim::make},
        {QV_FAMILY_SHEARWATER_PETREL, shearwater_sim::make, shearwater_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> shearwater_help()
{
    return {
        {30,
         "Shearwater Predator and Petrel families: the Predator serves its memory\n"
         "image (--image: 131200 bytes, e.g. one saved with qvtool dump), the\n"
         "others a manifest and their dives, compressed; the Petrel, Petrel 2 and\n"
         "Nerd in the older block format, later models in the record format. The\n"
         "built-in logbook holds four dives (serial number 12AB34CD, firmware 92).\n"
         "Fault SPEC (Shearwater): KIND[:PLACE=N]\n"
         "   KIND    corrupt-slip   the answer carries an invalid SLIP escape\n"
         "           wrong-header   the answer's packet header is wrong\n"
         "           short-block    the download block loses its last byte\n"
         "           nak            the request is refused\n"
         "           silence        no answer\n"
         "   PLACE   read, write, init, block or finish: the answer to the N-th\n"
         "           such request, counted from the simulator's start (default\n"
         "           block=1)\n"
         "   Examples: short-block:block=9   nak:read=3   silence:init=1\n"},
    };
}

} // namespace qvsim_tool
