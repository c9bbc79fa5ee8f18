// The Bluetooth transports' binding to the system's Bluetooth service
// (org.bluez) over the system D-Bus, through sdbus-c++.
//
// Every GATT or RFCOMM open makes its own bus connection and runs its event
// loop on a thread of its own for as long as the stream lives. The
// service ties notification sessions and registered profiles to the
// connection that asked for them, so a stream that owns its connection
// releases all of them with it, whatever happens to other streams; and a
// stream never depends on a process-wide connection that would outlive a
// restarted bus or the objects made on it. Discovery uses a short-lived
// connection without an event loop.
//
// Threads: the D-Bus thread only runs signal and method handlers, which
// store what arrived (device state, notification values, the RFCOMM socket)
// and wake the waiting side. Notifications are handed to the stream's
// handler by a dispatcher thread of the connection, so the handler may send
// requests of its own (credit grants) without stalling the D-Bus thread.
#include "io/platform/bluez.h"

#include "core/context-private.h"

#include <sdbus-c++/sdbus-c++.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace {

const char *const bluez_service = "org.bluez";
const char *const object_manager_interface = "org.freedesktop.DBus.ObjectManager";
const char *const properties_interface = "org.freedesktop.DBus.Properties";
const char *const device_interface = "org.bluez.Device1";
const char *const service_interface = "org.bluez.GattService1";
const char *const characteristic_interface = "org.bluez.GattCharacteristic1";
const char *const descriptor_interface = "org.bluez.GattDescriptor1";
const char *const profile_manager_interface = "org.bluez.ProfileManager1";
const char *const profile_interface = "org.bluez.Profile1";
const char *const serial_port_uuid = "00001101-0000-1000-8000-00805f9b34fb";

constexpr unsigned int default_resolve_ms = 10000;
constexpr unsigned int default_request_ms = 25000;

std::atomic<unsigned int> resolve_timeout_ms{default_resolve_ms};
std::atomic<unsigned int> request_timeout_ms{default_request_ms};

std::chrono::microseconds request_timeout()
{
    return std::chrono::milliseconds(request_timeout_ms.load());
}

std::chrono::milliseconds resolve_timeout()
{
    return std::chrono::milliseconds(resolve_timeout_ms.load());
}

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// Whether a request failed because the connection to the bus went away
// (the bus daemon stopped or restarted): sd-bus fails the requests still
// waiting for an answer with NoReply "Connection terminated" (the same
// error name as a request that timed out), and every later request on the
// closed connection with ENOTCONN.
bool connection_lost(const sdbus::Error &error)
{
    const std::string &name = error.getName();
    if (name == "org.freedesktop.DBus.Error.NoReply")
        return error.getMessage() == "Connection terminated";
    return name == "System.Error.ENOTCONN" || name == "org.freedesktop.DBus.Error.Disconnected";
}

// Logs what a failed request says about the system (what is missing) and the
// service's own error, on behalf of the given function. Returns
// QV_STATUS_IO.
qv_status_t report(qv_context_t *context, const char *file, unsigned int line, const char *function,
                   const sdbus::Error &error)
{
    const std::string &name = error.getName();
    if (connection_lost(error)) {
        qv_context_log(context, QV_LOGLEVEL_ERROR, file, line, function,
                       "The connection to the system bus was lost.");
    } else if (name == "org.freedesktop.DBus.Error.FileNotFound" || name == "org.freedesktop.DBus.Error.NoServer") {
        qv_context_log(context, QV_LOGLEVEL_ERROR, file, line, function, "The system bus is not available.");
    } else if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
               name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        qv_context_log(context, QV_LOGLEVEL_ERROR, file, line, function,
                       "The Bluetooth service (org.bluez) is not running.");
    } else if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
               name == "org.freedesktop.DBus.Error.TimedOut") {
        qv_context_log(context, QV_LOGLEVEL_ERROR, file, line, function,
                       "The Bluetooth service did not answer in time.");
    }
    qv_context_log(context, QV_LOGLEVEL_ERROR, file, line, function, "Bluetooth service error: %s (%s).",
                   error.getMessage().c_str(), name.c_str());
    return QV_STATUS_IO;
}

#define QV_BLUEZ_REPORT(context, error) report((context), __FILE__, __LINE__, __func__, (error))

