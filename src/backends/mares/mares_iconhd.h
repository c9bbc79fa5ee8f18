// The Mares Icon HD family: the Matrix, Smart, Icon HD, Puck Pro, Quad and
// Smart Air, which expose their flash memory (dives in a ring read backwards
// from a pointer), and the Genius class (Genius, Horizon, Sirius, Quad Ci,
// Quad 2, Puck Air 2, Puck 4), which exposes an object dictionary with one
// object per dive header and dive profile. Serial cable or Bluetooth Low
// Energy; the exact model comes from the product name in the version record.
#ifndef QV_MARES_ICONHD_H
#define QV_MARES_ICONHD_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// Model numbers with their own behaviour.
inline constexpr unsigned int MARES_ICONHD_MATRIX = 15;
inline constexpr unsigned int MARES_ICONHD_SMART = 16;
inline constexpr unsigned int MARES_ICONHD_SMARTAPNEA = 0x10010;
inline constexpr unsigned int MARES_ICONHD_ICONHD = 20;
inline constexpr unsigned int MARES_ICONHD_ICONAIR = 21;
inline constexpr unsigned int MARES_ICONHD_PUCKPRO = 24;
inline constexpr unsigned int MARES_ICONHD_NEMOWIDE2 = 25;
inline constexpr unsigned int MARES_ICONHD_GENIUS = 28;
inline constexpr unsigned int MARES_ICONHD_PUCK2 = 31;
inline constexpr unsigned int MARES_ICONHD_QUADAIR = 35;
inline constexpr unsigned int MARES_ICONHD_SMARTAIR = 36;
inline constexpr unsigned int MARES_ICONHD_QUAD = 41;
inline constexpr unsigned int MARES_ICONHD_HORIZON = 44;
inline constexpr unsigned int MARES_ICONHD_PUCKAIR2 = 45;
inline constexpr unsigned int MARES_ICONHD_SIRIUS = 47;
inline constexpr unsigned int MARES_ICONHD_QUADCI = 49;
inline constexpr unsigned int MARES_ICONHD_QUAD2 = 50;
inline constexpr unsigned int MARES_ICONHD_SIRIUSL = 51;
inline constexpr unsigned int MARES_ICONHD_PUCK4 = 53;

// Commands: the command byte C is sent with C ^ 0xA5.
inline constexpr unsigned char MARES_ICONHD_CMD_VERSION = 0xC2;
inline constexpr unsigned char MARES_ICONHD_CMD_FLASHSIZE = 0xB3;
inline constexpr unsigned char MARES_ICONHD_CMD_READ = 0xE7;
inline constexpr unsigned char MARES_ICONHD_CMD_SETCLOCK = 0xB0;
inline constexpr unsigned char MARES_ICONHD_CMD_OBJ_INIT = 0xBF;
inline constexpr unsigned char MARES_ICONHD_CMD_OBJ_EVEN = 0xAC;
inline constexpr unsigned char MARES_ICONHD_CMD_OBJ_ODD = 0xFE;
inline constexpr unsigned char MARES_ICONHD_XOR = 0xA5;
inline constexpr unsigned char MARES_ICONHD_ACK = 0xAA;
inline constexpr unsigned char MARES_ICONHD_END = 0xEA;

inline constexpr size_t MARES_ICONHD_VERSION_SIZE = 140;
inline constexpr size_t MARES_ICONHD_NAME_OFFSET = 70;
inline constexpr size_t MARES_ICONHD_NAME_SIZE = 16;

// Largest notification of a Bluetooth Low Energy link.
inline constexpr size_t MARES_ICONHD_BLE_PACKET = 244;

// The object answer codes and the refusal that means "this dive's profile
// is gone".
inline constexpr unsigned char MARES_ICONHD_OBJ_SEGMENTED = 0x41;
inline constexpr unsigned char MARES_ICONHD_OBJ_EXPEDITED = 0x42;
inline constexpr unsigned char MARES_ICONHD_OBJ_NAK = 0x80;
inline constexpr unsigned int MARES_ICONHD_ERR_NOPROFILE = 0x08000020;

// Objects of the Genius class.
inline constexpr unsigned int MARES_ICONHD_OBJ_DEVICE = 0x2000; // subindex 2 model, 4 serial
inline constexpr unsigned int MARES_ICONHD_OBJ_LOGBOOK = 0x2008; // subindex 1 number of dives
inline constexpr unsigned int MARES_ICONHD_OBJ_DIVE = 0x3000;    // + i; subindex 2 header, 3 profile

// The model number of a version record (the product name at 70 to 85), or
// 0 for a name the family does not know.
unsigned int mares_iconhd_get_model(const unsigned char version[MARES_ICONHD_VERSION_SIZE]);

// True for the models read through the object dictionary.
bool mares_iconhd_is_genius(unsigned int model);

// True for the models that use variable packets over Bluetooth Low Energy
// (by descriptor model number).
bool mares_iconhd_is_variable(unsigned int model);

// Opens an Icon HD family device on stream; model is the descriptor's model
// number. Configures the line (115200 8E1, 3000 ms, DTR and RTS off), reads
// the version record and identifies the model and its memory layout.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY, or the status of
// the failed step.
qv_status_t mares_iconhd_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                     unsigned int model);

#endif
