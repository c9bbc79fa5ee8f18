// The Suunto D9 family over its serial cable: D9, D6, D4, D4i, D6i, D9tx,
// DX, Vyper Novo, Zoop Novo and D4f. The interface echoes what the host
// sends and is switched by RTS (low: the host transmits); the newer models
// talk at 115200 baud instead of 9600. The protocol and download are the
// common2 layer's.
#ifndef QV_SUUNTO_D9_H
#define QV_SUUNTO_D9_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/suunto_d9.h> // the public version and maximum-depth operations

// The models whose memory is organised like the D4i's, and the DX.
inline constexpr bool suunto_d9_is_d4i_layout(unsigned int model)
{
    return (model >= 0x19 && model <= 0x1B) || (model >= 0x1D && model <= 0x20);
}
inline constexpr unsigned int SUUNTO_D9_MODEL_DX = 0x1C;

// The newer models (0x19 to 0x20), which are tried at 115200 baud first.
inline constexpr bool suunto_d9_is_fast(unsigned int model)
{
    return model >= 0x19 && model <= 0x20;
}

// Opens a D9 family device on stream; model is the descriptor's model
// number, which only decides the order of the baud rates tried (9600 and
// 115200 baud, 8N1, 3000 ms timeout, DTR on). The first rate at which the
// device answers the version request stays; the version chooses the memory
// layout. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise
// the status of the failed step (the last version request's when no rate
// answers: "Failed to identify the protocol variant.").
qv_status_t suunto_d9_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                  unsigned int model);

#endif
