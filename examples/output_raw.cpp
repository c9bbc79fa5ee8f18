// qvtool: the raw writer. Each dive's bytes go into a file of their own,
// named from a template with the placeholders
//   %f  the fingerprint, two upper-case hexadecimal digits per byte
//   %n  the dive's number, four digits ("0001" for the first)
//   %t  the dive's start, "YYYYMMDDThhmmss" (time zone ignored)
//   %%  a percent sign
//
// A dive that cannot be stored (no file name, a file that cannot be created
// or written whole) is reported and kept as the writer's error, which
// freeing the writer returns; the next dive still gets its own file. A file
// that was not written whole is removed: a truncated dive would pass for a
// complete one.
#include "common.h"
#include "output.h"
#include "system.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

struct raw_output_t : qvtool_output_t {
    std::string template_;
};

qv_status_t qvtool_raw_output_write(qvtool_output_t *output, qv_parser_t *parser,
                                    const unsigned char *data, unsigned int size,
                                    const unsigned char *fingerprint, unsigned int fsize);

const qvtool_output_vtable_t raw_vtable = {
    sizeof(raw_output_t),
    qvtool_raw_output_write,
    nullptr,
    nullptr,
};

// The longest file name, terminator included.
constexpr size_t FILENAME_MAX_SIZE = 1024;

// Appends text to the name being built; false when the name would no
// longer fit.
bool append(char *buffer, size_t &length, const char *text, size_t n)
{
    if (n >= FILENAME_MAX_SIZE - length)
        return false;
    for (size_t i = 0; i < n; ++i)
        buffer[length++] = text[i];
    buffer[length] = '\0';
    return true;
}

// Builds the file name of one dive into buffer (FILENAME_MAX_SIZE bytes).
// QV_STATUS_INVALIDARGS for a bad placeholder or a name that does not fit,
// the parser's status for a start time that cannot be read.
qv_status_t make_filename(char *buffer, const std::string &template_, qv_parser_t *parser,
                          unsigned int number, const unsigned char *fingerprint, unsigned int fsize)
{
    size_t length = 0;
    buffer[0] = '\0';

    for (size_t i = 0; i < template_.size(); ++i) {
        char c = template_[i];
        if (c != '%') {
            if (!append(buffer, length, &c, 1))
                return QV_STATUS_INVALIDARGS;
            continue;
        }

        if (++i == template_.size())
            return QV_STATUS_INVALIDARGS; // a percent sign at the end

        char text[32];
        switch (template_[i]) {
        case '%':
            if (!append(buffer, length, "%", 1))
                return QV_STATUS_INVALIDARGS;
            break;
        case 'f':
            for (unsigned int j = 0; fingerprint != nullptr && j < fsize; ++j) {
                std::snprintf(text, sizeof(text), "%02X", fingerprint[j]);
                if (!append(buffer, length, text, 2))
                    return QV_STATUS_INVALIDARGS;
            }
            break;
        case 'n': {
            int n = std::snprintf(text, sizeof(text), "%04u", number);
            if (!append(buffer, length, text, static_cast<size_t>(n)))
                return QV_STATUS_INVALIDARGS;
            break;
        }
        case 't': {
            qv_datetime_t dt = {};
            qv_status_t status = qv_parser_get_datetime(parser, &dt);
            if (status != QV_STATUS_SUCCESS && status != QV_STATUS_UNSUPPORTED)
                return status;
            int n = std::snprintf(text, sizeof(text), "%04i%02i%02iT%02i%02i%02i",
                                  static_cast<int>(dt.year), static_cast<int>(dt.month),
                                  static_cast<int>(dt.day), static_cast<int>(dt.hour),
                                  static_cast<int>(dt.minute), static_cast<int>(dt.second));
            if (n < 0 || static_cast<size_t>(n) >= sizeof(text) ||
                !append(buffer, length, text, static_cast<size_t>(n)))
                return QV_STATUS_INVALIDARGS;
            break;
        }
        default:
            return QV_STATUS_INVALIDARGS; // an unknown placeholder
        }
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t qvtool_raw_output_write(qvtool_output_t *abstract, qv_parser_t *parser,
                                    const unsigned char *data, unsigned int size,
                                    const unsigned char *fingerprint, unsigned int fsize)
{
    auto *output = static_cast<raw_output_t *>(abstract);

    char name[FILENAME_MAX_SIZE];
    qv_status_t status = make_filename(name, output->template_, parser, output->number, fingerprint, fsize);
    if (status != QV_STATUS_SUCCESS) {
        QVTOOL_ERROR("Failed to generate filename from template.");
        qvtool_output_set_error(output, status);
        return QV_STATUS_SUCCESS;
    }

    FILE *file = qvtool_fopen(name, "wb");
    if (file == nullptr) {
        QVTOOL_ERROR("Failed to open the output file.");
        qvtool_output_set_error(output, QV_STATUS_IO);
        return QV_STATUS_SUCCESS;
    }
    // Only a regular file is removed after a failure: a template may name
    // a device or a pipe (/dev/stdout), which is not the writer's to remove.
    bool regular = qvtool_file_is_regular(file);

    errno = 0;
    bool written = data == nullptr || size == 0 || std::fwrite(data, 1, size, file) == size;
    int errcode = written ? 0 : errno;
    errno = 0;
    if (std::fclose(file) != 0 && written) {
        written = false;
        errcode = errno;
    }
    if (!written) {
        if (regular)
            qvtool_remove(name);
        QVTOOL_ERROR("Failed to write the output file.");
        qvtool_output_report_syserror(name, errcode != 0 ? errcode : EIO);
        qvtool_output_set_error(output, QV_STATUS_IO);
    }

    // A dive that could not be stored is not a failure to decode it.
    return QV_STATUS_SUCCESS;
}

} // namespace

qvtool_output_t *qvtool_raw_output_new(const char *template_)
{
    if (template_ == nullptr)
        return nullptr;

    raw_output_t *output = qvtool_output_allocate<raw_output_t>(&raw_vtable);
    if (output == nullptr)
        return nullptr;

    try {
        output->template_ = template_;
    } catch (...) {
        qvtool_output_deallocate(output);
        return nullptr;
    }
    return output;
}
