// The steps the end-to-end download tests of the device families share:
// qvsim serving one model (on a pseudo-terminal, or through the fake
// Bluetooth daemon on a private bus), qvtool's download of it against a
// golden file, the second download that the fingerprint cache leaves
// empty, the clock, and an injected fault that fails the download while
// keeping the dives that came before it.
#ifndef QV_TEST_SUPPORT_E2E_DOWNLOAD_H
#define QV_TEST_SUPPORT_E2E_DOWNLOAD_H

#include "bus_environment.h"
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// What a download must produce.
struct GoldenDownload {
    std::string file = {};                 // the golden file the XML equals
    std::vector<std::string> reports = {}; // texts the download's standard error holds (device events)
    std::optional<size_t> dives = {};      // the number of dives in the XML, when checked
    bool clean = true;                     // standard error holds no ERROR line
    bool fingerprints = true;              // false: both sides are compared without their fingerprints
    std::vector<std::string> absent = {};  // texts the download's standard error must not hold
    bool clock_pair_dates = false;         // the dates may be a second off (see expect_golden_within_a_second)
};

// A fault qvsim injects, and how the download ends with it.
struct DownloadFault {
    std::vector<std::string> faults = {}; // each given to qvsim with -f
    std::string message = {};             // a text standard error holds
    std::optional<size_t> dives = {};     // the dives kept (or delivered) in the XML, when checked
    int exit_code = 1;
    // When given, the fault strikes once: a download after it succeeds with
    // these dives.
    std::optional<size_t> next_dives = {};
};

// The text equals the expected one; a difference is shown by its first
// line, not by both whole files.
inline void expect_same_text(const std::string &text, const std::string &expected, const std::string &name)
{
    if (text == expected)
        return;
    size_t line = 1;
    size_t start = 0;
    while (start < text.size() && start < expected.size()) {
        const size_t end = text.find('\n', start);
        const size_t expected_end = expected.find('\n', start);
        if (end != expected_end || end == std::string::npos ||
            text.compare(start, end - start, expected, start, expected_end - start) != 0)
            break;
        start = end + 1;
        ++line;
    }
    const auto line_at = [start](const std::string &t) {
        return start < t.size() ? t.substr(start, t.find('\n', start) - start) : std::string("<end of file>");
    };
    ADD_FAILURE() << "the XML differs from " << name << " at line " << line << " (" << text.size() << " bytes, "
                  << expected.size() << " expected)\n  got:      " << line_at(text)
                  << "\n  expected: " << line_at(expected);
}

// The seconds since 1970 of a date as the XML prints it (UTC).
inline std::optional<std::time_t> seconds_of(const std::string &text)
{
    std::tm tm = {};
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm);
}

// The XML equals the golden file, except that each date may be up to a
// second later or earlier: dives dated from the clock pair of the download
// (the device clock and the host's time taken together) against a
// simulator whose clock follows the host's can come out a second off.
inline void expect_golden_within_a_second(const std::string &xml, const std::string &name)
{
    const std::string expected = golden(name);
    const std::regex date("<datetime>([0-9: -]+) \\+00:00</datetime>");
    std::vector<std::string> got_dates, expected_dates;
    for (std::sregex_iterator it(xml.begin(), xml.end(), date), end; it != end; ++it)
        got_dates.push_back((*it)[1]);
    for (std::sregex_iterator it(expected.begin(), expected.end(), date), end; it != end; ++it)
        expected_dates.push_back((*it)[1]);
    ASSERT_EQ(got_dates.size(), expected_dates.size()) << xml;
    ASSERT_FALSE(expected_dates.empty());
    for (size_t i = 0; i < got_dates.size(); i++) {
        const auto got = seconds_of(got_dates[i]), want = seconds_of(expected_dates[i]);
        ASSERT_TRUE(got && want) << got_dates[i];
        EXPECT_LE(std::labs(static_cast<long>(*got - *want)), 1L) << got_dates[i] << " vs " << expected_dates[i];
    }
    EXPECT_EQ(std::regex_replace(xml, date, "<datetime/>"), std::regex_replace(expected, date, "<datetime/>"));
}

// One model served by qvsim to runs of qvtool. The transport is qvsim's
// --transport and qvtool's -t ("" for the pseudo-terminal, where neither is
// given); tool_transport overrides what qvtool is given ("" for none, when
// qvtool is to choose the transport itself).
class ServedModel {
public:
    ServedModel(std::string model, std::string transport = "", const ProcessOptions &options = {})
        : model_(std::move(model)), transport_(std::move(transport)), tool_transport_(transport_),
          sim_options_(options), tool_options_(options)
    {
    }

    // qvtool is given this transport instead ("" for none).
    ServedModel &tool_transport(std::string transport)
    {
        tool_transport_ = std::move(transport);
        return *this;
    }

    // qvtool runs in UTC (qvsim keeps the host's time zone): the times of
    // records without a time zone, local times, print as they are stored.
    ServedModel &qvtool_in_utc()
    {
        tool_options_.environment.push_back("TZ=UTC");
        return *this;
    }

    const std::string &model() const { return model_; }

