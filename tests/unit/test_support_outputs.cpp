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

#include "support/interrupt.h"
#include "support/outputs.h"
#include "watched_process.h"
#include "expect_fatal.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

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
// output waits that out for up to 5 seconds, saying so once, and says what
// is wrong when it does not pass. (The holder here is this process, which
// the tool does not name.)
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
        const std::string said = "Creating file " + path + "\nWaiting for another program to close " + path + "\n";
        if (released) {
            releaser.join();
            EXPECT_FALSE(outcome.exited) << outcome.out;
            EXPECT_EQ(outcome.out, native_text(said));
            EXPECT_EQ(read_file(path), "newer");
            EXPECT_GE(waited, 0.25);
        } else {
            CloseHandle(held);
            expect_fatal(outcome, said + "ERROR: Writing file " + path +
                                      " failed, another program has it open: close that program and run wjpack "
                                      "again\n");
            EXPECT_EQ(read_file(path), "older");
            EXPECT_GE(waited, 4.8);
        }
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"game_new.sav"});
    }
}
#endif

#ifndef _WIN32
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
#endif

} // namespace
