// The infrared device records and the iterator over a finished discovery,
// shared by the platforms' infrared transports: the platform discovers, the
// iterator hands out the devices the descriptor accepted.
#ifndef QV_IRDA_ITERATOR_H
#define QV_IRDA_ITERATOR_H

#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/irda.h>
#include <libquivelmarine/iterator.h>

#include "core/iterator-private.h"

#include <array>
#include <cstddef>

// Room for the device name, not always terminated in a discovery answer.
inline constexpr size_t QV_IRDA_NAME_SIZE = 22;

// The most devices one discovery reports.
inline constexpr size_t QV_IRDA_MAX_DEVICES = 16;

// A device found by the discovery.
struct qv_irda_device_t {
    unsigned int address = 0;
    unsigned int charset = 0;
    unsigned int hints = 0; // first hint byte in the high half
    char name[QV_IRDA_NAME_SIZE] = {};
};

struct qv_irda_iterator_t final : qv_iterator_t {
    std::array<qv_irda_device_t, QV_IRDA_MAX_DEVICES> devices;
    size_t count = 0;
    size_t index = 0;
};

// Allocates an empty iterator (nullptr, logged, when memory runs out).
qv_irda_iterator_t *qv_irda_iterator_allocate(qv_context_t *context);

// The device record of a discovery answer's entry: the name is taken up to
// its terminator or the end of the field, and cut to 21 characters.
qv_irda_device_t qv_irda_make_device(unsigned int address, unsigned int charset, unsigned int hint1,
                                     unsigned int hint2, const char *name, size_t name_size);

// Logs the discovered device at INFO and keeps it when the descriptor (when
// given) accepts its name for the infrared transport and there is room.
void qv_irda_iterator_add(qv_irda_iterator_t *iterator, const qv_descriptor_t *descriptor,
                          const qv_irda_device_t &device);

#endif
