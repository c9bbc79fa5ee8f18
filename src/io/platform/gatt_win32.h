// The Windows functions the BLE binding (gatt_win32.cpp) calls, gathered in
// one table: the device set-up enumeration, the file calls and the GATT
// functions. The system's table takes the GATT functions from
// BluetoothApis.dll at run time, so that the library loads where Bluetooth
// is absent; without them every BLE operation answers
// QV_STATUS_UNSUPPORTED. Tests put a table of their own in its place.
#ifndef QV_PLATFORM_GATT_WIN32_H
#define QV_PLATFORM_GATT_WIN32_H

#include "io/platform/bluetooth_gatt_win32.h"

struct qv_gatt_win32_api_t {
    HDEVINFO(WINAPI *get_class_devs)(const GUID *class_guid, PCSTR enumerator, HWND parent, DWORD flags);
    BOOL(WINAPI *enum_device_info)(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info);
    BOOL(WINAPI *get_device_property)(HDEVINFO set, PSP_DEVINFO_DATA info, const DEVPROPKEY *key, DEVPROPTYPE *type,
                                      PBYTE buffer, DWORD size, PDWORD required, DWORD flags);
    BOOL(WINAPI *enum_device_interfaces)(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID *class_guid, DWORD index,
                                         PSP_DEVICE_INTERFACE_DATA data);
    BOOL(WINAPI *get_device_interface_detail)(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                              PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                              PDWORD required, PSP_DEVINFO_DATA info);
    BOOL(WINAPI *destroy_device_info_list)(HDEVINFO set);
    HANDLE(WINAPI *create_file)(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE template_file);
    BOOL(WINAPI *close_handle)(HANDLE handle);

    PFN_BluetoothGATTGetServices get_services;
    PFN_BluetoothGATTGetCharacteristics get_characteristics;
    PFN_BluetoothGATTGetDescriptors get_descriptors;
    PFN_BluetoothGATTGetCharacteristicValue get_characteristic_value;
    PFN_BluetoothGATTSetCharacteristicValue set_characteristic_value;
    PFN_BluetoothGATTSetDescriptorValue set_descriptor_value;
    PFN_BluetoothGATTRegisterEvent register_event;
    PFN_BluetoothGATTUnregisterEvent unregister_event;
};

// Puts a table in place of the system's for the devices listed and the
// connections opened afterwards (nullptr: the system's again). The table
// must outlive them. A table with an empty slot stands for a system without
// that function.
void qv_gatt_win32_set_api(const qv_gatt_win32_api_t *api);

#endif
