// The savegame's records, each described once by the table of its fields,
// with their operations; the table of the sections, which the reader and
// writer walk in file order; and the walks over a savegame's bytes that keep
// nothing.
#include "wjsavegame/wjsavegame.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

#include "support/filepath.h"
#include "support/memfunc.h"
#include "support/misc.h"
#include "support/outputs.h"
#include "support/progress.h"
#include "wjsavegame/wjrecord.h"

using namespace wjrecord;

namespace {

constexpr char MSG_BAD_SIGNATURE[] = "WJ signature not found, are you sure the file is a valid savegame?";
constexpr char MSG_BAD_VERSION[] = "Expected savegame version %u, forund %u";
// The two messages above have no line end; read_section_text prints this one right after them, so
// its newline closes the line.
constexpr char MSG_NO_HEADER[] = "Can't read header\n";

} // namespace

// ---- the tables ------------------------------------------------------------------
// Fields in file order. Their keys name them in dumps and text files; a list's
// count has a name in dumps only, since the text gives it by its entries.

namespace wjrecord {

// An entry's table has no reading or writing heading, which only the five section records carry.
// It stands before the list that uses it, because a template specialisation must be declared
// before anything instantiates it.
template <>
struct Table<WJModDisplayString> {
    static constexpr Field<WJModDisplayString> fields[] = {
        wjstr("name", &WJModDisplayString::name),
        u32("severity", &WJModDisplayString::severity, Shown::Hex),
    };
};

// Ties the count member, with its exact type, to the array member it counts. The two struct
// members become one "mods" field in the table below, so the count's place in the file is where
// that list entry stands.
constexpr ListOps<WJHeader> HEADER_MODS =
    list_of<WJHeader, WJModDisplayString, int32_t, &WJHeader::num_mods, &WJHeader::mods>("num_mods", Shown::Decimal);

template <>
struct Table<WJHeader> {
    static constexpr const char* reading = "Reading WJHeader:\n";
    static constexpr const char* writing = "Writing WJHeader:\n";
    // The order here is the file's layout, so moving a line changes what is read and written.
    // wjsavegame_walk also counts on the first two entries being the four-byte signature and the
    // four-byte version: it reads those itself and starts the table at the third.
    static constexpr Field<WJHeader> fields[] = {
        signature("signature", &WJHeader::signature),
        s32("savegameversion", &WJHeader::savegameversion, Shown::Decimal),
        s32("difficulty", &WJHeader::difficulty, Shown::Decimal),
        s32("startYear", &WJHeader::startYear, Shown::Decimal),
        s32("numTiles", &WJHeader::numTiles, Shown::Decimal),
        u32("date", &WJHeader::date, Shown::Hex),
        s64("money", &WJHeader::money, Shown::Decimal),
        list("mods", HEADER_MODS),
        u8("achievementsEarnable", &WJHeader::achievementsEarnable, Shown::Hex),
    };
};

template <>
struct Table<WJModEntry> {
    static constexpr Field<WJModEntry> fields[] = {
        wjstr("name", &WJModEntry::name),
        u32("unknown", &WJModEntry::unknown, Shown::Hex),
    };
};

constexpr ListOps<WJMods> MODS_LIST =
    list_of<WJMods, WJModEntry, int32_t, &WJMods::num_mods, &WJMods::mods>("num_mods", Shown::Decimal);

template <>
struct Table<WJMods> {
    static constexpr const char* reading = "Reading WJMods:\n";
    static constexpr const char* writing = "Writing WJMods:\n";
    static constexpr Field<WJMods> fields[] = {
        list("mods", MODS_LIST),
    };
};

template <>
struct Table<WJKeyValueString> {
    static constexpr Field<WJKeyValueString> fields[] = {
        wjstr("key", &WJKeyValueString::key),
        wjstr("value", &WJKeyValueString::value),
    };
};

// The count is unsigned and dumped in hex here, while the two mod lists count with int32_t and
// dump in decimal; the type given must match the struct's numentries.
constexpr ListOps<WJSettingsConfig> SETTINGS_LIST =
    list_of<WJSettingsConfig, WJKeyValueString, uint32_t, &WJSettingsConfig::numentries, &WJSettingsConfig::entries>(
        "numentries", Shown::Hex);

template <>
struct Table<WJSettingsConfig> {
    static constexpr const char* reading = "Reading WJSettingsConfig:\n";
    static constexpr const char* writing = "Writing WJSettingsConfig:\n";
    // The position entry comes first so that it notes where the section starts, before the count
    // is read.
    static constexpr Field<WJSettingsConfig> fields[] = {
        position("_filepos", &WJSettingsConfig::_filepos),
        list("entries", SETTINGS_LIST),
    };
};

template <>
struct Table<WJAfterSettings> {
    static constexpr const char* reading = "Reading WJAfterSettings:\n";
    static constexpr const char* writing = "Writing WJAfterSettings:\n";
    // With no list in it, the block has a fixed length in the file: one byte, one two-byte field
    // and twelve four-byte fields, 1 + 2 + 48 = 51 bytes. The struct in memory is larger, through
    // padding and _filepos, so it can't be copied to or from the file whole.
    static constexpr Field<WJAfterSettings> fields[] = {
        position("_filepos", &WJAfterSettings::_filepos),
        u8("unknownA1", &WJAfterSettings::unknownA1, Shown::Hex),
        u16("unknownA2", &WJAfterSettings::unknownA2, Shown::Hex),
        u32("unknownA3", &WJAfterSettings::unknownA3, Shown::Hex),
        u32("unknownA4", &WJAfterSettings::unknownA4, Shown::Hex),
        u32("unknownA5", &WJAfterSettings::unknownA5, Shown::Hex),
        u32("unknownA6", &WJAfterSettings::unknownA6, Shown::Hex),
        s32("startYear", &WJAfterSettings::startYear, Shown::Decimal),
        u32("unknownY1", &WJAfterSettings::unknownY1, Shown::Hex),
        u32("unknownY2", &WJAfterSettings::unknownY2, Shown::Hex),
        u32("unknownY3", &WJAfterSettings::unknownY3, Shown::Hex),
        u32("unknownY4", &WJAfterSettings::unknownY4, Shown::Hex),
        u32("unknownY5", &WJAfterSettings::unknownY5, Shown::Hex),
        u32("unknownY6", &WJAfterSettings::unknownY6, Shown::Hex),
        u32("date", &WJAfterSettings::date, Shown::Hex),
    };
};

template <>
struct Table<WJModelRepEntry> {
    static constexpr Field<WJModelRepEntry> fields[] = {
        wjstr("key", &WJModelRepEntry::key),
        u32("unknown", &WJModelRepEntry::unknown, Shown::Hex),
    };
};

constexpr ListOps<WJModelRep> MODELREP_LIST =
    list_of<WJModelRep, WJModelRepEntry, uint32_t, &WJModelRep::numentries, &WJModelRep::entries>("numentries",
                                                                                                  Shown::Hex);

template <>
struct Table<WJModelRep> {
    static constexpr const char* reading = "Reading WJModelRep:\n";
    static constexpr const char* writing = "Writing WJModelRep:\n";
    // The two position entries stand on either side of the list, so one notes the offset before
    // the count and the other the offset after the last entry. Moving either would change what it
    // measures.
    static constexpr Field<WJModelRep> fields[] = {
        position("_filepos", &WJModelRep::_filepos),
        list("entries", MODELREP_LIST),
        position("_fileposEnd", &WJModelRep::_fileposEnd),
    };
};

} // namespace wjrecord

