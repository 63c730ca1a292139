// The tool's streams over C streams that a test made itself.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "support/filefunc.h"

// A stream of the tool's kind over a C stream, closed when it goes.
class TestStream : public FileStream {
public:
    explicit TestStream(FILE* handle, std::string name = "test stream") : FileStream(handle, std::move(name)) {}
    TestStream(TestStream&& other) noexcept : FileStream(std::move(other)) {}
    ~TestStream() {
        if (handle_ != nullptr) {
            std::fclose(handle_);
        }
    }

    FileStream* get() { return this; }
};
