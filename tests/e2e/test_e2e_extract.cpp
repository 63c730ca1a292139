// Extraction: both forms of savegame, the output directory, damaged frames,
// frames written by the lz4 tool and output that cannot be written.
#include "e2e_support.h"

namespace e2e {
namespace {

// Runs the tool on savegames laid down in a temporary directory and compares its console text, its
// exit status and the files it leaves. Most tests are tables handed to run_cases: a row names the
// case and gives a function that lays down the input, the arguments, the expected text and status,
// and a function that looks at the result. lay and extracted_to build the first and last of these
// for the usual cases. The expected text is put together from the sizes and offsets of the very
// bytes laid down, so input and expectation have to change together. The tests of the lz4 tool and
// of skippable frames call run_tool themselves.
const std::string kInner = wjfixture::lz4_frame(kTiny);
// A compressed savegame is a frame within a frame, so extraction decodes twice. This definition
// has to stay below kInner: constants of one source file are initialised in the order they are
// written, and the other way round an empty string would be framed.
const std::string kCompressed = wjfixture::lz4_frame(kInner);

// Returns the setup step of a case. It runs later, inside run_cases, when the arguments given here
// may be gone, so the lambda holds copies of both strings.
std::function<void(const TempDir&)> lay(const std::string& name, const std::string& bytes) {
    return [name, bytes](const TempDir& dir) {
        // Needed for names such as dir.v2/game.sav. For a plain game.sav the parent is the
        // temporary directory itself, and the call changes nothing.
        fs::create_directories(fs::path(dir / name).parent_path());
        write_file(dir / name, bytes);
    };
}

// Returns the check for a whole extraction of the tiny savegame with its default remainder; a
// savegame with another remainder needs a check of its own.
std::function<void(const TempDir&, const ToolRun&)> extracted_to(const std::string& out_dir, bool compressed) {
    return [out_dir, compressed](const TempDir& dir, const ToolRun&) {
        EXPECT_EQ(read_file(dir / (out_dir + "/remaining.data")), tiny_savegame().remainder);
        for (const char* name : {"header", "mods", "settings", "aftersettings", "modelrep"}) {
            EXPECT_TRUE(exists(dir, out_dir + "/" + name + ".json")) << name;
        }
        // Compares both ways: the decoded savegame has to be there after a compressed input and
        // must not be there after a plain one, which has nothing to decode.
        EXPECT_EQ(exists(dir, out_dir + "/uncompressed.data"), compressed);
        if (compressed) {
            EXPECT_EQ(read_file(dir / (out_dir + "/uncompressed.data")), kTiny);
        }
    };
}

TEST(Extraction, BothForms) {
    // The four bytes read at offset 255 need a file of at least 259 bytes. With none to read, the
    // expected text goes from the "Processing file" line straight to the sections, without "0xFF =
    // ".
    const std::string short_game = tiny_bytes(0); // 150 bytes: nothing lies at offset 255
    wjfixture::Savegame version19 = tiny_savegame();
    version19.savegameversion = 19;
    // The place of a failure decides what is expected. A bad signature is found before any
    // directory is made, so its text has no "Creating directory"; version 19 is found after that,
    // so the line is there although the directory is gone at the end. A null setup lays nothing
    // down, which is how the missing file comes about.
    run_cases({
        {"uncompressed", lay("game.sav", kTiny), {"-x", "game.sav"},
         kBanner + "Creating directory game\n" + extraction_lines("game.sav", "game"), 0,
         extracted_to("game", false)},
        {"compressed", lay("game.sav", kCompressed), {"-x", "game.sav"},
         kBanner + "Creating directory game\n" + compressed_extraction_lines("game", kCompressed.size(), kInner.size()),
         0, extracted_to("game", true)},
        {"shorter than offset 255 plus four", lay("game.sav", short_game), {"-x", "game.sav"},
         kBanner + "Creating directory game\nProcessing file game.sav to game\n" + reader_lines("game"), 0,
         [](const TempDir& dir, const ToolRun&) { EXPECT_EQ(read_file(dir / "game/remaining.data"), ""); }},
        // The directory the run made goes with it: the next run takes the same name.
        {"a header no reader accepts", lay("game.sav", wjfixture::build(version19)), {"-x", "game.sav"},
         kBanner + "Creating directory game\nProcessing file game.sav to game\n0xFF = -1Reading WJHeader:\n"
                   "WARN: Expected savegame version 18, forund 19ERROR: Can't read header\n",
         kFatalStatus, [](const TempDir& dir, const ToolRun&) { EXPECT_FALSE(exists(dir, "game")); }},
        {"unrecognised file", lay("game.sav", "wj*!" + kTiny.substr(4)), {"-x", "game.sav"},
         kBanner + "ERROR: Can't determine type of file game.sav\n", kFatalStatus,
         [](const TempDir& dir, const ToolRun&) { EXPECT_FALSE(exists(dir, "game")); }},
        {"missing file", nullptr, {"-x", "game.sav"},
         kBanner + "Opening file game.sav, No such file or directory", kFatalStatus, nullptr},
    });
}

// Entries that hold nothing, of which a savegame whose counts run into the
// millions is made: each one is dumped and written in its turn, and the
// console is what it always was, whole.
TEST(Extraction, EmptyEntriesAreDumpedAndWrittenEachInItsTurn) {
    wjfixture::Savegame save = tiny_savegame();
    // The settings start at 0x41. The count takes 4 bytes, "lang" with its length 8 and "en" with
    // its length 6, which gives 0x53 without empty entries. Each empty entry adds two zero
    // lengths, 8 bytes, so the next section starts at 0x63 and the model section moves from 0x86
    // to 0x96.
    save.emptySettings = 2; // the settings end 16 bytes later
    const std::string bytes = wjfixture::build(save);
    const std::string inner = wjfixture::lz4_frame(bytes);
    const std::string outer = wjfixture::lz4_frame(inner);
    uint32_t at_255 = 0;
    // Puts the four bytes together with the lowest first: i runs from 3 down to 0, so bytes 01 02
    // 03 04 give 0x04030201. The cast to unsigned char keeps a byte of 0x80 or more from being
    // sign-extended over the others. The value is taken from the built savegame because the longer
    // settings shift what lies at offset 255.
    for (size_t i = 4; i-- > 0;) at_255 = (at_255 << 8) | static_cast<unsigned char>(bytes[255 + i]);

    const std::string nothing = "    key: (wjstr: 0) \n    value: (wjstr: 0) \n";
    // The order is part of the expectation: both layers are decoded first, then every section is
    // dumped, and after that the files are written. The number after "0xFF = " is signed and has
    // no line break behind it, so "Reading WJHeader:" follows on the same line.
    std::string out = kBanner + "Creating directory game\nCompressed file found\nReading in " +
                      std::to_string(outer.size()) + " Bytes\n" + decode_lines(outer.size()) +
                      decode_lines(inner.size()) + "Processing file " + in_dir("game", "uncompressed.data") +
                      " to game\n0xFF = " + std::to_string(static_cast<int32_t>(at_255)) + "Reading WJHeader:\n" +
                      header_dump() + "Reading WJMods:\n" + mods_dump() +
                      "Reading WJSettingsConfig:\n  _filepos: 0x00000041\n  numentries: 0x00000003\n  entries: \n"
                      "    key: (wjstr: 4) lang\n    value: (wjstr: 2) en\n" +
                      nothing + nothing + "Reading WJAfterSettings:\n" + after_dump("0x00000063") +
                      "Reading WJModelRep:\n" + modelrep_dump("0x00000096", "0x000000A6");
    for (const char* name : {"header", "mods", "settings", "aftersettings", "modelrep"}) {
        out += "Writing file " + in_dir("game", std::string(name) + ".json") + "\n";
    }
    out += "Creating file " + in_dir("game", "remaining.data") + "\n";

    const std::string empty = "    {\n      \"key\": \"\",\n      \"value\": \"\"\n    }";
    // The empty entries have to appear as objects of their own with empty strings, neither dropped
    // nor merged although they are equal.
    const std::string settings = "{\n  \"entries\": [\n    {\n      \"key\": \"lang\",\n      \"value\": \"en\"\n    },\n" +
                                 empty + ",\n" + empty + "\n  ]\n}\n";
    // Capturing by reference is fine here, since settings and save outlive the call to run_cases.
    run_cases({{"two empty settings after one", lay("game.sav", outer), {"-x", "game.sav"}, out, 0,
                [&](const TempDir& dir, const ToolRun&) {
                    EXPECT_EQ(read_file(dir / "game/settings.json"), settings);
                    EXPECT_EQ(read_file(dir / "game/remaining.data"), save.remainder);
                }}});
}

TEST(Extraction, OutputDirectoryName) {
    // Lays down the savegame and then occupies the given names, with directories or, when as_files
    // is set, with one-byte files. The returned function keeps its own copy of the names because
    // this call's parameters end before it runs.
    const auto dirs = [](std::vector<std::string> names, bool as_files = false) {
        return [names, as_files](const TempDir& dir) {
            write_file(dir / "game.sav", kTiny);
            for (const std::string& name : names) {
                if (as_files) {
                    write_file(dir / name, "x");
                } else {
                    fs::create_directories(dir / name);
                }
            }
        };
    };
    // Ends up with 101 names: game itself and game.0 to game.99. The error then names game.99, the
    // last number tried.
    std::vector<std::string> all_taken = {"game"};
    for (int n = 0; n < 100; ++n) {
        all_taken.push_back("game." + std::to_string(n));
    }
    // With game and game.0 taken, the run reports just the first as existing and goes on to
    // game.1. The names with dots show that an extension is looked for in the last path component
    // alone: cutting dir.v2/game at its last dot would give dir, and cutting .sav would give an
    // empty name. Where nothing is cut off, the savegame itself holds the wanted name, so the
    // output goes to the one ending in .0.
    run_cases({
        {"free", dirs({}), {"-x", "game.sav"},
         kBanner + "Creating directory game\n" + extraction_lines("game.sav", "game"), 0,
         extracted_to("game", false)},
        {"taken", dirs({"game", "game.0"}), {"-x", "game.sav"},
         kBanner + "Directory game exists\nCreating directory game.1\n" + extraction_lines("game.sav", "game.1"), 0,
         extracted_to("game.1", false)},
        {"--forcedir reuses a directory", dirs({"game"}), {"--forcedir", "-x", "game.sav"},
         kReusingGame + extraction_lines("game.sav", "game"), 0, extracted_to("game", false)},
        {"--forcedir does not reuse a file", dirs({"game"}, true), {"-x", "game.sav", "--forcedir"},
         kBanner + "Directory game exists\nCreating directory game.0\n" + extraction_lines("game.sav", "game.0"), 0,
         extracted_to("game.0", false)},
        {"all 100 numbers taken", dirs(all_taken), {"-x", "game.sav"},
         kBanner + "Directory game exists\nERROR: Output directory (game.99) already exists , max tries reached",
         kFatalStatus, [](const TempDir& dir, const ToolRun&) { EXPECT_TRUE(fs::is_empty(dir / "game.99")); }},
        {"no extension: the file itself is taken", lay("savefile", kTiny), {"-x", "savefile"},
         kBanner + "Directory savefile exists\nCreating directory savefile.0\n" +
             extraction_lines("savefile", "savefile.0"),
         0, extracted_to("savefile.0", false)},
        {"a dot in a directory is no extension", lay("dir.v2/game", kTiny), {"-x", "dir.v2/game"},
         kBanner + "Directory dir.v2/game exists\nCreating directory dir.v2/game.0\n" +
             extraction_lines("dir.v2/game", "dir.v2/game.0"),
         0, extracted_to("dir.v2/game.0", false)},
        {"extension in a subdirectory", lay("dir.v2/game.sav", kTiny), {"-x", "dir.v2/game.sav"},
         kBanner + "Creating directory dir.v2/game\n" + extraction_lines("dir.v2/game.sav", "dir.v2/game"), 0,
         extracted_to("dir.v2/game", false)},
        {"a leading dot is no extension", lay(".sav", kTiny), {"-x", ".sav"},
         kBanner + "Directory .sav exists\nCreating directory .sav.0\n" + extraction_lines(".sav", ".sav.0"), 0,
         extracted_to(".sav.0", false)},
    });
}

TEST(Extraction, DamagedFrames) {
    const std::string checked_inner = frames::make(kTiny, {LZ4F_max64KB, LZ4F_blockIndependent, true, true, false});
    std::string flipped = frames::make(checked_inner, {LZ4F_max64KB, LZ4F_blockIndependent, true, true, false});
    // A frame without a content size has a 7-byte header, followed by the 4-byte size of the first
    // block. Index 14 is thus the fourth byte of the block's data; an index from 7 to 10 would
    // damage the size instead and bring another error.
    flipped[7 + 4 + 3] ^= 0x20; // inside the first block, under its checksum
    std::string wrong_sum = frames::make(kInner, {LZ4F_max64KB, LZ4F_blockLinked, false, true, false});
    // The content checksum is the last field of the frame. These blocks carry no checksums of
    // their own, so the damage shows only once the whole content is decoded.
    wrong_sum.back() ^= 0x01;
    const std::string empty_outer = wjfixture::lz4_frame("");
    const std::string not_savegame = wjfixture::compressed("not a savegame");
    // Two bytes less cut into the last four-byte field of the outer frame, after its data blocks.
    const std::string cut = kCompressed.substr(0, kCompressed.size() - 2);
    // The cut inner frame is wrapped in a sound outer one, so the first decoding succeeds and the
    // second one meets the early end.
    const std::string cut_inner = wjfixture::lz4_frame(kInner.substr(0, kInner.size() - 8));

    // The same text is expected twice, first bare and then with "LZ4" before it.
    const auto error = [](const std::string& text) { return "ERROR: " + text + "\nERROR: LZ4 " + text + "\n"; };
    const auto start = [](size_t size) {
        return kBanner + "Creating directory game\nCompressed file found\nReading in " + std::to_string(size) +
               " Bytes\n" + decode_lines(size);
    };
    // The directory the run made goes with it: the next run takes the same name.
    const auto nothing_written = [](const TempDir& dir, const ToolRun&) { EXPECT_FALSE(exists(dir, "game")); };
    // What decoded whole stays for the user to look at, under the name the message gives.
    const auto kept = [](const std::string& content) {
        return [content](const TempDir& dir, const ToolRun&) {
            // An assertion that ends this check at once, so that a missing file is not read as
            // well.
            ASSERT_TRUE(exists(dir, "game/uncompressed.data"));
            EXPECT_EQ(read_file(dir / "game/uncompressed.data"), content);
        };
    };
    // kInner has a single layer: it decodes to the plain savegame, which the second decoding
    // refuses as no frame. The rows fall into two groups: an LZ4 error in either layer leaves no
    // directory, while content that decodes without error but is no savegame is kept.
    run_cases({
        {"no frame inside the frame", lay("game.sav", kInner), {"-x", "game.sav"},
         start(kInner.size()) + decode_lines(kTiny.size()) + error("ERROR_frameType_unknown"), kFatalStatus,
         nothing_written},
        {"outer frame cut", lay("game.sav", cut), {"-x", "game.sav"},
         start(cut.size()) + error("Unexpected end of LZ4 frame"), kFatalStatus, nothing_written},
        {"inner frame cut", lay("game.sav", cut_inner), {"-x", "game.sav"},
         start(cut_inner.size()) + decode_lines(kInner.size() - 8) + error("Unexpected end of LZ4 frame"),
         kFatalStatus, nothing_written},
        {"flipped byte under a block checksum", lay("game.sav", flipped), {"-x", "game.sav"},
         start(flipped.size()) + error("ERROR_blockChecksum_invalid"), kFatalStatus, nothing_written},
        {"wrong content checksum", lay("game.sav", wrong_sum), {"-x", "game.sav"},
         start(wrong_sum.size()) + error("ERROR_contentChecksum_invalid"), kFatalStatus, nothing_written},
        {"empty outer frame", lay("game.sav", empty_outer), {"-x", "game.sav"},
         start(empty_outer.size()) + "ERROR: Can't determine type of file " +
             native_path("game/uncompressed.data") + "\n",
         kFatalStatus, kept("")},
        {"no savegame inside", lay("game.sav", not_savegame), {"-x", "game.sav"},
         start(not_savegame.size()) + decode_lines(wjfixture::lz4_frame("not a savegame").size()) +
             "ERROR: Can't determine type of file " + native_path("game/uncompressed.data") + "\n",
         kFatalStatus, kept("not a savegame")},
    });
}

// Linux only: the frames come from the lz4 command-line tool, which programs
// under wine cannot start.
#ifndef _WIN32
TEST(Extraction, FramesWrittenByTheLz4Tool) {
    // With 300000 bytes of remainder the savegame is 300150 bytes long, more than one block of 64
    // KiB (-B4) or 256 KiB (-B5), so block boundaries and linked blocks (-BD) come into play.
    const std::string savegame = tiny_bytes(300000);
    const std::vector<std::string> options = {"-B4", "-B5", "-B6", "-B7", "-BD -B4", "-BX -B4",
                                              "--content-size", "--no-frame-crc", "-9 -BD -BX --content-size"};
    for (const std::string& option : options) {
        SCOPED_TRACE(option);
        TempDir dir;
        write_file(dir / "save.raw", savegame);
        const std::string lz4 = "cd " + dir.path() + " && lz4 -z -q -f " + option + " ";
        // The same options make both layers, and the second compression starts only if the first
        // succeeded.
        ASSERT_EQ(shell(lz4 + "save.raw inner.lz4 && " + lz4 + "inner.lz4 game.sav"), "");
        const ToolRun run = run_tool(dir.path(), {"-x", "game.sav"});
        EXPECT_EQ(run.status, 0) << run.out;
        // Sizes are taken from the files, since they depend on the options and on the lz4 tool
        // installed.
        const size_t inner = read_file(dir / "inner.lz4").size();
        const size_t outer = read_file(dir / "game.sav").size();
        EXPECT_EQ(run.out, kBanner + "Creating directory game\n" + compressed_extraction_lines("game", outer, inner));
        EXPECT_EQ(read_file(dir / "game/uncompressed.data"), savegame);
        EXPECT_EQ(read_file(dir / "game/remaining.data"), tiny_savegame(300000).remainder);
    }
}
#endif

// A stream of frames may begin with a skippable frame, which any decoder
// passes over: such a savegame is compressed like any other.
TEST(Extraction, AStreamThatBeginsWithASkippableFrame) {
    const std::string compressed = wjfixture::compressed(kTiny);
    // The second input has two skippable frames in a row, the first without content, so passing
    // over just one, or expecting a payload, would fail.
    for (const std::string& input : {frames::skippable("made by another tool") + compressed,
                                     frames::skippable("") + frames::skippable("two") + compressed}) {
        TempDir dir;
        write_file(dir / "game.sav", input);
        const ToolRun run = run_tool(dir.path(), {"-v", "-x", "game.sav"});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(native_text("Compressed file found\n")), std::string::npos) << run.out;
        EXPECT_EQ(read_file(dir / "game/uncompressed.data"), kTiny);
        EXPECT_EQ(read_file(dir / "game/remaining.data"), tiny_savegame().remainder);
    }
}

// Linux only: the disk fills up through a limit on the size of the tool's
// files (RLIMIT_FSIZE), which Windows does not have; there the unit tests of
// the file primitives show the failing write.
#ifndef _WIN32
std::string full_disk(const char* file) {
    return "ERROR: Writing file game/" + std::string(file) + " failed, File too large\n";
}

// Every output is written under a name of its own and put in place only
// when all of them are complete: a disk that fills up under any of them
// leaves the older files as they were, and nothing else.
TEST(Extraction, FullDisk) {
    const std::string big = tiny_bytes(300000);
    // Lays down the input beside a game directory that already holds three files, each with a text
    // of its own, so that an overwritten or swapped file shows.
    const auto older_files = [](const std::string& input) {
        return [input](const TempDir& dir) {
            write_file(dir / "game.sav", input);
            fs::create_directory(dir / "game");
            for (const char* name : {"uncompressed.data", "header.json", "remaining.data"}) {
                write_file(dir / ("game/" + std::string(name)), std::string("older ") + name);
            }
        };
    };
    const auto older_files_kept = [](const TempDir& dir, const ToolRun&) {
        for (const char* name : {"uncompressed.data", "header.json", "remaining.data"}) {
            EXPECT_EQ(read_file(dir / ("game/" + std::string(name))), std::string("older ") + name);
        }
        // Exactly the three older files: a temporary left behind or a new section file would raise
        // the count.
        EXPECT_EQ(entry_count(dir / "game"), 3);
    };
    const std::string decoding = "Compressed file found\nReading in " + std::to_string(kCompressed.size()) +
                                 " Bytes\n" + decode_lines(kCompressed.size()) + decode_lines(kInner.size());
    // The dump of all sections comes before the first write, so the text is complete up to
    // header.json, the first file written.
    const std::string header_lines = "Reading WJHeader:\n" + header_dump() + "Reading WJMods:\n" + mods_dump() +
                                     "Reading WJSettingsConfig:\n" + settings_dump("0x00000041") +
                                     "Reading WJAfterSettings:\n" + after_dump("0x00000053") +
                                     "Reading WJModelRep:\n" + modelrep_dump("0x00000086", "0x00000096") +
                                     "Writing file game/header.json\n";
    // The limit holds for each file, not for their sum. At 100 bytes the first output already
    // fails: uncompressed.data for a compressed input, header.json for a plain one. At 10000 bytes
    // the section files fit and the 300000-byte remainder does not, so the failure comes after the
    // full extraction text.
    run_cases({
        {"under uncompressed.data", older_files(kCompressed), {"--forcedir", "-x", "game.sav"},
         kReusingGame + decoding + full_disk("uncompressed.data"), 255, older_files_kept, [] { limit_file_size(100); }},
        {"under a section file", older_files(kTiny), {"--forcedir", "-x", "game.sav"},
         kReusingGame + "Processing file game.sav to game\n0xFF = -1" + header_lines + full_disk("header.json"), 255,
         older_files_kept, [] { limit_file_size(100); }},
        {"under remaining.data", older_files(big), {"--forcedir", "-x", "game.sav"},
         kReusingGame + extraction_lines("game.sav", "game") + full_disk("remaining.data"), 255, older_files_kept,
         [] { limit_file_size(10000); }},
    });
}
#endif

} // namespace
} // namespace e2e
