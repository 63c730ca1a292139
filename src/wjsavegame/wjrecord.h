// Savegame records described once. Each record type has one table of its
// fields in file order: the key that names a field in dumps and text files,
// its width and signedness in the savegame, and how a dump shows it. Reading,
// writing, dumping, the tree a text file is written from and the import of
// an edited tree all walk that table, so no field can be handled one way in
// one of them and another way in the next.
//
// The import is strict where a value cannot be packed as written: it ends the
// run naming the file, the line, the key, what was found and what would fit;
// so it does for an unknown key that looks like one the block lacks, a typo
// that would pack the field as 0. It is lenient where the savegame layout
// lets it be (a missing key packs as 0, another unknown key or a repeated one
// is passed over), and then says so in a warning. A directory that
// extraction wrote passes without a word.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "support/filefunc.h"
#include "support/memfunc.h"
#include "mervo/mervo.h"
#include "support/misc.h"
#include "wjsavegame/wjshape.h"

namespace wjrecord {

// ---- field tables ------------------------------------------------------------

enum class Kind {
    U8,
    U16,
    U32,
    S32,
    S64,
    Signature, // four bytes in one block; one line and one tree element each
    String,    // a wjstring
    List,      // a count, then that many element records
    Position,  // where the stream stood; in dumps only, neither in the savegame nor in the tree
};

enum class Shown { Decimal, Hex };

template <typename R>
struct ListOps;

// One field of the record R; the member pointer that matches kind is set.
template <typename R>
struct Field {
    const char* key;
    Kind kind;
    Shown shown;
    uint8_t R::*u8 = nullptr;
    uint16_t R::*u16 = nullptr;
    uint32_t R::*u32 = nullptr;
    int32_t R::*s32 = nullptr;
    int64_t R::*s64 = nullptr;
    uint8_t (R::*signature)[4] = nullptr;
    wjstring R::*string = nullptr;
    uint64_t R::*position = nullptr;
    const ListOps<R>* list = nullptr;
};

template <typename R>
constexpr Field<R> u8(const char* key, uint8_t R::*member, Shown shown) {
    Field<R> f{key, Kind::U8, shown};
    f.u8 = member;
    return f;
}
template <typename R>
constexpr Field<R> u16(const char* key, uint16_t R::*member, Shown shown) {
    Field<R> f{key, Kind::U16, shown};
    f.u16 = member;
    return f;
}
template <typename R>
constexpr Field<R> u32(const char* key, uint32_t R::*member, Shown shown) {
    Field<R> f{key, Kind::U32, shown};
    f.u32 = member;
    return f;
}
template <typename R>
constexpr Field<R> s32(const char* key, int32_t R::*member, Shown shown) {
    Field<R> f{key, Kind::S32, shown};
    f.s32 = member;
    return f;
}
template <typename R>
constexpr Field<R> s64(const char* key, int64_t R::*member, Shown shown) {
    Field<R> f{key, Kind::S64, shown};
    f.s64 = member;
    return f;
}
template <typename R>
constexpr Field<R> signature(const char* key, uint8_t (R::*member)[4]) {
    Field<R> f{key, Kind::Signature, Shown::Hex};
    f.signature = member;
    return f;
}
template <typename R>
constexpr Field<R> wjstr(const char* key, wjstring R::*member) {
    Field<R> f{key, Kind::String, Shown::Decimal};
    f.string = member;
    return f;
}
template <typename R>
constexpr Field<R> position(const char* key, uint64_t R::*member) {
    Field<R> f{key, Kind::Position, Shown::Hex};
    f.position = member;
    return f;
}
template <typename R>
constexpr Field<R> list(const char* key, const ListOps<R>& ops) {
    Field<R> f{key, Kind::List, Shown::Decimal};
    f.list = &ops;
    return f;
}

// Specialised for every record type: `fields`, and for section records the
// headings `reading` and `writing` around their dumps.
template <typename R>
struct Table;

// Some of a record's fields, in table order; all of them by default.
template <typename R>
struct FieldSpan {
    const Field<R>* first = std::begin(Table<R>::fields);
    const Field<R>* last = std::end(Table<R>::fields);
    const Field<R>* begin() const { return first; }
    const Field<R>* end() const { return last; }
};

// ---- messages about an import ---------------------------------------------

// Where the record being imported stands: the file its messages name, the
// text it is read from, and the entry of a list it is.
struct Place {
    const char* file = nullptr;     // the section file; null for a tree that comes from no file
    const VarText* text = nullptr; // the text lists and blocks left in it are read from (VAR_FLAG_IN_TEXT)
    const char* list = nullptr;     // key of the list it is an entry of; null for the file's own block
    size_t entry = 0;               // its number in that list, 1 for the first
    // Read once more, after its messages were said: it says nothing again.
    bool again = false;

