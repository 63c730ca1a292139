// wjpack: takes savegames apart into editable files and builds them again.
//
// This file holds the command line, the container stage that moves whole files
// into and out of the two nested LZ4 frames, and the two commands.
#include "wjpack.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <sys/types.h>

#include "filefunc.h"
#include "lz4helper.h"
#include "memfunc.h"
#include "misc.h"
#include "platform.h"
#include "wjsavegame.h"

// ============================================================================
// Command line
// ============================================================================

void usage(const char* name) {
    std::printf("Usage: %s <options> file\n"
                " -x            extract file\n"
                " -c directory  compress directory\n"
                " -v            verbose\n"
                " -vv           extra verbose\n"
                " --forcedir    force reusage of dir\n"
                " \n",
                name);
}

// ============================================================================
// Container stage
// ============================================================================

namespace {


uint32_t little_endian_u32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The stream's length, with the stream put back at offset 0; false after "Reading failed".
bool whole_stream_length(FILE* fd, size_t& length) {
    off_t end = -1;
    if (fseeko(fd, 0, SEEK_END) == 0) {
        end = ftello(fd);
    }
    if (end < 0 || fseeko(fd, 0, SEEK_SET) != 0) {
        print_err(0, "Reading failed\n");
        return false;
    }
    length = static_cast<size_t>(end);
    return true;
}

// The whole stream read into memory from offset 0; a null buffer after
// "Reading failed". The announcement line ends with purpose.
LargeBuffer read_whole_stream(FILE* fd, const char* purpose, size_t& length) {
    if (!whole_stream_length(fd, length)) {
        return nullptr;
    }
    LargeBuffer buffer(memory_alloc_large(std::max<size_t>(length, 1)));
    print(0, "Reading in %zu Bytes%s\n", length, purpose);
    Prefault prefault(platform_prefault_begin(buffer.get(), length));
    const size_t got = std::fread(buffer.get(), 1, length, fd);
    prefault.reset();
    if (got != length) {
        print_err(0, "Reading failed\n");
        return nullptr;
    }
    return buffer;
}

// A whole file held in memory: its own pages mapped where the system allows,
// else a buffer it was read into.
struct HeldFile {
    const void* mapped = nullptr;
    LargeBuffer buffer;
    size_t length = 0;

    HeldFile() = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { release(); }

    const void* data() const { return mapped != nullptr ? mapped : buffer.get(); }
    bool held() const { return data() != nullptr; }
    void release() {
        if (mapped != nullptr) {
            platform_unmap_file(mapped, length);
            mapped = nullptr;
        }
        buffer.reset();
    }
};

// As read_whole_stream, for a file only this run writes (the temporary
// savegame): mapping it costs no copy and no fresh memory.
void hold_whole_file(FILE* fd, const char* purpose, HeldFile& file) {
    if (!whole_stream_length(fd, file.length)) {
        return;
    }
    file.mapped = platform_map_file(fileno(fd), file.length);
    if (file.mapped != nullptr) {
        print(0, "Reading in %zu Bytes%s\n", file.length, purpose);
        return;
    }
    file.buffer = read_whole_stream(fd, purpose, file.length);
}

// Opens a conversion's output without the "Creating file" line, so that only
// a failure shows; write errors are caught by the file primitives.
bool write_whole_file(const char* filename, const char* what, const void* data, size_t length) {
    FILE* out = std::fopen(filename, "wb");
    if (out == nullptr) {
        print_err(0, "Writing %s %s, %s", what, filename, std::strerror(errno));
        return false;
    }
    file_track_output(out, filename);
    file_write_bytes(out, data, length);
    file_close(out);
    return true;
}

// Appends decoded bytes to the savegame's file on the codec's thread, where
// the process cannot end: the first failure is kept for the caller.
struct FileSink {
    FILE* out;
    int error = 0;
};

void append_to_file(void* user, const void* bytes, size_t length) {
    FileSink& sink = *static_cast<FileSink*>(user);
    if (sink.error == 0) {
        sink.error = file_try_write_bytes(sink.out, bytes, length);
    }
}

// A file that is removed again when the process ends before it is complete,
// so that a savegame that fails to decode leaves no part of itself behind.
struct FileUnderway {
    FILE* out;
    const char* name;
    ~FileUnderway() {
        if (out != nullptr) {
            file_discard(out);
            std::remove(name);
        }
    }
};

// The second pass, with its output written to the new file out while it
// decodes: the file's pages are touched for the first time on another core.
// The inner frame is given back as it is decoded, and the savegame's buffer
// reuses its memory instead of fresh memory.
bool decode_while_writing(LargeBuffer& inner, size_t inner_length, FILE* out, const char* filename) {
    file_track_output(out, filename);
    FileUnderway underway{out, filename};
    FileSink sink{out};
    const lz4helper_sink take{append_to_file, &sink};
    void* savegame = nullptr;
    size_t savegame_length = 0;
    decompressBufferToSinkGivingBack(inner.get(), inner_length, &savegame, &savegame_length, &take);
    underway.out = nullptr;
    memory_free_large(savegame);
    inner.reset();
    if (sink.error != 0) {
        file_write_failed(out, sink.error);
    }
    file_close(out);
    return true;
}

LargeBuffer decode(const void* source, size_t length, size_t& decoded_length) {
    void* decoded = nullptr;
    decompressBuffer(source, length, &decoded, &decoded_length);
    return LargeBuffer(decoded);
}

LargeBuffer encode(const void* source, size_t length, size_t& encoded_length) {
    void* encoded = nullptr;
    compressBuffer(source, length, &encoded, &encoded_length);
    return LargeBuffer(encoded);
}

// The frame is made over its own input, in the same memory.
LargeBuffer encode_in_place(LargeBuffer source, size_t length, size_t& encoded_length) {
    void* block = source.release();
    compressBufferInPlace(&block, length, &encoded_length);
    return LargeBuffer(block);
}

} // namespace

