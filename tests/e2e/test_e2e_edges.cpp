// The edges of the process: what a run meets from outside itself. Standard
// streams that are closed, a console that breaks or fills, signals that the
// parent left ignored, limits on file sizes and threads, special files where
// files were wanted, and another run that wants the same output directory.
// At each, a run either does its whole job or leaves nothing of its own and
// says why; it never waits forever, never crashes, and never ends with
// status 0 after its console text was lost.
#include "e2e_support.h"

namespace e2e {
namespace {

// A savegame whose dumps fill far more than a pipe holds, so that a console
// that breaks breaks while the run is still at work.
std::string wordy_savegame() {
    wjfixture::Savegame s = tiny_savegame();
    for (int i = 0; i < 20000; ++i) {
        s.settings.push_back({"key " + std::to_string(i), "value"});
    }
    return wjfixture::compressed(wjfixture::build(s));
}

} // namespace
} // namespace e2e

#if defined(__linux__)

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>

#include "e2e_files.h"

namespace e2e {
namespace {

// A savegame that takes a while to extract and to pack.
const std::string& slow_savegame() {
    static const std::string s =
        wjfixture::compressed(wjfixture::build(wjfixture::realistic_sample(size_t{48} << 20, 5)));
    return s;
}

// What a clean extraction of savegame as game.sav leaves, and a clean packing
// of that directory after it.
struct Runs {
    Files extracted; // game/ and game.sav
    Files packed;    // and game/uncompressed.tmp, game_new.sav
};

Runs clean_runs(const std::string& savegame) {
    Runs runs;
    runs.extracted = clean_run({{"game.sav", savegame}}, {"-x", "game.sav"}).files;
    runs.packed = clean_run(runs.extracted, {"-c", "game"}).files;
    return runs;
}

// The two commands, each with what lies there before it and after a whole run.
struct Command {
    const char* name;
    std::vector<std::string> args;
    Files before;
    Files after;
};

std::vector<Command> commands(const Runs& runs) {
    return {{"extracting", {"-x", "game.sav"}, {{"game.sav", runs.extracted.at("game.sav")}}, runs.extracted},
            {"packing", {"-c", "game"}, runs.extracted, runs.packed}};
}

// A process of the tool with its standard output on a pipe, read by this
// test until it has read `keep` bytes, then closed.
int run_with_reader_gone_after(const std::string& cwd, const std::vector<std::string>& args, size_t keep,
                               const std::function<void()>& in_child = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (in_child) in_child();
        exec_tool(args);
    }
    close(fds[1]);
    char chunk[4096];
    size_t read_so_far = 0;
    while (read_so_far < keep) {
        const ssize_t n = read(fds[0], chunk, std::min(sizeof chunk, keep - read_so_far));
        if (n <= 0) break;
        read_so_far += static_cast<size_t>(n);
    }
    close(fds[0]);
    return wait_for(pid);
}

// Standard error of a child, into a file of the test's.
std::function<void()> stderr_into(const std::string& path) {
    return [path] {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
        close(fd);
    };
}

// ---- standard streams ------------------------------------------------------------

// A standard descriptor that the parent closed (a scheduler, a launcher) is
// never taken by a file of the run: the console's text does not end up in
// the new savegame, and the run does its whole job.
TEST(StandardStreams, AClosedOneIsNeverTakenByAFileOfTheRun) {
    const Runs runs = clean_runs(wjfixture::compressed(tiny_bytes()));
    const struct {
        const char* name;
        std::vector<int> closed;
    } closings[] = {{"standard input", {0}}, {"standard output", {1}}, {"standard error", {2}}, {"all three", {0, 1, 2}}};
    for (const Command& command : commands(runs)) {
        for (const auto& closing : closings) {
            SCOPED_TRACE(std::string(command.name) + " without " + closing.name);
            TempDir dir;
            lay_down(dir.path(), command.before);
            const std::vector<int> fds = closing.closed;
            const ToolRun run = run_tool(dir.path(), command.args, [fds] {
                for (const int fd : fds) close(fd);
            });
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(differences(snapshot(dir.path()), command.after), "");
        }
    }
    // A directory that may be written but not listed cannot be locked, and
    // the run goes on without the lock's descriptor before it.
    TempDir dir;
    lay_down(dir.path(), runs.extracted);
    hand_over(dir.path());
    fs::permissions(dir / "game", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::remove);
    const ToolRun run = run_tool(dir.path(), {"-c", "game"}, [] {
        drop_privileges();
        close(STDOUT_FILENO);
    });
    fs::permissions(dir / "game", fs::perms::owner_read, fs::perm_options::add);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir / "game/uncompressed.tmp"), runs.packed.at("game/uncompressed.tmp"));
    EXPECT_EQ(frames::decode(frames::decode(read_file(dir / "game_new.sav"))), read_file(dir / "game/uncompressed.tmp"));
}

