// The Bluetooth Low Energy stream on Windows, over a stand-in for the
// system's functions (the device set-up enumeration, the file calls and the
// GATT functions of BluetoothApis.dll), put in place through the binding's
// function table: the device list with its properties, the open by address,
// the service selection, packets both ways, direct reads, the credits, the
// characteristic requests, the failures of the open, a device that goes
// away, a close racing the notifications, and a whole download from a
// simulated Shearwater. The stand-in delivers notifications on a thread of
// its own, as the system does, and may call a value-changed callback after
// its registration was withdrawn (the system gives no promise there).
#include <libquivelmarine/ble.h>
#include <libquivelmarine/bluetooth.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/iterator.h>

#include "io/ble.h"
#include "io/platform/gatt_win32.h"
#include "sim/core/device.h"
#include "sim/shearwater/shearwater.h"
#include "sim/shearwater/shearwater_dives.h"

#include "find_descriptor.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// UUIDs of the simulated services and characteristics; the builders below use them, and the tests
// look recorded writes up by them.
const char uart_service[] = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
const char uart_write[] = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
const char uart_notify[] = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
const char fcef_service[] = "0000fcef-0000-1000-8000-00805f9b34fb";
const char credit_service[] = "0000fefb-0000-1000-8000-00805f9b34fb";
const char credit_write[] = "00000001-0000-1000-8000-008025000000";
const char credit_notify[] = "00000002-0000-1000-8000-008025000000";
const char credit_rx[] = "00000003-0000-1000-8000-008025000000"; // the host's grants
const char credit_tx[] = "00000004-0000-1000-8000-008025000000"; // the device's grants
const char shearwater_service[] = "fe25c237-0ece-443c-b0aa-e02033e7029d";
const char shearwater_data[] = "27b7570b-359e-45a3-91bb-cf7e70049bd2";
// A service the stream never selects; its one characteristic is readable and holds a fixed value.
const char other_service[] = "0000180a-0000-1000-8000-00805f9b34fb";
const char other_value[] = "00002a29-0000-1000-8000-00805f9b34fb";

// The address open() uses by default; address_text is how get_device_property hands the same
// address out, and the device list parses it back to this number.
const uint64_t address = 0xC0FFEE000001ull;
const wchar_t address_text[] = L"C0FFEE000001";

// ---------------------------------------------------------------------------
// The stand-in.

struct Characteristic {
    std::string uuid;
    bool read = false;
    bool write = false;
    bool write_without_response = false;
    bool notify = false;
    bool indicate = false;
    bool cccd = true; // a client configuration descriptor, when it notifies or indicates
    // What a read returns; a write to a characteristic outside the data and credit paths replaces
    // it.
    Bytes value = {};
};

// A service with its characteristics, in the order get_characteristics lists them.
struct Service {
    std::string uuid;
    std::vector<Characteristic> characteristics;
};

// One device of the system's list; its index in StandIn::devices is its DevInst, the Reserved
// field of its interfaces and the number in its paths.
struct Device {
    std::wstring name;
    // false: the friendly name property is missing and asking for it fails with ERROR_NOT_FOUND.
    bool has_name = true;
    std::wstring address = address_text;
    // Handed out with the address; any type but a string makes the list leave the device out.
    DEVPROPTYPE address_type = DEVPROP_TYPE_STRING;
    std::vector<Service> services;

    // The data path to the simulated device (empty: none) and the credit
    // characteristics (empty: no credits).
    std::string write_uuid;
    std::string notify_uuid;
    std::string rx_credits_uuid;
    std::string tx_credits_uuid;
    // true: the host's subscription to the TX credits grants 32 writes, and every 16th data write
    // grants 16 more.
    bool auto_tx_credits = true;
    // Receives the bytes written to write_uuid, on the StandIn's thread; nullptr: nothing answers.
    qvsim::Device *device = nullptr;
};

// One write the StandIn accepted, recorded before any credit check.
struct Write {
    std::string uuid;
    Bytes value;
    bool without_response;
};

// The HRESULT the GATT functions answer for a Win32 error.
HRESULT from_win32(DWORD error)
{
    return HRESULT_FROM_WIN32(error);
}

// Maps the 16 bytes, in the order the text gives them, onto a GUID: Data1 to Data3 big-endian and
// Data4 as it is, so it equals the GUID built from the same text elsewhere. Returns false, leaving
// guid untouched, when qv_ble_str2uuid rejects the text.
bool parse_uuid(const std::string &text, GUID *guid)
{
    unsigned char bytes[16];
    if (!qv_ble_str2uuid(text.c_str(), bytes))
        return false;
    guid->Data1 = (static_cast<unsigned long>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    guid->Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return true;
}

// Worked example: "0000180a-0000-1000-8000-00805f9b34fb" has the base form and becomes the short
// UUID 0x180A; any other text goes as a long UUID.
BTH_LE_UUID le_uuid(const std::string &text)
{
    BTH_LE_UUID uuid = {};
    // A UUID of the base form goes as a short one, as the system lists
    // standard services and descriptors.
    const std::string tail = "-0000-1000-8000-00805f9b34fb";
    if (text.size() == 36 && text.compare(0, 4, "0000") == 0 && text.compare(8, std::string::npos, tail) == 0) {
        uuid.IsShortUuid = TRUE;
        // The four hex digits at offsets 4 to 7.
        uuid.Value.ShortUuid = static_cast<USHORT>(std::stoul(text.substr(4, 4), nullptr, 16));
        return uuid;
    }
    uuid.IsShortUuid = FALSE;
    parse_uuid(text, &uuid.Value.LongUuid);
    return uuid;
}

// The stand-in for the system. One at a time (the function table calls
// plain functions): the current one is `instance`.
class StandIn : public qvsim::Link {
public:
    // Set by the newest constructor; every Api function reaches the StandIn through it.
    static StandIn *instance;

    // Add devices before the stream lists or opens: the attribute table is built from them once.
    std::vector<Device> devices;

    // Failures, by function: an HRESULT to answer instead of the normal one.
    std::map<std::string, HRESULT> failures;           // "services", "characteristics", "descriptors", "register"
    std::map<std::string, HRESULT> write_failures;     // by characteristic UUID
    std::map<std::string, HRESULT> subscribe_failures; // by characteristic UUID
    // true: create_file answers INVALID_HANDLE_VALUE with ERROR_ACCESS_DENIED.
    bool create_file_fails = false;
    bool device_gone = false; // every GATT function answers ERROR_DEVICE_NOT_CONNECTED
    bool flood = false;       // the device notifies without pause once subscribed

    StandIn()
    {
        // Set before the thread starts; a test that replaces its StandIn builds the new one first,
        // so the old destructor finds instance changed and leaves it alone.
        instance = this;
        thread_ = std::thread([this] { run(); });
    }

    ~StandIn() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stopping is set under the lock and the thread joined; tasks still queued, timed ones
            // included, never run.
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
        if (instance == this)
            instance = nullptr;
    }

    // Lays the attribute handles out and makes the device reachable.
    void add(Device device)
    {
        // Only appends: the handles are laid out by the first get_class_devs call, while
        // attributes_ is still empty, so a device added after that gets none.
        devices.push_back(std::move(device));
    }

    // Copied under the lock, since host writes arrive from the stream's own threads.
    std::vector<Write> writes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

    size_t open_handles()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return handles_.size();
    }

    size_t open_lists()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lists_.size();
    }

    size_t registrations()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return registrations_.size();
    }

    int credit_overruns()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return overruns_;
    }

    // Whether the host turned on the client configuration of device 0's characteristic with this
    // UUID.
    bool subscribed(const std::string &uuid)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Attribute *a = find_uuid(uuid);
        return a != nullptr && subscribed_.count(a->handle) != 0;
    }

    // Sends one notification (on the stand-in's thread; the value goes out
    // only while the host is subscribed and registered).
    void notify(const std::string &uuid, Bytes value)
    {
        {
            // A notification on the TX credits characteristic is a grant.
            std::lock_guard<std::mutex> lock(mutex_);
            // The grant counts at once, on the caller's thread, so a host write that follows finds
            // it even before the notification goes out; only device 0 is looked at.
            if (!devices.empty() && uuid == devices[0].tx_credits_uuid)
                for (uint8_t grant : value)
                    tx_grant_ += grant;
        }
        // The value itself is delivered later on the StandIn's thread, where the system's
        // notifications arrive.
        post([this, uuid, value] {
            const Attribute *a = find_uuid_unlocked(uuid);
            if (a != nullptr)
                deliver(a->handle, value);
        });
    }

    // Runs fn on the stand-in's thread and waits for it.
    void run_on_thread(std::function<void()> fn)
    {
        // Completion state lives on the caller's stack; calling this from the StandIn's own thread
        // would wait for a task only that thread can run.
        std::mutex done_mutex;
        std::condition_variable done_changed;
        bool done = false;
        post([&] {
            fn();
            std::lock_guard<std::mutex> lock(done_mutex);
            done = true;
            done_changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(done_mutex);
        done_changed.wait(lock, [&] { return done; });
    }

    // Waits until the stand-in's thread has nothing left to do now.
    void settle() { run_on_thread([] {}); }

    // Calls every withdrawn registration's callback once more, as a call
    // the system had under way when the registration ended.
    void replay_withdrawn()
    {
        // A copy taken under the lock; the callbacks then run without it, as deliver runs them.
        std::vector<Registration> late;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            late = withdrawn_;
        }
        run_on_thread([&] {
            for (const auto &r : late) {
                // The value record has variable length: the two data bytes follow its fixed part.
                std::vector<unsigned char> storage(sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE) + 2);
                auto *v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE *>(storage.data());
                v->DataSize = 2;
                v->Data[0] = 0x12;
                v->Data[1] = 0x34;
                BLUETOOTH_GATT_VALUE_CHANGED_EVENT event = {};
                event.ChangedAttributeHandle = r.characteristic;
                event.CharacteristicValueDataSize = 2;
                event.CharacteristicValue = v;
                r.callback(CharacteristicValueChangedEvent, &event, r.context);
            }
        });
    }

    size_t withdrawn()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return withdrawn_.size();
    }

    // qvsim::Link (the simulated device's end; stand-in thread only).
    void send(const uint8_t *data, size_t size) override
    {
        // Device 0's notify characteristic gets the bytes in pieces of 244: 500 bytes go as 244,
        // 244 and 12, each dropped unless the host subscribed.
        for (size_t offset = 0; offset < size; offset += 244) {
            const size_t n = std::min<size_t>(244, size - offset);
            const Attribute *a = find_uuid_unlocked(devices[0].notify_uuid);
            if (a != nullptr)
                deliver(a->handle, Bytes(data + offset, data + offset + n));
        }
    }
    void call_after(uint64_t delay_ms, std::function<void(Link &)> fn) override
    {
        // The generation at scheduling time: cancel_pending raises the counter, so a callback
        // scheduled at 3 and due after the raise to 4 is skipped.
        const unsigned int generation = generation_;
        schedule(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), [this, fn, generation] {
            if (generation == generation_)
                fn(*this);
        });
    }
    void cancel_pending() override { ++generation_; }
    // Milliseconds since the StandIn was built.
    uint64_t now() const override
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
    }
    qvsim::Lines lines() const override { return {}; }
    qvsim::LineSettings settings() const override { return {}; }
    void set_modem_lines(unsigned int) override {}
    qv_transport_t transport() const override { return QV_TRANSPORT_BLE; }

    // The function table.
    static const qv_gatt_win32_api_t api;

