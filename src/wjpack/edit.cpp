// Fields set without a folder (-s): the savegame decoded, its fields changed
// as they pass, and encoded again into a new savegame beside it, in one pass
// that writes nothing but the new savegame. The result is byte for byte what
// extracting, editing the same keys in the text files and packing gives.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/filefunc.h"
#include "support/memfunc.h"
#include "support/misc.h"
#include "support/progress.h"
#include "wjpack/container.h"
#include "wjpack/run.h"
#include "wjpack/wjpack.h"
#include "wjsavegame/wjsavegame.h"

namespace {

constexpr char MSG_SETTING[] = "Setting %s to %s (was %s)";
constexpr char MSG_OTHER_STAYS[] = "; %s stays %s";
constexpr char MSG_NO_EQUALS[] =
    "-s %s: -s takes PATH=VALUE, such as -s header.money=25000000, and this has no =\n";
constexpr char MSG_GIVEN_TWICE[] = "-s %s: %s is given twice; give each field once\n";
constexpr char MSG_FIXED[] = "-s %s: %s cannot be set: a savegame with another signature or version is read by no one, "
                             "the game included\n";
constexpr char MSG_LIST[] = "-s %s: %s is a list, and -s sets single values; to change a list, take the savegame apart "
                            "(-x), edit %s and pack the folder (-c)\n";
constexpr char MSG_LOOKS_LIKE[] = "-s %s: %s is no field; it looks like %s\n";
constexpr char MSG_NO_FIELD[] = "-s %s: %s is no field; -s sets %s, and settings.KEY for the value of the setting KEY\n";
constexpr char MSG_NO_SETTING[] = "-s %s: %s has no setting %s; %s\n";
constexpr char MSG_SETTING_LOOKS_LIKE[] = "it looks like %s";
constexpr char MSG_SETTINGS_ARE[] = "its settings are %s";
constexpr char MSG_SETTINGS_COUNT[] = "it has %zu settings: -x writes them into settings.json";
constexpr char MSG_SETTING_TWICE[] =
    "-s %s: %s holds the setting %s in %zu entries, %s (entries count from 1), and -s sets one; to change them, "
    "take the savegame apart (-x), edit settings.json and pack the folder (-c)\n";
constexpr char MSG_PROBLEM[] = "%s: %s\n";

// What a path to a setting begins with; the rest is the setting's key.
constexpr char SETTINGS_PREFIX[] = "settings.";
// Settings named in a message, at most: a savegame may hold hundreds of
// thousands.
constexpr size_t kSettingsListed = 20;
// Entries of a setting named in a message, at most.
constexpr size_t kEntriesListed = 10;

[[noreturn]] void refuse(const std::string& text) {
    print_err_text(0, text);
    wjexit(-1);
}

// "a, b and c".
std::string listed(const std::vector<std::string>& items, const char* last_joint = " and ") {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == items.size() ? last_joint : ", ") + items[i];
    }
    return out;
}

// The section whose entries settings.KEY names.
const SavegameSection& settings_section() {
    for (const SavegameSection& section : wjsavegame_sections()) {
        if (wjsavegame_section_name(section) + "." == SETTINGS_PREFIX) {
            return section;
        }
    }
    return wjsavegame_sections().front();
}

size_t index_of(const RecordShape& shape, const char* key) {
    size_t i = 0;
    while (i + 1 < shape.fields.size() && std::strcmp(shape.fields[i].key, key) != 0) {
        ++i;
    }
    return i;
}

// Where a setting's entry holds its key and its value.
struct SettingShape {
    const RecordShape& entry = *settings_section().shape().fields.front().entries;
    const size_t key = index_of(entry, "key");
    const size_t value = index_of(entry, "value");
    const FieldShape& value_field() const { return entry.fields[value]; }
};

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// A field as a path names it: SECTION.KEY.
struct NamedField {
    std::string path;
    const SavegameSection* section;
    const FieldShape* field;
};

