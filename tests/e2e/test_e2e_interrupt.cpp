// A run that the user interrupts leaves nothing of its own behind: no
// temporary, no uncompressed.tmp it made, no output directory it made; the
// outputs of earlier runs stay whole; what it printed reaches its log; it
// ends by the signal; and the next run takes the same names.
//
// On Linux the runs are started with fork and sent SIGINT, SIGTERM and
// SIGHUP at moments spread over a run of a 64 MiB savegame. On Windows they
// get Ctrl-C on the console they share with the test, which needs a console
// to share: under wine, one that runs on a terminal (tools/build-windows.sh
// runs this test so); elsewhere it is skipped.
#if defined(__linux__)

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "e2e_files.h"

namespace e2e {
namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Per setup, two setups each for extraction and packing; fewer in the slower
// sanitized build.
constexpr int kMoments = kSanitized ? 5 : 10;
// Runs at each moment before it counts as past the end of a run.
constexpr int kAttempts = 3;

// A savegame large enough that a run takes a while, and what its runs leave.
struct Big {
    std::string compressed;
    Files extracted; // game/ after `-x game.sav`, but for uncompressed.data
};

const Big& big() {
    static const Big b = [] {
        Big made;
        made.compressed = wjfixture::compressed(wjfixture::build(wjfixture::realistic_sample(size_t{64} << 20, 3)));
        made.extracted = under(clean_run({{"game.sav", made.compressed}}, {"-x", "game.sav"}).files, "game");
        made.extracted.erase("game/uncompressed.data"); // packing never reads it
        made.extracted["game"] = kDirectory;
        return made;
    }();
    return b;
}

// The files of a small savegame's runs, as an earlier run left them.
Files earlier_outputs() {
    const std::string savegame = wjfixture::compressed(wjfixture::build(wjfixture::small_sample()));
    Files files = under(clean_run({{"game.sav", savegame}}, {"-x", "game.sav"}).files, "game");
    files["game"] = kDirectory;
    files["game/uncompressed.tmp"] = "the last run's uncompressed savegame";
    files["game_new.sav"] = "the last run's new savegame";
    return files;
}

struct RunSetup {
    const char* name;
    Files files;
    std::vector<std::string> args;
    std::set<std::string> ignored; // names that may hold anything after an interruption
    // Whether a run on these files, interrupted, leaves all of them as they
    // were or all as a whole run leaves them: so it is when the run makes
    // every output new, and places the last of them together with letting
    // go of what it made.
    bool all_or_nothing;
};

// A clean run, and the quicker of its time and another's: later moments
// would find most runs over.
struct Timed {
    Clean clean;
    double seconds;
};

Timed clean_and_timed(Originals& originals, const RunSetup& setup) {
    const auto timed = [](const std::function<void()>& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    Timed result;
    result.seconds = timed([&] { result.clean = clean_run(setup.files, setup.args); });
    TempDir dir;
    originals.lay_down(dir.path(), setup.files);
    result.seconds = std::min(
        result.seconds, timed([&] { EXPECT_EQ(wait_for(spawn(dir.path(), setup.args, "/dev/null")), 0); }));
    return result;
}

// What one run that was sent a signal left, and how it ended.
struct Interruption {
    int status = 0;
    Files now;
    std::string out;
};

Interruption interrupt_at(Originals& originals, const TempDir& dir, const RunSetup& setup, int signal, double at) {
    TempDir logs;
    originals.lay_down(dir.path(), setup.files);
    const pid_t pid = spawn(dir.path(), setup.args, logs / "out");
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    kill(pid, signal);
    const int status = wait_for(pid);
    return {status, originals.snapshot(dir.path()), read_file(logs / "out")};
}

// Sends the signals at moments spread over a run, and looks at what each
// interrupted run left.
void interrupt_runs(const RunSetup& setup) {
    SCOPED_TRACE(setup.name);
    Originals originals;
    const Timed timed = clean_and_timed(originals, setup);
    const Clean& clean = timed.clean;
    double duration = timed.seconds;
    const Files complete = digested(clean.files);
    const Files before = digested(setup.files);
    int interrupted = 0;
    int logged = 0;
    for (int i = 0; i < kMoments; ++i) {
        const int signal = kSignals[i % 3];
        TempDir dir;
        Interruption run;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const double at = duration * (i + 0.5) / kMoments;
            SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(at * 1000) + " ms");
            run = interrupt_at(originals, dir, setup, signal, at);
            if (run.status != 0) {
                break;
            }
            EXPECT_EQ(differences(run.now, complete), "");
            // Over before the signal came: runs take less than the timed one
            // now, on a machine that other tests share. The moment is tried
            // again, in a run no longer than this one.
            duration = at;
            fs::remove_all(dir.path());
            fs::create_directories(dir.path());
        }
        if (run.status == 0) {
            continue;
        }
        SCOPED_TRACE("signal " + std::to_string(signal) + " at moment " + std::to_string(i) + " of " +
                     std::to_string(duration * 1000) + " ms");
        ++interrupted;
        ASSERT_EQ(run.status, 128 + signal);
        // Each name as it was or as a whole run leaves it; nothing else.
        EXPECT_EQ(neither_before_nor_complete(run.now, before, complete, setup.ignored), "");
        const bool whole = differences(run.now, complete).empty();
        if (setup.all_or_nothing && !whole) {
            EXPECT_EQ(differences(run.now, before), "") << "some outputs new, others not";
        }
        EXPECT_EQ(temporaries(run.now), "");
        for (const auto& entry : run.now) {
            EXPECT_TRUE(before.count(entry.first) != 0 || complete.count(entry.first) != 0) << entry.first;
        }
        // What the run printed before it was stopped reached its log: all of
        // it that a clean run prints, none of it lost in a buffer. (A signal
        // that comes while the process is still starting finds nothing
        // printed.)
        EXPECT_EQ(clean.out.substr(0, run.out.size()), run.out);
        logged += !run.out.empty();

        // The next run does the whole job under the same names (after a
        // third of the moments: each such run costs a whole one). A run
        // stopped after its outputs were all in place has left its work
        // whole, and an extraction after it rightly takes a new name.
        if (i % 3 == 1 && !whole) {
            const ToolRun again = run_tool(dir.path(), setup.args);
            EXPECT_EQ(again.status, 0) << again.out;
            EXPECT_EQ(differences(originals.snapshot(dir.path()), complete, setup.ignored), "");
        }
    }
    EXPECT_GE(interrupted, kMoments / 2);
    EXPECT_GE(logged, interrupted / 2);
    std::printf("[   INFO   ] %s: %d of %d runs interrupted, over %.1f ms\n", setup.name, interrupted, kMoments,
                duration * 1000);
}