    Place entry_of(const char* key, size_t number) const;
    Place once_more() const;
};

// A key a record's block may hold; count_of names the list a count key
// counts, for a key that the tree leaves out because the list gives it.
struct KeyInfo {
    const char* key;
    const char* count_of;
};
struct Keys {
    const KeyInfo* keys;
    size_t size;
};

enum class Width { W8, W16, W32, W64 };

// The children of a list or block one after the other, whether the tree
// links them or they are still in the text (VAR_FLAG_IN_TEXT). A child read
// from the text lives until the next one is asked for; a block among them
// comes with its keys and values, as in a tree.
class Children {
public:
    Children(const VAR* parent, const Place& place);
    const VAR* next();

private:
    const VarText* text_ = nullptr;
    VarLevel level_;
    const VAR* linked_ = nullptr;
    Owned<VAR, var_free> read_;
};

// The section file read whole, for packing. Says what there is to say about
// the file itself: edits saved beside it under a name with .txt added, a
// UTF-16 file (read as the same text in UTF-8), escapes the notation does not
// know. A syntax error ends the run after the parser's report and, when the
// byte it stopped at is a likely slip (a typographic quote, a non-breaking
// space, UTF-16 without its byte-order mark), a line that says what to do.
VarText read_section_text(const char* filename);
// The block a section file's text holds, read from it with its keys and
// values, the lists and blocks among them left in the text; ends the run
// when the file holds no value or something else than a block, and warns
// about values after it.
Owned<VAR, var_free> read_root(const Place& place);

// The block a section file holds, given its first value and the one that
// follows it, if any; ends the run for anything else than a block, and warns
// about a value after it, which nothing reads.
const VAR* import_root(const VAR* first, const VAR* second, const Place& place);
// Ends the run for a value without a key and for an unknown key that looks
// like a key the block lacks (the same letters in another case, or one or
// two letters added, dropped or changed: a typo would pack the field as 0);
// warns about other keys the record does not have and about keys given
// twice (the first one counts).
void check_keys(const VAR* map, const Place& place, Keys keys);
// The value under key, when it fits a field of that width; 0 and a warning
// when the key is missing. A 32-bit field takes both readings extraction
// writes (-2^31 to 2^32 - 1), an 8- or 16-bit field its signed and unsigned
// ranges alike.
int64_t import_integer(const VAR* map, const char* key, Width width, const Place& place);
void import_signature(uint8_t (&bytes)[4], const VAR* map, const char* key, const Place& place);
// The record gets its own copy of the text, or of the raw bytes. A text that
// is not UTF-8 packs as it stands, with a warning.
void import_string(wjstring& s, const VAR* map, const char* key, const Place& place);
// The list or map under key, or null (and a warning) when the key is missing.
const VAR* import_list(const VAR* map, const char* key, const Place& place);
// Ends the run unless the entry is a block of keys and values.
void check_entry(const VAR* entry, const Place& place, Keys keys);
// Ends the run unless a list of that many entries fits its count.
void check_count(size_t entries, const VAR* list, const char* key, const Place& place);
// Ends the run with one line about the value v (line taken from v when it is
// not null): "ERROR: FILE, line N: TEXT\n".
[[noreturn]] void refuse(const Place& place, const VAR* v, const std::string& text);

// ---- shared pieces -------------------------------------------------------------

void dump_line(size_t ident_level, const char* fmt, ...) WJ_PRINTF(2, 3);
void dump_decimal(size_t ident_level, const char* key, int64_t value);
void dump_unsigned(size_t ident_level, const char* key, uint64_t value);
void dump_hex(size_t ident_level, const char* key, int digits, uint64_t value);
void dump_signature(size_t ident_level, const char* key, const uint8_t (&bytes)[4]);
void dump_string(size_t ident_level, const char* key, const wjstring& s);

void read_string(FileStream* fd, wjstring& s);
void release_string(wjstring& s);
uint64_t stream_position(FileStream* fd);

VAR* add(VAR* parent, VAR* child);
VAR* export_signature(const char* key, const uint8_t (&bytes)[4]);
// A string holding a zero byte would be cut at it in quoted text, so it is
// carried as raw bytes instead.
VAR* export_string(const char* key, const wjstring& s);

bool headings_shown();
bool reject_null_read(const void* obj);
bool reject_null_write(const void* obj);

// Every integer of a record is read and written through these; the four
// bytes of a signature and the strings through read_fields and write_fields.
inline void read_value(FileStream* fd, uint8_t& v) { file_readinto_u8(fd, &v, 1); }
inline void read_value(FileStream* fd, uint16_t& v) { file_readinto_u16(fd, &v, 1); }
inline void read_value(FileStream* fd, uint32_t& v) { file_readinto_u32(fd, &v, 1); }
inline void read_value(FileStream* fd, int32_t& v) { file_readinto_s32(fd, &v, 1); }
inline void read_value(FileStream* fd, int64_t& v) { file_readinto_s64(fd, &v, 1); }
inline void write_value(FileStream* fd, const uint8_t& v) { file_write_u8(fd, &v, 1); }
inline void write_value(FileStream* fd, const uint16_t& v) { file_write_u16(fd, &v, 1); }
inline void write_value(FileStream* fd, const uint32_t& v) { file_write_u32(fd, &v, 1); }
inline void write_value(FileStream* fd, const int32_t& v) { file_write_s32(fd, &v, 1); }
inline void write_value(FileStream* fd, const int64_t& v) { file_write_s64(fd, &v, 1); }

template <typename T>
void dump_integer(size_t ident_level, const char* key, Shown shown, T value) {
    using Bits = std::make_unsigned_t<T>;
    if (shown == Shown::Hex) {
        dump_hex(ident_level, key, static_cast<int>(2 * sizeof(T)), static_cast<Bits>(value));
    } else if (std::is_signed<T>::value) {
        dump_decimal(ident_level, key, static_cast<int64_t>(value));
    } else {
        dump_unsigned(ident_level, key, static_cast<uint64_t>(value));
    }
}

// Counts are unsigned whatever the field's type: a negative int32 is a huge count.
template <typename Count>
size_t as_count(Count count) {
    return static_cast<uint32_t>(count);
}

template <typename R>
R* new_record() {
    return static_cast<R*>(memory_alloc(sizeof(R)));
}

// ---- one record, walked field by field --------------------------------------------

template <typename R>
void release_fields(R& r) {
    for (const Field<R>& f : Table<R>::fields) {
        if (f.kind == Kind::String) release_string(r.*f.string);
        if (f.kind == Kind::List) f.list->release(r);
    }
}

template <typename R>
void free_record(R* obj) {
    if (obj == nullptr) return;
    release_fields(*obj);
    std::free(obj);
}

template <typename R>
void read_field(FileStream* fd, R& r, const Field<R>& f) {
    switch (f.kind) {
    case Kind::U8: read_value(fd, r.*f.u8); break;
    case Kind::U16: read_value(fd, r.*f.u16); break;
    case Kind::U32: read_value(fd, r.*f.u32); break;
    case Kind::S32: read_value(fd, r.*f.s32); break;
    case Kind::S64: read_value(fd, r.*f.s64); break;
    case Kind::Signature: file_readinto_u8(fd, r.*f.signature, 4); break;
    case Kind::String: read_string(fd, r.*f.string); break;
    case Kind::List: f.list->read(fd, r); break;
    case Kind::Position: r.*f.position = stream_position(fd); break;
    }
}

template <typename R>
void read_fields(FileStream* fd, R& r) {
    for (const Field<R>& f : Table<R>::fields) read_field(fd, r, f);
}

template <typename R>
void write_field(FileStream* fd, R& r, const Field<R>& f) {
    switch (f.kind) {
    case Kind::U8: write_value(fd, r.*f.u8); break;
    case Kind::U16: write_value(fd, r.*f.u16); break;
    case Kind::U32: write_value(fd, r.*f.u32); break;
    case Kind::S32: write_value(fd, r.*f.s32); break;
    case Kind::S64: write_value(fd, r.*f.s64); break;
    case Kind::Signature: file_write_u8(fd, r.*f.signature, 4); break;
    case Kind::String: file_write_wjstring(fd, &(r.*f.string), 1); break;
    case Kind::List: f.list->write(fd, r); break;
    case Kind::Position: r.*f.position = stream_position(fd); break;
    }
}

template <typename R>
void write_fields(FileStream* fd, R& r) {
    for (const Field<R>& f : Table<R>::fields) write_field(fd, r, f);
}

template <typename R>
void dump_field(const R& r, size_t level, const Field<R>& f) {
    switch (f.kind) {
    case Kind::U8: dump_integer(level, f.key, f.shown, r.*f.u8); break;
    case Kind::U16: dump_integer(level, f.key, f.shown, r.*f.u16); break;
    case Kind::U32: dump_integer(level, f.key, f.shown, r.*f.u32); break;
    case Kind::S32: dump_integer(level, f.key, f.shown, r.*f.s32); break;
    case Kind::S64: dump_integer(level, f.key, f.shown, r.*f.s64); break;
    case Kind::Signature: dump_signature(level, f.key, r.*f.signature); break;
    case Kind::String: dump_string(level, f.key, r.*f.string); break;
    case Kind::List: f.list->dump(r, level, f); break;
    case Kind::Position: dump_hex(level, f.key, 8, r.*f.position); break;
    }
}

template <typename R>
void dump_fields(const R& r, size_t level) {
    for (const Field<R>& f : Table<R>::fields) dump_field(r, level, f);
}

// The tree shows unsigned 32-bit fields as signed values (2^32 - 1 as -1);
// narrower ones keep their unsigned value. A position has no node.
template <typename R>
VAR* export_field(const R& r, const Field<R>& f) {
    switch (f.kind) {
    case Kind::U8: return var_create_int(f.key, r.*f.u8);
    case Kind::U16: return var_create_int(f.key, r.*f.u16);
    case Kind::U32: return var_create_int(f.key, static_cast<int32_t>(r.*f.u32));
    case Kind::S32: return var_create_int(f.key, r.*f.s32);
    case Kind::S64: return var_create_int64(f.key, r.*f.s64);
    case Kind::Signature: return export_signature(f.key, r.*f.signature);
    case Kind::String: return export_string(f.key, r.*f.string);
    case Kind::List: return f.list->export_entries(r, f.key);
    case Kind::Position: break;
    }
    return nullptr;
}

template <typename R>
VAR* export_fields(const R& r) {
    Owned<VAR, var_free> root(var_create(nullptr, VAR_MAP));
    for (const Field<R>& f : Table<R>::fields) {
        if (VAR* node = export_field(r, f)) add(root.get(), node);
    }
    return root.release();
}

// Most keys a record's block has.
constexpr size_t MOST_KEYS = 32;

template <typename R>
Keys keys_of() {
    static_assert(std::size(Table<R>::fields) <= MOST_KEYS, "check_keys keeps one node per key on its stack");
    static const auto keys = [] {
        std::array<KeyInfo, std::size(Table<R>::fields)> all{};
        for (size_t i = 0; i < all.size(); ++i) {
            const Field<R>& f = Table<R>::fields[i];
            // Positions have no key in the tree; a list's count is its length.
            all[i] = {f.kind == Kind::Position ? nullptr : f.key, nullptr};
            if (f.kind == Kind::List) all[i].count_of = f.list->count_key;
        }
        return all;
    }();
    return Keys{keys.data(), keys.size()};
}

template <typename T>
T narrowed(int64_t value) {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(value));
}