std::vector<NamedField> every_field() {
    std::vector<NamedField> all;
    for (const SavegameSection& section : wjsavegame_sections()) {
        for (const FieldShape& field : section.shape().fields) {
            all.push_back({wjsavegame_field_path(section, field), &section, &field});
        }
    }
    return all;
}

bool settable(const NamedField& named) {
    return named.field->type == FieldShape::NUMBER && !wjsavegame_is_fixed(*named.section, *named.field);
}

// One -s PATH=VALUE, and what the savegame showed of its field as it passed.
struct Assignment {
    std::string argument; // PATH=VALUE, for messages
    std::string path;
    const SavegameSection* section = nullptr; // null for a setting
    const FieldShape* field = nullptr;
    std::string setting; // the key of a setting
    FieldValue to;
    std::optional<FieldValue> was;
    // A setting's entries that hold its key (from 1, the first few), and how many do.
    std::vector<uint64_t> entries;
    size_t found = 0;
    // Keys the savegame holds that a misspelt key may stand for.
    std::vector<std::string> alike;
};

// A path to a field that is not there: what it may stand for, else what there is.
[[noreturn]] void refuse_unknown(const Assignment& a) {
    std::vector<std::string> candidates;
    std::vector<std::string> settable_paths;
    for (const NamedField& named : every_field()) {
        candidates.push_back(named.path);
        if (settable(named)) {
            settable_paths.push_back(named.path);
        }
    }
    // A key alone, or a setting whose section is misspelt, is recognised too.
    std::map<std::string, std::vector<std::string>> meant;
    for (const std::string& path : candidates) {
        meant[path].push_back(path);
        meant[path.substr(path.find('.') + 1)].push_back(path);
    }
    const size_t dot = a.path.find('.');
    if (dot != std::string::npos) {
        const std::string setting = SETTINGS_PREFIX + a.path.substr(dot + 1);
        meant[setting].push_back(setting);
    }
    std::vector<std::string> names;
    for (const auto& entry : meant) {
        names.push_back(entry.first);
    }
    // A key alone is what it stands for as it is.
    const auto alone = meant.find(a.path);
    const std::vector<std::string> alike =
        alone != meant.end() ? std::vector<std::string>{a.path} : wjsavegame_looks_like(a.path, names);
    std::vector<std::string> paths;
    for (const std::string& name : alike) {
        for (const std::string& path : meant[name]) {
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
                paths.push_back(path);
            }
        }
    }
    if (!paths.empty()) {
        refuse(formatted_text(MSG_LOOKS_LIKE, a.argument.c_str(), a.path.c_str(), listed(paths, " or ").c_str()));
    }
    refuse(formatted_text(MSG_NO_FIELD, a.argument.c_str(), a.path.c_str(), listed(settable_paths, ", ").c_str()));
}

// The assignment as given, checked as far as it can be without the savegame.
Assignment assignment_of(const std::string& argument) {
    Assignment a;
    a.argument = argument;
    const size_t equals = argument.find('=');
    if (equals == std::string::npos) {
        refuse(formatted_text(MSG_NO_EQUALS, argument.c_str()));
    }
    a.path = argument.substr(0, equals);
    const std::string value = argument.substr(equals + 1);
    if (a.path.compare(0, std::strlen(SETTINGS_PREFIX), SETTINGS_PREFIX) == 0) {
        a.setting = a.path.substr(std::strlen(SETTINGS_PREFIX));
        a.field = &SettingShape().value_field();
        a.to.bytes = value; // a text, taken as written
        return a;
    }
    for (const NamedField& named : every_field()) {
        // A path into a list's entries names the list as well.
        const bool into_list =
            named.field->type == FieldShape::LIST && a.path.compare(0, named.path.size() + 1, named.path + ".") == 0;
        if (named.path != a.path && !into_list) {
            continue;
        }
        if (wjsavegame_is_fixed(*named.section, *named.field)) {
            refuse(formatted_text(MSG_FIXED, argument.c_str(), a.path.c_str()));
        }
        if (named.field->type != FieldShape::NUMBER) {
            refuse(formatted_text(MSG_LIST, argument.c_str(), named.path.c_str(), named.section->file));
        }
        a.section = named.section;
        a.field = named.field;
        a.to.number = wjsavegame_number_of(value, *a.field, "-s " + argument);
        return a;
    }
    refuse_unknown(a);
}

