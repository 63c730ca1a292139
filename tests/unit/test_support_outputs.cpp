// Outputs: written under a temporary name and put in place whole, rewritten
// in place, undone when their owner goes; sets put in place together and
// taken back together; output directories taken away again.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "interrupt.h"
#include "outputs.h"
#include "run.h"
#include "expect_fatal.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs_path(dir))) {
        names.push_back(entry.path().filename().u8string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OutputFiles, OpeningFailuresNameTheFile) {
    TempDir dir;
    const std::string nodir = dir / "nodir/out.json";
    expect_fatal(capture([&] { file_open_write(nodir.c_str()); }),
                 "Creating file " + nodir + "\nERROR " + nodir + ", No such file or directory");
    fs::create_directory(fs_path(dir / "taken"));
    const std::string taken = dir / "taken";
    expect_fatal(capture([&] { file_open_write(taken.c_str()); }),
                 "Creating file " + taken + "\nERROR " + taken + ", Is a directory");
}

// Until it is committed, a new output is only a temporary beside its name;
// whatever held the name stays as it was, also when the output is dropped.
TEST(OutputFiles, ANewOutputAppearsWholeAtItsCommitOrNotAtAll) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        TempDir dir;
        const std::string path = dir / "header.json";
        write_file(path, "older");
        {
            Outcome opened;
            OutputFile output = [&] {
                std::optional<OutputFile> made;
                opened = capture([&] { made.emplace(file_open_write(path.c_str())); });
                return std::move(*made);
            }();
            EXPECT_EQ(opened.out, native_text("Creating file " + path + "\n"));
            file_write_bytes(&output, "newer", 5);
            file_flush(&output);
            EXPECT_EQ(read_file(path), "older");
            EXPECT_EQ(read_file(path + ".part"), "newer");
            if (commit) {
                output.commit();
            }
        }
        EXPECT_EQ(read_file(path), commit ? "newer" : "older");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"header.json"});
    }
}

// A file opened for rewriting ends up holding what was written and nothing of
// the older file; one whose writing does not end in its commit goes, since
// its older content is lost already.
TEST(OutputFiles, RewritingLeavesNothingOfTheOlderFile) {
    const Bytes older(256 << 10, 'o');
    const Bytes longer(320 << 10, 'n');
    struct Case {
        const char* name;
        Bytes bytes;
        bool commit;
        bool refused; // writes beyond a limit fail
        Bytes expected;
    };
    std::vector<Case> cases = {
        {"shorter, committed", "new", true, false, "new"},
        {"longer, committed", longer, true, false, longer},
        {"shorter, dropped after a failure elsewhere", "new", false, false, ""},
    };
#ifndef _WIN32
    // Linux only: the limit on the size of files (RLIMIT_FSIZE).
    const size_t kLimit = 64 << 10;
    cases.push_back({"write refused part-way", longer, true, true, ""});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "rewritten.data";
        write_file(path, older);
        std::optional<OutputFile> output;
        EXPECT_EQ(capture([&] { output.emplace(file_open_rewrite(path.c_str())); }).out,
                  native_text("Creating file " + path + "\n"));
        ASSERT_TRUE(output && output->is_open());

#ifndef _WIN32
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead
        if (c.refused) {
            rlimit limited = saved;
            limited.rlim_cur = kLimit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
#endif
        const Outcome outcome = capture([&] {
            file_write_bytes(&*output, c.bytes.data(), c.bytes.size());
            if (c.commit) {
                output->commit();
            }
            output.reset();
        });
        output.reset();
#ifndef _WIN32
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
#endif
        if (c.refused) {
            expect_fatal(outcome, "ERROR: Writing file " + path + " failed, File too large\n");
        } else {
            EXPECT_FALSE(outcome.exited) << outcome.out;
        }
        if (c.expected.empty()) {
            EXPECT_TRUE(listing(dir.path()).empty());
            continue;
        }
        EXPECT_TRUE(read_file(path) == c.expected) << read_file(path).size() << " bytes";
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"rewritten.data"});
    }
}

// A device takes the output itself, and a failure that shows only when the
// output is committed (its buffer going out, plain formatted output into it)
// ends the run naming it. Linux only: the device that is always full.
#ifndef _WIN32
TEST(OutputFiles, ACommitThatFailsEndsTheRunNamingTheFile) {
    const std::string full = "/dev/full";
    const std::string report = "ERROR: Writing file " + full + " failed, No space left on device\n";
    const std::vector<std::function<void(OutputFile&)>> fills = {
        [](OutputFile& out) { file_write_bytes(&out, "abcd", 4); },
        [](OutputFile& out) { std::fputs("text written by plain formatted output", out.handle()); },
    };
    for (const auto& fill : fills) {
        std::optional<OutputFile> output;
        capture([&] { output.emplace(file_open_write(full.c_str())); });
        ASSERT_TRUE(output && output->is_open());
        fill(*output);
        expect_fatal(capture([&] { output->commit(); }), report);
    }
}

