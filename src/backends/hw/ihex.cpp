/*
 * Reads Intel HEX records one at a time from an open file or from an in-memory copy of one. The
 * reader holds either source, and next_char, read_chars and read_failed hide which one is in use,
 * so qv_ihex_file_read parses both the same way. Each read skips line ends, expects ':', decodes
 * the 8-character header (length, big-endian address, type), then the data and checksum. It checks
 * the checksum and then what the record type allows. Reset rewinds either source, and close frees
 * the reader, whose destructor closes the file.
 */
#include "backends/hw/ihex.h"

#include "core/array.h"
#include "core/context-private.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

// Records come from a file, or from memory (file is then nullptr and the
// text is read from buffer at position).
struct qv_ihex_file_t {
    // Used only for error messages in read and reset.
    qv_context_t *context = nullptr;
    FILE *file = nullptr;
    std::vector<unsigned char> buffer; // the text of an in-memory file
    size_t position = 0;               // the next character of buffer

    // Closing the file here lets qv_ihex_file_close be a plain delete, and lets the unique_ptr in
    // the open functions clean up on their early returns.
    ~qv_ihex_file_t()
    {
        if (file != nullptr)
            std::fclose(file);
    }
};

namespace {

// Length of the record types 1 to 5 (which all need address 0).
constexpr unsigned int fixed_length[] = {0, 0, 2, 4, 2, 4};

// The next character, or EOF at the end (or on a failure of the file).
int next_char(qv_ihex_file_t *reader)
{
    // fgetc returns EOF both at the end and on a failure; read_failed tells the two apart
    // afterwards.
    if (reader->file != nullptr)
        return std::fgetc(reader->file);
    if (reader->position >= reader->buffer.size())
        return EOF;
    return reader->buffer[reader->position++];
}

// Whether reading the file failed (memory never does).
bool read_failed(const qv_ihex_file_t *reader)
{
    // Only a file can fail, so an EOF from memory is always the real end.
    return reader->file != nullptr && std::ferror(reader->file);
}

// Reads n characters; false when the file ends or fails first.
bool read_chars(qv_ihex_file_t *reader, unsigned char *text, size_t n)
{
    if (reader->file != nullptr)
        return std::fread(text, 1, n, reader->file) == n;
    // Comparing the remaining count avoids computing position + n. position never exceeds the
    // size, so the subtraction cannot wrap.
    if (reader->buffer.size() - reader->position < n)
        return false;
    std::copy_n(reader->buffer.begin() + static_cast<std::ptrdiff_t>(reader->position), n, text);
    reader->position += n;
    return true;
}

} // namespace

