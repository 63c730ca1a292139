/*
 * Splits a savegame into one .json file per section plus a raw remainder, and joins such a set of
 * files into a savegame again. Reading goes from stream through unserialize to a record, then
 * through mervo_export to a VAR tree and an output file; writing takes the same path backwards
 * through mervo_import and serialize. No section is found by an offset, so both directions must
 * handle them in one fixed order, with the remainder last. Templates in the first unnamed
 * namespace do the work on strings and entry arrays, and the functions of each record type supply
 * its fields.
 */
#include "wjsavegame.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "memfunc.h"
#include "misc.h"
#include "outputs.h"
#include "progress.h"
#include "settings.h"

namespace {

// ---- messages ----------------------------------------------------------------

constexpr char MSG_NULL_READ[] = "Trying to read into unalloced struct";
constexpr char MSG_NULL_WRITE[] = "Trying to write unalloced struct";
constexpr char MSG_BAD_SIGNATURE[] = "WJ signature not found, are you sure the file is a valid savegame?";
constexpr char MSG_BAD_VERSION[] = "Expected savegame version %u, forund %u";
constexpr char MSG_NO_HEADER[] = "Can't read header\n";
constexpr char MSG_NOT_A_STRING[] = "%s: \"%s\" is missing or not a string\n";
constexpr char MSG_NOT_A_STRING_NO_FILE[] = "\"%s\" is missing or not a string\n";
constexpr char MSG_NO_VALUE[] = "%s holds no value\n";

// Headings around the section dumps.
struct SectionText {
    const char* reading;
    const char* writing;
};
constexpr SectionText HEADER_TEXT{"Reading WJHeader:\n", "Writing WJHeader:\n"};
constexpr SectionText MODS_TEXT{"Reading WJMods:\n", "Writing WJMods:\n"};
constexpr SectionText SETTINGS_TEXT{"Reading WJSettingsConfig:\n", "Writing WJSettingsConfig:\n"};
constexpr SectionText AFTER_TEXT{"Reading WJAfterSettings:\n", "Writing WJAfterSettings:\n"};
constexpr SectionText MODELREP_TEXT{"Reading WJModelRep:\n", "Writing WJModelRep:\n"};

constexpr uint8_t WJ_SIGNATURE[4] = {'w', 'j', '*', '*'};
// The one version that WJHeader_read lets through. The unserialize functions read a fixed field
// order and do not branch on the version, so a different number gives a warning and no record.
constexpr int32_t WJ_SAVEGAME_VERSION = 18;

// Entries are read in batches of growing size, so that a damaged count
// cannot make us reserve memory for data the file does not hold.
constexpr size_t FIRST_ENTRY_BATCH = 16;

// The section file being imported, for messages; null outside packing.
const char* import_source = nullptr;

// Gates the section headings together with the full field dumps: a verbose of 20 shows neither, 21
// shows both.
bool headings_shown() { return verbose > 20; }

// ---- ownership -------------------------------------------------------------------

// The parser hands back top-level nodes chained through next.
void var_free_chain(VAR* v) {
    while (v != nullptr) {
        // Fetched before var_free, because v must not be touched afterwards.
        VAR* const next = v->next;
        var_free(v);
        v = next;
    }
}

// Leaves the string empty instead of dangling, so it can be released a second time or filled
// afresh. std::free accepts null, hence no test.
void release_string(wjstring& s) {
    std::free(s.str);
    s.str = nullptr;
    s.len = 0;
}

// The release_entry overloads free what one entry owns but not the entry itself, which may lie
// inside an array. release_entries picks the overload by element type, so a new entry type needs
// its own overload, declared above that template.
void release_entry(WJModDisplayString& e) { release_string(e.name); }
void release_entry(WJModEntry& e) { release_string(e.name); }
void release_entry(WJKeyValueString& e) {
    release_string(e.key);
    release_string(e.value);
}
void release_entry(WJModelRepEntry& e) { release_string(e.key); }

// Counts are unsigned whatever the field's type: a negative int32 is a huge count.
template <typename Count>
size_t as_count(Count count) {
    // The value goes through 32 bits before it is widened: -1 becomes 4294967295, while a direct
    // cast to a 64-bit size_t would give 18446744073709551615.
    return static_cast<uint32_t>(count);
}

// Frees the strings of the entries, then the array, and leaves the empty list (null, 0) from which
// read_entries and import_entries start. Each entry within the count must be filled or zeroed,
// since its string pointers go to std::free. A null array with a count above zero is accepted: the
// loop then does not run.
template <typename T, typename Count>
void release_entries(T*& entries, Count& count) {
    for (size_t i = 0; i < as_count(count) && entries != nullptr; ++i) release_entry(entries[i]);
    std::free(entries);
    entries = nullptr;
    count = 0;
}

// Allocates one record without running a constructor, so T has to be a plain struct. Callers treat
// the result as zero-filled: they release strings and arrays in it before they have stored any.
// The memory goes back through std::free.
template <typename T>
T* new_record() {
    return static_cast<T*>(memory_alloc(sizeof(T)));
}

// Resizes an entry array from old_size to new_size (> 0) elements, the new ones zeroed.
template <typename T>
T* resize_entries(T* entries, size_t old_size, size_t new_size) {
    const size_t bytes = new_size * sizeof(T);
    // A null array has nothing to keep and takes the plain allocation. Growing may move the array,
    // so a pointer to an entry taken before this call must not be used after it.
    T* grown = static_cast<T*>(entries ? memory_realloc(entries, bytes) : memory_alloc(bytes));
    // Makes the string pointers of the new entries null. Without this, the first read_string or
    // import_string on an entry would pass a stray pointer to std::free.
    std::memset(static_cast<void*>(grown + old_size), 0, (new_size - old_size) * sizeof(T));
    return grown;
}

// Reads `declared` entries. The count field always covers every entry that
// may hold memory, so releasing the record is safe when a read ends the process.
template <typename T, typename Count>
void read_entries(FileStream* fd, T*& entries, Count& count, size_t declared, void (*read_one)(FileStream*, T*)) {
    // Drops what an earlier read left in the record, so that filling the same one twice does not
    // leak. It also sets the count to 0, which is already the final result when nothing is
    // declared.
    release_entries(entries, count);
    size_t capacity = 0;
    for (size_t i = 0; i < declared; ++i) {
        if (i == capacity) {
            // The capacity starts at 16, doubles, and is capped at the declared count: 40 entries
            // give 16, 32, 40, so no spare elements are left at the end. With a damaged count in
            // the billions, the array still never holds more than 16 entries or twice the number
            // already read, whichever is larger.
            const size_t wanted = std::min(declared, std::max(FIRST_ENTRY_BATCH, 2 * capacity));
            entries = resize_entries(entries, capacity, wanted);
            capacity = wanted;
        }
        // Raised before the read, so that entry i is covered while its strings are still being
        // loaded. For a signed count, values above 2147483647 are stored as negative numbers,
        // which as_count turns back.
        count = static_cast<Count>(i + 1);
        read_one(fd, &entries[i]);
    }
}

// Writes the entries alone. The caller has to write the same count just before, or a later read
// would take the wrong number of entries.
template <typename T, typename Count>
void write_entries(FileStream* fd, T* entries, Count count, void (*write_one)(FileStream*, T*)) {
    for (size_t i = 0; i < as_count(count); ++i) write_one(fd, &entries[i]);
}

// Entries are shown one level deeper than the fields of the record that holds them.
template <typename T, typename Count>
void dump_entries(const T* entries, Count count, size_t ident_level, void (*dump_one)(const T*, size_t)) {
    for (size_t i = 0; i < as_count(count); ++i) dump_one(&entries[i], ident_level + 1);
}

// A node the tree could not allocate comes back null. The run ends there:
// going on would write a section file with parts of the record missing, and
// a record of millions of entries would take minutes failing node by node.
VAR* made(VAR* node) {
    if (node == nullptr) wjexit_out_of_memory();
    return node;
}

// Checks both nodes, so callers can pass the result of a var_create function straight in without a
// test of their own.
VAR* add(VAR* parent, VAR* child) { return var_add_child(made(parent), made(child)); }

// Builds an array node whose children stand in the order of the entries. The count is not stored
// in the tree, as import_entries gets it back from the number of children.
template <typename T, typename Count>
VAR* export_entries(const char* name, const T* entries, Count count, VAR* (*export_one)(const T*)) {
    VAR* array = made(var_create(name, VAR_ARRAY));
    for (size_t i = 0; i < as_count(count); ++i) add(array, export_one(&entries[i]));
    return array;
}

// Rebuilds an entry array from the children of an array or map node; anything
// else gives an empty list.
template <typename T, typename Count>
void import_entries(const VAR* list, T*& entries, Count& count, T* (*import_one)(T*, const VAR*)) {
    release_entries(entries, count);
    size_t children = 0;
    // The first pass only counts, so that the array can be allocated once at its final size.
    for (const VAR* child = var_get_children(list); child != nullptr; child = child->next) ++children;
    // Leaves before resize_entries, which needs a size above zero. The record keeps the null array
    // and the count 0 set by release_entries.
    if (children == 0) return;
    entries = resize_entries(entries, 0, children);
    // Set before the entries are filled. Those not reached yet are zeroed, so releasing the record
    // works even if a missing string ends the run midway.
    count = static_cast<Count>(children);
    size_t i = 0;
    for (const VAR* child = var_get_children(list); child != nullptr; child = child->next) {
        // Given the address of an element, import_one fills it in place and creates no record of
        // its own, so its result can be ignored.
        import_one(&entries[i++], child);
    }
}

// ---- field helpers ---------------------------------------------------------------

void dump_line(size_t ident_level, const char* fmt, ...) WJ_PRINTF(2, 3);
// Indents by padding an empty string to two columns per level, so level 3 gives six spaces. No
// newline is added: callers put it into fmt, and dump_string leaves it out to continue on the same
// line.
void dump_line(size_t ident_level, const char* fmt, ...) {
    std::printf("%*s", static_cast<int>(2 * ident_level), "");
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
}

// The text up to its first zero byte, as a string of the savegame: escaped
// on a terminal.
void dump_string(size_t ident_level, const char* label, const wjstring& s) {
    // Shows the stored length, which can be larger than the text that follows: the five bytes a,
    // b, zero, c, d print as "wjstr: 5" and then only ab.
    dump_line(ident_level, "%s: (wjstr: %" PRIu32 ") ", label, s.len);
    const char* text = s.str ? s.str : "";
    print_savegame_bytes(text, std::strlen(text));
    std::fputs("\n", stdout);
}

// Releases the old text first, so that a record can be read into more than once.
void read_string(FileStream* fd, wjstring& s) {
    release_string(s);
    file_readinto_wjstring(fd, &s, 1);
}

// The 32 bits of an unsigned field, shown in the tree as a signed value.
int as_int(uint32_t value) { return static_cast<int32_t>(value); }

// A string holding a zero byte would be cut at it in quoted text, so it is
// carried as raw bytes instead.
VAR* export_string(const char* key, const wjstring& s) {
    const char* text = s.str ? s.str : "";
    // The search covers the s.len stored bytes and not a terminator behind them. The three bytes
    // a, b, c therefore become text, while a, zero, b become a raw node of length 3. An empty
    // string is exported as text.
    if (s.len == 0 || std::memchr(text, 0, s.len) == nullptr) return var_create_string(key, text);
    VAR* raw = made(var_create(key, VAR_RAW));
    // The node is given a copy, so that the tree and the record do not share one buffer.
    void* bytes = memory_alloc(s.len);
    std::memcpy(bytes, text, s.len);
    return var_set_raw(raw, bytes, s.len);
}

// Names the key, and the section file as well while one is being packed, then ends the run. Being
// noreturn, it lets import_string go on without a case for a missing value.
[[noreturn]] void missing_string(const char* key) {
    if (import_source != nullptr) {
        print_err(0, MSG_NOT_A_STRING, import_source, key);
    } else {
        print_err(0, MSG_NOT_A_STRING_NO_FILE, key);
    }
    wjexit(-1);
}

// The record keeps its own copy, so the tree may go once the import is done.
void import_string(wjstring& s, const VAR* tree, const char* key) {
    // Accepts the two kinds of node that export_string makes: text, measured up to its first zero
    // byte, and raw bytes, whose length is in vint. Raw lengths must fit the 32-bit length field
    // of the record; a node of a different kind counts as missing.
    const VAR* v = var_get_child(tree, key);
    const char* bytes = nullptr;
    size_t len = 0;
    if (v != nullptr && v->vtype == VAR_STRING && v->vstr != nullptr) {
        bytes = v->vstr;
        len = std::strlen(bytes);
    } else if (v != nullptr && v->vtype == VAR_RAW && v->vint >= 0 && v->vint <= INT64_C(0xFFFFFFFF)) {
        bytes = v->vstr;
        len = static_cast<size_t>(v->vint);
    } else {
        missing_string(key);
    }
    // The old text goes only after the new value has been accepted, so a rejected value leaves the
    // record as it was.
    release_string(s);
    // The extra byte is for the terminating zero that dump_string and export_string count on:
    // "abc" takes four bytes while len stays 3. No line here writes that byte, so the block has to
    // arrive zero-filled from memory_alloc.
    char* copy = static_cast<char*>(memory_alloc(len + 1));
    // Skipped for length 0, because the pointer of a raw node is not tested above and memcpy must
    // not be given null.
    if (len > 0) std::memcpy(copy, bytes, len);
    s.str = copy;
    s.len = static_cast<uint32_t>(len);
}

// Narrows to 32 bits, so a wider field such as money has to go through var_asint64 instead.
int32_t int_of(const VAR* tree, const char* key) { return var_aslong(var_get_child(tree, key)); }
// Reverses as_int: 0xFFFFFFFF is exported as -1 and comes back here as 0xFFFFFFFF.
uint32_t uint_of(const VAR* tree, const char* key) { return static_cast<uint32_t>(int_of(tree, key)); }

// Creates the record when obj is null; the holder releases it if the import ends the process.
template <typename T, void (*Free)(T*)>
struct ImportTarget {
    // The record pointer is initialised from created, so created must stay declared before it.
    // When the caller passes its own obj, created stays empty and this holder frees nothing.
    explicit ImportTarget(T* obj) : created(obj ? nullptr : new_record<T>()), record(obj ? obj : created.get()) {}
    T* finish() {
        // Gives up ownership, or the destructor would free the record that is being returned. For
        // a record of the caller this has no effect.
        created.release();
        return record;
    }
    Owned<T, Free> created;
    T* record;
};

// ---- section read and write --------------------------------------------------------

template <typename T, void (*FreeRecord)(T*)>
T* read_section(FileStream* fd, const SectionText& text, void (*unserialize)(FileStream*, T*), void (*dump)(const T*, size_t)) {
    if (headings_shown()) print(0, "%s", text.reading);
    // The holder owns the record while it is being read. The release at the end passes it to the
    // caller, who then has to free it with the matching function.
    Owned<T, FreeRecord> obj(new_record<T>());
    // Reads from wherever the stream stands, which is why the sections have to be read in file
    // order.
    unserialize(fd, obj.get());
    if (headings_shown()) dump(obj.get(), 1);
    return obj.release();
}

// The dump runs before serialize, so the _filepos values it shows are those the record held before
// this write, not the positions it is about to get.
template <typename T>
void write_section(FileStream* fd, T* obj, const SectionText& text, void (*serialize)(FileStream*, T*),
                   void (*dump)(const T*, size_t)) {
    if (headings_shown()) {
        print(0, "%s", text.writing);
        dump(obj, 1);
    }
    serialize(fd, obj);
}

// True means the caller has to return at once; nothing has been taken from the stream by then.
bool reject_null_read(const void* obj) {
    if (obj == nullptr) print_err(0, "%s", MSG_NULL_READ);
    return obj == nullptr;
}

// The counterpart for serialize functions: after the message they return without having written a
// byte.
bool reject_null_write(const void* obj) {
    if (obj == nullptr) print_err(0, "%s", MSG_NULL_WRITE);
    return obj == nullptr;
}

// Called on streams being read and on streams being written, so the stored positions are filled in
// both directions.
uint64_t stream_position(FileStream* fd) {
    uint64_t position = 0;
    file_readinto_filepos(fd, &position, 1);
    return position;
}

} // namespace

