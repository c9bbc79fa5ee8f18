// The BLE GATT client on Windows: the devices of the Bluetooth Low Energy
// device interface class, found through the device set-up enumeration, and
// the GATT functions of BluetoothApis.dll on the opened device.
//
// Handles: a characteristic or service is named by its attribute handle
// (ids "service%04x" and "char%04x"); the binding keeps the system's records
// of the services and characteristics it listed, by handle, and passes
// those to the GATT functions. Value-changed callbacks are registered on the
// characteristic's service opened as a device of its own (the interface
// class is the service UUID), once per service.
//
// Notifications: the system calls the value-changed callback on a thread of
// its own. The callback only copies the value into the connection's event
// queue; the connection's dispatcher thread hands the events to the stream's
// handler one at a time. The callback finds its connection through a
// registry of the live registrations, so that a callback that comes late,
// after its registration was withdrawn, finds nothing and returns.
//
// A lost device: the GATT functions fail with ERROR_DEVICE_NOT_CONNECTED,
// ERROR_DEV_NOT_EXIST, ERROR_NO_SUCH_DEVICE or ERROR_DEVICE_REMOVED (as
// HRESULTs) once the device is gone; the first such failure takes the
// connection down (the link handler hears QV_GATT_LINK_DEVICE_LOST after the
// notifications that came before). The system tells of a drop only through
// such a failure: while nothing is asked of the device, a drop goes unseen.
#include "io/platform/gatt_win32.h"

#include "io/platform/gatt.h"

#include "core/context-private.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// The system's functions: SetupAPI and the kernel's from the import
// libraries, the GATT functions from BluetoothApis.dll when it is there.
template <typename T>
T dll_function(HMODULE module, const char *name)
{
    if (module == nullptr)
        return nullptr;
    // Through a generic function type, as a direct cast between unrelated
    // function types draws a warning.
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const qv_gatt_win32_api_t *system_api()
{
    static const qv_gatt_win32_api_t api = [] {
        qv_gatt_win32_api_t table = {};
        table.get_class_devs = SetupDiGetClassDevsA;
        table.enum_device_info = SetupDiEnumDeviceInfo;
        table.get_device_property = SetupDiGetDevicePropertyW;
        table.enum_device_interfaces = SetupDiEnumDeviceInterfaces;
        table.get_device_interface_detail = SetupDiGetDeviceInterfaceDetailA;
        table.destroy_device_info_list = SetupDiDestroyDeviceInfoList;
        table.create_file = CreateFileA;
        table.close_handle = CloseHandle;

        // Loaded once and kept for the life of the process.
        HMODULE module = LoadLibraryA("BluetoothApis.dll");
        table.get_services = dll_function<PFN_BluetoothGATTGetServices>(module, "BluetoothGATTGetServices");
        table.get_characteristics =
            dll_function<PFN_BluetoothGATTGetCharacteristics>(module, "BluetoothGATTGetCharacteristics");
        table.get_descriptors = dll_function<PFN_BluetoothGATTGetDescriptors>(module, "BluetoothGATTGetDescriptors");
        table.get_characteristic_value =
            dll_function<PFN_BluetoothGATTGetCharacteristicValue>(module, "BluetoothGATTGetCharacteristicValue");
        table.set_characteristic_value =
            dll_function<PFN_BluetoothGATTSetCharacteristicValue>(module, "BluetoothGATTSetCharacteristicValue");
        table.set_descriptor_value =
            dll_function<PFN_BluetoothGATTSetDescriptorValue>(module, "BluetoothGATTSetDescriptorValue");
        table.register_event = dll_function<PFN_BluetoothGATTRegisterEvent>(module, "BluetoothGATTRegisterEvent");
        table.unregister_event =
            dll_function<PFN_BluetoothGATTUnregisterEvent>(module, "BluetoothGATTUnregisterEvent");
        return table;
    }();
    return &api;
}

std::atomic<const qv_gatt_win32_api_t *> api_override{nullptr};

bool api_complete(const qv_gatt_win32_api_t *api)
{
    return api->get_class_devs != nullptr && api->enum_device_info != nullptr &&
           api->get_device_property != nullptr && api->enum_device_interfaces != nullptr &&
           api->get_device_interface_detail != nullptr && api->destroy_device_info_list != nullptr &&
           api->create_file != nullptr && api->close_handle != nullptr && api->get_services != nullptr &&
           api->get_characteristics != nullptr && api->get_descriptors != nullptr &&
           api->get_characteristic_value != nullptr && api->set_characteristic_value != nullptr &&
           api->set_descriptor_value != nullptr && api->register_event != nullptr && api->unregister_event != nullptr;
}

// The table in use, or nullptr (logged) when the system lacks a function.
const qv_gatt_win32_api_t *current_api(qv_context_t *context)
{
    const qv_gatt_win32_api_t *api = api_override.load();
    if (api == nullptr)
        api = system_api();
    if (!api_complete(api)) {
        QV_ERROR(context, "Bluetooth Low Energy is not available on this system.");
        return nullptr;
    }
    return api;
}

// The Win32 error an HRESULT carries (0 for other HRESULTs).
DWORD win32_code(HRESULT hr)
{
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32)
        return static_cast<DWORD>(HRESULT_CODE(hr));
    return 0;
}

