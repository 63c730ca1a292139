// The text parser: one pass over the whole text held in memory, a nesting
// level at a time, errors reported with a line number and the input that
// follows the error.
//
// The levels still open stand on a stack of the parser's own, not on the
// call stack, so that the deepest nesting it accepts needs no more of the
// system's stack than a flat text. The same pass builds a tree
// (var_import_*), only checks a text (var_text_try_check), or reads one
// value of a checked text at a time, passing over the lists and blocks in it
// (var_text_next).
//
// Every node and buffer is owned by a smart pointer until it is linked into
// the tree, and the tree by its levels until it is handed out, so nothing is
// lost when a failure ends the parse half-way.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/filefunc.h"
#include "support/memfunc.h"
#include "mervo/mervo.h"
#include "support/misc.h"
#include "support/platform.h"

namespace {

// ---- the parser's messages ---------------------------------------------------------

constexpr char MSG_UNEXPECTED[] = "unexpected 0x%02X\n";
constexpr char MSG_STRING_UNICODE[] = "Can't read string, unicode escapes not supported\n";
constexpr char MSG_HEX_CHAR[] = "Can't read hex data, unknown char 0x%02X\n";
constexpr char MSG_HEX_START[] = "Expected start of string\n";
constexpr char MSG_HEX_UNCLOSED[] = "Can't import hex data, closing string missing\n";
constexpr char MSG_MIXED_HEX_FLOAT[] = "unexpected mixed hex/float value\n";
constexpr char MSG_MIXED_VALUE[] = "unexpected mixed value\n";
constexpr char MSG_TOO_DEEP[] = "nesting too deep\n";
constexpr char MSG_EOF_MISSING[] = "EOF, missing %c\n";
constexpr char MSG_MISSING[] = "missing %c\n";
constexpr char MSG_SECOND_KEY[] = "unexpected key definition, unexpected :,\n";
constexpr char MSG_HEX_BRACKET[] = "expected closing bracket ) for opening hex(\n";
constexpr char MSG_COMMA_AFTER_KEY[] = "unexpected comma without variable value after :\n";
constexpr char MSG_COMMA_TOP_LEVEL[] = "unexpected comma without array or object\n";
constexpr char MSG_COLON[] = "unexpected :\n";
constexpr char MSG_REPORT[] = "Parser error at line %i: ";
constexpr char MSG_CONTEXT_OPEN[] = ">>>>";
constexpr char MSG_CONTEXT_CLOSE[] = "<<<<\n\n";
constexpr char MSG_READING[] = "Reading file %s\n";
constexpr char MSG_READ_FAILED[] = "Reading file %s, %s\n";

using VarPtr = Owned<VAR, var_free>;

constexpr int REPORT_WINDOW = 100;
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";

// A byte as the reports show it: sign-extended, so 0xC3 reads 0xFFFFFFC3.
unsigned int shown(char c) {
    return static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(c)));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A node of a value that begins on the given line.
VarPtr new_node(int vtype, int line) {
    VarPtr v(var_create(nullptr, vtype));
    v->line = line;
    return v;
}

HeapChars copy_of(const char* first, const char* last) {
    const size_t len = static_cast<size_t>(last - first);
    HeapChars copy(static_cast<char*>(memory_alloc(len + 1)));
    std::memcpy(copy.get(), first, len);
    return copy;
}

void _var_parser_printinfo(int line, const char* s, const char* fmt, va_list args) {
    print(0, MSG_REPORT, line);
    vprint(0, fmt, args);
    // The section files hold the savegame's strings byte for byte (the writer
    // escapes only what the notation needs), so the input shown here may
    // carry a crafted string's control bytes. The text ends in a zero byte,
    // which bounds the window.
    print(0, "%s", MSG_CONTEXT_OPEN);
    print_savegame_bytes(s, strnlen(s, REPORT_WINDOW));
    print(0, "%s", MSG_CONTEXT_CLOSE);
}

