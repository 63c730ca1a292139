// The path builder, the file-name functions and the file-system queries.
#include <gtest/gtest.h>

#include <cerrno>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/filepath.h"
#include "support/outputs.h"
#include "test_support.h"

namespace {

#ifdef _WIN32
// A constant rather than more conditional compilation: the tables below can then hold both
// platforms' expectations side by side, and both are compiled everywhere.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The separator the builder writes: the platform's.
const std::string S(1, PATH_SEPARATOR);

// Owns a result of the file-name functions.
std::string take(char* text) {
    // The copy comes before the free, since the text is gone afterwards. The argument has to be a
    // terminated string from the malloc family, not null, and belongs to this function from here
    // on.
    std::string copy(text);
    std::free(text);
    return copy;
}

TEST(FilePath, JoinsBaseRelativeDirectoryAndName) {
    struct Case {
        const char* base;    // null: not set
        const char* rel;     // null: not set
        const char* name;
        std::string expected;
    };
    // A separator is added only after a part that does not already end in one, and nothing is
    // collapsed: "out/" with "/save" keeps both slashes. An empty part adds no separator, so "" as
    // base gives just the name, as an unset base does.
    const std::vector<Case> cases = {
        {"out", nullptr, "uncompressed.tmp", "out" + S + "uncompressed.tmp"},
        {"out/", nullptr, "uncompressed.tmp", "out/uncompressed.tmp"},
        {nullptr, "save", "header.json", "save" + S + "header.json"},
        {nullptr, "save", nullptr, "save" + S},
        {"out", "save", "a.json", "out" + S + "save" + S + "a.json"},
        {"out/", "/save", "a.json", "out//save" + S + "a.json"},
        {"/abs//dir", nullptr, "x", "/abs//dir" + S + "x"},
        {"dir\\sub", nullptr, "x", "dir\\sub" + S + "x"},
        // A backslash ends a directory on Windows only.
        {"dir\\", nullptr, "x", kWindows ? "dir\\x" : "dir\\/x"},
        {"C:\\", "save\\", "x", kWindows ? "C:\\save\\x" : "C:\\/save\\/x"},
        {"", nullptr, "remaining.data", "remaining.data"},
        {nullptr, "", "remaining.data", "remaining.data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        FILEPATH* path = filepath_new();
        // A null here leaves the setter uncalled, so the row tests a builder whose part was never
        // set, not one that was handed null.
        if (c.base != nullptr) {
            filepath_basepath(path, c.base);
        }
        if (c.rel != nullptr) {
            filepath_relpath(path, c.rel);
        }
        // The name is passed on even when it is null: the path then ends after the directory's
        // separator, as in the row that expects "save" and a separator.
        filepath_filename(path, c.name);
        EXPECT_EQ(path->filepath, c.expected);
        filepath_free(path);
    }
}

// The directory part stays put while names come and go. With "save" set, each name is written from
// offset 5, over whatever the previous one left.
TEST(FilePath, EachNameReplacesTheLast) {
    FILEPATH* path = filepath_new();
    filepath_relpath(path, "save");
    filepath_filename(path, "aftersettings.json");
    EXPECT_EQ(path->filepath, "save" + S + "aftersettings.json");
    filepath_filename(path, "mods.json");
    EXPECT_EQ(path->filepath, "save" + S + "mods.json");
    filepath_filename_printf(path, "part%d.%s", 7, "data");
    EXPECT_EQ(path->filepath, "save" + S + "part7.data");
    filepath_filename(path, nullptr);
    EXPECT_EQ(path->filepath, "save" + S);
    filepath_free(path);
}

// The finished path is 700 + 1 + 400 + 1 + 900 = 2002 characters. The parts are read back as well
// as the whole, because rel_path and filename point into the path and have to follow it when it
// moves to a larger buffer.
TEST(FilePath, LongPathsGrowTheBuffer) {
    const std::string base(700, 'b');
    const std::string rel(400, 'r');
    const std::string name(900, 'n');
    FILEPATH* path = filepath_new();
    filepath_basepath(path, base.c_str());
    filepath_relpath(path, rel.c_str());
    filepath_filename(path, name.c_str());
    EXPECT_EQ(std::string(path->filepath), base + S + rel + S + name);
    EXPECT_EQ(std::string(path->rel_path), rel + S + name);
    EXPECT_EQ(std::string(path->filename), name);
    // After the growth a short name must still land at offset 1102, behind both directories, and
    // end the text there.
    filepath_filename(path, "x");
    EXPECT_EQ(std::string(path->filepath), base + S + rel + S + "x");
    filepath_free(path);
}

TEST(FilePath, CloneIsIndependentAndRebaseMovesTheNamePosition) {
    FILEPATH* path = filepath_new();
    filepath_basepath(path, "out");
    filepath_filename(path, "sub/file.json");
    FILEPATH* copy = filepath_clone(path);
    // The original changes after the clone was taken, so a copy sharing its text would show
    // "other" below.
    filepath_filename(path, "other");
    EXPECT_EQ(copy->filepath, "out" + S + "sub/file.json");
    EXPECT_EQ(path->filepath, "out" + S + "other");

    // Rebasing moves the name position behind the last separator of the current name,
    // "sub/file.json", so that the next name replaces only "file.json". The start of rel_path
    // stays before "sub".
    filepath_rebase(copy);
    filepath_filename(copy, "next.json");
    EXPECT_EQ(copy->filepath, "out" + S + "sub/next.json");
    EXPECT_STREQ(copy->rel_path, "sub/next.json");

    FILEPATH* bare = filepath_new();
    filepath_filename(bare, "plain");
    filepath_rebase(bare);
    // This compares two addresses, not two texts: the name position must still be the very start
    // of the path.
    EXPECT_EQ(bare->filename, bare->filepath) << "no separator: nothing moves";
    filepath_free(bare);
    filepath_free(copy);
    filepath_free(path);
}

// No relative path is set, so rel_path and filename start at the same byte, offset 3, and both
// marks stand before the 63.
TEST(FilePath, DebugDumpMarksThePartsInTheFirst260Bytes) {
    FILEPATH* path = filepath_new();
    filepath_basepath(path, "ab");
    filepath_filename(path, "c");
    std::string expected = std::string("Filepath obj: \n61 62 ") + (kWindows ? "5c" : "2f") + " |!63 ";
    // Four bytes are taken by "ab", the separator and "c"; the other 256 must be zero, so the
    // buffer has to be cleared beyond its text.
    for (int i = 4; i < 260; ++i) {
        expected += "00 ";
    }
    expected += "\n";
    EXPECT_EQ(capture([&] { filepath_debug(path); }).out, native_text(expected));
    filepath_free(path);
}

// Only a dot in the last path component counts, and not one that begins it. In "old.saves\game"
// the backslash is no separator on Linux, so the whole text is one name and is cut at its dot.
TEST(FileName, NamesWithoutExtension) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"game.sav", "game"},
        {"game", "game"},
        {"game.tar.sav", "game.tar"},
        {"old.saves/game", "old.saves/game"},
        {"old.saves\\game", kWindows ? "old.saves\\game" : "old"},
        {"a/b.c/d.sav", "a/b.c/d"},
        {".sav", ".sav"},
        {"dir/.sav", "dir/.sav"},
        {"../game", "../game"},
        {"a/..", "a/.."},
        {"game.", "game"},
        {"", ""},
    };
    for (const auto& [file, expected] : cases) {
        EXPECT_EQ(take(filename_noext(file)), expected) << file;
    }
}

