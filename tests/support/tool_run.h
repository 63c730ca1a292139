// Runs the built tool as a child process and collects what it prints.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "child_process.h"
#include "raw_terminal.h"
#include "test_support.h"

struct ToolRun {
    std::string out;
    int status = -1;
};

// How a run that ends on a fatal error (exit status -1) looks to the parent:
// POSIX passes on the low eight bits only, Windows the whole value.
#ifdef _WIN32
constexpr int kFatalStatus = -1;
#else
constexpr int kFatalStatus = 255;
#endif

#ifdef _WIN32

// Starts the tool in cwd with args (UTF-8), its standard output and error on
// the given handles, which must be inheritable; the caller closes its own
// copies once the process has started, so that no later child inherits them.
// A process handle, or null after a failure the test has been told of.
inline HANDLE start_tool(const std::string& cwd, const std::vector<std::string>& args, HANDLE out, HANDLE err) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    return child_process::start(child_process::beside_test_program(WJPACK_BINARY), "wjpack", cwd, args, startup);
}

// Waits for the process to end and gives its exit status.
inline int finish_tool(HANDLE process) {
    return child_process::finish(process);
}

// Windows binds everyone, also an administrator, by the read-only attribute:
// nothing to hand over to a user it binds (see the Linux version).
inline void hand_over(const std::string&) {}

// Starts the tool in cwd with args (UTF-8); standard error stays with the
// test. Nothing can run in the tool's process before it starts here: tests
// that need in_child run on Linux only.
inline ToolRun run_tool(const std::string& cwd, const std::vector<std::string>& args,
                        const std::function<void()>& in_child = nullptr) {
    if (in_child) {
        ADD_FAILURE() << "in_child needs fork";
        return {};
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return {};
    }
    // Only the write end goes to the child: with the read end open there too,
    // the pipe would never report its end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const HANDLE process = start_tool(cwd, args, write_end, GetStdHandle(STD_ERROR_HANDLE));
    CloseHandle(write_end);
    if (process == nullptr) {
        CloseHandle(read_end);
        return {};
    }
    ToolRun run;
    char chunk[65536];
    DWORD n = 0;
    while (ReadFile(read_end, chunk, sizeof(chunk), &n, nullptr) && n > 0) {
        run.out.append(chunk, n);
    }
    CloseHandle(read_end);
    run.status = finish_tool(process);
    return run;
}

#else

// For in_child: the tool gets at most mib MiB of address space. The C
// library's allocator reserves address space for each thread that
// allocates (an arena of 64 MiB), which such a limit counts as memory used:
// held to one arena, the tool's threads take what they use and no more.
inline void limit_address_space(size_t mib) {
    setenv("MALLOC_ARENA_MAX", "1", 1);
    const rlim_t bytes = static_cast<rlim_t>(mib) << 20;
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        _exit(126);
    }
}

// For in_child: every write past bytes into a file fails ("File too large"),
// as it would on a disk that is full there.
inline void limit_file_size(uint64_t bytes) {
    const rlimit limit{bytes, bytes};
    signal(SIGXFSZ, SIG_IGN); // the write fails instead, and exec keeps it so
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(126);
    }
}

// The user and group the tool runs as where the tests run as root, whom file
// permissions do not bind.
constexpr uid_t kUnprivileged = 65534;

// For in_child: as root, become the unprivileged user, so that permissions
// bind the tool as they bind anyone else; otherwise nothing changes.
inline void drop_privileges() {
    if (geteuid() != 0) {
        return;
    }
    if (setgroups(0, nullptr) != 0 || setgid(kUnprivileged) != 0 || setuid(kUnprivileged) != 0) {
        _exit(126);
    }
}

