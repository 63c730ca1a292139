// A command's run: kept whole when it finishes, undone when it fails or is
// interrupted, its outputs kept where the content was rejected.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/interrupt.h"
#include "support/outputs.h"
#include "wjpack/run.h"
#include "test_hooks.h"
#include "test_support.h"
#include "watched_process.h"

namespace {

namespace fs = std::filesystem;

// A run at an instant of its life, in a directory made by it or there
// before it: the run has placed uncompressed.data for now and rewritten
// uncompressed.tmp, and finishing puts header.json in place.
struct RunLayout {
    bool made; // the run made the directory
};

std::string run_directory(const TempDir& dir) {
    return dir / "game";
}

void lay_down_older(const TempDir& dir, const RunLayout& layout) {
    if (!layout.made) {
        fs::create_directory(fs_path(run_directory(dir)));
        write_file(run_directory(dir) + "/uncompressed.data", "older data");
        write_file(run_directory(dir) + "/uncompressed.tmp", "older tmp");
    }
}

void begin_run(CommandRun& run, const TempDir& dir, const RunLayout& layout) {
    const std::string game = run_directory(dir);
    int error = 0;
    if (layout.made) {
        ASSERT_TRUE(run.try_make_directory(game, &error)) << error;
    }
    run.lock_directory(game.c_str());
}

void start_run(CommandRun& run, const TempDir& dir, const RunLayout& layout) {
    const std::string game = run_directory(dir);
    begin_run(run, dir, layout);
    int unused = 0;
    OutputFile data = OutputFile::open((game + "/uncompressed.data").c_str(), false, &unused);
    file_write_bytes(&data, "new data", 8);
    run.place_for_now(std::move(data));
    OutputFile tmp = OutputFile::open((game + "/uncompressed.tmp").c_str(), true, &unused);
    file_write_bytes(&tmp, "new tmp", 7);
    run.place_for_now(std::move(tmp));
}

OutputFile header(const TempDir& dir) {
    int unused = 0;
    OutputFile output = OutputFile::open((run_directory(dir) + "/header.json").c_str(), false, &unused);
    file_write_bytes(&output, "new header", 10);
    return output;
}

// What the directory holds, file by file; "-" for no directory at all.
std::string held(const TempDir& dir) {
    const std::string game = run_directory(dir);
    if (!fs::exists(fs_path(game))) {
        return "-";
    }
    std::string out;
    for (const std::string& name : listing(game)) {
        out += name + "=" + read_file(game + "/" + name) + ";";
    }
    return out;
}

// A run that finishes keeps everything. One that fails leaves nothing of its
// own: what it placed for now gets its older file back, what it rewrote in
// place goes, and so does the directory it made. One whose failure is the
// content's verdict keeps what it placed for the user to look at, and the
// directory that holds it; with nothing placed, its directory goes too.
TEST(CommandRuns, AreKeptWholeOrUndone) {
    enum Ending { FINISHED, FAILED, CONTENT_REJECTED, CONTENT_REJECTED_AT_ONCE };
    const struct {
        const char* name;
        RunLayout layout;
        Ending ending;
        std::string held;
    } cases[] = {
        {"finished in its own directory", {true}, FINISHED,
         "header.json=new header;uncompressed.data=new data;uncompressed.tmp=new tmp;"},
        {"finished in a directory there before", {false}, FINISHED,
         "header.json=new header;uncompressed.data=new data;uncompressed.tmp=new tmp;"},
        {"failed in its own directory", {true}, FAILED, "-"},
        {"failed in a directory there before", {false}, FAILED, "uncompressed.data=older data;"},
        {"content rejected in its own directory", {true}, CONTENT_REJECTED, "uncompressed.data=new data;"},
        {"content rejected in a directory there before", {false}, CONTENT_REJECTED, "uncompressed.data=new data;"},
        {"content rejected before anything was placed, in its own directory", {true}, CONTENT_REJECTED_AT_ONCE, "-"},
        {"content rejected before anything was placed, in a directory there before", {false},
         CONTENT_REJECTED_AT_ONCE, "uncompressed.data=older data;uncompressed.tmp=older tmp;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lay_down_older(dir, c.layout);
        const Outcome outcome = capture([&] {
            CommandRun run;
            if (c.ending == CONTENT_REJECTED_AT_ONCE) {
                begin_run(run, dir, c.layout);
                const CommandRun::ContentTrial trial(run);
                wjexit(-1);
            }
            start_run(run, dir, c.layout);
            if (c.ending == FINISHED) {
                run.finish(header(dir));
                return;
            }
            if (c.ending == CONTENT_REJECTED) {
                const CommandRun::ContentTrial trial(run);
                wjexit(-1);
            }
            OutputFile unfinished = header(dir);
            wjexit(-1);
        });
        EXPECT_EQ(outcome.exited, c.ending != FINISHED);
        EXPECT_EQ(held(dir), c.held);
    }
}

// The calls of the platform layer while the test lives (test_hooks.h).
class PlatformLog {
public:
    PlatformLog() { platform_trace_for_test(&lines); }
    ~PlatformLog() { platform_trace_for_test(nullptr); }
    PlatformLog(const PlatformLog&) = delete;
    PlatformLog& operator=(const PlatformLog&) = delete;

    std::vector<std::string> lines;
};

std::string last_part(const std::string& path) {
    return fs_path(path).filename().string();
}

// Each output is on the disk whole before it takes its name (its file
// synced after the last write, which the size it was synced at shows), and
// the names are on the disk before the run is done: the folder that
// received them synced after their renames, then the folder holding the
// directory the run made; only then do the older files go. The same order
// on both systems, where Windows swaps in three renames.
TEST(CommandRuns, SyncEachOutputBeforeItIsPlacedAndTheirFoldersBeforeTheyAreDone) {
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "in its own directory" : "in a directory there before");
        TempDir dir;
        const RunLayout layout{made};
        lay_down_older(dir, layout);
        PlatformLog log;
        {
            CommandRun run;
            start_run(run, dir, layout);
            run.finish(header(dir));
        }
        std::vector<std::string> expected;
        if (made) {
            expected = {"mkdir game", "create uncompressed.data.part", "sync uncompressed.data.part 8",
                        "rename uncompressed.data.part uncompressed.data"};
        } else {
            expected = {"create uncompressed.data.part", "sync uncompressed.data.part 8"};
#ifdef _WIN32
            expected.insert(expected.end(), {"rename uncompressed.data uncompressed.data.part.old",
                                             "rename uncompressed.data.part uncompressed.data",
                                             "rename uncompressed.data.part.old uncompressed.data.part"});
#else
            expected.push_back("exchange uncompressed.data.part uncompressed.data");
#endif
        }
        // uncompressed.tmp is scratch, rewritten in place: nothing to sync.
        expected.insert(expected.end(), {"create header.json.part", "sync header.json.part 10",
                                         "rename header.json.part header.json", "sync directory game"});
        expected.push_back(made ? "sync directory " + last_part(dir.path()) : "remove uncompressed.data.part");
        EXPECT_EQ(log.lines, expected);
        EXPECT_EQ(held(dir), "header.json=new header;uncompressed.data=new data;uncompressed.tmp=new tmp;");
    }
}

