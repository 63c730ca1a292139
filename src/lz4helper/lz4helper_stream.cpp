// The codec's passes: decoding and encoding frames as streams, and chains of
// passes over nested frames; the tool's frame settings and the library's
// contexts.
#include "lz4helper/lz4helper_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <lz4.h>
#define LZ4F_STATIC_LINKING_ONLY // LZ4F_errorCodes
#include <lz4frame.h>
#include <xxhash.h>

#include "support/memfunc.h"
#include "support/misc.h"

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

// Memory that grows to what it must hold: a short input takes only what it
// needs, a long one a whole block or job at its first piece.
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

// ---- the structure of a frame stream ------------------------------------------
//
// The parser follows the frame structure in the bytes a pass takes: a frame
// header, then block headers, blocks and checksums. A pass gives the library
// one piece at a time at most, so that it knows where each call began in the
// output and what it read, and it decodes the blocks of a frame that does
// not link them itself. The library does the checking of what it reads;
// where the parser meets bytes the library rejects, the call that gets them
// fails.

using Piece = lz4helper_piece;

constexpr uint32_t kUncompressedBit = 0x80000000u;
// The library looks at a frame header once it holds this many bytes.
constexpr size_t kMinimumHeader = 7;
constexpr size_t kChecksumSize = 4;

// What a frame header said.
struct FrameFacts {
    bool independent = false;
    bool blockChecksum = false;
    bool contentChecksum = false;
    uint64_t contentSize = 0; // 0: none given
    size_t blockMaximum = 64 << 10;
};

class FrameParser {
public:
    Piece piece() const { return piece_; }
    // Bytes left in the current piece; never 0.
    uint64_t remaining() const { return left_; }
    bool at_piece_start() const { return taken_ == 0; }
    const FrameFacts& frame() const { return frame_; }
    // The last block header's word.
    uint32_t block_word() const { return blockWord_; }

    // Follows n bytes that were taken, none past the current piece; true
    // when they complete a block header whose block has bytes.
    bool advance(const unsigned char* bytes, size_t n) {
        assert(n <= left_);
        hold(bytes, n);
        left_ -= n;
        taken_ += n;
        return left_ == 0 && finish_piece();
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

    void next_block() { start(Piece::BLOCK_HEADER, 4); }
    void next_frame() { start(Piece::MAGIC, 4); }

    bool finish_piece() {
        switch (piece_) {
        case Piece::MAGIC: {
            const uint32_t magic = load_le<uint32_t>(held_);
            if (magic == LZ4F_MAGICNUMBER) {
                start(Piece::FLAGS, 1);
            } else if (lz4helper_is_skippable(magic)) {
                start(Piece::SKIP_SIZE, 4);
            } else {
                start(Piece::UNKNOWN, kMinimumHeader - 4);
            }
            return false;
        }
        case Piece::FLAGS: {
            const unsigned char flags = held_[0];
            frame_ = FrameFacts{};
            frame_.independent = (flags & 0x20) != 0;
            frame_.blockChecksum = (flags & 0x10) != 0;
            frame_.contentChecksum = (flags & 0x04) != 0;
            hasContentSize_ = (flags & 0x08) != 0;
            start(Piece::DESCRIPTOR, 2 + (hasContentSize_ ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0));
            return false;
        }
        case Piece::DESCRIPTOR: {
            static const size_t kBlockSizes[8] = {0, 0, 0, 0, 64 << 10, 256 << 10, 1 << 20, 4 << 20};
            frame_.blockMaximum = std::max<size_t>(kBlockSizes[(held_[0] >> 4) & 7], 1);
            frame_.contentSize = hasContentSize_ ? load_le<uint64_t>(held_ + 1) : 0;
            next_block();
            return false;
        }
        case Piece::BLOCK_HEADER:
            return finish_block_header(load_le<uint32_t>(held_));
        case Piece::STORED_BLOCK:
            frame_.blockChecksum ? start(Piece::BLOCK_CHECKSUM, kChecksumSize) : next_block();
            return false;
        case Piece::COMPRESSED_BLOCK:
        case Piece::BLOCK_CHECKSUM:
            next_block();
            return false;
        case Piece::SKIP_SIZE: {
            const uint32_t size = load_le<uint32_t>(held_);
            size > 0 ? start(Piece::SKIP_DATA, size) : next_frame();
            return false;
        }
        case Piece::UNKNOWN:
        case Piece::CONTENT_CHECKSUM:
        case Piece::SKIP_DATA:
            next_frame();
            return false;
        }
        return false;
    }

    bool finish_block_header(uint32_t word) {
        blockWord_ = word;
        if (word == 0) {
            frame_.contentChecksum ? start(Piece::CONTENT_CHECKSUM, kChecksumSize) : next_frame();
            return false;
        }
        const uint32_t size = word & ~kUncompressedBit;
        if ((word & kUncompressedBit) == 0) {
            start(Piece::COMPRESSED_BLOCK, size + (frame_.blockChecksum ? kChecksumSize : 0));
            return true;
        }
        if (size == 0) {
            frame_.blockChecksum ? start(Piece::BLOCK_CHECKSUM, kChecksumSize) : next_block();
            return false;
        }
        start(Piece::STORED_BLOCK, size);
        return true;
    }

    Piece piece_ = Piece::MAGIC;
    uint64_t left_ = 4;
    size_t taken_ = 0;
    unsigned char held_[16] = {};
    FrameFacts frame_;
    bool hasContentSize_ = false;
    uint32_t blockWord_ = 0;
};

// ---- decoding -----------------------------------------------------------------

// Where a decoding pass's output and report go.
class PassReport {
public:
    PassReport(StageOutput& out, lz4helper_decode_observer& observer) : out_(out), observer_(observer) {}

