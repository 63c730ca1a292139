// What differs between two savegames (-d), compressed or not, writing
// nothing: both are read side by side, field by field, the entries of their
// lists matched by name within a window of entries, and their remainders
// byte by byte, each a piece at a time, so that memory stays the same
// whatever they hold. Each savegame's frames are decoded ahead on threads
// of their own, in pieces of bounded size.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/misc.h"
#include "support/progress.h"
#include "wjpack/container.h"
#include "wjpack/jsontext.h"
#include "wjpack/wjpack.h"
#include "wjsavegame/wjsavegame.h"

namespace {

constexpr char MSG_FIELD[] = "%s: %s -> %s\n";
constexpr char MSG_COUNT[] = "%s: %" PRIu32 " -> %" PRIu32 " entries\n";
constexpr char MSG_ADDED[] = "%s %s: added (%s)\n";
constexpr char MSG_REMOVED[] = "%s %s: removed (%s)\n";
constexpr char MSG_CHANGED[] = "%s %s: %s\n";
constexpr char MSG_CHANGE[] = "%s %s -> %s";
constexpr char MSG_UNMATCHED[] = "%s: entries %" PRIu64 " to %" PRIu64 " of %s and %" PRIu64 " to %" PRIu64
                                 " of %s share no name, and -d matches entries no further apart; the rest of the "
                                 "list is not compared\n";
constexpr char MSG_REMAINDER_SIZES[] = "remainder: %" PRIu64 " -> %" PRIu64 " bytes";
constexpr char MSG_REMAINDER_SAME_START[] = "%s, the first %" PRIu64 " the same\n";
constexpr char MSG_REMAINDER_DIFFER[] = "%s; %" PRIu64 " of the first %" PRIu64 " differ, the first at offset %" PRIu64 "\n";
constexpr char MSG_REMAINDER_BYTES[] = "remainder: %" PRIu64 " of its %" PRIu64 " bytes differ, the first at offset %" PRIu64
                                       "\n";
constexpr char MSG_SAME[] = "%s and %s hold the same savegame\n";
constexpr char MSG_PROBLEM[] = "%s: %s";

// Entries of a list looked ahead in each savegame for one of the same name,
// and the bytes they may hold: lists that differ beyond them are said to
// (MSG_UNMATCHED) and compared no further.
constexpr size_t kWindowEntries = 4096;
constexpr size_t kWindowBytes = size_t{2} << 20;

// ---- what differs, said -------------------------------------------------------------

// The differences as lines for people, or as one JSON object for programs,
// said as they are found.
class Report {
public:
    Report(const char* a, const char* b, bool json) : a_(a), b_(b), json_(json) {
        if (json_) {
            say("{\"a\":" + json_text(a_) + ",\"b\":" + json_text(b_) + ",\"differences\":[");
        }
    }

    void field(const std::string& path, const FieldShape& shape, const FieldValue& a, const FieldValue& b) {
        if (json_) {
            item("{\"field\":" + json_text(path) + ",\"a\":" + json_value(shape, a) + ",\"b\":" + json_value(shape, b) +
                 "}");
            return;
        }
        line(formatted_text(MSG_FIELD, path.c_str(), wjsavegame_spelled(shape, a).c_str(),
                            wjsavegame_spelled(shape, b).c_str()));
    }

    void count(const std::string& list, uint32_t a, uint32_t b) {
        if (json_) {
            item("{\"list\":" + json_text(list) + ",\"a\":" + std::to_string(a) + ",\"b\":" + std::to_string(b) + "}");
            return;
        }
        line(formatted_text(MSG_COUNT, list.c_str(), a, b));
    }

