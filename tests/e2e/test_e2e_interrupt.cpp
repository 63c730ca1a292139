// A run that the user interrupts leaves nothing of its own behind: no
// temporary, no uncompressed.tmp it made, no output directory it made; the
// outputs of earlier runs stay whole; what it printed reaches its log; it
// ends by the signal; and the next run takes the same names.
//
// Linux only: the runs are started with fork and sent SIGINT, SIGTERM and
// SIGHUP at moments spread over a run of a 64 MiB savegame.
#if defined(__linux__)

#include <chrono>
#include <csignal>
#include <thread>

#include "e2e_files.h"

namespace e2e {
namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMoments = 10; // per setup; two setups each for extraction and packing

// A savegame large enough that a run takes a while, and what its runs leave.
struct Big {
    std::string compressed;
    Files extracted; // game/ after `-x game.sav`
};

const Big& big() {
    static const Big b = [] {
        Big made;
        made.compressed = wjfixture::compressed(wjfixture::build(wjfixture::realistic_sample(size_t{64} << 20, 3)));
        made.extracted = under(clean_run({{"game.sav", made.compressed}}, {"-x", "game.sav"}).files, "game");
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
};

std::vector<RunSetup> setups() {
    Files fresh_extraction = {{"game.sav", big().compressed}};
    Files over_earlier = earlier_outputs();
    over_earlier["game.sav"] = big().compressed;
    Files fresh_packing = big().extracted;
    fresh_packing["game"] = kDirectory;
    Files packing_again = fresh_packing;
    packing_again["game/uncompressed.tmp"] = "the last run's uncompressed savegame";
    packing_again["game_new.sav"] = "the last run's new savegame";
    return {
        {"extracting into a directory of its own", fresh_extraction, {"-x", "game.sav"}, {}},
        {"extracting over earlier outputs", over_earlier, {"--forcedir", "-x", "game.sav"}, {}},
        {"packing for the first time", fresh_packing, {"-c", "game"}, {}},
        // An earlier uncompressed.tmp is written over in place.
        {"packing again", packing_again, {"-c", "game"}, {"game/uncompressed.tmp"}},
    };
}

// The quickest of a few clean runs: later moments would find most runs over.
double run_time(const RunSetup& setup) {
    double quickest = 1e9;
    for (int i = 0; i < 2; ++i) {
        TempDir dir;
        lay_down(dir.path(), setup.files);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(wait_for(spawn(dir.path(), setup.args, "/dev/null")), 0);
        quickest = std::min(quickest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return quickest;
}

TEST(Interrupted, ARunLeavesNothingOfItsOwnBehind) {
    for (const RunSetup& setup : setups()) {
        SCOPED_TRACE(setup.name);
        const Clean clean = clean_run(setup.files, setup.args);
        const Files& complete = clean.files;
        const double duration = run_time(setup);
        int interrupted = 0;
        int logged = 0;
        for (int i = 0; i < kMoments; ++i) {
            const int signal = kSignals[i % 3];
            const double at = duration * (i + 0.5) / kMoments;
            SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(at * 1000) + " ms");
            TempDir dir;
            TempDir logs;
            lay_down(dir.path(), setup.files);
            const pid_t pid = spawn(dir.path(), setup.args, logs / "out");
            std::this_thread::sleep_for(std::chrono::duration<double>(at));
            kill(pid, signal);
            const int status = wait_for(pid);
            const Files now = snapshot(dir.path());
            if (status == 0) {
                EXPECT_EQ(differences(now, complete), "");
                continue;
            }
            ++interrupted;
            ASSERT_EQ(status, 128 + signal);
            // Each name as it was or as a whole run leaves it; nothing else.
            EXPECT_EQ(neither_before_nor_complete(now, setup.files, complete, setup.ignored), "");
            EXPECT_EQ(temporaries(now), "");
            for (const auto& entry : now) {
                EXPECT_TRUE(setup.files.count(entry.first) != 0 || complete.count(entry.first) != 0) << entry.first;
            }
            if (setup.files.count("game") == 0) {
                EXPECT_EQ(now.count("game"), 0u) << "the output directory the run made";
            }
            if (setup.files.count("game/uncompressed.tmp") == 0) {
                EXPECT_EQ(now.count("game/uncompressed.tmp"), 0u) << "the uncompressed.tmp the run made";
            }
            // What the run printed before it was stopped reached its log: all
            // of it that a clean run prints, none of it lost in a buffer. (A
            // signal that comes while the process is still starting finds
            // nothing printed.)
            const std::string out = read_file(logs / "out");
            EXPECT_EQ(clean.out.substr(0, out.size()), out);
            logged += !out.empty();

            // The next run does the whole job under the same names.
            const ToolRun again = run_tool(dir.path(), setup.args);
            EXPECT_EQ(again.status, 0) << again.out;
            EXPECT_EQ(differences(snapshot(dir.path()), complete, setup.ignored), "");
        }
        EXPECT_GE(interrupted, kMoments / 2);
        EXPECT_GE(logged, interrupted / 2);
        std::printf("[   INFO   ] %s: %d of %d runs interrupted, over %.1f ms\n", setup.name, interrupted, kMoments,
                    duration * 1000);
    }
}

} // namespace
} // namespace e2e

#endif
