// The Bluetooth Low Energy stream: service selection, notification queue,
// flow-control credits and the stream requests, over the GATT operations of
// the platform binding.
#include "io/ble.h"

#include "core/context-private.h"
#include "io/iostream-private.h"
#include "core/iterator-private.h"
#include "core/operation.h"
#include "core/platform.h"

#include <libquivelmarine/bluetooth.h>
#include <libquivelmarine/descriptor.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>

// A device found by the discovery.
struct qv_ble_device_t {
    // Returned by qv_ble_device_get_address, which also gives 0 for a null device.
    uint64_t address = 0;
    // Holds at most 247 characters and a terminator; an empty name is reported as null by
    // qv_ble_device_get_name.
    char name[248] = {}; // all zero without a name
};

// Keeps the record at exactly the 8-byte address plus the 248-byte name, with no padding.
static_assert(sizeof(qv_ble_device_t) == 256);

namespace {

// The known serial-line services, tried in this order. The write column is
// the device's receive side ("RX"), the notify column its transmit side
// ("TX"). Of the credit characteristics, the host writes its grants for the
// device's notifications to the RX credits one, and the device notifies its
// grants for the host's writes on the TX credits one.
struct known_service {
    const char *service;
    const char *write;
    const char *notify;
    // Both credit columns are null for services without flow control. qv_ble_select_service turns
    // credits on only when both are found.
    const char *rx_credits;
    const char *tx_credits;
};

// Services are matched against the rows in table order, and the matching row decides which
// characteristics are looked for. Some rows name one characteristic for both sides, which is then
// both written and notified.
const known_service known_services[] = {
    {"0000fefb-0000-1000-8000-00805f9b34fb", "00000001-0000-1000-8000-008025000000",
     "00000002-0000-1000-8000-008025000000", "00000003-0000-1000-8000-008025000000",
     "00000004-0000-1000-8000-008025000000"},
    {"2456e1b9-26e2-8f83-e744-f34f01e9d701", "2456e1b9-26e2-8f83-e744-f34f01e9d703",
     "2456e1b9-26e2-8f83-e744-f34f01e9d703", "2456e1b9-26e2-8f83-e744-f34f01e9d704",
     "2456e1b9-26e2-8f83-e744-f34f01e9d704"},
    {"6e400001-b5a3-f393-e0a9-e50e24dcca9e", "6e400002-b5a3-f393-e0a9-e50e24dcca9e",
     "6e400003-b5a3-f393-e0a9-e50e24dcca9e", nullptr, nullptr},
    {"49535343-fe7d-4ae5-8fa9-9fafd205e455", "49535343-8841-43f4-a8d4-ecbe34729bb3",
     "49535343-1e4d-4bd9-ba61-23c647249616", nullptr, nullptr},
    {"fe25c237-0ece-443c-b0aa-e02033e7029d", "27b7570b-359e-45a3-91bb-cf7e70049bd2",
     "27b7570b-359e-45a3-91bb-cf7e70049bd2", nullptr, nullptr},
    {"1aa44039-1667-4b29-87cc-dfecaaf31d97", "e8460acd-e525-477d-bc50-c743e08d23f4",
     "cd5683d6-eb69-4012-9e5b-9083e419cef2", nullptr, nullptr},
    {"544e326b-5b72-c6b0-1c46-41c1bc448118", "99a91ebd-b21f-1689-bb43-681f1f55e966",
     "1d1aae28-d2a8-91a1-1242-9d2973fbe571", nullptr, nullptr},
    {"98ae7120-e62e-11e3-badd-0002a5d5c51b", "c6339440-e62e-11e3-a5b3-0002a5d5c51b",
     "d0fd6b80-e62e-11e3-a2e9-0002a5d5c51b", nullptr, nullptr},
    {"61353090-8231-49cc-b57a-886370740041", "17816557-5652-417f-909f-3aee61e5fa85",
     "34802252-7185-4d5d-b431-630e7050e8f0", nullptr, nullptr},
    {"fdcdeaaa-295d-470e-bf15-04217b7aa0a0", "a188b7dd-debb-449a-852d-c243d46b4b1a",
     "aa0c68f0-ea9c-493d-8112-62879e72af68", nullptr, nullptr},
    {"cb3c4555-d670-4670-bc20-b61dbc851e9a", "6606ab42-89d5-4a00-a8ce-4eb5e1414ee0",
     "a60b8e5c-b267-44d7-9764-837caf96489e", nullptr, nullptr},
    {"ca7b0001-f785-4c38-b599-c7c5fbadb034", "ca7b0003-f785-4c38-b599-c7c5fbadb034",
     "ca7b0002-f785-4c38-b599-c7c5fbadb034", nullptr, nullptr},
    {"f000ffe0-ab12-45ec-84c8-46483f4626e9", "f000ffe1-ab12-45ec-84c8-46483f4626e9",
     "f000ffe1-ab12-45ec-84c8-46483f4626e9", nullptr, nullptr},
    {"0000fcef-0000-1000-8000-00805f9b34fb", "6e400002-b5a3-f393-e0a9-e50e24dcca9e",
     "6e400003-b5a3-f393-e0a9-e50e24dcca9e", nullptr, nullptr},
    {"00000001-8c3b-4f2c-a59e-8c08224f3253", "00000101-8c3b-4f2c-a59e-8c08224f3253",
     "00000201-8c3b-4f2c-a59e-8c08224f3253", nullptr, nullptr},
    {"84968ffe-d26d-478a-b953-5010bcf58bca", "43c620c2-1b09-4951-bc1e-9c75298cddeb",
     "43c620c2-1b09-4951-bc1e-9c75298cddeb", nullptr, nullptr},
};

// Adding or removing a row needs this count changed as well.
static_assert(std::size(known_services) == 16);

// UUID texts compare without regard to letter case.
bool uuid_equal(const char *a, const std::string &b)
{
    // A null column never matches, and a length difference rules out a match before any character
    // is compared.
    if (a == nullptr || std::strlen(a) != b.size())
        return false;
    // The cast to unsigned char keeps tolower's argument in its valid range for bytes above 0x7F.
    return std::equal(b.begin(), b.end(), a, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The first row whose service UUID equals uuid in any letter case, or nullptr for a service not in
// the table.
const known_service *find_known_service(const std::string &uuid)
{
    for (const auto &row : known_services)
        if (uuid_equal(row.service, uuid))
            return &row;
    return nullptr;
}

// Credits granted to the device at open, and in each later grant.
constexpr unsigned char initial_credits = 0x20;
// With these values a stream opens with 32 credits. The 16th notification brings the count to 16,
// which sends a grant of 16 and restores 32, so a grant follows every 16 notifications while the
// device keeps sending.
constexpr unsigned char credit_grant = 0x10;
// A grant is sent once the device has this many notifications or fewer left.
constexpr unsigned int credit_threshold = 16;

// What a wait for a received packet ended with.
enum class pop_result { packet, timeout, cancelled, link_down };

// The received packets, oldest first, until the link goes down.
struct receive_queue {
    std::mutex mutex;
    std::condition_variable arrived;
    // Each notification is kept as its own packet, so a read hands out one notification at a time.
    std::deque<std::vector<unsigned char>> packets;
    bool link_down = false; // no packet comes any more

    // The copy is made before the lock is taken, so no allocation happens while the mutex is held.
    // A failed allocation drops the packet and returns false, and the reader is woken only after
    // the lock is released.
    bool push(const unsigned char *data, size_t size)
    {
        try {
            std::vector<unsigned char> packet(data, data + size);
            {
                std::lock_guard<std::mutex> lock(mutex);
                packets.push_back(std::move(packet));
            }
        } catch (const std::bad_alloc &) {
            return false;
        }
        arrived.notify_one();
        return true;
    }

    // The oldest packet, waiting up to timeout milliseconds (without limit
    // when negative) for one, or QV_STATUS_CANCELLED when the running
    // operation's cancel check (asked after every slice of the wait) said
    // so. The packets that arrived before the link went down are still
    // handed out; once they are, the wait ends at once.
    pop_result pop(int timeout, std::vector<unsigned char> &packet)
    {
        // A wait of 0 is a plain check that never calls the cancel check. Otherwise the wait is
        // cut into slices only when the running operation can be cancelled.
        const bool cancellable = timeout != 0 && qv_operation_cancellable();
        // A negative timeout counts as 0 here; the deadline is used only by bounded waits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
        const auto slice = std::chrono::milliseconds(QV_OPERATION_SLICE_MS);
        // A wait ends when a packet is queued or the link is down.
        auto ready = [this] { return !packets.empty() || link_down; };

        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // Without cancellation the whole wait is one condition-variable wait, ended by a
            // packet, the link loss or the deadline.
            if (!cancellable) {
                if (timeout < 0)
                    arrived.wait(lock, ready);
                else if (!arrived.wait_until(lock, deadline, ready))
                    return pop_result::timeout;
                break;
            }
            auto until = std::chrono::steady_clock::now() + slice;
            // The last slice is cut at the deadline so a bounded wait ends on time.
            if (timeout >= 0 && deadline < until)
                until = deadline;
            if (arrived.wait_until(lock, until, ready))
                break;
            // The check runs without the lock: the notification thread
            // must not wait for it.
            lock.unlock();
            const bool cancelled = qv_operation_cancelled();
            lock.lock();
            // A packet that arrived while the lock was released wins over a cancel or a timeout.
            if (ready())
                break;
            if (cancelled)
                return pop_result::cancelled;
            if (timeout >= 0 && std::chrono::steady_clock::now() >= deadline)
                return pop_result::timeout;
        }
        // The queue is empty here only when the link is down and every earlier packet has been
        // handed out.
        if (packets.empty())
            return pop_result::link_down;
        packet = std::move(packets.front());
        packets.pop_front();
        return pop_result::packet;
    }

    // The link went down: wakes every waiting reader.
    void end()
    {
        {
            // The flag is set under the mutex so that a reader between its ready check and its
            // wait cannot miss it; all readers are woken afterwards.
            std::lock_guard<std::mutex> lock(mutex);
            link_down = true;
        }
        arrived.notify_all();
    }

    // Drops the packets not yet read; the link-down flag stays as it is.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        packets.clear();
    }
};

// Closes the connection through qv_gatt_close when the owning unique_ptr is reset or destroyed
// while it still holds one.
struct qv_gatt_deleter {
    void operator()(qv_gatt_t *gatt) const { qv_gatt_close(gatt); }
};

// The BLE stream. Reads come from the notification queue, or from reading the value when the
// characteristic cannot notify. Writes go to the selected write characteristic, throttled by
// credits when the service has them. Fields the notification thread touches are guarded by the
// queue's own mutex or by lock.
struct qv_ble_t final : qv_iostream_t {
    char name[248] = {};
    // Milliseconds for reads and credit waits: a negative value waits without limit, and 0 only
    // checks.
    int timeout = -1;
    // Copied from the selection at open. notifying chooses between queue reads and value reads,
    // and credits turns on flow control in both directions.
    bool notifying = false;
    bool credits = false;
    unsigned char rx_credits = 0; // notifications the device may still send
    unsigned char tx_credits = 0; // writes the host may still send
    receive_queue queue;
    std::mutex lock; // guards rx_credits, tx_credits and link_down
    std::condition_variable credited;
    // The writer's view of the link, kept apart from the queue's own flag so that a credit wait
    // can test it under lock.
    bool link_down = false; // the device, the service or the bus went away

