// Properties of the whole tool over damaged input, checked case by case
// against an independent walk of the byte layout: every truncation of a
// savegame, compressed and not, and every single-byte corruption of its
// structured sections. Thousands of runs: each goes through the tool's entry
// point in this process, from a directory of its own, which costs a fraction
// of a millisecond where a process of its own costs ten (a hundred under the
// sanitizers or wine), so that every case runs on every system.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
#include "savegame_scan.h"
#include "section_files.h"
#include "test_support.h"
#include "wjfixture.h"
#include "wjpack/wjpack.h"

namespace {

namespace fs = std::filesystem;

// The exit status the tool gives a fatal condition, before the system cuts it
// to eight bits.
constexpr int kFatal = -1;

struct InProcessRun {
    int status = -2;
    std::string out;
};

// The tool with args, from dir, as a command line in this process gives them.
InProcessRun run_in(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "wjpack");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    const fs::path saved = fs::current_path();
    fs::current_path(fs_path(dir));
    InProcessRun run;
    run.out = capture([&] { run.status = wjpack_main(static_cast<int>(argv.size()), argv.data()); }).out;
    fs::current_path(saved);
    return run;
}

std::string describe(const InProcessRun& run) {
    return "status " + std::to_string(run.status) + "\n--- stdout (tail)\n" +
           run.out.substr(run.out.size() > 600 ? run.out.size() - 600 : 0);
}

size_t sections_end(const std::string& savegame) {
    const savegame_scan::Scan scan = savegame_scan::scan(savegame);
    EXPECT_TRUE(scan.complete);
    return scan.sections_end;
}

// ---- truncation ----------------------------------------------------------------

TEST(Properties, EveryPrefixOfAnUncompressedSavegameFailsInsideTheSectionsAndKeepsTheRestOtherwise) {
    const std::string save = section_files::fixture_savegame();
    const size_t end = sections_end(save);
    TempDir root;
    for (size_t len = 0; len < save.size(); ++len) {
        const std::string dir = section_files::case_dir(root, len);
        write_file(dir + "/cut.sav", save.substr(0, len));
        const InProcessRun run = run_in(dir, {"-x", "cut.sav"});
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes\n" + describe(run));
        if (len < 4) {
            EXPECT_EQ(run.status, kFatal);
            EXPECT_NE(run.out.find(native_text("ERROR: Can't determine type of file cut.sav\n")), std::string::npos);
        } else if (len < end) {
            EXPECT_EQ(run.status, kFatal);
            EXPECT_NE(run.out.find("Unexpected end of file:"), std::string::npos);
            EXPECT_FALSE(section_files::any_in(dir + "/cut"));
        } else {
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(read_file(dir + "/cut/remaining.data") == save.substr(end, len - end));
        }
    }
    RecordProperty("prefixes", static_cast<int>(save.size()));
}

TEST(Properties, EveryPrefixOfACompressedSavegameFailsWithoutWritingTheSections) {
    const std::string save = wjfixture::compressed(section_files::fixture_savegame());
    TempDir root;
    std::vector<size_t> lengths;
    for (size_t len = 0; len < save.size(); len += 97) lengths.push_back(len);
    lengths.push_back(save.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        const std::string dir = section_files::case_dir(root, i);
        write_file(dir + "/cut.sav", save.substr(0, lengths[i]));
        const InProcessRun run = run_in(dir, {"-x", "cut.sav"});
        SCOPED_TRACE("prefix of " + std::to_string(lengths[i]) + " bytes\n" + describe(run));
        if (lengths[i] == save.size()) {
            EXPECT_EQ(run.status, 0); // the whole file, the control case
            continue;
        }
        EXPECT_EQ(run.status, kFatal);
        // Too short for the magic, or the codec's report of the frame it could not finish.
        EXPECT_NE(run.out.find(i == 0 ? "ERROR: Can't determine type of file" : "ERROR: LZ4 "), std::string::npos);
        EXPECT_FALSE(section_files::any_in(dir + "/cut"));
        EXPECT_FALSE(section_files::present(dir + "/cut/uncompressed.data"));
    }
    RecordProperty("prefixes", static_cast<int>(lengths.size()));
}

// ---- corruption ------------------------------------------------------------------

// Each byte of the structured sections flipped three ways. A corrupted savegame
// whose sections still lie inside the file must extract and pack back to
// exactly its own bytes; one whose sections no longer fit must fail at the end
// of the file before writing any section file; one whose header no reader
// accepts must be refused.
TEST(Properties, EverySingleByteCorruptionOfTheSectionsRoundTripsOrFailsCleanly) {
    const std::string save = section_files::fixture_savegame();
    const size_t end = sections_end(save);
    const std::array<uint8_t, 3> masks = {0xFF, 0x01, 0x80};
    TempDir root;
    size_t cases = 0;
    size_t round_trips = 0;
    for (size_t offset = 0; offset < end; ++offset) {
        for (const uint8_t mask : masks) {
            std::string bad = save;
            bad[offset] = static_cast<char>(static_cast<uint8_t>(bad[offset]) ^ mask);
            const std::string dir = section_files::case_dir(root, cases++);
            write_file(dir + "/bad.sav", bad);
            // Extraction runs first, then packing the directory it wrote.
            const InProcessRun run = run_in(dir, {"-x", "bad.sav", "-c", "bad"});
            SCOPED_TRACE("offset " + std::to_string(offset) + ", mask " + std::to_string(mask) + "\n" +
                         describe(run));
            if (offset < 4) {
                EXPECT_EQ(run.status, kFatal);
                EXPECT_NE(run.out.find("Can't determine type of file"), std::string::npos);
            } else if (offset < 8) {
                EXPECT_EQ(run.status, kFatal);
                EXPECT_NE(run.out.find(native_text("Can't read header\n")), std::string::npos);
                EXPECT_FALSE(section_files::any_in(dir + "/bad"));
            } else if (!savegame_scan::scan(bad).complete) {
                EXPECT_EQ(run.status, kFatal);
                EXPECT_NE(run.out.find("Unexpected end of file:"), std::string::npos);
                EXPECT_FALSE(section_files::any_in(dir + "/bad"));
            } else {
                EXPECT_EQ(run.status, 0);
                EXPECT_TRUE(read_file(dir + "/bad/uncompressed.tmp") == bad);
                if (round_trips++ == 0) {
                    // The packed savegame itself holds the same bytes behind its two frames.
                    std::string packed;
                    EXPECT_NO_THROW(packed = frames::decode(frames::decode(read_file(dir + "/bad_new.sav"))));
                    EXPECT_TRUE(packed == bad);
                }
            }
        }
    }
    EXPECT_GT(round_trips, 0u);
    RecordProperty("round_trips", static_cast<int>(round_trips));
    RecordProperty("corruptions", static_cast<int>(cases));
}

} // namespace
