// The start of nested frames' content: decoded only as far as asked, with
// the sizes the frames state and what stops a stream the library rejects.
#include <string>

#include <gtest/gtest.h>

#include "frames.h"
#include "lz4helper_prefix.h"
#include "piece_input.h"

namespace {

// How much of its input a reader took.
class CountingInput : public StageInput {
public:
    CountingInput(const std::string& data, size_t piece) : pieces_(data, piece) {}
    // A piece counts in full once it is handed out, even if the reader has used only part of it.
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

// The last flag puts the content size in the frame header, which frames made with the default
// settings leave out.
const frames::Settings kSized{LZ4F_max64KB, LZ4F_blockIndependent, false, true, true};

TEST(Prefix, DecodesOnlyAsFarAsItIsAsked) {
    // Noise does not compress, so the nested file stays a little over 8 MiB and an eighth of it is
    // about 1 MiB, or some sixteen pieces of 64 KiB.
    const std::string content = frames::noise(size_t{8} << 20);
    const std::string inner = frames::make(content);
    const std::string nested = frames::make(inner);
    CountingInput in(nested, 64 << 10);
    lz4helper_prefix prefix(in, 2);
    const std::string& start = prefix.at_least(1000);
    ASSERT_GE(start.size(), 1000u);
    EXPECT_EQ(start.substr(0, 1000), content.substr(0, 1000));
    EXPECT_LT(in.taken(), nested.size() / 8) << "a look at the start reads little of the file";
    EXPECT_FALSE(prefix.ended());
    EXPECT_EQ(prefix.failure(), nullptr);
    // One entry per level, outermost first; 0 stands for a frame that states no size.
    EXPECT_EQ(prefix.stated_sizes(), (std::vector<uint64_t>{0, 0}));
}

TEST(Prefix, TellsTheSizesTheFramesStatePastSkippableOnes) {
    const std::string content = frames::text(300000);
    const std::string inner = frames::skippable("x") + frames::make(content, kSized);
    const std::string nested = frames::skippable("") + frames::make(inner, kSized);
    PieceInput in(nested, 100);
    lz4helper_prefix prefix(in, 2);
    // More than the one byte asked for may come back, so the comparison takes its length from the
    // result.
    EXPECT_EQ(prefix.at_least(1), content.substr(0, prefix.at_least(1).size()));
    // The outer frame's size covers all it holds, the inner skippable frame included.
    EXPECT_EQ(prefix.stated_sizes(), (std::vector<uint64_t>{inner.size(), content.size()}));
}

TEST(Prefix, EndsWithTheContentOrSaysWhatStoppedIt) {
    const std::string content = "a short savegame";
    const std::string nested = frames::make(frames::make(content));
    {
        PieceInput in(nested, 7);
        lz4helper_prefix prefix(in, 2);
        // Asking for more than the 16 bytes there are gives them all and counts as an end, not a
        // failure.
        EXPECT_EQ(prefix.at_least(1000), content);
        EXPECT_TRUE(prefix.ended());
        EXPECT_EQ(prefix.failure(), nullptr);
    }
    {
        const std::string single = frames::make(content); // no frame inside
        PieceInput in(single, 7);
        lz4helper_prefix prefix(in, 2);
        // The second level takes the savegame text for a frame header, and its first four bytes
        // are no LZ4 magic.
        EXPECT_EQ(prefix.at_least(1000), "");
        EXPECT_STREQ(prefix.failure(), "ERROR_frameType_unknown");
    }
}

} // namespace