    StageOutput& out() { return out_; }
    size_t produced() const { return produced_; }

    // Output the library wrote into out's room.
    void committed(size_t n) {
        out_.commit(n);
        produced_ += n;
    }
    void write(const char* bytes, size_t n) {
        stage_write_all(out_, bytes, n);
        produced_ += n;
    }
    void step(Piece piece, bool begins, size_t taken, bool announcesData = false, bool endsFrame = false) {
        observer_.step({piece, begins, taken, produced_, announcesData, endsFrame});
    }
    // Always false: the pass goes no further.
    bool failed(size_t error) {
        observer_.failed(error);
        return false;
    }
    void ended(bool insideFrame) { observer_.ended(produced_, insideFrame); }

private:
    StageOutput& out_;
    lz4helper_decode_observer& observer_;
    size_t produced_ = 0;
};

// The blocks of a frame that does not link them, decoded side by side: the
// pass gathers each block into a slot, a job checks and decodes it, and the
// slots are written out and reported in order, each as the library would
// have taken it, with the frame's checks where the library makes them. A
// failure found by a job is reported once every block before it is out.
class BlockDecoder {
public:
    BlockDecoder(JobPool* pool, PassReport& report)
        : pool_(pool), report_(report), contentChecksum_(XXH32_createState()),
          ring_(pool, most_slots(pool), [this](Slot& slot) { run(slot); }) {
        if (!contentChecksum_) {
            throw std::bad_alloc();
        }
    }

    bool active() const { return active_; }

    // The frame's header has been taken; its blocks come next.
    void begin(const FrameFacts& frame) {
        assert(ring_.in_flight() == 0);
        frame_ = frame;
        active_ = true;
        decodedSize_ = 0;
        headerTaken_ = 0;
        trailerTaken_ = 0;
        XXH32_reset(contentChecksum_.get(), 0);
        // Slots for every worker and two more, within the room decoding may
        // take however large the frame's blocks are.
        constexpr size_t kRoom = 8 << 20;
        const size_t wanted = kRoom / (2 * frame.blockMaximum + kChecksumSize);
        ring_.resize(pool_ == nullptr ? 1 : std::clamp<size_t>(wanted, 2, most_slots(pool_)));
    }