// The catch clauses of every entry point: no exception leaves the binding.
#define QV_BLUEZ_CATCH(context, status)                                    \
    catch (const sdbus::Error &error)                                      \
    {                                                                      \
        status = QV_BLUEZ_REPORT(context, error);                          \
    }                                                                      \
    catch (const std::bad_alloc &)                                         \
    {                                                                      \
        QV_ERROR(context, "Failed to allocate memory.");                   \
        status = QV_STATUS_NOMEMORY;                                       \
    }                                                                      \
    catch (const std::exception &error)                                    \
    {                                                                      \
        QV_ERROR(context, "Bluetooth service failure: %s.", error.what()); \
        status = QV_STATUS_IO;                                             \
    }

// Whether a request failed because the Bluetooth service is not on the bus
// (any more): the bus answers for it that the name has no owner, or that
// the service left without answering.
bool service_missing(const sdbus::Error &error)
{
    const std::string &name = error.getName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return true;
    return name == "org.freedesktop.DBus.Error.NoReply" &&
           error.getMessage().find("disconnected from message bus") != std::string::npos;
}

// Whether a request failed because the device is gone, should its answer
// come before the device's own signals: the service says the device is
// not connected, or the device's objects are no longer there (a bus
// library answers for an unknown object in one of two ways).
bool device_missing(const sdbus::Error &error)
{
    const std::string &name = error.getName();
    if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.bluez.Error.NotConnected")
        return true;
    return name == "org.bluez.Error.Failed" && error.getMessage() == "Not connected";
}

// Runs a connection's event loop on a thread of its own. (The loop thread
// that sdbus-c++ starts itself lets the error of a lost bus escape the
// thread, which ends the process; here it only ends the loop, tells lost,
// and the requests that follow fail with a status.)
class event_loop {
public:
    event_loop() = default;
    event_loop(const event_loop &) = delete;
    event_loop &operator=(const event_loop &) = delete;
    ~event_loop() { stop(); }

    // lost (may be empty) is called on the loop's thread when the bus
    // connection breaks.
    void start(sdbus::IConnection &connection, std::function<void()> lost = {})
    {
        connection_ = &connection;
        thread_ = std::thread([target = connection_, lost = std::move(lost)] {
            try {
                target->enterEventLoop();
            } catch (const std::exception &) {
                // The bus is gone: nothing more will arrive.
                if (lost)
                    lost();
            }
        });
    }

    // Ends the loop (also one that has not started to run yet) and waits for
    // its thread.
    void stop()
    {
        if (!thread_.joinable())
            return;
        try {
            connection_->leaveEventLoop();
        } catch (const std::exception &) {
            // The loop ends with its bus in any case.
        }
        thread_.join();
    }

private:
    sdbus::IConnection *connection_ = nullptr;
    std::thread thread_;
};

std::unique_ptr<sdbus::IConnection> open_connection()
{
    return sdbus::createSystemBusConnection();
}

ManagedObjects managed_objects(sdbus::IConnection &connection)
{
    auto proxy = sdbus::createProxy(connection, bluez_service, "/");
    ManagedObjects objects;
    proxy->callMethod("GetManagedObjects")
        .onInterface(object_manager_interface)
        .withTimeout(request_timeout())
        .storeResultsTo(objects);
    return objects;
}

// A property of an interface's property map, or fallback when it is absent
// or of another type.
template <typename T>
T property(const Properties &properties, const char *name, T fallback = T())
{
    auto it = properties.find(name);
    if (it == properties.end())
        return fallback;
    try {
        return it->second.get<T>();
    } catch (const sdbus::Error &) {
        return fallback;
    }
}

