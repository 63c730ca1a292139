// Nested frames' content, decoded a piece at a time on the calling thread.
#include "lz4helper/lz4helper_prefix.h"

#include <algorithm>
#include <new>

#include <lz4frame.h>

#include "lz4helper/lz4helper_lines.h"
#include "support/memfunc.h"

namespace {

constexpr unsigned char kContentSizeFlag = 0x08;
// A frame header up to the end of its content size: magic, flags, block
// descriptor, size.
constexpr size_t kHeaderWithSize = 14;
// Decoded at most this much at a time.
constexpr size_t kOutputPiece = 64 << 10;

// The content size that a stream's first frame states, found as the stream
// goes by: skippable frames before it are passed over unkept.
class StatedSize {
public:
    bool known() const { return known_; }
    uint64_t size() const { return size_; }

    void see(const char* bytes, size_t n) {
        while (n > 0 && !known_) {
            if (skip_ > 0) {
                const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, n));
                skip_ -= skipped;
                bytes += skipped;
                n -= skipped;
                continue;
            }
            const size_t wanted = held_.size() < 8 ? 8 - held_.size() : kHeaderWithSize - held_.size();
            const size_t taken = std::min(wanted, n);
            held_.append(bytes, taken);
            bytes += taken;
            n -= taken;
            decide();
        }
    }

private:
    void decide() {
        if (held_.size() < 8) {
            return;
        }
        const unsigned char* held = reinterpret_cast<const unsigned char*>(held_.data());
        const uint32_t magic = load_le<uint32_t>(held);
        if (lz4helper_is_skippable(magic)) {
            skip_ = load_le<uint32_t>(held + 4);
            held_.clear();
        } else if (magic != LZ4F_MAGICNUMBER || (held[4] & kContentSizeFlag) == 0) {
            known_ = true; // none stated, or no frame at all (which the library says)
        } else if (held_.size() == kHeaderWithSize) {
            size_ = load_le<uint64_t>(held + 6);
            known_ = true;
        }
    }

    std::string held_;
    uint64_t skip_ = 0;
    uint64_t size_ = 0;
    bool known_ = false;
};

// Which of a level's frames carry a checksum, counted from each frame's
// flags as the library takes the frame's first bytes; skippable frames
// hold no content and do not count.
class FrameChecksums {
public:
    size_t frames() const { return frames_; }
    size_t checked() const { return checked_; }

    void took(const char* bytes, size_t n) {
        const size_t taken = std::min(n, kFlagsEnd - head_.size());
        head_.append(bytes, taken);
        if (taken > 0 && head_.size() == kFlagsEnd &&
            load_le<uint32_t>(reinterpret_cast<const unsigned char*>(head_.data())) == LZ4F_MAGICNUMBER) {
            ++frames_;
            checked_ += (static_cast<unsigned char>(head_[4]) & kChecksumFlags) != 0 ? 1 : 0;
        }
    }
    void frame_ended() { head_.clear(); }

private:
    static constexpr size_t kFlagsEnd = 5; // magic and flags
    static constexpr unsigned char kChecksumFlags = 0x10 | 0x04; // each block's, the content's

    std::string head_;
    size_t frames_ = 0;
    size_t checked_ = 0;
};

} // namespace

struct DecodedFrames::Level {
    Owned<LZ4F_dctx, LZ4F_freeDecompressionContext> dctx;
    std::string pending;  // input not yet taken by the library
    StatedSize stated;
    FrameChecksums checksums;
    bool inFrame = false; // the library waits for more of a frame
};

DecodedFrames::DecodedFrames(StageInput& in, size_t levels)
    : in_(in), stated_(levels, 0), buffer_(kOutputPiece) {
    for (size_t i = 0; i < levels; ++i) {
        LZ4F_dctx* dctx = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) {
            throw std::bad_alloc(); // all the library can lack here is memory
        }
        levels_.push_back(std::make_unique<Level>());
        levels_.back()->dctx.reset(dctx);
    }
}

DecodedFrames::~DecodedFrames() = default;

ByteView DecodedFrames::next() {
    piece_.clear();
    while (piece_.empty() && !ended_) {
        const bool more = take_input();
        for (size_t i = 0; i < levels_.size() && failure_ == nullptr; ++i) {
            decode(i, false);
        }
        if (!more && failure_ == nullptr) {
            ended_ = true;
            const bool cut = std::any_of(levels_.begin(), levels_.end(),
                                         [](const std::unique_ptr<Level>& level) { return level->inFrame; });
            failure_ = cut ? lz4helper_unexpected_end : nullptr;
        }
        if (failure_ != nullptr) {
            ended_ = true;
            piece_.clear();
        }
    }
    return {piece_.data(), piece_.size()};
}

const std::vector<uint64_t>& DecodedFrames::read_stated_sizes() {
    while (!all_stated() && failure_ == nullptr && take_input()) {
        // A level whose header the one above has not given yet cannot be
        // decoded; one that has is decoded no further than the header below.
        for (size_t i = 0; i + 1 < levels_.size() && levels_[i]->stated.known() && failure_ == nullptr; ++i) {
            decode(i, true);
        }
    }
    if (failure_ != nullptr) {
        ended_ = true;
    }
    return stated_;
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
    Level& outer = *levels_[0];
    outer.pending.append(input.data, input.size);
    outer.stated.see(input.data, input.size);
    stated_[0] = outer.stated.size();
    return true;
}

DecodedFrames::Checksums DecodedFrames::checksums() const {
    size_t checked = 0;
    for (const std::unique_ptr<Level>& level : levels_) {
        const FrameChecksums& frames = level->checksums;
        if (frames.frames() > 0 && frames.checked() == frames.frames()) {
            return CHECKSUMS_ALL;
        }
        checked += frames.checked();
    }
    return checked > 0 ? CHECKSUMS_SOME : CHECKSUMS_NONE;
}

bool DecodedFrames::all_stated() const {
    return std::all_of(levels_.begin(), levels_.end(),
                       [](const std::unique_ptr<Level>& level) { return level->stated.known(); });
}

// Until the level's input is taken and the library holds back no output;
// with until_stated, only until the level below has seen its header.
void DecodedFrames::decode(size_t index, bool until_stated) {
    Level& level = *levels_[index];
    Level* const inner = index + 1 < levels_.size() ? levels_[index + 1].get() : nullptr;
    std::string& out = inner != nullptr ? inner->pending : piece_;
    size_t taken = 0;
    for (;;) {
        size_t dstLen = buffer_.size();
        size_t srcLen = level.pending.size() - taken;
        const size_t result = LZ4F_decompress(level.dctx.get(), buffer_.data(), &dstLen,
                                              level.pending.data() + taken, &srcLen, nullptr);
        if (LZ4F_isError(result)) {
            failure_ = LZ4F_getErrorName(result);
            return;
        }
        level.checksums.took(level.pending.data() + taken, srcLen);
        taken += srcLen;
        out.append(buffer_.data(), dstLen);
        if (srcLen > 0 || dstLen > 0) {
            // The library stops at the end of each frame, saying 0.
            level.inFrame = result != 0;
            if (!level.inFrame) {
                level.checksums.frame_ended();
            }
        }
        if (inner != nullptr) {
            inner->stated.see(buffer_.data(), dstLen);
            stated_[index + 1] = inner->stated.size();
            if (until_stated && inner->stated.known()) {
                break;
            }
        }
        if ((taken == level.pending.size() && dstLen < buffer_.size()) || (srcLen == 0 && dstLen == 0)) {
            break;
        }
    }
    level.pending.erase(0, taken);
}
