// The Shearwater Petrel family (Petrel 1/2/3, Nerd 1/2, Perdix, Perdix AI,
// Perdix 2/3, Teric, Peregrine, Peregrine TX, Tern, Tern TX): a manifest of
// dive records is read, then each new dive is downloaded compressed.
#ifndef QV_SHEARWATER_PETREL_H
#define QV_SHEARWATER_PETREL_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// The manifest: pages of up to 48 records of 32 bytes.
inline constexpr unsigned int SHEARWATER_PETREL_MANIFEST_ADDRESS = 0xE0000000;
inline constexpr unsigned int SHEARWATER_PETREL_MANIFEST_SIZE = 0x600;
inline constexpr unsigned int SHEARWATER_PETREL_RECORD_SIZE = 0x20;
inline constexpr unsigned int SHEARWATER_PETREL_RECORD_DIVE = 0xA5C4;
inline constexpr unsigned int SHEARWATER_PETREL_RECORD_DELETED = 0x5A23;

// Log base addresses: the newer log format, and the older one (which three
// reported values all mean).
inline constexpr unsigned int SHEARWATER_PETREL_BASE_NEW = 0x80000000;
inline constexpr unsigned int SHEARWATER_PETREL_BASE_OLD = 0xC0000000;

// The model number whose clock runs in UTC with a time zone (Teric).
inline constexpr unsigned int SHEARWATER_MODEL_TERIC = 8;

// Opens a Petrel-family device with the descriptor's model number (14, the
// Perdix 3, speaks the protocol's second variant) on stream.
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise the
// stream's status of the failed setup step.
qv_status_t shearwater_petrel_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                          unsigned int model);

#endif