// The attribute handle that the service writes as the last four hex digits
// of an object path (".../service000a", ".../char000b", ".../desc000d");
// 0 when the path does not end that way.
unsigned int handle_of(const std::string &path)
{
    if (path.size() < 4)
        return 0;
    unsigned int handle = 0;
    for (size_t i = path.size() - 4; i < path.size(); ++i) {
        int c = std::tolower(static_cast<unsigned char>(path[i]));
        if (!std::isxdigit(c))
            return 0;
        handle = handle * 16 + static_cast<unsigned int>(std::isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    return handle;
}

unsigned int properties_of(const std::vector<std::string> &flags)
{
    static const std::pair<const char *, unsigned int> names[] = {
        {"broadcast", QV_GATT_BROADCAST},
        {"read", QV_GATT_READ},
        {"write-without-response", QV_GATT_WRITE_WITHOUT_RESPONSE},
        {"write", QV_GATT_WRITE},
        {"notify", QV_GATT_NOTIFY},
        {"indicate", QV_GATT_INDICATE},
        {"authenticated-signed-writes", QV_GATT_SIGNED_WRITE},
    };
    unsigned int result = 0;
    for (const auto &flag : flags)
        for (const auto &[name, bit] : names)
            if (flag == name)
                result |= bit;
    return result;
}

// The object path of the device with the address among the service's
// objects (every adapter); empty when there is none.
std::string find_device(const ManagedObjects &objects, uint64_t address, std::string *name)
{
    for (const auto &[path, interfaces] : objects) {
        auto it = interfaces.find(device_interface);
        if (it == interfaces.end())
            continue;
        uint64_t value = 0;
        if (!qv_bluez_parse_address(property<std::string>(it->second, "Address"), &value) || value != address)
            continue;
        if (name != nullptr)
            *name = property<std::string>(it->second, "Name");
        return path;
    }
    return {};
}

} // namespace

struct qv_gatt_t {
    qv_context_t *context = nullptr;
    std::unique_ptr<sdbus::IConnection> connection;
    event_loop loop;
    std::string device_path;
    bool connected_by_us = false;
    qv_gatt_notify_handler_t handler;
    qv_gatt_link_handler_t lost_handler;

    // The device's state, from its PropertiesChanged signals; the removal of
    // its object (the service's InterfacesRemoved) and the service's bus
    // name (NameOwnerChanged) are watched too.
    std::unique_ptr<sdbus::IProxy> device_proxy;
    std::unique_ptr<sdbus::IProxy> root_proxy;
    sdbus::Slot name_watch;
    std::mutex state_mutex;
    std::condition_variable state_changed;
    bool services_resolved = false;
    // Written under state_mutex, read anywhere.
    std::atomic<qv_gatt_link_t> link{QV_GATT_LINK_UP};
    // Whether the drop was logged already.
    std::atomic<bool> link_reported{false};

    // The characteristics whose Value signals are watched (API thread
    // only); kept until the loop has stopped, as a handler may be running.
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> watched;

    // Notifications, and the drop, on their way to the stream's handlers:
    // a value of a characteristic, or (link not up) the drop.
    struct event {
        std::string id;
        std::vector<unsigned char> value;
        qv_gatt_link_t link = QV_GATT_LINK_UP;
    };
    std::mutex events_mutex;
    std::condition_variable events_changed;
    std::deque<event> events;
    std::set<std::string> subscribed;
    bool stopping = false;
    std::thread dispatcher;

    ~qv_gatt_t()
    {
        stop_dispatcher();
        stop_loop();
        // Proxies and matches before their connection.
        watched.clear();
        name_watch.reset();
        root_proxy.reset();
        device_proxy.reset();
        connection.reset();
    }

    void stop_dispatcher()
    {
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            stopping = true;
            events.clear();
        }
        events_changed.notify_all();
        if (dispatcher.joinable())
            dispatcher.join();
    }

    void stop_loop() { loop.stop(); }

    void dispatch()
    {
        std::unique_lock<std::mutex> lock(events_mutex);
        for (;;) {
            events_changed.wait(lock, [this] { return stopping || !events.empty(); });
            if (stopping)
                return;
            event next = std::move(events.front());
            events.pop_front();
            const bool drop = next.link != QV_GATT_LINK_UP;
            if (drop ? !lost_handler : (!handler || subscribed.count(next.id) == 0))
                continue;
            lock.unlock();
            try {
                if (drop)
                    lost_handler(next.link);
                else
                    handler(next.id, next.value.data(), next.value.size());
            } catch (const std::exception &) {
                // The stream's handlers do not throw; nothing to undo here.
            }
            lock.lock();
        }
    }

    // D-Bus thread: a characteristic's value changed.
    void on_value(const std::string &id, std::vector<unsigned char> value)
    {
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            if (stopping)
                return;
            events.push_back({id, std::move(value)});
        }
        events_changed.notify_one();
    }

    // Any thread: the connection went down on its own. The first reason
    // stays, except that a broken bus, which takes the service with it,
    // says more than the service's leaving that the bus announces as it
    // shuts down. The stream hears of the drop once, after the
    // notifications that came before it.
    void lose(qv_gatt_link_t reason)
    {
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            const qv_gatt_link_t current = link.load();
            if (current == QV_GATT_LINK_SERVICE_LOST && reason == QV_GATT_LINK_BUS_LOST)
                link.store(reason);
            if (current != QV_GATT_LINK_UP)
                return;
            link.store(reason);
        }
        state_changed.notify_all();
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            if (stopping)
                return;
            events.push_back({{}, {}, reason});
        }
        events_changed.notify_one();
    }

    bool up() const { return link.load() == QV_GATT_LINK_UP; }

    // D-Bus thread: the device's properties changed.
    void on_device(const Properties &changed)
    {
        auto flag = [&changed](const char *name) -> std::optional<bool> {
            auto it = changed.find(name);
            if (it == changed.end())
                return std::nullopt;
            try {
                return it->second.get<bool>();
            } catch (const sdbus::Error &) {
                return std::nullopt;
            }
        };
        if (std::optional<bool> resolved = flag("ServicesResolved")) {
            {
                std::lock_guard<std::mutex> lock(state_mutex);
                services_resolved = *resolved;
            }
            state_changed.notify_all();
        }
        if (std::optional<bool> connected = flag("Connected"); connected && !*connected)
            lose(QV_GATT_LINK_DEVICE_LOST);
    }
};