// ---- the header's own rules ------------------------------------------------------------

namespace {

// A savegame that no reader accepts is not written: its signature and
// version must be the ones WJHeader_read checks.
void check_readable(const WJHeader& header, const VAR* root, const Place& place) {
    // The signature is judged first, and refuse ends the run, so a header with both values wrong
    // is reported for its signature alone.
    if (std::memcmp(header.signature, WJ_SIGNATURE, sizeof WJ_SIGNATURE) != 0) {
        std::string bytes;
        // Spells the four bytes as decimal numbers, the form the message gives the right ones in:
        // w, j, *, + becomes "119, 106, 42, 43".
        for (uint8_t b : header.signature) bytes += (bytes.empty() ? "" : ", ") + std::to_string(b);
        // The key's own node is looked up in the tree so that the message can point at its place
        // in the text file, not just at the section.
        refuse(place, var_get_child(root, "signature"),
               "\"signature\" holds " + bytes + "; a savegame begins with 119, 106, 42, 42 (the letters wj**)");
    }
    if (header.savegameversion != WJ_SAVEGAME_VERSION) {
        refuse(place, var_get_child(root, "savegameversion"),
               "\"savegameversion\" holds " + std::to_string(header.savegameversion) +
                   "; the only version that can be read back is " + std::to_string(WJ_SAVEGAME_VERSION));
    }
}

} // namespace

