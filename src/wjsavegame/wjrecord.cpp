// The parts of the record machinery that do not depend on a record type: the
// dump lines, strings, positions, and the typed import with its messages.
#include "wjsavegame/wjrecord.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cctype>
#include <charconv>
#include <vector>

#include "support/filepath.h"
#include "support/settings.h"

namespace wjrecord {

namespace {

constexpr char MSG_NULL_READ[] = "Trying to read into unalloced struct";
constexpr char MSG_NULL_WRITE[] = "Trying to write unalloced struct";

// ---- the import's messages ------------------------------------------------------

constexpr char MSG_NO_VALUE[] = "%s holds no value\n";
constexpr char MSG_BESIDE[] =
    "%s lies beside %s, and only the second is packed: if your edits are in the first, put them in the second "
    "(Notepad's \"Save as\" may have added .txt to the name)";
constexpr char MSG_UTF16[] = "%s is in UTF-16 (Notepad's \"Unicode\"); it was read as the same text in UTF-8";
constexpr char MSG_NOT_UTF8[] =
    " holds a text that is not UTF-8 and packs byte for byte as it stands; a file saved as \"ANSI\" needs saving "
    "again as UTF-8";
constexpr char MSG_HINT_QUOTE[] =
    "That is a typographic quote, as word processors type them: the notation takes only the straight quote \", so "
    "type the quotes again in a plain text editor such as Notepad.\n";
constexpr char MSG_HINT_NBSP[] =
    "That is a non-breaking space, which looks like a space but is none to the notation: delete it and type an "
    "ordinary space.\n";
constexpr char MSG_HINT_UTF16[] =
    "The file seems to be UTF-16 without its byte-order mark (every other byte is zero): save it again as UTF-8 "
    "(in Notepad: \"Save as\", Encoding \"UTF-8\").\n";

// Edits that Notepad's "Save as" put beside a section file.
constexpr char SAVED_BESIDE[] = ".txt";

// ---- how a message shows things ----------------------------------------------

// Longest piece of a text value a message shows.
constexpr size_t SHOWN_TEXT = 40;

// Does not escape the key, which is fine for the fixed names in a record's table and shows a name
// from the file as it was read.
std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

// A text as the file spells it, cut short when long.
std::string text_as_written(const char* text) {
    std::string out = "\"";
    const size_t len = std::strlen(text);
    // The limit counts bytes of the text before escaping, so the result can be longer than 40.
    // With a three-byte character at offsets 39 to 41, offset 40 is a continuation byte, so the
    // cut steps back to 39 and the character is left out whole.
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
    return out + (shown < len ? "...\"" : "\"");
}

// An integer in the notation it was written in, as far as the parser tells.
std::string integer_as_written(const VAR* v) {
    // Has to come before the other cases: a number past 64 bits does not fit in vint, so only the
    // text kept in vstr can show it.
    if ((v->flags & VAR_FLAG_BEYOND_64_BITS) != 0 && v->vstr != nullptr) return v->vstr;
    char text[64];
    // Such a number sits in vint as its bit pattern: 18446744073709551615 is held as -1, and the
    // cast to unsigned brings the written value back.
    if ((v->flags & VAR_FLAG_ABOVE_INT64) != 0 && (v->flags & VAR_FLAG_HEX) == 0) {
        std::snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(v->vint));
        return text;
    }
    // Zero goes this way in any notation, so that it shows as 0 and not as 0x0 or 00.
    if ((v->flags & (VAR_FLAG_HEX | VAR_FLAG_OCTAL)) == 0 || v->vint == 0) {
        std::snprintf(text, sizeof text, "%" PRId64, v->vint);
        return text;
    }
    // With VAR_FLAG_ABOVE_INT64 the top bit belongs to the magnitude and is not a sign, so the
    // number must not be shown with a minus.
    const bool negative = v->vint < 0 && (v->flags & VAR_FLAG_ABOVE_INT64) == 0;
    const uint64_t bits = static_cast<uint64_t>(v->vint);
    // Negating the unsigned bits also works for INT64_MIN, where -vint would overflow. A
    // hexadecimal vint of -16 gives the magnitude 16 and shows as -0x10.
    const uint64_t magnitude = negative ? ~bits + 1 : bits;
    if ((v->flags & VAR_FLAG_HEX) != 0) {
        std::snprintf(text, sizeof text, "%s0x%" PRIX64, negative ? "-" : "", magnitude);
    } else {
        std::snprintf(text, sizeof text, "%s0%" PRIo64, negative ? "-" : "", magnitude);
    }
    return text;
}

bool is_number(const VAR* v) { return v->vtype == VAR_INT || v->vtype == VAR_INT64 || v->vtype == VAR_FLOAT; }

// What the person editing wrote, in words. A number with a point shows as
// written: the float it was read into may show other digits (123456789.0
// reads as 123456792).
std::string found(const VAR* v) {
    if (v->vtype == VAR_FLOAT) {
        char text[64];
        // Nine significant digits are enough to tell any two floats apart. This form is used only
        // when the node kept no text of its own.
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v->vfloat));
        return std::string("a number with a point or an exponent (") + (v->vstr != nullptr ? v->vstr : text) + ")";
    }
    if (is_number(v)) return "the number " + integer_as_written(v);
    switch (v->vtype) {
    // A VAR_STRING node without text stands for null, so the pointer decides here, as it does in
    // spelling_hint and import_string.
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
std::string where(const Place& place, int line) {
    // With neither a file nor a line the result is empty, without a colon, so that the message
    // simply begins with its own text.
    std::string out = place.file != nullptr ? place.file : "";
    if (line > 0) out += (out.empty() ? "" : ", ") + std::string("line ") + std::to_string(line);
    return out.empty() ? out : out + ": ";
}

int line_of(const VAR* v) { return v != nullptr ? v->line : 0; }

// Stays silent for a place made by once_more, so that a second walk over the same text does not
// repeat its warnings. refuse has no such test and always reports.
void warn(const Place& place, const VAR* v, const std::string& text) {
    if (!place.again) print_warn_text(0, where(place, line_of(v)) + text + "\n");
}

// ---- what fits ---------------------------------------------------------------------

struct Range {
    int64_t min;
    int64_t max;
};

// Joins the signed and the unsigned range of a width, because a field may be written either way:
// W8 takes -128 to 255, and -1 and 255 have the same low byte. W64 stops at INT64_MAX, the most
// that vint holds as a plain number.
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
    return v->vtype == VAR_STRING && v->vstr != nullptr ? ", written without quotes" : "";
}