bool hr_is(HRESULT hr, DWORD error)
{
    return hr == HRESULT_FROM_WIN32(error);
}

// "A device which does not exist was specified." (not in every SDK's headers).
constexpr DWORD error_no_such_device = 433;

// Failures that mean the device is gone.
bool device_gone(HRESULT hr)
{
    switch (win32_code(hr)) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case error_no_such_device:
    case ERROR_DEVICE_REMOVED:
        return true;
    default:
        return false;
    }
}

std::string hex_handle(const char *prefix, unsigned int handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "%s%04x", prefix, handle & 0xFFFF);
    return text;
}

const unsigned char base_uuid_tail[8] = {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

GUID guid_of(const BTH_LE_UUID &uuid)
{
    if (!uuid.IsShortUuid)
        return uuid.Value.LongUuid;
    GUID guid = {};
    guid.Data1 = uuid.Value.ShortUuid;
    guid.Data2 = 0x0000;
    guid.Data3 = 0x1000;
    std::memcpy(guid.Data4, base_uuid_tail, sizeof guid.Data4);
    return guid;
}

// The 36-character lower-case text form of a UUID.
std::string uuid_text(const BTH_LE_UUID &uuid)
{
    const GUID guid = guid_of(uuid);
    char text[40];
    std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// Parses the address property: 12 hex digits (colons are skipped).
bool parse_address(const std::string &text, uint64_t *address)
{
    uint64_t value = 0;
    unsigned int digits = 0;
    for (char c : text) {
        if (c == ':')
            continue;
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0 || ++digits > 12)
            return false;
        value = (value << 4) | static_cast<uint64_t>(v);
    }
    if (digits == 0)
        return false;
    *address = value;
    return true;
}

// The list of present device interfaces of a class, released on scope exit.
struct device_list {
    const qv_gatt_win32_api_t *api;
    HDEVINFO set = INVALID_HANDLE_VALUE;

    device_list(const qv_gatt_win32_api_t *api_, const GUID &guid) : api(api_)
    {
        set = api->get_class_devs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    }
    ~device_list()
    {
        if (set != INVALID_HANDLE_VALUE)
            api->destroy_device_info_list(set);
    }
    device_list(const device_list &) = delete;
    device_list &operator=(const device_list &) = delete;
};

// Reads a string property of a device (two calls: the size, then the
// value) into text, in the local code page. QV_STATUS_DONE: the device has
// no such property.
qv_status_t read_string_property(qv_context_t *context, const qv_gatt_win32_api_t *api, HDEVINFO set,
                                 SP_DEVINFO_DATA *info, const DEVPROPKEY &key, std::string *text)
{
    DEVPROPTYPE type = 0;
    DWORD required = 0;
    if (api->get_device_property(set, info, &key, &type, nullptr, 0, &required, 0)) {
        // Nothing to read: an empty value.
        text->clear();
        return QV_STATUS_SUCCESS;
    }
    DWORD error = GetLastError();
    if (error == ERROR_NOT_FOUND)
        return QV_STATUS_DONE;
    if (error != ERROR_INSUFFICIENT_BUFFER) {
        QV_SYSERROR(context, static_cast<int>(error));
        return QV_STATUS_IO;
    }
    if (type != DEVPROP_TYPE_STRING) {
        QV_ERROR(context, "Unexpected property type (%lu)", static_cast<unsigned long>(type));
        return QV_STATUS_IO;
    }

    std::vector<wchar_t> value(required / sizeof(wchar_t) + 1, L'\0');
    if (!api->get_device_property(set, info, &key, &type, reinterpret_cast<PBYTE>(value.data()),
                                  static_cast<DWORD>((value.size() - 1) * sizeof(wchar_t)), nullptr, 0)) {
        QV_SYSERROR(context, static_cast<int>(GetLastError()));
        return QV_STATUS_IO;
    }
    if (type != DEVPROP_TYPE_STRING) {
        QV_ERROR(context, "Unexpected property type (%lu)", static_cast<unsigned long>(type));
        return QV_STATUS_IO;
    }

    // Both calls of the conversion count the terminator (-1 input length).
    int size = WideCharToMultiByte(CP_ACP, 0, value.data(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        QV_SYSERROR(context, static_cast<int>(GetLastError()));
        return QV_STATUS_IO;
    }
    std::vector<char> converted(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, value.data(), -1, converted.data(), size, nullptr, nullptr) <= 0) {
        QV_SYSERROR(context, static_cast<int>(GetLastError()));
        return QV_STATUS_IO;
    }
    text->assign(converted.data());
    return QV_STATUS_SUCCESS;
}

// The address of a device: false (logged when the property is broken) when
// it has none that reads as an address.
bool device_address(qv_context_t *context, const qv_gatt_win32_api_t *api, HDEVINFO set, SP_DEVINFO_DATA *info,
                    uint64_t *address)
{
    std::string text;
    qv_status_t status = read_string_property(context, api, set, info, DEVPKEY_Bluetooth_DeviceAddress, &text);
    if (status != QV_STATUS_SUCCESS)
        return false;
    if (!parse_address(text, address)) {
        QV_DEBUG(context, "Device address '%s' not understood.", text.c_str());
        return false;
    }
    return true;
}

// The name of a device (empty without one).
qv_status_t device_name(qv_context_t *context, const qv_gatt_win32_api_t *api, HDEVINFO set, SP_DEVINFO_DATA *info,
                        std::string *name)
{
    qv_status_t status = read_string_property(context, api, set, info, DEVPKEY_Device_FriendlyName, name);
    if (status == QV_STATUS_DONE) {
        name->clear();
        return QV_STATUS_SUCCESS;
    }
    return status;
}

// Opens the device interface of the class whose device has the address.
// On success *handle is the opened device path and *name (when asked) the
// device's friendly name.
qv_status_t open_interface(qv_context_t *context, const qv_gatt_win32_api_t *api, const GUID &guid,
                           uint64_t address, HANDLE *handle, std::string *name)
{
    device_list list(api, guid);
    if (list.set == INVALID_HANDLE_VALUE) {
        QV_SYSERROR(context, static_cast<int>(GetLastError()));
        return QV_STATUS_IO;
    }

    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof data;
        if (!api->enum_device_interfaces(list.set, nullptr, &guid, index, &data)) {
            DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_ITEMS)
                break;
            QV_SYSERROR(context, static_cast<int>(error));
            return QV_STATUS_IO;
        }

        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof info;
        DWORD required = 0;
        if (api->get_device_interface_detail(list.set, &data, nullptr, 0, &required, &info) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            QV_SYSERROR(context, static_cast<int>(GetLastError()));
            return QV_STATUS_IO;
        }
        std::unique_ptr<unsigned char[]> storage(new (std::nothrow) unsigned char[required + 1]);
        if (!storage) {
            QV_ERROR(context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
        std::memset(storage.get(), 0, required + 1);
        auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(storage.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!api->get_device_interface_detail(list.set, &data, detail, required, nullptr, &info)) {
            QV_SYSERROR(context, static_cast<int>(GetLastError()));
            return QV_STATUS_IO;
        }

        uint64_t found = 0;
        if (!device_address(context, api, list.set, &info, &found) || found != address)
            continue;

        if (name != nullptr) {
            qv_status_t status = device_name(context, api, list.set, &info, name);
            if (status != QV_STATUS_SUCCESS)
                return status;
        }

        HANDLE opened = api->create_file(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            QV_SYSERROR(context, static_cast<int>(GetLastError()));
            return QV_STATUS_IO;
        }
        *handle = opened;
        return QV_STATUS_SUCCESS;
    }

    QV_ERROR(context, "No bluetooth low energy device found.");
    return QV_STATUS_NODEVICE;
}

// The value-changed registrations that are live, by key. A callback looks
// its registration up here under the lock; withdrawing a registration
// removes it under the same lock, so no callback touches a connection after
// that.
struct registration;

std::mutex &registry_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<uintptr_t, registration *> &registry()
{
    static std::map<uintptr_t, registration *> live;
    return live;
}

uintptr_t next_key()
{
    static std::atomic<uintptr_t> key{0};
    return ++key;
}

} // namespace

