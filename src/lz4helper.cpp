#include "lz4helper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "memfunc.h"
#include "misc.h"

namespace {

// Free room kept ahead of the output position, so that a savegame's frame is
// decoded by one library call and the end step of encoding never runs short.
constexpr size_t kGrowStep = 134217728; // 128 MiB

constexpr unsigned kLz4Version = 100;

const char* const kUnexpectedEnd = "Unexpected end of LZ4 frame";

// An empty input still gets a block: a zero-byte allocation is fatal.
void* allocate_output(size_t size) {
    return memory_alloc_large(std::max<size_t>(size, 1));
}

bool fail(const char** errstring, size_t code) {
    *errstring = LZ4F_getErrorName(code);
    print_err(0, "%s\n", *errstring);
    return false;
}

LZ4F_preferences_t compress_preferences() {
    LZ4F_preferences_t pref;
    std::memset(&pref, 0, sizeof(pref));
    pref.frameInfo.blockSizeID = LZ4F_max256KB;
    pref.frameInfo.blockMode = LZ4F_blockIndependent;
    pref.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    pref.frameInfo.frameType = LZ4F_frame;
    pref.frameInfo.contentSize = 0;
    pref.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    pref.compressionLevel = 0;
    pref.autoFlush = 0;
    return pref;
}

// Releases what a working record still holds when the process ends on the way
// (wjexit throws); on success the output buffer has been handed over.
struct DecompressGuard {
    lz4helper_dctx& ctx;
    ~DecompressGuard() {
        memory_free_large(ctx.dstBuf);
        if (ctx.lz4ctx != nullptr) {
            LZ4F_freeDecompressionContext(ctx.lz4ctx);
        }
    }
};

struct CompressGuard {
    lz4helper_cctx& ctx;
    ~CompressGuard() {
        memory_free_large(ctx.dstBuf);
        if (ctx.lz4ctx != nullptr) {
            LZ4F_freeCompressionContext(ctx.lz4ctx);
        }
    }
};

char* at(void* buffer, size_t pos) {
    return static_cast<char*>(buffer) + pos;
}

const char* at(const void* buffer, size_t pos) {
    return static_cast<const char*>(buffer) + pos;
}

} // namespace

bool decompressBufferInner(lz4helper_dctx* helper_ctx) {
    lz4helper_dctx& ctx = *helper_ctx;
    ctx.dstSize = ctx.srcSize;
    ctx.dstBuf = allocate_output(ctx.dstSize);
    size_t srcPos = 0;
    size_t dstPos = 0;
    size_t errOrSizeHint = 0;

    LZ4F_decompressOptions_t options;
    std::memset(&options, 0, sizeof(options));

    while (srcPos < ctx.srcSize) {
        print(0, "Loop... \n");
        if (dstPos + kGrowStep >= ctx.dstSize) {
            ctx.dstSize += kGrowStep;
            ctx.dstBuf = memory_realloc_large(ctx.dstBuf, ctx.dstSize);
            print(0, "Reallocing DstBuffer %zu\n", ctx.dstSize);
        }
        size_t dstLen = ctx.dstSize - dstPos;
        size_t srcLen = ctx.srcSize - srcPos;
        errOrSizeHint = LZ4F_decompress(ctx.lz4ctx, at(ctx.dstBuf, dstPos), &dstLen,
                                        at(ctx.srcBuf, srcPos), &srcLen, &options);
        if (LZ4F_isError(errOrSizeHint)) {
            return fail(&ctx.errstring, errOrSizeHint);
        }
        dstPos += dstLen;
        srcPos += srcLen;
    }
    // The library still expecting bytes means the input stopped inside a frame.
    if (errOrSizeHint != 0) {
        ctx.errstring = kUnexpectedEnd;
        print_err(0, "%s\n", ctx.errstring);
        return false;
    }
    ctx.dstSize = dstPos;
    return true;
}