namespace {

// Whether a request failed because the connection is down: marks it down
// when the error says that the bus, the service or the device went away.
bool failed_with_link(qv_gatt_t *gatt, const sdbus::Error &error)
{
    if (connection_lost(error))
        gatt->lose(QV_GATT_LINK_BUS_LOST);
    else if (service_missing(error))
        gatt->lose(QV_GATT_LINK_SERVICE_LOST);
    else if (device_missing(error))
        gatt->lose(QV_GATT_LINK_DEVICE_LOST);
    return !gatt->up();
}

// Logs a failed request of the connection on behalf of the function: the
// drop when the connection is down (once), else the service's error.
// Returns QV_STATUS_IO.
qv_status_t gatt_failure(qv_gatt_t *gatt, const char *file, unsigned int line, const char *function,
                         const sdbus::Error &error)
{
    if (failed_with_link(gatt, error))
        return qv_gatt_check_link(gatt);
    return report(gatt->context, file, line, function, error);
}

// The catch clauses of the connection's requests.
#define QV_BLUEZ_GATT_CATCH(gatt, status)                                        \
    catch (const sdbus::Error &error)                                            \
    {                                                                            \
        status = gatt_failure((gatt), __FILE__, __LINE__, __func__, error);      \
    }                                                                            \
    catch (const std::bad_alloc &)                                               \
    {                                                                            \
        QV_ERROR((gatt)->context, "Failed to allocate memory.");                 \
        status = QV_STATUS_NOMEMORY;                                             \
    }                                                                            \
    catch (const std::exception &error)                                          \
    {                                                                            \
        QV_ERROR((gatt)->context, "Bluetooth service failure: %s.", error.what()); \
        status = QV_STATUS_IO;                                                   \
    }

// Reads one property of the device with a bounded request.
template <typename T>
T device_property(qv_gatt_t *gatt, const char *name)
{
    sdbus::Variant value;
    gatt->device_proxy->callMethod("Get")
        .onInterface(properties_interface)
        .withTimeout(request_timeout())
        .withArguments(std::string(device_interface), std::string(name))
        .storeResultsTo(value);
    return value.get<T>();
}

void call_device(qv_gatt_t *gatt, const char *method)
{
    gatt->device_proxy->callMethod(method).onInterface(device_interface).withTimeout(request_timeout());
}

// Connects the device unless it is connected and waits for its services.
qv_status_t connect_device(qv_gatt_t *gatt)
{
    qv_context_t *context = gatt->context;

    if (!device_property<bool>(gatt, "Connected")) {
        try {
            call_device(gatt, "Connect");
        } catch (const sdbus::Error &error) {
            QV_BLUEZ_REPORT(context, error);
            QV_ERROR(context, "Failed to connect the device.");
            // Cancels an attempt that is still going on.
            try {
                call_device(gatt, "Disconnect");
            } catch (const sdbus::Error &) {
            }
            return QV_STATUS_IO;
        }
        gatt->connected_by_us = true;
    }

    bool resolved = device_property<bool>(gatt, "ServicesResolved");
    std::unique_lock<std::mutex> lock(gatt->state_mutex);
    if (!resolved) {
        // A device that drops the connection meanwhile ends the wait.
        gatt->state_changed.wait_for(lock, resolve_timeout(),
                                     [gatt] { return gatt->services_resolved || !gatt->up(); });
        resolved = gatt->services_resolved;
    }
    lock.unlock();

    if (!gatt->up())
        return qv_gatt_check_link(gatt);
    if (!resolved) {
        QV_ERROR(context, "The device's services were not resolved in time.");
        return QV_STATUS_IO;
    }
    return QV_STATUS_SUCCESS;
}

// Disconnects the device if the open connected it. A device or service
// that is gone has nothing left to disconnect.
void disconnect_device(qv_gatt_t *gatt, qv_status_t *status)
{
    if (!gatt->connected_by_us || !gatt->device_proxy)
        return;
    gatt->connected_by_us = false;
    if (!gatt->up())
        return;
    try {
        call_device(gatt, "Disconnect");
    } catch (const sdbus::Error &error) {
        if (!failed_with_link(gatt, error))
            qv_status_set_error(status, QV_BLUEZ_REPORT(gatt->context, error));
    }
}

std::unique_ptr<sdbus::IProxy> characteristic_proxy(qv_gatt_t *gatt, const qv_gatt_characteristic_t &c)
{
    return sdbus::createProxy(*gatt->connection, bluez_service, c.id);
}

} // namespace

