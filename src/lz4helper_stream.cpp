// The codec's passes: decoding and encoding frames as streams, and chains of
// passes over nested frames; the tool's frame settings and the library's
// contexts.
#include "lz4helper_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#define LZ4F_STATIC_LINKING_ONLY // LZ4F_errorCodes
#include <lz4frame.h>
#include <xxhash.h>

#include "memfunc.h"
#include "misc.h"

// ---- settings and contexts ------------------------------------------------------

namespace {

// The version argument the tool has always given the library.
constexpr unsigned kLz4Version = 100;

constexpr char MSG_CREATE_DCTX[] = "LZ4 (createDecompressionContext) %s";
constexpr char MSG_CREATE_CCTX[] = "LZ4 (createCompressionContext) %s";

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

LZ4F_dctx* lz4helper_create_dctx() {
    return create_context(LZ4F_createDecompressionContext, MSG_CREATE_DCTX);
}

LZ4F_cctx* lz4helper_create_cctx() {
    return create_context(LZ4F_createCompressionContext, MSG_CREATE_CCTX);
}

namespace {

// The library's code for an error of its own kind.
size_t lz4helper_error(LZ4F_errorCodes code) {
    return static_cast<size_t>(-static_cast<ptrdiff_t>(code));
}

// Writes all size bytes to out, through as many rooms as it takes.
void lz4helper_write_all(StageOutput& out, const char* bytes, size_t size) {
    while (size > 0) {
        const ByteSpan room = out.room(1);
        const size_t n = std::min(room.size, size);
        std::memcpy(room.data, bytes, n);
        out.commit(n);
        bytes += n;
        size -= n;
    }
}

// ---- the structure of a frame stream ------------------------------------------
//
// The library reads a frame stream piece by piece: a frame header, then block
// headers, blocks and checksums. The walker follows the same structure in the
// bytes the library took, so that each library call can be given one piece at
// most. Then the engine knows, for every call, where in the output it began
// and what it read: enough to tell how one call over the whole input, with
// the whole-buffer codec's output room, would have gone. The library does all
// the checking; where the walker meets bytes the library rejects, the call
// that gets them fails.

constexpr uint32_t kSkippableMask = 0xFFFFFFF0u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;
constexpr uint32_t kUncompressedBit = 0x80000000u;
// The library looks at a frame header once it holds this many bytes.
constexpr size_t kMinimumHeader = 7;

class FrameWalker {
public:
    enum Piece { MAGIC, FLAGS, DESCRIPTOR, UNKNOWN, SKIP_SIZE, SKIP_DATA, BLOCK_HEADER, COMPRESSED_BLOCK,
                 STORED_BLOCK, BLOCK_CHECKSUM, CONTENT_CHECKSUM };

    Piece piece() const { return piece_; }
    // Bytes left in the current piece; never 0.
    uint64_t remaining() const { return left_; }
    bool at_piece_start() const { return taken_ == 0; }
    size_t block_maximum() const { return blockMaximum_; }

    // Follows n bytes that the library took; true when they complete a block
    // header after which the library stops if it has no output room: one
    // whose block has data.
    bool advance(const unsigned char* bytes, size_t n) {
        bool stop = false;
        while (n > 0) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, left_));
            hold(bytes, take);
            bytes += take;
            n -= take;
            left_ -= take;
            taken_ += take;
            if (left_ == 0) {
                stop |= finish_piece();
            }
        }
        return stop;
    }

