// Byte streams in pieces: what one step of the work reads from and writes
// to, whatever it runs on. A file read in pieces (filefunc.h) is one, and so
// are the pipes between the codec's stages (lz4helper/pipeline.h).
#pragma once

#include <cstddef>

struct ByteView {
    const char* data = nullptr;
    size_t size = 0;
};

struct ByteSpan {
    char* data = nullptr;
    size_t size = 0;
};

// Where a stage takes its input: consecutive pieces of one stream.
class StageInput {
public:
    virtual ~StageInput() = default;
    // The next piece, valid until the next call; an empty one at the end.
    virtual ByteView next() = 0;
    // Takes nothing more: whatever feeds this input may stop or go on alone.
    virtual void abandon() {}
};

// Where a stage puts its output, in order.
class StageOutput {
public:
    virtual ~StageOutput() = default;
    // At least `minimum` bytes of room, or as much as the output can offer
    // at once when that is less; never none. When what is left of the last
    // room after its commit is at least `minimum`, the new room is that rest:
    // the output so far stays in place before it.
    virtual ByteSpan room(size_t minimum) = 0;
    // The first `used` bytes of the last room hold output.
    virtual void commit(size_t used) = 0;
    // Whether its rooms come back from a reader on another thread, as a
    // pipe's chunks do: memory last held in another core's cache, which a
    // writer fills faster with whole copies than a little at a time.
    virtual bool rooms_read_elsewhere() const { return false; }
    // The stream is complete.
    virtual void finish() {}
};

// Writes all size bytes to out, through as many rooms as it takes.
void stage_write_all(StageOutput& out, const char* bytes, size_t size);