    // Takes n bytes of the parser's piece and follows them with it; false
    // once the pass has failed.
    bool take(FrameParser& parser, const char* bytes, size_t n) {
        const Piece piece = parser.piece();
        Slot& slot = current();
        switch (piece) {
        case Piece::BLOCK_HEADER: // the parser reads its word
            headerTaken_ += n;
            break;
        case Piece::COMPRESSED_BLOCK:
        case Piece::STORED_BLOCK:
            std::memcpy(slot.input.get() + slot.gathered, bytes, n);
            slot.gathered += n;
            break;
        case Piece::BLOCK_CHECKSUM:
        case Piece::CONTENT_CHECKSUM:
            std::memcpy(trailer_ + trailerTaken_, bytes, n);
            trailerTaken_ += n;
            break;
        default:
            assert(false);
        }
        const bool announces = parser.advance(reinterpret_cast<const unsigned char*>(bytes), n);
        if (!parser.at_piece_start()) {
            return true; // the piece goes on
        }
        switch (piece) {
        case Piece::BLOCK_HEADER:
            headerTaken_ = 0;
            return block_header(parser, announces);
        case Piece::COMPRESSED_BLOCK:
            return submit();
        case Piece::STORED_BLOCK:
            return parser.piece() == Piece::BLOCK_CHECKSUM || submit();
        case Piece::BLOCK_CHECKSUM:
            slot.checksum = load_le<uint32_t>(trailer_);
            trailerTaken_ = 0;
            return submit();
        default:
            trailerTaken_ = 0;
            return content_checksum();
        }
    }

    // The input ended inside the frame: everything before its last piece
    // goes out, and that piece is reported as far as it came. False after a
    // failure.
    bool cut(const FrameParser& parser) {
        if (!drain()) {
            return false;
        }
        Slot& slot = current();
        switch (parser.piece()) {
        case Piece::BLOCK_HEADER:
            if (headerTaken_ > 0) {
                report_.step(Piece::BLOCK_HEADER, true, headerTaken_);
            }
            break;
        case Piece::COMPRESSED_BLOCK:
            report_.step(Piece::BLOCK_HEADER, true, 4, slot.announces);
            if (slot.gathered > 0) {
                report_.step(Piece::COMPRESSED_BLOCK, true, slot.gathered);
            }
            break;
        case Piece::STORED_BLOCK:
        case Piece::BLOCK_CHECKSUM:
            // A stored block goes out as it comes, checked or not.
            report_.step(Piece::BLOCK_HEADER, true, 4, slot.announces);
            if (slot.gathered > 0) {
                report_.write(slot.input.get(), slot.gathered);
                report_.step(Piece::STORED_BLOCK, true, slot.gathered);
            }
            if (trailerTaken_ > 0) {
                report_.step(Piece::BLOCK_CHECKSUM, true, trailerTaken_);
            }
            break;
        default:
            if (trailerTaken_ > 0) {
                report_.step(Piece::CONTENT_CHECKSUM, true, trailerTaken_);
            }
        }
        active_ = false;
        return true;
    }

private:
    // A block in flight: its bytes as they came (a compressed block's with
    // its checksum), what it decodes to, and how its job went.
    struct Slot {
        GrowingBytes input;
        GrowingBytes output;
        size_t size = 0; // of the block's data, as its header says
        bool stored = false;
        bool announces = false;
        size_t gathered = 0;
        uint32_t checksum = 0; // a stored block's, as read
        size_t result = 0;     // decoded size or the library's error code
    };

    static size_t most_slots(JobPool* pool) { return pool != nullptr ? pool->size() + 2 : 1; }

    Slot& current() { return ring_.filling(); }

    bool block_header(const FrameParser& parser, bool announces) {
        const uint32_t word = parser.block_word();
        if (word == 0) {
            return end_mark(parser);
        }
        const size_t size = word & ~kUncompressedBit;
        if (size > frame_.blockMaximum) {
            return drain() && report_.failed(lz4helper_error(LZ4F_ERROR_maxBlockSize_invalid));
        }
        Slot& slot = current();
        slot.size = size;
        slot.stored = (word & kUncompressedBit) != 0;
        slot.announces = announces;
        slot.gathered = 0;
        slot.input.reserve(frame_.blockMaximum + kChecksumSize, 0);
        // An empty stored block has no piece of its own.
        return parser.piece() != Piece::BLOCK_HEADER || submit();
    }

