// qvsim's Reefnet simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/reefnet/reefnet_dives.h"
#include "sim/reefnet/reefnet_sensus.h"
#include "sim/reefnet/reefnet_sensuspro.h"
#include "sim/reefnet/reefnet_sensusultra.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Reefnet Sensus, Sensus Pro and Sensus Ultra

namespace reefnet_sim {

using qvsim::ReefnetSensus;
using qvsim::ReefnetSensusPro;
using qvsim::ReefnetSensusUltra;
namespace reefnet = qvsim::reefnet;

// The device clocks count seconds since 2024-01-01 00:00 UTC, and the
// logbook starts on 2025-06-14 00:00 UTC: the dives' dates do not depend on
// when the simulator runs.
constexpr std::time_t CLOCK_EPOCH = 1704067200;
// The logbook start in device seconds: 1749859200 - 1704067200 = 45792000, which is 530 days of
// 86400 seconds.
constexpr uint32_t LOGBOOK_BASE = 1749859200 - CLOCK_EPOCH;

// Each model's serial number, passed to its device's constructor.
constexpr unsigned int SENSUS_SERIAL = 2101;
constexpr unsigned int SENSUSPRO_SERIAL = 3202;
constexpr unsigned int SENSUSULTRA_SERIAL = 4303;

// The idle devices' handshake period over the terminal.
constexpr uint64_t BEACON_MS = 500;

// Returns the current time in device seconds. When the host clock is at or before the epoch it
// returns 0, so the subtraction never goes negative before the unsigned cast.
uint32_t device_clock()
{
    const std::time_t now = std::time(nullptr);
    return now > CLOCK_EPOCH ? static_cast<uint32_t>(now - CLOCK_EPOCH) : 0;
}

// Maps a --fault name to the Sensus fault, for example "checksum" to bad_checksum. Any ':' throws
// Failure first, so "checksum:n=2" is refused rather than parsed as a kind.
ReefnetSensus::Fault parse_sensus_fault(const std::string &spec)
{
    static const FaultKind<ReefnetSensus::Fault> kinds[] = {
        {"header", ReefnetSensus::Fault::bad_header},     {"silence", ReefnetSensus::Fault::silence},
        {"checksum", ReefnetSensus::Fault::bad_checksum}, {"frame", ReefnetSensus::Fault::bad_frame},
        {"truncated", ReefnetSensus::Fault::truncated},
    };
    if (spec.find(':') != std::string::npos)
        throw Failure(bad_fault(spec) + "the Reefnet Sensus's faults take no place.");
    return fault_kind(spec, kinds);
}

// Same as for the Sensus: only a bare kind name is accepted, and a place throws Failure.
ReefnetSensusPro::Fault parse_sensuspro_fault(const std::string &spec)
{
    static const FaultKind<ReefnetSensusPro::Fault> kinds[] = {
        {"handshake", ReefnetSensusPro::Fault::bad_handshake},
        {"silence", ReefnetSensusPro::Fault::silence},
        {"checksum", ReefnetSensusPro::Fault::bad_checksum},
        {"truncated", ReefnetSensusPro::Fault::truncated},
    };
    if (spec.find(':') != std::string::npos)
        throw Failure(bad_fault(spec) + "the Reefnet Sensus Pro's faults take no place.");
    return fault_kind(spec, kinds);
}

// Unlike the older models, a Sensus Ultra fault takes places. The page is given from 1 and stored
// from 0: page=2 gives plan.page 1, and no page gives 0. When n is absent, silence lasts 65535
// times (the help's "all") and every other kind strikes once.
ReefnetSensusUltra::FaultPlan parse_sensusultra_fault(const std::string &spec)
{
    using Fault = ReefnetSensusUltra::Fault;
    static const FaultKind<Fault> kinds[] = {
        {"page-crc", Fault::page_crc},   {"page-number", Fault::page_number},
        {"handshake-crc", Fault::handshake_crc}, {"prompt", Fault::prompt},
        {"sense-crc", Fault::sense_crc}, {"silence", Fault::silence},
    };
    ReefnetSensusUltra::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> page, n;
    parse_places(spec, {{"page", &page}, {"n", &n}}, "(1 to 65535)");
    plan.page = static_cast<unsigned int>(page.value_or(1) - 1);
    plan.times = static_cast<unsigned int>(n.value_or(plan.fault == Fault::silence ? 65535 : 1));
    return plan;
}

// Encodes each built-in logbook dive with the given model's encoder. Samples are taken every
// interval seconds, and the dates start from LOGBOOK_BASE.
std::vector<std::vector<uint8_t>> records(std::vector<uint8_t> (*encode)(const reefnet::Dive &), unsigned int interval)
{
    std::vector<std::vector<uint8_t>> result;
    for (const reefnet::Dive &dive : reefnet::builtin_logbook(interval, LOGBOOK_BASE))
        result.push_back(encode(dive));
    return result;
}

// A default argument is not part of a function's type, so encode_sensusultra cannot be passed
// where records() expects a one-argument function. This wrapper passes it through with the default
// threshold of 1100 millibar.
std::vector<uint8_t> encode_ultra(const reefnet::Dive &dive)
{
    return reefnet::encode_sensusultra(dive);
}

// The faults are parsed before the image is read or built, so a bad --fault fails first. The
// memory comes from --image, checked against the model's memory size, or is built from the logbook
// at 10 s per sample. The Sensus gets no beacon.
std::unique_ptr<qvsim::Device> make_sensus(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_sensus_fault);
    std::vector<uint8_t> memory = options.image
                                      ? read_image(*options.image, ReefnetSensus::MEMORY_SIZE, model.name())
                                      : ReefnetSensus::build_image(records(reefnet::encode_sensus, 10));
    return armed(std::make_unique<ReefnetSensus>(std::move(memory), SENSUS_SERIAL, device_clock()), plans);
}