// POSIX only: the interruption's test forks a process of its own.
#ifndef _WIN32
// An interruption at any instant of a run finds it unfinished, and undone as
// a failure undoes it, or finished, and whole: the finishing step is one,
// which the interruption waits out.
TEST(Interruptions, FindARunUndoneOrWhole) {
    for (const bool made : {true, false}) {
        for (const bool finishing : {false, true}) {
            SCOPED_TRACE(std::string(made ? "its own directory" : "a directory there before") +
                         (finishing ? ", while finishing" : ", before finishing"));
            TempDir dir;
            const RunLayout layout{made};
            lay_down_older(dir, layout);
            const pid_t pid = watching_process([&](const std::function<void()>& ready) {
                CommandRun run;
                start_run(run, dir, layout);
                if (!finishing) {
                    ready();
                    std::this_thread::sleep_for(std::chrono::seconds(20));
                }
                const InterruptHold hold; // the finishing step made longer
                ready();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                run.finish(header(dir));
            });
            ASSERT_GT(pid, 0);
            kill(pid, SIGINT);
            EXPECT_EQ(ending(pid), 128 + SIGINT);
            const std::string whole = "header.json=new header;uncompressed.data=new data;uncompressed.tmp=new tmp;";
            EXPECT_EQ(held(dir), finishing ? whole : made ? "-" : "uncompressed.data=older data;");
        }
    }
}

#endif

} // namespace
