// The command line: options, their order and the usage text.
#include <lz4.h>

#include "e2e_support.h"

namespace e2e {
namespace {

// Lays the savegame down as game.sav, the name from which an extraction makes the folder game. The
// rows that expect an extraction and those that expect none can therefore share this one setup.
void lay_game(const TempDir& dir) {
    write_file(dir / "game.sav", tiny_bytes());
}

// Rows that end in an unknown option name game.sav with -x before it, so an absent folder shows
// that the whole command line is read before any command starts. The run itself is not needed
// here; the parameter is there because the table calls its checks with both.
void nothing_extracted(const TempDir& dir, const ToolRun&) {
    EXPECT_FALSE(exists(dir, "game"));
}

// The size comparison must come first: with a text shorter than the end, the unsigned subtraction
// would wrap round to a huge position and compare would throw std::out_of_range.
bool ends_with_text(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const std::string kExtractGame = "Creating directory game\n" + extraction_lines("game.sav", "game");
// The false leaves out the section dumps, which is what a run with -v prints.
const std::string kExtractGameQuiet = "Creating directory game\n" + extraction_lines("game.sav", "game", false);

TEST(CommandLine, Table) {
    // A row holds its name, the setup, the arguments, the expected output, the exit status and a
    // check made afterwards. A null setup or check means there is none, and std::nullopt leaves
    // the output to the check.
    run_cases({
        {"no argument", nullptr, {}, kBanner + kUsage, 0, nullptr},
        {"a bare name requests nothing", lay_game, {"game.sav"}, kBanner + kUsage, 0, nothing_extracted},
        {"unknown letter option", lay_game, {"-x", "game.sav", "-z"}, kBanner + "Unknown option -z \n", 1,
         nothing_extracted},
        {"lone hyphen", lay_game, {"-x", "game.sav", "-"}, kBanner + "Unknown option - \n", 1, nothing_extracted},
        // The runner's quoting and the tool's reading of its arguments (on
        // Windows: UTF-8 through the manifest) keep every byte.
        {"an unknown option is named byte for byte", lay_game,
         {"-x", "game.sav", "-z \"q\" a\\ b\\\\\" \u5b58\u6863 \u00fc\\"},
         kBanner + "Unknown option -z \"q\" a\\ b\\\\\" \u5b58\u6863 \u00fc\\ \n", 1, nothing_extracted},
        {"unknown long option", lay_game, {"-x", "game.sav", "--forcedirs"},
         kBanner + "Unknown option --forcedirs \n", 1, nothing_extracted},
        {"-h prints the usage and again for no command", nullptr, {"-h"}, kBanner + kUsage + kUsage, 0, nullptr},
        {"-x alone", nullptr, {"-x"}, kBanner + kUsage + "Missing filename \n", 1, nullptr},
        {"-c alone", nullptr, {"-c"}, kBanner + kUsage + "Missing directory \n", 1, nullptr},
        {"-x without a name after a bare one", lay_game, {"game.sav", "-x"}, kBanner + kUsage + kExtractGame, 0,
         nullptr},
        {"-x takes the next argument as the name, hyphen or not",
         [](const TempDir& dir) { write_file(dir / "-v", tiny_bytes()); },
         {"-x", "-v"},
         kBanner + "Directory -v exists\nCreating directory -v.0\n" + extraction_lines("-v", "-v.0"), 0, nullptr},
        {"a later bare name replaces the name of -x", lay_game, {"-x", "other.sav", "game.sav"},
         kBanner + kExtractGame, 0, nullptr},
        {"default shows the section dumps", lay_game, {"-x", "game.sav"}, kBanner + kExtractGame, 0, nullptr},
        {"-v hides them", lay_game, {"-x", "game.sav", "-v"}, kBanner + kExtractGameQuiet, 0, nullptr},
        {"-vv shows them", lay_game, {"-vv", "-x", "game.sav"}, kBanner + kExtractGame, 0, nullptr},
        {"-v after -vv wins", lay_game, {"-vv", "-v", "-x", "game.sav"}, kBanner + kExtractGameQuiet, 0, nullptr},
        {"-vv after -v wins", lay_game, {"-v", "-vv", "-x", "game.sav"}, kBanner + kExtractGame, 0, nullptr},
        {"-verbose counts as -v", lay_game, {"-verbose", "-x", "game.sav"}, kBanner + kExtractGameQuiet, 0,
         nullptr},
        {"-o and --depends change nothing", lay_game, {"-o", "--depends", "-x", "game.sav"},
         kBanner + kExtractGame, 0, nullptr},
        {"--help prints the usage once", nullptr, {"--help"}, kBanner + kUsage, 0, nullptr},
        {"--help beside a command", lay_game, {"--help", "-v", "-x", "game.sav"}, kBanner + kUsage + kExtractGameQuiet,
         0, nullptr},
        {"--version names the tool, its build and the LZ4 library", nullptr, {"--version"}, std::nullopt, 0,
         [](const TempDir&, const ToolRun& run) {
             const std::string first = native_text(kBanner + "wjpack 2016_03_06, ");
             // Searching backwards from position 0 can match at the very start or nowhere, so this
             // is a test for a prefix.
             EXPECT_EQ(run.out.rfind(first, 0), 0u) << run.out;
             // One of the two wordings must begin exactly where the prefix ends. A wording that is
             // absent gives npos, which never equals that size.
             EXPECT_TRUE(run.out.find("commit ") == first.size() || run.out.find("no commit known") == first.size())
                 << run.out;
             // The expected version is asked of the LZ4 library that the test itself is linked
             // with, so the row holds as long as the tool uses the same one. The leading newline
             // makes the text a line of its own at the end of the output.
             EXPECT_TRUE(ends_with_text(run.out, native_text("\nLZ4 library " + std::string(LZ4_versionString()) +
                                                             "\n")))
                 << run.out;
         }},
    });
}

} // namespace
} // namespace e2e