std::string qv_bluez_address_text(uint64_t address)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned int>((address >> 40) & 0xFF),
                  static_cast<unsigned int>((address >> 32) & 0xFF), static_cast<unsigned int>((address >> 24) & 0xFF),
                  static_cast<unsigned int>((address >> 16) & 0xFF), static_cast<unsigned int>((address >> 8) & 0xFF),
                  static_cast<unsigned int>(address & 0xFF));
    return text;
}

bool qv_bluez_parse_address(const std::string &text, uint64_t *address)
{
    if (text.size() != 17)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != ':')
                return false;
            continue;
        }
        int lower = std::tolower(static_cast<unsigned char>(c));
        if (!std::isxdigit(lower))
            return false;
        value = value * 16 + static_cast<uint64_t>(std::isdigit(lower) ? lower - '0' : lower - 'a' + 10);
    }
    *address = value;
    return true;
}

void qv_bluez_set_timeouts(unsigned int resolve_ms, unsigned int request_ms)
{
    resolve_timeout_ms = resolve_ms != 0 ? resolve_ms : default_resolve_ms;
    request_timeout_ms = request_ms != 0 ? request_ms : default_request_ms;
}

qv_status_t qv_bluez_devices(qv_context_t *context, std::vector<qv_bluez_device_t> &devices)
{
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        auto connection = open_connection();
        ManagedObjects objects = managed_objects(*connection);
        std::vector<qv_bluez_device_t> found;
        for (const auto &[path, interfaces] : objects) {
            auto it = interfaces.find(device_interface);
            if (it == interfaces.end())
                continue;
            qv_bluez_device_t device;
            if (!qv_bluez_parse_address(property<std::string>(it->second, "Address"), &device.address))
                continue;
            device.name = property<std::string>(it->second, "Name");
            found.push_back(std::move(device));
        }
        devices = std::move(found);
    }
    QV_BLUEZ_CATCH(context, status)
    return status;
}

qv_status_t qv_gatt_devices(qv_context_t *context, std::vector<qv_gatt_device_t> &devices)
{
    return qv_bluez_devices(context, devices);
}