// ---- escapes ---------------------------------------------------------------------

// The byte an escape stands for, or 0 for a byte that is no escape (and then
// stands for itself).
char unescaped(char c) {
    switch (c) {
    case 'b': return 0x08;
    case 'f': return 0x0C;
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 't': return 0x09;
    case '"':
    case '\'':
    case '/':
    case '\\': return c;
    default: return 0;
    }
}

// Walks a string's bytes from p, just after its opening quote, to its end:
// the next unescaped quote, consumed, or the end of the text. Each byte it
// stands for goes to put, each byte after a backslash that is no escape to
// unknown. Returns where the string ends; at a \u, the position of the u,
// with *unicode set.
template <typename Put, typename Unknown>
const char* walk_string(const char* p, char quote, int* line, bool* unicode, Put put, Unknown unknown) {
    while (*p != '\0') {
        char c = *p++;
        if (c == quote) {
            break;
        }
        if (c == '\\') {
            if (*p == '\0') {
                break;
            }
            if (*p == 'u') {
                *unicode = true;
                return p;
            }
            const char escaped = *p++;
            if (escaped == '\n') {
                ++*line;
            }
            c = unescaped(escaped);
            if (c == 0) {
                unknown(escaped);
                c = escaped;
            }
        } else if (c == '\n') {
            ++*line;
        }
        put(c);
    }
    return p;
}

// ---- the parse -----------------------------------------------------------------

// One level of nesting: the top level, or a list or block still open.
struct Level {
    VarPtr node;          // what its values go into (the holder at the top); null when nothing is kept
    HeapChars key;        // the key waiting for its value, when values are kept
    bool keyed = false;   // a key waits for its value
    char closing = '\0';  // the bracket that closes it; zero at the top level
    bool after_number = false; // the byte after a number is still to be judged
};

enum class Step { Value, Open, End, Failed };

class Parser {
public:
    enum class Mode {
        Build, // every node is made and linked
        Check, // nothing is made; reports are printed
        Read,  // a value's node is made, and a block's keys when asked; what lists hold is passed over; nothing is printed
    };

    Parser(const VarText* text, size_t at, int line, Mode mode, VarCheck* check = nullptr)
        : begin_(text->bytes.get()),
          at_(begin_ + at),
          line_(line),
          keep_(mode != Mode::Check),
          reports_(mode != Mode::Read),
          check_(check) {}

    // Parses on until the level bottom ends, the levels opened inside it on
    // a stack of their own; when values are kept, each closed level goes
    // into its parent. depth: how deep bottom stands. false after a report
    // that ends the parse.
    bool try_parse(Level& bottom, size_t depth);

    // Moves the level on until a value stands complete in it (its node in
    // value, when kept), a list or block opens in it (its node in value, the
    // parse inside it), the level ends (at a closing bracket or the end of
    // the text, left in place), or a report ends the parse.
    Step try_step(Level& level, size_t depth, VarPtr& value);

    // At the end of the level inside a list or block: takes its closing bracket.
    bool try_close(const Level& inside);

    // Leaves what the list or block just opened holds in the text, passing
    // over it and its closing bracket.
    void leave_in_text(VAR* container);
    // Reads the values of the list or block just opened into it, the lists
    // and blocks among them left in the text, and takes its closing bracket.
    void read_into(VAR* container);

    size_t offset(const char* p) const { return static_cast<size_t>(p - begin_); }
    size_t at() const { return offset(at_); }
    int line() const { return line_; }
    size_t stop() const { return offset(stop_); }

private:
    void report(const char* s, const char* fmt, ...) WJ_PRINTF(3, 4);
    bool report_unexpected(const char* s);

    void skipline();
    void skipcomment_toend();
    void spaceskip();

    // Names the value with the key waiting for it, which is then used up.
    void name(VAR* value, Level& level);