template <typename R>
void import_field(R& r, const Field<R>& f, const VAR* map, const Place& place) {
    switch (f.kind) {
    case Kind::U8: r.*f.u8 = narrowed<uint8_t>(import_integer(map, f.key, Width::W8, place)); break;
    case Kind::U16: r.*f.u16 = narrowed<uint16_t>(import_integer(map, f.key, Width::W16, place)); break;
    case Kind::U32: r.*f.u32 = narrowed<uint32_t>(import_integer(map, f.key, Width::W32, place)); break;
    case Kind::S32: r.*f.s32 = narrowed<int32_t>(import_integer(map, f.key, Width::W32, place)); break;
    case Kind::S64: r.*f.s64 = import_integer(map, f.key, Width::W64, place); break;
    case Kind::Signature: import_signature(r.*f.signature, map, f.key, place); break;
    case Kind::String: import_string(r.*f.string, map, f.key, place); break;
    case Kind::List: f.list->import(r, import_list(map, f.key, place), f.key, place); break;
    case Kind::Position: break;
    }
}

// map's keys and values are linked into it: a block of a tree, or one read
// from a text with its keys (Children, read_root).
template <typename R>
void import_fields(R& r, const VAR* map, const Place& place) {
    check_keys(map, place, keys_of<R>());
    for (const Field<R>& f : Table<R>::fields) import_field(r, f, map, place);
}

