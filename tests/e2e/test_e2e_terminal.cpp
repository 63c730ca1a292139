// What a terminal gets: strings from a savegame with their control bytes
// escaped, so that a crafted string cannot command the terminal (redirected,
// unchanged); and a progress line on standard error during a long run,
// which leaves standard output as it is.
#include "e2e_support.h"

#if defined(__linux__)
#include <chrono>
#include <csignal>
#include <thread>

#include "e2e_files.h"
#endif

namespace e2e {
namespace {

// Every control byte but zero (a string's text ends there), tab and line
// feed among them, then DEL.
std::string control_bytes() {
    std::string bytes;
    for (char c = 1; c < 0x20; ++c) {
        bytes += c;
    }
    return bytes + '\x7F';
}

// The same as ls -b shows them, tab and line feed left as they are.
const std::string kControlBytesShown = "\\001\\002\\003\\004\\005\\006\\a\\b\t\n\\v\\f\\r\\016\\017\\020\\021\\022"
                                       "\\023\\024\\025\\026\\027\\030\\031\\032\\033\\034\\035\\036\\037\\177";

// A window title and a clipboard write (OSC 52) around all control bytes.
const std::string kCrafted = "\x1B]0;owned\x07" + control_bytes() + "\x1B]52;c;aGk=\x07!";
const std::string kCraftedShown = "\\033]0;owned\\a" + kControlBytesShown + "\\033]52;c;aGk=\\a!";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string hex32(size_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08zX", value);
    return text;
}

// The tiny savegame with the crafted text as its model repository key, the
// last string before the remainder; the remainder starts that much later,
// and its four FF bytes move back to stay at offset 255.
std::string crafted_savegame() {
    wjfixture::Savegame save = tiny_savegame();
    const size_t longer = kCrafted.size() - save.modelrep[0].name.size();
    save.modelrep[0].name = kCrafted;
    save.remainder = frames::text(200);
    save.remainder.replace(105 - longer, 4, "\xFF\xFF\xFF\xFF");
    return wjfixture::build(save);
}

// Extracting it: the key shows in the model repository's dump.
std::string extraction_output(const std::string& key_shown) {
    const std::string lines = replaced(extraction_lines("game.sav", "game"), "(wjstr: 4) tree\n",
                                       "(wjstr: " + std::to_string(kCrafted.size()) + ") " + key_shown + "\n");
    return kBanner + "Creating directory game\n" +
           replaced(lines, "_fileposEnd: 0x00000096", "_fileposEnd: " + hex32(0x96 - 4 + kCrafted.size()));
}

// The tiny savegame with the crafted text as its header's mod name, which
// -l shows on a line of its own: there its line feed is escaped too.
std::string crafted_mod_name() {
    wjfixture::Savegame save = tiny_savegame();
    save.headerMods[0].name = kCrafted;
    return wjfixture::build(save);
}

std::string listing(const std::string& name_shown) {
    return kBanner + "game.sav\n  form: uncompressed\n  size: " + std::to_string(crafted_mod_name().size()) +
           " bytes\n  version: 18\n  startYear: 1950\n  date: 10597059\n  money: -5\n  difficulty: 2\n"
           "  achievementsEarnable: 1\n  mods: 1\n    " +
           name_shown + "\n";
}

// A section file with the crafted text behind a syntax error: the parser's
// report shows the input from the error on.
const std::string kBadSettings = "{\"entries\": [], x \"" + kCrafted + "\"}\n";

std::string packing_output(const std::string& rest_shown) {
    return announcement("save_new.sav", "save") + "Creating file " + native_path("save/uncompressed.tmp") + "\nReading file " +
           native_path("save/header.json") + "\nReading file " + native_path("save/mods.json") + "\nReading file " +
           native_path("save/settings.json") + "\nParser error at line 1: unexpected 0x78\n>>>>x \"" +
           rest_shown + "\"}\n<<<<\n\n";
}

TEST(Terminal, GetsTheControlBytesOfSavegameStringsEscapedARedirectGetsThemRaw) {
    const std::string savegame = crafted_savegame();
    const struct {
        const char* name;
        std::function<void(const TempDir&)> setup;
        std::vector<std::string> args;
        std::string on_terminal;
        std::string redirected;
        int status;
    } cases[] = {
        {"a record dump", [&](const TempDir& dir) { write_file(dir / "game.sav", savegame); }, {"-x", "game.sav"},
         extraction_output(kCraftedShown), extraction_output(kCrafted), 0},
        {"a parser report",
         [](const TempDir& dir) {
             extract_into(dir, "save");
             write_file(dir / "save/settings.json", kBadSettings);
         },
         {"-v", "-c", "save"}, packing_output(kCraftedShown), packing_output(kCrafted),
         kFatalStatus},
        {"a listing", [](const TempDir& dir) { write_file(dir / "game.sav", crafted_mod_name()); }, {"-l", "game.sav"},
         listing(replaced(kCraftedShown, "\t\n", "\t\\n")), listing(kCrafted), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir on_terminal;
        TempDir redirected;
        c.setup(on_terminal);
        c.setup(redirected);
        // The terminal half on Linux only: it runs the tool on a raw
        // pseudo-terminal, which passes the bytes on as written. A Windows
        // console draws them instead (a pseudo console sends its own
        // rendering), so there is nothing to compare byte for byte.
#ifndef _WIN32
        const ToolRun shown = run_tool_on_terminal(on_terminal.path(), c.args);
        EXPECT_EQ(shown.out, c.on_terminal);
        EXPECT_EQ(shown.status, c.status);
#endif
        const ToolRun raw = run_tool(redirected.path(), c.args);
        EXPECT_EQ(raw.out, native_text(c.redirected));
        EXPECT_EQ(raw.status, c.status);
    }
}

// Linux only: a pseudo-terminal as standard error. The progress line goes
// there alone: standard output is the same with it as without it, and
// redirected standard error gets nothing. (How the line is drawn and taken
// away is the progress module's unit test, which can make a run old enough
// to show it without waiting for it.)
#if defined(__linux__)
TEST(Terminal, ProgressGoesToATerminalOnStandardErrorAlone) {
    const std::string savegame =
        wjfixture::compressed(wjfixture::build(wjfixture::realistic_sample(size_t{8} << 20, 4)));
    const std::vector<std::string> args = {"-x", "game.sav"};

    TempDir redirected;
    write_file(redirected / "game.sav", savegame);
    TempDir logs;
    const pid_t quiet = spawn(redirected.path(), args, logs / "out", [&] {
        const int err = open((logs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, STDERR_FILENO);
    });
    ASSERT_EQ(wait_for(quiet), 0);
    const std::string expected = read_file(logs / "out");
    EXPECT_EQ(read_file(logs / "err"), "");

    int master = -1;
    int slave = -1;
    ASSERT_TRUE(open_raw_terminal(master, slave));
    std::thread reader([&] {
        char chunk[4096];
        while (read(master, chunk, sizeof chunk) > 0) {
        }
    });
    TempDir on_terminal;
    write_file(on_terminal / "game.sav", savegame);
    const pid_t pid = spawn(on_terminal.path(), args, logs / "shown", [slave] { dup2(slave, STDERR_FILENO); });
    close(slave);
    EXPECT_EQ(wait_for(pid), 0);
    reader.join();
    close(master);
    EXPECT_TRUE(read_file(logs / "shown") == expected) << "standard output is the same either way";
}
#endif

} // namespace
} // namespace e2e
