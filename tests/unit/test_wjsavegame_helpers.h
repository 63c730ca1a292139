// Shared pieces of the savegame model tests: streams over bytes, owned
// records and trees, and a scoped verbosity.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mervo/mervo.h"
#include "test_stream.h"
#include "test_support.h"
#include "support/settings.h"
#include "wjsavegame/wjsavegame.h"

using FilePtr = TestStream;

struct TreeFree {
    void operator()(VAR* v) const {
        while (v != nullptr) {
            VAR* next = v->next;
            var_free(v);
            v = next;
        }
    }
};
using TreePtr = std::unique_ptr<VAR, TreeFree>;

template <typename T>
using RecordPtr = std::unique_ptr<T, void (*)(T*)>;

// An anonymous read/write stream holding bytes, positioned at offset.
inline FilePtr stream_of(const std::string& bytes, long offset = 0) {
    FILE* fd = temporary_stream();
    std::fwrite(bytes.data(), 1, bytes.size(), fd);
    std::fseek(fd, offset, SEEK_SET);
    return FilePtr(fd);
}

// Everything in a stream, from its start.
inline std::string contents(FileStream* stream) {
    FILE* fd = stream->handle();
    std::fflush(fd);
    std::fseek(fd, 0, SEEK_END);
    const long size = std::ftell(fd);
    std::string bytes(static_cast<size_t>(size), '\0');
    std::fseek(fd, 0, SEEK_SET);
    if (size > 0 && std::fread(&bytes[0], 1, bytes.size(), fd) != bytes.size()) bytes.clear();
    return bytes;
}

// A tree in its text form.
inline std::string text_of(const VAR* tree) {
    FilePtr fd(temporary_stream());
    var_export(tree, fd.get(), 0);
    return contents(fd.get());
}

inline TreePtr parse(const std::string& text) { return TreePtr(var_import_buffer(text.data(), text.size())); }

class ScopedVerbose {
public:
    explicit ScopedVerbose(int level) : saved_(verbose) { verbose = level; }
    ~ScopedVerbose() { verbose = saved_; }
    ScopedVerbose(const ScopedVerbose&) = delete;
    ScopedVerbose& operator=(const ScopedVerbose&) = delete;

private:
    int saved_;
};
