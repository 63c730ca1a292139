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
#include "run.h"
#include "wjlook.h"
#include "lz4helper.h"
#include "lz4helper_prefix.h"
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
                             " -l files      show what each savegame holds, writing nothing\n"
                             " --json        with -l: one JSON object a line, for programs\n"
                             " -t files      check each savegame whole, writing nothing\n"
                             " -h, --help    show this text\n"
                             " --version     show the tool's version and build, and the LZ4 library's\n"
                             " -o, --depends accepted, change nothing\n"
                             " \n";
constexpr char MSG_VERSION[] = "wjpack " WJPACK_VERSION ", " WJPACK_BUILD ", " WJPACK_SYSTEM "\n"
                               "LZ4 library %s\n";
// Where the tool was started alone on a console of its own, which closes
// with it.
constexpr char MSG_PRESS_ENTER[] = "\nPress Enter to close this window.";
constexpr char MSG_UNKNOWN_OPTION[] = "Unknown option %s \n";
constexpr char MSG_MISSING_FILENAME[] = "Missing filename \n";
constexpr char MSG_MISSING_DIRECTORY[] = "Missing directory \n";
constexpr char MSG_QUOTE_IN_ARGUMENT[] = "The argument %s holds a quote: a \\ right before a closing quote makes "
                                         "Windows keep the quote and take the rest of the line into the same "
                                         "argument. Type the path without its last \\ (\"%s\"), or put it last on "
                                         "the line\n";

constexpr char MSG_CREATING_DIRECTORY[] = "Creating directory %s\n";
constexpr char MSG_DIRECTORY_EXISTS[] = "Directory %s exists\n";
constexpr char MSG_DIRECTORY_REUSED[] = "Directory %s will be reused\n";
constexpr char MSG_MAX_TRIES[] = "Output directory (%s) already exists , max tries reached";
constexpr char MSG_COMPRESSED_FOUND[] = "Compressed file found\n";
constexpr char MSG_PROCESSING[] = "Processing file %s to %s\n";
constexpr char MSG_OFFSET_255[] = "0xFF = %d";
constexpr char MSG_NEW_SAVEGAME[] = "\nCreating new savegame %s from %s\n%s";
constexpr char MSG_NOT_A_DIRECTORY[] = "%s doesn't seem to be a directory";
constexpr char MSG_MKDIR_FAILED[] = "Creating directory %s failed, %s\n";
constexpr char MSG_NO_ROOM[] = "Not enough free space for %s: it needs about %s and %s is free on the disk of %s; "
                               "make room there and run wjpack again\n";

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
    print(0, MSG_USAGE, name);
}

// ============================================================================
// Container stage
// ============================================================================

namespace {

// The stream's length, with the stream put back at its start; a stream that
// cannot tell ends the run ("Reading failed").
size_t whole_stream_length(FileStream* fd) {
    uint64_t end = 0;
    if (!file_try_seek(fd, 0, SEEK_END) || !file_try_tell(fd, &end) || !file_try_seek(fd, 0, SEEK_SET)) {
        print_err(0, MSG_READ_FAILED);
        wjexit(-1);
    }
    return static_cast<size_t>(end);
}

// What else takes the decoded savegame as it passes, beside its file: the
// command's. Each piece is offered before the file's own write and passed
// after it, and stays where it is until then.
class DecodedTap {
public:
    virtual void offer(ByteView piece) = 0;
    virtual void passed() = 0;
    // Gives back the room on the disk that the tap's own writing took, and
    // takes no more: true when it had taken any.
    virtual bool give_back_room() = 0;

protected:
    ~DecodedTap() = default;
};

// A conversion's output. It takes bytes until a write fails; the failure is
// reported only once the frames have been checked, as the whole-file
// conversion would have met it, and so is an output that could not be
// opened (openError), which takes nothing. With a tap beside it, a write
// that fails is tried again once the tap has given its room back, so that
// the output fails only where it would have alone.
class ConversionOutput {
public:
    ConversionOutput(OutputFile& output, int openError, DecodedTap* tap = nullptr)
        : output_(output), openError_(openError), tap_(tap) {
        // Unbuffered, a failed write leaves nothing behind to come out later
        // at another place, and can be written again from where the file
        // stood before it. The pieces are large: the buffer saves nothing.
        if (tap_ != nullptr && output_.is_open()) {
            std::setvbuf(output_.handle(), nullptr, _IONBF, 0);
        }
    }

