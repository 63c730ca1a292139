// The few operating-system calls the tool makes that the standard library
// does not offer, kept in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum PlatformFileKind { PLATFORM_ABSENT, PLATFORM_UNKNOWN, PLATFORM_FILE, PLATFORM_DIR, PLATFORM_OTHER };

// What lies at path: PLATFORM_ABSENT only when the query says no such entry exists,
// PLATFORM_UNKNOWN when the query failed for another reason.
PlatformFileKind platform_file_kind(const char* path);
// The size of the regular file open as fd; false for anything else (a pipe, a
// device) or when the system cannot tell.
bool platform_regular_file_size(int fd, uint64_t* size);
// What stands at a name where a regular file was wanted.
enum PlatformSpecialKind { PLATFORM_NOT_SPECIAL, PLATFORM_IS_DIRECTORY, PLATFORM_IS_PIPE, PLATFORM_IS_DEVICE,
                           PLATFORM_IS_SOCKET };
// Opens the regular file at path (a link to one is followed) for reading in
// binary mode. Anything else is neither read nor waited on (a pipe without a
// writer would hold the run forever, a device would give endless or no
// bytes): null with *special saying what it is. Null with errno set, and
// *special PLATFORM_NOT_SPECIAL, when the file cannot be opened; EBUSY when
// another program holds it open against readers (Windows).
FILE* platform_open_read(const char* path, PlatformSpecialKind* special);
// A stream that reads bytes (at least one) as a file holding them would be
// read, for code that reads files; bytes must stay as they are while it is
// open. Nothing of it reaches a disk that a user sees. Null with errno set on
// failure.
FILE* platform_open_bytes(const std::string& bytes);
// The names that pattern stands for where the shell does not expand
// wildcards itself (Windows: * and ? in the last part of a path), sorted;
// none when nothing matches. Elsewhere the pattern itself, as the shell left it.
std::vector<std::string> platform_expand(const std::string& pattern);
// Where another program holds a file open that a call below renames,
// replaces, removes or creates (Windows: a virus scanner, a search indexer
// or a cloud-sync client opens a new file for a moment, and the system
// refuses with a sharing violation or access denied), the call is tried
// again, with a growing pause, for up to 5 seconds; waiting, when given, is
// told once when the wait begins, with the program that holds the file
// (empty where the system does not say). A file still held then fails the
// call with EBUSY. Elsewhere nothing waits.
class PlatformWaiting {
public:
    virtual void waiting(const std::string& holder) const = 0;

protected:
    ~PlatformWaiting() = default;
};
// The program that held the file when the last call of this thread failed
// with EBUSY, as the system names it; empty where it does not say.
std::string platform_last_holder();

// Removes the file at path, as std::remove does: 0, or -1 with errno set.
int platform_remove(const char* path, const PlatformWaiting* waiting = nullptr);
// Removes the file at path although this process may still have it open,
// so that its name and its directory's entry go at once (Windows keeps an
// open file's entry until it is closed). For the end of an interrupted run.
void platform_remove_open(const char* path);
// Creates a directory with default permissions (umask applies); returns 0 on success.
int platform_mkdir(const char* path);
// Removes the directory at path if it is empty; returns 0 on success.
int platform_rmdir(const char* path);
// The name of the directory that path stands for, as its parent lists it
// (for "." or "..", which have none of their own); empty when the system
// cannot tell.
std::string platform_directory_name(const char* path);

// Creates path for writing in binary mode, only if nothing at all is there
// (not even a link). Null with errno set on failure.
FILE* platform_create_exclusive(const char* path, const PlatformWaiting* waiting = nullptr);
// Holds the directory at path for this process alone, until
// platform_unlock_directory or the end of the process, whichever comes first
// (the system lets go of it however the process ends). Returns 0 with
// *handle set, EBUSY when another process holds it, or the system's error.
int platform_lock_directory(const char* path, intptr_t* handle);
void platform_unlock_directory(intptr_t handle);

// How an output goes to path: in place of what is there (nothing, a link, a
// regular file that may be written, a named pipe or a socket, which nothing
// would ever read whole), or into it (a device, which no file may replace);
// otherwise the error an open for writing would meet (a directory, a
// read-only file).
enum PlatformOutputWay { PLATFORM_REPLACE, PLATFORM_WRITE_INTO, PLATFORM_REFUSED };
PlatformOutputWay platform_output_way(const char* path, int* error);
// Opens the device at path for writing, only if that cannot wait; null with
// errno set otherwise.
FILE* platform_open_device(const char* path);
// Puts the file at from in the place of to, in one step: to names either
// its older content or the new one, never anything in between. A link at to
// is replaced, not followed. On Windows the move is written through to the
// disk before the call returns. Returns 0, or the system's error.
int platform_replace(const char* from, const char* to, const PlatformWaiting* waiting = nullptr);
// Swaps the entries at a and b in one step, each name keeping its own
// place. ENOENT when either is missing; ENOSYS where the system or the file
// system cannot swap. Returns 0, or the system's error.
int platform_exchange(const char* a, const char* b);

