// The text parser: one recursive pass over the whole input held in memory,
// one call per nesting level, errors reported with a line number and the
// input that follows the error.
//
// Every node and buffer is owned by a smart pointer until it is linked into
// the tree, and the tree by its holder until it is handed out, so nothing is
// lost when a failure ends the process half-way.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filefunc.h"
#include "memfunc.h"
#include "mervo.h"
#include "misc.h"
#include "platform.h"

namespace {

// ---- the parser's messages ---------------------------------------------------------

constexpr char MSG_UNEXPECTED[] = "unexpected 0x%02X\n";
constexpr char MSG_STRING_ALLOC[] = "Can't read string, can't alloc memory\n";
constexpr char MSG_STRING_UNICODE[] = "Can't read string, unicode escapes not supported\n";
constexpr char MSG_STRING_REALLOC[] = "Can't read string, can't realloc memory\n";
constexpr char MSG_HEX_CHAR[] = "Can't read hex data, unknown char 0x%02X\n";
constexpr char MSG_HEX_START[] = "Expected start of string\n";
constexpr char MSG_HEX_UNCLOSED[] = "Can't import hex data, closing string missing\n";
constexpr char MSG_HEX_ALLOC[] = "Can't import hex data, no enough memory to alloc\n";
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

// Zero bytes behind the input: the first zero ends it, and every look-ahead
// (four-byte words, the 100-byte report window) stays inside the block.
constexpr size_t INPUT_PADDING = 1024;
constexpr int REPORT_WINDOW = 100;
constexpr size_t STRING_BUFFER_START = 512;
constexpr size_t HEX_BUFFER_STEP = 2048;
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";

// A byte as the reports show it: sign-extended, so 0xC3 reads 0xFFFFFFC3.
unsigned int shown(char c) {
    return static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(c)));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A node of a value that begins on the given line.
VarPtr new_node(int vtype, int line) {
    VAR* v = var_create(nullptr, vtype);
    if (v == nullptr) {
        wjexit_out_of_memory();
    }
    v->line = line;
    return VarPtr(v);
}

// Grows a buffer owned by a smart pointer; 1 when the heap said no.
int resize_held(HeapChars& buffer, size_t* size, size_t new_size) {
    char* raw = buffer.release();
    const int failed = _var_buffer_resize(&raw, size, new_size);
    buffer.reset(raw);
    return failed;
}

void _var_parser_printinfo(int line, const char* s, const char* fmt, ...) WJ_PRINTF(3, 4);
void _var_parser_printinfo(int line, const char* s, const char* fmt, ...) {
    std::printf(MSG_REPORT, line);
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    // The section files hold the savegame's strings byte for byte (the writer
    // escapes only what the notation needs), so the input shown here may
    // carry a crafted string's control bytes.
    std::fputs(MSG_CONTEXT_OPEN, stdout);
    print_savegame_bytes(s, strnlen(s, REPORT_WINDOW));
    std::fputs(MSG_CONTEXT_CLOSE, stdout);
}

int report_unexpected(int line, const char* s) {
    _var_parser_printinfo(line, s, MSG_UNEXPECTED, shown(*s));
    return 1;
}

// ---- whitespace and comments ---------------------------------------------

void skipline(const char** s, int* line) {
    while (**s != '\0') {
        const char c = *(*s)++;
        if (c == '\n') {
            ++*line;
            return;
        }
    }
}

// Called with the opening slash already consumed.
void skipcomment_toend(const char** s, int* line) {
    if (**s == '/') {
        ++*s;
        skipline(s, line);
        return;
    }
    if (**s != '*') {
        return;
    }
    ++*s;
    while (**s != '\0') {
        if ((*s)[0] == '*' && (*s)[1] == '/') {
            *s += 2;
            return;
        }
        if (**s == '\n') {
            ++*line;
        }
        ++*s;
    }
}

void spaceskip(const char** s, int* line) {
    for (;;) {
        switch (**s) {
        case '\n':
            ++*line;
            ++*s;
            break;
        case ' ':
        case '\t':
        case '\v':
        case '\f':
        case '\r':
            ++*s;
            break;
        case '/':
            ++*s;
            skipcomment_toend(s, line);
            break;
        default:
            return;
        }
    }
}

// ---- values ----------------------------------------------------------------

