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
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "filefunc.h"
#include "filepath.h"
#include "interrupt.h"
#include "outputs.h"
#include "platform.h"
#include "progress.h"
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
bool whole_stream_length(FileStream* fd, size_t& length) {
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
    FileInput(FileStream* fd, size_t length) : fd_(fd->handle()), left_(length), buffer_(new char[kReadPiece]) {}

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
        progress_advance(got);
        return {buffer_.get(), got};
    }

    bool failed() const { return failed_; }

private:
    FILE* const fd_;
    size_t left_;
    const std::unique_ptr<char[]> buffer_;
    bool failed_ = false;
};

// A conversion's output. It takes bytes until a write fails; the failure is
// reported only once the frames have been checked, as the whole-file
// conversion would have met it.
class ConversionOutput {
public:
    explicit ConversionOutput(const char* filename) : output_(OutputFile::open(filename, false, &openError_)) {}

    bool take(ByteView piece) {
        if (!output_.is_open() || writeError_ != 0) {
            return false;
        }
        writeError_ = file_try_write_bytes(&output_, piece.data, piece.size);
        return writeError_ == 0;
    }

    // Reports a failure to open with message (false), ends the process on a
    // failed write, and otherwise puts the file in place (true), with alongside
    // run in the same step (see OutputFile::commit).
    bool complete(const char* message, const char* filename, const std::function<void()>& alongside = nullptr) {
        if (openError_ != 0) {
            print_err(0, message, filename, std::strerror(openError_));
            return false;
        }
        if (writeError_ != 0) {
            file_write_failed(&output_, writeError_);
        }
        output_.commit(alongside);
        return true;
    }

private:
    int openError_ = 0; // set by the opening of output_
    int writeError_ = 0;
    OutputFile output_;
};

} // namespace

uint32_t wjsavegame_getMagic(FileStream* fd, const char* filename) {
    unsigned char bytes[4];
    const bool complete =
        file_try_seek(fd, 0, SEEK_SET) && std::fread(bytes, 1, sizeof(bytes), fd->handle()) == sizeof(bytes);
    const uint32_t magic = complete ? load_le<uint32_t>(bytes) : 0;
    if (magic != WJ_MAGIC_LZ4 && magic != WJ_MAGIC_SAVEGAME) {
        print_err(0, MSG_UNKNOWN_TYPE, filename);
        wjexit(-1);
    }
    file_seek(fd, 0);
    return magic;
}

