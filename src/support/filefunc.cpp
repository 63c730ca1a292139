// Binary reading and writing over streams that know their file's name.
#include "support/filefunc.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/memfunc.h"
#include "support/misc.h"
#include "support/platform.h"
#include "support/progress.h"

namespace {

// ---- messages ----------------------------------------------------------------

constexpr char MSG_OPEN_READ_FAILED[] = "Opening file %s, %s";
constexpr char MSG_WRITE_FAILED[] = "Writing file %s failed, %s\n";
constexpr char MSG_EOF_PREFIX[] = "Unexpected end of file:";
constexpr char MSG_SHORT_BLOCK[] = "Reading bytestream with size %zu\n";
constexpr char MSG_SHORT_COPY[] = "Reading file with size %zu\n";
constexpr char MSG_STRING_EOF[] = "Reading string failed\n";
constexpr char MSG_STRING_ARRAY[] = "Array of strings not supported";
constexpr char MSG_WJSTRING_ARRAY[] = "Array of wjstrings not supported";
constexpr char MSG_SEEK_FAILED[] = "Seeking in file %s failed, %s\n";
constexpr char MSG_TELL_FAILED[] = "Getting the position in file %s failed, %s\n";
constexpr char MSG_CHANGED[] = "File %s changed while it was read\n";
// What stands in the way of opening a file, where the system's reason would
// not say it (it opens a directory or a pipe, or says only "Permission denied").
constexpr char MSG_IS_DIRECTORY[] = "it is a directory, not a file";
constexpr char MSG_IS_PIPE[] = "it is a named pipe, not a file";
constexpr char MSG_IS_DEVICE[] = "it is a device, not a file";
constexpr char MSG_IS_SOCKET[] = "it is a socket, not a file";
constexpr char MSG_HELD_OPEN[] = "another program has it open: close that program and run wjpack again";
constexpr char MSG_HELD_OPEN_BY[] = "another program (%s) has it open: close that program and run wjpack again";

// Prints "Unexpected end of file:" and the formatted message; does not end the process.
void _file_print_error_eof(FileStream* /*fd*/, const char* fmt, ...) WJ_PRINTF(2, 3);
void _file_print_error_eof(FileStream* /*fd*/, const char* fmt, ...) {
    print(0, "%s", MSG_EOF_PREFIX);
    va_list args;
    va_start(args, fmt);
    vprint(0, fmt, args);
    va_end(args);
}

// Grows a held block; the old block stays held if growing ends the process.
void grow_block(HeapChars& block, size_t size) {
    char* grown = static_cast<char*>(memory_realloc(block.get(), size));
    (void)block.release();
    block.reset(grown);
}


// A stream that cannot seek or tell its position (a pipe, a device) would
// give every length and offset worked out from it as garbage.
[[noreturn]] void fail_position(FileStream* fd, const char* message) {
    const int err = file_failure_errno();
    print_err(0, message, fd->name().c_str(), std::strerror(err));
    wjexit(-1);
}

int descriptor(const FileStream* fd) {
    return fileno(fd->handle());
}

// ---- reading ---------------------------------------------------------------------

[[noreturn]] void fail_short_block(FileStream* fd, size_t size) {
    _file_print_error_eof(fd, MSG_SHORT_BLOCK, size);
    wjexit(-1);
}

// Bytes of an array of times elements; a times below 1 asks for nothing.
size_t block_size(int times, size_t width) {
    return times <= 0 ? 0 : static_cast<size_t>(times) * width;
}

template <typename T>
T read_fixed(FileStream* fd, const char* what) {
    unsigned char bytes[sizeof(T)];
    if (std::fread(bytes, 1, sizeof bytes, fd->handle()) != sizeof bytes) {
        _file_print_error_eof(fd, "%s", what);
        wjexit(-1);
    }
    return load_le<T>(bytes);
}

// Reads the array as one block, then turns each element's file bytes into its value.
template <typename T, T (*decode)(const unsigned char*)>
void read_array(FileStream* fd, T* buffer, int times) {
    const size_t size = block_size(times, sizeof(T));
    file_readinto_bytes(fd, buffer, size);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer);
    for (size_t i = 0; i < size / sizeof(T); ++i) {
        buffer[i] = decode(bytes + i * sizeof(T));
    }
}