// ---- the operation set ---------------------------------------------------------------------

WJModDisplayString* WJModDisplayString_new() { return new_record<WJModDisplayString>(); }
void WJModDisplayString_free(WJModDisplayString* obj) { free_record(obj); }
void WJModDisplayString_dump(const WJModDisplayString* obj, size_t ident_level) { dump_record(obj, ident_level); }
void WJModDisplayString_unserialize(FileStream* fd, WJModDisplayString* obj) { unserialize_record(fd, obj); }
void WJModDisplayString_serialize(FileStream* fd, WJModDisplayString* obj) { serialize_record(fd, obj); }
VAR* WJModDisplayString_mervo_export(const WJModDisplayString* obj) { return export_record(obj); }
WJModDisplayString* WJModDisplayString_mervo_import(WJModDisplayString* obj, const VAR* variable) {
    return import_record(obj, variable);
}

WJHeader* WJHeader_new() { return new_record<WJHeader>(); }
void WJHeader_free(WJHeader* obj) { free_record(obj); }
void WJHeader_dump(const WJHeader* obj, size_t ident_level) { dump_record(obj, ident_level); }
void WJHeader_unserialize(FileStream* fd, WJHeader* obj) { unserialize_record(fd, obj); }
void WJHeader_serialize(FileStream* fd, WJHeader* obj) { serialize_record(fd, obj); }
VAR* WJHeader_mervo_export(const WJHeader* obj) { return export_record(obj); }
WJHeader* WJHeader_mervo_import(WJHeader* obj, const VAR* variable) {
    // Passing check_readable here, and in WJHeader_pack below, holds an edited header to the two
    // values that header_readable demands on the way back in. The rules must stay the same in both
    // functions.
    return import_section(obj, variable, check_readable);
}
void WJHeader_write(FileStream* fd, WJHeader* obj) { write_section(fd, obj); }
void WJHeader_pack(FileStream* fd, const char* filename) { pack_section_file<WJHeader>(fd, filename, check_readable); }

namespace {

// The signature, then the version; a header that fails either is reported,
// without a line end.
bool header_readable(const WJHeader& header) {
    // The signature goes first because in a file of another kind the version field is just some
    // four bytes, and a message about its version would mislead.
    if (std::memcmp(header.signature, WJ_SIGNATURE, sizeof WJ_SIGNATURE) != 0) {
        print_err(1, "%s", MSG_BAD_SIGNATURE);
        return false;
    }
    if (header.savegameversion != WJ_SAVEGAME_VERSION) {
        // Both numbers are cast to match %u, so a negative version shows as a large one: -1 prints
        // as 4294967295.
        print_warn(1, MSG_BAD_VERSION, static_cast<unsigned>(WJ_SAVEGAME_VERSION),
                   static_cast<unsigned>(header.savegameversion));
        return false;
    }
    return true;
}

} // namespace

// Checks the header before the dump.
WJHeader* WJHeader_read(FileStream* fd) {
    // The heading comes out before anything is read, so a message about a failed read appears
    // under the section it belongs to.
    if (headings_shown()) print(0, "%s", Table<WJHeader>::reading);
    // The holder frees the record, with its strings and mods, on the early return for a header
    // that is not readable.
    Owned<WJHeader, WJHeader_free> obj(WJHeader_new());
    WJHeader_unserialize(fd, obj.get());
    if (!header_readable(*obj)) return nullptr;
    if (headings_shown()) WJHeader_dump(obj.get(), 1);
    // Ownership passes to the caller, who releases the record with WJHeader_free. A null result
    // means that the header was refused and the reason already printed.
    return obj.release();
}

// The tree is ignored. In a new record only the signature is set; the version and all other fields
// stay as new_record leaves them.
WJHeader* WJHeader_VARImport(WJHeader* obj, const VAR* /*variable*/) {
    if (obj != nullptr) return obj;
    WJHeader* header = WJHeader_new();
    std::memcpy(header->signature, WJ_SIGNATURE, sizeof header->signature);
    return header;
}

WJModEntry* WJModEntry_new() { return new_record<WJModEntry>(); }
void WJModEntry_free(WJModEntry* obj) { free_record(obj); }
void WJModEntry_dump(const WJModEntry* obj, size_t ident_level) { dump_record(obj, ident_level); }
void WJModEntry_unserialize(FileStream* fd, WJModEntry* obj) { unserialize_record(fd, obj); }
void WJModEntry_serialize(FileStream* fd, WJModEntry* obj) { serialize_record(fd, obj); }
VAR* WJModEntry_mervo_export(const WJModEntry* obj) { return export_record(obj); }
WJModEntry* WJModEntry_mervo_import(WJModEntry* obj, const VAR* variable) { return import_record(obj, variable); }

