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
#include "wjpack/jsontext.h"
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

// Indexed by compressed(), so false must stay first and true second. Both the list for people and
// the JSON take their word for the form from here.
const char* const kForms[] = {"uncompressed", "compressed"};

// What OK says of a savegame, once its content has ended whole.
const char* sound(const SavegameContent& savegame) {
    const auto checksums = savegame.checksums();
    // An empty optional means there are no frames at all, which is a different thing from frames
    // without checksums (CHECKSUMS_NONE).
    if (!checksums) {
        return MSG_TESTED_OK_UNCOMPRESSED;
    }
    switch (*checksums) {
    case DecodedFrames::CHECKSUMS_ALL: return MSG_TESTED_OK;
    case DecodedFrames::CHECKSUMS_SOME: return MSG_TESTED_OK_SOME_CHECKED;
    // Leaves the switch for the last return, so each way through the function ends in a message.
    case DecodedFrames::CHECKSUMS_NONE: break;
    }
    return MSG_TESTED_OK_NONE_CHECKED;
}

std::string no_match(const std::string& name) {
    char text[512];
    // A message longer than 511 bytes is cut there and still ends in a zero. It carries no
    // newline, since the callers print it as a line or put it into JSON.
    std::snprintf(text, sizeof text, MSG_NO_MATCH, name.c_str());
    return text;
}

// ---- what a header says ----------------------------------------------------------

struct Looked {
    // Empty when the header was read whole and can be used; the header counts only then.
    std::string problem;
    Owned<WJHeader, WJHeader_free> header;
};

// The header, decoded no further than it takes.
Looked look_at(SavegameContent& savegame) {
    Looked looked;
    looked.header.reset(WJHeader_new());
    std::string start;
    // Each round tries all the bytes gathered so far, not just the newest piece, so a header that
    // is split over several pieces is still met whole.
    while (!wjsavegame_try_header(start, *looked.header)) {
        const ByteView piece = savegame.content().next();
        if (piece.size == 0) {
            looked.problem = savegame.failure();
            // An empty piece stands for both a failure and a plain end. With no failure to report,
            // the content simply stopped too early, and the message gives the number of bytes
            // there were.
            if (looked.problem.empty()) {
                looked.problem = savegame_ends_inside("header", start.size());
            }
            return looked;
        }
        start.append(piece.data, piece.size);
    }
    const WJHeader& header = *looked.header;
    // This comes after the loop because both the signature and the version have to be decoded
    // first. An empty answer means readable and becomes the empty problem the caller tests for.
    looked.problem = savegame_unreadable(std::memcmp(header.signature, WJ_SIGNATURE, sizeof WJ_SIGNATURE) == 0,
                                         header.savegameversion);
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
        // The argument stays in the list under its own name, so it gets its message in its turn
        // and makes the exit status -1. The loop below then adds nothing for it.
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

void say_header(const SavegameContent& savegame, const WJHeader& header) {
    print(1, "form: %s\n", kForms[savegame.compressed()]);
    print(1, "size: %" PRIu64 " bytes\n", savegame.size());
    // A stated size of 0 counts as not stated: the line is left out here, while the JSON holds
    // null.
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
        // The name is printed by pointer and length, not through %s, so its end does not hang on a
        // zero byte.
        const wjstring& name = header.mods[i].name;
        print_savegame_name(name.str, name.len);
        print(0, "\n");
    }
}

// ---- the list for programs ---------------------------------------------------------

std::string json_header(const std::string& name, const SavegameContent& savegame, const WJHeader& header) {
    // Only the fixed keys and the numbers go in here, at most some 260 characters. The file's name
    // and the mods' names have no such bound and are joined on as strings.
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
        // The comma goes before each name but the first, so no mods gives "mods":[] and two give
        // one comma.
        line += (i > 0 ? "," : "") + json_text(header.mods[i].name.str, header.mods[i].name.len);
    }
    return line + "]}\n";
}

// What is wrong with the savegame, walked to its end; empty for nothing.
std::string tested(SavegameContent& savegame) {
    // The walk is an argument of the call, so it has run to its end before savegame_problem looks
    // at the savegame.
    return savegame_problem(savegame, wjsavegame_walk(savegame.content()));
}

} // namespace

int wjlook_list(const std::vector<std::string>& files, bool json) {
    int status = 0;
    bool first = true;
    for (const Named& file : named(files)) {
        // Made anew in each round, so nothing of one savegame, such as its failure or sizes,
        // reaches the next.
        SavegameContent savegame;
        std::string problem = file.matched ? savegame.open(file.name) : no_match(file.name);
        Looked looked;
        if (problem.empty()) {
            looked = look_at(savegame);
            problem = looked.problem;
        }
        // Once -1, the status stays -1: a good savegame after a bad one does not bring back 0.
        status = problem.empty() ? status : -1;
        if (json) {
            // The header may be dereferenced only when there is no problem. If open failed or
            // nothing matched, look_at never ran and the pointer is null.
            const std::string line = problem.empty() ? json_header(file.name, savegame, *looked.header)
                                                     : "{\"file\":" + json_text(file.name) + ",\"error\":" +
                                                           json_text(problem) + "}\n";
            print_savegame_bytes(line.data(), line.size());
            continue;
        }
        // A blank line parts each savegame from the one before it; the first has none above it.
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
        SavegameContent savegame;
        std::string problem = file.matched ? savegame.open(file.name) : no_match(file.name);
        if (problem.empty()) {
            problem = tested(savegame);
        }
        if (problem.empty()) {
            // The text from sound serves as the format, so each of its messages must hold exactly
            // one %s, for the name. It is asked only here, after the walk, when the frames have
            // been decoded.
            print(0, sound(savegame), file.name.c_str());
            continue;
        }
        status = -1;
        // The name ends without a newline, and the problem printed next completes the line.
        print(0, MSG_TESTED, file.name.c_str());
        print_err(0, MSG_PROBLEM, problem.c_str());
    }
    return status;
}
