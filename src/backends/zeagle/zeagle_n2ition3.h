// The Zeagle N2iTiON3 family (N2iTiON3, Quantum X, NiTek Trio, XTender 5)
// over a serial line: small framed requests, each echoed before its reply,
// a 60-slot table of profile starts and a profile ring. Its dives are
// decoded by the Cressi Edy parser (model 0).
#ifndef QV_ZEAGLE_N2ITION3_H
#define QV_ZEAGLE_N2ITION3_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

inline constexpr unsigned int ZEAGLE_N2ITION3_MEMORY_SIZE = 0x8000;
inline constexpr unsigned int ZEAGLE_N2ITION3_PACKET_SIZE = 64;
inline constexpr unsigned int ZEAGLE_N2ITION3_FINGERPRINT_SIZE = 16;

// The profile ring and the configuration page behind it.
inline constexpr unsigned int ZEAGLE_N2ITION3_RB_PROFILE_BEGIN = 16288;
inline constexpr unsigned int ZEAGLE_N2ITION3_RB_PROFILE_END = 32448;
inline constexpr unsigned int ZEAGLE_N2ITION3_CONFIG = 32448;
inline constexpr unsigned int ZEAGLE_N2ITION3_CONFIG_SIZE = 128;
inline constexpr unsigned int ZEAGLE_N2ITION3_SLOTS = 60;
inline constexpr unsigned int ZEAGLE_N2ITION3_NEWEST = 124; // offsets within the configuration page
inline constexpr unsigned int ZEAGLE_N2ITION3_OLDEST = 125;
inline constexpr unsigned int ZEAGLE_N2ITION3_EOP = 126;

// The most profile bytes a download delivers.
inline constexpr unsigned int ZEAGLE_N2ITION3_MAX_PROFILES = 16160;

// Frames: STX, 16-bit little-endian payload length, payload, checksum, ETX.
inline constexpr unsigned char ZEAGLE_N2ITION3_STX = 0x02;
inline constexpr unsigned char ZEAGLE_N2ITION3_ETX = 0x03;
inline constexpr unsigned char ZEAGLE_N2ITION3_CMD_INIT = 0x41;
inline constexpr unsigned char ZEAGLE_N2ITION3_CMD_READ = 0x4D;

// Opens a device on stream: 4800 baud 8N1, 1000 ms timeout, then the init
// request. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise
// the stream's status of the failed step.
qv_status_t zeagle_n2ition3_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// One request (a whole frame) and its answer of exactly asize bytes: the
// echo of the request followed by the reply frame. QV_STATUS_INVALIDARGS
// for a device of another backend or missing buffers; QV_STATUS_PROTOCOL
// for a wrong echo, frame, size or checksum; QV_STATUS_CANCELLED.
qv_status_t zeagle_n2ition3_packet(qv_device_t *device, const unsigned char request[], size_t rsize,
                                   unsigned char answer[], size_t asize);

#endif
