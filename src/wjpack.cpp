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
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "filefunc.h"
#include "lz4helper.h"
#include "memfunc.h"
#include "version.h"
#include "misc.h"
#include "wjsavegame.h"

namespace {

// ---- the tool's messages -------------------------------------------------------

constexpr const char* MSG_BANNER[] = {
    "wjpack " WJPACK_VERSION "\n",
    "Copyright (C) 2016-2026 the wjpack developers\n",
    nullptr, // the separator
    "LZ4 - Fast LZ compression algorithm\n",
    "Copyright (C) 2011-2020, Yann Collet.\n",
    nullptr,
    "\n",
};
constexpr char MSG_USAGE[] = "Usage: %s <options> file\n"
                             " -x            extract file\n"
                             " -c directory  compress directory\n"
                             " -v            verbose\n"
                             " -vv           extra verbose\n"
                             " --forcedir    force reusage of dir\n"
                             " \n";
constexpr char MSG_UNKNOWN_OPTION[] = "Unknown option %s \n";
constexpr char MSG_MISSING_FILENAME[] = "Missing filename \n";
constexpr char MSG_MISSING_DIRECTORY[] = "Missing directory \n";

constexpr char MSG_CREATING_DIRECTORY[] = "Creating directory %s\n";
constexpr char MSG_DIRECTORY_EXISTS[] = "Directory %s exists\n";
constexpr char MSG_DIRECTORY_REUSED[] = "Directory %s will be reused\n";
constexpr char MSG_MAX_TRIES[] = "Output directory (%s) already exists , max tries reached";
constexpr char MSG_COMPRESSED_FOUND[] = "Compressed file found\n";
constexpr char MSG_PROCESSING[] = "Processing file %s to %s\n";
constexpr char MSG_OFFSET_255[] = "0xFF = %d";
constexpr char MSG_NEW_SAVEGAME[] = "\nCreating new savegame %s from %s\n%s";
constexpr char MSG_NOT_A_DIRECTORY[] = "%s doesn't seem to be a directory";

constexpr char MSG_UNKNOWN_TYPE[] = "Can't determine type of file %s\n";
constexpr char MSG_READING[] = "Reading in %zu Bytes\n";
constexpr char MSG_READING_TO_COMPRESS[] = "Reading in %zu Bytes for compressing\n";
constexpr char MSG_READ_FAILED[] = "Reading failed\n";
constexpr char MSG_WRITE_FAILED[] = "Writing file %s, %s";
constexpr char MSG_WRITE_COMPRESSED_FAILED[] = "Writing compressed file %s, %s";
constexpr const char* MSG_STAGES[] = {"Compressing Stage 1:\n", "Compressing Stage 2:\n"};
constexpr char MSG_STAGE_OK[] = "OK\n";
static_assert(std::size(MSG_STAGES) == 2, "a stage heading for each frame");

// A compressed savegame is a frame whose content is another frame.
constexpr size_t kNestedFrames = 2;

} // namespace

// ============================================================================
// Command line
// ============================================================================

void usage(const char* name) {
    std::printf(MSG_USAGE, name);
}

// ============================================================================
// Container stage
// ============================================================================

namespace {

constexpr size_t kReadPiece = 1 << 20;

// The stream's length, with the stream put back at its start; false after
// "Reading failed".
bool whole_stream_length(FILE* fd, size_t& length) {
    uint64_t end = 0;
    if (!file_try_seek(fd, 0, SEEK_END) || !file_try_tell(fd, &end) || !file_try_seek(fd, 0, SEEK_SET)) {
        print_err(0, MSG_READ_FAILED);
        return false;
    }
    length = static_cast<size_t>(end);
    return true;
}

// The first length bytes of a stream, in pieces. A stream that ends before
// them has failed: a conversion reads exactly the length it announced.
class FileInput : public StageInput {
public:
    FileInput(FILE* fd, size_t length) : fd_(fd), left_(length), buffer_(new char[kReadPiece]) {}

    ByteView next() override {
        if (left_ == 0 || failed_) {
            return {};
        }
        const size_t got = std::fread(buffer_.get(), 1, std::min(left_, kReadPiece), fd_);
        if (got == 0) {
            failed_ = true;
            return {};
        }
        left_ -= got;
        return {buffer_.get(), got};
    }