std::vector<Assignment> assignments_of(const std::vector<std::string>& arguments) {
    std::vector<Assignment> all;
    for (const std::string& argument : arguments) {
        Assignment a = assignment_of(argument);
        for (const Assignment& earlier : all) {
            if (earlier.path == a.path) {
                refuse(formatted_text(MSG_GIVEN_TWICE, argument.c_str(), a.path.c_str()));
            }
        }
        all.push_back(std::move(a));
    }
    return all;
}

// The savegame's content with the assignments made on the way, as a stream
// for the encoder's first pass, which reads it on a thread of its own: the
// sections as they are read and changed, then the remainder's pieces as the
// savegame hands them out, nothing copied. What stops it (a savegame that
// cannot be read, a setting that is not there) ends the stream and is kept
// for the run to end with.
class EditedContent final : public StageInput {
public:
    EditedContent(SavegameContent& savegame, std::vector<Assignment>& assignments)
        : savegame_(savegame), fields_(savegame.content()), assignments_(assignments) {}

    ByteView next() override {
        if (!problem_.empty()) {
            return {};
        }
        if (!sections_read_) {
            sections_.clear();
            while (sections_.size() < kGathered && !sections_read_) {
                sections_read_ = !step();
            }
            if (!problem_.empty()) {
                return {};
            }
            if (!sections_.empty()) {
                return {sections_.data(), sections_.size()};
            }
        }
        if (!rest_taken_) {
            rest_taken_ = true;
            const ByteView rest = fields_.take_rest();
            if (rest.size > 0) {
                return rest;
            }
        }
        return savegame_.content().next();
    }
    void abandon() override { savegame_.content().abandon(); }

    // Once the stream has ended: what stopped it, or what the savegame's end
    // tells of it; empty when it is whole.
    std::string problem() {
        if (problem_.empty()) {
            const std::string failure = savegame_.failure();
            if (!failure.empty()) {
                stop(failure);
            }
        }
        return problem_;
    }

    // Each assignment with the value it replaced; a field of a name that
    // stands in another section too says what that one holds, which stays.
    void say_assignments() const {
        for (const Assignment& a : assignments_) {
            std::string line = formatted_text(MSG_SETTING, a.path.c_str(), wjsavegame_spelled(*a.field, a.to).c_str(),
                                              wjsavegame_spelled(*a.field, *a.was).c_str());
            for (const auto& shown : shown_) {
                const std::string& other = shown.first;
                const bool same_key = a.section != nullptr && other != a.path &&
                                      other.substr(other.find('.') + 1) == a.field->key;
                if (same_key && !assigned(other)) {
                    line += formatted_text(MSG_OTHER_STAYS, other.c_str(), shown.second.c_str());
                }
            }
            print_savegame_line(0, "", 0, line.data(), line.size());
        }
    }

private:
    // The sections' bytes gathered before they go on.
    static constexpr size_t kGathered = size_t{256} << 10;

    // Where the reading of the sections stands.
    struct Cursor {
        size_t section = 0;
        size_t field = 0;
        bool in_list = false;
        uint64_t entry = 0; // entries of the list passed so far
        uint32_t count = 0;
    };

    const SavegameSection& section() const { return wjsavegame_sections()[at_.section]; }

