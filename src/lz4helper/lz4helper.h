// The LZ4 frame codec. Its layers, each calling only the ones below it:
//   lz4helper_stream.h  the passes: frames decoded and encoded as streams in
//                       bounded memory, and chains of them over nested frames;
//   lz4helper_lines.h   the console lines of a pass, computed from its trace;
//   this file           whole buffers in and out, on top of both.
// Including this header gives all three.
#pragma once

#include <cstddef>
#include <vector>

#include <lz4frame.h>

#include "lz4helper/lz4helper_lines.h"
#include "lz4helper/lz4helper_stream.h"

// Nested frames decoded as lz4helper_decode_nested does, each pass traced
// for its console lines.
void lz4helper_decode_nested(StageInput& in, const ChainTake& take, std::vector<DecodeTrace>& traces,
                             JobPool* pool = nullptr, const ChainRoom& room = kChainAlone);

typedef struct s_lz4helper_dctx {
    size_t srcSize;
    const void* srcBuf;
    void* dstBuf;
    size_t dstSize;
    LZ4F_decompressionContext_t lz4ctx;
    const char* errstring;
} lz4helper_dctx;

typedef struct s_lz4helper_cctx {
    size_t srcSize;
    const void* srcBuf;
    void* dstBuf;
    size_t dstSize;
    LZ4F_compressionContext_t lz4ctx;
    const char* errstring;
} lz4helper_cctx;

// The output comes from memory_alloc, at least one byte even when empty, and
// is the caller's to release with free. A failure ends the process after its
// lines; the inner functions print the first line and return false instead,
// with the library's name of the failure in errstring.
bool decompressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen);
bool compressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen);
bool decompressBufferInner(lz4helper_dctx* helper_ctx);
bool compressBufferInner(lz4helper_cctx* helper_ctx);

// The version of the LZ4 library the tool runs with, as it tells it.
const char* lz4helper_library_version();