    bool failed() const { return failed_; }

private:
    FILE* const fd_;
    size_t left_;
    const std::unique_ptr<char[]> buffer_;
    bool failed_ = false;
};

// A conversion's output, under a temporary name until it is complete. It
// takes bytes until a write fails; the failure is reported only once the
// frames have been checked, as the whole-file conversion would have met it.
class ConversionOutput {
public:
    explicit ConversionOutput(const char* filename) : fd_(file_create_temporary(filename)) {
        openError_ = fd_ == nullptr ? errno : 0;
    }
    ~ConversionOutput() {
        if (fd_ != nullptr) {
            file_discard(fd_);
        }
    }
    ConversionOutput(const ConversionOutput&) = delete;
    ConversionOutput& operator=(const ConversionOutput&) = delete;

    bool take(ByteView piece) {
        if (fd_ == nullptr || writeError_ != 0) {
            return false;
        }
        writeError_ = file_try_write_bytes(fd_, piece.data, piece.size);
        return writeError_ == 0;
    }

    // Reports a failure to open with message (false), ends the process on a
    // failed write, and otherwise puts the file in place (true).
    bool complete(const char* message, const char* filename) {
        if (openError_ != 0) {
            print_err(0, message, filename, std::strerror(openError_));
            return false;
        }
        if (writeError_ != 0) {
            file_write_failed(fd_, writeError_);
        }
        FILE* fd = fd_;
        fd_ = nullptr;
        file_close(fd);
        return true;
    }

private:
    FILE* fd_;
    int openError_ = 0;
    int writeError_ = 0;
};

} // namespace

uint32_t wjsavegame_getMagic(FILE* fd, const char* filename) {
    unsigned char bytes[4];
    const bool complete = file_try_seek(fd, 0, SEEK_SET) && std::fread(bytes, 1, sizeof(bytes), fd) == sizeof(bytes);
    const uint32_t magic = complete ? load_le<uint32_t>(bytes) : 0;
    if (magic != WJ_MAGIC_LZ4 && magic != WJ_MAGIC_SAVEGAME) {
        print_err(0, MSG_UNKNOWN_TYPE, filename);
        file_close(fd);
        wjexit(-1);
    }
    file_seek(fd, 0);
    return magic;
}

// Both frames are decoded as the file is read, and the savegame written as
// they go; the lines and failures come out after, in the order of a
// conversion that decoded the whole outer frame before the inner one.
bool wjsavegame_decompress(FILE* fd, const char* filename) {
    size_t length = 0;
    if (!whole_stream_length(fd, length)) {
        return false;
    }
    print(0, MSG_READING, length);
    ConversionOutput output(filename);
    FileInput in(fd, length);
    std::vector<lz4helper_dtrace> passes(kNestedFrames);
    lz4helper_decode_nested(in, [&](ByteView piece) { return output.take(piece); }, passes);
    if (in.failed()) {
        print_err(0, MSG_READ_FAILED);
        return false;
    }
    size_t passInput = length;
    for (const lz4helper_dtrace& pass : passes) {
        lz4helper_print_decoding(passInput, pass);
        if (const char* failure = lz4helper_failure(pass)) {
            lz4helper_end(failure);
        }
        passInput = pass.produced;
    }
    return output.complete(MSG_WRITE_FAILED, filename);
}