    // One field, or one entry of a list, read, changed and put after the
    // sections' bytes so far; false once the sections are behind it, or
    // when the content stopped.
    bool step() {
        if (at_.section == wjsavegame_sections().size()) {
            return false;
        }
        const RecordShape& shape = section().shape();
        if (at_.field == shape.fields.size()) {
            if (&section() == &settings_section() && !check_settings()) {
                return false;
            }
            at_.field = 0;
            ++at_.section;
            return true;
        }
        const FieldShape& field = shape.fields[at_.field];
        const bool going = field.type != FieldShape::LIST ? copy_field(field) : copy_entry(field);
        if (going && !at_.in_list) {
            ++at_.field;
        }
        return going;
    }

    void stop(const std::string& problem) {
        problem_ = formatted_text(MSG_PROBLEM, savegame_.file().name().c_str(), problem.c_str());
    }

    // The bytes ended inside the section: said as the frames' failure where
    // they have one.
    bool ended_inside() {
        const std::string failure = savegame_.failure();
        stop(!failure.empty() ? failure : savegame_ends_inside(section().words, fields_.offset()));
        return false;
    }

    bool copy_field(const FieldShape& field) {
        FieldValue value;
        if (!fields_.try_take(field, value)) {
            return ended_inside();
        }
        if (!readable(field, value)) {
            return false;
        }
        shown_[wjsavegame_field_path(section(), field)] = wjsavegame_spelled(field, value);
        for (Assignment& a : assignments_) {
            if (a.section == &section() && a.field == &field) {
                a.was = value;
                value = a.to;
            }
        }
        wjsavegame_put(sections_, field, value);
        return true;
    }

    // A header that no reader takes stops the stream at once.
    bool readable(const FieldShape& field, const FieldValue& value) {
        if (!wjsavegame_is_fixed(section(), field)) {
            return true;
        }
        if (field.type == FieldShape::SIGNATURE) {
            signature_ = std::memcmp(value.bytes.data(), WJ_SIGNATURE, sizeof WJ_SIGNATURE) == 0;
            return true;
        }
        const std::string problem = savegame_unreadable(signature_, static_cast<int32_t>(value.number));
        if (!problem.empty()) {
            stop(problem);
        }
        return problem.empty();
    }

    // The list's count on the first step, then an entry on each.
    bool copy_entry(const FieldShape& list) {
        if (!at_.in_list) {
            if (!fields_.try_take_count(at_.count)) {
                return ended_inside();
            }
            wjsavegame_put_count(sections_, at_.count);
            at_.in_list = true;
            at_.entry = 0;
        }
        if (at_.entry == at_.count) {
            at_.in_list = false;
            return true;
        }
        if (!fields_.try_take_entry(*list.entries, entry_)) {
            return ended_inside();
        }
        ++at_.entry;
        if (&section() == &settings_section()) {
            set_setting(entry_, at_.entry);
        }
        for (size_t f = 0; f < entry_.size(); ++f) {
            wjsavegame_put(sections_, list.entries->fields[f], entry_[f]);
        }
        return true;
    }

    void set_setting(std::vector<FieldValue>& entry, uint64_t number) {
        const SettingShape shape;
        const std::string& key = entry[shape.key].bytes;
        if (keys_.size() <= kSettingsListed && std::find(keys_.begin(), keys_.end(), key) == keys_.end()) {
            keys_.push_back(key);
        }
        ++settings_;
        for (Assignment& a : assignments_) {
            if (a.section != nullptr) {
                continue;
            }
            if (a.setting != key) {
                remember_near(a, key);
                continue;
            }
            if (++a.found == 1) {
                a.was = entry[shape.value];
                entry[shape.value] = a.to;
            }
            if (a.entries.size() < kEntriesListed) {
                a.entries.push_back(number);
            }
        }
    }

    static void remember_near(Assignment& a, const std::string& key) {
        constexpr size_t kAlikeKept = 8;
        if (a.alike.size() < kAlikeKept && !wjsavegame_looks_like(a.setting, {key}).empty() &&
            std::find(a.alike.begin(), a.alike.end(), key) == a.alike.end()) {
            a.alike.push_back(key);
        }
    }

