// The parts of the record machinery that do not depend on a record type: the
// dump lines, strings, positions, and the typed import with its messages.
#include "wjrecord.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cctype>
#include <vector>

#include "settings.h"

namespace wjrecord {

namespace {

constexpr char MSG_NULL_READ[] = "Trying to read into unalloced struct";
constexpr char MSG_NULL_WRITE[] = "Trying to write unalloced struct";

// The section file being imported, for messages; null outside packing.
const char* import_source = nullptr;

// ---- how a message shows things ----------------------------------------------

// Longest piece of a text value a message shows.
constexpr size_t SHOWN_TEXT = 40;

// The key must not be null; callers with an optional list name test it first.
std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

// A text as the file spells it, cut short when long.
std::string text_as_written(const char* text) {
    std::string out = "\"";
    const size_t len = std::strlen(text);
    // The number of bytes to show, and so the index of the first one left out. If that one
    // continues a UTF-8 character, the cut moves back to the character's start: with a two-byte
    // character at 39 and 40, shown goes from 40 to 39 and the character is dropped whole.
    size_t shown = std::min(len, SHOWN_TEXT);
    // Not inside a UTF-8 sequence.
    while (shown < len && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
    for (size_t i = 0; i < shown; ++i) {
        switch (text[i]) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += text[i];
        }
    }
    // The dots stand inside the closing quote and appear only when something was left out.
    return out + (shown < len ? "...\"" : "\"");
}

// An integer in the notation it was written in, as far as the parser tells.
std::string integer_as_written(const VAR* v) {
    char text[64];
    // The parser keeps such a number's 64 bits in the signed vint, so it has to be read back as
    // unsigned: 18446744073709551615 is stored as -1.
    if ((v->flags & VAR_FLAG_ABOVE_INT64) != 0 && (v->flags & VAR_FLAG_HEX) == 0) {
        std::snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(v->vint));
        return text;
    }
    // Zero is printed plainly whatever its notation, so 0x0 shows as 0.
    if ((v->flags & (VAR_FLAG_HEX | VAR_FLAG_OCTAL)) == 0 || v->vint == 0) {
        std::snprintf(text, sizeof text, "%" PRId64, v->vint);
        return text;
    }
    // With VAR_FLAG_ABOVE_INT64 set, the top bit is part of the number and not a sign, so
    // 0xFFFFFFFFFFFFFFFF is not shown as -0x1.
    const bool negative = v->vint < 0 && (v->flags & VAR_FLAG_ABOVE_INT64) == 0;
    const uint64_t bits = static_cast<uint64_t>(v->vint);
    // Negating in unsigned arithmetic also works for INT64_MIN, whose positive counterpart does
    // not fit an int64_t. For -16 this gives 16, shown as -0x10 or -020.
    const uint64_t magnitude = negative ? ~bits + 1 : bits;
    if ((v->flags & VAR_FLAG_HEX) != 0) {
        std::snprintf(text, sizeof text, "%s0x%" PRIX64, negative ? "-" : "", magnitude);
    } else {
        std::snprintf(text, sizeof text, "%s0%" PRIo64, negative ? "-" : "", magnitude);
    }
    return text;
}

bool is_number(const VAR* v) { return v->vtype == VAR_INT || v->vtype == VAR_INT64 || v->vtype == VAR_FLOAT; }

// What the person editing wrote, in words.
std::string found(const VAR* v) {
    if (v->vtype == VAR_FLOAT) {
        char text[64];
        // The value is printed anew, not as it was typed: 1e3 shows as 1000. The words around it
        // therefore say why it was not taken for a whole number.
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v->vfloat));
        return std::string("a number with a point or an exponent (") + text + ")";
    }
    if (is_number(v)) return "the number " + integer_as_written(v);
    switch (v->vtype) {
    // A string node without a text is how null arrives here.
    case VAR_STRING: return v->vstr != nullptr ? "the text " + text_as_written(v->vstr) : "null";
    case VAR_ARRAY: return "a list [ ... ]";
    case VAR_MAP: return "a block { ... }";
    case VAR_RAW: return "raw data hex(\"...\")";
    default: return "a value of no known kind";
    }
}

std::string entry_name(const Place& place) {
    return "entry " + std::to_string(place.entry) + " of " + quoted(place.list) + " (entries count from 1)";
}

// "\"key\"", followed by the entry it belongs to.
std::string subject(const char* key, const Place& place) {
    return place.list != nullptr ? quoted(key) + " in " + entry_name(place) : quoted(key);
}

