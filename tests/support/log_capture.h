// Recording a context's log lines in a test: a log function that appends
// every line to a std::vector<Logged>, and a fixture that owns a context
// logging into one.
#ifndef QV_TEST_SUPPORT_LOG_CAPTURE_H
#define QV_TEST_SUPPORT_LOG_CAPTURE_H

#include <libquivelmarine/context.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace qvtest {

// One log line as the context reported it.
struct Logged {
    qv_loglevel_t level;
    std::string file;
    unsigned int line;
    std::string function;
    std::string message;
};

// A qv_logfunc_t; userdata is the std::vector<Logged> to append to.
inline void capture_log(qv_context_t *, qv_loglevel_t level, const char *file, unsigned int line,
                        const char *function, const char *message, void *userdata)
{
    static_cast<std::vector<Logged> *>(userdata)->push_back({level, file, line, function, message});
}

// A fixture with a fresh context whose log lines at the given level and
// above go to logged. Fixtures that own more objects (a stream, a device)
// release them in their own TearDown before calling this one's, which frees
// the context.
class LoggedContextTest : public ::testing::Test {
protected:
    explicit LoggedContextTest(qv_loglevel_t level = QV_LOGLEVEL_WARNING) : level_(level) {}

    void SetUp() override
    {
        ASSERT_EQ(qv_context_new(&context), QV_STATUS_SUCCESS);
        qv_context_set_loglevel(context, level_);
        qv_context_set_logfunc(context, capture_log, &logged);
    }

    void TearDown() override
    {
        qv_context_free(context);
        context = nullptr;
    }

    // Whether a line with exactly this message was logged (at any level).
    bool logged_message(const std::string &message) const
    {
        return logged_count(message) > 0;
    }

    // Whether a line with exactly this level and message was logged.
    bool logged_message(qv_loglevel_t level, const std::string &message) const
    {
        return std::any_of(logged.begin(), logged.end(),
                           [&](const Logged &l) { return l.level == level && l.message == message; });
    }

    // How many lines with exactly this message were logged.
    size_t logged_count(const std::string &message) const
    {
        return static_cast<size_t>(
            std::count_if(logged.begin(), logged.end(), [&](const Logged &l) { return l.message == message; }));
    }

    qv_context_t *context = nullptr;
    std::vector<Logged> logged;

private:
    qv_loglevel_t level_;
};

} // namespace qvtest

#endif