// ==== WJModDisplayString ============================================================

WJModDisplayString* WJModDisplayString_new() { return new_record<WJModDisplayString>(); }

// Meant for a record allocated on its own. An entry inside an array must not be passed here,
// because std::free cannot take an address from the middle of a block; release_entries handles
// those.
void WJModDisplayString_free(WJModDisplayString* obj) {
    if (obj == nullptr) return;
    release_entry(*obj);
    std::free(obj);
}

void WJModDisplayString_dump(const WJModDisplayString* obj, size_t ident_level) {
    if (obj == nullptr) return;
    dump_string(ident_level, "name", obj->name);
    dump_line(ident_level, "severity: 0x%08X\n", obj->severity);
}

// The order of the reads is the file layout and has to stay the same as the order of the writes in
// WJModDisplayString_serialize. The same holds for the other unserialize and serialize pairs.
void WJModDisplayString_unserialize(FileStream* fd, WJModDisplayString* obj) {
    if (reject_null_read(obj)) return;
    read_string(fd, obj->name);
    file_readinto_u32(fd, &obj->severity, 1);
}

void WJModDisplayString_serialize(FileStream* fd, WJModDisplayString* obj) {
    if (reject_null_write(obj)) return;
    file_write_wjstring(fd, &obj->name, 1);
    file_write_u32(fd, &obj->severity, 1);
}

