// The savegame reader and writer, run in-process over directories of files.
#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "sample_savegames.h"
#include "test_wjsavegame_helpers.h"
#include "wjfixture.h"

namespace {

// Takes built savegames apart into section files, packs those files again, and checks the bytes,
// the printed lines and the files left behind in both directions. extract() lays the bytes down as
// save.data and reads them into dir/out, and pack() turns dir/out back into bytes, so a test has
// to extract before it packs. The names below follow the order of the sections in a savegame, with
// remaining.data last, and the loops that stop at five rely on that order. ScopedVerbose decides
// how much is printed: at 20 the tests expect file lines, at 25 the section dumps as well.
const char* const SECTION_FILES[] = {"header.json", "mods.json", "settings.json", "aftersettings.json",
                                     "modelrep.json", "remaining.data"};

// Takes the savegame apart into dir/out.
Outcome extract(const TempDir& dir, const std::string& bytes) {
    write_file(dir / "save.data", bytes);
    // The section files get a directory of their own, apart from save.data, and it has to exist
    // before the reader opens files in it.
    std::filesystem::create_directory(dir / "out");
    // Binary mode matters: in text mode Windows would translate line ends and take a 0x1A byte in
    // the data for the end of the file.
    FilePtr fd(std::fopen((dir / "save.data").c_str(), "rb"));
    const std::string out = dir / "out";
    // A refusal comes back as exited, status and out in the Outcome, so the test can go on and
    // look at what was left on disk.
    return capture([&] { wjsavegame_read(fd.get(), "save.data", out.c_str()); });
}

// Packs dir/out into dir/out/uncompressed.tmp; the bytes written land in *packed.
Outcome pack(const TempDir& dir, std::string* packed = nullptr) {
    const std::string out = dir / "out";
    Outcome outcome;
    {
        // The inner block closes this stream before the file is read back; bytes still waiting in
        // its buffer would otherwise be absent from *packed.
        FilePtr fd(std::fopen((out + "/uncompressed.tmp").c_str(), "wb"));
        outcome = capture([&] { wjsavegame_write(fd.get(), out.c_str()); });
    }
    // This is read after a refusal too, which lets a test see how far the output had got.
    if (packed) *packed = read_file(out + "/uncompressed.tmp");
    return outcome;
}

// Adds up the exists() results, so the count runs from 0 to 6. uncompressed.tmp lies in the same
// directory but is not in the list and does not count.
size_t files_written(const TempDir& dir) {
    size_t n = 0;
    for (const char* name : SECTION_FILES) n += std::filesystem::exists(dir / "out" + "/" + name);
    return n;
}

TEST(Savegame, ExtractThenPackGivesBackEveryByte) {
    const struct {
        const char* name;
        wjfixture::Savegame save;
    } cases[] = {
        {"small", wjfixture::small_sample()},
        {"realistic", wjfixture::realistic_sample(100000, 7)},
        {"zero bytes in strings", samples::with_zero_bytes()},
        {"nothing after the model repository", wjfixture::Savegame{}},
    };
    ScopedVerbose quiet(20);
    for (const auto& c : cases) {
        TempDir dir;
        const std::string bytes = wjfixture::build(c.save);
        const Outcome read = extract(dir, bytes);
        // Packing needs the extracted files, so a failed extraction ends the test here and does
        // not show up again as a packing failure.
        ASSERT_FALSE(read.exited) << c.name << "\n" << read.out;
        EXPECT_EQ(read_file(dir / "out/remaining.data"), c.save.remainder) << c.name;
        std::string packed;
        const Outcome written = pack(dir, &packed);
        ASSERT_FALSE(written.exited) << c.name << "\n" << written.out;
        // Comparing inside EXPECT_TRUE makes a mismatch report the name of the case; EXPECT_EQ
        // would print both binary strings.
        EXPECT_TRUE(packed == bytes) << c.name;
    }
}

TEST(Savegame, QuietRunsPrintOnlyTheFileLines) {
    ScopedVerbose quiet(20);
    TempDir dir;
    const std::string out = dir / "out";
    const Outcome read = extract(dir, wjfixture::build(wjfixture::small_sample()));
    const std::string in_out = out + kPathSep;
    EXPECT_EQ(read.out, native_text("Writing file " + in_out + "header.json\n"
                                    "Writing file " + in_out + "mods.json\n"
                                    "Writing file " + in_out + "settings.json\n"
                                    "Writing file " + in_out + "aftersettings.json\n"
                                    "Writing file " + in_out + "modelrep.json\n"
                                    "Creating file " + in_out + "remaining.data\n"));
    const Outcome written = pack(dir);
    // Packing prints five lines against the six of extraction: remaining.data is copied into the
    // output without a line of its own at this verbosity.
    EXPECT_EQ(written.out, native_text("Reading file " + in_out + "header.json\n"
                                       "Reading file " + in_out + "mods.json\n"
                                       "Reading file " + in_out + "settings.json\n"
                                       "Reading file " + in_out + "aftersettings.json\n"
                                       "Reading file " + in_out + "modelrep.json\n"));
}

TEST(Savegame, DefaultVerbosityShowsEachSectionInFileOrder) {
    ScopedVerbose loud(25);
    TempDir dir;
    const std::string out = dir / "out";
    const Outcome read = extract(dir, wjfixture::build(wjfixture::small_sample()));
    const Outcome written = pack(dir);
    const char* const records[] = {"WJHeader", "WJMods", "WJSettingsConfig", "WJAfterSettings", "WJModelRep"};
    size_t read_at = 0;
    size_t write_at = 0;
    for (size_t i = 0; i < 5; ++i) {
        // The search starts at the previous match, so a section printed out of order is not found.
        // After one miss read_at is npos, and the later searches fail with it. The two spaces
        // after the heading are the start of its dump.
        read_at = read.out.find(native_text(std::string("Reading ") + records[i] + ":\n  "), read_at);
        EXPECT_NE(read_at, std::string::npos) << records[i];
        const std::string parsed = "Reading file " + out + kPathSep + SECTION_FILES[i] + "\n";
        // The two texts are searched as one string because packing handles a section completely,
        // file line and then dump, before it opens the next file.
        write_at = written.out.find(native_text(parsed + "Writing " + records[i] + ":\n  "), write_at);
        EXPECT_NE(write_at, std::string::npos) << records[i];
    }
    // Every section is read before the first file is written.
    EXPECT_LT(read.out.find("Reading WJModelRep:"), read.out.find("Writing file"));
}

TEST(Savegame, RejectedHeaderWritesNothing) {
    wjfixture::Savegame wrong_signature;
    wrong_signature.signature = "wjXX";
    wjfixture::Savegame version17;
    version17.savegameversion = 17;
    // With both fields wrong the signature message is expected, which fixes the order of the
    // checks: signature first, then version.
    wjfixture::Savegame both = wrong_signature;
    both.savegameversion = 17;
    const struct {
        const wjfixture::Savegame& save;
        const char* message;
    } cases[] = {
        {wrong_signature, "ERROR: WJ signature not found, are you sure the file is a valid savegame?"},
        {both, "ERROR: WJ signature not found, are you sure the file is a valid savegame?"},
        {version17, "WARN: Expected savegame version 18, forund 17"},
    };
    ScopedVerbose loud(25);
    for (const auto& c : cases) {
        TempDir dir;
        const Outcome outcome = extract(dir, wjfixture::build(c.save));
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, -1);
        // The whole output is compared, so nothing of the header may be dumped before the refusal.
        // The version message is headed WARN, yet it ends the extraction just as the signature
        // error does.
        EXPECT_EQ(outcome.out,
                  native_text(std::string("Reading WJHeader:\n") + c.message + "ERROR: Can't read header\n"));
        EXPECT_EQ(files_written(dir), 0u);
    }
}

