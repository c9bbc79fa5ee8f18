// The Windows Bluetooth Low Energy GATT interface (BluetoothApis.dll, Windows
// 8 and later) as far as the BLE binding uses it: the records, constants,
// interface class and device property keys, and the signatures of the
// functions, which the binding looks up at run time. The layouts and values
// are those of the system's documented interface; the MinGW headers do not
// carry them.
#ifndef QV_PLATFORM_BLUETOOTH_GATT_WIN32_H
#define QV_PLATFORM_BLUETOOTH_GATT_WIN32_H

#include <windows.h>

#include <devpropdef.h>
#include <setupapi.h>

#include <cstddef>

extern "C" {

// A UUID: a 16-bit one of the Bluetooth base UUID, or a whole one.
typedef struct _BTH_LE_UUID {
    // Nonzero selects ShortUuid as the valid union member, zero selects LongUuid. A comparison of
    // two UUIDs must check this flag before reading either member.
    BOOLEAN IsShortUuid;
    union {
        USHORT ShortUuid;
        GUID LongUuid;
    } Value;
} BTH_LE_UUID, *PBTH_LE_UUID;

// One service as PFN_BluetoothGATTGetServices fills it in. PFN_BluetoothGATTGetCharacteristics
// takes a pointer to such a record to name the service whose characteristics it lists.
typedef struct _BTH_LE_GATT_SERVICE {
    BTH_LE_UUID ServiceUuid;
    USHORT AttributeHandle;
} BTH_LE_GATT_SERVICE, *PBTH_LE_GATT_SERVICE;

// One characteristic as the system describes it. It is passed by pointer, as returned, to the
// descriptor, value read and value write functions below. Its Is* flags say which of those
// operations and subscriptions the characteristic allows.
typedef struct _BTH_LE_GATT_CHARACTERISTIC {
    USHORT ServiceHandle;
    BTH_LE_UUID CharacteristicUuid;
    USHORT AttributeHandle;
    // The handle of the characteristic's value. AttributeHandle is that of the characteristic's
    // own declaration.
    USHORT CharacteristicValueHandle;
    BOOLEAN IsBroadcastable;
    BOOLEAN IsReadable;
    BOOLEAN IsWritable;
    BOOLEAN IsWritableWithoutResponse;
    BOOLEAN IsSignedWritable;
    BOOLEAN IsNotifiable;
    BOOLEAN IsIndicatable;
    BOOLEAN HasExtendedProperties;
} BTH_LE_GATT_CHARACTERISTIC, *PBTH_LE_GATT_CHARACTERISTIC;

// A value: DataSize bytes from Data on (the record is allocated larger).
typedef struct _BTH_LE_GATT_CHARACTERISTIC_VALUE {
    // With a 4-byte ULONG, Data starts at offset 4. A 20-byte value therefore needs a 24-byte
    // record with DataSize set to 20.
    ULONG DataSize;
    UCHAR Data[1];
} BTH_LE_GATT_CHARACTERISTIC_VALUE, *PBTH_LE_GATT_CHARACTERISTIC_VALUE;

// The enumerators take the values 0 to 6 in order. These values cross into the system library, so
// reordering them would change what the library receives.
typedef enum _BTH_LE_GATT_DESCRIPTOR_TYPE {
    CharacteristicExtendedProperties,
    CharacteristicUserDescription,
    ClientCharacteristicConfiguration,
    ServerCharacteristicConfiguration,
    CharacteristicFormat,
    CharacteristicAggregateFormat,
    CustomDescriptor,
} BTH_LE_GATT_DESCRIPTOR_TYPE, *PBTH_LE_GATT_DESCRIPTOR_TYPE;

// A descriptor of a characteristic, as PFN_BluetoothGATTGetDescriptors fills it in and
// PFN_BluetoothGATTSetDescriptorValue takes it.
typedef struct _BTH_LE_GATT_DESCRIPTOR {
    USHORT ServiceHandle;
    USHORT CharacteristicHandle;
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
    USHORT AttributeHandle;
} BTH_LE_GATT_DESCRIPTOR, *PBTH_LE_GATT_DESCRIPTOR;

// DescriptorType selects which union member holds the value. To subscribe to notifications, a
// client characteristic configuration value sets IsSubscribeToNotification and is passed to
// PFN_BluetoothGATTSetDescriptorValue.
typedef struct _BTH_LE_GATT_DESCRIPTOR_VALUE {
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
    // The anonymous union is as large as its largest member, CharacteristicFormat with two UUIDs.
    // DataSize and Data therefore sit after that member's full size whatever the type.
    union {
        struct {
            BOOLEAN IsReliableWriteEnabled;
            BOOLEAN IsAuxiliariesWritable;
        } CharacteristicExtendedProperties;
        struct {
            BOOLEAN IsSubscribeToNotification;
            BOOLEAN IsSubscribeToIndication;
        } ClientCharacteristicConfiguration;
        struct {
            BOOLEAN IsBroadcast;
        } ServerCharacteristicConfiguration;
        struct {
            UCHAR Format;
            UCHAR Exponent;
            BTH_LE_UUID Unit;
            UCHAR NameSpace;
            BTH_LE_UUID Description;
        } CharacteristicFormat;
    };
    // Raw bytes of the descriptor, with the same allocated-larger tail as the characteristic value
    // record.
    ULONG DataSize;
    UCHAR Data[1];
} BTH_LE_GATT_DESCRIPTOR_VALUE, *PBTH_LE_GATT_DESCRIPTOR_VALUE;

// The only event type declared, value 0. It is passed to PFN_BluetoothGATTRegisterEvent and
// received by the callback.
typedef enum _BTH_LE_GATT_EVENT_TYPE {
    CharacteristicValueChangedEvent,
} BTH_LE_GATT_EVENT_TYPE;

// The characteristics one value-changed registration watches.
typedef struct _BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION {
    // Characteristics runs past the record like Data above. Registering n characteristics needs
    // offsetof of Characteristics plus n times sizeof(BTH_LE_GATT_CHARACTERISTIC) bytes, with
    // NumCharacteristics set to n.
    USHORT NumCharacteristics;
    BTH_LE_GATT_CHARACTERISTIC Characteristics[1];
} BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION, *PBLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION;

// What a value-changed callback receives.
typedef struct _BLUETOOTH_GATT_VALUE_CHANGED_EVENT {
    USHORT ChangedAttributeHandle;
    // A size_t field, so the record's layout differs between 32-bit and 64-bit builds, as the
    // system's own does.
    size_t CharacteristicValueDataSize;
    // Points at a value record whose DataSize bytes are the new value.
    PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue;
} BLUETOOTH_GATT_VALUE_CHANGED_EVENT, *PBLUETOOTH_GATT_VALUE_CHANGED_EVENT;

// Returned by PFN_BluetoothGATTRegisterEvent, and the only argument besides flags that
// PFN_BluetoothGATTUnregisterEvent takes.
typedef HANDLE BLUETOOTH_GATT_EVENT_HANDLE;
typedef ULONG64 BTH_LE_GATT_RELIABLE_WRITE_CONTEXT;

// For CharacteristicValueChangedEvent, EventOutParameter points at a
// BLUETOOTH_GATT_VALUE_CHANGED_EVENT. Context is the CallbackContext given at registration.
// CALLBACK fixes the calling convention the system uses to call it.
typedef VOID(CALLBACK *PFNBLUETOOTH_GATT_EVENT_CALLBACK)(BTH_LE_GATT_EVENT_TYPE EventType, PVOID EventOutParameter,
                                                        PVOID Context);

} // extern "C"