private:
    // One attribute of the GATT table (a service, a characteristic and its
    // client configuration descriptor).
    struct Attribute {
        // Indices into devices, the device's services and that service's characteristics.
        size_t device = 0;
        size_t service = 0;
        size_t characteristic = 0; // SIZE_MAX for a service
        // The declaration handle; get_characteristics reports the value handle as one more.
        USHORT handle = 0;
        USHORT cccd = 0; // 0: none
    };

    // A device information set: the interface class it was asked for and the indices of the
    // devices that matched.
    struct List {
        GUID guid;
        std::vector<size_t> devices;
    };

    struct Handle {
        size_t device;
        int service; // -1: the device itself
    };

    // A value-changed callback with its context, kept under the event handle handed out.
    struct Registration {
        USHORT characteristic;
        PFNBLUETOOTH_GATT_EVENT_CALLBACK callback;
        PVOID context;
    };

    friend struct Api;

    // A default time point lies before any now(), so posted tasks run ahead of timed ones and
    // among themselves in posting order.
    void post(std::function<void()> fn) { schedule(std::chrono::steady_clock::time_point{}, std::move(fn)); }

    // The sequence number keeps tasks of equal time in their order of arrival, and makes every key
    // unique so none replaces another.
    void schedule(std::chrono::steady_clock::time_point when, std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.emplace(std::make_pair(when, sequence_++), std::move(fn));
        }
        changed_.notify_all();
    }

    // The StandIn's thread: runs due tasks in key order and, in flood mode, notifies without pause
    // between them.
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_)
                return;
            // The credit check reads rx_grant_ under the lock; the delivery runs without it,
            // because deliver takes the lock itself.
            if (flood && flooding_) {
                // As fast as the credits allow.
                const bool credited = devices[0].rx_credits_uuid.empty() || rx_grant_ > 0;
                lock.unlock();
                const Attribute *a = find_uuid_unlocked(devices[0].notify_uuid);
                if (a != nullptr && credited)
                    deliver(a->handle, Bytes{0x55, 0xAA});
                std::this_thread::yield();
                lock.lock();
            }
            // While flooding, an empty queue is no reason to sleep: the loop goes round and sends
            // again.
            if (tasks_.empty()) {
                if (flood && flooding_)
                    continue;
                changed_.wait(lock);
                continue;
            }
            auto first = tasks_.begin();
            // The earliest task is not due yet: sleep until it is, or until schedule wakes the
            // thread for a newer one.
            if (first->first.first > std::chrono::steady_clock::now()) {
                changed_.wait_until(lock, first->first.first);
                continue;
            }
            std::function<void()> fn = std::move(first->second);
            tasks_.erase(first);
            // Tasks run unlocked, because they call deliver and the simulated device, which take
            // the lock or call back into the Api.
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    // Attribute handles: from 0x0010, a service takes one, a characteristic
    // two (declaration and value), a client configuration descriptor one.
    void layout()
    {
        attributes_.clear();
        for (size_t d = 0; d < devices.size(); ++d) {
            // Handles restart at 0x0010 for each device. For uart_device: the other service
            // 0x0010, its read-only characteristic 0x0011 without descriptor, the uart service
            // 0x0013, write 0x0014, notify 0x0016 with value handle 0x0017 and descriptor 0x0018.
            USHORT next = 0x0010;
            for (size_t s = 0; s < devices[d].services.size(); ++s) {
                attributes_.push_back({d, s, SIZE_MAX, next++, 0});
                for (size_t c = 0; c < devices[d].services[s].characteristics.size(); ++c) {
                    const Characteristic &ch = devices[d].services[s].characteristics[c];
                    Attribute a{d, s, c, next, 0};
                    next = static_cast<USHORT>(next + 2);
                    if ((ch.notify || ch.indicate) && ch.cccd)
                        a.cccd = next++;
                    attributes_.push_back(a);
                }
            }
        }
    }

    // Linear search by device and handle; nullptr when absent.
    const Attribute *find_handle(size_t device, USHORT handle) const
    {
        for (const auto &a : attributes_)
            if (a.device == device && a.handle == handle)
                return &a;
        return nullptr;
    }

    // Device 0's first characteristic with this UUID; services are skipped.
    const Attribute *find_uuid(const std::string &uuid) const
    {
        for (const auto &a : attributes_)
            if (a.device == 0 && a.characteristic != SIZE_MAX &&
                devices[0].services[a.service].characteristics[a.characteristic].uuid == uuid)
                return &a;
        return nullptr;
    }

    // The layout never changes while a connection is open.
    const Attribute *find_uuid_unlocked(const std::string &uuid) const { return find_uuid(uuid); }

    // Only for characteristic attributes: a service's SIZE_MAX is no index.
    Characteristic &characteristic_of(const Attribute &a)
    {
        return devices[a.device].services[a.service].characteristics[a.characteristic];
    }

    // A notification of the characteristic: to every registration of it,
    // while the host is subscribed; credits hold the data back.
    void deliver(USHORT handle, const Bytes &value)
    {
        // Nothing goes out, and no credit is taken, while the host is not subscribed.
        std::vector<Registration> targets;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (subscribed_.count(handle) == 0)
                return;
            const Device &d = devices[0];
            const Attribute *a = find_handle(0, handle);
            // Only the data notifications of a device with RX credits are counted: with no grant
            // left the value waits in held_, otherwise it takes one credit.
            if (a != nullptr && !d.rx_credits_uuid.empty() &&
                characteristic_of(*a).uuid == d.notify_uuid) {
                if (rx_grant_ == 0) {
                    held_.push_back(value);
                    return;
                }
                rx_grant_--;
            }
            // Copied under the lock; the callbacks run after it is released, so a callback may
            // call into the Api without deadlock.
            for (const auto &r : registrations_)
                if (r.second.characteristic == handle)
                    targets.push_back(r.second);
        }
        for (const auto &r : targets) {
            // The record the system hands over: the value follows its size.
            std::vector<unsigned char> storage(sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE) + value.size());
            auto *v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE *>(storage.data());
            v->DataSize = static_cast<ULONG>(value.size());
            std::memcpy(v->Data, value.data(), value.size());
            BLUETOOTH_GATT_VALUE_CHANGED_EVENT event = {};
            event.ChangedAttributeHandle = handle;
            event.CharacteristicValueDataSize = value.size();
            event.CharacteristicValue = v;
            r.callback(CharacteristicValueChangedEvent, &event, r.context);
        }
    }

    // The host wrote a value (any thread).
    HRESULT host_write(const Attribute &a, const Bytes &value, bool without_response)
    {
        Characteristic &c = characteristic_of(a);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An injected failure comes first, before the property check and before anything is
            // recorded.
            auto failure = write_failures.find(c.uuid);
            if (failure != write_failures.end())
                return failure->second;
            // The kind of write must be one the characteristic allows: a command needs
            // write_without_response, a request needs write.
            if (without_response ? !c.write_without_response : !c.write)
                return E_ACCESSDENIED;
            // Recorded even when the credits then drop it, so writes() shows every write that got
            // this far.
            writes_.push_back({c.uuid, value, without_response});
        }
        Device &d = devices[a.device];
        // The data path; an empty write is recorded but not passed on.
        if (c.uuid == d.write_uuid && !value.empty()) {
            bool dropped = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // With TX credits, a write with no grant left is an overrun and is dropped,
                // otherwise it uses one; with auto grants the 32 initial ones plus 16 more at
                // writes 16, 32 and so on keep the host supplied.
                if (!d.tx_credits_uuid.empty()) {
                    if (tx_grant_ == 0) {
                        overruns_++;
                        dropped = true;
                    } else {
                        tx_grant_--;
                        if (d.auto_tx_credits && ++tx_used_ % 16 == 0)
                            grant_tx(16);
                    }
                }
            }
            // Handed to the device on the StandIn's thread; d is captured by reference, so devices
            // must not change while connected.
            if (!dropped && d.device != nullptr)
                post([this, &d, value] { d.device->on_receive(*this, value.data(), value.size()); });
        } else if (c.uuid == d.rx_credits_uuid) {
            // The notifications that waited go out (each takes its credit
            // when delivered).
            std::vector<Bytes> release;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (uint8_t grant : value)
                    rx_grant_ += grant;
                // Releases up to rx_grant_ held packets: 3 held and 2 granted post 2 and keep 1;
                // each still takes its credit when deliver runs.
                for (unsigned int budget = rx_grant_; !held_.empty() && budget > 0; --budget) {
                    release.push_back(held_.front());
                    held_.erase(held_.begin());
                }
            }
            for (auto &packet : release)
                post([this, packet] {
                    const Attribute *n = find_uuid_unlocked(devices[0].notify_uuid);
                    if (n != nullptr)
                        deliver(n->handle, packet);
                });
        } else {
            // Any other characteristic keeps the value for later reads.
            c.value = value;
        }
        return S_OK;
    }

    // The device grants writes (lock held).
    void grant_tx(unsigned int count)
    {
        // Called with mutex_ held, so the task goes into tasks_ directly: schedule would lock the
        // non-recursive mutex a second time.
        tx_grant_ += count;
        const std::string uuid = devices[0].tx_credits_uuid;
        // The grant goes out as one byte holding the count (16 or 32 here).
        const unsigned char byte = static_cast<unsigned char>(count);
        tasks_.emplace(std::make_pair(std::chrono::steady_clock::time_point{}, sequence_++), [this, uuid, byte] {
            const Attribute *a = find_uuid_unlocked(uuid);
            if (a != nullptr)
                deliver(a->handle, Bytes{byte});
        });
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Tasks keyed by due time and sequence; default time points mark the immediate ones.
    std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>> tasks_;
    uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::thread thread_;
    // Atomic, as call_after and cancel_pending use it without mutex_.
    std::atomic<unsigned int> generation_{0};
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

    std::vector<Attribute> attributes_;
    std::map<HDEVINFO, List> lists_;
    std::map<HANDLE, Handle> handles_;
    // One counter for sets, files and registrations, so no two handles collide; starting at 0x1000
    // keeps them non-null.
    uintptr_t next_handle_ = 0x1000;
    std::map<BLUETOOTH_GATT_EVENT_HANDLE, Registration> registrations_;
    // Registrations unregister_event withdrew, kept for replay_withdrawn.
    std::vector<Registration> withdrawn_;
    // Declaration handles whose client configuration is on.
    std::set<USHORT> subscribed_;
    std::vector<Write> writes_;
    // Notifications the host allowed (its RX credits).
    unsigned int rx_grant_ = 0;
    // Writes the device allowed (its TX credits), raised by notify() and grant_tx.
    unsigned int tx_grant_ = 0;
    // Data writes so far, for the grant at every 16th.
    unsigned int tx_used_ = 0;
    // Data notifications waiting for an RX credit, oldest first.
    std::vector<Bytes> held_;
    int overruns_ = 0;
    // The simulated device's on_open is queued only once per StandIn, at the first subscription to
    // its notify characteristic.
    bool opened_ = false;
    // Set on subscription to the notify characteristic when flood is on; run keeps sending while
    // it holds.
    std::atomic<bool> flooding_{false};
};

