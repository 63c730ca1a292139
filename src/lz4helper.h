// Whole-buffer LZ4 frame codec. Every failure ends the process.
#pragma once

#include <cstddef>

#include <lz4frame.h>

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

// Both hand the caller an output buffer from memory_alloc_large, which the
// caller releases with memory_free_large.

// Decodes every frame in the input into one output buffer owned by the caller.
bool decompressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen);

// Takes decoded bytes in order, piece by piece. It runs on a thread of its own,
// so it must not end the process; it keeps a failure for its owner to report.
typedef struct s_lz4helper_sink {
    void (*take)(void* user, const void* bytes, size_t length);
    void* user;
} lz4helper_sink;

// As decompressBuffer, with the same lines and the same output, and every
// decoded byte handed to sink while decoding goes on. The sink has had them
// all when the call returns.
bool decompressBufferToSink(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen,
                            const lz4helper_sink* sink);
// As decompressBufferToSink, for an input in a block from memory_alloc_large
// that the caller needs no more: the input decoded for good is given back on
// the way, so that the output can reuse its memory. The caller still releases
// the block, and reads nothing in it afterwards.
bool decompressBufferToSinkGivingBack(void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen,
                                      const lz4helper_sink* sink);
// Encodes the input as one frame with the tool's fixed settings.
bool compressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen);
// As compressBuffer, for the inlen bytes at the start of *buffer (a block from
// memory_alloc_large, which the call takes over): the frame takes their place
// in the same block, which may move, and *buffer is set to it. The lines and
// the frame are those of compressBuffer; no second block of fresh memory is
// needed.
bool compressBufferInPlace(void** buffer, size_t inlen, size_t* outlen);

bool decompressBufferInner(lz4helper_dctx* helper_ctx);
bool compressBufferInner(lz4helper_cctx* helper_ctx);
