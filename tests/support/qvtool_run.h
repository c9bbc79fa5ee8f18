// The scaffolding of the end-to-end tests: qvsim serving a device in the
// background, runs of the real qvtool, their exit checks, the golden files
// and the small text and byte helpers the comparisons use.
#ifndef QV_TEST_SUPPORT_QVTOOL_RUN_H
#define QV_TEST_SUPPORT_QVTOOL_RUN_H

#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace qvtest {

// qvsim running in the background, serving one device. The first line it
// prints says where the device is: a terminal path, or a Bluetooth address.
// The destructor stops a qvsim that is still running.
class Qvsim {
public:
    Qvsim() = default;
    ~Qvsim()
    {
        if (running_)
            stop();
    }
    Qvsim(const Qvsim &) = delete;
    Qvsim &operator=(const Qvsim &) = delete;

#ifdef QV_TEST_QVSIM
    // Starts qvsim with args and reads where it serves the device from its
    // first line of output, which must be non-empty and, when prefix is
    // given, start with it.
    ::testing::AssertionResult start(const std::vector<std::string> &args, const ProcessOptions &options = {},
                                     const std::string &prefix = "")
    {
        if (!process_.start(QV_TEST_QVSIM, args, options))
            return ::testing::AssertionFailure() << "qvsim did not start: " << process_.error();
        running_ = true;
        std::optional<std::string> line = process_.read_line(Stream::out, std::chrono::seconds(30));
        if (!line || line->empty() || line->rfind(prefix, 0) != 0)
            return ::testing::AssertionFailure()
                   << "qvsim printed no terminal path or address; stdout: " << process_.output(Stream::out)
                   << "\nstderr: " << process_.output(Stream::err);
        where_ = *line;
        return ::testing::AssertionSuccess();
    }
#endif

    // The terminal's path (or the device's Bluetooth address).
    const std::string &path() const { return where_; }
    const std::string &where() const { return where_; }

    // Stops qvsim with the signal and returns how it ended.
    ProcessResult stop(int sig = SIGTERM)
    {
        running_ = false;
        process_.signal(sig);
        return process_.wait(std::chrono::seconds(30));
    }

private:
    Process process_;
    std::string where_;
    bool running_ = false;
};

// Runs the real qvtool with args to its end (options.timeout bounds it).
inline ProcessResult qvtool(const std::vector<std::string> &args, const ProcessOptions &options = {})
{
    return run_process(QV_TEST_QVTOOL, args, options);
}

// The run ended by itself with the exit code; what names the run in the
// failure messages.
inline void expect_exit(const ProcessResult &result, int code, const std::string &what = "")
{
    EXPECT_EQ(result.error, "") << what;
    EXPECT_FALSE(result.timed_out) << what;
    EXPECT_EQ(result.term_signal, 0) << what;
    EXPECT_EQ(result.exit_code, code) << what << "\nstderr:\n" << result.err.substr(0, 4000);
}

// The content of a file in the golden directory; a missing one fails the test.
inline std::string golden(const std::string &name)
{
    std::optional<std::string> content = read_file(std::string(QV_TEST_GOLDEN_DIR) + "/" + name);
    EXPECT_TRUE(content.has_value()) << "missing golden file " << name;
    return content.value_or("");
}

// The content of a file, or a text saying it is missing (which no expected
// content equals).
inline std::string file_text(const std::string &path)
{
    return read_file(path).value_or("<missing file " + path + ">");
}

// How often what occurs in text, without overlaps.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++count;
    return count;
}

// The XML without its <fingerprint> lines.
inline std::string without_fingerprints(const std::string &xml)
{
    return std::regex_replace(xml, std::regex("<fingerprint>[0-9A-F]*</fingerprint>\n"), "");
}

// The report lines carry source line numbers; the tests compare the rest.
inline std::string without_line_numbers(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"(\.cpp:[0-9]+ \()"), ".cpp:N (");
}

// Standard error without the library's warnings (a pseudo-terminal has no
// modem lines, which the serial port reports once).
inline std::string without_warnings(const std::string &err)
{
    return std::regex_replace(err, std::regex("(^|\n)WARNING: [^\n]*"), "");
}

using Bytes = std::vector<uint8_t>;

inline bool write_bytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline std::string text_of(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The bytes as upper-case hexadecimal digits, two a byte.
inline std::string hex(const Bytes &bytes)
{
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        text += digits;
    }
    return text;
}

// "qvtool arg1 arg2 ...", naming a run in failure messages.
inline std::string join(const std::vector<std::string> &args)
{
    std::string text;
    for (const auto &arg : args)
        text += (text.empty() ? "" : " ") + arg;
    return "qvtool " + text;
}

} // namespace qvtest

#endif
