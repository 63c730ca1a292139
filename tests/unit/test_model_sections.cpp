// Each section record against bytes laid down by the fixture builder: read,
// dump, text form, and the bytes written back from the parsed text.
#include <cstdlib>
#include <functional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_model_helpers.h"
#include "wjfixture.h"

namespace {

// Bundles the C functions of one section record, so that round_trip, import_and_write and
// exporting can be written once for five record types. The member types tie each function to T, so
// a function of another record does not compile.
template <typename T>
struct SectionOps {
    // Returns a record the caller owns and hands to release; round_trip also allows for a null
    // result.
    T* (*read)(FileStream*);
    VAR* (*export_tree)(const T*);
    // A null record asks for a new one, which the caller then owns; the tests here pass null and
    // release what comes back.
    T* (*import)(T*, const VAR*);
    // The record is not const: WJModelRep_serialize, for one, stores stream positions in it while
    // writing.
    void (*write)(FileStream*, T*);
    void (*release)(T*);
};

// The tables are filled by position, so the functions must stand in the order of the members:
// read, export, import, write, release.
const SectionOps<WJHeader> HEADER{WJHeader_read, WJHeader_mervo_export, WJHeader_mervo_import, WJHeader_write,
                                  WJHeader_free};
const SectionOps<WJMods> MODS{WJMods_read, WJMods_mervo_export, WJMods_mervo_import, WJMods_write, WJMods_free};
const SectionOps<WJSettingsConfig> SETTINGS{WJSettingsConfig_read, WJSettingsConfig_mervo_export,
                                            WJSettingsConfig_mervo_import, WJSettingsConfig_write,
                                            WJSettingsConfig_free};
const SectionOps<WJAfterSettings> AFTER{WJAfterSettings_read, WJAfterSettings_mervo_export,
                                        WJAfterSettings_mervo_import, WJAfterSettings_write, WJAfterSettings_free};
const SectionOps<WJModelRep> MODELREP{WJModelRep_read, WJModelRep_mervo_export, WJModelRep_mervo_import,
                                      WJModelRep_write, WJModelRep_free};

// What one section does on its way out to text and back.
struct Trip {
    std::string read_out;  // console output of the read
    uint64_t end = 0;      // input position after the read
    std::string text;      // the exported tree as text
    std::string write_out; // console output of the write
    std::string written;   // bytes written from the parsed text
};

// Reads one section out of a whole savegame at offset, exports it to text, parses that text,
// imports it into a second record and writes that one. The result can match the input only if text
// and import lose nothing. It checks little itself: the callers compare the Trip with the
// fixture's bytes and offsets.
template <typename T>
Trip round_trip(const SectionOps<T>& ops, const std::string& savegame, size_t offset) {
    // At 25 the records dump their fields while reading and writing, which fills read_out and
    // write_out.
    ScopedVerbose loud(25);
    Trip trip;
    FilePtr in = stream_of(savegame, static_cast<long>(offset));
    // Declared outside the capture so that the record outlives it; a unique_ptr that holds null
    // never calls its release function.
    RecordPtr<T> record(nullptr, ops.release);
    const Outcome read = capture([&] { record.reset(ops.read(in.get())); });
    // A fatal ASSERT works only in functions that return void, so a failed read is noted here and
    // the null check below ends the trip.
    EXPECT_FALSE(read.exited) << read.out;
    trip.read_out = read.out;
    // Taken directly after the read, this shows whether the section consumed exactly its own
    // bytes: callers compare it with the start of the next section.
    trip.end = static_cast<uint64_t>(std::ftell(in.handle()));
    if (!record) return trip;
    TreePtr tree(ops.export_tree(record.get()));
    trip.text = text_of(tree.get());
    // Parsing the text, instead of importing the exported tree directly, brings quoting and
    // escapes into the trip.
    TreePtr parsed = parse(trip.text);
    RecordPtr<T> back(ops.import(nullptr, parsed.get()), ops.release);
    FilePtr out(temporary_stream());
    trip.write_out = capture([&] { ops.write(out.get(), back.get()); }).out;
    trip.written = contents(out.get());
    return trip;
}

// Takes the half-open range from..to, so the layout's offset of the next section serves directly
// as the end. from must not exceed to, since the unsigned difference would wrap.
std::string slice(const std::string& bytes, size_t from, size_t to) { return bytes.substr(from, to - from); }

// Holds the sample, its bytes and its section offsets. The members are initialised in the order
// they are declared, and bytes and at are computed from save, so save has to stay first. The
// sections start at 0, 0x54, 0x83, 0xC9 and 0xFC, and the remainder at 0x13B.
class SmallSample : public ::testing::Test {
protected:
    const wjfixture::Savegame save = wjfixture::small_sample();
    const std::string bytes = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);
};