// How many bytes are left to read, when the stream can tell.
bool bytes_remaining(FileStream* fd, uint64_t* remaining) {
    uint64_t size = 0;
    if (!platform_regular_file_size(descriptor(fd), &size)) {
        return false;
    }
    const int64_t position = platform_tell(fd->handle());
    if (position < 0) {
        return false;
    }
    const uint64_t pos = static_cast<uint64_t>(position);
    *remaining = size > pos ? size - pos : 0;
    return true;
}

// Reads count bytes into a new zero-terminated block. The count comes from
// the file, so it is never trusted with an allocation of its own size: a
// count beyond the end of a regular file is refused before allocating, and a
// stream of unknown size is read in chunks that grow with the data. A count
// within one chunk is read so too: asking the file's size for each of a
// section's millions of short strings took most of the time of reading it.
char* read_counted_bytes(FileStream* fd, size_t count) {
    constexpr size_t CHUNK = 64 * 1024;
    uint64_t remaining = 0;
    if (count > CHUNK && bytes_remaining(fd, &remaining)) {
        if (count > remaining) {
            fail_short_block(fd, count);
        }
        HeapChars block(static_cast<char*>(memory_alloc(count + 1)));
        file_readinto_bytes(fd, block.get(), count);
        return block.release();
    }

    HeapChars block(static_cast<char*>(memory_alloc(1)));
    size_t have = 0;
    while (have < count) {
        const size_t want = std::min(count - have, CHUNK);
        grow_block(block, have + want + 1);
        const size_t got = std::fread(block.get() + have, 1, want, fd->handle());
        have += got;
        if (got < want) {
            fail_short_block(fd, count);
        }
    }
    block.get()[count] = '\0';
    return block.release();
}

// Reads up to and including a zero byte. At the end of the file the string
// ends there, or the process ends when end_is_error.
char* read_zero_terminated(FileStream* fd, bool end_is_error) {
    size_t capacity = 2048;
    HeapChars block(static_cast<char*>(memory_alloc(capacity)));
    size_t used = 0;
    for (;;) {
        if (used == capacity) {
            capacity *= 2;
            grow_block(block, capacity);
        }
        const int c = std::fgetc(fd->handle());
        if (c == EOF) {
            if (end_is_error) {
                _file_print_error_eof(fd, MSG_STRING_EOF);
                wjexit(-1);
            }
            block.get()[used] = '\0';
            break;
        }
        block.get()[used++] = static_cast<char>(c);
        if (c == 0) {
            break;
        }
    }
    return block.release();
}

// ---- writing ---------------------------------------------------------------------

// Encodes the elements into a local buffer and writes it whenever it fills.
template <typename T, void (*encode)(T, unsigned char*)>
void write_array(FileStream* fd, const T* buffer, int times) {
    unsigned char chunk[4096];
    size_t used = 0;
    for (int i = 0; i < times; ++i) {
        encode(buffer[i], chunk + used);
        used += sizeof(T);
        if (used == sizeof chunk) {
            file_write_bytes(fd, chunk, used);
            used = 0;
        }
    }
    file_write_bytes(fd, chunk, used);
}

} // namespace

// ---- opening -------------------------------------------------------------------

InputFile::~InputFile() {
    if (handle_ != nullptr) {
        std::fclose(handle_);
    }
}

namespace {

// The stream, or null with why saying what stands in the way; ours tells
// whether that is the tool's own words rather than the system's.
FILE* open_input(const char* filename, std::string& why, bool& ours) {
    PlatformSpecialKind special = PLATFORM_NOT_SPECIAL;
    errno = 0;
    FILE* fd = platform_open_read(filename, &special);
    if (fd != nullptr) {
        return fd;
    }
    ours = true;
    switch (special) {
    case PLATFORM_IS_DIRECTORY: why = MSG_IS_DIRECTORY; break;
    case PLATFORM_IS_PIPE: why = MSG_IS_PIPE; break;
    case PLATFORM_IS_DEVICE: why = MSG_IS_DEVICE; break;
    case PLATFORM_IS_SOCKET: why = MSG_IS_SOCKET; break;
    case PLATFORM_NOT_SPECIAL:
        ours = errno == EBUSY;
        why = file_error_text(file_failure_errno());
        break;
    }
    return nullptr;
}

} // namespace