char unescape(char c) {
    switch (c) {
    case 'b': return 0x08;
    case 'f': return 0x0C;
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 't': return 0x09;
    default: return c;
    }
}

// The quoted string at the current byte, without its quotes and escapes.
// The end of input closes it as well.
HeapChars _var_readstring(const char** s, int* line) {
    const char quote = **s;
    if (quote != '"' && quote != '\'') {
        return nullptr;
    }
    ++*s;
    size_t size = STRING_BUFFER_START;
    HeapChars buffer(static_cast<char*>(std::malloc(size)));
    if (!buffer) {
        _var_parser_printinfo(*line, *s, MSG_STRING_ALLOC);
        wjexit(-1);
    }
    size_t len = 0;
    while (**s != '\0') {
        char c = *(*s)++;
        if (c == quote) {
            break;
        }
        if (c == '\\') {
            if (**s == '\0') {
                break;
            }
            if (**s == 'u') {
                _var_parser_printinfo(*line, *s, MSG_STRING_UNICODE);
                wjexit(-1);
            }
            const char escaped = *(*s)++;
            if (escaped == '\n') {
                ++*line;
            }
            c = unescape(escaped);
        } else if (c == '\n') {
            ++*line;
        }
        if (len == size && resize_held(buffer, &size, size * 2) != 0) {
            _var_parser_printinfo(*line, *s, MSG_STRING_REALLOC);
            wjexit(-1);
        }
        buffer.get()[len++] = c;
    }
    if (resize_held(buffer, &size, len + 8) != 0) {
        _var_parser_printinfo(*line, *s, MSG_STRING_REALLOC);
        wjexit(-1);
    }
    buffer.get()[len] = '\0';
    return buffer;
}

unsigned char _var_import_hex_digittoint(const char* s, int* line) {
    const char c = *s;
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned char>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned char>(c - 'a' + 10);
    }
    _var_parser_printinfo(*line, s, MSG_HEX_CHAR, shown(c));
    wjexit(-1);
}

