// qvsim's Oceanic and Pelagic simulators: how the program builds each family's
// simulated device from its options (built-in logbook or --image, --model,
// --fault) and, for the families served over Bluetooth Low Energy, what the
// device shows there. The rows at the end are listed in sim/qvsim_registry.cpp.
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/oceanic/oceanic_atom2.h"
#include "sim/oceanic/oceanic_atom2_dives.h"
#include "sim/oceanic/oceanic_veo250.h"
#include "sim/oceanic/oceanic_vtpro.h"
#include "sim/oceanic/pelagic_i330r.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qvsim_tool {

namespace {

// ---------------------------------------------------------------------------
// Oceanic Atom 2 family

namespace atom2_sim {

using qvsim::OceanicAtom2;
namespace atom2 = qvsim::atom2;

// Turns one --fault spec into an Atom 2 fault plan. The kind comes from the table below through
// fault_kind. The optional command and n places come from parse_places. The model's read command
// is passed in because the default target differs by model. The help text lists 0xB8, 0xB4 and
// 0xB1.
OceanicAtom2::FaultPlan parse_fault(const std::string &spec, uint8_t read_command)
{
    // The names are the KIND words of the Atom 2 fault SPEC in oceanic_help. A kind added here
    // needs a line there too.
    static const FaultKind<OceanicAtom2::Fault> kinds[] = {
        {"checksum", OceanicAtom2::Fault::bad_checksum},   {"silence", OceanicAtom2::Fault::silence},
        {"refuse", OceanicAtom2::Fault::refuse},           {"wrong-start", OceanicAtom2::Fault::wrong_start},
        {"short", OceanicAtom2::Fault::short_answer},      {"stale-sequence", OceanicAtom2::Fault::stale_sequence},
    };
    const OceanicAtom2::Fault fault = fault_kind(spec, kinds);

    std::optional<unsigned long> command, n;
    // The text in parentheses is the range note that parse_places is given for the two places it
    // fills.
    parse_places(spec, {{"command", &command}, {"n", &n}}, "(command: 0 to 255, n: 1 to 65535)");

    OceanicAtom2::FaultPlan plan;
    plan.fault = fault;
    // With no command place, the fault aims at the model's memory read command. For example,
    // refuse:command=0x84 aims it at the version request instead.
    plan.command = static_cast<uint8_t>(command.value_or(read_command));
    // The spec counts n from one, but occurrence counts from zero. So silence:n=3 gives occurrence
    // 2, and a spec without n gives 0, the first matching command.
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

// The built-in logbook, placed so that both rings wrap: the oldest entries
// in the last logbook slots, the oldest profile so that the second newest
// dive crosses the end of the profile ring.
OceanicAtom2::Image builtin_image(const OceanicAtom2::Identity &identity)
{
    // One encoded record per built-in dive, oldest first, each being the logbook entry followed by
    // its profile.
    std::vector<std::vector<uint8_t>> records;
    // The React Pro White of this family stores its dives in the Veo 250 record format, so its
    // logbook is built and encoded by the veo250 code.
    if (identity.model == qvsim::veo250::MODEL_REACTPROWHITE) {
        for (const qvsim::veo250::Dive &dive : qvsim::veo250::builtin_logbook(identity.model))
            records.push_back(qvsim::veo250::encode(dive, identity.model));
    } else {
        for (const atom2::Dive &dive : atom2::builtin_logbook(identity.model))
            records.push_back(atom2::encode(dive, identity.model));
    }
    const OceanicAtom2::Layout &l = identity.layout;
    // Profile starts are rounded up to this unit, so the offset computed below is too.
    const unsigned int unit = OceanicAtom2::profile_unit(l);
    size_t before = 0;
    // Sums the ring space of every record except the two newest. This needs at least two records,
    // since records.size() - 2 would wrap below that.
    for (size_t i = 0; i + 2 < records.size(); ++i)
        before += OceanicAtom2::profile_space(l, records[i].size());
    // Only half of the second newest record's profile part (its size less the entry) is counted.
    // So that profile reaches pr_end midway and the rest wraps to the ring start.
    before += (records[records.size() - 2].size() - l.entry_size) / 2;
    // Rounds up to a whole unit. With a unit of 16, 37 bytes become (37 + 15) / 16 * 16 = 48.
    before = (before + unit - 1) / unit * unit;
    // The number of logbook slots. Starting at nslots - 2 puts the two oldest entries in the last
    // two slots, and the profiles start `before` bytes short of pr_end.
    const unsigned int nslots = (l.lb_end - l.lb_begin) / l.entry_size;
    return OceanicAtom2::build_image(identity, records, nslots - 2,
                                     l.pr_end - static_cast<unsigned int>(before));
}

// Accepts the models that atom2::models() lists, plus the React Pro White. Any other model of the
// family throws a Failure naming the simulated ones. ble_service also goes through here for the
// device name.
OceanicAtom2::Identity identity_of(const Model &model)
{
    const std::vector<unsigned int> &simulated = atom2::models();
    if (std::find(simulated.begin(), simulated.end(), model.model) != simulated.end() ||
        model.model == qvsim::veo250::MODEL_REACTPROWHITE)
        return OceanicAtom2::of_model(model.model);
    throw Failure("the " + model.name() +
                  " is not simulated yet (of its family: the Oceanic Atom 2.0, OC1, Pro Plus X and F11, the "
                  "Sherwood Sage and Amphos Air 2.0 and the Aqualung i300C).");
}

// Builds the Atom 2 family device. The identity check comes first, then the fault specs are
// parsed, then --model is refused. So an unsimulated model is reported before a bad spec, and a
// bad spec before --model.
std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    const OceanicAtom2::Identity identity = identity_of(model);
    const uint8_t read_command = identity.read_command;
    // read_command is captured by value. The lambda is called for each --fault spec through
    // fault_plans.
    const auto plans = fault_plans(options, [read_command](const std::string &spec) {
        return parse_fault(spec, read_command);
    });
    if (options.model)
        throw Failure("--model is not served for the " + model.name() + " (its version page names the model).");

    std::unique_ptr<OceanicAtom2> device;
    // An --image file must have the layout's memory_size. The help lists 65520 to 4456448 bytes by
    // model.
    if (options.image)
        device = std::make_unique<OceanicAtom2>(
            identity, read_image(*options.image, identity.layout.memory_size, model.name()));
    else
        device = std::make_unique<OceanicAtom2>(identity, builtin_image(identity).memory);
    // armed attaches the parsed fault plans to the device before it is handed back.
    return armed(std::move(device), plans);
}

// The GATT service of the family's Bluetooth models; the name ends in the
// six digits the handshake repeats.
void ble_service(const Model &model, const Options &, qvsim::FakeDevice &device)
{
    // The three UUIDs are passed in the order data_service takes them. The i330R family below
    // passes the same three.
    ble::data_service(device, "ca7b0001-f785-4c38-b599-c7c5fbadb034", "ca7b0003-f785-4c38-b599-c7c5fbadb034",
                      "ca7b0002-f785-4c38-b599-c7c5fbadb034");
    // The advertised name comes from the model's identity, for example SG204817 on the Sage as the
    // help states. Unsimulated models fail here through identity_of.
    device.name = identity_of(model).name;
}

} // namespace atom2_sim

// ---------------------------------------------------------------------------
// Oceanic VT Pro and Veo 250 families

namespace oceanic_serial_sim {

using qvsim::OceanicVeo250;
using qvsim::OceanicVtpro;

// Shared by the VT Pro, Veo 250 and i330R families. It looks up the kind in the caller's table
// itself, then reads the command and n places just as the Atom 2 parse_fault does. The caller
// passes in the family's default read command.
template <typename Plan, typename Fault>
Plan parse_fault(const std::string &spec, uint8_t read_command, const FaultKind<Fault> *kinds, size_t nkinds)
{
    // The kind is the text before the first ':'. With no ':', find gives npos and the whole spec
    // is the kind, as in "silence".
    const std::string kind = spec.substr(0, spec.find(':'));
    const FaultKind<Fault> *found = nullptr;
    // The scan does not stop at a match, so a name listed twice would resolve to its last entry.
    for (size_t i = 0; i < nkinds; ++i) {
        if (kind == kinds[i].name)
            found = &kinds[i];
    }
    // An unknown kind is reported with bad_fault's prefix for the spec, and its text is quoted.
    if (found == nullptr)
        throw Failure(bad_fault(spec) + "unknown kind \"" + kind + "\".");

    std::optional<unsigned long> command, n;
    parse_places(spec, {{"command", &command}, {"n", &n}}, "(command: 0 to 255, n: 1 to 65535)");
    Plan plan;
    plan.fault = found->fault;
    plan.command = static_cast<uint8_t>(command.value_or(read_command));
    plan.occurrence = static_cast<unsigned int>(n.value_or(1) - 1);
    return plan;
}

// Builds the VT Pro family device. of_model's std::invalid_argument becomes a Failure listing the
// simulated models. Fault specs default to command 0x34, the memory read per the help.
std::unique_ptr<qvsim::Device> make_vtpro(const Model &model, const Options &options)
{
    static const FaultKind<OceanicVtpro::Fault> kinds[] = {
        {"checksum", OceanicVtpro::Fault::bad_checksum},
        {"silence", OceanicVtpro::Fault::silence},
        {"nak", OceanicVtpro::Fault::nak},
        {"short", OceanicVtpro::Fault::short_answer},
    };
    OceanicVtpro::Identity identity;
    try {
        identity = OceanicVtpro::of_model(model.model);
    } catch (const std::invalid_argument &) {
        throw Failure("the " + model.name() +
                      " is not simulated yet (of its family: the Oceanic VT Pro, Wisdom and the Aeris 500 AI).");
    }
    // kinds is static, so the lambda uses it without a capture. Specs are parsed only after the
    // model is known to be simulated.
    const auto plans = fault_plans(options, [](const std::string &spec) {
        return parse_fault<OceanicVtpro::FaultPlan>(spec, 0x34, kinds, std::size(kinds));
    });
    if (options.model)
        throw Failure("--model is not served for the " + model.name() + ".");

    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::vtpro::Dive &dive : qvsim::vtpro::builtin_logbook(identity.model))
        records.push_back(qvsim::vtpro::encode(dive, identity.model));
    // The built-in image is built even when --image is given. Then only its memory is replaced, so
    // whatever else build_image puts in the Image still comes from the built-in logbook.
    OceanicVtpro::Image image = OceanicVtpro::build_image(identity, records, 254);
    if (options.image) {
        // The Aeris refuses --image, because its logbook is not held in the memory an image file
        // would replace.
        if (identity.aeris)
            throw Failure("--image is not served for the " + model.name() + " (its logbook is kept apart).");
        image.memory = read_image(*options.image, identity.rings.memory_size, model.name());
    }
    return armed(std::make_unique<OceanicVtpro>(identity, std::move(image)), plans);
}

// Builds the Veo 250 family device, in the same order as make_vtpro. It adds the trailer fault,
// and specs default to command 0x20.
std::unique_ptr<qvsim::Device> make_veo250(const Model &model, const Options &options)
{
    static const FaultKind<OceanicVeo250::Fault> kinds[] = {
        {"checksum", OceanicVeo250::Fault::bad_checksum},
        {"silence", OceanicVeo250::Fault::silence},
        {"nak", OceanicVeo250::Fault::nak},
        {"short", OceanicVeo250::Fault::short_answer},
        {"trailer", OceanicVeo250::Fault::bad_trailer},
    };
    OceanicVeo250::Identity identity;
    try {
        identity = OceanicVeo250::of_model(model.model);
    } catch (const std::invalid_argument &) {
        throw Failure("the " + model.name() +
                      " is not simulated yet (of its family: the Oceanic Veo 250, the Genesis React Pro and the "
                      "Insight).");
    }
    const auto plans = fault_plans(options, [](const std::string &spec) {
        return parse_fault<OceanicVeo250::FaultPlan>(spec, 0x20, kinds, std::size(kinds));
    });
    if (options.model)
        throw Failure("--model is not served for the " + model.name() + ".");

    std::vector<uint8_t> memory;
    if (options.image) {
        // The image size comes from the static rings(), so every model of this family takes the
        // same size: 32768 bytes per the help. The built-in logbook is built only without --image.
        memory = read_image(*options.image, OceanicVeo250::rings().memory_size, model.name());
    } else {
        std::vector<std::vector<uint8_t>> records;
        for (const qvsim::veo250::Dive &dive : qvsim::veo250::builtin_logbook(identity.model))
            records.push_back(qvsim::veo250::encode(dive, identity.model));
        memory = OceanicVeo250::build_image(identity, records);
    }
    return armed(std::make_unique<OceanicVeo250>(identity, std::move(memory)), plans);
}

} // namespace oceanic_serial_sim

