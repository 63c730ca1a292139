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
// header, then block headers, blocks and checksums. It checks a frame's
// header as the library's frame decoder does, and when: its magic number
// and flags once 7 bytes of it are in, the rest once all of it is, so that
// a stream cut inside a header is cut short, not wrong.

using Piece = FramePiece;

constexpr uint32_t kUncompressedBit = 0x80000000u;
// The library looks at a frame header once it holds this many bytes.
constexpr size_t kMinimumHeader = 7;
constexpr size_t kChecksumSize = 4;

class FrameParser {
public:
    Piece piece() const { return piece_; }
    // Bytes left in the current piece; never 0.
    uint64_t remaining() const { return left_; }
    bool at_piece_start() const { return taken_ == 0; }
    bool between_frames() const { return piece_ == Piece::MAGIC && taken_ == 0; }
    const FrameHeader& frame() const { return frame_; }
    // The last block header's word.
    uint32_t block_word() const { return blockWord_; }
    // The last block header read was that of a block with bytes.
    bool announced() const { return announced_; }

    // Follows n bytes that were taken, none past the current piece: 0, or
    // the library's code for what is wrong with the frame header they end.
    size_t advance(const unsigned char* bytes, size_t n) {
        assert(n <= left_);
        hold(bytes, n);
        left_ -= n;
        taken_ += n;
        if (piece_ == Piece::DESCRIPTOR && !flagsChecked_ && 4 + 1 + taken_ >= kMinimumHeader) {
            flagsChecked_ = true;
            if (const size_t error = check_flags()) {
                return error;
            }
        }
        return left_ == 0 ? finish_piece() : 0;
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

    size_t check_flags() const {
        if ((flags_ & 0x02) != 0) {
            return lz4helper_error(LZ4F_ERROR_reservedFlag_set);
        }
        return (flags_ >> 6) != 1 ? lz4helper_error(LZ4F_ERROR_headerVersion_wrong) : 0;
    }

    // The block descriptor and the header's checksum, over the flags and
    // every descriptor byte before it.
    size_t check_descriptor() const {
        const unsigned char descriptor = held_[0];
        if ((descriptor & 0x80) != 0) {
            return lz4helper_error(LZ4F_ERROR_reservedFlag_set);
        }
        if (((descriptor >> 4) & 7) < 4) {
            return lz4helper_error(LZ4F_ERROR_maxBlockSize_invalid);
        }
        if ((descriptor & 0x0F) != 0) {
            return lz4helper_error(LZ4F_ERROR_reservedFlag_set);
        }
        unsigned char covered[1 + sizeof held_];
        covered[0] = flags_;
        std::memcpy(covered + 1, held_, taken_ - 1);
        const auto checksum = static_cast<unsigned char>((XXH32(covered, taken_, 0) >> 8) & 0xFF);
        return checksum != held_[taken_ - 1] ? lz4helper_error(LZ4F_ERROR_headerChecksum_invalid) : 0;
    }

    size_t finish_piece() {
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
            return 0;
        }
        case Piece::FLAGS:
            flags_ = held_[0];
            flagsChecked_ = false;
            start(Piece::DESCRIPTOR, 2 + ((flags_ & 0x08) != 0 ? 8 : 0) + ((flags_ & 0x01) != 0 ? 4 : 0));
            return 0;
        case Piece::DESCRIPTOR: {
            if (const size_t error = check_descriptor()) {
                return error;
            }
            static const size_t kBlockSizes[8] = {0, 0, 0, 0, 64 << 10, 256 << 10, 1 << 20, 4 << 20};
            frame_ = FrameHeader{};
            frame_.independent = (flags_ & 0x20) != 0;
            frame_.blockChecksum = (flags_ & 0x10) != 0;
            frame_.contentChecksum = (flags_ & 0x04) != 0;
            frame_.contentSize = (flags_ & 0x08) != 0 ? load_le<uint64_t>(held_ + 1) : 0;
            frame_.blockMaximum = kBlockSizes[(held_[0] >> 4) & 7];
            next_block();
            return 0;
        }
        case Piece::UNKNOWN:
            return lz4helper_error(LZ4F_ERROR_frameType_unknown);
        case Piece::BLOCK_HEADER:
            finish_block_header(load_le<uint32_t>(held_));
            return 0;
        case Piece::STORED_BLOCK:
            frame_.blockChecksum ? start(Piece::BLOCK_CHECKSUM, kChecksumSize) : next_block();
            return 0;
        case Piece::COMPRESSED_BLOCK:
        case Piece::BLOCK_CHECKSUM:
            next_block();
            return 0;
        case Piece::SKIP_SIZE: {
            const uint32_t size = load_le<uint32_t>(held_);
            size > 0 ? start(Piece::SKIP_DATA, size) : next_frame();
            return 0;
        }
        case Piece::CONTENT_CHECKSUM:
        case Piece::SKIP_DATA:
            next_frame();
            return 0;
        }
        return 0;
    }

    void finish_block_header(uint32_t word) {
        blockWord_ = word;
        announced_ = false;
        if (word == 0) {
            frame_.contentChecksum ? start(Piece::CONTENT_CHECKSUM, kChecksumSize) : next_frame();
            return;
        }
        const uint32_t size = word & ~kUncompressedBit;
        if ((word & kUncompressedBit) == 0) {
            announced_ = true;
            start(Piece::COMPRESSED_BLOCK, size + (frame_.blockChecksum ? kChecksumSize : 0));
        } else if (size == 0) {
            frame_.blockChecksum ? start(Piece::BLOCK_CHECKSUM, kChecksumSize) : next_block();
        } else {
            announced_ = true;
            start(Piece::STORED_BLOCK, size);
        }
    }

    Piece piece_ = Piece::MAGIC;
    uint64_t left_ = 4;
    size_t taken_ = 0;
    unsigned char held_[16] = {};
    unsigned char flags_ = 0;
    bool flagsChecked_ = false;
    FrameHeader frame_;
    uint32_t blockWord_ = 0;
    bool announced_ = false;
};

