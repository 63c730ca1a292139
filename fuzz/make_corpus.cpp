// Writes the seed corpora of the fuzz targets, one directory per target:
//   make_corpus OUTDIR
// Savegames come from the fixture builder; the section texts are what the
// tool's own reader writes for them, plus a few hand-written texts that reach
// the corners of the notation the writer never produces.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <lz4frame.h>

#include "support/filefunc.h"
#include "fuzz_support.h"
#include "support/misc.h"
#include "wjfixture.h"
#include "test_stream.h"
#include "wjsavegame/wjsavegame.h"

namespace fs = std::filesystem;

namespace {

const char* const kSections[] = {"header.json", "mods.json", "settings.json", "aftersettings.json",
                                 "modelrep.json"};

// One frame with the given settings, to seed the decoder with the frame
// features the tool's own encoder never uses.
std::string frame(const std::string& content, const LZ4F_preferences_t& prefs) {
    std::string out(LZ4F_compressFrameBound(content.size(), &prefs), '\0');
    const size_t n = LZ4F_compressFrame(out.data(), out.size(), content.data(), content.size(), &prefs);
    if (LZ4F_isError(n)) std::abort();
    out.resize(n);
    return out;
}

std::string nested(const std::string& content, const LZ4F_preferences_t& prefs) {
    return frame(frame(content, prefs), prefs);
}

wjfixture::Savegame minimal() {
    wjfixture::Savegame save;
    save.remainder = "end";
    return save;
}

// The five section texts the reader writes for a savegame.
std::vector<std::string> section_texts(const std::string& savegame, const std::string& workdir) {
    const std::string input = workdir + "/input.sav";
    const std::string outdir = workdir + "/out";
    fuzz_support::write_file(input, savegame);
    fuzz_support::fresh_dir(outdir);
    TestStream fd(std::fopen(input.c_str(), "rb"), input);
    if (!fd.handle()) std::abort();
    wjsavegame_read(&fd, input.c_str(), outdir.c_str());
    std::vector<std::string> texts;
    for (const char* name : kSections) texts.push_back(fuzz_support::read_file(outdir + "/" + name));
    return texts;
}

void put(const fs::path& dir, const std::string& name, const std::string& data) {
    fs::create_directories(dir);
    fuzz_support::write_file((dir / name).string(), data);
}

// Texts that use what only the parser accepts.
const char* const kHandWritten[] = {
    "{\n  \"a\": 1,\n  'b': 'two',\n  \"c\": [1, 2,, 3,],\n  \"d\": {},\n}\n",
    "/* block */ // line\n[0x1F, 0X1f, 007, -0x10, 18446744073709551615, -9223372036854775808]\n",
    "{\"f\": 1.5e3, \"g\": -0.25, \"h\": 1., \"n\": null, \"r\": hex(\"00aBFf\"), \"e\": hex(\"\")}",
    "[\"esc \\b\\f\\n\\r\\t\\\"\\/\\\\ \\x\", 'it''s', \"\xc3\xa4\"]",
    "1, 2\n}\ntrailing",
    "[[[[{\"deep\": [[[]]]}]]]]",
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    fuzz_support::silence_stdout(); // the reader's progress lines
    const std::string work = fuzz_support::scratch_dir();

    const std::string small = wjfixture::build(wjfixture::small_sample());
    const std::string realistic = wjfixture::build(wjfixture::realistic_sample(2048));
    const std::string tiny = wjfixture::build(minimal());

    put(out / "fuzz_savegame", "small.sav", small);
    put(out / "fuzz_savegame", "realistic.sav", realistic);
    put(out / "fuzz_savegame", "minimal.sav", tiny);

    LZ4F_preferences_t checks{};
    checks.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
    checks.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    checks.frameInfo.contentSize = small.size();
    LZ4F_preferences_t linked{};
    linked.frameInfo.blockMode = LZ4F_blockLinked;
    linked.frameInfo.blockSizeID = LZ4F_max64KB;
    put(out / "fuzz_container", "small.sav", wjfixture::compressed(small));
    put(out / "fuzz_container", "minimal.sav", wjfixture::compressed(tiny));
    put(out / "fuzz_container", "checksums.sav", nested(small, checks));
    put(out / "fuzz_container", "linked.sav", nested(realistic, linked));
    put(out / "fuzz_container", "two_frames.sav", wjfixture::compressed(tiny) + wjfixture::compressed(tiny));

    int n = 0;
    for (const std::string& savegame : {small, tiny}) {
        const std::vector<std::string> texts = section_texts(savegame, work);
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string name = std::to_string(n) + "_" + kSections[i];
            put(out / "fuzz_parser", name, texts[i]);
            put(out / "fuzz_writer", name, std::string(1, static_cast<char>(i)) + texts[i]);
        }
        ++n;
    }
    n = 0;
    for (const char* text : kHandWritten) put(out / "fuzz_parser", "hand_" + std::to_string(n++) + ".json", text);
    return 0;
}