TEST(Savegame, DataEndingInsideASectionWritesNothing) {
    const wjfixture::Savegame save = wjfixture::small_sample();
    const std::string bytes = wjfixture::build(save);
    const wjfixture::Layout at = wjfixture::layout(save);
    ScopedVerbose quiet(20);
    TempDir dir;
    // Six bytes of the settings section remain: its 4-byte count and 2 of the 4 length bytes of
    // the first key. The read of that length is the one that fails, after the header and the mods
    // were read in full.
    const Outcome outcome = extract(dir, bytes.substr(0, at.settings + 6));
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.out, "Unexpected end of file:Reading u32");
    EXPECT_EQ(files_written(dir), 0u);
}

// A damaged count must run into the end of the data, not into the allocator.
TEST(Savegame, HugeCountsEndAtTheEndOfTheData) {
    using wjfixture::Savegame;
    Savegame header, mods, settings, modelrep;
    header.headerModsCount = 0xFFFFFFF0u;
    mods.modsCount = 0x80000000u; // a negative int32
    settings.settingsCount = 0xFFFFFFFFu;
    modelrep.modelrepCount = 0xFFFFFFFFu;
    ScopedVerbose quiet(20);
    // Each savegame has one count out of step with its entries. 0x80000000 is -2147483648 as an
    // int32, and it still has to run into the end of the data and not pass for an empty list.
    for (const Savegame* save : {&header, &mods, &settings, &modelrep}) {
        TempDir dir;
        const Outcome outcome = extract(dir, wjfixture::build(*save));
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, -1);
        // rfind from position 0 tests for a prefix. The words after the colon name the read that
        // failed, which depends on the section.
        EXPECT_EQ(outcome.out.rfind("Unexpected end of file:", 0), 0u) << outcome.out;
        EXPECT_EQ(files_written(dir), 0u);
    }
}