// A record that releases what it holds when it goes.
template <typename R>
struct Scratch {
    R record{};
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { release_fields(record); }
};

// Creates the record when obj is null; the holder releases it if the import ends the process.
template <typename R>
class ImportTarget {
public:
    explicit ImportTarget(R* obj) : created_(obj ? nullptr : new_record<R>()), record_(obj ? obj : created_.get()) {}
    R& record() { return *record_; }
    R* finish() {
        (void)created_.release();
        return record_;
    }

private:
    Owned<R, free_record<R>> created_;
    R* record_;
};

// ---- a record streamed ----------------------------------------------------------------
// A section of millions of entries is never held whole: its text is written
// and its dump printed an entry at a time as the entries are read, and where
// the sections end is found by walking their lengths alone.

// The last field of R that has a node in the tree: no separator follows it.
template <typename R>
constexpr size_t last_node() {
    size_t last = 0;
    for (size_t i = 0; i < std::size(Table<R>::fields); ++i) {
        if (Table<R>::fields[i].kind != Kind::Position) last = i;
    }
    return last;
}

// Reads r from fd and writes the text of its tree as it goes: byte for byte
// what var_export writes of export_fields(r) at level, with the separator
// after it. A list's entries pass one at a time and are not kept in r.
template <typename R>
void stream_text(FileStream* fd, R& r, bool last, VarTextOut& out, int level) {
    const Owned<VAR, var_free> root(var_create(nullptr, VAR_MAP));
    var_export_open(root.get(), out, level);
    for (size_t i = 0; i < std::size(Table<R>::fields); ++i) {
        const Field<R>& f = Table<R>::fields[i];
        const bool final = i == last_node<R>();
        if (f.kind == Kind::List) {
            f.list->stream_text(fd, r, f, final, out, level + 2);
            continue;
        }
        read_field(fd, r, f);
        const Owned<VAR, var_free> node(export_field(r, f));
        if (node) var_export_node(node.get(), final, out, level + 2);
    }
    var_export_close(root.get(), last, out, level);
}

