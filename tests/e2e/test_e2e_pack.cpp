// Packing, its failures, and extract-then-pack round trips.
#include <chrono>
#include <thread>

#include "e2e_support.h"

namespace e2e {
namespace {


// The new savegame decodes, through both frames and (on Linux, where the
// lz4 tool can be started) with the lz4 tool, to the bytes of
// uncompressed.tmp, which are the original savegame.
void packed(const TempDir& dir, const std::string& output, const std::string& directory,
            const std::string& original) {
    const std::string packed = read_file(dir / output);
    const std::string temporary = read_file(dir / (directory + "/uncompressed.tmp"));
    EXPECT_EQ(temporary, original);
    EXPECT_EQ(packed.substr(0, 7), kToolDescriptor);
    EXPECT_EQ(frames::decode(packed).substr(0, 7), kToolDescriptor);
    EXPECT_EQ(frames::decode(frames::decode(packed)), temporary);
#ifndef _WIN32
    ASSERT_EQ(shell("cd " + dir.path() + " && lz4 -d -c " + output + " | lz4 -d -c > twice.data"), "");
    EXPECT_EQ(read_file(dir / "twice.data"), temporary);
#endif
}

// The whole output of packing the tiny savegame's files in directory.
std::string packing_output(const TempDir& dir, const std::string& output, const std::string& directory) {
    const std::string inner = frames::decode(read_file(dir / output));
    return announcement(output, directory) + "Creating file " + in_dir(directory, "uncompressed.tmp") + "\n" +
           writer_lines(directory) + packing_lines(kTiny.size(), inner.size());
}

TEST(Packing, Table) {
    run_cases({
        {"pack", [](const TempDir& dir) { extract_into(dir, "game"); }, {"-c", "game"}, std::nullopt, 0,
         [](const TempDir& dir, const ToolRun& run) {
             EXPECT_EQ(run.out, native_text(packing_output(dir, "game_new.sav", "game")));
             packed(dir, "game_new.sav", "game", kTiny);
         }},
        {"a trailing separator still writes beside the directory",
         [](const TempDir& dir) { extract_into(dir, "game"); }, {"-c", "game/"}, std::nullopt, 0,
         [](const TempDir& dir, const ToolRun& run) {
             EXPECT_EQ(run.out, native_text(packing_output(dir, "game_new.sav", "game/")));
             EXPECT_FALSE(exists(dir, "game/_new.sav"));
             packed(dir, "game_new.sav", "game", kTiny);
         }},
        {"packing twice overwrites",
         [](const TempDir& dir) {
             extract_into(dir, "game");
             write_file(dir / "game_new.sav", std::string(100000, 'x'));
             write_file(dir / "game/uncompressed.tmp", std::string(100000, 'x'));
         },
         {"-c", "game", "-v"}, std::nullopt, 0,
         [](const TempDir& dir, const ToolRun&) { packed(dir, "game_new.sav", "game", kTiny); }},
        {"extraction runs first whatever the order", [](const TempDir& dir) { write_file(dir / "game.sav", kTiny); },
         {"-c", "game", "-x", "game.sav"}, std::nullopt, 0,
         [](const TempDir& dir, const ToolRun& run) {
             const std::string inner = frames::decode(read_file(dir / "game_new.sav"));
             EXPECT_EQ(run.out, native_text(kBanner + "Creating directory game\n" +
                                            extraction_lines("game.sav", "game") +
                                            "\nCreating new savegame game_new.sav from game\n" + kSep +
                                            "Creating file " + native_path("game/uncompressed.tmp") + "\n" +
                                            writer_lines("game") + packing_lines(kTiny.size(), inner.size())));
             packed(dir, "game_new.sav", "game", kTiny);
         }},
#ifndef _WIN32
        // Where the shell splits the line, a quote and a blank in an
        // argument are the name's own (on Windows they are the runtime's
        // misreading, which the Windows paths' test holds).
        {"a name holding a quote and a blank", [](const TempDir& dir) { extract_into(dir, "save\" -v"); },
         {"-c", "save\" -v"}, std::nullopt, 0,
         [](const TempDir& dir, const ToolRun&) {
             EXPECT_EQ(frames::decode(frames::decode(read_file(dir / "save\" -v_new.sav"))), kTiny);
         }},
#endif
    });
}

// What packing the tiny savegame's files in game prints with -v, up to the
// end of its sections.
const std::string all_sections =
    "Creating file " + native_path("game/uncompressed.tmp") + "\n" + writer_lines("game", false);

TEST(Packing, Failures) {
    run_cases({
        {"nothing of that name", nullptr, {"-c", "nothing"},
         announcement("nothing_new.sav", "nothing") + "ERROR: nothing doesn't seem to be a directory", kFatalStatus,
         [](const TempDir& dir, const ToolRun&) { EXPECT_TRUE(fs::is_empty(dir.path())); }},
        {"a regular file", [](const TempDir& dir) { write_file(dir / "game", kTiny); }, {"-c", "game"},
         announcement("game_new.sav", "game") + "ERROR: game doesn't seem to be a directory", kFatalStatus,
         [](const TempDir& dir, const ToolRun&) { EXPECT_FALSE(exists(dir, "game_new.sav")); }},
        {"remaining.data missing",
         [](const TempDir& dir) {
             extract_into(dir, "game");
             fs::remove(dir / "game/remaining.data");
             // The last run's temporary file, longer than this one's
             write_file(dir / "game/uncompressed.tmp", std::string(2 * kTiny.size(), 'x'));
         },
         {"-v", "-c", "game"},
         announcement("game_new.sav", "game") + all_sections +
             "Opening file " + native_path("game/remaining.data") + ", No such file or directory",
         kFatalStatus,
         [](const TempDir& dir, const ToolRun&) {
             EXPECT_FALSE(exists(dir, "game_new.sav"));
             // Rewritten part-way, the older file is lost already: the cut one goes too.
             EXPECT_FALSE(exists(dir, "game/uncompressed.tmp"));
         }},
        {"new savegame not writable",
         [](const TempDir& dir) {
             extract_into(dir, "game");
             fs::create_directory(dir / "game_new.sav");
         },
         {"-v", "-c", "game"},
         // Found before anything is written or compressed.
         announcement("game_new.sav", "game") + "ERROR: Writing compressed file game_new.sav, Is a directory",
         kFatalStatus,
         [](const TempDir& dir, const ToolRun&) {
             EXPECT_FALSE(exists(dir, "game/uncompressed.tmp"));
             EXPECT_TRUE(fs::is_directory(dir / "game_new.sav"));
         }},
    });
}

// An older file that may not be replaced, where the new savegame or the
// temporary file goes, ends the run naming it; the older file is untouched.
TEST(Packing, ReadOnlyOutputs) {
    const auto read_only = [](const std::string& name) {
        return [name](const TempDir& dir) {
            extract_into(dir, "game");
            write_file(dir / name, "older");
            hand_over(dir.path());
            fs::permissions(dir / name, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        };
    };
    const auto untouched = [](const std::string& name, const std::string& tail) {
        return [name, tail](const TempDir& dir, const ToolRun& run) {
            ASSERT_GE(run.out.size(), native_text(tail).size());
            EXPECT_EQ(run.out.substr(run.out.size() - native_text(tail).size()), native_text(tail));
            fs::permissions(dir / name, fs::perms::owner_write, fs::perm_options::add);
            EXPECT_EQ(read_file(dir / name), "older");
            EXPECT_FALSE(exists(dir, name + ".part"));
        };
    };
    const std::string tmp = native_path("game/uncompressed.tmp");
    run_cases({
        {"the new savegame", read_only("game_new.sav"), {"-v", "-c", "game"}, std::nullopt, kFatalStatus,
         untouched("game_new.sav", kSep + "ERROR: Writing compressed file game_new.sav, Permission denied"),
         kBoundByPermissions},
        {"the temporary file", read_only("game/uncompressed.tmp"), {"-v", "-c", "game"},
         announcement("game_new.sav", "game") + "Creating file " + tmp + "\nERROR " + tmp + ", Permission denied",
         kFatalStatus, untouched("game/uncompressed.tmp", "Permission denied"), kBoundByPermissions},
    });
}

// Linux only: a disk that fills up, through RLIMIT_FSIZE, which Windows does
// not have; there the unit tests of the file primitives show failing writes.
#ifndef _WIN32
TEST(Packing, FullDisk) {
    run_cases({
        {"under the new savegame",
         [](const TempDir& dir) {
             extract_into(dir, "game");
             // A remainder that does not compress: the new savegame is larger
             // than uncompressed.tmp, and only its writing fails.
             write_file(dir / "game/remaining.data", frames::noise(5000));
             write_file(dir / "game_new.sav", "older");
         },
         {"-v", "-c", "game"}, std::nullopt, 255,
         [](const TempDir& dir, const ToolRun& run) {
             const std::string tail = "  OK\nERROR: Writing file game_new.sav failed, File too large\n";
             ASSERT_GE(run.out.size(), tail.size());
             EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
             // The older savegame is still whole, and nothing else was left.
             EXPECT_EQ(read_file(dir / "game_new.sav"), "older");
             EXPECT_FALSE(exists(dir, "game_new.sav.part"));
         },
         [] { limit_file_size(kTiny.size() - tiny_savegame().remainder.size() + 5000); }},
        {"under uncompressed.tmp", [](const TempDir& dir) { extract_into(dir, "game"); },
         {"-v", "-c", "game"},
         announcement("game_new.sav", "game") + all_sections +
             "ERROR: Writing file game/uncompressed.tmp failed, File too large\n",
         255,
         [](const TempDir& dir, const ToolRun&) {
             EXPECT_FALSE(exists(dir, "game_new.sav"));
             EXPECT_FALSE(exists(dir, "game/uncompressed.tmp")); // cut, so taken back
         },
         [] { limit_file_size(kTiny.size() / 2); }},
    });
}
#endif

// A link where an output goes is replaced, never written through: the file it
// shares its content with keeps it. Hard links on both systems; symbolic
// links on Linux only, as wine makes none that Windows programs can follow.
TEST(Packing, LinksWhereTheOutputsGoAreReplaced) {
    enum class Link { Hard, Symbolic };
    const auto linked = [](const std::string& name, Link kind) {
        return [name, kind](const TempDir& dir) {
            extract_into(dir, "game");
            write_file(dir / "elsewhere", "not a savegame");
            if (kind == Link::Hard) {
                fs::create_hard_link(fs_path(dir / "elsewhere"), fs_path(dir / name));
            } else {
                fs::create_symlink(fs::relative(fs_path(dir / "elsewhere"), fs_path(dir / name).parent_path()),
                                   fs_path(dir / name));
            }
        };
    };
    // name holds the new savegame, or with temporary the bytes of the
    // uncompressed savegame.
    const auto replaced = [](const std::string& name, bool temporary) {
        return [name, temporary](const TempDir& dir, const ToolRun&) {
            EXPECT_EQ(read_file(dir / "elsewhere"), "not a savegame");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fs_path(dir / name))));
            EXPECT_EQ(fs::hard_link_count(fs_path(dir / name)), 1u);
            EXPECT_EQ(fs::hard_link_count(fs_path(dir / "elsewhere")), 1u);
            const std::string now = read_file(dir / name);
            EXPECT_EQ(temporary ? now : frames::decode(frames::decode(now)), kTiny);
        };
    };
    std::vector<Case> cases = {
        {"a hard link where the new savegame goes", linked("game_new.sav", Link::Hard), {"-v", "-c", "game"},
         std::nullopt, 0, replaced("game_new.sav", false)},
        {"a hard link where uncompressed.tmp goes", linked("game/uncompressed.tmp", Link::Hard),
         {"-v", "-c", "game"}, std::nullopt, 0, replaced("game/uncompressed.tmp", true)},
    };
#ifndef _WIN32
    cases.push_back({"a symbolic link where the new savegame goes", linked("game_new.sav", Link::Symbolic),
                     {"-v", "-c", "game"}, std::nullopt, 0, replaced("game_new.sav", false)});
    cases.push_back({"a symbolic link where uncompressed.tmp goes", linked("game/uncompressed.tmp", Link::Symbolic),
                     {"-v", "-c", "game"}, std::nullopt, 0, replaced("game/uncompressed.tmp", true)});
#endif
    run_cases(cases);
}

