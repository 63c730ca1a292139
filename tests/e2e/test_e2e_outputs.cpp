// What no run may cost the user: an earlier output cut, emptied or written
// through a link, or a savegame mixed from two versions of a directory. Each
// case lays down earlier outputs, makes the run fail (a full disk, a kill, a
// second run, a file changed under it) and compares every name with what it
// held before and with what a clean run leaves.
//
// Linux only: the runs are started with fork, killed with SIGKILL, stopped at
// their system calls with ptrace and limited with rlimits, and a small tmpfs
// is mounted for them where the tests may mount.
#if defined(__linux__)

#include <chrono>
#include <initializer_list>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#if defined(__aarch64__)
#include <asm/ptrace.h>
#include <linux/elf.h>
#endif

#include "e2e_files.h"

namespace e2e {
namespace {

constexpr int kKilled = 128 + SIGKILL;

// A traced process runs without the leak check, which cannot work under a
// tracer; every other sanitizer check stays on.
void leak_check_off() {
    const char* options = getenv("ASAN_OPTIONS");
    const std::string all = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", all.c_str(), 1);
}

// A system call of the tool's main thread, seen as it returns.
struct Call {
    uint64_t nr = 0;
    uint64_t args[6] = {};
    int64_t result = 0;
};

struct TracedRun {
    std::string out;
    int status = -1;
    bool traced = false; // false: this system does not let the test trace the tool
};

// Runs the tool in cwd under ptrace. After each system call of its main
// thread returns, after_call decides whether the tool goes on (true) or is
// killed right there (false).
TracedRun run_traced(const std::string& cwd, const std::vector<std::string>& args,
                     const std::function<bool(pid_t, const Call&)>& after_call) {
    TempDir logs;
    const pid_t pid = spawn(cwd, args, logs / "out", [] {
        leak_check_off();
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
        raise(SIGSTOP);
    });
    TracedRun run;
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid || !WIFSTOPPED(wstatus) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
        kill(pid, SIGKILL);
        wait_for(pid);
        return run;
    }
    run.traced = true;
    bool started = false; // the tool itself runs: the exec is done
    Call call;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) break;
        deliver = 0;
        if (waitpid(pid, &wstatus, 0) != pid || !WIFSTOPPED(wstatus)) break;
        const int signal = WSTOPSIG(wstatus);
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
                run.traced = false;
                kill(pid, SIGKILL);
                break;
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                call.nr = info.entry.nr;
                std::copy(std::begin(info.entry.args), std::end(info.entry.args), call.args);
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && started) {
                call.result = info.exit.rval;
                if (!after_call(pid, call)) {
                    kill(pid, SIGKILL);
                    break;
                }
            }
        } else if (wstatus >> 16 == PTRACE_EVENT_EXEC) {
            started = true;
        } else if (wstatus >> 16 == 0) {
            deliver = signal;
        }
    }
    if (WIFEXITED(wstatus) || WIFSIGNALED(wstatus)) {
        run.status = exit_status(wstatus);
    } else {
        run.status = wait_for(pid);
    }
    if (run.status == 125) run.traced = false;
    run.out = read_file(logs / "out");
    return run;
}

// Whether a call changed the file system (a failed one changed nothing).
bool changes_files(const Call& call) {
    if (call.result < 0) return false;
    switch (call.nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
        return call.args[0] > STDERR_FILENO;
    case SYS_openat:
        return (call.args[2] & (O_CREAT | O_TRUNC)) != 0;
#ifdef SYS_open
    case SYS_open:
        return (call.args[1] & (O_CREAT | O_TRUNC)) != 0;
    case SYS_creat:
    case SYS_unlink:
    case SYS_rename:
    case SYS_mkdir:
    case SYS_truncate:
#endif
    case SYS_copy_file_range:
    case SYS_sendfile:
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_unlinkat:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_mkdirat:
        return true;
    default:
        return false;
    }
}

bool is_rename(const Call& call) {
#ifdef SYS_rename
    if (call.nr == SYS_rename) return true;
#endif
    return call.nr == SYS_renameat || call.nr == SYS_renameat2;
}

// ---- the savegames ---------------------------------------------------------------

// A savegame of a few MiB, compressed as the game writes it, and the files
// its extraction and packing make.
struct Savegame {
    std::string uncompressed;
    std::string compressed;
    Files extracted;  // game/ after `-x game.sav`
    Clean packed;     // after `-c game -v` on those files
};

Savegame make_savegame(size_t remainder, uint32_t seed) {
    Savegame s;
    s.uncompressed = wjfixture::build(wjfixture::realistic_sample(remainder, seed));
    s.compressed = wjfixture::compressed(s.uncompressed);
    s.extracted = under(clean_run({{"game.sav", s.compressed}}, {"-x", "game.sav", "-v"}).files, "game");
    Files directory = s.extracted;
    directory["game"] = kDirectory;
    s.packed = clean_run(directory, {"-c", "game", "-v"});
    return s;
}

// The savegame the runs work on, and another one whose files lie there
// from an earlier run.
const Savegame& current() {
    static const Savegame s = make_savegame(size_t{2} << 20, 1);
    return s;
}
const Savegame& earlier() {
    static const Savegame s = make_savegame(size_t{1} << 19, 2);
    return s;
}