// Opens path for writing as fopen(path, "wb") does, creating it if need be,
// but without emptying a file already there: its bytes are written over and
// platform_cut_file drops what lies beyond the new end. A link at path, or a
// file with another name as well, is removed first: never written through.
// Null with errno set on failure.
FILE* platform_open_rewrite(const char* path, const PlatformWaiting* waiting = nullptr);
// Cuts the regular file open as fd at the descriptor's offset when it runs
// beyond it; anything else (a device, a pipe) is left alone. Returns 0, or
// the system's error.
int platform_cut_file(int fd);

// ---- outputs that outlast a power cut --------------------------------------
//
// A file's bytes reach the disk some time after they were written, and a
// directory's entries some time after they changed; a crash before that can
// leave a name holding an empty or cut file. These calls wait for it.

// Waits until the bytes written to the regular file open as fd (its stream
// flushed first) are on the disk, and its size with them. Returns 0, or the
// system's error; a file system that keeps no such promise at all counts as
// done.
int platform_sync_file(FILE* fd);
// Sets the disk to work on length bytes of the file open as fd from offset
// on, without waiting for it, so that a later platform_sync_file waits for
// what came after them only. Nothing where the system does that itself.
void platform_start_writeback(FILE* fd, uint64_t offset, uint64_t length);
// Waits until the entries of the directory at path are on the disk: files
// made, renamed into it and removed, directories made in it. Returns 0, or
// the system's error.
int platform_sync_directory(const char* path);

// Positions in a stream, 64-bit on every system: a move to offset from
// whence (SEEK_SET, SEEK_CUR, SEEK_END), false when the stream cannot; the
// position, -1 when the stream cannot tell.
bool platform_seek(FILE* fd, int64_t offset, int whence);
int64_t platform_tell(FILE* fd);

// The room free for this user on the file system that holds path; false
// when the system cannot tell.
bool platform_free_space(const char* path, uint64_t* free_bytes);

// Whether the stream is a terminal, where bytes go to a screen.
bool platform_is_terminal(FILE* fd);
// Its width in columns, or 0 when it is not a terminal or does not say.
int platform_terminal_width(FILE* fd);

// ---- the edges of the process ----------------------------------------------

// Called first, before anything is opened or printed. A standard stream that
// is missing (a descriptor the parent closed, a handle it did not give) is
// opened on the null device, so that no file of the run can take its place
// and receive the console's text. A file-size limit then fails the write
// that meets it (SIGXFSZ ignored), and a console pipe whose reader has gone
// fails the console's write (SIGPIPE ignored) instead of killing the run
// half-way: both are reported and cleaned up as failures are.
void platform_start_process();
// Ends the process as a broken pipe would have had nothing caught it (by
// SIGPIPE), where the parent left that signal at its default; returns where
// it cannot (the signal was inherited ignored, or the system has none).
void platform_end_by_broken_pipe();
// The error of a failed write to standard output as the tool tells it:
// EPIPE whenever whoever read it has gone, whatever the C runtime said.
int platform_console_error(int err);

// Whether the tool was started alone on a console of its own, which closes
// when it ends: from Explorer (a double-click, a savegame dropped on the
// exe or a shortcut), not from a command prompt or a script. Only Windows
// starts programs so.
bool platform_started_alone();

// ---- interruptions ---------------------------------------------------------
//
// What the user does to stop a run: SIGINT, SIGTERM and SIGHUP on POSIX
// systems; Ctrl-C, Ctrl-Break and closing the console on Windows. The
// calls below are made in the order given.

// From now on an interruption calls on_interrupt(signal) on a thread of its
// own, where it may take locks and print, instead of stopping the process.
// Must be called before any other thread starts (on POSIX systems the
// signals are blocked in the calling thread, and every thread inherits that).
// A signal that the parent left ignored (nohup, a background job) stays
// ignored. A thread the system will not give ends the run as exhausted
// memory does (std::bad_alloc), with the signals as they were.
void platform_watch_interrupts(void (*on_interrupt)(int signal));
// From the thread that on_interrupt runs on: a further interruption ends
// the process at once.
void platform_interrupts_end_at_once();
// Ends the process as the interruption would have, had nothing caught it:
// by the signal itself on POSIX systems, with the status a console gives a
// program stopped by Ctrl-C on Windows.
[[noreturn]] void platform_end_by_interrupt(int signal);
// Flushes a stream unless another thread is inside it (a write held up by a
// full pipe must not hold up the end of the run).
void platform_flush_if_free(FILE* fd);
// Makes the console show what the tool prints as UTF-8, as file names in
// any script come to it; nothing where the system needs nothing.
void platform_console_utf8();

// Copies up to len bytes from in_fd at in_offset to out_fd at out_offset inside
// the kernel, without moving either descriptor's file offset. Returns the bytes
// copied, which fall short of len where the kernel cannot copy between these
// files (the caller copies the rest itself).
size_t platform_copy_file_range(int in_fd, long long in_offset, int out_fd, long long out_offset, size_t len);
