// An independent reference, kept by the tests alone: the whole-buffer codec
// as it was first built, over the library's frame functions, with the whole
// input and output in memory and one library call per loop pass into a
// room that grows in steps of 128 MiB. The tool does not work this way and
// shares no code with it, but its console lines, output and failures must
// be exactly these; the tests hold the tool against it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <lz4frame.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace whole_buffer {

constexpr size_t kGrowStep = 134217728;

struct Run {
    std::string lines;  // the progress lines, and the failure's first line
    std::string output; // what was decoded or encoded
    std::string error;  // the library's name of the failure; empty after success
};

// Growing memory that costs nothing until it is used, so that 128 MiB of
// room is cheap. Mapped straight from the system where it can be: a
// sanitizer's heap would mark every byte of the room on each growth. The
// mapping is kept for the thread's next room: mapping and unmapping 128 MiB
// for every pass cost the fuzz target most of its time, and the pages a
// large pass has touched once need not fault in again for the next.
class Room {
public:
#ifdef __linux__
    Room() : mapping_(std::move(spare())) {}
    ~Room() { spare() = std::move(mapping_); }
    void grow(size_t size) {
        size = std::max<size_t>(size, 1);
        if (size <= mapping_.size) return;
        void* grown = mapping_.bytes == nullptr
                          ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : mremap(mapping_.bytes, mapping_.size, size, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) std::abort();
        // Huge pages where the system offers them: a pass that fills 128 MiB
        // then takes 64 page faults instead of 32768 (and the mapping is kept).
        madvise(grown, size, MADV_HUGEPAGE);
        mapping_.bytes = static_cast<char*>(grown);
        mapping_.size = size;
    }
    char* at(size_t pos) { return mapping_.bytes + pos; }

private:
    struct Mapping {
        Mapping() = default;
        Mapping(Mapping&& other) noexcept : bytes(other.bytes), size(other.size) { other.bytes = nullptr; }
        Mapping& operator=(Mapping&& other) noexcept {
            std::swap(bytes, other.bytes);
            std::swap(size, other.size);
            return *this;
        }
        ~Mapping() {
            if (bytes != nullptr) munmap(bytes, size);
        }
        char* bytes = nullptr;
        size_t size = 0;
    };
    static Mapping& spare() {
        thread_local Mapping kept;
        return kept;
    }
    Mapping mapping_;
#else
    // From the heap, kept the same way: growing a block to 128 MiB and giving
    // it back for every pass is as costly there.
    Room() { swap(block_, spare()); }
    ~Room() { swap(block_, spare()); }
    void grow(size_t size) {
        size = std::max<size_t>(size, 1);
        if (size <= block_.size) return;
        char* grown = static_cast<char*>(std::realloc(block_.bytes, size));
        if (grown == nullptr) std::abort();
        block_.bytes = grown;
        block_.size = size;
    }
    char* at(size_t pos) { return block_.bytes + pos; }

private:
    struct Block {
        Block() = default;
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block() { std::free(bytes); }
        char* bytes = nullptr;
        size_t size = 0;
    };
    static void swap(Block& a, Block& b) {
        std::swap(a.bytes, b.bytes);
        std::swap(a.size, b.size);
    }
    static Block& spare() {
        thread_local Block kept;
        return kept;
    }
    Block block_;
#endif
};

inline Run decode(const std::string& input) {
    Run run;
    LZ4F_dctx* dctx = nullptr;
    LZ4F_createDecompressionContext(&dctx, 100);
    const size_t srcSize = input.size();
    size_t dstSize = srcSize;
    Room dst;
    dst.grow(dstSize);
    size_t srcPos = 0;
    size_t dstPos = 0;
    size_t hint = 0;
    while (srcPos < srcSize) {
        run.lines += "Loop... \n";
        if (dstPos + kGrowStep >= dstSize) {
            dstSize += kGrowStep;
            dst.grow(dstSize);
            run.lines += "Reallocing DstBuffer " + std::to_string(dstSize) + "\n";
        }
        size_t dstLen = dstSize - dstPos;
        size_t srcLen = srcSize - srcPos;
        hint = LZ4F_decompress(dctx, dst.at(dstPos), &dstLen, input.data() + srcPos, &srcLen, nullptr);
        if (LZ4F_isError(hint)) {
            run.error = LZ4F_getErrorName(hint);
            break;
        }
        dstPos += dstLen;
        srcPos += srcLen;
    }
    if (run.error.empty() && hint != 0) {
        run.error = "Unexpected end of LZ4 frame";
    }
    if (!run.error.empty()) {
        run.lines += "ERROR: " + run.error + "\n";
    } else {
        run.output.assign(dst.at(0), dstPos);
    }
    LZ4F_freeDecompressionContext(dctx);
    return run;
}

// The inner frame decoded after the outer one: outer is the first pass's run,
// and its failure ends unpacking there. The lines are both passes' in order;
// the output is the inner frame's content, empty after a failure.
inline Run decode_inner(const Run& outer) {
    if (!outer.error.empty()) return outer;
    Run run = decode(outer.output);
    run.lines.insert(0, outer.lines);
    return run;
}

// Both frames of a compressed savegame, the outer one first.
inline Run decode_nested(const std::string& input) {
    return decode_inner(decode(input));
}

inline LZ4F_preferences_t tool_preferences() {
    LZ4F_preferences_t pref{};
    pref.frameInfo.blockSizeID = LZ4F_max256KB;
    pref.frameInfo.blockMode = LZ4F_blockIndependent;
    pref.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    return pref;
}

inline Run encode(const std::string& input) {
    Run run;
    const LZ4F_preferences_t pref = tool_preferences();
    LZ4F_cctx* cctx = nullptr;
    LZ4F_createCompressionContext(&cctx, 100);
    size_t dstSize = std::max<size_t>(input.size(), LZ4F_HEADER_SIZE_MAX);
    Room dst;
    dst.grow(dstSize);
    size_t dstPos = LZ4F_compressBegin(cctx, dst.at(0), dstSize, &pref);
    const size_t maxsize = LZ4F_compressBound(input.size(), &pref);
    if (maxsize + dstPos >= dstSize) {
        dstSize += maxsize;
        dst.grow(dstSize);
        run.lines += "Reallocing DstBuffer " + std::to_string(dstSize) + " (added " + std::to_string(maxsize) + ")\n";
    }
    dstPos += LZ4F_compressUpdate(cctx, dst.at(dstPos), dstSize - dstPos, input.data(), input.size(), nullptr);
    if (dstPos + kGrowStep >= dstSize) {
        dstSize += kGrowStep;
        dst.grow(dstSize);
        run.lines += "Reallocing DstBuffer for compressEnd " + std::to_string(dstSize) + "\n";
    }
    dstPos += LZ4F_compressEnd(cctx, dst.at(dstPos), dstSize - dstPos, nullptr);
    run.output.assign(dst.at(0), dstPos);
    LZ4F_freeCompressionContext(cctx);
    return run;
}

} // namespace whole_buffer