// Reads r from fd and prints the lines of its dump as it goes, those
// dump_fields prints. A list's entries pass one at a time and are not kept.
template <typename R>
void stream_dump(FileStream* fd, R& r, size_t level) {
    for (const Field<R>& f : Table<R>::fields) {
        if (f.kind == Kind::List) {
            f.list->stream_dump(fd, r, level, f);
        } else {
            read_field(fd, r, f);
            dump_field(r, level, f);
        }
    }
}

// The bytes of a savegame as they go by, for a walk that needs their
// lengths alone: nothing is kept but the piece at hand.
class LayoutWalk {
public:
    virtual ~LayoutWalk() = default;

    // n bytes into bytes; false when the data ends first.
    bool try_take(unsigned char* bytes, size_t n);
    bool try_skip(uint64_t n);
    // How far the walk has come from the start of the data.
    uint64_t offset() const { return before_ + static_cast<uint64_t>(at_ - start_); }

protected:
    // The next piece of the data, or false at its end. The last piece stays
    // where it is until this is called again.
    virtual bool next_piece(const char*& data, size_t& size) = 0;
    // What the walk has not come to of the piece at hand; the walk is past it.
    size_t take_rest(const char*& data);

private:
    bool refill();

    const char* start_ = nullptr;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    uint64_t before_ = 0; // bytes of the pieces before the one at hand
};

template <typename T>
bool try_walk_value(LayoutWalk& in, T& value) {
    unsigned char bytes[sizeof(T)];
    if (!in.try_take(bytes, sizeof bytes)) return false;
    value = load_le<T>(bytes);
    return true;
}

// Walks past a record of R as the savegame lays it down, each field by the
// width of its kind and each string and list by the count the data gives;
// false when the data ends inside it.
template <typename R>
bool try_walk_fields(LayoutWalk& in, FieldSpan<R> fields) {
    for (const Field<R>& f : fields) {
        bool whole = true;
        switch (f.kind) {
        case Kind::U8: whole = in.try_skip(sizeof(uint8_t)); break;
        case Kind::U16: whole = in.try_skip(sizeof(uint16_t)); break;
        case Kind::U32: whole = in.try_skip(sizeof(uint32_t)); break;
        case Kind::S32: whole = in.try_skip(sizeof(int32_t)); break;
        case Kind::S64: whole = in.try_skip(sizeof(int64_t)); break;
        case Kind::Signature: whole = in.try_skip(sizeof(uint8_t[4])); break;
        case Kind::String: {
            uint32_t len = 0;
            whole = try_walk_value(in, len) && in.try_skip(len);
            break;
        }
        case Kind::List: whole = f.list->try_walk(in); break;
        case Kind::Position: break;
        }
        if (!whole) return false;
    }
    return true;
}

template <typename R>
bool try_walk_fields(LayoutWalk& in) {
    return try_walk_fields<R>(in, FieldSpan<R>{});
}

// ---- lists of element records ------------------------------------------------------

// Entries are read in batches of growing size, so that a damaged count
// cannot make us reserve memory for data the file does not hold.
constexpr size_t FIRST_ENTRY_BATCH = 16;

// Resizes an entry array from old_size to new_size (> 0) elements, the new ones zeroed.
template <typename E>
E* resize_entries(E* entries, size_t old_size, size_t new_size) {
    const size_t bytes = new_size * sizeof(E);
    E* grown = static_cast<E*>(entries ? memory_realloc(entries, bytes) : memory_alloc(bytes));
    std::memset(static_cast<void*>(grown + old_size), 0, (new_size - old_size) * sizeof(E));
    return grown;
}