// Like the other mervo_export functions, gives null for a null record and otherwise a new map node
// that the caller has to free.
VAR* WJModDisplayString_mervo_export(const WJModDisplayString* obj) {
    if (obj == nullptr) return nullptr;
    VAR* root = made(var_create(nullptr, VAR_MAP));
    add(root, export_string("name", obj->name));
    add(root, var_create_int("severity", as_int(obj->severity)));
    return root;
}

// The mervo_import functions share one contract: a null variable gives null, a given obj is filled
// and returned, and a null obj leads to a new record that the caller has to free.
WJModDisplayString* WJModDisplayString_mervo_import(WJModDisplayString* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    ImportTarget<WJModDisplayString, WJModDisplayString_free> target(obj);
    import_string(target.record->name, variable, "name");
    target.record->severity = uint_of(variable, "severity");
    return target.finish();
}

// ==== WJHeader =========================================================================

WJHeader* WJHeader_new() { return new_record<WJHeader>(); }

void WJHeader_free(WJHeader* obj) {
    if (obj == nullptr) return;
    release_entries(obj->mods, obj->num_mods);
    std::free(obj);
}

void WJHeader_dump(const WJHeader* obj, size_t ident_level) {
    if (obj == nullptr) return;
    for (int i = 0; i < 4; ++i) dump_line(ident_level, "signature%i: 0x%02X\n", i, unsigned{obj->signature[i]});
    dump_line(ident_level, "savegameversion: %d\n", obj->savegameversion);
    dump_line(ident_level, "difficulty: %d\n", obj->difficulty);
    dump_line(ident_level, "startYear: %d\n", obj->startYear);
    dump_line(ident_level, "numTiles: %d\n", obj->numTiles);
    dump_line(ident_level, "date: 0x%08X\n", obj->date);
    dump_line(ident_level, "money: %" PRId64 "\n", obj->money);
    dump_line(ident_level, "num_mods: %d\n", obj->num_mods);
    dump_line(ident_level, "mods: \n");
    dump_entries(obj->mods, obj->num_mods, ident_level, WJModDisplayString_dump);
    dump_line(ident_level, "achievementsEarnable: 0x%02X\n", unsigned{obj->achievementsEarnable});
}