// "FILE, line N: ", or as much of it as is known.
std::string where(int line) {
    std::string out = import_source != nullptr ? import_source : "";
    if (line > 0) out += (out.empty() ? "" : ", ") + std::string("line ") + std::to_string(line);
    return out.empty() ? out : out + ": ";
}

int line_of(const VAR* v) { return v != nullptr ? v->line : 0; }

// Names of files and keys and texts from the file may hold control bytes:
// the whole line goes out as a savegame's bytes do.
void say(const std::string& line) { print_savegame_bytes(line.data(), line.size()); }

void warn(const VAR* v, const std::string& text) {
    print_warn_text(0, where(line_of(v)) + text + "\n");
}

// ---- what fits ---------------------------------------------------------------------

struct Range {
    int64_t min;
    int64_t max;
};

// A width does not tell whether the field is signed, so the range joins both readings: W8 takes
// -128 to 255, and both -1 and 255 end up as the byte 0xFF. W64 stops at INT64_MAX, the most vint
// can hold.
Range range_of(Width width) {
    switch (width) {
    case Width::W8: return {INT8_MIN, UINT8_MAX};
    case Width::W16: return {INT16_MIN, UINT16_MAX};
    case Width::W32: return {INT32_MIN, UINT32_MAX};
    case Width::W64: break;
    }
    return {INT64_MIN, INT64_MAX};
}

std::string whole_number(Range range) {
    return "a whole number from " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

// A number in quotes is the most common way a number comes out wrong.
std::string spelling_hint(const VAR* v) {
    // Added to the end of the range text, so it must begin with its own comma.
    return v->vtype == VAR_STRING && v->vstr != nullptr ? ", written without quotes" : "";
}

bool fits(const VAR* v, Range range) {
    // The flag has to be tested beside the range: 18446744073709551615 sits in vint as -1 and
    // would otherwise pass as a W8.
    return (v->vtype == VAR_INT || v->vtype == VAR_INT64) && (v->flags & VAR_FLAG_ABOVE_INT64) == 0 &&
           v->vint >= range.min && v->vint <= range.max;
}

[[noreturn]] void refuse_value(const VAR* v, const std::string& what, const std::string& takes) {
    refuse(v, what + " holds " + found(v) + "; it takes " + takes);
}

// The index of the record's key of that name, or keys.size.
size_t key_index(Keys keys, const char* name) {
    // Entries may have a null key, and these are passed over. A result of keys.size means not
    // found, so callers must compare before using it as an index.
    size_t i = 0;
    while (i < keys.size && (keys.keys[i].key == nullptr || std::strcmp(keys.keys[i].key, name) != 0)) ++i;
    return i;
}

bool same_but_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        // The casts are needed because tolower is undefined for negative values, which bytes of
        // UTF-8 text are where char is signed.
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    }
    // True only if both ended together: "mod" and "mods" stop with a zero against an s.
    return *a == *b;
}

void warn_unknown_key(const VAR* child, const Place& place, Keys keys) {
    // Count keys come first, since they are known names with a message of their own and should not
    // be called unknown.
    for (size_t i = 0; i < keys.size; ++i) {
        if (keys.keys[i].count_of != nullptr && std::strcmp(keys.keys[i].count_of, child->name) == 0) {
            warn(child, subject(child->name, place) + " is ignored: the entries of " + quoted(keys.keys[i].key) +
                            " are counted instead");
            return;
        }
    }
    std::string text = subject(child->name, place) + " is not a key of " +
                       (place.list != nullptr ? "these entries" : "this file") + " and is ignored";
    for (size_t i = 0; i < keys.size; ++i) {
        // An exact match cannot turn up here, because key_index has already failed for this name;
        // what matches differs in case alone.
        if (keys.keys[i].key != nullptr && same_but_case(keys.keys[i].key, child->name)) {
            text += " (keys are case-sensitive: did you mean " + quoted(keys.keys[i].key) + "?)";
            break;
        }
    }
    warn(child, text);
}

// How "money": 1,000,000 reads: 1, then two values without a key.
[[noreturn]] void refuse_nameless(const VAR* child, const Place& place) {
    std::string text = found(child) + (place.list != nullptr ? " in " + entry_name(place) : "") +
                       " stands without a key; each value here takes the form \"key\": value";
    if (is_number(child)) text += ", and a number is written without commas or spaces";
    refuse(child, text);
}