WJMods* WJMods_new() { return new_record<WJMods>(); }
void WJMods_free(WJMods* obj) { free_record(obj); }
void WJMods_dump(const WJMods* obj, size_t ident_level) { dump_record(obj, ident_level); }
void WJMods_unserialize(FileStream* fd, WJMods* obj) { unserialize_record(fd, obj); }
void WJMods_serialize(FileStream* fd, WJMods* obj) { serialize_record(fd, obj); }
VAR* WJMods_mervo_export(const WJMods* obj) { return export_record(obj); }
WJMods* WJMods_mervo_import(WJMods* obj, const VAR* variable) { return import_section(obj, variable); }
WJMods* WJMods_read(FileStream* fd) { return read_section<WJMods>(fd); }
void WJMods_write(FileStream* fd, WJMods* obj) { write_section(fd, obj); }
void WJMods_pack(FileStream* fd, const char* filename) { pack_section_file<WJMods>(fd, filename); }

WJKeyValueString* WJKeyValueString_new() { return new_record<WJKeyValueString>(); }
void WJKeyValueString_free(WJKeyValueString* obj) { free_record(obj); }
void WJKeyValueString_dump(const WJKeyValueString* obj, size_t ident_level) { dump_record(obj, ident_level); }
void WJKeyValueString_unserialize(FileStream* fd, WJKeyValueString* obj) { unserialize_record(fd, obj); }
void WJKeyValueString_serialize(FileStream* fd, WJKeyValueString* obj) { serialize_record(fd, obj); }
VAR* WJKeyValueString_mervo_export(const WJKeyValueString* obj) { return export_record(obj); }
WJKeyValueString* WJKeyValueString_mervo_import(WJKeyValueString* obj, const VAR* variable) {
    return import_record(obj, variable);
}

WJSettingsConfig* WJSettingsConfig_new() { return new_record<WJSettingsConfig>(); }
void WJSettingsConfig_free(WJSettingsConfig* obj) { free_record(obj); }
void WJSettingsConfig_dump(const WJSettingsConfig* obj, size_t ident_level) { dump_record(obj, ident_level); }
void WJSettingsConfig_unserialize(FileStream* fd, WJSettingsConfig* obj) { unserialize_record(fd, obj); }
void WJSettingsConfig_serialize(FileStream* fd, WJSettingsConfig* obj) { serialize_record(fd, obj); }
VAR* WJSettingsConfig_mervo_export(const WJSettingsConfig* obj) { return export_record(obj); }
WJSettingsConfig* WJSettingsConfig_mervo_import(WJSettingsConfig* obj, const VAR* variable) {
    return import_section(obj, variable);
}
WJSettingsConfig* WJSettingsConfig_read(FileStream* fd) { return read_section<WJSettingsConfig>(fd); }
void WJSettingsConfig_write(FileStream* fd, WJSettingsConfig* obj) { write_section(fd, obj); }
void WJSettingsConfig_pack(FileStream* fd, const char* filename) { pack_section_file<WJSettingsConfig>(fd, filename); }

WJAfterSettings* WJAfterSettings_new() { return new_record<WJAfterSettings>(); }
void WJAfterSettings_free(WJAfterSettings* obj) { free_record(obj); }
void WJAfterSettings_dump(const WJAfterSettings* obj, size_t ident_level) { dump_record(obj, ident_level); }
void WJAfterSettings_unserialize(FileStream* fd, WJAfterSettings* obj) { unserialize_record(fd, obj); }
void WJAfterSettings_serialize(FileStream* fd, WJAfterSettings* obj) { serialize_record(fd, obj); }
VAR* WJAfterSettings_mervo_export(const WJAfterSettings* obj) { return export_record(obj); }
WJAfterSettings* WJAfterSettings_mervo_import(WJAfterSettings* obj, const VAR* variable) {
    return import_section(obj, variable);
}
WJAfterSettings* WJAfterSettings_read(FileStream* fd) { return read_section<WJAfterSettings>(fd); }
void WJAfterSettings_write(FileStream* fd, WJAfterSettings* obj) { write_section(fd, obj); }
void WJAfterSettings_pack(FileStream* fd, const char* filename) { pack_section_file<WJAfterSettings>(fd, filename); }