// ---- the console -----------------------------------------------------------------

// A console whose reader has gone (head, a pager that was quit) ends the run
// as an interruption does, by SIGPIPE: while it works, its own work goes;
// after its outputs are in place, they stay whole. Where the parent left
// SIGPIPE ignored, the run ends with status 255 and says why on standard
// error, its work gone all the same.
TEST(Console, AReaderThatGoesEndsTheRunAsAnInterruptionDoes) {
    const Runs runs = clean_runs(wordy_savegame());
    for (const Command& command : commands(runs)) {
        SCOPED_TRACE(command.name);
        {
            SCOPED_TRACE("reader gone while the run works");
            TempDir dir;
            lay_down(dir.path(), command.before);
            EXPECT_EQ(run_with_reader_gone_after(dir.path(), command.args, 100), 128 + SIGPIPE);
            EXPECT_EQ(differences(snapshot(dir.path()), command.before), "");
        }
        {
            SCOPED_TRACE("reader gone before the run's last words");
            TempDir dir;
            lay_down(dir.path(), command.before);
            std::vector<std::string> quiet = command.args;
            quiet.insert(quiet.begin(), "-v");
            EXPECT_EQ(run_with_reader_gone_after(dir.path(), quiet, 0), 128 + SIGPIPE);
            EXPECT_EQ(differences(snapshot(dir.path()), command.after), "");
        }
        {
            SCOPED_TRACE("SIGPIPE ignored by the parent");
            TempDir dir;
            TempDir logs;
            lay_down(dir.path(), command.before);
            const auto redirect = stderr_into(logs / "err");
            EXPECT_EQ(run_with_reader_gone_after(dir.path(), command.args, 100, [redirect] {
                          signal(SIGPIPE, SIG_IGN);
                          redirect();
                      }),
                      255);
            EXPECT_EQ(read_file(logs / "err"), "wjpack: writing to standard output failed, Broken pipe: the run was "
                                               "stopped and nothing it made was kept\n");
            EXPECT_EQ(differences(snapshot(dir.path()), command.before), "");
        }
    }
}

// A console that cannot take the text (a full disk, /dev/full) ends the run
// with status 255 and one line on standard error, never status 0: while the
// run works, its work goes; a run whose last words were lost keeps its
// outputs, which were whole.
TEST(Console, AFullOneEndsTheRunWithStatus255) {
    const Runs runs = clean_runs(wordy_savegame());
    for (const Command& command : commands(runs)) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(command.name) + (quiet ? " with -v" : ""));
            TempDir dir;
            TempDir logs;
            lay_down(dir.path(), command.before);
            std::vector<std::string> args = command.args;
            if (quiet) args.insert(args.begin(), "-v");
            const pid_t pid = spawn(dir.path(), args, "/dev/full", stderr_into(logs / "err"));
            EXPECT_EQ(wait_for(pid), 255);
            EXPECT_EQ(read_file(logs / "err"),
                      quiet ? "wjpack: writing to standard output failed, No space left on device: some of the run's "
                              "messages were lost\n"
                            : "wjpack: writing to standard output failed, No space left on device: the run was "
                              "stopped and nothing it made was kept\n");
            EXPECT_EQ(differences(snapshot(dir.path()), quiet ? command.after : command.before), "");
        }
    }
}

