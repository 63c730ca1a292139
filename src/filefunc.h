// Binary file primitives, the path builder and file-system queries.
//
// No operation here returns an error: each one does its whole job or prints a
// message on standard output and ends the process (wjexit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "misc.h"

// The savegame's length-prefixed string: u32 count, then that many bytes.
// In memory str holds len + 1 bytes, the last one zero.
typedef struct s_WJSTRING {
    uint32_t len;
    char* str;
} wjstring;

// ---- opening and closing -------------------------------------------------

// Opens for reading; the stream is known by its name until file_close.
FILE* file_open_read(const char* filename);
// Prints "Creating file %s\n", then creates or truncates the file.
FILE* file_open_write(const char* filename);
// As file_open_write, for a file written once from start to end: a file
// already there is written over in place and cut to its new length by
// file_close, or by a failed write, instead of being emptied at the open.
// Emptying a large file first costs its cached pages and its blocks, and a
// file system may then push the whole new content to disk at the close.
FILE* file_open_rewrite(const char* filename);
// Remembers the name of an output stream so that a failed write can name it.
// file_open_write does this itself; streams opened with plain fopen call it.
void file_track_output(FILE* fd, const char* filename);
// Closes a stream. An output is flushed and put in place (see below); a
// failure ends the process with status -1 and a message naming the file.
void file_close(FILE* fd);
// Flushes an output stream, ending the process on failure like file_close.
void file_flush(FILE* fd);
// Writes size bytes; a short write ends the process like file_close.
void file_write_bytes(FILE* fd, const void* buffer, size_t size);
// Writes size bytes as file_write_bytes does, but returns the system's error
// for a short write (0 on success) instead of ending the process.
int file_try_write_bytes(FILE* fd, const void* buffer, size_t size);
// Ends the process as a failed write to fd does, for a failure with the
// system error err that was met where the process could not end, such as on
// another thread.
[[noreturn]] void file_write_failed(FILE* fd, int err);
// Every output appears whole or not at all: file_open_write and
// file_create_temporary make the file under a temporary name beside
// filename, new (never opened through a file or link already there), and
// file_close puts it in filename's place once it is complete. A directory
// at filename, or a read-only file, refuses the output as it would refuse an
// open. file_create_temporary prints nothing and gives null, with errno set,
// when the file cannot be created; the caller reports that.
FILE* file_create_temporary(const char* filename);
// While outputs are held, file_close leaves complete outputs under their
// temporary names (file_open_read reads them from there), and
// file_place_outputs puts them all in place at once. file_abandon_outputs
// removes every temporary, open or complete, for a run that ends on a
// failure.
void file_hold_outputs();
void file_place_outputs();
void file_abandon_outputs();
void file_discard(FILE* fd);

// ---- whole-file operations -----------------------------------------------

// The stream's position, and a move to offset from its start. A stream that
// cannot tell or seek (a pipe, a device) ends the process with status -1 and
// a message naming its file; so do file_size, file_align and
// file_readinto_filepos, which use them.
uint64_t file_tell(FILE* fd);
void file_seek(FILE* fd, uint64_t offset);
size_t file_size(FILE* fd);
// The same for callers that report a failure their own way: a move to offset
// from whence (SEEK_SET, SEEK_CUR, SEEK_END) and the position, with 64-bit
// positions everywhere; false when the stream cannot.
bool file_try_seek(FILE* fd, int64_t offset, int whence);
bool file_try_tell(FILE* fd, uint64_t* position);
void file_copy_bytes(FILE* fdsrc, FILE* fddest, size_t len);
// As file_copy_bytes, for a caller that knows what a short source means: the
// bytes it could not copy (0 when all of them were), the last piece read
// unwritten, instead of the end-of-file message.
size_t file_try_copy_bytes(FILE* fdsrc, FILE* fddest, size_t len);
void file_align(FILE* fd, size_t align);

// ---- fixed-width readers -------------------------------------------------

uint8_t file_read_u8(FILE* fd);
uint16_t file_read_u16(FILE* fd);
uint32_t file_read_u32(FILE* fd);
uint64_t file_read_u64(FILE* fd);
int8_t file_read_s8(FILE* fd);
int16_t file_read_s16(FILE* fd);
int32_t file_read_s32(FILE* fd);
int64_t file_read_s64(FILE* fd);
uint32_t file_read_u32_bigendian(FILE* fd);

// ---- array readers: (stream, first element, number of elements) ----------

