// qvsim: serves a simulated dive computer on a pseudo-terminal, so that
// qvtool (or any program using the library's serial transport) can be tried
// without the real device:
//
//   $ qvsim -d "<Vendor Product>" &
//   /dev/pts/7
//   $ qvtool -d "<Vendor Product>" download -o dives.xml /dev/pts/7
//
// The first line on standard output is the terminal's path; the simulator
// serves until it receives SIGINT or SIGTERM and then exits with 0. Every
// error (bad option, unknown model, unreadable image) is one line on
// standard error and exit code 1.
//
// With --transport ble or --transport bluetooth the device is served through
// a fake of the system's Bluetooth daemon instead: qvsim owns org.bluez on
// the bus that DBUS_SYSTEM_BUS_ADDRESS names (a private bus in tests), shows
// one device there, and prints its Bluetooth address as the first line:
//
//   $ export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/.../bus
//   $ qvsim -d "<Vendor Product>" --transport ble &
//   C0:FF:EE:00:00:01
//   $ qvtool -d "<Vendor Product>" download -o dives.xml C0:FF:EE:00:00:01
//
// A family's row says how its devices look over Bluetooth Low Energy (see
// BleDescription); --ble-service uart serves any simulator over the Nordic
// UART service and --ble-service credits over the serial service with
// flow-control credits, for testing the transport itself; --ble-drop makes
// the link drop in the middle of a transfer.
//
// The model is looked up in the library's model table like qvtool does, and
// the model's family selects the simulator among the registry's rows
// (qvsim_registry.cpp). Each vendor folder's glue,
// sim/<vendor>/qvsim_<vendor>.cpp, builds its families' devices and says
// what the help says of them: a new family adds its row and its paragraph
// there.
#include "sim/core/fake_bluez.h"
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/core/sim.h"

#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iterator.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <getopt.h>
#include <pthread.h>
#include <strings.h>

