// The room checks of the commands.
#include "wjpack/room.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "support/filepath.h"
#include "support/misc.h"
#include "support/platform.h"
#include "wjpack/container.h"
#include "wjpack/wjpack.h"
#include "wjsavegame/wjsavegame.h"

namespace {

constexpr char MSG_NO_ROOM[] = "Not enough free space for %s: it needs about %s and %s is free on the disk of %s; "
                               "make room there and run wjpack again\n";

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

// Ends the run where the disk of directory has less than needed free for what.
void check_room(const std::string& what, uint64_t needed, const char* directory) {
    uint64_t free_bytes = 0;
    if (needed > 0 && platform_free_space(directory, &free_bytes) && needed > free_bytes) {
        print_err(0, MSG_NO_ROOM, what.c_str(), shown_size(needed).c_str(), shown_size(free_bytes).c_str(),
                  directory);
        wjexit(-1);
    }
}

} // namespace

// uncompressed.tmp surely holds the remainder byte for byte, less the older
// file it writes over. The sections' size is not known before their text is
// read (which may be several times as large, or mostly comments), nor the new
// savegame's before it is compressed; a disk that fills up under them ends
// the run as any full disk does, leaving nothing of it.
void check_room_for_packing(const char* directory) {
    const uint64_t remainder = size_of(filepath_join(directory, WJ_REMAINDER_FILE));
    const std::string temporary = filepath_join(directory, WJ_UNCOMPRESSED_TMP);
    const uint64_t older = size_of(temporary);
    check_room(temporary, remainder > older ? remainder - older : 0, directory);
}

// Where the frames state how large the savegame is: uncompressed.data and,
// beside it, the remainder, nearly as large. Frames that state no size (the
// game's own, the tool's) give nothing to check.
void check_room_for_extraction(FileStream* fd, const char* directory) {
    const uint64_t savegame = container_stated_size(fd);
    check_room(filepath_join(directory, WJ_UNCOMPRESSED_DATA) + " and the files taken from it", 2 * savegame,
               directory);
}