    // Starts qvsim (stopping one still running) with the faults and the
    // further arguments.
    ::testing::AssertionResult serve(const std::vector<std::string> &faults = {},
                                     const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"-d", model_};
        if (!transport_.empty())
            args.insert(args.end(), {"--transport", transport_});
        for (const std::string &fault : faults)
            args.insert(args.end(), {"-f", fault});
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<Qvsim>();
        return sim_->start(args, sim_options_);
    }

    // Where qvsim serves the device.
    const std::string &where() const { return sim_->where(); }

    // qvtool -d <model> <command> [-t <transport>] <args> <where>.
    ProcessResult run(const std::string &command, const std::vector<std::string> &args = {}) const
    {
        std::vector<std::string> all = {"-d", model_, command};
        if (!tool_transport_.empty())
            all.insert(all.end(), {"-t", tool_transport_});
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(sim_->where());
        return qvtool(all, tool_options_);
    }

    // A download into xml, with the fingerprint cache when one is given.
    ProcessResult download(const std::string &xml, const std::string &cache = "") const
    {
        std::vector<std::string> args;
        if (!cache.empty())
            args.insert(args.end(), {"-c", cache});
        args.insert(args.end(), {"-o", xml});
        return run("download", args);
    }

    // A download (filling the cache when one is given) whose XML equals the
    // golden file; the run, for further checks.
    ProcessResult expect_golden_download(const GoldenDownload &expected, const std::string &cache = "") const
    {
        SCOPED_TRACE(model_ + " download");
        TempDir dir;
        const ProcessResult result = download(dir.file("dives.xml"), cache);
        expect_exit(result, 0);
        if (expected.clean) {
            EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
        }
        for (const std::string &report : expected.reports) {
            EXPECT_NE(result.err.find(report), std::string::npos) << report << "\n" << result.err;
        }
        for (const std::string &text : expected.absent) {
            EXPECT_EQ(result.err.find(text), std::string::npos) << text << "\n" << result.err;
        }
        const std::string xml = file_text(dir.file("dives.xml"));
        if (expected.clock_pair_dates) {
            expect_golden_within_a_second(xml, expected.file);
        } else if (expected.fingerprints) {
            expect_same_text(xml, golden(expected.file), expected.file);
        } else {
            expect_same_text(without_fingerprints(xml), without_fingerprints(golden(expected.file)), expected.file);
        }
        if (expected.dives) {
            EXPECT_EQ(count_of(xml, "<dive>"), *expected.dives);
        }
        return result;
    }

    // A download with the cache a download before filled: nothing is new,
    // and that is no failure.
    void expect_nothing_new(const std::string &cache) const
    {
        SCOPED_TRACE(model_ + " download with the cache");
        TempDir dir;
        const ProcessResult result = download(dir.file("none.xml"), cache);
        expect_exit(result, 0);
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Dive: "), std::string::npos) << result.err;
        EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");
    }

    // The golden download filling a new cache, then the download that the
    // cache leaves empty.
    void expect_golden_then_nothing_new(const GoldenDownload &expected) const
    {
        TempDir dir;
        const std::string cache = dir.file("cache");
        ASSERT_TRUE(std::filesystem::create_directory(cache));
        expect_golden_download(expected, cache);
        expect_nothing_new(cache);
    }

    // The clock is set without an error.
    void expect_timesync() const
    {
        SCOPED_TRACE(model_ + " timesync");
        const ProcessResult result = run("timesync");
        expect_exit(result, 0);
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    }

    // qvsim, served with the fault, fails (or recovers in) the download as
    // expected, and the XML keeps the dives that came before.
    void expect_fault(const DownloadFault &fault)
    {
        SCOPED_TRACE(model_ + " with " + fault.faults.front());
        ASSERT_TRUE(serve(fault.faults));
        TempDir dir;
        const ProcessResult result = download(dir.file("dives.xml"));
        expect_exit(result, fault.exit_code);
        EXPECT_NE(result.err.find(fault.message), std::string::npos) << result.err;
        if (fault.dives) {
            EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), *fault.dives);
        }
        if (fault.next_dives) {
            const ProcessResult next = download(dir.file("next.xml"));
            expect_exit(next, 0, "the download after the fault");
            EXPECT_EQ(count_of(file_text(dir.file("next.xml")), "<dive>"), *fault.next_dives);
        }
        stop();
    }

    // Stops qvsim and returns how it ended.
    ProcessResult stop() { return sim_->stop(); }

    // qvsim, stopped, ends cleanly.
    void expect_clean_stop()
    {
        const ProcessResult stopped = stop();
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    }

private:
    std::string model_;
    std::string transport_;
    std::string tool_transport_;
    ProcessOptions sim_options_;
    ProcessOptions tool_options_;
    std::unique_ptr<Qvsim> sim_;
};

// A test of models served over Bluetooth through the fake Bluetooth daemon
// on a private bus, which each test starts.
class BluetoothDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus_.start()); }

    // A model served over the transport, whose runs find the private bus.
    ServedModel served(const std::string &model, const std::string &transport = "ble") const
    {
        return ServedModel(model, transport, bus_.options());
    }

    const ProcessOptions &bus_options() const { return bus_.options(); }

private:
    BusEnvironment bus_;
};

} // namespace qvtest

#endif