namespace qvsim_tool {

namespace {

const char usage[] =
    "Usage:\n"
    "   qvsim -d \"<Vendor Product>\" [options]\n"
    "\n"
    "Serves a simulated dive computer on a pseudo-terminal. The terminal's path\n"
    "is printed on the first line of standard output; give it to qvtool as the\n"
    "device name. Over Bluetooth (--transport) the device's Bluetooth address\n"
    "is printed instead. The simulator runs until it receives SIGINT (Ctrl-C)\n"
    "or SIGTERM.\n"
    "\n"
    "Options:\n"
    "   -h, --help           Show this help message\n"
    "   -d, --device NAME    Model to simulate: \"Vendor Product\" or the product\n"
    "                        alone, as in qvtool (letter case is ignored)\n"
    "   -i, --image FILE     Serve this memory image instead of the built-in\n"
    "                        logbook (8192 bytes for the Suunto Vyper family,\n"
    "                        e.g. one saved with qvtool dump)\n"
    "   -m, --model N        Model code in the device's identification (default:\n"
    "                        the model's own); not with --image\n"
    "   -f, --fault SPEC     Spoil one answer of the device (may be repeated)\n"
    "   -t, --transport KIND serial (default: a pseudo-terminal), ble (Bluetooth\n"
    "                        Low Energy) or bluetooth (the Serial Port Profile);\n"
    "                        the Bluetooth kinds go through a fake Bluetooth\n"
    "                        daemon on the bus named by DBUS_SYSTEM_BUS_ADDRESS\n"
    "                        and print the device's address instead of a path\n"
    "   -a, --address ADDR   The device's Bluetooth address (default\n"
    "                        C0:FF:EE:00:00:01)\n"
    "   -n, --name NAME      The device's Bluetooth name (default: the product\n"
    "                        name, or the name the family's devices show)\n"
    "       --ble-service uart|credits\n"
    "                        For testing: serve the device over Bluetooth Low\n"
    "                        Energy with the Nordic UART service (uart) or the\n"
    "                        serial service with flow-control credits, 0000fefb\n"
    "                        (credits), whatever GATT service the family's\n"
    "                        devices have\n"
    "       --ble-drop KIND[:WHERE]\n"
    "                        For testing: the Bluetooth Low Energy link drops\n"
    "                        in the middle of a transfer, once. KIND: disconnect\n"
    "                        (the device disconnects), remove (it disconnects\n"
    "                        and the daemon forgets it) or leave (the fake\n"
    "                        Bluetooth daemon leaves the bus). WHERE: write=N\n"
    "                        (when the host's N-th data write arrives; the\n"
    "                        device never sees it; the default is write=1) or\n"
    "                        notification=N (instead of the device's N-th\n"
    "                        notification)\n"
    "\n"
    "Simulated models: ";

// ---------------------------------------------------------------------------
// Model table

// The first row whose "Vendor Product" or product alone equals name,
// ignoring letter case (the rule qvtool's -d follows).
std::optional<Model> find_model(const std::string &name)
{
    qv_iterator_t *iterator = nullptr;
    if (qv_descriptor_iterator_new(&iterator) != QV_STATUS_SUCCESS)
        throw Failure("cannot walk the model table.");

    std::optional<Model> found;
    qv_descriptor_t *descriptor = nullptr;
    while (!found && qv_iterator_next(iterator, &descriptor) == QV_STATUS_SUCCESS) {
        if (descriptor == nullptr)
            continue;
        const char *vendor = qv_descriptor_get_vendor(descriptor);
        const char *product = qv_descriptor_get_product(descriptor);
        if (product != nullptr) {
            const std::string full = std::string(vendor ? vendor : "") + " " + product;
            if ((vendor != nullptr && strcasecmp(name.c_str(), full.c_str()) == 0) ||
                strcasecmp(name.c_str(), product) == 0) {
                found = Model{vendor ? vendor : "", product, qv_descriptor_get_type(descriptor),
                              qv_descriptor_get_model(descriptor), qv_descriptor_get_transports(descriptor)};
            }
        }
        qv_descriptor_free(descriptor);
    }
    qv_iterator_free(iterator);
    return found;
}

// ---------------------------------------------------------------------------
// Bluetooth Low Energy

// The services --ble-service forces.
struct Forced {
    const char *name;
    BleDescription describe;
};
const Forced forced_services[] = {
    {"uart", ble::nordic_uart},
    {"credits", ble::credit_uart},
};

// ---------------------------------------------------------------------------
// Options

constexpr int OPTION_BLE_SERVICE = 256;
constexpr int OPTION_BLE_DROP = 257;
constexpr char DEFAULT_ADDRESS[] = "C0:FF:EE:00:00:01";

// Six colon-separated hex bytes, like "C0:FF:EE:00:00:01".
bool valid_address(const std::string &text)
{
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(c))
            return false;
    }
    return true;
}

// A --ble-drop option: KIND[:write=N|notification=N].
qvsim::FakeLinkDrop parse_ble_drop(const std::string &spec)
{
    static const FaultKind<qvsim::FakeDropKind> kinds[] = {
        {"disconnect", qvsim::FakeDropKind::disconnect},
        {"remove", qvsim::FakeDropKind::remove},
        {"leave", qvsim::FakeDropKind::leave},
    };
    qvsim::FakeLinkDrop drop;
    drop.kind = fault_kind(spec, kinds);
    std::optional<unsigned long> write, notification;
    parse_places(spec, {{"write", &write}, {"notification", &notification}}, "(1 to 65535)");
    if (write && notification)
        throw Failure(bad_fault(spec) + "give write= or notification=, not both.");
    drop.notification = static_cast<unsigned int>(notification.value_or(0));
    drop.write = notification ? 0 : static_cast<unsigned int>(write.value_or(1));
    return drop;
}

