// Runs the built tool in a fresh temporary directory and compares what it
// prints and how it ends with a table of expected cases.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lz4frame.h>

#include "frames.h"
#include "golden_dumps.h"
#include "tool_run.h"
#include "test_support.h"
#include "wjfixture.h"

namespace e2e {

namespace fs = std::filesystem;

const std::string kSep = "----------------------------------\n";
const std::string kBanner = "wjpack 2016_03_06\nCopyright (C) 2016-2026 the wjpack developers\n" + kSep +
                            "LZ4 - Fast LZ compression algorithm\nCopyright (C) 2011-2020, Yann Collet.\n" + kSep +
                            "\n";
// The tool is started with argv[0] "wjpack", which the usage text shows.
const std::string kUsage = "Usage: wjpack <options> file\n"
                           " -x            extract file\n"
                           " -c directory  compress directory\n"
                           " -v            verbose\n"
                           " -vv           extra verbose\n"
                           " --forcedir    force reusage of dir\n"
                           " -l files      show what each savegame holds, writing nothing\n"
                           " --json        with -l or -d: JSON, for programs\n"
                           " -t files      check each savegame whole, writing nothing\n"
                           " -s path=value set a field of file into file_new.sav, as -s header.money=25000000\n"
                           " -d a b        show what differs between savegames a and b, writing nothing\n"
                           " -h, --help    show this text\n"
                           " --version     show the tool's version and build, and the LZ4 library's\n"
                           " -o, --depends accepted, change nothing\n"
                           " \n";
// What packing prints first, before it reads a file.
inline std::string announcement(const std::string& output, const std::string& directory) {
    return kBanner + "\nCreating new savegame " + output + " from " + directory + "\n" + kSep;
}
// What an extraction with --forcedir into the existing directory game prints first.
const std::string kReusingGame = kBanner + "Directory game exists\nDirectory game will be reused\n";

using frames::decode_lines;
using frames::encode_lines;
using frames::kGrowStep;
using frames::kToolDescriptor;

struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;  // lays down the files the run needs
    std::vector<std::string> args;
    std::optional<std::string> out;             // the whole standard output; unset: not compared
    int status = 0;
    std::function<void(const TempDir&, const ToolRun&)> check; // what must (not) be on disk afterwards
    std::function<void()> in_child = nullptr;   // runs in the tool's process before it starts
};

// For the in_child of a case whose tool must meet file permissions: on
// Linux, where the tests may run as root, whom permissions do not bind, the
// tool runs as an unprivileged user (and hand_over gives it the files);
// Windows' read-only attribute binds everyone.
#ifdef _WIN32
const std::function<void()> kBoundByPermissions = nullptr;
#else
const std::function<void()> kBoundByPermissions = drop_privileges;
#endif

// Expected outputs are written with '\n'; runs print the platform's line end.
inline void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.setup) {
            c.setup(dir);
        }
        const ToolRun run = run_tool(dir.path(), c.args, c.in_child);
        if (c.out) {
            EXPECT_EQ(run.out, native_text(*c.out));
        }
        EXPECT_EQ(run.status, c.status) << run.out;
        if (c.check) {
            c.check(dir, run);
        }
    }
}

inline bool exists(const TempDir& dir, const std::string& name) {
    return fs::exists(fs::symlink_status(dir / name));
}

// A file the tool names inside dir: joined with the platform's separator,
// unless dir already ends with one.
inline std::string in_dir(const std::string& dir, const std::string& name) {
    const bool ends_in_separator = !dir.empty() && (dir.back() == '/' || dir.back() == kPathSep);
    return dir + (ends_in_separator ? "" : std::string(1, kPathSep)) + name;
}

inline std::string shell(const std::string& command) {
    return std::system(command.c_str()) == 0 ? "" : "command failed: " + command;
}

// ---- progress lines of the codec --------------------------------------------

// The packing conversion's lines for an uncompressed savegame of size bytes
// whose inner frame took inner bytes.
inline std::string packing_lines(size_t size, size_t inner) {
    return "Reading in " + std::to_string(size) + " Bytes for compressing\nCompressing Stage 1:\n" +
           encode_lines(size) + "  OK\nCompressing Stage 2:\n" + encode_lines(inner) + "  OK\n";
}

// ---- the savegame the tables extract ----------------------------------------
//
// Header 49 bytes, mods 16, settings at 0x41 (18 bytes), after-settings at
// 0x53, model repository at 0x86 up to 0x96, then the remainder; the four
// bytes at offset 255 are FF.