    // An entry in a only (removed), in b only (added), or in both with other values.
    void entry(const std::string& list, const RecordShape& shape, const std::vector<FieldValue>* a,
               const std::vector<FieldValue>* b) {
        const std::vector<FieldValue>& either = a != nullptr ? *a : *b;
        const std::string name = wjsavegame_spelled(shape.fields.front(), either.front());
        if (json_) {
            item("{\"entry\":" + json_text(list) + ",\"name\":" + json_text(either.front().bytes) +
                 ",\"a\":" + json_entry(shape, a) + ",\"b\":" + json_entry(shape, b) + "}");
            return;
        }
        if (a == nullptr || b == nullptr) {
            line(formatted_text(a == nullptr ? MSG_ADDED : MSG_REMOVED, list.c_str(), name.c_str(),
                                fields_of(shape, either).c_str()));
            return;
        }
        std::string changes;
        for (size_t i = 1; i < shape.fields.size(); ++i) {
            if ((*a)[i] != (*b)[i]) {
                changes += (changes.empty() ? "" : ", ") +
                           formatted_text(MSG_CHANGE, shape.fields[i].key,
                                          wjsavegame_spelled(shape.fields[i], (*a)[i]).c_str(),
                                          wjsavegame_spelled(shape.fields[i], (*b)[i]).c_str());
            }
        }
        line(formatted_text(MSG_CHANGED, list.c_str(), name.c_str(), changes.c_str()));
    }

    // The entries of a list from first to last (counting from 1) share no
    // name, and those after them are not compared.
    void unmatched(const std::string& list, uint64_t first_a, uint64_t last_a, uint64_t first_b, uint64_t last_b) {
        if (json_) {
            item("{\"unmatched\":" + json_text(list) + ",\"a\":[" + std::to_string(first_a) + "," +
                 std::to_string(last_a) + "],\"b\":[" + std::to_string(first_b) + "," + std::to_string(last_b) + "]}");
            return;
        }
        line(formatted_text(MSG_UNMATCHED, list.c_str(), first_a, last_a, a_, first_b, last_b, b_));
    }

    // first: the offset of the first differing byte of the part both hold.
    void remainder(uint64_t a, uint64_t b, uint64_t differing, uint64_t first) {
        if (json_) {
            item("{\"remainder\":{\"a\":" + std::to_string(a) + ",\"b\":" + std::to_string(b) + ",\"differing\":" +
                 std::to_string(differing) + ",\"first\":" + (differing > 0 ? std::to_string(first) : "null") + "}}");
            return;
        }
        const uint64_t common = std::min(a, b);
        if (a == b) {
            line(formatted_text(MSG_REMAINDER_BYTES, differing, a, first));
            return;
        }
        const std::string sizes = formatted_text(MSG_REMAINDER_SIZES, a, b);
        line(differing == 0 ? formatted_text(MSG_REMAINDER_SAME_START, sizes.c_str(), common)
                            : formatted_text(MSG_REMAINDER_DIFFER, sizes.c_str(), differing, common, first));
    }

    bool differ() const { return differ_; }

    // The report's end: for programs the object closed, with what stopped
    // the comparison if anything did; for people the verdict when nothing
    // differs, or what stopped it.
    void end(const std::string& problem) {
        if (json_) {
            say("],\"same\":" + std::string(problem.empty() && !differ_ ? "true" : "false") +
                (problem.empty() ? "" : ",\"error\":" + json_text(problem)) + "}\n");
            return;
        }
        if (!problem.empty()) {
            print_err_text(0, problem + "\n");
        } else if (!differ_) {
            say(formatted_text(MSG_SAME, a_, b_));
        }
    }

private:
    static void say(const std::string& text) { print_savegame_bytes(text.data(), text.size()); }

    void line(const std::string& text) {
        differ_ = true;
        say(text);
    }

    void item(const std::string& object) {
        say((differ_ ? "," : "") + object);
        differ_ = true;
    }

    static std::string json_value(const FieldShape& shape, const FieldValue& value) {
        return shape.type == FieldShape::NUMBER ? std::to_string(value.number) : json_text(value.bytes);
    }

    static std::string json_entry(const RecordShape& shape, const std::vector<FieldValue>* values) {
        if (values == nullptr) {
            return "null";
        }
        std::string out = "{";
        for (size_t i = 0; i < shape.fields.size(); ++i) {
            out += (i == 0 ? "" : ",") + json_text(shape.fields[i].key) + ":" + json_value(shape.fields[i], (*values)[i]);
        }
        return out + "}";
    }

    // "severity 1": an entry's fields after its name.
    static std::string fields_of(const RecordShape& shape, const std::vector<FieldValue>& values) {
        std::string out;
        for (size_t i = 1; i < shape.fields.size(); ++i) {
            out += (i == 1 ? "" : ", ") + std::string(shape.fields[i].key) + " " +
                   wjsavegame_spelled(shape.fields[i], values[i]);
        }
        return out;
    }

