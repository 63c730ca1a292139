// Fields set without a folder (-s): the new savegame is byte for byte the one
// that extracting, editing the same key and packing gives, for every field
// that may be set; what -s says, and every refusal, which leaves nothing
// behind and an earlier new savegame as it was.
#include "e2e_support.h"

namespace e2e {
namespace {

// The new savegame that the folder cycle makes of savegame, with the text
// file's line "KEY": OLD made "KEY": VALUE.
std::string folder_cycle(const std::string& savegame, const std::string& file, const std::string& from,
                         const std::string& to) {
    // Each run gets its own TempDir, so one call's result can be the next call's savegame without
    // the two meeting on disk. The input may be compressed or not: callers pass both kinds.
    TempDir dir;
    write_file(dir / "game.sav", savegame);
    const ToolRun extracted = run_tool(dir.path(), {"-v", "-x", "game.sav"});
    // ASSERT_ macros only work in functions returning void, so the checks here are EXPECT_: a
    // failed step is recorded with the tool's output and the function still goes on to return a
    // string.
    EXPECT_EQ(extracted.status, 0) << extracted.out;
    const std::string path = dir / ("game/" + file);
    const std::string text = read_file(path);
    // The first match is the one edited, so from has to carry enough of the line to be the wanted
    // one. It holds the old value too, which ties the caller to what extraction writes for that
    // savegame.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Only the matched span changes. With from "money": -5 and to "money": 7, everything before
    // the key and everything after -5 is written back byte for byte, so a difference in the packed
    // result can come only from the edited value.
    write_file(path, text.substr(0, at) + to + text.substr(at + from.size()));
    const ToolRun packed = run_tool(dir.path(), {"-v", "-c", "game"});
    EXPECT_EQ(packed.status, 0) << packed.out;
    // The bytes are returned as packed, not decoded, so that callers compare the compression as
    // well as the content.
    return read_file(dir / "game_new.sav");
}

// The counterpart of folder_cycle: it reaches the new savegame through one -s run, with no folder
// in between. Both return the raw bytes of game_new.sav, so their results can be compared
// directly.
std::string set_straight(const std::string& savegame, const std::vector<std::string>& assignments) {
    TempDir dir;
    write_file(dir / "game.sav", savegame);
    std::vector<std::string> args;
    // Each assignment gets its own -s, and the savegame comes last: settings.lang=de and
    // header.money=7 become -s settings.lang=de -s header.money=7 game.sav.
    for (const std::string& assignment : assignments) {
        args.push_back("-s");
        args.push_back(assignment);
    }
    args.push_back("game.sav");
    const ToolRun run = run_tool(dir.path(), args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(dir / "game.sav"), savegame); // the savegame given stays as it was
    return read_file(dir / "game_new.sav");
}

// One row describes the same edit twice: path and value for set_straight, and file, line and key
// for folder_cycle. The parts have to agree: header.money belongs to header.json and the key
// money. A wrong old value in line shows up as a failed search in folder_cycle.
struct Settable {
    std::string path;  // -s PATH=VALUE
    std::string value; // as typed, and as the text file takes it
    std::string file;
    std::string line;  // the text file's line as extraction wrote it
    std::string key;
};

// The folder cycle serves as the reference, so no expected bytes are written down here. For
// notations such as 010 or 0x7FF the test asks that both ways read the same number, not which
// number that is.
TEST(Setting, EveryFieldGivesTheSavegameTheFolderCycleGives) {
    // Values of every notation and at the edges of their fields' ranges.
    const Settable fields[] = {
        {"header.difficulty", "-3", "header.json", "\"difficulty\": 2", "difficulty"},
        {"header.startYear", "0x7FF", "header.json", "\"startYear\": 1950", "startYear"},
        {"header.numTiles", "010", "header.json", "\"numTiles\": 4096", "numTiles"},
        {"header.date", "4294967295", "header.json", "\"date\": 10597059", "date"},
        {"header.money", "-9223372036854775808", "header.json", "\"money\": -5", "money"},
        {"header.achievementsEarnable", "255", "header.json", "\"achievementsEarnable\": 1", "achievementsEarnable"},
        {"aftersettings.unknownA1", "-1", "aftersettings.json", "\"unknownA1\": 1", "unknownA1"},
        {"aftersettings.unknownA2", "65535", "aftersettings.json", "\"unknownA2\": 515", "unknownA2"},
        {"aftersettings.unknownA3", "-2147483648", "aftersettings.json", "\"unknownA3\": 3", "unknownA3"},
        {"aftersettings.unknownA4", "0xFFFFFFFF", "aftersettings.json", "\"unknownA4\": 4", "unknownA4"},
        {"aftersettings.unknownA5", "0", "aftersettings.json", "\"unknownA5\": 5", "unknownA5"},
        {"aftersettings.unknownA6", "-0x10", "aftersettings.json", "\"unknownA6\": 6", "unknownA6"},
        {"aftersettings.startYear", "2100", "aftersettings.json", "\"startYear\": 1950", "startYear"},
        {"aftersettings.unknownY1", "70", "aftersettings.json", "\"unknownY1\": 7", "unknownY1"},
        {"aftersettings.unknownY2", "80", "aftersettings.json", "\"unknownY2\": 8", "unknownY2"},
        {"aftersettings.unknownY3", "90", "aftersettings.json", "\"unknownY3\": 9", "unknownY3"},
        {"aftersettings.unknownY4", "100", "aftersettings.json", "\"unknownY4\": 10", "unknownY4"},
        {"aftersettings.unknownY5", "110", "aftersettings.json", "\"unknownY5\": 11", "unknownY5"},
        {"aftersettings.unknownY6", "120", "aftersettings.json", "\"unknownY6\": 12", "unknownY6"},
        {"aftersettings.date", "12345678", "aftersettings.json", "\"date\": 10597059", "date"},
    };
    // The table runs on a compressed savegame; the check after the loop feeds the uncompressed
    // kTiny, so both kinds of input are compared with the cycle.
    const std::string compressed = wjfixture::compressed(kTiny);
    for (const Settable& f : fields) {
        SCOPED_TRACE(f.path);
        // The replacement is rebuilt from key and value: for header.difficulty, "difficulty": 2
        // becomes "difficulty": -3. The value goes in unquoted, exactly as it is typed after the =
        // in the next step.
        const std::string cycled = folder_cycle(compressed, f.file, f.line, "\"" + f.key + "\": " + f.value);
        EXPECT_EQ(set_straight(compressed, {f.path + "=" + f.value}), cycled);
    }
    // A setting's value is a text taken as written: in the text file its
    // quote and backslash are escaped. Uncompressed input, and several
    // fields at once.
    const std::string typed = "d\"e\\ \xC3\xA9";
    EXPECT_EQ(set_straight(kTiny, {"settings.lang=" + typed, "header.money=7"}),
              folder_cycle(folder_cycle(kTiny, "settings.json", "\"value\": \"en\"", "\"value\": \"d\\\"e\\\\ \xC3\xA9\""),
                           "header.json", "\"money\": -5", "\"money\": 7"));
}

// What -s prints: the announcement, each field with the value it had, and
// then what packing prints as it ends.
std::string setting_output(const TempDir& dir, const std::string& from, const std::string& lines, size_t size) {
    // Call this only after the run, since it reads the new savegame. The size of the inner frame
    // is taken from the file, because it depends on how well the data compresses; the printed
    // figure is thus checked against what was really written.
    const std::string inner = frames::decode(read_file(dir / "game_new.sav"));
    return kBanner + "\nCreating new savegame game_new.sav from " + from + "\n" + kSep + lines +
           packing_lines(size, inner.size());
}

// Numbers are echoed in signed decimal, whatever was typed: 0x10 is shown as 16, and 4294967295 in
// the 32-bit date as 4294967295 - 4294967296 = -1. A field that also stands in the other section
// brings a note on the value staying there, but not when both are set in the same run.
TEST(Setting, SaysWhatItSetsAndWhatEachFieldHeld) {
    // With earlier set, a game_new.sav is already there, so those rows also cover replacing it;
    // the output expected is the same either way.
    const auto game = [](const std::string& bytes, bool earlier) {
        return [bytes, earlier](const TempDir& dir) {
            write_file(dir / "game.sav", bytes);
            if (earlier) write_file(dir / "game_new.sav", "older");
        };
    };
    const auto says = [](const std::string& lines, size_t size = kTiny.size()) {
        // The expected text is put together inside the check, not when the table is built, because
        // setting_output needs the game_new.sav that the run makes.
        return [lines, size](const TempDir& dir, const ToolRun& run) {
            EXPECT_EQ(run.out, native_text(setting_output(dir, "game.sav", lines, size)));
            EXPECT_FALSE(exists(dir, "game_new.sav.part"));
        };
    };
    const std::string compressed = wjfixture::compressed(kTiny);
    run_cases({
        {"a field", game(compressed, false), {"-s", "header.money=25000000", "game.sav"}, std::nullopt, 0,
         says("Setting header.money to 25000000 (was -5)\n")},
        {"one that stands in two sections says what the other holds", game(kTiny, true),
         {"-s", "header.startYear=1960", "game.sav"}, std::nullopt, 0,
         says("Setting header.startYear to 1960 (was 1950); aftersettings.startYear stays 1950\n")},
        {"both of them, as the text files show them", game(compressed, true),
         {"-s", "aftersettings.date=0x10", "-s", "header.date=4294967295", "game.sav"}, std::nullopt, 0,
         says("Setting aftersettings.date to 16 (was 10597059)\nSetting header.date to -1 (was 10597059)\n")},
        {"a setting's text", game(compressed, false), {"-s", "settings.lang=de", "-v", "game.sav"}, std::nullopt, 0,
         says("Setting settings.lang to \"de\" (was \"en\")\n")},
        {"a longer one", game(kTiny, false), {"-s", "settings.lang=e\"n\\", "game.sav"}, std::nullopt, 0,
         says("Setting settings.lang to \"e\\\"n\\\\\" (was \"en\")\n", kTiny.size() + 2)},
    });
}

// A savegame with a setting given twice.
std::string twice_set() {
    wjfixture::Savegame s = tiny_savegame();
    // The two lang entries are kept apart by speed, so the refusal has to name entries 1 and 3:
    // positions among all settings, counted from 1, and not simply the first and second match.
    s.settings = {{"lang", "en"}, {"speed", "1"}, {"lang", "de"}};
    return wjfixture::build(s);
}

TEST(Setting, RefusesWhatItCannotSetAsWrittenLeavingNothing) {
    const std::string range64 = "a whole number from -9223372036854775808 to 9223372036854775807";
    // The message for a name that resembles no field lists all of them, and the output is compared
    // whole. A field added to or reordered in the tool's list has to be changed here too.
    const std::string settable =
        "header.difficulty, header.startYear, header.numTiles, header.date, header.money, "
        "header.achievementsEarnable, aftersettings.unknownA1, aftersettings.unknownA2, aftersettings.unknownA3, "
        "aftersettings.unknownA4, aftersettings.unknownA5, aftersettings.unknownA6, aftersettings.startYear, "
        "aftersettings.unknownY1, aftersettings.unknownY2, aftersettings.unknownY3, aftersettings.unknownY4, "
        "aftersettings.unknownY5, aftersettings.unknownY6, aftersettings.date, and settings.KEY for the value of the "
        "setting KEY";
    const std::string packed_checked = [] {
        const frames::Settings tool{LZ4F_max256KB, LZ4F_blockIndependent, false, true, false};
        std::string inner = frames::make(kTiny, tool);
        // The damage is done before the outer frame is wrapped around it, so the outer frame is
        // sound and the error comes from the inner one. Flipping a bit, instead of storing a fixed
        // byte, makes sure that the value differs.
        inner.back() ^= 0x01; // the content checksum, found wrong only at the end
        return wjfixture::lz4_frame(inner);
    }();
    // Rows that need no special input leave savegame out and get kTiny, so there only the
    // assignment can be at fault. The row cut short keeps the bytes up to six past the start of
    // the settings, and its message names that same offset; both are computed from the layout, so
    // they move together if the tiny savegame changes.
    const struct {
        std::string name;
        std::vector<std::string> assignments;
        std::string message; // after "ERROR: "
        std::string savegame = kTiny;
    } refusals[] = {
        {"a misspelt path", {"header.mony=5"}, "-s header.mony=5: header.mony is no field; it looks like header.money"},
        {"a key alone", {"money=5"}, "-s money=5: money is no field; it looks like header.money"},
        {"a key of two sections", {"startYear=1"},
         "-s startYear=1: startYear is no field; it looks like header.startYear or aftersettings.startYear"},
        {"a misspelt section of a setting", {"setting.lang=de"},
         "-s setting.lang=de: setting.lang is no field; it looks like settings.lang"},
        {"a path that names nothing", {"speed=5"}, "-s speed=5: speed is no field; -s sets " + settable},
        {"the signature", {"header.signature=1"},
         "-s header.signature=1: header.signature cannot be set: a savegame with another signature or version is "
         "read by no one, the game included"},
        {"the version", {"header.savegameversion=19"},
         "-s header.savegameversion=19: header.savegameversion cannot be set: a savegame with another signature or "
         "version is read by no one, the game included"},
        {"a list", {"modelrep.entries.tree=1"},
         "-s modelrep.entries.tree=1: modelrep.entries is a list, and -s sets single values; to change a list, take "
         "the savegame apart (-x), edit modelrep.json and pack the folder (-c)"},
        {"no value", {"header.money"},
         "-s header.money: -s takes PATH=VALUE, such as -s header.money=25000000, and this has no ="},
        {"a field given twice", {"header.money=1", "header.money=2"},
         "-s header.money=2: header.money is given twice; give each field once"},
        {"a number with an exponent", {"header.money=2.5e7"},
         "-s header.money=2.5e7: \"money\" holds a number with a point or an exponent (2.5e7); it takes " + range64},
        {"a number in quotes", {"header.money=\"5\""},
         "-s header.money=\"5\": \"money\" holds the text \"5\"; it takes " + range64 + ", written without quotes"},
        {"words", {"header.money=lots"}, "-s header.money=lots: \"money\" holds the text \"lots\"; it takes " + range64},
        {"nothing", {"header.money="}, "-s header.money=: \"money\" holds no value; it takes " + range64},
        {"a byte's field too large", {"header.achievementsEarnable=256"},
         "-s header.achievementsEarnable=256: \"achievementsEarnable\" holds the number 256; it takes a whole "
         "number from -128 to 255"},
        {"a setting misspelt", {"settings.lnag=de"},
         "-s settings.lnag=de: game.sav has no setting \"lnag\"; it looks like settings.lang"},
        {"a setting that is not there", {"settings.fog=on"},
         "-s settings.fog=on: game.sav has no setting \"fog\"; its settings are settings.lang"},
        {"a setting of two entries", {"settings.lang=fr"},
         "-s settings.lang=fr: game.sav holds the setting \"lang\" in 2 entries, 1 and 3 (entries count from 1), "
         "and -s sets one; to change them, take the savegame apart (-x), edit settings.json and pack the folder "
         "(-c)",
         twice_set()},
        {"a savegame of another version", {"header.money=1"},
         "game.sav: it is a savegame of version 19, and the only version this tool reads is 18",
         wjfixture::build([] {
             // Only the version differs from the tiny savegame, which keeps any other cause for
             // the refusal out of this row.
             wjfixture::Savegame s = tiny_savegame();
             s.savegameversion = 19;
             return s;
         }())},
        {"a savegame cut short", {"header.money=1"},
         "game.sav: it ends inside its settings, at byte " +
             std::to_string(wjfixture::layout(tiny_savegame()).settings + 6),
         kTiny.substr(0, wjfixture::layout(tiny_savegame()).settings + 6)},
        {"frames found damaged at their end", {"header.money=1"},
         "game.sav: its LZ4 frames are damaged (ERROR_contentChecksum_invalid)", packed_checked},
        {"no savegame", {"header.money=1"},
         "game.sav: it is no savegame: it begins with neither a compressed nor an uncompressed one's bytes",
         "a text, not a savegame"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        write_file(dir / "game.sav", r.savegame);
        // An earlier new savegame is in place for every refusal, so a run that opened its output
        // too early would be seen by the loss of "older".
        write_file(dir / "game_new.sav", "older");
        std::vector<std::string> args;
        for (const std::string& assignment : r.assignments) {
            args.push_back("-s");
            args.push_back(assignment);
        }
        args.push_back("game.sav");
        const ToolRun run = run_tool(dir.path(), args);
        // The whole output is compared, which also fixes the order: the announcement comes first,
        // even for an assignment that cannot be parsed, and nothing follows the error.
        EXPECT_EQ(run.out, native_text(announcement("game_new.sav", "game.sav") + "ERROR: " + r.message + "\n"));
        EXPECT_EQ(run.status, kFatalStatus);
        EXPECT_EQ(read_file(dir / "game_new.sav"), "older");
        // The two entries are game.sav and game_new.sav. Counting them catches a leftover of any
        // name, such as a temporary file or a folder.
        EXPECT_EQ(entry_count(dir.path()), 2);
    }
}

// -s and -d are commands of their own, each with the savegames it takes.
TEST(Setting, AndComparingTakeACommandLineOfTheirOwn) {
    // Only game.sav is made. The row with two savegames names an other.sav that does not exist,
    // and still expects the complaint about the count. These refusals end with status 1 and print
    // no announcement, unlike those of the test above.
    const auto game = [](const TempDir& dir) { write_file(dir / "game.sav", kTiny); };
    const auto untouched = [](const TempDir& dir, const ToolRun&) { EXPECT_EQ(entry_count(dir.path()), 1); };
    run_cases({
        {"-s alone", game, {"game.sav", "-s"}, kBanner + kUsage + "Missing path=value after -s \n", 1, untouched},
        {"-s without a savegame", game, {"-s", "header.money=1"}, kBanner + "Missing filename \n", 1, untouched},
        {"-s with two", game, {"-s", "header.money=1", "game.sav", "other.sav"},
         kBanner + "-s makes a new savegame from one savegame, and the command line names 2: game.sav, other.sav\n",
         1, untouched},
        {"-d with one", game, {"-d", "game.sav"},
         kBanner + "-d compares two savegames, and the command line names 1: game.sav\n", 1, untouched},
        {"-s beside -x", game, {"-x", "game.sav", "-s", "header.money=1"},
         kBanner + "-s does not go with -x on one command line; run them one after the other\n", 1, untouched},
        {"-d beside -t", game, {"-t", "-d", "game.sav", "game.sav"},
         kBanner + "-d does not go with -t on one command line; run them one after the other\n", 1, untouched},
        {"-s beside -d", game, {"-d", "-s", "header.money=1", "game.sav"},
         kBanner + "-s does not go with -d on one command line; run them one after the other\n", 1, untouched},
    });
}

#ifndef _WIN32
// Linux only: a disk that fills up, through RLIMIT_FSIZE (see Packing.FullDisk).
TEST(Setting, AFullDiskLeavesTheEarlierNewSavegame) {
    TempDir dir;
    wjfixture::Savegame s = tiny_savegame();
    s.remainder = frames::noise(20000); // the new savegame is larger than the limit
    // game.sav is itself over the limit of 10000 bytes, as it holds the 20000 of noise
    // uncompressed, so it has to be written before the limit is set. Reading it afterwards is not
    // affected, since RLIMIT_FSIZE bounds writing only.
    write_file(dir / "game.sav", wjfixture::build(s));
    write_file(dir / "game_new.sav", "older");
    const ToolRun run = run_tool(dir.path(), {"-s", "header.money=1", "game.sav"}, [] { limit_file_size(10000); });
    EXPECT_EQ(run.status, kFatalStatus);
    // The "  OK" before the error shows that the run got past the step reporting it and failed
    // only in writing the file. Only the end of the output is compared, so the sizes printed
    // earlier do not matter.
    const std::string tail = "  OK\nERROR: Writing file game_new.sav failed, File too large\n";
    // This has to be an ASSERT_: on a shorter output the subtraction below would wrap around, and
    // substr would throw instead of reporting a failed check.
    ASSERT_GE(run.out.size(), tail.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    EXPECT_EQ(read_file(dir / "game_new.sav"), "older");
    // Still just game.sav and game_new.sav: the partly written file has been removed.
    EXPECT_EQ(entry_count(dir.path()), 2);
}
#endif

} // namespace
} // namespace e2e