// ---------------------------------------------------------------------------
// Pelagic i330R family

namespace i330r_sim {

using qvsim::PelagicI330r;

// The authentication codes from "authcode.bin" in the current directory:
// the DSX's nine bytes, then the other models' nine; zeros without it.
std::array<uint8_t, 9> authcode_for(unsigned int model)
{
    // All nine bytes start at zero, and this array is returned unchanged when the file cannot be
    // opened.
    std::array<uint8_t, 9> code{};
    std::ifstream file("authcode.bin", std::ios::binary);
    if (!file)
        return code;
    // The file is read whole, relative to the current directory, on each call.
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Anything but exactly 18 bytes is a Failure, naming the size that was found.
    if (bytes.size() != 18)
        throw Failure("authcode.bin holds " + std::to_string(bytes.size()) + " bytes instead of 18.");
    // The DSX takes bytes 0 to 8, and every other model takes bytes 9 to 17.
    const size_t at = model == qvsim::i330r::MODEL_DSX ? 0 : 9;
    for (size_t i = 0; i < 9; ++i)
        code[i] = static_cast<uint8_t>(bytes[at + i]);
    return code;
}

// Builds the i330R family device. --model and --image are both refused. The authentication code is
// read only after those checks, so a bad authcode.bin is reported last. Fault specs default to
// command 0x0D.
std::unique_ptr<qvsim::Device> make(const Model &model, const Options &options)
{
    static const FaultKind<PelagicI330r::Fault> kinds[] = {
        {"silence", PelagicI330r::Fault::silence},   {"checksum", PelagicI330r::Fault::bad_checksum},
        {"wrong-command", PelagicI330r::Fault::wrong_command}, {"short", PelagicI330r::Fault::short_data},
        {"crc", PelagicI330r::Fault::bad_crc},        {"deny", PelagicI330r::Fault::deny},
    };
    PelagicI330r::Identity identity;
    try {
        identity = PelagicI330r::of_model(model.model);
    } catch (const std::invalid_argument &) {
        throw Failure("the " + model.name() + " is not simulated yet.");
    }
    const auto plans = fault_plans(options, [](const std::string &spec) {
        return oceanic_serial_sim::parse_fault<PelagicI330r::FaultPlan>(spec, 0x0D, kinds, std::size(kinds));
    });
    if (options.model)
        throw Failure("--model is not served for the " + model.name() + ".");
    if (options.image)
        throw Failure("--image is not served for the " + model.name() + ".");
    identity.authcode = authcode_for(model.model);

    std::vector<std::vector<uint8_t>> records;
    // The built-in dives are the same for every model of the family. Only their encoding takes the
    // model.
    for (const qvsim::i330r::Dive &dive : qvsim::i330r::builtin_logbook())
        records.push_back(qvsim::i330r::encode(dive, model.model));
    return armed(std::make_unique<PelagicI330r>(identity, PelagicI330r::build_image(identity, records)), plans);
}

// The family shares the Atom 2 family's GATT service.
void ble_service(const Model &model, const Options &, qvsim::FakeDevice &device)
{
    ble::data_service(device, "ca7b0001-f785-4c38-b599-c7c5fbadb034", "ca7b0003-f785-4c38-b599-c7c5fbadb034",
                      "ca7b0002-f785-4c38-b599-c7c5fbadb034");
    // The name comes from the model's identity. Unlike make, this call has no handler around
    // of_model.
    device.name = PelagicI330r::of_model(model.model).name;
}

} // namespace i330r_sim

} // namespace