void WJHeader_unserialize(FileStream* fd, WJHeader* obj) {
    if (reject_null_read(obj)) return;
    file_readinto_u8(fd, obj->signature, 4);
    file_readinto_s32(fd, &obj->savegameversion, 1);
    file_readinto_s32(fd, &obj->difficulty, 1);
    file_readinto_s32(fd, &obj->startYear, 1);
    file_readinto_s32(fd, &obj->numTiles, 1);
    file_readinto_u32(fd, &obj->date, 1);
    file_readinto_s64(fd, &obj->money, 1);
    // Read into a local and not into num_mods, because read_entries first releases the old array
    // by the old count. A new, larger count in the field would make it walk past the end of that
    // array.
    int32_t declared = 0;
    file_readinto_s32(fd, &declared, 1);
    read_entries(fd, obj->mods, obj->num_mods, as_count(declared), WJModDisplayString_unserialize);
    obj->num_mods = declared;
    file_readinto_u8(fd, &obj->achievementsEarnable, 1);
}

void WJHeader_serialize(FileStream* fd, WJHeader* obj) {
    if (reject_null_write(obj)) return;
    file_write_u8(fd, obj->signature, 4);
    file_write_s32(fd, &obj->savegameversion, 1);
    file_write_s32(fd, &obj->difficulty, 1);
    file_write_s32(fd, &obj->startYear, 1);
    file_write_s32(fd, &obj->numTiles, 1);
    file_write_u32(fd, &obj->date, 1);
    file_write_s64(fd, &obj->money, 1);
    // Must agree with the mods array, since the same number tells write_entries how many elements
    // to write.
    file_write_s32(fd, &obj->num_mods, 1);
    write_entries(fd, obj->mods, obj->num_mods, WJModDisplayString_serialize);
    file_write_u8(fd, &obj->achievementsEarnable, 1);
}

VAR* WJHeader_mervo_export(const WJHeader* obj) {
    if (obj == nullptr) return nullptr;
    VAR* root = made(var_create(nullptr, VAR_MAP));
    VAR* signature = made(var_create("signature", VAR_ARRAY));
    // The bytes become unnamed numbers from 0 to 255, with 'w' as 119. The import finds them by
    // position.
    for (uint8_t byte : obj->signature) add(signature, var_create_int(nullptr, byte));
    add(root, signature);
    add(root, var_create_int("savegameversion", obj->savegameversion));
    add(root, var_create_int("difficulty", obj->difficulty));
    add(root, var_create_int("startYear", obj->startYear));
    add(root, var_create_int("numTiles", obj->numTiles));
    add(root, var_create_int("date", as_int(obj->date)));
    // Kept at 64 bits, as a 32-bit node would cut amounts above 2147483647.
    add(root, var_create_int64("money", obj->money));
    add(root, export_entries("mods", obj->mods, obj->num_mods, WJModDisplayString_mervo_export));
    add(root, var_create_int("achievementsEarnable", obj->achievementsEarnable));
    return root;
}

WJHeader* WJHeader_mervo_import(WJHeader* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    ImportTarget<WJHeader, WJHeader_free> target(obj);
    WJHeader* h = target.record;
    // Bytes without an element keep their value; elements after the fourth are ignored.
    size_t i = 0;
    for (const VAR* b = var_get_children(var_get_child(variable, "signature")); b != nullptr && i < 4; b = b->next) {
        // Keeps the low eight bits, so an element of 300 would be stored as 44.
        h->signature[i++] = static_cast<uint8_t>(var_aslong(b));
    }
    h->savegameversion = int_of(variable, "savegameversion");
    h->difficulty = int_of(variable, "difficulty");
    h->startYear = int_of(variable, "startYear");
    h->numTiles = int_of(variable, "numTiles");
    h->date = uint_of(variable, "date");
    h->money = var_asint64(var_get_child(variable, "money"));
    // Sets num_mods as well, from the number of children, so entries can be added to or removed
    // from the tree without adjusting a count.
    import_entries(var_get_child(variable, "mods"), h->mods, h->num_mods, WJModDisplayString_mervo_import);
    h->achievementsEarnable = static_cast<uint8_t>(int_of(variable, "achievementsEarnable"));
    return target.finish();
}

// A header passed in comes back untouched, and the tree is not used. Without one, the caller gets
// a new header in which only the signature has been filled in.
WJHeader* WJHeader_VARImport(WJHeader* obj, const VAR* /*variable*/) {
    if (obj != nullptr) return obj;
    WJHeader* header = WJHeader_new();
    std::memcpy(header->signature, WJ_SIGNATURE, sizeof header->signature);
    return header;
}

WJHeader* WJHeader_read(FileStream* fd) {
    if (headings_shown()) print(0, "%s", HEADER_TEXT.reading);
    Owned<WJHeader, WJHeader_free> obj(WJHeader_new());
    // The whole header with its mod list is read before the signature is tested. In a file of a
    // different kind, arbitrary bytes may therefore be taken as the mod count, and the batches in
    // read_entries keep that from reserving a huge array.
    WJHeader_unserialize(fd, obj.get());
    if (std::memcmp(obj->signature, WJ_SIGNATURE, sizeof WJ_SIGNATURE) != 0) {
        print_err(1, "%s", MSG_BAD_SIGNATURE);
        // The holder frees the header on this path and on the version path below. wjsavegame_read
        // ends the run when it gets null.
        return nullptr;
    }
    if (obj->savegameversion != WJ_SAVEGAME_VERSION) {
        // Reported as a warning, but the result is the same as for a bad signature: no header.
        print_warn(1, MSG_BAD_VERSION, static_cast<unsigned>(WJ_SAVEGAME_VERSION),
                   static_cast<unsigned>(obj->savegameversion));
        return nullptr;
    }
    if (headings_shown()) WJHeader_dump(obj.get(), 1);
    return obj.release();
}