// Built like the Sensus, except that the device repeats its handshake every BEACON_MS while idle.
// A pseudo-terminal carries no break, so the host cannot wake it that way.
std::unique_ptr<qvsim::Device> make_sensuspro(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_sensuspro_fault);
    std::vector<uint8_t> memory = options.image
                                      ? read_image(*options.image, ReefnetSensusPro::MEMORY_SIZE, model.name())
                                      : ReefnetSensusPro::build_image(records(reefnet::encode_sensuspro, 10));
    auto device = std::make_unique<ReefnetSensusPro>(std::move(memory), SENSUSPRO_SERIAL, device_clock());
    device->set_beacon(BEACON_MS);
    return armed(std::move(device), plans);
}

// Built with a beacon like the Sensus Pro. The image size and the encoder differ.
std::unique_ptr<qvsim::Device> make_sensusultra(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_sensusultra_fault);
    std::vector<uint8_t> memory = options.image
                                      ? read_image(*options.image, ReefnetSensusUltra::MEMORY_SIZE, model.name())
                                      : ReefnetSensusUltra::build_image(records(encode_ultra, 10));
    auto device = std::make_unique<ReefnetSensusUltra>(std::move(memory), SENSUSULTRA_SERIAL, device_clock());
    device->set_beacon(BEACON_MS);
    // A host that stopped reading pages (it reached known dives) finds the
    // device idle again for its next session soon.
    device->set_session_timeout(1000);
    return armed(std::move(device), plans);
}

} // namespace reefnet_sim

} // namespace

// The Reefnet families qvsim simulates.
std::vector<Simulator> reefnet_simulators()
{
    // Each row pairs a family constant with the function that builds its device from the model and
    // options.
    return {
        {QV_FAMILY_REEFNET_SENSUS, reefnet_sim::make_sensus},
        {QV_FAMILY_REEFNET_SENSUSPRO, reefnet_sim::make_sensuspro},
        {QV_FAMILY_REEFNET_SENSUSULTRA, reefnet_sim::make_sensusultra},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> reefnet_help()
{
    // Place 200 sets where this paragraph falls among all vendors' paragraphs once
    // help_paragraphs() sorts them.
    return {
        {200,
         "Reefnet Sensus, Sensus Pro and Sensus Ultra: three dives (14 to 16 June\n"
         "2025, UTC) in the model's record format; the device clock counts seconds\n"
         "since 2024-01-01 00:00 UTC. The Sensus Pro, which answers a break (a\n"
         "pseudo-terminal carries none), and the Sensus Ultra send their handshake\n"
         "every half second while idle. --image: the memory (Sensus 32768 bytes,\n"
         "Sensus Pro 56320, Sensus Ultra 2080768 in memory order).\n"
         "Fault SPEC (Reefnet Sensus): header (the handshake says \"NO\"), silence\n"
         "(no handshake), checksum (the memory's sum is wrong), frame (\"EMD\" ends\n"
         "the transfer) or truncated (100 bytes short); each strikes once.\n"
         "Fault SPEC (Reefnet Sensus Pro): handshake (its CRC is wrong), silence,\n"
         "checksum (the memory's CRC is wrong) or truncated; each strikes once.\n"
         "Fault SPEC (Reefnet Sensus Ultra): KIND[:page=P][,n=N]\n"
         "   KIND    page-crc       the P-th page sent has a wrong CRC, N times in a\n"
         "                          row (the host asks for it again twice)\n"
         "           page-number    the P-th page carries the wrong number\n"
         "           handshake-crc  N handshakes with a wrong CRC\n"
         "           prompt         the first prompt byte is wrong\n"
         "           sense-crc      the sense packet's CRC is wrong\n"
         "           silence        N handshakes not sent (default: all)\n"
         "   Examples: page-crc:page=2,n=3   handshake-crc:n=2\n"},
    };
}

} // namespace qvsim_tool
