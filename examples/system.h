// qvtool: what the tool asks of the operating system besides the terminal,
// in one place. Each function has one implementation per system
// (system_posix.cpp, system_win32.cpp); the rest of the tool is the same
// everywhere.
//
// File names are UTF-8 text everywhere: on Windows the command line is
// taken as UTF-8 (qvtool_system_arguments) and every file is opened by its
// wide-character name, so that any name the user can type reaches the file.
#ifndef QVTOOL_SYSTEM_H
#define QVTOOL_SYSTEM_H

#include <cstdint>
#include <cstdio>
#include <ctime>

// Replaces the program's arguments by their UTF-8 form where the system
// hands them over in another encoding (Windows); elsewhere leaves them.
void qvtool_system_arguments(int *argc, char ***argv);

// Opens a file like std::fopen, by its UTF-8 name.
FILE *qvtool_fopen(const char *path, const char *mode);
// Removes a file by its UTF-8 name; 0 on success, like std::remove.
int qvtool_remove(const char *path);

// Switches a standard stream to binary data: no newline translation (the
// raw memory images and dives go through standard input and output).
void qvtool_binary_mode(FILE *stream);

// Offsets in files, large files included.
using qvtool_offset_t = std::int64_t;
// True when the open file is a regular file (not a device, a pipe or a
// console).
bool qvtool_file_is_regular(FILE *file);
// Moves the file's position; false with errno set on failure.
bool qvtool_file_seek(FILE *file, qvtool_offset_t pos);
// Cuts the file to size bytes (the C library's buffer must be flushed);
// false with errno set on failure.
bool qvtool_file_truncate(FILE *file, qvtool_offset_t size);

// The calendar time in UTC; false when it cannot be broken down.
bool qvtool_gmtime(std::time_t time, std::tm *out);

// Calls handler when the user presses the interrupt key (SIGINT on POSIX
// systems; Ctrl-C and Ctrl-Break at a Windows console). The handler runs in
// a signal handler or on another thread: it may only store into a
// lock-free atomic. Returns 0 on success, -1 when it cannot be installed.
int qvtool_interrupt_install(void (*handler)(void));

#endif