std::string key_list(Keys keys) {
    std::string out;
    size_t named = 0;
    // The named keys are counted beforehand so that the second pass knows the last one. For three
    // keys, "and" is put in when two are listed, giving "a", "b" and "c".
    for (size_t i = 0; i < keys.size; ++i) named += keys.keys[i].key != nullptr;
    size_t listed = 0;
    for (size_t i = 0; i < keys.size; ++i) {
        if (keys.keys[i].key == nullptr) continue;
        if (listed > 0) out += listed + 1 == named ? " and " : ", ";
        out += quoted(keys.keys[i].key);
        ++listed;
    }
    return out;
}

} // namespace

// ---- messages ------------------------------------------------------------------------

ImportSource::ImportSource(const char* path) { import_source = path; }
// Sets null and not an earlier source, so these objects must not be nested. The constructor keeps
// the pointer without copying the path, which therefore has to outlive the object.
ImportSource::~ImportSource() { import_source = nullptr; }

// Ends the run, and the import functions count on that: import_string would otherwise go on with a
// null node. A null v is allowed and leaves the line out of the message.
void refuse(const VAR* v, const std::string& text) {
    print_err(0, "%s", "");
    say(where(line_of(v)) + text + "\n");
    wjexit(-1);
}


// ---- typed import ------------------------------------------------------------------------

const VAR* import_root(const VAR* tree) {
    if (tree->vtype != VAR_MAP) {
        refuse(tree, "the file holds " + found(tree) + "; it takes a block { ... } of \"key\": value pairs");
    }
    // Anything after the block hangs beside it as a sibling node. It is only warned about, since
    // the block itself is complete.
    if (tree->next != nullptr) warn(tree->next, "the file goes on after its block { ... }; what follows is ignored");
    return tree;
}

void check_keys(const VAR* map, const Place& place, Keys keys) {
    // The first node of each key, the one that counts; looked up once, so that
    // a block of many keys costs no more than one pass.
    std::vector<const VAR*> first(keys.size, nullptr);
    // Unknown and repeated keys get a warning and the loop goes on, while a value without a key
    // ends the run at once.
    for (const VAR* child = map->children; child != nullptr; child = child->next) {
        if (child->name == nullptr) refuse_nameless(child, place);
        const size_t known = key_index(keys, child->name);
        if (known == keys.size) {
            warn_unknown_key(child, place, keys);
        } else if (first[known] == nullptr) {
            first[known] = child;
        } else {
            std::string text = subject(child->name, place) + " is given again and is ignored; the first one";
            // With the parser's line unknown (0) this part is left out and the sentence still
            // reads whole.
            if (first[known]->line > 0) text += ", on line " + std::to_string(first[known]->line) + ",";
            warn(child, text + " is used");
        }
    }
}

int64_t import_integer(const VAR* map, const char* key, Width width, const Place& place) {
    const VAR* v = var_get_child(map, key);
    if (v == nullptr) {
        // In a list the entry's own line helps to find it, so the map is passed; at the top of the
        // file null is passed and the message names the file alone.
        warn(place.list != nullptr ? map : nullptr, subject(key, place) + " is missing and packs as 0");
        return 0;
    }
    const Range range = range_of(width);
    // Past this check the value fits the width in its signed or its unsigned reading, so the
    // caller can narrow it to the field without losing bits.
    if (!fits(v, range)) refuse_value(v, subject(key, place), whole_number(range) + spelling_hint(v));
    return v->vint;
}

// Writes only the bytes the list gives and leaves the others as they are. The warning for a
// missing key promises four zero bytes, so the caller must hand over an array that is already
// zeroed.
void import_signature(uint8_t (&bytes)[4], const VAR* map, const char* key, const Place& place) {
    const VAR* v = var_get_child(map, key);
    if (v == nullptr) {
        warn(place.list != nullptr ? map : nullptr, subject(key, place) + " is missing and packs as four zero bytes");
        return;
    }
    const Range byte{0, UINT8_MAX};
    if (v->vtype != VAR_ARRAY && v->vtype != VAR_MAP) {
        refuse_value(v, subject(key, place), "a list [ ... ] of four whole numbers from 0 to 255");
    }
    size_t i = 0;
    for (const VAR* element = v->children; element != nullptr; element = element->next, ++i) {
        // Tested before the store, which keeps the index within the four bytes. One warning covers
        // all the extra elements, and their values are not looked at.
        if (i == 4) {
            warn(element, subject(key, place) + " holds " + std::to_string(var_get_children_count(v)) +
                              " numbers; those after the fourth are ignored");
            break;
        }
        // Stricter than a field of width W8: the range starts at 0, so -1 is refused here.
        if (!fits(element, byte)) {
            refuse_value(element, "element " + std::to_string(i + 1) + " of " + subject(key, place) +
                                      " (elements count from 1)",
                         whole_number(byte) + spelling_hint(element));
        }
        bytes[i] = static_cast<uint8_t>(element->vint);
    }
}

