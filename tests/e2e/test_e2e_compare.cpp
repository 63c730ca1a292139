// Two savegames compared (-d), compressed or not: each field that differs,
// each list entry added, removed or changed by its name, the lists' lengths
// and the remainder's bytes, for people and as JSON; the status says whether
// they differ, and nothing is written.
#include "e2e_support.h"

namespace e2e {
namespace {

// Changes the savegame as a structure and builds its bytes afterwards, so a case can lengthen or
// empty a list without patching offsets by hand. The starting point is a fresh local object, and
// no case sees another's change.
std::string tiny_changed(const std::function<void(wjfixture::Savegame&)>& change) {
    wjfixture::Savegame s = tiny_savegame();
    change(s);
    return wjfixture::build(s);
}

std::function<void(const TempDir&)> lay_pair(const std::string& a, const std::string& b) {
    // Both texts are captured by value: the returned setup runs later, when the temporaries passed
    // to lay_pair are gone.
    return [a, b](const TempDir& dir) {
        write_file(dir / "a.sav", a);
        write_file(dir / "b.sav", b);
    };
}

void two_files_only(const TempDir& dir, const ToolRun&) {
    // The two are a.sav and b.sav as laid down. The rows that name missing.sav lay both down as
    // well, so the count also holds there, and an output file of any name would raise it.
    EXPECT_EQ(entry_count(dir.path()), 2);
}

// The tiny savegame with an entry more or less, or another value, in each list.
std::string tiny_lists_changed() {
    return tiny_changed([](wjfixture::Savegame& s) {
        // Header mods grow from 1 to 2 by an entry at the end, so the one before it still pairs
        // and is not reported.
        s.headerMods.push_back({"Extra", 3});
        s.mods[0].value = 5;
        // One assignment makes two kinds of difference: lang keeps its name and goes from "en" to
        // "de", while fog is new, so the list grows from 1 to 2 entries.
        s.settings = {{"lang", "de"}, {"fog", "on"}};
        // Emptying the list covers the length 0, and the removal of its single entry, tree.
        s.modelrep.clear();
    });
}

std::string remainder_changed(const std::function<void(std::string&)>& change) {
    // The lambda may capture by reference because tiny_changed calls it before it returns.
    return tiny_changed([&](wjfixture::Savegame& s) { change(s.remainder); });
}

// The rows expect status 0 for equal savegames, 1 for a difference and kFatalStatus where one
// cannot be read, even if differences were already printed.
TEST(Comparing, SaysEachDifferenceInTheOrderOfTheSavegame) {
    const std::string same = "a.sav and b.sav hold the same savegame\n";
    // The JSON rows expect their output to begin here, without kBanner, so that standard output is
    // a single JSON object.
    const std::string json_start = "{\"a\":\"a.sav\",\"b\":\"b.sav\",\"differences\":[";
    // Ends the file 6 bytes past the start of its settings. The header before them is still whole,
    // which is why the row that also changes the money expects that difference first and the error
    // after it. The error names cut.size(), the byte at which the data runs out.
    const std::string cut = kTiny.substr(0, wjfixture::layout(tiny_savegame()).settings + 6);
    run_cases({
        {"the same savegame, compressed and not", lay_pair(kTiny, wjfixture::compressed(kTiny)), {"-d", "a.sav", "b.sav"},
         kBanner + same, 0, two_files_only},
        {"fields, as the text files show them",
         lay_pair(wjfixture::compressed(kTiny), tiny_changed([](wjfixture::Savegame& s) {
                 // Money is set before the date here, but the expected lines have the date first:
                 // the report follows the order of the savegame.
                 s.money = 25000000;
                 // All 32 bits set must be shown as -1, so the date is printed as a signed number.
                 s.date = 0xFFFFFFFF;
                 s.after.startYear = 1960;
                 // All 16 bits set must be shown as 65535 and not -1, so this field is printed as
                 // unsigned, unlike the date.
                 s.after.unknownA2 = 0xFFFF;
             })),
         {"-d", "a.sav", "b.sav"},
         kBanner + "header.date: 10597059 -> -1\nheader.money: -5 -> 25000000\naftersettings.unknownA2: 515 -> "
                   "65535\naftersettings.startYear: 1950 -> 1960\n",
         1, two_files_only},
        {"entries added, removed and changed, by their names", lay_pair(kTiny, tiny_lists_changed()), {"-d", "a.sav", "b.sav"},
         kBanner + "header.mods: 1 -> 2 entries\nheader.mods \"Extra\": added (severity 3)\n"
                   "mods.mods \"Base\": unknown -1 -> 5\nsettings.entries: 1 -> 2 entries\n"
                   "settings.entries \"lang\": value \"en\" -> \"de\"\nsettings.entries \"fog\": added (value \"on\")\n"
                   "modelrep.entries: 1 -> 0 entries\nmodelrep.entries \"tree\": removed (unknown 7)\n",
         1, two_files_only},
        {"either order", lay_pair(tiny_lists_changed(), kTiny), {"-d", "a.sav", "b.sav"},
         kBanner + "header.mods: 2 -> 1 entries\nheader.mods \"Extra\": removed (severity 3)\n"
                   "mods.mods \"Base\": unknown 5 -> -1\nsettings.entries: 2 -> 1 entries\n"
                   "settings.entries \"lang\": value \"de\" -> \"en\"\nsettings.entries \"fog\": removed (value \"on\")\n"
                   "modelrep.entries: 0 -> 1 entries\nmodelrep.entries \"tree\": added (unknown 7)\n",
         1, two_files_only},
        {"remainder bytes of the same size",
         lay_pair(kTiny, remainder_changed([](std::string& r) { r[10] ^= 1, r[11] ^= 1, r[50] ^= 0x80; })),
         {"-d", "a.sav", "b.sav"}, kBanner + "remainder: 3 of its 200 bytes differ, the first at offset 10\n", 1,
         two_files_only},
        {"a longer remainder", lay_pair(kTiny, remainder_changed([](std::string& r) { r += "xyz"; })), {"-d", "a.sav", "b.sav"},
         kBanner + "remainder: 200 -> 203 bytes, the first 200 the same\n", 1, two_files_only},
        {"a shorter one that differs too", lay_pair(kTiny, wjfixture::compressed(remainder_changed([](std::string& r) {
                                                  r.resize(150);
                                                  // The flipped byte is the last one both remainders
                                                  // have, offset 149 of 150. The report must therefore
                                                  // compare right up to the shorter length, and must
                                                  // not count the 50 bytes cut off as differing.
                                                  r[149] ^= 1;
                                              }))),
         {"-d", "a.sav", "b.sav"}, kBanner + "remainder: 200 -> 150 bytes; 1 of the first 150 differ, the first at offset 149\n",
         1, two_files_only},
        {"JSON, one object and nothing else", lay_pair(kTiny, tiny_lists_changed()), {"-d", "--json", "a.sav", "b.sav"},
         json_start +
             "{\"list\":\"header.mods\",\"a\":1,\"b\":2},{\"entry\":\"header.mods\",\"name\":\"Extra\",\"a\":null,"
             "\"b\":{\"name\":\"Extra\",\"severity\":3}},{\"entry\":\"mods.mods\",\"name\":\"Base\",\"a\":{\"name\":"
             "\"Base\",\"unknown\":-1},\"b\":{\"name\":\"Base\",\"unknown\":5}},{\"list\":\"settings.entries\",\"a\":1,"
             "\"b\":2},{\"entry\":\"settings.entries\",\"name\":\"lang\",\"a\":{\"key\":\"lang\",\"value\":\"en\"},"
             "\"b\":{\"key\":\"lang\",\"value\":\"de\"}},{\"entry\":\"settings.entries\",\"name\":\"fog\",\"a\":null,"
             "\"b\":{\"key\":\"fog\",\"value\":\"on\"}},{\"list\":\"modelrep.entries\",\"a\":1,\"b\":0},{\"entry\":"
             "\"modelrep.entries\",\"name\":\"tree\",\"a\":{\"key\":\"tree\",\"unknown\":7},\"b\":null}],"
             "\"same\":false}\n",
         1, two_files_only},
        {"JSON of fields and remainders",
         lay_pair(kTiny, remainder_changed([](std::string& r) {
                 // Flipping a bit makes the byte differ whatever it held. The byte appended next
                 // shows in the length 201 but not in "differing", which stays 1 because the count
                 // covers the 200 bytes both have.
                 r[0] ^= 1;
                 r += "x";
             })),
         {"--json", "-d", "a.sav", "b.sav"},
         json_start + "{\"remainder\":{\"a\":200,\"b\":201,\"differing\":1,\"first\":0}}],\"same\":false}\n", 1,
         two_files_only},
        {"JSON of the same savegame", lay_pair(kTiny, kTiny), {"-d", "--json", "a.sav", "b.sav"},
         json_start + "],\"same\":true}\n", 0, two_files_only},
        // A savegame that cannot be read ends the comparison with 255, after
        // what it said so far_apart.
        {"one that is not there", lay_pair(kTiny, kTiny), {"-d", "a.sav", "missing.sav"},
         kBanner + "ERROR: missing.sav: it cannot be opened, No such file or directory\n", kFatalStatus,
         two_files_only},
        {"one that no reader takes",
         lay_pair(kTiny, tiny_changed([](wjfixture::Savegame& s) { s.savegameversion = 19; })), {"-d", "a.sav", "b.sav"},
         kBanner + "ERROR: b.sav: it is a savegame of version 19, and the only version this tool reads is 18\n",
         kFatalStatus, two_files_only},
        {"one cut short after a difference", lay_pair(tiny_changed([](wjfixture::Savegame& s) { s.money = 1; }), cut),
         {"-d", "a.sav", "b.sav"},
         kBanner + "header.money: 1 -> -5\nERROR: b.sav: it ends inside its settings, at byte " +
             std::to_string(cut.size()) + "\n",
         kFatalStatus, two_files_only},
        {"JSON says it too", lay_pair(kTiny, cut), {"--json", "-d", "a.sav", "b.sav"},
         json_start + "],\"same\":false,\"error\":\"b.sav: it ends inside its settings, at byte " +
             std::to_string(cut.size()) + "\"}\n",
         kFatalStatus, two_files_only},
        {"JSON of one that is not there", lay_pair(kTiny, kTiny), {"--json", "-d", "missing.sav", "b.sav"},
         "{\"a\":\"missing.sav\",\"b\":\"b.sav\",\"differences\":[],\"same\":false,\"error\":\"missing.sav: it "
         "cannot be opened, No such file or directory\"}\n",
         kFatalStatus, two_files_only},
    });
}

// Settings k0, k1, ...: count of them from first, each with the value "v".
std::vector<wjfixture::KeyValue> numbered_settings(const std::string& stem, size_t first, size_t count) {
    std::vector<wjfixture::KeyValue> settings;
    // The numbers run from first up to but not including first + count: 100 and 9900 give k100 to
    // k9999, which continues a list made with 0 and 100 without gap or overlap.
    for (size_t i = first; i < first + count; ++i) {
        settings.push_back({stem + std::to_string(i), "v"});
    }
    return settings;
}

std::string tiny_with_settings(const std::vector<wjfixture::KeyValue>& settings) {
    // Replaces the tiny savegame's own settings and does not add to them, so the lengths in the
    // expected lines are exactly the sizes of the lists passed in.
    return tiny_changed([&](wjfixture::Savegame& s) { s.settings = settings; });
}

std::string added_setting(const std::string& key) {
    // The value is fixed at "v", the one numbered_settings gives, so this line fits only entries
    // made there or given the same value.
    return "settings.entries \"" + key + "\": added (value \"v\")\n";
}

// The entries of a long list are matched by name within a window of 4096
// entries on each side: a run of added entries shorter than that is found
// as such, and the lists agree again after it; lists that share no name
// within the window are said to, and compared no further.
TEST(Comparing, MatchesTheEntriesOfLongListsWithinAWindow) {
    std::vector<wjfixture::KeyValue> a = numbered_settings("k", 0, 10000);
    std::vector<wjfixture::KeyValue> b = numbered_settings("k", 0, 100);
    for (const wjfixture::KeyValue& inserted : numbered_settings("n", 0, 3000)) b.push_back(inserted);
    // With these, b holds k0 to k99, then n0 to n2999, then k100 to k9999: 13000 entries, where
    // the run of 3000 new ones is shorter than the window of 4096.
    for (const wjfixture::KeyValue& kept : numbered_settings("k", 100, 9900)) b.push_back(kept);
    // From k100 on, an entry stands 3000 places later in b than in a, so index 8000 is k5000. Its
    // change must be found although the two lists are out of step by then.
    b[3000 + 5000].value = "w";
    // Index 10000 is k7000 by the same shift. Removing it leaves the 12999 entries that the
    // expected length line names.
    b.erase(b.begin() + 3000 + 7000);
    std::string inserted_lines;
    // Each added entry has a line of its own, in list order. They come before the lines for k5000
    // and k7000, which stand further on in the list.
    for (size_t i = 0; i < 3000; ++i) inserted_lines += added_setting("n" + std::to_string(i));

    // These 5000 entries go in front of all of a. The first window of b then holds n0 to n4095 and
    // that of a holds k0 to k4095, with no name in common, so the comparison stops at its first
    // step, and the expected output has no added or removed entry.
    std::vector<wjfixture::KeyValue> far_apart = numbered_settings("n", 0, 5000);
    for (const wjfixture::KeyValue& kept : a) far_apart.push_back(kept);
    // In the row with repeated names, the first a pairs unchanged, the second goes from "2" to
    // "6", b has no partner and is removed, and the last a and c pair again. Matching by name
    // alone, without order, could pair "2" with "4" and report other changes.
    run_cases({
        {"a run of added entries within the window", lay_pair(tiny_with_settings(a), wjfixture::compressed(tiny_with_settings(b))),
         {"-d", "a.sav", "b.sav"},
         kBanner + "settings.entries: 10000 -> 12999 entries\n" + inserted_lines +
             "settings.entries \"k5000\": value \"v\" -> \"w\"\nsettings.entries \"k7000\": removed (value \"v\")\n",
         1, two_files_only},
        {"a run longer than the window", lay_pair(tiny_with_settings(a), tiny_with_settings(far_apart)), {"-d", "a.sav", "b.sav"},
         kBanner + "settings.entries: 10000 -> 15000 entries\nsettings.entries: entries 1 to 4096 of a.sav and 1 to "
                   "4096 of b.sav share no name, and -d matches entries no further apart; the rest of the list is "
                   "not compared\n",
         1, two_files_only},
        // Names that stand more than once pair in order.
        {"names given twice",
         lay_pair(tiny_with_settings({{"a", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}, {"c", "5"}}),
                  tiny_with_settings({{"a", "1"}, {"a", "6"}, {"a", "4"}, {"c", "5"}})),
         {"-d", "a.sav", "b.sav"},
         kBanner + "settings.entries: 5 -> 4 entries\nsettings.entries \"a\": value \"2\" -> \"6\"\n"
                   "settings.entries \"b\": removed (value \"3\")\n",
         1, two_files_only},
        // Where both windows hold all that is left, what pairs with nothing is
        // removed and added.
        {"short lists that share no name", lay_pair(tiny_with_settings(numbered_settings("k", 0, 3)), tiny_with_settings(numbered_settings("n", 0, 2))),
         {"-d", "a.sav", "b.sav"},
         kBanner + "settings.entries: 3 -> 2 entries\nsettings.entries \"k0\": removed (value \"v\")\n"
                   "settings.entries \"k1\": removed (value \"v\")\nsettings.entries \"k2\": removed (value \"v\")\n" +
             added_setting("n0") + added_setting("n1"),
         1, two_files_only},
    });
}

} // namespace
} // namespace e2e
