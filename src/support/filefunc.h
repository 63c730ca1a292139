// Binary reading and writing of the savegame's files: little-endian integers
// and arrays of them, the length-prefixed string wjstring, positions, sizes
// and copies, over a stream that knows the name of its file.
//
// No operation here returns an error unless its name says so (file_try_*):
// each one does its whole job or prints a message naming the file and ends
// the process (wjexit). Where the files written go, and how they appear
// whole, is the business of outputs.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/misc.h"
#include "support/bytestream.h"

// The savegame's length-prefixed string: u32 count, then that many bytes.
// In memory str holds len + 1 bytes, the last one zero.
typedef struct s_WJSTRING {
    uint32_t len;
    char* str;
} wjstring;

// An open file and the name its messages give it. This view owns nothing:
// InputFile and OutputFile (outputs.h) own the files the tool opens, and a
// caller with a stream of its own (a test, a memory stream) wraps it here.
class FileStream {
public:
    FileStream(FILE* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    ~FileStream() = default;

    FILE* handle() const { return handle_; }
    const std::string& name() const { return name_; }

    // From now on every byte written to the stream goes to copy as well, in
    // order (none: no more). For a file whose content another stage takes
    // up as it is written.
    void copy_writes_to(StageOutput* copy) { copy_ = copy; }
    StageOutput* writes_copied_to() const { return copy_; }

    // From now on the disk is set to work on what was written, a large piece
    // at a time, while the rest is still being written: for a file that is
    // synced once it is complete, so that the sync waits for its last piece
    // only.
    void write_back_as_written() { writeBack_ = true; }
    // For the routines that write: len more bytes went to the file.
    void wrote(size_t len) {
        if (writeBack_) {
            write_back(len);
        }
    }

protected:
    FileStream(FileStream&& other) noexcept
        : handle_(other.handle_), name_(std::move(other.name_)), copy_(other.copy_), writeBack_(other.writeBack_),
          written_(other.written_), writtenBack_(other.writtenBack_) {
        other.handle_ = nullptr;
        other.copy_ = nullptr;
        other.writeBack_ = false;
    }

    FILE* handle_;
    std::string name_;
    StageOutput* copy_ = nullptr;

private:
    void write_back(size_t len);

    bool writeBack_ = false;
    uint64_t written_ = 0;     // bytes that went to the file
    uint64_t writtenBack_ = 0; // where the disk was last set to work from
};

// A file open for reading, closed when it goes.
class InputFile : public FileStream {
public:
    InputFile(FILE* handle, std::string name) : FileStream(handle, std::move(name)) {}
    InputFile(InputFile&&) noexcept = default;
    ~InputFile();
};

// The first length bytes of a stream, in pieces, for a stage that takes its
// input so. A stream that ends before them has failed (failed()): whoever
// reads it announced the length.
class FilePieces : public StageInput {
public:
    FilePieces(FileStream* fd, size_t length);
    ByteView next() override;
    bool failed() const { return failed_; }

private:
    FILE* const fd_;
    size_t left_;
    std::vector<char> buffer_;
    bool failed_ = false;
};

// Opens an existing regular file for reading in binary mode; a file that
// cannot be opened ends the process ("Opening file %s, %s"), and so does
// anything that is not a file (a directory, a named pipe, a device), which
// is neither read nor waited on.
InputFile file_open_read(const char* filename);
// A stream that reads bytes (at least one, which stay as they are while it
// is open) as a file holding them is read, under name in messages.
InputFile file_open_bytes(const std::string& bytes, const char* name);
// The same for a caller with messages of its own: null, with why saying in
// words what stands in the way (the system's reason, "it is a directory, not
// a file", another program holding the file).
FILE* file_try_open_read(const char* filename, std::string& why);

// ---- whole-file operations -----------------------------------------------

// The stream's position, and a move to offset from its start. A stream that
// cannot tell or seek (a pipe, a device) ends the process with status -1 and
// a message naming its file; so do file_size, file_align and
// file_readinto_filepos, which use them.
uint64_t file_tell(FileStream* fd);
void file_seek(FileStream* fd, uint64_t offset);
size_t file_size(FileStream* fd);
// The same for callers that report a failure their own way: a move to offset
// from whence (SEEK_SET, SEEK_CUR, SEEK_END) and the position, with 64-bit
// positions everywhere; false when the stream cannot.
bool file_try_seek(FileStream* fd, int64_t offset, int whence);
bool file_try_tell(FileStream* fd, uint64_t* position);
void file_copy_bytes(FileStream* fdsrc, FileStream* fddest, size_t len);
// As file_copy_bytes, for a caller that knows what a short source means: the
// bytes it could not copy (0 when all of them were), the last piece read
// unwritten, instead of the end-of-file message.
size_t file_try_copy_bytes(FileStream* fdsrc, FileStream* fddest, size_t len);
void file_align(FileStream* fd, size_t align);
// Ends the process with status -1, naming the file, when the regular file
// open as fd no longer has size bytes: another program changed it while it
// was read. file_changed ends it so at once.
void file_check_size(FileStream* fd, uint64_t size);
[[noreturn]] void file_changed(const char* filename);

// ---- writing bytes ---------------------------------------------------------

// Writes size bytes; a short write ends the process with a message naming
// the file ("Writing file %s failed, %s\n").
void file_write_bytes(FileStream* fd, const void* buffer, size_t size);
// Writes size bytes as file_write_bytes does, but returns the system's error
// for a short write (0 on success) instead of ending the process.
int file_try_write_bytes(FileStream* fd, const void* buffer, size_t size);
// Flushes an output stream, ending the process on failure as a write does.
void file_flush(FileStream* fd);
// Ends the process as a failed write to fd does, for a failure with the
// system error err that was met where the process could not end, such as on
// another thread.
[[noreturn]] void file_write_failed(FileStream* fd, int err);
// The same for the file of that name, which may be closed already: a file
// another program holds open (EBUSY) is said to be held.
[[noreturn]] void file_write_failed(const std::string& filename, int err);
// What a failure with the system error err is called in a message: the
// system's text, or for a file that another program holds open (EBUSY) what
// to do about it, naming that program where the system tells it.
std::string file_error_text(int err);
// errno at the moment of a failure, for reporting it: some failures leave it
// at 0, and then it is EIO.
int file_failure_errno();

// ---- fixed-width readers -------------------------------------------------

uint8_t file_read_u8(FileStream* fd);
uint16_t file_read_u16(FileStream* fd);
uint32_t file_read_u32(FileStream* fd);
uint64_t file_read_u64(FileStream* fd);
int8_t file_read_s8(FileStream* fd);
int16_t file_read_s16(FileStream* fd);
int32_t file_read_s32(FileStream* fd);
int64_t file_read_s64(FileStream* fd);
uint32_t file_read_u32_bigendian(FileStream* fd);

// ---- array readers: (stream, first element, number of elements) ----------

void file_readinto_bytes(FileStream* fd, void* buffer, size_t size);
void file_readinto_u8(FileStream* fd, uint8_t* buffer, int times);
void file_readinto_s8(FileStream* fd, int8_t* buffer, int times);
void file_readinto_u16(FileStream* fd, uint16_t* buffer, int times);
void file_readinto_s16(FileStream* fd, int16_t* buffer, int times);
void file_readinto_u32(FileStream* fd, uint32_t* buffer, int times);
void file_readinto_s32(FileStream* fd, int32_t* buffer, int times);
void file_readinto_u64(FileStream* fd, uint64_t* buffer, int times);
void file_readinto_s64(FileStream* fd, int64_t* buffer, int times);
void file_readinto_u8_be(FileStream* fd, uint8_t* buffer, int times);
void file_readinto_u16_be(FileStream* fd, uint16_t* buffer, int times);
void file_readinto_u32_be(FileStream* fd, uint32_t* buffer, int times);
void file_readinto_wjstring(FileStream* fd, wjstring* string, int times);
void file_readinto_string(FileStream* fd, char** string, int times);
void file_readinto_filepos(FileStream* fd, uint64_t* filepos, int times);

// ---- array writers -------------------------------------------------------

void file_write_u8(FileStream* fd, const uint8_t* buffer, int times);
void file_write_s8(FileStream* fd, const int8_t* buffer, int times);
void file_write_u16(FileStream* fd, const uint16_t* buffer, int times);
void file_write_s16(FileStream* fd, const int16_t* buffer, int times);
void file_write_u32(FileStream* fd, const uint32_t* buffer, int times);
void file_write_s32(FileStream* fd, const int32_t* buffer, int times);
void file_write_u64(FileStream* fd, const uint64_t* buffer, int times);
void file_write_s64(FileStream* fd, const int64_t* buffer, int times);
void file_write_u8_be(FileStream* fd, const uint8_t* buffer, int times);
void file_write_u16_be(FileStream* fd, const uint16_t* buffer, int times);
void file_write_u32_be(FileStream* fd, const uint32_t* buffer, int times);
void file_write_wjstring(FileStream* fd, const wjstring* string, int times);
void file_write_string(FileStream* fd, char* const* string, int times);

// ---- other ---------------------------------------------------------------

char* file_read_cstr(FileStream* fd);
