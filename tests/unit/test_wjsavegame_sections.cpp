// Each section record against bytes laid down by the fixture builder: read,
// dump, text form, and the bytes written back from the parsed text.
#include <cstdlib>
#include <functional>
#include <map>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "golden_dumps.h"
#include "test_wjsavegame_helpers.h"
#include "wjfixture.h"
#include "wjsavegame/wjrecord.h"

namespace {

// The operation set of a record type, and of a section record, which reads,
// writes and packs itself besides.
template <typename T>
struct RecordOps {
    T* (*make)();
    void (*release)(T*);
    // The second argument is the depth of indentation; the tests pass 1, which puts two spaces
    // before each field.
    void (*dump)(const T*, size_t);
    // Fills a record that already exists, and prints neither heading nor dump. It has the same
    // type as serialize below, so the compiler would accept the two swapped in a table.
    void (*unserialize)(FileStream*, T*);
    void (*serialize)(FileStream*, T*);
    // Gives a new tree that the caller frees, here through TreePtr. A null record gives a null
    // tree.
    VAR* (*export_tree)(const T*);
    // A null first argument asks for a new record, which the caller releases; a null tree then
    // gives null.
    T* (*import)(T*, const VAR*);
};

// Adds what a whole section does on top of its record steps. As the struct is an aggregate with a
// base, its tables need an inner pair of braces for the RecordOps part and then the three pointers
// declared here.
template <typename T>
struct SectionOps : RecordOps<T> {
    // Makes the record itself and, at verbosity 25, prints a heading and the dump of what it read.
    T* (*read)(FileStream*);
    void (*write)(FileStream*, T*);
    // Goes from the text file at the given path straight to the stream, with no record or tree
    // passing through the caller. round_trip holds it to the same output as import followed by
    // write.
    void (*pack)(FileStream*, const char*);
};

// The entries are matched to the fields by position alone. Unserialize, serialize and write share
// one type, so a slip in their order would compile and show up only when the tests run.
const SectionOps<WJHeader> HEADER{
    {WJHeader_new, WJHeader_free, WJHeader_dump, WJHeader_unserialize,
     WJHeader_serialize, WJHeader_mervo_export, WJHeader_mervo_import},
    WJHeader_read, WJHeader_write, WJHeader_pack};
const SectionOps<WJMods> MODS{
    {WJMods_new, WJMods_free, WJMods_dump, WJMods_unserialize,
     WJMods_serialize, WJMods_mervo_export, WJMods_mervo_import},
    WJMods_read, WJMods_write, WJMods_pack};
const SectionOps<WJSettingsConfig> SETTINGS{
    {WJSettingsConfig_new, WJSettingsConfig_free, WJSettingsConfig_dump, WJSettingsConfig_unserialize,
     WJSettingsConfig_serialize, WJSettingsConfig_mervo_export, WJSettingsConfig_mervo_import},
    WJSettingsConfig_read, WJSettingsConfig_write, WJSettingsConfig_pack};
const SectionOps<WJAfterSettings> AFTER{
    {WJAfterSettings_new, WJAfterSettings_free, WJAfterSettings_dump, WJAfterSettings_unserialize,
     WJAfterSettings_serialize, WJAfterSettings_mervo_export, WJAfterSettings_mervo_import},
    WJAfterSettings_read, WJAfterSettings_write, WJAfterSettings_pack};
const SectionOps<WJModelRep> MODELREP{
    {WJModelRep_new, WJModelRep_free, WJModelRep_dump, WJModelRep_unserialize,
     WJModelRep_serialize, WJModelRep_mervo_export, WJModelRep_mervo_import},
    WJModelRep_read, WJModelRep_write, WJModelRep_pack};

// What T_pack prints and writes for text as the section file f.json: the
// file's reading line left out, and the file named as f.json.
template <typename T>
Outcome pack_text(const SectionOps<T>& ops, const std::string& text, std::string* written) {
    TempDir dir;
    const std::string file = dir / "f.json";
    write_file(file, text);
    // The packed bytes go to a stream of their own and are read from it after a refusal too, so a
    // caller can check that nothing was written.
    FilePtr out(temporary_stream());
    Outcome outcome = capture([&] { ops.pack(out.get(), file.c_str()); });
    *written = contents(out.get());
    std::string& said = outcome.out;
    // Drops the first line, the one that names the file being read. If there is no newline, find
    // gives npos, npos + 1 wraps to 0 and nothing is erased.
    said.erase(0, said.find('\n') + 1);
    // The temporary path differs from run to run, so it is cut down to its last part. The path
    // ends in "f.json" and is longer than that, so each pass shortens the text and the loop comes
    // to an end.
    for (size_t at; (at = said.find(file)) != std::string::npos;) said.replace(at, file.size(), "f.json");
    return outcome;
}

// What one section does on its way out to text and back.
struct Trip {
    std::string read_out;  // console output of the read
    uint64_t end = 0;      // input position after the read
    std::string text;      // the exported tree as text
    std::string write_out; // console output of the write
    std::string written;   // bytes written from the parsed text
};

// Sends one section from bytes to record, tree, text and back to bytes, and returns each stage for
// the caller to compare with exact values. On the way it checks that the two other routes, pack
// and the bare record steps, agree with read and write. It needs the offset at which the section
// starts, since some dumps show positions in the stream.
template <typename T>
Trip round_trip(const SectionOps<T>& ops, const std::string& savegame, size_t offset) {
    // The dumps of reading and writing are part of the Trip, and this level makes them appear. It
    // stays in force for pack_text below, whose output has to match.
    ScopedVerbose loud(25);
    Trip trip;
    FilePtr in = stream_of(savegame, static_cast<long>(offset));
    // The record starts out null and is filled inside the capture, so it stays null if the read
    // ends early, and the function can return before using it.
    RecordPtr<T> record(nullptr, ops.release);
    const Outcome read = capture([&] { record.reset(ops.read(in.get())); });
    EXPECT_FALSE(read.exited) << read.out;
    trip.read_out = read.out;
    trip.end = static_cast<uint64_t>(std::ftell(in.handle()));
    if (!record) return trip;
    TreePtr tree(ops.export_tree(record.get()));
    trip.text = text_of(tree.get());
    // The import below works from the text and not from the exported tree, so a value that the
    // text form cannot carry would be lost here and show in the written bytes.
    TreePtr parsed = parse(trip.text);
    RecordPtr<T> back(ops.import(nullptr, parsed.get()), ops.release);
    FilePtr out(temporary_stream());
    trip.write_out = capture([&] { ops.write(out.get(), back.get()); }).out;
    trip.written = contents(out.get());
    // Packing the text, its entries one at a time, says and writes the same.
    std::string packed;
    // pack_text has already removed the line that names the file, so what is left can be compared
    // with the output of write, heading included.
    const Outcome pack = pack_text(ops, trip.text, &packed);
    EXPECT_FALSE(pack.exited);
    EXPECT_EQ(pack.out, trip.write_out);
    EXPECT_EQ(packed, trip.written);
    // The record's own steps read, dump and write what _read and _write do,
    // without their headings.
    RecordPtr<T> fresh(ops.make(), ops.release);
    FilePtr again = stream_of(savegame, static_cast<long>(offset));
    const Outcome steps = capture([&] {
        ops.unserialize(again.get(), fresh.get());
        ops.dump(fresh.get(), 1);
    });
    // read prints one heading line before its dump, and the bare steps print none. Cutting
    // read_out after its first newline leaves the part both share.
    EXPECT_EQ(steps.out, trip.read_out.substr(trip.read_out.find('\n') + 1));
    EXPECT_EQ(static_cast<uint64_t>(std::ftell(again.handle())), trip.end);
    FilePtr rewritten(temporary_stream());
    // The same imported record is written a second time, which also shows that write left its
    // values unchanged.
    ops.serialize(rewritten.get(), back.get());
    EXPECT_EQ(contents(rewritten.get()), trip.written);
    return trip;
}

// The range takes in from and leaves out to, so two neighbouring layout offsets mark out exactly
// one section.
std::string slice(const std::string& bytes, size_t from, size_t to) { return bytes.substr(from, to - from); }

// The members are initialised in the order they stand, and bytes and at are both computed from
// save, so save has to come first.
class SmallSample : public ::testing::Test {
protected:
    const wjfixture::Savegame save = wjfixture::small_sample();
    const std::string bytes = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);
};

