// Helpers shared by the tests: running code that may end the process, with its
// standard output captured, and temporary directories.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "misc.h"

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

// Runs fn with standard output redirected into a temporary file; a wjexit()
// inside fn is caught and recorded instead of ending the test process.
inline Outcome capture(const std::function<void()>& fn) {
    Outcome result;
    std::fflush(stdout);
    char path[] = "/tmp/wjcaptureXXXXXX";
    const int tmp = mkstemp(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(tmp, STDOUT_FILENO);
    try {
        fn();
    } catch (const WJExit& e) {
        result.exited = true;
        result.status = e.status;
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(tmp);
    std::ifstream in(path, std::ios::binary);
    result.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(path);
    return result;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/wjtestXXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