private:
    // Keeps the first bytes of a piece: all a header needs to be read.
    void hold(const unsigned char* bytes, size_t n) {
        for (size_t i = 0; i < n && taken_ + i < sizeof held_; ++i) {
            held_[taken_ + i] = bytes[i];
        }
    }

    void start(Piece piece, uint64_t length) {
        piece_ = piece;
        left_ = length;
        taken_ = 0;
    }

    void next_block() { start(BLOCK_HEADER, 4); }
    void next_frame() { start(MAGIC, 4); }

    bool finish_piece() {
        switch (piece_) {
        case MAGIC: {
            const uint32_t magic = load_le<uint32_t>(held_);
            if (magic == LZ4F_MAGICNUMBER) {
                start(FLAGS, 1);
            } else if ((magic & kSkippableMask) == kSkippableMagic) {
                start(SKIP_SIZE, 4);
            } else {
                start(UNKNOWN, kMinimumHeader - 4);
            }
            return false;
        }
        case FLAGS: {
            const unsigned char flags = held_[0];
            blockChecksum_ = (flags & 0x10) != 0;
            contentChecksum_ = (flags & 0x04) != 0;
            start(DESCRIPTOR, 2 + ((flags & 0x08) != 0 ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0));
            return false;
        }
        case DESCRIPTOR: {
            static const size_t kBlockSizes[8] = {0, 0, 0, 0, 64 << 10, 256 << 10, 1 << 20, 4 << 20};
            blockMaximum_ = std::max<size_t>(kBlockSizes[(held_[0] >> 4) & 7], 1);
            next_block();
            return false;
        }
        case BLOCK_HEADER:
            return finish_block_header(load_le<uint32_t>(held_));
        case STORED_BLOCK:
            blockChecksum_ ? start(BLOCK_CHECKSUM, 4) : next_block();
            return false;
        case COMPRESSED_BLOCK:
        case BLOCK_CHECKSUM:
            next_block();
            return false;
        case SKIP_SIZE: {
            const uint32_t size = load_le<uint32_t>(held_);
            size > 0 ? start(SKIP_DATA, size) : next_frame();
            return false;
        }
        case UNKNOWN:
        case CONTENT_CHECKSUM:
        case SKIP_DATA:
            next_frame();
            return false;
        }
        return false;
    }

    bool finish_block_header(uint32_t header) {
        if (header == 0) {
            contentChecksum_ ? start(CONTENT_CHECKSUM, 4) : next_frame();
            return false;
        }
        const uint32_t size = header & ~kUncompressedBit;
        if ((header & kUncompressedBit) == 0) {
            start(COMPRESSED_BLOCK, size + (blockChecksum_ ? 4u : 0u));
            return true;
        }
        if (size == 0) {
            blockChecksum_ ? start(BLOCK_CHECKSUM, 4) : next_block();
            return false;
        }
        start(STORED_BLOCK, size);
        return true;
    }

    Piece piece_ = MAGIC;
    uint64_t left_ = 4;
    size_t taken_ = 0;
    unsigned char held_[4] = {0, 0, 0, 0};
    bool blockChecksum_ = false;
    bool contentChecksum_ = false;
    size_t blockMaximum_ = 64 << 10;
};

// ---- decoding -----------------------------------------------------------------

void add_frame_end(lz4helper_dtrace& trace, size_t at, bool afterStop) {
    if (!trace.frameEnds.empty()) {
        lz4helper_dtrace::FrameEnds& run = trace.frameEnds.back();
        const size_t last = run.first + (run.count - 1) * run.step;
        if (run.afterStop == afterStop && (run.count == 1 || at == last + run.step)) {
            run.step = run.count == 1 ? at - last : run.step;
            ++run.count;
            return;
        }
    }
    trace.frameEnds.push_back({at, 0, 1, afterStop});
}

// One decoding pass in progress.
class Decoding {
public:
    Decoding(LZ4F_dctx* dctx, StageOutput& out, lz4helper_dtrace& trace) : dctx_(dctx), out_(out), trace_(trace) {}

    // Decodes a piece of input; false once the pass has failed.
    bool feed(ByteView input) {
        size_t pos = 0;
        // Output the library holds back goes out before it is given more input,
        // so that a call fails, if it does, before it has produced anything.
        while (pos < input.size || pending_) {
            const size_t offer =
                pending_ ? 0 : static_cast<size_t>(std::min<uint64_t>(input.size - pos, walker_.remaining()));
            size_t consumed = 0;
            if (!call(input.data + pos, offer, consumed)) {
                return false;
            }
            pos += consumed;
        }
        return true;
    }