    bool try_read_number(VarPtr* out);
    bool try_read_string(HeapChars* out);
    bool try_read_hex(VarPtr* out);
    bool try_read_null(VarPtr* out);

    const char* const begin_;
    const char* at_;
    int line_;
    bool keep_;          // nodes are made
    const bool reports_; // reports are printed
    VarCheck* const check_;
    size_t opened_ = 0;  // where the list or block last opened stands
    const char* stop_ = nullptr;
};

void Parser::report(const char* s, const char* fmt, ...) {
    stop_ = s;
    if (!reports_) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    _var_parser_printinfo(line_, s, fmt, args);
    va_end(args);
}

bool Parser::report_unexpected(const char* s) {
    report(s, MSG_UNEXPECTED, shown(*s));
    return false;
}

// ---- whitespace and comments ---------------------------------------------

void Parser::skipline() {
    while (*at_ != '\0') {
        if (*at_++ == '\n') {
            ++line_;
            return;
        }
    }
}

// Called with the opening slash already consumed.
void Parser::skipcomment_toend() {
    if (*at_ == '/') {
        ++at_;
        skipline();
        return;
    }
    if (*at_ != '*') {
        return;
    }
    ++at_;
    while (*at_ != '\0') {
        if (at_[0] == '*' && at_[1] == '/') {
            at_ += 2;
            return;
        }
        if (*at_ == '\n') {
            ++line_;
        }
        ++at_;
    }
}

void Parser::spaceskip() {
    for (;;) {
        switch (*at_) {
        case '\n':
            ++line_;
            ++at_;
            break;
        case ' ':
        case '\t':
        case '\v':
        case '\f':
        case '\r':
            ++at_;
            break;
        case '/':
            ++at_;
            skipcomment_toend();
            break;
        default:
            return;
        }
    }
}

// ---- values ----------------------------------------------------------------

void Parser::name(VAR* value, Level& level) {
    if (value != nullptr) {
        value->name = level.key.release();
    }
    level.key.reset();
    level.keyed = false;
}

// How an integer was written, so that messages can show it so: 0x10 and 010
// rather than the 16 and 8 they stand for.
int notation(const char* text) {
    const char* digits = text[0] == '-' ? text + 1 : text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        return VAR_FLAG_HEX;
    }
    return digits[0] == '0' && is_digit(digits[1]) ? VAR_FLAG_OCTAL : 0;
}

// A number at the cursor: an integer (decimal, octal or hex) or a float.
// An integer beyond 64 bits is kept as written, for the field it is meant
// for to refuse with its own range.
bool Parser::try_read_number(VarPtr* out) {
    const char* const start = at_;
    const bool hex = start[1] == 'x';
    const char* run = hex ? start + 2 : start + 1;
    bool is_float = false;
    for (; is_digit(*run) || *run == '.'; ++run) {
        is_float = is_float || *run == '.';
    }
    if (hex && is_float) {
        report(run, MSG_MIXED_HEX_FLOAT);
        return false;
    }
    char* end = nullptr;
    errno = 0;
    int vtype = VAR_INT64;
    int64_t vint = 0;
    float vfloat = 0.0f;
    int flags = 0;
    if (is_float) {
        vtype = VAR_FLOAT;
        vfloat = std::strtof(start, &end);
    } else if (*start == '-') {
        vint = static_cast<int64_t>(std::strtoimax(start, &end, 0));
        flags = notation(start);
    } else {
        // Values above the signed range keep their 64 bits: 2^64 - 1 reads as -1.
        const uintmax_t value = std::strtoumax(start, &end, 0);
        vint = static_cast<int64_t>(value);
        flags = notation(start) | (value > static_cast<uintmax_t>(INT64_MAX) ? VAR_FLAG_ABOVE_INT64 : 0);
    }
    const bool beyond = !is_float && end != start && errno == ERANGE;
    if (end == start || (errno != 0 && !beyond)) {
        report(end, MSG_MIXED_VALUE);
        return false;
    }
    if (out != nullptr) {
        VarPtr node = new_node(vtype, line_);
        node->vint = vint;
        node->vfloat = vfloat;
        node->flags = flags | (beyond ? VAR_FLAG_BEYOND_64_BITS : 0);
        if (is_float || beyond) {
            node->vstr = copy_of(start, end).release();
        }
        *out = std::move(node);
    }
    at_ = end;
    return true;
}

