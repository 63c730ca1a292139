// Savegame model: one record per structured section of the uncompressed
// savegame and per kind of array element, and the reader and writer that walk
// the sections in file order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mervo/mervo.h"
#include "support/bytestream.h"
#include "support/filefunc.h"
#include "support/memfunc.h"
#include "support/outputs.h"
#include "wjsavegame/wjshape.h"

// ---- header ----------------------------------------------------------------

// The signature an uncompressed savegame begins with, "wj**", and the same
// four bytes read little-endian.
constexpr uint8_t WJ_SIGNATURE[4] = {'w', 'j', '*', '*'};
constexpr uint32_t WJ_MAGIC_SAVEGAME = 0x2A2A6A77;
// The only version a savegame can have for this tool, and for the game, to
// read it.
constexpr int32_t WJ_SAVEGAME_VERSION = 18;

struct WJModDisplayString {
    wjstring name;
    uint32_t severity;
};

struct WJHeader {
    uint8_t signature[4];
    int32_t savegameversion;
    int32_t difficulty;
    int32_t startYear;
    int32_t numTiles;
    uint32_t date;
    int64_t money;
    int32_t num_mods;
    WJModDisplayString* mods;
    uint8_t achievementsEarnable;
};

// ---- mods and settings -----------------------------------------------------

struct WJModEntry {
    wjstring name;
    uint32_t unknown;
};

struct WJMods {
    int32_t num_mods;
    WJModEntry* mods;
};

struct WJKeyValueString {
    wjstring key;
    wjstring value;
};

struct WJSettingsConfig {
    uint64_t _filepos; // stream position of the section; not part of the file
    uint32_t numentries;
    WJKeyValueString* entries;
};

// ---- after-settings block and model repository -----------------------------

struct WJAfterSettings {
    uint64_t _filepos; // stream position of the block; not part of the file
    uint8_t unknownA1;
    uint16_t unknownA2;
    uint32_t unknownA3;
    uint32_t unknownA4;
    uint32_t unknownA5;
    uint32_t unknownA6;
    int32_t startYear;
    uint32_t unknownY1;
    uint32_t unknownY2;
    uint32_t unknownY3;
    uint32_t unknownY4;
    uint32_t unknownY5;
    uint32_t unknownY6;
    uint32_t date;
};

struct WJModelRepEntry {
    wjstring key;
    uint32_t unknown;
};

struct WJModelRep {
    uint64_t _filepos; // stream position of the section; not part of the file
    uint32_t numentries;
    WJModelRepEntry* entries;
    uint64_t _fileposEnd; // stream position after the last entry; not part of the file
};

// ---- the operation set -----------------------------------------------------
// Every record type T has T_new, T_dump, T_unserialize, T_serialize,
// T_mervo_export and T_mervo_import, and T_free to release it with the strings
// it owns; section records also have T_read and T_write. Each field is
// described once, in the record's table in wjsavegame.cpp, and all of these
// follow from it. They hold a whole record; the reader and writer below walk
// the same tables with the same steps, but hold one entry of a list at a
// time.
//
// Section records also have T_pack, which packs the section's text file
// into a savegame being written: read, checked whole and imported, then its
// heading and dump printed and the record written, a list's entries one at
// a time from the text.
//
// T_mervo_import checks every value against its field and ends the process
// (status -1) on one that does not fit, naming the section file, the line and
// the key; a missing, unknown or repeated key gives a warning and is passed
// over. A section's import also refuses a tree whose root is not a block of
// keys and values; the header's refuses a signature other than "wj**" and a
// version other than 18, which no reader accepts.

WJModDisplayString* WJModDisplayString_new();
void WJModDisplayString_free(WJModDisplayString* obj);
void WJModDisplayString_dump(const WJModDisplayString* obj, size_t ident_level);
void WJModDisplayString_unserialize(FileStream* fd, WJModDisplayString* obj);
void WJModDisplayString_serialize(FileStream* fd, WJModDisplayString* obj);
VAR* WJModDisplayString_mervo_export(const WJModDisplayString* obj);
WJModDisplayString* WJModDisplayString_mervo_import(WJModDisplayString* obj, const VAR* variable);