void WJHeader_write(FileStream* fd, WJHeader* obj) {
    write_section(fd, obj, HEADER_TEXT, WJHeader_serialize, WJHeader_dump);
}

// ==== WJModEntry =========================================================================

WJModEntry* WJModEntry_new() { return new_record<WJModEntry>(); }

void WJModEntry_free(WJModEntry* obj) {
    if (obj == nullptr) return;
    release_entry(*obj);
    std::free(obj);
}

void WJModEntry_dump(const WJModEntry* obj, size_t ident_level) {
    if (obj == nullptr) return;
    dump_string(ident_level, "name", obj->name);
    dump_line(ident_level, "unknown: 0x%08X\n", obj->unknown);
}

// On file this entry has the same shape as WJModDisplayString, a string followed by 32 bits.
void WJModEntry_unserialize(FileStream* fd, WJModEntry* obj) {
    if (reject_null_read(obj)) return;
    read_string(fd, obj->name);
    file_readinto_u32(fd, &obj->unknown, 1);
}

void WJModEntry_serialize(FileStream* fd, WJModEntry* obj) {
    if (reject_null_write(obj)) return;
    file_write_wjstring(fd, &obj->name, 1);
    file_write_u32(fd, &obj->unknown, 1);
}

VAR* WJModEntry_mervo_export(const WJModEntry* obj) {
    if (obj == nullptr) return nullptr;
    VAR* root = made(var_create(nullptr, VAR_MAP));
    add(root, export_string("name", obj->name));
    add(root, var_create_int("unknown", as_int(obj->unknown)));
    return root;
}

WJModEntry* WJModEntry_mervo_import(WJModEntry* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    ImportTarget<WJModEntry, WJModEntry_free> target(obj);
    import_string(target.record->name, variable, "name");
    target.record->unknown = uint_of(variable, "unknown");
    return target.finish();
}

// ==== WJMods ===============================================================================

WJMods* WJMods_new() { return new_record<WJMods>(); }

void WJMods_free(WJMods* obj) {
    if (obj == nullptr) return;
    release_entries(obj->mods, obj->num_mods);
    std::free(obj);
}

void WJMods_dump(const WJMods* obj, size_t ident_level) {
    if (obj == nullptr) return;
    dump_line(ident_level, "num_mods: %d\n", obj->num_mods);
    dump_line(ident_level, "mods: \n");
    dump_entries(obj->mods, obj->num_mods, ident_level, WJModEntry_dump);
}

void WJMods_unserialize(FileStream* fd, WJMods* obj) {
    if (reject_null_read(obj)) return;
    int32_t declared = 0;
    file_readinto_s32(fd, &declared, 1);
    read_entries(fd, obj->mods, obj->num_mods, as_count(declared), WJModEntry_unserialize);
    obj->num_mods = declared;
}

// The count goes first, because WJMods_unserialize needs it before it can read an entry.
void WJMods_serialize(FileStream* fd, WJMods* obj) {
    if (reject_null_write(obj)) return;
    file_write_s32(fd, &obj->num_mods, 1);
    write_entries(fd, obj->mods, obj->num_mods, WJModEntry_serialize);
}

VAR* WJMods_mervo_export(const WJMods* obj) {
    if (obj == nullptr) return nullptr;
    VAR* root = made(var_create(nullptr, VAR_MAP));
    add(root, export_entries("mods", obj->mods, obj->num_mods, WJModEntry_mervo_export));
    return root;
}

WJMods* WJMods_mervo_import(WJMods* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    ImportTarget<WJMods, WJMods_free> target(obj);
    import_entries(var_get_child(variable, "mods"), target.record->mods, target.record->num_mods,
                   WJModEntry_mervo_import);
    return target.finish();
}

WJMods* WJMods_read(FileStream* fd) { return read_section<WJMods, WJMods_free>(fd, MODS_TEXT, WJMods_unserialize, WJMods_dump); }

void WJMods_write(FileStream* fd, WJMods* obj) { write_section(fd, obj, MODS_TEXT, WJMods_serialize, WJMods_dump); }

// ==== WJKeyValueString ========================================================================

WJKeyValueString* WJKeyValueString_new() { return new_record<WJKeyValueString>(); }

void WJKeyValueString_free(WJKeyValueString* obj) {
    if (obj == nullptr) return;
    release_entry(*obj);
    std::free(obj);
}

void WJKeyValueString_dump(const WJKeyValueString* obj, size_t ident_level) {
    if (obj == nullptr) return;
    dump_string(ident_level, "key", obj->key);
    dump_string(ident_level, "value", obj->value);
}

// Two strings back to back, key first. Both have the same type, so swapping the order here alone
// would exchange keys and values without an error.
void WJKeyValueString_unserialize(FileStream* fd, WJKeyValueString* obj) {
    if (reject_null_read(obj)) return;
    read_string(fd, obj->key);
    read_string(fd, obj->value);
}

void WJKeyValueString_serialize(FileStream* fd, WJKeyValueString* obj) {
    if (reject_null_write(obj)) return;
    file_write_wjstring(fd, &obj->key, 1);
    file_write_wjstring(fd, &obj->value, 1);
}

VAR* WJKeyValueString_mervo_export(const WJKeyValueString* obj) {
    if (obj == nullptr) return nullptr;
    VAR* root = made(var_create(nullptr, VAR_MAP));
    add(root, export_string("key", obj->key));
    add(root, export_string("value", obj->value));
    return root;
}

WJKeyValueString* WJKeyValueString_mervo_import(WJKeyValueString* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    ImportTarget<WJKeyValueString, WJKeyValueString_free> target(obj);
    // Both strings are required: if either is missing, import_string ends the run and no entry is
    // left half filled for use.
    import_string(target.record->key, variable, "key");
    import_string(target.record->value, variable, "value");
    return target.finish();
}

// ==== WJSettingsConfig ============================================================================

WJSettingsConfig* WJSettingsConfig_new() { return new_record<WJSettingsConfig>(); }

void WJSettingsConfig_free(WJSettingsConfig* obj) {
    if (obj == nullptr) return;
    release_entries(obj->entries, obj->numentries);
    std::free(obj);
}

void WJSettingsConfig_dump(const WJSettingsConfig* obj, size_t ident_level) {
    if (obj == nullptr) return;
    dump_line(ident_level, "_filepos: 0x%08" PRIX64 "\n", obj->_filepos);
    dump_line(ident_level, "numentries: 0x%08X\n", obj->numentries);
    dump_line(ident_level, "entries: \n");
    dump_entries(obj->entries, obj->numentries, ident_level, WJKeyValueString_dump);
}

