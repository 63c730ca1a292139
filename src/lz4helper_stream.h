// The LZ4 frame codec's passes: frames decoded and encoded as streams, in
// bounded memory, and chains of passes over frames nested in one another.
// This is the bottom of the codec: the tool's frame settings and the library
// contexts are made here, and nothing here prints a progress line or calls
// up into the whole-buffer functions. A pass keeps a trace of what it did,
// from which the layer above computes the console lines.
#pragma once

#include <cstddef>
#include <vector>

#include <lz4frame.h>

#include "pipeline.h"

// The tool's frame settings: 256 KiB independent blocks, a content checksum,
// no block checksums, no content size, the library's fast compressor.
LZ4F_preferences_t lz4helper_preferences();

// Library contexts, with the version argument the tool has always given. A
// context that cannot be made ends the process with its message.
LZ4F_dctx* lz4helper_create_dctx();
LZ4F_cctx* lz4helper_create_cctx();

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

// Takes the output of a chain of passes on the calling thread; false once it
// wants no more.
using lz4helper_take = ChainTake;

// Frames nested in one another: as many passes as there are traces, each on
// a thread of its own (see run_chain), the first reading in and the last
// handing its output to take. A pass that fails stops at once; the passes
// before it go on to the end of their frames, so that each trace is what a
// pass over the whole input would have found. After take refuses, the passes
// still decode to the end and only drop their output. Fails only as the
// process does (an exception from a pass, or a thread that could not start,
// is thrown again here once all passes have stopped).
void lz4helper_decode_nested(StageInput& in, const lz4helper_take& take, std::vector<lz4helper_dtrace>& traces);
void lz4helper_encode_nested(StageInput& in, const lz4helper_take& take, std::vector<lz4helper_etrace>& traces);