FILE* file_try_open_read(const char* filename, std::string& why) {
    bool ours = false;
    return open_input(filename, why, ours);
}

InputFile file_open_read(const char* filename) {
    std::string why;
    bool ours = false;
    FILE* fd = open_input(filename, why, ours);
    if (fd == nullptr) {
        // The system's reason ends the line as it always has, without a line end.
        print(0, MSG_OPEN_READ_FAILED, filename, why.c_str());
        if (ours) {
            print(0, "\n");
        }
        wjexit(-1);
    }
    return InputFile(fd, filename);
}

InputFile file_open_bytes(const std::string& bytes, const char* name) {
    FILE* fd = platform_open_bytes(bytes);
    if (fd == nullptr) {
        print(0, MSG_OPEN_READ_FAILED, name, std::strerror(file_failure_errno()));
        wjexit(-1);
    }
    return InputFile(fd, name);
}

// ---- reading in pieces -------------------------------------------------------------

namespace {

constexpr size_t kReadPiece = 1 << 20;

} // namespace

FilePieces::FilePieces(FileStream* fd, size_t length) : fd_(fd->handle()), left_(length), buffer_(kReadPiece) {}

ByteView FilePieces::next() {
    if (left_ == 0 || failed_) {
        return {};
    }
    const size_t got = std::fread(buffer_.data(), 1, std::min(left_, buffer_.size()), fd_);
    if (got == 0) {
        failed_ = true;
        return {};
    }
    left_ -= got;
    progress_advance(got);
    return {buffer_.data(), got};
}

// ---- writing bytes ---------------------------------------------------------------

// A large buffer goes to the kernel in pieces. One large write makes the page
// cache take large folios, which the kernel carves from whole free 2 MiB
// blocks; a virtual machine that hands free memory back to its host hands back
// exactly those blocks, and touching them again costs a fault in the host. On
// the benchmark's machine 512 MiB written in one call took 1.2 to 1.8 s with
// memory handed back, and 0.1 s in pieces of 256 KiB (0.1 s either way when
// memory was not handed back). Larger pieces lose the gain from 1 MiB on.
constexpr size_t kWritePiece = size_t{256} << 10;

int file_try_write_bytes(FileStream* fd, const void* buffer, size_t size) {
    const char* bytes = static_cast<const char*>(buffer);
    for (size_t done = 0; done < size;) {
        const size_t piece = std::min(kWritePiece, size - done);
        errno = 0;
        if (std::fwrite(bytes + done, 1, piece, fd->handle()) != piece) {
            return file_failure_errno();
        }
        if (StageOutput* copy = fd->writes_copied_to()) {
            stage_write_all(*copy, bytes + done, piece);
        }
        fd->wrote(piece);
        done += piece;
    }
    return 0;
}

// Pieces this large go to the disk while the next ones are written. The
// last bytes written stay behind for the next piece: some may still be in
// the stream's buffer, and the page the file ends in is not full yet.
constexpr uint64_t kWriteBackPiece = uint64_t{8} << 20;
constexpr uint64_t kWriteBackSlack = uint64_t{1} << 20;

void FileStream::write_back(size_t len) {
    written_ += len;
    if (written_ - writtenBack_ >= kWriteBackPiece + kWriteBackSlack) {
        const uint64_t end = written_ - kWriteBackSlack;
        platform_start_writeback(handle_, writtenBack_, end - writtenBack_);
        writtenBack_ = end;
    }
}

void file_write_bytes(FileStream* fd, const void* buffer, size_t size) {
    const int err = file_try_write_bytes(fd, buffer, size);
    if (err != 0) {
        file_write_failed(fd, err);
    }
}

int file_failure_errno() {
    return errno != 0 ? errno : EIO;
}

// The output's owner, unwound past, takes care of what was written.
void file_write_failed(FileStream* fd, int err) {
    file_write_failed(fd->name(), err);
}

void file_write_failed(const std::string& filename, int err) {
    print_err(0, MSG_WRITE_FAILED, filename.c_str(), file_error_text(err).c_str());
    wjexit(-1);
}