TEST_F(SmallSample, HeaderReadsDumpsExportsAndWritesBack) {
    const Trip trip = round_trip(HEADER, bytes, 0);
    EXPECT_EQ(trip.read_out, native_text("Reading WJHeader:\n" + golden::header(save)));
    EXPECT_EQ(trip.end, at.mods);
    // The signature is a list of numbers, 119, 106, 42, 42 for the letters wj**. 32-bit fields are
    // shown signed: a date of 0x80000001 appears as -2147483647. The count of mods has no key in
    // the text, though the dump shows it as num_mods. A slash is written as \/ and a backslash is
    // doubled.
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
    // The dumps of reading and writing differ in nothing but the first word of the heading, so one
    // is built from the other. That works for the header because its dump holds no stream
    // positions.
    EXPECT_EQ(trip.write_out,
              native_text("Writing WJHeader:\n") + trip.read_out.substr(native_text("Reading WJHeader:\n").size()));
}

TEST_F(SmallSample, ModsReadDumpsExportsAndWritesBack) {
    const Trip trip = round_trip(MODS, bytes, at.mods);
    EXPECT_EQ(trip.read_out, native_text("Reading WJMods:\n" + golden::mods(save)));
    EXPECT_EQ(trip.end, at.settings);
    // 305419896 is 0x12345678 and -1 is 0xFFFFFFFF. The two UTF-8 bytes of the accented letter go
    // through as they are, while the line break and the tab are escaped.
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

TEST_F(SmallSample, SettingsKeepDuplicateKeysAndShowTheirOffset) {
    const Trip trip = round_trip(SETTINGS, bytes, at.settings);
    // 0x83 is 131. The header takes 84 bytes, 37 of fixed fields and entries of 19, 8 and 20; the
    // mods section takes 47, a 4-byte count and entries of 15 and 28. A change to the sample moves
    // this offset.
    ASSERT_EQ(at.settings, 0x83u);
    EXPECT_EQ(trip.read_out, native_text("Reading WJSettingsConfig:\n" + golden::settings(save, at.settings)));
    // The writing dump comes before the position is known.
    EXPECT_EQ(trip.write_out, native_text("Writing WJSettingsConfig:\n" + golden::settings(save, 0)));
    EXPECT_EQ(trip.end, at.after);
    // Both entries with the key "speed" survive, in their order, because settings are a list of
    // pairs. Keying them by name would drop one and change the bytes written back.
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
    // One byte for unknownA1, two for unknownA2 and four for each of the other twelve fields: 1 +
    // 2 + 48 = 51. Writing a naturally aligned struct in one piece would add a padding byte after
    // the first field.
    EXPECT_EQ(at.modelrep - at.after, 51u);
    EXPECT_EQ(trip.read_out, native_text("Reading WJAfterSettings:\n" + golden::after(save, at.after)));
    EXPECT_EQ(trip.end, at.modelrep);
    // The one-byte and two-byte fields are exported unsigned, 171 for 0xAB and 48879 for 0xBEEF.
    // The four-byte fields are exported signed, so 0xDEADBEEF becomes -559038737.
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

TEST_F(SmallSample, ModelRepositoryRecordsWhereItStartsAndEnds) {
    const Trip trip = round_trip(MODELREP, bytes, at.modelrep);
    // The dump shows the offsets where the section begins and ends. These are positions in the
    // input stream and not stored data, so they are absent from the text below.
    EXPECT_EQ(trip.read_out,
              native_text("Reading WJModelRep:\n" + golden::modelrep(save, at.modelrep, at.remainder)));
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
    // A record that comes from text has not been in a stream yet, so its start position is still 0
    // until it is serialized.
    RecordPtr<WJModelRep> rep(WJModelRep_mervo_import(nullptr, tree.get()), WJModelRep_free);
    EXPECT_EQ(rep->_filepos, 0u);
    // The stream already holds five bytes and stands behind them, so a start position counted from
    // the section and not from the stream would come out as 0 instead of 5.
    FilePtr out = stream_of("12345", 5);
    WJModelRep_serialize(out.get(), rep.get());
    EXPECT_EQ(rep->_filepos, 5u);
    // The end is the start plus the length of the section: the same entries take as many bytes
    // here as in the savegame.
    EXPECT_EQ(rep->_fileposEnd, 5u + (at.remainder - at.modelrep));
}

// The after-settings are left out, as their 51 bytes do not depend on any entries. For the others
// an empty list must survive the trip as a count of zero and not vanish.
TEST(EmptySections, ReadAsEmptyListsAndWriteZeroCounts) {
    const wjfixture::Savegame save; // no entries anywhere
    const std::string bytes = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);

    const Trip header = round_trip(HEADER, bytes, 0);
    EXPECT_NE(header.read_out.find(native_text("  num_mods: 0\n  mods: \n  achievementsEarnable: 0x00\n")),
              std::string::npos);
    // An empty list keeps its brackets on two lines, with nothing between them.
    EXPECT_NE(header.text.find("  \"mods\": [\n  ],\n"), std::string::npos);
    EXPECT_EQ(header.written, slice(bytes, 0, at.mods));

    const Trip mods = round_trip(MODS, bytes, at.mods);
    EXPECT_EQ(mods.text, "{\n  \"mods\": [\n  ]\n}\n");
    // The 4-byte count is the whole section when there are no entries.
    EXPECT_EQ(mods.written, std::string(4, '\0'));

    const Trip settings = round_trip(SETTINGS, bytes, at.settings);
    EXPECT_EQ(settings.written, std::string(4, '\0'));

    const Trip rep = round_trip(MODELREP, bytes, at.modelrep);
    // 0x60 is 96: 37 bytes of header, 4 each for the empty mods and settings, and 51 of
    // after-settings. The end, 0x64, is 4 further on, past the count.
    EXPECT_EQ(rep.read_out, native_text("Reading WJModelRep:\n"
                                        "  _filepos: 0x00000060\n"
                                        "  numentries: 0x00000000\n"
                                        "  entries: \n"
                                        "  _fileposEnd: 0x00000064\n"));
    EXPECT_EQ(rep.written, std::string(4, '\0'));
}

// ---- element records ------------------------------------------------------------

const RecordOps<WJModDisplayString> MOD_DISPLAY{
    WJModDisplayString_new, WJModDisplayString_free, WJModDisplayString_dump, WJModDisplayString_unserialize,
    WJModDisplayString_serialize, WJModDisplayString_mervo_export, WJModDisplayString_mervo_import};
const RecordOps<WJModEntry> MOD_ENTRY{
    WJModEntry_new, WJModEntry_free, WJModEntry_dump, WJModEntry_unserialize,
    WJModEntry_serialize, WJModEntry_mervo_export, WJModEntry_mervo_import};
const RecordOps<WJKeyValueString> KEY_VALUE{
    WJKeyValueString_new, WJKeyValueString_free, WJKeyValueString_dump, WJKeyValueString_unserialize,
    WJKeyValueString_serialize, WJKeyValueString_mervo_export, WJKeyValueString_mervo_import};
const RecordOps<WJModelRepEntry> MODELREP_ENTRY{
    WJModelRepEntry_new, WJModelRepEntry_free, WJModelRepEntry_dump, WJModelRepEntry_unserialize,
    WJModelRepEntry_serialize, WJModelRepEntry_mervo_export, WJModelRepEntry_mervo_import};

// Builds a string as the savegame stores it: a 32-bit length with the low byte first, then the
// text without a terminator. "mod_one" becomes 07 00 00 00 and seven letters, 11 bytes in all.
std::string wjstring_bytes(const std::string& text) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)} +
           text;
}

