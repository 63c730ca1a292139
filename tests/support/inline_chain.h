// The codec's chains of passes with every pass run on the calling thread,
// one after the other: each writes its whole output into a pipe before the
// next one reads it. The passes' traces and output do not depend on when
// their input arrives or in what pieces, so this gives what the threaded
// chains give (a test holds them together), without starting a thread: the
// fuzz target runs thousands of inputs a second this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lz4helper/lz4helper.h"
#include "support/memfunc.h"
#include "lz4helper/pipeline.h"

namespace inline_chain {

// Chunks smaller than the threaded chain's, so that small inputs cross
// chunk boundaries too.
constexpr size_t kChunk = 4099;

// run_chain's contract, stage after stage on this thread. A pipe here holds
// as many chunks as its writer fills, so no stage ever waits.
inline void run(StageInput& in, const ChainTake& take, size_t count, const ChainStage& stage, size_t chunk = kChunk) {
    StageInput* from = &in;
    std::unique_ptr<ChunkPipe> pipe;
    for (size_t i = 0; i < count; ++i) {
        auto to = std::make_unique<ChunkPipe>(chunk, SIZE_MAX / chunk);
        stage(i, *from, *to);
        to->finish();
        from->abandon();
        pipe = std::move(to);
        from = pipe.get();
    }
    if (pipe) {
        while (std::optional<ChainPiece> piece = pipe->take()) {
            if (!take(std::move(*piece))) {
                break;
            }
        }
        pipe->abandon();
    }
}

// lz4helper_decode_nested and lz4helper_encode_nested, inline; the blocks of
// a frame are decoded and compressed on this thread as well.
inline void decode_nested(StageInput& in, const ChainTake& take, std::vector<DecodeTrace>& traces,
                          size_t chunk = kChunk) {
    run(in, take, traces.size(), [&](size_t i, StageInput& from, StageOutput& to) {
        lz4helper_decode(from, to, nullptr, traces[i]);
    }, chunk);
}

inline void encode_nested(StageInput& in, const ChainTake& take, std::vector<EncodeTrace>& traces,
                          size_t chunk = kChunk) {
    std::vector<Owned<LZ4F_cctx, LZ4F_freeCompressionContext>> contexts;
    for (size_t i = 0; i < traces.size(); ++i) {
        contexts.emplace_back(lz4helper_create_cctx());
    }
    run(in, take, traces.size(), [&](size_t i, StageInput& from, StageOutput& to) {
        lz4helper_encode(contexts[i].get(), from, to, nullptr, traces[i]);
    }, chunk);
}

} // namespace inline_chain