struct qv_gatt_t {
    qv_context_t *context = nullptr;
    const qv_gatt_win32_api_t *api = nullptr;
    uint64_t address = 0;
    HANDLE device = INVALID_HANDLE_VALUE;
    qv_gatt_notify_handler_t handler;
    qv_gatt_link_handler_t lost_handler;

    std::atomic<bool> link_down{false};
    std::atomic<bool> link_reported{false};

    // The system's records of what was listed, by attribute handle, and
    // the services opened as devices for the registrations.
    std::mutex cache_mutex;
    std::map<unsigned int, BTH_LE_GATT_SERVICE> services;
    std::map<unsigned int, BTH_LE_GATT_CHARACTERISTIC> characteristics;
    std::map<unsigned int, HANDLE> service_handles;

    // The subscriptions: characteristic handle to its registration.
    std::map<unsigned int, std::unique_ptr<registration>> subscriptions;

    // Notifications, and the drop, on their way to the stream's handlers.
    struct event {
        std::string id;
        std::vector<unsigned char> value;
        bool lost = false;
    };
    std::mutex events_mutex;
    std::condition_variable events_changed;
    std::deque<event> events;
    bool stopping = false;
    std::thread dispatcher;

    void dispatch()
    {
        std::unique_lock<std::mutex> lock(events_mutex);
        for (;;) {
            events_changed.wait(lock, [this] { return stopping || !events.empty(); });
            if (stopping)
                return;
            event next = std::move(events.front());
            events.pop_front();
            lock.unlock();
            if (next.lost) {
                if (lost_handler)
                    lost_handler(QV_GATT_LINK_DEVICE_LOST);
            } else if (handler) {
                handler(next.id, next.value.data(), next.value.size());
            }
            lock.lock();
        }
    }

