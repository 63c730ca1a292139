// The text writer: a variant tree as the JSON-like notation, byte for byte.
#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/filefunc.h"
#include "support/memfunc.h"
#include "mervo/mervo.h"
#include "support/misc.h"
#include "support/outputs.h"

namespace {

// Text for a stream: a write that fails ends the process instead of
// truncating the file silently.
class StreamText : public VarTextOut {
public:
    explicit StreamText(FileStream* fd) : fd_(fd) {}
    void write(const char* bytes, size_t len) override {
        if (len > 0) {
            file_write_bytes(fd_, bytes, len);
        }
    }

private:
    FileStream* const fd_;
};

// Text kept in memory, for a value shown in a message.
class HeldText : public VarTextOut {
public:
    void write(const char* bytes, size_t len) override { held.append(bytes, len); }
    std::string held;
};

// The text goes out as it is, without a format to walk: a section file of
// millions of entries is mostly these pieces.
void put(VarTextOut& out, const char* text) {
    out.write(text, std::strlen(text));
}

// As "%*s" with an empty string writes it: as many spaces as the level, also
// for a negative one.
void put_indent(VarTextOut& out, int level) {
    static const char spaces[] = "                                                                ";
    constexpr size_t room = sizeof spaces - 1;
    size_t left = level < 0 ? 0 - static_cast<size_t>(level) : static_cast<size_t>(level);
    while (left > 0) {
        const size_t piece = left < room ? left : room;
        out.write(spaces, piece);
        left -= piece;
    }
}

// One number in the form fmt gives it.
template <typename T>
void put_number(VarTextOut& out, const char* fmt, T value) {
    // The longest is a float's 39 digits, its point and 20 decimals.
    char text[128];
    const int len = std::snprintf(text, sizeof text, fmt, value);
    if (len > 0) {
        out.write(text, static_cast<size_t>(len) < sizeof text ? static_cast<size_t>(len) : sizeof text - 1);
    }
}

// The escape letter for the bytes that are written as two characters, else 0.
char escape_for(unsigned char c) {
    switch (c) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    default: return 0;
    }
}

void write_string(VarTextOut& out, const char* str) {
    std::string quoted;
    quoted.reserve(std::strlen(str) + 2);
    quoted += '"';
    for (const char* p = str; *p != '\0'; ++p) {
        const char escape = escape_for(static_cast<unsigned char>(*p));
        if (escape != 0) {
            quoted += '\\';
            quoted += escape;
        } else {
            quoted += *p;
        }
    }
    quoted += '"';
    out.write(quoted.data(), quoted.size());
}

void write_hex(VarTextOut& out, const char* buffer, size_t bufferlen) {
    static const char digits[] = "0123456789ABCDEF";
    std::vector<char> text(bufferlen * 2);
    for (size_t i = 0; i < bufferlen; ++i) {
        const unsigned char byte = static_cast<unsigned char>(buffer[i]);
        text[2 * i] = digits[byte >> 4];
        text[2 * i + 1] = digits[byte & 0x0F];
    }
    if (!text.empty()) {
        out.write(text.data(), text.size());
    }
}

void write_integer(VarTextOut& out, const VAR* v) {
    if (v->vtype == VAR_INT64 && v->style == VAR_STYLE_DEFAULT) {
        put_number(out, "%" PRId64, v->vint);
        return;
    }
    if (v->vtype == VAR_INT64 && v->style == VAR_STYLE_HEX64) {
        put_number(out, "0x%016" PRIX64, static_cast<uint64_t>(v->vint));
        return;
    }
    // Everything else shows the low 32 bits only.
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(v->vint));
    switch (v->style) {
    case VAR_STYLE_HEX32: put_number(out, "0x%08X", low); break;
    case VAR_STYLE_HEX16: put_number(out, "0x%04X", low); break;
    case VAR_STYLE_HEX8: put_number(out, "0x%02X", low); break;
    default: put_number(out, "%" PRId32, static_cast<int32_t>(low)); break;
    }
}

// The node's comment line and its key, or the indentation alone for a
// nameless node.
void write_head(const VAR* v, VarTextOut& out, int level) {
    if (v->comment != nullptr) {
        put_indent(out, level);
        put(out, "/* ");
        put(out, v->comment);
        put(out, " */\n");
    }
    put_indent(out, level);
    if (v->name != nullptr) {
        put(out, "\"");
        put(out, v->name);
        put(out, "\": ");
    }
}

void write_chain(const VAR* v, VarTextOut& out, int level);

void write_value(const VAR* v, VarTextOut& out, int level) {
    switch (v->vtype) {
    case VAR_INT:
    case VAR_INT64:
        write_integer(out, v);
        break;
    case VAR_FLOAT:
        put_number(out, "%.20f", static_cast<double>(v->vfloat));
        break;
    case VAR_STRING:
        if (v->vstr != nullptr) {
            write_string(out, v->vstr);
        } else {
            put(out, "null");
        }
        break;
    case VAR_ARRAY:
    case VAR_MAP: {
        const bool array = v->vtype == VAR_ARRAY;
        put(out, array ? "[\n" : "{\n");
        write_chain(v->children, out, level + 2);
        put_indent(out, level);
        put(out, array ? "]" : "}");
        break;
    }
    case VAR_RAW:
        put(out, "hex(\"");
        write_hex(out, v->vstr, static_cast<size_t>(v->vint));
        put(out, "\")");
        break;
    default:
        put(out, "UNKNOWN TYPE");
        break;
    }
}

void write_node(const VAR* v, bool last, VarTextOut& out, int level) {
    write_head(v, out, level);
    write_value(v, out, level);
    put(out, last ? "\n" : ",\n");
}

void write_chain(const VAR* v, VarTextOut& out, int level) {
    for (; v != nullptr; v = v->next) {
        write_node(v, v->next == nullptr, out, level);
    }
}

} // namespace

void _var_writestring(FileStream* fd, const char* str) {
    StreamText out(fd);
    write_string(out, str);
}

void _var_export_export_hex(FileStream* fd, const char* buffer, size_t bufferlen) {
    StreamText out(fd);
    write_hex(out, buffer, bufferlen);
}

void var_export(const VAR* v, FileStream* fd, int level) {
    StreamText out(fd);
    write_chain(v, out, level);
}

std::string var_export_value(const VAR* v) {
    HeldText out;
    write_value(v, out, 0);
    return out.held;
}

void var_export_node(const VAR* v, bool last, VarTextOut& out, int level) {
    write_node(v, last, out, level);
}

void var_export_open(const VAR* container, VarTextOut& out, int level) {
    assert(container->vtype == VAR_ARRAY || container->vtype == VAR_MAP);
    write_head(container, out, level);
    put(out, container->vtype == VAR_ARRAY ? "[\n" : "{\n");
}

void var_export_close(const VAR* container, bool last, VarTextOut& out, int level) {
    assert(container->vtype == VAR_ARRAY || container->vtype == VAR_MAP);
    put_indent(out, level);
    put(out, container->vtype == VAR_ARRAY ? "]" : "}");
    put(out, last ? "\n" : ",\n");
}

const OpenMessages kTextFileMessages = {"Writing file %s\n", "Writing file %s, %s\n"};

void var_export_file(const VAR* v, const char* filename) {
    OutputFile output = open_announced(filename, kTextFileMessages, false);
    var_export(v, &output, 0);
    output.commit();
}