std::string file_error_text(int err) {
    if (err != EBUSY) {
        return std::strerror(err);
    }
    const std::string holder = platform_last_holder();
    return holder.empty() ? MSG_HELD_OPEN : formatted_text(MSG_HELD_OPEN_BY, holder.c_str());
}

void file_flush(FileStream* fd) {
    // An earlier write may have failed unseen (ferror), and the buffered rest
    // may fail now.
    if (std::ferror(fd->handle())) {
        file_write_failed(fd, EIO);
    }
    errno = 0;
    if (std::fflush(fd->handle()) != 0) {
        file_write_failed(fd, file_failure_errno());
    }
}

void file_check_size(FileStream* fd, uint64_t size) {
    uint64_t now = 0;
    if (platform_regular_file_size(descriptor(fd), &now) && now != size) {
        file_changed(fd->name().c_str());
    }
}

void file_changed(const char* filename) {
    print_err(0, MSG_CHANGED, filename);
    wjexit(-1);
}

// ---- whole-file operations -----------------------------------------------------

bool file_try_seek(FileStream* fd, int64_t offset, int whence) {
    return platform_seek(fd->handle(), offset, whence);
}

bool file_try_tell(FileStream* fd, uint64_t* position) {
    const int64_t at = platform_tell(fd->handle());
    if (at < 0) {
        return false;
    }
    *position = static_cast<uint64_t>(at);
    return true;
}

uint64_t file_tell(FileStream* fd) {
    errno = 0;
    const int64_t position = platform_tell(fd->handle());
    if (position < 0) {
        fail_position(fd, MSG_TELL_FAILED);
    }
    return static_cast<uint64_t>(position);
}

void file_seek(FileStream* fd, uint64_t offset) {
    errno = 0;
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        errno = EOVERFLOW;
        fail_position(fd, MSG_SEEK_FAILED);
    }
    if (!platform_seek(fd->handle(), static_cast<int64_t>(offset), SEEK_SET)) {
        fail_position(fd, MSG_SEEK_FAILED);
    }
}

size_t file_size(FileStream* fd) {
    const uint64_t position = file_tell(fd);
    errno = 0;
    if (!platform_seek(fd->handle(), 0, SEEK_END)) {
        fail_position(fd, MSG_SEEK_FAILED);
    }
    const uint64_t end = file_tell(fd);
    file_seek(fd, position);
    return static_cast<size_t>(end);
}

namespace {

// Below this a copy through the stream buffers is as quick as any.
constexpr size_t KERNEL_COPY_MIN = 1024 * 1024;

// Copies as much as it can of len bytes inside the kernel and moves both
// streams past what it copied. The remainder of a savegame runs to hundreds of
// MiB; copied in 4096-byte chunks that is a read and a write per chunk. Only a
// source known to hold all len bytes is copied this way, so that a short
// source is still reported by the chunked copy, at the same place.
size_t copy_in_kernel(FileStream* fdsrc, FileStream* fddest, size_t len) {
    uint64_t remaining = 0;
    if (len < KERNEL_COPY_MIN || !bytes_remaining(fdsrc, &remaining) || remaining < len) {
        return 0;
    }
    const int out_fd = descriptor(fddest);
    if (out_fd < 0) {
        return 0;
    }
    // Bytes still in the output stream's buffer belong before the copy.
    file_flush(fddest);
    const int64_t in_pos = platform_tell(fdsrc->handle());
    const int64_t out_pos = platform_tell(fddest->handle());
    if (in_pos < 0 || out_pos < 0) {
        return 0;
    }
    // In pieces, so that the progress line moves during a long copy.
    constexpr size_t kPiece = size_t{64} << 20;
    size_t copied = 0;
    while (copied < len) {
        const size_t piece = std::min(kPiece, len - copied);
        const size_t done = platform_copy_file_range(descriptor(fdsrc), in_pos + static_cast<int64_t>(copied), out_fd,
                                                     out_pos + static_cast<int64_t>(copied), piece);
        copied += done;
        fddest->wrote(done);
        progress_advance(done);
        if (done < piece) {
            break;
        }
    }
    // Both streams must stand behind what was copied, or the rest of the
    // copy would go to the wrong place.
    file_seek(fdsrc, static_cast<uint64_t>(in_pos) + copied);
    file_seek(fddest, static_cast<uint64_t>(out_pos) + copied);
    return copied;
}

} // namespace

