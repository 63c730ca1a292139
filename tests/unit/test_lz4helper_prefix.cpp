// Nested frames' content a piece at a time: decoded only as far as it is
// read, with the sizes the frames state and what stops a stream the library
// rejects or one cut short.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "frames.h"
#include "lz4helper/lz4helper_prefix.h"
#include "piece_input.h"

namespace {

// How much of its input a reader took.
class CountingInput : public StageInput {
public:
    CountingInput(const std::string& data, size_t piece) : pieces_(data, piece) {}
    ByteView next() override {
        const ByteView view = pieces_.next();
        taken_ += view.size;
        return view;
    }
    size_t taken() const { return taken_; }

private:
    PieceInput pieces_;
    size_t taken_ = 0;
};

const frames::Settings kSized{LZ4F_max64KB, LZ4F_blockIndependent, false, true, true};

// Everything the decoded content gives, piece by piece.
std::string all_of(DecodedFrames& decoded) {
    std::string content;
    for (ByteView piece = decoded.next(); piece.size > 0; piece = decoded.next()) {
        content.append(piece.data, piece.size);
    }
    return content;
}

TEST(Decoded, DecodesOnlyAsFarAsItIsRead) {
    const std::string content = frames::noise(size_t{8} << 20);
    const std::string nested = frames::make(frames::make(content));
    CountingInput in(nested, 64 << 10);
    DecodedFrames decoded(in, 2);
    const ByteView first = decoded.next();
    ASSERT_GT(first.size, 0u);
    EXPECT_EQ(std::string(first.data, first.size), content.substr(0, first.size));
    EXPECT_LT(in.taken(), nested.size() / 8) << "a look at the start reads little of the file";
    EXPECT_EQ(decoded.stated_sizes(), (std::vector<uint64_t>{0, 0}));
}

// Frames of zeros, a few KB that decode to 64 MiB: the content comes a block
// of the inner frame at a time, and no level decodes further ahead than
// that, whatever the blocks expand to.
TEST(Decoded, HandsOutAFrameThatExpandsManyTimesOverABlockAtATime) {
    constexpr size_t kContent = size_t{64} << 20;
    const std::string zeros(64 << 10, '\0');
    const struct {
        const char* name;
        frames::Settings inner;
        size_t block;
        frames::Settings outer;
    } cases[] = {
        {"linked 64 KiB blocks in linked ones", {LZ4F_max64KB, LZ4F_blockLinked}, 64 << 10, {}},
        {"4 MiB blocks in 4 MiB ones", {LZ4F_max4MB, LZ4F_blockIndependent, false, true}, 4 << 20,
         {LZ4F_max4MB, LZ4F_blockIndependent}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nested = frames::make(frames::make_repeated(zeros, kContent / zeros.size(), c.inner), c.outer);
        ASSERT_LT(nested.size(), 64u << 10);
        PieceInput in(nested, nested.size());
        DecodedFrames decoded(in, 2);
        size_t total = 0;
        size_t largest = 0;
        bool zero = true;
        for (ByteView piece = decoded.next(); piece.size > 0; piece = decoded.next()) {
            total += piece.size;
            largest = std::max(largest, piece.size);
            zero = zero && std::all_of(piece.data, piece.data + piece.size, [](char b) { return b == 0; });
        }
        EXPECT_EQ(decoded.failure(), nullptr);
        EXPECT_EQ(total, kContent);
        EXPECT_TRUE(zero);
        EXPECT_EQ(largest, c.block);
    }
}

TEST(Decoded, TellsTheSizesTheFramesStatePastSkippableOnes) {
    const std::string content = frames::text(300000);
    const std::string inner = frames::skippable("x") + frames::make(content, kSized);
    const std::string nested = frames::skippable("") + frames::make(inner, kSized);
    PieceInput in(nested, 100);
    DecodedFrames decoded(in, 2);
    EXPECT_EQ(all_of(decoded), content);
    EXPECT_EQ(decoded.failure(), nullptr);
    EXPECT_EQ(decoded.stated_sizes(), (std::vector<uint64_t>{inner.size(), content.size()}));
}

TEST(Decoded, StatedSizesCostOnlyTheHeadersAndTheContentStaysWhole) {
    const std::string content = frames::noise(size_t{8} << 20);
    const std::string inner = frames::make(content, kSized);
    const std::string nested = frames::make(inner, kSized);
    for (const size_t piece : {size_t{64} << 10, nested.size()}) {
        SCOPED_TRACE(piece);
        CountingInput in(nested, piece);
        DecodedFrames decoded(in, 2);
        EXPECT_EQ(decoded.read_stated_sizes(), (std::vector<uint64_t>{inner.size(), content.size()}));
        if (piece < nested.size()) {
            EXPECT_LT(in.taken(), nested.size() / 8) << "the headers are at the start";
        }
        EXPECT_EQ(all_of(decoded), content) << "reading on after the sizes gives all of the content";
        EXPECT_EQ(decoded.failure(), nullptr);
    }
}

TEST(Decoded, EndsWithTheContentOrSaysWhatStoppedIt) {
    const std::string content = frames::text(100000);
    const std::string inner = frames::make(content, {LZ4F_max64KB, LZ4F_blockIndependent, true, true, false});
    std::string wrong_inner = inner;
    wrong_inner.back() ^= 1;
    const struct {
        const char* name;
        std::string nested;
        const char* failure; // null: ended whole
    } cases[] = {
        {"whole", frames::make(inner), nullptr},
        {"no frame inside", inner, "ERROR_frameType_unknown"},
        {"the inner checksum wrong", frames::make(wrong_inner), "ERROR_contentChecksum_invalid"},
        {"the outer frame cut", frames::make(inner).substr(0, 1000), "Unexpected end of LZ4 frame"},
        {"the inner frame cut", frames::make(inner.substr(0, inner.size() - 3)), "Unexpected end of LZ4 frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PieceInput in(c.nested, 777);
        DecodedFrames decoded(in, 2);
        const std::string got = all_of(decoded);
        if (c.failure == nullptr) {
            EXPECT_EQ(decoded.failure(), nullptr);
            EXPECT_EQ(got, content);
        } else {
            EXPECT_STREQ(decoded.failure(), c.failure);
        }
    }
}

// A byte changed in a block the outer frame stores, the inner frame's magic,
// fails both levels: the outer one's checksum at its end, long after the
// inner one found no frame. The outer level's fault is named, however the
// input came, as a pass over the outer frame whole meets it first.
TEST(Decoded, NamesTheOutermostFaultWhereAFaultGarblesTheLevelsBelow) {
    const std::string inner = frames::make(frames::noise(size_t{8} << 20));
    std::string nested = frames::make(inner, {LZ4F_max64KB, LZ4F_blockIndependent, false, true, false});
    const size_t firstBlock = 7 + 4; // after the frame header and the first block's size
    ASSERT_EQ(nested.substr(firstBlock, 4), inner.substr(0, 4)) << "the outer frame stores its blocks";
    nested[firstBlock] ^= 1;
    for (const size_t piece : {size_t{1000}, size_t{64} << 10, nested.size()}) {
        SCOPED_TRACE(piece);
        PieceInput in(nested, piece);
        DecodedFrames decoded(in, 2);
        EXPECT_EQ(all_of(decoded), "");
        EXPECT_STREQ(decoded.failure(), "ERROR_contentChecksum_invalid");
    }
}

// A checksum vouches for every byte where every frame of one level carries
// one, of its content or of each block: the game's frames carry none, the
// tool's a content checksum on both levels.
TEST(Decoded, TellsHowFarTheFramesChecksumsReach) {
    const std::string content = frames::text(100000);
    const frames::Settings blocks{LZ4F_max64KB, LZ4F_blockIndependent, true, false, false};
    const frames::Settings whole{LZ4F_max64KB, LZ4F_blockIndependent, false, true, false};
    const std::string plain = frames::make(content);
    const std::string checked = frames::make(content, whole);
    const size_t half = plain.size() / 2;
    const struct {
        const char* name;
        std::string nested;
        DecodedFrames::Checksums reach;
    } cases[] = {
        {"none", frames::make(plain), DecodedFrames::CHECKSUMS_NONE},
        {"the content's on both levels", frames::make(checked, whole), DecodedFrames::CHECKSUMS_ALL},
        {"each block's on the outer level only", frames::make(plain, blocks), DecodedFrames::CHECKSUMS_ALL},
        {"the content's on the inner level only", frames::make(checked), DecodedFrames::CHECKSUMS_ALL},
        {"one of two outer frames'", frames::make(plain.substr(0, half), whole) + frames::make(plain.substr(half)),
         DecodedFrames::CHECKSUMS_SOME},
        {"skippable frames beside checked ones", frames::skippable("") + frames::make(frames::skippable("x") + plain, whole),
         DecodedFrames::CHECKSUMS_ALL},
    };
    for (const auto& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{777}, c.nested.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            PieceInput in(c.nested, piece);
            DecodedFrames decoded(in, 2);
            EXPECT_EQ(all_of(decoded), content);
            EXPECT_EQ(decoded.failure(), nullptr);
            EXPECT_EQ(decoded.checksums(), c.reach);
        }
    }
}

} // namespace
