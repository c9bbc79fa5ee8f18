// qvsim's Uwatec simulators: how the program builds each family's simulated
// device from its options (built-in logbook or --image, --model, --fault) and,
// for the families served over Bluetooth Low Energy, what the device shows
// there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/uwatec/uwatec_aladin.h"
#include "sim/uwatec/uwatec_aladin_dives.h"
#include "sim/uwatec/uwatec_memomouse.h"
#include "sim/uwatec/uwatec_smart.h"
#include "sim/uwatec/uwatec_smart_dives.h"

#include <cstddef>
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
// Uwatec Smart family (Smart, Galileo, Aladin Tec, Meridian, Mantis, Chromis,
// G2, A1, A2, Luna 2.0, ...)

namespace uwatec_smart_sim {

using qvsim::UwatecSmart;

// Every Smart device built here reports this serial number, whether it serves the built-in logbook
// or an image.
constexpr uint32_t SERIAL = 20241211;

UwatecSmart::FaultPlan parse_fault(const std::string &spec)
{
    // The names on the left are the KIND words of a --fault spec, the same ones the help text
    // below lists.
    static const FaultKind<UwatecSmart::Fault> kinds[] = {
        {"silence", UwatecSmart::Fault::silence},
        {"checksum", UwatecSmart::Fault::bad_checksum},
        {"bad-echo", UwatecSmart::Fault::bad_echo},
        {"nak", UwatecSmart::Fault::nak},
        {"wrong-command", UwatecSmart::Fault::wrong_command},
        {"overlong", UwatecSmart::Fault::overlong},
        {"truncated", UwatecSmart::Fault::truncated},
        {"refuse", UwatecSmart::Fault::refuse},
        {"wrong-size", UwatecSmart::Fault::wrong_size},
    };
    const UwatecSmart::Fault fault = fault_kind(spec, kinds);

    std::optional<unsigned long> command, n;
    // Both places are optional; an absent one takes the defaults chosen below.
    parse_places(spec, {{"command", &command}, {"n", &n}}, "(command: 0 to 255, n: 1 to 65535)");

    UwatecSmart::FaultPlan plan;
    plan.fault = fault;
    // The handshake for a refusal, the data transfer otherwise.
    plan.command = static_cast<uint8_t>(command.value_or(fault == UwatecSmart::Fault::refuse ? 0x1B : 0xC4));
    // On the command line n counts from 1, but occurrences count from 0, so n=3 spoils the third
    // matching request, occurrence 2.
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

// The dives of an image saved with qvtool dump: records one after the
// other, each with the marker and its length.
std::vector<std::vector<uint8_t>> split_image(const std::string &path)
{
    // An empty file leaves the loop at once and yields no dives.
    const std::vector<uint8_t> bytes = read_file(path);

    std::vector<std::vector<uint8_t>> dives;
    size_t offset = 0;
    while (offset < bytes.size()) {
        const size_t left = bytes.size() - offset;
        const uint8_t *p = bytes.data() + offset;
        // The length is the little-endian 32-bit value at bytes 4 to 7 and counts the whole
        // record, marker included: 00 01 00 00 there means 256 bytes.
        const size_t length = left < 12 ? 0
                                        : static_cast<size_t>(p[4]) | static_cast<size_t>(p[5]) << 8 |
                                              static_cast<size_t>(p[6]) << 16 | static_cast<size_t>(p[7]) << 24;
        // A length below 12 is refused as well, so each pass moves the offset forward and the loop
        // ends; a length running past the end of the file is refused rather than cut short.
        if (left < 12 || p[0] != 0xA5 || p[1] != 0xA5 || p[2] != 0x5A || p[3] != 0x5A || length < 12 ||
            length > left)
            throw Failure("the image file " + path + " holds no valid dive at offset " + std::to_string(offset) +
                          " (dives start with A5 A5 5A 5A and their length).");
        dives.emplace_back(p, p + length);
        offset += length;
    }
    return dives;
}

std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    // The fault specs are parsed first, before the identity or any dives are built.
    const auto plans = fault_plans(options, parse_fault);

    UwatecSmart::Identity identity;
    identity.model = static_cast<uint8_t>(options.model.value_or(model.model));
    identity.serial = SERIAL;
    // The device clock shows the host's time: half-seconds since 2000.
    const std::time_t now = std::time(nullptr);
    // A host time not past the 2000 offset gives 0 instead of a negative count; each second past
    // it counts as two half-seconds.
    identity.clock = now > 946684800 ? static_cast<uint32_t>((now - 946684800) * 2) : 0;

    std::vector<std::vector<uint8_t>> dives;
    // The dives of an image are served as they are, without the model-code check below.
    if (options.image) {
        dives = split_image(*options.image);
    } else {
        // The logbook in the record format of the model code the device
        // reports (the model's own unless --model names another of the family).
        if (!qvsim::uwatec::encoding_of(identity.model))
            throw Failure("model code " + std::to_string(identity.model) + " is not one of the family's.");
        // Each built-in dive is encoded separately, and the records keep the order builtin_logbook
        // returns.
        for (const qvsim::uwatec::Dive &dive : qvsim::uwatec::builtin_logbook(identity.model))
            dives.push_back(qvsim::uwatec::encode(dive));
    }

    auto device = std::make_unique<UwatecSmart>(identity, std::move(dives));
    return armed(std::move(device), plans);
}

} // namespace uwatec_smart_sim