qv_status_t qv_gatt_open(qv_gatt_t **out, qv_context_t *context, uint64_t address,
                         qv_gatt_notify_handler_t handler, qv_gatt_link_handler_t lost, std::string *name)
{
    std::unique_ptr<qv_gatt_t> gatt(new (std::nothrow) qv_gatt_t());
    if (!gatt) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    gatt->context = context;
    gatt->handler = std::move(handler);
    gatt->lost_handler = std::move(lost);

    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        qv_gatt_t *self = gatt.get();
        gatt->connection = open_connection();

        // The service leaving the bus (it stops or crashes) ends every
        // connection made through it.
        gatt->name_watch = gatt->connection->addMatch(
            std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                bluez_service + "'",
            [self](sdbus::Message &message) {
                try {
                    std::string owned, old_owner, new_owner;
                    message >> owned >> old_owner >> new_owner;
                    if (owned == bluez_service && !old_owner.empty())
                        self->lose(QV_GATT_LINK_SERVICE_LOST);
                } catch (const sdbus::Error &) {
                    // Not the signal's arguments: not a change of owner.
                }
            });
        gatt->loop.start(*gatt->connection, [self] { self->lose(QV_GATT_LINK_BUS_LOST); });

        std::string device_name;
        gatt->device_path = find_device(managed_objects(*gatt->connection), address, &device_name);
        if (gatt->device_path.empty()) {
            QV_ERROR(context, "No bluetooth low energy device found.");
            return QV_STATUS_NODEVICE;
        }

        // Watch the device before connecting it, so that no change is missed:
        // its properties, and its object, which goes when the service
        // forgets the device.
        gatt->root_proxy = sdbus::createProxy(*gatt->connection, bluez_service, "/");
        gatt->root_proxy->uponSignal("InterfacesRemoved")
            .onInterface(object_manager_interface)
            .call([self](const sdbus::ObjectPath &path, const std::vector<std::string> &interfaces) {
                if (path == self->device_path &&
                    std::find(interfaces.begin(), interfaces.end(), device_interface) != interfaces.end())
                    self->lose(QV_GATT_LINK_DEVICE_LOST);
            });
        gatt->root_proxy->finishRegistration();
        gatt->device_proxy = sdbus::createProxy(*gatt->connection, bluez_service, gatt->device_path);
        gatt->device_proxy->uponSignal("PropertiesChanged")
            .onInterface(properties_interface)
            .call([self](const std::string &interface, const Properties &changed, const std::vector<std::string> &) {
                if (interface == device_interface)
                    self->on_device(changed);
            });
        gatt->device_proxy->finishRegistration();

        status = connect_device(gatt.get());
        if (status == QV_STATUS_SUCCESS) {
            gatt->dispatcher = std::thread([self] { self->dispatch(); });
            if (name != nullptr)
                *name = device_name;
        }
    }
    QV_BLUEZ_CATCH(context, status)

    if (status != QV_STATUS_SUCCESS) {
        qv_status_t ignored = QV_STATUS_SUCCESS;
        try {
            disconnect_device(gatt.get(), &ignored);
        } catch (const std::exception &) {
        }
        return status;
    }

    *out = gatt.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_gatt_services(qv_gatt_t *gatt, std::vector<qv_gatt_service_t> &services)
{
    if (!gatt->up())
        return qv_gatt_check_link(gatt);
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        std::vector<qv_gatt_service_t> found;
        // The objects come sorted by path, which is the service's order.
        for (const auto &[path, interfaces] : managed_objects(*gatt->connection)) {
            auto it = interfaces.find(service_interface);
            if (it == interfaces.end())
                continue;
            if (property<sdbus::ObjectPath>(it->second, "Device") != gatt->device_path)
                continue;
            if (!property<bool>(it->second, "Primary", true))
                continue;
            found.push_back({path, handle_of(path), property<std::string>(it->second, "UUID")});
        }
        services = std::move(found);
    }
    QV_BLUEZ_GATT_CATCH(gatt, status)
    return status;
}

qv_status_t qv_gatt_characteristics(qv_gatt_t *gatt, const qv_gatt_service_t &service,
                                    std::vector<qv_gatt_characteristic_t> &characteristics)
{
    if (!gatt->up())
        return qv_gatt_check_link(gatt);
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        std::vector<qv_gatt_characteristic_t> found;
        for (const auto &[path, interfaces] : managed_objects(*gatt->connection)) {
            auto it = interfaces.find(characteristic_interface);
            if (it == interfaces.end())
                continue;
            if (property<sdbus::ObjectPath>(it->second, "Service") != service.id)
                continue;
            found.push_back({path, handle_of(path), property<std::string>(it->second, "UUID"),
                             properties_of(property<std::vector<std::string>>(it->second, "Flags"))});
        }
        characteristics = std::move(found);
    }
    QV_BLUEZ_GATT_CATCH(gatt, status)
    return status;
}

qv_status_t qv_gatt_descriptors(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                                std::vector<qv_gatt_descriptor_t> &descriptors)
{
    if (!gatt->up())
        return qv_gatt_check_link(gatt);
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        std::vector<qv_gatt_descriptor_t> found;
        for (const auto &[path, interfaces] : managed_objects(*gatt->connection)) {
            auto it = interfaces.find(descriptor_interface);
            if (it == interfaces.end())
                continue;
            if (property<sdbus::ObjectPath>(it->second, "Characteristic") != characteristic.id)
                continue;
            found.push_back({handle_of(path), property<std::string>(it->second, "UUID")});
        }
        descriptors = std::move(found);
    }
    QV_BLUEZ_GATT_CATCH(gatt, status)
    return status;
}

