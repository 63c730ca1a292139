// The packing command: a new savegame built from a directory that
// extraction wrote, beside it.
#include <string>

#include "support/filefunc.h"
#include "support/filepath.h"
#include "support/memfunc.h"
#include "support/misc.h"
#include "support/outputs.h"
#include "support/platform.h"
#include "support/settings.h"
#include "wjpack/container.h"
#include "wjpack/room.h"
#include "wjpack/run.h"
#include "wjpack/wjpack.h"
#include "wjsavegame/wjsavegame.h"

namespace {

constexpr char MSG_NEW_SAVEGAME[] = "\nCreating new savegame %s from %s\n%s";
constexpr char MSG_NOT_A_DIRECTORY[] = "%s doesn't seem to be a directory";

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

} // namespace

std::string new_savegame_of(const char* savegame) {
    const HeapChars name(filename_noext(savegame));
    return name.get() + std::string("_new.sav");
}

void say_new_savegame(const std::string& output, const char* source) {
    print(0, MSG_NEW_SAVEGAME, output.c_str(), source, sep);
}

void wjsavegame_writeCompressed(const char* directory) {
    const std::string output = new_savegame_name(directory);
    say_new_savegame(output, directory);
    if (!is_dir(directory)) {
        print_err(0, MSG_NOT_A_DIRECTORY, directory);
        wjexit(-1);
    }
    CommandRun run;
    run.lock_directory(directory);
    check_room_for_packing(directory);
    SavegameCompression compression(output.c_str());
    const std::string temporary = filepath_join(directory, WJ_UNCOMPRESSED_TMP);
    // Packing again writes over the last run's file, which is much cheaper
    // than emptying it first.
    OutputFile assembled = file_open_rewrite(temporary.c_str());
    // What the writer writes into uncompressed.tmp is encoded at once, on
    // the passes' threads, so that assembling and compressing take the time
    // of one.
    compression.encode([&](StageOutput& content) {
        assembled.copy_writes_to(&content);
        wjsavegame_write(&assembled, directory);
        assembled.copy_writes_to(nullptr);
    });
    assembled.complete();
    // "OK" says that the new savegame is there: not before it is on the disk.
    const LastLineHeld lastLine;
    SavegameCompression::say_reading(compression.content_size());
    OutputFile savegame = compression.finish();
    run.place_for_now(std::move(assembled));
    run.finish(std::move(savegame));
}
