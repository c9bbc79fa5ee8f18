// libFuzzer target: the Intel HEX record reader over arbitrary text. Every
// record is read until the reader stops; a record it accepts must carry a
// known type and a length that fits its data.
#include <libquivelmarine/context.h>

#include "backends/hw/ihex.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv_context_t *context = nullptr;
    if (qv_context_new(&context) != QV_STATUS_SUCCESS)
        return 0;
    qv_context_set_loglevel(context, QV_LOGLEVEL_NONE);

    qv_ihex_file_t *file = nullptr;
    if (qv_ihex_file_open_buffer(&file, context, data, size) == QV_STATUS_SUCCESS) {
        // Twice: the second pass after a rewind must see the same records.
        unsigned int counts[2] = {0, 0};
        for (unsigned int pass = 0; pass < 2; ++pass) {
            qv_ihex_record_t record;
            while (qv_ihex_file_read(file, &record) == QV_STATUS_SUCCESS) {
                if (record.type > QV_IHEX_SLA || record.length > sizeof(record.data))
                    std::abort();
                counts[pass]++;
            }
            qv_ihex_file_reset(file);
        }
        if (counts[0] != counts[1])
            std::abort();
        qv_ihex_file_close(file);
    }
    qv_context_free(context);
    return 0;
}