// The quoted string at the cursor, without its quotes and escapes; into out
// when it is kept. The end of the text closes it as well.
bool Parser::try_read_string(HeapChars* out) {
    const char quote = *at_;
    const char* const first = at_ + 1;
    const int first_line = line_;
    bool unicode = false;
    size_t len = 0;
    std::string unknown; // the bytes after backslashes that escape nothing, each once
    const char* const end = walk_string(
        first, quote, &line_, &unicode, [&len](char) { ++len; },
        [&unknown](char c) {
            if (unknown.find(c) == std::string::npos) unknown += c;
        });
    at_ = end;
    if (unicode) {
        report(at_, MSG_STRING_UNICODE);
        return false;
    }
    if (check_ != nullptr && !unknown.empty()) {
        check_->unknown_escapes.push_back({first_line, unknown});
    }
    if (out != nullptr) {
        HeapChars text(static_cast<char*>(memory_alloc(len + 1)));
        char* put = text.get();
        int line = first_line;
        walk_string(first, quote, &line, &unicode, [&put](char c) { *put++ = c; }, [](char) {});
        *out = std::move(text);
    }
    return true;
}

// The quoted hex digits after "hex(" as a nameless raw node.
bool Parser::try_read_hex(VarPtr* out) {
    const int first_line = line_;
    if (*at_ != '"') {
        report(at_, MSG_HEX_START);
        return report_unexpected(at_);
    }
    const char* const digits = at_ + 1;
    const char* p = digits;
    while (*p != '"') {
        // Two digits a byte: a lone last digit meets the closing quote.
        for (int half = 0; half < 2; ++half, ++p) {
            if (*p == '\0') {
                at_ = p;
                report(p, MSG_HEX_UNCLOSED);
                return report_unexpected(p);
            }
            if (hex_digit(*p) < 0) {
                at_ = p;
                report(p, MSG_HEX_CHAR, shown(*p));
                return false;
            }
        }
    }
    const size_t len = static_cast<size_t>(p - digits) / 2;
    if (out != nullptr) {
        VarPtr node = new_node(VAR_RAW, first_line);
        char* bytes = static_cast<char*>(memory_alloc(len + 1));
        for (size_t i = 0; i < len; ++i) {
            bytes[i] = static_cast<char>((hex_digit(digits[2 * i]) << 4) | hex_digit(digits[2 * i + 1]));
        }
        node->vint = static_cast<int64_t>(len);
        node->vstr = bytes;
        *out = std::move(node);
    }
    at_ = p + 1;
    return true;
}

bool Parser::try_read_null(VarPtr* out) {
    if (std::strncmp(at_, "null", 4) != 0) {
        return report_unexpected(at_);
    }
    at_ += 4;
    if (out != nullptr) {
        *out = new_node(VAR_STRING, line_);
    }
    return true;
}

// ---- levels ----------------------------------------------------------------