StandIn *StandIn::instance = nullptr;

// The stand-in's versions of the system functions.
struct Api {
    // Every function goes to the current StandIn; one must exist while this table is installed.
    static StandIn &s() { return *StandIn::instance; }

    // Checks the flags the stream must pass and lays the table out on first use; the device
    // interface class lists every device, any other GUID each device that has a service with that
    // UUID.
    static HDEVINFO WINAPI get_class_devs(const GUID *guid, PCSTR, HWND, DWORD flags)
    {
        EXPECT_EQ(flags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        if (st.attributes_.empty())
            st.layout();
        StandIn::List list{*guid, {}};
        for (size_t d = 0; d < st.devices.size(); ++d) {
            if (IsEqualGUID(*guid, GUID_BLUETOOTHLE_DEVICE_INTERFACE)) {
                list.devices.push_back(d);
                continue;
            }
            // A service's interface class is its UUID.
            for (const auto &service : st.devices[d].services) {
                GUID g = {};
                parse_uuid(service.uuid, &g);
                if (IsEqualGUID(g, *guid)) {
                    list.devices.push_back(d);
                    break;
                }
            }
        }
        // The set stays in lists_ until destroy_device_info_list; TearDown expects none left.
        HDEVINFO set = reinterpret_cast<HDEVINFO>(st.next_handle_++);
        st.lists_[set] = list;
        return set;
    }

    // DevInst carries the device index; cbSize must be the structure's size, and
    // ERROR_NO_MORE_ITEMS ends the enumeration.
    static BOOL WINAPI enum_device_info(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        auto it = st.lists_.find(set);
        if (it == st.lists_.end() || info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (index >= it->second.devices.size()) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        info->DevInst = static_cast<DWORD>(it->second.devices[index]);
        return TRUE;
    }

    // Two-call pattern: the type and required size are set first, then a missing or short buffer
    // fails with ERROR_INSUFFICIENT_BUFFER.
    static BOOL WINAPI get_device_property(HDEVINFO set, PSP_DEVINFO_DATA info, const DEVPROPKEY *key,
                                           DEVPROPTYPE *type, PBYTE buffer, DWORD size, PDWORD required, DWORD)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        if (st.lists_.count(set) == 0 || info == nullptr || info->DevInst >= st.devices.size()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const Device &d = st.devices[info->DevInst];
        std::wstring value;
        DEVPROPTYPE value_type = DEVPROP_TYPE_STRING;
        if (IsEqualDevPropKey(*key, DEVPKEY_Device_FriendlyName)) {
            if (!d.has_name) {
                SetLastError(ERROR_NOT_FOUND);
                return FALSE;
            }
            value = d.name;
        } else if (IsEqualDevPropKey(*key, DEVPKEY_Bluetooth_DeviceAddress)) {
            value = d.address;
            value_type = d.address_type;
        } else {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        // Wide characters plus the terminator: a 13-character name needs (13 + 1) × 2 = 28 bytes.
        const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        *type = value_type;
        if (required != nullptr)
            *required = bytes;
        if (buffer == nullptr || size < bytes) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(buffer, value.c_str(), bytes);
        return TRUE;
    }

    // Only for the class the set was made for; Reserved carries the device index on to
    // get_device_interface_detail.
    static BOOL WINAPI enum_device_interfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID *guid, DWORD index,
                                              PSP_DEVICE_INTERFACE_DATA data)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        auto it = st.lists_.find(set);
        if (it == st.lists_.end() || !IsEqualGUID(*guid, it->second.guid) ||
            data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (index >= it->second.devices.size()) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        data->InterfaceClassGuid = *guid;
        data->Reserved = it->second.devices[index];
        return TRUE;
    }

    // The path ends in the device index, and a service's path adds the decimal Data1 of its GUID:
    // device 0 with service 0000180a-… gives \\?\standin#dev0#service6154.
    static std::string path_of(const StandIn::List &list, size_t device)
    {
        std::string path = "\\\\?\\standin#dev" + std::to_string(device);
        if (!IsEqualGUID(list.guid, GUID_BLUETOOTHLE_DEVICE_INTERFACE))
            path += "#service" + std::to_string(list.guid.Data1);
        return path;
    }

    // required counts the fixed part up to DevicePath plus the path and its terminator; info
    // receives the index even when the buffer is short, and cbSize is checked only once the size
    // suffices.
    static BOOL WINAPI get_device_interface_detail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                                   PDWORD required, PSP_DEVINFO_DATA info)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        auto it = st.lists_.find(set);
        if (it == st.lists_.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const size_t device = data->Reserved;
        const std::string path = path_of(it->second, device);
        const DWORD bytes =
            static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
        if (required != nullptr)
            *required = bytes;
        if (info != nullptr)
            info->DevInst = static_cast<DWORD>(device);
        if (detail == nullptr || size < bytes) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
        return TRUE;
    }

    // TRUE only for a set still open.
    static BOOL WINAPI destroy_device_info_list(HDEVINFO set)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        return st.lists_.erase(set) == 1;
    }

