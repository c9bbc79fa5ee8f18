// A limit on the size of the files this process (and the programs it
// starts) may write, for the object's lifetime. SIGXFSZ is ignored
// meanwhile, so that a write past the limit fails with EFBIG instead of
// ending the writer: how a full disk is shown to a writer of regular files.
#ifndef QV_TEST_SUPPORT_FILE_SIZE_LIMIT_H
#define QV_TEST_SUPPORT_FILE_SIZE_LIMIT_H

#include <csignal>

#include <sys/resource.h>

namespace qvtest {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ok_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0;
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool ok() const { return ok_; }

private:
    struct rlimit saved_ = {};
    void (*handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

} // namespace qvtest

#endif
