// The LZ4 frame codec's passes: frames decoded and encoded as streams, in
// bounded memory, and chains of passes over frames nested in one another.
// This is the bottom of the codec: the tool's frame settings and the library
// contexts are made here, and nothing here prints a progress line or calls
// up into the whole-buffer functions. A decoding pass tells an observer what
// it took and made, piece by piece of the frame structure; an encoding pass
// keeps a trace of its steps. The layer above computes the console lines
// from either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <lz4frame.h>

#include "lz4helper/pipeline.h"

// A stream of frames may begin with a skippable frame, whose magic number is
// any of sixteen, as well as with a frame proper.
constexpr bool lz4helper_is_skippable(uint32_t magic) {
    return (magic & 0xFFFFFFF0u) == 0x184D2A50u;
}
// Whether a stream that begins with magic is one of frames.
constexpr bool lz4helper_begins_frames(uint32_t magic) {
    return magic == LZ4F_MAGICNUMBER || lz4helper_is_skippable(magic);
}

// The tool's frame settings: 256 KiB independent blocks, a content checksum,
// no block checksums, no content size, the library's fast compressor.
LZ4F_preferences_t lz4helper_preferences();

// Library contexts, with the version argument the tool has always given. A
// context that cannot be made ends the process with its message.
LZ4F_dctx* lz4helper_create_dctx();
LZ4F_cctx* lz4helper_create_cctx();

// The pieces of a frame stream, in the order the format lays them down.
enum class FramePiece {
    MAGIC,            // 4 bytes that open a frame
    FLAGS,            // a frame header's first byte after the magic
    DESCRIPTOR,       // the rest of the frame header
    UNKNOWN,          // what follows a magic that is no frame's
    SKIP_SIZE,        // a skippable frame's size
    SKIP_DATA,        // a skippable frame's content
    BLOCK_HEADER,     // a block's size word, or the end mark
    COMPRESSED_BLOCK, // a compressed block, with its checksum if the frame has them
    STORED_BLOCK,     // a block stored as it is
    BLOCK_CHECKSUM,   // the checksum after a stored block
    CONTENT_CHECKSUM, // the checksum after the end mark
};

// One step of a decoding pass: input taken, all of it from one piece, and
// the output that came with it.
struct DecodeStep {
    FramePiece piece;
    bool pieceBegins;   // the step's input is the start of its piece
    size_t taken;       // input bytes
    size_t at;          // the output position after the step
    bool announcesData; // the step completed a block header whose block has bytes
    bool endsFrame;
};

// What a frame's header says.
struct FrameHeader {
    bool independent = false; // the blocks do not refer to the ones before them
    bool blockChecksum = false;
    bool contentChecksum = false;
    uint64_t contentSize = 0; // 0: none stated
    size_t blockMaximum = 64 << 10;
};

// What a decoding pass reports, in the order it found it. Whatever the
// pieces the input comes in and the rooms the output offers, a pass gives
// the same report: steps can split and merge, but never across a piece, an
// output position or a frame's end.
class DecodeObserver {
public:
    virtual ~DecodeObserver() = default;
    virtual void step(const DecodeStep& step) = 0;
    // A frame's header has been read, and found sound; nothing by default.
    virtual void frame_header(const FrameHeader& frame);
    // The pass stopped at a failure, with the library's error code; output
    // ends where the last step left it.
    virtual void failed(size_t error) = 0;
    // The input ended; insideFrame: before the end of a frame it began.
    virtual void ended(size_t at, bool insideFrame) = 0;
};

// What an encoding pass did.
struct EncodeTrace {
    enum Step { NONE, BEGIN, UPDATE, END };

    size_t consumed = 0; // input bytes
    size_t header = 0;   // bytes of the frame header
    size_t updated = 0;  // bytes of every whole block: the update step's output
    size_t produced = 0; // bytes of the whole frame
    Step failedAt = NONE;
    size_t error = 0; // the library's error code, when failedAt is set
};