void import_string(wjstring& s, const VAR* map, const char* key, const Place& place) {
    constexpr char TAKES[] = "a text in quotes, or raw data hex(\"...\")";
    const VAR* v = var_get_child(map, key);
    const char* bytes = nullptr;
    size_t len = 0;
    if (v == nullptr) {
        refuse(place.list != nullptr ? map : nullptr, subject(key, place) + " is missing; it takes " + TAKES);
    } else if (v->vtype == VAR_STRING && v->vstr != nullptr) {
        // A text ends at its first zero byte. Only raw data, which brings its own length, can
        // carry zero bytes into the string.
        bytes = v->vstr;
        len = std::strlen(bytes);
    } else if (v->vtype == VAR_RAW && v->vint >= 0 && v->vint <= INT64_C(0xFFFFFFFF)) {
        // The upper bound in the condition is the largest uint32_t, so storing the length in s.len
        // below loses nothing.
        bytes = v->vstr;
        len = static_cast<size_t>(v->vint);
    } else {
        refuse_value(v, subject(key, place), TAKES);
    }
    // The old text is freed only once the new value has been accepted; its bytes come from the
    // tree and not from s.
    release_string(s);
    // The extra byte is not counted in s.len, and it means that an empty text does not ask for a
    // block of zero bytes.
    char* copy = static_cast<char*>(memory_alloc(len + 1));
    // memcpy needs valid pointers even for zero bytes, so an empty value skips it.
    if (len > 0) std::memcpy(copy, bytes, len);
    s.str = copy;
    s.len = static_cast<uint32_t>(len);
}

// Returns null for a missing list, which the caller has to take as one without entries. A block is
// accepted as well as a list; whether each child is an entry is for check_entry to say.
const VAR* import_list(const VAR* map, const char* key, const Place& place) {
    const VAR* v = var_get_child(map, key);
    if (v == nullptr) {
        warn(place.list != nullptr ? map : nullptr, subject(key, place) + " is missing and packs as an empty list");
        return nullptr;
    }
    if (v->vtype != VAR_ARRAY && v->vtype != VAR_MAP) {
        refuse_value(v, subject(key, place), "a list [ ... ] of entries { ... }");
    }
    return v;
}

void check_entry(const VAR* entry, const Place& place, Keys keys) {
    if (entry->vtype != VAR_MAP) {
        refuse(entry, entry_name(place) + " holds " + found(entry) + "; each entry is a block { ... } with " +
                          key_list(keys));
    }
}

// ---- shared pieces ----------------------------------------------------------------------

void dump_line(size_t ident_level, const char* fmt, ...) {
    // An empty text padded to a width of two spaces a level: level 3 writes six spaces, level 0
    // none.
    std::printf("%*s", static_cast<int>(2 * ident_level), "");
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
}

void dump_decimal(size_t ident_level, const char* key, int64_t value) {
    dump_line(ident_level, "%s: %" PRId64 "\n", key, value);
}

void dump_unsigned(size_t ident_level, const char* key, uint64_t value) {
    dump_line(ident_level, "%s: %" PRIu64 "\n", key, value);
}

void dump_hex(size_t ident_level, const char* key, int digits, uint64_t value) {
    // digits is the least width, filled up with zeros: 255 with 4 digits gives 0x00FF. A larger
    // number is printed whole, not cut.
    dump_line(ident_level, "%s: 0x%0*" PRIX64 "\n", key, digits, value);
}

void dump_signature(size_t ident_level, const char* key, const uint8_t (&bytes)[4]) {
    for (int i = 0; i < 4; ++i) dump_line(ident_level, "%s%i: 0x%02X\n", key, i, unsigned{bytes[i]});
}

// The text up to its first zero byte, as a string of the savegame: escaped
// on a terminal.
void dump_string(size_t ident_level, const char* key, const wjstring& s) {
    // The length is the stored one, so it can be greater than the text printed after it, which
    // stops at a zero byte.
    dump_line(ident_level, "%s: (wjstr: %" PRIu32 ") ", key, s.len);
    const char* text = s.str ? s.str : "";
    print_savegame_bytes(text, std::strlen(text));
    std::fputs("\n", stdout);
}

