// The Windows services of qvtool (examples/system_win32.cpp and
// examples/terminal_win32.cpp): the cache file replaced in one step, file
// names as UTF-8, files written byte for byte, cut and positioned, the
// console control handler, the terminal questions and the command line.
#include "common.h"
#include "system.h"
#include "terminal.h"

#include <libquivelmarine/buffer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <windows.h>

namespace {

namespace fs = std::filesystem;

// A fresh directory under the temporary folder, removed afterwards.
class Dir {
public:
    Dir()
    {
        path_ = fs::temp_directory_path() / ("qvtool-system-" + std::to_string(GetCurrentProcessId()) + "-" +
                                             std::to_string(GetTickCount64()));
        fs::create_directories(path_);
    }
    ~Dir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }
    // The UTF-8 name of a file in it.
    std::string utf8(const fs::path &name) const
    {
        const std::u8string text = (path_ / name).u8string();
        return std::string(text.begin(), text.end());
    }

private:
    fs::path path_;
};

std::string content_of(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t entries_in(const fs::path &dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct Buffer {
    explicit Buffer(const std::string &bytes) : buffer(qv_buffer_new(bytes.size()))
    {
        qv_buffer_append(buffer, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    }
    ~Buffer() { qv_buffer_free(buffer); }
    qv_buffer_t *buffer;
};

// Line ends and the old end-of-file byte go through unchanged.
const std::string BYTES("\x01\n\r\n\x1A\xFF\x00z", 8);

TEST(QvtoolSystem, ReplaceWritesTheNewContentAndLeavesNoTemporary)
{
    Dir dir;
    const std::string path = dir.utf8("cache.bin");
    { std::ofstream(dir.path() / "cache.bin", std::ios::binary) << "an older and longer fingerprint"; }
    Buffer data(BYTES);
    ASSERT_EQ(qvtool_file_replace(path.c_str(), data.buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(content_of(dir.path() / "cache.bin"), BYTES);
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // A new file, twice in a row (the temporary names do not collide).
    ASSERT_EQ(qvtool_file_replace(dir.utf8("new.bin").c_str(), data.buffer), QV_STATUS_SUCCESS);
    ASSERT_EQ(qvtool_file_replace(dir.utf8("new.bin").c_str(), data.buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(content_of(dir.path() / "new.bin"), BYTES);
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(QvtoolSystem, ReplaceFailuresLeaveEverythingAsItWas)
{
    Dir dir;
    Buffer data(BYTES);
    EXPECT_EQ(qvtool_file_replace(dir.utf8("missing/cache.bin").c_str(), data.buffer), QV_STATUS_IO);
    fs::create_directory(dir.path() / "sub");
    { std::ofstream(dir.path() / "sub" / "inner", std::ios::binary) << "x"; }
    // A directory is not replaced by a file; its temporary goes again.
    EXPECT_EQ(qvtool_file_replace(dir.utf8("sub").c_str(), data.buffer), QV_STATUS_IO);
    EXPECT_TRUE(fs::is_directory(dir.path() / "sub"));
    EXPECT_EQ(entries_in(dir.path()), 1u);
    EXPECT_EQ(qvtool_file_replace(nullptr, data.buffer), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qvtool_file_replace("", data.buffer), QV_STATUS_INVALIDARGS);
}

TEST(QvtoolSystem, Utf8NamesReachTheFile)
{
    Dir dir;
    const fs::path name = fs::path(u8"Tauchgänge-\u6F5C\u6C34.xml");
    const std::string path = dir.utf8(name);
    FILE *file = qvtool_fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(BYTES.data(), 1, BYTES.size(), file), BYTES.size());
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(content_of(dir.path() / name), BYTES);

    Buffer data("fp");
    const std::string cache = dir.utf8(fs::path(u8"\u00E9t\u00E9.bin"));
    ASSERT_EQ(qvtool_file_replace(cache.c_str(), data.buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(content_of(dir.path() / fs::path(u8"\u00E9t\u00E9.bin")), "fp");

    EXPECT_EQ(qvtool_remove(path.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir.path() / name));
    EXPECT_NE(qvtool_remove(path.c_str()), 0);

    // Bytes that are not UTF-8 name no file.
    errno = 0;
    EXPECT_EQ(qvtool_fopen(dir.utf8("x").append("\xFF.xml").c_str(), "wb"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(QvtoolSystem, FilesAreCutAndPositionedBeyondTheTextMode)
{
    Dir dir;
    const std::string path = dir.utf8("out.xml");
    FILE *file = qvtool_fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::setvbuf(file, nullptr, _IONBF, 0);
    EXPECT_TRUE(qvtool_file_is_regular(file));
    ASSERT_EQ(std::fwrite("<a>\n<b>\n</a>\n", 1, 13, file), 13u);
    ASSERT_TRUE(qvtool_file_truncate(file, 8));
    ASSERT_TRUE(qvtool_file_seek(file, 8));
    ASSERT_EQ(std::fwrite("</c>\n", 1, 5, file), 5u);
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(content_of(dir.path() / "out.xml"), "<a>\n<b>\n</c>\n");

    FILE *device = qvtool_fopen("NUL", "wb");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(qvtool_file_is_regular(device));
    std::fclose(device);
}

TEST(QvtoolSystem, TimeBreaksDownInUtc)
{
    std::tm tm = {};
    ASSERT_TRUE(qvtool_gmtime(86400 * 365 + 3661, &tm));
    EXPECT_EQ(tm.tm_year, 71);
    EXPECT_EQ(tm.tm_yday, 0);
    EXPECT_EQ(tm.tm_hour, 1);
    EXPECT_EQ(tm.tm_min, 1);
    EXPECT_EQ(tm.tm_sec, 1);
}

std::atomic<int> interrupted{0};

void on_interrupt()
{
    interrupted.store(interrupted.load() + 1);
}

// The console control handler turns Ctrl-C into the tool's flag and keeps
// the process alive.
TEST(QvtoolSystem, CtrlCReachesTheHandler)
{
    // A test program runs without a console of its own: it gets one, which
    // the event then goes to.
    if (GetConsoleWindow() == nullptr)
        AllocConsole();
    ASSERT_EQ(qvtool_interrupt_install(on_interrupt), 0);
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        GTEST_SKIP() << "no console to send Ctrl-C to (error " << GetLastError() << ")";
    for (int i = 0; i < 200 && interrupted.load() == 0; ++i)
        Sleep(10);
    EXPECT_EQ(interrupted.load(), 1);
}

// Standard error of a test run is a pipe or a file, never the console.
TEST(QvtoolSystem, RedirectedStandardErrorIsNoTerminal)
{
    const DWORD type = GetFileType(GetStdHandle(STD_ERROR_HANDLE));
    if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK)
        GTEST_SKIP() << "standard error is not redirected";
    EXPECT_FALSE(qvtool_stderr_is_terminal());
    EXPECT_EQ(qvtool_stderr_columns(), 80u);
}

// The command line comes as the same words, now in UTF-8.
TEST(QvtoolSystem, ArgumentsAreTheCommandLinesWords)
{
    int argc = 0;
    char **argv = nullptr;
    qvtool_system_arguments(&argc, &argv);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, __argc);
    EXPECT_EQ(argv[argc], nullptr);
    for (int i = 1; i < argc; ++i)
        EXPECT_STREQ(argv[i], __argv[i]);
}

} // namespace