// A named pipe or a socket at an output's name would take the output only
// while someone reads it, and an open would wait for that reader: it is
// replaced as a link is. A device is written into, but only when opening it
// cannot wait.
TEST(OutputFiles, ANamedPipeOrASocketAtTheNameIsReplacedNeverWaitedOn) {
    TempDir dir;
    const std::string pipe = dir / "pipe.json";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string socket_name = dir / "socket.json";
    ASSERT_EQ(mknod(socket_name.c_str(), S_IFSOCK | 0600, 0), 0);
    for (const std::string& path : {pipe, socket_name}) {
        SCOPED_TRACE(path);
        finish_within(std::chrono::seconds(10), path, [&] {
            const Outcome outcome = capture([&] {
                OutputFile output = file_open_write(path.c_str());
                file_write_bytes(&output, "new", 3);
                output.commit();
            });
            EXPECT_FALSE(outcome.exited) << outcome.out;
        });
        // Read only once it is a file: a named pipe left there would wait
        // for a writer.
        ASSERT_TRUE(fs::is_regular_file(fs_path(path)));
        EXPECT_EQ(read_file(path), "new");
    }
    std::optional<OutputFile> null_output;
    capture([&] { null_output.emplace(file_open_write("/dev/null")); });
    ASSERT_TRUE(null_output && null_output->is_open());
    EXPECT_EQ(null_output->way(), OutputFile::DEVICE);
}
#endif

// Outputs of dir, each with its new content, added to a set.
void add_outputs(OutputSet& set, const TempDir& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::optional<OutputFile> output;
        capture([&] { output.emplace(file_open_write((dir / name).c_str())); });
        file_write_bytes(&*output, ("new " + name).data(), 4 + name.size());
        set.add(std::move(*output));
    }
}

TEST(OutputFiles, ASetGoesInPlaceTogether) {
    TempDir dir;
    write_file(dir / "a", "old a");
    write_file(dir / "c", "old c");
    {
        OutputSet set;
        add_outputs(set, dir, {"a", "b", "c"});
        EXPECT_EQ(read_file(dir / "a"), "old a") << "nothing is in place before all of it goes";
        set.place();
    }
    EXPECT_EQ(read_file(dir / "a"), "new a");
    EXPECT_EQ(read_file(dir / "b"), "new b");
    EXPECT_EQ(read_file(dir / "c"), "new c");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
}

// When one output of a set cannot go in place, those before it get their
// older content back (or go, where there was none): the run leaves no new
// file beside older ones.
TEST(OutputFiles, ASetThatCannotAllGoInPlaceIsTakenBack) {
    TempDir dir;
    write_file(dir / "a", "old a");
    const Outcome outcome = capture([&] {
        OutputSet set;
        add_outputs(set, dir, {"a", "b", "c"});
        // Something that no file may replace comes to the last name meanwhile.
        fs::create_directory(fs_path(dir / "c"));
        write_file(dir / "c/inside", "x");
        set.place();
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.out.find(native_text("ERROR: Writing file " + (dir / "c") + " failed, ")), 0u) << outcome.out;
    EXPECT_EQ(read_file(dir / "a"), "old a");
    EXPECT_FALSE(fs::exists(fs_path(dir / "b")));
    EXPECT_EQ(read_file(dir / "c/inside"), "x");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "c"}));
}

// A made directory goes again when nothing is in it, unless kept. A name
// that anything already has is not made: a file, a directory (also one
// that another run made a moment ago), a link, one that leads nowhere too.
TEST(OutputFiles, AMadeDirectoryGoesAgainWhenNothingIsInIt) {
    TempDir dir;
    const std::string empty = dir / "empty";
    const std::string filled = dir / "filled";
    const std::string kept = dir / "kept";
    for (const std::string& path : {empty, filled, kept}) {
        int error = 0;
        MadeDirectory made = MadeDirectory::try_make(path, &error);
        ASSERT_TRUE(made.made()) << error;
        EXPECT_TRUE(fs::is_directory(fs_path(path)));
        if (path == filled) {
            write_file(path + "/uncompressed.data", "x");
        }
        if (path == kept) {
            made.keep();
        }
    }
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"filled", "kept"}));

    write_file(dir / "file", "x");
    std::vector<std::string> taken = {dir / "file", filled};