// The quoted hex digits after "hex(" as a nameless raw node; null after a report.
VarPtr _var_import_hex(const char** s, int* line) {
    const int first_line = *line;
    if (**s != '"') {
        _var_parser_printinfo(*line, *s, MSG_HEX_START);
        return nullptr;
    }
    ++*s;
    size_t size = HEX_BUFFER_STEP;
    HeapChars buffer(static_cast<char*>(memory_alloc(size)));
    size_t len = 0;
    while (**s != '"') {
        if (**s == '\0') {
            _var_parser_printinfo(*line, *s, MSG_HEX_UNCLOSED);
            return nullptr;
        }
        const unsigned char high = _var_import_hex_digittoint((*s)++, line);
        if (**s == '\0') {
            _var_parser_printinfo(*line, *s, MSG_HEX_UNCLOSED);
            return nullptr;
        }
        const unsigned char low = _var_import_hex_digittoint((*s)++, line);
        if (len == size && resize_held(buffer, &size, size + HEX_BUFFER_STEP) != 0) {
            _var_parser_printinfo(*line, *s, MSG_HEX_ALLOC);
            return nullptr;
        }
        buffer.get()[len++] = static_cast<char>((high << 4) | low);
    }
    ++*s;
    VarPtr node = new_node(VAR_RAW, first_line);
    node->vint = static_cast<int64_t>(len);
    node->vstr = buffer.release();
    return node;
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

// A number at the current byte: an integer (decimal, octal or hex) or a float.
int read_number(const char** s, int* line, VarPtr* out) {
    const char* const start = *s;
    const bool hex = start[1] == 'x';
    const char* run = hex ? start + 2 : start + 1;
    bool is_float = false;
    for (; is_digit(*run) || *run == '.'; ++run) {
        is_float = is_float || *run == '.';
    }
    if (hex && is_float) {
        _var_parser_printinfo(*line, run, MSG_MIXED_HEX_FLOAT);
        return 1;
    }
    char* end = nullptr;
    errno = 0;
    VarPtr node;
    if (is_float) {
        node = new_node(VAR_FLOAT, *line);
        node->vfloat = std::strtof(start, &end);
    } else if (*start == '-') {
        node = new_node(VAR_INT64, *line);
        node->vint = static_cast<int64_t>(std::strtoimax(start, &end, 0));
        node->flags = notation(start);
    } else {
        // Values above the signed range keep their 64 bits: 2^64 - 1 reads as -1.
        node = new_node(VAR_INT64, *line);
        const uintmax_t value = std::strtoumax(start, &end, 0);
        node->vint = static_cast<int64_t>(value);
        node->flags = notation(start);
        if (value > static_cast<uintmax_t>(INT64_MAX)) {
            node->flags |= VAR_FLAG_ABOVE_INT64;
        }
    }
    if (end == start || errno != 0) {
        _var_parser_printinfo(*line, end, MSG_MIXED_VALUE);
        return 1;
    }
    *s = end;
    *out = std::move(node);
    return 0;
}

// ---- levels ----------------------------------------------------------------

// Names the node with the waiting key, which is then used up.
void append(VAR* parent, VarPtr node, HeapChars& key) {
    var_set_name(node.get(), key.get());
    key.reset();
    var_add_child(parent, node.release());
}

bool is_container(const VAR* v) {
    return v->vtype == VAR_ARRAY || v->vtype == VAR_MAP;
}

int _var_parser(VAR* parent, const char** s, int* line, int depth);

int parse_container(VAR* parent, const char** s, int* line, int depth, HeapChars& key) {
    const bool array = **s == '[';
    const char closing = array ? ']' : '}';
    const int first_line = *line;
    if (depth >= VAR_MAX_NESTING) {
        _var_parser_printinfo(*line, *s, MSG_TOO_DEEP);
        return 1;
    }
    ++*s;
    spaceskip(s, line);
    VarPtr node = new_node(array ? VAR_ARRAY : VAR_MAP, first_line);
    var_set_name(node.get(), key.get());
    key.reset();
    if (_var_parser(node.get(), s, line, depth + 1) != 0) {
        return 1;
    }
    if (**s == '\0') {
        _var_parser_printinfo(*line, *s, MSG_EOF_MISSING, closing);
        wjexit(-1);
    }
    if (**s != closing) {
        _var_parser_printinfo(*line, *s, MSG_MISSING, closing);
        return 1;
    }
    var_add_child(parent, node.release());
    ++*s;
    return 0;
}

int parse_string_or_key(VAR* parent, const char** s, int* line, HeapChars& key) {
    const int first_line = *line;
    HeapChars text = _var_readstring(s, line);
    spaceskip(s, line);
    if (**s != ':') {
        VarPtr node = new_node(VAR_STRING, first_line);
        node->vstr = text.release();
        append(parent, std::move(node), key);
        return 0;
    }
    if (key) {
        _var_parser_printinfo(*line, *s, MSG_SECOND_KEY);
        return 1;
    }
    key = std::move(text);
    ++*s;
    return 0;
}

int parse_hex(VAR* parent, const char** s, int* line, HeapChars& key) {
    if (std::strncmp(*s, "hex(", 4) != 0) {
        return report_unexpected(*line, *s);
    }
    *s += 4;
    VarPtr node = _var_import_hex(s, line);
    if (!node) {
        return report_unexpected(*line, *s);
    }
    if (**s != ')') {
        _var_parser_printinfo(*line, *s, MSG_HEX_BRACKET);
        return 1;
    }
    append(parent, std::move(node), key);
    ++*s;
    return 0;
}

int parse_null(VAR* parent, const char** s, int* line, HeapChars& key) {
    if (std::strncmp(*s, "null", 4) != 0) {
        return report_unexpected(*line, *s);
    }
    *s += 4;
    append(parent, new_node(VAR_STRING, *line), key);
    return 0;
}

int parse_comma(const VAR* parent, const char** s, int* line, const HeapChars& key) {
    if (key) {
        _var_parser_printinfo(*line, *s, MSG_COMMA_AFTER_KEY);
        return 1;
    }
    if (!is_container(parent)) {
        // Only reported: top-level values may still follow.
        _var_parser_printinfo(*line, *s, MSG_COMMA_TOP_LEVEL);
    }
    ++*s;
    return 0;
}

// Parses one nesting level into parent. 0 when it ended at a closing bracket
// or the end of input (left in place for the level above), 1 after a failure
// has been reported.
int _var_parser(VAR* parent, const char** s, int* line, int depth) {
    HeapChars key; // a key waiting for its value
    while (**s != '\0') {
        spaceskip(s, line);
        if (**s == '-' || is_digit(**s)) {
            VarPtr number;
            if (read_number(s, line, &number) != 0) {
                return 1;
            }
            append(parent, std::move(number), key);
            spaceskip(s, line);
        }
        int failed = 0;
        switch (**s) {
        case '\0':
        case ']':
        case '}':
            return 0;
        case '"':
        case '\'':
            failed = parse_string_or_key(parent, s, line, key);
            break;
        case ',':
            failed = parse_comma(parent, s, line, key);
            break;
        case ':':
            _var_parser_printinfo(*line, *s, MSG_COLON);
            return 1;
        case '[':
        case '{':
            failed = parse_container(parent, s, line, depth, key);
            break;
        case 'h':
            failed = parse_hex(parent, s, line, key);
            break;
        case 'n':
            failed = parse_null(parent, s, line, key);
            break;
        default:
            return report_unexpected(*line, *s);
        }
        if (failed != 0) {
            return 1;
        }
    }
    return 0;
}

// Parses zero-terminated, zero-padded input; the top-level chain or null.
VAR* parse_input(const char* input) {
    VarPtr holder = new_node(VAR_NONE, 0);
    const char* s = input;
    // Editors on Windows may put a byte-order mark in front of UTF-8 text.
    if (std::strncmp(s, UTF8_BOM, std::strlen(UTF8_BOM)) == 0) {
        s += std::strlen(UTF8_BOM);
    }
    int line = 1;
    if (_var_parser(holder.get(), &s, &line, 0) != 0) {
        wjexit(-1);
    }
    VAR* const first = holder->children;
    holder->children = nullptr;
    holder->childrenlast = nullptr;
    return first;
}

// The whole stream followed by INPUT_PADDING zero bytes; null when it could
// not be read to its end. A regular file takes one block of its size plus
// the padding. Anything else (a pipe, a device, a directory, whose reported
// size means nothing) is read in chunks into a block that doubles.
HeapChars read_input(InputFile& file) {
    FILE* fd = file.handle();
    uint64_t size = 0;
    if (platform_regular_file_size(fileno(fd), &size)) {
        if (size > SIZE_MAX - INPUT_PADDING) {
            wjexit_out_of_memory();
        }
        HeapChars input(static_cast<char*>(memory_alloc(static_cast<size_t>(size) + INPUT_PADDING)));
        // A file that shrinks or grows while it is read ends the run: its
        // text would be a mix of two versions.
        if (std::fread(input.get(), 1, static_cast<size_t>(size), fd) != size || std::fgetc(fd) != EOF) {
            file_changed(file.name().c_str());
        }
        file_check_size(&file, size);
        return input;
    }
    constexpr size_t CHUNK = 1 << 16;
    size_t room = CHUNK; // bytes the block holds before its padding
    HeapChars input(static_cast<char*>(memory_alloc(room + INPUT_PADDING)));
    size_t got = 0;
    for (;;) {
        got += std::fread(input.get() + got, 1, room - got, fd);
        if (got < room) {
            break;
        }
        char* grown = static_cast<char*>(memory_realloc(input.get(), 2 * room + INPUT_PADDING));
        (void)input.release();
        input.reset(grown);
        // Whatever lies past the data must read as zero bytes.
        std::memset(grown + room + INPUT_PADDING, 0, room);
        room *= 2;
    }
    if (std::ferror(fd) != 0) {
        return nullptr;
    }
    return input;
}

} // namespace

VAR* var_import_buffer(const char* data, size_t len) {
    std::vector<char> input(len + INPUT_PADDING, '\0');
    if (len > 0) {
        std::memcpy(input.data(), data, len);
    }
    return parse_input(input.data());
}

VAR* var_import_file(const char* filename) {
    std::printf(MSG_READING, filename);
    std::string why;
    FILE* fd = file_try_open_read(filename, why);
    if (fd == nullptr) {
        std::printf(MSG_READ_FAILED, filename, why.c_str());
        wjexit(-1);
    }
    HeapChars input;
    {
        InputFile file(fd, filename);
        input = read_input(file);
    }
    if (!input) {
        return nullptr;
    }
    return parse_input(input.get());
}