// What each section's own operations give for the whole savegame: _read
// prints the heading and the dump of the whole record, and var_export
// writes the text of its whole tree.
template <typename R>
std::string whole_record(FileStream* fd, R* (*read)(FileStream*), VAR* (*export_tree)(const R*), void (*free)(R*)) {
    const RecordPtr<R> record(read(fd), free);
    const TreePtr tree(export_tree(record.get()));
    return text_of(tree.get());
}

// Each section is read an entry at a time into its text and again into its
// dump: both must be what the whole record gives, byte for byte.
TEST(Savegame, SectionFilesAndDumpsAreThoseOfTheWholeRecords) {
    // Verbosity 25 makes both ways of reading print their dumps; at 20 the comparison of the two
    // outputs would cover little more than file lines.
    ScopedVerbose loud(25);
    for (const auto& [name, save] : samples::sample_savegames()) {
        SCOPED_TRACE(name);
        const std::string bytes = wjfixture::build(save);
        std::string texts[5];
        // The five calls share one stream, and each starts where the one before stopped, so they
        // have to stay in savegame order.
        const Outcome whole = capture([&] {
            FilePtr fd = stream_of(bytes);
            texts[0] = whole_record(fd.get(), WJHeader_read, WJHeader_mervo_export, WJHeader_free);
            texts[1] = whole_record(fd.get(), WJMods_read, WJMods_mervo_export, WJMods_free);
            texts[2] = whole_record(fd.get(), WJSettingsConfig_read, WJSettingsConfig_mervo_export,
                                    WJSettingsConfig_free);
            texts[3] = whole_record(fd.get(), WJAfterSettings_read, WJAfterSettings_mervo_export,
                                    WJAfterSettings_free);
            texts[4] = whole_record(fd.get(), WJModelRep_read, WJModelRep_mervo_export, WJModelRep_free);
        });
        ASSERT_FALSE(whole.exited) << whole.out;

        TempDir dir;
        const Outcome streamed = extract(dir, bytes);
        ASSERT_FALSE(streamed.exited) << streamed.out;
        const std::string in_out = dir / "out" + kPathSep;
        std::string files;
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(read_file(in_out + SECTION_FILES[i]), texts[i]) << SECTION_FILES[i];
            files += "Writing file " + in_out + SECTION_FILES[i] + "\n";
        }
        // The dumps of all five sections come first and the file lines after them, so the streamed
        // output is the whole-record output with the file lines appended.
        EXPECT_EQ(streamed.out, whole.out + native_text(files + "Creating file " + in_out + "remaining.data\n"));
    }
}