    std::unique_ptr<qv_gatt_t, qv_gatt_deleter> gatt;
    // These flags record which subscriptions were made, so that a failed open or a close undoes
    // only those.
    bool notify_subscribed = false;
    bool tx_credit_subscribed = false;
    // Chosen at open and not changed afterwards; the notification thread reads it without a lock.
    qv_ble_selection_t selection;

    // Callbacks for the pin-code and access-code requests, each passed userdata; all are null
    // until qv_ble_set_handlers.
    qv_ble_handlers_t handlers = {};
    void *userdata = nullptr;
};

// Declared ahead so that the vtable below can name them.
qv_status_t qv_ble_set_timeout(qv_iostream_t *iostream, int timeout);
qv_status_t qv_ble_get_available(qv_iostream_t *iostream, size_t *value);
qv_status_t qv_ble_poll(qv_iostream_t *iostream, int timeout);
qv_status_t qv_ble_read(qv_iostream_t *iostream, void *data, size_t size, size_t *actual);
qv_status_t qv_ble_write(qv_iostream_t *iostream, const void *data, size_t size, size_t *actual);
qv_status_t qv_ble_ioctl(qv_iostream_t *iostream, unsigned int request, void *data, size_t size);
qv_status_t qv_ble_purge(qv_iostream_t *iostream, qv_direction_t direction);
qv_status_t qv_ble_sleep(qv_iostream_t *iostream, unsigned int milliseconds);
qv_status_t qv_ble_close(qv_iostream_t *iostream);

// Entries follow the order of qv_iostream_vtable_t's fields; null entries are operations this
// stream does not provide.
const qv_iostream_vtable_t qv_ble_vtable = {
    sizeof(qv_ble_t),
    qv_ble_set_timeout,
    nullptr, // set_break
    nullptr, // set_dtr
    nullptr, // set_rts
    nullptr, // get_lines
    qv_ble_get_available,
    nullptr, // configure
    qv_ble_poll,
    qv_ble_read,
    qv_ble_write,
    qv_ble_ioctl,
    nullptr, // flush
    qv_ble_purge,
    qv_ble_sleep,
    qv_ble_close,
};

// Subscribes to a characteristic's notifications or indications.
qv_status_t ble_characteristic_notify(qv_ble_t *ble, const qv_gatt_characteristic_t &characteristic)
{
    // A characteristic offering neither notifications nor indications is refused before any
    // traffic.
    if ((characteristic.properties & (QV_GATT_NOTIFY | QV_GATT_INDICATE)) == 0) {
        QV_ERROR(ble->context, "Characteristic does not support notifications.");
        return QV_STATUS_INVALIDARGS;
    }
    return qv_gatt_notify(ble->gatt.get(), characteristic, true);
}

// Reads a characteristic's value from the device.
qv_status_t ble_characteristic_read(qv_ble_t *ble, const qv_gatt_characteristic_t &characteristic,
                                    std::vector<unsigned char> &value)
{
    if ((characteristic.properties & QV_GATT_READ) == 0) {
        QV_ERROR(ble->context, "Characteristic does not support reading.");
        return QV_STATUS_INVALIDARGS;
    }
    return qv_gatt_read(ble->gatt.get(), characteristic, value);
}

// Writes one value: without response when the characteristic allows it.
qv_status_t ble_characteristic_write(qv_ble_t *ble, const qv_gatt_characteristic_t &characteristic,
                                     const void *data, size_t size)
{
    if ((characteristic.properties & (QV_GATT_WRITE | QV_GATT_WRITE_WITHOUT_RESPONSE)) == 0) {
        QV_ERROR(ble->context, "Characteristic does not support writing.");
        return QV_STATUS_INVALIDARGS;
    }
    // Write without response is chosen whenever the characteristic offers it, even when it also
    // accepts acknowledged writes.
    bool without_response = (characteristic.properties & QV_GATT_WRITE_WITHOUT_RESPONSE) != 0;
    return qv_gatt_write(ble->gatt.get(), characteristic, data, size, without_response);
}

// A notification of a subscribed characteristic (binding thread).
void qv_ble_notification(qv_ble_t *ble, const std::string &id, const unsigned char *data, size_t size)
{
    // Empty notifications are dropped, which also guarantees that data[0] exists for the credit
    // branch below.
    if (size == 0)
        return;

    const qv_ble_selection_t &selection = ble->selection;
    // Characteristics are told apart by id. A data notification is queued for reading, and with
    // credits it also uses up one of the device's credits.
    if (id == selection.notify.id) {
        // A packet that cannot be stored is lost, and no credit is counted for it.
        if (!ble->queue.push(data, size)) {
            QV_ERROR(ble->context, "Out of memory.");
            return;
        }
        if (!ble->credits)
            return;

        bool grant = false;
        unsigned int left = 0;
        {
            std::lock_guard<std::mutex> lock(ble->lock);
            // The count stops at 0 even when the device sends more than it was granted.
            if (ble->rx_credits != 0)
                ble->rx_credits--;
            left = ble->rx_credits;
            // The decision is made under the lock, but the grant is written after the lock is
            // released, since a write may block.
            grant = left <= credit_threshold;
        }
        if (!grant)
            return;

        QV_DEBUG(ble->context, "Granting %u uart TX credits (%u left).", static_cast<unsigned int>(credit_grant),
                 left);
        // The grant is counted only after a successful write. A failed write leaves the count low,
        // so the next notification tries again.
        if (ble_characteristic_write(ble, selection.rx_credit, &credit_grant, 1) == QV_STATUS_SUCCESS) {
            std::lock_guard<std::mutex> lock(ble->lock);
            ble->rx_credits = static_cast<unsigned char>(ble->rx_credits + credit_grant);
        }
    } else if (ble->credits && id == selection.tx_credit.id) {
        {
            std::lock_guard<std::mutex> lock(ble->lock);
            // Saturates rather than wrapping the 8-bit counter round to
            // fewer credits than the device granted.
            unsigned int total = ble->tx_credits + static_cast<unsigned int>(data[0]);
            ble->tx_credits = static_cast<unsigned char>(total > 0xFF ? 0xFF : total);
        }
        // Wakes a writer waiting in qv_ble_write for a credit.
        ble->credited.notify_all();
    }
}

// The link went down on its own (binding thread, after the notifications
// that arrived before): the waiting reader and writer give up at once.
void qv_ble_link_lost(qv_ble_t *ble)
{
    // The queue is ended first so a reader stops. The writer's flag is then set under lock, and
    // any credit wait is woken.
    ble->queue.end();
    {
        std::lock_guard<std::mutex> lock(ble->lock);
        ble->link_down = true;
    }
    ble->credited.notify_all();
}

// Valid only for streams built with qv_ble_vtable. The public entry points check this with
// qv_iostream_isinstance before casting.
qv_ble_t *ble_cast(qv_iostream_t *iostream)
{
    return static_cast<qv_ble_t *>(iostream);
}

// Takes effect on the next read or credit wait.
qv_status_t qv_ble_set_timeout(qv_iostream_t *iostream, int timeout)
{
    ble_cast(iostream)->timeout = timeout;
    return QV_STATUS_SUCCESS;
}

// Reports 0 bytes available whatever the queue holds.
qv_status_t qv_ble_get_available(qv_iostream_t *, size_t *value)
{
    *value = 0;
    return QV_STATUS_SUCCESS;
}

// Returns success at once, without waiting for a packet.
qv_status_t qv_ble_poll(qv_iostream_t *, int)
{
    return QV_STATUS_SUCCESS;
}

// Hands out one packet: a value read from the notify characteristic when the stream is not
// notifying, otherwise the oldest queued notification, waiting up to the stream's timeout. A
// packet is never split, so size must cover its whole length.
qv_status_t qv_ble_read(qv_iostream_t *iostream, void *data, size_t size, size_t *actual)
{
    qv_ble_t *ble = ble_cast(iostream);
    std::vector<unsigned char> packet;

    if (!ble->notifying) {
        // No notifications: the value is fetched from the device.
        qv_status_t status = QV_STATUS_SUCCESS;
        try {
            status = ble_characteristic_read(ble, ble->selection.notify, packet);
        } catch (const std::bad_alloc &) {
            QV_ERROR(ble->context, "Out of memory.");
            return QV_STATUS_NOMEMORY;
        }
        if (status != QV_STATUS_SUCCESS)
            return status;
        // A value longer than the buffer fills the buffer, sets *actual to size and still fails
        // with QV_STATUS_IO.
        if (packet.size() > size) {
            if (size != 0)
                std::memcpy(data, packet.data(), size);
            *actual = size;
            QV_ERROR(ble->context, "Value too large.");
            return QV_STATUS_IO;
        }
        if (!packet.empty())
            std::memcpy(data, packet.data(), packet.size());
        *actual = packet.size();
        return QV_STATUS_SUCCESS;
    }

    switch (ble->queue.pop(ble->timeout, packet)) {
    case pop_result::timeout:
        return QV_STATUS_TIMEOUT;
    case pop_result::cancelled:
        return QV_STATUS_CANCELLED;
    case pop_result::link_down:
        // The queue ended because the link went down; the status comes from qv_gatt_check_link.
        return qv_gatt_check_link(ble->gatt.get());
    case pop_result::packet:
        break;
    }

    // An oversized queued packet is already off the queue; none of it is copied, and the call
    // fails with QV_STATUS_IO.
    if (packet.size() > size) {
        QV_ERROR(ble->context, "Packet too large for the buffer (%zu bytes, room for %zu).", packet.size(), size);
        return QV_STATUS_IO;
    }

    std::memcpy(data, packet.data(), packet.size());
    *actual = packet.size();
    return QV_STATUS_SUCCESS;
}

// With credits, the write first waits until the device has granted at least one, then uses one up
// after a successful write. *actual is size on success and 0 on failure.
qv_status_t qv_ble_write(qv_iostream_t *iostream, const void *data, size_t size, size_t *actual)
{
    qv_ble_t *ble = ble_cast(iostream);

    if (ble->credits) {
        // With a timeout set, a device that grants no credit within it ends
        // the write, which would otherwise wait for ever; a negative timeout
        // waits as long as it takes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ble->timeout, 0));
        std::unique_lock<std::mutex> lock(ble->lock);
        while (ble->tx_credits == 0) {
            if (ble->link_down) {
                // No credit comes from a device that is gone.
                lock.unlock();
                *actual = 0;
                return qv_gatt_check_link(ble->gatt.get());
            }
            if (ble->timeout >= 0 && std::chrono::steady_clock::now() >= deadline) {
                QV_ERROR(ble->context, "No uart RX credits granted within %d ms.", ble->timeout);
                *actual = 0;
                return QV_STATUS_TIMEOUT;
            }
            // The warning is logged on every round of the wait.
            QV_WARNING(ble->context, "Waiting for uart RX credits.");
            // Waits in 10 ms steps, woken early by a grant or a link loss. The deadline, the link
            // flag and the cancel check are therefore rechecked at least every 10 ms.
            ble->credited.wait_for(lock, std::chrono::milliseconds(10));
            if (ble->tx_credits == 0 && qv_operation_cancellable()) {
                lock.unlock();
                // The cancel check runs without the lock so the notification thread can add
                // credits meanwhile. A credit that arrived during the check lets the write go
                // ahead.
                const bool cancelled = qv_operation_cancelled();
                lock.lock();
                if (cancelled && ble->tx_credits == 0) {
                    *actual = 0;
                    return QV_STATUS_CANCELLED;
                }
            }
        }
    }

    qv_status_t status = ble_characteristic_write(ble, ble->selection.write, data, size);
    if (status != QV_STATUS_SUCCESS) {
        *actual = 0;
        return status;
    }

    *actual = size;
    if (ble->credits) {
        std::lock_guard<std::mutex> lock(ble->lock);
        // The count stops at 0 rather than wrapping.
        if (ble->tx_credits != 0)
            ble->tx_credits--;
    }
    return QV_STATUS_SUCCESS;
}

// The characteristic of the selected service with the UUID (16 bytes), listed
// anew; logs on behalf of function when there is none.
qv_status_t find_characteristic(qv_ble_t *ble, const unsigned char *uuid, qv_gatt_characteristic_t *found,
                                const char *function)
{
    // The list is fetched anew on each call rather than taken from the selection, so any
    // characteristic of the selected service can be reached.
    std::vector<qv_gatt_characteristic_t> characteristics;
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        status = qv_gatt_characteristics(ble->gatt.get(), ble->selection.service, characteristics);
    } catch (const std::bad_alloc &) {
        status = QV_STATUS_NOMEMORY;
    }
    if (status != QV_STATUS_SUCCESS) {
        // Errors are logged under the caller's function name, so the log names the public entry
        // point.
        qv_context_log(ble->context, QV_LOGLEVEL_ERROR, __FILE__, __LINE__, function,
                       "Failed to get the BLE characteristics.");
        return status;
    }