// game.sav is the current savegame; game/ and game_new.sav hold what runs
// on the earlier one left there.
Files extraction_over_earlier_outputs() {
    Files files = earlier().extracted;
    files["game"] = kDirectory;
    files["game.sav"] = current().compressed;
    return files;
}

// game/ holds the current savegame's files; the new savegame and
// uncompressed.tmp are still those of the earlier one.
Files packing_over_earlier_outputs() {
    Files files = current().extracted;
    files["game"] = kDirectory;
    files["game/uncompressed.tmp"] = earlier().packed.files.at("game/uncompressed.tmp");
    files["game_new.sav"] = earlier().packed.files.at("game_new.sav");
    return files;
}

const std::vector<std::string> kExtract = {"--forcedir", "-x", "game.sav", "-v"};
const std::vector<std::string> kPack = {"-c", "game", "-v"};
const std::vector<std::string> kExtractionOutputs = {"uncompressed.data", "header.json",  "mods.json",
                                                     "settings.json",     "aftersettings.json", "modelrep.json",
                                                     "remaining.data"};

// ---- a full disk -----------------------------------------------------------------

// A run that ends with status 255 and the error line, having printed before
// it only what a clean run prints.
void expect_failure_after(const std::string& out, int status, const std::string& clean_out, const std::string& error) {
    EXPECT_EQ(status, kFatalStatus) << out;
    ASSERT_TRUE(ends_with(out, error)) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    const std::string before = out.substr(0, out.size() - error.size());
    EXPECT_EQ(clean_out.substr(0, before.size()), before);
}

// A run that fails on a full disk: it names the file, ends with status 255,
// and has printed before that only what a clean run prints.
void expect_named_failure(const ToolRun& run, const std::string& clean_out, const std::string& file,
                          const std::string& reason) {
    expect_failure_after(run.out, run.status, clean_out, "ERROR: Writing file " + file + " failed, " + reason + "\n");
}

// A place where a full disk stops the run: the file it happens under and the
// bytes that fit in a file.
struct FullPoint {
    std::string file;
    uint64_t room;
    std::string what;
};

// Where a limit on the size of each file stops a run that writes the files
// in this order: past some bytes of each file that is larger than every one
// written before it (a smaller one fits wherever those did): at its first
// byte, half-way and at its last byte.
std::vector<FullPoint> size_limit_points(const std::vector<std::pair<std::string, uint64_t>>& files) {
    std::vector<FullPoint> points;
    uint64_t fits = 0;
    for (const auto& [name, size] : files) {
        if (size > fits) {
            for (const uint64_t room : {fits, (fits + size) / 2, size - 1}) {
                points.push_back({name, room, name + " with " + std::to_string(room) + " bytes allowed"});
            }
        }
        fits = std::max(fits, size);
    }
    return points;
}

TEST(Outputs, AFullDiskLeavesEveryEarlierOutputAsItWas) {
    const Savegame& s = current();
    // Extraction writes uncompressed.data first, larger than everything
    // after it; the section files and the remainder are reached with the
    // savegame given uncompressed.
    Files uncompressed_input = extraction_over_earlier_outputs();
    uncompressed_input["game.sav"] = s.uncompressed;
    const Clean clean_uncompressed = clean_run(uncompressed_input, kExtract);
    const Clean clean_compressed = clean_run(extraction_over_earlier_outputs(), kExtract);

    struct Setup {
        const char* name;
        Files files;
        std::vector<std::string> args;
        std::vector<std::string> order; // the outputs in the order the run writes them
        const Clean* clean;
    };
    const auto sized = [&](const Clean& clean, const std::vector<std::string>& names) {
        std::vector<std::pair<std::string, uint64_t>> list;
        for (const std::string& name : names) list.push_back({name, clean.files.at(name).size()});
        return list;
    };
    std::vector<std::string> compressed_order = {"game/uncompressed.data"};
    std::vector<std::string> uncompressed_order;
    for (const std::string& name : kExtractionOutputs) {
        if (name != "uncompressed.data") uncompressed_order.push_back("game/" + name);
    }

    // Packing: the new savegame is larger than uncompressed.tmp only when
    // the savegame does not compress, so a size limit reaches it past a
    // remainder of noise.
    wjfixture::Savegame noisy = tiny_savegame();
    noisy.remainder = frames::noise(size_t{1} << 20);
    Files packing = under(clean_run({{"game.sav", wjfixture::build(noisy)}}, {"-x", "game.sav", "-v"}).files, "game");
    packing["game"] = kDirectory;
    packing["game/uncompressed.tmp"] = std::string(3 << 20, 'x'); // the last run's, longer
    packing["game_new.sav"] = "the earlier savegame";
    const Clean clean_packing = clean_run(packing, kPack);
    const std::string new_tmp = clean_packing.files.at("game/uncompressed.tmp");
    ASSERT_GT(clean_packing.files.at("game_new.sav").size(), new_tmp.size());

    const Setup setups[] = {
        {"extracting a compressed savegame", extraction_over_earlier_outputs(), kExtract, compressed_order,
         &clean_compressed},
        {"extracting an uncompressed savegame", uncompressed_input, kExtract, uncompressed_order,
         &clean_uncompressed},
        {"packing", packing, kPack, {"game/uncompressed.tmp", "game_new.sav"}, &clean_packing},
    };
    size_t tried = 0;
    std::set<std::string> reached;
    for (const Setup& setup : setups) {
        for (const FullPoint& point : size_limit_points(sized(*setup.clean, setup.order))) {
            SCOPED_TRACE(std::string(setup.name) + ", " + point.what);
            TempDir dir;
            lay_down(dir.path(), setup.files);
            const uint64_t room = point.room;
            const ToolRun run = run_tool(dir.path(), setup.args, [room] { limit_file_size(room); });
            expect_named_failure(run, setup.clean->out, point.file, "File too large");
            // uncompressed.tmp is rewritten in place, so its older content is
            // lost: a failed packing takes it away rather than leave it cut.
            const Files now = snapshot(dir.path());
            EXPECT_EQ(differences(now, setup.files, {"game/uncompressed.tmp"}), "");
            EXPECT_EQ(now.count("game/uncompressed.tmp"), 0u);
            ++tried;
            reached.insert(point.file);
        }
    }
    // Every output that a size limit can stop first (settings.json and
    // aftersettings.json are smaller than mods.json before them).
    EXPECT_EQ(reached, (std::set<std::string>{"game/uncompressed.data", "game/header.json", "game/mods.json",
                                              "game/modelrep.json", "game/remaining.data",
                                              "game/uncompressed.tmp", "game_new.sav"}));
    std::printf("[   INFO   ] %zu runs stopped by a full disk under %zu outputs\n", tried, reached.size());
}