// ---------------------------------------------------------------------------
// Uwatec Aladin and Memomouse (the classic Aladin models)

namespace uwatec_classic_sim {

using qvsim::UwatecAladin;
using qvsim::UwatecMemomouse;
namespace aladin = qvsim::aladin;

// The Aladin and the Memomouse share this serial number, and it is written into every built-in
// record.
constexpr uint32_t SERIAL = 0x03E8F5; // 256245
// The Memomouse carries the dives of an Aladin Pro unless --model says
// otherwise.
constexpr unsigned int MEMOMOUSE_MODEL = 0x3F;

// The device clock shows the host's time: half-seconds since 2000.
uint32_t device_clock()
{
    // This is the same computation as the clock of the Smart device.
    const std::time_t now = std::time(nullptr);
    return now > 946684800 ? static_cast<uint32_t>((now - 946684800) * 2) : 0;
}

unsigned int model_code(const Model &model, const Options &options, unsigned int fallback)
{
    // The code comes from --model or else the caller's fallback; anything above 0xFF is refused
    // instead of being cut down to a byte.
    const unsigned int code = options.model.value_or(fallback);
    if (code > 0xFF)
        throw Failure("model code " + std::to_string(code) + " does not fit a byte.");
    return code;
}

std::vector<std::vector<uint8_t>> builtin_records(unsigned int model)
{
    std::vector<std::vector<uint8_t>> records;
    // Every record carries the shared serial number, and the list keeps the logbook's order.
    for (const aladin::Dive &dive : aladin::builtin_logbook(model))
        records.push_back(aladin::encode(dive, SERIAL));
    return records;
}

UwatecAladin::FaultPlan parse_aladin_fault(const std::string &spec)
{
    static const FaultKind<UwatecAladin::Fault> kinds[] = {
        {"checksum", UwatecAladin::Fault::bad_checksum},
        {"preamble", UwatecAladin::Fault::broken_preamble},
        {"truncated", UwatecAladin::Fault::truncated},
        {"silence", UwatecAladin::Fault::silence},
    };
    const UwatecAladin::Fault fault = fault_kind(spec, kinds);
    std::optional<unsigned long> n;
    parse_places(spec, {{"n", &n}}, "(n: 1 to 65535)");
    // These faults take only n, counted from 1: n=2 strikes occurrence 1.
    return {fault, static_cast<unsigned int>(n.value_or(1) - 1)};
}

UwatecMemomouse::FaultPlan parse_memomouse_fault(const std::string &spec)
{
    static const FaultKind<UwatecMemomouse::Fault> kinds[] = {
        {"checksum", UwatecMemomouse::Fault::bad_check},
        {"overlong", UwatecMemomouse::Fault::overlong},
        {"refuse", UwatecMemomouse::Fault::refuse},
        {"wrong-answer", UwatecMemomouse::Fault::wrong_answer},
        {"bad-message", UwatecMemomouse::Fault::bad_message},
        {"silence", UwatecMemomouse::Fault::silence},
    };
    const UwatecMemomouse::Fault fault = fault_kind(spec, kinds);
    std::optional<unsigned long> n;
    parse_places(spec, {{"n", &n}}, "(n: 1 to 65535)");
    return {fault, static_cast<unsigned int>(n.value_or(1) - 1)};
}

std::unique_ptr<qvsim::Device> make_aladin(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_aladin_fault);
    std::vector<uint8_t> image;
    if (options.image) {
        // An image already holds its dives in their own format, so --model together with --image
        // is an error rather than being ignored.
        if (options.model)
            throw Failure("--model cannot be combined with --image (the image holds its own dives).");
        // The size passed here is the 2048 bytes the Aladin device insists on; its constructor
        // throws on any other size.
        image = read_image(*options.image, 2048, model.name());
    } else {
        const unsigned int code = model_code(model, options, model.model);
        const auto records = builtin_records(code);
        // The middle dive's profile wraps around the end of the ring.
        const unsigned int start = 0x600 - static_cast<unsigned int>(records[0].size() - 18 + 1) - 40;
        image = aladin::build_image({code, SERIAL, 0}, records, start);
    }
    auto device = std::make_unique<UwatecAladin>(std::move(image), device_clock());
    // The simulator cannot see the host arrive on the terminal: the diver
    // starts the transfer half a second after the start and then every two
    // seconds.
    device->set_start_delay(500);
    // The transfer repeats every 2000 ms until the host catches one; the first comes after 500 ms
    // instead of the device's default of 1000 ms.
    device->set_repeat(2000);
    return armed(std::move(device), plans);
}