// Both frames are decoded as the file is read, and the savegame written as
// they go; the lines and failures come out after, in the order of a
// conversion that decoded the whole outer frame before the inner one.
bool wjsavegame_decompress(FileStream* fd, const char* filename) {
    size_t length = 0;
    if (!whole_stream_length(fd, length)) {
        return false;
    }
    print(0, MSG_READING, length);
    ConversionOutput output(filename);
    FileInput in(fd, length);
    std::vector<lz4helper_dtrace> passes(kNestedFrames);
    {
        const ProgressPhase progress(length);
        lz4helper_decode_nested(in, [&](ByteView piece) { return output.take(piece); }, passes);
    }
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

namespace {

// wjsavegame_compress, with alongside run in the same step as the new file's
// placing.
bool compress_placing(FileStream* fd, const char* filename, const std::function<void()>& alongside) {
    size_t length = 0;
    if (!whole_stream_length(fd, length)) {
        return false;
    }
    print(0, MSG_READING_TO_COMPRESS, length);
    ConversionOutput output(filename);
    FileInput in(fd, length);
    std::vector<lz4helper_etrace> passes(kNestedFrames);
    {
        const ProgressPhase progress(length);
        lz4helper_encode_nested(in, [&](ByteView piece) { return output.take(piece); }, passes);
    }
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
    return output.complete(MSG_WRITE_COMPRESSED_FAILED, filename, alongside);
}

} // namespace

bool wjsavegame_compress(FileStream* fd, const char* filename) {
    return compress_placing(fd, filename, nullptr);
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

// Shows whatever four bytes lie at offset 255; a savegame too short to hold
// them is still extracted.
void print_offset_255(FileStream* fd) {
    constexpr size_t offset = 255;
    if (file_size(fd) < offset + 4) {
        return;
    }
    file_seek(fd, offset);
    print(0, MSG_OFFSET_255, as_signed(file_read_u32(fd)));
}

// The directory that receives an extraction, and whether this run made it.
struct OutputDirectory {
    std::string name;
    bool made = false;
};

// Made and put on the list of what an interruption removes in one step, so
// that no interruption falls between the two.
OutputDirectory made_directory(std::string name) {
    print(0, MSG_CREATING_DIRECTORY, name.c_str());
    const InterruptHold hold;
    dir_create(name.c_str());
    return {std::move(name), true};
}

OutputDirectory choose_output_directory(const char* filename) {
    const HeapChars name(filename_noext(filename));
    if (!fileordir_present(name.get())) {
        return made_directory(name.get());
    }
    print(0, MSG_DIRECTORY_EXISTS, name.get());
    if (forcedir && is_dir(name.get())) {
        print(0, MSG_DIRECTORY_REUSED, name.get());
        return {name.get(), false};
    }
    std::string candidate;
    for (unsigned int n = 0; n < 100; ++n) {
        candidate = std::string(name.get()) + "." + std::to_string(n);
        if (!fileordir_present(candidate.c_str())) {
            return made_directory(candidate);
        }
    }
    print_err(0, MSG_MAX_TRIES, candidate.c_str());
    wjexit(-1);
}

// "save/" names the same directory as "save", and "save/." too.
std::string without_trailing_separators(std::string directory) {
    for (;;) {
        while (directory.size() > 1 && is_path_separator(directory.back())) {
            directory.pop_back();
        }
        const size_t size = directory.size();
        if (size >= 2 && directory[size - 1] == '.' && is_path_separator(directory[size - 2])) {
            directory.resize(size - 1);
            continue;
        }
        return directory;
    }
}

bool ends_in_dots(const std::string& directory) {
    const size_t start = directory.find_last_of(PATH_SEPARATOR == '/' ? "/" : "\\/") + 1;
    const std::string last = directory.substr(start == std::string::npos ? 0 : start);
    return last == "." || last == "..";
}

// The new savegame goes beside the directory, named after it: for "." and
// "..", which have no name of their own, after the directory they stand for.
std::string new_savegame_name(const char* argument) {
    const std::string directory = without_trailing_separators(argument);
    const std::string name = ends_in_dots(directory) ? platform_directory_name(directory.c_str()) : std::string();
    if (name.empty()) {
        return directory + "_new.sav";
    }
    const std::string up = std::string("..") + PATH_SEPARATOR;
    const std::string parent = directory == "." ? up : directory + PATH_SEPARATOR + up;
    return parent + name + "_new.sav";
}

} // namespace

char* createoutputdirectory(const char* filename) {
    OutputDirectory directory = choose_output_directory(filename);
    return memory_strdup(directory.name.c_str());
}

void wjsavegame_readCompressed(const char* filename) {
    InputFile input = file_open_read(filename);
    const uint32_t signature = wjsavegame_getMagic(&input, filename);
    const OutputDirectory directory = choose_output_directory(filename);
    // A run that fails before anything is in place leaves the name free.
    std::optional<MadeDirectory> made;
    if (directory.made) {
        made.emplace(directory.name);
    }
    const char* const name = directory.name.c_str();
    const DirectoryLock lock(name);
    std::string source = filename;
    std::optional<InputFile> decoded;
    InterruptCleanup decoded_cleanup;
    FileStream* savegame = &input;
    if (signature == WJ_MAGIC_LZ4) {
        print(0, MSG_COMPRESSED_FOUND);
        source = path_in(name, "uncompressed.data");
        // An interrupted run takes its directory away whole, so that the
        // next run gets the same name.
        if (made) {
            decoded_cleanup = InterruptCleanup(InterruptCleanup::FILE_ENTRY, source);
        }
        // In place before the savegame is read: a savegame this tool cannot
        // read is kept for the user to look at.
        if (!wjsavegame_decompress(&input, source.c_str())) {
            wjexit(-1);
        }
        decoded.emplace(file_open_read(source.c_str()));
        savegame = &*decoded;
        wjsavegame_getMagic(savegame, source.c_str());
    }
    print(0, MSG_PROCESSING, source.c_str(), name);
    print_offset_255(savegame);
    file_seek(savegame, 0);
    // Once the files are in place the extraction is whole, and an
    // interruption from then on keeps all of it.
    wjsavegame_read_placing(savegame, name, [&] {
        decoded_cleanup.release();
        if (made) {
            made->keep();
        }
    });
}

void wjsavegame_writeCompressed(const char* directory) {
    const std::string output = new_savegame_name(directory);
    std::printf(MSG_NEW_SAVEGAME, output.c_str(), directory, sep);
    if (!is_dir(directory)) {
        print_err(0, MSG_NOT_A_DIRECTORY, directory);
        wjexit(-1);
    }
    const DirectoryLock lock(directory);
    const std::string temporary = path_in(directory, "uncompressed.tmp");
    // A temporary file this run made goes if the run is interrupted; one
    // from an earlier run stays, as a normal run leaves it.
    InterruptCleanup made = fileordir_present(temporary.c_str())
                                ? InterruptCleanup()
                                : InterruptCleanup(InterruptCleanup::FILE_ENTRY, temporary);
    {
        // Packing again writes over the last run's file, which is much
        // cheaper than emptying it first.
        OutputFile assembled = file_open_rewrite(temporary.c_str());
        wjsavegame_write(&assembled, directory);
        assembled.commit();
    }
    InputFile assembled = file_open_read(temporary.c_str());
    // Once the new savegame is in place the packing is whole, and an
    // interruption from then on keeps the temporary file too.
    if (!compress_placing(&assembled, output.c_str(), [&made] { made.release(); })) {
        wjexit(-1);
    }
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
    WarningLog warnings;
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
    // The last thing on the screen says what was passed over.
    warnings.repeat();
    return 0;
}

} // namespace

int wjpack_main(int argc, char** argv) {
    console_init();
    interrupt_watch();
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