// A tmpfs of its own for a test, where the tests may mount one: its free
// space can be set to the page, so that a run meets ENOSPC where it should.
class SmallFileSystem {
public:
    SmallFileSystem() {
        mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64m,huge=never") == 0;
        // The arithmetic below counts a page for each started 4 KiB of a
        // file; a system that forces huge pages on every tmpfs breaks it.
        if (mounted_) {
            const uint64_t before = used();
            write_file(dir_ / "probe", "x");
            const bool counted_in_pages = used() == before + kPage;
            fs::remove(dir_ / "probe");
            if (!counted_in_pages) {
                umount2(dir_.path().c_str(), MNT_DETACH);
                mounted_ = false;
            }
        }
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const TempDir& dir() const { return dir_; }

    // Leaves exactly pages pages free for what is written from now on.
    bool leave_free(uint64_t pages) {
        struct statvfs info {};
        const std::string size = "size=" + std::to_string(used() + pages * kPage);
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT, size.c_str()) != 0) return false;
        return statvfs(dir_.path().c_str(), &info) == 0 && info.f_bavail * info.f_frsize == pages * kPage;
    }

    static constexpr uint64_t kPage = 4096;

private:
    uint64_t used() const {
        struct statvfs info {};
        if (statvfs(dir_.path().c_str(), &info) != 0) return 0;
        return static_cast<uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
    }

    TempDir dir_;
    bool mounted_ = false;
};

uint64_t pages(const std::string& content) {
    return (content.size() + SmallFileSystem::kPage - 1) / SmallFileSystem::kPage;
}