void WJSettingsConfig_unserialize(FileStream* fd, WJSettingsConfig* obj) {
    if (reject_null_read(obj)) return;
    // Taken before the count is read, so it marks the count field and not the first entry.
    obj->_filepos = stream_position(fd);
    uint32_t declared = 0;
    file_readinto_u32(fd, &declared, 1);
    // Also sets numentries: for three declared entries it goes through 1 and 2 and stays at 3.
    read_entries(fd, obj->entries, obj->numentries, declared, WJKeyValueString_unserialize);
}

void WJSettingsConfig_serialize(FileStream* fd, WJSettingsConfig* obj) {
    if (reject_null_write(obj)) return;
    // Writing stores the new position in the record, so obj cannot be const here.
    obj->_filepos = stream_position(fd);
    file_write_u32(fd, &obj->numentries, 1);
    write_entries(fd, obj->entries, obj->numentries, WJKeyValueString_serialize);
}

VAR* WJSettingsConfig_mervo_export(const WJSettingsConfig* obj) {
    if (obj == nullptr) return nullptr;
    VAR* root = made(var_create(nullptr, VAR_MAP));
    // The position is left out of the tree. It belongs to one particular stream and is set again
    // when the section is read or written.
    add(root, export_entries("entries", obj->entries, obj->numentries, WJKeyValueString_mervo_export));
    return root;
}

WJSettingsConfig* WJSettingsConfig_mervo_import(WJSettingsConfig* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    ImportTarget<WJSettingsConfig, WJSettingsConfig_free> target(obj);
    import_entries(var_get_child(variable, "entries"), target.record->entries, target.record->numentries,
                   WJKeyValueString_mervo_import);
    return target.finish();
}

WJSettingsConfig* WJSettingsConfig_read(FileStream* fd) {
    return read_section<WJSettingsConfig, WJSettingsConfig_free>(fd, SETTINGS_TEXT, WJSettingsConfig_unserialize,
                                                                  WJSettingsConfig_dump);
}

void WJSettingsConfig_write(FileStream* fd, WJSettingsConfig* obj) {
    write_section(fd, obj, SETTINGS_TEXT, WJSettingsConfig_serialize, WJSettingsConfig_dump);
}

// ==== WJAfterSettings ===============================================================================

namespace {

// The fields after the first two, all 32 bits wide, in file order.
struct AfterField {
    // Serves both as the label in dumps and as the name of the node in the tree.
    const char* key;
    // A pointer to member, so the loops below can reach the field of a given record with obj->*.
    uint32_t WJAfterSettings::*field;
};
// The row order is the file layout, so moving a row changes what is read and written. The import
// looks values up by these keys, so after renaming one, section files exported earlier would no
// longer match.
constexpr AfterField AFTER_FIELDS[] = {
    {"unknownA3", &WJAfterSettings::unknownA3}, {"unknownA4", &WJAfterSettings::unknownA4},
    {"unknownA5", &WJAfterSettings::unknownA5}, {"unknownA6", &WJAfterSettings::unknownA6},
    {"unknownY1", &WJAfterSettings::unknownY1}, {"unknownY2", &WJAfterSettings::unknownY2},
    {"unknownY3", &WJAfterSettings::unknownY3}, {"unknownY4", &WJAfterSettings::unknownY4},
    {"unknownY5", &WJAfterSettings::unknownY5}, {"unknownY6", &WJAfterSettings::unknownY6},
    {"date", &WJAfterSettings::date},
};
// startYear stands between unknownA6 and unknownY1.
constexpr size_t AFTER_FIELDS_BEFORE_YEAR = 4;

} // namespace

WJAfterSettings* WJAfterSettings_new() { return new_record<WJAfterSettings>(); }

// The record owns no strings or arrays, so there is nothing to release first, and std::free
// accepts null.
void WJAfterSettings_free(WJAfterSettings* obj) { std::free(obj); }

void WJAfterSettings_dump(const WJAfterSettings* obj, size_t ident_level) {
    if (obj == nullptr) return;
    dump_line(ident_level, "_filepos: 0x%08" PRIX64 "\n", obj->_filepos);
    dump_line(ident_level, "unknownA1: 0x%02X\n", unsigned{obj->unknownA1});
    dump_line(ident_level, "unknownA2: 0x%04X\n", unsigned{obj->unknownA2});
    for (size_t i = 0; i < std::size(AFTER_FIELDS); ++i) {
        // Rows 0 to 3 come before startYear and row 4, unknownY1, comes after it. The field is
        // signed and so does not fit the table of uint32_t members. A row inserted before it would
        // require raising AFTER_FIELDS_BEFORE_YEAR.
        if (i == AFTER_FIELDS_BEFORE_YEAR) dump_line(ident_level, "startYear: %d\n", obj->startYear);
        dump_line(ident_level, "%s: 0x%08X\n", AFTER_FIELDS[i].key, obj->*AFTER_FIELDS[i].field);
    }
}

void WJAfterSettings_unserialize(FileStream* fd, WJAfterSettings* obj) {
    if (reject_null_read(obj)) return;
    obj->_filepos = stream_position(fd);
    file_readinto_u8(fd, &obj->unknownA1, 1);
    file_readinto_u16(fd, &obj->unknownA2, 1);
    for (size_t i = 0; i < std::size(AFTER_FIELDS); ++i) {
        if (i == AFTER_FIELDS_BEFORE_YEAR) file_readinto_s32(fd, &obj->startYear, 1);
        file_readinto_u32(fd, &(obj->*AFTER_FIELDS[i].field), 1);
    }
}

void WJAfterSettings_serialize(FileStream* fd, WJAfterSettings* obj) {
    if (reject_null_write(obj)) return;
    obj->_filepos = stream_position(fd);
    file_write_u8(fd, &obj->unknownA1, 1);
    file_write_u16(fd, &obj->unknownA2, 1);
    for (size_t i = 0; i < std::size(AFTER_FIELDS); ++i) {
        // Has to happen at the same index as in WJAfterSettings_unserialize. Otherwise startYear
        // and its neighbours would trade values between writing and reading.
        if (i == AFTER_FIELDS_BEFORE_YEAR) file_write_s32(fd, &obj->startYear, 1);
        file_write_u32(fd, &(obj->*AFTER_FIELDS[i].field), 1);
    }
}

