// The whole-buffer functions: a buffer in, a buffer out, through one pass of
// the streaming codec, with the pass's console lines and a failure's ending.
#include "lz4helper/lz4helper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <lz4.h>

#include "support/memfunc.h"
#include "support/misc.h"

namespace {

constexpr char MSG_FREE_DCTX[] = "LZ4 (freeDecompressionContext) %s\n";
constexpr char MSG_FREE_CCTX[] = "LZ4 (freeCompressionContext) %s\n";

// The whole input as one piece.
class MemoryInput : public StageInput {
public:
    MemoryInput(const void* data, size_t size) : data_(static_cast<const char*>(data)), size_(size) {}
    ByteView next() override {
        const ByteView piece{data_, size_};
        size_ = 0;
        return piece;
    }

private:
    const char* data_;
    size_t size_;
};

// Output into one heap block that grows as needed; the block is handed over
// with release().
class MemoryOutput : public StageOutput {
public:
    ~MemoryOutput() override { std::free(buffer_); }

    ByteSpan room(size_t minimum) override {
        constexpr size_t kLeast = 64 << 10;
        if (capacity_ - size_ < std::max<size_t>(minimum, 1)) {
            const size_t grown = std::max(2 * capacity_, size_ + std::max(minimum, kLeast));
            buffer_ = static_cast<char*>(memory_realloc(buffer_, grown));
            capacity_ = grown;
        }
        return {buffer_ + size_, capacity_ - size_};
    }
    void commit(size_t used) override { size_ += used; }

    size_t size() const { return size_; }
    void* release() {
        void* block = buffer_ != nullptr ? buffer_ : memory_alloc(1);
        buffer_ = nullptr;
        return block;
    }

private:
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// The end of an inner function: a failure reported and kept in the record,
// or the output handed over to it.
template <typename Record, typename Trace>
bool conclude_inner(Record& ctx, const Trace& trace, MemoryOutput& out) {
    if (const char* failure = lz4helper_failure(trace)) {
        ctx.errstring = failure;
        lz4helper_report(failure);
        return false;
    }
    ctx.dstSize = out.size();
    ctx.dstBuf = out.release();
    return true;
}

} // namespace

void lz4helper_decode_nested(StageInput& in, const ChainTake& take, std::vector<DecodeTrace>& traces, JobPool* pool,
                             const ChainRoom& room) {
    std::vector<DecodeObserver*> passes;
    for (DecodeTrace& trace : traces) {
        passes.push_back(&trace);
    }
    lz4helper_decode_nested(in, take, passes, pool, room);
}

// The pass reads the frames itself: the record's library context, made and
// released by decompressBuffer as it always was, takes no part in it.
bool decompressBufferInner(lz4helper_dctx* helper_ctx) {
    lz4helper_dctx& ctx = *helper_ctx;
    MemoryInput in(ctx.srcBuf, ctx.srcSize);
    MemoryOutput out;
    DecodeTrace trace;
    lz4helper_decode(in, out, nullptr, trace);
    lz4helper_print_decoding(ctx.srcSize, trace);
    return conclude_inner(ctx, trace, out);
}

bool compressBufferInner(lz4helper_cctx* helper_ctx) {
    lz4helper_cctx& ctx = *helper_ctx;
    MemoryInput in(ctx.srcBuf, ctx.srcSize);
    MemoryOutput out;
    EncodeTrace trace;
    lz4helper_encode(ctx.lz4ctx, in, out, nullptr, trace);
    lz4helper_print_encoding(ctx.srcSize, trace);
    return conclude_inner(ctx, trace, out);
}

namespace {

// decompressBuffer and compressBuffer: the working record cleared, a library
// context made for it, the inner function run and the context released; a
// failure of either ends the process with its lines.
template <typename Record, typename Context>
bool run_whole_buffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen, Context* (*create)(),
                      LZ4F_errorCode_t (*release)(Context*), bool (*inner)(Record*), const char* releaseFailure) {
    Record ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.srcBuf = inbuffer;
    ctx.srcSize = inlen;
    ctx.lz4ctx = create();
    bool done = false;
    try {
        done = inner(&ctx);
    } catch (...) {
        release(ctx.lz4ctx);
        throw;
    }
    const size_t released = release(ctx.lz4ctx);
    if (!done) {
        lz4helper_abort(ctx.errstring);
    }
    if (LZ4F_isError(released)) {
        std::free(ctx.dstBuf);
        print_err(1, releaseFailure, LZ4F_getErrorName(released));
        wjexit(-1);
    }
    *outbuffer = ctx.dstBuf;
    *outlen = ctx.dstSize;
    return true;
}

} // namespace

bool decompressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen) {
    return run_whole_buffer(inbuffer, inlen, outbuffer, outlen, lz4helper_create_dctx, LZ4F_freeDecompressionContext,
                            decompressBufferInner, MSG_FREE_DCTX);
}

bool compressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen) {
    return run_whole_buffer(inbuffer, inlen, outbuffer, outlen, lz4helper_create_cctx, LZ4F_freeCompressionContext,
                            compressBufferInner, MSG_FREE_CCTX);
}

const char* lz4helper_library_version() {
    return LZ4_versionString();
}