    static HANDLE WINAPI create_file(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                                     DWORD, HANDLE)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        // The stream must open read-write, shared for reading and writing, and only an existing
        // device.
        EXPECT_EQ(access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
        EXPECT_EQ(share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
        EXPECT_EQ(disposition, static_cast<DWORD>(OPEN_EXISTING));
        if (st.create_file_fails) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        std::string path = name;
        const std::string prefix = "\\\\?\\standin#dev";
        if (path.compare(0, prefix.size(), prefix) != 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        size_t end = 0;
        // The device index follows the prefix.
        size_t device = std::stoul(path.substr(prefix.size()), &end);
        int service = -1;
        // A service path maps back by Data1 alone; with two matches the later service wins.
        const size_t mark = path.find("#service");
        if (mark != std::string::npos) {
            unsigned long data1 = std::stoul(path.substr(mark + 8));
            for (size_t i = 0; i < st.devices[device].services.size(); ++i) {
                GUID g = {};
                parse_uuid(st.devices[device].services[i].uuid, &g);
                if (g.Data1 == data1)
                    service = static_cast<int>(i);
            }
        }
        // Each open handle stays in handles_ until close_handle; TearDown expects none left.
        HANDLE handle = reinterpret_cast<HANDLE>(st.next_handle_++);
        st.handles_[handle] = {device, service};
        return handle;
    }

    static BOOL WINAPI close_handle(HANDLE handle)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        if (st.handles_.erase(handle) != 1) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    }

    // The device of a handle (lock held); false for a handle that is not open.
    static bool device_of(StandIn &st, HANDLE handle, size_t *device)
    {
        // Precondition: mutex_ is held by the caller.
        auto it = st.handles_.find(handle);
        if (it == st.handles_.end())
            return false;
        *device = it->second.device;
        return true;
    }

    // device_gone overrides everything with ERROR_DEVICE_NOT_CONNECTED; otherwise the failure
    // injected under this name, or S_OK.
    static HRESULT failure(StandIn &st, const char *name)
    {
        if (st.device_gone)
            return from_win32(ERROR_DEVICE_NOT_CONNECTED);
        auto it = st.failures.find(name);
        return it == st.failures.end() ? S_OK : it->second;
    }

    // Lists the services in their order in Device::services, the order the selection test relies
    // on; actual is set before ERROR_MORE_DATA so a caller can size a second call, and no services
    // gives ERROR_NOT_FOUND.
    static HRESULT WINAPI get_services(HANDLE handle, USHORT count, PBTH_LE_GATT_SERVICE buffer, USHORT *actual,
                                       ULONG flags)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        EXPECT_EQ(flags, BLUETOOTH_GATT_FLAG_NONE);
        size_t device = 0;
        if (!device_of(st, handle, &device))
            return E_HANDLE;
        if (HRESULT hr = failure(st, "services"); hr != S_OK)
            return hr;
        std::vector<BTH_LE_GATT_SERVICE> services;
        for (const auto &a : st.attributes_)
            if (a.device == device && a.characteristic == SIZE_MAX)
                services.push_back({le_uuid(st.devices[device].services[a.service].uuid), a.handle});
        if (services.empty())
            return from_win32(ERROR_NOT_FOUND);
        *actual = static_cast<USHORT>(services.size());
        if (buffer == nullptr || count < services.size())
            return from_win32(ERROR_MORE_DATA);
        std::copy(services.begin(), services.end(), buffer);
        return S_OK;
    }

    // The service is found by its handle on this device; each characteristic reports its
    // declaration handle and the value handle one above it.
    static HRESULT WINAPI get_characteristics(HANDLE handle, PBTH_LE_GATT_SERVICE service, USHORT count,
                                              PBTH_LE_GATT_CHARACTERISTIC buffer, USHORT *actual, ULONG)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        size_t device = 0;
        if (!device_of(st, handle, &device) || service == nullptr)
            return E_HANDLE;
        if (HRESULT hr = failure(st, "characteristics"); hr != S_OK)
            return hr;
        const auto *svc = st.find_handle(device, service->AttributeHandle);
        if (svc == nullptr)
            return E_INVALIDARG;
        std::vector<BTH_LE_GATT_CHARACTERISTIC> list;
        for (const auto &a : st.attributes_) {
            if (a.device != device || a.service != svc->service || a.characteristic == SIZE_MAX)
                continue;
            const Characteristic &c = st.characteristic_of(a);
            BTH_LE_GATT_CHARACTERISTIC r = {};
            r.ServiceHandle = service->AttributeHandle;
            r.CharacteristicUuid = le_uuid(c.uuid);
            r.AttributeHandle = a.handle;
            r.CharacteristicValueHandle = static_cast<USHORT>(a.handle + 1);
            r.IsReadable = c.read;
            r.IsWritable = c.write;
            r.IsWritableWithoutResponse = c.write_without_response;
            r.IsNotifiable = c.notify;
            r.IsIndicatable = c.indicate;
            list.push_back(r);
        }
        if (list.empty())
            return from_win32(ERROR_NOT_FOUND);
        *actual = static_cast<USHORT>(list.size());
        if (buffer == nullptr || count < list.size())
            return from_win32(ERROR_MORE_DATA);
        std::copy(list.begin(), list.end(), buffer);
        return S_OK;
    }

    // Only the client configuration descriptor, short UUID 0x2902, exists; a characteristic
    // without one answers ERROR_NOT_FOUND.
    static HRESULT WINAPI get_descriptors(HANDLE handle, PBTH_LE_GATT_CHARACTERISTIC characteristic, USHORT count,
                                          PBTH_LE_GATT_DESCRIPTOR buffer, USHORT *actual, ULONG)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        size_t device = 0;
        if (!device_of(st, handle, &device))
            return E_HANDLE;
        const auto *a = st.find_handle(device, characteristic->AttributeHandle);
        if (a == nullptr || a->characteristic == SIZE_MAX)
            return E_INVALIDARG;
        if (HRESULT hr = failure(st, "descriptors"); hr != S_OK)
            return hr;
        if (a->cccd == 0)
            return from_win32(ERROR_NOT_FOUND);
        *actual = 1;
        if (buffer == nullptr || count < 1)
            return from_win32(ERROR_MORE_DATA);
        BTH_LE_GATT_DESCRIPTOR d = {};
        d.ServiceHandle = characteristic->ServiceHandle;
        d.CharacteristicHandle = characteristic->AttributeHandle;
        d.DescriptorType = ClientCharacteristicConfiguration;
        d.DescriptorUuid.IsShortUuid = TRUE;
        d.DescriptorUuid.Value.ShortUuid = 0x2902;
        d.AttributeHandle = a->cccd;
        buffer[0] = d;
        return S_OK;
    }

    // The stream must force a read from the device; required is the fixed part up to Data plus the
    // value, so a 4-byte value needs that offset plus 4.
    static HRESULT WINAPI get_characteristic_value(HANDLE handle, PBTH_LE_GATT_CHARACTERISTIC characteristic,
                                                   ULONG size, PBTH_LE_GATT_CHARACTERISTIC_VALUE value,
                                                   USHORT *required, ULONG flags)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        EXPECT_EQ(flags, BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE);
        size_t device = 0;
        if (!device_of(st, handle, &device))
            return E_HANDLE;
        if (HRESULT hr = failure(st, "read"); hr != S_OK)
            return hr;
        const auto *a = st.find_handle(device, characteristic->AttributeHandle);
        if (a == nullptr || a->characteristic == SIZE_MAX)
            return E_INVALIDARG;
        const Characteristic &c = st.characteristic_of(*a);
        // An unreadable characteristic answers E_ACCESSDENIED.
        if (!c.read)
            return E_ACCESSDENIED;
        const size_t bytes = offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + c.value.size();
        if (required != nullptr)
            *required = static_cast<USHORT>(bytes);
        if (value == nullptr || size < bytes)
            return from_win32(ERROR_MORE_DATA);
        value->DataSize = static_cast<ULONG>(c.value.size());
        std::memcpy(value->Data, c.value.data(), c.value.size());
        return S_OK;
    }

    // Looks the attribute up under the lock, then calls host_write without it, since host_write
    // locks for itself; the pointer stays valid because the table is laid out only once.
    static HRESULT WINAPI set_characteristic_value(HANDLE handle, PBTH_LE_GATT_CHARACTERISTIC characteristic,
                                                   PBTH_LE_GATT_CHARACTERISTIC_VALUE value,
                                                   BTH_LE_GATT_RELIABLE_WRITE_CONTEXT, ULONG flags)
    {
        StandIn &st = s();
        const StandIn::Attribute *a = nullptr;
        {
            std::lock_guard<std::mutex> lock(st.mutex_);
            size_t device = 0;
            if (!device_of(st, handle, &device))
                return E_HANDLE;
            if (HRESULT hr = failure(st, "write"); hr != S_OK)
                return hr;
            a = st.find_handle(device, characteristic->AttributeHandle);
            if (a == nullptr || a->characteristic == SIZE_MAX)
                return E_INVALIDARG;
        }
        Bytes data(value->Data, value->Data + value->DataSize);
        // The without-response flag decides between a command and a request.
        return st.host_write(*a, data, (flags & BLUETOOTH_GATT_FLAG_WRITE_WITHOUT_RESPONSE) != 0);
    }

    // Turns a characteristic's client configuration on or off after the injected failures, and
    // checks the stream asks for exactly what the characteristic offers.
    static HRESULT WINAPI set_descriptor_value(HANDLE handle, PBTH_LE_GATT_DESCRIPTOR descriptor,
                                               PBTH_LE_GATT_DESCRIPTOR_VALUE value, ULONG)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        size_t device = 0;
        if (!device_of(st, handle, &device))
            return E_HANDLE;
        if (HRESULT hr = failure(st, "subscribe"); hr != S_OK)
            return hr;
        const auto *a = st.find_handle(device, descriptor->CharacteristicHandle);
        if (a == nullptr || a->cccd != descriptor->AttributeHandle ||
            value->DescriptorType != ClientCharacteristicConfiguration)
            return E_INVALIDARG;
        const Characteristic &c = st.characteristic_of(*a);
        auto f = st.subscribe_failures.find(c.uuid);
        if (f != st.subscribe_failures.end())
            return f->second;
        // Notifications only on a notifying characteristic and indications only on an indicating
        // one.
        EXPECT_EQ(value->ClientCharacteristicConfiguration.IsSubscribeToNotification != 0, c.notify) << c.uuid;
        EXPECT_EQ(value->ClientCharacteristicConfiguration.IsSubscribeToIndication != 0, c.indicate) << c.uuid;
        const bool on = value->ClientCharacteristicConfiguration.IsSubscribeToNotification ||
                        value->ClientCharacteristicConfiguration.IsSubscribeToIndication;
        // Off: the characteristic gets no more deliveries.
        if (!on) {
            st.subscribed_.erase(a->handle);
            return S_OK;
        }
        st.subscribed_.insert(a->handle);
        const Device &d = st.devices[device];
        // With auto grants, the host's subscription to the TX credits brings the first 32.
        if (c.uuid == d.tx_credits_uuid && d.auto_tx_credits)
            st.grant_tx(32);
        // The data subscription starts a flood when one is asked for and wakes the simulated
        // device once; its task goes into tasks_ directly, since mutex_ is held.
        if (c.uuid == d.notify_uuid) {
            if (st.flood)
                st.flooding_ = true;
            if (d.device != nullptr && !st.opened_) {
                st.opened_ = true;
                st.tasks_.emplace(std::make_pair(std::chrono::steady_clock::time_point{}, st.sequence_++),
                                  [&st, dev = d.device] { dev->on_open(st); });
            }
        }
        // Wakes run so a flood starts at once.
        st.changed_.notify_all();
        return S_OK;
    }

    // Registers a value-changed callback for one characteristic on an open file handle.
    static HRESULT WINAPI register_event(HANDLE service, BTH_LE_GATT_EVENT_TYPE type, PVOID parameter,
                                         PFNBLUETOOTH_GATT_EVENT_CALLBACK callback, PVOID context,
                                         BLUETOOTH_GATT_EVENT_HANDLE *event, ULONG)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        auto it = st.handles_.find(service);
        if (it == st.handles_.end() || type != CharacteristicValueChangedEvent)
            return E_INVALIDARG;
        if (HRESULT hr = failure(st, "register"); hr != S_OK)
            return hr;
        auto *registration = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION *>(parameter);
        // One characteristic per registration.
        if (registration->NumCharacteristics != 1)
            return E_INVALIDARG;
        const USHORT handle = registration->Characteristics[0].AttributeHandle;
        const auto *a = st.find_handle(it->second.device, handle);
        // Registered on the characteristic's own service, opened as a
        // device of its own.
        EXPECT_TRUE(a != nullptr && it->second.service == static_cast<int>(a->service))
            << "registration on a handle that is not the characteristic's service";
        // The registration lasts until unregister_event; TearDown expects none left.
        BLUETOOTH_GATT_EVENT_HANDLE h = reinterpret_cast<BLUETOOTH_GATT_EVENT_HANDLE>(st.next_handle_++);
        st.registrations_[h] = {handle, callback, context};
        *event = h;
        return S_OK;
    }

    // Moves the registration to withdrawn_; one already withdrawn answers E_INVALIDARG.
    static HRESULT WINAPI unregister_event(BLUETOOTH_GATT_EVENT_HANDLE event, ULONG)
    {
        StandIn &st = s();
        std::lock_guard<std::mutex> lock(st.mutex_);
        // Returns at once: a callback that is running may still go on. The
        // registration is kept for a late call (replay_withdrawn).
        auto it = st.registrations_.find(event);
        if (it == st.registrations_.end())
            return E_INVALIDARG;
        st.withdrawn_.push_back(it->second);
        st.registrations_.erase(it);
        return S_OK;
    }
};