// The length is given so that the string is exactly these four bytes, low byte first.
const std::string kU32 = std::string("\x78\x56\x34\x12", 4); // 0x12345678

// An entry of a list on its own: read from its bytes into a new record,
// dumped, exported, and its tree imported into a record of its own that
// writes the same bytes back. A null record dumps and exports nothing, and
// a null tree imports none.
template <typename T>
void element_round_trip(const RecordOps<T>& ops, const std::string& bytes, const std::string& dump,
                        const std::string& text) {
    RecordPtr<T> record(ops.make(), ops.release);
    FilePtr in = stream_of(bytes);
    const Outcome read = capture([&] {
        // Unserialize prints nothing and dump prints no heading, so the captured text is the dump
        // alone. The dump of a null record comes last and would show as extra text if it printed
        // anything.
        ops.unserialize(in.get(), record.get());
        ops.dump(record.get(), 1);
        ops.dump(nullptr, 1);
    });
    EXPECT_EQ(read.out, native_text(dump));
    // The reader has to stop right behind the entry. In a list the next entry starts there, so one
    // byte too many or too few would shift everything after it.
    EXPECT_EQ(static_cast<size_t>(std::ftell(in.handle())), bytes.size());
    TreePtr tree(ops.export_tree(record.get()));
    EXPECT_EQ(text_of(tree.get()), text);
    EXPECT_EQ(ops.export_tree(nullptr), nullptr);
    EXPECT_EQ(ops.import(nullptr, nullptr), nullptr);
    // The expected text is parsed here and not the exported one, so the import is checked against
    // the literal even if the export went wrong.
    TreePtr parsed = parse(text);
    RecordPtr<T> back(ops.import(nullptr, parsed.get()), ops.release);
    FilePtr out(temporary_stream());
    ops.serialize(out.get(), back.get());
    EXPECT_EQ(contents(out.get()), bytes);
}