bool compressBufferInner(lz4helper_cctx* helper_ctx) {
    lz4helper_cctx& ctx = *helper_ctx;
    const LZ4F_preferences_t compressPref = compress_preferences();
    // The frame header must fit before any input is looked at, also for an
    // input shorter than the header.
    ctx.dstSize = std::max<size_t>(ctx.srcSize, LZ4F_HEADER_SIZE_MAX);
    ctx.dstBuf = allocate_output(ctx.dstSize);
    size_t srcPos = 0;
    size_t dstPos = 0;

    size_t result = LZ4F_compressBegin(ctx.lz4ctx, ctx.dstBuf, ctx.dstSize, &compressPref);
    if (LZ4F_isError(result)) {
        return fail(&ctx.errstring, result);
    }
    dstPos += result;

    const size_t maxsize = LZ4F_compressBound(ctx.srcSize, &compressPref);
    if (maxsize + dstPos >= ctx.dstSize) {
        ctx.dstSize += maxsize;
        ctx.dstBuf = memory_realloc_large(ctx.dstBuf, ctx.dstSize);
        print(0, "Reallocing DstBuffer %zu (added %zu)\n", ctx.dstSize, maxsize);
    }

    result = LZ4F_compressUpdate(ctx.lz4ctx, at(ctx.dstBuf, dstPos), ctx.dstSize - dstPos,
                                 at(ctx.srcBuf, srcPos), ctx.srcSize - srcPos, nullptr);
    if (LZ4F_isError(result)) {
        return fail(&ctx.errstring, result);
    }
    dstPos += result;
    srcPos = ctx.srcSize;

    if (dstPos + kGrowStep >= ctx.dstSize) {
        ctx.dstSize += kGrowStep;
        ctx.dstBuf = memory_realloc_large(ctx.dstBuf, ctx.dstSize);
        print(0, "Reallocing DstBuffer for compressEnd %zu\n", ctx.dstSize);
    }

    result = LZ4F_compressEnd(ctx.lz4ctx, at(ctx.dstBuf, dstPos), ctx.dstSize - dstPos, nullptr);
    if (LZ4F_isError(result)) {
        return fail(&ctx.errstring, result);
    }
    dstPos += result;

    ctx.dstSize = dstPos;
    return true;
}

bool decompressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen) {
    lz4helper_dctx ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.srcBuf = inbuffer;
    ctx.srcSize = inlen;
    DecompressGuard guard{ctx};

    const size_t created = LZ4F_createDecompressionContext(&ctx.lz4ctx, kLz4Version);
    if (LZ4F_isError(created)) {
        ctx.lz4ctx = nullptr;
        print_err(1, "LZ4 (createDecompressionContext) %s", LZ4F_getErrorName(created));
        wjexit(-1);
    }
    if (!decompressBufferInner(&ctx)) {
        print_err(1, "LZ4 %s\n", ctx.errstring);
        wjexit(-1);
    }
    const size_t freed = LZ4F_freeDecompressionContext(ctx.lz4ctx);
    ctx.lz4ctx = nullptr;
    if (LZ4F_isError(freed)) {
        print_err(1, "LZ4 (freeDecompressionContext) %s\n", LZ4F_getErrorName(freed));
        wjexit(-1);
    }
    *outbuffer = ctx.dstBuf;
    *outlen = ctx.dstSize;
    ctx.dstBuf = nullptr;
    return true;
}

bool compressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen) {
    lz4helper_cctx ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.srcBuf = inbuffer;
    ctx.srcSize = inlen;
    CompressGuard guard{ctx};

    const size_t created = LZ4F_createCompressionContext(&ctx.lz4ctx, kLz4Version);
    if (LZ4F_isError(created)) {
        ctx.lz4ctx = nullptr;
        print_err(1, "LZ4 (createCompressionContext) %s", LZ4F_getErrorName(created));
        wjexit(-1);
    }
    if (!compressBufferInner(&ctx)) {
        print_err(1, "LZ4 %s\n", ctx.errstring);
        wjexit(-1);
    }
    const size_t freed = LZ4F_freeCompressionContext(ctx.lz4ctx);
    ctx.lz4ctx = nullptr;
    if (LZ4F_isError(freed)) {
        print_err(1, "LZ4 (freeCompressionContext) %s\n", LZ4F_getErrorName(freed));
        wjexit(-1);
    }
    *outbuffer = ctx.dstBuf;
    *outlen = ctx.dstSize;
    ctx.dstBuf = nullptr;
    return true;
}
