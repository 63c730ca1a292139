// The start of nested frames' content, decoded a piece at a time.
#include "lz4helper_prefix.h"

#include <new>

#include <lz4frame.h>

#include "memfunc.h"

namespace {

constexpr uint32_t kFrameMagic = 0x184D2204u;
constexpr uint32_t kSkippableMask = 0xFFFFFFF0u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;
constexpr unsigned char kContentSizeFlag = 0x08;
// A frame header up to its content size: magic, flags, block descriptor.
constexpr size_t kHeaderToSize = 6;
// Decoded at most this much at a time.
constexpr size_t kOutputPiece = 64 << 10;

} // namespace

struct lz4helper_prefix::Level {
    Owned<LZ4F_dctx, LZ4F_freeDecompressionContext> dctx;
    std::string pending; // input not yet taken by the library
    bool sized = false;  // the first frame's header has been looked at
};

lz4helper_prefix::lz4helper_prefix(StageInput& in, size_t levels)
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

lz4helper_prefix::~lz4helper_prefix() = default;

const std::string& lz4helper_prefix::at_least(size_t size) {
    while (content_.size() < size && !ended_ && failure_ == nullptr && step()) {
    }
    return content_;
}

namespace {

// The content size that a stream's first frame states, past any skippable
// frames before it; false while more of the stream is needed to tell.
bool first_frame_size(const std::string& stream, uint64_t& size) {
    size_t at = 0;
    for (;;) {
        if (stream.size() < at + 8) {
            return false;
        }
        const uint32_t magic = load_le<uint32_t>(reinterpret_cast<const unsigned char*>(stream.data() + at));
        if ((magic & kSkippableMask) == kSkippableMagic) {
            at += 8 + load_le<uint32_t>(reinterpret_cast<const unsigned char*>(stream.data() + at + 4));
            continue;
        }
        if (magic != kFrameMagic) {
            size = 0; // the library will say what it is
            return true;
        }
        const unsigned char flags = static_cast<unsigned char>(stream[at + 4]);
        if ((flags & kContentSizeFlag) == 0) {
            size = 0;
            return true;
        }
        if (stream.size() < at + kHeaderToSize + 8) {
            return false;
        }
        size = load_le<uint64_t>(reinterpret_cast<const unsigned char*>(stream.data() + at + kHeaderToSize));
        return true;
    }
}

} // namespace

// One more piece of input through every level; false once the input has
// run out or a level has failed.
bool lz4helper_prefix::step() {
    const ByteView piece = in_.next();
    if (piece.size == 0) {
        ended_ = true;
        return false;
    }
    levels_[0]->pending.append(piece.data, piece.size);
    for (size_t i = 0; i < levels_.size(); ++i) {
        Level& level = *levels_[i];
        std::string& out = i + 1 < levels_.size() ? levels_[i + 1]->pending : content_;
        if (!level.sized) {
            level.sized = first_frame_size(level.pending, stated_[i]);
        }
        // Until the input is taken and the library holds back no output.
        size_t taken = 0;
        for (;;) {
            size_t dstLen = buffer_.size();
            size_t srcLen = level.pending.size() - taken;
            const size_t result = LZ4F_decompress(level.dctx.get(), buffer_.data(), &dstLen,
                                                  level.pending.data() + taken, &srcLen, nullptr);
            if (LZ4F_isError(result)) {
                failure_ = LZ4F_getErrorName(result);
                return false;
            }
            taken += srcLen;
            out.append(buffer_.data(), dstLen);
            if ((taken == level.pending.size() && dstLen < buffer_.size()) || (srcLen == 0 && dstLen == 0)) {
                break;
            }
        }
        level.pending.erase(0, taken);
    }
    return true;
}
