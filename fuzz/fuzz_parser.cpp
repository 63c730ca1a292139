// Any bytes as the text of a section file. Beyond crashes, checks that what
// the writer makes of a parsed tree is a fixed point: parsing the written
// text again and writing it gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "fuzz_tree.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_stdout();
    return 0;
}

namespace {

using Tree = std::unique_ptr<VAR, fuzz_tree::ChainDeleter>;

// The parse, or null when the parser ended the process on a syntax error.
bool parse(const std::string& text, Tree& tree) {
    try {
        tree.reset(var_import_buffer(text.data(), text.size()));
        return true;
    } catch (const WJExit&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tree first;
    if (!parse(std::string(reinterpret_cast<const char*>(data), size), first) || !first) return 0;
    if (!fuzz_tree::names_survive_writing(first.get())) return 0;

    const std::string written = fuzz_tree::export_text(first.get());
    Tree second;
    if (!parse(written, second)) {
        std::fprintf(stderr, "the parser rejects the writer's text:\n%s\n", written.c_str());
        std::abort();
    }
    if (fuzz_tree::export_text(second.get()) != written) {
        std::fprintf(stderr, "writing the text read back changes it:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}
