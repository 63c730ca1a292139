// Shared set-up of the fuzz targets: silence the tool's console output and give
// each process a scratch directory on a memory-backed file system when there is one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

namespace fuzz_support {

// The tool prints every step; at thousands of runs a second that output only slows the fuzzer.
inline void silence_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// A fresh directory for this process, removed when the process ends normally.
// Never destroyed itself, so that the removal at exit can still name it.
inline const std::string& scratch_dir() {
    static const std::string* const dir = [] {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        auto* path = new std::string(std::string(base) + "/wjfuzzXXXXXX");
        if (!mkdtemp(path->data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return path;
    }();
    return *dir;
}

inline void write_file(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) std::abort();
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty directory at path, made anew.
inline void fresh_dir(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directory(path);
}

} // namespace fuzz_support