    bool take(ByteView piece) {
        if (openError_ != 0 || writeError_ != 0) {
            return false;
        }
        if (tap_ != nullptr) {
            tap_->offer(piece);
        }
        writeError_ = file_try_write_bytes(&output_, piece.data, piece.size);
        if (writeError_ != 0 && tap_ != nullptr && tap_->give_back_room()) {
            std::clearerr(output_.handle());
            if (file_try_seek(&output_, static_cast<int64_t>(written_), SEEK_SET)) {
                writeError_ = file_try_write_bytes(&output_, piece.data, piece.size);
            }
        }
        if (tap_ != nullptr) {
            tap_->passed();
        }
        written_ += writeError_ == 0 ? piece.size : 0;
        return writeError_ == 0;
    }

    // Ends the run for an output that could not be opened (with refused,
    // which names it) or written; otherwise completes it, not yet in place.
    void complete(const char* refused) {
        if (openError_ != 0) {
            print_err(0, refused, output_.name().c_str(), std::strerror(openError_));
            wjexit(-1);
        }
        if (writeError_ != 0) {
            file_write_failed(&output_, writeError_);
        }
        output_.complete();
    }

private:
    OutputFile& output_;
    const int openError_;
    DecodedTap* const tap_;
    int writeError_ = 0;
    uint64_t written_ = 0;
};

// Each pass's console lines (lines), over length bytes of input, in the
// order of two whole passes: the first one's failure ends the run before
// anything of the second is said.
template <typename Trace, typename Lines>
void say_passes(size_t length, const std::vector<Trace>& passes, Lines lines) {
    size_t passInput = length;
    for (size_t i = 0; i < passes.size(); ++i) {
        lines(i, passInput, passes[i]);
        if (const char* failure = lz4helper_failure(passes[i])) {
            lz4helper_end(failure);
        }
        passInput = passes[i].produced;
    }
}

// What both conversions do: the whole stream read in pieces through the two
// passes (chain) into out, then each pass's console lines (lines), in the
// order of two whole passes, the first one's failure ending the run before
// anything of the second is said.
template <typename Trace, typename Chain, typename Lines>
void convert(FileStream* fd, const char* reading, ConversionOutput& out, Chain chain, Lines lines) {
    const size_t length = whole_stream_length(fd);
    print(0, reading, length);
    FilePieces in(fd, length);
    std::vector<Trace> passes(kNestedFrames);
    {
        const ProgressPhase progress(length);
        chain(in, [&](ByteView piece) { return out.take(piece); }, passes);
    }
    if (in.failed()) {
        print_err(0, MSG_READ_FAILED);
        wjexit(-1);
    }
    // A file that grew meanwhile has bytes the frames never saw.
    file_check_size(fd, length);
    say_passes(length, passes, lines);
}

// The compressed savegame at fd decoded into a new file, complete but not
// yet in place. Both frames are decoded as the file is read, and the
// savegame written as they go, also to tap when given.
OutputFile decompress_output(FileStream* fd, const char* filename, DecodedTap* tap = nullptr) {
    int openError = 0;
    OutputFile output = OutputFile::open(filename, false, &openError);
    ConversionOutput out(output, openError, tap);
    convert<lz4helper_dtrace>(fd, MSG_READING, out,
                              [](StageInput& in, const lz4helper_take& take, std::vector<lz4helper_dtrace>& passes) {
                                  lz4helper_decode_nested(in, take, passes);
                              },
                              [](size_t, size_t input, const lz4helper_dtrace& pass) {
                                  lz4helper_print_decoding(input, pass);
                              });
    out.complete(MSG_WRITE_FAILED);
    return output;
}

// The new savegame's file, opened before anything is compressed, so that a
// folder that cannot take it ends the run at once.
OutputFile open_compressed(const char* filename) {
    int openError = 0;
    OutputFile output = OutputFile::open(filename, false, &openError);
    if (!output.is_open()) {
        print_err(0, MSG_WRITE_COMPRESSED_FAILED, filename, std::strerror(openError));
        wjexit(-1);
    }
    return output;
}

// An encoding pass's lines: its stage's heading, the pass's own, and "OK".
void say_encoding(size_t stage, size_t input, const lz4helper_etrace& pass) {
    print(0, "%s", MSG_STAGES[stage]);
    lz4helper_print_encoding(input, pass);
    if (lz4helper_failure(pass) == nullptr) {
        print(1, MSG_STAGE_OK);
    }
}

// The uncompressed savegame at fd encoded twice into output, which is then
// complete but not yet in place.
void compress_into(FileStream* fd, OutputFile& output) {
    ConversionOutput out(output, 0);
    convert<lz4helper_etrace>(
        fd, MSG_READING_TO_COMPRESS, out,
        [](StageInput& in, const lz4helper_take& take, std::vector<lz4helper_etrace>& passes) {
            lz4helper_encode_nested(in, take, passes);
        },
        say_encoding);
    out.complete(MSG_WRITE_COMPRESSED_FAILED);
}

// The same while the savegame is written: what write(assembled) writes into
// the file assembled is encoded at once, on the passes' threads, so that
// assembling and compressing take the time of one. Both files are complete
// but not in place when it returns.
void assemble_and_compress(OutputFile& assembled, OutputFile& output, const std::function<void()>& write) {
    ConversionOutput out(output, 0);
    std::vector<lz4helper_etrace> passes(kNestedFrames);
    {
        lz4helper_fed_encoding encoding([&](ByteView piece) { return out.take(piece); }, passes);
        assembled.copy_writes_to(&encoding.input());
        write();
        assembled.copy_writes_to(nullptr);
        encoding.finish();
    }
    assembled.complete();
    const size_t length = passes.front().consumed;
    print(0, MSG_READING_TO_COMPRESS, length);
    say_passes(length, passes, say_encoding);
    out.complete(MSG_WRITE_COMPRESSED_FAILED);
}

} // namespace

