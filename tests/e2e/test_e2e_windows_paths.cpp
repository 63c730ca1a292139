// The forms a path takes on Windows, each through an extraction and the
// packing of its directory: drive letters, \\?\ and \\.\ names, both
// separators, separators at the end, dots in directory names, names in any
// script and paths beyond MAX_PATH. Windows only: the other systems have
// none of these forms.
#include "e2e_support.h"

#ifdef _WIN32

namespace e2e {
namespace {


// Fifty characters for a directory name; five of them make a path beyond
// MAX_PATH (260) on their own.
std::string long_name(char c) {
    return std::string(50, c);
}
const std::string kLongDirs = long_name('a') + "\\" + long_name('b') + "\\" + long_name('c') + "\\" + long_name('d') +
                              "\\" + long_name('e');

struct PathCase {
    const char* name;
    // Put before every path the tool is given: nothing, the temporary
    // directory as an absolute path, or that path in another form.
    std::function<std::string(const TempDir&)> prefix;
    std::string savegame;  // the argument of -x, after the prefix
    std::string directory; // the directory extraction makes, as the tool names it
    bool taken;            // the savegame's name without extension is taken: by the savegame itself
    std::string pack;      // the argument of -c
    std::string packed;    // the new savegame, as the tool names it
};

std::string relative(const TempDir&) {
    return "";
}

std::string absolute(const TempDir& dir) {
    return dir.path() + "\\";
}

std::string device_form(const TempDir& dir) {
    return "\\\\.\\" + dir.path() + "\\";
}

std::string verbatim_form(const TempDir& dir) {
    return "\\\\?\\" + dir.path() + "\\";
}

std::string forward_slashes(const TempDir& dir) {
    std::string path = dir.path() + "/";
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// A drive-relative name: the drive's current directory, which is the
// tool's working directory, and a name without a separator after the colon.
std::string drive_relative(const TempDir& dir) {
    return dir.path().substr(0, 2);
}

const std::vector<PathCase> kCases = {
    {"relative", relative, "game.sav", "game", false, "game", "game_new.sav"},
    {"absolute, with the drive letter", absolute, "game.sav", "game", false, "game", "game_new.sav"},
    {"absolute, with forward slashes only", forward_slashes, "game.sav", "game", false, "game", "game_new.sav"},
    {"drive-relative", drive_relative, "game.sav", "game", false, "game", "game_new.sav"},
    {"\\\\?\\ form", verbatim_form, "game.sav", "game", false, "game", "game_new.sav"},
    {"\\\\.\\ form", device_form, "game.sav", "game", false, "game", "game_new.sav"},
    {"both separators", relative, "saves/old\\game.sav", "saves/old\\game", false, "saves/old\\game",
     "saves/old\\game_new.sav"},
    {"both separators, absolute", absolute, "saves/old\\game.sav", "saves/old\\game", false, "saves/old\\game",
     "saves/old\\game_new.sav"},
    {"a backslash at the end of -c", relative, "game.sav", "game", false, "game\\", "game_new.sav"},
    {"a slash at the end of -c", relative, "game.sav", "game", false, "game/", "game_new.sav"},
    {"two separators at the end of -c", absolute, "game.sav", "game", false, "game/\\", "game_new.sav"},
    {"a dot in a directory, the savegame without extension", relative, "v1.2\\game", "v1.2\\game.0", true,
     "v1.2\\game.0", "v1.2\\game.0_new.sav"},
    {"a dot in a directory and the savegame's extension", relative, "v1.2\\game.sav", "v1.2\\game", false,
     "v1.2\\game", "v1.2\\game_new.sav"},
    {"Chinese names", relative, "\u5b58\u6863\\\u6e38\u620f.sav", "\u5b58\u6863\\\u6e38\u620f", false,
     "\u5b58\u6863\\\u6e38\u620f", "\u5b58\u6863\\\u6e38\u620f_new.sav"},
    {"Chinese names, absolute", absolute, "\u5b58\u6863\\\u6e38\u620f.sav", "\u5b58\u6863\\\u6e38\u620f", false,
     "\u5b58\u6863\\\u6e38\u620f\\", "\u5b58\u6863\\\u6e38\u620f_new.sav"},
    {"beyond MAX_PATH, relative", relative, kLongDirs + "\\game.sav", kLongDirs + "\\game", false,
     kLongDirs + "\\game", kLongDirs + "\\game_new.sav"},
    {"beyond MAX_PATH, absolute", absolute, kLongDirs + "\\game.sav", kLongDirs + "\\game", false,
     kLongDirs + "\\game", kLongDirs + "\\game_new.sav"},
};

TEST(WindowsPaths, ExtractionAndPackingWorkWithEveryFormOfPath) {
    for (const PathCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string p = c.prefix(dir);
        fs::create_directories(fs_path(dir / c.savegame).parent_path());
        write_file(dir / c.savegame, kTiny);

        ToolRun run = run_tool(dir.path(), {"-v", "-x", p + c.savegame});
        std::string expected = kBanner;
        if (c.taken) {
            expected += "Directory " + p + c.savegame + " exists\n";
        }
        expected += "Creating directory " + p + c.directory + "\n" +
                    extraction_lines(p + c.savegame, p + c.directory, false);
        EXPECT_EQ(run.out, native_text(expected));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(read_file(dir / (c.directory + "\\remaining.data")), tiny_savegame().remainder);
        EXPECT_TRUE(fs::exists(fs_path(dir / (c.directory + "\\modelrep.json"))));

        run = run_tool(dir.path(), {"-v", "-c", p + c.pack});
        const std::string packed = read_file(dir / c.packed);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(frames::decode(frames::decode(packed)), kTiny);
        EXPECT_EQ(run.out, native_text(announcement(p + c.packed, p + c.pack) + "Creating file " +
                                       in_dir(p + c.pack, "uncompressed.tmp") + "\n" + writer_lines(p + c.pack, false) +
                                       packing_lines(kTiny.size(), frames::decode(packed).size())));
    }
}

// The habits of Windows shells: PowerShell's completion closes a quoted
// directory with a separator, which the C runtime reads as an escaped quote
// ("D:\My Saves\save\" reaches the tool as D:\My Saves\save"); with more
// arguments after it, they reach the tool inside the same argument, and the
// run ends saying what to type instead. A name that is a directory, or a
// savegame another program holds open, is said to be so.
TEST(WindowsPaths, TheHabitsOfWindowsShellsAndProgramsAreUnderstood) {
    TempDir dir;
    write_file(dir / "game.sav", kTiny);
    extract_into(dir, "game");
    ToolRun run = run_tool(dir.path(), {"-v", "-c", "game\""});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.rfind(native_text(announcement("game_new.sav", "game\\")), 0), 0u) << run.out;
    EXPECT_EQ(frames::decode(frames::decode(read_file(dir / "game_new.sav"))), kTiny);

    // -c "My Saves\save\" -v, as the runtime splits it.
    fs::create_directories(fs_path(dir / "My Saves"));
    extract_into(dir, "My Saves\\save");
    run = run_tool(dir.path(), {"-c", "My Saves\\save\" -v"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, native_text(kBanner + "The argument My Saves\\save\" -v holds a quote: a \\ right before a "
                                             "closing quote makes Windows keep the quote and take the rest of the line "
                                             "into the same argument. Type the path without its last \\ (\"My "
                                             "Saves\\save\"), or put it last on the line\n"));
    EXPECT_FALSE(exists(dir, "My Saves\\save_new.sav"));

    run = run_tool(dir.path(), {"-x", "game"});
    EXPECT_EQ(run.status, kFatalStatus);
    EXPECT_EQ(run.out, native_text(kBanner + "Opening file game, it is a directory, not a file\n"));

    const HANDLE held = CreateFileW(fs_path(dir / "game.sav").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    run = run_tool(dir.path(), {"-x", "game.sav"});
    CloseHandle(held);
    EXPECT_EQ(run.status, kFatalStatus);
    EXPECT_EQ(run.out, native_text(kBanner + "Opening file game.sav, another program has it open: close that "
                                             "program and run wjpack again\n"));
}

} // namespace
} // namespace e2e

#endif
