// Started from Explorer, the tool is alone on a console of its own, which
// closes with it: it then waits for Enter before it ends, and takes a
// savegame or a directory dropped on it (one name, no option) as what it
// can only mean. In a command prompt, which shares its console, a bare name
// stays what it always was. Windows only: no other system starts programs
// so. Wine does not count a console's processes as Windows does, so the
// tests set the count.
#ifdef _WIN32

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include "test_hooks.h"
#include "test_support.h"
#include "wjfixture.h"
#include "wjpack/wjpack.h"

namespace {

// Runs the tool's entry point with args, on a console of count processes
// (1: started alone), with standard input holding input.
struct Launch {
    int status = -2;
    std::string out;
};

Launch launch(unsigned long count, const std::vector<std::string>& args, const std::string& input = "\n") {
    TempDir feed;
    write_file(feed / "stdin", input);
    const int saved = _dup(0);
    const int in = _open((feed / "stdin").c_str(), _O_RDONLY | _O_BINARY);
    _dup2(in, 0);
    _close(in);
    std::clearerr(stdin);
    platform_set_console_processes_for_test(count);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    Launch result;
    result.out = capture([&] { result.status = wjpack_main(static_cast<int>(argv.size()), argv.data()); }).out;
    platform_set_console_processes_for_test(0);
    _dup2(saved, 0);
    _close(saved);
    std::clearerr(stdin);
    return result;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const std::string kPressEnter = "\r\nPress Enter to close this window.";

TEST(Launch, AloneOnItsConsoleItTakesWhatWasDroppedAndWaitsForEnter) {
    TempDir dir;
    const std::string savegame = dir / "My Saves\\game.sav";
    std::filesystem::create_directories(fs_path(dir / "My Saves"));
    write_file(savegame, wjfixture::compressed(wjfixture::build(wjfixture::small_sample())));

    // A savegame dropped on the exe is extracted.
    Launch run = launch(1, {"wjpack", savegame});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(ends_with(run.out, kPressEnter)) << run.out;
    EXPECT_TRUE(std::filesystem::exists(fs_path(dir / "My Saves\\game\\remaining.data")));

    // Its directory, dropped in turn, is packed.
    run = launch(1, {"wjpack", dir / "My Saves\\game"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(ends_with(run.out, "  OK\r\n" + kPressEnter)) << run.out;
    EXPECT_TRUE(std::filesystem::exists(fs_path(dir / "My Saves\\game_new.sav")));

    // A double-click: the usage text, and the wait. A failure waits too.
    run = launch(1, {"wjpack"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Usage: wjpack"), std::string::npos);
    EXPECT_TRUE(ends_with(run.out, kPressEnter));
    run = launch(1, {"wjpack", dir / "missing.sav"}, "");
    EXPECT_EQ(run.status, -1);
    EXPECT_TRUE(ends_with(run.out, kPressEnter)) << run.out;
}

TEST(Launch, InACommandPromptABareNameIsOnlyANameAndNothingWaits) {
    TempDir dir;
    const std::string savegame = dir / "game.sav";
    write_file(savegame, wjfixture::compressed(wjfixture::build(wjfixture::small_sample())));
    const Launch run = launch(2, {"wjpack", savegame});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("Press Enter"), std::string::npos);
    EXPECT_NE(run.out.find("Usage: wjpack"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(fs_path(dir / "game")));
}

} // namespace

#endif