    for (const auto &characteristic : characteristics) {
        unsigned char bytes[QV_BLE_UUID_SIZE];
        // Each listed UUID is parsed to bytes and compared with the 16 requested bytes, so letter
        // case and hyphens do not matter. A UUID text that does not parse never matches.
        if (qv_ble_str2uuid(characteristic.uuid.c_str(), bytes) && std::memcmp(bytes, uuid, sizeof bytes) == 0) {
            *found = characteristic;
            return QV_STATUS_SUCCESS;
        }
    }

    char text[qv_ble_uuid_text_size];
    qv_ble_uuid2str(uuid, text, sizeof text);
    qv_context_log(ble->context, QV_LOGLEVEL_ERROR, __FILE__, __LINE__, function,
                   "Failed to find BLE characteristic '%s'.", text);
    return QV_STATUS_IO;
}

// data holds the 16 UUID bytes followed by the value, so size is 16 plus the value's length. A
// read must find a value of exactly that length.
qv_status_t ble_request_characteristic(qv_ble_t *ble, unsigned int request, void *data, size_t size)
{
    if (data == nullptr || size < QV_BLE_UUID_SIZE) {
        QV_ERROR(ble->context, "Invalid size for a characteristic request (%zu).", size);
        return QV_STATUS_INVALIDARGS;
    }
    unsigned char *bytes = static_cast<unsigned char *>(data);
    if (request == QV_BLE_IOCTL_CHAR_READ)
        return qv_ble_characteristic_read(ble, bytes, bytes + QV_BLE_UUID_SIZE, size - QV_BLE_UUID_SIZE);
    return qv_ble_characteristic_write(ble, bytes, bytes + QV_BLE_UUID_SIZE, size - QV_BLE_UUID_SIZE);
}

