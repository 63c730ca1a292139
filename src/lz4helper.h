// The LZ4 frame codec: frames decoded and encoded as streams, in bounded
// memory, and the whole-buffer functions on top of them. Whichever way a
// frame goes through, the console shows the lines of a codec that held the
// whole input and output in memory, computed from the sizes it would have had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <lz4frame.h>

#include "pipeline.h"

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

// ---- whole buffers ----------------------------------------------------------------
//
// The output comes from memory_alloc, at least one byte even when empty, and
// is the caller's to release with free. A failure ends the process after its
// lines; the inner functions report it and return false instead.

bool decompressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen);
bool compressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen);
bool decompressBufferInner(lz4helper_dctx* helper_ctx);
bool compressBufferInner(lz4helper_cctx* helper_ctx);

// ---- streams ------------------------------------------------------------------------

// What a decoding pass did, as much of it as the console lines need: where
// its frames ended in the output and how it stopped.
struct lz4helper_dtrace {
    // Frame ends in output order; a run of equally spaced ones is kept as one.
    struct FrameEnds {
        size_t first;
        size_t step;
        size_t count;
        bool afterStop; // see stopBeforeEnd
    };
    enum Outcome { COMPLETE, CUT, FAILED };

    std::vector<FrameEnds> frameEnds;
    size_t produced = 0; // output bytes
    Outcome outcome = COMPLETE;
    // CUT: the output position at which the last input byte was taken in.
    // FAILED: the output position at which the failure was found.
    size_t endAt = 0;
    // A library call whose output room ended at endAt would have stopped
    // there before it came to the end (it had read a block header that
    // needs room for its data).
    bool stopBeforeEnd = false;
    size_t error = 0; // FAILED: the library's error code
};

// What an encoding pass did.
struct lz4helper_etrace {
    enum Step { NONE, BEGIN, UPDATE, END };

    size_t consumed = 0; // input bytes
    size_t header = 0;   // bytes of the frame header
    size_t updated = 0;  // bytes of every whole block: the update step's output
    size_t produced = 0; // bytes of the whole frame
    Step failedAt = NONE;
    size_t error = 0; // the library's error code, when failedAt is set
};

// Decodes every frame of in into out with the context dctx. Bad input is
// not an error here: the pass stops and says why in its trace.
void lz4helper_decode(LZ4F_dctx* dctx, StageInput& in, StageOutput& out, lz4helper_dtrace& trace);

// Encodes in as one frame with the tool's settings into out, with the
// context cctx for the frame header and its end; the blocks are compressed
// on pool, or on the calling thread when pool is null. The frame is byte for
// byte the one a single library context makes.
void lz4helper_encode(LZ4F_cctx* cctx, StageInput& in, StageOutput& out, JobPool* pool, lz4helper_etrace& trace);

// The progress lines the whole-buffer codec prints for a pass over srcSize
// bytes of input that went as the trace says.
void lz4helper_print_decoding(size_t srcSize, const lz4helper_dtrace& trace);
void lz4helper_print_encoding(size_t srcSize, const lz4helper_etrace& trace);

// The library's name for what stopped a pass; null after a pass that succeeded.
const char* lz4helper_failure(const lz4helper_dtrace& trace);
const char* lz4helper_failure(const lz4helper_etrace& trace);
// Ends the process on a pass's failure with the codec's two lines.
[[noreturn]] void lz4helper_end(const char* failure);

// Takes the output of a chain of passes on the calling thread; false once it
// wants no more.
using lz4helper_take = std::function<bool(ByteView)>;

// Frames nested in one another: as many passes as there are traces, each on
// a thread of its own, the first reading in and the last handing its output
// to take. A pass that fails stops at once; the passes before it go on to
// the end of their frames, so that each trace is what a pass over the whole
// input would have found. After take refuses, the passes still decode to
// the end and only drop their output. Fails only as the process does (an
// exception from a pass is thrown again here once all have stopped).
void lz4helper_decode_nested(StageInput& in, const lz4helper_take& take, std::vector<lz4helper_dtrace>& traces);
void lz4helper_encode_nested(StageInput& in, const lz4helper_take& take, std::vector<lz4helper_etrace>& traces);