qv_status_t qv_gatt_notify(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic, bool enable)
{
    if (!enable) {
        {
            std::lock_guard<std::mutex> lock(gatt->events_mutex);
            gatt->subscribed.erase(characteristic.id);
        }
        // The subscription ended with the connection.
        if (!gatt->up())
            return QV_STATUS_SUCCESS;
        qv_status_t status = QV_STATUS_SUCCESS;
        try {
            characteristic_proxy(gatt, characteristic)
                ->callMethod("StopNotify")
                .onInterface(characteristic_interface)
                .withTimeout(request_timeout());
        } catch (const sdbus::Error &error) {
            // The device or the service went away meanwhile: the same.
            if (!failed_with_link(gatt, error))
                status = QV_BLUEZ_REPORT(gatt->context, error);
        } catch (const std::bad_alloc &) {
            QV_ERROR(gatt->context, "Failed to allocate memory.");
            status = QV_STATUS_NOMEMORY;
        } catch (const std::exception &error) {
            QV_ERROR(gatt->context, "Bluetooth service failure: %s.", error.what());
            status = QV_STATUS_IO;
        }
        return status;
    }

    if (!gatt->up())
        return qv_gatt_check_link(gatt);
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        if (gatt->watched.count(characteristic.id) == 0) {
            qv_gatt_t *self = gatt;
            std::string id = characteristic.id;
            auto proxy = characteristic_proxy(gatt, characteristic);
            proxy->uponSignal("PropertiesChanged")
                .onInterface(properties_interface)
                .call([self, id](const std::string &interface, const Properties &changed,
                                 const std::vector<std::string> &) {
                    if (interface != characteristic_interface)
                        return;
                    auto it = changed.find("Value");
                    if (it == changed.end())
                        return;
                    try {
                        self->on_value(id, it->second.get<std::vector<unsigned char>>());
                    } catch (const sdbus::Error &) {
                        // Not a byte array: not a value.
                    }
                });
            proxy->finishRegistration();
            gatt->watched.emplace(characteristic.id, std::move(proxy));
        }

        {
            std::lock_guard<std::mutex> lock(gatt->events_mutex);
            gatt->subscribed.insert(characteristic.id);
        }
        gatt->watched[characteristic.id]
            ->callMethod("StartNotify")
            .onInterface(characteristic_interface)
            .withTimeout(request_timeout());
    }
    QV_BLUEZ_GATT_CATCH(gatt, status)

    if (status != QV_STATUS_SUCCESS) {
        std::lock_guard<std::mutex> lock(gatt->events_mutex);
        gatt->subscribed.erase(characteristic.id);
    }
    return status;
}

qv_status_t qv_gatt_write(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                          const void *data, size_t size, bool without_response)
{
    if (!gatt->up())
        return qv_gatt_check_link(gatt);
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        std::vector<unsigned char> value(bytes, bytes + size);
        Properties options;
        options.emplace("type", sdbus::Variant(std::string(without_response ? "command" : "request")));
        characteristic_proxy(gatt, characteristic)
            ->callMethod("WriteValue")
            .onInterface(characteristic_interface)
            .withTimeout(request_timeout())
            .withArguments(value, options);
    }
    QV_BLUEZ_GATT_CATCH(gatt, status)
    return status;
}

qv_status_t qv_gatt_read(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                         std::vector<unsigned char> &value)
{
    if (!gatt->up())
        return qv_gatt_check_link(gatt);
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        std::vector<unsigned char> result;
        characteristic_proxy(gatt, characteristic)
            ->callMethod("ReadValue")
            .onInterface(characteristic_interface)
            .withTimeout(request_timeout())
            .withArguments(Properties{})
            .storeResultsTo(result);
        value = std::move(result);
    }
    QV_BLUEZ_GATT_CATCH(gatt, status)
    return status;
}

qv_status_t qv_gatt_check_link(qv_gatt_t *gatt)
{
    const qv_gatt_link_t link = gatt->link.load();
    if (link == QV_GATT_LINK_UP)
        return QV_STATUS_SUCCESS;
    if (!gatt->link_reported.exchange(true)) {
        switch (link) {
        case QV_GATT_LINK_DEVICE_LOST:
            QV_ERROR(gatt->context, "The device disconnected.");
            break;
        case QV_GATT_LINK_SERVICE_LOST:
            QV_ERROR(gatt->context, "The Bluetooth service is gone.");
            break;
        default:
            QV_ERROR(gatt->context, "The connection to the system bus was lost.");
            break;
        }
    }
    return QV_STATUS_IO;
}

void qv_gatt_stop_notifications(qv_gatt_t *gatt)
{
    if (gatt != nullptr)
        gatt->stop_dispatcher();
}

bool qv_bluez_gatt_connected_by_us(const qv_gatt_t *gatt)
{
    return gatt != nullptr && gatt->connected_by_us;
}

qv_status_t qv_gatt_close(qv_gatt_t *gatt)
{
    if (gatt == nullptr)
        return QV_STATUS_SUCCESS;

    // No handler runs once the dispatcher has stopped.
    gatt->stop_dispatcher();

    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        disconnect_device(gatt, &status);
    }
    QV_BLUEZ_CATCH(gatt->context, status)

    delete gatt;
    return status;
}

