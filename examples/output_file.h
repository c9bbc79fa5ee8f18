// qvtool: the file of a text writer (XML, UDDF), with every operation on it
// checked.
//
// The writer builds its text in memory (text) and hands it to the file in
// large blocks. The first failure (a full disk, a file-size limit, a lost
// network file system) is kept: in the writer's error (QV_STATUS_IO) and
// with the system's reason, which report() prints once; after it, nothing
// more goes into the file through write() and flush().
#ifndef QVTOOL_OUTPUT_FILE_H
#define QVTOOL_OUTPUT_FILE_H

#include "common.h"
#include "output.h"
#include "system.h"
#include "text_buffer.h"

#include <cstdio>
#include <string>

class output_file {
public:
    // Text waiting beyond this size is written while the writer works,
    // so that a failure shows where it happens and memory stays small.
    static constexpr size_t WRITE_THRESHOLD = 64 * 1024;

    explicit output_file(qvtool_output_t *owner) : owner_(owner) {}
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Creates (or truncates) the file for writing. False when it cannot be
    // created or memory runs out.
    bool open(const char *filename);

    const std::string &name() const { return name_; }
    bool failed() const { return owner_->error != QV_STATUS_SUCCESS; }

    // The text waiting to be written.
    text_buffer text;

    // Writes the waiting text to the file, unless an earlier operation
    // failed; the text is dropped either way.
    void write();
    // Writes other text after the waiting text (which must have been
    // written first), unless an earlier operation failed.
    void write(const text_buffer &other);
    void write_if_large()
    {
        if (text.size() >= WRITE_THRESHOLD)
            write();
    }
    // write(), then pushes everything to the operating system.
    void flush();

    // True for a regular file, whose text can be replaced from a position
    // on (offset, rewind, cut); false for devices and pipes.
    bool seekable() const { return seekable_; }
    // Where the waiting text ends in the file: the position the next text
    // goes to once it is written.
    qvtool_offset_t offset() const { return position_ + static_cast<qvtool_offset_t>(text.size()); }
    // Writes the waiting text and continues at pos (regular files).
    void rewind(qvtool_offset_t pos);
    // Writes the waiting text and cuts the file to size bytes, when it is
    // longer (regular files).
    void cut(qvtool_offset_t size);

    // Writes text at pos and cuts the file there, even after a failure:
    // how a writer puts back the end of a document that fitted before.
    // False when that fails too.
    bool restore(qvtool_offset_t pos, const text_buffer &text);

    // Writes what is waiting and closes the file; a failure there is a
    // failure like any other.
    void close();

    // Reports the first failure once, at the site:
    //   ERROR: Failed to write the output file. [in <site>]
    //   ERROR: <file name>: <system's reason>
    void report(const qvtool_site_t &site);

private:
    void fail(int errcode);

    qvtool_output_t *owner_;
    FILE *file_ = nullptr;
    std::string name_;
    bool seekable_ = false;
    qvtool_offset_t position_ = 0; // where the file continues
    qvtool_offset_t length_ = 0;   // how long the file is (regular files)
    int errcode_ = 0;       // the system's code of the first failure
    bool reported_ = false; // the failure has been reported
};

#endif