uint32_t wjsavegame_getMagic(FileStream* fd, const char* filename) {
    unsigned char bytes[4];
    const bool complete =
        file_try_seek(fd, 0, SEEK_SET) && std::fread(bytes, 1, sizeof(bytes), fd->handle()) == sizeof(bytes);
    uint32_t magic = complete ? load_le<uint32_t>(bytes) : 0;
    if (lz4helper_begins_frames(magic)) {
        magic = WJ_MAGIC_LZ4;
    }
    if (magic != WJ_MAGIC_LZ4 && magic != WJ_MAGIC_SAVEGAME) {
        print_err(0, MSG_UNKNOWN_TYPE, filename);
        wjexit(-1);
    }
    file_seek(fd, 0);
    return magic;
}

bool wjsavegame_decompress(FileStream* fd, const char* filename) {
    decompress_output(fd, filename).commit();
    return true;
}

bool wjsavegame_compress(FileStream* fd, const char* filename) {
    OutputFile output = open_compressed(filename);
    compress_into(fd, output);
    output.commit();
    return true;
}

// ============================================================================
// Commands
// ============================================================================

namespace {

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

// Makes name the run's output directory; false when the name is taken, by
// anything at all, a link that leads nowhere and another run's new
// directory included.
bool made_directory(const std::string& name, CommandRun& run) {
    int error = 0;
    if (run.try_make_directory(name, &error)) {
        print(0, MSG_CREATING_DIRECTORY, name.c_str());
        return true;
    }
    if (error == EEXIST) {
        return false;
    }
    print(0, MSG_CREATING_DIRECTORY, name.c_str());
    print_err(0, MSG_MKDIR_FAILED, name.c_str(), std::strerror(error));
    wjexit(-1);
}

// The directory that receives an extraction: the input's name without its
// extension, or, when that is taken, the first of name.0 to name.99 that is
// free; with --forcedir an existing directory of that name is reused.
std::string choose_output_directory(const char* filename, CommandRun& run) {
    const HeapChars name(filename_noext(filename));
    if (made_directory(name.get(), run)) {
        return name.get();
    }
    print(0, MSG_DIRECTORY_EXISTS, name.get());
    if (forcedir && is_dir(name.get())) {
        print(0, MSG_DIRECTORY_REUSED, name.get());
        return name.get();
    }
    std::string candidate;
    for (unsigned int n = 0; n < 100; ++n) {
        candidate = std::string(name.get()) + "." + std::to_string(n);
        if (made_directory(candidate, run)) {
            return candidate;
        }
    }
    print_err(0, MSG_MAX_TRIES, candidate.c_str());
    wjexit(-1);
}

// A number of bytes as a person reads it: "512 KiB", "1.5 GiB".
std::string shown_size(uint64_t bytes) {
    const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// The size of the regular file at path, or 0; nothing of it is read.
uint64_t size_of(const std::string& path) {
    std::string why;
    FILE* fd = file_try_open_read(path.c_str(), why);
    if (fd == nullptr) {
        return 0;
    }
    const InputFile file(fd, path);
    uint64_t size = 0;
    return platform_regular_file_size(fileno(fd), &size) ? size : 0;
}

// Packing refuses at once only where the disk surely cannot take
// uncompressed.tmp: it holds the remainder byte for byte, less the older
// file it writes over. The sections' size is not known before their text
// is read (which may be several times as large, or mostly comments), nor
// the new savegame's before it is compressed; a disk that fills up under
// them ends the run as any full disk does, leaving nothing of it.
void check_room_for_packing(const char* directory) {
    const uint64_t remainder = size_of(filepath_join(directory, "remaining.data"));
    const std::string temporary = filepath_join(directory, "uncompressed.tmp");
    const uint64_t older = size_of(temporary);
    const uint64_t needed = remainder > older ? remainder - older : 0;
    uint64_t free_bytes = 0;
    if (needed > 0 && platform_free_space(directory, &free_bytes) && needed > free_bytes) {
        print_err(0, MSG_NO_ROOM, temporary.c_str(), shown_size(needed).c_str(), shown_size(free_bytes).c_str(),
                  directory);
        wjexit(-1);
    }
}

// Extraction refuses at once where the frames state how large the savegame
// is and the disk of its directory cannot take what it would write:
// uncompressed.data and, beside it, the remainder, nearly as large.
// Frames that state no size (the game's own, the tool's) are decoded to
// find out, and a disk that fills up meanwhile ends the run as any full
// disk does.
void check_room_for_extraction(FileStream* fd, const char* directory) {
    const size_t length = whole_stream_length(fd);
    FilePieces in(fd, length);
    lz4helper_decoded frames(in, kNestedFrames);
    const uint64_t savegame = frames.read_stated_sizes().back();
    file_seek(fd, 0);
    const uint64_t needed = 2 * savegame;
    uint64_t free_bytes = 0;
    if (savegame > 0 && platform_free_space(directory, &free_bytes) && needed > free_bytes) {
        const std::string what = filepath_join(directory, "uncompressed.data") + " and the files taken from it";
        print_err(0, MSG_NO_ROOM, what.c_str(), shown_size(needed).c_str(), shown_size(free_bytes).c_str(),
                  directory);
        wjexit(-1);
    }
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
    const std::string last = directory.substr(filename_start(directory));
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

// The decoded savegame's remainder, written as it passes (see RemainderTee).
class RemainderTap final : public DecodedTap {
public:
    explicit RemainderTap(RemainderTee& tee) : tee_(tee) {}
    void offer(ByteView piece) override { tee_.offer(piece.data, piece.size); }
    void passed() override { tee_.passed(); }
    bool give_back_room() override { return tee_.give_back(); }

private:
    RemainderTee& tee_;
};

} // namespace

char* createoutputdirectory(const char* filename) {
    CommandRun run;
    const std::string directory = choose_output_directory(filename, run);
    // Made for whoever asked, who is not a run that could take it back.
    run.finish(OutputSet());
    return memory_strdup(directory.c_str());
}

void wjsavegame_readCompressed(const char* filename) {
    InputFile input = file_open_read(filename);
    // A savegame that changes while it is read would be taken apart mixed.
    const uint64_t inputSize = file_size(&input);
    const uint32_t signature = wjsavegame_getMagic(&input, filename);
    CommandRun run;
    const std::string directory = choose_output_directory(filename, run);
    const char* const name = directory.c_str();
    run.lock(name);
    std::string source = filename;
    std::optional<InputFile> decoded;
    std::optional<RemainderTee> remainder;
    FileStream* savegame = &input;
    if (signature == WJ_MAGIC_LZ4) {
        print(0, MSG_COMPRESSED_FOUND);
        check_room_for_extraction(&input, name);
        source = filepath_join(name, "uncompressed.data");
        // The remainder is written beside uncompressed.data as the frames
        // are decoded, instead of copied out of it afterwards.
        remainder.emplace(name);
        RemainderTap tap(*remainder);
        // In place before the savegame is read: a savegame this tool cannot
        // read is kept for the user to look at.
        run.place_for_now(decompress_output(&input, source.c_str(), &tap));
        remainder->finish();
        decoded.emplace(file_open_read(source.c_str()));
        savegame = &*decoded;
    }
    RemainderTee* const early = remainder ? &*remainder : nullptr;
    SavegameSections sections = [&] {
        const CommandRun::ContentTrial trial(run);
        if (decoded) {
            wjsavegame_getMagic(savegame, source.c_str());
        }
        print(0, MSG_PROCESSING, source.c_str(), name);
        print_offset_255(savegame);
        file_seek(savegame, 0);
        return wjsavegame_read_sections(savegame, name, early);
    }();
    OutputSet files = wjsavegame_read_files(savegame, std::move(sections), name, early);
    file_check_size(&input, inputSize);
    run.finish(std::move(files));
}

void wjsavegame_writeCompressed(const char* directory) {
    const std::string output = new_savegame_name(directory);
    print(0, MSG_NEW_SAVEGAME, output.c_str(), directory, sep);
    if (!is_dir(directory)) {
        print_err(0, MSG_NOT_A_DIRECTORY, directory);
        wjexit(-1);
    }
    CommandRun run;
    run.lock(directory);
    check_room_for_packing(directory);
    OutputFile savegame = open_compressed(output.c_str());
    const std::string temporary = filepath_join(directory, "uncompressed.tmp");
    // Packing again writes over the last run's file, which is much cheaper
    // than emptying it first.
    OutputFile assembled = file_open_rewrite(temporary.c_str());
    assemble_and_compress(assembled, savegame, [&] { wjsavegame_write(&assembled, directory); });
    run.place_for_now(std::move(assembled));
    run.finish(std::move(savegame));
}

// ============================================================================
// Entry point
// ============================================================================

namespace {

void print_banner() {
    for (const char* line : MSG_BANNER) {
        print(0, "%s", line != nullptr ? line : sep);
    }
}

// What the arguments ask for.
struct Request {
    bool extract = false;
    bool import = false;
    bool help = false;
    bool version = false;
    bool list = false;
    bool test = false;
    bool json = false;
    std::optional<std::string> filename;
    std::optional<std::string> directory;
    std::vector<std::string> names; // every bare name, for -l and -t
};

// A path as it was meant. On Windows a path typed with a separator at its
// end inside quotes ("D:\My Saves\save\", as PowerShell's completion writes
// it) reaches the program with a quote where the separator was: the C
// runtime reads \" as an escaped quote. No name on Windows holds a quote.
std::string as_meant(const char* arg) {
    std::string path = arg;
#ifdef _WIN32
    if (path.size() > 1 && path.back() == '"') {
        path.back() = '\\';
    }
#endif
    return path;
}

// On Windows a path that ends with a separator inside quotes, followed by
// more arguments (-c "My Saves\save\" -v), reaches the program as one
// argument, My Saves\save" -v: the C runtime reads \" as a quote inside
// it, and the rest of the line goes into it too. No name on Windows holds
// a quote, so a quote and a blank after it in a path are always that: the
// run ends saying what to type (true). Elsewhere the shell splits the
// line, and a quote in a name is the name's own.
bool ran_together(const char* path) {
#ifdef _WIN32
    for (const char* quote = std::strchr(path, '"'); quote != nullptr; quote = std::strchr(quote + 1, '"')) {
        if (quote[1] == ' ' || quote[1] == '\t') {
            print(0, MSG_QUOTE_IN_ARGUMENT, path, std::string(path, quote).c_str());
            return true;
        }
    }
#else
    (void)path;
#endif
    return false;
}

// Takes the argument after index i as the value of -x or -c; with none left,
// prints the usage text and leaves the value unset. False for a value
// that Windows ran together with the arguments after it, which has been
// reported.
bool take_value(int argc, char** argv, int& i, std::optional<std::string>& value) {
    if (i + 1 < argc) {
        ++i;
        if (ran_together(argv[i])) {
            return false;
        }
        value = as_meant(argv[i]);
    } else {
        usage(argv[0]);
    }
    return true;
}

// Walks the arguments once, left to right. Returns false after an unknown
// option or a path that Windows ran together, which has been reported.
bool walk_arguments(int argc, char** argv, Request& request) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            if (ran_together(arg)) {
                return false;
            }
            request.filename = as_meant(arg);
            request.names.push_back(*request.filename);
            continue;
        }
        // A letter option is known by its first letter alone.
        switch (arg[1]) {
        case 'x':
            request.extract = true;
            if (!take_value(argc, argv, i, request.filename)) {
                return false;
            }
            break;
        case 'c':
            request.import = true;
            if (!take_value(argc, argv, i, request.directory)) {
                return false;
            }
            break;
        case 'h':
            usage(argv[0]);
            break;
        case 'l':
            request.list = true;
            break;
        case 't':
            request.test = true;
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
            if (std::strcmp(arg, "--help") == 0) {
                request.help = true;
                break;
            }
            if (std::strcmp(arg, "--version") == 0) {
                request.version = true;
                break;
            }
            if (std::strcmp(arg, "--json") == 0) {
                request.json = true;
                break;
            }
            [[fallthrough]];
        default:
            print(0, MSG_UNKNOWN_OPTION, arg);
            return false;
        }
    }
    return true;
}