// Positional: the entries must follow the field order of qv_gatt_win32_api_t.
const qv_gatt_win32_api_t StandIn::api = {
    Api::get_class_devs,
    Api::enum_device_info,
    Api::get_device_property,
    Api::enum_device_interfaces,
    Api::get_device_interface_detail,
    Api::destroy_device_info_list,
    Api::create_file,
    Api::close_handle,
    Api::get_services,
    Api::get_characteristics,
    Api::get_descriptors,
    Api::get_characteristic_value,
    Api::set_characteristic_value,
    Api::set_descriptor_value,
    Api::register_event,
    Api::unregister_event,
};

// ---------------------------------------------------------------------------
// Simulated devices.

// Answers every write with the same bytes.
class Echo : public qvsim::Device {
public:
    // Sends each write straight back, so it returns as notifications.
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override { link.send(data, size); }
};

// The write characteristic takes requests and, unless write_without_response is false, commands;
// the notify characteristic can also be read.
Service uart(bool write_without_response = true)
{
    Characteristic w{uart_write};
    w.write = true;
    w.write_without_response = write_without_response;
    Characteristic n{uart_notify};
    n.notify = true;
    n.read = true;
    return {uart_service, {w, n}};
}

// Four characteristics: data write, data notify, the host's grants (written) and the device's
// grants (notified).
Service credits()
{
    Characteristic w{credit_write};
    w.write = true;
    w.write_without_response = true;
    Characteristic n{credit_notify};
    n.notify = true;
    Characteristic rx{credit_rx};
    rx.write = true;
    Characteristic tx{credit_tx};
    tx.notify = true;
    return {credit_service, {w, n, rx, tx}};
}

// A readable characteristic with a four-byte value, in a service the stream ignores.
Service other()
{
    Characteristic c{other_value};
    c.read = true;
    c.value = {'A', 'c', 'm', 'e'};
    return {other_service, {c}};
}

// The ignored service comes first, so services[1] is the uart service and its characteristics[1]
// the notify one, as the tests index them.
Device uart_device(qvsim::Device *sim, std::wstring name = L"Petrel 3 1234")
{
    Device d;
    d.name = std::move(name);
    d.services = {other(), uart()};
    d.write_uuid = uart_write;
    d.notify_uuid = uart_notify;
    d.device = sim;
    return d;
}

// A single credit service with both credit paths set, so data writes need TX grants and data
// notifications RX grants.
Device credit_device(qvsim::Device *sim)
{
    Device d;
    d.name = L"Perdix 2 1234";
    d.services = {credits()};
    d.write_uuid = credit_write;
    d.notify_uuid = credit_notify;
    d.rx_credits_uuid = credit_rx;
    d.tx_credits_uuid = credit_tx;
    d.device = sim;
    return d;
}

// ---------------------------------------------------------------------------
// Fixture.

class BleWin32 : public qvtest::LoggedContextTest {
protected:
    // Debug level, so the listing's info lines are captured too.
    BleWin32() : LoggedContextTest(QV_LOGLEVEL_DEBUG) {}

    void SetUp() override
    {
        // The StandIn exists before its table is installed, so no call finds instance empty.
        LoggedContextTest::SetUp();
        standin = std::make_unique<StandIn>();
        qv_gatt_win32_set_api(&StandIn::api);
    }

    void TearDown() override
    {
        // Closes the device before its stream, checks that every set, handle and registration was
        // given back, and uninstalls the table before the StandIn goes.
        if (device != nullptr)
            qv_device_close(device);
        if (stream != nullptr)
            qv_iostream_close(stream);
        device = nullptr;
        stream = nullptr;
        if (standin) {
            // Everything the stream opened is closed again.
            EXPECT_EQ(standin->open_handles(), 0u);
            EXPECT_EQ(standin->open_lists(), 0u);
            EXPECT_EQ(standin->registrations(), 0u);
        }
        qv_gatt_win32_set_api(nullptr);
        standin.reset();
        LoggedContextTest::TearDown();
    }

    qv_status_t open(uint64_t which = address)
    {
        return qv_ble_open(&stream, context, which);
    }

    void close()
    {
        ASSERT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
        // Cleared so TearDown does not close it again.
        stream = nullptr;
    }

    // One read returns one packet; the buffer shrinks to its size.
    Bytes read_packet(size_t size = 256)
    {
        Bytes buffer(size);
        size_t actual = 0;
        EXPECT_EQ(qv_iostream_read(stream, buffer.data(), buffer.size(), &actual), QV_STATUS_SUCCESS);
        buffer.resize(actual);
        return buffer;
    }