WJHeader* WJHeader_new();
void WJHeader_free(WJHeader* obj);
void WJHeader_dump(const WJHeader* obj, size_t ident_level);
void WJHeader_unserialize(FileStream* fd, WJHeader* obj);
void WJHeader_serialize(FileStream* fd, WJHeader* obj);
VAR* WJHeader_mervo_export(const WJHeader* obj);
WJHeader* WJHeader_mervo_import(WJHeader* obj, const VAR* variable);
WJHeader* WJHeader_read(FileStream* fd);
void WJHeader_write(FileStream* fd, WJHeader* obj);
void WJHeader_pack(FileStream* fd, const char* filename);

WJModEntry* WJModEntry_new();
void WJModEntry_free(WJModEntry* obj);
void WJModEntry_dump(const WJModEntry* obj, size_t ident_level);
void WJModEntry_unserialize(FileStream* fd, WJModEntry* obj);
void WJModEntry_serialize(FileStream* fd, WJModEntry* obj);
VAR* WJModEntry_mervo_export(const WJModEntry* obj);
WJModEntry* WJModEntry_mervo_import(WJModEntry* obj, const VAR* variable);

WJMods* WJMods_new();
void WJMods_free(WJMods* obj);
void WJMods_dump(const WJMods* obj, size_t ident_level);
void WJMods_unserialize(FileStream* fd, WJMods* obj);
void WJMods_serialize(FileStream* fd, WJMods* obj);
VAR* WJMods_mervo_export(const WJMods* obj);
WJMods* WJMods_mervo_import(WJMods* obj, const VAR* variable);
WJMods* WJMods_read(FileStream* fd);
void WJMods_write(FileStream* fd, WJMods* obj);
void WJMods_pack(FileStream* fd, const char* filename);

WJKeyValueString* WJKeyValueString_new();
void WJKeyValueString_free(WJKeyValueString* obj);
void WJKeyValueString_dump(const WJKeyValueString* obj, size_t ident_level);
void WJKeyValueString_unserialize(FileStream* fd, WJKeyValueString* obj);
void WJKeyValueString_serialize(FileStream* fd, WJKeyValueString* obj);
VAR* WJKeyValueString_mervo_export(const WJKeyValueString* obj);
WJKeyValueString* WJKeyValueString_mervo_import(WJKeyValueString* obj, const VAR* variable);

WJSettingsConfig* WJSettingsConfig_new();
void WJSettingsConfig_free(WJSettingsConfig* obj);
void WJSettingsConfig_dump(const WJSettingsConfig* obj, size_t ident_level);
void WJSettingsConfig_unserialize(FileStream* fd, WJSettingsConfig* obj);
void WJSettingsConfig_serialize(FileStream* fd, WJSettingsConfig* obj);
VAR* WJSettingsConfig_mervo_export(const WJSettingsConfig* obj);
WJSettingsConfig* WJSettingsConfig_mervo_import(WJSettingsConfig* obj, const VAR* variable);
WJSettingsConfig* WJSettingsConfig_read(FileStream* fd);
void WJSettingsConfig_write(FileStream* fd, WJSettingsConfig* obj);
void WJSettingsConfig_pack(FileStream* fd, const char* filename);

WJAfterSettings* WJAfterSettings_new();
void WJAfterSettings_free(WJAfterSettings* obj);
void WJAfterSettings_dump(const WJAfterSettings* obj, size_t ident_level);
void WJAfterSettings_unserialize(FileStream* fd, WJAfterSettings* obj);
void WJAfterSettings_serialize(FileStream* fd, WJAfterSettings* obj);
VAR* WJAfterSettings_mervo_export(const WJAfterSettings* obj);
WJAfterSettings* WJAfterSettings_mervo_import(WJAfterSettings* obj, const VAR* variable);
WJAfterSettings* WJAfterSettings_read(FileStream* fd);
void WJAfterSettings_write(FileStream* fd, WJAfterSettings* obj);
void WJAfterSettings_pack(FileStream* fd, const char* filename);