// What a chain of passes over nested frames holds in flight at most,
// besides its contexts and its windows: the chunks of the pipes between its
// passes (four to a pipe), and the room of the blocks that the pass of the
// innermost frame has out on the pool. The passes of the frames around it
// have two blocks out (see lz4helper_decode_nested).
struct ChainRoom {
    size_t pipeChunk;
    size_t decodingBlocks; // of a frame that does not link them
    size_t encodingBlocks;
};
// A chain that has the run to itself: extraction's, packing's.
constexpr ChainRoom kChainAlone{kChainChunkSize, 8 << 20, 16 << 20};
// A chain that runs beside another one of the same run, both on one pool
// (a savegame decoded as it is encoded anew, or two savegames read side by
// side): smaller chunks, and half the decoding blocks, which the two chains
// took as fast as a chain alone's; the encoding pass keeps all of its
// blocks, fewer of which made -s slower.
constexpr ChainRoom kChainBeside{512 << 10, 4 << 20, 16 << 20};

// A decoding pass over every frame of its input, which comes in pieces as
// the caller has them, into out, reported to observer. The frames are
// checked as the library's frame decoder checks them, and decoded with its
// block decoder: the blocks of a frame that does not link them on pool (on
// the calling thread when pool is null, or when a block is small), linked
// ones one after the other straight into out's room, or through a window of
// the pass's own where out's rooms are read elsewhere. The blocks out on the pool take at most blockRoom bytes, or
// two blocks where that holds fewer. Bad input is not an error here: the
// pass stops and says why.
class FrameDecoder {
public:
    FrameDecoder(StageOutput& out, JobPool* pool, DecodeObserver& observer,
                 size_t blockRoom = kChainAlone.decodingBlocks);
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Decodes the next piece of input; false once the pass has stopped at
    // a failure.
    bool feed(ByteView input);
    // The input has ended.
    void finish();
    // Input bytes that complete the current piece of the frame structure
    // (a header's, a block's), for a caller that feeds no further than that.
    uint64_t wanted() const;

private:
    class Decoding;
    std::unique_ptr<Decoding> decoding_;
};

// Decodes every frame of in into out (see FrameDecoder).
void lz4helper_decode(StageInput& in, StageOutput& out, JobPool* pool, DecodeObserver& observer,
                      size_t blockRoom = kChainAlone.decodingBlocks);

// Encodes in as one frame with the tool's settings into out, with the
// context cctx for the frame header and its end; the blocks are compressed
// on pool, or on the calling thread when pool is null, in at most blockRoom
// bytes or two jobs' worth. The frame is byte for byte the one a single
// library context makes.
void lz4helper_encode(LZ4F_cctx* cctx, StageInput& in, StageOutput& out, JobPool* pool, EncodeTrace& trace,
                      size_t blockRoom = kChainAlone.encodingBlocks);

// Frames nested in one another: one pass for each observer or trace, each
// on a thread of its own (see run_chain), the first reading in and the last
// handing its output to take, in pieces it may keep and hand on (see
// ChainPiece), in the room given; all of them share one pool of workers,
// pool, or without one a pool of the chain's own for every core. Only the
// innermost frame's pass has many blocks out: the frames around it hold
// compressed bytes, which come slower and take less work. A pass
// that fails stops at once; the passes before it go on to the end of their
// frames, so that each report is what a pass over the whole input would
// have found. After take refuses, the passes still decode to the end and
// only drop their output. Fails only as the process does (an exception from
// a pass, or a thread that could not start, is thrown again here once all
// passes have stopped).
void lz4helper_decode_nested(StageInput& in, const ChainTake& take, const std::vector<DecodeObserver*>& passes,
                             JobPool* pool = nullptr, const ChainRoom& room = kChainAlone);
void lz4helper_encode_nested(StageInput& in, const ChainTake& take, std::vector<EncodeTrace>& traces,
                             JobPool* pool = nullptr, const ChainRoom& room = kChainAlone);

// lz4helper_encode_nested fed as it goes: a producer on the calling thread
// writes the content into input() while the passes already encode it, and
// take runs on a thread of the chain's own. finish() says the content is
// complete and waits for the passes, throwing what ended them; without it
// (the producer failed), the passes get an end and are waited for, and
// what they made is for the taker to drop.
class FedEncoding {
public:
    FedEncoding(const ChainTake& take, std::vector<EncodeTrace>& traces);
    FedEncoding(const FedEncoding&) = delete;
    FedEncoding& operator=(const FedEncoding&) = delete;
    ~FedEncoding();

    StageOutput& input() { return input_; }
    void finish();

private:
    ChunkPipe input_;
    StageThread chain_; // after input_: joined before it goes
    bool finished_ = false;
};