    void finish() {
        trace_.produced = produced_;
        if (hint_ != 0) {
            trace_.outcome = lz4helper_dtrace::CUT;
            trace_.endAt = lastAt_;
            trace_.stopBeforeEnd = lastAfterStop_;
        }
    }

private:
    bool call(const char* src, size_t offer, size_t& consumed) {
        const FrameWalker::Piece piece = walker_.piece();
        if (offer > 0 && walker_.at_piece_start()) {
            pieceStart_ = produced_;
        }
        const bool stoppedBefore = stopPending_;
        const size_t blockMaximum = walker_.block_maximum();
        const ByteSpan room = out_.room(blockMaximum);
        // Linked blocks refer back to the last 64 KiB of output. Unless told
        // that output stays where it is, the library copies that history
        // aside after every call, and then decodes the next block aside too
        // and copies it out. A call gives at most one block, so with room for
        // two the next room continues this one in place and the history is
        // still there; the last call before a new room lets the library save it.
        LZ4F_decompressOptions_t options{};
        options.stableDst = room.size >= 2 * blockMaximum ? 1 : 0;
        size_t dstLen = room.size;
        size_t srcLen = offer;
        const size_t result = LZ4F_decompress(dctx_, room.data, &dstLen, src, &srcLen, &options);
        if (LZ4F_isError(result) || (srcLen == 0 && dstLen == 0 && offer > 0)) {
            fail(LZ4F_isError(result) ? result : lz4helper_error(LZ4F_ERROR_GENERIC));
            return false;
        }
        out_.commit(dstLen);
        consumed = srcLen;
        pending_ = dstLen > 0 && dstLen == room.size;
        if (srcLen == 0 && dstLen == 0) {
            return true;
        }
        hint_ = result;
        if (srcLen > 0 && stopPending_) {
            consumedAfterStop_ = true;
        }
        if (dstLen > 0) {
            produced_ += dstLen;
            stopPending_ = false;
        }
        if (srcLen > 0) {
            // Of several stop points with no output between them, the first
            // is where one call over the whole input would have stopped.
            if (walker_.advance(reinterpret_cast<const unsigned char*>(src), srcLen) && !stopPending_) {
                stopPending_ = true;
                consumedAfterStop_ = false;
            }
            note_last_input(piece, stoppedBefore);
        }
        if (result == 0) {
            add_frame_end(trace_, produced_, stopPending_);
        }
        return true;
    }

    // Where the last input byte went in, in terms of one call over the whole
    // input: a compressed block is taken in whole before any of its output.
    void note_last_input(FrameWalker::Piece piece, bool stoppedBefore) {
        if (piece == FrameWalker::COMPRESSED_BLOCK) {
            lastAt_ = pieceStart_;
            lastAfterStop_ = stoppedBefore;
        } else {
            lastAt_ = produced_;
            lastAfterStop_ = stopPending_ && consumedAfterStop_;
        }
    }

    void fail(size_t error) {
        trace_.produced = produced_;
        trace_.outcome = lz4helper_dtrace::FAILED;
        trace_.endAt = produced_;
        trace_.stopBeforeEnd = stopPending_;
        trace_.error = error;
    }

    LZ4F_dctx* const dctx_;
    StageOutput& out_;
    lz4helper_dtrace& trace_;
    FrameWalker walker_;
    size_t produced_ = 0;
    size_t hint_ = 0;           // the library's last word: 0 between frames
    bool pending_ = false;      // the last call filled its room: there may be more
    bool stopPending_ = false;  // since the last output byte, a header that stops a call with no room
    bool consumedAfterStop_ = false;
    size_t pieceStart_ = 0;     // output position at which the walker's piece began
    size_t lastAt_ = 0;
    bool lastAfterStop_ = false;
};

