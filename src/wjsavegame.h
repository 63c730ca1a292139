// Savegame model: one record per structured section of the uncompressed
// savegame and per kind of array element, and the reader and writer that walk
// the sections in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "filefunc.h"
#include "filepath.h"
#include "memfunc.h"
#include "mervo/mervo.h"
#include "outputs.h"

// ---- header ----------------------------------------------------------------

typedef struct s_WJModDisplayString {
    wjstring name;
    uint32_t severity;
} WJModDisplayString;

typedef struct s_WJHeader {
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
} WJHeader;

// ---- mods and settings -----------------------------------------------------

typedef struct s_WJModEntry {
    wjstring name;
    uint32_t unknown;
} WJModEntry;

typedef struct s_WJMods {
    int32_t num_mods;
    WJModEntry* mods;
} WJMods;

typedef struct s_WJKeyValueString {
    wjstring key;
    wjstring value;
} WJKeyValueString;

typedef struct s_WJSettingsConfig {
    uint64_t _filepos; // stream position of the section; not part of the file
    uint32_t numentries;
    WJKeyValueString* entries;
} WJSettingsConfig;

// ---- after-settings block and model repository -----------------------------

typedef struct s_WJAfterSettings {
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
} WJAfterSettings;

typedef struct s_WJModelRepEntry {
    wjstring key;
    uint32_t unknown;
} WJModelRepEntry;

typedef struct s_WJModelRep {
    uint64_t _filepos; // stream position of the section; not part of the file
    uint32_t numentries;
    WJModelRepEntry* entries;
    uint64_t _fileposEnd; // stream position after the last entry; not part of the file
} WJModelRep;

// ---- the operation set -----------------------------------------------------
// Every record type T has T_new, T_dump, T_unserialize, T_serialize,
// T_mervo_export and T_mervo_import, and T_free to release it with the strings
// it owns; section records also have T_read and T_write. Each field is
// described once, in the record's table in wjsavegame.cpp, and all of these
// follow from it.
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

// ---- reader and writer -------------------------------------------------------

// The five sections of a savegame, read and found sound.
struct SavegameSections {
    Owned<WJHeader, WJHeader_free> header;
    Owned<WJMods, WJMods_free> mods;
    Owned<WJSettingsConfig, WJSettingsConfig_free> settings;
    Owned<WJAfterSettings, WJAfterSettings_free> after;
    Owned<WJModelRep, WJModelRep_free> modelrep;
};

// Takes the uncompressed savegame at fd (offset 0) apart into outputdir, in
// two steps: the sections are read and judged first, and a savegame that
// cannot be read ends the run there, before anything is written; then the
// section files and the remainder are written complete, from where fd
// stands after the sections, and handed back to go in place together.
SavegameSections wjsavegame_read_sections(FileStream* fd);
OutputSet wjsavegame_read_files(FileStream* fd, const SavegameSections& sections, const char* outputdir);
// Both steps, with the files put in place.
void wjsavegame_read(FileStream* fd, const char* filename, const char* outputdir);
// Assembles the uncompressed savegame from the files in sourcedir into fd.
void wjsavegame_write(FileStream* fd, const char* sourcedir);