Step Parser::try_step(Level& level, size_t depth, VarPtr& value) {
    VarPtr* const kept = keep_ ? &value : nullptr;
    for (;;) {
        if (!level.after_number) {
            if (*at_ == '\0') {
                return Step::End;
            }
            spaceskip();
            if (*at_ == '-' || is_digit(*at_)) {
                if (!try_read_number(kept)) {
                    return Step::Failed;
                }
                name(value.get(), level);
                spaceskip();
                // Whatever follows the number is judged before anything is
                // skipped again: [1 2] is refused at the 2.
                level.after_number = true;
                return Step::Value;
            }
        }
        level.after_number = false;
        switch (*at_) {
        case '\0':
        case ']':
        case '}':
            // A key still waiting is dropped without a word.
            return Step::End;
        case '"':
        case '\'': {
            const int first_line = line_;
            HeapChars text;
            if (!try_read_string(keep_ ? &text : nullptr)) {
                return Step::Failed;
            }
            spaceskip();
            if (*at_ == ':') {
                if (level.keyed) {
                    report(at_, MSG_SECOND_KEY);
                    return Step::Failed;
                }
                level.key = std::move(text);
                level.keyed = true;
                ++at_;
                continue;
            }
            if (keep_) {
                value = new_node(VAR_STRING, first_line);
                value->vstr = text.release();
            }
            name(value.get(), level);
            return Step::Value;
        }
        case ',':
            if (level.keyed) {
                report(at_, MSG_COMMA_AFTER_KEY);
                return Step::Failed;
            }
            if (level.closing == '\0') {
                // Only reported: top-level values may still follow.
                report(at_, MSG_COMMA_TOP_LEVEL);
            }
            ++at_;
            continue;
        case ':':
            report(at_, MSG_COLON);
            return Step::Failed;
        case '[':
        case '{': {
            if (depth >= VAR_MAX_NESTING) {
                report(at_, MSG_TOO_DEEP);
                return Step::Failed;
            }
            const bool array = *at_ == '[';
            const int first_line = line_;
            opened_ = offset(at_);
            ++at_;
            spaceskip();
            if (keep_) {
                value = new_node(array ? VAR_ARRAY : VAR_MAP, first_line);
            }
            name(value.get(), level);
            return Step::Open;
        }
        case 'h':
            if (std::strncmp(at_, "hex(", 4) != 0) {
                report_unexpected(at_);
                return Step::Failed;
            }
            at_ += 4;
            if (!try_read_hex(kept)) {
                return Step::Failed;
            }
            if (*at_ != ')') {
                report(at_, MSG_HEX_BRACKET);
                return Step::Failed;
            }
            ++at_;
            name(value.get(), level);
            return Step::Value;
        case 'n':
            if (!try_read_null(kept)) {
                return Step::Failed;
            }
            name(value.get(), level);
            return Step::Value;
        default:
            report_unexpected(at_);
            return Step::Failed;
        }
    }
}

bool Parser::try_close(const Level& inside) {
    if (*at_ == '\0') {
        report(at_, MSG_EOF_MISSING, inside.closing);
        return false;
    }
    if (*at_ != inside.closing) {
        report(at_, MSG_MISSING, inside.closing);
        return false;
    }
    ++at_;
    return true;
}

bool Parser::try_parse(Level& bottom, size_t depth) {
    std::vector<Level> open; // the levels opened inside bottom, innermost last
    for (;;) {
        Level& level = open.empty() ? bottom : open.back();
        VarPtr value;
        switch (try_step(level, depth + open.size(), value)) {
        case Step::Failed:
            return false;
        case Step::Value:
            if (value) {
                var_add_child(level.node.get(), value.release());
            }
            break;
        case Step::Open: {
            const bool array = begin_[opened_] == '[';
            Level inside;
            inside.node = std::move(value);
            inside.closing = array ? ']' : '}';
            open.push_back(std::move(inside));
            break;
        }
        case Step::End: {
            if (open.empty()) {
                return true;
            }
            if (!try_close(open.back())) {
                return false;
            }
            VarPtr closed = std::move(open.back().node);
            open.pop_back();
            if (closed) {
                var_add_child((open.empty() ? bottom : open.back()).node.get(), closed.release());
            }
            break;
        }
        }
    }
}

void Parser::leave_in_text(VAR* container) {
    container->flags |= VAR_FLAG_IN_TEXT;
    container->vint = static_cast<int64_t>(opened_);
    const bool keep = keep_;
    keep_ = false;
    Level inside;
    inside.closing = container->vtype == VAR_ARRAY ? ']' : '}';
    // The text was checked whole: what it holds parses, and closes.
    if (try_parse(inside, 0)) {
        try_close(inside);
    }
    keep_ = keep;
}