// A disk that is really full: the older outputs keep their room until the
// new ones are complete, so every output can be reached, each at its first
// page and half-way.
TEST(Outputs, NoSpaceLeftLeavesEveryEarlierOutputAsItWas) {
    if (!SmallFileSystem().mounted()) GTEST_SKIP() << "no tmpfs of 4 KiB pages can be mounted here (needs root)";
    struct Setup {
        const char* name;
        Files files;
        std::vector<std::string> args;
        std::vector<std::string> order;
    };
    std::vector<std::string> extraction_order;
    for (const std::string& name : kExtractionOutputs) extraction_order.push_back("game/" + name);
    Files fresh_packing = packing_over_earlier_outputs();
    fresh_packing.erase("game/uncompressed.tmp");
    // The uncompressed savegame goes in place as soon as both frames have
    // checked whole, and an older one would give its room back then: with
    // none, every output after it can be reached.
    Files fresh_extraction = extraction_over_earlier_outputs();
    fresh_extraction.erase("game/uncompressed.data");
    const Setup setups[] = {
        {"extracting", fresh_extraction, kExtract, extraction_order},
    };
    size_t tried = 0;
    for (const Setup& setup : setups) {
        const Clean clean = clean_run(setup.files, setup.args);
        Files expected = setup.files; // what every name holds when the disk is full
        uint64_t before = 0;          // pages the outputs before this one take
        for (const std::string& file : setup.order) {
            const uint64_t own = pages(clean.files.at(file));
            std::set<uint64_t> rooms = {before, before + own / 2};
            for (const uint64_t room : rooms) {
                SCOPED_TRACE(std::string(setup.name) + ", " + file + " with " + std::to_string(room) +
                             " pages free");
                SmallFileSystem small;
                ASSERT_TRUE(small.mounted());
                lay_down(small.dir().path(), setup.files);
                ASSERT_TRUE(small.leave_free(room));
                const ToolRun run = run_tool(small.dir().path(), setup.args);
                expect_named_failure(run, clean.out, file, "No space left on device");
                // Nothing of the run's own is left, uncompressed.data and a
                // cut uncompressed.tmp included: the disk has its room back.
                const Files now = snapshot(small.dir().path());
                EXPECT_EQ(differences(now, expected, {}), "");
                ++tried;
            }
            before += own;
        }
    }
    std::printf("[   INFO   ] %zu runs stopped by a full tmpfs\n", tried);

    // Packing knows before it writes anything what uncompressed.tmp will
    // surely hold, the remainder: with less room than that it stops at
    // once, naming what it needs and what is free, and leaves everything as
    // it was; with room for what it writes it packs, however much larger
    // than their sections the text files are (here by a long comment).
    const Clean clean = clean_run(fresh_packing, kPack);
    const uint64_t tmp_pages = pages(clean.files.at("game/uncompressed.tmp"));
    const uint64_t needed = tmp_pages + pages(clean.files.at("game_new.sav"));
    Files commented = fresh_packing;
    commented["game/modelrep.json"] =
        "/* " + std::string((needed + 16) * SmallFileSystem::kPage, '-') + " */\n" + commented["game/modelrep.json"];
    const struct {
        const Files& files;
        uint64_t room;
    } packings[] = {{fresh_packing, 0}, {fresh_packing, tmp_pages / 2}, {fresh_packing, needed + 16},
                    {commented, needed + 16}};
    for (const auto& packing : packings) {
        const uint64_t room = packing.room;
        SCOPED_TRACE("packing with " + std::to_string(room) + " pages free" +
                     (&packing.files == &commented ? ", its text files long" : ""));
        SmallFileSystem small;
        ASSERT_TRUE(small.mounted());
        lay_down(small.dir().path(), packing.files);
        ASSERT_TRUE(small.leave_free(room));
        const ToolRun run = run_tool(small.dir().path(), kPack);
        if (room > needed) {
            EXPECT_EQ(run.status, 0) << run.out;
            continue;
        }
        const std::string refusal = "ERROR: Not enough free space for game/uncompressed.tmp: it needs about ";
        EXPECT_EQ(run.status, kFatalStatus);
        EXPECT_EQ(run.out.rfind(announcement("game_new.sav", "game") + refusal, 0), 0u) << run.out;
        EXPECT_TRUE(ends_with(run.out, " is free on the disk of game; make room there and run wjpack again\n"))
            << run.out;
        EXPECT_EQ(differences(snapshot(small.dir().path()), packing.files), "");
    }

    // Frames that state their content's size (lz4 --content-size) tell an
    // extraction how much it will write before it writes anything.
    SmallFileSystem small;
    ASSERT_TRUE(small.mounted());
    write_file(small.dir() / "game.raw", current().uncompressed);
    ASSERT_EQ(shell("cd " + small.dir().path() + " && lz4 -z -q -f --content-size game.raw inner.lz4 && lz4 -z -q -f "
                    "--content-size inner.lz4 game.sav && rm game.raw inner.lz4"),
              "");
    const Files sized = snapshot(small.dir().path());
    ASSERT_TRUE(small.leave_free(pages(current().uncompressed)));
    const ToolRun refused = run_tool(small.dir().path(), {"-x", "game.sav"});
    EXPECT_EQ(refused.status, kFatalStatus);
    EXPECT_TRUE(ends_with(refused.out, "Compressed file found\nERROR: Not enough free space for game/uncompressed.data "
                                       "and the files taken from it: it needs about 4.0 MiB and 2.0 MiB is free on "
                                       "the disk of game; make room there and run wjpack again\n"))
        << refused.out;
    EXPECT_EQ(differences(snapshot(small.dir().path()), sized), "");
}

// The remainder is written while the savegame is decoded, ahead of the
// section files: on a disk with room for the savegame and its remainder but
// not for the section files as well, it gives its room back to them, and the
// run ends where one that wrote the files one after the other ends.
TEST(Outputs, ARemainderWrittenEarlyGivesItsRoomBackToTheSectionFiles) {
    if (!SmallFileSystem().mounted()) GTEST_SKIP() << "no tmpfs of 4 KiB pages can be mounted here (needs root)";
    Files fresh = extraction_over_earlier_outputs();
    fresh.erase("game/uncompressed.data");
    const Clean clean = clean_run(fresh, kExtract);
    uint64_t sections = 0;
    for (const std::string& name : kExtractionOutputs) {
        if (name.find(".json") != std::string::npos) sections += pages(clean.files.at("game/" + name));
    }
    const uint64_t both = pages(clean.files.at("game/uncompressed.data")) + pages(clean.files.at("game/remaining.data"));
    for (const uint64_t room : {both, both + sections - 1}) {
        SCOPED_TRACE(std::to_string(room) + " pages free");
        SmallFileSystem small;
        ASSERT_TRUE(small.mounted());
        lay_down(small.dir().path(), fresh);
        ASSERT_TRUE(small.leave_free(room));
        const ToolRun run = run_tool(small.dir().path(), kExtract);
        expect_named_failure(run, clean.out, "game/remaining.data", "No space left on device");
        EXPECT_EQ(differences(snapshot(small.dir().path()), fresh, {}), "");
    }
}

// ---- killed runs -----------------------------------------------------------------

struct KillSetup {
    const char* name;
    Files files;
    std::vector<std::string> args;
    std::set<std::string> ignored; // names that may hold anything after a kill
    size_t placed;                 // outputs a complete run renames into place
};

