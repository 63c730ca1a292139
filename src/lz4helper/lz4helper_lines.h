// The console lines of the codec. The tool once decoded and encoded whole
// buffers, with an output room that grew in steps of 128 MiB, and printed a
// line for each library call and each growth; players and their scripts know
// those lines. The passes now stream, so the lines are computed here, after a
// pass, from its trace and the size of its input: exactly the lines, and the
// failure, that the whole-buffer codec printed for the same input.
#pragma once

#include <cstddef>
#include <vector>

#include "lz4helper/lz4helper_stream.h"

// What a decoding pass did, as much of it as the console lines need: where
// its frames ended in the output and how it stopped. It is the pass's
// observer, and follows its steps the way one library call over the whole
// input, with the whole-buffer codec's output room, would have gone.
class DecodeTrace : public DecodeObserver {
public:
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

    void step(const DecodeStep& step) override;
    void failed(size_t error) override;
    void ended(size_t at, bool insideFrame) override;

private:
    void add_frame_end(size_t at, bool afterStop);

    // Since the last output byte, a header was read that stops a call with
    // no room left, and input was taken after it.
    bool stopPending_ = false;
    bool consumedAfterStop_ = false;
    size_t pieceStart_ = 0; // output position at which the last piece taken began
    size_t lastAt_ = 0;     // where the last input byte went in, in terms of one call
    bool lastAfterStop_ = false;
};

// The progress lines for a pass over srcSize bytes of input that went as the
// trace says.
void lz4helper_print_decoding(size_t srcSize, const DecodeTrace& trace);
void lz4helper_print_encoding(size_t srcSize, const EncodeTrace& trace);

// What the tool calls input that ends inside a frame, for which the library
// has no name of its own.
extern const char* const lz4helper_unexpected_end;

// The library's name for what stopped a pass; null after a pass that succeeded.
const char* lz4helper_failure(const DecodeTrace& trace);
const char* lz4helper_failure(const EncodeTrace& trace);

// A failure's two lines: the pass's own ("ERROR: " and the name), and the
// one that ends the process ("ERROR: LZ4 " and the name, status -1).
void lz4helper_report(const char* failure);
[[noreturn]] void lz4helper_abort(const char* failure);
// Both, one after the other.
[[noreturn]] void lz4helper_end(const char* failure);
