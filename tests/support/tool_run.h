// Runs the built tool as a child process and collects what it prints.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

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

namespace process_detail {

inline std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    std::wstring wide(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, &wide[0], static_cast<int>(wide.size()));
    return wide;
}

// Appends one argument so that the child's C runtime splits it back out
// unchanged: quoted when it is empty or holds blanks or quotes; inside the
// quotes, backslashes are doubled only where a quote follows them.
inline void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// The build names the tool by its file name; it lies beside the test program.
inline std::wstring tool_path() {
    std::wstring self(MAX_PATH, L'\0');
    DWORD length;
    while ((length = GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size()))) >= self.size()) {
        self.resize(2 * self.size());
    }
    self.resize(length);
    return self.substr(0, self.find_last_of(L"\\/") + 1) + widen(WJPACK_BINARY);
}

} // namespace process_detail

// Starts the tool in cwd with args (UTF-8); standard error stays with the
// test.
inline ToolRun run_tool(const std::string& cwd, const std::vector<std::string>& args) {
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

    std::wstring line = L"wjpack";
    for (const std::string& arg : args) {
        line += L' ';
        process_detail::append_argument(line, process_detail::widen(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    const std::wstring tool = process_detail::tool_path();
    const std::wstring dir = process_detail::widen(cwd);
    const BOOL started =
        CreateProcessW(tool.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &startup, &child);
    CloseHandle(write_end);
    if (!started) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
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
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    run.status = static_cast<int>(code);
    return run;
}

#else

// Starts the tool in cwd with args; standard error stays with the test, so
// sanitizer reports show there (and change the exit status).
inline ToolRun run_tool(const std::string& cwd, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        std::vector<char*> argv;
        static char name[] = "wjpack";
        argv.push_back(name);
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(WJPACK_BINARY, argv.data());
        _exit(127);
    }
    close(fds[1]);
    ToolRun run;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) {
        run.out.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

#endif