std::vector<KillSetup> kill_setups() {
    return {
        {"extraction", extraction_over_earlier_outputs(), kExtract, {}, kExtractionOutputs.size()},
        // uncompressed.tmp is rewritten in place: a kill leaves it cut.
        {"packing", packing_over_earlier_outputs(), kPack, {"game/uncompressed.tmp"}, 1},
    };
}

// After a kill: each name old or new, and the next run completes the job
// and leaves no temporary.
void expect_recovery(const TempDir& dir, const KillSetup& setup, const Files& complete) {
    EXPECT_EQ(neither_before_nor_complete(snapshot(dir.path()), setup.files, complete, setup.ignored), "");
    const ToolRun again = run_tool(dir.path(), setup.args);
    EXPECT_EQ(again.status, 0) << again.out;
    const Files now = snapshot(dir.path());
    EXPECT_EQ(differences(now, complete), "");
    EXPECT_EQ(temporaries(now), "");
}

// Kills spread over the whole of a run, at moments measured from a clean
// one; they land inside writes and copies as well as between them.
TEST(Outputs, AKilledRunLeavesEachOutputOldOrNew) {
    const int moments = kSanitized ? 6 : 12;
    for (const KillSetup& setup : kill_setups()) {
        SCOPED_TRACE(setup.name);
        const Files complete = clean_run(setup.files, setup.args).files;
        std::vector<double> durations;
        for (int i = 0; i < 3; ++i) {
            TempDir dir;
            lay_down(dir.path(), setup.files);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(wait_for(spawn(dir.path(), setup.args, "/dev/null")), 0);
            durations.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // The quickest run: later moments would find most runs over.
        const double run_time = *std::min_element(durations.begin(), durations.end());
        int killed = 0;
        for (int i = 0; i < moments; ++i) {
            const double at = run_time * (i + 0.5) / moments;
            SCOPED_TRACE("killed after " + std::to_string(at * 1000) + " ms");
            TempDir dir;
            lay_down(dir.path(), setup.files);
            const pid_t pid = spawn(dir.path(), setup.args, "/dev/null");
            std::this_thread::sleep_for(std::chrono::duration<double>(at));
            kill(pid, SIGKILL);
            const int status = wait_for(pid);
            ASSERT_TRUE(status == kKilled || status == 0) << status;
            killed += status == kKilled;
            expect_recovery(dir, setup, complete);
        }
        std::printf("[   INFO   ] %s: %d of %d runs killed, over %.1f ms\n", setup.name, killed, moments,
                    run_time * 1000);
    }
}

// The files change only at a few system calls: a kill right after each one
// that changes them (a temporary created, each write, the copy of the
// remainder, each rename) leaves every state a kill of the main thread can.
TEST(Outputs, AKillAfterAnyChangeToTheFilesLeavesEachOutputOldOrNew) {
    const size_t stride = kSanitized ? 2 : 1;
    for (const KillSetup& setup : kill_setups()) {
        SCOPED_TRACE(setup.name);
        const Files complete = clean_run(setup.files, setup.args).files;
        size_t kills = 0;
        for (size_t target = 1;; target += stride) {
            SCOPED_TRACE("killed after change " + std::to_string(target));
            TempDir dir;
            lay_down(dir.path(), setup.files);
            size_t changes = 0;
            size_t renames = 0;
            const TracedRun run = run_traced(dir.path(), setup.args, [&](pid_t, const Call& call) {
                if (!changes_files(call)) return true;
                renames += is_rename(call);
                return ++changes < target;
            });
            if (!run.traced) GTEST_SKIP() << "the tool cannot be traced here";
            if (run.status == 0) {
                // The kills went up to the last change, past every rename.
                EXPECT_EQ(renames, setup.placed);
                EXPECT_EQ(differences(snapshot(dir.path()), complete), "");
                break;
            }
            ASSERT_EQ(run.status, kKilled) << run.out;
            ++kills;
            expect_recovery(dir, setup, complete);
        }
        std::printf("[   INFO   ] %s: killed after %zu changes to the files\n", setup.name, kills);
    }
}

// ---- links -----------------------------------------------------------------------

// A link where an output goes, as an archive of a directory could carry it:
// the name ends up a regular file with the new content, and whatever the
// link points to stays as it was (or absent, for a link to nothing).
TEST(Outputs, ALinkAtAnOutputNameIsReplacedNotWrittenThrough) {
    enum Kind { kSymlink, kDangling, kHardLink };
    struct LinkCase {
        std::string name;
        Kind kind;
        bool packing;
    };
    std::vector<LinkCase> cases;
    for (const std::string& output : kExtractionOutputs) {
        cases.push_back({"game/" + output, kSymlink, false});
        cases.push_back({"game/" + output + kPart, kSymlink, false});
    }
    cases.push_back({"game/header.json", kDangling, false});
    cases.push_back({"game/remaining.data", kHardLink, false});
    cases.push_back({"game/uncompressed.data", kHardLink, false});
    // (test_e2e_pack.cpp covers a link at the new savegame and at uncompressed.tmp)
    cases.push_back({"game_new.sav" + kPart, kSymlink, true});
    cases.push_back({"game_new.sav", kDangling, true});
    cases.push_back({"game_new.sav", kHardLink, true});
    cases.push_back({"game/uncompressed.tmp", kDangling, true});
    cases.push_back({"game/uncompressed.tmp", kHardLink, true});

    const Clean extraction = clean_run(extraction_over_earlier_outputs(), kExtract);
    const Clean& packing = current().packed;
    const std::string target_content = "someone else's file";
    for (const LinkCase& c : cases) {
        static const char* const kinds[] = {"a link", "a link to nothing", "a second hard link"};
        SCOPED_TRACE(std::string(kinds[c.kind]) + " at " + c.name);
        TempDir dir;
        const Files setup = c.packing ? packing_over_earlier_outputs() : extraction_over_earlier_outputs();
        lay_down(dir.path(), setup);
        const std::string link = dir / c.name;
        const std::string target = dir / "target";
        fs::remove(link);
        if (c.kind == kHardLink) {
            write_file(target, target_content);
            fs::create_hard_link(target, link);
        } else {
            if (c.kind == kSymlink) write_file(target, target_content);
            fs::create_symlink(target, link);
        }
        const ToolRun run = run_tool(dir.path(), c.packing ? kPack : kExtract);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out, (c.packing ? packing : extraction).out);
        Files expected = (c.packing ? packing : extraction).files;
        if (c.kind != kDangling) expected["target"] = target_content;
        EXPECT_EQ(differences(snapshot(dir.path()), expected), "");
    }
}