    // Each setting named stands in just one entry; false after stopping.
    bool check_settings() {
        const char* name = savegame_.file().name().c_str();
        for (const Assignment& a : assignments_) {
            if (a.section != nullptr || a.found == 1) {
                continue;
            }
            if (a.found == 0) {
                problem_ = formatted_text(MSG_NO_SETTING, a.argument.c_str(), name, quoted(a.setting).c_str(),
                                          missing(a).c_str());
                return false;
            }
            std::vector<std::string> numbers;
            for (uint64_t number : a.entries) {
                numbers.push_back(std::to_string(number));
            }
            if (a.found > a.entries.size()) {
                numbers.push_back("...");
            }
            problem_ = formatted_text(MSG_SETTING_TWICE, a.argument.c_str(), name, quoted(a.setting).c_str(), a.found,
                                      listed(numbers).c_str());
            return false;
        }
        return true;
    }

    // What to say of a setting the savegame does not have.
    std::string missing(const Assignment& a) const {
        const std::vector<std::string> alike = wjsavegame_looks_like(a.setting, a.alike);
        if (!alike.empty()) {
            std::vector<std::string> paths;
            for (const std::string& key : alike) {
                paths.push_back(SETTINGS_PREFIX + key);
            }
            return formatted_text(MSG_SETTING_LOOKS_LIKE, listed(paths, " or ").c_str());
        }
        if (keys_.size() > kSettingsListed) {
            return formatted_text(MSG_SETTINGS_COUNT, settings_);
        }
        std::vector<std::string> paths;
        for (const std::string& key : keys_) {
            paths.push_back(SETTINGS_PREFIX + key);
        }
        return formatted_text(MSG_SETTINGS_ARE, listed(paths).c_str());
    }

    bool assigned(const std::string& path) const {
        for (const Assignment& a : assignments_) {
            if (a.path == path) {
                return true;
            }
        }
        return false;
    }

    SavegameContent& savegame_;
    SavegameFields fields_;
    std::vector<Assignment>& assignments_;
    Cursor at_;
    std::string sections_; // the sections' bytes on their way
    std::vector<FieldValue> entry_;
    bool sections_read_ = false;
    bool rest_taken_ = false;
    std::string problem_;
    bool signature_ = false;
    // Every field outside the lists, as its text file shows it.
    std::map<std::string, std::string> shown_;
    // The settings' keys, the first few of them, and how many settings there are.
    std::vector<std::string> keys_;
    size_t settings_ = 0;
};

} // namespace

void wjsavegame_setFields(const std::vector<std::string>& arguments, const char* filename) {
    const std::string output = new_savegame_of(filename);
    say_new_savegame(output, filename);
    std::vector<Assignment> assignments = assignments_of(arguments);
    // The savegame's decoding and the new one's encoding share the cores.
    JobPool pool(pipeline_worker_count());
    SavegameContent savegame;
    const std::string problem = savegame.open(filename, &pool);
    if (!problem.empty()) {
        refuse(formatted_text(MSG_PROBLEM, filename, problem.c_str()));
    }
    CommandRun run;
    SavegameCompression compression(output.c_str());
    EditedContent edited(savegame, assignments);
    {
        const ProgressPhase progress(savegame.size());
        compression.encode(edited, pool);
    }
    const std::string stopped = edited.problem();
    if (!stopped.empty()) {
        refuse(stopped);
    }
    // A savegame that grew meanwhile has bytes that were never read.
    file_check_size(&savegame.file(), savegame.size());
    edited.say_assignments();
    // "OK" says that the new savegame is there: not before it is on the disk.
    const LastLineHeld lastLine;
    SavegameCompression::say_reading(compression.content_size());
    run.finish(compression.finish());
}
