// What a power cut or a system crash may leave of a run: every output at
// its name whole (its complete new content or its earlier one) or absent,
// the user's input untouched, and once the run has said its last line,
// every output there new for good. Each run is traced (strace -f: every
// thread's file-system calls, as they return), and each state that a file
// system may keep after a crash at any instant is built from the trace,
// under two models:
//
// - ext4's default mode (data=ordered, delayed allocation): the changes to
//   the folders persist in their order, as any prefix of them, and all of
//   those before a folder's fsync, which commits the journal (a file's fsync
//   commits it too, which the model does not count on). A file's bytes
//   persist once it is synced, or with a rename over an existing file,
//   whose data ext4 writes before it commits the rename; not with a rename
//   to a new name or a swap (RENAME_EXCHANGE).
// - a strict model: only synced bytes and synced folder entries persist; the
//   changes to a folder since it was last synced persist as any prefix of
//   them, each folder on its own.
//
// A file whose bytes did not all persist is empty or cut. uncompressed.tmp
// is scratch that packing rewrites in place and takes back: nothing is
// promised of it.
//
// WJPACK_CRASH_TOOL=PATH runs the same check on another build of the tool
// (an older one shows what it finds there). Linux only: strace.
#if defined(__linux__)

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "e2e_files.h"

namespace e2e {
namespace {

// ---- the trace -------------------------------------------------------------------

struct Syscall {
    std::string name;
    std::vector<std::string> args;
    long long result = 0;
};

std::string trimmed(const std::string& text) {
    const size_t start = text.find_first_not_of(' ');
    const size_t end = text.find_last_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

// The arguments as strace shows them, split at their top-level commas.
std::vector<std::string> split_arguments(const std::string& text) {
    std::vector<std::string> args;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        current += c;
        if (quoted) {
            if (c == '\\' && i + 1 < text.size()) {
                current += text[++i];
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{' || c == '(') {
            ++depth;
        } else if (c == ']' || c == '}' || c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            current.pop_back();
            args.push_back(trimmed(current));
            current.clear();
        }
    }
    if (!trimmed(current).empty()) args.push_back(trimmed(current));
    return args;
}

// "PID name(arguments) = result", as strace -f -z writes each call.
std::optional<Syscall> parse_call(const std::string& line) {
    const size_t space = line.find(' ');
    const size_t open = line.find('(', space);
    const size_t equals = line.rfind(" = ");
    if (space == std::string::npos || open == std::string::npos || equals == std::string::npos || equals < open) {
        return std::nullopt;
    }
    const size_t close = line.rfind(')', equals);
    Syscall call;
    call.name = trimmed(line.substr(space, open - space));
    call.args = split_arguments(line.substr(open + 1, close - open - 1));
    call.result = std::strtoll(line.c_str() + equals + 3, nullptr, 0);
    return call;
}

// A path argument without its quotes, and as the model names it: relative
// to the run's directory, "" for that directory itself.
std::string path_argument(const std::string& arg) {
    std::string path = arg.size() >= 2 && arg.front() == '"' ? arg.substr(1, arg.rfind('"') - 1) : arg;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    while (path.rfind("./", 0) == 0) path.erase(0, 2);
    return path == "." ? std::string() : path;
}

bool has_flag(const std::string& flags, const char* flag) {
    return ("|" + flags + "|").find(std::string("|") + flag + "|") != std::string::npos;
}

// The calls that change files or make them last, or that tell what a
// descriptor stands for.
constexpr char kTracedCalls[] =
    "open,openat,creat,close,dup,dup2,dup3,fcntl,write,pwrite64,writev,pwritev,pwritev2,ftruncate,truncate,"
    "fallocate,copy_file_range,sendfile,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,link,linkat,"
    "symlink,symlinkat,fsync,fdatasync,sync,syncfs";

struct Trace {
    std::vector<Syscall> calls;
    int status = -1;
};

const char* crash_tool() {
    const char* other = getenv("WJPACK_CRASH_TOOL");
    return other != nullptr && *other != '\0' ? other : kTool.path().c_str();
}

// Runs the tool in cwd under strace, every thread traced, standard output
// line-buffered so that each line is a write of its own, made when it is
// printed.
Trace traced_run(const std::string& cwd, const std::vector<std::string>& args) {
    TempDir logs;
    const std::string trace_path = logs / "trace";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open((logs / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        close(out);
        // The leak check cannot work under a tracer; every other check stays.
        const char* options = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(options != nullptr ? options : "") + ":detect_leaks=0").c_str(), 1);
        std::vector<std::string> line = {"stdbuf", "-oL", "strace", "-f", "-qq", "-z", "-s", "0",
                                         "-e", std::string("trace=") + kTracedCalls, "-o", trace_path,
                                         "--", crash_tool()};
        line.insert(line.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : line) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Trace trace;
    trace.status = wait_for(pid);
    std::istringstream lines(read_file(trace_path));
    for (std::string line; std::getline(lines, line);) {
        if (std::optional<Syscall> call = parse_call(line)) trace.calls.push_back(*call);
    }
    return trace;
}

// ---- the run as the model sees it ---------------------------------------------------

// One change to the files, in the order the system made it.
struct Event {
    enum Kind { CREATE, MKDIR, RENAME, EXCHANGE, UNLINK, RMDIR, WRITE, SYNC_FILE, SYNC_FOLDER, CONSOLE };

    explicit Event(Kind k, std::string first = {}, std::string second = {}, int file = -1, std::string in = {})
        : kind(k), a(std::move(first)), b(std::move(second)), inode(file), folder(std::move(in)) {}

    Kind kind;
    std::string a, b; // the names an entry's change concerns
    int inode = -1;   // CREATE, MKDIR: the new one; WRITE, SYNC_FILE: the file
    std::string folder; // an entry's change: the folder it changes; SYNC_FOLDER: the folder synced
    bool over = false;  // RENAME: b named a file already, whose data ext4 writes first
    int version = 0;    // RENAME: the renamed file's writes so far

    bool changes_entries() const { return kind <= RMDIR; }
};

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

using Names = std::map<std::string, int>; // path -> inode; "" the run's directory

// A run's changes, from its trace, over the files that were there.
struct Changes {
    Names before;          // what was there, each with an inode of its own
    std::set<int> folders; // the inodes that are directories
    int inodes = 0;        // every inode numbered below this
    std::vector<Event> events;
    Names after;           // what the run left

    explicit Changes(const Files& files) {
        before[""] = inodes++;
        folders.insert(0);
        for (const auto& entry : files) {
            if (entry.second == kDirectory) folders.insert(inodes);
            before[entry.first] = inodes++;
        }
    }
};

// Replays the calls over run.before; a call the model does not know is a
// failure of the test, so that the model cannot pass over a change.
void replay(Changes& run, const std::vector<Syscall>& calls) {
    Names names = run.before;
    std::map<long long, int> descriptors; // -1: outside the run's directory
    std::map<int, int> writes;            // inode -> writes so far
    const auto meta = [&](Event::Kind kind, const std::string& a, const std::string& b = std::string()) {
        Event event(kind, a, b, -1, folder_of(a));
        if (!b.empty()) {
            EXPECT_EQ(folder_of(b), event.folder) << a << " and " << b;
        }
        switch (kind) {
        case Event::CREATE:
        case Event::MKDIR:
            event.inode = run.inodes++;
            if (kind == Event::MKDIR) run.folders.insert(event.inode);
            names[a] = event.inode;
            break;
        case Event::RENAME:
            event.over = names.count(b) != 0;
            event.version = writes[names.at(a)];
            EXPECT_EQ(run.folders.count(names.at(a)), 0u) << "a folder renamed: " << a;
            names[b] = names.at(a);
            names.erase(a);
            break;
        case Event::EXCHANGE:
            std::swap(names.at(a), names.at(b));
            break;
        default:
            names.erase(a);
            break;
        }
        run.events.push_back(event);
        return event.inode;
    };
    const auto inode_of = [&](const std::string& fd) {
        const auto it = descriptors.find(std::stoll(fd));
        return it == descriptors.end() ? -1 : it->second;
    };
    const auto written = [&](int inode) {
        if (inode < 0) return;
        ++writes[inode];
        run.events.emplace_back(Event::WRITE, "", "", inode);
    };
    const auto opened = [&](const std::string& dirfd, const std::string& path_arg, const std::string& flags,
                            long long fd) {
        const std::string path = path_argument(path_arg);
        if (!path.empty() && path[0] == '/') {
            descriptors[fd] = -1;
            return;
        }
        EXPECT_TRUE(dirfd.empty() || dirfd == "AT_FDCWD") << path;
        int inode;
        if (has_flag(flags, "O_CREAT") && (has_flag(flags, "O_EXCL") || names.count(path) == 0)) {
            inode = meta(Event::CREATE, path);
        } else {
            inode = names.at(path);
            if (has_flag(flags, "O_TRUNC")) written(inode);
        }
        descriptors[fd] = inode;
    };
    for (const Syscall& call : calls) {
        const std::string& name = call.name;
        const std::vector<std::string>& args = call.args;
        SCOPED_TRACE(name);
        if (name == "openat") {
            opened(args.at(0), args.at(1), args.at(2), call.result);
        } else if (name == "open") {
            opened("", args.at(0), args.at(1), call.result);
        } else if (name == "creat") {
            opened("", args.at(0), "O_CREAT|O_TRUNC", call.result);
        } else if (name == "close") {
            descriptors.erase(std::stoll(args.at(0)));
        } else if (name == "dup" || name == "dup2" || name == "dup3" ||
                   (name == "fcntl" && args.at(1).rfind("F_DUPFD", 0) == 0)) {
            descriptors[call.result] = inode_of(args.at(0));
        } else if (name == "fcntl") {
        } else if (name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev" ||
                   name == "pwritev2" || name == "ftruncate" || name == "fallocate") {
            if (args.at(0) == "1") {
                run.events.emplace_back(Event::CONSOLE);
            } else {
                written(inode_of(args.at(0)));
            }
        } else if (name == "truncate") {
            written(names.at(path_argument(args.at(0))));
        } else if (name == "copy_file_range") {
            written(inode_of(args.at(2)));
        } else if (name == "sendfile") {
            written(inode_of(args.at(0)));
        } else if (name == "rename") {
            meta(Event::RENAME, path_argument(args.at(0)), path_argument(args.at(1)));
        } else if (name == "renameat" || name == "renameat2") {
            const bool exchange = args.size() > 4 && has_flag(args[4], "RENAME_EXCHANGE");
            meta(exchange ? Event::EXCHANGE : Event::RENAME, path_argument(args.at(1)), path_argument(args.at(3)));
        } else if (name == "unlink") {
            meta(Event::UNLINK, path_argument(args.at(0)));
        } else if (name == "unlinkat") {
            meta(has_flag(args.at(2), "AT_REMOVEDIR") ? Event::RMDIR : Event::UNLINK, path_argument(args.at(1)));
        } else if (name == "rmdir") {
            meta(Event::RMDIR, path_argument(args.at(0)));
        } else if (name == "mkdir") {
            meta(Event::MKDIR, path_argument(args.at(0)));
        } else if (name == "mkdirat") {
            meta(Event::MKDIR, path_argument(args.at(1)));
        } else if (name == "fsync" || name == "fdatasync") {
            const int inode = inode_of(args.at(0));
            if (inode < 0) continue;
            if (run.folders.count(inode) != 0) {
                const auto named = std::find_if(names.begin(), names.end(),
                                                [&](const auto& entry) { return entry.second == inode; });
                ASSERT_NE(named, names.end()) << "a folder synced that has no name";
                run.events.emplace_back(Event::SYNC_FOLDER, "", "", inode, named->first);
            } else {
                run.events.emplace_back(Event::SYNC_FILE, "", "", inode);
            }
        } else {
            ADD_FAILURE() << "a call the model does not know: " << name;
        }
    }
    run.after = names;
}

// ---- crash states ----------------------------------------------------------------

enum class Model { EXT4, STRICT };

// What a run promises for each name.
struct Promises {
    std::set<std::string> outputs; // whole, earlier or new, or absent
    std::set<std::string> kept;    // the user's input: as it was
};

struct Tally {
    size_t states = 0;
    size_t bad = 0;
    std::string first_bad; // what the first bad state held
    std::string at_end;    // not all in place for good after the last line
};

class CrashStates {
public:
    CrashStates(const Changes& run, const Promises& promises) : run_(run), promises_(promises) {
        for (const Event& event : run.events) {
            if (event.kind == Event::WRITE) ++final_versions_[event.inode];
        }
    }

    Tally count(Model model) const {
        Tally tally;
        for (size_t crash = 0; crash <= run_.events.size(); ++crash) {
            for_each_state(model, crash, [&](const std::vector<bool>& persisted) {
                ++tally.states;
                const std::string wrong = judge(model, crash, persisted);
                if (!wrong.empty()) {
                    if (tally.bad++ == 0) tally.first_bad = "after " + std::to_string(crash) + " changes: " + wrong;
                }
            });
        }
        // The least that persists once the run said its last line: all of it.
        size_t last_line = run_.events.size();
        for (size_t i = 0; i < run_.events.size(); ++i) {
            if (run_.events[i].kind == Event::CONSOLE) last_line = i + 1;
        }
        tally.at_end = in_place_for_good(model, last_line);
        return tally;
    }

private:
    // Calls state(persisted) for each choice of the entries' changes that a
    // crash after the first `crash` events may have kept.
    template <typename State>
    void for_each_state(Model model, size_t crash, State state) const {
        std::vector<size_t> changes; // indices of the entry changes made so far
        std::map<std::string, size_t> synced; // folder -> its changes up to its last sync
        size_t committed = 0;                 // all changes up to the last folder sync
        std::map<std::string, size_t> made;   // folder -> its changes so far
        for (size_t i = 0; i < crash; ++i) {
            const Event& event = run_.events[i];
            if (event.changes_entries()) {
                changes.push_back(i);
                ++made[event.folder];
            } else if (event.kind == Event::SYNC_FOLDER) {
                committed = changes.size();
                synced[event.folder] = made[event.folder];
            }
        }
        std::vector<bool> persisted(changes.size(), false);
        if (model == Model::EXT4) {
            for (size_t kept = committed; kept <= changes.size(); ++kept) {
                for (size_t j = 0; j < changes.size(); ++j) persisted[j] = j < kept;
                state(expand(persisted, changes));
            }
            return;
        }
        // Each folder keeps a prefix of its changes, from its last sync on.
        std::vector<std::string> folders;
        for (const auto& entry : made) folders.push_back(entry.first);
        std::map<std::string, size_t> keep;
        for (const std::string& folder : folders) keep[folder] = synced[folder];
        for (;;) {
            std::map<std::string, size_t> seen;
            for (size_t j = 0; j < changes.size(); ++j) {
                const std::string& folder = run_.events[changes[j]].folder;
                persisted[j] = seen[folder]++ < keep[folder];
            }
            state(expand(persisted, changes));
            size_t f = 0;
            for (; f < folders.size(); ++f) {
                if (keep[folders[f]] < made[folders[f]]) {
                    ++keep[folders[f]];
                    break;
                }
                keep[folders[f]] = synced[folders[f]];
            }
            if (f == folders.size()) return;
        }
    }

    // Per event: whether its change to the entries persisted.
    std::vector<bool> expand(const std::vector<bool>& persisted, const std::vector<size_t>& changes) const {
        std::vector<bool> all(run_.events.size(), false);
        for (size_t j = 0; j < changes.size(); ++j) all[changes[j]] = persisted[j];
        return all;
    }

    // The names as the disk holds them, and the writes of each file that
    // persisted.
    void disk(Model model, size_t crash, const std::vector<bool>& persisted, Names& names,
              std::map<int, int>& durable) const {
        names = run_.before;
        std::map<int, int> writes;
        for (size_t i = 0; i < crash; ++i) {
            const Event& event = run_.events[i];
            switch (event.kind) {
            case Event::WRITE: ++writes[event.inode]; break;
            case Event::SYNC_FILE: durable[event.inode] = writes[event.inode]; break;
            default: break;
            }
            if (!persisted[i]) continue;
            switch (event.kind) {
            case Event::CREATE:
            case Event::MKDIR: names[event.a] = event.inode; break;
            case Event::RENAME:
                if (names.count(event.a) != 0) {
                    const int inode = names.at(event.a);
                    if (model == Model::EXT4 && event.over) {
                        durable[inode] = std::max(durable[inode], event.version);
                    }
                    names[event.b] = inode;
                    names.erase(event.a);
                }
                break;
            case Event::EXCHANGE:
                if (names.count(event.a) != 0 && names.count(event.b) != 0) std::swap(names[event.a], names[event.b]);
                break;
            case Event::UNLINK:
            case Event::RMDIR: names.erase(event.a); break;
            default: break;
            }
        }
    }

    // What a name leads to on the disk: its inode, or -1 where it or a
    // folder above it is absent.
    static int lookup(const Names& names, const std::string& path) {
        for (std::string folder = folder_of(path); !folder.empty(); folder = folder_of(folder)) {
            if (names.count(folder) == 0) return -1;
        }
        const auto it = names.find(path);
        return it == names.end() ? -1 : it->second;
    }

    bool whole(const std::map<int, int>& durable, int inode) const {
        const auto written = final_versions_.find(inode);
        const int versions = written == final_versions_.end() ? 0 : written->second;
        const auto kept = durable.find(inode);
        return (kept == durable.end() ? 0 : kept->second) == versions;
    }

    // What is wrong with this state, or nothing.
    std::string judge(Model model, size_t crash, const std::vector<bool>& persisted) const {
        Names names;
        std::map<int, int> durable;
        disk(model, crash, persisted, names, durable);
        std::string wrong;
        for (const std::string& output : promises_.outputs) {
            const int inode = lookup(names, output);
            const auto earlier = run_.before.find(output);
            const auto complete = run_.after.find(output);
            if (inode < 0 || (earlier != run_.before.end() && inode == earlier->second)) continue;
            if (complete != run_.after.end() && inode == complete->second) {
                if (!whole(durable, inode)) wrong += output + " cut or empty; ";
                continue;
            }
            wrong += output + " holds what is neither its earlier nor its new content; ";
        }
        for (const std::string& input : promises_.kept) {
            const int inode = run_.before.at(input);
            if (lookup(names, input) != inode || final_versions_.count(inode) != 0) {
                wrong += input + " is not what it was; ";
            }
        }
        return wrong;
    }

    // What is not yet in place for good after the first `crash` events: in
    // the least that persists then, what the syncs made last, which is the
    // first state each model gives.
    std::string in_place_for_good(Model model, size_t crash) const {
        std::optional<std::vector<bool>> least;
        for_each_state(model, crash, [&](const std::vector<bool>& persisted) {
            if (!least) least = persisted;
        });
        const std::vector<bool>& persisted = *least;
        Names names;
        std::map<int, int> durable;
        disk(model, crash, persisted, names, durable);
        std::string missing;
        for (const std::string& output : promises_.outputs) {
            const int inode = lookup(names, output);
            const auto complete = run_.after.find(output);
            if (complete == run_.after.end() || inode != complete->second || !whole(durable, inode)) {
                missing += output + " ";
            }
        }
        return missing;
    }

    const Changes& run_;
    const Promises& promises_;
    std::map<int, int> final_versions_;
};

// ---- the runs ------------------------------------------------------------------

struct Savegame {
    std::string compressed;
    Files extracted; // save/ after -x save.sav
    Files packed;    // save_new.sav and save/uncompressed.tmp after -c save on those
};

Savegame make_savegame(size_t remainder, uint32_t seed) {
    Savegame s;
    s.compressed = wjfixture::compressed(wjfixture::build(wjfixture::realistic_sample(remainder, seed)));
    s.extracted = under(clean_run({{"save.sav", s.compressed}}, {"-x", "save.sav"}).files, "save");
    Files directory = s.extracted;
    directory["save"] = kDirectory;
    const Files packed = clean_run(directory, {"-c", "save"}).files;
    s.packed = {{"save_new.sav", packed.at("save_new.sav")},
                {"save/uncompressed.tmp", packed.at("save/uncompressed.tmp")}};
    return s;
}

struct CrashRun {
    const char* name;
    Files files;
    std::vector<std::string> args;
};

std::vector<CrashRun> crash_runs() {
    const Savegame current = make_savegame(size_t{3} << 19, 1);
    const Savegame earlier = make_savegame(size_t{1} << 19, 2);
    Files extracted = current.extracted;
    extracted["save"] = kDirectory;
    Files over_folder = earlier.extracted;
    over_folder["save"] = kDirectory;
    over_folder["save.sav"] = current.compressed;
    Files over_savegame = extracted;
    for (const auto& entry : earlier.packed) over_savegame[entry.first] = entry.second;
    const Files set_over_savegame = {{"save.sav", current.compressed}, {"save_new.sav", earlier.packed.at("save_new.sav")}};
    return {
        {"-x save.sav", {{"save.sav", current.compressed}}, {"-x", "save.sav"}},
        {"--forcedir -x save.sav over an earlier folder", over_folder, {"--forcedir", "-x", "save.sav"}},
        {"-c save", extracted, {"-c", "save"}},
        {"-c save over an earlier save_new.sav", over_savegame, {"-c", "save"}},
        {"-s header.money=1 save.sav", {{"save.sav", current.compressed}}, {"-s", "header.money=1", "save.sav"}},
        {"-s header.money=1 save.sav over an earlier save_new.sav", set_over_savegame,
         {"-s", "header.money=1", "save.sav"}},
    };
}

bool is_scratch(const std::string& name) {
    return ends_with(name, "uncompressed.tmp");
}

// The run's outputs: each name that holds a file the run made, or that held
// an earlier file it replaced; every other earlier file is the user's input.
Promises promises_of(const Changes& run) {
    Promises promises;
    for (const auto& entry : run.after) {
        const auto earlier = run.before.find(entry.first);
        const bool made = earlier == run.before.end() || earlier->second != entry.second;
        if (made && run.folders.count(entry.second) == 0 && !is_scratch(entry.first)) {
            promises.outputs.insert(entry.first);
        }
    }
    for (const auto& entry : run.before) {
        if (!entry.first.empty() && run.folders.count(entry.second) == 0 && promises.outputs.count(entry.first) == 0 &&
            !is_scratch(entry.first)) {
            promises.kept.insert(entry.first);
        }
    }
    return promises;
}

bool strace_runs() {
    return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0 &&
           std::system("stdbuf -oL true >/dev/null 2>&1") == 0;
}

TEST(CrashStates, EveryOutputIsWholeOrAbsentAndOnTheDiskBeforeTheLastLine) {
    if (!strace_runs()) GTEST_SKIP() << "strace cannot trace here";
    for (const CrashRun& c : crash_runs()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lay_down(dir.path(), c.files);
        const Trace trace = traced_run(dir.path(), c.args);
        ASSERT_EQ(trace.status, 0);
        Changes run(c.files);
        replay(run, trace.calls);
        // The model's replay ends where the run ended.
        std::set<std::string> modelled;
        for (const auto& entry : run.after) {
            if (!entry.first.empty()) modelled.insert(entry.first);
        }
        std::set<std::string> found;
        for (const auto& entry : snapshot(dir.path(), true)) found.insert(entry.first);
        ASSERT_EQ(modelled, found);

        const Promises promises = promises_of(run);
        ASSERT_FALSE(promises.outputs.empty());
        const CrashStates states(run, promises);
        for (const Model model : {Model::EXT4, Model::STRICT}) {
            const char* model_name = model == Model::EXT4 ? "ext4 data=ordered" : "strict";
            SCOPED_TRACE(model_name);
            const Tally tally = states.count(model);
            std::printf("[   INFO   ] %s, %s: %zu crash states, %zu bad%s\n", c.name, model_name, tally.states,
                        tally.bad, tally.at_end.empty() ? "" : ", not on the disk after the last line");
            EXPECT_EQ(tally.bad, 0u) << tally.first_bad;
            EXPECT_EQ(tally.at_end, "") << "not in place for good when the run said its last line";
        }
    }
}

} // namespace
} // namespace e2e

#endif