// ---- signals and limits ------------------------------------------------------------

// Whether the child has not ended yet; an ended one is left to be waited for.
bool still_running(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A signal that the parent left ignored (nohup, a script's background jobs)
// stays ignored: the run does its whole job whenever it comes.
TEST(Signals, OneThatTheParentIgnoredStaysIgnored) {
    const Runs runs = clean_runs(slow_savegame());
    int during = 0;
    for (const Command& command : commands(runs)) {
        for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(command.name) + ", signal " + std::to_string(sig));
            TempDir dir;
            TempDir logs;
            lay_down(dir.path(), command.before);
            // Ignored from before the fork on, so that no signal finds the
            // child before it is ignored there.
            const auto before = signal(sig, SIG_IGN);
            const pid_t pid = spawn(dir.path(), command.args, logs / "out");
            signal(sig, before);
            // Sent again and again while the run lasts.
            int sent = 0;
            for (; still_running(pid) && kill(pid, sig) == 0; ++sent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            during += sent > 1;
            EXPECT_EQ(wait_for(pid), 0);
            EXPECT_EQ(differences(digested(snapshot(dir.path())), digested(command.after)), "");
        }
    }
    EXPECT_GT(during, 0) << "no run lasted long enough to be sent a signal";
}

// A limit on the size of files (ulimit -f) is a full disk like any other:
// the write fails, the message names the file, and nothing of the run is
// left; SIGXFSZ does not end it half-way.
TEST(Limits, AFileSizeLimitFailsTheWriteThatMeetsIt) {
    const Runs runs = clean_runs(wjfixture::compressed(wjfixture::build(wjfixture::realistic_sample(1 << 20, 2))));
    for (const Command& command : commands(runs)) {
        SCOPED_TRACE(command.name);
        TempDir dir;
        lay_down(dir.path(), command.before);
        const ToolRun run = run_tool(dir.path(), command.args, [] {
            const rlimit limit{64 << 10, 64 << 10};
            signal(SIGXFSZ, SIG_DFL);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        });
        EXPECT_EQ(run.status, 255) << run.out;
        const std::string failed = command.args[0] == "-x" ? "ERROR: Writing file game/uncompressed.data failed, "
                                                             "File too large\n"
                                                           : "ERROR: Writing file game/uncompressed.tmp failed, "
                                                             "File too large\n";
        EXPECT_TRUE(ends_with(run.out, failed)) << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
        EXPECT_EQ(differences(snapshot(dir.path()), command.before), "");
    }
}

// Where the system gives no thread at all (a limit on processes, a cgroup's
// pids.max), the run ends with the heap message and status 1 before it
// makes anything, the thread that watches for interruptions included. The
// limit binds only an ordinary user: as root, the tool runs as one.
TEST(Limits, NoThreadToBeHadEndsTheRunWithTheHeapMessage) {
    const Runs runs = clean_runs(wjfixture::compressed(tiny_bytes()));
    for (const Command& command : commands(runs)) {
        SCOPED_TRACE(command.name);
        TempDir dir;
        lay_down(dir.path(), command.before);
        hand_over(dir.path());
        const ToolRun run = run_tool(dir.path(), command.args, [] {
            drop_privileges();
            const rlimit limit{1, 1};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(126);
        });
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_TRUE(ends_with(run.out, "Can't alloc more memory")) << run.out;
        EXPECT_EQ(differences(snapshot(dir.path()), command.before), "");
    }
}

// ---- special files -----------------------------------------------------------------

// What dir holds, a special file marked as one and never read.
Files with_specials(const TempDir& dir) {
    return snapshot_with(dir.path(), [](const fs::path& p) {
        return fs::is_regular_file(p) ? read_file(p.string()) : std::string("<special>");
    });
}

// Where a file was wanted as an input, anything else (a named pipe, a
// device, a socket, a directory) ends the run at once, naming it and what it
// is: never read, never waited on. At an output's name, a named pipe or a
// socket is replaced as a link is.
TEST(SpecialFiles, AreRefusedAsInputsAndReplacedAsOutputs) {
    const Runs runs = clean_runs(wjfixture::compressed(tiny_bytes()));
    const auto fifo = [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); };
    const auto socket_at = [](const std::string& path) {
        ASSERT_EQ(mknod(path.c_str(), S_IFSOCK | 0600, 0), 0);
    };
    const struct {
        const char* name;
        Files files;
        std::function<void(const TempDir&)> plant;
        std::vector<std::string> args;
        std::string tail; // how the output ends; empty for a whole run
    } cases[] = {
        {"the savegame a named pipe", {}, [&](const TempDir& d) { fifo(d / "game.sav"); }, {"-x", "game.sav"},
         "Opening file game.sav, it is a named pipe, not a file\n"},
        {"the savegame a directory", {{"game.sav", kDirectory}}, nullptr, {"-x", "game.sav"},
         "Opening file game.sav, it is a directory, not a file\n"},
        {"the savegame a device", {}, [](const TempDir& d) { fs::create_symlink("/dev/zero", d / "game.sav"); },
         {"-x", "game.sav"}, "Opening file game.sav, it is a device, not a file\n"},
        {"a section file a named pipe", runs.extracted,
         [&](const TempDir& d) {
             fs::remove(d / "game/mods.json");
             fifo(d / "game/mods.json");
         },
         {"-v", "-c", "game"}, "Reading file game/mods.json, it is a named pipe, not a file\n"},
        {"a section file a socket", runs.extracted,
         [&](const TempDir& d) {
             fs::remove(d / "game/header.json");
             socket_at(d / "game/header.json");
         },
         {"-v", "-c", "game"}, "Reading file game/header.json, it is a socket, not a file\n"},
        {"remaining.data a named pipe", runs.extracted,
         [&](const TempDir& d) {
             fs::remove(d / "game/remaining.data");
             fifo(d / "game/remaining.data");
         },
         {"-v", "-c", "game"}, "Opening file game/remaining.data, it is a named pipe, not a file\n"},
        {"remaining.data a link to a device", runs.extracted,
         [](const TempDir& d) {
             fs::remove(d / "game/remaining.data");
             fs::create_symlink("/dev/urandom", d / "game/remaining.data");
         },
         {"-v", "-c", "game"}, "Opening file game/remaining.data, it is a device, not a file\n"},
        {"a named pipe at the new savegame's name", runs.extracted,
         [&](const TempDir& d) { fifo(d / "game_new.sav"); }, {"-v", "-c", "game"}, ""},
        {"a named pipe at an output of a reused directory", runs.extracted,
         [&](const TempDir& d) {
             fs::remove(d / "game/settings.json");
             fifo(d / "game/settings.json");
         },
         {"-v", "--forcedir", "-x", "game.sav"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lay_down(dir.path(), c.files);
        if (c.plant) c.plant(dir);
        const Files before = with_specials(dir);
        ToolRun run;
        finish_within(std::chrono::seconds(30), c.name, [&] { run = run_tool(dir.path(), c.args); });
        if (c.tail.empty()) {
            EXPECT_EQ(run.status, 0) << run.out;
            // A named pipe left at an output's name is marked, not read: reading
            // it would wait for a writer.
            const Files now = with_specials(dir);
            for (const char* name : {"game/settings.json", "game_new.sav"}) {
                if (now.count(name) != 0) {
                    EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
                }
            }
            continue;
        }
        EXPECT_EQ(run.status, 255);
        EXPECT_TRUE(ends_with(run.out, c.tail)) << run.out;
        EXPECT_EQ(differences(with_specials(dir), before), "");
    }
}

// ---- the output directory --------------------------------------------------------

// Two extractions of one savegame at once: whichever makes the directory
// first has it, and the other takes the next number; a link at the name,
// even one that leads nowhere, counts as taken.
TEST(OutputDirectory, ANameTakenAtTheSameMomentOrByADanglingLinkGoesToTheNextNumber) {
    const std::string savegame = wjfixture::compressed(wjfixture::build(wjfixture::realistic_sample(1 << 20, 4)));
    const Files complete = under(clean_run({{"cc.sav", savegame}}, {"-x", "cc.sav"}).files, "cc");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        write_file(dir / "cc.sav", savegame);
        const pid_t a = spawn(dir.path(), {"-x", "cc.sav"}, dir / "a.log");
        const pid_t b = spawn(dir.path(), {"-x", "cc.sav"}, dir / "b.log");
        EXPECT_EQ(wait_for(a), 0) << read_file(dir / "a.log");
        EXPECT_EQ(wait_for(b), 0) << read_file(dir / "b.log");
        const Files now = snapshot(dir.path());
        EXPECT_EQ(differences(under(now, "cc"), complete), "");
        Files second;
        for (const auto& [name, content] : under(now, "cc.0")) second["cc" + name.substr(4)] = content;
        EXPECT_EQ(differences(second, complete), "");
    }
    TempDir dir;
    write_file(dir / "cc.sav", savegame);
    fs::create_symlink("nowhere", dir / "cc");
    const ToolRun run = run_tool(dir.path(), {"-v", "-x", "cc.sav"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.rfind(kBanner + "Directory cc exists\nCreating directory cc.0\n", 0), 0u) << run.out;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "cc")));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

} // namespace
} // namespace e2e