    void post(event e)
    {
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            if (stopping)
                return;
            events.push_back(std::move(e));
        }
        events_changed.notify_one();
    }

    void stop_dispatcher()
    {
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            stopping = true;
            events.clear();
        }
        events_changed.notify_all();
        if (dispatcher.joinable() && dispatcher.get_id() != std::this_thread::get_id())
            dispatcher.join();
    }

    // A request failed: logs the system's error; a failure that means the
    // device is gone takes the connection down.
    qv_status_t failure(const char *file, unsigned int line, const char *function, HRESULT hr)
    {
        // The Win32 error an HRESULT carries, else the HRESULT itself.
        const DWORD code = win32_code(hr);
        qv_context_syserror(context, QV_LOGLEVEL_ERROR, file, line, function,
                            code != 0 ? static_cast<int>(code) : static_cast<int>(hr));
        if (device_gone(hr) && !link_down.exchange(true)) {
            event e;
            e.lost = true;
            post(std::move(e));
        }
        if (link_down.load())
            return qv_gatt_check_link(this);
        return QV_STATUS_IO;
    }
};

namespace {

struct registration {
    qv_gatt_t *gatt = nullptr;
    std::string id;
    uintptr_t key = 0;
    BLUETOOTH_GATT_EVENT_HANDLE handle = nullptr;
};

#define GATT_FAILURE(gatt, hr) (gatt)->failure(__FILE__, __LINE__, __func__, (hr))

void CALLBACK value_changed(BTH_LE_GATT_EVENT_TYPE type, PVOID parameter, PVOID context)
{
    if (type != CharacteristicValueChangedEvent || parameter == nullptr)
        return;
    auto *changed = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT *>(parameter);
    if (changed->CharacteristicValue == nullptr || changed->CharacteristicValue->DataSize == 0)
        return;

    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(reinterpret_cast<uintptr_t>(context));
    if (it == registry().end())
        return;
    try {
        qv_gatt_t::event e;
        e.id = it->second->id;
        const UCHAR *data = changed->CharacteristicValue->Data;
        e.value.assign(data, data + changed->CharacteristicValue->DataSize);
        it->second->gatt->post(std::move(e));
    } catch (const std::exception &) {
        // Without memory the notification is lost, as the system's own
        // queue would lose it.
        QV_ERROR(it->second->gatt->context, "Out of memory.");
    }
}

// The system's record of a listed characteristic.
bool find_characteristic(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                         BTH_LE_GATT_CHARACTERISTIC *found)
{
    std::lock_guard<std::mutex> lock(gatt->cache_mutex);
    auto it = gatt->characteristics.find(characteristic.handle);
    if (it == gatt->characteristics.end())
        return false;
    *found = it->second;
    return true;
}

// The descriptors of a characteristic (two calls; "not found" is none).
HRESULT list_descriptors(qv_gatt_t *gatt, BTH_LE_GATT_CHARACTERISTIC *characteristic,
                         std::vector<BTH_LE_GATT_DESCRIPTOR> &descriptors)
{
    descriptors.clear();
    USHORT count = 0;
    HRESULT hr = gatt->api->get_descriptors(gatt->device, characteristic, 0, nullptr, &count, BLUETOOTH_GATT_FLAG_NONE);
    if (hr_is(hr, ERROR_NOT_FOUND) || (hr == S_OK && count == 0))
        return S_OK;
    if (!hr_is(hr, ERROR_MORE_DATA))
        return FAILED(hr) ? hr : E_UNEXPECTED;
    descriptors.resize(count);
    USHORT actual = 0;
    hr = gatt->api->get_descriptors(gatt->device, characteristic, count, descriptors.data(), &actual,
                                    BLUETOOTH_GATT_FLAG_NONE);
    if (hr_is(hr, ERROR_NOT_FOUND)) {
        descriptors.clear();
        return S_OK;
    }
    if (FAILED(hr))
        return hr;
    descriptors.resize(actual < count ? actual : count);
    return S_OK;
}

// The service of a characteristic opened as a device of its own.
qv_status_t service_handle(qv_gatt_t *gatt, unsigned int service, HANDLE *handle)
{
    BTH_LE_GATT_SERVICE record = {};
    {
        std::lock_guard<std::mutex> lock(gatt->cache_mutex);
        auto opened = gatt->service_handles.find(service);
        if (opened != gatt->service_handles.end()) {
            *handle = opened->second;
            return QV_STATUS_SUCCESS;
        }
        auto it = gatt->services.find(service);
        if (it == gatt->services.end()) {
            QV_ERROR(gatt->context, "Failed to open the BLE service.");
            return QV_STATUS_IO;
        }
        record = it->second;
    }

    HANDLE opened = INVALID_HANDLE_VALUE;
    qv_status_t status = open_interface(gatt->context, gatt->api, guid_of(record.ServiceUuid), gatt->address,
                                        &opened, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(gatt->context, "Failed to open the BLE service.");
        return status == QV_STATUS_NODEVICE ? QV_STATUS_IO : status;
    }
    std::lock_guard<std::mutex> lock(gatt->cache_mutex);
    gatt->service_handles[service] = opened;
    *handle = opened;
    return QV_STATUS_SUCCESS;
}

void withdraw(qv_gatt_t *gatt, registration *entry)
{
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        registry().erase(entry->key);
    }
    if (entry->handle != nullptr)
        gatt->api->unregister_event(entry->handle, BLUETOOTH_GATT_FLAG_NONE);
    entry->handle = nullptr;
}

} // namespace

