// Edits to the text files of an extracted savegame, packed by the built tool:
// each packs as written, or ends the run with its reason and no new
// savegame; lenient edits pack with a warning; unedited directories pack
// without a word.
#include <map>

#include "e2e_support.h"

namespace e2e {
namespace {

// Both packing_start and repeated walk this array, so its order has to be the order in which
// packing reads the files. Expected output lists the reading lines, and the warnings repeated at
// the end, in this sequence.
const char* const kSectionFiles[] = {"header.json", "mods.json", "settings.json", "aftersettings.json",
                                     "modelrep.json"};

// One change to a text file of the extracted tiny savegame.
struct Edit {
    // Path below game/. It can also name a file packing does not read, as header.json.txt does in
    // a later test.
    std::string file;
    // Takes the whole current text of the file and returns the whole new text, which edited writes
    // back in its place.
    std::function<std::string(const std::string&)> change;
};

// Swaps the first occurrence of from and leaves later ones alone, so from must be long enough to
// hit the intended place first. "119" in header.json, for example, lands on the first signature
// byte.
Edit replace(const std::string& file, const std::string& from, const std::string& to) {
    return {file, [from, to](const std::string& text) {
                const size_t at = text.find(from);
                // A from that is not in the file means the extracted text has changed and the edit
                // would do nothing. A non-fatal check is used because an ASSERT cannot stand in a
                // function that returns a value; the text then goes back unchanged and the run
                // continues.
                EXPECT_NE(at, std::string::npos) << from;
                return at == std::string::npos ? text : text.substr(0, at) + to + text.substr(at + from.size());
            }};
}

// Ignores the text it is given. This serves edits that set a file's full content, and also a file
// that extraction did not write.
Edit whole(const std::string& file, const std::string& to) {
    return {file, [to](const std::string&) { return to; }};
}

// Builds the setup step of a Case. The edits are captured by value because the step runs later,
// inside run_cases, when a list such as {r.edit} written in the call is already gone.
std::function<void(const TempDir&)> edited(const std::vector<Edit>& edits, bool earlier_savegame = false) {
    return [edits, earlier_savegame](const TempDir& dir) {
        extract_into(dir, "game");
        // Edits apply in order and each reads the file afresh, so two edits to one file add up:
        // the second sees what the first wrote, as with the two changes to aftersettings.json in
        // one of the packing cases.
        for (const Edit& e : edits) {
            write_file(dir / ("game/" + e.file), e.change(read_file(dir / ("game/" + e.file))));
        }
        // Plants a recognizable savegame under the output name, so that a failed packing can be
        // checked for leaving it untouched.
        if (earlier_savegame) {
            write_file(dir / "game_new.sav", "older");
        }
    };
}

// What packing game with -v prints up to and including reading the file
// last, with the lines each file's import printed after its reading line.
std::string packing_start(const std::string& last, const std::map<std::string, std::string>& printed = {}) {
    // For last "mods.json" the result is the announcement, the line about the temporary file, and
    // the reading lines of header.json and mods.json. An unknown name in last would list every
    // section file.
    std::string out = announcement("game_new.sav", "game") + "Creating file " + native_path("game/uncompressed.tmp") +
                      "\n";
    for (const char* file : kSectionFiles) {
        out += "Reading file " + in_dir("game", file) + "\n";
        const auto lines = printed.find(file);
        if (lines != printed.end()) {
            out += lines->second;
        }
        // The break comes after the printed lines are added, so warnings about the last file are
        // part of the result too.
        if (file == last) {
            break;
        }
    }
    return out;
}

// "ERROR: " or "WARN: ", the file as packing names it, then the rest.
std::string about(const char* prefix, const std::string& file, const std::string& rest) {
    return prefix + in_dir("game", file) + rest + "\n";
}

// A mistake that stops the packing. It holds a single edit because the run is expected to stop at
// that edit's file, which gives packing_start its last file.
struct Refused {
    std::string name;
    Edit edit;
    std::string message; // after "ERROR: game/FILE"
};

TEST(Edits, MistakesEndThePackingNamingFileLineAndKey) {
    // Money is signed only: 18446744073709551615, which is 2^64 - 1, is refused although it fits
    // 64 unsigned bits.
    const std::string int64_range = "a whole number from -9223372036854775808 to 9223372036854775807";
    // The range joins signed and unsigned 32 bits, from -2^31 to 2^32 - 1, so either notation of a
    // stored value is taken and 4294967296 is the first number refused above it. The byte range
    // -128 to 255 and the 16-bit range -32768 to 65535 are joined the same way.
    const std::string int32_range = "a whole number from -2147483648 to 4294967295";
    const std::string text_or_raw = "a text in quotes, or raw data hex(\"...\")";
    const std::string entry1 = " in entry 1 of \"mods\" (entries count from 1)";
    const Refused refused[] = {
        {"money quoted", replace("header.json", "\"money\": -5", "\"money\": \"25000000\""),
         ", line 13: \"money\" holds the text \"25000000\"; it takes " + int64_range + ", written without quotes"},
        {"money with an exponent", replace("header.json", "\"money\": -5", "\"money\": 2.5e7"),
         ", line 13: \"money\" holds a number with a point or an exponent (2.5e7); it takes " + int64_range},
        {"money with a point", replace("header.json", "\"money\": -5", "\"money\": 123456789.0"),
         ", line 13: \"money\" holds a number with a point or an exponent (123456789.0); it takes " + int64_range},
        {"money beyond 64 bits", replace("header.json", "\"money\": -5", "\"money\": 99999999999999999999"),
         ", line 13: \"money\" holds the number 99999999999999999999; it takes " + int64_range},
        {"money misspelt", replace("header.json", "\"money\": -5", "\"mony\": 25000000"),
         ", line 13: \"mony\" is not a key of this file; it looks like \"money\", which is missing: write \"money\""},
        {"money in the wrong case", replace("header.json", "\"money\": -5", "\"Money\": 99999999"),
         ", line 13: \"Money\" is not a key of this file; it looks like \"money\", which is missing: write "
         "\"money\""},
        {"the header's mods misspelt", replace("header.json", "\"mods\"", "\"mod\""),
         ", line 14: \"mod\" is not a key of this file; it looks like \"mods\", which is missing: write \"mods\""},
        {"a mod's name misspelt", replace("mods.json", "\"name\"", "\"nmae\""),
         ", line 4: \"nmae\"" + entry1 + " is not a key of these entries; it looks like \"name\", which is missing: "
         "write \"name\""},
        {"money with thousands separators", replace("header.json", "\"money\": -5", "\"money\": 1,000,000"),
         ", line 13: the number 0 stands without a key; each value here takes the form \"key\": value, and a "
         "number is written without commas or spaces"},
        {"money above the signed range", replace("header.json", "\"money\": -5", "\"money\": 18446744073709551615"),
         ", line 13: \"money\" holds the number 18446744073709551615; it takes " + int64_range},
        {"difficulty of 2^32", replace("header.json", "\"difficulty\": 2", "\"difficulty\": 4294967296"),
         ", line 9: \"difficulty\" holds the number 4294967296; it takes " + int32_range},
        {"a flag byte of 256", replace("header.json", "\"achievementsEarnable\": 1", "\"achievementsEarnable\": 256"),
         ", line 20: \"achievementsEarnable\" holds the number 256; it takes a whole number from -128 to 255"},
        {"a mod's severity of 5000000000", replace("header.json", "\"severity\": 1", "\"severity\": 5000000000"),
         ", line 17: \"severity\"" + entry1 + " holds the number 5000000000; it takes " + int32_range},
        {"a signature byte of 1000", replace("header.json", "119", "1000"),
         ", line 3: element 1 of \"signature\" (elements count from 1) holds the number 1000; it takes a whole "
         "number from 0 to 255"},
        {"another signature", replace("header.json", "119", "87"),
         ", line 2: \"signature\" holds 87, 106, 42, 42; a savegame begins with 119, 106, 42, 42 (the letters wj**)"},
        {"another version", replace("header.json", "\"savegameversion\": 18", "\"savegameversion\": 19"),
         ", line 8: \"savegameversion\" holds 19; the only version that can be read back is 18"},
        {"a list for the header", whole("header.json", "[]"),
         ", line 1: the file holds a list [ ... ]; it takes a block { ... } of \"key\": value pairs"},
        {"a mod's number too wide", replace("mods.json", "\"unknown\": -1", "\"unknown\": 4294967296"),
         ", line 5: \"unknown\"" + entry1 + " holds the number 4294967296; it takes " + int32_range},
        {"a number for a mod's name", replace("mods.json", "\"name\": \"Base\"", "\"name\": 5"),
         ", line 4: \"name\"" + entry1 + " holds the number 5; it takes " + text_or_raw},
        {"a number for a mod", replace("mods.json", "{\n      \"name\": \"Base\",\n      \"unknown\": -1\n    }", "7"),
         ", line 3: entry 1 of \"mods\" (entries count from 1) holds the number 7; each entry is a block { ... } with "
         "\"name\" and \"unknown\""},
        {"null for a setting's value", replace("settings.json", "\"en\"", "null"),
         ", line 5: \"value\" in entry 1 of \"entries\" (entries count from 1) holds null; it takes " + text_or_raw},
        {"a text for the settings",
         replace("settings.json", "[\n    {\n      \"key\": \"lang\",\n      \"value\": \"en\"\n    }\n  ]", "\"x\""),
         ", line 2: \"entries\" holds the text \"x\"; it takes a list [ ... ] of entries { ... }"},
        {"a byte of 256", replace("aftersettings.json", "\"unknownA1\": 1", "\"unknownA1\": 256"),
         ", line 2: \"unknownA1\" holds the number 256; it takes a whole number from -128 to 255"},
        {"16 bits of 65536", replace("aftersettings.json", "\"unknownA2\": 515", "\"unknownA2\": 65536"),
         ", line 3: \"unknownA2\" holds the number 65536; it takes a whole number from -32768 to 65535"},
        {"a quoted date", replace("aftersettings.json", "\"date\": 10597059", "\"date\": \"10597059\""),
         ", line 15: \"date\" holds the text \"10597059\"; it takes " + int32_range + ", written without quotes"},
        {"a fraction in the model repository", replace("modelrep.json", "\"unknown\": 7", "\"unknown\": 7.5"),
         ", line 5: \"unknown\" in entry 1 of \"entries\" (entries count from 1) holds a number with a point or an "
         "exponent (7.5); it takes " + int32_range},
        {"a model without a key", replace("modelrep.json", "\"key\": \"tree\",", ""),
         ", line 3: \"key\" in entry 1 of \"entries\" (entries count from 1) is missing; it takes " + text_or_raw},
    };
    std::vector<Case> cases;
    bool earlier = false;
    for (const Refused& r : refused) {
        // Every other run finds the savegame of an earlier packing.
        earlier = !earlier;
        // The complete output is known beforehand here, so it is given to the Case. Cases whose
        // packing succeeds pass std::nullopt instead and compare run.out in their own check, since
        // that text includes the packed size, known only after the run. The check captures earlier
        // by value because the loop flips it before run_cases is called.
        cases.push_back({r.name, edited({r.edit}, earlier), {"-v", "-c", "game"},
                         packing_start(r.edit.file) + about("ERROR: ", r.edit.file, r.message), kFatalStatus,
                         [earlier](const TempDir& dir, const ToolRun&) {
                             // A refused packing must neither create a savegame nor replace the
                             // one already there.
                             EXPECT_EQ(exists(dir, "game_new.sav"), earlier);
                             if (earlier) {
                                 EXPECT_EQ(read_file(dir / "game_new.sav"), "older");
                             }
                             // The partly written output under its .part name must not stay behind
                             // after the error.
                             EXPECT_FALSE(exists(dir, "game_new.sav.part"));
                         }});
    }
    run_cases(cases);
}

// The warnings again at the end of the run, under the line that counts them.
std::string repeated(const std::map<std::string, std::string>& printed) {
    std::string lines;
    size_t count = 0;
    // Walks the files in reading order and not in the map's own order, which is alphabetical. With
    // warnings on header.json, settings.json and modelrep.json, the map would put modelrep.json
    // before settings.json, while the tool repeats them as they were printed.
    for (const char* file : kSectionFiles) {
        const auto found = printed.find(file);
        if (found == printed.end()) {
            continue;
        }
        lines += found->second;
        // Each warning ends in exactly one line break, so counting line breaks counts warnings.
        // The "cash" case has two lines for header.json and gives "2 warnings".
        count += static_cast<size_t>(std::count(found->second.begin(), found->second.end(), '\n'));
    }
    // Without warnings the tool prints no closing block at all, so the expected text gains
    // nothing, not even an empty line.
    if (count == 0) {
        return "";
    }
    return "\n" + std::to_string(count) + (count == 1 ? " warning" : " warnings") + ", repeated from above:\n" + lines;
}

// The new savegame holds the tiny savegame with the given changes.
std::function<void(const TempDir&, const ToolRun&)> holds(
    const std::function<void(wjfixture::Savegame&)>& change, const std::map<std::string, std::string>& printed) {
    return [change, printed](const TempDir& dir, const ToolRun& run) {
        // The expected bytes come from the fixture builder and not from the tool: the change is
        // made to the tiny savegame in memory and the result is built anew. An edit that should
        // have no effect passes a change that does nothing.
        wjfixture::Savegame expected = tiny_savegame();
        change(expected);
        const std::string bytes = wjfixture::build(expected);
        const std::string packed = read_file(dir / "game_new.sav");
        // The packed file has two layers of frames. Decoding the first gives inner, whose size the
        // tool prints; decoding inner gives the plain savegame.
        const std::string inner = frames::decode(packed);
        EXPECT_EQ(frames::decode(inner), bytes);
        // The whole output is compared, so a warning too many, one missing, or one in the wrong
        // place fails the case just as wrong bytes do.
        EXPECT_EQ(run.out, native_text(packing_start("modelrep.json", printed) +
                                       packing_lines(bytes.size(), inner.size()) + repeated(printed)));
    };
}

// An edit that is accepted. edits may touch several files at once, while change describes their
// combined effect on the savegame.
struct Packed {
    std::string name;
    std::vector<Edit> edits;
    std::function<void(wjfixture::Savegame&)> change;
    // The key decides after which reading line the warnings are expected, so it must be one of
    // kSectionFiles or they are left out of the expected text. The warning about header.json.txt
    // therefore stands under header.json.
    std::map<std::string, std::string> printed; // warnings, by the file they are about
};

TEST(Edits, LenientEditsPackWithAWarningOthersWithout) {
    // For edits that must leave the savegame's bytes as they were.
    const auto none = [](wjfixture::Savegame&) {};
    const auto money = [](int64_t value) { return [value](wjfixture::Savegame& s) { s.money = value; }; };
    const std::string bom = "\xEF\xBB\xBF";
    // Turns a file into what a Windows editor may save: a UTF-8 byte-order mark in front and CR LF
    // for each LF. Both must be accepted silently.
    const auto windows_text = [bom](const std::string& file) {
        return Edit{file, [bom](const std::string& text) {
                        std::string crlf;
                        for (const char c : text) {
                            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
                        }
                        return bom + crlf;
                    }};
    };
    const Packed packed[] = {
        {"a byte-order mark and CR LF line ends in every file",
         {windows_text("header.json"), windows_text("mods.json"), windows_text("settings.json"),
          windows_text("aftersettings.json"), windows_text("modelrep.json")},
         none,
         {}},
        {"values in range, in any notation",
         {replace("header.json", "\"money\": -5", "\"money\": 0x7FFFFFFFFFFFFFFF"),
          replace("aftersettings.json", "\"unknownA1\": 1", "\"unknownA1\": -1"),
          replace("aftersettings.json", "\"date\": 10597059", "\"date\": 4294967295")},
         [](wjfixture::Savegame& s) {
             // The values as the savegame stores them: 0x7FFFFFFFFFFFFFFF is the largest signed
             // 64-bit number, -1 in a byte field gives the same byte as 255, and 4294967295 fills
             // all 32 bits of the date.
             s.money = INT64_MAX;
             s.after.unknownA1 = 0xFF;
             s.after.date = 0xFFFFFFFFu;
         },
         {}},
        {"money deleted", {replace("header.json", "  \"money\": -5,\n", "")}, money(0),
         {{"header.json", about("WARN: ", "header.json", ": \"money\" is missing and packs as 0")}}},
        {"money given again in another case",
         {replace("header.json", "\"money\": -5", "\"money\": -5,\n  \"Money\": 99999999")}, none,
         {{"header.json", about("WARN: ", "header.json",
                                ", line 14: \"Money\" is not a key of this file and is ignored (keys are "
                                "case-sensitive: did you mean \"money\"?)")}}},
        {"a key that looks like no key",
         {replace("header.json", "\"money\": -5", "\"cash\": 99999999")}, money(0),
         {{"header.json", about("WARN: ", "header.json", ", line 13: \"cash\" is not a key of this file and is ignored") +
                              about("WARN: ", "header.json", ": \"money\" is missing and packs as 0")}}},
        {"money given twice",
         {replace("header.json", "\"achievementsEarnable\": 1", "\"achievementsEarnable\": 1,\n  \"money\": 777")},
         none,
         {{"header.json", about("WARN: ", "header.json",
                                ", line 21: \"money\" is given again and is ignored; the first one, on line 13, is "
                                "used")}}},
        {"a fifth signature byte", {replace("header.json", "42\n  ]", "42,\n    7\n  ]")}, none,
         {{"header.json",
           about("WARN: ", "header.json", ", line 7: \"signature\" holds 5 numbers; those after the fourth are ignored")}}},
        {"a count of no use, a key of no use and a second value in the file",
         {replace("header.json", "\"mods\"", "\"num_mods\": 9,\n  \"mods\""),
          replace("modelrep.json", "\"key\"", "\"comment\": \"planted\",\n      \"key\""),
          replace("settings.json", "  ]\n}\n", "  ]\n}\n{}\n")},
         none,
         {{"header.json",
           about("WARN: ", "header.json", ", line 14: \"num_mods\" is ignored: the entries of \"mods\" are counted "
                                          "instead")},
          {"settings.json",
           about("WARN: ", "settings.json", ", line 9: the file goes on after its block { ... }; what follows is "
                                            "ignored")},
          {"modelrep.json",
           about("WARN: ", "modelrep.json", ", line 4: \"comment\" in entry 1 of \"entries\" (entries count from 1) "
                                            "is not a key of these entries and is ignored")}}},
        {"a comma left out", {replace("mods.json", "\"name\": \"Base\",", "\"name\": \"Base\"")}, none, {}},
        {"a mod without its number",
         {replace("mods.json", "\"name\": \"Base\",\n      \"unknown\": -1", "\"name\": \"Base\"")},
         [](wjfixture::Savegame& s) { s.mods[0].value = 0; },
         {{"mods.json", about("WARN: ", "mods.json", ", line 3: \"unknown\" in entry 1 of \"mods\" (entries count from "
                                                     "1) is missing and packs as 0")}}},
    };
    std::vector<Case> cases;
    for (const Packed& p : packed) {
        cases.push_back({p.name, edited(p.edits), {"-v", "-c", "game"}, std::nullopt, 0, holds(p.change, p.printed)});
    }
    run_cases(cases);
}

// Text of ASCII and Latin-1 letters as UTF-16 in the given byte order, with
// or without its byte-order mark.
std::string utf16_of(const std::string& text, bool big_endian, bool mark) {
    // Each char becomes one 16-bit unit, which is right for Latin-1, where byte and code point are
    // equal. The bytes of a longer UTF-8 sequence would each turn into a letter of their own.
    std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (const char c : text) {
        // The braces build the string from a list of chars, which keeps the zero byte; a string
        // literal would end at it. The letter A becomes 00 41 in big-endian order and 41 00 in
        // little-endian order.
        out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
}

// Adds the byte-order mark, with which the file is read and packs with a warning. Text without the
// mark is refused, as a later test checks.
Edit in_utf16(const std::string& file, bool big_endian) {
    return {file, [big_endian](const std::string& text) { return utf16_of(text, big_endian, true); }};
}

TEST(Edits, OtherEncodingsAndEscapesPackAsTheyStandWithAWarning) {
    const auto none = [](wjfixture::Savegame&) {};
    // The name is compared as bytes, so it can hold text that is not UTF-8.
    const auto mod_named = [](const std::string& name) {
        return [name](wjfixture::Savegame& s) { s.mods[0].name = name; };
    };
    const std::string entry1 = " in entry 1 of \"mods\" (entries count from 1)";
    const auto utf16 = [](const std::string& file) {
        return about("WARN: ", file, " is in UTF-16 (Notepad's \"Unicode\"); it was read as the same text in UTF-8");
    };
    // In the path case the file holds C:\mods\new. \m is no escape, so the backslash is dropped
    // and reported, but \n is a valid one and silently becomes a line break: the name packs as
    // "C:mods", a line break, then "ew". In the next case \q occurs twice and is listed once. The
    // literal "\xDC" "bersicht" is split because a hex escape would otherwise take the b and e
    // that follow as further digits.
    const Packed packed[] = {
        {"header.json saved as Unicode", {in_utf16("header.json", false)}, none, {{"header.json", utf16("header.json")}}},
        {"mods.json in UTF-16, big-endian", {in_utf16("mods.json", true)}, none, {{"mods.json", utf16("mods.json")}}},
        {"a mod's name saved as ANSI", {replace("mods.json", "\"Base\"", "\"\xDC" "bersicht \xE9\"")},
         mod_named("\xDC" "bersicht \xE9"),
         {{"mods.json", about("WARN: ", "mods.json",
                              ", line 4: \"name\"" + entry1 + " holds a text that is not UTF-8 and packs byte for byte "
                              "as it stands; a file saved as \"ANSI\" needs saving again as UTF-8")}}},
        {"a path with single backslashes", {replace("mods.json", "\"Base\"", "\"C:\\mods\\new\"")},
         mod_named("C:mods\new"),
         {{"mods.json", about("WARN: ", "mods.json",
                              ", line 4: \\m in a text is no escape and packs as m alone; to keep the backslash, write "
                              "it twice: \\\\m")}}},
        {"two escapes that are none", {replace("mods.json", "\"Base\"", "\"\\q\\Base\\q\"")}, mod_named("qBaseq"),
         {{"mods.json", about("WARN: ", "mods.json",
                              ", line 4: \\q and \\B in a text are no escapes and pack as q and B alone; to keep the "
                              "backslashes, write each twice: \\\\q and \\\\B")}}},
        {"edits saved beside header.json", {whole("header.json.txt", "{}")}, none,
         {{"header.json", about("WARN: ", "header.json.txt",
                                " lies beside " + in_dir("game", "header.json") + ", and only the second is packed: if "
                                "your edits are in the first, put them in the second (Notepad's \"Save as\" may have "
                                "added .txt to the name)")}}},
    };
    std::vector<Case> cases;
    for (const Packed& p : packed) {
        cases.push_back({p.name, edited(p.edits), {"-v", "-c", "game"}, std::nullopt, 0, holds(p.change, p.printed)});
    }
    run_cases(cases);
}

// Where the parser stops at a byte that a word processor, a keyboard or an
// editor's encoding likely put there, one more line says what it is.
TEST(Edits, ASlipThatStopsTheParserIsNamed) {
    const std::string quote =
        "That is a typographic quote, as word processors type them: the notation takes only the straight quote \", so "
        "type the quotes again in a plain text editor such as Notepad.\n";
    const std::string space =
        "That is a non-breaking space, which looks like a space but is none to the notation: delete it and type an "
        "ordinary space.\n";
    const std::string utf16 =
        "The file seems to be UTF-16 without its byte-order mark (every other byte is zero): save it again as UTF-8 "
        "(in Notepad: \"Save as\", Encoding \"UTF-8\").\n";
    // The parser's report from the first byte of from in the edited header.
    const auto report = [](const std::string& header, const std::string& from, int line, const char* message) {
        // The report quotes at most 100 bytes, starting at the byte where the parser stopped.
        const std::string rest = header.substr(header.find(from), 100);
        return "Parser error at line " + std::to_string(line) + ": " + message + "\n>>>>" + rest + "<<<<\n\n";
    };
    // A separate extraction supplies the unedited header, because the expected reports quote the
    // edited text and must be known before the cases run.
    TempDir scratch;
    extract_into(scratch, "game");
    const std::string header = read_file(scratch / "game/header.json");
    // Like replace, but it works on the header in memory, so the same edited text can go both into
    // the file and into the expected report.
    const auto with = [&](const std::string& from, const std::string& to) {
        return header.substr(0, header.find(from)) + to + header.substr(header.find(from) + from.size());
    };
    // The UTF-8 bytes of the curly quotes. The report shows the first byte, 0xE2, as 0xFFFFFFE2,
    // which is its value as a negative char widened to 32 bits; 0x93 and 0xC2 appear in the same
    // way.
    const std::string curly = with("\"money\"", "\xE2\x80\x9Cmoney\xE2\x80\x9D");
    // The same two quotes are single bytes in Windows-1252, and the hint must be the same.
    const std::string ansi_curly = with("\"money\"", "\x93money\x94");
    // The two bytes are U+00A0 in UTF-8 and replace the ordinary space after the colon.
    const std::string nbsp = with("\"money\": -5", "\"money\":\xC2\xA0-5");
    // The two byte orders fail differently. Little-endian text starts with { and then a zero byte,
    // so a block is opened but its end is not found and the quoted rest is empty. Big-endian text
    // starts with the zero byte, so no value is found at all. Both get the same hint.
    const struct {
        const char* name;
        std::string header;
        std::string printed; // after the header's reading line
    } cases[] = {
        {"typographic quotes", curly, report(curly, "\xE2\x80\x9C", 13, "unexpected 0xFFFFFFE2") + quote},
        {"typographic quotes in Windows-1252", ansi_curly, report(ansi_curly, "\x93", 13, "unexpected 0xFFFFFF93") + quote},
        {"a non-breaking space", nbsp, report(nbsp, "\xC2\xA0", 13, "unexpected 0xFFFFFFC2") + space},
        {"UTF-16 without its mark", utf16_of(header, false, false),
         "Parser error at line 1: EOF, missing }\n>>>><<<<\n\n" + utf16},
        {"UTF-16 without its mark, big-endian", utf16_of(header, true, false),
         about("ERROR: ", "header.json", " holds no value") + utf16},
    };
    std::vector<Case> runs;
    for (const auto& c : cases) {
        runs.push_back({c.name, edited({whole("header.json", c.header)}), {"-v", "-c", "game"},
                        packing_start("header.json") + c.printed, kFatalStatus,
                        [](const TempDir& dir, const ToolRun&) { EXPECT_FALSE(exists(dir, "game_new.sav")); }});
    }
    run_cases(runs);
}

// Linux only: a limit on the tool's stack (RLIMIT_STACK), which Windows sets
// at link time.
#ifndef _WIN32
// For in_child: the stack that ulimit -s 128 gives.
void limit_stack_to_128_kib() {
    // Sets the soft and the hard limit alike. The limit is kept when the child starts the tool, so
    // it bounds the tool's main stack and not that of the test.
    const rlimit limit{128 * 1024, 128 * 1024};
    if (setrlimit(RLIMIT_STACK, &limit) != 0) {
        // _exit leaves the child at once, without running exit handlers or flushing buffers it
        // shares with the test process. Status 126 differs from the 0 of a successful run.
        _exit(126);
    }
}

// Checks both sides of the nesting limit: 1000 levels must pack even with 128 KiB of stack, and
// 1001 must end in the parser's own error and not in a crash.
TEST(Edits, TheDeepestNestingThatParsesPacksOnASmallStack) {
    // The file's block is one level, "deep" and what it holds the others.
    const auto settings = [](int levels) {
        // The block itself counts as one level, so levels - 1 brackets are opened: 999 for the
        // accepted file and 1000 for the refused one. levels must be at least 1.
        return "{\"entries\": [], \"deep\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}\n";
    };
    const std::string deep_ignored =
        about("WARN: ", "settings.json", ", line 1: \"deep\" is not a key of this file and is ignored");
    wjfixture::Savegame expected = tiny_savegame();
    // The replaced file has an empty "entries" list and its "deep" key is ignored, so the expected
    // savegame has no settings.
    expected.settings.clear();
    const std::string bytes = wjfixture::build(expected);
    // The check may capture by reference because run_cases finishes while bytes and deep_ignored
    // still exist. In the refused case the parser stops at the innermost [, the 1000th, so the 100
    // quoted bytes are that bracket and the first 99 closing ones.
    run_cases({
        {"as deep as it goes", edited({whole("settings.json", settings(1000))}), {"-v", "-c", "game"}, std::nullopt, 0,
         [&](const TempDir& dir, const ToolRun& run) {
             const std::string inner = frames::decode(read_file(dir / "game_new.sav"));
             // Compares inside EXPECT_TRUE, so a failure does not dump two binary strings into the
             // log.
             EXPECT_TRUE(frames::decode(inner) == bytes);
             EXPECT_EQ(run.out, native_text(packing_start("modelrep.json", {{"settings.json", deep_ignored}}) +
                                            packing_lines(bytes.size(), inner.size()) +
                                            repeated({{"settings.json", deep_ignored}})));
         },
         limit_stack_to_128_kib},
        {"a level deeper", edited({whole("settings.json", settings(1001))}), {"-v", "-c", "game"},
         packing_start("settings.json") + "Parser error at line 1: nesting too deep\n>>>>[" + std::string(99, ']') +
             "<<<<\n\n",
         kFatalStatus, nullptr, limit_stack_to_128_kib},
    });
}
#endif

// The warnings of a file stand between its reading line and the heading of
// its section, each on a line of its own.
TEST(Edits, WarningsFollowTheirFilesReadingLine) {
    // Runs without -v, because the section headings and dumps that the warning has to precede are
    // not in the -v output.
    run_cases({{"money given twice",
                edited({replace("header.json", "\"achievementsEarnable\": 1",
                                "\"achievementsEarnable\": 1,\n  \"money\": 777")}),
                {"-c", "game"}, std::nullopt, 0, [](const TempDir&, const ToolRun& run) {
                    // The dump is the one of the unedited header, since the second money is
                    // ignored and the first still counts.
                    const std::string expected =
                        "Reading file " + in_dir("game", "header.json") + "\n" +
                        about("WARN: ", "header.json",
                              ", line 21: \"money\" is given again and is ignored; the first one, on line 13, is used") +
                        "Writing WJHeader:\n" + header_dump() + "Reading file " + in_dir("game", "mods.json") + "\n";
                    // Looks for this stretch within the output and leaves the rest unchecked; the
                    // order of its lines is what matters here.
                    EXPECT_NE(run.out.find(native_text(expected)), std::string::npos) << run.out;
                }}});
}

// Savegames whose every field is at one end of its range, and the fixture
// savegames, pack back byte for byte and print no warning.
TEST(Edits, UneditedDirectoriesPackWithoutAWord) {
    wjfixture::Savegame high = tiny_savegame();
    high.difficulty = INT32_MAX;
    // -1 sets all 32 bits, the same pattern as 4294967295.
    high.startYear = -1;
    high.numTiles = INT32_MAX;
    high.date = 0xFFFFFFFFu;
    high.money = INT64_MAX;
    high.headerMods = {{"", 0xFFFFFFFFu}, {"x", 0x7FFFFFFFu}};
    high.achievementsEarnable = 0xFF;
    high.mods = {{"m", 0xFFFFFFFFu}};
    // The values are given by position and must follow the order of the struct's fields.
    // 0x7FFFFFFF and 0x80000000 stand next to each other to cover both sides of the sign bit.
    high.after = {0xFF,        0xFFFF,      0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, INT32_MAX,
                  0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    high.modelrep = {{"k", 0xFFFFFFFFu}};
    // Starts as a copy of high, so the mods and the model repository keep their top values; just
    // the fields assigned below move to the bottom.
    wjfixture::Savegame low = high;
    low.difficulty = INT32_MIN;
    low.startYear = INT32_MIN;
    low.numTiles = 0;
    // As a signed number these bits are -2147483648, the lowest value packing takes for a 32-bit
    // field.
    low.date = 0x80000000u;
    low.money = INT64_MIN;
    low.achievementsEarnable = 0;
    low.after = {0, 0, 0x80000000u, 0, 0, 0, INT32_MIN, 0x80000000u, 0, 0, 0, 0, 0, 0x80000000u};
    wjfixture::Savegame zeros = tiny_savegame();
    // The lengths are passed explicitly because a string made from a bare literal would end at its
    // first zero byte.
    zeros.headerMods = {{std::string("a\0b", 3), 1}};
    zeros.settings = {{std::string("k\0", 2), std::string("\0v", 2)}};
    wjfixture::Savegame latin1 = tiny_savegame();
    // Three ways of not being UTF-8: Latin-1 letters, a lead byte with nothing after it, and an
    // encoded surrogate, which UTF-8 forbids. The model repository gets a valid text with a
    // two-byte and a four-byte character for contrast.
    latin1.mods = {{"\xDC" "bersicht \xE9", 1}, {"\xC3", 2}, {"\xED\xA0\x80", 3}};
    latin1.modelrep = {{"caf\xC3\xA9 \xF0\x9F\x98\x80", 4}};
    const struct {
        const char* name;
        std::string savegame;
    } savegames[] = {
        {"every field at its top", wjfixture::build(high)},
        {"every field at its bottom", wjfixture::build(low)},
        {"strings holding zero bytes", wjfixture::build(zeros)},
        {"strings that are not UTF-8, and one that is", wjfixture::build(latin1)},
        {"no entries anywhere", wjfixture::build(wjfixture::Savegame{})},
        {"small sample", wjfixture::build(wjfixture::small_sample())},
        {"realistic sample", wjfixture::build(wjfixture::realistic_sample(100000, 3))},
        {"tiny savegame", kTiny},
    };
    std::vector<Case> cases;
    for (const auto& s : savegames) {
        const std::string original = s.savegame;
        cases.push_back({s.name,
                         [original](const TempDir& dir) {
                             write_file(dir / "game.sav", original);
                             // A failed extraction would make the packing meaningless, so the
                             // ASSERT ends the setup here and shows the tool's output.
                             const ToolRun run = run_tool(dir.path(), {"-v", "-x", "game.sav"});
                             ASSERT_EQ(run.status, 0) << run.out;
                         },
                         {"-v", "-c", "game"}, std::nullopt, 0,
                         [original](const TempDir& dir, const ToolRun& run) {
                             // The savegame written for extraction has no frames, while the packed
                             // one has two layers, so both are removed before comparing.
                             const std::string inner = frames::decode(read_file(dir / "game_new.sav"));
                             EXPECT_TRUE(frames::decode(inner) == original);
                             // packing_start gets no warnings and nothing follows packing_lines,
                             // so a single warning anywhere fails the case.
                             EXPECT_EQ(run.out, native_text(packing_start("modelrep.json") +
                                                            packing_lines(original.size(), inner.size())));
                         }});
    }
    run_cases(cases);
}

} // namespace
} // namespace e2e