// Flags of the GATT functions.
inline constexpr ULONG BLUETOOTH_GATT_FLAG_NONE = 0x00000000;
// Each flag is a distinct bit, so flags combine with bitwise OR; BLUETOOTH_GATT_FLAG_NONE asks for
// none.
inline constexpr ULONG BLUETOOTH_GATT_FLAG_CONNECTION_ENCRYPTED = 0x00000001;
inline constexpr ULONG BLUETOOTH_GATT_FLAG_CONNECTION_AUTHENTICATED = 0x00000002;
// Reading from the device and reading from the cache are opposite requests, so a value read sets
// at most one of these two.
inline constexpr ULONG BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE = 0x00000004;
inline constexpr ULONG BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_CACHE = 0x00000008;
inline constexpr ULONG BLUETOOTH_GATT_FLAG_SIGNED_WRITE = 0x00000010;
// Given to PFN_BluetoothGATTSetCharacteristicValue for a write that expects no answer, on a
// characteristic whose IsWritableWithoutResponse is set.
inline constexpr ULONG BLUETOOTH_GATT_FLAG_WRITE_WITHOUT_RESPONSE = 0x00000020;
inline constexpr ULONG BLUETOOTH_GATT_FLAG_RETURN_ALL = 0x00000040;

// The device interface class of Bluetooth Low Energy devices.
inline constexpr GUID GUID_BLUETOOTHLE_DEVICE_INTERFACE = {
    0x781aee18, 0x7733, 0x4ce4, {0xad, 0xd0, 0x91, 0xf4, 0x1c, 0x67, 0xb5, 0x92}};