TEST(Interrupted, AnExtractionLeavesNothingOfItsOwnBehind) {
    Files over_earlier = earlier_outputs();
    over_earlier["game.sav"] = big().compressed;
    const RunSetup setups[] = {
        // The directory the run made goes with it, whatever it held.
        {"extracting into a directory of its own", {{"game.sav", big().compressed}}, {"-x", "game.sav"}, {}, true},
        // uncompressed.data goes in place before the rest, for now: an
        // interruption gives the older one back.
        {"extracting over earlier outputs", over_earlier, {"--forcedir", "-x", "game.sav"}, {}, true},
    };
    for (const RunSetup& setup : setups) interrupt_runs(setup);
}

TEST(Interrupted, APackingLeavesNothingOfItsOwnBehind) {
    Files packing_again = big().extracted;
    packing_again["game/uncompressed.tmp"] = "the last run's uncompressed savegame";
    packing_again["game_new.sav"] = "the last run's new savegame";
    const RunSetup setups[] = {
        // The uncompressed.tmp the run made goes with it.
        {"packing for the first time", big().extracted, {"-c", "game"}, {}, true},
        // An earlier uncompressed.tmp is written over in place: once that has
        // begun, an interruption takes it away.
        {"packing again", packing_again, {"-c", "game"}, {"game/uncompressed.tmp"}, false},
    };
    for (const RunSetup& setup : setups) interrupt_runs(setup);
}