void file_readinto_bytes(FILE* fd, void* buffer, size_t size);
void file_readinto_u8(FILE* fd, uint8_t* buffer, int times);
void file_readinto_s8(FILE* fd, int8_t* buffer, int times);
void file_readinto_u16(FILE* fd, uint16_t* buffer, int times);
void file_readinto_s16(FILE* fd, int16_t* buffer, int times);
void file_readinto_u32(FILE* fd, uint32_t* buffer, int times);
void file_readinto_s32(FILE* fd, int32_t* buffer, int times);
void file_readinto_u64(FILE* fd, uint64_t* buffer, int times);
void file_readinto_s64(FILE* fd, int64_t* buffer, int times);
void file_readinto_u8_be(FILE* fd, uint8_t* buffer, int times);
void file_readinto_u16_be(FILE* fd, uint16_t* buffer, int times);
void file_readinto_u32_be(FILE* fd, uint32_t* buffer, int times);
void file_readinto_wjstring(FILE* fd, wjstring* string, int times);
void file_readinto_string(FILE* fd, char** string, int times);
void file_readinto_filepos(FILE* fd, uint64_t* filepos, int times);

// ---- array writers -------------------------------------------------------

void file_write_u8(FILE* fd, const uint8_t* buffer, int times);
void file_write_s8(FILE* fd, const int8_t* buffer, int times);
void file_write_u16(FILE* fd, const uint16_t* buffer, int times);
void file_write_s16(FILE* fd, const int16_t* buffer, int times);
void file_write_u32(FILE* fd, const uint32_t* buffer, int times);
void file_write_s32(FILE* fd, const int32_t* buffer, int times);
void file_write_u64(FILE* fd, const uint64_t* buffer, int times);
void file_write_s64(FILE* fd, const int64_t* buffer, int times);
void file_write_u8_be(FILE* fd, const uint8_t* buffer, int times);
void file_write_u16_be(FILE* fd, const uint16_t* buffer, int times);
void file_write_u32_be(FILE* fd, const uint32_t* buffer, int times);
void file_write_wjstring(FILE* fd, const wjstring* string, int times);
void file_write_string(FILE* fd, char* const* string, int times);

// ---- other ---------------------------------------------------------------

char* file_read_cstr(FILE* fd);
// Prints "Unexpected end of file:" and the formatted message; does not end the process.
void _file_print_error_eof(FILE* fd, const char* fmt, ...) WJ_PRINTF(2, 3);

// ---- path builder ----------------------------------------------------------

// The separator the path functions write. Windows reads both of its
// separators in a name; elsewhere only the slash is one.
#ifdef _WIN32
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

inline bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

// One growing buffer holding base directory, relative directory and file name.
typedef struct s_FILEPATH {
    char* filepath;  // start of the buffer: the whole joined path
    char* rel_path;  // where the relative-directory part begins
    char* filename;  // where the file-name part begins
    size_t capacity; // bytes allocated at filepath
} FILEPATH;

FILEPATH* filepath_new();
void filepath_free(FILEPATH* obj);
FILEPATH* filepath_clone(const FILEPATH* old);
void filepath_basepath(FILEPATH* obj, const char* basepath);
void filepath_relpath(FILEPATH* obj, const char* relpath);
void filepath_filename(FILEPATH* obj, const char* filename);
void filepath_filename_printf(FILEPATH* obj, const char* fmt, ...) WJ_PRINTF(2, 3);
void filepath_rebase(FILEPATH* obj);
void filepath_debug(const FILEPATH* obj);

// ---- file names (results come from the plain heap: release with free) ------

char* filename_noext(const char* file);
char* filename_directory(const char* file);
char* filename_replace(const char* filepath, const char* filename);

// ---- file-system queries (0 or 1) ------------------------------------------

int fileordir_present(const char* filedir);
int file_exists(const char* file);
int is_dir(const char* directory);
// Holds the directory for this run alone until dir_unlock, or until the
// process ends however it ends. Another run holding it ends the process with
// status -1 and a message naming the directory. A directory that this user
// may not read cannot be held: the run goes on without the hold.
intptr_t dir_lock(const char* directory);
void dir_unlock(intptr_t handle);
// Ends the process with status -1, naming the file, when the regular file
// open as fd no longer has size bytes: another program changed it while it
// was read. file_changed ends it so at once.
void file_check_size(FILE* fd, uint64_t size, const char* filename);
[[noreturn]] void file_changed(const char* filename);
// Creates a directory with default permissions. A directory that cannot be
// created, also one already there, ends the process with status -1 and a
// message naming it and the system's reason.
void dir_create(const char* directory);
