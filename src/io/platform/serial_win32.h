// Internals of the serial port transport on Windows COM ports, shared with
// its tests: the error mapping, the natural order of port names and the
// port enumeration under a given registry key.
#ifndef QV_PLATFORM_SERIAL_WIN32_H
#define QV_PLATFORM_SERIAL_WIN32_H

#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/iterator.h>
#include <libquivelmarine/serial.h>

#include <windows.h>

#include <string>

// The ioctl request of the serial family (write, 4 bytes, number 0) that a
// serial stream accepts without effect.
inline constexpr unsigned int QV_SERIAL_IOCTL_NOOP = QV_IOCTL(QV_IOCTL_DIR_WRITE, QV_IOCTL_TYPE_SERIAL, 0, 4);

// The registry key (under HKEY_LOCAL_MACHINE) whose values name the serial
// ports of the machine.
inline constexpr const char *QV_SERIAL_REGISTRY_KEY = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Maps a Windows error code (GetLastError) of a failed port operation to a
// status.
qv_status_t qv_serial_status_from_error(DWORD errcode);

// Orders port names so that numbers compare by value: COM2 before COM10.
bool qv_serial_natural_less(const std::string &a, const std::string &b);

// qv_serial_iterator_new over the string values of the key subkey under
// root (normally HKEY_LOCAL_MACHINE and QV_SERIAL_REGISTRY_KEY).
qv_status_t qv_serial_iterator_new_at(qv_iterator_t **out, qv_context_t *context,
                                      const qv_descriptor_t *descriptor, HKEY root, const char *subkey);

#endif