// A savegame dropped on the tool, or a directory: started alone with one
// name and no option, the tool does with it what it can only mean.
void take_dropped(int argc, char** argv, Request& request) {
    if (argc != 2 || argv[1][0] == '-') {
        return;
    }
    const std::string name = as_meant(argv[1]);
    if (is_dir(name.c_str())) {
        request.import = true;
        request.directory = name;
    } else {
        request.extract = true;
        request.filename = name;
    }
}

// A list for programs: one JSON object a line and nothing else, the banner
// not before it.
bool lists_for_programs(int argc, char** argv) {
    bool list = false;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        list = list || (argv[i][0] == '-' && argv[i][1] == 'l');
        json = json || std::strcmp(argv[i], "--json") == 0;
    }
    return list && json;
}

int run(int argc, char** argv, bool alone) {
    if (!lists_for_programs(argc, argv)) {
        print_banner();
    }
    WarningLog warnings;
    Request request;
    if (!walk_arguments(argc, argv, request)) {
        return 1;
    }
    if (alone) {
        take_dropped(argc, argv, request);
    }
    if (request.help) {
        usage(argv[0]);
    }
    if (request.version) {
        print(0, MSG_VERSION, lz4helper_library_version());
    }
    // Extraction runs first, whatever the order on the command line.
    if (request.extract) {
        if (!request.filename) {
            print(0, MSG_MISSING_FILENAME);
            return 1;
        }
        wjsavegame_readCompressed(request.filename->c_str());
    }
    if (request.import) {
        if (!request.directory) {
            print(0, MSG_MISSING_DIRECTORY);
            return 1;
        }
        wjsavegame_writeCompressed(request.directory->c_str());
    }
    int status = 0;
    if (request.list || request.test) {
        if (request.names.empty()) {
            print(0, MSG_MISSING_FILENAME);
            return 1;
        }
        status = request.list ? wjlook_list(request.names, request.json) : 0;
        if (request.test) {
            status = wjlook_test(request.names) != 0 ? -1 : status;
        }
    }
    if (!request.extract && !request.import && !request.help && !request.version && !request.list && !request.test) {
        usage(argv[0]);
    }
    // The last thing on the screen says what was passed over.
    warnings.repeat();
    return status;
}

// A console that closes with the tool would take what it printed with it:
// it stays until the user has read it.
void keep_console_open() {
    print(0, "%s", MSG_PRESS_ENTER);
    std::fflush(stdout);
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }
}

} // namespace

int wjpack_main(int argc, char** argv) {
    console_init();
    const bool alone = platform_started_alone();
    int status = 0;
    try {
        interrupt_watch();
        status = run(argc, argv, alone);
    } catch (const WJExit& e) {
        status = e.status;
    } catch (const std::bad_alloc&) {
        // Memory the standard library could not get (a thread the system
        // would not give among it) ends the run as the heap routines' own
        // failures do, instead of aborting with the buffered output lost.
        status = report_out_of_memory();
    }
    status = console_end(status);
    if (alone) {
        keep_console_open();
    }
    return status;
}