// The device properties read from a BLE device: its friendly name and its
// Bluetooth address (as 12 hex digits), both strings.
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// A property key pairs a GUID with a property id within it. Both parts must match for a lookup to
// find the property.
inline constexpr DEVPROPKEY DEVPKEY_Bluetooth_DeviceAddress = {
    {0x2bd67d8b, 0x8beb, 0x48d5, {0x87, 0xe0, 0x6c, 0xda, 0x34, 0x28, 0x04, 0x0a}}, 1};

// The GATT functions of BluetoothApis.dll.
extern "C" {
// WINAPI must match the calling convention of the library's exports. A mismatch corrupts the stack
// on 32-bit builds. Each *Actual out-parameter receives the number of records available, whatever
// the buffer's count.
typedef HRESULT(WINAPI *PFN_BluetoothGATTGetServices)(HANDLE hDevice, USHORT ServicesBufferCount,
                                                      PBTH_LE_GATT_SERVICE ServicesBuffer,
                                                      USHORT *ServicesBufferActual, ULONG Flags);
typedef HRESULT(WINAPI *PFN_BluetoothGATTGetCharacteristics)(HANDLE hDevice, PBTH_LE_GATT_SERVICE Service,
                                                             USHORT CharacteristicsBufferCount,
                                                             PBTH_LE_GATT_CHARACTERISTIC CharacteristicsBuffer,
                                                             USHORT *CharacteristicsBufferActual, ULONG Flags);
typedef HRESULT(WINAPI *PFN_BluetoothGATTGetDescriptors)(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                                         USHORT DescriptorsBufferCount,
                                                         PBTH_LE_GATT_DESCRIPTOR DescriptorsBuffer,
                                                         USHORT *DescriptorsBufferActual, ULONG Flags);
// CharacteristicValueSizeRequired receives the record size the value needs, so a first call can
// learn it before allocating.
typedef HRESULT(WINAPI *PFN_BluetoothGATTGetCharacteristicValue)(
    HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic, ULONG CharacteristicValueDataSize,
    PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue, USHORT *CharacteristicValueSizeRequired, ULONG Flags);
typedef HRESULT(WINAPI *PFN_BluetoothGATTSetCharacteristicValue)(
    HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic, PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue,
    BTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext, ULONG Flags);
typedef HRESULT(WINAPI *PFN_BluetoothGATTSetDescriptorValue)(HANDLE hDevice, PBTH_LE_GATT_DESCRIPTOR Descriptor,
                                                             PBTH_LE_GATT_DESCRIPTOR_VALUE DescriptorValue,
                                                             ULONG Flags);
// EventParameterIn points at a BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION for value-changed
// events. CallbackContext is handed back unchanged as the callback's Context.
typedef HRESULT(WINAPI *PFN_BluetoothGATTRegisterEvent)(HANDLE hService, BTH_LE_GATT_EVENT_TYPE EventType,
                                                        PVOID EventParameterIn,
                                                        PFNBLUETOOTH_GATT_EVENT_CALLBACK Callback,
                                                        PVOID CallbackContext,
                                                        BLUETOOTH_GATT_EVENT_HANDLE *pEventHandle, ULONG Flags);
typedef HRESULT(WINAPI *PFN_BluetoothGATTUnregisterEvent)(BLUETOOTH_GATT_EVENT_HANDLE EventHandle, ULONG Flags);
} // extern "C"

#endif