    const char* a_;
    const char* b_;
    const bool json_;
    bool differ_ = false;
};

// ---- one savegame, read a field at a time --------------------------------------------

// One of the savegames as the comparison reads it. What keeps it from being
// read ends the run, with the report's end saying so.
class Side {
public:
    Side(SavegameContent& savegame, const char* name, Report& report)
        : savegame_(savegame), fields_(savegame.content()), name_(name), report_(report) {}

    void take(const SavegameSection& section, const FieldShape& field, FieldValue& value) {
        if (!fields_.try_take(field, value)) {
            ended_inside(section);
        }
    }
    uint32_t take_count(const SavegameSection& section) {
        uint32_t count = 0;
        if (!fields_.try_take_count(count)) {
            ended_inside(section);
        }
        return count;
    }
    void take_entry(const SavegameSection& section, const RecordShape& shape, std::vector<FieldValue>& values) {
        if (!fields_.try_take_entry(shape, values)) {
            ended_inside(section);
        }
    }

    // The header's signature and version, once both are read: a savegame no
    // reader takes stops the comparison.
    void check_readable(bool signature, int32_t version) {
        const std::string problem = savegame_unreadable(signature, version);
        if (!problem.empty()) {
            stop(problem);
        }
    }

    // The remainder: what the piece at hand holds behind the sections, then
    // the next pieces; an empty piece at its end, which has been checked.
    ByteView next_of_remainder() {
        if (!restTaken_) {
            restTaken_ = true;
            const ByteView rest = fields_.take_rest();
            if (rest.size > 0) {
                return rest;
            }
        }
        const ByteView piece = savegame_.content().next();
        if (piece.size == 0) {
            check_whole();
        }
        return piece;
    }

private:
    [[noreturn]] void stop(const std::string& problem) {
        report_.end(formatted_text(MSG_PROBLEM, name_, problem.c_str()));
        wjexit(-1);
    }

    // The bytes ended inside the section: said as the frames' failure where
    // they have one.
    [[noreturn]] void ended_inside(const SavegameSection& section) {
        const std::string failure = savegame_.failure();
        stop(!failure.empty() ? failure : savegame_ends_inside(section.words, fields_.offset()));
    }

    void check_whole() {
        const std::string failure = savegame_.failure();
        if (!failure.empty()) {
            stop(failure);
        }
        // A savegame that changed while it was read would be compared mixed.
        file_check_size(&savegame_.file(), savegame_.size());
    }

    SavegameContent& savegame_;
    SavegameFields fields_;
    const char* name_;
    Report& report_;
    bool restTaken_ = false;
};

// ---- lists ----------------------------------------------------------------------------

// The entries of one savegame's list still to be matched: a window that is
// filled from the savegame as entries leave it, and that finds the first
// entry of a name at once.
class Window {
public:
    Window(Side& side, const SavegameSection& section, const RecordShape& shape, uint32_t count)
        : side_(side), section_(section), shape_(shape), left_(count) {}

    bool empty() { return size() == 0; }
    size_t size() {
        fill();
        return entries_.size();
    }
    // The values of the entry that many after the window's first.
    const std::vector<FieldValue>& at(size_t i) {
        fill();
        return entries_[i].values;
    }
    // Entries the list held before the window's first one.
    uint64_t passed() const { return passed_; }
    // Whether the window holds all that is left of the list.
    bool holds_rest() {
        fill();
        return left_ == 0;
    }

    // How many entries stand before the first one named name; none where the
    // window holds no such entry.
    std::optional<size_t> find(const std::string& name) {
        fill();
        const auto at = first_.find(name);
        if (at == first_.end()) {
            return std::nullopt;
        }
        return static_cast<size_t>(at->second.first - passed_);
    }

    void pop() {
        Entry& entry = entries_.front();
        auto named = first_.extract(name_of(entry));
        if (entry.next != kNone) {
            // The name's key is the next entry's now: this one's goes with it.
            named.key() = name_of(entries_[static_cast<size_t>(entry.next - passed_)]);
            named.mapped().first = entry.next;
            first_.insert(std::move(named));
        }
        bytes_ -= entry.bytes;
        entries_.pop_front();
        ++passed_;
    }

    // The rest of the list, read past without a look.
    void skip_rest() {
        while (!empty()) {
            pop();
        }
    }

private:
    static constexpr uint64_t kNone = UINT64_MAX;