TEST(Interrupted, ASettingLeavesNothingOfItsOwnBehind) {
    const RunSetup setups[] = {
        // The new savegame is made new, under its temporary name, and put in
        // place at the run's end: an earlier one stays until then.
        {"setting a field over an earlier new savegame",
         {{"game.sav", big().compressed}, {"game_new.sav", "the last run's new savegame"}},
         {"-s", "header.money=1", "game.sav"}, {}, true},
    };
    for (const RunSetup& setup : setups) interrupt_runs(setup);
}

// One signal in the first moments of a run, when it makes its directory,
// its temporaries and its first outputs: whatever the instant, the run
// leaves nothing of its own or all of it whole. Many runs, since an unlucky
// instant is rare: WJPACK_INTERRUPT_RUNS sets how many per command (3000 for
// a long run by hand; a sample by default).
TEST(Interrupted, ASignalInTheFirstMomentsLeavesNothingOrAll) {
    const char* const asked = std::getenv("WJPACK_INTERRUPT_RUNS");
    const int runs = asked != nullptr ? std::atoi(asked) : (kSanitized ? 40 : 120);
    const std::string savegame =
        wjfixture::compressed(wjfixture::build(wjfixture::realistic_sample(size_t{4} << 20, 6)));
    const Files extracted = clean_run({{"game.sav", savegame}}, {"-x", "game.sav"}).files;
    const Files packed = clean_run(extracted, {"-c", "game"}).files;
    const std::vector<std::string> setting = {"-s", "settings.climate=5", "game.sav"};
    const Files set = clean_run({{"game.sav", savegame}}, setting).files;
    const struct {
        const char* name;
        Files before;
        Files after;
        std::vector<std::string> args;
    } setups[] = {
        {"extracting", {{"game.sav", savegame}}, extracted, {"-x", "game.sav"}},
        {"packing", extracted, packed, {"-c", "game"}},
        {"setting", {{"game.sav", savegame}}, set, setting},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        Originals originals;
        const Files before = digested(setup.before);
        const Files after = digested(setup.after);
        std::atomic<int> next{0};
        std::atomic<int> interrupted{0};
        std::atomic<int> leftovers{0};
        std::mutex report;
        const auto worker = [&] {
            for (int i = next++; i < runs; i = next++) {
                TempDir dir;
                TempDir logs;
                {
                    const std::lock_guard<std::mutex> guard(report);
                    originals.lay_down(dir.path(), setup.before);
                }
                const int signal = kSignals[i % 3];
                const auto at = std::chrono::microseconds(2000 + (i * 997) % 10000); // 2 to 12 ms
                const pid_t pid = spawn(dir.path(), setup.args, logs / "out");
                std::this_thread::sleep_for(at);
                kill(pid, signal);
                const int status = wait_for(pid);
                const Files now = [&] {
                    const std::lock_guard<std::mutex> guard(report);
                    return originals.snapshot(dir.path());
                }();
                const bool whole = differences(now, after).empty();
                const bool nothing = differences(now, before).empty();
                if (status != 0) ++interrupted;
                if ((status != 0 && status != 128 + signal) || (!whole && !nothing) || (status == 0 && !whole)) {
                    ++leftovers;
                    const std::lock_guard<std::mutex> guard(report);
                    ADD_FAILURE() << "signal " << signal << " after " << at.count() << " us, status " << status
                                  << ":\n" << differences(now, before);
                }
            }
        };
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w) workers.emplace_back(worker);
        for (std::thread& w : workers) w.join();
        EXPECT_EQ(leftovers.load(), 0);
        EXPECT_GT(interrupted.load(), 0);
        std::printf("[   INFO   ] %s: %d runs, %d interrupted, %d left something\n", setup.name, runs,
                    interrupted.load(), leftovers.load());
    }
}

} // namespace
} // namespace e2e

#elif defined(_WIN32)

#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

// What a console gives a program that Ctrl-C stopped.
constexpr int kStoppedByCtrlC = static_cast<int>(0xC000013AUL);