bool wjsavegame_compress(FILE* fd, const char* filename) {
    size_t length = 0;
    if (!whole_stream_length(fd, length)) {
        return false;
    }
    print(0, MSG_READING_TO_COMPRESS, length);
    ConversionOutput output(filename);
    FileInput in(fd, length);
    std::vector<lz4helper_etrace> passes(kNestedFrames);
    lz4helper_encode_nested(in, [&](ByteView piece) { return output.take(piece); }, passes);
    if (in.failed()) {
        print_err(0, MSG_READ_FAILED);
        return false;
    }
    size_t passInput = length;
    for (size_t i = 0; i < passes.size(); ++i) {
        print(0, "%s", MSG_STAGES[i]);
        lz4helper_print_encoding(passInput, passes[i]);
        if (const char* failure = lz4helper_failure(passes[i])) {
            lz4helper_end(failure);
        }
        print(1, MSG_STAGE_OK);
        passInput = passes[i].produced;
    }
    return output.complete(MSG_WRITE_COMPRESSED_FAILED, filename);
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

// This run's hold on a directory: no other run works in it meanwhile.
class DirectoryLock {
public:
    explicit DirectoryLock(const char* directory) : handle_(dir_lock(directory)) {}
    ~DirectoryLock() { dir_unlock(handle_); }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    const intptr_t handle_;
};

// The files of an extraction, held back until all of them are complete, so
// that a failed run never leaves new section files beside an older or cut
// remainder; a run that ends before leaves none of them.
class HeldOutputs {
public:
    HeldOutputs() { file_hold_outputs(); }
    ~HeldOutputs() {
        if (!placed_) {
            file_abandon_outputs();
        }
    }
    HeldOutputs(const HeldOutputs&) = delete;
    HeldOutputs& operator=(const HeldOutputs&) = delete;

    void place() {
        placed_ = true;
        file_place_outputs();
    }

private:
    bool placed_ = false;
};

// Shows whatever four bytes lie at offset 255; a savegame too short to hold
// them is still extracted.
void print_offset_255(FILE* fd) {
    constexpr size_t offset = 255;
    if (file_size(fd) < offset + 4) {
        return;
    }
    file_seek(fd, offset);
    print(0, MSG_OFFSET_255, as_signed(file_read_u32(fd)));
}

// "save/" names the same directory as "save": its new savegame goes beside it.
std::string without_trailing_separators(std::string directory) {
    while (directory.size() > 1 && is_path_separator(directory.back())) {
        directory.pop_back();
    }
    return directory;
}

} // namespace

char* createoutputdirectory(const char* filename) {
    const HeapChars name(filename_noext(filename));
    if (!fileordir_present(name.get())) {
        print(0, MSG_CREATING_DIRECTORY, name.get());
        dir_create(name.get());
        return memory_strdup(name.get());
    }
    print(0, MSG_DIRECTORY_EXISTS, name.get());
    if (forcedir && is_dir(name.get())) {
        print(0, MSG_DIRECTORY_REUSED, name.get());
        return memory_strdup(name.get());
    }
    std::string candidate;
    for (unsigned int n = 0; n < 100; ++n) {
        candidate = std::string(name.get()) + "." + std::to_string(n);
        if (!fileordir_present(candidate.c_str())) {
            print(0, MSG_CREATING_DIRECTORY, candidate.c_str());
            dir_create(candidate.c_str());
            return memory_strdup(candidate.c_str());
        }
    }
    print_err(0, MSG_MAX_TRIES, candidate.c_str());
    wjexit(-1);
}

void wjsavegame_readCompressed(const char* filename) {
    FILE* fd = file_open_read(filename);
    const uint32_t signature = wjsavegame_getMagic(fd, filename);
    const HeapChars directory(createoutputdirectory(filename));
    const DirectoryLock lock(directory.get());
    HeldOutputs outputs;
    std::string source = filename;
    if (signature == WJ_MAGIC_LZ4) {
        print(0, MSG_COMPRESSED_FOUND);
        source = path_in(directory.get(), "uncompressed.data");
        if (!wjsavegame_decompress(fd, source.c_str())) {
            file_close(fd);
            wjexit(-1);
        }
        file_close(fd);
        fd = file_open_read(source.c_str());
        wjsavegame_getMagic(fd, source.c_str());
    }
    print(0, MSG_PROCESSING, source.c_str(), directory.get());
    print_offset_255(fd);
    file_seek(fd, 0);
    wjsavegame_read(fd, source.c_str(), directory.get());
    file_close(fd);
    outputs.place();
}

void wjsavegame_writeCompressed(const char* directory) {
    const std::string output = without_trailing_separators(directory) + "_new.sav";
    std::printf(MSG_NEW_SAVEGAME, output.c_str(), directory, sep);
    if (!is_dir(directory)) {
        print_err(0, MSG_NOT_A_DIRECTORY, directory);
        wjexit(-1);
    }
    const DirectoryLock lock(directory);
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
    for (const char* line : MSG_BANNER) {
        std::printf("%s", line != nullptr ? line : sep);
    }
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
            std::printf(MSG_UNKNOWN_OPTION, arg);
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
            std::printf(MSG_MISSING_FILENAME);
            return 1;
        }
        wjsavegame_readCompressed(request.filename->c_str());
    }
    if (request.import) {
        if (!request.directory) {
            std::printf(MSG_MISSING_DIRECTORY);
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

int wjpack_main(int argc, char** argv) {
    console_init();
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