    bool end_mark(const FrameParser& parser) {
        if (!drain()) {
            return false;
        }
        if (frame_.contentSize != 0 && decodedSize_ != frame_.contentSize) {
            return report_.failed(lz4helper_error(LZ4F_ERROR_frameSize_wrong));
        }
        const bool ends = parser.piece() != Piece::CONTENT_CHECKSUM;
        report_.step(Piece::BLOCK_HEADER, true, 4, false, ends);
        active_ = !ends;
        return true;
    }

    bool content_checksum() {
        if (load_le<uint32_t>(trailer_) != XXH32_digest(contentChecksum_.get())) {
            return report_.failed(lz4helper_error(LZ4F_ERROR_contentChecksum_invalid));
        }
        report_.step(Piece::CONTENT_CHECKSUM, true, kChecksumSize, false, true);
        active_ = false;
        return true;
    }

    bool submit() {
        // A worker's turn costs more than decoding a small block: under wine
        // a frame of 32-byte blocks took 160 us a block on the pool.
        constexpr size_t kWorthAJob = 8 << 10;
        ring_.send(current().size < kWorthAJob);
        // Whatever is done goes out now; the next slot must be free before
        // it is filled.
        while (ring_.in_flight() > 0 && (ring_.oldest_done() || ring_.full())) {
            if (!emit_oldest()) {
                return false;
            }
        }
        return true;
    }

    // On a worker: the library's checks and decoding of one block.
    void run(Slot& slot) const {
        const char* data = slot.input.get();
        if (frame_.blockChecksum) {
            // A compressed block's checksum came with it, a stored block's after it.
            const uint32_t expected =
                slot.stored ? slot.checksum : load_le<uint32_t>(reinterpret_cast<const unsigned char*>(data + slot.size));
            if (XXH32(data, slot.size, 0) != expected) {
                slot.result = lz4helper_error(LZ4F_ERROR_blockChecksum_invalid);
                return;
            }
        }
        if (slot.stored) {
            slot.result = slot.size;
            return;
        }
        slot.output.reserve(frame_.blockMaximum, 0);
        const int decoded = LZ4_decompress_safe(data, slot.output.get(), static_cast<int>(slot.size),
                                                static_cast<int>(frame_.blockMaximum));
        slot.result = decoded < 0 ? lz4helper_error(LZ4F_ERROR_decompressionFailed) : static_cast<size_t>(decoded);
    }

    // Writes the oldest slot out and reports it; false after its failure.
    bool emit_oldest() {
        const Slot& slot = ring_.take_oldest();
        report_.step(Piece::BLOCK_HEADER, true, 4, slot.announces);
        const bool failed = LZ4F_isError(slot.result);
        if (!slot.stored && failed) {
            return report_.failed(slot.result);
        }
        const char* decoded = slot.stored ? slot.input.get() : slot.output.get();
        const size_t size = slot.stored ? slot.size : slot.result;
        if (size > 0) {
            report_.write(decoded, size);
            if (frame_.contentChecksum) {
                XXH32_update(contentChecksum_.get(), decoded, size);
            }
            decodedSize_ += size;
        }
        if (!slot.stored) {
            report_.step(Piece::COMPRESSED_BLOCK, true, slot.size + (frame_.blockChecksum ? kChecksumSize : 0));
            return true;
        }
        if (slot.size > 0) {
            report_.step(Piece::STORED_BLOCK, true, slot.size);
        }
        if (frame_.blockChecksum) {
            if (failed) {
                return report_.failed(slot.result);
            }
            report_.step(Piece::BLOCK_CHECKSUM, true, kChecksumSize);
        }
        return true;
    }

    bool drain() {
        while (ring_.in_flight() > 0) {
            if (!emit_oldest()) {
                return false;
            }
        }
        return true;
    }