TEST(ElementRecords, ReadDumpExportAndWriteBackOnTheirOwn) {
    {
        SCOPED_TRACE("a mod in the header");
        // The entry takes 15 bytes: 4 of length, 7 letters and 4 for the number. The dump shows
        // the number in hex and the text shows it in decimal.
        element_round_trip(MOD_DISPLAY, wjstring_bytes("mod_one") + kU32,
                           "  name: (wjstr: 7) mod_one\n  severity: 0x12345678\n",
                           "{\n  \"name\": \"mod_one\",\n  \"severity\": 305419896\n}\n");
    }
    {
        SCOPED_TRACE("a mod of the mods section");
        // The length counts bytes and not letters: "Caf" and the two bytes of the accented letter
        // make 5.
        element_round_trip(MOD_ENTRY, wjstring_bytes("Caf\xC3\xA9") + kU32,
                           "  name: (wjstr: 5) Caf\xC3\xA9\n  unknown: 0x12345678\n",
                           "{\n  \"name\": \"Caf\xC3\xA9\",\n  \"unknown\": 305419896\n}\n");
    }
    {
        SCOPED_TRACE("a setting");
        // Two strings follow each other with nothing between them. The empty one is still stored,
        // as a length of 0.
        element_round_trip(KEY_VALUE, wjstring_bytes("speed") + wjstring_bytes(""),
                           "  key: (wjstr: 5) speed\n  value: (wjstr: 0) \n",
                           "{\n  \"key\": \"speed\",\n  \"value\": \"\"\n}\n");
    }
    {
        SCOPED_TRACE("a model");
        // Four FF bytes are dumped as 0xFFFFFFFF and exported as -1; the import has to turn -1
        // back into the same bytes.
        element_round_trip(MODELREP_ENTRY, wjstring_bytes("a/b") + std::string(4, '\xFF'),
                           "  key: (wjstr: 3) a/b\n  unknown: 0xFFFFFFFF\n",
                           "{\n  \"key\": \"a\\/b\",\n  \"unknown\": -1\n}\n");
    }
}

// ---- import rules: a tree as text, the section bytes it gives or the refusal ----

enum class Section { Header, Mods, Settings, After, ModelRep };

// What packing makes of text as one section's file, f.json: the bytes
// written, and what the import printed.
struct Imported {
    Outcome outcome;
    std::string bytes;
};

Imported import_text(Section section, const std::string& text) {
    // At this level the headings and dumps stay away, so the output holds just the warnings and
    // the refusal, which the tables below give in full.
    ScopedVerbose quiet(20);
    Imported imported;
    switch (section) {
    case Section::Header: imported.outcome = pack_text(HEADER, text, &imported.bytes); break;
    case Section::Mods: imported.outcome = pack_text(MODS, text, &imported.bytes); break;
    case Section::Settings: imported.outcome = pack_text(SETTINGS, text, &imported.bytes); break;
    case Section::After: imported.outcome = pack_text(AFTER, text, &imported.bytes); break;
    case Section::ModelRep: imported.outcome = pack_text(MODELREP, text, &imported.bytes); break;
    }
    return imported;
}

// Builds the whole savegame and cuts one section out at the layout offsets, so the expected bytes
// come from the fixture and not from the code being tested.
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
    return {};
}

// A header.json on one line, every key in extraction's order: the values
// given replace the defaults, a null leaves the key out, and extra goes at
// the end of the block.
std::string header_text(const std::map<std::string, const char*>& values = {}, const std::string& extra = "") {
    const std::pair<const char*, const char*> defaults[] = {
        {"signature", "[119, 106, 42, 42]"}, {"savegameversion", "18"}, {"difficulty", "0"}, {"startYear", "0"},
        {"numTiles", "0"}, {"date", "0"}, {"money", "0"}, {"mods", "[]"}, {"achievementsEarnable", "0"}};
    std::string text;
    for (const auto& d : defaults) {
        const auto given = values.find(d.first);
        const char* value = given != values.end() ? given->second : d.second;
        // The comma goes in front of a pair, and only when something stands there already, so a
        // key that is left out leaves no stray comma, even when it is the first. The extra text
        // follows as given and has to bring its own comma.
        if (value != nullptr) text += std::string(text.empty() ? "" : ", ") + "\"" + d.first + "\": " + value;
    }
    return "{" + text + extra + "}";
}

std::string warn(const std::string& text) { return "WARN: f.json" + text + "\n"; }
std::string refused(const std::string& text) { return "ERROR: f.json" + text + "\n"; }

struct ImportCase {
    const char* name;
    Section section;
    std::string text;
    // The function changes just the fields the text sets; the others keep the values a new
    // Savegame has.
    std::function<void(wjfixture::Savegame&)> expect; // changes to a savegame of zeros
    std::string out;                                  // warnings
};