// The Oceanic and Pelagic families qvsim simulates.
std::vector<Simulator> oceanic_simulators()
{
    // The rows are listed in sim/qvsim_registry.cpp. The VT Pro and Veo 250 rows carry no BLE
    // service function, while the Atom 2 and i330R rows add theirs.
    return {
        {QV_FAMILY_OCEANIC_VTPRO, oceanic_serial_sim::make_vtpro},
        {QV_FAMILY_OCEANIC_VEO250, oceanic_serial_sim::make_veo250},
        {QV_FAMILY_OCEANIC_ATOM2, atom2_sim::make, atom2_sim::ble_service},
        {QV_FAMILY_PELAGIC_I330R, i330r_sim::make, i330r_sim::ble_service},
    };
}

// What qvsim --help says of these families: each paragraph with its place
// among all the families' paragraphs.
std::vector<HelpParagraph> oceanic_help()
{
    // The numbers place each paragraph among all families' help paragraphs. The VT Pro and Veo 250
    // share the one at 150. The kinds and default commands in the text must match the tables and
    // read commands above.
    return {
        {140,
         "Oceanic Atom 2 family: the Oceanic Atom 2.0, OC1, Pro Plus X and F11, the\n"
         "Sherwood Sage and Amphos Air 2.0 and the Aqualung i300C (Bluetooth Low\n"
         "Energy: the Sage, name SG204817, the i300C, AQ300412, and the Pro Plus X,\n"
         "PX552017), each with a logbook of four dives (freedives on the F11; serial\n"
         "number 123456) in both wrapping rings, in the model's own record format;\n"
         "--image: 65520 bytes (Atom 2.0, Amphos Air 2.0), 65536 (i300C), 131072\n"
         "(OC1, F11), 262144 (Sage) or 4456448 (Pro Plus X).\n"
         "Fault SPEC (Oceanic Atom 2): KIND[:command=C][,n=N]\n"
         "   KIND    checksum        the answer's checksum is wrong\n"
         "           silence         no answer\n"
         "           refuse          the answer starts with 0xA5 instead of 0x5A\n"
         "           wrong-start     the answer starts with 0x00\n"
         "           short           the answer loses its last byte\n"
         "           stale-sequence  Bluetooth: the frames carry the previous\n"
         "                           sequence number\n"
         "   WHERE   command=C,n=N   the N-th command with first byte C (default:\n"
         "                           the first memory read, 0xB8 on the Sage and the\n"
         "                           Pro Plus X, 0xB4 on the F11, 0xB1 on the others;\n"
         "                           0x84 is the version request)\n"
         "   Examples: checksum   silence:n=3   refuse:command=0x84\n"
         "The Genesis React Pro White of that family is served too, with its dives in\n"
         "the Veo 250 format.\n"},
        {150,
         "Oceanic VT Pro family: the Oceanic VT Pro, the Wisdom and the Aeris 500 AI\n"
         "(its logbook by index, the indexes wrapping past 255), each with four dives\n"
         "(serial number 123456) in wrapping rings; --image: 32768 bytes, 131072 on\n"
         "the Aeris.\n"
         "Oceanic Veo 250 family: the Veo 250, the Genesis React Pro and the Insight,\n"
         "four dives each; --image: 32768 bytes.\n"
         "Fault SPEC (VT Pro, Veo 250): KIND[:command=C][,n=N]\n"
         "   KIND    checksum   the (first) page or identity checksum is wrong\n"
         "           silence    no answer\n"
         "           nak        0xA5 instead of the acknowledge 0x5A\n"
         "           short      the answer loses its last byte\n"
         "           trailer    Veo 250: the trailer is 0xA4 instead of 0xA5\n"
         "   WHERE   command=C,n=N  the N-th command with first byte C (default: the\n"
         "                          memory read, 0x34 on the VT Pro, 0x20 on the Veo 250)\n"},
        {160,
         "Pelagic i330R family (--transport ble): the Aqualung i330R and i330R\n"
         "Console and the Apeks DSX, three dives each. The device shows the PIN\n"
         "123456 and hands out a new access code for it; it knows no access code at\n"
         "start. It expects the authentication code of its model group from the file\n"
         "\"authcode.bin\" in qvsim's current directory (18 bytes: the DSX's nine,\n"
         "then the other models' nine; without the file: nine zero bytes).\n"
         "Fault SPEC (i330R): KIND[:command=C][,n=N]\n"
         "   KIND    silence        no answer\n"
         "           checksum       the first answer packet's checksum is wrong\n"
         "           wrong-command  the first answer packet names another command\n"
         "           short          the final packet comes 6 data bytes early\n"
         "           crc            the calibration data or flash map CRC is wrong\n"
         "           deny           the request is refused (code 13)\n"
         "   WHERE   command=C,n=N  the N-th request with command C (default 0x0D,\n"
         "                          the memory read)\n"},
    };
}

} // namespace qvsim_tool