// The text must come from the malloc family, as free takes it back. Resetting both fields makes a
// second release harmless, since free ignores null.
void release_string(wjstring& s) {
    std::free(s.str);
    s.str = nullptr;
    s.len = 0;
}

void read_string(FileStream* fd, wjstring& s) {
    // Freed first, so the old text is not lost when s is filled, and s is a valid empty string
    // should the read end the run.
    release_string(s);
    file_readinto_wjstring(fd, &s, 1);
}

uint64_t stream_position(FileStream* fd) {
    uint64_t position = 0;
    file_readinto_filepos(fd, &position, 1);
    return position;
}

VAR* made(VAR* node) {
    // With the null test in one place, node-making calls can be nested in add and export code
    // without a check at each of them.
    if (node == nullptr) wjexit_out_of_memory();
    return node;
}

VAR* add(VAR* parent, VAR* child) { return var_add_child(made(parent), made(child)); }

VAR* export_signature(const char* key, const uint8_t (&bytes)[4]) {
    // Owned until it is returned: if adding an element ends the run by an exception, the array and
    // what it holds are freed.
    Owned<VAR, var_free> array(made(var_create(key, VAR_ARRAY)));
    for (uint8_t byte : bytes) add(array.get(), var_create_int(nullptr, byte));
    return array.release();
}

VAR* export_string(const char* key, const wjstring& s) {
    const char* text = s.str ? s.str : "";
    // A zero byte inside would cut a string node short, so such a text becomes raw data: the four
    // bytes a, b, zero, c are exported as raw data of length 4. import_string takes both forms
    // back.
    if (s.len == 0 || std::memchr(text, 0, s.len) == nullptr) return var_create_string(key, text);
    Owned<VAR, var_free> raw(made(var_create(key, VAR_RAW)));
    void* bytes = memory_alloc(s.len);
    std::memcpy(bytes, text, s.len);
    return var_set_raw(raw.release(), bytes, s.len);
}

// ---- the layout walk --------------------------------------------------------------------

bool LayoutWalk::refill() {
    // Called once the piece is used up, so its whole size moves into before_. That keeps before_
    // plus at_ - start_ equal to the number of bytes walked so far.
    before_ += static_cast<uint64_t>(end_ - start_);
    // Cleared before the next piece is asked for: after a failure the walk holds an empty piece,
    // and another call adds 0 to before_ and not the old size again.
    start_ = at_ = end_ = nullptr;
    const char* data = nullptr;
    size_t size = 0;
    if (!next_piece(data, size)) return false;
    start_ = at_ = data;
    end_ = data + size;
    return true;
}

// Gathers n bytes across pieces: with 3 left and 8 wanted it copies 3, refills and copies 5. An
// empty piece only costs another round. On false, the bytes copied so far stay taken.
bool LayoutWalk::try_take(unsigned char* bytes, size_t n) {
    while (n > 0) {
        if (at_ == end_ && !refill()) return false;
        const size_t piece = std::min(n, static_cast<size_t>(end_ - at_));
        std::memcpy(bytes, at_, piece);
        bytes += piece;
        at_ += piece;
        n -= piece;
    }
    return true;
}

bool LayoutWalk::try_skip(uint64_t n) {
    while (n > 0) {
        if (at_ == end_ && !refill()) return false;
        // The smaller value is picked in 64 bits before the cast, so a large n is not cut short
        // where size_t has 32 bits.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(end_ - at_)));
        at_ += piece;
        n -= piece;
    }
    return true;
}

// Hands over what is left of the current piece and never refills. A result of 0 therefore means
// this piece is used up, not that the content has ended.
size_t LayoutWalk::take_rest(const char*& data) {
    data = at_;
    const size_t size = static_cast<size_t>(end_ - at_);
    at_ = end_;
    return size;
}

// -v sets verbose to 20 and -vv to 30, so headings appear only with -vv.
bool headings_shown() { return verbose > 20; }

// True means the object is null and the message is out, so the caller should stop before touching
// it.
bool reject_null_read(const void* obj) {
    if (obj == nullptr) print_err(0, "%s", MSG_NULL_READ);
    return obj == nullptr;
}

bool reject_null_write(const void* obj) {
    if (obj == nullptr) print_err(0, "%s", MSG_NULL_WRITE);
    return obj == nullptr;
}

} // namespace wjrecord