void qv_gatt_win32_set_api(const qv_gatt_win32_api_t *api)
{
    api_override.store(api);
}

static qv_status_t gatt_devices(qv_context_t *context, std::vector<qv_gatt_device_t> &devices)
{
    const qv_gatt_win32_api_t *api = current_api(context);
    if (api == nullptr)
        return QV_STATUS_UNSUPPORTED;

    device_list list(api, GUID_BLUETOOTHLE_DEVICE_INTERFACE);
    if (list.set == INVALID_HANDLE_VALUE) {
        QV_SYSERROR(context, static_cast<int>(GetLastError()));
        return QV_STATUS_IO;
    }

    std::vector<qv_gatt_device_t> found;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof info;
        if (!api->enum_device_info(list.set, index, &info)) {
            DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_ITEMS)
                break;
            QV_SYSERROR(context, static_cast<int>(error));
            return QV_STATUS_IO;
        }
        // A device whose properties cannot be read is left out (the reason
        // is logged): the others are still listed.
        qv_gatt_device_t device;
        if (!device_address(context, api, list.set, &info, &device.address))
            continue;
        if (device_name(context, api, list.set, &info, &device.name) != QV_STATUS_SUCCESS)
            continue;
        found.push_back(std::move(device));
    }
    devices = std::move(found);
    return QV_STATUS_SUCCESS;
}