// Extracting and packing without edits gives back the uncompressed savegame.
TEST(Packing, RoundTrips) {
    wjfixture::Savegame zeros = tiny_savegame();
    zeros.headerMods = {{std::string("a\0b", 3), 1}, {std::string("\0", 1), 2}};
    zeros.mods = {{std::string("mod\0", 4), 3}};
    zeros.settings = {{std::string("k\0ey", 4), std::string("\0v\0", 3)}, {"plain", "text"}};
    zeros.modelrep = {{std::string("\0\0", 2), 4}};
    const struct {
        const char* name;
        std::string savegame;
    } cases[] = {
        {"sample", wjfixture::build(wjfixture::realistic_sample(3 << 20))},
        // Large enough that encoding shares its chunks with a second thread.
        {"20 MiB sample", wjfixture::build(wjfixture::realistic_sample(20 << 20))},
        {"strings holding zero bytes", wjfixture::build(zeros)},
        {"small sample", wjfixture::build(wjfixture::small_sample())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string& original = c.savegame;
        write_file(dir / "game.sav", wjfixture::compressed(original));
        ToolRun run = run_tool(dir.path(), {"-x", "game.sav", "-v"});
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(read_file(dir / "game/uncompressed.data"), original);
        run = run_tool(dir.path(), {"-c", "game", "-v"});
        ASSERT_EQ(run.status, 0) << run.out;
        packed(dir, "game_new.sav", "game", original);
    }
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// A directory named "." or ".." (or ending in them) is packed under the name
// of the directory it stands for, beside it, never inside it.
TEST(Packing, DotAndDotDotPackBesideTheDirectory) {
    const struct {
        const char* name;
        const char* cwd; // inside the run's temporary directory
        const char* directory;
        const char* output; // as the announcement names it
    } cases[] = {
        {"the current directory", "game", ".", "../game_new.sav"},
        {"its parent", "game/sub", "..", "../../game_new.sav"},
        {"a dot after the name", "", "game/.", "game_new.sav"},
        {"a dot and a separator", "", "game/./", "game_new.sav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        extract_into(dir, "game");
        fs::create_directory(fs_path(dir / "game/sub"));
        const std::string cwd = *c.cwd != '\0' ? dir / c.cwd : dir.path();
        const ToolRun run = run_tool(cwd, {"-v", "-c", c.directory});
        EXPECT_EQ(run.status, 0) << run.out;
        const std::string head = announcement(native_path(c.output), c.directory);
        EXPECT_EQ(run.out.substr(0, native_text(head).size()), native_text(head));
        packed(dir, "game_new.sav", "game", kTiny);
        EXPECT_FALSE(exists(dir, "game/_new.sav"));
        EXPECT_FALSE(exists(dir, "game/._new.sav"));
        EXPECT_FALSE(exists(dir, "game/sub/.._new.sav"));
    }
}

// Names as long as the system takes (255 bytes for one name): the new
// savegame of a directory of 247 characters is named 255 long, and its
// temporary, which cannot be 5 longer, takes a shorter name of its own. A
// numbered output directory that would be too long says so.
TEST(Packing, NamesAsLongAsTheSystemTakes) {
    const std::string name(247, 'n');
    TempDir dir;
    extract_into(dir, name);
    const ToolRun run = run_tool(dir.path(), {"-v", "-c", name});
    EXPECT_EQ(run.status, 0) << run.out;
    packed(dir, name + "_new.sav", name, kTiny);
    // Where the new savegame's temporary was written.
    for (const auto& entry : fs::directory_iterator(fs_path(dir.path()))) {
        EXPECT_NE(entry.path().extension(), ".part") << "a temporary left: " << entry.path();
    }
#ifndef _WIN32
    const std::string savegame(254, 's');
    write_file(dir / savegame, kTiny);
    const ToolRun numbered = run_tool(dir.path(), {"-x", savegame});
    EXPECT_EQ(numbered.status, kFatalStatus);
    EXPECT_EQ(numbered.out, kBanner + "Directory " + savegame + " exists\nCreating directory " + savegame +
                                ".0\nERROR: Creating directory " + savegame + ".0 failed, File name too long\n");
#endif
}

#ifdef _WIN32
// A virus scanner or a cloud-sync client that holds the earlier savegame
// open for a second, as another process: packing waits it out, says once
// what it waits for (by name where the system names the program), and
// succeeds.
TEST(Packing, WaitsForAnotherProgramThatHoldsTheEarlierSavegameOpen) {
    TempDir dir;
    extract_into(dir, "game");
    write_file(dir / "game_new.sav", "older");
    const HANDLE held = CreateFileW(fs_path(dir / "game_new.sav").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread releaser([held] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        CloseHandle(held);
    });
    const ToolRun run = run_tool(dir.path(), {"-c", "game"});
    releaser.join();
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string waiting = "\r\nWaiting for ";
    const size_t said = run.out.find(waiting);
    ASSERT_NE(said, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(waiting, said + 1), std::string::npos) << run.out;
    const std::string line = run.out.substr(said + 2, run.out.find("\r\n", said + 2) - said - 2);
    const std::string end = " to close game_new.sav";
    EXPECT_TRUE(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) << line;
    packed(dir, "game_new.sav", "game", kTiny);
}
#endif

} // namespace
} // namespace e2e
