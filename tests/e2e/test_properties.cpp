// Properties of the built tool that need a process of its own per case:
// every output file made unwritable (links, devices, permissions and a user
// they bind), and inputs built to exhaust the stack or the heap, under limits
// set on the process. The cases run several at a time. Truncations and
// corruptions of the input run in-process: tests/unit/test_wjpack_properties.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "frames.h"
#include "tool_run.h"
#include "section_files.h"
#include "test_support.h"
#include "wjfixture.h"

namespace {

namespace fs = std::filesystem;

// ---- running the tool ----------------------------------------------------------

struct ToolCase {
    ToolCase(std::vector<std::string> args_, std::string cwd_) : args(std::move(args_)), cwd(std::move(cwd_)) {}

    std::vector<std::string> args;
    std::string cwd;
    bool unprivileged = false; // run as a user that permissions bind, also when the tests run as root
    // Appended to the sanitizer's options, under the sanitizers.
    std::string sanitizer_options;
    // filled in by run_all
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err; // sanitizer reports land here; the tool itself never writes to it
    long max_rss_kb = 0; // Linux only: wine tells nothing of a process that has ended
};

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// A single allocation above this is a fault for the inputs here: none of them
// holds more than a few KiB of data.
constexpr size_t kAllocationLimitMb = 512;

#ifdef _WIN32

// A file for a child's standard output or error, open for it to inherit.
HANDLE inheritable_log(const std::string& path) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE file = CreateFileW(fs_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << path;
        return nullptr;
    }
    return file;
}

// Runs every case, a few processes at a time, and fills in how each ended.
// Windows has no limits to set on the tool (see ToolCase), and the tests
// that need them run on Linux only.
void run_all(std::vector<ToolCase>& runs) {
    constexpr size_t kParallel = 4;
    TempDir logs;
    std::vector<HANDLE> running;
    std::vector<size_t> running_case;
    size_t started = 0;
    while (started < runs.size() || !running.empty()) {
        if (started < runs.size() && running.size() < kParallel) {
            ToolCase& run = runs[started];
            EXPECT_FALSE(run.unprivileged) << "no unprivileged runs on Windows";
            const HANDLE out = inheritable_log(logs / (std::to_string(started) + ".out"));
            const HANDLE err = inheritable_log(logs / (std::to_string(started) + ".err"));
            const HANDLE process = out && err ? start_tool(run.cwd, run.args, out, err) : nullptr;
            CloseHandle(out);
            CloseHandle(err);
            if (process != nullptr) {
                running.push_back(process);
                running_case.push_back(started);
            }
            ++started;
            continue;
        }
        const DWORD ended = WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), FALSE, INFINITE);
        const size_t i = ended - WAIT_OBJECT_0;
        if (i >= running.size()) {
            ADD_FAILURE() << "waiting for the tool failed: " << GetLastError();
            return;
        }
        runs[running_case[i]].status = finish_tool(running[i]);
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        running_case.erase(running_case.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].out = read_file(logs / (std::to_string(i) + ".out"));
        runs[i].err = read_file(logs / (std::to_string(i) + ".err"));
    }
}

#else

[[noreturn]] void exec_case(const ToolCase& run, const std::string& out, const std::string& err) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || chdir(run.cwd.c_str()) != 0) _exit(127);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (run.unprivileged) drop_privileges();
    if (kSanitized) {
        // The sanitizer reserves terabytes of address space, so the limit goes to its allocator.
        const std::string options = "allocator_may_return_null=1:max_allocation_size_mb=" +
                                    std::to_string(kAllocationLimitMb) + run.sanitizer_options;
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    } else {
        // A run over these small inputs needs some 50 MiB of address space (the
        // threads' stacks and heaps, the pipes' chunks): the limit only stops
        // a huge allocation.
        const rlim_t limit = rlim_t{1} << 30;
        const rlimit address_space{limit, limit};
        setrlimit(RLIMIT_AS, &address_space);
    }
    exec_tool(run.args);
}

