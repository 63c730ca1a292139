#define LZ4F_STATIC_LINKING_ONLY // for LZ4F_ERROR_dstMaxSize_tooSmall
#include "lz4helper.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "memfunc.h"
#include "misc.h"
#include "platform.h"
#include "xxh32.h"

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

// ---- helper threads ------------------------------------------------------------
//
// Both helper threads below share a record with their caller that holds a
// lock, a condition to wait on and the thread itself.

// Starts run on its own thread; false when the system gives no thread.
template <typename Shared>
bool start_thread(Shared& shared, void (*run)(Shared&)) {
    try {
        shared.thread = std::thread(run, std::ref(shared));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Sets one of the thread's flags under its lock, wakes it and waits for it to end.
template <typename Shared>
void signal_and_join(Shared& shared, bool Shared::*flag) {
    {
        const std::lock_guard<std::mutex> guard(shared.lock);
        shared.*flag = true;
    }
    shared.changed.notify_all();
    shared.thread.join();
}

// ---- encoding on two cores ---------------------------------------------------
//
// With independent blocks, the library compresses every block of 4 KiB or
// more from a cleared table, so a block's bytes depend on its content alone:
// two contexts can make the blocks of one frame, and laid down in order they
// are the bytes one context makes (the codec's tests hold the two side by
// side). The input goes in chunks of whole blocks;
// a worker thread compresses every odd chunk into a small ring of slots while
// the calling thread compresses the even ones straight into the output and
// copies the worker's between them. Neither context sees the whole content,
// so its checksum is computed here and written over the one the library puts
// at the end of the frame. Smaller inputs go through the same chunks on the
// calling thread alone, so that no call is larger than a chunk: a frame made
// in place needs no more room than that below the input it reads.

constexpr size_t kBlockSize = 256 * 1024; // LZ4F_max256KB
constexpr size_t kChunkSize = 16 * kBlockSize;
// Smaller inputs stay on one thread: a few chunks give the worker little to
// share, and starting it would be a large part of the work.
constexpr size_t kParallelMinimum = 4 * kChunkSize;
constexpr size_t kSlotCount = 3;

size_t error_code(LZ4F_errorCodes code) {
    return static_cast<size_t>(-static_cast<ptrdiff_t>(code));
}

struct Chunking {
    size_t wholeBlocks; // bytes of the input in whole blocks
    size_t count;       // chunks over those bytes; the rest is the tail

    size_t begin(size_t chunk) const { return chunk * kChunkSize; }
    size_t length(size_t chunk) const { return std::min(kChunkSize, wholeBlocks - begin(chunk)); }
};

struct Slot {
    char* bytes = nullptr;
    size_t result = 0; // compressed length or library error code
    bool ready = false;
};

// The worker's side: every odd chunk, in order, the k-th odd one into slot k % kSlotCount.
struct ChunkWorker {
    const char* src;
    Chunking chunking;
    LZ4F_preferences_t pref;
    std::mutex lock;
    std::condition_variable changed;
    LargeBuffer slotMemory;
    size_t slotCapacity = 0;
    Slot slots[kSlotCount];
    bool stop = false;
    std::thread thread;
};

size_t compress_chunk(LZ4F_cctx* lz4ctx, ChunkWorker& worker, size_t chunk, Slot& slot) {
    return LZ4F_compressUpdate(lz4ctx, slot.bytes, worker.slotCapacity,
                               worker.src + worker.chunking.begin(chunk), worker.chunking.length(chunk), nullptr);
}

void worker_run(ChunkWorker& worker) {
    LZ4F_cctx* lz4ctx = nullptr;
    size_t failure = LZ4F_createCompressionContext(&lz4ctx, kLz4Version);
    char header[LZ4F_HEADER_SIZE_MAX];
    if (!LZ4F_isError(failure)) {
        failure = LZ4F_compressBegin(lz4ctx, header, sizeof header, &worker.pref);
    }
    for (size_t chunk = 1, k = 0; chunk < worker.chunking.count; chunk += 2, ++k) {
        Slot& slot = worker.slots[k % kSlotCount];
        {
            std::unique_lock<std::mutex> guard(worker.lock);
            worker.changed.wait(guard, [&] { return worker.stop || !slot.ready; });
            if (worker.stop) {
                break;
            }
        }
        const size_t result = LZ4F_isError(failure) ? failure : compress_chunk(lz4ctx, worker, chunk, slot);
        {
            const std::lock_guard<std::mutex> guard(worker.lock);
            slot.result = result;
            slot.ready = true;
        }
        worker.changed.notify_all();
    }
    LZ4F_freeCompressionContext(lz4ctx);
}

// Copies the worker's k-th odd chunk to dst; its length, or an error code.
size_t take_chunk(ChunkWorker& worker, size_t k, char* dst, size_t capacity) {
    Slot& slot = worker.slots[k % kSlotCount];
    std::unique_lock<std::mutex> guard(worker.lock);
    worker.changed.wait(guard, [&] { return slot.ready; });
    size_t result = slot.result;
    if (!LZ4F_isError(result)) {
        if (result > capacity) {
            result = error_code(LZ4F_ERROR_dstMaxSize_tooSmall);
        } else {
            std::memcpy(dst, slot.bytes, result);
        }
    }
    slot.ready = false;
    guard.unlock();
    worker.changed.notify_all();
    return result;
}

// Starts the worker; false when no thread can be had.
bool worker_start(ChunkWorker& worker) {
    // One mapping for all slots: a few huge pages instead of thousands of small ones.
    worker.slotCapacity = LZ4F_compressBound(kChunkSize, &worker.pref);
    worker.slotMemory.reset(memory_alloc_large(kSlotCount * worker.slotCapacity));
    for (size_t k = 0; k < kSlotCount; ++k) {
        worker.slots[k].bytes = at(worker.slotMemory.get(), k * worker.slotCapacity);
    }
    return start_thread(worker, worker_run);
}

// Stops the worker on every way out, also when the process ends half-way.
struct WorkerJoin {
    ChunkWorker& worker;
    ~WorkerJoin() {
        if (worker.thread.joinable()) {
            signal_and_join(worker, &ChunkWorker::stop);
        }
    }
};

// Room for output at dstPos before the input still to be read from srcPos on.
// A frame made in place (below) has its input ahead of it in the same block:
// no call may write over input that it or a later call reads.
size_t room_at(const lz4helper_cctx& ctx, size_t dstPos, size_t srcPos) {
    const uintptr_t out = reinterpret_cast<uintptr_t>(ctx.dstBuf) + dstPos;
    const uintptr_t end = reinterpret_cast<uintptr_t>(ctx.dstBuf) + ctx.dstSize;
    const uintptr_t unread = reinterpret_cast<uintptr_t>(ctx.srcBuf) + srcPos;
    return (unread >= out && unread < end ? unread : end) - out;
}

// One step of the chunk loop: the calling thread's own chunk, or the worker's.
size_t place_chunk(lz4helper_cctx& ctx, ChunkWorker& worker, size_t chunk, size_t dstPos) {
    const size_t srcPos = worker.chunking.begin(chunk);
    const size_t room = room_at(ctx, dstPos, srcPos);
    if (chunk % 2 == 1 && worker.thread.joinable()) {
        return take_chunk(worker, chunk / 2, at(ctx.dstBuf, dstPos), room);
    }
    return LZ4F_compressUpdate(ctx.lz4ctx, at(ctx.dstBuf, dstPos), room, at(ctx.srcBuf, srcPos),
                               worker.chunking.length(chunk), nullptr);
}

// What LZ4F_compressUpdate on the whole input gives, made chunk by chunk, on
// two cores where that pays; then the frame's checksum is set in checksum
// when two contexts shared the work.
size_t compress_update(lz4helper_cctx& ctx, size_t dstPos, const LZ4F_preferences_t& pref,
                       std::optional<uint32_t>& checksum) {
    ChunkWorker worker;
    worker.src = static_cast<const char*>(ctx.srcBuf);
    worker.pref = pref;
    worker.chunking.wholeBlocks = ctx.srcSize / kBlockSize * kBlockSize;
    worker.chunking.count = (worker.chunking.wholeBlocks + kChunkSize - 1) / kChunkSize;
    WorkerJoin join{worker};
    const bool shared = ctx.srcSize >= kParallelMinimum && worker_start(worker);
    Xxh32State content;
    const size_t start = dstPos;
    for (size_t chunk = 0; chunk < worker.chunking.count; ++chunk) {
        const size_t result = place_chunk(ctx, worker, chunk, dstPos);
        if (LZ4F_isError(result)) {
            return result;
        }
        dstPos += result;
        if (shared) {
            xxh32_update(content, at(ctx.srcBuf, worker.chunking.begin(chunk)), worker.chunking.length(chunk));
        }
    }
    // The tail, shorter than a block, waits in the context for the end of the frame.
    const size_t tail = ctx.srcSize - worker.chunking.wholeBlocks;
    const size_t result =
        LZ4F_compressUpdate(ctx.lz4ctx, at(ctx.dstBuf, dstPos), room_at(ctx, dstPos, worker.chunking.wholeBlocks),
                            at(ctx.srcBuf, worker.chunking.wholeBlocks), tail, nullptr);
    if (LZ4F_isError(result)) {
        return result;
    }
    if (shared) {
        xxh32_update(content, at(ctx.srcBuf, worker.chunking.wholeBlocks), tail);
        checksum = xxh32_digest(content);
    }
    return dstPos + result - start;
}

void put_le32(char* dst, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        dst[i] = static_cast<char>(value >> (8 * i));
    }
}

// ---- handing decoded bytes on while decoding ----------------------------------
//
// A sink (the container writes the bytes to a file) takes the decoded bytes in
// order on a second thread while the decoder goes on, so that the first touch
// of the file's fresh pages happens on another core. Each library call of the
// loop is then made as calls of at most kForwardPiece of output, whose bytes
// are handed on as each returns. The library's output does not depend on how
// its room is cut up, and a call stops short of its room only at the end of a
// frame or of the input, where the whole call would have stopped as well; so
// the lines and the output stay those of the plain loop. The output buffer
// moves when it grows: the thread is held off while that happens.
//
// The sink's thread is idle most of the time, as writing is faster than
// decoding; meanwhile it makes the pages of the piece after the decoder's
// present, so that the decoder finds fresh memory already touched.

constexpr size_t kForwardPiece = 16 * 1024 * 1024;

struct Forwarder {
    lz4helper_sink sink;
    std::mutex lock;
    std::condition_variable changed;
    char* output = nullptr;       // where the output buffer lies now
    size_t capacity = 0;          // its size
    size_t decoded = 0;           // bytes of output ready to hand on
    size_t handed = 0;            // bytes the sink has had
    size_t populated = 0;         // output made present up to here
    bool handing = false;         // the thread is using the buffer
    bool moving = false;          // the buffer is about to move
    bool finished = false;        // nothing more will be decoded
    bool abandoned = false;       // decoding failed: the sink gets nothing more
    std::thread thread;
};

// Where the pages of the piece after the one being decoded end.
size_t populate_target(const Forwarder& f) {
    return std::min(f.decoded + 2 * kForwardPiece, f.capacity);
}

// Runs a step that uses the buffer with the lock released.
template <typename Step>
void outside_lock(Forwarder& f, std::unique_lock<std::mutex>& guard, Step step) {
    f.handing = true;
    guard.unlock();
    step();
    guard.lock();
    f.handing = false;
    f.changed.notify_all();
}

void hand_on_piece(Forwarder& f, std::unique_lock<std::mutex>& guard) {
    const char* bytes = f.output + f.handed;
    const size_t length = std::min(f.decoded - f.handed, kForwardPiece);
    outside_lock(f, guard, [&] { f.sink.take(f.sink.user, bytes, length); });
    f.handed += length;
}

void populate_next_piece(Forwarder& f, std::unique_lock<std::mutex>& guard) {
    const size_t from = std::max(f.populated, f.decoded + kForwardPiece);
    const size_t to = populate_target(f);
    if (from < to) {
        char* start = f.output + from;
        outside_lock(f, guard, [&] { platform_populate(start, to - from); });
    }
    f.populated = std::max(f.populated, to);
}

void forwarder_run(Forwarder& f) {
    std::unique_lock<std::mutex> guard(f.lock);
    for (;;) {
        f.changed.wait(guard, [&] {
            return f.abandoned || f.finished ||
                   (!f.moving && (f.decoded > f.handed || f.populated < populate_target(f)));
        });
        if (f.abandoned) {
            return;
        }
        if (f.decoded > f.handed) {
            hand_on_piece(f, guard);
        } else if (f.finished) {
            return;
        } else {
            populate_next_piece(f, guard);
        }
    }
}

// Stops the thread on every way out; on failure without handing on the rest.
struct ForwarderJoin {
    Forwarder& f;
    ~ForwarderJoin() {
        if (f.thread.joinable()) {
            signal_and_join(f, &Forwarder::abandoned);
        }
    }
};

// Waits until the sink has had every decoded byte.
void forwarder_finish(Forwarder& f) {
    signal_and_join(f, &Forwarder::finished);
}

void forward_decoded(Forwarder* f, size_t decoded) {
    if (f == nullptr) {
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(f->lock);
        f->decoded = decoded;
    }
    f->changed.notify_all();
}

void hold_before_move(Forwarder* f) {
    if (f == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> guard(f->lock);
    f->moving = true;
    f->changed.wait(guard, [&] { return !f->handing; });
}

void resume_after_move(Forwarder* f, void* output, size_t capacity) {
    if (f == nullptr) {
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(f->lock);
        f->output = static_cast<char*>(output);
        f->capacity = capacity;
        f->moving = false;
    }
    f->changed.notify_all();
}

// Input that a pass gives back as it goes. The library never reads input
// again once a call has reported it consumed, so those pages can go; the
// output, filled at the same time, then reuses them instead of fresh memory.
struct SpentInput {
    void* block;      // the input's large block
    size_t given = 0; // bytes from its start given back so far
};

void give_back(SpentInput* spent, size_t consumed) {
    if (spent != nullptr && consumed > spent->given) {
        memory_discard_large(spent->block, spent->given, consumed - spent->given);
        spent->given = consumed;
    }
}

// The library call of one pass of the decoding loop, with room for output
// from dstPos to the end of the buffer; produced and consumed receive what it
// did. With a forwarder it is made in pieces, each handed on at once.
size_t decode_call(lz4helper_dctx& ctx, size_t dstPos, size_t srcPos, size_t& produced, size_t& consumed,
                   const LZ4F_decompressOptions_t& options, Forwarder* forwarder, SpentInput* spent) {
    const size_t room = ctx.dstSize - dstPos;
    const size_t available = ctx.srcSize - srcPos;
    const size_t piece = forwarder != nullptr ? kForwardPiece : room;
    produced = 0;
    consumed = 0;
    for (;;) {
        const size_t offered = std::min(piece, room - produced);
        size_t dstLen = offered;
        size_t srcLen = available - consumed;
        const size_t result = LZ4F_decompress(ctx.lz4ctx, at(ctx.dstBuf, dstPos + produced), &dstLen,
                                              at(ctx.srcBuf, srcPos + consumed), &srcLen, &options);
        if (LZ4F_isError(result)) {
            return result;
        }
        produced += dstLen;
        consumed += srcLen;
        forward_decoded(forwarder, dstPos + produced);
        give_back(spent, srcPos + consumed);
        if (dstLen < offered || result == 0 || produced == room || consumed == available) {
            return result;
        }
    }
}

// The decoding loop; forwarder and spent may be null.
bool decode_frames(lz4helper_dctx& ctx, Forwarder* forwarder, SpentInput* spent) {
    ctx.dstSize = ctx.srcSize;
    ctx.dstBuf = allocate_output(ctx.dstSize);
    resume_after_move(forwarder, ctx.dstBuf, ctx.dstSize);
    // A frame's content is seldom shorter than the frame, so the first room
    // is filled whole, unless it is too small and grows at once. While bytes
    // are handed on, the second core is busy writing them.
    const bool fills_first_room = forwarder == nullptr && ctx.dstSize > kGrowStep;
    Prefault prefault(fills_first_room ? platform_prefault_begin(ctx.dstBuf, ctx.dstSize) : nullptr);
    size_t srcPos = 0;
    size_t dstPos = 0;
    size_t errOrSizeHint = 0;

    LZ4F_decompressOptions_t options;
    std::memset(&options, 0, sizeof(options));

    while (srcPos < ctx.srcSize) {
        print(0, "Loop... \n");
        if (dstPos + kGrowStep >= ctx.dstSize) {
            ctx.dstSize += kGrowStep;
            prefault.reset();
            hold_before_move(forwarder);
            ctx.dstBuf = memory_realloc_large(ctx.dstBuf, ctx.dstSize);
            resume_after_move(forwarder, ctx.dstBuf, ctx.dstSize);
            print(0, "Reallocing DstBuffer %zu\n", ctx.dstSize);
        }
        size_t dstLen = 0;
        size_t srcLen = 0;
        errOrSizeHint = decode_call(ctx, dstPos, srcPos, dstLen, srcLen, options, forwarder, spent);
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

// decompressBuffer, handing the output to sink and giving back spent input
// where they are given.
bool decompress_whole(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen,
                      const lz4helper_sink* sink, SpentInput* spent) {
    lz4helper_dctx ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.srcBuf = inbuffer;
    ctx.srcSize = inlen;
    DecompressGuard guard{ctx};
    Forwarder forwarder;
    ForwarderJoin join{forwarder}; // declared after guard: stops before the buffer goes
    Forwarder* active = nullptr;
    if (sink != nullptr) {
        forwarder.sink = *sink;
        if (start_thread(forwarder, forwarder_run)) {
            active = &forwarder;
        }
    }

    const size_t created = LZ4F_createDecompressionContext(&ctx.lz4ctx, kLz4Version);
    if (LZ4F_isError(created)) {
        ctx.lz4ctx = nullptr;
        print_err(1, "LZ4 (createDecompressionContext) %s", LZ4F_getErrorName(created));
        wjexit(-1);
    }
    if (!decode_frames(ctx, active, spent)) {
        print_err(1, "LZ4 %s\n", ctx.errstring);
        wjexit(-1);
    }
    const size_t freed = LZ4F_freeDecompressionContext(ctx.lz4ctx);
    ctx.lz4ctx = nullptr;
    if (LZ4F_isError(freed)) {
        print_err(1, "LZ4 (freeDecompressionContext) %s\n", LZ4F_getErrorName(freed));
        wjexit(-1);
    }
    if (active != nullptr) {
        forwarder_finish(forwarder);
    } else if (sink != nullptr) {
        // No second thread to be had: the sink takes it all at the end.
        sink->take(sink->user, ctx.dstBuf, ctx.dstSize);
    }
    *outbuffer = ctx.dstBuf;
    *outlen = ctx.dstSize;
    ctx.dstBuf = nullptr;
    return true;
}

// ---- the frame ---------------------------------------------------------------

// The output's capacity as the progress lines report it. A separate output
// grows as they say. A frame made in place has had all the room it needs from
// the start; there the lines still report the capacity a separate output would
// have, so that the console is the same either way.
struct OutputRoom {
    size_t reported;
    bool inPlace;
};

void grow_output(lz4helper_cctx& ctx, OutputRoom& room, size_t added) {
    room.reported += added;
    if (!room.inPlace) {
        ctx.dstSize = room.reported;
        ctx.dstBuf = memory_realloc_large(ctx.dstBuf, ctx.dstSize);
    }
}

// The whole frame for the input into ctx's output, which is already there.
bool encode_frame(lz4helper_cctx& ctx, OutputRoom& room) {
    const LZ4F_preferences_t compressPref = compress_preferences();
    size_t dstPos = 0;

    size_t result = LZ4F_compressBegin(ctx.lz4ctx, ctx.dstBuf, room_at(ctx, 0, 0), &compressPref);
    if (LZ4F_isError(result)) {
        return fail(&ctx.errstring, result);
    }
    dstPos += result;

    const size_t maxsize = LZ4F_compressBound(ctx.srcSize, &compressPref);
    if (maxsize + dstPos >= room.reported) {
        grow_output(ctx, room, maxsize);
        print(0, "Reallocing DstBuffer %zu (added %zu)\n", room.reported, maxsize);
    }

    std::optional<uint32_t> checksum;
    result = compress_update(ctx, dstPos, compressPref, checksum);
    if (LZ4F_isError(result)) {
        return fail(&ctx.errstring, result);
    }
    dstPos += result;

    if (dstPos + kGrowStep >= room.reported) {
        grow_output(ctx, room, kGrowStep);
        print(0, "Reallocing DstBuffer for compressEnd %zu\n", room.reported);
    }

    // All input has been read by now: the rest of the block is free.
    result = LZ4F_compressEnd(ctx.lz4ctx, at(ctx.dstBuf, dstPos), ctx.dstSize - dstPos, nullptr);
    if (LZ4F_isError(result)) {
        return fail(&ctx.errstring, result);
    }
    dstPos += result;
    if (checksum) {
        put_le32(at(ctx.dstBuf, dstPos - 4), *checksum);
    }

    ctx.dstSize = dstPos;
    return true;
}

// How far the input is moved up before a frame is made over it: room for the
// header, for all the frame can outgrow its input by, and for one chunk. Then
// every call has the room the library asks of it below the input it reads.
size_t in_place_lead(size_t inlen) {
    const LZ4F_preferences_t pref = compress_preferences();
    return LZ4F_HEADER_SIZE_MAX + (LZ4F_compressBound(inlen, &pref) - inlen) + LZ4F_compressBound(kChunkSize, &pref);
}

// The frame made over its input, which lies further up in the same block.
bool encode_over_input(lz4helper_cctx* ctx) {
    OutputRoom room{std::max<size_t>(ctx->srcSize, LZ4F_HEADER_SIZE_MAX), true};
    return encode_frame(*ctx, room);
}

// The context's steps around one way of encoding, with their failures ending the process.
void run_encoder(lz4helper_cctx& ctx, bool (*encode)(lz4helper_cctx*)) {
    const size_t created = LZ4F_createCompressionContext(&ctx.lz4ctx, kLz4Version);
    if (LZ4F_isError(created)) {
        ctx.lz4ctx = nullptr;
        print_err(1, "LZ4 (createCompressionContext) %s", LZ4F_getErrorName(created));
        wjexit(-1);
    }
    if (!encode(&ctx)) {
        print_err(1, "LZ4 %s\n", ctx.errstring);
        wjexit(-1);
    }
    const size_t freed = LZ4F_freeCompressionContext(ctx.lz4ctx);
    ctx.lz4ctx = nullptr;
    if (LZ4F_isError(freed)) {
        print_err(1, "LZ4 (freeCompressionContext) %s\n", LZ4F_getErrorName(freed));
        wjexit(-1);
    }
}

} // namespace

bool decompressBufferInner(lz4helper_dctx* helper_ctx) {
    return decode_frames(*helper_ctx, nullptr, nullptr);
}

bool compressBufferInner(lz4helper_cctx* helper_ctx) {
    lz4helper_cctx& ctx = *helper_ctx;
    // The frame header must fit before any input is looked at, also for an
    // input shorter than the header.
    ctx.dstSize = std::max<size_t>(ctx.srcSize, LZ4F_HEADER_SIZE_MAX);
    ctx.dstBuf = allocate_output(ctx.dstSize);
    OutputRoom room{ctx.dstSize, false};
    return encode_frame(ctx, room);
}

bool decompressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen) {
    return decompress_whole(inbuffer, inlen, outbuffer, outlen, nullptr, nullptr);
}

bool decompressBufferToSink(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen,
                            const lz4helper_sink* sink) {
    return decompress_whole(inbuffer, inlen, outbuffer, outlen, sink, nullptr);
}

bool decompressBufferToSinkGivingBack(void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen,
                                      const lz4helper_sink* sink) {
    SpentInput spent{inbuffer};
    return decompress_whole(inbuffer, inlen, outbuffer, outlen, sink, &spent);
}

bool compressBuffer(const void* inbuffer, size_t inlen, void** outbuffer, size_t* outlen) {
    lz4helper_cctx ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.srcBuf = inbuffer;
    ctx.srcSize = inlen;
    CompressGuard guard{ctx};
    run_encoder(ctx, compressBufferInner);
    *outbuffer = ctx.dstBuf;
    *outlen = ctx.dstSize;
    ctx.dstBuf = nullptr;
    return true;
}

bool compressBufferInPlace(void** buffer, size_t inlen, size_t* outlen) {
    lz4helper_cctx ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.dstBuf = *buffer;
    *buffer = nullptr;
    CompressGuard guard{ctx};
    const size_t lead = in_place_lead(inlen);
    ctx.dstSize = lead + inlen;
    ctx.dstBuf = memory_realloc_large(ctx.dstBuf, ctx.dstSize);
    std::memmove(at(ctx.dstBuf, lead), ctx.dstBuf, inlen);
    ctx.srcBuf = at(ctx.dstBuf, lead);
    ctx.srcSize = inlen;
    run_encoder(ctx, encode_over_input);
    *buffer = ctx.dstBuf;
    *outlen = ctx.dstSize;
    ctx.dstBuf = nullptr;
    return true;
}