TEST(ImportRules, TreesGiveTheExpectedBytes) {
    using wjfixture::Savegame;
    std::string every_after_key_missing;
    for (const char* key : {"unknownA1", "unknownA2", "unknownA3", "unknownA4", "unknownA5", "unknownA6", "startYear",
                            "unknownY1", "unknownY2", "unknownY3", "unknownY4", "unknownY5", "unknownY6", "date"}) {
        // Leaving out all fourteen keys gives one warning for each, in the order of the fields,
        // and no refusal.
        every_after_key_missing += warn(std::string(": \"") + key + "\" is missing and packs as 0");
    }
    const ImportCase cases[] = {
        {"every header field at one end", Section::Header,
         header_text({{"difficulty", "-2147483648"}, {"startYear", "4294967295"}, {"numTiles", "2147483647"},
                      {"date", "4294967295"}, {"money", "-9223372036854775808"}, {"achievementsEarnable", "-128"}}),
         [](Savegame& s) {
             // A 32-bit field takes the signed and the unsigned range together, from -2147483648
             // to 4294967295, and stores the low 32 bits. So 4294967295 gives the same bytes as a
             // startYear of -1, and -128 in the one-byte field is stored as 0x80.
             s.difficulty = INT32_MIN;
             s.startYear = -1;
             s.numTiles = INT32_MAX;
             s.date = 0xFFFFFFFFu;
             s.money = INT64_MIN;
             s.achievementsEarnable = 0x80;
         },
         ""},
        {"and at the other, in hex", Section::Header,
         header_text({{"date", "-2147483648"}, {"money", "0x7FFFFFFFFFFFFFFF"}, {"achievementsEarnable", "0xFF"}}),
         [](Savegame& s) {
             // -2147483648 and 0x80000000 are the same 32 bits. A hex number is taken by its
             // value, so 0xFF fits the one-byte field as 255.
             s.date = 0x80000000u;
             s.money = INT64_MAX;
             s.achievementsEarnable = 0xFF;
         },
         ""},
        {"fifth signature byte ignored", Section::Header, header_text({{"signature", "[119, 106, 42, 42, 7]"}}),
         [](Savegame&) {}, warn(", line 1: \"signature\" holds 5 numbers; those after the fourth are ignored")},
        {"count follows the array", Section::Header,
         header_text({{"mods", R"([{"name": "a", "severity": 1}, {"severity": -1, "name": ""}])"}},
                     ", \"num_mods\": 7"),
         [](Savegame& s) { s.headerMods = {{"a", 1}, {"", 0xFFFFFFFFu}}; },
         warn(", line 1: \"num_mods\" is ignored: the entries of \"mods\" are counted instead")},
        {"another case of a key given", Section::Header, header_text({}, ", \"Money\": 5"), [](Savegame&) {},
         warn(", line 1: \"Money\" is not a key of this file and is ignored (keys are case-sensitive: did you mean "
              "\"money\"?)")},
        {"a map serves as a list", Section::Mods, R"({"mods": {"x": {"name": "m", "unknown": 0}}})",
         [](Savegame& s) { s.mods = {{"m", 0}}; }, ""},
        {"first of two same keys", Section::Mods,
         "{\"mods\": [{\"name\": \"a\",\n \"name\": \"b\", \"unknown\": 4294967295}]}",
         [](Savegame& s) { s.mods = {{"a", 0xFFFFFFFFu}}; },
         warn(", line 2: \"name\" in entry 1 of \"mods\" (entries count from 1) is given again and is ignored; the "
              "first one, on line 1, is used")},
        {"a list that is missing", Section::Mods, "{}", [](Savegame&) {},
         warn(": \"mods\" is missing and packs as an empty list")},
        {"added setting and a key of no use", Section::Settings,
         R"({"entries": [{"key": "a", "value": "b"}, {"key": "a", "value": "", "note": 1},
                         {"key": "c", "value": "d"}]})",
         [](Savegame& s) { s.settings = {{"a", "b"}, {"a", ""}, {"c", "d"}}; },
         warn(", line 1: \"note\" in entry 2 of \"entries\" (entries count from 1) is not a key of these entries and "
              "is ignored")},
        {"no settings left", Section::Settings, R"({"entries": []})", [](Savegame&) {}, ""},
        {"raw bytes in a string field", Section::Settings, R"({"entries": [{"key": hex("6B00"), "value": hex("")}]})",
         [](Savegame& s) { s.settings = {{std::string("k\0", 2), ""}}; }, ""},
        {"empty block is 51 zero bytes", Section::After, "{}", [](Savegame&) {}, every_after_key_missing},
        {"after-settings at one end", Section::After,
         R"({"unknownA1": -128, "unknownA2": -32768, "unknownA3": -2147483648, "unknownA4": -1, "unknownA5": 0,
             "unknownA6": 1, "startYear": -2147483648, "unknownY1": -2147483648, "unknownY2": -1, "unknownY3": 0,
             "unknownY4": 2147483647, "unknownY5": -2, "unknownY6": 3, "date": -2147483648})",
         [](Savegame& s) {
             // The values stand in field order, as the bits each number leaves in its field: -128
             // is 0x80 in one byte, -32768 is 0x8000 in two and -2 is 0xFFFFFFFE in four.
             s.after = {0x80, 0x8000, 0x80000000u, 0xFFFFFFFFu, 0, 1, INT32_MIN, 0x80000000u, 0xFFFFFFFFu, 0,
                        0x7FFFFFFFu, 0xFFFFFFFEu, 3, 0x80000000u};
         },
         ""},
        {"after-settings at the other", Section::After,
         R"({"unknownA1": 255, "unknownA2": 65535, "unknownA3": 4294967295, "unknownA4": 2147483648,
             "unknownA5": 4294967295, "unknownA6": 4294967295, "startYear": 4294967295, "unknownY1": 4294967295,
             "unknownY2": 4294967295, "unknownY3": 4294967295, "unknownY4": 4294967295, "unknownY5": 4294967295,
             "unknownY6": 4294967295, "date": 4294967295})",
         [](Savegame& s) {
             // These are the unsigned ends of the same fields. startYear is signed in the fixture,
             // so 4294967295 appears as -1 there.
             s.after = {0xFF, 0xFFFF, 0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, -1, 0xFFFFFFFFu,
                        0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
         },
         ""},
        {"model entry without unknown", Section::ModelRep, "{\"entries\": [\n  {\"key\": \"k\"}]}",
         [](Savegame& s) { s.modelrep = {{"k", 0}}; },
         warn(", line 2: \"unknown\" in entry 1 of \"entries\" (entries count from 1) is missing and packs as 0")},
        {"a second value after the block", Section::ModelRep, "{\"entries\": []}\n{\"entries\": [{\"key\": \"k\"}]}",
         [](Savegame&) {}, warn(", line 2: the file goes on after its block { ... }; what follows is ignored")},
    };
    for (const ImportCase& c : cases) {
        Savegame expected;
        c.expect(expected);
        const Imported imported = import_text(c.section, c.text);
        EXPECT_FALSE(imported.outcome.exited) << c.name << "\n" << imported.outcome.out;
        EXPECT_EQ(imported.bytes, section_bytes(c.section, expected)) << c.name;
        // The output is compared whole, so a case with an empty text also shows that the import
        // printed no warning.
        EXPECT_EQ(imported.outcome.out, native_text(c.out)) << c.name;
    }
}

