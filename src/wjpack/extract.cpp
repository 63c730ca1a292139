// The extraction command: a savegame taken apart into a directory of its
// own, through the container stage for a compressed one.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "support/filefunc.h"
#include "support/filepath.h"
#include "support/memfunc.h"
#include "support/misc.h"
#include "support/outputs.h"
#include "support/settings.h"
#include "wjpack/container.h"
#include "wjpack/remainder.h"
#include "wjpack/room.h"
#include "wjpack/run.h"
#include "wjpack/wjpack.h"
#include "wjsavegame/wjsavegame.h"

namespace {

constexpr char MSG_CREATING_DIRECTORY[] = "Creating directory %s\n";
constexpr char MSG_DIRECTORY_EXISTS[] = "Directory %s exists\n";
constexpr char MSG_DIRECTORY_REUSED[] = "Directory %s will be reused\n";
constexpr char MSG_MAX_TRIES[] = "Output directory (%s) already exists , max tries reached";
constexpr char MSG_MKDIR_FAILED[] = "Creating directory %s failed, %s\n";
constexpr char MSG_COMPRESSED_FOUND[] = "Compressed file found\n";
constexpr char MSG_PROCESSING[] = "Processing file %s to %s\n";
constexpr char MSG_OFFSET_255[] = "0xFF = %d";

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

} // namespace

std::string createoutputdirectory(const char* filename, CommandRun& run) {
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

void wjsavegame_readCompressed(const char* filename) {
    InputFile input = file_open_read(filename);
    // A savegame that changes while it is read would be taken apart mixed.
    const uint64_t inputSize = file_size(&input);
    const uint32_t signature = wjsavegame_getMagic(&input, filename);
    CommandRun run;
    const std::string directory = createoutputdirectory(filename, run);
    const char* const name = directory.c_str();
    run.lock_directory(name);
    std::string source = filename;
    std::optional<InputFile> decoded;
    std::optional<RemainderTee> remainder;
    FileStream* savegame = &input;
    if (signature == WJ_MAGIC_LZ4) {
        print(0, MSG_COMPRESSED_FOUND);
        check_room_for_extraction(&input, name);
        source = filepath_join(name, WJ_UNCOMPRESSED_DATA);
        // The remainder is written beside uncompressed.data as the frames
        // are decoded, instead of copied out of it afterwards.
        remainder.emplace(name);
        // In place before the savegame is read: a savegame this tool cannot
        // read is kept for the user to look at.
        run.place_for_now(wjsavegame_decompress(&input, source.c_str(), &*remainder, &*remainder));
        remainder->finish();
        decoded.emplace(file_open_read(source.c_str()));
        savegame = &*decoded;
    }
    EarlyRemainder* const early = remainder ? &*remainder : nullptr;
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
    // The last line comes once the files are on the disk.
    const LastLineHeld lastLine;
    OutputSet files = wjsavegame_read_files(savegame, std::move(sections), name, early);
    file_check_size(&input, inputSize);
    run.finish(std::move(files));
}
