// The look at savegames: -l and -t.
#include "wjpack/wjlook.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "lz4helper/lz4helper_prefix.h"
#include "support/filefunc.h"
#include "support/memfunc.h"
#include "support/misc.h"
#include "support/platform.h"
#include "wjpack/container.h"
#include "wjsavegame/wjsavegame.h"

namespace {

// ---- the messages ---------------------------------------------------------------

// Sound, and how far checksums vouch for its bytes: OK alone where they
// cover every byte.
constexpr char MSG_TESTED_OK[] = "%s: OK\n";
constexpr char MSG_TESTED_OK_SOME_CHECKED[] = "%s: OK (only some of its frames carry a checksum: the structure was "
                                              "checked, the bytes only in part)\n";
constexpr char MSG_TESTED_OK_NONE_CHECKED[] = "%s: OK (its frames carry no checksum: the structure was checked, not "
                                              "the bytes)\n";
constexpr char MSG_TESTED_OK_UNCOMPRESSED[] = "%s: OK (it is uncompressed and carries no checksum: the structure was "
                                              "checked, not the bytes)\n";
constexpr char MSG_TESTED[] = "%s: ";
constexpr char MSG_PROBLEM[] = "%s\n";
constexpr char MSG_NO_MATCH[] = "no file matches %s";
constexpr char MSG_NOT_OPENED[] = "it cannot be opened, %s";
constexpr char MSG_NOT_A_SAVEGAME[] = "it is no savegame: it begins with neither a compressed nor an uncompressed one's "
                                      "bytes";
constexpr char MSG_NO_SAVEGAME_INSIDE[] = "its LZ4 frames hold no savegame";
constexpr char MSG_FRAMES_DAMAGED[] = "its LZ4 frames are damaged (%s)";
constexpr char MSG_UNREADABLE[] = "it could not be read to its end";
constexpr char MSG_VERSION[] = "it is a savegame of version %" PRId32
                               ", and the only version this tool reads is %" PRId32;
constexpr char MSG_ENDS_INSIDE[] = "it ends inside its %s, at byte %" PRIu64;

const char* const kForms[] = {"uncompressed", "compressed"};

// The savegame's bytes as the game wrote them, and what they hold once
// both frames are decoded, as far as whoever reads asks.
class Savegame {
public:
    // Why it cannot be looked at, in words; empty when it can.
    std::string open(const std::string& name) {
        std::string why;
        FILE* fd = file_try_open_read(name.c_str(), why);
        if (fd == nullptr) {
            return format(MSG_NOT_OPENED, why.c_str());
        }
        file_.emplace(fd, name);
        const SavegameForm form = container_form(&*file_);
        if (form == SavegameForm::NONE) {
            return MSG_NOT_A_SAVEGAME;
        }
        compressed_ = form == SavegameForm::COMPRESSED;
        uint64_t end = 0;
        if (!container_try_length(&*file_, &end)) {
            return MSG_UNREADABLE;
        }
        size_ = end;
        pieces_.emplace(&*file_, static_cast<size_t>(end));
        if (compressed_) {
            decoded_.emplace(*pieces_, kNestedFrames);
        }
        return std::string();
    }

    bool compressed() const { return compressed_; }
    uint64_t size() const { return size_; }
    // The uncompressed savegame's size where the frames state it; 0 elsewhere.
    uint64_t stated_size() const { return decoded_ ? decoded_->stated_sizes().back() : size_; }
    StageInput& content() { return decoded_ ? static_cast<StageInput&>(*decoded_) : *pieces_; }

    // What OK says of it, once its content has ended whole.
    const char* sound() const {
        if (!decoded_) {
            return MSG_TESTED_OK_UNCOMPRESSED;
        }
        switch (decoded_->checksums()) {
        case DecodedFrames::CHECKSUMS_ALL: return MSG_TESTED_OK;
        case DecodedFrames::CHECKSUMS_SOME: return MSG_TESTED_OK_SOME_CHECKED;
        case DecodedFrames::CHECKSUMS_NONE: break;
        }
        return MSG_TESTED_OK_NONE_CHECKED;
    }