// ---- one run per directory -------------------------------------------------------

std::string in_use(const std::string& start) {
    return start + "ERROR: Directory game is in use by another run of wjpack\n";
}
const std::string kPackingStart = announcement("game_new.sav", "game");

TEST(Outputs, ARunInADirectoryInUseEndsAtOnceWritingNothing) {
    const Files packing = packing_over_earlier_outputs();
    const struct {
        const char* name;
        Files setup;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"packing", packing, kPack, in_use(kPackingStart)},
        {"extracting into it", extraction_over_earlier_outputs(), kExtract, in_use(kReusingGame)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lay_down(dir.path(), c.setup);
        const int held = open((dir / "game").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        const ToolRun run = run_tool(dir.path(), c.args);
        close(held);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, kFatalStatus);
        EXPECT_EQ(differences(snapshot(dir.path()), c.setup), "");
    }
}

// A directory that its owner may enter and write but not list (mode 0300)
// cannot be opened to be locked; it was packed and extracted into before
// runs took the lock, and still is, without the lock.
TEST(Outputs, ADirectoryThatCannotBeListedIsStillPackedAndExtractedInto) {
    const struct {
        const char* name;
        Files setup;
        std::vector<std::string> args;
        Clean clean;
    } cases[] = {
        {"packing", packing_over_earlier_outputs(), kPack, clean_run(packing_over_earlier_outputs(), kPack)},
        {"extracting into it", extraction_over_earlier_outputs(), kExtract,
         clean_run(extraction_over_earlier_outputs(), kExtract)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lay_down(dir.path(), c.setup);
        hand_over(dir.path());
        ASSERT_EQ(chmod((dir / "game").c_str(), 0300), 0);
        const ToolRun run = run_tool(dir.path(), c.args, drop_privileges);
        ASSERT_EQ(chmod((dir / "game").c_str(), 0755), 0);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out, c.clean.out);
        EXPECT_EQ(differences(snapshot(dir.path()), c.clean.files), "");
    }
}

// Two runs at once in one directory, many times: each ends with status 0 and
// the whole output of a clean run, or at once with the lock message; never
// killed by a signal, never with a savegame other than one of the versions
// the directory held.
TEST(Outputs, RunsAtOnceInOneDirectoryNeverMixTwoVersions) {
    const int rounds = kSanitized ? 6 : 16;
    const Savegame& a = current();
    const Savegame& b = earlier();
    // The versions of the directory's content: its files and what packing
    // them prints and gives.
    struct Version {
        const Savegame* savegame;
        std::string extraction_out; // extracting it over the other version with --forcedir
    };
    const Version versions[] = {
        {&a, clean_run(extraction_over_earlier_outputs(), kExtract).out},
        {&b, [&] {
             Files files = a.extracted;
             files["game"] = kDirectory;
             files["game.sav"] = b.compressed;
             return clean_run(files, kExtract).out;
         }()},
    };
    const auto packed_version = [&](const std::string& savegame) -> int {
        try {
            const std::string content = frames::decode(frames::decode(savegame));
            return content == a.uncompressed ? 0 : content == b.uncompressed ? 1 : -1;
        } catch (const std::exception&) {
            return -1;
        }
    };

    int outcomes[2][2] = {}; // [scenario][runs that met the lock]
    for (int scenario = 0; scenario < 2; ++scenario) {
        SCOPED_TRACE(scenario == 0 ? "two packings" : "a packing beside an extraction");
        TempDir dir;
        TempDir logs;
        int version = 0; // what game/ holds
        lay_down(dir.path(), under(versions[0].savegame->extracted, "game"));
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            fs::remove(dir / "game_new.sav");
            const int next = 1 - version;
            if (scenario == 1) write_file(dir / "game.sav", versions[next].savegame->compressed);
            const std::vector<std::string> second = scenario == 0 ? kPack : kExtract;
            // Which starts first alternates.
            std::vector<std::pair<std::vector<std::string>, std::string>> runs = {{kPack, logs / "1"},
                                                                                   {second, logs / "2"}};
            if (round % 2 == 1) std::swap(runs[0], runs[1]);
            std::vector<pid_t> pids;
            for (const auto& run : runs) pids.push_back(spawn(dir.path(), run.first, run.second));
            int locked = 0;
            bool extracted = false;
            int packed_from = -1;
            for (size_t i = 0; i < runs.size(); ++i) {
                const int status = wait_for(pids[i]);
                const std::string out = read_file(runs[i].second);
                const bool packs = runs[i].first == kPack;
                if (status == kFatalStatus && out == in_use(packs ? kPackingStart : kReusingGame)) {
                    ++locked;
                    continue;
                }
                ASSERT_EQ(status, 0) << out;
                if (packs) {
                    const int from = packed_version(read_file(dir / "game_new.sav"));
                    ASSERT_NE(from, -1) << "a savegame of neither version";
                    EXPECT_EQ(out, versions[from].savegame->packed.out);
                    packed_from = from;
                } else {
                    EXPECT_EQ(out, versions[next].extraction_out);
                    extracted = true;
                }
            }
            EXPECT_LT(locked, 2);
            // Without the extraction the directory held one version only.
            if (!extracted && packed_from != -1) {
                EXPECT_EQ(packed_from, version);
            }
            if (extracted) version = next;
            // The directory holds one whole version: the extraction's files
            // all or none of them.
            Files expected = under(versions[version].savegame->extracted, "game");
            const Files now = under(snapshot(dir.path()), "game");
            EXPECT_EQ(differences(now, expected, {"game/uncompressed.tmp"}), "");
            EXPECT_EQ(temporaries(now), "");
            ++outcomes[scenario][locked];
        }
    }
    std::printf("[   INFO   ] two packings: %d rounds met the lock, %d did not; packing beside extraction: %d, %d\n",
                outcomes[0][1], outcomes[0][0], outcomes[1][1], outcomes[1][0]);
}