template <typename R>
struct ListOps {
    const char* count_key; // the count's name in dumps; the tree has no such key
    Shown count_shown;
    void (*read)(FileStream* fd, R& r);
    void (*write)(FileStream* fd, R& r);
    void (*dump)(const R& r, size_t level, const Field<R>& field);
    VAR* (*export_entries)(const R& r, const char* key);
    void (*import)(R& r, const VAR* list, const char* key, const Place& place);
    void (*release)(R& r);
    // Packing, with the entries one at a time (see pack_section_text): each
    // imported once with all the import has to say and counted; dumped;
    // written.
    void (*check_each)(R& r, const VAR* list, const char* key, const Place& place);
    void (*dump_each)(const R& r, size_t level, const Field<R>& field, const VAR* list, const Place& place);
    void (*write_each)(FileStream* fd, const R& r, const VAR* list, const char* key, const Place& place);
    // The list read an entry at a time (see stream_text, stream_dump and
    // try_walk_fields): the count is kept in the record, the entries are not.
    void (*stream_text)(FileStream* fd, R& r, const Field<R>& field, bool last, VarTextOut& out, int level);
    void (*stream_dump)(FileStream* fd, R& r, size_t level, const Field<R>& field);
    bool (*try_walk)(LayoutWalk& in);
    // The fields of an entry as plain data (see shape_of).
    const RecordShape& (*entry_shape)();
};

// The list of E in R: a count member and an array member.
template <typename R, typename E, typename Count, Count R::*CountOf, E* R::*EntriesOf>
struct ListOf {
    static void release(R& r) {
        E*& entries = r.*EntriesOf;
        for (size_t i = 0; i < as_count(r.*CountOf) && entries != nullptr; ++i) release_fields(entries[i]);
        std::free(entries);
        entries = nullptr;
        r.*CountOf = 0;
    }

    // The count, then each entry in turn, read into a record of its own that
    // use(entry, index) gets and then lets go (its strings go with it, also
    // when a read ends the run half-way); begin(count) comes between the
    // count and the first entry. The one way a list is read from a savegame,
    // whether its entries are kept or passed on one at a time.
    template <typename Begin, typename Use>
    static void read_each(FileStream* fd, Begin begin, Use use) {
        Count count{};
        read_value(fd, count);
        begin(count);
        Scratch<E> held;
        for (size_t i = 0; i < as_count(count); ++i) {
            read_fields(fd, held.record);
            use(held.record, i);
            release_fields(held.record);
        }
    }

    // The count always covers every entry that may hold memory, so releasing
    // the record is safe when a read ends the process.
    static void read(FileStream* fd, R& r) {
        release(r);
        Count declared{};
        size_t capacity = 0;
        E*& entries = r.*EntriesOf;
        read_each(
            fd, [&declared](Count count) { declared = count; },
            [&](E& entry, size_t i) {
                if (i == capacity) {
                    const size_t wanted = std::min(as_count(declared), std::max(FIRST_ENTRY_BATCH, 2 * capacity));
                    entries = resize_entries(entries, capacity, wanted);
                    capacity = wanted;
                }
                entries[i] = std::exchange(entry, E{});
                r.*CountOf = static_cast<Count>(i + 1);
            });
        r.*CountOf = declared;
    }

    static void write(FileStream* fd, R& r) {
        write_value(fd, r.*CountOf);
        for (size_t i = 0; i < as_count(r.*CountOf); ++i) write_fields(fd, (r.*EntriesOf)[i]);
    }

    // The count's line and the list's own, before the entries.
    static void dump_head(const R& r, size_t level, const Field<R>& field) {
        dump_integer(level, field.list->count_key, field.list->count_shown, r.*CountOf);
        dump_line(level, "%s: \n", field.key);
    }

    static void dump(const R& r, size_t level, const Field<R>& field) {
        dump_head(r, level, field);
        for (size_t i = 0; i < as_count(r.*CountOf); ++i) dump_fields((r.*EntriesOf)[i], level + 1);
    }

    static VAR* export_entries(const R& r, const char* key) {
        Owned<VAR, var_free> array(var_create(key, VAR_ARRAY));
        for (size_t i = 0; i < as_count(r.*CountOf); ++i) add(array.get(), export_fields((r.*EntriesOf)[i]));
        return array.release();
    }

    // No entries are kept, so the count read is all release needs.
    static void stream_text(FileStream* fd, R& r, const Field<R>& field, bool last, VarTextOut& out, int level) {
        release(r);
        const Owned<VAR, var_free> list(var_create(field.key, VAR_ARRAY));
        read_each(
            fd,
            [&](Count count) {
                r.*CountOf = count;
                var_export_open(list.get(), out, level);
            },
            [&](const E& entry, size_t i) {
                const Owned<VAR, var_free> tree(export_fields(entry));
                var_export_node(tree.get(), i + 1 == as_count(r.*CountOf), out, level + 2);
            });
        var_export_close(list.get(), last, out, level);
    }

    static void stream_dump(FileStream* fd, R& r, size_t level, const Field<R>& field) {
        release(r);
        read_each(
            fd,
            [&](Count count) {
                r.*CountOf = count;
                dump_head(r, level, field);
            },
            [level](const E& entry, size_t) { dump_fields(entry, level + 1); });
    }