    qv_status_t write(const Bytes &data)
    {
        size_t actual = 0;
        qv_status_t status = qv_iostream_write(stream, data.data(), data.size(), &actual);
        // actual is the whole size on success and 0 on failure.
        EXPECT_EQ(actual, status == QV_STATUS_SUCCESS ? data.size() : 0u);
        return status;
    }

    // The writes recorded for one UUID, in order.
    std::vector<Write> writes_to(const std::string &uuid)
    {
        std::vector<Write> found;
        for (const auto &w : standin->writes())
            if (w.uuid == uuid)
                found.push_back(w);
        return found;
    }

    // The last logged error line.
    std::string last_error() const
    {
        // Empty when nothing was logged at error level.
        for (auto it = logged.rbegin(); it != logged.rend(); ++it)
            if (it->level == QV_LOGLEVEL_ERROR)
                return it->message;
        return {};
    }

    std::unique_ptr<StandIn> standin;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
};

// ---------------------------------------------------------------------------
// Device list.

TEST_F(BleWin32, DeviceListWithNamesAddressesAndABrokenProperty)
{
    // Four devices: one named, one without a name, one whose address has a non-string type and one
    // with a non-ASCII name.
    Device named = uart_device(nullptr, L"Petrel 3 1234");
    Device nameless = uart_device(nullptr);
    nameless.has_name = false;
    nameless.address = L"C0FFEE000002";
    Device broken = uart_device(nullptr, L"Perdix 9999");
    broken.address = L"C0FFEE000003";
    broken.address_type = 0x11; // a number, not a string
    Device unicode = uart_device(nullptr, L"Teric \u00e9 77");
    unicode.address = L"C0FFEE000004";
    standin->add(named);
    standin->add(nameless);
    standin->add(broken);
    standin->add(unicode);

    qv_iterator_t *iterator = nullptr;
    // Without a descriptor every listable device is reported.
    ASSERT_EQ(qv_ble_iterator_new(&iterator, context, nullptr), QV_STATUS_SUCCESS);
    std::vector<std::pair<uint64_t, std::string>> found;
    qv_ble_device_t *item = nullptr;
    qv_status_t status;
    while ((status = qv_iterator_next(iterator, &item)) == QV_STATUS_SUCCESS) {
        const char *name = qv_ble_device_get_name(item);
        found.emplace_back(qv_ble_device_get_address(item), name == nullptr ? "(none)" : name);
        qv_ble_device_free(item);
    }
    EXPECT_EQ(status, QV_STATUS_DONE);
    EXPECT_EQ(qv_iterator_free(iterator), QV_STATUS_SUCCESS);

    // The device with an address property of the wrong type is left out;
    // the others are listed, names in the local code page.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], std::make_pair(address, std::string("Petrel 3 1234")));
    EXPECT_EQ(found[1], std::make_pair(uint64_t{0xC0FFEE000002}, std::string("(none)")));
    // Only the first six characters are compared; how the accented letter converts is left open.
    EXPECT_EQ(found[2].first, 0xC0FFEE000004u);
    EXPECT_EQ(found[2].second.substr(0, 6), "Teric ");
    // 0x11 is logged in decimal as 17.
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected property type (17)"));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO, "Discover: address=C0FFEE000001, name=Petrel 3 1234"));
}

TEST_F(BleWin32, DeviceListThroughTheModelFilter)
{
    // Only the name the descriptor's rule accepts passes: one device back, then DONE.
    standin->add(uart_device(nullptr, L"Petrel"));
    Device stranger = uart_device(nullptr, L"Kitchen scale");
    stranger.address = L"C0FFEE000002";
    standin->add(stranger);

    // The Shearwater rule knows the name (the Perdix row is reached over BLE).
    const qv_descriptor_t *perdix = qvtest::find_descriptor("Shearwater", "Perdix");
    ASSERT_NE(perdix, nullptr);
    qv_iterator_t *iterator = nullptr;
    ASSERT_EQ(qv_ble_iterator_new(&iterator, context, perdix), QV_STATUS_SUCCESS);
    qv_ble_device_t *item = nullptr;
    ASSERT_EQ(qv_iterator_next(iterator, &item), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_ble_device_get_address(item), address);
    qv_ble_device_free(item);
    EXPECT_EQ(qv_iterator_next(iterator, &item), QV_STATUS_DONE);
    qv_iterator_free(iterator);
}

// ---------------------------------------------------------------------------
// Packets.

TEST_F(BleWin32, PacketsBothWaysAndTheDeviceName)
{
    Echo echo;
    standin->add(uart_device(&echo));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // The open subscribed to the notify characteristic.
    EXPECT_TRUE(standin->subscribed(uart_notify));

    ASSERT_EQ(write({1, 2, 3}), QV_STATUS_SUCCESS);
    EXPECT_EQ(read_packet(), (Bytes{1, 2, 3}));
    ASSERT_EQ(write({4}), QV_STATUS_SUCCESS);
    EXPECT_EQ(read_packet(), (Bytes{4}));
    auto w = writes_to(uart_write);
    ASSERT_EQ(w.size(), 2u);
    // The write characteristic allows commands, so the stream writes without response.
    EXPECT_TRUE(w[0].without_response);

    // The name request is a bounded copy.
    char name[8];
    std::memset(name, 'x', sizeof name);
    // Six bytes asked: the name is cut to six with no terminator, and name[6] keeps its 'x'.
    ASSERT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_NAME, name, 6), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::string(name, 6), "Petrel");
    EXPECT_EQ(name[6], 'x');
    close();
    // After the close the notifications are no longer both on and registered.
    EXPECT_FALSE(standin->subscribed(uart_notify) && standin->registrations() != 0);
}

TEST_F(BleWin32, WriteRequestWhenCommandsAreNotAllowed)
{
    Echo echo;
    Device d = uart_device(&echo);
    // Only the uart service, its write characteristic refusing commands, so the stream must use a
    // request.
    d.services = {uart(false)};
    standin->add(d);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(write({9}), QV_STATUS_SUCCESS);
    auto w = writes_to(uart_write);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_FALSE(w[0].without_response);
    EXPECT_EQ(read_packet(), (Bytes{9}));
}

TEST_F(BleWin32, OversizedPacketIsDroppedAndTheNextOneRead)
{
    standin->add(uart_device(nullptr));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // 30 bytes cannot fit the 20-byte read below, which fails with IO and loses that packet; the
    // next read gets the 5-byte one.
    standin->notify(uart_notify, Bytes(30, 0x11));
    standin->notify(uart_notify, Bytes(5, 0x22));
    Bytes buffer(20);
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(stream, buffer.data(), buffer.size(), &actual), QV_STATUS_IO);
    EXPECT_EQ(read_packet(20), Bytes(5, 0x22));
}

TEST_F(BleWin32, ReadWithTimeoutZeroAndNothingQueued)
{
    standin->add(uart_device(nullptr));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // Timeout 0: with nothing queued the read fails at once with TIMEOUT and reads nothing.
    ASSERT_EQ(qv_iostream_set_timeout(stream, 0), QV_STATUS_SUCCESS);
    Bytes buffer(20);
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(stream, buffer.data(), buffer.size(), &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
}

TEST_F(BleWin32, NotifyCharacteristicWithoutNotificationsIsReadDirectly)
{
    Device d = uart_device(nullptr);
    // The notify characteristic no longer notifies, so the stream registers nothing and reads its
    // value instead.
    d.services[1].characteristics[1].notify = false;
    d.services[1].characteristics[1].value = {7, 7, 7};
    standin->add(d);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_EQ(standin->registrations(), 0u);
    EXPECT_EQ(read_packet(), (Bytes{7, 7, 7}));
    // Larger than the buffer: truncated, and an error.
    Bytes buffer(2);
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(stream, buffer.data(), buffer.size(), &actual), QV_STATUS_IO);
    EXPECT_EQ(last_error(), "Value too large.");
}

// ---------------------------------------------------------------------------
// Service selection.

struct SelectionCase {
    const char *label;
    // In the order get_services lists them.
    std::vector<Service> services;
    const char *selected_write; // nullptr: the open fails
};

TEST_F(BleWin32, FirstKnownServiceInTheSystemsOrderWins)
{
    // A uart-shaped service under another UUID; its write characteristic keeps uart_write.
    Service fcef = uart();
    fcef.uuid = fcef_service;
    // A known service without its notify characteristic.
    Service incomplete = uart();
    incomplete.characteristics.pop_back(); // no notify characteristic
    // One characteristic that both takes writes and notifies.
    Service shearwater;
    shearwater.uuid = shearwater_service;
    Characteristic data{shearwater_data};
    data.write = true;
    data.notify = true;
    shearwater.characteristics = {data};

    // The first complete service the stream knows, in list order, is chosen: the credit service
    // wins over a later uart service, and unknown or incomplete ones are skipped.
    const SelectionCase cases[] = {
        {"fcef first", {other(), fcef, shearwater}, uart_write},
        {"shearwater first", {shearwater, fcef}, shearwater_data},
        {"incomplete known service skipped", {incomplete, shearwater}, shearwater_data},
        {"credits", {other(), credits(), uart()}, credit_write},
        {"no known service", {other()}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh StandIn per case; the new one takes instance before the old one is destroyed.
        standin = std::make_unique<StandIn>();
        Device d;
        d.name = L"Device";
        d.services = c.services;
        // Grants for the host's writes once it subscribes to them.
        d.rx_credits_uuid = credit_rx;
        d.tx_credits_uuid = credit_tx;
        standin->add(d);
        logged.clear();
        qv_status_t status = open();
        if (c.selected_write == nullptr) {
            EXPECT_EQ(status, QV_STATUS_IO);
            EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "No uart service found."));
            EXPECT_EQ(last_error(), "Failed to open the BLE device C0:FF:EE:00:00:01.");
            EXPECT_EQ(standin->open_handles(), 0u);
            continue;
        }
        ASSERT_EQ(status, QV_STATUS_SUCCESS);
        // write_uuid is empty, so the chosen characteristic only records the value; the case
        // passes when the expected characteristic received it.
        ASSERT_EQ(write({0x42}), QV_STATUS_SUCCESS);
        auto w = writes_to(c.selected_write);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back().value, Bytes{0x42});
        close();
        EXPECT_EQ(standin->open_handles(), 0u);
        EXPECT_EQ(standin->registrations(), 0u);
    }
}