// The file a descriptor of a traced process stands for.
std::string open_file(pid_t pid, int64_t fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// ---- a disk that cannot sync -------------------------------------------------------

// Makes the system call that a traced process stopped at the end of fail with
// err; false where the test does not know the registers.
bool fail_call(pid_t pid, int err) {
#if defined(__x86_64__)
    return ptrace(PTRACE_POKEUSER, pid, offsetof(struct user, regs) + offsetof(struct user_regs_struct, rax),
                  static_cast<long>(-err)) == 0;
#elif defined(__aarch64__)
    user_pt_regs regs{};
    iovec io{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0) return false;
    regs.regs[0] = static_cast<uint64_t>(-err);
    return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &io) == 0;
#else
    (void)pid;
    (void)err;
    return false;
#endif
}

// A sync that the disk refuses (an input/output error: a failing disk, a
// network share that went away) fails the run as a write does: it names
// the file, ends with status 255, and leaves nothing of its own; every
// earlier output keeps its content. A file's sync, and a folder's: the one
// that received the outputs and the one that holds the directory the run
// made.
TEST(Outputs, ASyncThatFailsEndsTheRunNamingTheFileAndLeavesNothingOfIt) {
    Files fresh_extraction = {{"game.sav", current().compressed}};
    const std::vector<std::string> fresh_args = {"-x", "game.sav", "-v"};
    const struct {
        const char* name;
        Files files;
        std::vector<std::string> args;
        std::string synced; // under the run's directory: the file or folder whose sync fails
        std::string file;   // what the error names
    } cases[] = {
        {"the new savegame", packing_over_earlier_outputs(), kPack, "game_new.sav.part", "game_new.sav"},
        {"remaining.data", extraction_over_earlier_outputs(), kExtract, "game/remaining.data.part",
         "game/remaining.data"},
        {"uncompressed.data", extraction_over_earlier_outputs(), kExtract, "game/uncompressed.data.part",
         "game/uncompressed.data"},
        {"the folder of the outputs", extraction_over_earlier_outputs(), kExtract, "game", "game/header.json"},
        {"the folder of the directory the run made", fresh_extraction, fresh_args, "", "game"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Clean clean = clean_run(c.files, c.args);
        TempDir dir;
        lay_down(dir.path(), c.files);
        const std::string root = fs::canonical(dir.path()).string();
        const std::string target = c.synced.empty() ? root : root + "/" + c.synced;
        std::map<int64_t, std::string> descriptors;
        bool failed = false;
        bool poked = true;
        const TracedRun run = run_traced(dir.path(), c.args, [&](pid_t pid, const Call& call) {
            if (call.nr == SYS_openat && call.result >= 0) descriptors[call.result] = open_file(pid, call.result);
            const bool sync = call.nr == SYS_fsync || call.nr == SYS_fdatasync;
            if (!failed && sync && call.result == 0 && descriptors[static_cast<int64_t>(call.args[0])] == target) {
                failed = true;
                poked = fail_call(pid, EIO);
            }
            return true;
        });
        if (!run.traced) GTEST_SKIP() << "the tool cannot be traced here";
        if (!poked) GTEST_SKIP() << "the test cannot change a call's result on this processor";
        ASSERT_TRUE(failed) << "no sync of " << target;
        expect_named_failure({run.out, run.status}, clean.out, c.file, "Input/output error");
        // uncompressed.tmp is rewritten in place: a failed packing takes it away.
        const Files now = snapshot(dir.path());
        EXPECT_EQ(differences(now, c.files, {"game/uncompressed.tmp"}), "");
        EXPECT_EQ(now.count("game/uncompressed.tmp"), 0u);
    }
}

// ---- files that change while they are read ----------------------------------------

// The tool is stopped right after its first read of a file, the file grows
// or shrinks, and the tool goes on: packing ends naming the file, and makes
// no savegame. The remainder is copied in the kernel from 1 MiB on, in
// pieces below that.
TEST(Outputs, AFileThatChangesWhileItIsReadEndsThePacking) {
    wjfixture::Savegame small = tiny_savegame(300000);
    Files small_files = under(clean_run({{"game.sav", wjfixture::build(small)}}, {"-x", "game.sav", "-v"}).files,
                              "game");
    small_files["game"] = kDirectory;
    Files large_files = current().extracted;
    large_files["game"] = kDirectory;
    const Clean small_clean = clean_run(small_files, kPack);
    const Clean& large_clean = current().packed;

    const auto grow = [](const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "ab");
        std::fputs("  ", f); // blanks: still a valid section file
        std::fclose(f);
    };
    const auto shrink = [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); };
    const struct {
        const char* name;
        const Files* files;
        const Clean* clean;
        std::string file;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"a remainder copied in the kernel grows", &large_files, &large_clean, "game/remaining.data", grow},
        {"a remainder copied in the kernel shrinks", &large_files, &large_clean, "game/remaining.data", shrink},
        {"a remainder copied in pieces grows", &small_files, &small_clean, "game/remaining.data", grow},
        // It ran short of its size, and ended with the end-of-file message,
        // which named no file.
        {"a remainder copied in pieces shrinks", &small_files, &small_clean, "game/remaining.data", shrink},
        {"a section file grows", &large_files, &large_clean, "game/modelrep.json", grow},
        {"a section file shrinks", &large_files, &large_clean, "game/modelrep.json", shrink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lay_down(dir.path(), *c.files);
        const std::string path = fs::canonical(dir.path()).string() + "/" + c.file;
        int64_t fd = -1;
        bool changed = false;
        const TracedRun run = run_traced(dir.path(), kPack, [&](pid_t pid, const Call& call) {
            if (call.nr == SYS_openat && call.result >= 0 && open_file(pid, call.result) == path) {
                fd = call.result;
            }
            const bool read = call.nr == SYS_read || call.nr == SYS_pread64 || call.nr == SYS_readv ||
                              call.nr == SYS_copy_file_range;
            if (!changed && read && call.result > 0 && static_cast<int64_t>(call.args[0]) == fd) {
                c.change(path);
                changed = true;
            }
            return true;
        });
        if (!run.traced) GTEST_SKIP() << "the tool cannot be traced here";
        ASSERT_TRUE(changed);
        expect_failure_after(run.out, run.status, c.clean->out,
                             "ERROR: File " + c.file + " changed while it was read\n");
        EXPECT_FALSE(exists(dir, "game_new.sav"));
        EXPECT_FALSE(exists(dir, "game_new.sav" + kPart));
    }
}

