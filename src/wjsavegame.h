// Savegame model: one record per structured section of the uncompressed
// savegame and per kind of array element, and the reader and writer that walk
// the sections in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "filefunc.h"
#include "filepath.h"
#include "mervo/mervo.h"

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
// it owns; section records also have T_read and T_write.

#define WJ_RECORD_OPERATIONS(T)                                \
    T* T##_new();                                              \
    void T##_free(T* obj);                                     \
    void T##_dump(const T* obj, size_t ident_level);           \
    void T##_unserialize(FileStream* fd, T* obj);                    \
    void T##_serialize(FileStream* fd, T* obj);                      \
    VAR* T##_mervo_export(const T* obj);                       \
    T* T##_mervo_import(T* obj, const VAR* variable);

#define WJ_SECTION_OPERATIONS(T)                               \
    WJ_RECORD_OPERATIONS(T)                                    \
    T* T##_read(FileStream* fd);                                     \
    void T##_write(FileStream* fd, T* obj);

WJ_RECORD_OPERATIONS(WJModDisplayString)
WJ_SECTION_OPERATIONS(WJHeader)
WJ_RECORD_OPERATIONS(WJModEntry)
WJ_SECTION_OPERATIONS(WJMods)
WJ_RECORD_OPERATIONS(WJKeyValueString)
WJ_SECTION_OPERATIONS(WJSettingsConfig)
WJ_SECTION_OPERATIONS(WJAfterSettings)
WJ_RECORD_OPERATIONS(WJModelRepEntry)
WJ_SECTION_OPERATIONS(WJModelRep)

#undef WJ_RECORD_OPERATIONS
#undef WJ_SECTION_OPERATIONS

// A header record with signature "wj**" when obj is null; obj otherwise.
WJHeader* WJHeader_VARImport(WJHeader* obj, const VAR* variable);

// ---- reader and writer -------------------------------------------------------

// Takes the uncompressed savegame at fd (offset 0) apart into outputdir.
void wjsavegame_read(FileStream* fd, const char* filename, const char* outputdir);
// Assembles the uncompressed savegame from the files in sourcedir into fd.
void wjsavegame_write(FileStream* fd, const char* sourcedir);