// Follows the same values through dump and text. The dump shows date as the raw bits 0x80000001,
// the text as signed decimal: 2147483649 - 4294967296 = -2147483647. num_mods appears in the dump
// but not in the text, because the import counts the array instead.
TEST_F(SmallSample, HeaderReadsDumpsExportsAndWritesBack) {
    const Trip trip = round_trip(HEADER, bytes, 0);
    EXPECT_EQ(trip.read_out,
              native_text("Reading WJHeader:\n"
                          "  signature0: 0x77\n"
                          "  signature1: 0x6A\n"
                          "  signature2: 0x2A\n"
                          "  signature3: 0x2A\n"
                          "  savegameversion: 18\n"
                          "  difficulty: 2\n"
                          "  startYear: 1950\n"
                          "  numTiles: 262144\n"
                          "  date: 0x80000001\n"
                          "  money: -1234567890123\n"
                          "  num_mods: 3\n"
                          "  mods: \n"
                          "    name: (wjstr: 11) Base \"Game\"\n"
                          "    severity: 0x00000000\n"
                          "    name: (wjstr: 0) \n"
                          "    severity: 0xFFFFFFFF\n"
                          "    name: (wjstr: 12) dir/sub\\file\n"
                          "    severity: 0x00000007\n"
                          "  achievementsEarnable: 0x01\n"));
    // The header takes 84 bytes: 36 up to and including the mod count, 19 + 8 + 20 for the three
    // mods (a 4-byte length, the name and a 4-byte severity each), and 1 for achievementsEarnable.
    EXPECT_EQ(trip.end, at.mods);
    EXPECT_EQ(trip.text,
              "{\n"
              "  \"signature\": [\n"
              "    119,\n"
              "    106,\n"
              "    42,\n"
              "    42\n"
              "  ],\n"
              "  \"savegameversion\": 18,\n"
              "  \"difficulty\": 2,\n"
              "  \"startYear\": 1950,\n"
              "  \"numTiles\": 262144,\n"
              "  \"date\": -2147483647,\n"
              "  \"money\": -1234567890123,\n"
              "  \"mods\": [\n"
              "    {\n"
              "      \"name\": \"Base \\\"Game\\\"\",\n"
              "      \"severity\": 0\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"\",\n"
              "      \"severity\": -1\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"dir\\/sub\\\\file\",\n"
              "      \"severity\": 7\n"
              "    }\n"
              "  ],\n"
              "  \"achievementsEarnable\": 1\n"
              "}\n");
    EXPECT_EQ(trip.written, slice(bytes, 0, at.mods));
    // Apart from the heading, the dump on writing must equal the one on reading. The heading is
    // cut off by its length in native form, since the captured text is in that form too.
    EXPECT_EQ(trip.write_out,
              native_text("Writing WJHeader:\n") + trip.read_out.substr(native_text("Reading WJHeader:\n").size()));
}