// Every value that cannot be packed as written ends the import, naming the
// file, the line, the key, what was found and what would fit.
TEST(ImportRules, ValuesThatDoNotFitEndTheImport) {
    // The 64-bit field takes the signed range alone, so 9223372036854775808 is refused, while a
    // 32-bit field accepts values up to the unsigned end, 4294967295.
    const std::string int64_range = "a whole number from -9223372036854775808 to 9223372036854775807";
    const std::string int32_range = "a whole number from -2147483648 to 4294967295";
    const std::string text_or_raw = "a text in quotes, or raw data hex(\"...\")";
    // Entries are counted from 1 in the messages, so this names the first mod in the list.
    const std::string entry1 = " in entry 1 of \"mods\" (entries count from 1)";
    const struct {
        Section section;
        std::string text;
        std::string out;
    } cases[] = {
        {Section::Header, header_text({{"money", "\"25000000\""}}),
         refused(", line 1: \"money\" holds the text \"25000000\"; it takes " + int64_range +
                 ", written without quotes")},
        {Section::Header, header_text({{"money", "2.5e7"}}),
         refused(", line 1: \"money\" holds a number with a point or an exponent (2.5e7); it takes " +
                 int64_range)},
        {Section::Header, header_text({{"money", "123456789.0"}}),
         refused(", line 1: \"money\" holds a number with a point or an exponent (123456789.0); it takes " +
                 int64_range)},
        {Section::Header, header_text({{"money", "99999999999999999999"}}),
         refused(", line 1: \"money\" holds the number 99999999999999999999; it takes " + int64_range)},
        {Section::Header, header_text({{"difficulty", "-0x10000000000000000"}}),
         refused(", line 1: \"difficulty\" holds the number -0x10000000000000000; it takes " + int32_range)},
        {Section::Header, "{\"signature\": [119, 106, 42, 42],\n\"money\": 1,000,000,\n\"savegameversion\": 18}",
         refused(", line 2: the number 0 stands without a key; each value here takes the form \"key\": value, and "
                 "a number is written without commas or spaces")},
        {Section::Header, header_text({{"money", "18446744073709551615"}}),
         refused(", line 1: \"money\" holds the number 18446744073709551615; it takes " + int64_range)},
        {Section::Header, header_text({{"money", "9223372036854775808"}}),
         refused(", line 1: \"money\" holds the number 9223372036854775808; it takes " + int64_range)},
        {Section::Header, header_text({{"difficulty", "4294967296"}}),
         refused(", line 1: \"difficulty\" holds the number 4294967296; it takes " + int32_range)},
        {Section::Header, header_text({{"date", "-0x80000001"}}),
         refused(", line 1: \"date\" holds the number -0x80000001; it takes " + int32_range)},
        {Section::Header, header_text({{"achievementsEarnable", "256"}}),
         refused(", line 1: \"achievementsEarnable\" holds the number 256; it takes a whole number from -128 to 255")},
        {Section::Header, header_text({{"numTiles", "[1]"}}),
         refused(", line 1: \"numTiles\" holds a list [ ... ]; it takes " + int32_range)},
        {Section::Header, header_text({{"startYear", "null"}}),
         refused(", line 1: \"startYear\" holds null; it takes " + int32_range)},
        {Section::Header, header_text({{"mods", "[{\"name\": \"a\", \"severity\": 5000000000}]"}}),
         refused(", line 1: \"severity\"" + entry1 + " holds the number 5000000000; it takes " + int32_range)},
        {Section::Header, header_text({{"signature", "[119, 106, 1000, 42]"}}),
         refused(", line 1: element 3 of \"signature\" (elements count from 1) holds the number 1000; it takes a "
                 "whole number from 0 to 255")},
        {Section::Header, header_text({{"signature", "\"wj**\""}}),
         refused(", line 1: \"signature\" holds the text \"wj**\"; it takes a list [ ... ] of four whole numbers "
                 "from 0 to 255")},
        {Section::Header, header_text({{"signature", "[119, 106, 42]"}}),
         refused(", line 1: \"signature\" holds 119, 106, 42, 0; a savegame begins with 119, 106, 42, 42 (the "
                 "letters wj**)")},
        {Section::Header, "{\"signature\": [119, 106, 42, 42],\n\"savegameversion\": 19}",
         refused(", line 2: \"savegameversion\" holds 19; the only version that can be read back is 18")},
        {Section::Header, "[]",
         refused(", line 1: the file holds a list [ ... ]; it takes a block { ... } of \"key\": value pairs")},
        {Section::Mods, "{\"mods\": 5}",
         refused(", line 1: \"mods\" holds the number 5; it takes a list [ ... ] of entries { ... }")},
        {Section::Mods, "{\"mods\": [\n{\"name\": \"a\"},\n 5]}",
         refused(", line 3: entry 2 of \"mods\" (entries count from 1) holds the number 5; each entry is a block "
                 "{ ... } with \"name\" and \"unknown\"")},
        {Section::Mods, "{\"mods\": [\n{\"unknown\": 1}]}",
         refused(", line 2: \"name\"" + entry1 + " is missing; it takes " + text_or_raw)},
        {Section::Mods, R"({"mods": [{"name": null}]})",
         refused(", line 1: \"name\"" + entry1 + " holds null; it takes " + text_or_raw)},
        {Section::Mods, R"({"mods": [{"name": 5}]})",
         refused(", line 1: \"name\"" + entry1 + " holds the number 5; it takes " + text_or_raw)},
        {Section::Mods, R"({"mods": [{"name": "a", "unknown": "7"}]})",
         refused(", line 1: \"unknown\"" + entry1 + " holds the text \"7\"; it takes " + int32_range +
                 ", written without quotes")},
        {Section::Settings, R"({"entries": [{"key": "k"}]})",
         refused(", line 1: \"value\" in entry 1 of \"entries\" (entries count from 1) is missing; it takes " +
                 text_or_raw)},
        {Section::After, "{\"unknownA2\": 65536}",
         refused(", line 1: \"unknownA2\" holds the number 65536; it takes a whole number from -32768 to 65535")},
        {Section::After, "{\"unknownA1\": -129}",
         refused(", line 1: \"unknownA1\" holds the number -129; it takes a whole number from -128 to 255")},
        {Section::ModelRep, "{\"entries\": [{\"key\": hex(\"00\"), \"unknown\": {}}]}",
         refused(", line 1: \"unknown\" in entry 1 of \"entries\" (entries count from 1) holds a block { ... }; it "
                 "takes " + int32_range)},
    };
    for (const auto& c : cases) {
        const Imported imported = import_text(c.section, c.text);
        EXPECT_TRUE(imported.outcome.exited) << c.text;
        EXPECT_EQ(imported.outcome.status, -1) << c.text;
        // Only the last line is the refusal; warnings about missing keys may come first.
        const std::string& out = imported.outcome.out;
        // The output ends with a newline, so the search starts one character before it and finds
        // the newline that closes the line above. With a single line there is none, and the
        // comparison starts at 0.
        const size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
        EXPECT_EQ(out.substr(last == std::string::npos ? 0 : last + 1), native_text(c.out)) << c.text;
        // Nothing may reach the output, even if the fault lies in a later entry: in the case where
        // entry 2 of "mods" is the number 5, entry 1 is good and is still not written.
        EXPECT_EQ(imported.bytes, "") << c.text;
    }
}