// A request without a handler gives QV_STATUS_UNSUPPORTED; otherwise the handler's status is
// returned.
qv_status_t ble_request_handler(qv_ble_t *ble, qv_ble_handler_t handler, void *data, size_t size)
{
    if (handler == nullptr)
        return QV_STATUS_UNSUPPORTED;
    return handler(ble, data, size, ble->userdata);
}

qv_status_t qv_ble_ioctl(qv_iostream_t *iostream, unsigned int request, void *data, size_t size)
{
    qv_ble_t *ble = ble_cast(iostream);

    switch (request) {
    case QV_BLE_IOCTL_NAME:
        // Copies the name with strncpy, up to size bytes. A missing or empty buffer still gives
        // success.
        if (size != 0 && data != nullptr)
            std::strncpy(static_cast<char *>(data), ble->name, size);
        return QV_STATUS_SUCCESS;
    case QV_BLE_IOCTL_PINCODE:
        return ble_request_handler(ble, ble->handlers.pincode, data, size);
    case QV_BLE_IOCTL_ACCESSCODE_GET:
        return ble_request_handler(ble, ble->handlers.accesscode_read, data, size);
    case QV_BLE_IOCTL_ACCESSCODE_SET:
        return ble_request_handler(ble, ble->handlers.accesscode_write, data, size);
    case QV_BLE_IOCTL_CHAR_READ:
    case QV_BLE_IOCTL_CHAR_WRITE:
        return ble_request_characteristic(ble, request, data, size);
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

// Clears the received packets whatever direction is asked; nothing is held on the write side.
qv_status_t qv_ble_purge(qv_iostream_t *iostream, qv_direction_t)
{
    ble_cast(iostream)->queue.clear();
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_ble_sleep(qv_iostream_t *iostream, unsigned int milliseconds)
{
    // A pause of a cancelled operation ends early.
    qv_status_t status = qv_operation_sleep(milliseconds);
    if (status == QV_STATUS_CANCELLED)
        return status;
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(iostream->context, "Failed to sleep.");
        return QV_STATUS_IO;
    }
    return QV_STATUS_SUCCESS;
}

// Undoes the subscriptions made so far.
qv_status_t ble_unsubscribe(qv_ble_t *ble)
{
    // Each flag is cleared before its unsubscribe, so a repeated call does not try again. Both
    // unsubscribes are attempted even when the first fails, and their results are combined through
    // qv_status_set_error.
    qv_status_t status = QV_STATUS_SUCCESS;
    if (ble->notify_subscribed) {
        ble->notify_subscribed = false;
        qv_status_set_error(&status, qv_gatt_notify(ble->gatt.get(), ble->selection.notify, false));
    }
    if (ble->tx_credit_subscribed) {
        ble->tx_credit_subscribed = false;
        qv_status_set_error(&status, qv_gatt_notify(ble->gatt.get(), ble->selection.tx_credit, false));
    }
    return status;
}

// Ends the connection of a stream that is closing or failed to open. The
// notification handler uses the connection (a credit grant is a write), so
// it is stopped first, waiting for a call that is running: only then are
// the subscriptions undone and the connection released.
qv_status_t ble_shutdown(qv_ble_t *ble)
{
    qv_gatt_stop_notifications(ble->gatt.get());
    qv_status_t status = ble_unsubscribe(ble);
    // release() hands the connection to qv_gatt_close directly, so the unique_ptr does not close
    // it a second time.
    qv_status_set_error(&status, qv_gatt_close(ble->gatt.release()));
    // Packets queued before the handler stopped are dropped.
    ble->queue.clear();
    return status;
}

qv_status_t qv_ble_close(qv_iostream_t *iostream)
{
    return ble_shutdown(ble_cast(iostream));
}

// Finds the device, connects it and selects its serial-line service.
qv_status_t ble_open_device(qv_ble_t *ble, uint64_t address)
{
    qv_context_t *context = ble->context;

    std::string name;
    qv_gatt_t *gatt = nullptr;
    // Both callbacks capture the stream and run on the binding's thread: notifications go to
    // qv_ble_notification, and link loss goes to qv_ble_link_lost. The stream must therefore
    // outlive them, which ble_shutdown ensures by stopping notifications before the connection is
    // released.
    qv_status_t status = qv_gatt_open(
        &gatt, context, address,
        [ble](const std::string &id, const unsigned char *data, size_t size) {
            qv_ble_notification(ble, id, data, size);
        },
        [ble](qv_gatt_link_t) { qv_ble_link_lost(ble); }, &name);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // From here the stream owns the connection, so every later failure is cleaned up by the
    // caller's ble_shutdown.
    ble->gatt.reset(gatt);
    // At most 247 characters are copied. The last byte keeps the zero from the field's
    // initializer, so the name is always terminated.
    std::strncpy(ble->name, name.c_str(), sizeof ble->name - 1);

    std::vector<qv_gatt_service_t> services;
    status = qv_gatt_services(gatt, services);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to get the BLE services.");
        return status;
    }
    if (services.empty()) {
        QV_ERROR(context, "No uart service found.");
        return QV_STATUS_IO;
    }

    // Every service is listed and logged with its characteristics and descriptors, so the log
    // shows the whole device. qv_ble_select_service keeps the first usable service and ignores the
    // rest.
    for (const auto &service : services) {
        qv_ble_service_entry_t entry;
        entry.service = service;
        status = qv_gatt_characteristics(gatt, service, entry.characteristics);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to get the BLE characteristics.");
            return status;
        }
        for (const auto &characteristic : entry.characteristics) {
            // One descriptor list per characteristic, in the same order; qv_ble_select_service
            // pairs them by index.
            entry.descriptors.emplace_back();
            status = qv_gatt_descriptors(gatt, characteristic, entry.descriptors.back());
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to get the BLE descriptors.");
                return status;
            }
        }
        qv_ble_select_service(context, entry, &ble->selection);
    }

    if (!ble->selection.selected) {
        QV_ERROR(context, "No uart service found.");
        return QV_STATUS_IO;
    }
    ble->notifying = ble->selection.notifying;
    ble->credits = ble->selection.credits;

    // The credit subscription comes first, so the device's grants for the host's writes can arrive
    // before any data flows.
    if (ble->credits) {
        status = ble_characteristic_notify(ble, ble->selection.tx_credit);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to enable notifications for the Tx credits characteristic.");
            return status;
        }
        ble->tx_credit_subscribed = true;
    }

    if (ble->notifying) {
        status = ble_characteristic_notify(ble, ble->selection.notify);
        if (status != QV_STATUS_SUCCESS) {
            // The credit subscription is undone when the open fails.
            QV_ERROR(context, "Failed to enable notifications for the Tx characteristic.");
            return status;
        }
        ble->notify_subscribed = true;
    }

    if (ble->credits) {
        // Counted before they are granted: the device may notify as soon as
        // the grant reaches it, before the write returns here, and a
        // notification handled with no credits counted would bring a
        // needless grant.
        {
            std::lock_guard<std::mutex> lock(ble->lock);
            ble->rx_credits = static_cast<unsigned char>(ble->rx_credits + initial_credits);
        }
        status = ble_characteristic_write(ble, ble->selection.rx_credit, &initial_credits, 1);
        if (status != QV_STATUS_SUCCESS) {
            {
                std::lock_guard<std::mutex> lock(ble->lock);
                // Takes back the early count; the floor at 0 keeps the counter from wrapping if
                // notifications used some credits meanwhile.
                ble->rx_credits = static_cast<unsigned char>(
                    ble->rx_credits > initial_credits ? ble->rx_credits - initial_credits : 0);
            }
            // Both subscriptions are undone when the open fails.
            QV_ERROR(context, "Failed to write the initial credits.");
            return status;
        }
    }

    return QV_STATUS_SUCCESS;
}