WJModelRepEntry* WJModelRepEntry_new();
void WJModelRepEntry_free(WJModelRepEntry* obj);
void WJModelRepEntry_dump(const WJModelRepEntry* obj, size_t ident_level);
void WJModelRepEntry_unserialize(FileStream* fd, WJModelRepEntry* obj);
void WJModelRepEntry_serialize(FileStream* fd, WJModelRepEntry* obj);
VAR* WJModelRepEntry_mervo_export(const WJModelRepEntry* obj);
WJModelRepEntry* WJModelRepEntry_mervo_import(WJModelRepEntry* obj, const VAR* variable);

WJModelRep* WJModelRep_new();
void WJModelRep_free(WJModelRep* obj);
void WJModelRep_dump(const WJModelRep* obj, size_t ident_level);
void WJModelRep_unserialize(FileStream* fd, WJModelRep* obj);
void WJModelRep_serialize(FileStream* fd, WJModelRep* obj);
VAR* WJModelRep_mervo_export(const WJModelRep* obj);
WJModelRep* WJModelRep_mervo_import(WJModelRep* obj, const VAR* variable);
WJModelRep* WJModelRep_read(FileStream* fd);
void WJModelRep_write(FileStream* fd, WJModelRep* obj);
void WJModelRep_pack(FileStream* fd, const char* filename);

// A header record with signature "wj**" when obj is null; obj otherwise.
WJHeader* WJHeader_VARImport(WJHeader* obj, const VAR* variable);

// ---- the sections ------------------------------------------------------------

namespace wjrecord {
class LayoutWalk;
}

// One of the five sections of the uncompressed savegame, with its text file
// in a savegame's directory and what each step does with it.
struct SavegameSection {
    const char* file;  // its text file, "header.json" to "modelrep.json"
    const char* words; // the section in words, for a savegame that ends inside it
    // Extraction: the section read from fd, and its text written as it is
    // read into the file at path, held (see HeldOutput) for the reader to
    // announce; spare gives its room back where the text needs it.
    HeldOutput (*extract)(FileStream* fd, const std::string& path, SpareRoom* spare);
    // Packing: the section's text file packed into fd (T_pack).
    void (*pack)(FileStream* fd, const char* filename);
    // The section passed by its lengths alone; false when the data ends inside it.
    bool (*try_walk)(wjrecord::LayoutWalk& in);
    // Its record's fields as plain data.
    const RecordShape& (*shape)();
};

// The sections in file order: what the reader reads, the writer writes, the
// walks pass and a savegame's directory holds.
const std::array<SavegameSection, 5>& wjsavegame_sections();
// The section as the paths of its fields name it: its text file's name
// without ".json"; and a field's path, that name, a dot and the field's key
// (header.money).
std::string wjsavegame_section_name(const SavegameSection& section);
std::string wjsavegame_field_path(const SavegameSection& section, const FieldShape& field);
// The file that holds what follows the sections, byte for byte.
constexpr char WJ_REMAINDER_FILE[] = "remaining.data";

// ---- reader and writer -------------------------------------------------------

// remaining.data written already, while the savegame was decoded (see the
// extraction command): it gives its room back where a section file needs it,
// and the reader adopts it where it holds just what follows the sections.
class EarlyRemainder : public SpareRoom {
public:
    // The file, complete, when it holds just the bytes of a savegame of end
    // bytes from start, where its sections end; none otherwise, and then its
    // room is given back.
    virtual std::optional<OutputFile> try_adopt(uint64_t start, uint64_t end) = 0;

protected:
    ~EarlyRemainder() = default;
};

// The five sections of a savegame, read and found sound, and their text
// files, written while they were read and not yet said to be.
struct SavegameSections {
    std::vector<HeldOutput> texts;
};

