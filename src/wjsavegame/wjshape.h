// A record's fields as plain data, for work that treats every field alike
// (setting fields while a savegame is copied, comparing two savegames): what
// each field is, in file order, and its value as the text files show it.
// The shapes are made from the records' field tables (wjrecord.h), which
// stay the one description of every field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RecordShape;

struct FieldShape {
    enum Type { NUMBER, SIGNATURE, TEXT, LIST };
    const char* key; // as the dumps and the text files name it
    Type type;
    unsigned width;              // NUMBER: its bytes in the savegame (1, 2, 4 or 8); LIST: its count's
    const RecordShape* entries;  // LIST: the fields of each entry, the first of them a text that names it
};

// The fields with bytes in the savegame, in file order: a position, which is
// in dumps only, has no shape.
struct RecordShape {
    std::vector<FieldShape> fields;
};

// A value as its field's text file shows it: a number of one or two bytes
// unsigned, of four or eight signed (4294967295 as -1); the bytes of a text
// or of the signature.
struct FieldValue {
    int64_t number = 0;
    std::string bytes;

    bool operator==(const FieldValue& other) const { return number == other.number && bytes == other.bytes; }
    bool operator!=(const FieldValue& other) const { return !(*this == other); }
};