// The dive records of a payload saved with qvtool dump: one byte, the
// clock, then the records back to back.
std::vector<std::vector<uint8_t>> split_payload(const std::string &path)
{
    const std::vector<uint8_t> bytes = read_file(path);
    std::vector<std::vector<uint8_t>> records;
    // Reading starts past the five leading bytes: the single byte and the four-byte clock.
    size_t offset = 5;
    // A file of five bytes or fewer yields no records.
    while (bytes.size() >= 5 && offset < bytes.size()) {
        const size_t left = bytes.size() - offset;
        // A record's length is 18 plus the little-endian 16-bit value at its bytes 16 and 17: 40
        // 01 there gives 18 + 320 = 338. Every length is at least 18, so the offset always
        // advances.
        const size_t length = left < 18 ? 0 : 18 + (bytes[offset + 16] | bytes[offset + 17] << 8);
        if (left < 18 || length > left)
            throw Failure("the image file " + path + " holds no valid dive record at offset " +
                          std::to_string(offset) + ".");
        records.emplace_back(bytes.begin() + static_cast<long>(offset),
                             bytes.begin() + static_cast<long>(offset + length));
        offset += length;
    }
    return records;
}

std::unique_ptr<qvsim::Device> make_memomouse(const Model &model, const Options &options)
{
    const auto plans = fault_plans(options, parse_memomouse_fault);
    std::vector<std::vector<uint8_t>> records;
    if (options.image) {
        if (options.model)
            throw Failure("--model cannot be combined with --image (the image holds its own dives).");
        records = split_payload(*options.image);
    } else {
        // Without --model, the records take the Aladin Pro's format.
        records = builtin_records(model_code(model, options, MEMOMOUSE_MODEL));
    }
    auto device = std::make_unique<UwatecMemomouse>(std::move(records), device_clock());
    return armed(std::move(device), plans);
}

} // namespace uwatec_classic_sim

} // namespace

