#include "filefunc.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memfunc.h"
#include "misc.h"
#include "platform.h"

namespace {

// ---- messages ----------------------------------------------------------------

constexpr char MSG_OPEN_READ_FAILED[] = "Opening file %s, %s";
constexpr char MSG_CREATING[] = "Creating file %s\n";
constexpr char MSG_CREATE_FAILED[] = "ERROR %s, %s";
constexpr char MSG_WRITE_FAILED[] = "Writing file %s failed, %s\n";
constexpr char MSG_EOF_PREFIX[] = "Unexpected end of file:";
constexpr char MSG_SHORT_BLOCK[] = "Reading bytestream with size %zu\n";
constexpr char MSG_SHORT_COPY[] = "Reading file with size %zu\n";
constexpr char MSG_STRING_EOF[] = "Reading string failed\n";
constexpr char MSG_STRING_ARRAY[] = "Array of strings not supported";
constexpr char MSG_WJSTRING_ARRAY[] = "Array of wjstrings not supported";
constexpr char MSG_MKDIR_FAILED[] = "Creating directory %s failed, %s\n";
constexpr char MSG_SEEK_FAILED[] = "Seeking in file %s failed, %s\n";
constexpr char MSG_TELL_FAILED[] = "Getting the position in file %s failed, %s\n";
constexpr char MSG_DIRECTORY_IN_USE[] = "Directory %s is in use by another run of wjpack\n";
constexpr char MSG_LOCK_FAILED[] = "Locking directory %s failed, %s\n";
constexpr char MSG_CHANGED[] = "File %s changed while it was read\n";

// What a file being written is called until it is complete.
constexpr char TEMPORARY_SUFFIX[] = ".part";

// ---- small helpers -------------------------------------------------------------


// Grows a held block; the old block stays held if growing ends the process.
void grow_block(HeapChars& block, size_t size) {
    char* grown = static_cast<char*>(memory_realloc(block.get(), size));
    (void)block.release();
    block.reset(grown);
}

char* copy_prefix(const char* text, size_t len) {
    char* copy = static_cast<char*>(memory_alloc(len + 1));
    std::memcpy(copy, text, len);
    return copy;
}

// ---- output streams --------------------------------------------------------------

// The output streams that are open, so that a failed write can name its file.
struct OutputStream {
    FILE* fd;
    std::string name;
    bool rewrite = false;  // opened over an older file's bytes: cut where the writing ends
    std::string temporary; // written under this name, and renamed to name once complete
};

std::vector<OutputStream>& output_streams() {
    static std::vector<OutputStream> streams;
    return streams;
}

std::vector<OutputStream>::iterator find_output(FILE* fd) {
    std::vector<OutputStream>& streams = output_streams();
    return std::find_if(streams.begin(), streams.end(), [fd](const OutputStream& s) { return s.fd == fd; });
}

// Takes the stream out of the registry; nothing for a stream it does not hold.
std::optional<OutputStream> forget_output(FILE* fd) {
    const auto it = find_output(fd);
    if (it == output_streams().end()) {
        return std::nullopt;
    }
    OutputStream output = std::move(*it);
    output_streams().erase(it);
    return output;
}

// The input streams that are open, so that a failed seek can name its file.
struct InputStream {
    FILE* fd;
    std::string name;
};

std::vector<InputStream>& input_streams() {
    static std::vector<InputStream> streams;
    return streams;
}

std::vector<InputStream>::iterator find_input(FILE* fd) {
    std::vector<InputStream>& streams = input_streams();
    return std::find_if(streams.begin(), streams.end(), [fd](const InputStream& s) { return s.fd == fd; });
}

void track_input(FILE* fd, const char* filename) {
    // A stream pointer can be reused after a close the registry never saw.
    const auto it = find_input(fd);
    if (it != input_streams().end()) {
        it->name = filename;
        return;
    }
    input_streams().push_back(InputStream{fd, filename});
}

void forget_input(FILE* fd) {
    const auto it = find_input(fd);
    if (it != input_streams().end()) {
        input_streams().erase(it);
    }
}

// The name a stream was opened under, input or output.
std::string stream_name(FILE* fd) {
    const auto out = find_output(fd);
    if (out != output_streams().end()) {
        return out->name;
    }
    const auto in = find_input(fd);
    return in != input_streams().end() ? in->name : "(unknown)";
}

// errno at the moment of a failure; some failures leave it at 0.
int failure_errno() {
    return errno != 0 ? errno : EIO;
}

// Flushes and closes the stream; the first failure on the way, or 0.
int close_output(const OutputStream& output) {
    FILE* fd = output.fd;
    // An earlier write may have failed unseen (ferror), the buffered rest may
    // fail on the flush, and some file systems only report at the close.
    int err = 0;
    errno = 0;
    if (std::ferror(fd)) {
        err = EIO;
    } else if (std::fflush(fd) != 0) {
        err = failure_errno();
    }
    // Also after a failure: what reached the file stays, and nothing after it.
    if (output.rewrite) {
        const int cut = platform_cut_file(fileno(fd));
        err = err != 0 ? err : cut;
    }
    errno = 0;
    if (std::fclose(fd) != 0 && err == 0) {
        err = failure_errno();
    }
    return err;
}

// An output that will not be complete: a temporary goes, and a rewritten
// file keeps what reached it and nothing after it.
void drop_output(const OutputStream& output) {
    if (output.rewrite) {
        (void)std::fflush(output.fd);
        (void)platform_cut_file(fileno(output.fd));
    }
    std::fclose(output.fd);
    if (!output.temporary.empty()) {
        platform_remove(output.temporary.c_str());
    }
}

[[noreturn]] void report_write_failure(const std::string& name, int err) {
    print_err(0, MSG_WRITE_FAILED, name.c_str(), std::strerror(err));
    wjexit(-1);
}

// A stream that cannot seek or tell its position (a pipe, a device) would
// give every length and offset worked out from it as garbage.
[[noreturn]] void fail_position(FILE* fd, const char* message) {
    const int err = failure_errno();
    print_err(0, message, stream_name(fd).c_str(), std::strerror(err));
    wjexit(-1);
}

[[noreturn]] void fail_write(FILE* fd, int err) {
    const std::optional<OutputStream> output = forget_output(fd);
    if (output) {
        drop_output(*output);
    }
    report_write_failure(output ? output->name : "(unknown)", err);
}

// ---- reading ---------------------------------------------------------------------

[[noreturn]] void fail_short_block(FILE* fd, size_t size) {
    _file_print_error_eof(fd, MSG_SHORT_BLOCK, size);
    wjexit(-1);
}

// Bytes of an array of times elements; a times below 1 asks for nothing.
size_t block_size(int times, size_t width) {
    return times <= 0 ? 0 : static_cast<size_t>(times) * width;
}

template <typename T>
T read_fixed(FILE* fd, const char* what) {
    unsigned char bytes[sizeof(T)];
    if (std::fread(bytes, 1, sizeof bytes, fd) != sizeof bytes) {
        _file_print_error_eof(fd, "%s", what);
        wjexit(-1);
    }
    return load_le<T>(bytes);
}

// Reads the array as one block, then turns each element's file bytes into its value.
template <typename T, T (*decode)(const unsigned char*)>
void read_array(FILE* fd, T* buffer, int times) {
    const size_t size = block_size(times, sizeof(T));
    file_readinto_bytes(fd, buffer, size);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer);
    for (size_t i = 0; i < size / sizeof(T); ++i) {
        buffer[i] = decode(bytes + i * sizeof(T));
    }
}

