// Any bytes as a section file on the packing side: the first byte picks the
// section, the rest is its text. The tree is turned into the section's record
// and written as packing writes it; the written bytes must then read back
// into a record that writes the same bytes again. A tree the import accepts
// must also make a record whose own text file, as extraction writes it, the
// import accepts again and packs to the same bytes: nothing that packs comes
// out of extraction in a form that packing refuses. Packing the text as a
// file, its list's entries read from the text one at a time, must refuse
// what the tree's import refuses and write what it writes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "fuzz_tree.h"
#include "test_stream.h"
#include "support/misc.h"
#include "wjsavegame/wjsavegame.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_stdout();
    return 0;
}

namespace {

using Tree = std::unique_ptr<VAR, fuzz_tree::ChainDeleter>;

// The bytes a writing function puts on a stream. The stream's buffer goes
// also when the function ends the run: it is made when the stream closes,
// which is before the buffer's holder goes.
template <typename WriteFn>
std::string written_bytes(WriteFn write) {
    struct Buffer {
        char* bytes = nullptr;
        size_t size = 0;
        ~Buffer() { std::free(bytes); }
    } buffer;
    {
        TestStream fd(open_memstream(&buffer.bytes, &buffer.size), "memory");
        if (!fd.handle()) std::abort();
        write(&fd);
    }
    return std::string(buffer.bytes, buffer.size);
}

// Import, write, read back and write again for one section record type.
template <typename T>
struct Section {
    T* (*import)(T*, const VAR*);
    VAR* (*export_tree)(const T*);
    void (*write)(FileStream*, T*);
    void (*unserialize)(FileStream*, T*);
    void (*serialize)(FileStream*, T*);
    T* (*create)();
    void (*release)(T*);
    void (*pack)(FileStream*, const char*);

    void check(const VAR* tree, const std::string& text) const {
        std::unique_ptr<T, void (*)(T*)> record(nullptr, release);
        bool refused = false;
        try {
            record.reset(import(nullptr, tree));
        } catch (const WJExit&) {
            refused = true; // a tree that cannot make a record, such as a name that is not a string
        }
        if (!tree) return;
        const std::string first = refused ? "" : written_bytes([&](FileStream* fd) { write(fd, record.get()); });
        check_packing(text, refused, first);
        if (refused) return;

        std::unique_ptr<T, void (*)(T*)> back(create(), release);
        TestStream fd(fmemopen(const_cast<char*>(first.data()), first.size(), "rb"), "memory");
        if (!fd.handle()) std::abort();
        try {
            unserialize(&fd, back.get());
        } catch (const WJExit&) {
            std::fprintf(stderr, "a written section does not read back\n");
            std::abort();
        }
        const bool all_read = std::ftell(fd.handle()) == static_cast<long>(first.size());
        if (!all_read) {
            std::fprintf(stderr, "reading a written section leaves bytes over\n");
            std::abort();
        }
        if (written_bytes([&](FileStream* out) { serialize(out, back.get()); }) != first) {
            std::fprintf(stderr, "a section read back writes different bytes\n");
            std::abort();
        }
        check_own_text(back.get(), first);
    }

    // The text as a section file, packed.
    void check_packing(const std::string& text, bool refused, const std::string& bytes) const {
        const std::string file = fuzz_support::scratch_dir() + "/section.json";
        fuzz_support::write_file(file, text);
        std::string packed;
        bool pack_refused = false;
        try {
            packed = written_bytes([&](FileStream* fd) { pack(fd, file.c_str()); });
        } catch (const WJExit&) {
            pack_refused = true;
        }
        if (pack_refused != refused) {
            std::fprintf(stderr, "packing the file %s what the tree's import %s:\n%s\n",
                         pack_refused ? "refuses" : "takes", refused ? "refuses" : "takes", text.c_str());
            std::abort();
        }
        if (!refused && packed != bytes) {
            std::fprintf(stderr, "packing the file writes other bytes than the tree's import:\n%s\n", text.c_str());
            std::abort();
        }
    }

    void check_own_text(const T* record, const std::string& bytes) const {
        const Tree exported(export_tree(record));
        const std::string text = fuzz_tree::export_text(exported.get());
        std::unique_ptr<T, void (*)(T*)> again(nullptr, release);
        try {
            const Tree parsed(var_import_buffer(text.data(), text.size()));
            again.reset(import(nullptr, parsed.get()));
        } catch (const WJExit&) {
            std::fprintf(stderr, "packing refuses the text extraction writes:\n%s\n", text.c_str());
            std::abort();
        }
        if (written_bytes([&](FileStream* fd) { write(fd, again.get()); }) != bytes) {
            std::fprintf(stderr, "the text extraction writes packs to other bytes:\n%s\n", text.c_str());
            std::abort();
        }
    }
};

#define WJ_SECTION(T)                                                                                      \
    Section<T> {                                                                                           \
        T##_mervo_import, T##_mervo_export, T##_write, T##_unserialize, T##_serialize, T##_new, T##_free, T##_pack \
    }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Tree tree;
    try {
        tree.reset(var_import_buffer(text.data(), text.size()));
    } catch (const WJExit&) {
        return 0;
    }
    switch (data[0] % 5) {
    case 0: WJ_SECTION(WJHeader).check(tree.get(), text); break;
    case 1: WJ_SECTION(WJMods).check(tree.get(), text); break;
    case 2: WJ_SECTION(WJSettingsConfig).check(tree.get(), text); break;
    case 3: WJ_SECTION(WJAfterSettings).check(tree.get(), text); break;
    default: WJ_SECTION(WJModelRep).check(tree.get(), text); break;
    }
    return 0;
}