// ---- encoding -----------------------------------------------------------------
//
// With independent blocks the library compresses every block from a cleared
// table, so a block's bytes depend on its content alone: contexts of their
// own can make the blocks of one frame, and laid down in order they are the
// bytes one context makes. The frame's context writes the header, the last
// partial block and the end; the content checksum, which no single context
// sees whole, is taken here and written over the one the library put last.

constexpr size_t kBlockSize = 256 << 10; // LZ4F_max256KB
constexpr size_t kJobInput = 4 * kBlockSize;

// Memory that grows to what it must hold: a short input takes only what it
// needs, a long one the whole job's size at its first piece.
class GrowingBytes {
public:
    char* get() const { return bytes_.get(); }
    // At least `size` bytes, the first `kept` of them as they were.
    void reserve(size_t size, size_t kept) {
        if (size <= capacity_) {
            return;
        }
        std::unique_ptr<char[]> grown(new char[size]);
        if (kept > 0) {
            std::memcpy(grown.get(), bytes_.get(), kept);
        }
        bytes_ = std::move(grown);
        capacity_ = size;
    }

private:
    std::unique_ptr<char[]> bytes_;
    size_t capacity_ = 0;
};

// Whole blocks in flight: each slot has its input, its output and a context
// of its own, which is begun when the slot's first job is submitted and then
// only ever given whole blocks.
struct BlockSlot {
    Owned<LZ4F_cctx, LZ4F_freeCompressionContext> cctx;
    GrowingBytes input;
    GrowingBytes output;
    size_t inputSize = 0;
    size_t outputCapacity = 0;
    size_t result = 0;     // compressed size or error code
    bool submitted = false;
    bool done = false;
};

// Fills slots in turn, has them compressed on the pool (or at once), and
// writes their blocks to the output in order.
class BlockEncoder {
public:
    BlockEncoder(JobPool* pool, const LZ4F_preferences_t& pref, StageOutput& out, lz4helper_etrace& trace)
        : pool_(pool), out_(out), trace_(trace), finished_(slot_count(pool)), pref_(pref), blockPref_(pref) {
        slots_.resize(slot_count(pool));
        // The blocks do not depend on the content checksum, which the slots'
        // contexts would only compute for nothing. Given whole blocks, a
        // context compresses them straight from its input whether it flushes
        // or not; one that flushes keeps no buffer for a block in waiting.
        blockPref_.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
        blockPref_.autoFlush = 1;
    }

    // Jobs in flight use the slots: they end before the slots go.
    ~BlockEncoder() {
        for (BlockSlot& slot : slots_) {
            while (slot.submitted && !slot.done) {
                mark_done();
            }
        }
    }

    // Takes input; false once a block has failed to compress.
    bool take(ByteView piece) {
        while (piece.size > 0) {
            BlockSlot& slot = current();
            const size_t n = std::min(piece.size, kJobInput - slot.inputSize);
            slot.input.reserve(std::min(kJobInput, std::max(slot.inputSize + n, 2 * slot.inputSize)), slot.inputSize);
            std::memcpy(slot.input.get() + slot.inputSize, piece.data, n);
            slot.inputSize += n;
            piece.data += n;
            piece.size -= n;
            if (slot.inputSize == kJobInput && !submit()) {
                return false;
            }
        }
        return true;
    }

    // Compresses the whole blocks left and writes every block; what is left
    // of a block, the tail, goes into tail.
    bool flush(std::vector<char>& tail) {
        BlockSlot& slot = current();
        const size_t whole = slot.inputSize - slot.inputSize % kBlockSize;
        if (slot.inputSize > 0) {
            tail.assign(slot.input.get() + whole, slot.input.get() + slot.inputSize);
        }
        slot.inputSize = whole;
        if (whole > 0 && !submit()) {
            return false;
        }
        while (emitted_ < submitted_) {
            if (!emit_oldest()) {
                return false;
            }
        }
        return true;
    }

private:
    static size_t slot_count(JobPool* pool) { return pool != nullptr ? pool->size() + 2 : 1; }

