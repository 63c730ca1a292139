// Savegames laid down by the fixture builder that the tests of the reader,
// and of whatever reads along with it, take apart.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wjfixture.h"

namespace samples {

inline wjfixture::Savegame with_zero_bytes() {
    wjfixture::Savegame s = wjfixture::small_sample();
    s.headerMods.push_back({std::string("\0", 1), 3});
    s.settings.push_back({std::string("k\0ey", 4), std::string("v\0", 2)});
    s.modelrep.push_back({std::string("\0\0x", 3), 9});
    return s;
}

// The savegames the reader must take apart as the whole records would be.
inline std::vector<std::pair<const char*, wjfixture::Savegame>> sample_savegames() {
    wjfixture::Savegame empty_entries = wjfixture::small_sample();
    empty_entries.emptySettings = 3;
    return {{"small", wjfixture::small_sample()},
            {"zero bytes in strings", with_zero_bytes()},
            {"empty settings among the others", empty_entries},
            {"nothing but the sections", wjfixture::Savegame{}}};
}

} // namespace samples