// The flags have to be tested along with the range: 18446744073709551615 is held as -1 in vint and
// would otherwise pass as a small number. A number with a point never fits, not even 3.0.
bool fits(const VAR* v, Range range) {
    return (v->vtype == VAR_INT || v->vtype == VAR_INT64) &&
           (v->flags & (VAR_FLAG_ABOVE_INT64 | VAR_FLAG_BEYOND_64_BITS)) == 0 && v->vint >= range.min &&
           v->vint <= range.max;
}

[[noreturn]] void refuse_value(const Place& place, const VAR* v, const std::string& what, const std::string& takes) {
    refuse(place, v, what + " holds " + found(v) + "; it takes " + takes);
}

// Whether the bytes are UTF-8 throughout.
bool is_utf8(const char* text, size_t len) {
    for (size_t i = 0; i < len;) {
        // A length of 0 means that no valid sequence starts here. An empty text never enters the
        // loop and counts as UTF-8.
        const size_t sequence = utf8_sequence(text + i, len - i);
        if (sequence == 0) return false;
        i += sequence;
    }
    return true;
}

// ---- keys --------------------------------------------------------------------------

// The index of the record's key of that name, or keys.size.
size_t key_index(Keys keys, const char* name) {
    // A slot without a key never matches but keeps its index, so an index found here also serves
    // the array of nodes in check_keys, which is laid out the same way.
    size_t i = 0;
    while (i < keys.size && (keys.keys[i].key == nullptr || std::strcmp(keys.keys[i].key, name) != 0)) ++i;
    return i;
}

// std::tolower is undefined for negative values other than EOF, which bytes above 127 become where
// char is signed; hence the cast.
char folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool same_but_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (folded(*a) != folded(*b)) return false;
    }
    // True only if both ended together: for "mon" and "money" the loop stops with a zero byte on
    // one side and an 'e' on the other.
    return *a == *b;
}

