// qvtool: the operating-system services on Windows.
#include "common.h"
#include "system.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

namespace {

// The wide-character form of a UTF-8 text; false for text that is not
// UTF-8 (or when memory runs out).
bool widen(const char *text, std::wstring &out)
{
    try {
        const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
        if (size <= 0)
            return false;
        out.resize(static_cast<size_t>(size));
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), size) != size)
            return false;
        out.resize(static_cast<size_t>(size) - 1);
        return true;
    } catch (...) {
        return false;
    }
}

// The UTF-8 form of a wide-character text.
bool narrow(const wchar_t *text, std::string &out)
{
    try {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (size <= 0)
            return false;
        out.resize(static_cast<size_t>(size));
        if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr) != size)
            return false;
        out.resize(static_cast<size_t>(size) - 1);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

void qvtool_system_arguments(int *argc, char ***argv)
{
    // The C library hands the arguments over in the system's ANSI code
    // page, which cannot hold every file name; the wide-character command
    // line can. Kept for the whole run: argv points into it.
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;

    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return;
    bool ok = count > 0;
    try {
        texts.assign(static_cast<size_t>(count), std::string());
        for (int i = 0; ok && i < count; ++i)
            ok = narrow(wide[i], texts[static_cast<size_t>(i)]);
        if (ok) {
            pointers.clear();
            for (auto &text : texts)
                pointers.push_back(text.data());
            pointers.push_back(nullptr);
        }
    } catch (...) {
        ok = false;
    }
    LocalFree(wide);
    if (!ok)
        return;
    *argc = count;
    *argv = pointers.data();
}

FILE *qvtool_fopen(const char *path, const char *mode)
{
    std::wstring wpath, wmode;
    if (path == nullptr || mode == nullptr || !widen(path, wpath) || !widen(mode, wmode)) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(wpath.c_str(), wmode.c_str());
}

int qvtool_remove(const char *path)
{
    std::wstring wpath;
    if (path == nullptr || !widen(path, wpath)) {
        errno = EINVAL;
        return -1;
    }
    return _wremove(wpath.c_str());
}

void qvtool_binary_mode(FILE *stream)
{
    std::fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
}

bool qvtool_file_is_regular(FILE *file)
{
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

bool qvtool_file_seek(FILE *file, qvtool_offset_t pos)
{
    return _fseeki64(file, pos, SEEK_SET) == 0;
}

bool qvtool_file_truncate(FILE *file, qvtool_offset_t size)
{
    const errno_t error = _chsize_s(_fileno(file), size);
    if (error != 0)
        errno = error;
    return error == 0;
}

bool qvtool_gmtime(std::time_t time, std::tm *out)
{
    return gmtime_s(out, &time) == 0;
}

namespace {

std::atomic<void (*)(void)> g_interrupt{nullptr};

// Runs on a thread of its own that the system starts for the console
// event. Ctrl-C and Ctrl-Break are the interrupt keys: they ask for the
// cancellation and the process goes on to end the operation cleanly.
// Closing the console, logging off and shutting down keep the default
// handling.
BOOL WINAPI console_handler(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    void (*handler)(void) = g_interrupt.load();
    if (handler != nullptr)
        handler();
    return TRUE;
}

} // namespace

int qvtool_interrupt_install(void (*handler)(void))
{
    g_interrupt.store(handler);
    return SetConsoleCtrlHandler(console_handler, TRUE) ? 0 : -1;
}

qv_status_t qvtool_file_replace(const char *path, const qv_buffer_t *buffer)
{
    if (path == nullptr || *path == '\0')
        return QV_STATUS_INVALIDARGS;

    std::wstring target;
    if (!widen(path, target))
        return QV_STATUS_IO;

    // A temporary beside the file (the same volume, so that the move is a
    // rename), with a name no other run uses at the same time.
    std::wstring temporary;
    HANDLE handle = INVALID_HANDLE_VALUE;
    static unsigned int counter = 0;
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t suffix[32];
        _snwprintf(suffix, sizeof(suffix) / sizeof(suffix[0]), L".%08lX%04X",
                   static_cast<unsigned long>(GetCurrentProcessId()), ++counter & 0xFFFFu);
        suffix[sizeof(suffix) / sizeof(suffix[0]) - 1] = L'\0';
        try {
            temporary = target + suffix;
        } catch (...) {
            return QV_STATUS_NOMEMORY;
        }
        handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return QV_STATUS_IO;
    }
    if (handle == INVALID_HANDLE_VALUE)
        return QV_STATUS_IO;

    bool ok = true;
    const unsigned char *data = qv_buffer_get_data(buffer);
    size_t size = qv_buffer_get_size(buffer);
    size_t done = 0;
    while (ok && done < size) {
        const size_t rest = size - done;
        const DWORD chunk = rest > 0x40000000u ? 0x40000000u : static_cast<DWORD>(rest);
        DWORD written = 0;
        if (!WriteFile(handle, data + done, chunk, &written, nullptr) || written == 0)
            ok = false;
        else
            done += written;
    }
    // On the disk before it takes the place of the old file.
    if (ok && !FlushFileBuffers(handle))
        ok = false;
    if (!CloseHandle(handle))
        ok = false;
    if (ok && !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ok = false;

    if (!ok) {
        DeleteFileW(temporary.c_str());
        return QV_STATUS_IO;
    }
    return QV_STATUS_SUCCESS;
}