#ifndef _WIN32
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    taken.push_back(dir / "dangling");
#endif
    for (const std::string& path : taken) {
        SCOPED_TRACE(path);
        int error = 0;
        EXPECT_FALSE(MadeDirectory::try_make(path, &error).made());
        EXPECT_EQ(error, EEXIST);
    }
}

// Windows refuses to replace a file that another program holds open without
// delete sharing, as virus scanners and indexers do for a moment. Placing an
// output waits that out for about a second, and says what is wrong when it
// does not pass.
#ifdef _WIN32
HANDLE hold_open(const std::string& path) {
    return CreateFileW(fs_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(OutputFiles, PlacingWaitsForAFileThatAnotherProgramHoldsOpen) {
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released after 300 ms" : "never released");
        TempDir dir;
        const std::string path = dir / "game_new.sav";
        write_file(path, "older");
        const HANDLE held = hold_open(path);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::thread releaser;
        if (released) {
            releaser = std::thread([held] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                CloseHandle(held);
            });
        }
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = capture([&] {
            OutputFile output = file_open_write(path.c_str());
            file_write_bytes(&output, "newer", 5);
            output.commit();
        });
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (released) {
            releaser.join();
            EXPECT_FALSE(outcome.exited) << outcome.out;
            EXPECT_EQ(read_file(path), "newer");
            EXPECT_GE(waited, 0.25);
        } else {
            CloseHandle(held);
            expect_fatal(outcome, "Creating file " + path + "\nERROR: Writing file " + path +
                                      " failed, another program has it open: close that program and run wjpack "
                                      "again\n");
            EXPECT_EQ(read_file(path), "older");
            EXPECT_GE(waited, 0.8);
        }
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"game_new.sav"});
    }
}
#endif

#ifndef _WIN32
// A process of its own, which has never watched for interruptions, that
// starts watching and runs body; body calls ready() at the moment the
// interruption is to come. Returns once it has, with the process's id.
pid_t watching_process(const std::function<void(const std::function<void()>& ready)>& body) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        interrupt_watch();
        body([&] {
            if (write(pipe_ends[1], "r", 1) != 1) _exit(2);
        });
        std::this_thread::sleep_for(std::chrono::seconds(20));
        _exit(0);
    }
    close(pipe_ends[1]);
    char byte = 0;
    const bool said = read(pipe_ends[0], &byte, 1) == 1;
    close(pipe_ends[0]);
    return said ? pid : -1;
}

// Waits until the cleanup of an interruption in process pid has begun: the
// thread that watches has let the signals through again, so that a second
// one ends the process at once. Told by the signal masks of its threads.
void wait_until_interruptions_end_at_once(pid_t pid) {
    const uint64_t term = uint64_t{1} << (SIGTERM - 1);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
        for (const auto& task : fs::directory_iterator(tasks)) {
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & term) == 0) {
                    return;
                }
            }
        }
        std::this_thread::yield();
    }
}

// How the process ended, as exit_status tells it.
int ending(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? exit_status(status) : -1;
}

// An interruption's cleanup waits out a step that must not be cut in two (an
// InterruptHold), then removes what is on its list and ends the process by
// the signal. A second interruption while it waits ends the process at once,
// by that signal: the cleanup never comes, so the temporary is still there.
TEST(Interruptions, ASecondOneWhileTheCleanupWaitsEndsTheRunAtOnce) {
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "SIGTERM while the cleanup of a SIGINT waits" : "SIGINT alone");
        TempDir dir;
        const std::string temporary = dir / "game_new.sav.part";
        write_file(temporary, "part");
        const pid_t pid = watching_process([&](const std::function<void()>& ready) {
            const InterruptCleanup cleanup(InterruptCleanup::FILE_ENTRY, temporary);
            {
                const InterruptHold hold;
                ready();
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
            }
            std::this_thread::sleep_for(std::chrono::seconds(20)); // the entry still on the list
        });
        ASSERT_GT(pid, 0);
        kill(pid, SIGINT);
        if (twice) {
            wait_until_interruptions_end_at_once(pid);
            kill(pid, SIGTERM);
        }
        EXPECT_EQ(ending(pid), 128 + (twice ? SIGTERM : SIGINT));
        EXPECT_EQ(fs::exists(fs_path(temporary)), twice);
    }
}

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
    run.lock(game.c_str());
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