// ---- decoding -----------------------------------------------------------------

// Where a decoding pass's output and report go.
class PassReport {
public:
    PassReport(StageOutput& out, DecodeObserver& observer) : out_(out), observer_(observer) {}

    StageOutput& out() { return out_; }
    DecodeObserver& observer() { return observer_; }
    size_t produced() const { return produced_; }

    // Output the pass wrote into out's room.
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
    DecodeObserver& observer_;
    size_t produced_ = 0;
};

// Where the blocks of a frame that links them are decoded, one after the
// other: straight into the output's room where it offers a whole block,
// after the blocks before it, or else into a room of the window's own, just
// after its copy of the last output, from which they are copied out. An
// output whose rooms are read elsewhere (a pipe's) gets every block through
// the window: the decoder writes a little at a time and reads back what it
// wrote, which in memory last held in another core's cache took twice as
// long as decoding into the window, which stays in this core's cache, and
// copying each block out whole. Either way the last 64 KiB of output, which
// the next block may copy from, are at hand: the window takes a copy
// whenever the room they are in may go, which the output may hand on once
// it is full or another room is asked for (and not before: see
// StageOutput::room).
class LinkedWindow {
public:
    void begin(size_t blockMaximum) {
        blockMaximum_ = blockMaximum;
        held_ = 0;
        run_ = 0;
    }

    // Where the next block goes: room for a whole block.
    char* target(StageOutput& out) {
        if (!out.rooms_read_elsewhere()) {
            const ByteSpan room = out.room(blockMaximum_);
            if (room.size >= blockMaximum_) {
                roomSize_ = room.size;
                return room.data;
            }
        }
        assert(run_ == 0); // a room that goes on from the last one holds a block
        window_.reserve(kSpan + blockMaximum_, held_);
        return window_.get() + held_;
    }