    static bool try_walk(LayoutWalk& in) {
        Count count{};
        if (!try_walk_value(in, count)) return false;
        for (size_t i = 0; i < as_count(count); ++i) {
            if (!try_walk_fields<E>(in)) return false;
        }
        return true;
    }

    // Each entry of a list or map node in turn, imported into a record of its
    // own that use gets and then lets go; the number of entries. No node, no
    // entries.
    template <typename Use>
    static size_t each_entry(const VAR* list, const char* key, const Place& place, Use use) {
        size_t number = 0;
        Children children(list, place);
        for (const VAR* child = children.next(); child != nullptr; child = children.next()) {
            const Place at = place.entry_of(key, ++number);
            check_entry(child, at, keys_of<E>());
            Scratch<E> entry;
            import_fields(entry.record, child, at);
            use(entry.record);
        }
        return number;
    }

    // Rebuilds the entries from the children of a list or map node.
    static void import(R& r, const VAR* list, const char* key, const Place& place) {
        release(r);
        size_t children = 0;
        for (Children counted(list, place); counted.next() != nullptr;) ++children;
        if (children == 0) return;
        E*& entries = r.*EntriesOf;
        entries = resize_entries(entries, 0, children);
        r.*CountOf = static_cast<Count>(children);
        size_t i = 0;
        each_entry(list, key, place, [&entries, &i](E& e) { entries[i++] = std::exchange(e, E{}); });
    }

    // The record keeps the count only: its entries stay in the text.
    static void check_each(R& r, const VAR* list, const char* key, const Place& place) {
        const size_t entries = each_entry(list, key, place, [](const E&) {});
        check_count(entries, list, key, place);
        r.*CountOf = static_cast<Count>(entries);
    }

    static void dump_each(const R& r, size_t level, const Field<R>& field, const VAR* list, const Place& place) {
        dump_head(r, level, field);
        each_entry(list, field.key, place, [level](const E& e) { dump_fields(e, level + 1); });
    }

    static void write_each(FileStream* fd, const R& r, const VAR* list, const char* key, const Place& place) {
        write_value(fd, r.*CountOf);
        each_entry(list, key, place, [fd](E& e) { write_fields(fd, e); });
    }
};

template <typename R>
const RecordShape& shape_of();

template <typename R, typename E, typename Count, Count R::*CountOf, E* R::*EntriesOf>
constexpr ListOps<R> list_of(const char* count_key, Shown count_shown) {
    using L = ListOf<R, E, Count, CountOf, EntriesOf>;
    static_assert(sizeof(Count) == sizeof(uint32_t), "a list's count takes four bytes");
    return {count_key,   count_shown,   L::read,      L::write,       L::dump,          L::export_entries,
            L::import,   L::release,    L::check_each, L::dump_each,  L::write_each,    L::stream_text,
            L::stream_dump, L::try_walk, shape_of<E>};
}

// ---- records as plain data ------------------------------------------------------------

// R's fields as wjshape.h describes them, made once from its table.
template <typename R>
const RecordShape& shape_of() {
    static const RecordShape shape = [] {
        RecordShape made;
        for (const Field<R>& f : Table<R>::fields) {
            switch (f.kind) {
            case Kind::U8: made.fields.push_back({f.key, FieldShape::NUMBER, 1, nullptr}); break;
            case Kind::U16: made.fields.push_back({f.key, FieldShape::NUMBER, 2, nullptr}); break;
            case Kind::U32:
            case Kind::S32: made.fields.push_back({f.key, FieldShape::NUMBER, 4, nullptr}); break;
            case Kind::S64: made.fields.push_back({f.key, FieldShape::NUMBER, 8, nullptr}); break;
            case Kind::Signature: made.fields.push_back({f.key, FieldShape::SIGNATURE, 4, nullptr}); break;
            case Kind::String: made.fields.push_back({f.key, FieldShape::TEXT, 4, nullptr}); break;
            case Kind::List: made.fields.push_back({f.key, FieldShape::LIST, 4, &f.list->entry_shape()}); break;
            case Kind::Position: break;
            }
        }
        return made;
    }();
    return shape;
}

// A field's value read from the walk, or its list's count; false when the
// data ends first. A text is taken as its bytes come, so that a damaged
// length takes no more memory than the data holds.
bool try_take_value(LayoutWalk& in, const FieldShape& field, FieldValue& value);
bool try_take_count(LayoutWalk& in, uint32_t& count);
// The bytes of a field's value, as the savegame lays them down, after out's.
void put_value(std::string& out, const FieldShape& field, const FieldValue& value);
void put_count(std::string& out, uint32_t count);
// The value as its text file writes it: a number in decimal, a text in
// quotes (or as raw data hex("...") where the file would hold it so).
std::string spelled(const FieldShape& field, const FieldValue& value);

