// The few operating-system calls the tool makes that the standard library
// does not offer, kept in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum PlatformFileKind { PLATFORM_ABSENT, PLATFORM_UNKNOWN, PLATFORM_FILE, PLATFORM_DIR, PLATFORM_OTHER };

// What lies at path: PLATFORM_ABSENT only when the query says no such entry exists,
// PLATFORM_UNKNOWN when the query failed for another reason.
PlatformFileKind platform_file_kind(const char* path);
// The size of the regular file open as fd; false for anything else (a pipe, a
// device) or when the system cannot tell.
bool platform_regular_file_size(int fd, uint64_t* size);
// Opens path for reading in binary mode, as fopen(path, "rb") does; null
// with errno set on failure.
FILE* platform_open_read(const char* path);
// Removes the file at path, as std::remove does: 0, or -1 with errno set.
int platform_remove(const char* path);
// Creates a directory with default permissions (umask applies); returns 0 on success.
int platform_mkdir(const char* path);

// Creates path for writing in binary mode, only if nothing at all is there
// (not even a link). Null with errno set on failure.
FILE* platform_create_exclusive(const char* path);
// Holds the directory at path for this process alone, until
// platform_unlock_directory or the end of the process, whichever comes first
// (the system lets go of it however the process ends). Returns 0 with
// *handle set, EBUSY when another process holds it, or the system's error.
int platform_lock_directory(const char* path, intptr_t* handle);
void platform_unlock_directory(intptr_t handle);

// How an output goes to path: in place of what is there (nothing, a link, a
// regular file that may be written), or into it (a device or a pipe, which
// no file may replace); otherwise the error an open for writing would meet
// (a directory, a read-only file).
enum PlatformOutputWay { PLATFORM_REPLACE, PLATFORM_WRITE_INTO, PLATFORM_REFUSED };
PlatformOutputWay platform_output_way(const char* path, int* error);
// Puts the file at from in the place of to, in one step: to names either
// its older content or the new one, never anything in between. A link at to
// is replaced, not followed. Returns 0, or the system's error.
int platform_replace(const char* from, const char* to);

// Opens path for writing as fopen(path, "wb") does, creating it if need be,
// but without emptying a file already there: its bytes are written over and
// platform_cut_file drops what lies beyond the new end. A link at path, or a
// file with another name as well, is removed first: never written through.
// Null with errno set on failure.
FILE* platform_open_rewrite(const char* path);
// Cuts the regular file open as fd at the descriptor's offset when it runs
// beyond it; anything else (a device, a pipe) is left alone. Returns 0, or
// the system's error.
int platform_cut_file(int fd);

// Positions in a stream, 64-bit on every system: a move to offset from
// whence (SEEK_SET, SEEK_CUR, SEEK_END), false when the stream cannot; the
// position, -1 when the stream cannot tell.
bool platform_seek(FILE* fd, int64_t offset, int whence);
int64_t platform_tell(FILE* fd);

// Whether the stream is a terminal, where bytes go to a screen.
bool platform_is_terminal(FILE* fd);
// Makes the console show what the tool prints as UTF-8, as file names in
// any script come to it; nothing where the system needs nothing.
void platform_console_utf8();

// Copies up to len bytes from in_fd at in_offset to out_fd at out_offset inside
// the kernel, without moving either descriptor's file offset. Returns the bytes
// copied, which fall short of len where the kernel cannot copy between these
// files (the caller copies the rest itself).
size_t platform_copy_file_range(int in_fd, long long in_offset, int out_fd, long long out_offset, size_t len);