#elif defined(_WIN32)

#include <iterator>

namespace e2e {
namespace {

// How many files and folders there are in dir, at any depth.
size_t entries_in(const TempDir& dir) {
    const fs::recursive_directory_iterator all(fs_path(dir.path()));
    return static_cast<size_t>(std::distance(fs::begin(all), fs::end(all)));
}

// A program started without standard handles (from a scheduler, a launcher
// without a console) still does its whole job, and the console's text does
// not end up in a file of the run.
TEST(StandardStreams, MissingHandlesAreNeverTakenByAFileOfTheRun) {
    TempDir dir;
    extract_into(dir, "game");
    const HANDLE process = start_tool(dir.path(), {"-c", "game"}, nullptr, nullptr);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(finish_tool(process), 0);
    const std::string assembled = read_file(dir / "game/uncompressed.tmp");
    EXPECT_EQ(assembled, kTiny);
    EXPECT_EQ(frames::decode(frames::decode(read_file(dir / "game_new.sav"))), assembled);
}

// A console pipe whose reader has gone ends the run with status -1, its own
// work gone, and one line on standard error.
TEST(Console, AReaderThatGoesEndsTheRunWithItsWorkGone) {
    TempDir dir;
    write_file(dir / "game.sav", wordy_savegame());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    TempDir logs;
    const HANDLE err = CreateFileW(fs_path(logs / "err").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE process = start_tool(dir.path(), {"-x", "game.sav"}, write_end, err);
    CloseHandle(write_end);
    CloseHandle(err);
    ASSERT_NE(process, nullptr);
    char chunk[100];
    DWORD n = 0;
    ReadFile(read_end, chunk, sizeof chunk, &n, nullptr);
    CloseHandle(read_end);
    EXPECT_EQ(finish_tool(process), -1);
    EXPECT_EQ(read_file(logs / "err"), native_text("wjpack: writing to standard output failed, Broken pipe: the run "
                                                   "was stopped and nothing it made was kept\n"));
    EXPECT_EQ(entries_in(dir), 1u) << "only game.sav";
}

// A named pipe as the savegame is refused at once, naming what it is.
TEST(SpecialFiles, ANamedPipeAsTheSavegameIsRefusedAtOnce) {
    const std::string name = "\\\\.\\pipe\\wjpack-test-" + std::to_string(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeW(child_process::widen(name).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    TempDir dir;
    ToolRun run;
    finish_within(std::chrono::seconds(30), name, [&] { run = run_tool(dir.path(), {"-x", name}); });
    CloseHandle(pipe);
    EXPECT_EQ(run.status, kFatalStatus);
    EXPECT_TRUE(run.out.size() >= 2 && run.out.find(native_text("Opening file " + name +
                                                               ", it is a named pipe, not a file\n")) !=
                                          std::string::npos)
        << run.out;
}

} // namespace
} // namespace e2e

#endif
