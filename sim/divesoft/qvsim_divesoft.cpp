// qvsim's Divesoft simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/divesoft/divesoft_freedom.h"
#include "sim/divesoft/divesoft_freedom_dives.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Divesoft Freedom and Liberty

namespace divesoft_sim {

using qvsim::DivesoftFreedom;

DivesoftFreedom::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<DivesoftFreedom::Fault> kinds[] = {
        {"crc", DivesoftFreedom::Fault::bad_crc},         {"sequence", DivesoftFreedom::Fault::wrong_sequence},
        {"order", DivesoftFreedom::Fault::out_of_order},  {"flags", DivesoftFreedom::Fault::host_flags},
        {"type", DivesoftFreedom::Fault::wrong_type},     {"short", DivesoftFreedom::Fault::short_fragment},
        {"silence", DivesoftFreedom::Fault::silence},    {"overlong", DivesoftFreedom::Fault::overlong},
    };
    DivesoftFreedom::FaultPlan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> type, n;
    parse_places(spec, {{"type", &type}, {"n", &n}}, "(type and n: 1 to 65535)");
    plan.type = static_cast<unsigned int>(type.value_or(64));
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    ble::require_ble(model, options);
    refuse_image(model, options, "it serves its built-in logbook");
    refuse_model(model, options);
    const auto plans = fault_plans(options, parse_fault);

    DivesoftFreedom::Identity identity;
    identity.model = model.model;
    auto device = std::make_unique<DivesoftFreedom>(identity);
    // The Liberty keeps the older log format, the Freedom the newer one.
    const unsigned int version = model.model == 0x0A ? 1 : 2;
    for (const qvsim::divesoft::Dive &dive : qvsim::divesoft::builtin_logbook(version))
        device->add_dive(qvsim::divesoft::encode(dive));
    return armed(std::move(device), plans);
}

// The data travel over the 0000fcef service with the Nordic UART
// characteristics, with an MTU of 247: a write or a notification carries
// up to 244 bytes, as much as the host's HDLC buffers hold.
void ble_service(const Model &, const Options &, qvsim::FakeDevice &device)
{
    ble::data_service(device, "0000fcef-0000-1000-8000-00805f9b34fb", "6e400002-b5a3-f393-e0a9-e50e24dcca9e",
                      "6e400003-b5a3-f393-e0a9-e50e24dcca9e");
    device.mtu = 247;
}

} // namespace divesoft_sim

} // namespace

// The Divesoft families qvsim simulates.
std::vector<Simulator> divesoft_simulators()
{
    return {
        {QV_FAMILY_DIVESOFT_FREEDOM, divesoft_sim::make, divesoft_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> divesoft_help()
{
    return {
        {250,
         "Divesoft Freedom and Liberty, over --transport ble only: messages in HDLC\n"
         "frames; the Freedom holds three dives in the version 2 log format (nitrox\n"
         "with a deco gas, closed-circuit trimix, a lake dive with a position), the\n"
         "Liberty two in the version 1 format (air, closed circuit); serial text\n"
         "\"DSFR-2301234567\" (serial number 2301234567), firmware 1.9.2.\n"
         "Fault SPEC (Divesoft Freedom): KIND[:type=T][,n=N]\n"
         "   KIND    crc        the answer's first fragment has a wrong CRC\n"
         "           sequence   the answer carries the next sequence number\n"
         "           order      the answer's first two fragments swap places\n"
         "           flags      the answer's first fragment has the host's flag\n"
         "           type       the answer's message type is one too high\n"
         "           short      the first fragment loses its last payload byte\n"
         "           silence    no answer\n"
         "           overlong   16 bytes more than asked for (the host warns)\n"
         "   WHERE   type=T     the request type: 2 connect, 4 device information,\n"
         "                      66 dive list, 64 dive data (default)\n"
         "           n=N        the N-th request of that type (default 1)\n"
         "   Examples: crc   silence:type=66   order:n=2\n"},
    };
}

} // namespace qvsim_tool