// Runs every case, a few processes at a time, and fills in how each ended.
void run_all(std::vector<ToolCase>& runs) {
    constexpr size_t kParallel = 4;
    TempDir logs;
    std::vector<pid_t> pids(runs.size(), -1);
    size_t started = 0, running = 0;
    auto reap_one = [&] {
        int wstatus = 0;
        rusage usage{};
        const pid_t pid = wait4(-1, &wstatus, 0, &usage);
        if (pid < 0) return;
        const size_t i = static_cast<size_t>(std::find(pids.begin(), pids.end(), pid) - pids.begin());
        if (i == pids.size()) return;
        runs[i].status = exit_status(wstatus);
        runs[i].max_rss_kb = usage.ru_maxrss;
        --running;
    };
    while (started < runs.size() || running > 0) {
        if (started < runs.size() && running < kParallel) {
            const std::string out = logs / (std::to_string(started) + ".out");
            const std::string err = logs / (std::to_string(started) + ".err");
            const pid_t pid = fork();
            if (pid == 0) exec_case(runs[started], out, err);
            pids[started++] = pid;
            ++running;
        } else {
            reap_one();
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].out = read_file(logs / (std::to_string(i) + ".out"));
        runs[i].err = read_file(logs / (std::to_string(i) + ".err"));
    }
}

#endif

std::string describe(const ToolCase& run) {
    std::string text = "wjpack";
    for (const std::string& arg : run.args) text += " " + arg;
    return text + "\nstatus " + std::to_string(run.status) + "\n--- stdout (tail)\n" +
           run.out.substr(run.out.size() > 600 ? run.out.size() - 600 : 0) + "\n--- stderr\n" + run.err;
}

// ---- unwritable output ---------------------------------------------------------

// Linux only: links, and a device that is always full.
#ifdef _WIN32
constexpr bool kLinks = false;
#else
constexpr bool kLinks = true;
#endif

enum class Trap { DevFull, Directory, ReadOnlyFile };

// Puts something that cannot be written in the place of path.
void set_trap(const std::string& path, Trap trap) {
    switch (trap) {
    case Trap::DevFull:
        fs::create_symlink("/dev/full", path);
        break;
    case Trap::Directory:
        fs::create_directory(path);
        break;
    case Trap::ReadOnlyFile:
        write_file(path, "older");
        fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        break;
    }
}

// Every output replaces a link at its name instead of writing through it: a
// link to a device that is always full is no trap. A directory is, and so is
// a file that may not be replaced, which is left as it was.
TEST(Properties, EveryOutputFileThatCannotBeWrittenEndsTheRunNamingIt) {
    const std::string save = section_files::fixture_savegame();
    struct Target {
        bool compressed;
        std::vector<std::string> args;
        std::string trapped; // relative to the case directory
    };
    std::vector<Target> targets;
    for (const char* name : section_files::kNames) {
        targets.push_back({false, {"--forcedir", "-x", "save.sav"}, std::string("save/") + name});
    }
    targets.push_back({true, {"--forcedir", "-x", "save.sav"}, "save/uncompressed.data"});
    targets.push_back({false, {"-c", "save"}, "save/uncompressed.tmp"});
    targets.push_back({false, {"-c", "save"}, "save_new.sav"});

    std::vector<Trap> traps = {Trap::Directory, Trap::ReadOnlyFile};
    if (kLinks) traps.push_back(Trap::DevFull);
    TempDir root;
    std::vector<ToolCase> runs;
    std::vector<std::string> trapped;
    std::vector<Trap> trap_of;
    for (const Trap trap : traps) {
        for (const Target& target : targets) {
            const std::string dir = section_files::case_dir(root, runs.size());
            write_file(dir + "/save.sav", target.compressed ? wjfixture::compressed(save) : save);
            fs::create_directory(dir + "/save");
            if (target.args[0] == "-c") {
                // A directory that packs cleanly, made by the tool itself.
                ToolCase extract{{"--forcedir", "-x", "save.sav"}, dir};
                std::vector<ToolCase> one{extract};
                run_all(one);
                ASSERT_EQ(one[0].status, 0) << describe(one[0]);
                fs::remove(dir + "/save/uncompressed.tmp");
            }
            set_trap(dir + "/" + target.trapped, trap);
            runs.push_back({target.args, dir});
            if (trap == Trap::ReadOnlyFile) {
                hand_over(dir);
                runs.back().unprivileged = !kWindows;
            }
            trapped.push_back(target.trapped);
            trap_of.push_back(trap);
        }
    }
    run_all(runs);

    for (size_t i = 0; i < runs.size(); ++i) {
        const ToolCase& run = runs[i];
        const std::string path = run.cwd + "/" + trapped[i];
        SCOPED_TRACE(trapped[i] + "\n" + describe(run));
        EXPECT_EQ(run.err, "");
        if (trap_of[i] == Trap::DevFull) {
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            continue;
        }
        EXPECT_EQ(run.status, kFatalStatus);
        EXPECT_NE(run.out.find(native_path(trapped[i])), std::string::npos);
        if (trap_of[i] == Trap::ReadOnlyFile) {
            fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
            EXPECT_EQ(read_file(path), "older");
        }
    }
}