void Parser::read_into(VAR* container) {
    Level inside;
    inside.closing = container->vtype == VAR_ARRAY ? ']' : '}';
    for (;;) {
        VarPtr value;
        const Step step = try_step(inside, 0, value);
        if (step == Step::Value) {
            var_add_child(container, value.release());
        } else if (step == Step::Open) {
            leave_in_text(value.get());
            var_add_child(container, value.release());
        } else {
            // The text was checked whole: the level ends at its bracket.
            try_close(inside);
            return;
        }
    }
}

// ---- the texts ---------------------------------------------------------------

// UTF-16 code units, from bytes in the given order.
class Utf16Units {
public:
    Utf16Units(const unsigned char* bytes, size_t size, bool big_endian)
        : bytes_(bytes), size_(size), big_endian_(big_endian) {}

    bool done() const { return at_ >= size_; }
    // An odd last byte is a unit of its own, so that no byte of the file is lost.
    uint32_t next() {
        if (at_ + 1 >= size_) {
            return bytes_[at_++];
        }
        at_ += 2;
        return unit_at(at_ - 2);
    }
    bool peek_low_surrogate() const {
        return at_ + 1 < size_ && unit_at(at_) >= 0xDC00 && unit_at(at_) <= 0xDFFF;
    }

private:
    uint32_t unit_at(size_t i) const {
        return big_endian_ ? (bytes_[i] << 8) | bytes_[i + 1] : (bytes_[i + 1] << 8) | bytes_[i];
    }

    const unsigned char* bytes_;
    size_t size_;
    bool big_endian_;
    size_t at_ = 0;
};

// Each code point the units stand for goes to put as UTF-8. A surrogate
// without its partner takes the three bytes it would take alone: the text
// then is not UTF-8, and says so where it matters, but keeps what it held.
template <typename Put>
void utf16_to_utf8(Utf16Units units, Put put) {
    while (!units.done()) {
        uint32_t cp = units.next();
        if (cp >= 0xD800 && cp <= 0xDBFF && units.peek_low_surrogate()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units.next() - 0xDC00);
        }
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
    }
}

// A text of size bytes held in bytes (size + 1, the last a zero), turned
// into UTF-8 when its byte-order mark says it is UTF-16.
VarText text_of(HeapChars bytes, size_t size) {
    VarText text;
    const unsigned char* const b = reinterpret_cast<const unsigned char*>(bytes.get());
    if (size >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const bool big_endian = b[0] == 0xFE;
        const Utf16Units units(b + 2, size - 2, big_endian);
        size_t len = 0;
        utf16_to_utf8(units, [&len](uint32_t) { ++len; });
        text.bytes.reset(static_cast<char*>(memory_alloc(len + 1)));
        char* put = text.bytes.get();
        utf16_to_utf8(units, [&put](uint32_t byte) { *put++ = static_cast<char>(byte); });
        text.size = len;
        text.encoding = big_endian ? VAR_TEXT_UTF16BE : VAR_TEXT_UTF16LE;
        return text;
    }
    text.bytes = std::move(bytes);
    text.size = size;
    return text;
}

// The whole file and a zero byte behind it. A file that shrinks or grows
// while it is read ends the run: its text would be a mix of two versions.
HeapChars read_input(InputFile& file, size_t* size) {
    FILE* fd = file.handle();
    uint64_t bytes = 0;
    if (!platform_regular_file_size(fileno(fd), &bytes)) {
        bytes = file_size(&file);
    }
    if (bytes >= SIZE_MAX) {
        wjexit_out_of_memory();
    }
    HeapChars input(static_cast<char*>(memory_alloc(static_cast<size_t>(bytes) + 1)));
    if (std::fread(input.get(), 1, static_cast<size_t>(bytes), fd) != bytes || std::fgetc(fd) != EOF) {
        file_changed(file.name().c_str());
    }
    file_check_size(&file, bytes);
    *size = static_cast<size_t>(bytes);
    return input;
}