qv_status_t qv_ihex_file_open(qv_ihex_file_t **out, qv_context_t *context, const char *path)
{
    if (out == nullptr || path == nullptr) {
        QV_ERROR(context, "Invalid arguments.");
        return QV_STATUS_INVALIDARGS;
    }
    *out = nullptr;

    std::unique_ptr<qv_ihex_file_t> reader(new (std::nothrow) qv_ihex_file_t());
    if (reader == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    reader->context = context;
    // Binary mode passes every byte through unchanged; qv_ihex_file_read skips both '\r' and '\n'
    // itself.
    reader->file = std::fopen(path, "rb");
    if (reader->file == nullptr) {
        QV_ERROR(context, "Failed to open the file.");
        return QV_STATUS_IO;
    }
    *out = reader.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_ihex_file_open_buffer(qv_ihex_file_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size)
{
    // A null data pointer is allowed with size 0; the buffer is then empty and the first read
    // returns QV_STATUS_DONE.
    if (out == nullptr || (data == nullptr && size != 0)) {
        QV_ERROR(context, "Invalid arguments.");
        return QV_STATUS_INVALIDARGS;
    }
    *out = nullptr;

    std::unique_ptr<qv_ihex_file_t> reader(new (std::nothrow) qv_ihex_file_t());
    if (reader == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    reader->context = context;
    try {
        // assign can throw bad_alloc, which is turned into QV_STATUS_NOMEMORY like the failed new
        // above.
        reader->buffer.assign(data, data + size);
    } catch (const std::bad_alloc &) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    *out = reader.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_ihex_file_read(qv_ihex_file_t *reader, qv_ihex_record_t *record)
{
    if (reader == nullptr || record == nullptr)
        return QV_STATUS_INVALIDARGS;
    qv_context_t *context = reader->context;

    int c;
    // Any run of line ends, including blank lines, is skipped before the start code.
    do {
        c = next_char(reader);
    } while (c == '\r' || c == '\n');
    // Reaching the end with only line ends read is the normal end; the same EOF caused by a read
    // failure is an I/O error.
    if (c == EOF) {
        if (read_failed(reader)) {
            QV_ERROR(context, "Failed to read the start code.");
            return QV_STATUS_IO;
        }
        return QV_STATUS_DONE;
    }
    if (c != ':') {
        QV_ERROR(context, "Unexpected character (0x%02x).", static_cast<unsigned int>(c));
        return QV_STATUS_DATAFORMAT;
    }

    // Sized for the largest record: 4 header bytes, up to 255 data bytes and 1 checksum byte. text
    // holds two characters per byte, so 8 + 2 * (255 + 1) = 520 fits exactly.
    unsigned char text[2 * (4 + 255 + 1)];
    unsigned char bytes[4 + 255 + 1];
    if (!read_chars(reader, text, 8)) {
        QV_ERROR(context, "Failed to read the header.");
        return QV_STATUS_IO;
    }
    if (qv_array_hex2bin(text, 8, bytes, 4) != 0) {
        QV_ERROR(context, "Invalid hexadecimal character.");
        return QV_STATUS_DATAFORMAT;
    }
    // For example, the header text "10010000" gives length 0x10 = 16, address 0x0100 and type 0.
    const unsigned int length = bytes[0];
    const unsigned int address = qv_array_uint16_be(bytes + 1);
    const unsigned int type = bytes[3];

    // Each data byte and the checksum byte take two characters: a length of 16 needs 34
    // characters.
    const size_t nchars = 2 * (length + 1);
    if (!read_chars(reader, text + 8, nchars)) {
        QV_ERROR(context, "Failed to read the data.");
        return QV_STATUS_IO;
    }
    if (qv_array_hex2bin(text + 8, nchars, bytes + 4, length + 1) != 0) {
        QV_ERROR(context, "Invalid hexadecimal character.");
        return QV_STATUS_DATAFORMAT;
    }

    // The checksum byte makes all the record's bytes add up to 0 mod 256. For the bytes 02 00 00
    // 04 00 00 the sum is 6, so the expected checksum is 0xFA.
    unsigned char sum = 0;
    for (unsigned int i = 0; i < 4 + length; ++i)
        sum = static_cast<unsigned char>(sum + bytes[i]);
    const unsigned char stored = bytes[4 + length];
    const unsigned char expected = static_cast<unsigned char>(-sum);
    if (stored != expected) {
        QV_ERROR(context, "Unexpected checksum (0x%02x, 0x%02x).", stored, expected);
        return QV_STATUS_DATAFORMAT;
    }

    // Rejecting types above 5 also keeps fixed_length indexed within its six entries.
    if (type > QV_IHEX_SLA) {
        QV_ERROR(context, "Invalid record type (0x%02x).", type);
        return QV_STATUS_DATAFORMAT;
    }
    // A non-data record needs address 0 and its exact length. EOF has 0, ESA and ELA have 2, SSA
    // and SLA have 4.
    if (type != QV_IHEX_DATA && (address != 0 || length != fixed_length[type])) {
        QV_ERROR(context, "Invalid record length or address.");
        return QV_STATUS_DATAFORMAT;
    }

    // *record is written only once every check has passed, so it is left untouched on any error.
    record->type = type;
    record->address = address;
    record->length = length;
    for (unsigned int i = 0; i < length; ++i)
        record->data[i] = bytes[4 + i];
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_ihex_file_reset(qv_ihex_file_t *reader)
{
    if (reader == nullptr)
        return QV_STATUS_INVALIDARGS;
    // A memory source rewinds by moving position back to its first character.
    if (reader->file == nullptr) {
        reader->position = 0;
        return QV_STATUS_SUCCESS;
    }
    // fseek clears the end-of-file flag, and clearerr below clears a stale error flag, so
    // read_failed reports only new failures.
    if (std::fseek(reader->file, 0, SEEK_SET) != 0) {
        QV_SYSERROR(reader->context, errno);
        return QV_STATUS_IO;
    }
    std::clearerr(reader->file);
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_ihex_file_close(qv_ihex_file_t *reader)
{
    // Deleting nullptr does nothing, which is how nullptr is accepted.
    delete reader;
    return QV_STATUS_SUCCESS;
}