// An aftersettings.json of zeros without the key left out, and extra at the end.
std::string after_text(const std::string& left_out, const std::string& extra) {
    std::string text;
    for (const char* key : {"unknownA1", "unknownA2", "unknownA3", "unknownA4", "unknownA5", "unknownA6", "startYear",
                            "unknownY1", "unknownY2", "unknownY3", "unknownY4", "unknownY5", "unknownY6", "date"}) {
        // A left_out that matches no key, such as the empty string, leaves all fourteen in place.
        if (key != left_out) text += std::string(text.empty() ? "" : ", ") + "\"" + key + "\": 0";
    }
    return "{" + text + extra + "}";
}

// An unknown key that looks like a key its block lacks stands in for it: it
// would pack that field as 0 or the list as empty, so the import ends there.
// One that looks like a key the block holds, or like none, is passed over.
TEST(ImportRules, AKeyThatLooksLikeOneTheBlockLacksEndsTheImport) {
    // The wording depends on where the key stands: without an entry it speaks of "this file", with
    // one of "these entries".
    const auto typo = [](const std::string& found, const std::string& meant, const std::string& entry = "") {
        return refused(", line 1: \"" + found + "\"" + entry + " is not a key of " +
                       (entry.empty() ? "this file" : "these entries") + "; it looks like \"" + meant +
                       "\", which is missing: write \"" + meant + "\"");
    };
    const std::string mod1 = " in entry 1 of \"mods\" (entries count from 1)";
    const std::string entry1 = " in entry 1 of \"entries\" (entries count from 1)";
    // Whether the key it resembles is missing decides the outcome: "mony" is refused when "money"
    // is absent and passed over with a warning when it is there. "unknownY" is one character short
    // of six keys, and the refusal names unknownY3 because that is the one left out. "moneybag",
    // three letters longer than "money", is not taken for it.
    const struct {
        Section section;
        std::string text;
        std::string out; // everything the import prints
    } cases[] = {
        // near misses: a letter dropped, added, changed, two of them, another case
        {Section::Header, header_text({{"money", nullptr}}, ", \"mony\": 25000000"), typo("mony", "money")},
        {Section::Header, header_text({{"money", nullptr}}, ", \"moneys\": 5"), typo("moneys", "money")},
        {Section::Header, header_text({{"money", nullptr}}, ", \"Money\": 5"), typo("Money", "money")},
        {Section::Header, header_text({{"mods", nullptr}}, ", \"mod\": []"), typo("mod", "mods")},
        {Section::Header, header_text({{"difficulty", nullptr}}, ", \"dificulty\": 1"), typo("dificulty", "difficulty")},
        {Section::Header, header_text({{"startYear", nullptr}}, ", \"startyaer\": 1"), typo("startyaer", "startYear")},
        {Section::Header, header_text({{"achievementsEarnable", nullptr}}, ", \"achievementsEarnible\": 1"),
         typo("achievementsEarnible", "achievementsEarnable")},
        {Section::Header, header_text({{"mods", "[{\"nmae\": \"a\", \"severity\": 1}]"}}), typo("nmae", "name", mod1)},
        {Section::Mods, "{\"Mods\": []}", typo("Mods", "mods")},
        {Section::Mods, "{\"mods\": [{\"name\": \"a\", \"unknwn\": 1}]}", typo("unknwn", "unknown", mod1)},
        {Section::Settings, "{\"entrys\": []}", typo("entrys", "entries")},
        {Section::Settings, "{\"entries\": [{\"kye\": \"a\", \"value\": \"b\"}]}", typo("kye", "key", entry1)},
        {Section::Settings, "{\"entries\": [{\"key\": \"a\", \"Value\": \"b\"}]}", typo("Value", "value", entry1)},
        {Section::After, after_text("date", ", \"data\": 5"), typo("data", "date")},
        // of the keys it could stand for, the one the block lacks
        {Section::After, after_text("unknownY3", ", \"unknownY\": 5"), typo("unknownY", "unknownY3")},
        {Section::ModelRep, "{\"entries\": [{\"keys\": \"k\", \"unknown\": 1}]}", typo("keys", "key", entry1)},
        // not near misses of a key the block lacks
        {Section::Header, header_text({{"money", nullptr}}, ", \"cash\": 5"),
         warn(", line 1: \"cash\" is not a key of this file and is ignored") +
             warn(": \"money\" is missing and packs as 0")},
        {Section::Header, header_text({{"money", nullptr}}, ", \"moneybag\": 5, \"mney\": 5"),
         warn(", line 1: \"moneybag\" is not a key of this file and is ignored") +
             refused(", line 1: \"mney\" is not a key of this file; it looks like \"money\", which is missing: "
                     "write \"money\"")},
        {Section::Header, header_text({}, ", \"mony\": 5, \"Mods\": []"),
         warn(", line 1: \"mony\" is not a key of this file and is ignored") +
             warn(", line 1: \"Mods\" is not a key of this file and is ignored (keys are case-sensitive: did you mean "
                  "\"mods\"?)")},
        {Section::Mods, "{\"mods\": [{\"name\": \"a\", \"unknown\": 1, \"names\": \"b\"}]}",
         warn(", line 1: \"names\"" + mod1 + " is not a key of these entries and is ignored")},
        {Section::Settings, "{\"entries\": [{\"key\": \"a\", \"value\": \"b\", \"note\": \"c\"}]}",
         warn(", line 1: \"note\"" + entry1 + " is not a key of these entries and is ignored")},
        {Section::After, after_text("", ", \"unknownY7\": 5"),
         warn(", line 1: \"unknownY7\" is not a key of this file and is ignored")},
        {Section::ModelRep, "{\"entries\": [{\"key\": \"k\", \"unknowns\": 1, \"unknown\": 1}]}",
         warn(", line 1: \"unknowns\"" + entry1 + " is not a key of these entries and is ignored")},
    };
    for (const auto& c : cases) {
        const Imported imported = import_text(c.section, c.text);
        // The expected text itself says whether the import should end. A case may start with
        // warnings and still finish with a refusal.
        const bool refusal = c.out.find("ERROR: ") != std::string::npos;
        EXPECT_EQ(imported.outcome.exited, refusal) << c.text;
        EXPECT_EQ(imported.outcome.out, native_text(c.out)) << c.text;
        if (refusal) {
            // A refused import leaves no bytes, not even those of the fields that were correct.
            EXPECT_EQ(imported.bytes, "") << c.text;
        }
    }
}