// How many bytes are left to read, when the stream can tell.
bool bytes_remaining(FILE* fd, uint64_t* remaining) {
    uint64_t size = 0;
    if (!platform_regular_file_size(fileno(fd), &size)) {
        return false;
    }
    const int64_t position = platform_tell(fd);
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
// stream of unknown size is read in chunks that grow with the data.
char* read_counted_bytes(FILE* fd, size_t count) {
    uint64_t remaining = 0;
    if (bytes_remaining(fd, &remaining)) {
        if (count > remaining) {
            fail_short_block(fd, count);
        }
        HeapChars block(static_cast<char*>(memory_alloc(count + 1)));
        if (count > 0) {
            file_readinto_bytes(fd, block.get(), count);
        }
        return block.release();
    }

    constexpr size_t CHUNK = 64 * 1024;
    HeapChars block(static_cast<char*>(memory_alloc(1)));
    size_t have = 0;
    while (have < count) {
        const size_t want = std::min(count - have, CHUNK);
        grow_block(block, have + want + 1);
        const size_t got = std::fread(block.get() + have, 1, want, fd);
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
char* read_zero_terminated(FILE* fd, bool end_is_error) {
    size_t capacity = 2048;
    HeapChars block(static_cast<char*>(memory_alloc(capacity)));
    size_t used = 0;
    for (;;) {
        if (used == capacity) {
            capacity *= 2;
            grow_block(block, capacity);
        }
        const int c = std::fgetc(fd);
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
void write_array(FILE* fd, const T* buffer, int times) {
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

// ---- paths -----------------------------------------------------------------------

constexpr size_t FILEPATH_INITIAL_CAPACITY = 520;
constexpr size_t FILEPATH_DEBUG_BYTES = 260;

size_t offset_of(const FILEPATH* obj, const char* position) {
    return static_cast<size_t>(position - obj->filepath);
}

// Grows the buffer to hold at least needed bytes; the new bytes are zero.
void filepath_reserve(FILEPATH* obj, size_t needed) {
    if (needed <= obj->capacity) {
        return;
    }
    const size_t rel_offset = offset_of(obj, obj->rel_path);
    const size_t name_offset = offset_of(obj, obj->filename);
    const size_t capacity = std::max(needed, obj->capacity * 2);
    obj->filepath = static_cast<char*>(memory_realloc(obj->filepath, capacity));
    std::memset(obj->filepath + obj->capacity, 0, capacity - obj->capacity);
    obj->capacity = capacity;
    obj->rel_path = obj->filepath + rel_offset;
    obj->filename = obj->filepath + name_offset;
}

// Writes a directory at offset followed by one separator and returns the
// offset after it. An empty directory stays empty: it means the current
// directory, and a lone separator would turn the path into an absolute one.
size_t filepath_put_directory(FILEPATH* obj, size_t offset, const char* directory) {
    size_t len = std::strlen(directory);
    filepath_reserve(obj, offset + len + 2);
    char* start = obj->filepath + offset;
    std::memcpy(start, directory, len);
    if (len > 0 && !is_path_separator(start[len - 1])) {
        start[len++] = PATH_SEPARATOR;
    }
    start[len] = '\0';
    return offset + len;
}

const char* last_separator(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (is_path_separator(*p)) {
            last = p;
        }
    }
    return last;
}

int file_kind_is(const char* path, PlatformFileKind kind) {
    return platform_file_kind(path) == kind ? 1 : 0;
}

} // namespace

// ---- opening and closing -------------------------------------------------------

namespace {

// Outputs that are complete but wait under their temporary names, while the
// run holds its outputs back.
struct HeldOutput {
    std::string temporary;
    std::string name;
};

struct HeldOutputs {
    bool holding = false;
    std::vector<HeldOutput> waiting;
};

HeldOutputs& held_outputs() {
    static HeldOutputs held;
    return held;
}

std::vector<HeldOutput>::iterator find_held(const char* filename) {
    std::vector<HeldOutput>& waiting = held_outputs().waiting;
    return std::find_if(waiting.begin(), waiting.end(), [filename](const HeldOutput& h) { return h.name == filename; });
}

// Puts a complete temporary in its place, now or when the run lets its
// outputs go; a failure leaves no temporary behind.
void place_output(const OutputStream& output) {
    if (output.temporary.empty()) {
        return;
    }
    HeldOutputs& held = held_outputs();
    if (held.holding) {
        const auto older = find_held(output.name.c_str());
        if (older != held.waiting.end()) {
            held.waiting.erase(older);
        }
        held.waiting.push_back({output.temporary, output.name});
        return;
    }
    const int err = platform_replace(output.temporary.c_str(), output.name.c_str());
    if (err != 0) {
        platform_remove(output.temporary.c_str());
        report_write_failure(output.name, err);
    }
}

// A new file under the temporary name of filename, never opened through
// anything already there. What would have kept the file from being opened
// in place keeps it from being replaced: a directory of its name, or a file
// that is read-only. A device or a pipe at filename takes the output itself.
FILE* create_temporary(const char* filename) {
    int error = 0;
    switch (platform_output_way(filename, &error)) {
    case PLATFORM_REFUSED:
        errno = error;
        return nullptr;
    case PLATFORM_WRITE_INTO: {
        FILE* fd = std::fopen(filename, "wb");
        if (fd != nullptr) {
            output_streams().push_back(OutputStream{fd, filename, false, std::string()});
        }
        return fd;
    }
    case PLATFORM_REPLACE:
        break;
    }
    const std::string temporary = std::string(filename) + TEMPORARY_SUFFIX;
    // Whatever holds the name (what a killed run left, a link) goes first.
    (void)platform_remove(temporary.c_str());
    FILE* fd = platform_create_exclusive(temporary.c_str());
    if (fd != nullptr) {
        output_streams().push_back(OutputStream{fd, filename, false, temporary});
    }
    return fd;
}

FILE* open_output(const char* filename, FILE* (*opener)(const char*), bool rewrite) {
    std::printf(MSG_CREATING, filename);
    FILE* fd = opener(filename);
    if (fd == nullptr) {
        std::printf(MSG_CREATE_FAILED, filename, std::strerror(errno));
        wjexit(-1);
    }
    if (rewrite) {
        file_track_output(fd, filename);
        find_output(fd)->rewrite = true;
    }
    return fd;
}

} // namespace

FILE* file_open_read(const char* filename) {
    // A file this run has written, and holds back, is read where it is.
    const auto held = find_held(filename);
    const char* path = held != held_outputs().waiting.end() ? held->temporary.c_str() : filename;
    FILE* fd = platform_open_read(path);
    if (fd == nullptr) {
        std::printf(MSG_OPEN_READ_FAILED, filename, std::strerror(errno));
        wjexit(-1);
    }
    track_input(fd, filename);
    return fd;
}

FILE* file_open_write(const char* filename) {
    return open_output(filename, create_temporary, false);
}

FILE* file_open_rewrite(const char* filename) {
    return open_output(filename, platform_open_rewrite, true);
}

FILE* file_create_temporary(const char* filename) {
    return create_temporary(filename);
}

void file_track_output(FILE* fd, const char* filename) {
    // A stream pointer can be reused after a close the registry never saw.
    const auto it = find_output(fd);
    if (it != output_streams().end()) {
        it->name = filename;
        return;
    }
    output_streams().push_back(OutputStream{fd, filename, false, std::string()});
}

void file_close(FILE* fd) {
    forget_input(fd);
    if (find_output(fd) == output_streams().end()) {
        std::fclose(fd);
        return;
    }
    const OutputStream output = *forget_output(fd);
    const int err = close_output(output);
    if (err != 0) {
        if (!output.temporary.empty()) {
            platform_remove(output.temporary.c_str());
        }
        report_write_failure(output.name, err);
    }
    place_output(output);
}

void file_hold_outputs() {
    held_outputs().holding = true;
}

void file_place_outputs() {
    HeldOutputs& held = held_outputs();
    held.holding = false;
    while (!held.waiting.empty()) {
        const HeldOutput next = held.waiting.front();
        held.waiting.erase(held.waiting.begin());
        const int err = platform_replace(next.temporary.c_str(), next.name.c_str());
        if (err != 0) {
            file_abandon_outputs();
            platform_remove(next.temporary.c_str());
            report_write_failure(next.name, err);
        }
    }
}

void file_abandon_outputs() {
    std::vector<OutputStream>& open = output_streams();
    while (!open.empty()) {
        const OutputStream output = open.back();
        open.pop_back();
        drop_output(output);
    }
    HeldOutputs& held = held_outputs();
    for (const HeldOutput& waiting : held.waiting) {
        platform_remove(waiting.temporary.c_str());
    }
    held.waiting.clear();
    held.holding = false;
}

intptr_t dir_lock(const char* directory) {
    intptr_t handle = -1;
    const int err = platform_lock_directory(directory, &handle);
    if (err == EBUSY) {
        print_err(0, MSG_DIRECTORY_IN_USE, directory);
        wjexit(-1);
    }
    // The lock needs the directory open for reading. One that its user may
    // enter and write but not list was packed and extracted into before runs
    // took the lock, and still is, unguarded.
    if (err == EACCES) {
        return -1;
    }
    if (err != 0) {
        print_err(0, MSG_LOCK_FAILED, directory, std::strerror(err));
        wjexit(-1);
    }
    return handle;
}

void dir_unlock(intptr_t handle) {
    if (handle < 0) {
        return;
    }
    platform_unlock_directory(handle);
}

void file_check_size(FILE* fd, uint64_t size, const char* filename) {
    uint64_t now = 0;
    if (platform_regular_file_size(fileno(fd), &now) && now != size) {
        file_changed(filename);
    }
}

void file_changed(const char* filename) {
    print_err(0, MSG_CHANGED, filename);
    wjexit(-1);
}

void file_flush(FILE* fd) {
    if (std::ferror(fd)) {
        fail_write(fd, EIO);
    }
    errno = 0;
    if (std::fflush(fd) != 0) {
        fail_write(fd, failure_errno());
    }
}

// A large buffer goes to the kernel in pieces. One large write makes the page
// cache take large folios, which the kernel carves from whole free 2 MiB
// blocks; a virtual machine that hands free memory back to its host hands back
// exactly those blocks, and touching them again costs a fault in the host. On
// the benchmark's machine 512 MiB written in one call took 1.2 to 1.8 s with
// memory handed back, and 0.1 s in pieces of 256 KiB (0.1 s either way when
// memory was not handed back). Larger pieces lose the gain from 1 MiB on.
constexpr size_t kWritePiece = size_t{256} << 10;

int file_try_write_bytes(FILE* fd, const void* buffer, size_t size) {
    const char* bytes = static_cast<const char*>(buffer);
    for (size_t done = 0; done < size;) {
        const size_t piece = std::min(kWritePiece, size - done);
        errno = 0;
        if (std::fwrite(bytes + done, 1, piece, fd) != piece) {
            return failure_errno();
        }
        done += piece;
    }
    return 0;
}

void file_write_bytes(FILE* fd, const void* buffer, size_t size) {
    const int err = file_try_write_bytes(fd, buffer, size);
    if (err != 0) {
        fail_write(fd, err);
    }
}

void file_write_failed(FILE* fd, int err) {
    fail_write(fd, err);
}

void file_discard(FILE* fd) {
    if (find_output(fd) == output_streams().end()) {
        return;
    }
    drop_output(*forget_output(fd));
}

// ---- whole-file operations -----------------------------------------------------

bool file_try_seek(FILE* fd, int64_t offset, int whence) {
    return platform_seek(fd, offset, whence);
}

bool file_try_tell(FILE* fd, uint64_t* position) {
    const int64_t at = platform_tell(fd);
    if (at < 0) {
        return false;
    }
    *position = static_cast<uint64_t>(at);
    return true;
}

uint64_t file_tell(FILE* fd) {
    errno = 0;
    const int64_t position = platform_tell(fd);
    if (position < 0) {
        fail_position(fd, MSG_TELL_FAILED);
    }
    return static_cast<uint64_t>(position);
}

void file_seek(FILE* fd, uint64_t offset) {
    errno = 0;
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        errno = EOVERFLOW;
        fail_position(fd, MSG_SEEK_FAILED);
    }
    if (!platform_seek(fd, static_cast<int64_t>(offset), SEEK_SET)) {
        fail_position(fd, MSG_SEEK_FAILED);
    }
}

size_t file_size(FILE* fd) {
    const uint64_t position = file_tell(fd);
    errno = 0;
    if (!platform_seek(fd, 0, SEEK_END)) {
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
size_t copy_in_kernel(FILE* fdsrc, FILE* fddest, size_t len) {
    uint64_t remaining = 0;
    if (len < KERNEL_COPY_MIN || !bytes_remaining(fdsrc, &remaining) || remaining < len) {
        return 0;
    }
    const int out_fd = fileno(fddest);
    if (out_fd < 0) {
        return 0;
    }
    // Bytes still in the output stream's buffer belong before the copy.
    file_flush(fddest);
    const int64_t in_pos = platform_tell(fdsrc);
    const int64_t out_pos = platform_tell(fddest);
    if (in_pos < 0 || out_pos < 0) {
        return 0;
    }
    const size_t copied = platform_copy_file_range(fileno(fdsrc), in_pos, out_fd, out_pos, len);
    // Both streams must stand behind what was copied, or the rest of the
    // copy would go to the wrong place.
    file_seek(fdsrc, static_cast<uint64_t>(in_pos) + copied);
    file_seek(fddest, static_cast<uint64_t>(out_pos) + copied);
    return copied;
}

} // namespace

size_t file_try_copy_bytes(FILE* fdsrc, FILE* fddest, size_t len) {
    len -= copy_in_kernel(fdsrc, fddest, len);
    unsigned char buffer[4096];
    size_t chunk = std::min(len, sizeof buffer);
    while (len != 0) {
        const size_t got = std::fread(buffer, 1, chunk, fdsrc);
        if (got < chunk) {
            return len;
        }
        file_write_bytes(fddest, buffer, got);
        len -= got;
        chunk = std::min(chunk, len);
    }
    return 0;
}

void file_copy_bytes(FILE* fdsrc, FILE* fddest, size_t len) {
    const size_t left = file_try_copy_bytes(fdsrc, fddest, len);
    if (left != 0) {
        _file_print_error_eof(fdsrc, MSG_SHORT_COPY, left);
        wjexit(-1);
    }
}

void file_align(FILE* fd, size_t align) {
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

uint8_t file_read_u8(FILE* fd) { return read_fixed<uint8_t>(fd, "Reading u8"); }
uint16_t file_read_u16(FILE* fd) { return read_fixed<uint16_t>(fd, "Reading u16"); }
uint32_t file_read_u32(FILE* fd) { return read_fixed<uint32_t>(fd, "Reading u32"); }
uint64_t file_read_u64(FILE* fd) { return read_fixed<uint64_t>(fd, "Reading u64"); }
int8_t file_read_s8(FILE* fd) { return read_fixed<int8_t>(fd, "Reading s8"); }
int16_t file_read_s16(FILE* fd) { return read_fixed<int16_t>(fd, "Reading s16"); }
int32_t file_read_s32(FILE* fd) { return read_fixed<int32_t>(fd, "Reading s32"); }
int64_t file_read_s64(FILE* fd) { return read_fixed<int64_t>(fd, "Reading s64"); }

uint32_t file_read_u32_bigendian(FILE* fd) {
    return endian_swap(file_read_u32(fd));
}

// ---- array readers -------------------------------------------------------------

void file_readinto_bytes(FILE* fd, void* buffer, size_t size) {
    if (size == 0 || std::fread(buffer, 1, size, fd) != size) {
        fail_short_block(fd, size);
    }
}

void file_readinto_u8(FILE* fd, uint8_t* buffer, int times) { read_array<uint8_t, load_le<uint8_t>>(fd, buffer, times); }
void file_readinto_s8(FILE* fd, int8_t* buffer, int times) { read_array<int8_t, load_le<int8_t>>(fd, buffer, times); }
void file_readinto_u16(FILE* fd, uint16_t* buffer, int times) { read_array<uint16_t, load_le<uint16_t>>(fd, buffer, times); }
void file_readinto_s16(FILE* fd, int16_t* buffer, int times) { read_array<int16_t, load_le<int16_t>>(fd, buffer, times); }
void file_readinto_u32(FILE* fd, uint32_t* buffer, int times) { read_array<uint32_t, load_le<uint32_t>>(fd, buffer, times); }
void file_readinto_s32(FILE* fd, int32_t* buffer, int times) { read_array<int32_t, load_le<int32_t>>(fd, buffer, times); }
void file_readinto_u64(FILE* fd, uint64_t* buffer, int times) { read_array<uint64_t, load_le<uint64_t>>(fd, buffer, times); }
void file_readinto_s64(FILE* fd, int64_t* buffer, int times) { read_array<int64_t, load_le<int64_t>>(fd, buffer, times); }
void file_readinto_u8_be(FILE* fd, uint8_t* buffer, int times) { file_readinto_u8(fd, buffer, times); }
void file_readinto_u16_be(FILE* fd, uint16_t* buffer, int times) { read_array<uint16_t, load_be<uint16_t>>(fd, buffer, times); }
void file_readinto_u32_be(FILE* fd, uint32_t* buffer, int times) { read_array<uint32_t, load_be<uint32_t>>(fd, buffer, times); }

// With times other than 1 each read replaces the last in the same record.
void file_readinto_wjstring(FILE* fd, wjstring* string, int times) {
    if (times != 1) {
        _file_print_error_eof(fd, MSG_STRING_ARRAY);
    }
    for (int i = 0; i < times; ++i) {
        if (i > 0) {
            std::free(string->str);
        }
        const uint32_t count = file_read_u32(fd);
        string->str = read_counted_bytes(fd, count);
        string->len = count;
    }
}

void file_readinto_string(FILE* fd, char** string, int times) {
    if (times != 1) {
        _file_print_error_eof(fd, MSG_STRING_ARRAY);
    }
    for (int i = 0; i < times; ++i) {
        if (i > 0) {
            std::free(*string);
        }
        *string = read_zero_terminated(fd, true);
    }
}

void file_readinto_filepos(FILE* fd, uint64_t* filepos, int /*times*/) {
    *filepos = file_tell(fd);
}

// ---- array writers -------------------------------------------------------------

void file_write_u8(FILE* fd, const uint8_t* buffer, int times) { file_write_bytes(fd, buffer, block_size(times, 1)); }
void file_write_s8(FILE* fd, const int8_t* buffer, int times) { file_write_bytes(fd, buffer, block_size(times, 1)); }
void file_write_u16(FILE* fd, const uint16_t* buffer, int times) { write_array<uint16_t, store_le<uint16_t>>(fd, buffer, times); }
void file_write_s16(FILE* fd, const int16_t* buffer, int times) { write_array<int16_t, store_le<int16_t>>(fd, buffer, times); }
void file_write_u32(FILE* fd, const uint32_t* buffer, int times) { write_array<uint32_t, store_le<uint32_t>>(fd, buffer, times); }
void file_write_s32(FILE* fd, const int32_t* buffer, int times) { write_array<int32_t, store_le<int32_t>>(fd, buffer, times); }
void file_write_u64(FILE* fd, const uint64_t* buffer, int times) { write_array<uint64_t, store_le<uint64_t>>(fd, buffer, times); }
void file_write_s64(FILE* fd, const int64_t* buffer, int times) { write_array<int64_t, store_le<int64_t>>(fd, buffer, times); }
void file_write_u8_be(FILE* fd, const uint8_t* buffer, int times) { file_write_u8(fd, buffer, times); }
void file_write_u16_be(FILE* fd, const uint16_t* buffer, int times) { write_array<uint16_t, store_be<uint16_t>>(fd, buffer, times); }
void file_write_u32_be(FILE* fd, const uint32_t* buffer, int times) { write_array<uint32_t, store_be<uint32_t>>(fd, buffer, times); }

// Writes one record whatever times says; len counts, not the text's first zero byte.
void file_write_wjstring(FILE* fd, const wjstring* string, int times) {
    if (times != 1) {
        _file_print_error_eof(fd, MSG_WJSTRING_ARRAY);
    }
    const uint32_t count = string != nullptr ? string->len : 0;
    file_write_u32(fd, &count, 1);
    if (count > 0) {
        file_write_bytes(fd, string->str, count);
    }
}

void file_write_string(FILE* fd, char* const* string, int times) {
    if (times != 1) {
        _file_print_error_eof(fd, MSG_STRING_ARRAY);
    }
    if (string == nullptr || *string == nullptr) {
        return;
    }
    file_write_bytes(fd, *string, std::strlen(*string) + 1);
}

// ---- other ---------------------------------------------------------------------

char* file_read_cstr(FILE* fd) {
    return read_zero_terminated(fd, false);
}

void _file_print_error_eof(FILE* /*fd*/, const char* fmt, ...) {
    std::printf(MSG_EOF_PREFIX);
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
}

// ---- path builder ----------------------------------------------------------------

FILEPATH* filepath_new() {
    FILEPATH* obj = static_cast<FILEPATH*>(memory_alloc(sizeof(FILEPATH)));
    obj->filepath = static_cast<char*>(memory_alloc(FILEPATH_INITIAL_CAPACITY));
    obj->rel_path = obj->filepath;
    obj->filename = obj->filepath;
    obj->capacity = FILEPATH_INITIAL_CAPACITY;
    return obj;
}

void filepath_free(FILEPATH* obj) {
    std::free(obj->filepath);
    std::free(obj);
}

FILEPATH* filepath_clone(const FILEPATH* old) {
    FILEPATH* obj = static_cast<FILEPATH*>(memory_alloc(sizeof(FILEPATH)));
    obj->filepath = static_cast<char*>(memory_alloc(old->capacity));
    std::memcpy(obj->filepath, old->filepath, old->capacity);
    obj->capacity = old->capacity;
    obj->rel_path = obj->filepath + offset_of(old, old->rel_path);
    obj->filename = obj->filepath + offset_of(old, old->filename);
    return obj;
}

void filepath_basepath(FILEPATH* obj, const char* basepath) {
    const size_t end = filepath_put_directory(obj, 0, basepath);
    obj->rel_path = obj->filepath + end;
    obj->filename = obj->filepath + end;
}

void filepath_relpath(FILEPATH* obj, const char* relpath) {
    const size_t end = filepath_put_directory(obj, offset_of(obj, obj->rel_path), relpath);
    obj->filename = obj->filepath + end;
}

void filepath_filename(FILEPATH* obj, const char* filename) {
    const size_t offset = offset_of(obj, obj->filename);
    if (filename == nullptr) {
        obj->filename[0] = '\0';
        return;
    }
    const size_t len = std::strlen(filename);
    filepath_reserve(obj, offset + len + 1);
    std::memcpy(obj->filename, filename, len + 1);
}

void filepath_filename_printf(FILEPATH* obj, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string name = format_text(fmt, args);
    va_end(args);
    filepath_filename(obj, name.c_str());
}

void filepath_rebase(FILEPATH* obj) {
    const char* separator = last_separator(obj->filepath);
    if (separator != nullptr) {
        obj->filename = obj->filepath + (separator - obj->filepath) + 1;
    }
}

void filepath_debug(const FILEPATH* obj) {
    std::printf("Filepath obj: \n");
    for (size_t i = 0; i < FILEPATH_DEBUG_BYTES; ++i) {
        if (i == offset_of(obj, obj->rel_path)) {
            std::printf("|");
        }
        if (i == offset_of(obj, obj->filename)) {
            std::printf("!");
        }
        const unsigned char byte = i < obj->capacity ? static_cast<unsigned char>(obj->filepath[i]) : 0;
        std::printf("%02x ", byte);
    }
    std::printf("\n");
}

// ---- file names ------------------------------------------------------------------

// Only a dot inside the last component starts an extension, and not one that
// begins it: ".sav" is a name, and "." and ".." are directories.
char* filename_noext(const char* file) {
    const char* separator = last_separator(file);
    const char* component = separator != nullptr ? separator + 1 : file;
    const char* dot = std::strrchr(component, '.');
    const bool dot_dir = std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0;
    if (dot == nullptr || dot == component || dot_dir) {
        return copy_prefix(file, std::strlen(file));
    }
    return copy_prefix(file, static_cast<size_t>(dot - file));
}

char* filename_directory(const char* file) {
    const char* separator = last_separator(file);
    return copy_prefix(file, separator != nullptr ? static_cast<size_t>(separator - file) : 0);
}

char* filename_replace(const char* filepath, const char* filename) {
    const char* separator = last_separator(filepath);
    const size_t dir_len = separator != nullptr ? static_cast<size_t>(separator - filepath) + 1 : 0;
    const size_t name_len = std::strlen(filename);
    char* result = static_cast<char*>(memory_alloc(dir_len + name_len + 1));
    std::memcpy(result, filepath, dir_len);
    std::memcpy(result + dir_len, filename, name_len + 1);
    return result;
}

// ---- file-system queries ---------------------------------------------------------

int fileordir_present(const char* filedir) {
    return platform_file_kind(filedir) != PLATFORM_ABSENT ? 1 : 0;
}

int file_exists(const char* file) {
    return file_kind_is(file, PLATFORM_FILE);
}

int is_dir(const char* directory) {
    return file_kind_is(directory, PLATFORM_DIR);
}

void dir_create(const char* directory) {
    // Reported here, where the cause is known: otherwise the run would go on
    // and fail at the first file written into the missing directory.
    errno = 0;
    if (platform_mkdir(directory) != 0) {
        print_err(0, MSG_MKDIR_FAILED, directory, std::strerror(failure_errno()));
        wjexit(-1);
    }
}
