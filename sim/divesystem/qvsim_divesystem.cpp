// qvsim's DiveSystem simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/divesystem/divesystem_idive.h"
#include "sim/divesystem/divesystem_idive_dives.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// DiveSystem iDive and Ratio iX3M

namespace divesystem_sim {

using qvsim::DivesystemIdive;
namespace ds = qvsim::divesystem;

// Also the number returned by identify and used in the Bluetooth name.
constexpr uint32_t SERIAL = 41234;
constexpr uint32_t FIRMWARE_IDIVE = 20304012;  // 2.3.4/12
constexpr uint32_t FIRMWARE_IX3M = 30500021;   // 3.5.0/21
// Above the device's 39999999 threshold, so apos4 models send three records per packet and use the
// newer field order; the other two firmware numbers lie below it.
constexpr uint32_t FIRMWARE_APOS4 = 40203005;  // 4.2.3/5
// Models from 0x21 up to this value get the ix3m layout, and higher ones get apos4.
constexpr unsigned int LAST_IX3M_MODEL = 0x56;

// Turns one fault spec into a plan, passing 0x79 to command_fault as the default command byte.
DivesystemIdive::FaultPlan parse_fault(const std::string &spec)
{
    static const FaultKind<DivesystemIdive::Fault> kinds[] = {
        {"crc", DivesystemIdive::Fault::bad_crc},
        {"busy", DivesystemIdive::Fault::nak_busy},
        {"silence", DivesystemIdive::Fault::silence},
        {"wrong-header", DivesystemIdive::Fault::wrong_header},
        {"unreadable", DivesystemIdive::Fault::unreadable},
        {"refused", DivesystemIdive::Fault::refused},
        {"boot-resend", DivesystemIdive::Fault::boot_resend},
        {"boot-wait", DivesystemIdive::Fault::boot_wait},
    };
    return command_fault<DivesystemIdive::FaultPlan>(spec, kinds, 0x79);
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    refuse_model(model, options);
    refuse_image(model, options, "it sends dives one by one");
    const auto plans = fault_plans(options, parse_fault);
    ds::Layout layout = ds::Layout::apos4;
    uint32_t firmware = FIRMWARE_APOS4;
    // The 0x20 cut equals the device's generation limit of 32, so the record layout and the
    // command set change at the same model.
    if (model.model <= 0x20) {
        layout = ds::Layout::idive;
        firmware = FIRMWARE_IDIVE;
    } else if (model.model <= LAST_IX3M_MODEL) {
        layout = ds::Layout::ix3m;
        firmware = FIRMWARE_IX3M;
    }
    std::vector<std::vector<uint8_t>> dives;
    // Encoded with the same firmware number the device is given, so the header's firmware field
    // and the number of records per packet agree.
    for (const ds::Dive &dive : ds::builtin_logbook(layout))
        dives.push_back(ds::encode(dive, layout, firmware));
    return armed(std::make_unique<DivesystemIdive>(model.model, firmware, SERIAL, std::move(dives)), plans);
}

void ble_service(const Model &model, const Options &options, qvsim::FakeDevice &device)
{
    ble::nordic_uart(model, options, device);
    // The name ends with the same serial number that the device reports when identified.
    device.name = "RATIO-" + std::to_string(SERIAL);
}

} // namespace divesystem_sim

} // namespace

// The DiveSystem families qvsim simulates.
std::vector<Simulator> divesystem_simulators()
{
    // One row: the family constant, its device factory and its Bluetooth setup.
    return {
        {QV_FAMILY_DIVESYSTEM_IDIVE, divesystem_sim::make, divesystem_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> divesystem_help()
{
    // The text repeats SERIAL, the model cut-offs and the firmware versions by hand, so it must
    // change along with those constants.
    return {
        {210,
         "DiveSystem iDive and Ratio families (iDive, iX3M, iX3M 2, iDive 2, ATOM,\n"
         "Seac Jack and Guru): three dives (serial number 41234). Models up to 0x20\n"
         "(iDive) send 42-byte records, 0x21-0x56 (iX3M, firmware 3.5.0) 54-byte\n"
         "records, the later ones (firmware 4.2.3) three 64-byte records a packet\n"
         "with tank pressure, heading and a position; the iX3M 2 range and the\n"
         "ATOM also with --transport ble (named RATIO-41234). The boot loader\n"
         "(entered with 0A C9 4B) answers \"dsh01\" and takes a firmware file.\n"
         "Fault SPEC (DiveSystem iDive): KIND[:command=C][,n=N]\n"
         "   KIND    crc           the answer's CRC is wrong\n"
         "           busy          NAK 60 (try again) instead of the answer\n"
         "           silence       no answer\n"
         "           wrong-header  the answer repeats another command byte\n"
         "           unreadable    NAK 5F (the dive cannot be read)\n"
         "           refused       NAK 10\n"
         "           boot-resend   the boot loader asks for a frame again\n"
         "           boot-wait     the boot loader says wait before its ACK\n"
         "   WHERE   command=C,n=N the N-th request whose first byte is C (default:\n"
         "                         the first dive header, 0x79; 0xFF counts the\n"
         "                         boot loader's frames)\n"
         "   Each failed exchange is tried ten times in all.\n"},
    };
}

} // namespace qvsim_tool
