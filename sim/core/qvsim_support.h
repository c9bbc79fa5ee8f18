// What qvsim's driver (sim/qvsim.cpp) and the families' glue
// (sim/<vendor>/qvsim_<vendor>.cpp) share: the model and options a simulator
// is built from, the small parsers, the --fault option's grammar, the
// refusals every family words alike and the Bluetooth Low Energy services
// the families' devices show.
#ifndef QVSIM_TOOL_SUPPORT_H
#define QVSIM_TOOL_SUPPORT_H

#include "sim/core/device.h"
#include "sim/core/fake_bluez.h"

#include <libquivelmarine/descriptor.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvsim_tool {

// An error that ends the program with its message and exit code 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The model-table row that -d named.
struct Model {
    std::string vendor;
    std::string product;
    qv_family_t family = QV_FAMILY_NULL;
    unsigned int model = 0;
    qv_transport_t transports = QV_TRANSPORT_NONE;

    std::string name() const { return vendor + " " + product; }
};

// How the simulated device is reached.
enum class Transport { serial, ble, bluetooth };

struct Options {
    std::string device;
    std::optional<std::string> image;
    std::vector<std::string> faults;
    std::optional<unsigned int> model;
    Transport transport = Transport::serial;
    std::optional<std::string> address;     // Bluetooth address (ble, bluetooth)
    std::optional<std::string> name;        // Bluetooth name (ble, bluetooth)
    std::optional<std::string> ble_service; // a GATT service forced for testing
    std::optional<qvsim::FakeLinkDrop> ble_drop; // the link drops mid-transfer
};

// ---------------------------------------------------------------------------
// Small parsers

// An unsigned number in decimal, hexadecimal (0x) or octal (0); the whole
// text must be the number.
std::optional<unsigned long> parse_number(const std::string &text);

// The parts of text between the separators (one part without any).
std::vector<std::string> split(const std::string &text, char separator);

// The whole content of the image file at path.
std::vector<uint8_t> read_file(const std::string &path);

// A memory image of exactly the size the model's memory has.
std::vector<uint8_t> read_image(const std::string &path, size_t expected, const std::string &model);

// ---------------------------------------------------------------------------
// Fault options
//
// A --fault option reads KIND[:WHERE]: KIND names one of the family's faults,
// WHERE (the family's own) the answer it strikes.

// How every complaint about the fault option spec starts.
std::string bad_fault(const std::string &spec);

// One KIND of a family's fault table.
template <typename Fault>
struct FaultKind {
    const char *name;
    Fault fault;
};

template <typename Fault, size_t N>
std::optional<Fault> find_kind(const std::string &name, const FaultKind<Fault> (&kinds)[N])
{
    for (const auto &entry : kinds) {
        if (name == entry.name)
            return entry.fault;
    }
    return std::nullopt;
}

// The fault that the KIND of spec (the text before its first colon) names.
template <typename Fault, size_t N>
Fault fault_kind(const std::string &spec, const FaultKind<Fault> (&kinds)[N])
{
    const std::string kind = spec.substr(0, spec.find(':'));
    const std::optional<Fault> fault = find_kind(kind, kinds);
    if (!fault)
        throw Failure(bad_fault(spec) + "unknown kind \"" + kind + "\".");
    return *fault;
}

// A count in a fault's place: 1 to 65535.
bool valid_count(const std::optional<unsigned long> &value);

// One PLACE=N of a fault option and the number it fills.
struct FaultPlace {
    const char *key;
    std::optional<unsigned long> *value;
};

// Reads the comma-separated PLACE=N list after the colon of spec (if any)
// into the places' numbers: command= takes a command byte (0 to 255), every
// other place a count; range tells the rule in the complaint about a bad
// number. Each place may be given once.
void parse_places(const std::string &spec, std::initializer_list<FaultPlace> places, const char *range);

// A fault of one of kinds that spoils the n-th answer (place n=, 1 unless
// given) to one command (place command=, default_command unless given).
template <typename Plan, typename Fault, size_t N>
Plan command_fault(const std::string &spec, const FaultKind<Fault> (&kinds)[N], uint8_t default_command)
{
    Plan plan;
    plan.fault = fault_kind(spec, kinds);
    std::optional<unsigned long> command, n;
    parse_places(spec, {{"command", &command}, {"n", &n}}, "(command: 0 to 255, n: 1 to 65535)");
    plan.command = static_cast<uint8_t>(command.value_or(default_command));
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

// The plans of all --fault options, in their order; parse reads one.
template <typename Parse>
auto fault_plans(const Options &options, Parse parse)
{
    std::vector<decltype(parse(std::string()))> plans;
    for (const std::string &spec : options.faults)
        plans.push_back(parse(spec));
    return plans;
}

// Arms the device with the fault plans; it is then the simulated device.
template <typename Simulated, typename Plan>
std::unique_ptr<qvsim::Device> armed(std::unique_ptr<Simulated> device, const std::vector<Plan> &plans)
{
    for (const Plan &plan : plans)
        device->inject(plan);
    return device;
}

// ---------------------------------------------------------------------------
// Refusals every family words alike

// Simulators whose model -d names refuse --model with one message.
void refuse_model(const Model &model, const Options &options);

// Simulators that do not serve a memory image refuse --image, saying why.
void refuse_image(const Model &model, const Options &options, const std::string &why);

// ---------------------------------------------------------------------------
// Bluetooth Low Energy
//
// A family whose devices speak Bluetooth Low Energy describes in its row of
// the registry (see qvsim_registry.h) what they show: the GATT table, which
// characteristics carry the data (and the credits of a credit-based
// service), the MTU and, when the devices advertise something else than the
// product name, the name.
// The description fills those fields of the fake device; qvsim sets the
// address, the default name (the product name, before the description
// runs), --name, and the simulated device.

using BleDescription = void (*)(const Model &model, const Options &options, qvsim::FakeDevice &device);

namespace ble {

// Gives the device one GATT service that carries the data: the host writes
// (with or without response) to write, the device notifies on notify; one
// characteristic does both when the two are the same.
void data_service(qvsim::FakeDevice &device, const std::string &service, const std::string &write,
                  const std::string &notify);

// The Nordic UART service: the host writes 6e400002, the device notifies on
// 6e400003.
void nordic_uart(const Model &, const Options &, qvsim::FakeDevice &device);

// The serial service with credits for the flow control in both directions
// (0000fefb): the host grants the device's notifications by writing to
// 00000003, the device grants the host's writes by notifying on 00000004.
void credit_uart(const Model &, const Options &, qvsim::FakeDevice &device);

// The families simulated over Bluetooth Low Energy only refuse the other links
// with one message.
void require_ble(const Model &model, const Options &options);

} // namespace ble

} // namespace qvsim_tool

#endif