    // A block decoded into target()'s room as the library decodes it: the
    // decoded size, or less than 0.
    int decode(const char* block, size_t size, char* dst) {
        const char* history = nullptr;
        size_t historySize = 0;
        if (!owns(dst) && run_ > 0 && (run_ >= kHistory || held_ == 0)) {
            historySize = std::min(run_, kHistory);
            history = dst - historySize;
        } else {
            if (!owns(dst) && run_ > 0) {
                // Only part of the history comes just before dst: all of it
                // goes into the window.
                keep(dst - run_, run_);
                run_ = 0;
            }
            historySize = std::min(held_, kHistory);
            history = historySize > 0 ? window_.get() + held_ - historySize : nullptr;
        }
        const int capacity = static_cast<int>(blockMaximum_);
        return historySize == 0 ? LZ4_decompress_safe(block, dst, static_cast<int>(size), capacity)
                                : LZ4_decompress_safe_usingDict(block, dst, static_cast<int>(size), capacity, history,
                                                                static_cast<int>(historySize));
    }

    // n bytes of output at dst, target()'s room, are complete: out they go.
    void placed(PassReport& report, char* dst, size_t n) {
        if (owns(dst)) {
            report.write(dst, n);
            held_ += n;
            if (held_ > kSpan) {
                compact();
            }
            return;
        }
        run_ += n;
        if (roomSize_ - n < blockMaximum_) {
            keep(dst + n - run_, run_);
            run_ = 0;
        }
        report.committed(n);
    }

private:
    // As far back as a block may copy from.
    static constexpr size_t kHistory = 64 << 10;
    // What the window holds before the last 64 KiB of it move to its start.
    static constexpr size_t kSpan = 4 * kHistory;

    bool owns(const char* at) const { return window_.get() != nullptr && at == window_.get() + held_; }

    void compact() {
        const size_t last = std::min(held_, kHistory);
        std::memmove(window_.get(), window_.get() + held_ - last, last);
        held_ = last;
    }

    // The window takes n bytes of output, from the output's room.
    void keep(const char* bytes, size_t n) {
        if (n >= kHistory) {
            window_.reserve(kSpan, 0);
            std::memcpy(window_.get(), bytes + n - kHistory, kHistory);
            held_ = kHistory;
            return;
        }
        if (held_ + n > kSpan) {
            compact();
        }
        window_.reserve(kSpan, held_);
        std::memcpy(window_.get() + held_, bytes, n);
        held_ += n;
    }

    size_t blockMaximum_ = 0;
    // A copy of the output before run_: its first held_ bytes; after them, a
    // room of the window's own.
    GrowingBytes window_;
    size_t held_ = 0;
    // Output in place just before the next block's room, since the window
    // last took a copy.
    size_t run_ = 0;
    size_t roomSize_ = 0; // of target()'s last room of the output's
};

// The blocks of a frame, decoded as the library decodes them and reported
// as it would have taken them, with the frame's checks where it makes
// them. The pass gathers each block into a slot. A frame that does not link
// its blocks has them checked and decoded side by side, a job for each
// slot, and written out and reported in order; a failure found by a job is
// reported once every block before it is out. A frame that links them has
// each decoded at once, into a window of the output before it.
class BlockDecoder {
public:
    BlockDecoder(JobPool* pool, PassReport& report, size_t room)
        : pool_(pool), room_(room), report_(report), contentChecksum_(XXH32_createState()),
          ring_(pool, most_slots(pool), [this](Slot& slot) { run(slot); }) {
        if (!contentChecksum_) {
            throw std::bad_alloc();
        }
    }

    bool active() const { return active_; }

