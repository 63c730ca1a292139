// Nested frames' content, decoded a piece at a time on the calling thread.
#include "lz4helper_prefix.h"

#include <algorithm>
#include <new>

#include <lz4frame.h>

#include "lz4helper_lines.h"
#include "memfunc.h"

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

} // namespace

struct lz4helper_decoded::Level {
    Owned<LZ4F_dctx, LZ4F_freeDecompressionContext> dctx;
    std::string pending;  // input not yet taken by the library
    StatedSize stated;
    bool inFrame = false; // the library waits for more of a frame
};

lz4helper_decoded::lz4helper_decoded(StageInput& in, size_t levels)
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

lz4helper_decoded::~lz4helper_decoded() = default;

ByteView lz4helper_decoded::next() {
    piece_.clear();
    while (piece_.empty() && !ended_) {
        const ByteView input = in_.next();
        if (input.size == 0) {
            ended_ = true;
            const bool cut = std::any_of(levels_.begin(), levels_.end(),
                                         [](const std::unique_ptr<Level>& level) { return level->inFrame; });
            failure_ = cut ? lz4helper_unexpected_end : nullptr;
            break;
        }
        Level& outer = *levels_[0];
        outer.pending.append(input.data, input.size);
        outer.stated.see(input.data, input.size);
        stated_[0] = outer.stated.size();
        for (size_t i = 0; i < levels_.size() && failure_ == nullptr; ++i) {
            Level& level = *levels_[i];
            std::string& out = i + 1 < levels_.size() ? levels_[i + 1]->pending : piece_;
            const size_t before = out.size();
            decode(level, out);
            if (i + 1 < levels_.size()) {
                Level& inner = *levels_[i + 1];
                inner.stated.see(out.data() + before, out.size() - before);
                stated_[i + 1] = inner.stated.size();
            }
        }
        if (failure_ != nullptr) {
            ended_ = true;
            piece_.clear();
        }
    }
    return {piece_.data(), piece_.size()};
}

// Until the level's input is taken and the library holds back no output.
void lz4helper_decoded::decode(Level& level, std::string& out) {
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
        taken += srcLen;
        out.append(buffer_.data(), dstLen);
        if (srcLen > 0 || dstLen > 0) {
            level.inFrame = result != 0;
        }
        if ((taken == level.pending.size() && dstLen < buffer_.size()) || (srcLen == 0 && dstLen == 0)) {
            break;
        }
    }
    level.pending.erase(0, taken);
}