// Letters to add, drop or change to turn a into b, case aside; above
// NEAR_MISS once it is clear that it will be.
constexpr size_t NEAR_MISS = 2;
// The usual edit distance, kept in a single row of the table. "mony" and "money" are 1 apart,
// "Money" and "money" 0.
size_t letters_apart(const char* a, const char* b) {
    const size_t la = std::strlen(a);
    const size_t lb = std::strlen(b);
    // Each edit changes the length by at most one, so a difference of three or more already rules
    // out a near miss and the table is not needed.
    if ((la > lb ? la - lb : lb - la) > NEAR_MISS) return NEAR_MISS + 1;
    // After round i, row[j] is the distance between the first i letters of a and the first j
    // letters of b. It starts as the row for an empty a, where j letters have to be added.
    std::vector<size_t> row(lb + 1);
    for (size_t j = 0; j <= lb; ++j) row[j] = j;
    for (size_t i = 1; i <= la; ++i) {
        // Keeps the previous round's value at j - 1, which row[j - 1] no longer holds once it has
        // been overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= lb; ++j) {
            const size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[lb];
}

// The key the block lacks that name most likely stands for, or null.
const char* stands_for(const char* name, Keys keys, const std::array<const VAR*, MOST_KEYS>& present) {
    const char* meant = nullptr;
    size_t best = NEAR_MISS + 1;
    for (size_t i = 0; i < keys.size; ++i) {
        // Keys that the block already has are passed over, since a second spelling of them fills
        // no gap.
        if (keys.keys[i].key == nullptr || present[i] != nullptr) continue;
        const size_t apart = letters_apart(name, keys.keys[i].key);
        // Strictly smaller, so the first key in the record's order wins a tie. As best starts at
        // 3, nothing further than two edits away is returned.
        if (apart < best) {
            best = apart;
            meant = keys.keys[i].key;
        }
    }
    return meant;
}

// "\"mony\" is not a key of this file", or of these entries.
std::string not_a_key(const VAR* child, const Place& place) {
    return subject(child->name, place) + " is not a key of " + (place.list != nullptr ? "these entries" : "this file");
}

void warn_unknown_key(const VAR* child, const Place& place, Keys keys) {
    std::string text = not_a_key(child, place) + " and is ignored";
    // A key that differs only in case from a missing one is 0 edits away and has been refused by
    // check_keys through stands_for. A match found here is therefore a key that the block also
    // holds in its right spelling.
    for (size_t i = 0; i < keys.size; ++i) {
        if (keys.keys[i].key != nullptr && same_but_case(keys.keys[i].key, child->name)) {
            text += " (keys are case-sensitive: did you mean " + quoted(keys.keys[i].key) + "?)";
            break;
        }
    }
    warn(place, child, text);
}

// A count key: the list it counts, or null.
const char* counted_list(const char* name, Keys keys) {
    // Recognises a key that gives the length of a list. check_keys passes over it with a warning,
    // because the entries themselves are counted.
    for (size_t i = 0; i < keys.size; ++i) {
        if (keys.keys[i].count_of != nullptr && std::strcmp(keys.keys[i].count_of, name) == 0) return keys.keys[i].key;
    }
    return nullptr;
}

// How "money": 1,000,000 reads: 1, then two values without a key.
[[noreturn]] void refuse_nameless(const VAR* child, const Place& place) {
    std::string text = found(child) + (place.list != nullptr ? " in " + entry_name(place) : "") +
                       " stands without a key; each value here takes the form \"key\": value";
    // In "money": 1,000,000 the first nameless value is 000, which the message shows as the number
    // 0; without this addition the reader would hardly connect it with the commas.
    if (is_number(child)) text += ", and a number is written without commas or spaces";
    refuse(place, child, text);
}

std::string key_list(Keys keys) {
    std::string out;
    size_t named = 0;
    // The named keys are counted beforehand so that the last joint can be told from the others:
    // three keys read "a", "b" and "c".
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

// ---- the text of a section file ---------------------------------------------------

// Whether the text reads as UTF-16 whose byte-order mark is missing: most of
// its first characters a byte and a zero byte, in one order or the other.
bool looks_like_utf16(const VarText& text) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.bytes.get());
    // A sample of at most 64 pairs is enough and keeps the cost the same for a file of any size.
    const size_t pairs = std::min<size_t>(text.size / 2, 64);
    size_t little = 0;
    size_t big = 0;
    for (size_t i = 0; i < pairs; ++i) {
        little += b[2 * i] != 0 && b[2 * i + 1] == 0;
        big += b[2 * i] == 0 && b[2 * i + 1] != 0;
    }
    // Three quarters of the pairs must agree, 48 of 64, which leaves room for characters that use
    // both bytes. The first test keeps an empty text, where 0 >= 0 holds, from counting as UTF-16.
    return pairs > 0 && 4 * std::max(little, big) >= 3 * pairs;
}

// What the byte a report stopped at likely is, and what to do; empty when
// it is nothing the usual slips make. In UTF-8 or, for a file saved as
// "ANSI", in Windows-1252.
const char* hint_at(const VarText& text, size_t stop) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.bytes.get()) + stop;
    if (stop < text.size && b[0] == 0 && looks_like_utf16(text)) return MSG_HINT_UTF16;
    const bool curly8 = b[0] == 0xE2 && b[1] == 0x80 && b[2] >= 0x98 && b[2] <= 0x9F; // U+2018 to U+201F
    // In Windows-1252, 0x91 to 0x94 are the curly single and double quotes and 0x84 is the low
    // opening one. In UTF-8 these values occur only inside a sequence, so one that stands first
    // points to the older encoding.
    const bool curly1252 = b[0] == 0x84 || (b[0] >= 0x91 && b[0] <= 0x94);
    if (curly8 || curly1252) return MSG_HINT_QUOTE;
    // Covers U+00A0 and the narrow U+202F in UTF-8. The latter shares its first two bytes with the
    // curly quotes, but its third, 0xAF, lies outside their range.
    const bool nbsp8 = (b[0] == 0xC2 && b[1] == 0xA0) || (b[0] == 0xE2 && b[1] == 0x80 && b[2] == 0xAF);
    if (nbsp8 || b[0] == 0xA0) return MSG_HINT_NBSP;
    return "";
}

