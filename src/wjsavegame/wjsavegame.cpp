// The savegame's records, each described once by the table of its fields,
// with their operations, and the reader and writer that walk the sections in
// file order.
#include "wjsavegame/wjsavegame.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

#include "support/memfunc.h"
#include "support/misc.h"
#include "support/outputs.h"
#include "lz4helper/pipeline.h"
#include "support/progress.h"
#include "wjsavegame/wjrecord.h"

using namespace wjrecord;

namespace {

constexpr char MSG_BAD_SIGNATURE[] = "WJ signature not found, are you sure the file is a valid savegame?";
constexpr char MSG_BAD_VERSION[] = "Expected savegame version %u, forund %u";
constexpr char MSG_NO_HEADER[] = "Can't read header\n";

constexpr uint8_t WJ_SIGNATURE[4] = {'w', 'j', '*', '*'};
constexpr int32_t WJ_SAVEGAME_VERSION = 18;

} // namespace

// ---- the tables ------------------------------------------------------------------
// Fields in file order. Their keys name them in dumps and text files; a list's
// count has a name in dumps only, since the text gives it by its entries.

namespace wjrecord {

template <>
struct Table<WJModDisplayString> {
    static constexpr Field<WJModDisplayString> fields[] = {
        wjstr("name", &WJModDisplayString::name),
        u32("severity", &WJModDisplayString::severity, Shown::Hex),
    };
};

constexpr ListOps<WJHeader> HEADER_MODS =
    list_of<WJHeader, WJModDisplayString, int32_t, &WJHeader::num_mods, &WJHeader::mods>("num_mods", Shown::Decimal);

template <>
struct Table<WJHeader> {
    static constexpr const char* reading = "Reading WJHeader:\n";
    static constexpr const char* writing = "Writing WJHeader:\n";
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

constexpr ListOps<WJSettingsConfig> SETTINGS_LIST =
    list_of<WJSettingsConfig, WJKeyValueString, uint32_t, &WJSettingsConfig::numentries, &WJSettingsConfig::entries>(
        "numentries", Shown::Hex);

template <>
struct Table<WJSettingsConfig> {
    static constexpr const char* reading = "Reading WJSettingsConfig:\n";
    static constexpr const char* writing = "Writing WJSettingsConfig:\n";
    static constexpr Field<WJSettingsConfig> fields[] = {
        position("_filepos", &WJSettingsConfig::_filepos),
        list("entries", SETTINGS_LIST),
    };
};

template <>
struct Table<WJAfterSettings> {
    static constexpr const char* reading = "Reading WJAfterSettings:\n";
    static constexpr const char* writing = "Writing WJAfterSettings:\n";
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
    if (std::memcmp(header.signature, WJ_SIGNATURE, sizeof WJ_SIGNATURE) != 0) {
        std::string bytes;
        for (uint8_t b : header.signature) bytes += (bytes.empty() ? "" : ", ") + std::to_string(b);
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
    return import_section(obj, variable, check_readable);
}
void WJHeader_write(FileStream* fd, WJHeader* obj) { write_section(fd, obj); }
void WJHeader_pack(FileStream* fd, const char* filename) { pack_section_file<WJHeader>(fd, filename, check_readable); }

namespace {

// The signature, then the version; a header that fails either is reported,
// without a line end.
bool header_readable(const WJHeader& header) {
    if (std::memcmp(header.signature, WJ_SIGNATURE, sizeof WJ_SIGNATURE) != 0) {
        print_err(1, "%s", MSG_BAD_SIGNATURE);
        return false;
    }
    if (header.savegameversion != WJ_SAVEGAME_VERSION) {
        print_warn(1, MSG_BAD_VERSION, static_cast<unsigned>(WJ_SAVEGAME_VERSION),
                   static_cast<unsigned>(header.savegameversion));
        return false;
    }
    return true;
}

} // namespace

// Checks the header before the dump.
WJHeader* WJHeader_read(FileStream* fd) {
    if (headings_shown()) print(0, "%s", Table<WJHeader>::reading);
    Owned<WJHeader, WJHeader_free> obj(WJHeader_new());
    WJHeader_unserialize(fd, obj.get());
    if (!header_readable(*obj)) return nullptr;
    if (headings_shown()) WJHeader_dump(obj.get(), 1);
    return obj.release();
}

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

// The parser hands back top-level nodes chained through next.
void var_free_chain(VAR* v) {
    while (v != nullptr) {
        VAR* const next = v->next;
        var_free(v);
        v = next;
    }
}

using PathHolder = Owned<FILEPATH, filepath_free>;
using TreeHolder = Owned<VAR, var_free_chain>;

PathHolder path_into(const char* directory) {
    PathHolder path(filepath_new());
    filepath_relpath(path.get(), directory);
    return path;
}

void pack_section(FileStream* fd, FILEPATH* path, const char* name, void (*pack)(FileStream*, const char*)) {
    filepath_filename(path, name);
    pack(fd, path->filepath);
}

} // namespace

// ---- the reader -------------------------------------------------------------------

namespace {

constexpr OpenMessages kTextFileMessages = {"Writing file %s\n", "Writing file %s, %s\n"};
// A section file's text comes in many small pieces and goes to its file in
// pieces of this size.
constexpr size_t kHeldPiece = size_t{64} << 10;

// A section read from fd: its heading, then its text, written as it is read,
// and, once it is known to be whole (and it passed check), its dump, from a
// second reading of the same bytes; the stream ends up behind the section
// either way. A failure to write the text is held for the file's announcement,
// after every section is read. A text file that ran out of room while the
// remainder written early held some gets that room and is written again.
template <typename R>
HeldOutput read_section_text(FileStream* fd, const std::string& path, RemainderTee* early,
                             bool (*check)(const R&)) {
    if (headings_shown()) print(0, "%s", Table<R>::reading);
    const uint64_t start = file_tell(fd);
    const Owned<R, free_record<R>> record(new_record<R>());
    std::optional<HeldOutput> text;
    for (bool again = true; again;) {
        text.emplace(path); // the one before goes first: they share a temporary
        file_seek(fd, start);
        stream_text(fd, *record, true, *text, 0);
        text->flush();
        again = text->write_failed() && early != nullptr && early->give_back();
    }
    if (check != nullptr && !check(*record)) {
        print_err(0, "%s", MSG_NO_HEADER);
        wjexit(-1);
    }
    if (headings_shown()) {
        file_seek(fd, start);
        stream_dump(fd, *record, 1);
    }
    return std::move(*text);
}

template <typename R>
HeldOutput read_text(FileStream* fd, const std::string& path, RemainderTee* early) {
    return read_section_text<R>(fd, path, early, nullptr);
}

// The savegame's sections in file order, each with its file: what the reader
// reads and what the remainder's walk passes, both by the records' tables.
struct Section {
    const char* file;
    HeldOutput (*read)(FileStream* fd, const std::string& path, RemainderTee* early);
    bool (*try_walk)(LayoutWalk& in);
};

const Section kSections[] = {
    {"header.json",
     [](FileStream* fd, const std::string& path, RemainderTee* early) {
         return read_section_text<WJHeader>(fd, path, early, header_readable);
     },
     try_walk_fields<WJHeader>},
    {"mods.json", read_text<WJMods>, try_walk_fields<WJMods>},
    {"settings.json", read_text<WJSettingsConfig>, try_walk_fields<WJSettingsConfig>},
    {"aftersettings.json", read_text<WJAfterSettings>, try_walk_fields<WJAfterSettings>},
    {"modelrep.json", read_text<WJModelRep>, try_walk_fields<WJModelRep>},
};

} // namespace

HeldOutput::HeldOutput(const std::string& filename) : output_(OutputFile::open(filename.c_str(), false, &openError_)) {}

void HeldOutput::write(const char* bytes, size_t len) {
    if (!output_.is_open() || writeError_ != 0) return;
    if (pending_.size() + len < kHeldPiece) {
        pending_.append(bytes, len);
        return;
    }
    // A large piece (a long string, raw data) goes as it is, not copied.
    spill();
    if (writeError_ == 0) {
        writeError_ = file_try_write_bytes(&output_, bytes, len);
    }
}

void HeldOutput::spill() {
    if (output_.is_open() && writeError_ == 0 && !pending_.empty()) {
        writeError_ = file_try_write_bytes(&output_, pending_.data(), pending_.size());
    }
    pending_.clear();
}

void HeldOutput::flush() {
    spill();
    if (output_.is_open() && writeError_ == 0) {
        errno = 0;
        if (std::fflush(output_.handle()) != 0) {
            writeError_ = file_failure_errno();
        }
    }
}

OutputFile HeldOutput::announce(const OpenMessages& messages) {
    spill();
    announce_open(output_.name().c_str(), messages, output_.is_open(), openError_);
    if (writeError_ != 0) {
        file_write_failed(&output_, writeError_);
    }
    return std::move(output_);
}

void var_export_file(const VAR* v, const char* filename) {
    OutputFile output = open_announced(filename, kTextFileMessages, false);
    var_export(v, &output, 0);
    output.commit();
}

void wjsavegame_read(FileStream* fd, const char* /*filename*/, const char* outputdir) {
    SavegameSections sections = wjsavegame_read_sections(fd, outputdir);
    wjsavegame_read_files(fd, std::move(sections), outputdir).place();
}

SavegameSections wjsavegame_read_sections(FileStream* fd, const char* outputdir, RemainderTee* early) {
    SavegameSections sections;
    sections.texts.reserve(std::size(kSections));
    const PathHolder path = path_into(outputdir);
    for (const Section& section : kSections) {
        filepath_filename(path.get(), section.file);
        sections.texts.push_back(section.read(fd, path->filepath, early));
    }
    return sections;
}

OutputSet wjsavegame_read_files(FileStream* fd, SavegameSections&& sections, const char* outputdir,
                                RemainderTee* early) {
    // The files go in place together once all of them are complete, so that
    // a failed run never leaves new section files beside an older remainder.
    OutputSet outputs;
    for (HeldOutput& text : sections.texts) {
        outputs.add(text.announce(kTextFileMessages));
    }

    const PathHolder path = path_into(outputdir);
    filepath_filename(path.get(), "remaining.data");
    std::optional<OutputFile> remaining;
    uint64_t end = 0;
    if (early != nullptr) {
        end = file_size(fd);
        if (early->holds(file_tell(fd), end)) {
            announce_open(path->filepath, kFileMessages, true, 0);
            remaining.emplace(early->take());
        } else {
            early->give_back();
        }
    }
    if (!remaining) {
        remaining.emplace(file_open_write(path->filepath));
        const uint64_t start = file_tell(fd);
        end = file_size(fd);
        const uint64_t length = end > start ? end - start : 0;
        const ProgressPhase progress(length);
        file_copy_bytes(fd, &*remaining, static_cast<size_t>(length));
    }
    // A savegame that grew meanwhile would leave its new end behind.
    file_check_size(fd, end);
    outputs.add(std::move(*remaining));
    return outputs;
}

// ---- the remainder written early ------------------------------------------------------

// The thread and what it shares with the command: pieces go to the thread one
// at a time, and the thread says when it is done with each, so that a piece
// stays where the decoder left it and is written by both at once.
struct RemainderTee::State final : LayoutWalk {
    explicit State(std::string name) {
        int error = 0;
        OutputFile opened = OutputFile::open(name.c_str(), false, &error);
        if (opened.is_open()) {
            output.emplace(std::move(opened));
            thread.emplace([this] { run(); });
        }
    }
    ~State() override { stop(); }