Options parse_options(int argc, char *argv[], bool &help)
{
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},         {"device", required_argument, nullptr, 'd'},
        {"image", required_argument, nullptr, 'i'},  {"fault", required_argument, nullptr, 'f'},
        {"model", required_argument, nullptr, 'm'},  {"transport", required_argument, nullptr, 't'},
        {"address", required_argument, nullptr, 'a'}, {"name", required_argument, nullptr, 'n'},
        {"ble-service", required_argument, nullptr, OPTION_BLE_SERVICE},
        {"ble-drop", required_argument, nullptr, OPTION_BLE_DROP},   {nullptr, 0, nullptr, 0},
    };

    Options options;
    help = false;
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":hd:i:f:m:t:a:n:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            help = true;
            break;
        case 'd':
            options.device = optarg;
            break;
        case 'i':
            options.image = optarg;
            break;
        case 'f':
            options.faults.push_back(optarg);
            break;
        case 'm': {
            std::optional<unsigned long> value = parse_number(optarg);
            if (!value || *value > 0xFF)
                throw Failure(std::string("invalid model code \"") + optarg + "\" (a number from 0 to 255).");
            options.model = static_cast<unsigned int>(*value);
            break;
        }
        case 't':
            if (std::strcmp(optarg, "serial") == 0)
                options.transport = Transport::serial;
            else if (std::strcmp(optarg, "ble") == 0)
                options.transport = Transport::ble;
            else if (std::strcmp(optarg, "bluetooth") == 0)
                options.transport = Transport::bluetooth;
            else
                throw Failure(std::string("invalid transport \"") + optarg + "\" (serial, ble or bluetooth).");
            break;
        case 'a':
            if (!valid_address(optarg))
                throw Failure(std::string("invalid Bluetooth address \"") + optarg +
                              "\" (six hex bytes separated by colons, like C0:FF:EE:00:00:01).");
            options.address = optarg;
            for (char &c : *options.address) // the daemon's form
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            break;
        case 'n':
            if (*optarg == '\0')
                throw Failure("the Bluetooth name must not be empty.");
            options.name = optarg;
            break;
        case OPTION_BLE_SERVICE: {
            bool known = false;
            for (const auto &entry : forced_services)
                known = known || std::strcmp(optarg, entry.name) == 0;
            if (!known)
                throw Failure(std::string("unknown GATT service \"") + optarg +
                              "\" for --ble-service (uart or credits).");
            options.ble_service = optarg;
            break;
        }
        case OPTION_BLE_DROP:
            options.ble_drop = parse_ble_drop(optarg);
            break;
        case ':':
            throw Failure(std::string("option ") + argv[optind - 1] + " needs an argument.");
        default:
            // optopt names an unknown short option; an unknown long one is
            // the argument just passed.
            throw Failure((optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                                       : std::string("unknown option ") + argv[optind - 1]) +
                          " (see qvsim --help).");
        }
    }
    if (optind < argc)
        throw Failure(std::string("unexpected argument \"") + argv[optind] + "\" (see qvsim --help).");
    if (options.transport == Transport::serial && (options.address || options.name))
        throw Failure("--address and --name apply to --transport ble and bluetooth only.");
    if (options.ble_service && options.transport != Transport::ble)
        throw Failure("--ble-service applies to --transport ble only.");
    if (options.ble_drop && options.transport != Transport::ble)
        throw Failure("--ble-drop applies to --transport ble only.");
    return options;
}

// Checks that the model can be served over the chosen Bluetooth transport
// and describes the fake device that serves it.
qvsim::FakeDevice bluetooth_device(const Model &model, const Simulator &simulator, const Options &options)
{
    qvsim::FakeDevice fake;
    fake.address = options.address.value_or(DEFAULT_ADDRESS);
    fake.name = model.product;
    if (options.transport == Transport::ble) {
        BleDescription describe = simulator.ble;
        if (options.ble_service) {
            for (const auto &entry : forced_services) {
                if (*options.ble_service == entry.name)
                    describe = entry.describe;
            }
        } else if (!(model.transports & QV_TRANSPORT_BLE)) {
            throw Failure("the " + model.name() + " does not use Bluetooth Low Energy.");
        }
        if (describe == nullptr)
            throw Failure("the " + model.name() +
                          " is not simulated over Bluetooth Low Energy yet (--ble-service uart serves it over "
                          "the Nordic UART service for testing).");
        describe(model, options, fake);
    } else {
        if (!(model.transports & QV_TRANSPORT_BLUETOOTH))
            throw Failure("the " + model.name() + " does not use Bluetooth (the Serial Port Profile).");
        fake.spp = true;
    }
    if (options.name)
        fake.name = *options.name;
    fake.link_drop = options.ble_drop;
    return fake;
}