namespace {

// The profile object that receives the RFCOMM socket.
struct serial_profile {
    std::mutex mutex;
    std::condition_variable arrived;
    int fd = -1;

    ~serial_profile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string profile_path()
{
    static std::atomic<unsigned int> counter{0};
    return "/org/quivelmarine/serial" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

} // namespace

qv_status_t qv_bluez_rfcomm_connect(qv_context_t *context, uint64_t address, int *fd)
{
    qv_status_t status = QV_STATUS_SUCCESS;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IConnection> caller;
    std::unique_ptr<sdbus::IObject> object;
    std::unique_ptr<sdbus::IProxy> manager;
    serial_profile profile;
    event_loop loop;
    bool registered = false;
    std::string path;

    try {
        connection = open_connection();
        loop.start(*connection);

        std::string device_path = find_device(managed_objects(*connection), address, nullptr);
        if (device_path.empty()) {
            QV_ERROR(context, "No bluetooth device found.");
            status = QV_STATUS_NODEVICE;
        } else {
            path = profile_path();
            object = sdbus::createObject(*connection, path);
            serial_profile *target = &profile;
            object->registerMethod("Release").onInterface(profile_interface).implementedAs([] {});
            object->registerMethod("RequestDisconnection")
                .onInterface(profile_interface)
                .implementedAs([](const sdbus::ObjectPath &) {});
            object->registerMethod("NewConnection")
                .onInterface(profile_interface)
                .implementedAs([target, device_path](const sdbus::ObjectPath &device, const sdbus::UnixFd &socket,
                                                     const Properties &) {
                    if (device != device_path)
                        throw sdbus::Error("org.bluez.Error.Rejected", "Not the requested device");
                    int copy = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
                    if (copy < 0)
                        throw sdbus::Error("org.bluez.Error.Rejected", "Failed to take the socket");
                    {
                        std::lock_guard<std::mutex> lock(target->mutex);
                        if (target->fd >= 0)
                            ::close(target->fd);
                        target->fd = copy;
                    }
                    target->arrived.notify_all();
                });
            object->finishRegistration();

            manager = sdbus::createProxy(*connection, bluez_service, "/org/bluez");
            Properties options;
            options.emplace("Role", sdbus::Variant(std::string("client")));
            manager->callMethod("RegisterProfile")
                .onInterface(profile_manager_interface)
                .withTimeout(request_timeout())
                .withArguments(sdbus::ObjectPath(path), std::string(serial_port_uuid), options);
            registered = true;

            // The service answers ConnectProfile only once NewConnection has
            // been answered, and NewConnection arrives on the connection that
            // registered the profile. A blocking call on that connection made
            // before its loop thread runs would keep the loop from serving
            // NewConnection: the call goes out on a connection of its own.
            caller = open_connection();
            auto device = sdbus::createProxy(*caller, bluez_service, device_path);
            try {
                device->callMethod("ConnectProfile")
                    .onInterface(device_interface)
                    .withTimeout(request_timeout())
                    .withArguments(std::string(serial_port_uuid));
            } catch (const sdbus::Error &error) {
                status = QV_BLUEZ_REPORT(context, error);
                QV_ERROR(context, "Failed to connect the serial port profile.");
            }

            if (status == QV_STATUS_SUCCESS) {
                std::unique_lock<std::mutex> lock(profile.mutex);
                if (!profile.arrived.wait_for(lock, resolve_timeout(), [&profile] { return profile.fd >= 0; })) {
                    QV_ERROR(context, "The serial port connection did not arrive in time.");
                    status = QV_STATUS_IO;
                }
            }
        }
    }
    QV_BLUEZ_CATCH(context, status)

    if (registered) {
        try {
            manager->callMethod("UnregisterProfile")
                .onInterface(profile_manager_interface)
                .withTimeout(request_timeout())
                .withArguments(sdbus::ObjectPath(path));
        } catch (const sdbus::Error &error) {
            QV_WARNING(context, "Failed to unregister the serial port profile: %s (%s).",
                       error.getMessage().c_str(), error.getName().c_str());
        } catch (const std::exception &) {
        }
    }

    loop.stop();
    object.reset();
    manager.reset();
    connection.reset();

    if (status != QV_STATUS_SUCCESS)
        return status;

    std::lock_guard<std::mutex> lock(profile.mutex);
    *fd = profile.fd;
    profile.fd = -1;
    return QV_STATUS_SUCCESS;
}