    bool active() const { return thread.has_value(); }

    // Once the thread is done: what it did is the command's to look at.
    void join() {
        stop();
        if (!joined) {
            joined = true;
            thread->join();
        }
    }

    // Ends the thread's part, on every way out of it, so that neither side
    // waits for the other any more.
    void stop() {
        pieces.close();
        done.close();
    }

    bool next_piece(const char*& data, size_t& size) override {
        if (holding) {
            holding = false;
            (void)done.push(true);
        }
        const std::optional<ByteView> piece = pieces.pop();
        if (!piece) return false;
        holding = true;
        data = piece->data;
        size = piece->size;
        return true;
    }

    void run() {
        struct Stopped {
            State& state;
            ~Stopped() { state.stop(); }
        } const stopped{*this};
        found = std::all_of(std::begin(kSections), std::end(kSections),
                            [this](const Section& section) { return section.try_walk(*this); });
        if (!found) return; // the data ended inside the sections
        sectionsEnd = offset();
        const char* data = nullptr;
        size_t size = take_rest(data);
        do {
            if (writeError == 0 && size > 0) {
                writeError = file_try_write_bytes(&*output, data, size);
                written += writeError == 0 ? size : 0;
            }
        } while (next_piece(data, size));
    }

    BoundedQueue<ByteView> pieces{1};
    BoundedQueue<bool> done{1};
    bool offered = false; // the caller's: a piece the thread may still be writing
    bool holding = false; // the thread's: a piece it has not said it is done with
    // The thread's until it is joined.
    std::optional<OutputFile> output;
    bool found = false;
    uint64_t sectionsEnd = 0;
    uint64_t written = 0;
    int writeError = 0;
    bool joined = false;
    // Last: joined before anything it uses goes.
    std::optional<StageThread> thread;
};

RemainderTee::RemainderTee(const char* outputdir) {
    const PathHolder path = path_into(outputdir);
    filepath_filename(path.get(), "remaining.data");
    state_ = std::make_unique<State>(path->filepath);
}

RemainderTee::~RemainderTee() = default;

void RemainderTee::offer(const char* data, size_t size) {
    assert(!state_->offered); // one piece at a time: the thread writes where the caller's piece is
    if (state_->active() && size > 0) {
        state_->offered = state_->pieces.push(ByteView{data, size});
    }
}

void RemainderTee::passed() {
    if (state_->offered) {
        state_->offered = false;
        (void)state_->done.pop();
    }
}

void RemainderTee::finish() {
    if (!state_->active()) return;
    state_->join();
    if (!state_->found || state_->writeError != 0) {
        give_back();
    }
}

bool RemainderTee::give_back() {
    if (!state_->active() || !state_->output) return false;
    state_->join();
    state_->output.reset();
    return true;
}

bool RemainderTee::holds(uint64_t start, uint64_t end) const {
    const State& state = *state_;
    return state.output && state.found && state.writeError == 0 && state.sectionsEnd == start && start <= end &&
           state.written == end - start;
}

OutputFile RemainderTee::take() {
    OutputFile output = std::move(*state_->output);
    state_->output.reset();
    return output;
}

void wjsavegame_write(FileStream* fd, const char* sourcedir) {
    const PathHolder path = path_into(sourcedir);
    pack_section(fd, path.get(), "header.json", WJHeader_pack);
    pack_section(fd, path.get(), "mods.json", WJMods_pack);
    pack_section(fd, path.get(), "settings.json", WJSettingsConfig_pack);
    pack_section(fd, path.get(), "aftersettings.json", WJAfterSettings_pack);
    pack_section(fd, path.get(), "modelrep.json", WJModelRep_pack);

    filepath_filename(path.get(), "remaining.data");
    InputFile remaining = file_open_read(path->filepath);
    const size_t size = file_size(&remaining);
    // A remainder that grew or shrank meanwhile would make a mixed savegame.
    // One that shrank runs out before its size: that is the same change.
    {
        const ProgressPhase progress(size);
        if (file_try_copy_bytes(&remaining, fd, size) != 0) {
            file_changed(path->filepath);
        }
    }
    file_check_size(&remaining, size);
}

// ==== a look at a savegame ==========================================================================================

namespace {

// The walk over bytes in memory.
class StringWalk final : public LayoutWalk {
public:
    explicit StringWalk(const std::string& data) : data_(data) {}

private:
    bool next_piece(const char*& data, size_t& size) override {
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
class InputWalk final : public LayoutWalk {
public:
    explicit InputWalk(StageInput& in) : in_(in) {}

private:
    bool next_piece(const char*& data, size_t& size) override {
        const ByteView piece = in_.next();
        data = piece.data;
        size = piece.size;
        return size > 0;
    }

    StageInput& in_;
};

// The sections in words, for a savegame that ends inside one.
const char* const kSectionNames[] = {"header", "mods", "settings", "after-settings block", "model repository"};
static_assert(std::size(kSectionNames) == std::size(kSections), "a name for each section");

} // namespace

bool wjsavegame_try_header(const std::string& start, WJHeader& header) {
    StringWalk walk(start);
    if (!try_walk_fields<WJHeader>(walk)) return false;
    const std::string whole = start.substr(0, static_cast<size_t>(walk.offset()));
    InputFile fd = file_open_bytes(whole, "header");
    WJHeader_unserialize(&fd, &header);
    return true;
}

SavegameWalk wjsavegame_walk(StageInput& content) {
    SavegameWalk found;
    InputWalk walk(content);
    unsigned char start[8];
    const bool began = walk.try_take(start, sizeof start);
    found.signature = began && std::memcmp(start, WJ_SIGNATURE, sizeof WJ_SIGNATURE) == 0;
    found.version = began ? load_le<int32_t>(start + 4) : 0;
    // The header's first two fields are behind the walk already.
    const Field<WJHeader>* rest = std::begin(Table<WJHeader>::fields) + 2;
    bool whole = began && try_walk_fields<WJHeader>(walk, FieldSpan<WJHeader>{rest, std::end(Table<WJHeader>::fields)});
    for (size_t i = 0; i < std::size(kSections) && found.section == nullptr; ++i) {
        whole = whole && (i == 0 || kSections[i].try_walk(walk));
        if (!whole) found.section = kSectionNames[i];
    }
    while (walk.try_skip(uint64_t{1} << 30)) {
    }
    found.size = walk.offset();
    return found;
}