// Linux only: permissions on a directory, and a user they bind. On Windows
// the read-only attribute of a directory does not keep files out of it.
#ifndef _WIN32
TEST(Properties, AReadOnlyDirectoryEndsExtractionAndPacking) {
    const std::string save = section_files::fixture_savegame();
    TempDir root;
    std::vector<ToolCase> runs;

    // Extraction into a directory that cannot take files.
    std::string dir = section_files::case_dir(root, 0);
    write_file(dir + "/save.sav", save);
    fs::create_directory(dir + "/save");
    hand_over(dir);
    chmod((dir + "/save").c_str(), 0555);
    runs.push_back({{"--forcedir", "-x", "save.sav"}, dir});

    // Packing a directory that cannot take its temporary file, and packing
    // beside it where the new savegame cannot be created.
    for (const bool parent : {false, true}) {
        dir = section_files::case_dir(root, runs.size());
        write_file(dir + "/save.sav", save);
        std::vector<ToolCase> extract{{{"-x", "save.sav"}, dir}};
        run_all(extract);
        ASSERT_EQ(extract[0].status, 0) << describe(extract[0]);
        hand_over(dir);
        chmod(parent ? dir.c_str() : (dir + "/save").c_str(), 0555);
        runs.push_back({{"-c", "save"}, dir});
    }
    for (ToolCase& run : runs) run.unprivileged = true;
    run_all(runs);
    for (const std::string& d : {root / "c0/save", root / "c1/save", root / "c2"}) chmod(d.c_str(), 0755);

    const char* const named[] = {"save/header.json", "save/uncompressed.tmp", "save_new.sav"};
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(describe(runs[i]));
        EXPECT_EQ(runs[i].err, "");
        EXPECT_EQ(runs[i].status, 255);
        EXPECT_NE(runs[i].out.find(named[i]), std::string::npos);
    }
}
#endif

// ---- inputs built to exhaust the stack or the heap ---------------------------------

TEST(Properties, DeepNestingInASectionFileIsRejectedWithAParserReport) {
    const std::string save = section_files::fixture_savegame();
    const size_t depth = 100000;
    const std::vector<std::string> texts = {
        std::string(depth, '['),
        std::string(depth, '[') + std::string(depth, ']'),
        [&] {
            std::string t;
            for (size_t i = 0; i < depth; ++i) t += "{\"a\":";
            return t;
        }(),
    };
    TempDir root;
    std::vector<ToolCase> runs;
    for (const std::string& text : texts) {
        const std::string dir = section_files::case_dir(root, runs.size());
        write_file(dir + "/save.sav", save);
        std::vector<ToolCase> extract{{{"-x", "save.sav"}, dir}};
        run_all(extract);
        ASSERT_EQ(extract[0].status, 0) << describe(extract[0]);
        write_file(dir + "/save/settings.json", text);
        runs.push_back({{"-c", "save"}, dir});
    }
    run_all(runs);
    for (const ToolCase& run : runs) {
        SCOPED_TRACE(describe(run));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, kFatalStatus);
        EXPECT_NE(run.out.find("Parser error at line 1: "), std::string::npos);
        EXPECT_LT(run.out.size(), 20000u); // one report, not one per level
    }
}

// The passes hold a few chunks of 1 MiB and the library's block buffers
// whatever the savegame's size: a small savegame's extraction and packing
// take about 3.5 MiB (23 MiB under the sanitizers, with their shadow and
// quarantine). Room held ahead and touched, as the whole-buffer codec once
// touched its 128 MiB under the sanitizers, shows at once.
constexpr long kSmallRunRssLimitKb = (kSanitized ? 64 : 16) * 1024;

