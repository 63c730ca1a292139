// Other programs started from a test: the tool itself (tool_run.h), and the
// lz4 command-line tool that some tests check the codec against.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace child_process {

#ifdef _WIN32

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

// The build puts the programs the tests start beside the test program: its
// paths are Unix ones, which Windows programs under wine cannot name.
inline std::wstring beside_test_program(const std::string& name) {
    std::wstring self(MAX_PATH, L'\0');
    DWORD length;
    while ((length = GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size()))) >= self.size()) {
        self.resize(2 * self.size());
    }
    self.resize(length);
    return self.substr(0, self.find_last_of(L"\\/") + 1) + widen(name);
}

// Starts program, named `name` in its command line, in cwd with args
// (UTF-8). A process handle, or null after a failure the test has been told
// of.
inline HANDLE start(const std::wstring& program, const std::string& name, const std::string& cwd,
                    const std::vector<std::string>& args, STARTUPINFOW& startup) {
    std::wstring line = widen(name);
    for (const std::string& arg : args) {
        line += L' ';
        append_argument(line, widen(arg));
    }
    PROCESS_INFORMATION child{};
    const std::wstring dir = widen(cwd);
    // Wine now and then fails to start a process when many start at once
    // (ERROR_INTERNAL_ERROR); the program has not run then, and is started again.
    DWORD error = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &startup,
                           &child)) {
            CloseHandle(child.hThread);
            return child.hProcess;
        }
        error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR) {
            break;
        }
        Sleep(100);
    }
    ADD_FAILURE() << "CreateProcessW failed: " << error;
    return nullptr;
}

// Waits for the process to end and gives its exit status.
inline int finish(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

#endif

// Runs the program `name` (on Windows the one beside the test program, else
// the one on the PATH) in cwd with args, with the test's own standard
// streams, and gives its exit status; -1 when it could not start.
inline int run(const std::string& name, const std::string& cwd, const std::vector<std::string>& args) {
#ifdef _WIN32
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    const HANDLE process = start(beside_test_program(name), name, cwd, args, startup);
    return process == nullptr ? -1 : finish(process);
#else
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) == 0) {
            execvp(name.c_str(), argv.data());
        }
        _exit(127);
    }
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
        return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
#endif
}

} // namespace child_process