// The value of a number field of that width given as text outside any file,
// read as a text file's numbers are and held to the same rules: one that
// does not fit ends the run with the message the file would get, the value
// under key and place naming where it was given.
int64_t import_integer_text(const std::string& text, const char* key, Width width, const Place& place);
// Width of a number field of that many bytes.
Width width_of(unsigned bytes);
// A number as the text file of a field of width bytes shows it once packed:
// its low bytes, taken as FieldValue says.
int64_t shown_number(int64_t number, unsigned width);

// Which of candidates name most likely stands for: the same letters in
// another case, or one or two letters added, dropped or changed, as a typo
// makes them; all that are equally near, none for a name that is one of
// them or near none.
std::vector<std::string> looks_like(const std::string& name, const std::vector<std::string>& candidates);

// ---- the operation set -----------------------------------------------------------------

template <typename R>
void dump_record(const R* obj, size_t ident_level) {
    if (obj != nullptr) dump_fields(*obj, ident_level);
}

template <typename R>
void unserialize_record(FileStream* fd, R* obj) {
    if (!reject_null_read(obj)) read_fields(fd, *obj);
}

template <typename R>
void serialize_record(FileStream* fd, R* obj) {
    if (!reject_null_write(obj)) write_fields(fd, *obj);
}

template <typename R>
VAR* export_record(const R* obj) {
    return obj != nullptr ? export_fields(*obj) : nullptr;
}

// An element record imported on its own, outside any list.
template <typename R>
R* import_record(R* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    ImportTarget<R> target(obj);
    import_fields(target.record(), variable, Place{});
    return target.finish();
}

// What a section's import checks beyond its fields, before the record is
// handed out; it may still refuse the record.
template <typename R>
using SectionCheck = void (*)(const R& record, const VAR* root, const Place& place);

// A section record from the tree of its whole file.
template <typename R>
R* import_section(R* obj, const VAR* tree, SectionCheck<R> check = nullptr) {
    if (tree == nullptr) return nullptr;
    const Place place;
    const VAR* root = import_root(tree, tree->next, place);
    ImportTarget<R> target(obj);
    import_fields(target.record(), root, place);
    if (check != nullptr) check(target.record(), root, place);
    return target.finish();
}

// Packs the section record R from the checked text of its file into fd, as
// importing the file's whole tree and writing the record would, message for
// message and byte for byte; but the entries of its list are never all in
// memory. Each is read from the text, imported and let go three times: to
// check it, with all the import has to say, before anything is written; for
// the dump; and to be written.
template <typename R>
void pack_section_text(FileStream* fd, const Place& place, SectionCheck<R> check = nullptr) {
    const Owned<VAR, var_free> root = read_root(place);
    const Owned<R, free_record<R>> record(new_record<R>());
    check_keys(root.get(), place, keys_of<R>());
    for (const Field<R>& f : Table<R>::fields) {
        if (f.kind == Kind::List) {
            f.list->check_each(*record, import_list(root.get(), f.key, place), f.key, place);
        } else {
            import_field(*record, f, root.get(), place);
        }
    }
    if (check != nullptr) check(*record, root.get(), place);

    const Place again = place.once_more();
    if (headings_shown()) {
        print(0, "%s", Table<R>::writing);
        for (const Field<R>& f : Table<R>::fields) {
            if (f.kind == Kind::List) {
                f.list->dump_each(*record, 1, f, var_get_child(root.get(), f.key), again);
            } else {
                dump_field(*record, 1, f);
            }
        }
    }
    for (const Field<R>& f : Table<R>::fields) {
        if (f.kind == Kind::List) {
            f.list->write_each(fd, *record, var_get_child(root.get(), f.key), f.key, again);
        } else {
            write_field(fd, *record, f);
        }
    }
}

// Packs the section file at filename into fd.
template <typename R>
void pack_section_file(FileStream* fd, const char* filename, SectionCheck<R> check = nullptr) {
    const VarText text = read_section_text(filename);
    Place place;
    place.file = filename;
    place.text = &text;
    pack_section_text(fd, place, check);
}

template <typename R>
R* read_section(FileStream* fd) {
    if (headings_shown()) print(0, "%s", Table<R>::reading);
    Owned<R, free_record<R>> obj(new_record<R>());
    read_fields(fd, *obj);
    if (headings_shown()) dump_fields(*obj, 1);
    return obj.release();
}

template <typename R>
void write_section(FileStream* fd, R* obj) {
    if (headings_shown()) {
        print(0, "%s", Table<R>::writing);
        dump_record(obj, 1);
    }
    serialize_record(fd, obj);
}

} // namespace wjrecord
