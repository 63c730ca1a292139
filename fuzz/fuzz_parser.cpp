// Any bytes as the text of a section file. Beyond crashes, checks that what
// the writer makes of a parsed tree is a fixed point: parsing the written
// text again and writing it gives the same text; and that the text checked
// whole passes exactly when it parses, and read in steps, every list and
// block opened from the text in turn, gives the tree the whole parse gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "fuzz_tree.h"
#include "text_steps.h"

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

void check_steps(const std::string& input, bool parsed, const VAR* tree) {
    const VarText text = var_text_of(input.data(), input.size());
    VarCheck check;
    if (var_text_try_check(&text, &check) != parsed) {
        std::fprintf(stderr, "the check and the parse disagree on whether the text parses\n");
        std::abort();
    }
    if (!parsed) return;
    const std::string whole = fuzz_tree::export_text(tree);
    for (const bool open_blocks : {false, true}) {
        const Tree holder(var_create(nullptr, VAR_NONE));
        text_steps::read_level(text, var_text_top(&text), holder.get(), open_blocks);
        if (fuzz_tree::export_text(holder->children) != whole) {
            std::fprintf(stderr, "the text read in steps differs from the whole parse:\n%s\n", whole.c_str());
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Tree first;
    const bool parsed = parse(input, first);
    check_steps(input, parsed, first.get());
    if (!parsed || !first) return 0;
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