// ---------------------------------------------------------------------------
// Credits.

TEST_F(BleWin32, CreditsAreGrantedAtTheRightNotificationAndAwaitedByTheWriter)
{
    Device d = credit_device(nullptr);
    // No automatic TX grants: the writer below has none until the test grants one.
    d.auto_tx_credits = false;
    standin->add(d);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // The initial grant.
    auto grants = writes_to(credit_rx);
    ASSERT_EQ(grants.size(), 1u);
    // 0x20: 32 notifications allowed.
    EXPECT_EQ(grants[0].value, Bytes{0x20});

    // 15 notifications (32 -> 17): no grant; the 16th (17 -> 16): 16 more.
    for (int i = 0; i < 15; ++i)
        standin->notify(credit_notify, Bytes{static_cast<uint8_t>(i)});
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(read_packet(), Bytes{static_cast<uint8_t>(i)});
    // Drains the StandIn's queue before the grant writes are counted.
    standin->settle();
    EXPECT_EQ(writes_to(credit_rx).size(), 1u);
    standin->notify(credit_notify, Bytes{15});
    EXPECT_EQ(read_packet(), Bytes{15});
    standin->settle();
    grants = writes_to(credit_rx);
    ASSERT_EQ(grants.size(), 2u);
    // 0x10: 16 more.
    EXPECT_EQ(grants[1].value, Bytes{0x10});

    // No transmit credits yet: the writer waits (warning every 10 ms) until
    // the device grants one.
    std::thread granter([this] {
        // 60 ms of waiting, with a warning every 10 ms, gives at least two warnings.
        std::this_thread::sleep_for(60ms);
        standin->notify(credit_tx, Bytes{1});
    });
    EXPECT_EQ(write({0xAB}), QV_STATUS_SUCCESS);
    granter.join();
    EXPECT_GE(logged_count("Waiting for uart RX credits."), 2u);
    EXPECT_EQ(writes_to(credit_write).size(), 1u);
    // The write waited for its credit instead of being dropped.
    EXPECT_EQ(standin->credit_overruns(), 0);
}

// ---------------------------------------------------------------------------
// Characteristic requests.

TEST_F(BleWin32, CharacteristicRequestsByUuid)
{
    Device d = uart_device(nullptr);
    d.services = {uart()};
    // A fourth characteristic that reads and writes, holding four bytes.
    Characteristic extra{"6e400004-b5a3-f393-e0a9-e50e24dc10b8"};
    extra.read = true;
    extra.write = true;
    extra.value = {1, 2, 3, 4};
    d.services[0].characteristics.push_back(extra);
    standin->add(d);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);

    // A request is the 16 UUID bytes followed by room for the value, which the read fills.
    unsigned char request[16 + 4];
    ASSERT_TRUE(qv_ble_str2uuid(extra.uuid.c_str(), request));
    ASSERT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_CHAR_READ, request, sizeof request), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(request + 16, request + 20), (Bytes{1, 2, 3, 4}));

    // A write request: the UUID, then the value.
    unsigned char update[16 + 2];
    std::memcpy(update, request, 16);
    update[16] = 0xBE;
    update[17] = 0xEF;
    ASSERT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_CHAR_WRITE, update, sizeof update), QV_STATUS_SUCCESS);
    auto w = writes_to(extra.uuid);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].value, (Bytes{0xBE, 0xEF}));

    // A read of another length fails.
    EXPECT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_CHAR_READ, request, 16 + 3), QV_STATUS_IO);
    EXPECT_EQ(last_error(), "Unexpected length.");

    // A characteristic the service does not have.
    unsigned char unknown[16 + 1] = {};
    // This device has only the uart service, so other_value is not found.
    ASSERT_TRUE(qv_ble_str2uuid(other_value, unknown));
    EXPECT_EQ(qv_iostream_ioctl(stream, QV_BLE_IOCTL_CHAR_READ, unknown, sizeof unknown), QV_STATUS_IO);
    EXPECT_EQ(last_error(), std::string("Failed to find BLE characteristic '") + other_value + "'.");
}

// ---------------------------------------------------------------------------
// Failures.

struct OpenFailure {
    const char *label;
    // Changes the StandIn or the device before the device is added.
    std::function<void(StandIn &, Device &)> arrange;
    qv_status_t status;
    std::vector<std::string> messages; // error lines expected, in this order, before the last one
};

