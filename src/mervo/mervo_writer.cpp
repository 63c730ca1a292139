// The text writer: a variant tree as the JSON-like notation, byte for byte.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filefunc.h"
#include "outputs.h"
#include "memfunc.h"
#include "mervo.h"
#include "misc.h"

namespace {

// ---- the writer's messages ---------------------------------------------------------

constexpr char MSG_REALLOC_FAILED[] = "Can't realloc buffer, oldsize: %zu, newsize: %zu\n";
constexpr char MSG_WRITING[] = "Writing file %s\n";
constexpr char MSG_WRITE_FAILED[] = "Writing file %s, %s\n";


constexpr size_t STRING_BUFFER_START = 512;
// The quoted form grows before fewer than this many bytes would be free,
// which leaves room for an escape and the closing quote.
constexpr size_t STRING_BUFFER_SLACK = 8;

// A zero length never reaches the file writer, so callers may pass the null data() of an empty
// vector.
void write_bytes(FileStream* fd, const char* bytes, size_t len) {
    if (len > 0) {
        file_write_bytes(fd, bytes, len);
    }
}

// Formatted output that goes through the checked writer, so that a full disk
// ends the process instead of truncating the file silently.
void emit(FileStream* fd, const char* fmt, ...) WJ_PRINTF(2, 3);
void emit(FileStream* fd, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The text is built whole in memory first, so its length has no fixed limit; an empty result
    // or a failed conversion writes nothing.
    const std::string text = format_text(fmt, args);
    va_end(args);
    write_bytes(fd, text.data(), text.size());
}

// The level is a count of spaces, not of nesting steps: 4 gives four spaces, 0 gives none.
void emit_indent(FileStream* fd, int level) {
    emit(fd, "%*s", level, "");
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

// Only a 64-bit value with the default or the 64-bit hex style keeps its upper half; a plain
// VAR_INT takes the path below even when its style is VAR_STYLE_HEX64, and comes out as signed
// decimal.
void write_integer(FileStream* fd, const VAR* v) {
    if (v->vtype == VAR_INT64 && v->style == VAR_STYLE_DEFAULT) {
        emit(fd, "%" PRId64, v->vint);
        return;
    }
    if (v->vtype == VAR_INT64 && v->style == VAR_STYLE_HEX64) {
        emit(fd, "0x%016" PRIX64, static_cast<uint64_t>(v->vint));
        return;
    }
    // Everything else shows the low 32 bits only.
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(v->vint));
    // The hex widths are minimums that pad and never cut: with VAR_STYLE_HEX8, 5 gives 0x05 and
    // 0x1234 gives 0x1234.
    switch (v->style) {
    case VAR_STYLE_HEX32: emit(fd, "0x%08X", low); break;
    case VAR_STYLE_HEX16: emit(fd, "0x%04X", low); break;
    case VAR_STYLE_HEX8: emit(fd, "0x%02X", low); break;
    default: emit(fd, "%" PRId32, static_cast<int32_t>(low)); break;
    }
}

void write_value(FileStream* fd, const VAR* v, int level) {
    switch (v->vtype) {
    case VAR_INT:
    case VAR_INT64:
        write_integer(fd, v);
        break;
    case VAR_FLOAT:
        // Fixed notation with 20 decimals and no exponent: 0.5 becomes 0.50000000000000000000.
        emit(fd, "%.20f", static_cast<double>(v->vfloat));
        break;
    case VAR_STRING:
        if (v->vstr != nullptr) {
            _var_writestring(fd, v->vstr);
        } else {
            // Unquoted, which keeps a missing string distinct from an empty one, written as "".
            emit(fd, "null");
        }
        break;
    case VAR_ARRAY:
    case VAR_MAP: {
        const bool array = v->vtype == VAR_ARRAY;
        emit(fd, array ? "[\n" : "{\n");
        // Recurses back into var_export for the children, two spaces deeper. Without children it
        // writes nothing, so an empty array is "[", a line feed, the indent and "]".
        var_export(v->children, fd, level + 2);
        emit_indent(fd, level);
        emit(fd, array ? "]" : "}");
        break;
    }
    case VAR_RAW:
        emit(fd, "hex(\"");
        // For raw data vint holds the byte count of vstr, so zero bytes inside the data are
        // written too.
        _var_export_export_hex(fd, v->vstr, static_cast<size_t>(v->vint));
        emit(fd, "\")");
        break;
    default:
        emit(fd, "UNKNOWN TYPE");
        break;
    }
}

} // namespace