WJModelRepEntry* WJModelRepEntry_new() { return new_record<WJModelRepEntry>(); }
void WJModelRepEntry_free(WJModelRepEntry* obj) { free_record(obj); }
void WJModelRepEntry_dump(const WJModelRepEntry* obj, size_t ident_level) { dump_record(obj, ident_level); }
void WJModelRepEntry_unserialize(FileStream* fd, WJModelRepEntry* obj) { unserialize_record(fd, obj); }
void WJModelRepEntry_serialize(FileStream* fd, WJModelRepEntry* obj) { serialize_record(fd, obj); }
VAR* WJModelRepEntry_mervo_export(const WJModelRepEntry* obj) { return export_record(obj); }
WJModelRepEntry* WJModelRepEntry_mervo_import(WJModelRepEntry* obj, const VAR* variable) {
    return import_record(obj, variable);
}

WJModelRep* WJModelRep_new() { return new_record<WJModelRep>(); }
void WJModelRep_free(WJModelRep* obj) { free_record(obj); }
void WJModelRep_dump(const WJModelRep* obj, size_t ident_level) { dump_record(obj, ident_level); }
void WJModelRep_unserialize(FileStream* fd, WJModelRep* obj) { unserialize_record(fd, obj); }
void WJModelRep_serialize(FileStream* fd, WJModelRep* obj) { serialize_record(fd, obj); }
VAR* WJModelRep_mervo_export(const WJModelRep* obj) { return export_record(obj); }
WJModelRep* WJModelRep_mervo_import(WJModelRep* obj, const VAR* variable) { return import_section(obj, variable); }
WJModelRep* WJModelRep_read(FileStream* fd) { return read_section<WJModelRep>(fd); }
void WJModelRep_write(FileStream* fd, WJModelRep* obj) { write_section(fd, obj); }
void WJModelRep_pack(FileStream* fd, const char* filename) { pack_section_file<WJModelRep>(fd, filename); }

// ==== reader and writer ===========================================================================================

namespace {

using PathHolder = Owned<FILEPATH, filepath_free>;

// Sets the directory once. Callers keep the one path object and swap each file's name in with
// filepath_filename, so path->filepath has to be used before the next name is set.
PathHolder path_into(const char* directory) {
    PathHolder path(filepath_new());
    filepath_relpath(path.get(), directory);
    return path;
}

// The writer's text, as it comes, into a section file.
class TextInto final : public VarTextOut {
public:
    explicit TextInto(HeldOutput& file) : file_(file) {}
    // The result is dropped on purpose: a full disk must not stop the reading midway, since the
    // rest of the section still has to be read and judged. HeldOutput remembers the failure.
    void write(const char* bytes, size_t len) override { (void)file_.write(bytes, len); }

private:
    // Only a reference is kept, so the output must outlive this object; read_section_text declares
    // the two in that order.
    HeldOutput& file_;
};

// A section read from fd: its heading, then its text, written as it is read,
// and, once it is known to be whole (and it passed check), its dump, from a
// second reading of the same bytes; the stream ends up behind the section
// either way. A failure to write the text is held for the file's
// announcement, after every section is read.
template <typename R>
HeldOutput read_section_text(FileStream* fd, const std::string& path, SpareRoom* spare, bool (*check)(const R&)) {
    if (headings_shown()) print(0, "%s", Table<R>::reading);
    // Remembered for the dump, which has to return to the section's first byte.
    const uint64_t start = file_tell(fd);
    // Serves as the working space of the pass: the plain fields stay in it for check to look at,
    // while a list's entries pass through one at a time.
    const Owned<R, free_record<R>> record(new_record<R>());
    HeldOutput text(path, spare);
    TextInto into(text);
    // Reads the section and writes its text in one pass, leaving the stream at the start of the
    // next section.
    stream_text(fd, *record, true, into, 0);
    // Runs only after the whole section was read and its text written, because the fields aren't
    // known earlier. That does no harm, as the text is still held and no file has been announced.
    // check prints its own reason before the line here.
    if (check != nullptr && !check(*record)) {
        print_err(0, "%s", MSG_NO_HEADER);
        wjexit(-1);
    }
    // The entries were not kept, so the dump must read them from the stream again, which therefore
    // has to be seekable. Reading the same bytes brings the stream back to the section's end,
    // where the next section expects it.
    if (headings_shown()) {
        file_seek(fd, start);
        stream_dump(fd, *record, 1);
    }
    return text;
}

// Gives sections without a check the three-parameter form that SavegameSection::extract points to.
template <typename R>
HeldOutput extract_section(FileStream* fd, const std::string& path, SpareRoom* spare) {
    return read_section_text<R>(fd, path, spare, nullptr);
}

} // namespace

