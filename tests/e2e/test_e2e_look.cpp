// A look at savegames without taking them apart: what -l shows of each one,
// for people and as JSON for programs, and what -t finds wrong with each
// one, damaged, cut or sound; neither writes anything.
#include "e2e_support.h"

namespace e2e {
namespace {

// The tiny savegame as the table lays it down: uncompressed, compressed
// as the game does it (no checksums) and as the tool does it (a content
// checksum on both frames), and damaged in the ways -t must find.
std::string tiny_compressed() {
    return wjfixture::compressed(kTiny);
}

std::string tiny_packed() {
    const frames::Settings tool{LZ4F_max256KB, LZ4F_blockIndependent, false, true, false};
    return frames::make(frames::make(kTiny, tool), tool);
}

std::string with_version(int32_t version) {
    wjfixture::Savegame s = tiny_savegame();
    s.savegameversion = version;
    return wjfixture::build(s);
}

// The compressed tiny savegame with its inner frame's content checksum wrong.
std::string inner_checksum_wrong() {
    std::string inner = frames::make(kTiny, {LZ4F_max256KB, LZ4F_blockIndependent, false, true, false});
    inner.back() ^= 0x01;
    return wjfixture::lz4_frame(inner);
}

// The uncompressed tiny savegame cut inside its settings section.
std::string cut_in_settings() {
    const wjfixture::Layout at = wjfixture::layout(tiny_savegame());
    return kTiny.substr(0, at.settings + 6);
}

// What -l shows of the tiny savegame: "  key: value" lines.
std::string tiny_listed(const char* form, size_t size) {
    return std::string("  form: ") + form + "\n  size: " + std::to_string(size) +
           " bytes\n  version: 18\n  startYear: 1950\n  date: 10597059\n  money: -5\n  difficulty: 2\n"
           "  achievementsEarnable: 1\n  mods: 1\n    Base\n";
}

// A compressed savegame of the tool's frames states no size of its content.
std::string tiny_json(const std::string& file, const char* form, size_t size) {
    const std::string stated = std::string(form) == "compressed" ? "null" : std::to_string(size);
    return "{\"file\":\"" + file + "\",\"form\":\"" + form + "\",\"size\":" + std::to_string(size) +
           ",\"uncompressedSize\":" + stated + ",\"version\":18,\"startYear\":1950,\"date\":10597059,\"money\":-5,"
           "\"difficulty\":2,\"achievementsEarnable\":1,\"mods\":[\"Base\"]}\n";
}

void lay_down_all(const TempDir& dir) {
    write_file(dir / "plain.sav", kTiny);
    write_file(dir / "packed.sav", tiny_compressed());
    write_file(dir / "tool.sav", tiny_packed());
    write_file(dir / "v19.sav", with_version(19));
    write_file(dir / "checksum.sav", inner_checksum_wrong());
    write_file(dir / "cut.sav", cut_in_settings());
    write_file(dir / "outer_cut.sav", tiny_compressed().substr(0, 30));
    write_file(dir / "text.sav", "not a savegame at all");
}

// Nothing was written beside what the table laid down.
void nothing_written(const TempDir& dir, const ToolRun&) {
    EXPECT_EQ(entry_count(dir.path()), 8);
}

TEST(Look, ListsWhatEachSavegameHoldsAndTestsEachWhole) {
    const size_t plain = kTiny.size();
    const size_t packed = tiny_compressed().size();
    const std::string error = "ERROR: ";
    run_cases({
        {"-l of both forms", lay_down_all, {"-l", "plain.sav", "packed.sav"},
         kBanner + "plain.sav\n" + tiny_listed("uncompressed", plain) + "\npacked.sav\n" +
             tiny_listed("compressed", packed),
         0, nothing_written},
        // A file it could not look at fails the run, wherever it stands among them.
        {"-l of files it cannot look at", lay_down_all,
         {"-l", "packed.sav", "v19.sav", "text.sav", "missing.sav", "plain.sav"},
         kBanner + "packed.sav\n" + tiny_listed("compressed", packed) + "\nv19.sav\n" + error +
             "it is a savegame of version 19, and the only version this tool reads is 18\n\ntext.sav\n" + error +
             "it is no savegame: it begins with neither a compressed nor an uncompressed one's bytes\n\nmissing.sav\n" +
             error + "it cannot be opened, No such file or directory\n\nplain.sav\n" + tiny_listed("uncompressed", plain),
         kFatalStatus, nothing_written},
        {"-l --json, one object a line and nothing else", lay_down_all,
         {"-l", "--json", "plain.sav", "packed.sav", "missing.sav"},
         tiny_json("plain.sav", "uncompressed", plain) + tiny_json("packed.sav", "compressed", packed) +
             "{\"file\":\"missing.sav\",\"error\":\"it cannot be opened, No such file or directory\"}\n",
         kFatalStatus, nothing_written},
        // OK alone where checksums vouched for every byte.
        {"-t of sound savegames", lay_down_all, {"-t", "tool.sav", "packed.sav", "plain.sav"},
         kBanner + "tool.sav: OK\npacked.sav: OK (its frames carry no checksum: the structure was checked, not the "
                   "bytes)\nplain.sav: OK (it is uncompressed and carries no checksum: the structure was checked, not "
                   "the bytes)\n",
         0, nothing_written},
        {"-t of each kind of damage", lay_down_all,
         {"-t", "tool.sav", "checksum.sav", "cut.sav", "outer_cut.sav", "v19.sav", "text.sav", "tool.sav"},
         kBanner + "tool.sav: OK\nchecksum.sav: " + error +
             "its LZ4 frames are damaged (ERROR_contentChecksum_invalid)\ncut.sav: " + error +
             "it ends inside its settings, at byte " + std::to_string(cut_in_settings().size()) + "\nouter_cut.sav: " +
             error + "its LZ4 frames are damaged (Unexpected end of LZ4 frame)\nv19.sav: " + error +
             "it is a savegame of version 19, and the only version this tool reads is 18\ntext.sav: " + error +
             "it is no savegame: it begins with neither a compressed nor an uncompressed one's bytes\ntool.sav: OK\n",
         kFatalStatus, nothing_written},
        {"-l without a savegame", nullptr, {"-l"}, kBanner + "Missing filename \n", 1, nullptr},
    });
}

// A savegame whose frames hold no savegame, and one cut in every place of
// its compressed bytes: -t says what is wrong with each, and never OK.
TEST(Look, TestFindsEveryCutOfACompressedSavegame) {
    const std::string packed = wjfixture::compressed(tiny_bytes(3000));
    TempDir dir;
    std::vector<std::string> args = {"-t"};
    for (size_t cut = 4; cut < packed.size(); cut += 7) {
        const std::string name = "cut" + std::to_string(cut) + ".sav";
        write_file(dir / name, packed.substr(0, cut));
        args.push_back(name);
    }
    write_file(dir / "framed.sav", wjfixture::lz4_frame(wjfixture::lz4_frame("no savegame inside")));
    args.push_back("framed.sav");
    const ToolRun run = run_tool(dir.path(), args);
    EXPECT_EQ(run.status, kFatalStatus);
    EXPECT_EQ(run.out.find(": OK"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(native_text("framed.sav: ERROR: its LZ4 frames hold no savegame\n")), std::string::npos)
        << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'),
              std::count(kBanner.begin(), kBanner.end(), '\n') + static_cast<std::ptrdiff_t>(args.size() - 1));
}

// Names in a savegame are its own bytes: JSON gets them as UTF-8 where they
// are UTF-8, escaped where JSON needs it, and each other byte as the
// character of its value.
TEST(Look, JsonCarriesAnyNameAsValidText) {
    wjfixture::Savegame s = tiny_savegame();
    // Overlong and surrogate sequences are not UTF-8, though shaped like it.
    s.headerMods = {{"a\"b\\c\x01\xC3\xA9\xFF\xC0\xAF\xED\xA0\x80", 1}};
    TempDir dir;
    write_file(dir / "odd.sav", wjfixture::build(s));
    const ToolRun run = run_tool(dir.path(), {"-l", "--json", "odd.sav"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\"mods\":[\"a\\\"b\\\\c\\u0001\xC3\xA9\\u00ff\\u00c0\\u00af\\u00ed\\u00a0\\u0080\"]}"),
              std::string::npos)
        << run.out;
}

#ifdef _WIN32
// Windows shells leave wildcards to the program: -l and -t expand them.
TEST(Look, WildcardsAreExpandedOnWindows) {
    TempDir dir;
    write_file(dir / "b.sav", kTiny);
    write_file(dir / "a.sav", tiny_compressed());
    write_file(dir / "c.txt", "no savegame");
    const ToolRun run = run_tool(dir.path(), {"-t", "*.sav", "none*.sav"});
    EXPECT_EQ(run.status, kFatalStatus);
    EXPECT_EQ(run.out, native_text(kBanner +
                                   "a.sav: OK (its frames carry no checksum: the structure was checked, not the bytes)\n"
                                   "b.sav: OK (it is uncompressed and carries no checksum: the structure was checked, "
                                   "not the bytes)\nnone*.sav: ERROR: no file matches none*.sav\n"));
}
#endif

} // namespace
} // namespace e2e
