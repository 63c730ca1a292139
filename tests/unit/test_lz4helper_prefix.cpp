// Nested frames' content a piece at a time: decoded only as far as it is
// read, with the sizes the frames state and what stops a stream the library
// rejects or one cut short.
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