// String lengths count bytes, not characters: the accented letter takes two, which makes the
// second name 20 long. The dump prints its line break and tab raw, while the text form escapes
// them. An unknown of 0xFFFFFFFF becomes -1 in the text.
TEST_F(SmallSample, ModsReadDumpsExportsAndWritesBack) {
    const Trip trip = round_trip(MODS, bytes, at.mods);
    EXPECT_EQ(trip.read_out,
              native_text("Reading WJMods:\n"
                          "  num_mods: 2\n"
                          "  mods: \n"
                          "    name: (wjstr: 7) mod_one\n"
                          "    unknown: 0x12345678\n"
                          "    name: (wjstr: 20) Caf\xC3\xA9 line\nbreak\ttab\n"
                          "    unknown: 0xFFFFFFFF\n"));
    EXPECT_EQ(trip.end, at.settings);
    EXPECT_EQ(trip.text,
              "{\n"
              "  \"mods\": [\n"
              "    {\n"
              "      \"name\": \"mod_one\",\n"
              "      \"unknown\": 305419896\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"Caf\xC3\xA9 line\\nbreak\\ttab\",\n"
              "      \"unknown\": -1\n"
              "    }\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(trip.written, slice(bytes, at.mods, at.settings));
}

// Two entries share the key "speed" and must both survive in their order, so the settings cannot
// be held as a map from key to value on the way.
TEST_F(SmallSample, SettingsKeepDuplicateKeysAndShowTheirOffset) {
    const Trip trip = round_trip(SETTINGS, bytes, at.settings);
    // Pins the offset spelled out in the dump below: 84 bytes of header plus 47 of mods make 131,
    // or 0x83. If the sample changes, this stops the test before the long comparisons.
    ASSERT_EQ(at.settings, 0x83u);
    const std::string entries = "  numentries: 0x00000004\n"
                                "  entries: \n"
                                "    key: (wjstr: 5) speed\n"
                                "    value: (wjstr: 4) fast\n"
                                "    key: (wjstr: 5) speed\n"
                                "    value: (wjstr: 4) slow\n"
                                "    key: (wjstr: 5) empty\n"
                                "    value: (wjstr: 0) \n"
                                "    key: (wjstr: 4) path\n"
                                "    value: (wjstr: 7) a/b\\c\"d\n";
    // _filepos is where the section starts in the whole stream. It is not part of the exported
    // text, so the record imported from the text begins with 0 there.
    EXPECT_EQ(trip.read_out, native_text("Reading WJSettingsConfig:\n  _filepos: 0x00000083\n" + entries));
    // The writing dump comes before the position is known.
    EXPECT_EQ(trip.write_out, native_text("Writing WJSettingsConfig:\n  _filepos: 0x00000000\n" + entries));
    // The section takes 70 bytes: a 4-byte count and entries of 17, 17, 13 and 19 bytes, each with
    // two 4-byte string lengths. That puts the next section at 131 + 70 = 201, or 0xC9.
    EXPECT_EQ(trip.end, at.after);
    EXPECT_EQ(trip.text,
              "{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"key\": \"speed\",\n"
              "      \"value\": \"fast\"\n"
              "    },\n"
              "    {\n"
              "      \"key\": \"speed\",\n"
              "      \"value\": \"slow\"\n"
              "    },\n"
              "    {\n"
              "      \"key\": \"empty\",\n"
              "      \"value\": \"\"\n"
              "    },\n"
              "    {\n"
              "      \"key\": \"path\",\n"
              "      \"value\": \"a\\/b\\\\c\\\"d\"\n"
              "    }\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(trip.written, slice(bytes, at.settings, at.after));
}

TEST_F(SmallSample, AfterSettingsTakeFiftyOneBytesWithoutGaps) {
    const Trip trip = round_trip(AFTER, bytes, at.after);
    // One byte, one 16-bit value and twelve 32-bit values: 1 + 2 + 48 = 51. A struct copied from
    // memory with usual alignment would have a padding byte after the first field and take 52, so
    // the fields must be read and written one by one.
    EXPECT_EQ(at.modelrep - at.after, 51u);
    EXPECT_EQ(trip.read_out,
              native_text("Reading WJAfterSettings:\n"
                          "  _filepos: 0x000000C9\n"
                          "  unknownA1: 0xAB\n"
                          "  unknownA2: 0xBEEF\n"
                          "  unknownA3: 0x00000001\n"
                          "  unknownA4: 0x7FFFFFFF\n"
                          "  unknownA5: 0x80000000\n"
                          "  unknownA6: 0xFFFFFFFF\n"
                          "  startYear: -1\n"
                          "  unknownY1: 0x00000002\n"
                          "  unknownY2: 0x00000003\n"
                          "  unknownY3: 0x00000004\n"
                          "  unknownY4: 0x00000005\n"
                          "  unknownY5: 0x00000006\n"
                          "  unknownY6: 0x00000007\n"
                          "  date: 0xDEADBEEF\n"));
    EXPECT_EQ(trip.end, at.modelrep);
    // The 8-bit and 16-bit fields come out unsigned (0xAB as 171, 0xBEEF as 48879), the 32-bit
    // ones signed: 0xDEADBEEF is 3735928559, less 4294967296 gives -559038737.
    EXPECT_EQ(trip.text,
              "{\n"
              "  \"unknownA1\": 171,\n"
              "  \"unknownA2\": 48879,\n"
              "  \"unknownA3\": 1,\n"
              "  \"unknownA4\": 2147483647,\n"
              "  \"unknownA5\": -2147483648,\n"
              "  \"unknownA6\": -1,\n"
              "  \"startYear\": -1,\n"
              "  \"unknownY1\": 2,\n"
              "  \"unknownY2\": 3,\n"
              "  \"unknownY3\": 4,\n"
              "  \"unknownY4\": 5,\n"
              "  \"unknownY5\": 6,\n"
              "  \"unknownY6\": 7,\n"
              "  \"date\": -559038737\n"
              "}\n");
    EXPECT_EQ(trip.written, slice(bytes, at.after, at.modelrep));
}

// This record keeps two positions, one taken before its count and one after its last entry. The
// section takes 4 + 30 + 29 = 63 bytes, so it runs from 252 (0xFC) to 315 (0x13B), where the
// remainder begins.
TEST_F(SmallSample, ModelRepositoryRecordsWhereItStartsAndEnds) {
    const Trip trip = round_trip(MODELREP, bytes, at.modelrep);
    EXPECT_EQ(trip.read_out,
              native_text("Reading WJModelRep:\n"
                          "  _filepos: 0x000000FC\n"
                          "  numentries: 0x00000002\n"
                          "  entries: \n"
                          "    key: (wjstr: 22) models/vehicle/bus.mdl\n"
                          "    unknown: 0x00000001\n"
                          "    key: (wjstr: 21) models/track/rail.mdl\n"
                          "    unknown: 0x80000000\n"
                          "  _fileposEnd: 0x0000013B\n"));
    EXPECT_EQ(trip.end, at.remainder);
    EXPECT_EQ(trip.text,
              "{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"key\": \"models\\/vehicle\\/bus.mdl\",\n"
              "      \"unknown\": 1\n"
              "    },\n"
              "    {\n"
              "      \"key\": \"models\\/track\\/rail.mdl\",\n"
              "      \"unknown\": -2147483648\n"
              "    }\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(trip.written, slice(bytes, at.modelrep, at.remainder));

    // Serializing records the positions in the stream being written.
    TreePtr tree = parse(trip.text);
    // Neither position is in the text, so a freshly imported record starts with 0.
    RecordPtr<WJModelRep> rep(WJModelRep_mervo_import(nullptr, tree.get()), WJModelRep_free);
    EXPECT_EQ(rep->_filepos, 0u);
    // Five bytes are placed ahead of the section so that a position counted from the stream's
    // start differs from one counted from the section's start. With 63 bytes of section the end
    // must be 5 + 63 = 68.
    FilePtr out = stream_of("12345", 5);
    WJModelRep_serialize(out.get(), rep.get());
    EXPECT_EQ(rep->_filepos, 5u);
    EXPECT_EQ(rep->_fileposEnd, 5u + (at.remainder - at.modelrep));
}

// With empty lists the header takes 37 bytes, the mods and settings counts 4 each and the
// after-settings 51, which puts the model repository at 96, the 0x60 in its dump. Its own zero
// count ends at 0x64.
TEST(EmptySections, ReadAsEmptyListsAndWriteZeroCounts) {
    const wjfixture::Savegame save; // no entries anywhere
    const std::string bytes = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);

    const Trip header = round_trip(HEADER, bytes, 0);
    // The "mods:" heading is printed even when no entry follows, and the text form keeps the key
    // with an empty list.
    EXPECT_NE(header.read_out.find(native_text("  num_mods: 0\n  mods: \n  achievementsEarnable: 0x00\n")),
              std::string::npos);
    EXPECT_NE(header.text.find("  \"mods\": [\n  ],\n"), std::string::npos);
    EXPECT_EQ(header.written, slice(bytes, 0, at.mods));

    const Trip mods = round_trip(MODS, bytes, at.mods);
    EXPECT_EQ(mods.text, "{\n  \"mods\": [\n  ]\n}\n");
    // An empty list is written as its 4-byte zero count and nothing else.
    EXPECT_EQ(mods.written, std::string(4, '\0'));

    const Trip settings = round_trip(SETTINGS, bytes, at.settings);
    EXPECT_EQ(settings.written, std::string(4, '\0'));

    const Trip rep = round_trip(MODELREP, bytes, at.modelrep);
    EXPECT_EQ(rep.read_out, native_text("Reading WJModelRep:\n"
                                        "  _filepos: 0x00000060\n"
                                        "  numentries: 0x00000000\n"
                                        "  entries: \n"
                                        "  _fileposEnd: 0x00000064\n"));
    EXPECT_EQ(rep.written, std::string(4, '\0'));
}

// ---- import rules: a tree as text, and the section bytes it must give ----------

enum class Section { Header, Mods, Settings, After, ModelRep };

std::string bytes_from_text(Section section, const std::string& text) {
    TreePtr tree = parse(text);
    FilePtr out(temporary_stream());
    switch (section) {
    case Section::Header: {
        RecordPtr<WJHeader> r(WJHeader_mervo_import(nullptr, tree.get()), WJHeader_free);
        WJHeader_serialize(out.get(), r.get());
        break;
    }
    case Section::Mods: {
        RecordPtr<WJMods> r(WJMods_mervo_import(nullptr, tree.get()), WJMods_free);
        WJMods_serialize(out.get(), r.get());
        break;
    }
    case Section::Settings: {
        RecordPtr<WJSettingsConfig> r(WJSettingsConfig_mervo_import(nullptr, tree.get()), WJSettingsConfig_free);
        WJSettingsConfig_serialize(out.get(), r.get());
        break;
    }
    case Section::After: {
        RecordPtr<WJAfterSettings> r(WJAfterSettings_mervo_import(nullptr, tree.get()), WJAfterSettings_free);
        WJAfterSettings_serialize(out.get(), r.get());
        break;
    }
    case Section::ModelRep: {
        RecordPtr<WJModelRep> r(WJModelRep_mervo_import(nullptr, tree.get()), WJModelRep_free);
        WJModelRep_serialize(out.get(), r.get());
        break;
    }
    }
    return contents(out.get());
}

// Builds the whole savegame and cuts out one section, so the expected bytes come from the fixture
// builder and not from the writer under test.
std::string section_bytes(Section section, const wjfixture::Savegame& save) {
    const std::string all = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);
    switch (section) {
    case Section::Header: return slice(all, 0, at.mods);
    case Section::Mods: return slice(all, at.mods, at.settings);
    case Section::Settings: return slice(all, at.settings, at.after);
    case Section::After: return slice(all, at.after, at.modelrep);
    case Section::ModelRep: return slice(all, at.modelrep, at.remainder);
    }
    // Each section returns above; this gives the function a value for any other number the enum
    // could hold.
    return {};
}

struct ImportCase {
    const char* name;
    Section section;
    const char* text;
    std::function<void(wjfixture::Savegame&)> expect; // changes to an all-zero savegame
};

TEST(ImportRules, TreesGiveTheExpectedBytes) {
    using wjfixture::Savegame;
    const ImportCase cases[] = {
        {"empty header is all zero", Section::Header, "{}", [](Savegame&) {}},
        {"three signature bytes", Section::Header, R"({"signature": [119, 106, 42], "savegameversion": 17})",
         [](Savegame& s) {
             s.signature = std::string("wj*\0", 4);
             s.savegameversion = 17;
         }},
        {"fifth signature byte ignored", Section::Header, R"({"signature": [119, 106, 42, 42, 7]})",
         [](Savegame& s) { s.signature = "wj**"; }},
        {"values cut to their width", Section::Header, R"({"achievementsEarnable": 257, "date": 4294967295})",
         [](Savegame& s) {
             s.achievementsEarnable = 1;
             s.date = 0xFFFFFFFFu;
         }},
        {"2^32 does not fit", Section::Header, R"({"date": 4294967296, "money": -5, "numTiles": -7})",
         [](Savegame& s) {
             s.money = -5;
             s.numTiles = -7;
         }},
        {"count follows the array", Section::Header,
         R"({"num_mods": 7, "mods": [{"name": "a", "severity": 1}, {"severity": -1, "name": ""}]})",
         [](Savegame& s) { s.headerMods = {{"a", 1}, {"", 0xFFFFFFFFu}}; }},
        {"a number is no list", Section::Header, R"({"mods": 5})", [](Savegame&) {}},
        {"a map serves as a list", Section::Mods, R"({"mods": {"x": {"name": "m"}}})",
         [](Savegame& s) { s.mods = {{"m", 0}}; }},
        {"first of two same keys", Section::Mods, R"({"mods": [{"name": "a", "name": "b", "unknown": 4294967295}]})",
         [](Savegame& s) { s.mods = {{"a", 0xFFFFFFFFu}}; }},
        {"added setting", Section::Settings,
         R"({"entries": [{"key": "a", "value": "b"}, {"key": "a", "value": ""}, {"key": "c", "value": "d"}]})",
         [](Savegame& s) { s.settings = {{"a", "b"}, {"a", ""}, {"c", "d"}}; }},
        {"no settings left", Section::Settings, R"({"entries": []})", [](Savegame&) {}},
        {"raw bytes in a string field", Section::Settings, R"({"entries": [{"key": hex("6B00"), "value": hex("")}]})",
         [](Savegame& s) { s.settings = {{std::string("k\0", 2), ""}}; }},
        {"empty block is 51 zero bytes", Section::After, "{}", [](Savegame&) {}},
        {"after-settings widths", Section::After,
         R"({"unknownA1": -1, "unknownA2": 65536, "startYear": -3, "unknownY6": 6, "date": 4294967295})",
         [](Savegame& s) {
             s.after.unknownA1 = 0xFF;
             s.after.startYear = -3;
             s.after.unknownY6 = 6;
             s.after.date = 0xFFFFFFFFu;
         }},
        {"wide unknownA2", Section::After, R"({"unknownA2": 65535})", [](Savegame& s) { s.after.unknownA2 = 0xFFFF; }},
        {"model entry without unknown", Section::ModelRep, R"({"entries": [{"key": "k"}]})",
         [](Savegame& s) { s.modelrep = {{"k", 0}}; }},
    };
    for (const ImportCase& c : cases) {
        Savegame expected;
        expected.signature = std::string(4, '\0');
        expected.savegameversion = 0;
        c.expect(expected);
        EXPECT_EQ(bytes_from_text(c.section, c.text), section_bytes(c.section, expected)) << c.name;
    }
}

// A string with a zero byte inside is exported as hex, here the three bytes 61 00 62, while its
// neighbour without one stays quoted text. Parsing the hex form must give back all three bytes.
TEST(ZeroBytes, StringsWithZeroBytesExportAsRawData) {
    wjfixture::Savegame save;
    save.mods = {{std::string("a\0b", 3), 1}, {"plain", 2}};
    const std::string bytes = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);
    const Trip trip = round_trip(MODS, bytes, at.mods);
    EXPECT_NE(trip.text.find("\"name\": hex(\"610062\"),\n"), std::string::npos) << trip.text;
    EXPECT_NE(trip.text.find("\"name\": \"plain\",\n"), std::string::npos);
    // The dump gives the full length of 3 but prints the text only up to the zero byte, so it
    // cannot stand in for the exported form.
    EXPECT_NE(trip.read_out.find(native_text("name: (wjstr: 3) a\n")), std::string::npos);
    EXPECT_EQ(trip.written, slice(bytes, at.mods, at.settings));
}