inline wjfixture::Savegame tiny_savegame(size_t remainder_size = 200) {
    wjfixture::Savegame s;
    s.difficulty = 2;
    s.startYear = 1950;
    s.numTiles = 4096;
    s.date = 0x00A1B2C3;
    s.money = -5;
    s.headerMods = {{"Base", 1}};
    s.achievementsEarnable = 1;
    s.mods = {{"Base", 0xFFFFFFFFu}};
    s.settings = {{"lang", "en"}};
    s.after.unknownA1 = 1;
    s.after.unknownA2 = 0x0203;
    s.after.unknownA3 = 3;
    s.after.unknownA4 = 4;
    s.after.unknownA5 = 5;
    s.after.unknownA6 = 6;
    s.after.startYear = 1950;
    s.after.unknownY1 = 7;
    s.after.unknownY2 = 8;
    s.after.unknownY3 = 9;
    s.after.unknownY4 = 10;
    s.after.unknownY5 = 11;
    s.after.unknownY6 = 12;
    s.after.date = 0x00A1B2C3;
    s.modelrep = {{"tree", 7}};
    s.remainder = remainder_size > 1000 ? frames::text(remainder_size / 2) + frames::noise(remainder_size / 4) +
                                              frames::text(remainder_size - remainder_size / 2 - remainder_size / 4)
                                        : frames::text(remainder_size);
    if (remainder_size >= 109) {
        s.remainder.replace(105, 4, "\xFF\xFF\xFF\xFF");
    }
    return s;
}

inline std::string tiny_bytes(size_t remainder_size = 200) {
    return wjfixture::build(tiny_savegame(remainder_size));
}

inline const std::string kTiny = tiny_bytes();

// The files of an extracted tiny savegame in the directory name.
inline void extract_into(const TempDir& dir, const std::string& name) {
    write_file(dir / "extract.sav", tiny_bytes());
    const ToolRun run = run_tool(dir.path(), {"-x", "extract.sav", "-v"});
    ASSERT_EQ(run.status, 0) << run.out;
    if (name != "extract") {
        fs::rename(dir / "extract", dir / name);
    }
}

// The dumps of the tiny savegame's sections; a position as the dump shows it.
inline std::string header_dump() {
    return golden::header(tiny_savegame());
}

inline std::string mods_dump() {
    return golden::mods(tiny_savegame());
}

inline std::string settings_dump(const char* filepos) {
    return golden::settings(tiny_savegame(), std::strtoull(filepos, nullptr, 16));
}

inline std::string after_dump(const char* filepos) {
    return golden::after(tiny_savegame(), std::strtoull(filepos, nullptr, 16));
}

inline std::string modelrep_dump(const char* filepos, const char* end) {
    return golden::modelrep(tiny_savegame(), std::strtoull(filepos, nullptr, 16), std::strtoull(end, nullptr, 16));
}

// What the savegame reader prints for the tiny savegame going into dir.
inline std::string reader_lines(const std::string& dir, bool dumps = true) {
    std::string out;
    if (dumps) {
        out += "Reading WJHeader:\n" + header_dump() + "Reading WJMods:\n" + mods_dump() +
               "Reading WJSettingsConfig:\n" + settings_dump("0x00000041") + "Reading WJAfterSettings:\n" +
               after_dump("0x00000053") + "Reading WJModelRep:\n" + modelrep_dump("0x00000086", "0x00000096");
    }
    for (const char* name : {"header", "mods", "settings", "aftersettings", "modelrep"}) {
        out += "Writing file " + in_dir(dir, std::string(name) + ".json") + "\n";
    }
    return out + "Creating file " + in_dir(dir, "remaining.data") + "\n";
}

// What the savegame writer prints for the tiny savegame's files in dir.
inline std::string writer_lines(const std::string& dir, bool dumps = true) {
    const struct {
        const char* file;
        const char* record;
        std::string dump;
    } sections[] = {
        {"header", "WJHeader", header_dump()},
        {"mods", "WJMods", mods_dump()},
        {"settings", "WJSettingsConfig", settings_dump("0x00000000")},
        {"aftersettings", "WJAfterSettings", after_dump("0x00000000")},
        {"modelrep", "WJModelRep", modelrep_dump("0x00000000", "0x00000000")},
    };
    std::string out;
    for (const auto& s : sections) {
        out += "Reading file " + in_dir(dir, std::string(s.file) + ".json") + "\n";
        if (dumps) {
            out += std::string("Writing ") + s.record + ":\n" + s.dump;
        }
    }
    return out;
}

// The whole output of extracting the tiny savegame, uncompressed, from file
// into dir (after the directory lines).
inline std::string extraction_lines(const std::string& file, const std::string& dir, bool dumps = true) {
    return "Processing file " + file + " to " + dir + "\n0xFF = -1" + reader_lines(dir, dumps);
}

// The same for compressed input of the given sizes (whole file, inner frame).
inline std::string compressed_extraction_lines(const std::string& dir, size_t size, size_t inner,
                                               bool dumps = true) {
    return "Compressed file found\nReading in " + std::to_string(size) + " Bytes\n" + decode_lines(size) +
           decode_lines(inner) + extraction_lines(in_dir(dir, "uncompressed.data"), dir, dumps);
}

} // namespace e2e
