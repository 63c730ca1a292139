// The whole-buffer codec's console lines, computed from a pass's trace.
#include "lz4helper/lz4helper_lines.h"

#include <algorithm>
#include <vector>

#include "support/misc.h"

namespace {

// The room the whole-buffer codec kept ahead of its output: a savegame's
// frame decoded in one library call, and the end step of encoding never ran
// short. Its growth is what the progress lines report.
constexpr size_t kGrowStep = 134217728; // 128 MiB


constexpr char MSG_LOOP[] = "Loop... \n";
constexpr char MSG_GROW_DECODING[] = "Reallocing DstBuffer %zu\n";
constexpr char MSG_GROW_ENCODING[] = "Reallocing DstBuffer %zu (added %zu)\n";
constexpr char MSG_GROW_END[] = "Reallocing DstBuffer for compressEnd %zu\n";
constexpr char MSG_FAILURE[] = "%s\n";
constexpr char MSG_LZ4_FAILURE[] = "LZ4 %s\n";

// Where the walk over a trace's frame ends stands.
class FrameEndCursor {
public:
    explicit FrameEndCursor(const std::vector<DecodeTrace::FrameEnds>& runs) : runs_(runs) {}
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
    const std::vector<DecodeTrace::FrameEnds>& runs_;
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

// A call with no output room left still reads a block header, and stops
// after one whose block has bytes; a compressed block is taken in whole
// before any of its output.
void DecodeTrace::step(const DecodeStep& step) {
    const bool stoppedBefore = stopPending_;
    if (step.taken > 0 && step.pieceBegins) {
        pieceStart_ = produced;
    }
    if (step.taken > 0 && stopPending_) {
        consumedAfterStop_ = true;
    }
    if (step.at > produced) {
        produced = step.at;
        stopPending_ = false;
    }
    if (step.taken > 0) {
        // Of several stop points with no output between them, the first is
        // where one call over the whole input would have stopped.
        if (step.announcesData && !stopPending_) {
            stopPending_ = true;
            consumedAfterStop_ = false;
        }
        if (step.piece == FramePiece::COMPRESSED_BLOCK) {
            lastAt_ = pieceStart_;
            lastAfterStop_ = stoppedBefore;
        } else {
            lastAt_ = produced;
            lastAfterStop_ = stopPending_ && consumedAfterStop_;
        }
    }
    if (step.endsFrame) {
        add_frame_end(produced, stopPending_);
    }
}

void DecodeTrace::failed(size_t code) {
    outcome = FAILED;
    endAt = produced;
    stopBeforeEnd = stopPending_;
    error = code;
}

void DecodeTrace::ended(size_t at, bool insideFrame) {
    produced = at;
    if (insideFrame) {
        outcome = CUT;
        endAt = lastAt_;
        stopBeforeEnd = lastAfterStop_;
    }
}

void DecodeTrace::add_frame_end(size_t at, bool afterStop) {
    if (!frameEnds.empty()) {
        FrameEnds& run = frameEnds.back();
        const size_t last = run.first + (run.count - 1) * run.step;
        if (run.afterStop == afterStop && (run.count == 1 || at == last + run.step)) {
            run.step = run.count == 1 ? at - last : run.step;
            ++run.count;
            return;
        }
    }
    frameEnds.push_back({at, 0, 1, afterStop});
}

// The whole-buffer decoder starts with room for as many bytes as its input
// has, and before each library call grows it by 128 MiB when less than that
// is left. Each call gets all the input left and ends at the end of a frame,
// when its room is full, or when the input runs out; the loop ends when the
// input has all been taken. The trace says where frames ended in the output
// and where the pass stopped, which is all it takes to walk those calls again.
void lz4helper_print_decoding(size_t srcSize, const DecodeTrace& trace) {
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
            if (!ends.more() && trace.outcome == DecodeTrace::COMPLETE) {
                return;
            }
            continue;
        }
        if (trace.outcome == DecodeTrace::COMPLETE || reaches(trace.endAt, trace.stopBeforeEnd, roomEnd)) {
            return;
        }
        dstPos = roomEnd;
    }
}

// The whole-buffer encoder starts with room for its input (or for a frame
// header, when the input is shorter), grows it by the compression bound
// before its one update call and by 128 MiB before the end step when less
// than that is left.
void lz4helper_print_encoding(size_t srcSize, const EncodeTrace& trace) {
    if (trace.failedAt == EncodeTrace::BEGIN) {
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
    if (trace.failedAt == EncodeTrace::UPDATE) {
        return;
    }
    dstPos += trace.updated;
    if (dstPos + kGrowStep >= dstSize) {
        dstSize += kGrowStep;
        print(0, MSG_GROW_END, dstSize);
    }
}

const char* lz4helper_failure(const DecodeTrace& trace) {
    switch (trace.outcome) {
    case DecodeTrace::COMPLETE:
        return nullptr;
    case DecodeTrace::CUT:
        // The library still expecting bytes means the input stopped inside a frame.
        return lz4helper_unexpected_end;
    case DecodeTrace::FAILED:
        break;
    }
    return LZ4F_getErrorName(trace.error);
}

const char* lz4helper_failure(const EncodeTrace& trace) {
    return trace.failedAt == EncodeTrace::NONE ? nullptr : LZ4F_getErrorName(trace.error);
}

void lz4helper_report(const char* failure) {
    print_err(0, MSG_FAILURE, failure);
}

void lz4helper_abort(const char* failure) {
    print_err(1, MSG_LZ4_FAILURE, failure);
    wjexit(-1);
}

void lz4helper_end(const char* failure) {
    lz4helper_report(failure);
    lz4helper_abort(failure);
}

const char* const lz4helper_unexpected_end = "Unexpected end of LZ4 frame";