    // What stopped the content before its end, in words; empty for none.
    std::string failure() const {
        if (pieces_->failed()) {
            return MSG_UNREADABLE;
        }
        if (decoded_ && decoded_->failure() != nullptr) {
            return format(MSG_FRAMES_DAMAGED, decoded_->failure());
        }
        return std::string();
    }

    static std::string format(const char* fmt, const char* value) {
        char text[512];
        std::snprintf(text, sizeof text, fmt, value);
        return text;
    }

private:
    std::optional<InputFile> file_;
    std::optional<FilePieces> pieces_;
    std::optional<DecodedFrames> decoded_;
    bool compressed_ = false;
    uint64_t size_ = 0;
};

// ---- what a header says ----------------------------------------------------------

struct Looked {
    std::string problem;
    Owned<WJHeader, WJHeader_free> header;
};

// The header, decoded no further than it takes.
Looked look_at(Savegame& savegame) {
    Looked looked;
    looked.header.reset(WJHeader_new());
    std::string start;
    while (!wjsavegame_try_header(start, *looked.header)) {
        const ByteView piece = savegame.content().next();
        if (piece.size == 0) {
            looked.problem = savegame.failure();
            if (looked.problem.empty()) {
                char text[128];
                std::snprintf(text, sizeof text, MSG_ENDS_INSIDE, "header", static_cast<uint64_t>(start.size()));
                looked.problem = text;
            }
            return looked;
        }
        start.append(piece.data, piece.size);
    }
    const WJHeader& header = *looked.header;
    if (std::memcmp(header.signature, WJ_SIGNATURE, sizeof WJ_SIGNATURE) != 0) {
        looked.problem = MSG_NO_SAVEGAME_INSIDE;
    } else if (header.savegameversion != WJ_SAVEGAME_VERSION) {
        char text[128];
        std::snprintf(text, sizeof text, MSG_VERSION, header.savegameversion, WJ_SAVEGAME_VERSION);
        looked.problem = text;
    }
    return looked;
}

// Every file the arguments name: on Windows a pattern stands for the files
// it matches; one that matches none is said to.
struct Named {
    std::string name;
    bool matched;
};

std::vector<Named> named(const std::vector<std::string>& files) {
    std::vector<Named> all;
    for (const std::string& file : files) {
        const std::vector<std::string> matches = platform_expand(file);
        if (matches.empty()) {
            all.push_back({file, false});
        }
        for (const std::string& match : matches) {
            all.push_back({match, true});
        }
    }
    return all;
}

// ---- the list as people read it -------------------------------------------------

void say_header(const Savegame& savegame, const WJHeader& header) {
    print(1, "form: %s\n", kForms[savegame.compressed()]);
    print(1, "size: %" PRIu64 " bytes\n", savegame.size());
    if (savegame.compressed() && savegame.stated_size() > 0) {
        print(1, "uncompressed size: %" PRIu64 " bytes\n", savegame.stated_size());
    }
    print(1, "version: %" PRId32 "\n", header.savegameversion);
    print(1, "startYear: %" PRId32 "\n", header.startYear);
    print(1, "date: %" PRId32 "\n", static_cast<int32_t>(header.date));
    print(1, "money: %" PRId64 "\n", header.money);
    print(1, "difficulty: %" PRId32 "\n", header.difficulty);
    print(1, "achievementsEarnable: %u\n", static_cast<unsigned>(header.achievementsEarnable));
    print(1, "mods: %" PRIu32 "\n", static_cast<uint32_t>(header.num_mods));
    for (size_t i = 0; i < static_cast<uint32_t>(header.num_mods); ++i) {
        print(2, "%s", "");
        const wjstring& name = header.mods[i].name;
        print_savegame_name(name.str, name.len);
        print(0, "\n");
    }
}

// ---- the list for programs ---------------------------------------------------------

// A text in JSON: the savegame's bytes as they are where they are UTF-8,
// each other byte as the character of its value.
std::string json_text(const char* bytes, size_t len) {
    std::string out = "\"";
    for (size_t i = 0; i < len;) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t sequence = utf8_sequence(bytes + i, len - i);
        if (sequence > 1) {
            out.append(bytes + i, sequence);
            i += sequence;
            continue;
        }
        char escaped[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
        ++i;
    }
    return out + "\"";
}

std::string json_text(const std::string& text) {
    return json_text(text.data(), text.size());
}

std::string json_header(const std::string& name, const Savegame& savegame, const WJHeader& header) {
    char numbers[512];
    const std::string stated =
        savegame.stated_size() > 0 ? std::to_string(savegame.stated_size()) : std::string("null");
    std::snprintf(numbers, sizeof numbers,
                  ",\"form\":\"%s\",\"size\":%" PRIu64 ",\"uncompressedSize\":%s,\"version\":%" PRId32
                  ",\"startYear\":%" PRId32 ",\"date\":%" PRId32 ",\"money\":%" PRId64 ",\"difficulty\":%" PRId32
                  ",\"achievementsEarnable\":%u,\"mods\":[",
                  kForms[savegame.compressed()], savegame.size(), stated.c_str(), header.savegameversion,
                  header.startYear, static_cast<int32_t>(header.date), header.money, header.difficulty,
                  static_cast<unsigned>(header.achievementsEarnable));
    std::string line = "{\"file\":" + json_text(name) + numbers;
    for (size_t i = 0; i < static_cast<uint32_t>(header.num_mods); ++i) {
        line += (i > 0 ? "," : "") + json_text(header.mods[i].name.str, header.mods[i].name.len);
    }
    return line + "]}\n";
}

// What is wrong with the savegame, walked to its end; empty for nothing.
std::string tested(Savegame& savegame) {
    const SavegameWalk walk = wjsavegame_walk(savegame.content());
    std::string problem = savegame.failure();
    char text[160];
    if (!problem.empty()) {
        return problem;
    }
    if (walk.section != nullptr && walk.size < 8) {
        std::snprintf(text, sizeof text, MSG_ENDS_INSIDE, walk.section, walk.size);
        return text;
    }
    if (!walk.signature) {
        return MSG_NO_SAVEGAME_INSIDE;
    }
    if (walk.version != WJ_SAVEGAME_VERSION) {
        std::snprintf(text, sizeof text, MSG_VERSION, walk.version, WJ_SAVEGAME_VERSION);
        return text;
    }
    if (walk.section != nullptr) {
        std::snprintf(text, sizeof text, MSG_ENDS_INSIDE, walk.section, walk.size);
        return text;
    }
    return std::string();
}

} // namespace

