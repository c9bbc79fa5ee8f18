// qvtool: the checked file of the text writers.
#include "output_file.h"

#include <cerrno>

output_file::~output_file()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

bool output_file::open(const char *filename)
{
    try {
        name_ = filename;
        text.reserve(2 * WRITE_THRESHOLD);
    } catch (...) {
        return false;
    }
    // Binary: the text goes out byte for byte (no line-end translation on
    // Windows), and the offsets the writers keep are those of the file.
    file_ = qvtool_fopen(filename, "wb");
    if (file_ == nullptr)
        return false;
    // The writers hand over large blocks themselves.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    seekable_ = qvtool_file_is_regular(file_);
    return true;
}

void output_file::fail(int errcode)
{
    if (failed())
        return;
    errcode_ = errcode != 0 ? errcode : EIO;
    qvtool_output_set_error(owner_, QV_STATUS_IO);
}

namespace {

// Writes the bytes, keeping the file's position and length up to date.
bool put(FILE *file, const char *data, size_t size, qvtool_offset_t &position, qvtool_offset_t &length)
{
    errno = 0;
    const size_t n = std::fwrite(data, 1, size, file);
    position += static_cast<qvtool_offset_t>(n);
    if (position > length)
        length = position;
    return n == size && !std::ferror(file);
}

} // namespace

void output_file::write()
{
    if (!failed() && !text.empty() && !put(file_, text.data(), text.size(), position_, length_))
        fail(errno);
    text.clear();
}

void output_file::write(const text_buffer &other)
{
    write();
    if (!failed() && !other.empty() && !put(file_, other.data(), other.size(), position_, length_))
        fail(errno);
}

void output_file::flush()
{
    write();
    errno = 0;
    if (!failed() && std::fflush(file_) != 0)
        fail(errno);
}

void output_file::rewind(qvtool_offset_t pos)
{
    write();
    errno = 0;
    if (!failed() && pos != position_) {
        if (!qvtool_file_seek(file_, pos))
            fail(errno);
        else
            position_ = pos;
    }
}

void output_file::cut(qvtool_offset_t size)
{
    flush();
    errno = 0;
    // A file that only grew has nothing after size.
    if (!failed() && size < length_) {
        if (!qvtool_file_truncate(file_, size))
            fail(errno);
        else
            length_ = size;
    }
}

bool output_file::restore(qvtool_offset_t pos, const text_buffer &tail)
{
    if (file_ == nullptr)
        return false;
    text.clear();
    std::clearerr(file_);
    if (!qvtool_file_truncate(file_, pos) || !qvtool_file_seek(file_, pos))
        return false;
    position_ = length_ = pos;
    if (!put(file_, tail.data(), tail.size(), position_, length_) || std::fflush(file_) != 0)
        return false;
    return qvtool_file_truncate(file_, position_);
}

void output_file::close()
{
    write();
    if (file_ == nullptr)
        return;
    // Closing writes what the C library still holds; its failure is a
    // failure of the file like any other.
    errno = 0;
    if (std::fclose(file_) != 0)
        fail(errno);
    file_ = nullptr;
}

void output_file::report(const qvtool_site_t &site)
{
    if (!failed() || reported_)
        return;
    reported_ = true;
    qvtool_error_at(site, "Failed to write the output file.");
    qvtool_output_report_syserror(name_.c_str(), errcode_);
}
