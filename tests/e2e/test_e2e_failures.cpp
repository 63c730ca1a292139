// Failures of the machine rather than of the input: memory that runs out,
// directories that cannot be made, files that cannot seek.
//
// Linux only, each for a facility of its own: a limit on the tool's address
// space (RLIMIT_AS; a job object's memory limit, Windows' nearest kin, is not
// enforced by wine), a directory that refuses new entries to the user (on
// Windows the read-only attribute of a directory does not refuse them; the
// unit tests show a directory that cannot be created there), and a pipe in
// the place of a file (a link to /dev/stdin).
#include "e2e_support.h"

#ifndef _WIN32

namespace e2e {
namespace {


std::function<void()> address_space(size_t mib) {
    return [mib] { limit_address_space(mib); };
}

// The files of an extracted tiny savegame in save, with mods.json padded in
// front by pad bytes of blanks, which the parser skips.
std::function<void(const TempDir&)> section_files(size_t pad, bool without_settings = false) {
    return [pad, without_settings](const TempDir& dir) {
        extract_into(dir, "save");
        write_file(dir / "save/mods.json", std::string(pad, ' ') + read_file(dir / "save/mods.json"));
        if (without_settings) {
            fs::remove(dir / "save/settings.json");
        }
    };
}

const std::string kPacking = announcement("save_new.sav", "save") + "Creating file save/uncompressed.tmp\nReading file save/header.json\n"
                             "Reading file save/mods.json\n";

// Needs RLIMIT_AS.
TEST(MemoryExhaustion, EndsWithTheHeapMessageAndStatusOne) {
    if (kSanitized) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
    constexpr size_t kMiB = size_t{1} << 20;
    // A name with a zero byte is written as hex, two digits a byte: 32 MiB
    // read and copied once fit in 100 MiB, its 64 MiB of hex text do not.
    // The text is written while its section is read, before any file is
    // said to be written.
    wjfixture::Savegame big_name = tiny_savegame();
    big_name.mods[0].name = std::string(1, '\0') + std::string(32 * kMiB, 'A');
    const std::string big_name_bytes = wjfixture::build(big_name);

    run_cases({
        {"the standard library's allocation in the hex writer",
         [&](const TempDir& dir) { write_file(dir / "game.sav", big_name_bytes); }, {"-v", "-x", "game.sav"},
         kBanner + "Creating directory game\nProcessing file game.sav to game\n0xFF = 1094795585"
                   "Can't alloc more memory",
         1, nullptr, address_space(100)},
        {"a section file larger than the memory left", section_files(96 * kMiB), {"-v", "-c", "save"},
         kPacking + "Can't alloc more memory", 1, nullptr, address_space(64)},
        // Read into a block of its own size: 70 MiB, where a buffer doubling
        // from 64 KiB held 64 and 128 MiB at once.
        {"a section file takes its size plus the padding", section_files(70 * kMiB, true), {"-v", "-c", "save"},
         kPacking + "Reading file save/settings.json\nReading file save/settings.json, No such file or directory\n",
         255, nullptr, address_space(120)},
    });
}

// Permissions on a directory, and a user they bind. A directory that refuses
// new entries holds the savegame (and a file where the output directory
// would go); the tool runs as a user it binds.
std::function<void(const TempDir&)> read_only_beside(const std::vector<std::string>& files) {
    return [files](const TempDir& dir) {
        for (const std::string& name : files) {
            write_file(dir / name, kTiny);
        }
        hand_over(dir.path());
        chmod(dir.path().c_str(), 0555);
    };
}

// Nothing was made beside the files laid down; the directory takes entries
// again, so that it can be removed.
void nothing_made(const TempDir& dir, const ToolRun&) {
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(entry_count(dir.path()), fs::exists(dir / "game") ? 2 : 1);
}

TEST(OutputDirectory, ThatCannotBeCreatedEndsTheRunNamingIt) {
    run_cases({
        {"the name of the savegame", read_only_beside({"game.sav"}), {"-x", "game.sav"},
         kBanner + "Creating directory game\nERROR: Creating directory game failed, Permission denied\n", 255,
         nothing_made, drop_privileges},
        {"a numbered name", read_only_beside({"game.sav", "game"}), {"-x", "game.sav"},
         kBanner + "Directory game exists\nCreating directory game.0\n"
                   "ERROR: Creating directory game.0 failed, Permission denied\n",
         255, nothing_made, drop_privileges},
    });
}

// A pipe as remaining.data. The remainder's length is worked out by seeking;
// from a pipe it came out as SIZE_MAX, and the copy ran until the pipe ran
// dry. Only a file is read now.
TEST(Positions, ARemainderThatCannotSeekEndsThePackingNamingIt) {
    const auto stdin_pipe = [] {
        int fds[2];
        if (pipe(fds) != 0 || write(fds[1], "rest", 4) != 4) _exit(126);
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
    };
    run_cases({
        {"remaining.data is a pipe",
         [](const TempDir& dir) {
             section_files(0)(dir);
             fs::remove(dir / "save/remaining.data");
             fs::create_symlink("/dev/stdin", dir / "save/remaining.data");
         },
         {"-v", "-c", "save"},
         announcement("save_new.sav", "save") + "Creating file save/uncompressed.tmp\n" + writer_lines("save", false) +
             "Opening file save/remaining.data, it is a named pipe, not a file\n",
         255, [](const TempDir& dir, const ToolRun&) { EXPECT_FALSE(exists(dir, "save/uncompressed.tmp")); },
         stdin_pipe},
    });
}

} // namespace
} // namespace e2e

#endif