int wjlook_list(const std::vector<std::string>& files, bool json) {
    int status = 0;
    bool first = true;
    for (const Named& file : named(files)) {
        Savegame savegame;
        std::string problem = file.matched ? savegame.open(file.name) : Savegame::format(MSG_NO_MATCH, file.name.c_str());
        Looked looked;
        if (problem.empty()) {
            looked = look_at(savegame);
            problem = looked.problem;
        }
        status = problem.empty() ? status : -1;
        if (json) {
            const std::string line = problem.empty() ? json_header(file.name, savegame, *looked.header)
                                                     : "{\"file\":" + json_text(file.name) + ",\"error\":" +
                                                           json_text(problem) + "}\n";
            print_savegame_bytes(line.data(), line.size());
            continue;
        }
        print(0, first ? "%s\n" : "\n%s\n", file.name.c_str());
        first = false;
        if (!problem.empty()) {
            print_err(1, MSG_PROBLEM, problem.c_str());
            continue;
        }
        say_header(savegame, *looked.header);
    }
    return status;
}

int wjlook_test(const std::vector<std::string>& files) {
    int status = 0;
    for (const Named& file : named(files)) {
        Savegame savegame;
        std::string problem = file.matched ? savegame.open(file.name) : Savegame::format(MSG_NO_MATCH, file.name.c_str());
        if (problem.empty()) {
            problem = tested(savegame);
        }
        if (problem.empty()) {
            print(0, savegame.sound(), file.name.c_str());
            continue;
        }
        status = -1;
        print(0, MSG_TESTED, file.name.c_str());
        print_err(0, MSG_PROBLEM, problem.c_str());
    }
    return status;
}