size_t file_try_copy_bytes(FileStream* fdsrc, FileStream* fddest, size_t len) {
    // Bytes that go elsewhere as well must pass through here.
    if (fddest->writes_copied_to() == nullptr) {
        len -= copy_in_kernel(fdsrc, fddest, len);
    }
    // Large copies in large pieces: each piece is a read and a write.
    std::vector<unsigned char> buffer(len < KERNEL_COPY_MIN ? 4096 : KERNEL_COPY_MIN);
    size_t chunk = std::min(len, buffer.size());
    while (len != 0) {
        const size_t got = std::fread(buffer.data(), 1, chunk, fdsrc->handle());
        if (got < chunk) {
            return len;
        }
        file_write_bytes(fddest, buffer.data(), got);
        progress_advance(got);
        len -= got;
        chunk = std::min(chunk, len);
    }
    return 0;
}

void file_copy_bytes(FileStream* fdsrc, FileStream* fddest, size_t len) {
    const size_t left = file_try_copy_bytes(fdsrc, fddest, len);
    if (left != 0) {
        _file_print_error_eof(fdsrc, MSG_SHORT_COPY, left);
        wjexit(-1);
    }
}

void file_align(FileStream* fd, size_t align) {
    if (align == 0) {
        return;
    }
    const uint64_t position = file_tell(fd);
    const uint64_t misalignment = position % align;
    if (misalignment > 0) {
        file_seek(fd, position + align - misalignment);
    }
}

// ---- fixed-width readers -------------------------------------------------------

uint8_t file_read_u8(FileStream* fd) { return read_fixed<uint8_t>(fd, "Reading u8"); }
uint16_t file_read_u16(FileStream* fd) { return read_fixed<uint16_t>(fd, "Reading u16"); }
uint32_t file_read_u32(FileStream* fd) { return read_fixed<uint32_t>(fd, "Reading u32"); }
uint64_t file_read_u64(FileStream* fd) { return read_fixed<uint64_t>(fd, "Reading u64"); }
int8_t file_read_s8(FileStream* fd) { return read_fixed<int8_t>(fd, "Reading s8"); }
int16_t file_read_s16(FileStream* fd) { return read_fixed<int16_t>(fd, "Reading s16"); }
int32_t file_read_s32(FileStream* fd) { return read_fixed<int32_t>(fd, "Reading s32"); }
int64_t file_read_s64(FileStream* fd) { return read_fixed<int64_t>(fd, "Reading s64"); }

uint32_t file_read_u32_bigendian(FileStream* fd) {
    return endian_swap(file_read_u32(fd));
}

// ---- array readers -------------------------------------------------------------

void file_readinto_bytes(FileStream* fd, void* buffer, size_t size) {
    if (size == 0 || std::fread(buffer, 1, size, fd->handle()) != size) {
        fail_short_block(fd, size);
    }
}

void file_readinto_u8(FileStream* fd, uint8_t* buffer, int times) { read_array<uint8_t, load_le<uint8_t>>(fd, buffer, times); }
void file_readinto_s8(FileStream* fd, int8_t* buffer, int times) { read_array<int8_t, load_le<int8_t>>(fd, buffer, times); }
void file_readinto_u16(FileStream* fd, uint16_t* buffer, int times) { read_array<uint16_t, load_le<uint16_t>>(fd, buffer, times); }
void file_readinto_s16(FileStream* fd, int16_t* buffer, int times) { read_array<int16_t, load_le<int16_t>>(fd, buffer, times); }
void file_readinto_u32(FileStream* fd, uint32_t* buffer, int times) { read_array<uint32_t, load_le<uint32_t>>(fd, buffer, times); }
void file_readinto_s32(FileStream* fd, int32_t* buffer, int times) { read_array<int32_t, load_le<int32_t>>(fd, buffer, times); }
void file_readinto_u64(FileStream* fd, uint64_t* buffer, int times) { read_array<uint64_t, load_le<uint64_t>>(fd, buffer, times); }
void file_readinto_s64(FileStream* fd, int64_t* buffer, int times) { read_array<int64_t, load_le<int64_t>>(fd, buffer, times); }
void file_readinto_u8_be(FileStream* fd, uint8_t* buffer, int times) { file_readinto_u8(fd, buffer, times); }
void file_readinto_u16_be(FileStream* fd, uint16_t* buffer, int times) { read_array<uint16_t, load_be<uint16_t>>(fd, buffer, times); }
void file_readinto_u32_be(FileStream* fd, uint32_t* buffer, int times) { read_array<uint32_t, load_be<uint32_t>>(fd, buffer, times); }