TEST(StringFields, MissingOrNotAStringStopsTheImport) {
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {R"({"mods": [{"unknown": 1}]})", "name"},
        {R"({"mods": [{"name": null}]})", "name"},
        {R"({"mods": [{"name": 5}]})", "name"},
        {R"({"mods": [{"name": ["x"]}]})", "name"},
    };
    for (const auto& c : cases) {
        TreePtr tree = parse(c.text);
        const Outcome outcome = capture([&] {
            RecordPtr<WJMods> r(WJMods_mervo_import(nullptr, tree.get()), WJMods_free);
        });
        EXPECT_TRUE(outcome.exited) << c.text;
        EXPECT_EQ(outcome.status, -1) << c.text;
        EXPECT_EQ(outcome.out, native_text(std::string("ERROR: \"") + c.key + "\" is missing or not a string\n"))
            << c.text;
    }
    TreePtr tree = parse(R"({"entries": [{"key": "k"}]})");
    const Outcome outcome = capture([&] {
        RecordPtr<WJSettingsConfig> r(WJSettingsConfig_mervo_import(nullptr, tree.get()), WJSettingsConfig_free);
    });
    EXPECT_EQ(outcome.out, native_text("ERROR: \"value\" is missing or not a string\n"));
}

// Calls the record functions directly with null records. Reading and writing print an error and
// return without ending the run, while the dump prints nothing. Position 0 and the unchanged
// "abcd" show that the stream was neither read nor written.
TEST(NullRecords, AreReportedAndLeaveTheStreamAlone) {
    FilePtr fd = stream_of("abcd");
    const Outcome out = capture([&] {
        WJModelRep_unserialize(fd.get(), nullptr);
        WJHeader_serialize(fd.get(), nullptr);
        WJAfterSettings_dump(nullptr, 1);
    });
    EXPECT_FALSE(out.exited);
    EXPECT_EQ(out.out, "ERROR: Trying to read into unalloced structERROR: Trying to write unalloced struct");
    EXPECT_EQ(std::ftell(fd.handle()), 0);
    EXPECT_EQ(contents(fd.get()), "abcd");
    // Null in gives null out, without a message or an empty tree in its place.
    EXPECT_EQ(WJMods_mervo_export(nullptr), nullptr);
    EXPECT_EQ(WJSettingsConfig_mervo_import(nullptr, nullptr), nullptr);
}

