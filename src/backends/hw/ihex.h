// Reading Intel HEX files record by record (the firmware files of the
// classic Heinrichs Weikamp OSTC).
#ifndef QV_IHEX_H
#define QV_IHEX_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>

#include <cstddef>

// Record types.
inline constexpr unsigned int QV_IHEX_DATA = 0;
inline constexpr unsigned int QV_IHEX_EOF = 1;
inline constexpr unsigned int QV_IHEX_ESA = 2; // extended segment address
inline constexpr unsigned int QV_IHEX_SSA = 3; // start segment address
inline constexpr unsigned int QV_IHEX_ELA = 4; // extended linear address
inline constexpr unsigned int QV_IHEX_SLA = 5; // start linear address

// One record: its type, 16-bit address, length and data bytes.
struct qv_ihex_record_t {
    unsigned int type;
    unsigned int address;
    unsigned int length;
    unsigned char data[255];
};

struct qv_ihex_file_t;

// Opens the file at path for reading. QV_STATUS_INVALIDARGS ("Invalid
// arguments.") without out or path; QV_STATUS_NOMEMORY; QV_STATUS_IO
// ("Failed to open the file.") when it cannot be opened. *out receives the
// reader (release it with qv_ihex_file_close) or nullptr.
qv_status_t qv_ihex_file_open(qv_ihex_file_t **out, qv_context_t *context, const char *path);

// The same over size bytes of memory (copied), for tests and fuzzing.
qv_status_t qv_ihex_file_open_buffer(qv_ihex_file_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size);

// Reads the next record into *record: QV_STATUS_SUCCESS, QV_STATUS_DONE at
// the end of the file (only line ends left), QV_STATUS_IO when the file
// ends or fails inside a record, QV_STATUS_DATAFORMAT for a character that
// does not belong there, a wrong checksum, or a type, length or address the
// record type does not allow. QV_STATUS_INVALIDARGS without file or record.
qv_status_t qv_ihex_file_read(qv_ihex_file_t *file, qv_ihex_record_t *record);

// Goes back to the first record.
qv_status_t qv_ihex_file_reset(qv_ihex_file_t *file);

// Closes the file and frees the reader; nullptr is accepted.
qv_status_t qv_ihex_file_close(qv_ihex_file_t *file);

#endif