const std::array<SavegameSection, 5>& wjsavegame_sections() {
    // Built on the first call and shared from then on. There is one array for the whole run, so a
    // section can be recognised by its address, as wjsavegame_is_fixed does. The order of the rows
    // is the order of the bytes in the savegame.
    static const std::array<SavegameSection, 5> sections = {{
        {"header.json", "header",
         [](FileStream* fd, const std::string& path, SpareRoom* spare) {
             // The header is the one section with a check, and it comes first, so a file that is
             // no savegame ends the run before any other section is read.
             return read_section_text<WJHeader>(fd, path, spare, header_readable);
         },
         WJHeader_pack, try_walk_fields<WJHeader>, shape_of<WJHeader>},
        {"mods.json", "mods", extract_section<WJMods>, WJMods_pack, try_walk_fields<WJMods>, shape_of<WJMods>},
        {"settings.json", "settings", extract_section<WJSettingsConfig>, WJSettingsConfig_pack,
         try_walk_fields<WJSettingsConfig>, shape_of<WJSettingsConfig>},
        {"aftersettings.json", "after-settings block", extract_section<WJAfterSettings>, WJAfterSettings_pack,
         try_walk_fields<WJAfterSettings>, shape_of<WJAfterSettings>},
        {"modelrep.json", "model repository", extract_section<WJModelRep>, WJModelRep_pack,
         try_walk_fields<WJModelRep>, shape_of<WJModelRep>},
    }};
    return sections;
}

// Cuts at the last dot: "aftersettings.json" gives "aftersettings". A name without a dot would
// come back whole, as rfind then returns npos.
std::string wjsavegame_section_name(const SavegameSection& section) {
    const std::string file = section.file;
    return file.substr(0, file.rfind('.'));
}

std::string wjsavegame_field_path(const SavegameSection& section, const FieldShape& field) {
    return wjsavegame_section_name(section) + "." + field.key;
}

// The filename is not used. No early remainder is given, so the rest of the savegame is copied
// from fd, and nothing is put in place until place() runs on the full set.
void wjsavegame_read(FileStream* fd, const char* /*filename*/, const char* outputdir) {
    SavegameSections sections = wjsavegame_read_sections(fd, outputdir);
    wjsavegame_read_files(fd, std::move(sections), outputdir).place();
}

SavegameSections wjsavegame_read_sections(FileStream* fd, const char* outputdir, EarlyRemainder* early) {
    SavegameSections sections;
    sections.texts.reserve(wjsavegame_sections().size());
    const PathHolder path = path_into(outputdir);
    for (const SavegameSection& section : wjsavegame_sections()) {
        // The name must be set before extract reads path->filepath in the next line.
        filepath_filename(path.get(), section.file);
        // Each call leaves fd at the first byte of the next section, so the calls have to follow
        // the table's order. A null early passes on as a null spare.
        sections.texts.push_back(section.extract(fd, path->filepath, early));
    }
    return sections;
}

OutputSet wjsavegame_read_files(FileStream* fd, SavegameSections&& sections, const char* outputdir,
                                EarlyRemainder* early) {
    // The files go in place together once all of them are complete, so that
    // a failed run never leaves new section files beside an older remainder.
    OutputSet outputs;
    // By now every section has been read and judged, so files can be announced; a write failure
    // held back during the reading comes out here.
    for (HeldOutput& text : sections.texts) {
        outputs.add(text.announce(kTextFileMessages));
    }

    const PathHolder path = path_into(outputdir);
    filepath_filename(path.get(), WJ_REMAINDER_FILE);
    // Without an early remainder this 0 is a placeholder, and the copying branch below measures
    // the size itself.
    uint64_t end = early != nullptr ? file_size(fd) : 0;
    // fd stands right behind the last section, so its position is where the remainder must begin.
    // The early file is taken only if it covers just the bytes from there to end.
    std::optional<OutputFile> remaining = early != nullptr ? early->try_adopt(file_tell(fd), end) : std::nullopt;
    if (remaining) {
        // The adopted file was written before this point, so only its opening is announced, to go
        // with the messages of a file opened here.
        announce_open(path->filepath, kFileMessages, true, 0);
    } else {
        remaining.emplace(file_open_write(path->filepath));
        const uint64_t start = file_tell(fd);
        // Measured again for the copy, so that the check after it compares the savegame with the
        // size the copy was based on and not with an older one.
        end = file_size(fd);
        // The sizes are unsigned: with start 500 and end 480 a plain subtraction would wrap to a
        // huge length, so such a savegame gives 0 bytes.
        const uint64_t length = end > start ? end - start : 0;
        const ProgressPhase progress(length);
        file_copy_bytes(fd, &*remaining, static_cast<size_t>(length));
    }
    // A savegame that grew meanwhile would leave its new end behind.
    file_check_size(fd, end);
    outputs.add(std::move(*remaining));
    return outputs;
}