// Iterator over the BLE devices the system knows. The list is taken once when
// the iterator is created; every step hands out the next device that the
// descriptor (when given) accepts.
struct qv_ble_iterator_t final : qv_iterator_t {
    const qv_descriptor_t *descriptor = nullptr;
    std::vector<qv_gatt_device_t> devices;
    size_t index = 0;
};

// Logs every device it passes and skips those the descriptor rejects. The caller owns the returned
// qv_ble_device_t and frees it with qv_ble_device_free. Gives QV_STATUS_DONE once the list is used
// up.
qv_status_t qv_ble_iterator_next(qv_iterator_t *abstract, void *out)
{
    auto *iterator = static_cast<qv_ble_iterator_t *>(abstract);

    while (iterator->index < iterator->devices.size()) {
        const qv_gatt_device_t &found = iterator->devices[iterator->index];

        char name[sizeof qv_ble_device_t::name] = {};
        // The name is cut to 247 characters before the filter sees it, so the filter and the
        // handed-out record use the same text.
        std::strncpy(name, found.name.c_str(), sizeof name - 1);
        QV_INFO(iterator->context, "Discover: address=%012" PRIX64 ", name=%s", found.address, name);

        if (!qv_descriptor_filter(iterator->descriptor, QV_TRANSPORT_BLE, name)) {
            iterator->index++;
            continue;
        }

        qv_ble_device_t *device = new (std::nothrow) qv_ble_device_t;
        if (device == nullptr) {
            QV_ERROR(iterator->context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
        // The index advances only after the allocation succeeded, so a call after
        // QV_STATUS_NOMEMORY tries the same device again.
        iterator->index++;
        device->address = found.address;
        std::memcpy(device->name, name, sizeof name);
        *static_cast<qv_ble_device_t **>(out) = device;
        return QV_STATUS_SUCCESS;
    }
    return QV_STATUS_DONE;
}

const qv_iterator_vtable_t qv_ble_iterator_vtable = {
    sizeof(qv_ble_iterator_t),
    qv_ble_iterator_next,
    nullptr,
};

// Value of a hexadecimal digit in either letter case, or -1 for any other character.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Writes the 16 bytes as 32 lower-case hex digits with a hyphen before bytes 4, 6, 8 and 10. That
// gives 8-4-4-4-12 groups: 36 characters plus the terminator. Returns buffer, or nullptr when an
// argument is missing or the buffer is shorter than qv_ble_uuid_text_size.
char *qv_ble_uuid2str(const unsigned char *uuid, char *buffer, size_t size)
{
    if (uuid == nullptr || buffer == nullptr || size < qv_ble_uuid_text_size)
        return nullptr;

    static const char digits[] = "0123456789abcdef";
    size_t out = 0;
    for (size_t i = 0; i < QV_BLE_UUID_SIZE; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            buffer[out++] = '-';
        buffer[out++] = digits[uuid[i] >> 4];
        buffer[out++] = digits[uuid[i] & 0x0F];
    }
    buffer[out] = '\0';
    return buffer;
}

// Parses a UUID text in either letter case into 16 bytes. Hyphens are optional, but when present
// they may come only after the 8th, 12th, 16th or 20th digit. Exactly 32 digits are needed, and
// uuid is written only on success.
bool qv_ble_str2uuid(const char *text, unsigned char *uuid)
{
    if (text == nullptr || uuid == nullptr)
        return false;

    unsigned char bytes[QV_BLE_UUID_SIZE] = {};
    size_t digits = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '-') {
            // Only between the groups, once each.
            if (digits != 8 && digits != 12 && digits != 16 && digits != 20)
                return false;
            // A second hyphen in a row sees the same digit count, so this check catches it. A
            // leading hyphen is already refused by the count of 0.
            if (p != text && p[-1] == '-')
                return false;
            continue;
        }
        int value = hex_value(*p);
        if (value < 0 || digits >= 2 * QV_BLE_UUID_SIZE)
            return false;
        // Two digits fill one byte, high nibble first: the digits f then b give 0xfb.
        bytes[digits / 2] = static_cast<unsigned char>((bytes[digits / 2] << 4) | value);
        digits++;
    }
    if (digits != 2 * QV_BLE_UUID_SIZE)
        return false;

    std::memcpy(uuid, bytes, sizeof bytes);
    return true;
}