static qv_status_t gatt_open(qv_gatt_t **out, qv_context_t *context, uint64_t address,
                             qv_gatt_notify_handler_t handler, qv_gatt_link_handler_t lost, std::string *name)
{
    const qv_gatt_win32_api_t *api = current_api(context);
    if (api == nullptr)
        return QV_STATUS_UNSUPPORTED;

    std::unique_ptr<qv_gatt_t> gatt(new (std::nothrow) qv_gatt_t());
    if (!gatt) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    gatt->context = context;
    gatt->api = api;
    gatt->address = address;
    gatt->handler = std::move(handler);
    gatt->lost_handler = std::move(lost);

    std::string found_name;
    qv_status_t status =
        open_interface(context, api, GUID_BLUETOOTHLE_DEVICE_INTERFACE, address, &gatt->device, &found_name);
    if (status != QV_STATUS_SUCCESS)
        return status;

    try {
        qv_gatt_t *self = gatt.get();
        gatt->dispatcher = std::thread([self] { self->dispatch(); });
    } catch (const std::exception &) {
        QV_ERROR(context, "Failed to start the notification thread.");
        api->close_handle(gatt->device);
        return QV_STATUS_NOMEMORY;
    }

    if (name != nullptr)
        *name = found_name;
    *out = gatt.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_gatt_check_link(qv_gatt_t *gatt)
{
    if (!gatt->link_down.load())
        return QV_STATUS_SUCCESS;
    if (!gatt->link_reported.exchange(true))
        QV_ERROR(gatt->context, "The device disconnected.");
    return QV_STATUS_IO;
}

static qv_status_t gatt_services(qv_gatt_t *gatt, std::vector<qv_gatt_service_t> &services)
{
    if (gatt->link_down.load())
        return qv_gatt_check_link(gatt);

    services.clear();
    USHORT count = 0;
    HRESULT hr = gatt->api->get_services(gatt->device, 0, nullptr, &count, BLUETOOTH_GATT_FLAG_NONE);
    if (hr_is(hr, ERROR_NOT_FOUND) || (hr == S_OK && count == 0))
        return QV_STATUS_SUCCESS;
    if (!hr_is(hr, ERROR_MORE_DATA))
        return GATT_FAILURE(gatt, FAILED(hr) ? hr : E_UNEXPECTED);

    std::vector<BTH_LE_GATT_SERVICE> records(count);
    USHORT actual = 0;
    hr = gatt->api->get_services(gatt->device, count, records.data(), &actual, BLUETOOTH_GATT_FLAG_NONE);
    if (FAILED(hr))
        return GATT_FAILURE(gatt, hr);
    records.resize(actual < count ? actual : count);

    std::lock_guard<std::mutex> lock(gatt->cache_mutex);
    for (const auto &record : records) {
        gatt->services[record.AttributeHandle] = record;
        qv_gatt_service_t service;
        service.id = hex_handle("service", record.AttributeHandle);
        service.handle = record.AttributeHandle;
        service.uuid = uuid_text(record.ServiceUuid);
        services.push_back(std::move(service));
    }
    return QV_STATUS_SUCCESS;
}

static qv_status_t gatt_characteristics(qv_gatt_t *gatt, const qv_gatt_service_t &service,
                                        std::vector<qv_gatt_characteristic_t> &characteristics)
{
    if (gatt->link_down.load())
        return qv_gatt_check_link(gatt);

    BTH_LE_GATT_SERVICE record = {};
    {
        std::lock_guard<std::mutex> lock(gatt->cache_mutex);
        auto it = gatt->services.find(service.handle);
        if (it == gatt->services.end()) {
            QV_ERROR(gatt->context, "Unknown service %s.", service.uuid.c_str());
            return QV_STATUS_IO;
        }
        record = it->second;
    }

    characteristics.clear();
    USHORT count = 0;
    HRESULT hr =
        gatt->api->get_characteristics(gatt->device, &record, 0, nullptr, &count, BLUETOOTH_GATT_FLAG_NONE);
    if (hr_is(hr, ERROR_NOT_FOUND) || (hr == S_OK && count == 0))
        return QV_STATUS_SUCCESS;
    if (!hr_is(hr, ERROR_MORE_DATA))
        return GATT_FAILURE(gatt, FAILED(hr) ? hr : E_UNEXPECTED);

    std::vector<BTH_LE_GATT_CHARACTERISTIC> records(count);
    USHORT actual = 0;
    hr = gatt->api->get_characteristics(gatt->device, &record, count, records.data(), &actual,
                                        BLUETOOTH_GATT_FLAG_NONE);
    if (hr_is(hr, ERROR_NOT_FOUND))
        return QV_STATUS_SUCCESS;
    if (FAILED(hr))
        return GATT_FAILURE(gatt, hr);
    records.resize(actual < count ? actual : count);

    std::lock_guard<std::mutex> lock(gatt->cache_mutex);
    for (const auto &c : records) {
        gatt->characteristics[c.AttributeHandle] = c;
        qv_gatt_characteristic_t characteristic;
        characteristic.id = hex_handle("char", c.AttributeHandle);
        characteristic.handle = c.AttributeHandle;
        characteristic.uuid = uuid_text(c.CharacteristicUuid);
        characteristic.properties = (c.IsBroadcastable ? QV_GATT_BROADCAST : 0u) | (c.IsReadable ? QV_GATT_READ : 0u) |
                                    (c.IsWritable ? QV_GATT_WRITE : 0u) |
                                    (c.IsWritableWithoutResponse ? QV_GATT_WRITE_WITHOUT_RESPONSE : 0u) |
                                    (c.IsSignedWritable ? QV_GATT_SIGNED_WRITE : 0u) |
                                    (c.IsNotifiable ? QV_GATT_NOTIFY : 0u) | (c.IsIndicatable ? QV_GATT_INDICATE : 0u);
        characteristics.push_back(std::move(characteristic));
    }
    return QV_STATUS_SUCCESS;
}

static qv_status_t gatt_descriptors(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                                    std::vector<qv_gatt_descriptor_t> &descriptors)
{
    if (gatt->link_down.load())
        return qv_gatt_check_link(gatt);

    BTH_LE_GATT_CHARACTERISTIC record = {};
    if (!find_characteristic(gatt, characteristic, &record)) {
        QV_ERROR(gatt->context, "Unknown characteristic %s.", characteristic.uuid.c_str());
        return QV_STATUS_IO;
    }
    std::vector<BTH_LE_GATT_DESCRIPTOR> records;
    HRESULT hr = list_descriptors(gatt, &record, records);
    if (FAILED(hr))
        return GATT_FAILURE(gatt, hr);

    descriptors.clear();
    for (const auto &d : records) {
        qv_gatt_descriptor_t descriptor;
        descriptor.handle = d.AttributeHandle;
        descriptor.uuid = uuid_text(d.DescriptorUuid);
        descriptors.push_back(std::move(descriptor));
    }
    return QV_STATUS_SUCCESS;
}

static qv_status_t gatt_notify(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic, bool enable)
{
    if (!enable) {
        auto it = gatt->subscriptions.find(characteristic.handle);
        if (it == gatt->subscriptions.end())
            return QV_STATUS_SUCCESS;
        withdraw(gatt, it->second.get());
        gatt->subscriptions.erase(it);
        return QV_STATUS_SUCCESS;
    }

    if (gatt->link_down.load())
        return qv_gatt_check_link(gatt);
    if (gatt->subscriptions.count(characteristic.handle) != 0)
        return QV_STATUS_SUCCESS;

    BTH_LE_GATT_CHARACTERISTIC record = {};
    if (!find_characteristic(gatt, characteristic, &record)) {
        QV_ERROR(gatt->context, "Unknown characteristic %s.", characteristic.uuid.c_str());
        return QV_STATUS_IO;
    }

    std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
    HRESULT hr = list_descriptors(gatt, &record, descriptors);
    if (FAILED(hr)) {
        qv_status_t status = GATT_FAILURE(gatt, hr);
        QV_ERROR(gatt->context, "Failed to get the descriptors.");
        return status;
    }
    const BTH_LE_GATT_DESCRIPTOR *cccd = nullptr;
    for (const auto &d : descriptors) {
        if (d.DescriptorType == ClientCharacteristicConfiguration) {
            cccd = &d;
            break;
        }
    }
    if (cccd == nullptr) {
        QV_ERROR(gatt->context, "Client configuration descriptor not found.");
        return QV_STATUS_IO;
    }

    HANDLE service = INVALID_HANDLE_VALUE;
    qv_status_t status = service_handle(gatt, record.ServiceHandle, &service);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The callback is in place before the device is asked to notify: a
    // device may notify (a credit grant) as soon as it is subscribed.
    auto entry = std::make_unique<registration>();
    entry->gatt = gatt;
    entry->id = characteristic.id;
    entry->key = next_key();
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        registry()[entry->key] = entry.get();
    }
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION events = {};
    events.NumCharacteristics = 1;
    events.Characteristics[0] = record;
    hr = gatt->api->register_event(service, CharacteristicValueChangedEvent, &events, value_changed,
                                   reinterpret_cast<PVOID>(entry->key), &entry->handle, BLUETOOTH_GATT_FLAG_NONE);
    if (FAILED(hr)) {
        entry->handle = nullptr;
        withdraw(gatt, entry.get());
        return GATT_FAILURE(gatt, hr);
    }

    BTH_LE_GATT_DESCRIPTOR descriptor = *cccd;
    BTH_LE_GATT_DESCRIPTOR_VALUE value = {};
    value.DescriptorType = ClientCharacteristicConfiguration;
    value.DescriptorUuid = descriptor.DescriptorUuid;
    value.ClientCharacteristicConfiguration.IsSubscribeToNotification = record.IsNotifiable ? TRUE : FALSE;
    value.ClientCharacteristicConfiguration.IsSubscribeToIndication = record.IsIndicatable ? TRUE : FALSE;
    hr = gatt->api->set_descriptor_value(gatt->device, &descriptor, &value, BLUETOOTH_GATT_FLAG_NONE);
    if (FAILED(hr)) {
        withdraw(gatt, entry.get());
        return GATT_FAILURE(gatt, hr);
    }

    gatt->subscriptions[characteristic.handle] = std::move(entry);
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_gatt_write(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic, const void *data,
                          size_t size, bool without_response)
{
    if (gatt->link_down.load())
        return qv_gatt_check_link(gatt);

    BTH_LE_GATT_CHARACTERISTIC record = {};
    if (!find_characteristic(gatt, characteristic, &record)) {
        QV_ERROR(gatt->context, "Unknown characteristic %s.", characteristic.uuid.c_str());
        return QV_STATUS_IO;
    }
    const size_t total = offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + size;
    std::unique_ptr<unsigned char[]> storage(
        new (std::nothrow) unsigned char[total < sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE)
                                              ? sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE)
                                              : total]());
    if (!storage) {
        QV_ERROR(gatt->context, "Out of memory.");
        return QV_STATUS_NOMEMORY;
    }
    auto *value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE *>(storage.get());
    value->DataSize = static_cast<ULONG>(size);
    if (size != 0)
        std::memcpy(value->Data, data, size);

    HRESULT hr = gatt->api->set_characteristic_value(
        gatt->device, &record, value, 0,
        without_response ? BLUETOOTH_GATT_FLAG_WRITE_WITHOUT_RESPONSE : BLUETOOTH_GATT_FLAG_NONE);
    if (FAILED(hr))
        return GATT_FAILURE(gatt, hr);
    return QV_STATUS_SUCCESS;
}