// Gives each test a freshly extracted small sample to edit and pack. If the extraction fails, the
// ASSERT in SetUp keeps the test body from running.
class Packing : public ::testing::Test {
protected:
    void SetUp() override {
        const Outcome read = extract(dir, wjfixture::build(wjfixture::small_sample()));
        ASSERT_FALSE(read.exited) << read.out;
    }
    std::string file(const char* name) const { return dir / "out" + kPathSep + name; }

    // Members are set up before SetUp runs, so the extraction there is already quiet.
    ScopedVerbose quiet{20};
    TempDir dir;
};

TEST_F(Packing, EditedTextIsWritten) {
    write_file(file("settings.json"), "{\"entries\": [{\"key\": \"speed\", \"value\": \"slow\"}]}");
    write_file(file("aftersettings.json"), "// all fields gone\n{}");
    std::string packed;
    ASSERT_FALSE(pack(dir, &packed).exited);
    wjfixture::Savegame expected = wjfixture::small_sample();
    // The sample's four settings become one, and the count in front of them has to follow, since
    // the text holds no count to correct.
    expected.settings = {{"speed", "slow"}};
    // A field left out of aftersettings.json packs as 0, and the comment line ahead of the block
    // is skipped by the parser.
    expected.after = wjfixture::AfterSettings{};
    EXPECT_TRUE(packed == wjfixture::build(expected));
}

// The refusal names the section file by the path packing was given.
TEST_F(Packing, AValueThatDoesNotFitStopsNamingTheFile) {
    const struct {
        const char* file;
        const char* text;
        const char* message;
    } cases[] = {
        {"mods.json", "{\"mods\": [\n{\"unknown\": 1}]}",
         ", line 2: \"name\" in entry 1 of \"mods\" (entries count from 1) is missing; it takes a text in quotes, "
         "or raw data hex(\"...\")\n"},
        {"aftersettings.json", "{\"date\": 1.5}",
         ", line 1: \"date\" holds a number with a point or an exponent (1.5); it takes a whole number from "
         "-2147483648 to 4294967295\n"},
    };
    for (const auto& c : cases) {
        const std::string saved = read_file(file(c.file));
        write_file(file(c.file), c.text);
        const Outcome outcome = pack(dir);
        // The good text goes back before the next case. With a broken mods.json still in place,
        // the second case would stop there and never reach aftersettings.json.
        write_file(file(c.file), saved);
        EXPECT_TRUE(outcome.exited) << c.file;
        EXPECT_EQ(outcome.status, -1) << c.file;
        // Cuts off the lines for the files read before the refusal and any warnings, and keeps the
        // refusal itself.
        const std::string out = outcome.out.substr(outcome.out.rfind("ERROR: "));
        EXPECT_EQ(out, native_text("ERROR: " + file(c.file) + c.message));
    }
}

TEST_F(Packing, SectionFileWithoutValueStops) {
    const wjfixture::Savegame save = wjfixture::small_sample();
    for (const char* text : {"", " \n\t/* nothing */ // here\n"}) {
        // Neither an empty file nor one of white space and comments counts as an empty block: "{}"
        // would pack with warnings, these end the packing.
        write_file(file("settings.json"), text);
        std::string packed;
        const Outcome outcome = pack(dir, &packed);
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, -1);
        // The last file line has to be the one for settings.json, which shows that no later
        // section file was opened.
        EXPECT_EQ(outcome.out.substr(outcome.out.rfind("Reading file")),
                  native_text("Reading file " + file("settings.json") + "\nERROR: " + file("settings.json") +
                              " holds no value\n"));
        // What was packed before the empty file stays as it was.
        EXPECT_TRUE(packed == wjfixture::build(save).substr(0, wjfixture::layout(save).settings));
    }
}

TEST_F(Packing, MissingRemainderFailsAfterTheSections) {
    std::filesystem::remove(file("remaining.data"));
    std::string packed;
    const Outcome outcome = pack(dir, &packed);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_NE(outcome.out.find("Opening file " + file("remaining.data") + ", No such file or directory"),
              std::string::npos);
    const wjfixture::Savegame save = wjfixture::small_sample();
    // The sections are written before remaining.data is opened, so the output holds everything up
    // to the offset where the remainder would start.
    EXPECT_TRUE(packed == wjfixture::build(save).substr(0, wjfixture::layout(save).remainder));
}

} // namespace
