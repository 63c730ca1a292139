// What the property tests share: the files an extraction makes, whether any
// of them is there, the small savegame they take apart and a directory per
// case.
#pragma once

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "test_support.h"
#include "wjfixture.h"

namespace section_files {

// The files of a savegame's directory that its extraction writes.
inline const char* const kNames[] = {"header.json",        "mods.json",     "settings.json",
                                     "aftersettings.json", "modelrep.json", "remaining.data"};

// Anything at path, a link too.
inline bool present(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(fs_path(path), ec));
}

inline bool any_in(const std::string& dir) {
    return std::any_of(std::begin(kNames), std::end(kNames),
                       [&](const char* name) { return present(dir + "/" + name); });
}

// About 1.5 KiB: every section with a few entries, strings that need escaping
// and one that holds a zero byte, and a remainder of structured records.
inline std::string fixture_savegame() {
    wjfixture::Savegame save = wjfixture::small_sample();
    save.mods.push_back({std::string("nul\0byte", 8), 5});
    save.remainder = wjfixture::realistic_sample(1200).remainder;
    return wjfixture::build(save);
}

// One directory per case under a shared temporary directory.
inline std::string case_dir(const TempDir& root, size_t i) {
    const std::string dir = root / ("c" + std::to_string(i));
    std::filesystem::create_directory(fs_path(dir));
    return dir;
}

} // namespace section_files
