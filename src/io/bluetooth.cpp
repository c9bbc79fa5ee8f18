// The classic Bluetooth (RFCOMM) transport, the part every platform shares:
// the device records a discovery hands out, the text form of device
// addresses, and the open of a socket stream, which names the device when
// the platform's connection fails.
#include "io/bluetooth-private.h"

#include "core/context-private.h"

#include <cinttypes>
#include <cstdio>

extern "C" {

uint64_t qv_bluetooth_device_get_address(const qv_bluetooth_device_t *device)
{
    return device == nullptr ? 0 : device->address;
}

const char *qv_bluetooth_device_get_name(const qv_bluetooth_device_t *device)
{
    if (device == nullptr || device->name[0] == '\0')
        return nullptr;
    return device->name;
}

void qv_bluetooth_device_free(qv_bluetooth_device_t *device)
{
    delete device;
}

qv_status_t qv_bluetooth_open(qv_iostream_t **out, qv_context_t *context, uint64_t address, unsigned int port)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    QV_INFO(context, "Open: address=%012" PRIX64 ", port=%u", address, port);

    // The channel travels in one byte, and channels end at 30.
    if (port > QV_BLUETOOTH_CHANNEL_MAX) {
        QV_ERROR(context, "Invalid RFCOMM channel %u.", port);
        return QV_STATUS_INVALIDARGS;
    }

    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_BLUETOOTH);
    if (sock == nullptr)
        return QV_STATUS_NOMEMORY;

    qv_status_t status = qv_bluetooth_connect(sock, address, port);
    if (status != QV_STATUS_SUCCESS) {
        qv_iostream_deallocate(sock);

        // The last line of a failure names the device, which the lines
        // before may not.
        char text[QV_BLUETOOTH_ADDRESS_TEXT_SIZE] = {};
        qv_bluetooth_addr2str(address, text, sizeof text);
        if (port == 0)
            QV_ERROR(context, "Failed to open the bluetooth device %s.", text);
        else
            QV_ERROR(context, "Failed to open channel %u of the bluetooth device %s.", port, text);
        return status;
    }

    *out = sock;
    return QV_STATUS_SUCCESS;
}

char *qv_bluetooth_addr2str(uint64_t address, char *buffer, size_t size)
{
    if (buffer == nullptr || size < QV_BLUETOOTH_ADDRESS_TEXT_SIZE)
        return nullptr;

    int n = std::snprintf(buffer, size, "%02X:%02X:%02X:%02X:%02X:%02X",
                          static_cast<unsigned int>((address >> 40) & 0xFF),
                          static_cast<unsigned int>((address >> 32) & 0xFF),
                          static_cast<unsigned int>((address >> 24) & 0xFF),
                          static_cast<unsigned int>((address >> 16) & 0xFF),
                          static_cast<unsigned int>((address >> 8) & 0xFF), static_cast<unsigned int>(address & 0xFF));
    if (n < 0 || static_cast<size_t>(n) >= size)
        return nullptr;
    return buffer;
}

uint64_t qv_bluetooth_str2addr(const char *text)
{
    if (text == nullptr)
        return 0;

    uint64_t address = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == ':')
            continue;
        unsigned int value = 0;
        if (c >= '0' && c <= '9')
            value = static_cast<unsigned int>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = static_cast<unsigned int>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value = static_cast<unsigned int>(c - 'A' + 10);
        else
            return 0;
        address = (address << 4) | value;
    }
    return address;
}

} // extern "C"