TEST_F(BleWin32, OpenFailures)
{
    // E_ACCESSDENIED is the refusal injected into each function.
    const HRESULT refused = E_ACCESSDENIED;
    const OpenFailure cases[] = {
        {"no device at the address",
         [](StandIn &, Device &d) { d.address = L"C0FFEE000009"; },
         QV_STATUS_NODEVICE,
         {"No bluetooth low energy device found."}},
        {"device cannot be opened",
         [](StandIn &s, Device &) { s.create_file_fails = true; },
         QV_STATUS_IO,
         {}},
        {"no services",
         [](StandIn &, Device &d) { d.services.clear(); },
         QV_STATUS_IO,
         {"No uart service found."}},
        {"services cannot be listed",
         [=](StandIn &s, Device &) { s.failures["services"] = refused; },
         QV_STATUS_IO,
         {"Failed to get the BLE services."}},
        {"characteristics cannot be listed",
         [=](StandIn &s, Device &) { s.failures["characteristics"] = refused; },
         QV_STATUS_IO,
         {"Failed to get the BLE characteristics."}},
        {"descriptors cannot be listed",
         [=](StandIn &s, Device &) { s.failures["descriptors"] = refused; },
         QV_STATUS_IO,
         {"Failed to get the BLE descriptors."}},
        {"no client configuration descriptor",
         [](StandIn &, Device &d) { d.services[1].characteristics[1].cccd = false; },
         QV_STATUS_IO,
         {"Client configuration descriptor not found.", "Failed to enable notifications for the Tx characteristic."}},
        {"subscription refused",
         [=](StandIn &s, Device &) { s.failures["subscribe"] = refused; },
         QV_STATUS_IO,
         {"Failed to enable notifications for the Tx characteristic."}},
        {"registration refused",
         [=](StandIn &s, Device &) { s.failures["register"] = refused; },
         QV_STATUS_IO,
         {"Failed to enable notifications for the Tx characteristic."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        standin = std::make_unique<StandIn>();
        Device d = uart_device(nullptr);
        // Arranged before add(), which copies the device.
        c.arrange(*standin, d);
        standin->add(d);
        logged.clear();
        EXPECT_EQ(open(), c.status);
        // A failed open leaves stream null.
        EXPECT_EQ(stream, nullptr);
        std::vector<std::string> errors;
        for (const auto &l : logged)
            if (l.level == QV_LOGLEVEL_ERROR)
                errors.push_back(l.message);
        ASSERT_FALSE(errors.empty());
        // The last error line names the address in colon form.
        EXPECT_EQ(errors.back(), "Failed to open the BLE device C0:FF:EE:00:00:01.");
        size_t at = 0;
        // Each expected message is searched from where the previous one was found, so they must
        // appear in order.
        for (const auto &m : c.messages) {
            auto it = std::find(errors.begin() + static_cast<std::ptrdiff_t>(at), errors.end(), m);
            EXPECT_NE(it, errors.end()) << m;
            if (it != errors.end())
                at = static_cast<size_t>(it - errors.begin());
        }
        // Whatever the failed open had made is given back.
        EXPECT_EQ(standin->open_handles(), 0u);
        EXPECT_EQ(standin->open_lists(), 0u);
        EXPECT_EQ(standin->registrations(), 0u);
    }
}

TEST_F(BleWin32, CreditOpenFailuresUndoTheSubscriptions)
{
    struct Case {
        const char *label;
        const char *failing; // the characteristic whose subscription or value write fails
        // true: the subscription fails; false: the value write fails.
        bool subscription;
        const char *message;
    };
    const Case cases[] = {
        {"tx credits subscription", credit_tx, true,
         "Failed to enable notifications for the Tx credits characteristic."},
        {"data subscription", credit_notify, true, "Failed to enable notifications for the Tx characteristic."},
        {"initial grant", credit_rx, false, "Failed to write the initial credits."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        standin = std::make_unique<StandIn>();
        Device d = credit_device(nullptr);
        // The failure is tied to one characteristic's UUID, so the steps before it succeed and
        // must be undone.
        if (c.subscription)
            standin->subscribe_failures[c.failing] = E_FAIL;
        else
            standin->write_failures[c.failing] = E_FAIL;
        standin->add(d);
        logged.clear();
        EXPECT_EQ(open(), QV_STATUS_IO);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
        // No registration or handle outlives the failed open.
        EXPECT_EQ(standin->registrations(), 0u);
        EXPECT_EQ(standin->open_handles(), 0u);
    }
}

TEST_F(BleWin32, WithoutTheGattFunctionsBleIsUnsupported)
{
    standin->add(uart_device(nullptr));
    qv_gatt_win32_api_t partial = StandIn::api;
    // A table missing any one GATT function counts as no BLE at all.
    partial.register_event = nullptr;
    qv_gatt_win32_set_api(&partial);

    qv_iterator_t *iterator = nullptr;
    EXPECT_EQ(qv_ble_iterator_new(&iterator, context, nullptr), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(iterator, nullptr);
    EXPECT_EQ(open(), QV_STATUS_UNSUPPORTED);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Bluetooth Low Energy is not available on this system."));
    EXPECT_EQ(last_error(), "Failed to open the BLE device C0:FF:EE:00:00:01.");
}

// The system's own table: without the GATT functions BLE is unsupported;
// with them, an address no device has is not found.
TEST_F(BleWin32, TheSystemsOwnFunctions)
{
    const char *names[] = {"BluetoothGATTGetServices",          "BluetoothGATTGetCharacteristics",
                           "BluetoothGATTGetDescriptors",       "BluetoothGATTGetCharacteristicValue",
                           "BluetoothGATTSetCharacteristicValue", "BluetoothGATTSetDescriptorValue",
                           "BluetoothGATTRegisterEvent",        "BluetoothGATTUnregisterEvent"};
    // Whether the system has the DLL and all eight GATT functions decides what the library's own
    // table must do.
    HMODULE module = LoadLibraryA("BluetoothApis.dll");
    bool present = module != nullptr;
    for (const char *name : names)
        present = present && GetProcAddress(module, name) != nullptr;
    if (module != nullptr)
        FreeLibrary(module);

    // nullptr installs the library's own table, with the system's functions; the StandIn's table
    // comes back before the checks.
    qv_gatt_win32_set_api(nullptr);
    qv_iterator_t *iterator = nullptr;
    const qv_status_t listed = qv_ble_iterator_new(&iterator, context, nullptr);
    if (iterator != nullptr)
        qv_iterator_free(iterator);
    // An address no device has.
    const qv_status_t opened = open(0x0000000000FEull);
    qv_gatt_win32_set_api(&StandIn::api);
    if (!present) {
        EXPECT_EQ(listed, QV_STATUS_UNSUPPORTED);
        EXPECT_EQ(opened, QV_STATUS_UNSUPPORTED);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Bluetooth Low Energy is not available on this system."));
    } else {
        EXPECT_EQ(listed, QV_STATUS_SUCCESS);
        EXPECT_EQ(opened, QV_STATUS_NODEVICE);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "No bluetooth low energy device found."));
    }
    EXPECT_EQ(last_error(), "Failed to open the BLE device 00:00:00:00:00:FE.");
}

// ---------------------------------------------------------------------------
// A device that goes away, and closes racing the notifications.

TEST_F(BleWin32, ADeviceThatIsGoneEndsTheLink)
{
    Echo echo;
    standin->add(uart_device(&echo));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(write({1}), QV_STATUS_SUCCESS);
    EXPECT_EQ(read_packet(), Bytes{1});

    // From here every GATT function answers ERROR_DEVICE_NOT_CONNECTED.
    standin->device_gone = true;
    EXPECT_EQ(write({2}), QV_STATUS_IO);
    // The disconnection is logged once.
    EXPECT_EQ(logged_count("The device disconnected."), 1u);
    // A reader waiting without limit ends at once.
    Bytes buffer(20);
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(stream, buffer.data(), buffer.size(), &actual), QV_STATUS_IO);
    // Later writes fail too but log nothing more.
    EXPECT_EQ(write({3}), QV_STATUS_IO);
    EXPECT_EQ(logged_count("The device disconnected."), 1u);
    close();
}

TEST_F(BleWin32, CloseWhileNotificationsArrive)
{
    // 300 rounds, so the close falls at many points of a flood; the credit device limits the flood
    // to the RX grants.
    for (int round = 0; round < 300; ++round) {
        standin = std::make_unique<StandIn>();
        standin->flood = true;
        standin->add(credit_device(nullptr));
        ASSERT_EQ(open(), QV_STATUS_SUCCESS) << round;
        // Even rounds read one flood packet first; odd ones close at once.
        if (round % 2 == 0) {
            EXPECT_EQ(read_packet(), (Bytes{0x55, 0xAA}));
        }
        close();
        ASSERT_EQ(standin->registrations(), 0u);
        ASSERT_EQ(standin->open_handles(), 0u);
    }
}

// A callback the system makes after the stream closed (its registration
// already withdrawn) finds nothing and touches nothing: the memory the
// stream had is reused in between.
TEST_F(BleWin32, ACallbackAfterTheCloseIsIgnored)
{
    for (int round = 0; round < 20; ++round) {
        standin = std::make_unique<StandIn>();
        standin->add(credit_device(nullptr));
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        close();
        // Two registrations were withdrawn: the data notifications and the TX credits.
        ASSERT_EQ(standin->withdrawn(), 2u);

        // The freed memory is taken again and overwritten.
        std::vector<std::unique_ptr<unsigned char[]>> churn;
        // 4000 blocks of 16 to 1024 bytes, filled with 0xA5, to take and overwrite the freed
        // memory.
        for (size_t i = 0; i < 4000; ++i) {
            const size_t size = 16 + (i % 64) * 16;
            churn.emplace_back(new unsigned char[size]);
            std::memset(churn.back().get(), 0xA5, size);
        }
        // Each withdrawn callback runs once more, with a two-byte value.
        standin->replay_withdrawn();
        // The late calls reached nothing that writes: only the initial grant is on record.
        EXPECT_TRUE(standin->writes().size() == 1u) << "only the initial grant was written";
    }
}

// ---------------------------------------------------------------------------
// A whole download from a simulated Shearwater.

struct Download {
    std::vector<Bytes> dives;
};

// Keeps each dive's bytes and returns 1 so the iteration goes on.
int collect(const unsigned char *data, unsigned int size, const unsigned char *, unsigned int, void *userdata)
{
    static_cast<Download *>(userdata)->dives.emplace_back(data, data + size);
    return 1;
}

// Runs the download with and without the credit service.
class BleWin32Download : public BleWin32, public ::testing::WithParamInterface<bool> {};

TEST_P(BleWin32Download, PetrelDivesThroughTheStandIn)
{
    const bool with_credits = GetParam();
    namespace sw = qvsim::shearwater;
    const sw::Identity identity{0x12AB34CD, 0x92, 5};
    std::vector<Bytes> dives;
    // One record set per built-in dive, under the given identity.
    for (const sw::Dive &dive : sw::builtin_logbook())
        dives.push_back(sw::encode_records(dive, identity));
    ASSERT_GE(dives.size(), 2u);
    qvsim::Shearwater petrel(5);
    // The simulated dive computer serves these records from its BASE_NEW logbook.
    petrel.set_logbook(qvsim::Shearwater::BASE_NEW, dives);

    Device d;
    // With credits, the four-characteristic service; without, one characteristic that takes
    // writes, commands included, and notifies.
    if (with_credits) {
        d = credit_device(&petrel);
    } else {
        d.name = L"Perdix 1234";
        Service service{shearwater_service, {}};
        Characteristic data{shearwater_data};
        data.write = true;
        data.write_without_response = true;
        data.notify = true;
        service.characteristics = {data};
        d.services = {service};
        d.write_uuid = shearwater_data;
        d.notify_uuid = shearwater_data;
        d.device = &petrel;
    }
    standin->add(d);

    const qv_descriptor_t *perdix = qvtest::find_descriptor("Shearwater", "Perdix");
    ASSERT_NE(perdix, nullptr);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // The device opens over the stream just opened.
    ASSERT_EQ(qv_device_open(&device, context, perdix, stream), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), dives.size());
    // The dives come back newest first.
    for (size_t i = 0; i < dives.size(); ++i)
        EXPECT_EQ(download.dives[i], dives[dives.size() - 1 - i]) << i;
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    device = nullptr;
    close();
    if (with_credits) {
        // No data write went past the TX grants.
        EXPECT_EQ(standin->credit_overruns(), 0);
        // More than the first grants: both sides granted again.
        EXPECT_GE(writes_to(credit_rx).size(), 2u);
        // More than the 32 first TX grants were used, so the grants at every 16th write kept the
        // host going.
        EXPECT_GT(writes_to(credit_write).size(), 32u);
    }
}

// Names the two instances after their parameter.
INSTANTIATE_TEST_SUITE_P(Services, BleWin32Download, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? std::string("Credits") : std::string("SingleCharacteristic");
                         });

} // namespace
