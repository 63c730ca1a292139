// Variant tree (VAR) and its JSON-like text notation: writer and parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <string>
#include <vector>

#include "support/filefunc.h"
#include "support/memfunc.h"
#include "support/outputs.h"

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

// What the parser knows of a value beyond the node's other fields (flags).
enum {
    // Written above 2^63 - 1: vint holds the 64 bits, which read as negative,
    // so 18446744073709551615 and -1 both give -1 and only this tells them apart.
    VAR_FLAG_ABOVE_INT64 = 1,
    VAR_FLAG_HEX = 2,   // written in hexadecimal, 0x...
    VAR_FLAG_OCTAL = 4, // written with a leading 0, which makes it octal
    // An integer beyond 64 bits, which no 64-bit value holds: vint is the
    // nearest one, vstr the number as written.
    VAR_FLAG_BEYOND_64_BITS = 8,
    // A list or block whose children are still in the text it was read
    // from (var_text_next): vint is where its opening bracket stands.
    VAR_FLAG_IN_TEXT = 16,
};

// Deepest nesting of arrays and maps the parser accepts.
constexpr int VAR_MAX_NESTING = 1000;

struct VAR {
    char* name;           // key, or null for array elements and roots
    int32_t vtype;        // VAR_* type code
    int64_t vint;         // integer value; byte count of a VAR_RAW
    float vfloat;         // value of a VAR_FLOAT
    // Text of a VAR_STRING (null: the null value); bytes of a VAR_RAW. For a
    // number the parser read whose value cannot show how it was written (a
    // float, an integer beyond 64 bits): the number as written, for messages.
    char* vstr;
    int32_t style;        // VAR_STYLE_* for integers
    char* comment;        // written as a comment before the node
    VAR* children;     // first child
    VAR* childrenlast; // last child
    VAR* next;         // next sibling
    // Known only for nodes the parser made, for messages about them; the
    // writer ignores them. They fill the room the heap rounds a node up to
    // anyway, so trees take no more memory for them.
    int32_t line;         // line of the text the value begins on; 0 for nodes built by code
    int32_t flags;        // VAR_FLAG_*
};

// ---- creation ------------------------------------------------------------
// Each returns a new node. Memory that runs out ends the run as the heap
// routines do ("Can't alloc more memory", status 1): none returns null.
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
// What the writing of a text file says: "Writing file %s\n", and after it
// "Writing file %s, %s\n" with the system's reason when the file cannot be
// opened.
extern const OpenMessages kTextFileMessages;
// Writes the chain into the named file, said so; the file is in place when
// it returns.
void var_export_file(const VAR* v, const char* filename);
// What var_export writes, in pieces, for text written while its tree is
// still being made: one node with the separator after it (",\n" unless it
// is the last of its chain), and a container's opening line and its closing
// bracket with its separator, between which its children are written one at
// a time. Together they write byte for byte what var_export writes.
void var_export_node(const VAR* v, bool last, VarTextOut& out, int level);
// The value of a node alone as the writer writes it: no key, no line end.
std::string var_export_value(const VAR* v);
void var_export_open(const VAR* container, VarTextOut& out, int level);
void var_export_close(const VAR* container, bool last, VarTextOut& out, int level);
void _var_writestring(FileStream* fd, const char* str);
void _var_export_export_hex(FileStream* fd, const char* buffer, size_t bufferlen);

// ---- text parser ---------------------------------------------------------
// The tree read from the file (top-level nodes chained through next), or null
// when the file holds no value. A syntax error ends the process (-1), after
// the parser's reports. The parser keeps no stack of its own calls: nesting
// as deep as VAR_MAX_NESTING needs no more stack than a flat text.
VAR* var_import_file(const char* filename);
// The same parse over len bytes held in memory.
VAR* var_import_buffer(const char* data, size_t len);
// The same parse without a word, for a value that comes from elsewhere than a
// file (the command line): false for bytes that do not parse, true with the
// tree in *tree (null for bytes that hold no value) otherwise.
bool var_try_import_quietly(const char* data, size_t len, VAR** tree);

// ---- a text read in steps --------------------------------------------------
// A text is checked whole once, with every report the parser gives; then its
// values are read from it one at a time, as often as the caller needs, each
// list or block among them left in the text until its own children are read.
// So a list of any length never stands in memory as a tree.

enum {
    VAR_TEXT_UTF8 = 0,
    VAR_TEXT_UTF16LE = 1, // the file began with the byte-order mark FF FE
    VAR_TEXT_UTF16BE = 2, // the file began with FE FF
};

// A text in the notation, held once, in UTF-8 whatever the file held.
struct VarText {
    HeapChars bytes;   // size bytes, then a zero byte
    size_t size = 0;
    int encoding = VAR_TEXT_UTF8; // how the file held it: UTF-16 is turned into the same text in UTF-8
};

// The whole file as a text: prints "Reading file %s\n"; a file that cannot be
// opened or read whole ends the process (-1) with its reason.
VarText var_text_read_file(const char* filename);
// A text made of len bytes held in memory, UTF-16 decoded as from a file.
VarText var_text_of(const char* data, size_t len);

// A string of the text whose backslashes stand before bytes that are no
// escape; each such backslash is dropped and the byte stands for itself.
struct VarUnknownEscapes {
    int line;          // where the string begins
    std::string bytes; // the bytes after those backslashes, each once, in order
};

struct VarCheck {
    size_t stop = 0; // after a failure: where the report that ended the parse points, from the text's start
    std::vector<VarUnknownEscapes> unknown_escapes;
};

// Parses the whole text without keeping it, printing the parser's reports as
// var_import_file does; false after a report that ends the parse.
bool var_text_try_check(const VarText* text, VarCheck* check);

// Where reading stands in one level of a checked text: the top level, or the
// children of a list or block left in it. Filled by var_text_top and
// var_text_inside, moved on by var_text_next.
struct VarLevel {
    size_t at = 0;
    int line = 1;
    char closing = '\0';     // ']' or '}'; zero at the top level
    bool after_number = false; // a number was the last value, and the byte after it is still to be judged
};

VarLevel var_text_top(const VarText* text);
// container was read from the text by var_text_next (VAR_FLAG_IN_TEXT).
VarLevel var_text_inside(const VAR* container);
// The next value of the level, or null at its end. A list comes as a node
// without children (VAR_FLAG_IN_TEXT), its text passed over; so does a block
// unless open_blocks, when it comes with its keys and values read, the lists
// and blocks among them left in the text. The text must have passed
// var_text_try_check: reading it prints nothing.
VAR* var_text_next(const VarText* text, VarLevel* level, bool open_blocks);