    struct Entry {
        std::vector<FieldValue> values;
        size_t bytes = 0;
        uint64_t next = kNone; // the number of the next entry of the same name in the window
    };

    static std::string_view name_of(const Entry& entry) { return entry.values.front().bytes; }

    void fill() {
        while (left_ > 0 && (entries_.empty() || (entries_.size() < kWindowEntries && bytes_ < kWindowBytes))) {
            Entry entry;
            side_.take_entry(section_, shape_, entry.values);
            --left_;
            for (const FieldValue& value : entry.values) {
                entry.bytes += value.bytes.size() + sizeof value;
            }
            bytes_ += entry.bytes;
            const uint64_t number = passed_ + entries_.size();
            entries_.push_back(std::move(entry));
            const std::string_view name = name_of(entries_.back());
            const auto named = first_.find(name);
            if (named == first_.end()) {
                first_.emplace(name, std::make_pair(number, number));
            } else {
                entries_[static_cast<size_t>(named->second.second - passed_)].next = number;
                named->second.second = number;
            }
        }
    }

    Side& side_;
    const SavegameSection& section_;
    const RecordShape& shape_;
    uint64_t left_;
    // Entries in the order of the list; their names stay where they are as
    // entries come and go, so the index may point at them: at its first
    // entry of each name.
    std::deque<Entry> entries_;
    size_t bytes_ = 0;
    uint64_t passed_ = 0;
    // For each name in the window: the numbers of its first and last entry.
    std::unordered_map<std::string_view, std::pair<uint64_t, uint64_t>> first_;
};

// The nearest pair of entries of one name in the two windows, when their
// first entries differ in name: how many entries of a, and of b, stand
// before it, the fewest in all; none where the windows share no name.
std::optional<std::pair<size_t, size_t>> nearest_pair(Window& a, Window& b) {
    std::optional<std::pair<size_t, size_t>> best;
    for (size_t i = 0; i < a.size() && (!best || i < best->first + best->second); ++i) {
        const std::optional<size_t> j = b.find(a.at(i).front().bytes);
        if (j && (!best || i + *j < best->first + best->second)) {
            best = std::make_pair(i, *j);
        }
    }
    return best;
}

// Matches the entries of a list in a with those in b by their names, in
// order: an entry that stands in both with other values is changed; the
// entries before the nearest pair of one name are removed from a or added in
// b. Where the windows share no name while the lists go on beyond them, the
// lists differ further than they can tell, and the rest of both is passed
// over.
void compare_list(Report& report, const std::string& path, const RecordShape& shape, Window& a, Window& b) {
    while (!a.empty() && !b.empty()) {
        if (a.at(0).front() == b.at(0).front()) {
            if (a.at(0) != b.at(0)) {
                report.entry(path, shape, &a.at(0), &b.at(0));
            }
            a.pop();
            b.pop();
            continue;
        }
        const std::optional<std::pair<size_t, size_t>> pair = nearest_pair(a, b);
        if (!pair && a.holds_rest() && b.holds_rest()) {
            break; // what is left of either is in neither
        }
        if (!pair) {
            report.unmatched(path, a.passed() + 1, a.passed() + a.size(), b.passed() + 1, b.passed() + b.size());
            a.skip_rest();
            b.skip_rest();
            return;
        }
        for (size_t i = 0; i < pair->first; ++i, a.pop()) {
            report.entry(path, shape, &a.at(0), nullptr);
        }
        for (size_t j = 0; j < pair->second; ++j, b.pop()) {
            report.entry(path, shape, nullptr, &b.at(0));
        }
    }
    for (; !a.empty(); a.pop()) {
        report.entry(path, shape, &a.at(0), nullptr);
    }
    for (; !b.empty(); b.pop()) {
        report.entry(path, shape, nullptr, &b.at(0));
    }
}

// ---- the remainders --------------------------------------------------------------------

// Bytes that differ between two runs of equal length.
uint64_t differing_bytes(const char* a, const char* b, size_t size) {
    uint64_t count = 0;
    size_t i = 0;
    // Eight bytes at a time: a byte that differs leaves a byte other than
    // zero in the exclusive or, which folds into that byte's lowest bit.
    constexpr uint64_t kLowBits = 0x0101010101010101ULL;
    for (; i + 8 <= size; i += 8) {
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        uint64_t d = x ^ y;
        d |= d >> 4;
        d |= d >> 2;
        d |= d >> 1;
        d &= kLowBits;
        count += (d * kLowBits) >> 56;
    }
    for (; i < size; ++i) {
        count += a[i] != b[i];
    }
    return count;
}

void compare_remainders(Report& report, Side& a, Side& b) {
    ByteView pa = a.next_of_remainder();
    ByteView pb = b.next_of_remainder();
    uint64_t size_a = 0;
    uint64_t size_b = 0;
    uint64_t differing = 0;
    uint64_t first = 0;
    while (pa.size > 0 && pb.size > 0) {
        const size_t n = std::min(pa.size, pb.size);
        if (std::memcmp(pa.data, pb.data, n) != 0) {
            if (differing == 0) {
                size_t at = 0;
                while (pa.data[at] == pb.data[at]) {
                    ++at;
                }
                first = size_a + at;
            }
            differing += differing_bytes(pa.data, pb.data, n);
        }
        size_a += n;
        size_b += n;
        pa = {pa.data + n, pa.size - n};
        pb = {pb.data + n, pb.size - n};
        if (pa.size == 0) {
            pa = a.next_of_remainder();
        }
        if (pb.size == 0) {
            pb = b.next_of_remainder();
        }
    }
    for (; pa.size > 0; pa = a.next_of_remainder()) {
        size_a += pa.size;
    }
    for (; pb.size > 0; pb = b.next_of_remainder()) {
        size_b += pb.size;
    }
    if (size_a != size_b || differing > 0) {
        report.remainder(size_a, size_b, differing, first);
    }
}

// ---- the savegames --------------------------------------------------------------------

void compare_sections(Report& report, Side& a, Side& b) {
    bool signatures[2] = {false, false};
    for (const SavegameSection& section : wjsavegame_sections()) {
        for (const FieldShape& field : section.shape().fields) {
            const std::string path = wjsavegame_field_path(section, field);
            if (field.type == FieldShape::LIST) {
                const uint32_t count_a = a.take_count(section);
                const uint32_t count_b = b.take_count(section);
                if (count_a != count_b) {
                    report.count(path, count_a, count_b);
                }
                Window window_a(a, section, *field.entries, count_a);
                Window window_b(b, section, *field.entries, count_b);
                compare_list(report, path, *field.entries, window_a, window_b);
                continue;
            }
            FieldValue value_a;
            FieldValue value_b;
            a.take(section, field, value_a);
            b.take(section, field, value_b);
            if (wjsavegame_is_fixed(section, field)) {
                // The signature comes first, the version after it.
                if (field.type == FieldShape::SIGNATURE) {
                    signatures[0] = std::memcmp(value_a.bytes.data(), WJ_SIGNATURE, sizeof WJ_SIGNATURE) == 0;
                    signatures[1] = std::memcmp(value_b.bytes.data(), WJ_SIGNATURE, sizeof WJ_SIGNATURE) == 0;
                    continue;
                }
                a.check_readable(signatures[0], static_cast<int32_t>(value_a.number));
                b.check_readable(signatures[1], static_cast<int32_t>(value_b.number));
            }
            if (value_a != value_b) {
                report.field(path, field, value_a, value_b);
            }
        }
    }
}

} // namespace

int wjsavegame_compare(const char* a, const char* b, bool json) {
    // Both savegames are decoded side by side, on the cores of one pool.
    JobPool pool(pipeline_worker_count());
    SavegameContent savegames[2];
    const char* names[2] = {a, b};
    for (size_t i = 0; i < 2; ++i) {
        const std::string problem = savegames[i].open(names[i], &pool);
        if (!problem.empty()) {
            Report(a, b, json).end(formatted_text(MSG_PROBLEM, names[i], problem.c_str()));
            return -1;
        }
    }
    Report report(a, b, json);
    Side side_a(savegames[0], a, report);
    Side side_b(savegames[1], b, report);
    {
        const ProgressPhase progress(savegames[0].size() + savegames[1].size());
        compare_sections(report, side_a, side_b);
        compare_remainders(report, side_a, side_b);
    }
    report.end(std::string());
    return report.differ() ? 1 : 0;
}
