// The Intel HEX record reader: good files, every kind of malformed record,
// rewinding, and the argument errors of opening.
#include <libquivelmarine/context.h>

#include "backends/hw/ihex.h"

#include "sim/hw/hw_ostc_firmware.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using qvtest::Logged;
using Bytes = std::vector<uint8_t>;
namespace hw = qvsim::hw;

class IhexTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_ihex_file_close(file);
        LoggedContextTest::TearDown();
    }

    void open(const std::string &text)
    {
        qv_ihex_file_close(file);
        file = nullptr;
        ASSERT_EQ(qv_ihex_file_open_buffer(&file, context, reinterpret_cast<const unsigned char *>(text.data()),
                                           text.size()),
                  QV_STATUS_SUCCESS);
    }

    qv_ihex_file_t *file = nullptr;
};

TEST_F(IhexTest, ReadsEveryRecordType)
{
    const std::string text = hw::ihex_record(4, 0, {0x00, 0x01}) +           // extended linear address
                             hw::ihex_record(0, 0x1234, {0xDE, 0xAD, 0xBE, 0xEF}) +
                             hw::ihex_record(0, 0xFFF0, {}) +                   // empty data record
                             hw::ihex_record(2, 0, {0x10, 0x00}) +              // extended segment address
                             hw::ihex_record(3, 0, {1, 2, 3, 4}) +              // start segment address
                             hw::ihex_record(5, 0, {5, 6, 7, 8}) +              // start linear address
                             "\n\n\r\n" + hw::ihex_record(1, 0, {});            // end of file
    open(text);

    qv_ihex_record_t record;
    const struct {
        unsigned int type, address;
        Bytes data;
    } expected[] = {
        {4, 0, {0x00, 0x01}}, {0, 0x1234, {0xDE, 0xAD, 0xBE, 0xEF}}, {0, 0xFFF0, {}},
        {2, 0, {0x10, 0x00}}, {3, 0, {1, 2, 3, 4}},                   {5, 0, {5, 6, 7, 8}},
        {1, 0, {}},
    };
    for (const auto &e : expected) {
        ASSERT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_SUCCESS);
        EXPECT_EQ(record.type, e.type);
        EXPECT_EQ(record.address, e.address);
        EXPECT_EQ(Bytes(record.data, record.data + record.length), e.data);
    }
    EXPECT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_DONE);
    EXPECT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_DONE);

    // Back to the start.
    ASSERT_EQ(qv_ihex_file_reset(file), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_SUCCESS);
    EXPECT_EQ(record.type, 4u);
    EXPECT_TRUE(logged.empty());
}

TEST_F(IhexTest, LongestRecordAndLowerCase)
{
    Bytes data(255);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    std::string text = hw::ihex_record(0, 0xABCD, data);
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    open(text);
    qv_ihex_record_t record;
    ASSERT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_SUCCESS);
    EXPECT_EQ(record.length, 255u);
    EXPECT_EQ(record.address, 0xABCDu);
    EXPECT_EQ(Bytes(record.data, record.data + 255), data);
    EXPECT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_DONE);
}

TEST_F(IhexTest, EmptyFileIsDone)
{
    open("");
    qv_ihex_record_t record;
    EXPECT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_DONE);
    open("\r\n\n");
    EXPECT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_DONE);
}

struct BadCase {
    const char *name;
    std::string text;
    qv_status_t status;
    std::string message;
};

TEST_F(IhexTest, MalformedRecords)
{
    const std::string good = hw::ihex_record(0, 0x0100, {1, 2, 3});
    const std::vector<BadCase> cases = {
        {"start code", "X" + good, QV_STATUS_DATAFORMAT, "Unexpected character (0x58)."},
        {"space", " " + good, QV_STATUS_DATAFORMAT, "Unexpected character (0x20)."},
        {"short header", ":0301", QV_STATUS_IO, "Failed to read the header."},
        {"short data", good.substr(0, 14), QV_STATUS_IO, "Failed to read the data."},
        {"missing checksum", good.substr(0, good.size() - 4), QV_STATUS_IO, "Failed to read the data."},
        {"hex in header", ":03G10000010203F6\r\n", QV_STATUS_DATAFORMAT, "Invalid hexadecimal character."},
        {"hex in data", ":0301000001Z203F6\r\n", QV_STATUS_DATAFORMAT, "Invalid hexadecimal character."},
        {"checksum", hw::ihex_record(0, 0x0100, {1, 2, 3}, 0x00), QV_STATUS_DATAFORMAT,
         "Unexpected checksum (0x00, 0xf6)."},
        {"type", hw::ihex_record(6, 0, {}), QV_STATUS_DATAFORMAT, "Invalid record type (0x06)."},
        {"type 0xff", hw::ihex_record(0xFF, 0, {}), QV_STATUS_DATAFORMAT, "Invalid record type (0xff)."},
        {"eof with data", hw::ihex_record(1, 0, {0}), QV_STATUS_DATAFORMAT, "Invalid record length or address."},
        {"eof with address", hw::ihex_record(1, 0x10, {}), QV_STATUS_DATAFORMAT,
         "Invalid record length or address."},
        {"esa length", hw::ihex_record(2, 0, {1}), QV_STATUS_DATAFORMAT, "Invalid record length or address."},
        {"ssa length", hw::ihex_record(3, 0, {1, 2}), QV_STATUS_DATAFORMAT, "Invalid record length or address."},
        {"ela address", hw::ihex_record(4, 1, {0, 1}), QV_STATUS_DATAFORMAT, "Invalid record length or address."},
        {"sla length", hw::ihex_record(5, 0, {1, 2, 3}), QV_STATUS_DATAFORMAT, "Invalid record length or address."},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        open(c.text);
        qv_ihex_record_t record;
        EXPECT_EQ(qv_ihex_file_read(file, &record), c.status);
        EXPECT_TRUE(logged_message(c.message)) << (logged.empty() ? "(nothing logged)" : logged[0].message);
    }

    // A bad record after good ones.
    open(good + good + "::");
    qv_ihex_record_t record;
    EXPECT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_ihex_file_read(file, &record), QV_STATUS_IO);
}

TEST_F(IhexTest, OpenErrors)
{
    qv_ihex_file_t *other = nullptr;
    EXPECT_EQ(qv_ihex_file_open(nullptr, context, "x.hex"), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message("Invalid arguments."));
    EXPECT_EQ(qv_ihex_file_open(&other, context, nullptr), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(qv_ihex_file_open(&other, context, "/nonexistent/firmware.hex"), QV_STATUS_IO);
    EXPECT_TRUE(logged_message("Failed to open the file."));
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(qv_ihex_file_read(nullptr, nullptr), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_ihex_file_close(nullptr), QV_STATUS_SUCCESS);
}

TEST_F(IhexTest, ReadsAFileFromDisk)
{
    char path[] = "/tmp/qv_ihex_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const Bytes image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    const std::string text = hw::ihex_file(image);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);

    ASSERT_EQ(qv_ihex_file_open(&file, context, path), QV_STATUS_SUCCESS);
    Bytes read;
    qv_ihex_record_t record;
    qv_status_t status;
    while ((status = qv_ihex_file_read(file, &record)) == QV_STATUS_SUCCESS) {
        if (record.type == 0)
            read.insert(read.end(), record.data, record.data + record.length);
    }
    EXPECT_EQ(status, QV_STATUS_DONE);
    EXPECT_EQ(read, image);
    std::remove(path);
}

} // namespace