// As root, gives path and everything under it to the unprivileged user, who
// then meets its permissions as its owner, as a user running the tests would.
inline void hand_over(const std::string& path) {
    if (geteuid() != 0) {
        return;
    }
    bool failed = lchown(path.c_str(), kUnprivileged, kUnprivileged) != 0;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            failed = lchown(entry.path().c_str(), kUnprivileged, kUnprivileged) != 0 || failed;
        }
    }
    if (failed) {
        ADD_FAILURE() << "cannot hand " << path << " over";
    }
}

namespace process_detail {

// Whether a user other than the file's owner may run the file at path:
// every folder on the way may be entered by others, and the file run.
inline bool runnable_by_others(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
        return false;
    }
    for (std::filesystem::path dir = std::filesystem::absolute(path).parent_path();; dir = dir.parent_path()) {
        if (stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
            return false;
        }
        if (dir == dir.root_path()) {
            return true;
        }
    }
}

// A copy of the tool in a folder everyone may enter, gone when the tests end.
class ReachableTool {
public:
    ReachableTool() {
        if (geteuid() != 0 || runnable_by_others(WJPACK_BINARY)) {
            path_ = WJPACK_BINARY;
            return;
        }
        char dir[] = "/tmp/wjpack-tool-XXXXXX";
        if (mkdtemp(dir) == nullptr || chmod(dir, 0755) != 0) {
            path_ = WJPACK_BINARY;
            return;
        }
        dir_ = dir;
        path_ = dir_ + "/wjpack";
        std::error_code ec;
        std::filesystem::copy_file(WJPACK_BINARY, path_, ec);
        chmod(path_.c_str(), 0755);
    }
    ~ReachableTool() {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    ReachableTool(const ReachableTool&) = delete;
    ReachableTool& operator=(const ReachableTool&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

} // namespace process_detail

// The tool as the tests run it. The tests that bind it by permissions run it
// as an unprivileged user where they run as root, and that user must reach
// it: a build in a folder only root may enter (a clone in root's home,
// mode 0700) is run from a copy that everyone may reach. Made before any
// test starts a process, so that no child makes one of its own.
inline const process_detail::ReachableTool kTool;

// In a child process: becomes the tool, started as "wjpack" with args; ends
// the child with status 127 when the tool cannot be started.
[[noreturn]] inline void exec_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    static char name[] = "wjpack";
    argv.push_back(name);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(kTool.path().c_str(), argv.data());
    _exit(127);
}

// Starts the tool in cwd with args and its standard output on out, the
// child's end of a pipe or terminal, and collects everything that arrives at
// in, the test's end, until the child's side is closed. Standard error stays
// with the test, so sanitizer reports show there (and change the exit
// status). in_child runs in the child just before the tool starts (limits,
// privileges).
inline ToolRun run_tool_over(int in, int out, const std::string& cwd, const std::vector<std::string>& args,
                             const std::function<void()>& in_child) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(in);
        dup2(out, STDOUT_FILENO);
        close(out);
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        if (in_child) {
            in_child();
        }
        exec_tool(args);
    }
    close(out);
    ToolRun run;
    char chunk[65536];
    ssize_t n;
    // A pipe reads 0 at its end; a terminal's master side fails with EIO.
    while ((n = read(in, chunk, sizeof(chunk))) > 0) {
        run.out.append(chunk, static_cast<size_t>(n));
    }
    close(in);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = exit_status(wstatus);
    return run;
}

// The tool with its standard output on a pipe, as when it is redirected.
inline ToolRun run_tool(const std::string& cwd, const std::vector<std::string>& args,
                        const std::function<void()>& in_child = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    return run_tool_over(fds[0], fds[1], cwd, args, in_child);
}

// The tool with its standard output on a pseudo-terminal. The terminal is
// raw, so that the bytes arrive as written (no line feed turned into CR LF).
inline ToolRun run_tool_on_terminal(const std::string& cwd, const std::vector<std::string>& args) {
    int master = -1;
    int slave = -1;
    if (!open_raw_terminal(master, slave)) {
        return {};
    }
    return run_tool_over(master, slave, cwd, args, nullptr);
}

#endif