// Copies the fixed 16-byte base and puts value's two low bytes into bytes 2 and 3, high byte
// first: 0x2902 gives 0x29 and 0x02 there.
void qv_ble_uuid16(unsigned int value, unsigned char *uuid)
{
    static const unsigned char base[QV_BLE_UUID_SIZE] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                         0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
    std::memcpy(uuid, base, sizeof base);
    uuid[2] = static_cast<unsigned char>((value >> 8) & 0xFF);
    uuid[3] = static_cast<unsigned char>(value & 0xFF);
}

// Returns n from 0 to 5 when uuid equals qv_ble_uuid16(0x2900 + n), and 6 for any other UUID or
// one that does not parse. The result labels descriptors in the log.
int qv_ble_descriptor_type(const char *uuid)
{
    unsigned char bytes[QV_BLE_UUID_SIZE];
    unsigned char base[QV_BLE_UUID_SIZE];
    if (!qv_ble_str2uuid(uuid, bytes))
        return 6;
    for (unsigned int type = 0; type <= 5; ++type) {
        qv_ble_uuid16(0x2900 + type, base);
        if (std::memcmp(bytes, base, sizeof base) == 0)
            return static_cast<int>(type);
    }
    return 6;
}

// Logs the service with each characteristic and its descriptors. It records the first service that
// is in the known table and has both its write and notify characteristics; once one is selected,
// later calls only log.
void qv_ble_select_service(qv_context_t *context, const qv_ble_service_entry_t &entry, qv_ble_selection_t *selection)
{
    const qv_gatt_service_t &service = entry.service;
    QV_INFO(context, "Service: handle=%04x, uuid=%s", service.handle, service.uuid.c_str());

    const known_service *row = find_known_service(service.uuid);

    const qv_gatt_characteristic_t *write = nullptr;
    const qv_gatt_characteristic_t *notify = nullptr;
    const qv_gatt_characteristic_t *rx_credits = nullptr;
    const qv_gatt_characteristic_t *tx_credits = nullptr;

    for (size_t i = 0; i < entry.characteristics.size(); ++i) {
        const qv_gatt_characteristic_t &c = entry.characteristics[i];
        unsigned int p = c.properties;
        QV_INFO(context, "\tCharacteristic: handle=%04x, uuid=%s, flags=%s%s%s%s%s%s%s", c.handle, c.uuid.c_str(),
                (p & QV_GATT_BROADCAST) ? "B" : "", (p & QV_GATT_READ) ? "R" : "", (p & QV_GATT_WRITE) ? "W" : "",
                (p & QV_GATT_WRITE_WITHOUT_RESPONSE) ? "(WWR)" : "", (p & QV_GATT_SIGNED_WRITE) ? "S" : "",
                (p & QV_GATT_NOTIFY) ? "N" : "", (p & QV_GATT_INDICATE) ? "I" : "");

        if (i < entry.descriptors.size())
            for (const auto &d : entry.descriptors[i])
                QV_INFO(context, "\t\tDescriptor: handle=%04x, uuid=%s, type=%d", d.handle, d.uuid.c_str(),
                        qv_ble_descriptor_type(d.uuid.c_str()));

        if (row == nullptr)
            continue;
        // The four checks are independent, since some rows name one characteristic for more than
        // one role. A later characteristic with a matching UUID replaces an earlier one.
        if (uuid_equal(row->write, c.uuid)) {
            QV_DEBUG(context, "RX: %s", c.uuid.c_str());
            write = &c;
        }
        if (uuid_equal(row->notify, c.uuid)) {
            QV_DEBUG(context, "TX: %s", c.uuid.c_str());
            notify = &c;
        }
        if (uuid_equal(row->rx_credits, c.uuid)) {
            QV_DEBUG(context, "RX Credits: %s", c.uuid.c_str());
            rx_credits = &c;
        }
        if (uuid_equal(row->tx_credits, c.uuid)) {
            QV_DEBUG(context, "TX Credits: %s", c.uuid.c_str());
            tx_credits = &c;
        }
    }

    if (selection->selected || row == nullptr || write == nullptr || notify == nullptr)
        return;

    selection->selected = true;
    selection->service = service;
    selection->write = *write;
    selection->notify = *notify;
    // A notify characteristic without notify or indicate properties makes the stream read values
    // instead of queuing notifications.
    selection->notifying = (notify->properties & (QV_GATT_NOTIFY | QV_GATT_INDICATE)) != 0;
    if (rx_credits != nullptr && tx_credits != nullptr) {
        // The device notifies its grants for the host's writes on the TX
        // credits characteristic; the host writes its grants for the
        // device's notifications to the RX credits one.
        selection->tx_credit = *tx_credits;
        selection->rx_credit = *rx_credits;
        selection->credits = true;
    }
}