// fd receives the sections in table order and then the remainder, with nothing between them. A
// section text that does not pass its import ends the run here, with the earlier sections already
// written to fd.
void wjsavegame_write(FileStream* fd, const char* sourcedir) {
    const PathHolder path = path_into(sourcedir);
    for (const SavegameSection& section : wjsavegame_sections()) {
        filepath_filename(path.get(), section.file);
        section.pack(fd, path->filepath);
    }

    filepath_filename(path.get(), WJ_REMAINDER_FILE);
    InputFile remaining = file_open_read(path->filepath);
    // Taken once before copying; the progress, the copy and the check at the end all go by this
    // one number.
    const size_t size = file_size(&remaining);
    // A remainder that grew or shrank meanwhile would make a mixed savegame.
    // One that shrank runs out before its size: that is the same change.
    {
        // The inner block ends the progress display before the final size check can print a
        // message.
        const ProgressPhase progress(size);
        if (file_try_copy_bytes(&remaining, fd, size) != 0) {
            file_changed(path->filepath);
        }
    }
    // Catches the remainder that grew: the copy of size bytes succeeds then, and only the new size
    // gives it away.
    file_check_size(&remaining, size);
}

// ==== walks over a savegame's bytes: a look at it, and where its remainder begins ==================================

namespace {

// The walk over bytes in memory.
class StringWalk final : public LayoutWalk {
public:
    // Keeps a reference, so the string must live as long as the walk; a temporary would not do.
    explicit StringWalk(const std::string& data) : data_(data) {}

private:
    bool next_piece(const char*& data, size_t& size) override {
        // The string is handed out once as a single piece. Without this flag the walk would get
        // the same bytes again and never reach an end.
        if (given_) return false;
        given_ = true;
        data = data_.data();
        size = data_.size();
        return true;
    }

    const std::string& data_;
    bool given_ = false;
};

// The walk over the pieces a stage hands out.
class InputWalk : public LayoutWalk {
public:
    explicit InputWalk(StageInput& in) : in_(in) {}

    // What the piece at hand holds beyond where the walk has come; the walk is past it.
    ByteView rest() {
        ByteView view;
        view.size = take_rest(view.data);
        return view;
    }

private:
    // A piece of size 0 is taken as the end of the content. The bytes stay the stage's own, so a
    // view of them holds only until the next piece is asked for.
    bool next_piece(const char*& data, size_t& size) override {
        const ByteView piece = in_.next();
        data = piece.data;
        size = piece.size;
        return size > 0;
    }

    StageInput& in_;
};

} // namespace

// ---- a savegame's fields as plain data -------------------------------------------------------

class SavegameFields::Walk final : public InputWalk {
public:
    using InputWalk::InputWalk;
};

// Walk is only declared in the header, which keeps the layout walk out of it. The walk refers to
// content, which must outlive this object.
SavegameFields::SavegameFields(StageInput& content) : walk_(std::make_unique<Walk>(content)) {}
// Defined here, where Walk is a complete type, because unique_ptr needs that to delete it; a
// defaulted destructor in the header would not compile for its users.
SavegameFields::~SavegameFields() = default;

// The walk has no notion of which field comes next and reads by the shape it is given, so a field
// asked for out of order would be taken from the wrong bytes.
bool SavegameFields::try_take(const FieldShape& field, FieldValue& value) {
    return try_take_value(*walk_, field, value);
}

// The namespace is spelled out because the plain name would find this member function and not the
// free one.
bool SavegameFields::try_take_count(uint32_t& count) { return wjrecord::try_take_count(*walk_, count); }

bool SavegameFields::try_take_entry(const RecordShape& entry, std::vector<FieldValue>& values) {
    // The caller's vector is reused from entry to entry, so its earlier values are overwritten.
    values.resize(entry.fields.size());
    for (size_t i = 0; i < entry.fields.size(); ++i) {
        // On false the values before i are already replaced and the walk has moved on, so the
        // entry can't be tried again.
        if (!try_take_value(*walk_, entry.fields[i], values[i])) return false;
    }
    return true;
}