// A byte after a backslash as a message shows it.
std::string escape_shown(char c) {
    // Spaces, control bytes and bytes above ASCII would be invisible or garbled in a message, so a
    // line feed, for example, shows as <0x0A>.
    if (static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F) return std::string(1, c);
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return text;
}

// "\m is no escape and packs as m alone; ..." for the bytes after backslashes of one text.
std::string unknown_escapes_text(const std::string& bytes) {
    std::string found_list;
    std::string stands;
    std::string doubled;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // For the bytes m and p the text becomes: \m and \p in a text are no escapes and pack as m
        // and p alone; to keep the backslashes, write each twice: \\m and \\p.
        const char* joint = i == 0 ? "" : i + 1 == bytes.size() ? " and " : ", ";
        const std::string shown = escape_shown(bytes[i]);
        // The parentheses build a std::string first; without them this would add two char
        // pointers, which does not compile.
        found_list += joint + ("\\" + shown);
        stands += joint + shown;
        doubled += joint + ("\\\\" + shown);
    }
    const bool one = bytes.size() == 1;
    return found_list + " in a text " + (one ? "is no escape and packs as " : "are no escapes and pack as ") + stands +
           " alone; to keep " + (one ? "the backslash, write it" : "the backslashes, write each") + " twice: " +
           doubled;
}

} // namespace

// ---- messages ------------------------------------------------------------------------

Place Place::entry_of(const char* key, size_t number) const {
    // Works on a copy, so the file, the text and the silence set by once_more carry over while the
    // list's own place stays as it was.
    Place entry = *this;
    entry.list = key;
    entry.entry = number;
    return entry;
}

// For a walk over text whose warnings have been given before.
Place Place::once_more() const {
    Place again = *this;
    again.again = true;
    return again;
}

void refuse(const Place& place, const VAR* v, const std::string& text) {
    print_err_text(0, where(place, line_of(v)) + text + "\n");
    wjexit(-1);
}

// ---- reading blocks -------------------------------------------------------------------

Children::Children(const VAR* parent, const Place& place) {
    // A node flagged VAR_FLAG_IN_TEXT has its children still in the section's text, so they are
    // read from place.text one at a time and a long list never has to be in memory whole.
    // Otherwise they are linked nodes. next tells the two cases apart by text_, so place.text must
    // be set for a flagged node.
    if (parent != nullptr && (parent->flags & VAR_FLAG_IN_TEXT) != 0) {
        text_ = place.text;
        level_ = var_text_inside(parent);
    } else {
        linked_ = var_get_children(parent);
    }
}

const VAR* Children::next() {
    if (text_ != nullptr) {
        // The node read before is replaced here, so a child read from the text may be used only
        // until the next call. Linked children belong to their tree and outlast the walk.
        read_.reset(var_text_next(text_, &level_, true));
        return read_.get();
    }
    const VAR* child = linked_;
    if (child != nullptr) linked_ = child->next;
    return child;
}

VarText read_section_text(const char* filename) {
    VarText text = var_text_read_file(filename);
    const std::string beside = filename + std::string(SAVED_BESIDE);
    // This warning and the next come before the check, so that they also appear when the check
    // ends the run; a wrong file or encoding may well explain the failure.
    if (file_exists(beside.c_str())) print_warn_text(0, formatted_text(MSG_BESIDE, beside.c_str(), filename) + "\n");
    if (text.encoding != VAR_TEXT_UTF8) print_warn_text(0, formatted_text(MSG_UTF16, filename) + "\n");
    // The whole text is checked before any value is imported, so a slip in the notation near the
    // end of the file is found before the import starts.
    VarCheck check;
    if (!var_text_try_check(&text, &check)) {
        print(0, "%s", hint_at(text, check.stop));
        wjexit(-1);
    }
    Place place;
    place.file = filename;
    for (const VarUnknownEscapes& escapes : check.unknown_escapes) {
        print_warn_text(0, where(place, escapes.line) + unknown_escapes_text(escapes.bytes) + "\n");
    }
    return text;
}

Owned<VAR, var_free> read_root(const Place& place) {
    VarLevel top = var_text_top(place.text);
    Owned<VAR, var_free> first(var_text_next(place.text, &top, true));
    // Without a block there is no record: writing on would leave a hole in the savegame.
    if (!first) {
        print_err(0, MSG_NO_VALUE, place.file);
        if (place.text->size > 0 && looks_like_utf16(*place.text)) print(0, "%s", MSG_HINT_UTF16);
        wjexit(-1);
    }
    // Read only to learn whether anything follows the block. It must come after the first read, as
    // both advance the same level.
    const Owned<VAR, var_free> second(var_text_next(place.text, &top, false));
    import_root(first.get(), second.get(), place);
    return first;
}

// ---- typed import ------------------------------------------------------------------------

const VAR* import_root(const VAR* first, const VAR* second, const Place& place) {
    // A file that holds only [1, 2] is refused here with "the file holds a list [ ... ]", before
    // any key is looked up.
    if (first->vtype != VAR_MAP) {
        refuse(place, first, "the file holds " + found(first) + "; it takes a block { ... } of \"key\": value pairs");
    }
    if (second != nullptr) warn(place, second, "the file goes on after its block { ... }; what follows is ignored");
    return first;
}

