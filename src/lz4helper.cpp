// The whole-buffer functions on top of the codec's passes, and the console
// lines of the whole-buffer codec, computed from a pass's trace.
#include "lz4helper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lz4helper_internal.h"
#include "memfunc.h"
#include "misc.h"

namespace {

// The room the whole-buffer codec kept ahead of its output: a savegame's
// frame decoded in one library call, and the end step of encoding never ran
// short. Its growth is what the progress lines report.
constexpr size_t kGrowStep = 134217728; // 128 MiB

// The whole-buffer decoder's version argument.
constexpr unsigned kLz4Version = 100;

const char* const kUnexpectedEnd = "Unexpected end of LZ4 frame";

// ---- the codec's messages ---------------------------------------------------------

constexpr char MSG_LOOP[] = "Loop... \n";
constexpr char MSG_GROW_DECODING[] = "Reallocing DstBuffer %zu\n";
constexpr char MSG_GROW_ENCODING[] = "Reallocing DstBuffer %zu (added %zu)\n";
constexpr char MSG_GROW_END[] = "Reallocing DstBuffer for compressEnd %zu\n";
constexpr char MSG_FAILURE[] = "%s\n";
constexpr char MSG_LZ4_FAILURE[] = "LZ4 %s\n";
constexpr char MSG_CREATE_DCTX[] = "LZ4 (createDecompressionContext) %s";
constexpr char MSG_CREATE_CCTX[] = "LZ4 (createCompressionContext) %s";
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

// Where the walk over a trace's frame ends stands.
class FrameEndCursor {
public:
    explicit FrameEndCursor(const std::vector<lz4helper_dtrace::FrameEnds>& runs) : runs_(runs) {}
    bool more() const { return run_ < runs_.size(); }
    size_t at() const { return runs_[run_].first + index_ * runs_[run_].step; }
    bool afterStop() const { return runs_[run_].afterStop; }
    void advance() {
        if (++index_ == runs_[run_].count) {
            ++run_;
            index_ = 0;
        }
    }

private:
    const std::vector<lz4helper_dtrace::FrameEnds>& runs_;
    size_t run_ = 0;
    size_t index_ = 0;
};

// Whether a call whose room ends at roomEnd gets to something at output
// position at: it does up to the end of its room, and at the very end only
// when it has read no header there that needs room first.
bool reaches(size_t at, bool afterStop, size_t roomEnd) {
    return at < roomEnd || (at == roomEnd && !afterStop);
}

} // namespace

// ---- shared with the passes -----------------------------------------------------