    BlockSlot& current() { return slots_[submitted_ % slots_.size()]; }

    bool submit() {
        const size_t index = submitted_ % slots_.size();
        BlockSlot& slot = slots_[index];
        prepare(slot);
        slot.submitted = true;
        slot.done = false;
        ++submitted_;
        const auto job = [this, index] {
            BlockSlot& s = slots_[index];
            s.result = LZ4F_compressUpdate(s.cctx.get(), s.output.get(), s.outputCapacity, s.input.get(), s.inputSize,
                                           nullptr);
            finished_.push(index);
        };
        pool_ != nullptr ? pool_->submit(job) : job();
        // The next slot must be free before it is filled.
        return submitted_ - emitted_ < slots_.size() || emit_oldest();
    }

    // A slot's context and output room, made when it is first submitted: a
    // short input needs only one slot.
    void prepare(BlockSlot& slot) {
        if (!slot.cctx) {
            LZ4F_cctx* cctx = nullptr;
            if (LZ4F_isError(LZ4F_createCompressionContext(&cctx, LZ4F_VERSION))) {
                throw std::bad_alloc();
            }
            slot.cctx.reset(cctx);
            char header[LZ4F_HEADER_SIZE_MAX];
            const size_t begun = LZ4F_compressBegin(cctx, header, sizeof header, &blockPref_);
            if (LZ4F_isError(begun)) {
                throw std::bad_alloc(); // all the library can lack here is memory
            }
        }
        const size_t bound = LZ4F_compressBound(slot.inputSize, &pref_);
        slot.output.reserve(bound, 0);
        slot.outputCapacity = std::max(slot.outputCapacity, bound);
    }

    void mark_done() {
        const std::optional<size_t> index = finished_.pop();
        assert(index);
        slots_[*index].done = true;
    }

    bool emit_oldest() {
        BlockSlot& slot = slots_[emitted_ % slots_.size()];
        assert(slot.submitted);
        while (!slot.done) {
            mark_done();
        }
        slot.submitted = false;
        slot.inputSize = 0;
        ++emitted_;
        if (LZ4F_isError(slot.result)) {
            trace_.failedAt = lz4helper_etrace::UPDATE;
            trace_.error = slot.result;
            return false;
        }
        lz4helper_write_all(out_, slot.output.get(), slot.result);
        trace_.updated += slot.result;
        trace_.produced += slot.result;
        return true;
    }

    JobPool* const pool_;
    StageOutput& out_;
    lz4helper_etrace& trace_;
    BoundedQueue<size_t> finished_;
    const LZ4F_preferences_t pref_;
    LZ4F_preferences_t blockPref_;
    std::vector<BlockSlot> slots_;
    size_t submitted_ = 0;
    size_t emitted_ = 0;
};

// One library call that writes at most `bound` bytes of the frame, and then
// the bytes it wrote, after `finish` has had its look at them: straight in
// out's room when the output offers that much at once, through a buffer of
// its own when not. False after an error, which the trace keeps.
template <typename Call, typename Finish>
bool frame_step(StageOutput& out, size_t bound, lz4helper_etrace& trace, lz4helper_etrace::Step step, Call call,
                Finish finish) {
    ByteSpan span = out.room(bound);
    std::unique_ptr<char[]> own;
    if (span.size < bound) {
        own.reset(new char[bound]);
        span = {own.get(), bound};
    }
    const size_t result = call(span.data, span.size);
    if (LZ4F_isError(result)) {
        trace.failedAt = step;
        trace.error = result;
        return false;
    }
    finish(span.data, result);
    own ? lz4helper_write_all(out, own.get(), result) : out.commit(result);
    trace.produced += result;
    return true;
}

} // namespace