// With times other than 1 each read replaces the last in the same record.
void file_readinto_wjstring(FileStream* fd, wjstring* string, int times) {
    if (times != 1) {
        _file_print_error_eof(fd, MSG_STRING_ARRAY);
    }
    for (int i = 0; i < times; ++i) {
        if (i > 0) {
            heap_free(string->str);
        }
        const uint32_t count = file_read_u32(fd);
        string->str = read_counted_bytes(fd, count);
        string->len = count;
    }
}

void file_readinto_string(FileStream* fd, char** string, int times) {
    if (times != 1) {
        _file_print_error_eof(fd, MSG_STRING_ARRAY);
    }
    for (int i = 0; i < times; ++i) {
        if (i > 0) {
            heap_free(*string);
        }
        *string = read_zero_terminated(fd, true);
    }
}

void file_readinto_filepos(FileStream* fd, uint64_t* filepos, int /*times*/) {
    *filepos = file_tell(fd);
}

// ---- array writers -------------------------------------------------------------

void file_write_u8(FileStream* fd, const uint8_t* buffer, int times) { file_write_bytes(fd, buffer, block_size(times, 1)); }
void file_write_s8(FileStream* fd, const int8_t* buffer, int times) { file_write_bytes(fd, buffer, block_size(times, 1)); }
void file_write_u16(FileStream* fd, const uint16_t* buffer, int times) { write_array<uint16_t, store_le<uint16_t>>(fd, buffer, times); }
void file_write_s16(FileStream* fd, const int16_t* buffer, int times) { write_array<int16_t, store_le<int16_t>>(fd, buffer, times); }
void file_write_u32(FileStream* fd, const uint32_t* buffer, int times) { write_array<uint32_t, store_le<uint32_t>>(fd, buffer, times); }
void file_write_s32(FileStream* fd, const int32_t* buffer, int times) { write_array<int32_t, store_le<int32_t>>(fd, buffer, times); }
void file_write_u64(FileStream* fd, const uint64_t* buffer, int times) { write_array<uint64_t, store_le<uint64_t>>(fd, buffer, times); }
void file_write_s64(FileStream* fd, const int64_t* buffer, int times) { write_array<int64_t, store_le<int64_t>>(fd, buffer, times); }
void file_write_u8_be(FileStream* fd, const uint8_t* buffer, int times) { file_write_u8(fd, buffer, times); }
void file_write_u16_be(FileStream* fd, const uint16_t* buffer, int times) { write_array<uint16_t, store_be<uint16_t>>(fd, buffer, times); }
void file_write_u32_be(FileStream* fd, const uint32_t* buffer, int times) { write_array<uint32_t, store_be<uint32_t>>(fd, buffer, times); }

// Writes one record whatever times says; len counts, not the text's first zero byte.
void file_write_wjstring(FileStream* fd, const wjstring* string, int times) {
    if (times != 1) {
        _file_print_error_eof(fd, MSG_WJSTRING_ARRAY);
    }
    const uint32_t count = string != nullptr ? string->len : 0;
    file_write_u32(fd, &count, 1);
    if (count > 0) {
        file_write_bytes(fd, string->str, count);
    }
}

void file_write_string(FileStream* fd, char* const* string, int times) {
    if (times != 1) {
        _file_print_error_eof(fd, MSG_STRING_ARRAY);
    }
    if (string == nullptr || *string == nullptr) {
        return;
    }
    file_write_bytes(fd, *string, std::strlen(*string) + 1);
}

// ---- other ---------------------------------------------------------------------

char* file_read_cstr(FileStream* fd) {
    return read_zero_terminated(fd, false);
}