    JobPool* const pool_;
    PassReport& report_;
    const Owned<XXH32_state_t, XXH32_freeState> contentChecksum_;
    FrameFacts frame_; // what the jobs read
    bool active_ = false;
    uint64_t decodedSize_ = 0;
    size_t headerTaken_ = 0;
    unsigned char trailer_[kChecksumSize] = {};
    size_t trailerTaken_ = 0;
    SlotRing<Slot> ring_; // last: its jobs end before anything they use goes
};

// One decoding pass in progress: the library's decompression loop, given a
// piece of the frame structure at a time, with the blocks of frames that do
// not link them handed to the block decoder.
class Decoding {
public:
    Decoding(LZ4F_dctx* dctx, StageOutput& out, JobPool* pool, lz4helper_decode_observer& observer)
        : dctx_(dctx), report_(out, observer), blocks_(pool, report_) {}

    // Decodes a piece of input; false once the pass has failed.
    bool feed(ByteView input) {
        size_t pos = 0;
        // Output the library holds back goes out before it is given more input,
        // so that a call fails, if it does, before it has produced anything.
        while (pos < input.size || pending_) {
            const size_t offer =
                pending_ ? 0 : static_cast<size_t>(std::min<uint64_t>(input.size - pos, parser_.remaining()));
            if (blocks_.active()) {
                if (!blocks_.take(parser_, input.data + pos, offer)) {
                    return false;
                }
                pos += offer;
                if (!blocks_.active()) {
                    // The frame is over: the library starts again at a frame
                    // header, with a context that knows nothing of this one.
                    // A reset one would keep the content size its header
                    // stated (liblz4 1.9.4 does), never counted down by the
                    // blocks it did not see, and the next frame it decodes
                    // whole would fail on it.
                    fresh_.reset(lz4helper_create_dctx());
                    dctx_ = fresh_.get();
                    hint_ = 0;
                }
                continue;
            }
            size_t consumed = 0;
            if (!call(input.data + pos, offer, consumed)) {
                return false;
            }
            pos += consumed;
        }
        return true;
    }

    void finish() {
        if (blocks_.active()) {
            if (blocks_.cut(parser_)) {
                report_.ended(true);
            }
            return;
        }
        // The library still expecting bytes means the input stopped inside a frame.
        report_.ended(hint_ != 0);
    }

private:
    bool call(const char* src, size_t offer, size_t& consumed) {
        const Piece piece = parser_.piece();
        const bool begins = parser_.at_piece_start();
        const size_t blockMaximum = parser_.frame().blockMaximum;
        const ByteSpan room = report_.out().room(blockMaximum);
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
            return report_.failed(LZ4F_isError(result) ? result : lz4helper_error(LZ4F_ERROR_GENERIC));
        }
        report_.committed(dstLen);
        consumed = srcLen;
        pending_ = dstLen > 0 && dstLen == room.size;
        if (srcLen == 0 && dstLen == 0) {
            return true;
        }
        hint_ = result;
        const bool announces = srcLen > 0 && parser_.advance(reinterpret_cast<const unsigned char*>(src), srcLen);
        report_.step(piece, begins && srcLen > 0, srcLen, announces, result == 0);
        if (piece == Piece::DESCRIPTOR && parser_.piece() == Piece::BLOCK_HEADER && parser_.frame().independent) {
            blocks_.begin(parser_.frame());
        }
        return true;
    }

    LZ4F_dctx* dctx_; // the caller's, until the first frame the block decoder decodes ends
    Owned<LZ4F_dctx, LZ4F_freeDecompressionContext> fresh_;
    PassReport report_;
    FrameParser parser_;
    BlockDecoder blocks_;
    size_t hint_ = 0;      // the library's last word: 0 between frames
    bool pending_ = false; // the last call filled its room: there may be more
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
// A job is four blocks: every job costs its owner and a worker a hand-over,
// which under wine goes through its server and took a quarter of packing's
// time when jobs were single blocks.
constexpr size_t kJobInput = 4 * kBlockSize;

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
};