// Linux only: wine tells nothing of the memory of a process that has ended.
#ifndef _WIN32
TEST(Properties, ASmallSavegameExtractsAndPacksInLittleMemory) {
    const std::string save = wjfixture::compressed(section_files::fixture_savegame());
    TempDir root;
    const std::string dir = section_files::case_dir(root, 0);
    write_file(dir + "/save.sav", save);
    std::vector<ToolCase> runs{{{"-x", "save.sav", "-c", "save"}, dir}};
    run_all(runs);
    SCOPED_TRACE(describe(runs[0]));
    EXPECT_EQ(runs[0].status, 0);
    EXPECT_LT(runs[0].max_rss_kb, kSmallRunRssLimitKb);
}

// A savegame of a few KB whose settings are a million empty entries (8 MB
// decoded, a settings.json of 48 MB): each section streams to its text file
// and its dump an entry at a time, so extraction takes what a small
// savegame takes, quiet or with the dumps, where holding the records and
// their trees took 500 MB.
TEST(Properties, MillionsOfEntriesExtractInLittleMemory) {
    constexpr uint32_t kEntries = 1000000;
    wjfixture::Savegame bomb;
    bomb.emptySettings = kEntries;
    const std::string save = wjfixture::compressed(wjfixture::build(bomb));
    ASSERT_LT(save.size(), 4096u);
    TempDir root;
    std::vector<ToolCase> runs;
    for (const char* quiet : {"-v", "-vv"}) {
        const std::string dir = section_files::case_dir(root, runs.size());
        write_file(dir + "/bomb.sav", save);
        runs.push_back({{quiet, "-x", "bomb.sav"}, dir});
        // The sanitizer keeps 256 MiB of freed blocks aside, which millions
        // of entries fill: without that, its memory is the tool's.
        runs.back().sanitizer_options = ":quarantine_size_mb=0";
    }
    run_all(runs);
    std::string entries;
    const std::string entry = "    {\n      \"key\": \"\",\n      \"value\": \"\"\n    }";
    for (uint32_t i = 0; i < kEntries; ++i) entries += entry + (i + 1 < kEntries ? ",\n" : "\n");
    for (const ToolCase& run : runs) {
        SCOPED_TRACE(describe(run));
        EXPECT_EQ(run.status, 0);
        EXPECT_LT(run.max_rss_kb, kSmallRunRssLimitKb);
        EXPECT_TRUE(read_file(run.cwd + "/bomb/settings.json") == "{\n  \"entries\": [\n" + entries + "  ]\n}\n");
    }
    // Every entry dumped, each in its two lines, before the next section.
    std::string dumps = "  numentries: 0x000F4240\n  entries: \n";
    for (uint32_t i = 0; i < kEntries; ++i) dumps += "    key: (wjstr: 0) \n    value: (wjstr: 0) \n";
    EXPECT_NE(runs[1].out.find(dumps + "Reading WJAfterSettings:\n"), std::string::npos);
}

// The same million entries set past (-s) and compared (-d) an entry at a
// time. -d's windows hold a few thousand entries, whatever the lists hold.
// -s takes what the codec takes for as much content, which its rooms fill
// up to the same bound at any size: as a savegame of the same size without
// entries takes.
TEST(Properties, MillionsOfEntriesAreSetAndComparedInLittleMemory) {
    TempDir root;
    const std::string dir = section_files::case_dir(root, 0);
    // Made in a process of their own: a run's peak counts this process's
    // memory, which it shares until it starts the tool, and a sanitizer
    // keeps what was freed.
    const pid_t maker = fork();
    if (maker == 0) {
        wjfixture::Savegame bomb;
        bomb.emptySettings = 1000000;
        const std::string bytes = wjfixture::build(bomb);
        wjfixture::Savegame plain;
        plain.remainder = std::string(bytes.size(), '\0');
        write_file(dir + "/bomb.sav", wjfixture::compressed(bytes));
        write_file(dir + "/plain.sav", wjfixture::compressed(wjfixture::build(plain)));
        bomb.settings = {{"k", "v"}};
        write_file(dir + "/other.sav", wjfixture::build(bomb));
        _exit(0);
    }
    int made = -1;
    ASSERT_EQ(waitpid(maker, &made, 0), maker);
    ASSERT_EQ(exit_status(made), 0);
    std::vector<ToolCase> runs{{{"-d", "bomb.sav", "other.sav"}, dir},
                               {{"-s", "header.money=1", "bomb.sav"}, dir},
                               {{"-s", "header.money=1", "plain.sav"}, dir}};
    for (ToolCase& run : runs) run.sanitizer_options = ":quarantine_size_mb=0";
    run_all(runs);
    SCOPED_TRACE(describe(runs[0]));
    EXPECT_EQ(runs[0].status, 1);
    EXPECT_NE(runs[0].out.find("settings.entries: 1000000 -> 1000001 entries\nsettings.entries \"k\": added (value "
                               "\"v\")\n"),
              std::string::npos);
    EXPECT_LT(runs[0].max_rss_kb, kSmallRunRssLimitKb);
    EXPECT_EQ(runs[1].status, 0);
    EXPECT_EQ(runs[2].status, 0);
    EXPECT_LT(runs[1].max_rss_kb, runs[2].max_rss_kb + (kSanitized ? 8 : 4) * 1024) << describe(runs[2]);
}