uint64_t SavegameFields::offset() const { return walk_->offset(); }

ByteView SavegameFields::take_rest() { return walk_->rest(); }

void wjsavegame_put(std::string& out, const FieldShape& field, const FieldValue& value) {
    put_value(out, field, value);
}

void wjsavegame_put_count(std::string& out, uint32_t count) { put_count(out, count); }

std::string wjsavegame_spelled(const FieldShape& field, const FieldValue& value) { return spelled(field, value); }

int64_t wjsavegame_number_of(const std::string& text, const FieldShape& field, const std::string& where) {
    Place place;
    // The caller's description takes the file name's place in messages, so a refused number reads
    // as it would for a text file.
    place.file = where.c_str();
    return shown_number(import_integer_text(text, field.key, width_of(field.width), place), field.width);
}

std::vector<std::string> wjsavegame_looks_like(const std::string& name, const std::vector<std::string>& candidates) {
    return looks_like(name, candidates);
}

// Compares addresses, so section must be the element of wjsavegame_sections() itself; a copy of
// the header's row would give false. The two keys are matched as text and have to follow the
// header's table if they are renamed there.
bool wjsavegame_is_fixed(const SavegameSection& section, const FieldShape& field) {
    // The ones check_readable holds an edited header to.
    return &section == &wjsavegame_sections().front() &&
           (std::strcmp(field.key, "signature") == 0 || std::strcmp(field.key, "savegameversion") == 0);
}

bool wjsavegame_try_header(const std::string& start, WJHeader& header) {
    StringWalk walk(start);
    // A first pass by lengths alone finds out whether the header is complete; on false, header is
    // untouched and the caller can try again with more bytes.
    if (!try_walk_fields<WJHeader>(walk)) return false;
    // Cut to just the header's length, which varies with its mods, so that the reading below has
    // all it needs and nothing beyond.
    const std::string whole = start.substr(0, static_cast<size_t>(walk.offset()));
    InputFile fd = file_open_bytes(whole, "header");
    WJHeader_unserialize(&fd, &header);
    return true;
}

SavegameWalk wjsavegame_walk(StageInput& content) {
    SavegameWalk found;
    InputWalk walk(content);
    // Room for the four signature bytes and the four of the version, taken by hand because the
    // table walk passes fields without giving their values.
    unsigned char start[8];
    // With fewer than 8 bytes, signature stays false, version 0, and the loop below names the
    // header as the section the savegame ends in.
    const bool began = walk.try_take(start, sizeof start);
    found.signature = began && std::memcmp(start, WJ_SIGNATURE, sizeof WJ_SIGNATURE) == 0;
    found.version = began ? load_le<int32_t>(start + 4) : 0;
    // The header's first two fields are behind the walk already.
    const Field<WJHeader>* rest = std::begin(Table<WJHeader>::fields) + 2;
    // Continues from the third field, difficulty. A wrong signature or version does not stop the
    // walk; it is only noted in the result for the caller to judge.
    bool whole = began && try_walk_fields<WJHeader>(walk, FieldSpan<WJHeader>{rest, std::end(Table<WJHeader>::fields)});
    const auto& sections = wjsavegame_sections();
    for (size_t i = 0; i < sections.size() && found.section == nullptr; ++i) {
        // Index 0 is the header, passed just above; walking it again would read the mods section
        // as a header. Once whole is false, no further section is tried.
        whole = whole && (i == 0 || sections[i].try_walk(walk));
        // Only the first section cut short is named, as the loop ends when section is set. If all
        // five are whole it stays null.
        if (!whole) found.section = sections[i].words;
    }
    // Passes the remainder in steps of 1 GiB until the bytes run out. The size taken next counts
    // on the last skip, the one that fails, having passed what was left.
    while (walk.try_skip(uint64_t{1} << 30)) {
    }
    found.size = walk.offset();
    return found;
}

// The offset is taken before rest() is called, because rest() puts the walk past the piece at
// hand. On false neither *end nor *rest is set.
bool wjsavegame_try_find_remainder(StageInput& content, uint64_t* end, ByteView* rest) {
    InputWalk walk(content);
    for (const SavegameSection& section : wjsavegame_sections()) {
        if (!section.try_walk(walk)) return false;
    }
    *end = walk.offset();
    *rest = walk.rest();
    return true;
}