// Fills slots in turn, has them compressed on the pool (or at once), and
// writes their blocks to the output in order.
class BlockEncoder {
public:
    BlockEncoder(JobPool* pool, const LZ4F_preferences_t& pref, StageOutput& out, lz4helper_etrace& trace)
        : out_(out), trace_(trace), pref_(pref), blockPref_(pref),
          ring_(pool, slot_count(pool), [](BlockSlot& s) {
              s.result = LZ4F_compressUpdate(s.cctx.get(), s.output.get(), s.outputCapacity, s.input.get(),
                                             s.inputSize, nullptr);
          }) {
        ring_.resize(slot_count(pool));
        // The blocks do not depend on the content checksum, which the slots'
        // contexts would only compute for nothing. Given whole blocks, a
        // context compresses them straight from its input whether it flushes
        // or not; one that flushes keeps no buffer for a block in waiting.
        blockPref_.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
        blockPref_.autoFlush = 1;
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
        while (ring_.in_flight() > 0) {
            if (!emit_oldest()) {
                return false;
            }
        }
        return true;
    }

private:
    // Slots for every worker and two more, within the room a pass may take.
    static size_t slot_count(JobPool* pool) {
        constexpr size_t kRoom = 16 << 20;
        constexpr size_t kSlot = kJobInput + kJobInput + (kJobInput >> 8) + 64; // input and bounded output
        return pool != nullptr ? std::clamp<size_t>(kRoom / kSlot, 2, pool->size() + 2) : 1;
    }

    BlockSlot& current() { return ring_.filling(); }

    bool submit() {
        prepare(ring_.filling());
        ring_.send();
        // The next slot must be free before it is filled.
        return !ring_.full() || emit_oldest();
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

    bool emit_oldest() {
        BlockSlot& slot = ring_.take_oldest();
        slot.inputSize = 0;
        if (LZ4F_isError(slot.result)) {
            trace_.failedAt = lz4helper_etrace::UPDATE;
            trace_.error = slot.result;
            return false;
        }
        stage_write_all(out_, slot.output.get(), slot.result);
        trace_.updated += slot.result;
        trace_.produced += slot.result;
        return true;
    }

    StageOutput& out_;
    lz4helper_etrace& trace_;
    const LZ4F_preferences_t pref_;
    LZ4F_preferences_t blockPref_;
    SlotRing<BlockSlot> ring_; // last: its jobs end before anything they use goes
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
    own ? stage_write_all(out, own.get(), result) : out.commit(result);
    trace.produced += result;
    return true;
}

} // namespace

void lz4helper_decode(LZ4F_dctx* dctx, StageInput& in, StageOutput& out, JobPool* pool,
                      lz4helper_decode_observer& observer) {
    Decoding decoding(dctx, out, pool, observer);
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

void lz4helper_decode_nested(StageInput& in, const lz4helper_take& take,
                             const std::vector<lz4helper_decode_observer*>& passes) {
    std::vector<Owned<LZ4F_dctx, LZ4F_freeDecompressionContext>> contexts;
    for (size_t i = 0; i < passes.size(); ++i) {
        contexts.emplace_back(lz4helper_create_dctx());
    }
    JobPool pool(pipeline_worker_count());
    run_chain(in, take, passes.size(), [&](size_t i, StageInput& from, StageOutput& to) {
        lz4helper_decode(contexts[i].get(), from, to, &pool, *passes[i]);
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

namespace {

constexpr size_t kFedChunk = 1 << 20;
constexpr size_t kFedChunks = 4;

} // namespace

lz4helper_fed_encoding::lz4helper_fed_encoding(const lz4helper_take& take, std::vector<lz4helper_etrace>& traces)
    : input_(kFedChunk, kFedChunks), chain_([this, take, &traces] { lz4helper_encode_nested(input_, take, traces); }) {}

lz4helper_fed_encoding::~lz4helper_fed_encoding() {
    if (!finished_) {
        input_.finish();
    }
}

void lz4helper_fed_encoding::finish() {
    finished_ = true;
    input_.finish();
    chain_.join();
}