// The same for the savegame an extraction reads: stopped right after its
// first read of the savegame, which then grows or shrinks, the extraction
// ends naming it and leaves nothing of its own.
TEST(Outputs, ASavegameThatChangesWhileItIsReadEndsTheExtraction) {
    const auto grow = [](const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "ab");
        std::fputs("more", f);
        std::fclose(f);
    };
    const auto shrink = [](const std::string& path) { fs::resize_file(path, fs::file_size(path) - 1000); };
    const std::string uncompressed = current().uncompressed;
    const std::string changed_message = "ERROR: File game.sav changed while it was read\n";
    const struct {
        const char* name;
        std::string savegame;
        std::function<void(const std::string&)> change;
        std::string tail;
    } cases[] = {
        {"an uncompressed savegame grows", uncompressed, grow, changed_message},
        {"an uncompressed savegame shrinks", uncompressed, shrink, changed_message},
        // The frames end before the bytes that came after them.
        {"a compressed savegame grows", current().compressed, grow, "ERROR: LZ4 Unexpected end of LZ4 frame\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "game.sav", c.savegame);
        const std::string path = fs::canonical(dir.path()).string() + "/game.sav";
        int64_t fd = -1;
        bool changed = false;
        const TracedRun run = run_traced(dir.path(), {"-x", "game.sav"}, [&](pid_t pid, const Call& call) {
            if (call.nr == SYS_openat && call.result >= 0 && open_file(pid, call.result) == path) {
                fd = call.result;
            }
            if (!changed && call.nr == SYS_read && call.result > 0 && static_cast<int64_t>(call.args[0]) == fd) {
                c.change(path);
                changed = true;
            }
            return true;
        });
        if (!run.traced) GTEST_SKIP() << "the tool cannot be traced here";
        ASSERT_TRUE(changed);
        EXPECT_EQ(run.status, kFatalStatus);
        EXPECT_TRUE(ends_with(run.out, c.tail)) << run.out;
        EXPECT_EQ(entry_count(dir.path()), 1) << "only game.sav";
    }
}

} // namespace
} // namespace e2e

#endif