uint32_t wjsavegame_getMagic(FILE* fd, const char* filename) {
    unsigned char bytes[4];
    const bool complete = fseeko(fd, 0, SEEK_SET) == 0 && std::fread(bytes, 1, sizeof(bytes), fd) == sizeof(bytes);
    const uint32_t magic = complete ? little_endian_u32(bytes) : 0;
    if (magic != WJ_MAGIC_LZ4 && magic != WJ_MAGIC_SAVEGAME) {
        print_err(0, "Can't determine type of file %s\n", filename);
        file_close(fd);
        wjexit(-1);
    }
    fseeko(fd, 0, SEEK_SET);
    return magic;
}

bool wjsavegame_decompress(FILE* fd, const char* filename) {
    size_t length = 0;
    LargeBuffer source = read_whole_stream(fd, "", length);
    if (!source) {
        return false;
    }
    size_t inner_length = 0;
    LargeBuffer inner = decode(source.get(), length, inner_length);
    source.reset();
    // A file already there is replaced only once the savegame has decoded whole.
    if (platform_file_kind(filename) == PLATFORM_ABSENT) {
        if (FILE* out = std::fopen(filename, "wb")) {
            return decode_while_writing(inner, inner_length, out, filename);
        }
    }
    size_t savegame_length = 0;
    const LargeBuffer savegame = decode(inner.get(), inner_length, savegame_length);
    // Released before the write, so that the file's pages can reuse its memory.
    inner.reset();
    return write_whole_file(filename, "file", savegame.get(), savegame_length);
}

bool wjsavegame_compress(FILE* fd, const char* filename) {
    HeldFile source;
    hold_whole_file(fd, " for compressing", source);
    if (!source.held()) {
        return false;
    }
    print(0, "Compressing Stage 1:\n");
    size_t inner_length = 0;
    LargeBuffer inner = encode(source.data(), source.length, inner_length);
    source.release();
    print(1, "OK\n");

    print(0, "Compressing Stage 2:\n");
    size_t outer_length = 0;
    const LargeBuffer outer = encode_in_place(std::move(inner), inner_length, outer_length);
    print(1, "OK\n");

    return write_whole_file(filename, "compressed file", outer.get(), outer_length);
}

// ============================================================================
// Commands
// ============================================================================

namespace {

std::string path_in(const char* directory, const char* name) {
    FILEPATH* path = filepath_new();
    filepath_basepath(path, directory);
    filepath_filename(path, name);
    std::string joined = path->filepath;
    filepath_free(path);
    return joined;
}

int32_t as_signed(uint32_t value) {
    return value <= INT32_MAX ? static_cast<int32_t>(value) : -static_cast<int32_t>(~value) - 1;
}

// Ends a rewrite of a file when the run fails on the way, so that the file
// holds what was written and nothing of its older content after it.
struct RewriteUnderway {
    FILE* fd;
    const int exceptions = std::uncaught_exceptions();
    ~RewriteUnderway() {
        if (std::uncaught_exceptions() > exceptions) {
            file_discard(fd);
        }
    }
};

// Shows whatever four bytes lie at offset 255; a savegame too short to hold
// them is still extracted.
void print_offset_255(FILE* fd) {
    constexpr size_t offset = 255;
    if (file_size(fd) < offset + 4) {
        return;
    }
    file_seek(fd, offset);
    print(0, "0xFF = %d", as_signed(file_read_u32(fd)));
}

// "save/" names the same directory as "save": its new savegame goes beside it.
std::string without_trailing_separators(std::string directory) {
    while (directory.size() > 1 && directory.back() == PATH_SEPARATOR) {
        directory.pop_back();
    }
    return directory;
}

} // namespace

char* createoutputdirectory(const char* filename) {
    const HeapChars name(filename_noext(filename));
    if (!fileordir_present(name.get())) {
        print(0, "Creating directory %s\n", name.get());
        dir_create(name.get());
        return memory_strdup(name.get());
    }
    print(0, "Directory %s exists\n", name.get());
    if (forcedir && is_dir(name.get())) {
        print(0, "Directory %s will be reused\n", name.get());
        return memory_strdup(name.get());
    }
    std::string candidate;
    for (unsigned int n = 0; n < 100; ++n) {
        candidate = std::string(name.get()) + "." + std::to_string(n);
        if (!fileordir_present(candidate.c_str())) {
            print(0, "Creating directory %s\n", candidate.c_str());
            dir_create(candidate.c_str());
            return memory_strdup(candidate.c_str());
        }
    }
    print_err(0, "Output directory (%s) already exists , max tries reached", candidate.c_str());
    wjexit(-1);
}

