// Nested frames' content, decoded a piece at a time on the calling thread.
#include "lz4helper/lz4helper_prefix.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <lz4frame.h>

#include "lz4helper/lz4helper_lines.h"
#include "lz4helper/lz4helper_stream.h"

// Bytes that one level has decoded and the next has not been fed yet, or
// the innermost content not handed out yet. The unread bytes move to the
// front only when a room is asked for that the rest cannot give, as a
// stage's output may (see StageOutput::room).
class DecodedFrames::Pending : public StageOutput {
public:
    ByteSpan room(size_t minimum) override {
        minimum = std::max<size_t>(minimum, 1);
        if (bytes_.size() - end_ < minimum) {
            if (end_ > begin_) {
                std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
            }
            end_ -= begin_;
            begin_ = 0;
            constexpr size_t kLeast = 64 << 10;
            if (bytes_.size() - end_ < minimum) {
                bytes_.resize(end_ + std::max(minimum, kLeast));
            }
        }
        return {bytes_.data() + end_, bytes_.size() - end_};
    }
    void commit(size_t used) override { end_ += used; }

    ByteView unread() const { return {bytes_.data() + begin_, end_ - begin_}; }
    void consume(size_t n) { begin_ += n; }

private:
    std::vector<char> bytes_;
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
    bool cut = false;
};

DecodedFrames::DecodedFrames(StageInput& in, size_t levels) : in_(in), stated_(levels, 0) {
    for (size_t i = 0; i <= levels; ++i) {
        pending_.push_back(std::make_unique<Pending>());
    }
    for (size_t i = 0; i < levels; ++i) {
        levels_.push_back(std::make_unique<Level>(*pending_[i + 1]));
    }
}

DecodedFrames::~DecodedFrames() = default;

ByteView DecodedFrames::next() {
    Pending& content = *pending_.back();
    content.consume(content.unread().size); // handed out last time
    while (content.unread().size == 0 && !ended_) {
        const bool more = take_input();
        for (size_t i = 0; i < levels_.size() && failure_ == nullptr; ++i) {
            feed(i, UINT64_MAX);
        }
        if (!more && failure_ == nullptr) {
            finish();
        }
        ended_ = !more || failure_ != nullptr;
    }
    return failure_ != nullptr ? ByteView{} : content.unread();
}

const std::vector<uint64_t>& DecodedFrames::read_stated_sizes() {
    while (!all_stated() && failure_ == nullptr) {
        // The first level whose header is not read yet is fed no further
        // than the end of each piece of its frames, and decoded from the
        // level above as little at a time.
        size_t index = 0;
        while (levels_[index]->stated) {
            ++index;
        }
        if (pending_[index]->unread().size == 0 && !produce(index)) {
            break;
        }
        feed(index, levels_[index]->decoder.wanted());
    }
    if (failure_ != nullptr) {
        ended_ = true;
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

// The next piece of the stream into the outer level; false at its end.
bool DecodedFrames::take_input() {
    if (inputEnded_) {
        return false;
    }
    const ByteView input = in_.next();
    if (input.size == 0) {
        inputEnded_ = true;
        return false;
    }
    stage_write_all(*pending_[0], input.data, input.size);
    return true;
}

bool DecodedFrames::all_stated() const {
    return std::all_of(levels_.begin(), levels_.end(), [](const std::unique_ptr<Level>& level) { return level->stated; });
}

bool DecodedFrames::feed(size_t index, uint64_t most) {
    Pending& input = *pending_[index];
    Level& level = *levels_[index];
    const ByteView unread = input.unread();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(unread.size, most));
    const bool fed = level.decoder.feed({unread.data, n});
    input.consume(n);
    if (fed) {
        stated_[index] = level.statedSize;
        return true;
    }
    failure_ = level.error;
    return false;
}

bool DecodedFrames::produce(size_t index) {
    if (index == 0) {
        return take_input();
    }
    while (pending_[index]->unread().size == 0) {
        if (pending_[index - 1]->unread().size == 0 && !produce(index - 1)) {
            return false;
        }
        if (!feed(index - 1, levels_[index - 1]->decoder.wanted())) {
            return false;
        }
    }
    return true;
}

// The input has ended: each level is told so in turn, after the level
// above has given it all it had.
void DecodedFrames::finish() {
    for (size_t i = 0; i < levels_.size(); ++i) {
        if (!feed(i, UINT64_MAX)) {
            return;
        }
        levels_[i]->decoder.finish();
        if (levels_[i]->error != nullptr) {
            failure_ = levels_[i]->error;
            return;
        }
    }
    for (const std::unique_ptr<Level>& level : levels_) {
        if (level->cut) {
            failure_ = lz4helper_unexpected_end;
            return;
        }
    }
}
