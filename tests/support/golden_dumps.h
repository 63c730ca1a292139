// The dumps the tool prints of a savegame's sections, spelled out once from
// the fixture's own values: each field's line as a player sees it under
// "Reading WJ...:" and "Writing WJ...:", two spaces deep. The unit tests of
// the records and the end-to-end tests of the tool compare with these.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/misc.h"
#include "wjfixture.h"

namespace golden {

inline std::string line(const char* fmt, ...) WJ_PRINTF(1, 2);
inline std::string line(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// A string field as dumps show it: its length, then its text up to its
// first zero byte.
inline std::string text_line(const char* indent, const char* key, const std::string& value) {
    return std::string(indent) + key + ": (wjstr: " + std::to_string(value.size()) + ") " + value.c_str() + "\n";
}

inline std::string header(const wjfixture::Savegame& s) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out += line("  signature%d: 0x%02X\n", i, static_cast<unsigned char>(s.signature[static_cast<size_t>(i)]));
    }
    out += line("  savegameversion: %" PRId32 "\n  difficulty: %" PRId32 "\n  startYear: %" PRId32
                "\n  numTiles: %" PRId32 "\n  date: 0x%08" PRIX32 "\n  money: %" PRId64 "\n  num_mods: %zu\n  mods: \n",
                s.savegameversion, s.difficulty, s.startYear, s.numTiles, s.date, s.money, s.headerMods.size());
    for (const wjfixture::NamedValue& mod : s.headerMods) {
        out += text_line("    ", "name", mod.name) + line("    severity: 0x%08" PRIX32 "\n", mod.value);
    }
    return out + line("  achievementsEarnable: 0x%02X\n", s.achievementsEarnable);
}

inline std::string mods(const wjfixture::Savegame& s) {
    std::string out = line("  num_mods: %zu\n  mods: \n", s.mods.size());
    for (const wjfixture::NamedValue& mod : s.mods) {
        out += text_line("    ", "name", mod.name) + line("    unknown: 0x%08" PRIX32 "\n", mod.value);
    }
    return out;
}

// filepos: where the section stood in the stream it was read from or
// written to (0 when packing, which writes no positions of its own).
inline std::string settings(const wjfixture::Savegame& s, uint64_t filepos) {
    std::string out = line("  _filepos: 0x%08" PRIX64 "\n  numentries: 0x%08zX\n  entries: \n", filepos,
                           s.settings.size());
    for (const wjfixture::KeyValue& entry : s.settings) {
        out += text_line("    ", "key", entry.key) + text_line("    ", "value", entry.value);
    }
    return out;
}

inline std::string after(const wjfixture::Savegame& s, uint64_t filepos) {
    const wjfixture::AfterSettings& a = s.after;
    return line("  _filepos: 0x%08" PRIX64 "\n  unknownA1: 0x%02X\n  unknownA2: 0x%04X\n  unknownA3: 0x%08" PRIX32
                "\n  unknownA4: 0x%08" PRIX32 "\n  unknownA5: 0x%08" PRIX32 "\n  unknownA6: 0x%08" PRIX32
                "\n  startYear: %" PRId32 "\n",
                filepos, a.unknownA1, a.unknownA2, a.unknownA3, a.unknownA4, a.unknownA5, a.unknownA6, a.startYear) +
           line("  unknownY1: 0x%08" PRIX32 "\n  unknownY2: 0x%08" PRIX32 "\n  unknownY3: 0x%08" PRIX32
                "\n  unknownY4: 0x%08" PRIX32 "\n  unknownY5: 0x%08" PRIX32 "\n  unknownY6: 0x%08" PRIX32
                "\n  date: 0x%08" PRIX32 "\n",
                a.unknownY1, a.unknownY2, a.unknownY3, a.unknownY4, a.unknownY5, a.unknownY6, a.date);
}

inline std::string modelrep(const wjfixture::Savegame& s, uint64_t filepos, uint64_t end) {
    std::string out = line("  _filepos: 0x%08" PRIX64 "\n  numentries: 0x%08zX\n  entries: \n", filepos,
                           s.modelrep.size());
    for (const wjfixture::NamedValue& entry : s.modelrep) {
        out += text_line("    ", "key", entry.name) + line("    unknown: 0x%08" PRIX32 "\n", entry.value);
    }
    return out + line("  _fileposEnd: 0x%08" PRIX64 "\n", end);
}

} // namespace golden