void wjsavegame_readCompressed(const char* filename) {
    FILE* fd = file_open_read(filename);
    const uint32_t signature = wjsavegame_getMagic(fd, filename);
    const HeapChars directory(createoutputdirectory(filename));
    std::string source = filename;
    if (signature == WJ_MAGIC_LZ4) {
        print(0, "Compressed file found\n");
        source = path_in(directory.get(), "uncompressed.data");
        if (!wjsavegame_decompress(fd, source.c_str())) {
            file_close(fd);
            wjexit(-1);
        }
        file_close(fd);
        fd = file_open_read(source.c_str());
        wjsavegame_getMagic(fd, source.c_str());
    }
    print(0, "Processing file %s to %s\n", source.c_str(), directory.get());
    print_offset_255(fd);
    file_seek(fd, 0);
    wjsavegame_read(fd, source.c_str(), directory.get());
    file_close(fd);
}

void wjsavegame_writeCompressed(const char* directory) {
    const std::string output = without_trailing_separators(directory) + "_new.sav";
    std::printf("\nCreating new savegame %s from %s\n%s", output.c_str(), directory, sep);
    if (!is_dir(directory)) {
        print_err(0, "%s doesn't seem to be a directory", directory);
        wjexit(-1);
    }
    const std::string temporary = path_in(directory, "uncompressed.tmp");
    // Packing again writes over the last run's file, which is much cheaper
    // than emptying it first.
    FILE* fd = file_open_rewrite(temporary.c_str());
    {
        const RewriteUnderway underway{fd};
        wjsavegame_write(fd, directory);
    }
    file_close(fd);

    fd = file_open_read(temporary.c_str());
    if (!wjsavegame_compress(fd, output.c_str())) {
        file_close(fd);
        wjexit(-1);
    }
    file_close(fd);
}

// ============================================================================
// Entry point
// ============================================================================

namespace {

void print_banner() {
    std::printf("wjpack 2016_03_06\n");
    std::printf("Copyright (C) 2016-2026 the wjpack developers\n");
    std::printf("%s", sep);
    std::printf("LZ4 - Fast LZ compression algorithm\n");
    std::printf("Copyright (C) 2011-2020, Yann Collet.\n");
    std::printf("%s", sep);
    std::printf("\n");
}

// What the arguments ask for.
struct Request {
    bool extract = false;
    bool import = false;
    std::optional<std::string> filename;
    std::optional<std::string> directory;
};

// Takes the argument after index i as the value of -x or -c; with none left,
// prints the usage text and leaves the value unset.
void take_value(int argc, char** argv, int& i, std::optional<std::string>& value) {
    if (i + 1 < argc) {
        ++i;
        value = argv[i];
    } else {
        usage(argv[0]);
    }
}

// Walks the arguments once, left to right. Returns false after an unknown
// option, which has been reported.
bool walk_arguments(int argc, char** argv, Request& request) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            request.filename = arg;
            continue;
        }
        // A letter option is known by its first letter alone.
        switch (arg[1]) {
        case 'x':
            request.extract = true;
            take_value(argc, argv, i, request.filename);
            break;
        case 'c':
            request.import = true;
            take_value(argc, argv, i, request.directory);
            break;
        case 'h':
            usage(argv[0]);
            break;
        case 'v':
            verbose = arg[2] == 'v' ? 30 : 20;
            break;
        case 'o':
            dumpoffsets = 1;
            break;
        case '-':
            if (std::strcmp(arg, "--forcedir") == 0) {
                forcedir = 1;
                break;
            }
            if (std::strcmp(arg, "--depends") == 0) {
                depends = 1;
                break;
            }
            [[fallthrough]];
        default:
            std::printf("Unknown option %s \n", arg);
            return false;
        }
    }
    return true;
}

int run(int argc, char** argv) {
    print_banner();
    Request request;
    if (!walk_arguments(argc, argv, request)) {
        return 1;
    }
    // Extraction runs first, whatever the order on the command line.
    if (request.extract) {
        if (!request.filename) {
            std::printf("Missing filename \n");
            return 1;
        }
        wjsavegame_readCompressed(request.filename->c_str());
    }
    if (request.import) {
        if (!request.directory) {
            std::printf("Missing directory \n");
            return 1;
        }
        wjsavegame_writeCompressed(request.directory->c_str());
    }
    if (!request.extract && !request.import) {
        usage(argv[0]);
    }
    return 0;
}

} // namespace

// Weak, so that the test programs, which link this file for its container
// stage, bring their own.
__attribute__((weak)) int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const WJExit& e) {
        std::fflush(stdout);
        return e.status;
    } catch (const std::bad_alloc&) {
        // Memory the standard library could not get ends the run as the
        // heap routines' own failures do, instead of aborting with the
        // buffered output lost.
        const int status = report_out_of_memory();
        std::fflush(stdout);
        return status;
    }
}