// Waits for a stop signal; a failure of the served device ends the wait
// with an error instead.
void wait_for_stop(const sigset_t &stop_signals, const std::function<std::string()> &failure)
{
    for (;;) {
        const timespec poll_interval = {0, 200 * 1000 * 1000};
        const int sig = sigtimedwait(&stop_signals, nullptr, &poll_interval);
        if (sig > 0)
            return;
        if (sig < 0 && errno != EAGAIN && errno != EINTR)
            throw Failure(std::string("cannot wait for signals: ") + std::strerror(errno));
        const std::string message = failure();
        if (!message.empty())
            throw Failure("the simulator stopped: " + message);
    }
}

// Starts the server, prints where it is reached (the first of where's two
// texts) as the first line of standard output, tells on standard error how
// the model is served (the second) and serves until a stop signal.
template <typename Server, typename Where>
void serve(Server &server, const sigset_t &stop_signals, const std::string &cannot_start, const Model &model,
           Where where)
{
    std::string error;
    if (!server.start(&error))
        throw Failure(cannot_start + error);

    const std::pair<std::string, std::string> reached = where();
    std::printf("%s\n", reached.first.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "qvsim: serving the %s %s; stop with Ctrl-C.\n", model.name().c_str(),
                 reached.second.c_str());
    wait_for_stop(stop_signals, [&server] { return server.failure(); });
    server.stop();
}

int run(int argc, char *argv[])
{
    bool help = false;
    const Options options = parse_options(argc, argv, help);
    if (help) {
        std::fputs(usage, stdout);
        const char *separator = "";
        for (const HelpParagraph &paragraph : help_paragraphs()) {
            std::fputs(separator, stdout);
            std::fputs(paragraph.text, stdout);
            separator = "\n";
        }
        return 0;
    }
    if (options.device.empty())
        throw Failure("no model given: qvsim -d \"<Vendor Product>\" (see qvsim --help).");

    const std::optional<Model> model = find_model(options.device);
    if (!model)
        throw Failure("unknown dive computer \"" + options.device + "\" (qvtool list shows the supported ones).");
    const Simulator *simulator = nullptr;
    for (const auto &row : simulators()) {
        if (row.family == model->family)
            simulator = &row;
    }
    if (simulator == nullptr)
        throw Failure("the " + model->name() + " is not simulated yet.");

    std::optional<qvsim::FakeDevice> fake_device;
    if (options.transport != Transport::serial) {
        fake_device = bluetooth_device(*model, *simulator, options);
        const char *bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0')
            throw Failure("DBUS_SYSTEM_BUS_ADDRESS is not set: the Bluetooth transports serve a fake Bluetooth "
                          "daemon on that bus (a private one, never the system's own).");
    }

    std::unique_ptr<qvsim::Device> device;
    try {
        device = simulator->make(*model, options);
    } catch (const std::invalid_argument &e) {
        throw Failure(std::string("cannot set up the simulator: ") + e.what() + ".");
    }

    // The signals that end the simulator are taken synchronously: blocked
    // here, before the server thread starts (it inherits the mask), and
    // waited for below. An interrupt or hangup that was ignored when the
    // program started (a background job of a script) stays ignored: a
    // blocked signal would be queued even though ignored.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    for (int sig : {SIGINT, SIGHUP}) {
        struct sigaction current = {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&stop_signals, sig);
    }
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0)
        throw Failure("cannot block the stop signals.");

    if (fake_device) {
        if (options.transport == Transport::ble)
            fake_device->device = device.get();
        else
            fake_device->spp_device = device.get();
        const std::string address = fake_device->address;
        qvsim::FakeBluez fake;
        fake.add_device(std::move(*fake_device));
        const std::string kind = options.transport == Transport::ble ? "Bluetooth Low Energy"
                                                                     : "Bluetooth (Serial Port Profile)";
        serve(fake, stop_signals, "cannot serve the fake Bluetooth daemon: ", *model, [&] {
            return std::make_pair(address, "as " + address + " over " + kind);
        });
        return 0;
    }

    qvsim::PtyServer server(*device);
    serve(server, stop_signals, "cannot open the pseudo-terminal: ", *model, [&server] {
        return std::make_pair(server.path(), "on " + server.path());
    });
    return 0;
}

} // namespace

} // namespace qvsim_tool

int main(int argc, char *argv[])
{
    try {
        return qvsim_tool::run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qvsim: %s\n", e.what());
        return 1;
    }
}