// Returns 0 on success and 1 on failure. After a failure the old block is still valid and both
// *bufferptr and *size are unchanged, so the caller still owns and must free it.
int _var_buffer_resize(char** bufferptr, size_t* size, size_t new_size) {
    char* const grown = static_cast<char*>(std::realloc(*bufferptr, new_size));
    if (grown == nullptr) {
        std::printf(MSG_REALLOC_FAILED, *size, new_size);
        return 1;
    }
    *bufferptr = grown;
    *size = new_size;
    return 0;
}

// Builds the quoted form in memory and writes it in one go. The string must not be null and ends
// at its first zero byte; bytes without an escape letter, other control bytes included, pass
// unchanged.
void _var_writestring(FileStream* fd, const char* str) {
    size_t size = STRING_BUFFER_START;
    HeapChars buffer(static_cast<char*>(memory_alloc(size)));
    size_t used = 0;
    buffer.get()[used++] = '"';
    for (const char* p = str; *p != '\0'; ++p) {
        // Checked before each character, which adds at most two bytes: with size 512, used 504
        // still fits, while 505 leaves 7 free and doubles the buffer to 1024.
        if (size - used < STRING_BUFFER_SLACK) {
            // Ownership is given up during the resize because realloc may free the old block. It
            // is taken back before the result is tested, so the block has an owner when wjexit
            // throws.
            char* raw = buffer.release();
            const int failed = _var_buffer_resize(&raw, &size, size * 2);
            buffer.reset(raw);
            if (failed) {
                wjexit(-1);
            }
        }
        const char escape = escape_for(static_cast<unsigned char>(*p));
        if (escape != 0) {
            buffer.get()[used++] = '\\';
            buffer.get()[used++] = escape;
        } else {
            buffer.get()[used++] = *p;
        }
    }
    buffer.get()[used++] = '"';
    write_bytes(fd, buffer.get(), used);
}

void _var_export_export_hex(FileStream* fd, const char* buffer, size_t bufferlen) {
    static const char digits[] = "0123456789ABCDEF";
    std::vector<char> text(bufferlen * 2);
    for (size_t i = 0; i < bufferlen; ++i) {
        const unsigned char byte = static_cast<unsigned char>(buffer[i]);
        // High half first: byte 0x3C at index 1 puts '3' at position 2 and 'C' at 3.
        text[2 * i] = digits[byte >> 4];
        text[2 * i + 1] = digits[byte & 0x0F];
    }
    write_bytes(fd, text.data(), text.size());
}

// Writes v and the siblings after it, each on its own line or lines; a null v writes nothing.
void var_export(const VAR* v, FileStream* fd, int level) {
    for (; v != nullptr; v = v->next) {
        if (v->comment != nullptr) {
            emit(fd, "%*s/* %s */\n", level, "", v->comment);
        }
        if (v->name != nullptr) {
            emit(fd, "%*s\"%s\": ", level, "", v->name);
        } else {
            emit_indent(fd, level);
        }
        write_value(fd, v, level);
        // The comma depends on a following sibling, so the last one gets none.
        emit(fd, v->next != nullptr ? ",\n" : "\n");
    }
}

// The returned output is complete but not yet in place: the caller must commit it or add it to an
// OutputSet that is then placed, or its temporary file is removed when it is destroyed.
OutputFile var_export_output(const VAR* v, const char* filename) {
    std::printf(MSG_WRITING, filename);
    int error = 0;
    OutputFile output = OutputFile::open(filename, false, &error);
    if (!output.is_open()) {
        std::printf(MSG_WRITE_FAILED, filename, std::strerror(error));
        wjexit(-1);
    }
    var_export(v, &output, 0);
    // Flushes and closes here, so a late write error ends the run before the caller can put the
    // file in place.
    output.complete();
    return output;
}

void var_export_file(const VAR* v, const char* filename) {
    var_export_output(v, filename).commit();
}
