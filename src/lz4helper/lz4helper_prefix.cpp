// Nested frames' content, decoded a piece at a time on the calling thread.
#include "lz4helper/lz4helper_prefix.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include <lz4frame.h>

#include "lz4helper/lz4helper_lines.h"
#include "lz4helper/lz4helper_stream.h"

namespace {

// The least room a level's output is decoded into. The blocks of a frame
// that links them are decoded one after the other in the room while it goes
// on, and the 64 KiB before the next block copied aside only where it ends:
// with this much room that copy costs next to nothing.
constexpr size_t kLeastRoom = 1 << 20;

} // namespace

// What one level has decoded and the next one, or the reader of the content,
// has not taken yet. Bytes taken stay where they are until a room is asked
// for that the rest cannot give (see StageOutput::room); only then does the
// rest move to the front.
class DecodedFrames::Pending : public StageOutput {
public:
    ByteSpan room(size_t minimum) override {
        minimum = std::max<size_t>(minimum, 1);
        if (size_ - end_ < minimum) {
            const size_t unread = end_ - begin_;
            if (size_ < unread + minimum) {
                // Doubled, so that a block written a room at a time moves
                // a few times at most, and blocks of one size go on filling
                // it from its start, none of them split at its end.
                const size_t size = std::max({unread + minimum, kLeastRoom, 2 * size_});
                // Not cleared: only what the decoder writes is ever read.
                std::unique_ptr<char[]> bytes(new char[size]);
                if (unread > 0) {
                    std::memcpy(bytes.get(), bytes_.get() + begin_, unread);
                }
                bytes_ = std::move(bytes);
                size_ = size;
            } else if (unread > 0) {
                std::memmove(bytes_.get(), bytes_.get() + begin_, unread);
            }
            begin_ = 0;
            end_ = unread;
        }
        return {bytes_.get() + end_, size_ - end_};
    }
    void commit(size_t used) override { end_ += used; }

    ByteView unread() const { return {bytes_.get() + begin_, end_ - begin_}; }
    void consume(size_t n) { begin_ += n; }
    void drop() { begin_ = end_; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// A level's pass, and what it told of its frames.
struct DecodedFrames::Level : DecodeObserver {
    explicit Level(StageOutput& out) : decoder(out, nullptr, *this) {}

    void step(const DecodeStep&) override {}
    void frame_header(const FrameHeader& frame) override {
        if (!stated) {
            stated = true;
            statedSize = frame.contentSize;
        }
        ++frames;
        checked += frame.blockChecksum || frame.contentChecksum ? 1 : 0;
    }
    void failed(size_t code) override { error = LZ4F_getErrorName(code); }
    void ended(size_t, bool insideFrame) override { cut = insideFrame; }

    FrameDecoder decoder;
    bool stated = false; // the first frame's header has been read
    uint64_t statedSize = 0;
    size_t frames = 0;
    size_t checked = 0; // frames with a checksum of their content or blocks
    const char* error = nullptr;
    bool finished = false; // told that its input has ended
    bool cut = false;      // ... inside a frame
};

DecodedFrames::DecodedFrames(StageInput& in, size_t levels) : in_(in), stated_(levels, 0) {
    assert(levels > 0);
    for (size_t i = 0; i < levels; ++i) {
        outputs_.push_back(std::make_unique<Pending>());
        levels_.push_back(std::make_unique<Level>(*outputs_.back()));
    }
}

DecodedFrames::~DecodedFrames() = default;

ByteView DecodedFrames::next() {
    Pending& content = *outputs_.back();
    content.drop(); // handed out last time
    // What a stream cut short still decodes to after its cut is never handed
    // out: it is decoded only for a fault it may show.
    if (!ended_ && (!fill(levels_.size() - 1) || cut_short())) {
        run_out();
    }
    return ended_ ? ByteView{} : content.unread();
}

const std::vector<uint64_t>& DecodedFrames::read_stated_sizes() {
    // Each level in turn is fed no further than the end of each piece of its
    // frames until its first header is read, and decoded from the level
    // above as little at a time.
    for (size_t i = 0; i < levels_.size() && !ended_; ++i) {
        Level& level = *levels_[i];
        while (!level.stated) {
            if (level.error != nullptr || (unread(i).size == 0 && !take(i))) {
                return stated_;
            }
            feed(i, level.decoder.wanted());
        }
    }
    return stated_;
}

DecodedFrames::Checksums DecodedFrames::checksums() const {
    size_t checked = 0;
    for (const std::unique_ptr<Level>& level : levels_) {
        if (level->frames > 0 && level->checked == level->frames) {
            return CHECKSUMS_ALL;
        }
        checked += level->checked;
    }
    return checked > 0 ? CHECKSUMS_SOME : CHECKSUMS_NONE;
}

ByteView DecodedFrames::unread(size_t index) const {
    return index == 0 ? input_ : outputs_[index - 1]->unread();
}

void DecodedFrames::consume(size_t index, size_t n) {
    if (index == 0) {
        input_ = {input_.data + n, input_.size - n};
    } else {
        outputs_[index - 1]->consume(n);
    }
}

void DecodedFrames::feed(size_t index, uint64_t most) {
    Level& level = *levels_[index];
    const ByteView input = unread(index);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(input.size, most));
    const bool fed = level.decoder.feed({input.data, n});
    assert(fed || level.error != nullptr);
    (void)fed;
    consume(index, n);
    stated_[index] = level.statedSize;
}

bool DecodedFrames::take(size_t index) {
    if (index > 0) {
        return fill(index - 1);
    }
    if (inputEnded_) {
        return false;
    }
    input_ = in_.next();
    inputEnded_ = input_.size == 0;
    return !inputEnded_;
}

bool DecodedFrames::fill(size_t index) {
    Level& level = *levels_[index];
    while (outputs_[index]->unread().size == 0) {
        if (level.error != nullptr || level.finished) {
            return false;
        }
        if (unread(index).size == 0 && !take(index)) {
            if (outermost_failure() < index) {
                return false;
            }
            // The input has ended; a frame cut inside a stored block still
            // gives what of the block came.
            level.decoder.finish();
            level.finished = true;
            continue;
        }
        // One piece of the frames at a time: a block's output at most.
        feed(index, level.decoder.wanted());
    }
    return true;
}

size_t DecodedFrames::outermost_failure() const {
    const auto failed = std::find_if(levels_.begin(), levels_.end(),
                                     [](const std::unique_ptr<Level>& level) { return level->error != nullptr; });
    return static_cast<size_t>(failed - levels_.begin());
}

bool DecodedFrames::cut_short() const {
    return std::any_of(levels_.begin(), levels_.end(), [](const std::unique_ptr<Level>& level) { return level->cut; });
}

// The content has ended, whole or not. The levels above the outermost one
// that failed (all of them, where none did) go on to the end of their input,
// what they give dropped, so that the failure named does not depend on how
// far the reader read: a level's own fault comes before what it did to the
// levels below it, as in a pass over each level whole.
void DecodedFrames::run_out() {
    ended_ = true;
    for (size_t depth = levels_.size(); depth > 0;) {
        depth = std::min(depth, outermost_failure());
        if (depth == 0) {
            break;
        }
        outputs_[depth - 1]->drop();
        if (!fill(depth - 1) && outermost_failure() >= depth) {
            break;
        }
    }
    const size_t failed = outermost_failure();
    if (failed < levels_.size()) {
        failure_ = levels_[failed]->error;
    } else if (cut_short()) {
        failure_ = lz4helper_unexpected_end;
    }
}