extern "C" {

// Takes the device list once, here. A failed listing frees the iterator and returns the error
// without touching *out.
qv_status_t qv_ble_iterator_new(qv_iterator_t **out, qv_context_t *context, const qv_descriptor_t *descriptor)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    qv_ble_iterator_t *iterator = qv_iterator_allocate<qv_ble_iterator_t>(context, &qv_ble_iterator_vtable);
    if (iterator == nullptr)
        return QV_STATUS_NOMEMORY;

    iterator->descriptor = descriptor;
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        status = qv_gatt_devices(context, iterator->devices);
    } catch (const std::bad_alloc &) {
        QV_ERROR(context, "Failed to allocate memory.");
        status = QV_STATUS_NOMEMORY;
    }
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to list the BLE devices.");
        qv_iterator_deallocate(iterator);
        return status;
    }

    *out = iterator;
    return QV_STATUS_SUCCESS;
}

uint64_t qv_ble_device_get_address(const qv_ble_device_t *device)
{
    return device == nullptr ? 0 : device->address;
}

// A device without a name gives nullptr rather than an empty text.
const char *qv_ble_device_get_name(const qv_ble_device_t *device)
{
    if (device == nullptr || device->name[0] == '\0')
        return nullptr;
    return device->name;
}

// delete on a null pointer does nothing, so a null device is accepted.
void qv_ble_device_free(qv_ble_device_t *device)
{
    delete device;
}