// Walks map->children directly, so the keys of the block must be linked nodes and not left in the
// text. keys.size must not exceed MOST_KEYS, the size of the array indexed by key.
void check_keys(const VAR* map, const Place& place, Keys keys) {
    // The first node of each key, the one that counts; looked up once, so that
    // a block of many keys costs no more than two passes.
    std::array<const VAR*, MOST_KEYS> first{};
    // This pass has to finish before any key is judged: stands_for must know of keys that come
    // further down, or an odd key above the real one would be taken for its misspelling.
    for (const VAR* child = map->children; child != nullptr; child = child->next) {
        if (child->name == nullptr) continue;
        const size_t known = key_index(keys, child->name);
        if (known < keys.size && first[known] == nullptr) first[known] = child;
    }
    for (const VAR* child = map->children; child != nullptr; child = child->next) {
        if (child->name == nullptr) refuse_nameless(child, place);
        const size_t known = key_index(keys, child->name);
        if (known < keys.size) {
            // Compares nodes, not names: the node noted in the first pass is the one in use, and
            // any later one of that name is a repeat.
            if (first[known] == child) continue;
            std::string text = subject(child->name, place) + " is given again and is ignored; the first one";
            if (first[known]->line > 0) text += ", on line " + std::to_string(first[known]->line) + ",";
            // Counts are tested before near misses, so that a count is not refused as a
            // misspelling of some missing key.
            warn(place, child, text + " is used");
        } else if (const char* list = counted_list(child->name, keys)) {
            warn(place, child, subject(child->name, place) + " is ignored: the entries of " + quoted(list) +
                                   " are counted instead");
        } else if (const char* meant = stands_for(child->name, keys, first)) {
            refuse(place, child,
                   not_a_key(child, place) + "; it looks like " + quoted(meant) + ", which is missing: write " +
                       quoted(meant));
        } else {
            warn_unknown_key(child, place, keys);
        }
    }
}

int64_t import_integer(const VAR* map, const char* key, Width width, const Place& place) {
    const VAR* v = var_get_child(map, key);
    if (v == nullptr) {
        // A key missing from an entry is reported at the line of the entry's block; for one
        // missing from the section itself only the file is named.
        warn(place, place.list != nullptr ? map : nullptr, subject(key, place) + " is missing and packs as 0");
        return 0;
    }
    const Range range = range_of(width);
    // For a W8 field, 300 is refused with the range -128 to 255, and "5" in quotes with the added
    // hint to write it without them.
    if (!fits(v, range)) refuse_value(place, v, subject(key, place), whole_number(range) + spelling_hint(v));
    // The value comes back unnarrowed: a W32 field may yield 4294967295 as well as -1.
    return v->vint;
}

