// The Mares Puck family (Puck, Puck Air, Nemo Air, Nemo Wide): a Nemo-style
// memory read with the ASCII-hex commands of the Mares cable.
#ifndef QV_MARES_PUCK_H
#define QV_MARES_PUCK_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// Opens a Puck on stream (38400 8N1, 1000 ms, DTR and RTS off), reads the
// first 32 bytes of memory and picks the memory layout by the model byte.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY, or the status of
// the failed step.
qv_status_t mares_puck_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