// On any failure, including a bad_alloc thrown during the open, the connection is shut down and
// the stream freed before the error returns; *out stays untouched.
qv_status_t qv_ble_open(qv_iostream_t **out, qv_context_t *context, uint64_t address)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    QV_INFO(context, "Open: address=%012" PRIX64, address);

    qv_ble_t *ble = qv_iostream_allocate<qv_ble_t>(context, &qv_ble_vtable, QV_TRANSPORT_BLE);
    if (ble == nullptr)
        return QV_STATUS_NOMEMORY;

    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        status = ble_open_device(ble, address);
    } catch (const std::bad_alloc &) {
        QV_ERROR(context, "Failed to allocate memory.");
        status = QV_STATUS_NOMEMORY;
    }
    if (status != QV_STATUS_SUCCESS) {
        // The notification handler stops before the stream goes away.
        ble_shutdown(ble);
        qv_iostream_deallocate(ble);
        // The last line names the device, which the lines before may not.
        char text[QV_BLUETOOTH_ADDRESS_TEXT_SIZE] = {};
        qv_bluetooth_addr2str(address, text, sizeof text);
        QV_ERROR(context, "Failed to open the BLE device %s.", text);
        return status;
    }

    *out = ble;
    return QV_STATUS_SUCCESS;
}

// A null handlers pointer clears every handler and the userdata. Otherwise both are copied, so the
// caller's struct need not outlive the call.
qv_status_t qv_ble_set_handlers(qv_iostream_t *iostream, const qv_ble_handlers_t *handlers, void *userdata)
{
    if (!qv_iostream_isinstance(iostream, &qv_ble_vtable))
        return QV_STATUS_INVALIDARGS;

    qv_ble_t *ble = ble_cast(iostream);
    if (handlers == nullptr) {
        ble->handlers = {};
        ble->userdata = nullptr;
    } else {
        ble->handlers = *handlers;
        ble->userdata = userdata;
    }
    return QV_STATUS_SUCCESS;
}

// Reads a characteristic of the selected service by its 16-byte UUID. The value must have exactly
// size bytes; otherwise the call fails with QV_STATUS_IO and leaves data untouched.
qv_status_t qv_ble_characteristic_read(qv_iostream_t *iostream, const unsigned char *uuid, void *data, size_t size)
{
    if (!qv_iostream_isinstance(iostream, &qv_ble_vtable) || uuid == nullptr || (data == nullptr && size != 0))
        return QV_STATUS_INVALIDARGS;
    qv_ble_t *ble = ble_cast(iostream);

    qv_gatt_characteristic_t characteristic;
    qv_status_t status = find_characteristic(ble, uuid, &characteristic, __func__);
    if (status != QV_STATUS_SUCCESS)
        return status;

    std::vector<unsigned char> value;
    try {
        status = ble_characteristic_read(ble, characteristic, value);
    } catch (const std::bad_alloc &) {
        QV_ERROR(ble->context, "Out of memory.");
        return QV_STATUS_NOMEMORY;
    }
    if (status != QV_STATUS_SUCCESS)
        return status;

    if (value.size() != size) {
        QV_ERROR(ble->context, "Unexpected length.");
        return QV_STATUS_IO;
    }
    if (size != 0)
        std::memcpy(data, value.data(), size);
    return QV_STATUS_SUCCESS;
}

// Writes to a characteristic of the selected service found by its UUID, choosing the write type as
// ble_characteristic_write does.
qv_status_t qv_ble_characteristic_write(qv_iostream_t *iostream, const unsigned char *uuid, const void *data,
                                        size_t size)
{
    if (!qv_iostream_isinstance(iostream, &qv_ble_vtable) || uuid == nullptr || (data == nullptr && size != 0))
        return QV_STATUS_INVALIDARGS;
    qv_ble_t *ble = ble_cast(iostream);

    qv_gatt_characteristic_t characteristic;
    qv_status_t status = find_characteristic(ble, uuid, &characteristic, __func__);
    if (status != QV_STATUS_SUCCESS)
        return status;

    return ble_characteristic_write(ble, characteristic, data, size);
}

} // extern "C"