// Takes the uncompressed savegame at fd (offset 0) apart into outputdir, in
// two steps: the sections are read and judged first, and a savegame that
// cannot be read ends the run there, before any file is said to be written;
// then the section files and the remainder, from where fd stands after the
// sections, are handed back complete, to go in place together. Neither step
// holds more than one entry of a section at a time. early, when given, is
// the remainder written already.
SavegameSections wjsavegame_read_sections(FileStream* fd, const char* outputdir, EarlyRemainder* early = nullptr);
OutputSet wjsavegame_read_files(FileStream* fd, SavegameSections&& sections, const char* outputdir,
                                EarlyRemainder* early = nullptr);
// Both steps, with the files put in place.
void wjsavegame_read(FileStream* fd, const char* filename, const char* outputdir);
// Assembles the uncompressed savegame from the files in sourcedir into fd.
void wjsavegame_write(FileStream* fd, const char* sourcedir);

// Where the sections of the savegame that content hands out end, passed by
// their lengths alone: false when the data ends inside them; otherwise
// *end, and in *rest what the piece at hand holds behind them, valid until
// content is asked for the next one.
bool wjsavegame_try_find_remainder(StageInput& content, uint64_t* end, ByteView* rest);

// ---- a savegame's fields as plain data ---------------------------------------
// For work that treats every field alike: the sections' fields read from a
// savegame's bytes as they come and written back, by the shapes of their
// records (wjshape.h), with one entry of a list at a time.

// The sections read from the bytes content hands out, a field at a time in
// the order the shapes give; nothing is kept but the value asked for. Each
// take is false when the bytes end first.
class SavegameFields {
public:
    explicit SavegameFields(StageInput& content);
    ~SavegameFields();
    SavegameFields(const SavegameFields&) = delete;
    SavegameFields& operator=(const SavegameFields&) = delete;

    // A field that is not a list.
    bool try_take(const FieldShape& field, FieldValue& value);
    // A list's count, and then each entry, its values in the order of its shape.
    bool try_take_count(uint32_t& count);
    bool try_take_entry(const RecordShape& entry, std::vector<FieldValue>& values);
    // Bytes read so far.
    uint64_t offset() const;
    // What the piece at hand holds beyond the fields read; the next pieces
    // of content follow it.
    ByteView take_rest();

private:
    class Walk;
    std::unique_ptr<Walk> walk_;
};

// The bytes of a value, and of a list's count, as the savegame lays them
// down, after out's.
void wjsavegame_put(std::string& out, const FieldShape& field, const FieldValue& value);
void wjsavegame_put_count(std::string& out, uint32_t count);
// The value as its section's text file writes it: a number in decimal, a text
// in quotes (or as raw data, hex("..."), where the file holds it so).
std::string wjsavegame_spelled(const FieldShape& field, const FieldValue& value);
// A number for the field given as text outside the text files (on the command
// line, at where), read as the text files' numbers are and held to the same
// rules: one the field cannot take ends the run with the message the file
// would get. It comes as FieldValue holds it (4294967295 for a four-byte
// field as -1).
int64_t wjsavegame_number_of(const std::string& text, const FieldShape& field, const std::string& where);
// Which of candidates name most likely stands for, as a misspelt key of a text
// file is recognised: all that are equally near; none when it is one of them
// or near none.
std::vector<std::string> wjsavegame_looks_like(const std::string& name, const std::vector<std::string>& candidates);
// The fields that no edit may change: a savegame with another signature or
// version is read by no one (see WJHeader_mervo_import).
bool wjsavegame_is_fixed(const SavegameSection& section, const FieldShape& field);

// ---- a look at a savegame ----------------------------------------------------

// The header at the start of an uncompressed savegame: false while start
// holds too little of it, true with header filled (its strings the
// caller's, released with its fields) once start holds it whole.
bool wjsavegame_try_header(const std::string& start, WJHeader& header);

// What a walk over a whole uncompressed savegame found, keeping none of it.
struct SavegameWalk {
    const char* section = nullptr; // the section it ends inside, in words; null when every one is whole
    bool signature = false;        // it begins with "wj**"
    int32_t version = 0;           // the version its header gives
    uint64_t size = 0;             // bytes in all
};
// Walks the savegame that content hands out, to its end: the header's
// signature and version, every section by its lengths (the records'
// tables), the remainder counted.
SavegameWalk wjsavegame_walk(StageInput& content);