static qv_status_t gatt_read(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                             std::vector<unsigned char> &value)
{
    if (gatt->link_down.load())
        return qv_gatt_check_link(gatt);

    BTH_LE_GATT_CHARACTERISTIC record = {};
    if (!find_characteristic(gatt, characteristic, &record)) {
        QV_ERROR(gatt->context, "Unknown characteristic %s.", characteristic.uuid.c_str());
        return QV_STATUS_IO;
    }

    USHORT required = 0;
    HRESULT hr = gatt->api->get_characteristic_value(gatt->device, &record, 0, nullptr, &required,
                                                     BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE);
    if (!hr_is(hr, ERROR_MORE_DATA))
        return GATT_FAILURE(gatt, FAILED(hr) ? hr : E_UNEXPECTED);

    size_t size = required < sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE) ? sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE)
                                                                      : required;
    std::unique_ptr<unsigned char[]> storage(new (std::nothrow) unsigned char[size]());
    if (!storage) {
        QV_ERROR(gatt->context, "Out of memory.");
        return QV_STATUS_NOMEMORY;
    }
    auto *result = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE *>(storage.get());
    hr = gatt->api->get_characteristic_value(gatt->device, &record, static_cast<ULONG>(size), result, nullptr,
                                             BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE);
    if (FAILED(hr))
        return GATT_FAILURE(gatt, hr);

    // Never more than the record holds.
    const size_t room = size - offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data);
    const size_t length = result->DataSize < room ? result->DataSize : room;
    value.assign(result->Data, result->Data + length);
    return QV_STATUS_SUCCESS;
}