// A savegame of a few KB whose frames decode to 256 MiB (its remainder all
// zeros): a look at its header and a check of all of it each take what a
// small savegame takes, where decoding each piece of the file whole held
// all 256 MiB at once.
TEST(Properties, ADecompressionBombIsListedAndTestedInLittleMemory) {
    const std::string zeros(64 << 10, '\0');
    const std::string inner = frames::make(section_files::fixture_savegame()) + frames::make_repeated(zeros, 4096);
    const std::string bomb = frames::make(inner);
    ASSERT_LT(bomb.size(), 64u << 10);
    TempDir root;
    std::vector<ToolCase> runs;
    for (const char* look : {"-t", "-l"}) {
        const std::string dir = section_files::case_dir(root, runs.size());
        write_file(dir + "/bomb.sav", bomb);
        runs.push_back({{look, "bomb.sav"}, dir});
    }
    run_all(runs);
    const std::string tested = "bomb.sav: OK (its frames carry no checksum: the structure was checked, not the bytes)\n";
    const std::string listed = "bomb.sav\n  form: compressed\n  size: " + std::to_string(bomb.size()) + " bytes\n";
    for (const ToolCase& run : runs) {
        SCOPED_TRACE(describe(run));
        EXPECT_EQ(run.status, 0);
        EXPECT_LT(run.max_rss_kb, kSmallRunRssLimitKb);
    }
    EXPECT_NE(runs[0].out.find(tested), std::string::npos);
    EXPECT_NE(runs[1].out.find(listed), std::string::npos);
}
#endif

// A little-endian u32 in place at offset.
void put_u32(std::string& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

TEST(Properties, HugeCountsWithNothingBehindThemEndTheRunWithoutAHugeAllocation) {
    wjfixture::Savegame base;
    base.headerMods = {{"m", 1}};
    base.mods = {{"m", 1}};
    base.settings = {{"k", "v"}};
    base.modelrep = {{"m", 1}};
    base.remainder = std::string(300, 'r'); // room behind the diagnostic offset 255
    const wjfixture::Layout at = wjfixture::layout(base);
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
    };
    const Case cases[] = {
        {"string count 0xFFFFFFFF in the header", 36, 0xFFFFFFFFu},
        {"string count 0xFFFFFFFE in the settings", at.settings + 4, 0xFFFFFFFEu},
        {"header mod count 0x7FFFFFFF", 32, 0x7FFFFFFFu},
        {"mod count 0x7FFFFFFF", at.mods, 0x7FFFFFFFu},
        {"settings count 0x7FFFFFFF", at.settings, 0x7FFFFFFFu},
        {"model repository count 0x7FFFFFFF", at.modelrep, 0x7FFFFFFFu},
        {"model repository count 0xFFFFFFFF", at.modelrep, 0xFFFFFFFFu},
    };
    TempDir root;
    std::vector<ToolCase> runs;
    for (const Case& c : cases) {
        std::string bytes = wjfixture::build(base);
        put_u32(bytes, c.offset, c.value);
        const std::string dir = section_files::case_dir(root, runs.size());
        write_file(dir + "/big.sav", bytes);
        runs.push_back({{"-x", "big.sav"}, dir});
    }
    run_all(runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        const ToolCase& run = runs[i];
        SCOPED_TRACE(std::string(cases[i].what) + "\n" + describe(run));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, kFatalStatus);
        EXPECT_NE(run.out.find("Unexpected end of file:"), std::string::npos);
        EXPECT_FALSE(section_files::any_in(run.cwd + "/big"));
    }
}

} // namespace