// Linux only: a child process (fork) under a limit on its address space
// (RLIMIT_AS), neither of which Windows has.
#ifndef _WIN32
// Runs fn in a child process whose heap can no longer give a block the size
// of a tree node: no address space is left to grow into, and every free
// block that size or larger has been taken. Status 42: fn returned.
Outcome without_room_for_a_node(const std::function<void()>& fn) {
    Outcome result;
    TempDir dir;
    const std::string out = dir / "out";
    // Text still buffered in stdout would be copied into the child by fork and come out a second
    // time, in the child's output file.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // The output file and the memory figures are opened before the limit is set. Status 126
        // marks a failed setup, apart from 42 and from the status 1 the test expects.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char statm[64] = {};
        const int proc = open("/proc/self/statm", O_RDONLY);
        if (fd < 0 || proc < 0 || read(proc, statm, sizeof statm - 1) <= 0) _exit(126);
        dup2(fd, STDOUT_FILENO);
        // The first number in statm is the process's total size in pages, so 1000 pages of 4096
        // bytes give 4096000. With the limit set to the size already in use, the heap can neither
        // grow nor map new memory.
        const rlim_t in_use = std::strtoull(statm, nullptr, 10) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit limit{in_use, in_use};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        // volatile keeps the compiler from dropping allocations whose result is never used.
        void* volatile taken = nullptr; // kept, so that the allocations are made
        // Free blocks from earlier work could still satisfy a request under the limit, so they are
        // taken until malloc gives null. They are never freed; the child ends soon and its memory
        // goes with it.
        do {
            taken = std::malloc(sizeof(VAR));
        } while (taken != nullptr);
        try {
            fn();
        } catch (const WJExit& e) {
            // _exit does not flush stdio buffers, so the message is flushed by hand. Using _exit
            // keeps the child from running the exit handlers it inherited from the test program.
            std::fflush(stdout);
            _exit(e.status);
        }
        _exit(42);
    }
    int wstatus = 0;
    // Waits for the child to end before its output file is read, so the text is complete.
    waitpid(pid, &wstatus, 0);
    result.status = exit_status(wstatus);
    result.out = read_file(out);
    return result;
}