VAR* WJAfterSettings_mervo_export(const WJAfterSettings* obj) {
    if (obj == nullptr) return nullptr;
    VAR* root = made(var_create(nullptr, VAR_MAP));
    add(root, var_create_int("unknownA1", obj->unknownA1));
    add(root, var_create_int("unknownA2", obj->unknownA2));
    for (size_t i = 0; i < std::size(AFTER_FIELDS); ++i) {
        if (i == AFTER_FIELDS_BEFORE_YEAR) add(root, var_create_int("startYear", obj->startYear));
        add(root, var_create_int(AFTER_FIELDS[i].key, as_int(obj->*AFTER_FIELDS[i].field)));
    }
    return root;
}

WJAfterSettings* WJAfterSettings_mervo_import(WJAfterSettings* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    // A plain pointer is enough without ImportTarget: no string is imported, so missing_string
    // cannot end the run while the record is half filled.
    WJAfterSettings* a = obj ? obj : WJAfterSettings_new();
    a->unknownA1 = static_cast<uint8_t>(int_of(variable, "unknownA1"));
    a->unknownA2 = static_cast<uint16_t>(int_of(variable, "unknownA2"));
    a->startYear = int_of(variable, "startYear");
    // Values are looked up by name, so startYear needs no special place in this loop.
    for (const AfterField& f : AFTER_FIELDS) a->*f.field = uint_of(variable, f.key);
    return a;
}

WJAfterSettings* WJAfterSettings_read(FileStream* fd) {
    return read_section<WJAfterSettings, WJAfterSettings_free>(fd, AFTER_TEXT, WJAfterSettings_unserialize,
                                                              WJAfterSettings_dump);
}

void WJAfterSettings_write(FileStream* fd, WJAfterSettings* obj) {
    write_section(fd, obj, AFTER_TEXT, WJAfterSettings_serialize, WJAfterSettings_dump);
}

// ==== WJModelRepEntry ===================================================================================

WJModelRepEntry* WJModelRepEntry_new() { return new_record<WJModelRepEntry>(); }

void WJModelRepEntry_free(WJModelRepEntry* obj) {
    if (obj == nullptr) return;
    release_entry(*obj);
    std::free(obj);
}

void WJModelRepEntry_dump(const WJModelRepEntry* obj, size_t ident_level) {
    if (obj == nullptr) return;
    dump_string(ident_level, "key", obj->key);
    dump_line(ident_level, "unknown: 0x%08X\n", obj->unknown);
}

void WJModelRepEntry_unserialize(FileStream* fd, WJModelRepEntry* obj) {
    if (reject_null_read(obj)) return;
    read_string(fd, obj->key);
    file_readinto_u32(fd, &obj->unknown, 1);
}

void WJModelRepEntry_serialize(FileStream* fd, WJModelRepEntry* obj) {
    if (reject_null_write(obj)) return;
    file_write_wjstring(fd, &obj->key, 1);
    file_write_u32(fd, &obj->unknown, 1);
}

VAR* WJModelRepEntry_mervo_export(const WJModelRepEntry* obj) {
    if (obj == nullptr) return nullptr;
    VAR* root = made(var_create(nullptr, VAR_MAP));
    add(root, export_string("key", obj->key));
    add(root, var_create_int("unknown", as_int(obj->unknown)));
    return root;
}

WJModelRepEntry* WJModelRepEntry_mervo_import(WJModelRepEntry* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    ImportTarget<WJModelRepEntry, WJModelRepEntry_free> target(obj);
    // Imported before the number, so a missing key ends the run before unknown is touched.
    import_string(target.record->key, variable, "key");
    target.record->unknown = uint_of(variable, "unknown");
    return target.finish();
}

// ==== WJModelRep ============================================================================================

WJModelRep* WJModelRep_new() { return new_record<WJModelRep>(); }

void WJModelRep_free(WJModelRep* obj) {
    if (obj == nullptr) return;
    release_entries(obj->entries, obj->numentries);
    std::free(obj);
}

void WJModelRep_dump(const WJModelRep* obj, size_t ident_level) {
    if (obj == nullptr) return;
    dump_line(ident_level, "_filepos: 0x%08" PRIX64 "\n", obj->_filepos);
    dump_line(ident_level, "numentries: 0x%08X\n", obj->numentries);
    dump_line(ident_level, "entries: \n");
    dump_entries(obj->entries, obj->numentries, ident_level, WJModelRepEntry_dump);
    dump_line(ident_level, "_fileposEnd: 0x%08" PRIX64 "\n", obj->_fileposEnd);
}

void WJModelRep_unserialize(FileStream* fd, WJModelRep* obj) {
    if (reject_null_read(obj)) return;
    obj->_filepos = stream_position(fd);
    uint32_t declared = 0;
    file_readinto_u32(fd, &declared, 1);
    read_entries(fd, obj->entries, obj->numentries, declared, WJModelRepEntry_unserialize);
    // Taken after the last entry. This is also where the remainder begins that wjsavegame_read
    // copies as raw bytes.
    obj->_fileposEnd = stream_position(fd);
}

void WJModelRep_serialize(FileStream* fd, WJModelRep* obj) {
    if (reject_null_write(obj)) return;
    obj->_filepos = stream_position(fd);
    file_write_u32(fd, &obj->numentries, 1);
    write_entries(fd, obj->entries, obj->numentries, WJModelRepEntry_serialize);
    // The end position in the stream being written. It can differ from the one in the savegame
    // that was unpacked if strings or entries were edited.
    obj->_fileposEnd = stream_position(fd);
}

VAR* WJModelRep_mervo_export(const WJModelRep* obj) {
    if (obj == nullptr) return nullptr;
    VAR* root = made(var_create(nullptr, VAR_MAP));
    add(root, export_entries("entries", obj->entries, obj->numentries, WJModelRepEntry_mervo_export));
    return root;
}

WJModelRep* WJModelRep_mervo_import(WJModelRep* obj, const VAR* variable) {
    if (variable == nullptr) return nullptr;
    ImportTarget<WJModelRep, WJModelRep_free> target(obj);
    import_entries(var_get_child(variable, "entries"), target.record->entries, target.record->numentries,
                   WJModelRepEntry_mervo_import);
    return target.finish();
}

WJModelRep* WJModelRep_read(FileStream* fd) {
    return read_section<WJModelRep, WJModelRep_free>(fd, MODELREP_TEXT, WJModelRep_unserialize, WJModelRep_dump);
}

void WJModelRep_write(FileStream* fd, WJModelRep* obj) {
    write_section(fd, obj, MODELREP_TEXT, WJModelRep_serialize, WJModelRep_dump);
}

