// Any bytes as an uncompressed savegame, taken apart by the savegame reader
// from a file stream, as extraction does. When the reader accepts the input,
// the directory it wrote is packed again, and the result must be the input
// byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/filefunc.h"
#include "support/outputs.h"
#include "test_stream.h"
#include "fuzz_support.h"
#include "support/misc.h"
#include "savegame_scan.h"
#include "wjsavegame/wjsavegame.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_stdout();
    return 0;
}

namespace {

// Runs the reader on the file; false when it ended the process.
bool extract(const std::string& input, const std::string& outdir) {
    TestStream fd(std::fopen(input.c_str(), "rb"), input);
    if (!fd.handle()) std::abort();
    try {
        wjsavegame_read(&fd, input.c_str(), outdir.c_str());
    } catch (const WJExit&) {
        return false;
    }
    return true;
}

std::string pack(const std::string& dir) {
    const std::string output = dir + "/uncompressed.tmp";
    try {
        OutputFile fd = file_open_write(output.c_str());
        wjsavegame_write(&fd, dir.c_str());
        fd.commit();
    } catch (const WJExit&) {
        std::fprintf(stderr, "packing a directory the reader wrote failed\n");
        std::abort();
    }
    return fuzz_support::read_file(output);
}

// Inputs with another signature or version end at the header's first
// check, which the unit tests cover; passing them over keeps the fuzzer on
// the sections.
bool signature_and_version_pass(std::string_view bytes) {
    return bytes.size() < 8 || bytes.substr(0, 8) == std::string_view("wj**\x12\0\0\0", 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!signature_and_version_pass(bytes)) return 0;
    const std::string input = fuzz_support::scratch_dir() + "/input.sav";
    const std::string outdir = fuzz_support::scratch_dir() + "/out";
    fuzz_support::write_file(input, bytes);
    fuzz_support::fresh_dir(outdir);

    if (!extract(input, outdir)) return 0;

    if (!savegame_scan::scan(bytes).complete) {
        std::fprintf(stderr, "the reader accepted a savegame whose sections run past its end\n");
        std::abort();
    }
    if (pack(outdir) != bytes) {
        std::fprintf(stderr, "extracting and packing changed the savegame\n");
        std::abort();
    }
    return 0;
}