template <typename T>
std::function<void()> exporting(const SectionOps<T>& ops, const std::string& bytes, size_t offset) {
    // The record is read here, in the parent and without a limit, so that under the starved heap
    // only the export itself needs memory.
    FilePtr in = stream_of(bytes, static_cast<long>(offset));
    // std::function needs a callable that can be copied, which rules out capturing a unique_ptr.
    // The shared_ptr carries the release function and keeps the record alive as long as the
    // returned function exists.
    std::shared_ptr<T> record;
    // The capture is used only to keep the read's console output out of the test log.
    capture([&] { record.reset(ops.read(in.get()), ops.release); });
    // ops and record are captured by value because the returned function runs after this call has
    // ended.
    return [ops, record] { TreePtr tree(ops.export_tree(record.get())); };
}

// Exports each section with no room for a single tree node. The run must end with status 1 and not
// return, which would show as 42.
TEST(StarvedHeap, ANodeThatCannotBeAllocatedEndsTheExportAtOnce) {
    if (kSanitized) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
    const wjfixture::Savegame save = wjfixture::small_sample();
    const std::string bytes = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);
    const struct {
        const char* section;
        std::function<void()> run;
    } cases[] = {
        {"header", exporting(HEADER, bytes, 0)},
        {"mods", exporting(MODS, bytes, at.mods)},
        {"settings", exporting(SETTINGS, bytes, at.settings)},
        {"after-settings", exporting(AFTER, bytes, at.after)},
        {"model repository", exporting(MODELREP, bytes, at.modelrep)},
    };
    for (const auto& c : cases) {
        const Outcome outcome = without_room_for_a_node(c.run);
        EXPECT_EQ(outcome.status, 1) << c.section;
        // Compared in full: one message and nothing after it means that the export stopped at the
        // first failed node.
        EXPECT_EQ(outcome.out, native_text("Can't alloc more memory")) << c.section;
    }
}
#endif

// Without a record to fill, the import makes one that the caller owns. It has the signature but
// version 0, so unlike a header read from a savegame it does not carry version 18.
TEST(HeaderVarImport, GivesASignedBlankHeader) {
    RecordPtr<WJHeader> h(WJHeader_VARImport(nullptr, nullptr), WJHeader_free);
    // The signature is four bytes with no terminating zero, so the length has to be given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->signature), 4), "wj**");
    EXPECT_EQ(h->savegameversion, 0);
    // When a record is passed in, the same pointer comes back, so h stays the only owner and there
    // is nothing more to release.
    EXPECT_EQ(WJHeader_VARImport(h.get(), nullptr), h.get());
}

} // namespace