void lz4helper_decode(LZ4F_dctx* dctx, StageInput& in, StageOutput& out, lz4helper_dtrace& trace) {
    trace = lz4helper_dtrace{};
    Decoding decoding(dctx, out, trace);
    for (ByteView piece = in.next(); piece.size > 0; piece = in.next()) {
        if (!decoding.feed(piece)) {
            return;
        }
    }
    decoding.finish();
}

void lz4helper_encode(LZ4F_cctx* cctx, StageInput& in, StageOutput& out, JobPool* pool, lz4helper_etrace& trace) {
    trace = lz4helper_etrace{};
    const LZ4F_preferences_t pref = lz4helper_preferences();
    const Owned<XXH32_state_t, XXH32_freeState> checksum(XXH32_createState());
    if (!checksum) {
        throw std::bad_alloc();
    }
    XXH32_reset(checksum.get(), 0);

    const bool begun = frame_step(
        out, LZ4F_HEADER_SIZE_MAX, trace, lz4helper_etrace::BEGIN,
        [&](char* dst, size_t room) { return LZ4F_compressBegin(cctx, dst, room, &pref); },
        [&](char*, size_t size) { trace.header = size; });
    if (!begun) {
        return;
    }

    std::vector<char> tail;
    {
        BlockEncoder blocks(pool, pref, out, trace);
        for (ByteView piece = in.next(); piece.size > 0; piece = in.next()) {
            XXH32_update(checksum.get(), piece.data, piece.size);
            trace.consumed += piece.size;
            if (!blocks.take(piece)) {
                return;
            }
        }
        if (!blocks.flush(tail)) {
            return;
        }
    }

    // The frame's context takes the tail, which it holds for the end step.
    const bool held = frame_step(
        out, LZ4F_compressBound(tail.size(), &pref), trace, lz4helper_etrace::UPDATE,
        [&](char* dst, size_t room) { return LZ4F_compressUpdate(cctx, dst, room, tail.data(), tail.size(), nullptr); },
        [](char*, size_t size) {
            assert(size == 0);
            (void)size;
        });
    if (!held) {
        return;
    }
    frame_step(
        out, LZ4F_compressBound(0, &pref), trace, lz4helper_etrace::END,
        [&](char* dst, size_t room) { return LZ4F_compressEnd(cctx, dst, room, nullptr); },
        [&](char* frameEnd, size_t size) {
            store_le<uint32_t>(XXH32_digest(checksum.get()), reinterpret_cast<unsigned char*>(frameEnd + size - 4));
        });
}

// ---- chains of passes ---------------------------------------------------------

void lz4helper_decode_nested(StageInput& in, const lz4helper_take& take, std::vector<lz4helper_dtrace>& traces) {
    std::vector<Owned<LZ4F_dctx, LZ4F_freeDecompressionContext>> contexts;
    for (size_t i = 0; i < traces.size(); ++i) {
        contexts.emplace_back(lz4helper_create_dctx());
    }
    run_chain(in, take, traces.size(), [&](size_t i, StageInput& from, StageOutput& to) {
        lz4helper_decode(contexts[i].get(), from, to, traces[i]);
    });
}

void lz4helper_encode_nested(StageInput& in, const lz4helper_take& take, std::vector<lz4helper_etrace>& traces) {
    std::vector<Owned<LZ4F_cctx, LZ4F_freeCompressionContext>> contexts;
    for (size_t i = 0; i < traces.size(); ++i) {
        contexts.emplace_back(lz4helper_create_cctx());
    }
    JobPool pool(pipeline_worker_count());
    run_chain(in, take, traces.size(), [&](size_t i, StageInput& from, StageOutput& to) {
        lz4helper_encode(contexts[i].get(), from, to, &pool, traces[i]);
    });
}