// The whole text as a tree (its first top-level node in *first); false after
// a report that ends the parse, which only Build prints.
bool try_parse_text(const VarText& text, Parser::Mode mode, VAR** first) {
    const VarLevel top = var_text_top(&text);
    Parser parser(&text, top.at, top.line, mode);
    Level holder;
    holder.node = new_node(VAR_NONE, 0);
    if (!parser.try_parse(holder, 0)) {
        return false;
    }
    *first = holder.node->children;
    holder.node->children = nullptr;
    holder.node->childrenlast = nullptr;
    return true;
}

// The whole text as a tree; a syntax error ends the process after its reports.
VAR* parse_text(const VarText& text) {
    VAR* first = nullptr;
    if (!try_parse_text(text, Parser::Mode::Build, &first)) {
        wjexit(-1);
    }
    return first;
}

} // namespace

VarText var_text_read_file(const char* filename) {
    print(0, MSG_READING, filename);
    std::string why;
    FILE* fd = file_try_open_read(filename, why);
    if (fd == nullptr) {
        print(0, MSG_READ_FAILED, filename, why.c_str());
        wjexit(-1);
    }
    InputFile file(fd, filename);
    size_t size = 0;
    HeapChars bytes = read_input(file, &size);
    return text_of(std::move(bytes), size);
}

VarText var_text_of(const char* data, size_t len) {
    HeapChars bytes(static_cast<char*>(memory_alloc(len + 1)));
    if (len > 0) {
        std::memcpy(bytes.get(), data, len);
    }
    return text_of(std::move(bytes), len);
}

bool var_text_try_check(const VarText* text, VarCheck* check) {
    const VarLevel top = var_text_top(text);
    Parser parser(text, top.at, top.line, Parser::Mode::Check, check);
    Level level;
    if (parser.try_parse(level, 0)) {
        return true;
    }
    check->stop = parser.stop();
    return false;
}

VarLevel var_text_top(const VarText* text) {
    VarLevel top;
    // Editors on Windows may put a byte-order mark in front of UTF-8 text.
    if (std::strncmp(text->bytes.get(), UTF8_BOM, std::strlen(UTF8_BOM)) == 0) {
        top.at = std::strlen(UTF8_BOM);
    }
    return top;
}

VarLevel var_text_inside(const VAR* container) {
    VarLevel inside;
    inside.at = static_cast<size_t>(container->vint) + 1;
    inside.line = container->line;
    inside.closing = container->vtype == VAR_ARRAY ? ']' : '}';
    return inside;
}

VAR* var_text_next(const VarText* text, VarLevel* level, bool open_blocks) {
    Parser parser(text, level->at, level->line, Parser::Mode::Read);
    Level here;
    here.closing = level->closing;
    here.after_number = level->after_number;
    VarPtr value;
    const Step step = parser.try_step(here, 0, value);
    if (step == Step::Open && open_blocks && value->vtype == VAR_MAP) {
        parser.read_into(value.get());
    } else if (step == Step::Open) {
        parser.leave_in_text(value.get());
    }
    level->at = parser.at();
    level->line = parser.line();
    level->after_number = here.after_number;
    return step == Step::Value || step == Step::Open ? value.release() : nullptr;
}

VAR* var_import_buffer(const char* data, size_t len) {
    return parse_text(var_text_of(data, len));
}

bool var_try_import_quietly(const char* data, size_t len, VAR** tree) {
    *tree = nullptr;
    return try_parse_text(var_text_of(data, len), Parser::Mode::Read, tree);
}

VAR* var_import_file(const char* filename) {
    return parse_text(var_text_read_file(filename));
}