// Writes only the elements that are there, so bytes must be zero beforehand for a missing key or a
// short list to pack as zeros.
void import_signature(uint8_t (&bytes)[4], const VAR* map, const char* key, const Place& place) {
    const VAR* v = var_get_child(map, key);
    if (v == nullptr) {
        warn(place, place.list != nullptr ? map : nullptr,
             subject(key, place) + " is missing and packs as four zero bytes");
        return;
    }
    const Range byte{0, UINT8_MAX};
    if (v->vtype != VAR_ARRAY && v->vtype != VAR_MAP) {
        refuse_value(place, v, subject(key, place), "a list [ ... ] of four whole numbers from 0 to 255");
    }
    size_t i = 0;
    Children elements(v, place);
    for (const VAR* element = elements.next(); element != nullptr; element = elements.next(), ++i) {
        if (i == 4) {
            size_t count = 0;
            // Counts with a second walk from the start, since a list read from the text does not
            // know its length in advance. For six numbers this happens at the fifth, gives 6 and
            // warns once.
            for (Children counted(v, place); counted.next() != nullptr;) ++count;
            warn(place, element,
                 subject(key, place) + " holds " + std::to_string(count) + " numbers; those after the fourth are ignored");
            break;
        }
        if (!fits(element, byte)) {
            refuse_value(place, element,
                         "element " + std::to_string(i + 1) + " of " + subject(key, place) + " (elements count from 1)",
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
        // A missing text ends the run, whereas a missing number or list only gives a warning and a
        // default.
        refuse(place, place.list != nullptr ? map : nullptr, subject(key, place) + " is missing; it takes " + TAKES);
    } else if (v->vtype == VAR_STRING && v->vstr != nullptr) {
        bytes = v->vstr;
        // A quoted text ends at its first zero byte, so one that contains zero bytes has to come
        // as raw data, which carries its own length.
        len = std::strlen(bytes);
        if (!is_utf8(bytes, len)) warn(place, v, subject(key, place) + MSG_NOT_UTF8);
    } else if (v->vtype == VAR_RAW && v->vint >= 0 && v->vint <= INT64_C(0xFFFFFFFF)) {
        bytes = v->vstr;
        len = static_cast<size_t>(v->vint);
    } else {
        refuse_value(place, v, subject(key, place), TAKES);
    }
    // The old string is let go only after the new value has passed every test.
    release_string(s);
    char* copy = static_cast<char*>(memory_alloc(len + 1));
    // Raw data of length 0 may have no buffer, and std::memcpy must not be given a null pointer
    // even for 0 bytes.
    if (len > 0) std::memcpy(copy, bytes, len);
    s.str = copy;
    s.len = static_cast<uint32_t>(len);
}

// The node returned still belongs to map; null stands for a missing list, which the caller treats
// as empty. A block is accepted in place of a list, as in import_signature.
const VAR* import_list(const VAR* map, const char* key, const Place& place) {
    const VAR* v = var_get_child(map, key);
    if (v == nullptr) {
        warn(place, place.list != nullptr ? map : nullptr,
             subject(key, place) + " is missing and packs as an empty list");
        return nullptr;
    }
    if (v->vtype != VAR_ARRAY && v->vtype != VAR_MAP) {
        refuse_value(place, v, subject(key, place), "a list [ ... ] of entries { ... }");
    }
    return v;
}

void check_entry(const VAR* entry, const Place& place, Keys keys) {
    if (entry->vtype != VAR_MAP) {
        refuse(place, entry,
               entry_name(place) + " holds " + found(entry) + "; each entry is a block { ... } with " + key_list(keys));
    }
}

void check_count(size_t entries, const VAR* list, const char* key, const Place& place) {
    constexpr size_t MOST = UINT32_MAX; // a count takes 32 bits in the savegame
    // Cut to 32 bits, 4294967296 entries would be recorded as 0 while all of them followed.
    if (entries > MOST) {
        refuse(place, list, quoted(key) + " holds " + std::to_string(entries) + " entries; a savegame takes at most " +
                                std::to_string(MOST));
    }
}

// ---- shared pieces ----------------------------------------------------------------------

void dump_line(size_t ident_level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprint(static_cast<unsigned int>(ident_level), fmt, args);
    va_end(args);
}

void dump_decimal(size_t ident_level, const char* key, int64_t value) {
    dump_line(ident_level, "%s: %" PRId64 "\n", key, value);
}

void dump_unsigned(size_t ident_level, const char* key, uint64_t value) {
    dump_line(ident_level, "%s: %" PRIu64 "\n", key, value);
}

void dump_hex(size_t ident_level, const char* key, int digits, uint64_t value) {
    // digits is a minimum width: 0x2A with 8 digits shows as 0x0000002A, and a longer value is not
    // cut.
    dump_line(ident_level, "%s: 0x%0*" PRIX64 "\n", key, digits, value);
}

void dump_signature(size_t ident_level, const char* key, const uint8_t (&bytes)[4]) {
    // One line per byte, numbered from 0: the first byte of "wj**" shows as 0x77 after the key and
    // a 0.
    for (int i = 0; i < 4; ++i) dump_line(ident_level, "%s%i: 0x%02X\n", key, i, unsigned{bytes[i]});
}

// The text up to its first zero byte, as a string of the savegame: escaped
// on a terminal.
void dump_string(size_t ident_level, const char* key, const wjstring& s) {
    // "KEY: (wjstr: LEN) ", put together without a format to walk: the dump
    // of a section of millions of strings is mostly these lines.
    static constexpr char kOpen[] = ": (wjstr: ";
    char head[96];
    // Cuts the key at 69 bytes (96 - 11 - 16). With the 10 characters of kOpen, at most 10 digits
    // for a 32-bit length and the closing two, at most 91 of the 96 bytes are used, so
    // std::to_chars cannot run out of room.
    const size_t key_len = std::min(std::strlen(key), sizeof head - sizeof kOpen - 16);
    std::memcpy(head, key, key_len);
    char* at = head + key_len;
    std::memcpy(at, kOpen, sizeof kOpen - 1);
    at = std::to_chars(at + sizeof kOpen - 1, head + sizeof head, s.len).ptr;
    *at++ = ')';
    *at++ = ' ';
    const char* text = s.str ? s.str : "";
    print_savegame_line(static_cast<unsigned int>(ident_level), head, static_cast<size_t>(at - head), text,
                        std::strlen(text));
}

void release_string(wjstring& s) {
    // The bytes must come from the malloc family. Clearing the fields makes a second release
    // harmless, as std::free accepts null.
    std::free(s.str);
    s.str = nullptr;
    s.len = 0;
}

void read_string(FileStream* fd, wjstring& s) {
    // Frees the earlier bytes first, so that a record can be read into again without leaking them.
    release_string(s);
    file_readinto_wjstring(fd, &s, 1);
}

uint64_t stream_position(FileStream* fd) {
    uint64_t position = 0;
    file_readinto_filepos(fd, &position, 1);
    return position;
}

VAR* add(VAR* parent, VAR* child) { return var_add_child(parent, child); }

VAR* export_signature(const char* key, const uint8_t (&bytes)[4]) {
    Owned<VAR, var_free> array(var_create(key, VAR_ARRAY));
    for (uint8_t byte : bytes) add(array.get(), var_create_int(nullptr, byte));
    return array.release();
}

// Bytes that are not UTF-8 would make packing warn about a file nobody edited.
VAR* export_string(const char* key, const wjstring& s) {
    const char* text = s.str ? s.str : "";
    // A zero byte would cut a quoted text short: "a", zero, "b" with length 3 would come back as
    // "a". Such strings go out as raw data, and import_string accepts both forms.
    if (s.len == 0 || (std::memchr(text, 0, s.len) == nullptr && is_utf8(text, s.len))) {
        return var_create_string(key, text);
    }
    Owned<VAR, var_free> raw(var_create(key, VAR_RAW));
    void* bytes = memory_alloc(s.len);
    std::memcpy(bytes, text, s.len);
    return var_set_raw(raw.release(), bytes, s.len);
}

// ---- the layout walk --------------------------------------------------------------------

bool LayoutWalk::refill() {
    // Adds the finished piece's size before the pointers are cleared. Since they stay cleared when
    // no piece follows, another call at the end of the data adds 0.
    before_ += static_cast<uint64_t>(end_ - start_);
    start_ = at_ = end_ = nullptr;
    const char* data = nullptr;
    size_t size = 0;
    if (!next_piece(data, size)) return false;
    start_ = at_ = data;
    end_ = data + size;
    return true;
}

bool LayoutWalk::try_take(unsigned char* bytes, size_t n) {
    while (n > 0) {
        if (at_ == end_ && !refill()) return false;
        // A value may straddle pieces: with one byte left of a four-byte number, one is copied,
        // refill is called and three more follow. On failure the bytes copied so far stay in the
        // buffer and the walk stays at the end.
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
        // The minimum is taken in 64 bits before narrowing, so a large n is not cut where size_t
        // is smaller.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(end_ - at_)));
        at_ += piece;
        n -= piece;
    }
    return true;
}

// Hands out the rest of the current piece without copying it. A size of 0 means only that this
// piece is used up, as the next take may still refill.
size_t LayoutWalk::take_rest(const char*& data) {
    data = at_;
    const size_t size = static_cast<size_t>(end_ - at_);
    at_ = end_;
    return size;
}

// ---- records as plain data --------------------------------------------------------------

namespace {

// Bytes of a text taken at a time: a length from damaged data claims at most
// this much memory beyond the data that is there.
constexpr size_t TEXT_PIECE = size_t{1} << 20;

} // namespace

bool try_take_count(LayoutWalk& in, uint32_t& count) { return try_walk_value(in, count); }

int64_t shown_number(const unsigned char* bytes, unsigned width) {
    // One and two bytes read as unsigned, four and eight as signed: two bytes of 0xFF give 65535,
    // four give -1.
    switch (width) {
    case 1: return bytes[0];
    case 2: return load_le<uint16_t>(bytes);
    case 4: return load_le<int32_t>(bytes);
    default: return load_le<int64_t>(bytes);
    }
}

// Brings a number to the form try_take_value would read back from its bytes, so that different
// spellings compare equal: for width 1 both -1 and 255 give 255, and for width 4, 4294967295 gives
// -1.
int64_t shown_number(int64_t number, unsigned width) {
    unsigned char bytes[8];
    store_le(static_cast<uint64_t>(number), bytes);
    return shown_number(bytes, width);
}

bool try_take_value(LayoutWalk& in, const FieldShape& field, FieldValue& value) {
    // Cleared first, so one FieldValue can be reused from field to field. After a failure it may
    // hold part of a value.
    value.number = 0;
    value.bytes.clear();
    switch (field.type) {
    case FieldShape::NUMBER: {
        unsigned char bytes[8];
        if (!in.try_take(bytes, field.width)) return false;
        value.number = shown_number(bytes, field.width);
        return true;
    }
    case FieldShape::SIGNATURE:
        value.bytes.resize(4);
        return in.try_take(reinterpret_cast<unsigned char*>(&value.bytes[0]), 4);
    case FieldShape::TEXT: {
        uint32_t len = 0;
        if (!try_walk_value(in, len)) return false;
        // If a damaged length claims 4294967295 bytes and ten are left, the text grows by one
        // piece of 1 MiB, the take fails and nothing more is allocated.
        for (size_t left = len; left > 0;) {
            const size_t piece = std::min(left, TEXT_PIECE);
            const size_t at = value.bytes.size();
            value.bytes.resize(at + piece);
            if (!in.try_take(reinterpret_cast<unsigned char*>(&value.bytes[at]), piece)) return false;
            left -= piece;
        }
        return true;
    }
    // A list is not a single value: its count and entries have to be walked separately, and asking
    // for one here fails.
    case FieldShape::LIST: break;
    }
    return false;
}

void put_count(std::string& out, uint32_t count) {
    unsigned char bytes[4];
    // The count is stored with its low byte first: 258 becomes 02 01 00 00.
    store_le(count, bytes);
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void put_value(std::string& out, const FieldShape& field, const FieldValue& value) {
    switch (field.type) {
    case FieldShape::NUMBER: {
        unsigned char bytes[8];
        // Appends only the low field.width bytes, so for width 1 both -1 and 255 come out as FF.
        store_le(static_cast<uint64_t>(value.number), bytes);
        out.append(reinterpret_cast<const char*>(bytes), field.width);
        return;
    }
    // Takes at most four bytes and pads nothing, so value.bytes must hold all four to keep the
    // fields after it in position.
    case FieldShape::SIGNATURE: out.append(value.bytes, 0, 4); return;
    case FieldShape::TEXT:
        put_count(out, static_cast<uint32_t>(value.bytes.size()));
        out += value.bytes;
        return;
    case FieldShape::LIST: break;
    }
}

std::string spelled(const FieldShape& field, const FieldValue& value) {
    switch (field.type) {
    case FieldShape::NUMBER: return std::to_string(value.number);
    case FieldShape::SIGNATURE: {
        std::string bytes;
        // Going through unsigned char keeps bytes above 127 from showing as negative. "wj**" gives
        // [119, 106, 42, 42].
        for (unsigned char b : value.bytes) bytes += (bytes.empty() ? "[" : ", ") + std::to_string(b);
        return bytes + "]";
    }
    case FieldShape::TEXT: {
        // Borrows the buffer of value.bytes, so s must never be passed to release_string. The
        // const_cast only satisfies the field's type, as export_string does not write to it.
        const wjstring s{static_cast<uint32_t>(value.bytes.size()), const_cast<char*>(value.bytes.c_str())};
        const Owned<VAR, var_free> node(export_string(nullptr, s));
        return var_export_value(node.get());
    }
    case FieldShape::LIST: break;
    }
    return std::string();
}

Width width_of(unsigned bytes) {
    switch (bytes) {
    case 1: return Width::W8;
    case 2: return Width::W16;
    case 4: return Width::W32;
    default: return Width::W64;
    }
}

int64_t import_integer_text(const std::string& text, const char* key, Width width, const Place& place) {
    VAR* read = nullptr;
    const bool parsed = var_try_import_quietly(text.data(), text.size(), &read);
    // The values read, as a block holds them: one value of the notation is
    // what a file would hold after the key.
    const Owned<VAR, var_free> map(var_create(nullptr, VAR_MAP));
    size_t values = 0;
    for (VAR* value = read; value != nullptr; ++values) {
        // Saved before the value is unhooked, because the node then joins another chain. The map
        // owns every value from there on, so they are freed with it whichever way the function
        // ends.
        VAR* const next = value->next;
        value->next = nullptr;
        value->line = 0; // no file, so no line to name
        var_add_child(map.get(), var_set_name(value, key));
        value = next;
    }
    // Exactly one value is required: 1,000 reads as two and is refused with the whole text shown,
    // while a single value gets the same tests and messages as one from a file.
    if (parsed && values == 1) {
        return import_integer(map.get(), key, width, place);
    }
    const std::string found = text.empty() ? "no value" : "the text " + text_as_written(text.c_str());
    refuse(place, nullptr, quoted(key) + " holds " + found + "; it takes " + whole_number(range_of(width)));
}

std::vector<std::string> looks_like(const std::string& name, const std::vector<std::string>& candidates) {
    std::vector<std::string> nearest;
    size_t best = NEAR_MISS + 1;
    for (const std::string& candidate : candidates) {
        // An exact match needs no suggestion, so the answer is empty even if near misses were
        // collected before it.
        if (candidate == name) return {};
        const size_t apart = letters_apart(name.c_str(), candidate.c_str());
        // A nearer candidate discards those found so far, and equally near ones are all kept,
        // without repeats. For "unknownA" both "unknownA1" and "unknownA2" are returned, where
        // stands_for would settle for the first.
        if (apart < best) {
            best = apart;
            nearest.clear();
        }
        if (apart == best && apart <= NEAR_MISS &&
            std::find(nearest.begin(), nearest.end(), candidate) == nearest.end()) {
            nearest.push_back(candidate);
        }
    }
    return nearest;
}

bool headings_shown() { return verbose > 20; }

// Returns true for null, after the message; the caller then has to stop before it touches obj.
// reject_null_write works the same way.
bool reject_null_read(const void* obj) {
    if (obj == nullptr) print_err(0, "%s", MSG_NULL_READ);
    return obj == nullptr;
}

bool reject_null_write(const void* obj) {
    if (obj == nullptr) print_err(0, "%s", MSG_NULL_WRITE);
    return obj == nullptr;
}

} // namespace wjrecord