LZ4F_preferences_t lz4helper_preferences() {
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

namespace {

template <typename Context>
Context* create_context(LZ4F_errorCode_t (*create)(Context**, unsigned), const char* message) {
    Context* context = nullptr;
    const size_t created = create(&context, kLz4Version);
    if (LZ4F_isError(created)) {
        print_err(1, message, LZ4F_getErrorName(created));
        wjexit(-1);
    }
    return context;
}

} // namespace

LZ4F_dctx* lz4helper_create_dctx() {
    return create_context(LZ4F_createDecompressionContext, MSG_CREATE_DCTX);
}

LZ4F_cctx* lz4helper_create_cctx() {
    return create_context(LZ4F_createCompressionContext, MSG_CREATE_CCTX);
}

// ---- the whole-buffer codec's lines -------------------------------------------------
//
// The whole-buffer decoder starts with room for as many bytes as its input
// has, and before each library call grows it by 128 MiB when less than that
// is left. Each call gets all the input left and ends at the end of a frame,
// when its room is full, or when the input runs out; the loop ends when the
// input has all been taken. The trace says where frames ended in the output
// and where the pass stopped, which is all it takes to walk those calls again.

void lz4helper_print_decoding(size_t srcSize, const lz4helper_dtrace& trace) {
    if (srcSize == 0) {
        return;
    }
    size_t dstSize = srcSize;
    size_t dstPos = 0;
    FrameEndCursor ends(trace.frameEnds);
    for (;;) {
        print(0, MSG_LOOP);
        if (dstPos + kGrowStep >= dstSize) {
            dstSize += kGrowStep;
            print(0, MSG_GROW_DECODING, dstSize);
        }
        const size_t roomEnd = dstSize;
        if (ends.more()) {
            if (!reaches(ends.at(), ends.afterStop(), roomEnd)) {
                dstPos = roomEnd;
                continue;
            }
            dstPos = ends.at();
            ends.advance();
            if (!ends.more() && trace.outcome == lz4helper_dtrace::COMPLETE) {
                return;
            }
            continue;
        }
        if (trace.outcome == lz4helper_dtrace::COMPLETE || reaches(trace.endAt, trace.stopBeforeEnd, roomEnd)) {
            return;
        }
        dstPos = roomEnd;
    }
}

// The whole-buffer encoder starts with room for its input (or for a frame
// header, when the input is shorter), grows it by the compression bound
// before its one update call and by 128 MiB before the end step when less
// than that is left.
void lz4helper_print_encoding(size_t srcSize, const lz4helper_etrace& trace) {
    if (trace.failedAt == lz4helper_etrace::BEGIN) {
        return;
    }
    const LZ4F_preferences_t pref = lz4helper_preferences();
    size_t dstSize = std::max<size_t>(srcSize, LZ4F_HEADER_SIZE_MAX);
    size_t dstPos = trace.header;
    const size_t maxsize = LZ4F_compressBound(srcSize, &pref);
    if (maxsize + dstPos >= dstSize) {
        dstSize += maxsize;
        print(0, MSG_GROW_ENCODING, dstSize, maxsize);
    }
    if (trace.failedAt == lz4helper_etrace::UPDATE) {
        return;
    }
    dstPos += trace.updated;
    if (dstPos + kGrowStep >= dstSize) {
        dstSize += kGrowStep;
        print(0, MSG_GROW_END, dstSize);
    }
}

const char* lz4helper_failure(const lz4helper_dtrace& trace) {
    switch (trace.outcome) {
    case lz4helper_dtrace::COMPLETE:
        return nullptr;
    case lz4helper_dtrace::CUT:
        // The library still expecting bytes means the input stopped inside a frame.
        return kUnexpectedEnd;
    case lz4helper_dtrace::FAILED:
        break;
    }
    return LZ4F_getErrorName(trace.error);
}

const char* lz4helper_failure(const lz4helper_etrace& trace) {
    return trace.failedAt == lz4helper_etrace::NONE ? nullptr : LZ4F_getErrorName(trace.error);
}

void lz4helper_end(const char* failure) {
    print_err(0, MSG_FAILURE, failure);
    print_err(1, MSG_LZ4_FAILURE, failure);
    wjexit(-1);
}

// ---- whole buffers ------------------------------------------------------------------

namespace {

// The end of an inner function: a failure reported and kept in the record,
// or the output handed over to it.
template <typename Record, typename Trace>
bool conclude_inner(Record& ctx, const Trace& trace, MemoryOutput& out) {
    if (const char* failure = lz4helper_failure(trace)) {
        ctx.errstring = failure;
        print_err(0, MSG_FAILURE, failure);
        return false;
    }
    ctx.dstSize = out.size();
    ctx.dstBuf = out.release();
    return true;
}

} // namespace

bool decompressBufferInner(lz4helper_dctx* helper_ctx) {
    lz4helper_dctx& ctx = *helper_ctx;
    MemoryInput in(ctx.srcBuf, ctx.srcSize);
    MemoryOutput out;
    lz4helper_dtrace trace;
    lz4helper_decode(ctx.lz4ctx, in, out, trace);
    lz4helper_print_decoding(ctx.srcSize, trace);
    return conclude_inner(ctx, trace, out);
}

bool compressBufferInner(lz4helper_cctx* helper_ctx) {
    lz4helper_cctx& ctx = *helper_ctx;
    MemoryInput in(ctx.srcBuf, ctx.srcSize);
    MemoryOutput out;
    lz4helper_etrace trace;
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
        print_err(1, MSG_LZ4_FAILURE, ctx.errstring);
        wjexit(-1);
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