    // The frame's header has been taken; its blocks come next.
    void begin(const FrameHeader& frame) {
        assert(ring_.in_flight() == 0);
        frame_ = frame;
        active_ = true;
        decodedSize_ = 0;
        headerTaken_ = 0;
        trailerTaken_ = 0;
        XXH32_reset(contentChecksum_.get(), 0);
        if (!frame.independent) {
            ring_.resize(1);
            window_.begin(frame.blockMaximum);
            return;
        }
        // Slots for every worker and two more, within the room the pass may
        // take however large the frame's blocks are.
        const size_t wanted = room_ / (2 * frame.blockMaximum + kChecksumSize);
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
            // A linked block that comes whole, and needs nothing after it,
            // is decoded where it is.
            if (!frame_.independent && slot.gathered == 0 && n == parser.remaining() &&
                (piece == Piece::COMPRESSED_BLOCK || !frame_.blockChecksum)) {
                slot.whole = bytes;
            } else {
                std::memcpy(slot.input.get() + slot.gathered, bytes, n);
            }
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
        const size_t failure = parser.advance(reinterpret_cast<const unsigned char*>(bytes), n);
        assert(failure == 0); // only a frame header has faults of its own
        (void)failure;
        if (!parser.at_piece_start()) {
            return true; // the piece goes on
        }
        switch (piece) {
        case Piece::BLOCK_HEADER:
            headerTaken_ = 0;
            return block_header(parser);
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
        const char* whole = nullptr; // the block where it came, when it was not gathered
        size_t size = 0;             // of the block's data, as its header says
        bool stored = false;
        bool announces = false;
        size_t gathered = 0;
        uint32_t checksum = 0; // a stored block's, as read
        size_t result = 0;     // decoded size or the library's error code

        const char* data() const { return whole != nullptr ? whole : input.get(); }
    };

    static size_t most_slots(JobPool* pool) { return pool != nullptr ? pool->size() + 2 : 1; }

    Slot& current() { return ring_.filling(); }

    bool block_header(const FrameParser& parser) {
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
        slot.announces = parser.announced();
        slot.gathered = 0;
        slot.whole = nullptr;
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
        if (!frame_.independent) {
            return decode_linked(current());
        }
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

    // A block's checksum, where the frame has them, as the library checks it.
    bool block_checksum_fails(const Slot& slot) const {
        if (!frame_.blockChecksum) {
            return false;
        }
        // A compressed block's checksum came with it, a stored block's after it.
        const char* data = slot.data();
        const uint32_t expected =
            slot.stored ? slot.checksum : load_le<uint32_t>(reinterpret_cast<const unsigned char*>(data + slot.size));
        return XXH32(data, slot.size, 0) != expected;
    }

    // On a worker: the library's checks and decoding of one block.
    void run(Slot& slot) const {
        if (block_checksum_fails(slot)) {
            slot.result = lz4helper_error(LZ4F_ERROR_blockChecksum_invalid);
            return;
        }
        if (slot.stored) {
            slot.result = slot.size;
            return;
        }
        slot.output.reserve(frame_.blockMaximum, 0);
        const int decoded = LZ4_decompress_safe(slot.data(), slot.output.get(), static_cast<int>(slot.size),
                                                static_cast<int>(frame_.blockMaximum));
        slot.result = decoded < 0 ? lz4helper_error(LZ4F_ERROR_decompressionFailed) : static_cast<size_t>(decoded);
    }

    // Output of the frame's, for its checks.
    void decoded(const char* bytes, size_t size) {
        if (frame_.contentChecksum) {
            XXH32_update(contentChecksum_.get(), bytes, size);
        }
        decodedSize_ += size;
    }

    // Writes the oldest slot out and reports it; false after its failure.
    bool emit_oldest() {
        const Slot& slot = ring_.take_oldest();
        report_.step(Piece::BLOCK_HEADER, true, 4, slot.announces);
        const bool failed = LZ4F_isError(slot.result);
        if (!slot.stored && failed) {
            return report_.failed(slot.result);
        }
        const char* bytes = slot.stored ? slot.input.get() : slot.output.get();
        const size_t size = slot.stored ? slot.size : slot.result;
        if (size > 0) {
            decoded(bytes, size);
            report_.write(bytes, size);
        }
        return report_block(slot, failed);
    }

    // The steps of a block that is out, after its header's; false after a
    // stored block's checksum failed.
    bool report_block(const Slot& slot, bool checksumFailed) {
        if (!slot.stored) {
            report_.step(Piece::COMPRESSED_BLOCK, true, slot.size + (frame_.blockChecksum ? kChecksumSize : 0));
            return true;
        }
        if (slot.size > 0) {
            report_.step(Piece::STORED_BLOCK, true, slot.size);
        }
        if (frame_.blockChecksum) {
            if (checksumFailed) {
                return report_.failed(lz4helper_error(LZ4F_ERROR_blockChecksum_invalid));
            }
            report_.step(Piece::BLOCK_CHECKSUM, true, kChecksumSize);
        }
        return true;
    }

    // A block of a frame that links them, checked, decoded and out at once.
    bool decode_linked(Slot& slot) {
        report_.step(Piece::BLOCK_HEADER, true, 4, slot.announces);
        const bool checksumFailed = block_checksum_fails(slot);
        if (!slot.stored && checksumFailed) {
            return report_.failed(lz4helper_error(LZ4F_ERROR_blockChecksum_invalid));
        }
        if (slot.size > 0 || !slot.stored) {
            char* const dst = window_.target(report_.out());
            const int size = slot.stored ? static_cast<int>(slot.size) : window_.decode(slot.data(), slot.size, dst);
            if (size < 0) {
                return report_.failed(lz4helper_error(LZ4F_ERROR_decompressionFailed));
            }
            if (slot.stored) {
                std::memcpy(dst, slot.data(), slot.size);
            }
            decoded(dst, static_cast<size_t>(size));
            window_.placed(report_, dst, static_cast<size_t>(size));
        }
        slot.whole = nullptr;
        return report_block(slot, checksumFailed);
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
    const size_t room_;
    PassReport& report_;
    const Owned<XXH32_state_t, XXH32_freeState> contentChecksum_;
    FrameHeader frame_; // what the jobs read
    bool active_ = false;
    uint64_t decodedSize_ = 0;
    size_t headerTaken_ = 0;
    unsigned char trailer_[kChecksumSize] = {};
    size_t trailerTaken_ = 0;
    LinkedWindow window_;
    SlotRing<Slot> ring_; // last: its jobs end before anything they use goes
};

// One decoding pass in progress: frame headers and skippable frames
// followed here, and a frame's blocks by the block decoder.
class FramePass {
public:
    FramePass(StageOutput& out, JobPool* pool, DecodeObserver& observer, size_t blockRoom)
        : report_(out, observer), blocks_(pool, report_, blockRoom) {}

    bool feed(ByteView input) {
        for (size_t pos = 0; pos < input.size;) {
            const size_t offer = static_cast<size_t>(std::min<uint64_t>(input.size - pos, parser_.remaining()));
            const bool taken = blocks_.active() ? blocks_.take(parser_, input.data + pos, offer)
                                                : take_header(input.data + pos, offer);
            if (!taken) {
                return false;
            }
            pos += offer;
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
        report_.ended(!parser_.between_frames());
    }

    uint64_t wanted() const { return parser_.remaining(); }

private:
    // Bytes of a frame header, or of a skippable frame.
    bool take_header(const char* bytes, size_t n) {
        const Piece piece = parser_.piece();
        const bool begins = parser_.at_piece_start();
        if (const size_t failure = parser_.advance(reinterpret_cast<const unsigned char*>(bytes), n)) {
            return report_.failed(failure);
        }
        report_.step(piece, begins, n, false, parser_.between_frames());
        if (piece == Piece::DESCRIPTOR && parser_.at_piece_start()) {
            report_.observer().frame_header(parser_.frame());
            blocks_.begin(parser_.frame());
        }
        return true;
    }

    PassReport report_;
    FrameParser parser_;
    BlockDecoder blocks_;
};

} // namespace

class FrameDecoder::Decoding : public FramePass {
    using FramePass::FramePass;
};

FrameDecoder::FrameDecoder(StageOutput& out, JobPool* pool, DecodeObserver& observer, size_t blockRoom)
    : decoding_(std::make_unique<Decoding>(out, pool, observer, blockRoom)) {}

FrameDecoder::~FrameDecoder() = default;

bool FrameDecoder::feed(ByteView input) {
    return decoding_->feed(input);
}

void FrameDecoder::finish() {
    decoding_->finish();
}

uint64_t FrameDecoder::wanted() const {
    return decoding_->wanted();
}

namespace {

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
    BlockEncoder(JobPool* pool, size_t room, const LZ4F_preferences_t& pref, StageOutput& out, EncodeTrace& trace)
        : out_(out), trace_(trace), pref_(pref), blockPref_(pref),
          ring_(pool, slot_count(pool, room), [](BlockSlot& s) {
              s.result = LZ4F_compressUpdate(s.cctx.get(), s.output.get(), s.outputCapacity, s.input.get(),
                                             s.inputSize, nullptr);
          }) {
        ring_.resize(slot_count(pool, room));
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
    static size_t slot_count(JobPool* pool, size_t room) {
        constexpr size_t kSlot = kJobInput + kJobInput + (kJobInput >> 8) + 64; // input and bounded output
        return pool != nullptr ? std::clamp<size_t>(room / kSlot, 2, pool->size() + 2) : 1;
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
            slot.cctx.reset(lz4helper_create_cctx());
            char header[LZ4F_HEADER_SIZE_MAX];
            const size_t begun = LZ4F_compressBegin(slot.cctx.get(), header, sizeof header, &blockPref_);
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
            trace_.failedAt = EncodeTrace::UPDATE;
            trace_.error = slot.result;
            return false;
        }
        stage_write_all(out_, slot.output.get(), slot.result);
        trace_.updated += slot.result;
        trace_.produced += slot.result;
        return true;
    }

    StageOutput& out_;
    EncodeTrace& trace_;
    const LZ4F_preferences_t pref_;
    LZ4F_preferences_t blockPref_;
    SlotRing<BlockSlot> ring_; // last: its jobs end before anything they use goes
};

// One library call that writes at most `bound` bytes of the frame, and then
// the bytes it wrote, after `finish` has had its look at them: straight in
// out's room when the output offers that much at once, through a buffer of
// its own when not. False after an error, which the trace keeps.
template <typename Call, typename Finish>
bool frame_step(StageOutput& out, size_t bound, EncodeTrace& trace, EncodeTrace::Step step, Call call,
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

void DecodeObserver::frame_header(const FrameHeader&) {}

void lz4helper_decode(StageInput& in, StageOutput& out, JobPool* pool, DecodeObserver& observer, size_t blockRoom) {
    FrameDecoder decoder(out, pool, observer, blockRoom);
    for (ByteView piece = in.next(); piece.size > 0; piece = in.next()) {
        if (!decoder.feed(piece)) {
            return;
        }
    }
    decoder.finish();
}

void lz4helper_encode(LZ4F_cctx* cctx, StageInput& in, StageOutput& out, JobPool* pool, EncodeTrace& trace,
                      size_t blockRoom) {
    trace = EncodeTrace{};
    const LZ4F_preferences_t pref = lz4helper_preferences();
    const Owned<XXH32_state_t, XXH32_freeState> checksum(XXH32_createState());
    if (!checksum) {
        throw std::bad_alloc();
    }
    XXH32_reset(checksum.get(), 0);

    const bool begun = frame_step(
        out, LZ4F_HEADER_SIZE_MAX, trace, EncodeTrace::BEGIN,
        [&](char* dst, size_t room) { return LZ4F_compressBegin(cctx, dst, room, &pref); },
        [&](char*, size_t size) { trace.header = size; });
    if (!begun) {
        return;
    }

    std::vector<char> tail;
    {
        BlockEncoder blocks(pool, blockRoom, pref, out, trace);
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
        out, LZ4F_compressBound(tail.size(), &pref), trace, EncodeTrace::UPDATE,
        [&](char* dst, size_t room) { return LZ4F_compressUpdate(cctx, dst, room, tail.data(), tail.size(), nullptr); },
        [](char*, size_t size) {
            assert(size == 0);
            (void)size;
        });
    if (!held) {
        return;
    }
    frame_step(
        out, LZ4F_compressBound(0, &pref), trace, EncodeTrace::END,
        [&](char* dst, size_t room) { return LZ4F_compressEnd(cctx, dst, room, nullptr); },
        [&](char* frameEnd, size_t size) {
            store_le<uint32_t>(XXH32_digest(checksum.get()), reinterpret_cast<unsigned char*>(frameEnd + size - 4));
        });
}

// ---- chains of passes ---------------------------------------------------------

namespace {

// The room of a pass's blocks out on the pool. Only the pass of the
// innermost frame, which decodes or encodes the content, has much to do:
// every frame around it holds compressed bytes, which come at a fraction of
// the content's pace and which its pass decodes or compresses fast, so that
// two blocks out, the fewest a pass on a pool has, keep up with them.
size_t pass_room(bool innermost, size_t room) {
    return innermost ? room : 0;
}

// The pool a chain's passes share: the one given, or one of the chain's own.
class ChainPool {
public:
    explicit ChainPool(JobPool* given) : pool_(given != nullptr ? given : &own_.emplace(pipeline_worker_count())) {}
    JobPool* get() const { return pool_; }

private:
    std::optional<JobPool> own_;
    JobPool* const pool_;
};

} // namespace

void lz4helper_decode_nested(StageInput& in, const ChainTake& take, const std::vector<DecodeObserver*>& passes,
                             JobPool* pool, const ChainRoom& room) {
    const ChainPool workers(pool);
    run_chain(
        in, take, passes.size(),
        [&](size_t i, StageInput& from, StageOutput& to) {
            const size_t blockRoom = pass_room(i + 1 == passes.size(), room.decodingBlocks);
            lz4helper_decode(from, to, workers.get(), *passes[i], blockRoom);
        },
        room.pipeChunk);
}

void lz4helper_encode_nested(StageInput& in, const ChainTake& take, std::vector<EncodeTrace>& traces, JobPool* pool,
                             const ChainRoom& room) {
    std::vector<Owned<LZ4F_cctx, LZ4F_freeCompressionContext>> contexts;
    for (size_t i = 0; i < traces.size(); ++i) {
        contexts.emplace_back(lz4helper_create_cctx());
    }
    const ChainPool workers(pool);
    run_chain(
        in, take, traces.size(),
        [&](size_t i, StageInput& from, StageOutput& to) {
            const size_t blockRoom = pass_room(i == 0, room.encodingBlocks);
            lz4helper_encode(contexts[i].get(), from, to, workers.get(), traces[i], blockRoom);
        },
        room.pipeChunk);
}

namespace {

constexpr size_t kFedChunk = 1 << 20;
constexpr size_t kFedChunks = 4;

} // namespace

FedEncoding::FedEncoding(const ChainTake& take, std::vector<EncodeTrace>& traces)
    : input_(kFedChunk, kFedChunks), chain_([this, take, &traces] { lz4helper_encode_nested(input_, take, traces); }) {}

FedEncoding::~FedEncoding() {
    if (!finished_) {
        input_.finish();
    }
}

void FedEncoding::finish() {
    finished_ = true;
    input_.finish();
    chain_.join();
}