// Ctrl-C to every program on this console, this one ignoring it.
bool send_ctrl_c() {
    SetConsoleCtrlHandler(nullptr, TRUE);
    const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    Sleep(50); // handled on a thread of its own
    SetConsoleCtrlHandler(nullptr, FALSE);
    return sent;
}

HANDLE log_file(const std::string& path) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(fs_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool any_temporary(const std::string& root) {
    for (const auto& entry : fs::recursive_directory_iterator(fs_path(root))) {
        const std::string name = entry.path().filename().u8string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
    }
    return false;
}

// The files at name under dir (a file, or a directory's files) with their
// contents; none when nothing is there.
std::map<std::string, std::string> files_at(const TempDir& dir, const std::string& name) {
    std::map<std::string, std::string> files;
    const fs::path root = fs_path(dir / name);
    if (fs::is_regular_file(root)) {
        files[name] = read_file(dir / name);
    } else if (fs::is_directory(root)) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                files[entry.path().lexically_relative(root).u8string()] = read_file(entry.path().u8string());
            }
        }
    }
    return files;
}

TEST(Interrupted, CtrlCLeavesNothingOfItsOwnBehind) {
    if (!send_ctrl_c()) GTEST_SKIP() << "no console to send Ctrl-C on";
    const std::string savegame =
        wjfixture::compressed(wjfixture::build(wjfixture::realistic_sample(size_t{16} << 20, 3)));
    const struct {
        const char* name;
        std::vector<std::string> args;
    } runs[] = {
        {"extracting", {"-x", "game.sav"}},
        {"packing", {"-c", "game"}},
    };
    const auto lay_down = [&](const TempDir& dir, bool packing) {
        write_file(dir / "game.sav", savegame);
        if (packing) {
            extract_into(dir, "game");
            write_file(dir / "game/remaining.data", frames::noise(size_t{16} << 20));
        }
    };
    int interrupted = 0;
    for (const auto& r : runs) {
        const bool packing = r.args[0] == "-c";
        TempDir clean;
        lay_down(clean, packing);
        const DWORD started = GetTickCount();
        ASSERT_EQ(run_tool(clean.path(), r.args).status, 0);
        const DWORD duration = GetTickCount() - started;
        for (const DWORD at : {duration / 10, duration * 3 / 10, duration / 2, duration * 7 / 10}) {
            SCOPED_TRACE(std::string(r.name) + ", Ctrl-C after " + std::to_string(at) + " ms");
            TempDir dir;
            lay_down(dir, packing);
            const HANDLE out = log_file(dir / "out.log");
            const HANDLE process = start_tool(dir.path(), r.args, out, out);
            CloseHandle(out);
            ASSERT_NE(process, nullptr);
            Sleep(at);
            ASSERT_TRUE(send_ctrl_c());
            const int status = finish_tool(process);
            if (status == 0) continue;
            ++interrupted;
            EXPECT_EQ(status, kStoppedByCtrlC);
            EXPECT_FALSE(any_temporary(dir.path()));
            // What the run makes (the output directory; the uncompressed.tmp
            // and the new savegame) is gone, or all there as a whole run
            // leaves it when the run was stopped once its outputs were in
            // place.
            const std::vector<std::string> made = packing ? std::vector<std::string>{"game/uncompressed.tmp",
                                                                                      "game_new.sav"}
                                                          : std::vector<std::string>{"game"};
            bool none = true;
            bool whole = true;
            for (const std::string& name : made) {
                const auto now = files_at(dir, name);
                none = none && now.empty();
                whole = whole && !now.empty() && now == files_at(clean, name);
            }
            EXPECT_TRUE(none || whole) << "some of what the run makes, but not all of it whole";
            const std::string log = read_file(dir / "out.log");
            EXPECT_EQ(log.substr(0, native_text(kBanner).size()), native_text(kBanner)) << "flushed";
        }
    }
    EXPECT_GT(interrupted, 0);
    std::printf("[   INFO   ] %d runs stopped by Ctrl-C\n", interrupted);
}

} // namespace
} // namespace e2e

#endif