TEST(ZeroBytes, StringsWithZeroBytesExportAsRawData) {
    wjfixture::Savegame save;
    // The length is given because a plain literal would end at the zero byte and leave just "a".
    save.mods = {{std::string("a\0b", 3), 1}, {"plain", 2}};
    const std::string bytes = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);
    const Trip trip = round_trip(MODS, bytes, at.mods);
    // 61 00 62 are the bytes of the string, zero included. The choice is made for each string by
    // itself, so the name without a zero byte stays readable text.
    EXPECT_NE(trip.text.find("\"name\": hex(\"610062\"),\n"), std::string::npos) << trip.text;
    EXPECT_NE(trip.text.find("\"name\": \"plain\",\n"), std::string::npos);
    // The dump gives the full length, 3, but its text stops at the zero byte. The dump therefore
    // cannot stand in for the exported text when the exact string matters.
    EXPECT_NE(trip.read_out.find(native_text("name: (wjstr: 3) a\n")), std::string::npos);
    EXPECT_EQ(trip.written, slice(bytes, at.mods, at.settings));
}

// A null record is reported when it is to be read into or written, but passes silently through
// dump and export. None of these calls ends the program.
TEST(NullRecords, AreReportedAndLeaveTheStreamAlone) {
    FilePtr fd = stream_of("abcd");
    const Outcome out = capture([&] {
        WJModelRep_unserialize(fd.get(), nullptr);
        WJHeader_serialize(fd.get(), nullptr);
        WJAfterSettings_dump(nullptr, 1);
    });
    EXPECT_FALSE(out.exited);
    // These are the messages of the two stream calls, one directly after the other; the dump of a
    // null record adds nothing.
    EXPECT_EQ(out.out, "ERROR: Trying to read into unalloced structERROR: Trying to write unalloced struct");
    // The stream still stands at its start and holds its four bytes, so neither call touched it
    // before looking at the record.
    EXPECT_EQ(std::ftell(fd.handle()), 0);
    EXPECT_EQ(contents(fd.get()), "abcd");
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
    // Text still in the buffer would be copied into the child by fork and then appear in the
    // child's output file as well.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char statm[64] = {};
        const int proc = open("/proc/self/statm", O_RDONLY);
        // 126 marks a child that could not be prepared. It differs from 42 and from the status the
        // export ends with, so a failed setup is not mistaken for a result. The last byte of statm
        // stays zero and ends the text for strtoull.
        if (fd < 0 || proc < 0 || read(proc, statm, sizeof statm - 1) <= 0) _exit(126);
        // From here on the child's standard output goes to the file, which the parent reads after
        // the child has ended.
        dup2(fd, STDOUT_FILENO);
        // The first number in statm is the size of the address space in pages, so the page size
        // turns it into bytes.
        const rlim_t in_use = std::strtoull(statm, nullptr, 10) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        // With both limits at the size already in use, the heap cannot be given any more address
        // space.
        const rlimit limit{in_use, in_use};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        void* volatile taken = nullptr; // kept, so that the allocations are made
        // The blocks are kept on purpose. The limit stops the heap from growing, but free blocks
        // inside it could still serve a node, so they are used up until malloc gives null. Smaller
        // requests may still succeed.
        do {
            taken = std::malloc(sizeof(VAR));
        } while (taken != nullptr);
        // The code under test ends by throwing WJExit, whose status becomes that of the process.
        try {
            fn();
        } catch (const WJExit& e) {
            // _exit does not flush the C streams, so the message would be lost without this.
            std::fflush(stdout);
            _exit(e.status);
        }
        // _exit also skips destructors and exit handlers, so the child does not carry on with the
        // test program it was copied from.
        _exit(42);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = exit_status(wstatus);
    result.out = read_file(out);
    return result;
}

template <typename T>
std::function<void()> exporting(const SectionOps<T>& ops, const std::string& bytes, size_t offset) {
    // Reads the record now, while there is memory, and leaves just the export for the returned
    // function. The starved child then fails at a tree node and not while reading.
    FilePtr in = stream_of(bytes, static_cast<long>(offset));
    // std::function needs something that can be copied, so the record is shared and not held by a
    // RecordPtr. The last copy of the function releases it.
    std::shared_ptr<T> record;
    // The capture keeps the dump of this read out of the test's own output; its result is not
    // needed.
    capture([&] { record.reset(ops.read(in.get()), ops.release); });
    return [ops, record] { TreePtr tree(ops.export_tree(record.get())); };
}

TEST(StarvedHeap, ANodeThatCannotBeAllocatedEndsTheExportAtOnce) {
    // AddressSanitizer reserves a huge range of addresses for its own use, so a limit on the
    // address space cannot work alongside it.
    if (kSanitized) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
    const wjfixture::Savegame save = wjfixture::small_sample();
    const std::string bytes = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);
    // The records of all five sections are read while this table is built, before the first child
    // is started.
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
        // Running out of memory ends with status 1, which tells it apart from the -1 of a refused
        // file and from 42, an export that got through.
        EXPECT_EQ(outcome.status, 1) << c.section;
        // The message appears once, so the export stopped at the first node it could not get and
        // did not try the next.
        EXPECT_EQ(outcome.out, native_text("Can't alloc more memory")) << c.section;
    }
}
#endif

TEST(HeaderVarImport, GivesASignedBlankHeader) {
    // Without a header to fill, the function makes a new one, which the caller has to release. The
    // signature is already in place, while the version stays 0 and not 18.
    RecordPtr<WJHeader> h(WJHeader_VARImport(nullptr, nullptr), WJHeader_free);
    // The signature is four bytes without a terminator, so its length has to be given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->signature), 4), "wj**");
    EXPECT_EQ(h->savegameversion, 0);
    // A header that is passed in comes back as the same pointer, so there is still one record to
    // release, and h keeps it.
    EXPECT_EQ(WJHeader_VARImport(h.get(), nullptr), h.get());
}

} // namespace
