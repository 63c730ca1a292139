// Helpers shared by the tests: running code that may end the process, with its
// standard output captured, and temporary directories.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/misc.h"

// Built with AddressSanitizer, which reserves terabytes of address space: no
// address-space limit can be set on such a process.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What a run printed and how it ended.
struct Outcome {
    std::string out;        // everything written to standard output
    bool exited = false;    // true when the code ended the process through wjexit
    int status = 0;         // the exit status, when exited
};

// Paths are UTF-8 strings, as the tool takes them; on Windows the test
// programs run with UTF-8 as their code page, like the tool.
inline std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

#ifdef _WIN32
constexpr char kPathSep = '\\';
#else
constexpr char kPathSep = '/';
#endif

// An expected path written with '/', in the platform's spelling.
inline std::string native_path(std::string path) {
    for (char& c : path) {
        if (c == '/') {
            c = kPathSep;
        }
    }
    return path;
}

// An expected console text written with '\n', as it arrives through a
// standard output in text mode: with "\r\n" on Windows.
inline std::string native_text(const std::string& text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
#else
    return text;
#endif
}

#ifndef _WIN32
// A child's exit status from waitpid, or 128 plus the signal that ended it,
// as a shell reports it.
inline int exit_status(int wstatus) {
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}
#endif

namespace test_detail {

#ifdef _WIN32
// A path in the temporary directory that no other test process uses: the
// process id and a counter, with the clock against a reused id. Creating the
// file or directory exclusively settles any race.
inline std::filesystem::path fresh_temp_path(const char* stem) {
    static std::atomic<unsigned> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::filesystem::temp_directory_path() /
           (stem + std::to_string(_getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(ticks));
}
#endif

// An empty file for capture(), open as a descriptor with the same text or
// binary mode as standard output: the descriptor's mode travels with dup2,
// and the capture must see the line ends the console would.
inline int open_capture_file(std::string& path) {
#ifdef _WIN32
    const int mode = _setmode(_fileno(stdout), _O_BINARY);
    if (mode != -1) {
        _setmode(_fileno(stdout), mode);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = fresh_temp_path("wjcapture");
        const int fd = _wopen(candidate.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | (mode == -1 ? _O_TEXT : mode),
                              _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            path = candidate.u8string();
            return fd;
        }
    }
    throw std::runtime_error("no capture file in the temporary directory");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "wjcaptureXXXXXX").string();
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) {
        throw std::runtime_error("no capture file in the temporary directory");
    }
    path = pattern;
    return fd;
#endif
}

} // namespace test_detail

// An anonymous read/write binary stream, gone when closed. The C library's
// tmpfile() does this on Linux; on Windows it makes its file in the root of
// the current drive, which a user is seldom allowed to write.
inline FILE* temporary_stream() {
#ifdef _WIN32
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = _wopen(test_detail::fresh_temp_path("wjstream").c_str(),
                              _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            return _fdopen(fd, "w+b");
        }
    }
    throw std::runtime_error("no temporary stream in the temporary directory");
#else
    return std::tmpfile();
#endif
}

#ifndef _WIN32
namespace test_detail {

// The capture files, one for each level of captures inside captures, made
// once and emptied for every capture: making and removing a file for each
// one cost the fuzz target a third of its time.
inline int reused_capture_file(size_t depth) {
    static std::vector<int> files;
    while (files.size() <= depth) {
        std::string path;
        files.push_back(open_capture_file(path));
        unlink(path.c_str());
    }
    const int fd = files[depth];
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        throw std::runtime_error("the capture file cannot be emptied");
    }
    return fd;
}

// Everything written to fd so far.
inline std::string captured_text(int fd) {
    std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = pread(fd, &text[got], text.size() - got, static_cast<off_t>(got));
        if (n <= 0) {
            throw std::runtime_error("the capture file cannot be read");
        }
        got += static_cast<size_t>(n);
    }
    return text;
}

} // namespace test_detail
#endif

// Runs fn with standard output redirected into a temporary file; a wjexit()
// inside fn is caught and recorded instead of ending the test process.
inline Outcome capture(const std::function<void()>& fn) {
    Outcome result;
    std::fflush(stdout);
#ifdef _WIN32
    std::string path;
    const int tmp = test_detail::open_capture_file(path);
    const int out_fd = _fileno(stdout);
    const int saved = _dup(out_fd);
    _dup2(tmp, out_fd);
#else
    static size_t depth = 0;
    const int tmp = test_detail::reused_capture_file(depth);
    const int saved = dup(STDOUT_FILENO);
    dup2(tmp, STDOUT_FILENO);
    ++depth;
#endif
    try {
        fn();
    } catch (const WJExit& e) {
        result.exited = true;
        result.status = e.status;
    }
    std::fflush(stdout);
#ifdef _WIN32
    _dup2(saved, out_fd);
    _close(saved);
    _close(tmp);
    std::ifstream in(fs_path(path), std::ios::binary);
    result.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    in.close();
    std::error_code ec;
    std::filesystem::remove(fs_path(path), ec);
#else
    --depth;
    dup2(saved, STDOUT_FILENO);
    close(saved);
    result.out = test_detail::captured_text(tmp);
#endif
    return result;
}

// Runs fn on a thread of its own and waits for it at most `limit`. Code
// that hangs then fails the test instead of stalling the run of the suite:
// the test program ends at once, with a message naming `what` on standard
// error, since a thread that hangs cannot be stopped and holds on to the
// test's objects. What fn throws is thrown again here.
inline void finish_within(std::chrono::seconds limit, const std::string& what, const std::function<void()>& fn) {
    std::packaged_task<void()> task(fn);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) == std::future_status::timeout) {
        std::fprintf(stderr, "%s did not end within %lld s: it hangs\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    done.get();
}

// A fresh directory in the system's temporary directory, removed with
// everything in it at the end.
class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path candidate = test_detail::fresh_temp_path("wjtest");
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate.u8string();
            }
        }
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "wjtestXXXXXX").string();
        if (mkdtemp(&pattern[0]) != nullptr) {
            path_ = pattern;
        }
#endif
        if (path_.empty()) {
            throw std::runtime_error("no test directory in the temporary directory");
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(fs_path(path_), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + kPathSep + name; }

private:
    std::string path_;
};

// The names in a directory, sorted.
inline std::vector<std::string> listing(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fs_path(directory))) {
        names.push_back(entry.path().filename().u8string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// How many entries a directory holds.
inline std::ptrdiff_t entry_count(const std::string& directory) {
    return std::distance(std::filesystem::directory_iterator(fs_path(directory)), std::filesystem::directory_iterator());
}

// A whole file, read through the stream's buffer (some tests read several
// MiB); nothing for a file that cannot be read.
// In one read where the size is known: the tests read files of many MiB.
inline std::string read_file(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) {
        std::ifstream again(fs_path(path), std::ios::binary);
        std::ostringstream content;
        content << again.rdbuf();
        return content.str();
    }
    std::string content(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(&content[0], size);
    content.resize(static_cast<size_t>(in.gcount()));
    return content;
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