// The Uwatec families qvsim simulates.
std::vector<Simulator> uwatec_simulators()
{
    // Each family constant is paired with the function that builds its device from a Model and the
    // Options.
    return {
        {QV_FAMILY_UWATEC_ALADIN, uwatec_classic_sim::make_aladin},
        {QV_FAMILY_UWATEC_MEMOMOUSE, uwatec_classic_sim::make_memomouse},
        {QV_FAMILY_UWATEC_SMART, uwatec_smart_sim::make},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> uwatec_help()
{
    // The Smart paragraph takes place 170, and both classic families share the single paragraph at
    // 180.
    return {
        {170,
         "Uwatec Smart family (Smart Pro, Com, Tec, Z, Galileo, Aladin Tec and 2G,\n"
         "Meridian, Mantis, Chromis, G2, A1, A2, Luna 2.0, ...): the serial cradle's\n"
         "protocol on the pseudo-terminal. The built-in logbook holds three dives\n"
         "(serial number 20241211) in the record format of the model code (--model\n"
         "picks another of the family); --image serves dives saved with qvtool dump.\n"
         "Fault SPEC (Uwatec Smart): KIND[:command=C][,n=N]\n"
         "   KIND    silence        no answer, not even the echo\n"
         "           checksum       the answer packet's checksum is wrong\n"
         "           bad-echo       the echo of the command differs\n"
         "           nak            the command is not acknowledged\n"
         "           wrong-command  the answer names another command\n"
         "           overlong       the answer carries one byte too many\n"
         "           truncated      the answer stops one byte short\n"
         "           refuse         the answer's first byte is 0 (handshake refused)\n"
         "           wrong-size     the size before the dive data is one too large\n"
         "   WHERE   command=C,n=N  the N-th command with byte C (default n=1;\n"
         "                          command 0xC4, the dive data, or 0x1B for refuse)\n"
         "   Examples: checksum   silence:command=0x10   refuse:command=0x1C\n"},
        {180,
         "Uwatec Aladin (Air Twin, Sport Plus, Pro, Air Z, Air Z O2, Air Z Nitrox,\n"
         "Pro Ultra): a memory image with three dives (serial number 256245) in the\n"
         "record format of the model code (--model picks another), one wrapping\n"
         "around the end of the profile ring; the device sends it unasked half a\n"
         "second after the start and every two seconds. --image: 2048 bytes.\n"
         "Fault SPEC (Uwatec Aladin): KIND[:n=N]\n"
         "   KIND    checksum   the image's sum is wrong\n"
         "           preamble   55 55 00 comes before the image\n"
         "           truncated  the transfer stops 100 bytes short\n"
         "           silence    the transfer does not happen\n"
         "   WHERE   n=N        the N-th transfer (default n=1)\n"
         "Uwatec Memomouse: the same three dives of an Aladin Pro (--model picks\n"
         "another model's format), handed over newer than the host's device time;\n"
         "--image: a payload saved with qvtool dump.\n"
         "Fault SPEC (Uwatec Memomouse): KIND[:n=N]\n"
         "   KIND    checksum      a data packet's check byte is wrong\n"
         "           overlong      a data packet's length byte says 127\n"
         "           refuse        the download command is answered with NAK\n"
         "           wrong-answer  the download command is answered with 00\n"
         "           bad-message   the data message's check byte is wrong\n"
         "           silence       the data never comes\n"
         "   WHERE   n=N           the N-th data packet (checksum, overlong) or\n"
         "                         download command (the others); default n=1\n"
         "   Examples: refuse   checksum:n=2   refuse:n=2\n"},
    };
}

} // namespace qvsim_tool