// ==== reader and writer ===========================================================================================

namespace {

using PathHolder = Owned<FILEPATH, filepath_free>;
using TreeHolder = Owned<VAR, var_free_chain>;

// One path object serves all files of a run: the directory is set once here, and filepath_filename
// puts in the name of each file in turn.
PathHolder path_into(const char* directory) {
    PathHolder path(filepath_new());
    filepath_relpath(path.get(), directory);
    return path;
}

template <typename T>
void export_section(OutputSet& outputs, const T* record, VAR* (*export_tree)(const T*), FILEPATH* path,
                    const char* name) {
    filepath_filename(path, name);
    // The tree is needed only until the output has been made from it and is freed on return. The
    // output itself goes to the set, which holds it until place is called.
    const TreeHolder tree(export_tree(record));
    outputs.add(var_export_output(tree.get(), path->filepath));
}

// Names the section file in import messages while it is being turned into a record.
class ImportSource {
public:
    // Keeps the pointer and makes no copy, so the path must stay unchanged while this object
    // exists. pack_section sets the file name before creating it, and the next name is set only by
    // the next call.
    explicit ImportSource(const char* path) { import_source = path; }
    // Clears the name and does not restore an earlier one, so two of these objects must not
    // overlap.
    ~ImportSource() { import_source = nullptr; }
    // A copy would clear the name in its destructor while the original is still in use.
    ImportSource(const ImportSource&) = delete;
    ImportSource& operator=(const ImportSource&) = delete;
};

template <typename T, T* (*Import)(T*, const VAR*), void (*Write)(FileStream*, T*), void (*Free)(T*)>
void pack_section(FileStream* fd, FILEPATH* path, const char* name) {
    filepath_filename(path, name);
    const TreeHolder tree(var_import_file(path->filepath));
    // Without a tree there is no record: writing on would leave a hole in the savegame.
    if (!tree) {
        print_err(0, MSG_NO_VALUE, path->filepath);
        wjexit(-1);
    }
    const ImportSource source(path->filepath);
    // Called with null, Import creates the record itself. It returns null only for a null tree,
    // which has been ruled out above, so Write gets a real record.
    const Owned<T, Free> record(Import(nullptr, tree.get()));
    Write(fd, record.get());
}

} // namespace

void wjsavegame_read(FileStream* fd, const char* /*filename*/, const char* outputdir) {
    // Each read continues where the previous one stopped, so the order of these calls is the order
    // of the sections in the savegame.
    const Owned<WJHeader, WJHeader_free> header(WJHeader_read(fd));
    if (!header) {
        print_err(0, "%s", MSG_NO_HEADER);
        wjexit(-1);
    }
    // All sections are read before the first output is created, so a read that ends the run does
    // so with no section file begun.
    const Owned<WJMods, WJMods_free> mods(WJMods_read(fd));
    const Owned<WJSettingsConfig, WJSettingsConfig_free> settings(WJSettingsConfig_read(fd));
    const Owned<WJAfterSettings, WJAfterSettings_free> after(WJAfterSettings_read(fd));
    const Owned<WJModelRep, WJModelRep_free> modelrep(WJModelRep_read(fd));

    // The files go in place together once all of them are complete, so that
    // a failed run never leaves new section files beside an older remainder.
    OutputSet outputs;
    const PathHolder path = path_into(outputdir);
    export_section(outputs, header.get(), WJHeader_mervo_export, path.get(), "header.json");
    export_section(outputs, mods.get(), WJMods_mervo_export, path.get(), "mods.json");
    export_section(outputs, settings.get(), WJSettingsConfig_mervo_export, path.get(), "settings.json");
    export_section(outputs, after.get(), WJAfterSettings_mervo_export, path.get(), "aftersettings.json");
    export_section(outputs, modelrep.get(), WJModelRep_mervo_export, path.get(), "modelrep.json");

    filepath_filename(path.get(), "remaining.data");
    OutputFile remaining = file_open_write(path->filepath);
    // With the model rep section read, the stream stands on the first byte that no section covers.
    // With start at 1200 and end at 5000, the last 3800 bytes are copied.
    const uint64_t start = file_tell(fd);
    const uint64_t end = file_size(fd);
    {
        // Both values are unsigned, so a start of 500 and an end of 400 would wrap to a huge
        // length. The test gives 0 instead, and the remainder file is left empty.
        const uint64_t length = end > start ? end - start : 0;
        // Confined to the block so that the phase is over before the outputs are put in place.
        const ProgressPhase progress(length);
        file_copy_bytes(fd, &remaining, static_cast<size_t>(length));
    }
    outputs.add(std::move(remaining));
    // Has to come last, after the five section files and the remainder have been added.
    outputs.place();
}

void wjsavegame_write(FileStream* fd, const char* sourcedir) {
    const PathHolder path = path_into(sourcedir);
    // The sections are written back to back in the order in which wjsavegame_read reads them. A
    // different order here would give a file that cannot be read back.
    pack_section<WJHeader, WJHeader_mervo_import, WJHeader_write, WJHeader_free>(fd, path.get(), "header.json");
    pack_section<WJMods, WJMods_mervo_import, WJMods_write, WJMods_free>(fd, path.get(), "mods.json");
    pack_section<WJSettingsConfig, WJSettingsConfig_mervo_import, WJSettingsConfig_write, WJSettingsConfig_free>(
        fd, path.get(), "settings.json");
    pack_section<WJAfterSettings, WJAfterSettings_mervo_import, WJAfterSettings_write, WJAfterSettings_free>(
        fd, path.get(), "aftersettings.json");
    pack_section<WJModelRep, WJModelRep_mervo_import, WJModelRep_write, WJModelRep_free>(fd, path.get(),
                                                                                        "modelrep.json");

    filepath_filename(path.get(), "remaining.data");
    InputFile remaining = file_open_read(path->filepath);
    // Taken once after opening, then used as the fixed length for the progress, the copy and the
    // final check.
    const size_t size = file_size(&remaining);
    // A remainder that grew or shrank meanwhile would make a mixed savegame.
    // One that shrank runs out before its size: that is the same change.
    {
        const ProgressPhase progress(size);
        if (file_try_copy_bytes(&remaining, fd, size) != 0) {
            file_changed(path->filepath);
        }
    }
    // Covers the other direction: a file that grew still supplies size bytes, so the copy above
    // succeeds and only this comparison can show the change.
    file_check_size(&remaining, size);
}