TEST(FileName, DirectoryAndReplacement) {
    EXPECT_EQ(take(filename_directory("a/b/c.sav")), "a/b");
    EXPECT_EQ(take(filename_directory("c.sav")), "");
    // A file directly under the root gives the same empty text as a file without a directory.
    EXPECT_EQ(take(filename_directory("/c.sav")), "");
    EXPECT_EQ(take(filename_replace("a/b/c.sav", "d.json")), "a/b/d.json");
    EXPECT_EQ(take(filename_replace("c.sav", "d.json")), "d.json");
    // With nothing after the last separator there is no name to replace, and the new one is
    // appended.
    EXPECT_EQ(take(filename_replace("a/b/", "d.json")), "a/b/d.json");
    // Both separators on Windows; a backslash is part of a name elsewhere.
    EXPECT_EQ(take(filename_directory("a\\b/c\\d.sav")), kWindows ? "a\\b/c" : "a\\b");
    EXPECT_EQ(take(filename_replace("a\\b\\c.sav", "d.json")), kWindows ? "a\\b\\d.json" : "d.json");
}

TEST(FileSystem, Queries) {
    TempDir dir;
    const std::string file = dir / "file.sav";
    write_file(file, "x");
    struct Case {
        std::string path;
        // The answers are compared as exact numbers, so a query must return 1 for yes, not just
        // something other than zero. A directory or a device is present without counting as an
        // existing file.
        int present, exists, directory;
    };
    std::vector<Case> cases = {
        {dir / "missing", 0, 0, 0},
        {file, 1, 1, 0},
        {dir.path(), 1, 0, 1},
        {dir.path() + kPathSep, 1, 0, 1},
        // Linux: not a definite "no such entry", so present, but neither
        // kind. Windows says there is no such path.
        {file + kPathSep + "inside", kWindows ? 0 : 1, 0, 0},
    };
#ifndef _WIN32
    // Linux only: a device in the file system (wine reports none for NUL).
    cases.push_back({"/dev/null", 1, 0, 0});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileordir_present(c.path.c_str()), c.present);
        EXPECT_EQ(file_exists(c.path.c_str()), c.exists);
        EXPECT_EQ(is_dir(c.path.c_str()), c.directory);
    }
}

// A directory that cannot be made says why, for the command to name it.
TEST(FileSystem, ADirectoryThatCannotBeMadeSaysWhy) {
    TempDir dir;
    write_file(dir / "file", "x");
    const struct {
        std::string path;
        int error; // 0: made
    } cases[] = {
        {dir / "made", 0},
        {dir / "missing/sub", ENOENT},
        // Windows says there is no such path.
        {dir / "file/sub", kWindows ? ENOENT : ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int error = 0;
        MadeDirectory made = MadeDirectory::try_make(c.path, &error);
        EXPECT_EQ(made.made(), c.error == 0);
        EXPECT_EQ(error, c.error);
        // Without this the destructor would take the empty directory away at the end of the round,
        // and the check after the loop would fail. It is also called where nothing was made, so it
        // has to tolerate that.
        made.keep();
    }
    EXPECT_EQ(is_dir((dir / "made").c_str()), 1);
}

} // namespace