void qv_gatt_stop_notifications(qv_gatt_t *gatt)
{
    if (gatt != nullptr)
        gatt->stop_dispatcher();
}

qv_status_t qv_gatt_close(qv_gatt_t *gatt)
{
    if (gatt == nullptr)
        return QV_STATUS_SUCCESS;

    // No handler runs once the dispatcher has stopped.
    gatt->stop_dispatcher();

    for (auto &subscription : gatt->subscriptions)
        withdraw(gatt, subscription.second.get());
    gatt->subscriptions.clear();

    for (auto &service : gatt->service_handles)
        gatt->api->close_handle(service.second);
    gatt->service_handles.clear();
    if (gatt->device != INVALID_HANDLE_VALUE)
        gatt->api->close_handle(gatt->device);

    delete gatt;
    return QV_STATUS_SUCCESS;
}

// The binding lets no exception out: memory that runs out while a request
// is prepared is a status.
namespace {

template <typename F>
qv_status_t guarded(qv_context_t *context, F body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
}

} // namespace

qv_status_t qv_gatt_devices(qv_context_t *context, std::vector<qv_gatt_device_t> &devices)
{
    return guarded(context, [&] { return gatt_devices(context, devices); });
}

qv_status_t qv_gatt_open(qv_gatt_t **out, qv_context_t *context, uint64_t address, qv_gatt_notify_handler_t handler,
                         qv_gatt_link_handler_t lost, std::string *name)
{
    return guarded(context,
                   [&] { return gatt_open(out, context, address, std::move(handler), std::move(lost), name); });
}

qv_status_t qv_gatt_services(qv_gatt_t *gatt, std::vector<qv_gatt_service_t> &services)
{
    return guarded(gatt->context, [&] { return gatt_services(gatt, services); });
}

qv_status_t qv_gatt_characteristics(qv_gatt_t *gatt, const qv_gatt_service_t &service,
                                    std::vector<qv_gatt_characteristic_t> &characteristics)
{
    return guarded(gatt->context, [&] { return gatt_characteristics(gatt, service, characteristics); });
}

qv_status_t qv_gatt_descriptors(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                                std::vector<qv_gatt_descriptor_t> &descriptors)
{
    return guarded(gatt->context, [&] { return gatt_descriptors(gatt, characteristic, descriptors); });
}

qv_status_t qv_gatt_notify(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic, bool enable)
{
    return guarded(gatt->context, [&] { return gatt_notify(gatt, characteristic, enable); });
}

qv_status_t qv_gatt_read(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                         std::vector<unsigned char> &value)
{
    return guarded(gatt->context, [&] { return gatt_read(gatt, characteristic, value); });
}
