// Variant tree (VAR) and its JSON-like text notation: writer and parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "filefunc.h"

enum {
    VAR_NONE = 0,
    VAR_INT = 1,
    VAR_FLOAT = 2,
    VAR_STRING = 4,
    VAR_INT64 = 8,
    VAR_ARRAY = 16,
    VAR_MAP = 32,
    VAR_RAW = 64,
};

enum {
    VAR_STYLE_DEFAULT = 0,
    VAR_STYLE_HEX8 = 1,
    VAR_STYLE_HEX16 = 2,
    VAR_STYLE_HEX32 = 4,
    VAR_STYLE_HEX64 = 8,
};

// What the parser knows of an integer beyond its value (flags).
enum {
    // Written above 2^63 - 1: vint holds the 64 bits, which read as negative,
    // so 18446744073709551615 and -1 both give -1 and only this tells them apart.
    VAR_FLAG_ABOVE_INT64 = 1,
    VAR_FLAG_HEX = 2,   // written in hexadecimal, 0x...
    VAR_FLAG_OCTAL = 4, // written with a leading 0, which makes it octal
};

// Deepest nesting of arrays and maps the parser accepts.
constexpr int VAR_MAX_NESTING = 1000;

typedef struct _VAR {
    char* name;           // key, or null for array elements and roots
    int32_t vtype;        // VAR_* type code
    int64_t vint;         // integer value; byte count of a VAR_RAW
    float vfloat;         // value of a VAR_FLOAT
    char* vstr;           // text of a VAR_STRING (null: the null value); bytes of a VAR_RAW
    int32_t style;        // VAR_STYLE_* for integers
    char* comment;        // written as a comment before the node
    struct _VAR* children;     // first child
    struct _VAR* childrenlast; // last child
    struct _VAR* next;         // next sibling
    // Known only for nodes the parser made, for messages about them; the
    // writer ignores them. They fill the room the heap rounds a node up to
    // anyway, so trees take no more memory for them.
    int32_t line;         // line of the text the value begins on; 0 for nodes built by code
    int32_t flags;        // VAR_FLAG_*
} VAR;

// ---- creation ------------------------------------------------------------
VAR* var_create(const char* name, int vtype);
VAR* var_create_int(const char* name, int value);
VAR* var_create_int64(const char* name, int64_t value);
VAR* var_create_string(const char* name, const char* value);
VAR* var_create_string_n(const char* name, const char* value, size_t len);
VAR* var_create_float(const char* name, float value);

// ---- setters -------------------------------------------------------------
VAR* var_set_name(VAR* v, const char* name);
VAR* var_set_int(VAR* v, int value);
VAR* var_set_int64(VAR* v, int64_t value);
VAR* var_set_string(VAR* v, const char* value);
VAR* var_set_float(VAR* v, int value);
VAR* var_set_raw(VAR* v, void* buffer, size_t buffersize);

// ---- lookup --------------------------------------------------------------
VAR* var_get_child(const VAR* v, const char* name);
VAR* var_get(VAR* v, const char* name);
VAR* var_getornew_child(VAR* v, const char* name);

// ---- child lists ---------------------------------------------------------
VAR* var_add_child(VAR* v, VAR* child);
VAR* var_remove_child(VAR* v, VAR* child);
VAR* var_replace_child(VAR* v, VAR* vnew, const char* name);
VAR* var_get_children(const VAR* v);
VAR* var_get_firstchild(const VAR* v);
VAR* var_get_lastchild(const VAR* v);
VAR* var_get_map_children(const VAR* v);
VAR* var_get_array_children(const VAR* v);
int var_get_children_count(const VAR* v);

// ---- value getters -------------------------------------------------------
char* var_asstring(const VAR* v);
int32_t var_aslong(const VAR* v);
int64_t var_asint64(const VAR* v);
float var_asfloat(const VAR* v);

// ---- decoration and release ----------------------------------------------
VAR* var_change_style(VAR* v, int style);
VAR* var_comment(VAR* v, const char* comment);
void var_free(VAR* v);

// ---- text writer ---------------------------------------------------------
// Where the writer's text goes, in pieces and in order.
class VarTextOut {
public:
    virtual void write(const char* bytes, size_t len) = 0;

protected:
    ~VarTextOut() = default;
};
// Writes the chain to the stream; a write that fails ends the process.
void var_export(const VAR* v, FileStream* fd, int level);
// What var_export writes, in pieces, for text written while its tree is
// still being made: one node with the separator after it (",\n" unless it
// is the last of its chain), and a container's opening line and its closing
// bracket with its separator, between which its children are written one at
// a time. Together they write byte for byte what var_export writes.
void var_export_node(const VAR* v, bool last, VarTextOut& out, int level);
void var_export_open(const VAR* container, VarTextOut& out, int level);
void var_export_close(const VAR* container, bool last, VarTextOut& out, int level);
void _var_writestring(FileStream* fd, const char* str);
void _var_export_export_hex(FileStream* fd, const char* buffer, size_t bufferlen);
int _var_buffer_resize(char** bufferptr, size_t* size, size_t new_size);

// ---- text parser ---------------------------------------------------------
// The tree read from the file (top-level nodes chained through next), or null
// when the file holds no value. A syntax error ends the process (-1).
VAR* var_import_file(const char* filename);
// The same parse over len bytes held in memory.
VAR* var_import_buffer(const char* data, size_t len);
