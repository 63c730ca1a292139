#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lz4.h>

#include "lz4helper.h"
#include "memfunc.h"
#include "frames.h"
#include "test_support.h"
#include "xxh32.h"

namespace {

using frames::decode_lines;
using frames::kGrowStep;

struct Result {
    Outcome outcome;
    std::string data;
    std::string handed; // what a sink was given, in order
};

enum class Codec { encode, encode_in_place, decode, decode_to_sink, decode_giving_back };

void append_handed(void* user, const void* bytes, size_t length) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), length);
}

Result run_codec(Codec codec, const std::string& input) {
    Result result;
    result.outcome = capture([&] {
        void* out = nullptr;
        size_t outlen = 0;
        const lz4helper_sink sink{append_handed, &result.handed};
        bool ok = false;
        switch (codec) {
        case Codec::encode:
            ok = compressBuffer(input.data(), input.size(), &out, &outlen);
            break;
        case Codec::encode_in_place:
            // The block holds the input at its start, as a first pass leaves it.
            out = memory_alloc_large(input.size() + 1);
            std::memcpy(out, input.data(), input.size());
            ok = compressBufferInPlace(&out, input.size(), &outlen);
            break;
        case Codec::decode:
            ok = decompressBuffer(input.data(), input.size(), &out, &outlen);
            break;
        case Codec::decode_to_sink:
            ok = decompressBufferToSink(input.data(), input.size(), &out, &outlen, &sink);
            break;
        case Codec::decode_giving_back: {
            // The input in a block of its own, which the codec gives back as it decodes.
            const LargeBuffer block(memory_alloc_large(input.size() + 1));
            std::memcpy(block.get(), input.data(), input.size());
            ok = decompressBufferToSinkGivingBack(block.get(), input.size(), &out, &outlen, &sink);
            break;
        }
        }
        EXPECT_TRUE(ok);
        result.data.assign(static_cast<const char*>(out), outlen);
        memory_free_large(out);
    });
    return result;
}

Result encode(const std::string& input) { return run_codec(Codec::encode, input); }
Result decode(const std::string& input) { return run_codec(Codec::decode, input); }

LZ4F_preferences_t tool_preferences() {
    LZ4F_preferences_t pref{};
    pref.frameInfo.blockSizeID = LZ4F_max256KB;
    pref.frameInfo.blockMode = LZ4F_blockIndependent;
    pref.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    return pref;
}

struct Block {
    bool stored;
    std::string content;
};

// Walks a frame with the tool's fixed descriptor and returns its blocks
// decoded one by one, checking the end mark and that nothing else follows
// the content checksum.
std::vector<Block> blocks_of(const std::string& frame) {
    std::vector<Block> blocks;
    size_t pos = 7;
    for (;;) {
        const uint32_t word = frames::le32(frame, pos);
        pos += 4;
        if (word == 0) {
            break;
        }
        const bool stored = (word & 0x80000000u) != 0;
        const size_t size = word & 0x7FFFFFFFu;
        const std::string bytes = frame.substr(pos, size);
        pos += size;
        if (stored) {
            blocks.push_back({true, bytes});
            continue;
        }
        std::string content(262144, '\0');
        const int n = LZ4_decompress_safe(bytes.data(), content.data(), static_cast<int>(bytes.size()),
                                          static_cast<int>(content.size()));
        EXPECT_GE(n, 0);
        content.resize(n < 0 ? 0 : static_cast<size_t>(n));
        blocks.push_back({false, content});
    }
    EXPECT_EQ(pos + 4, frame.size()) << "content checksum must close the frame";
    return blocks;
}

TEST(Lz4Codec, EncodesFixedDescriptorAndBlocksOf256KiB) {
    const struct {
        const char* name;
        std::string input;
        bool stored;
    } cases[] = {
        {"incompressible", frames::noise(600000), true},
        {"compressible", frames::text(600000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = encode(c.input);
        ASSERT_FALSE(r.outcome.exited);
        EXPECT_EQ(r.data.substr(0, 7), std::string("\x04\x22\x4D\x18\x64\x50\x08", 7));
        const std::vector<Block> blocks = blocks_of(r.data);
        ASSERT_EQ(blocks.size(), 3u);
        const size_t sizes[] = {262144, 262144, 75712};
        size_t offset = 0;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(blocks[i].stored, c.stored) << "block " << i;
            EXPECT_EQ(blocks[i].content, c.input.substr(offset, sizes[i])) << "block " << i;
            offset += sizes[i];
        }
        // The library verifies the trailing content checksum.
        EXPECT_EQ(frames::decode(r.data), c.input);
    }
}

// Encoding in place makes no second block, yet prints the lines of one.
TEST(Lz4Codec, EncodingPrintsItsGrowthLines) {
    for (const Codec codec : {Codec::encode, Codec::encode_in_place}) {
        for (const size_t size : {size_t{1}, size_t{5000}, size_t{600000}}) {
            SCOPED_TRACE(size);
            const LZ4F_preferences_t pref = tool_preferences();
            const size_t bound = LZ4F_compressBound(size, &pref);
            // Room for the frame header comes first, however short the input.
            const size_t start = std::max<size_t>(size, LZ4F_HEADER_SIZE_MAX);
            const Result r = run_codec(codec, frames::text(size));
            EXPECT_EQ(r.outcome.out, "Reallocing DstBuffer " + std::to_string(start + bound) + " (added " +
                                         std::to_string(bound) + ")\nReallocing DstBuffer for compressEnd " +
                                         std::to_string(start + bound + kGrowStep) + "\n");
        }
    }
}

// One library context over the whole input, as the lz4 tool encodes.
std::string single_context_frame(const std::string& input) {
    const LZ4F_preferences_t pref = tool_preferences();
    LZ4F_cctx* cctx = nullptr;
    LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
    std::string frame(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(input.size(), &pref), '\0');
    size_t pos = LZ4F_compressBegin(cctx, frame.data(), frame.size(), &pref);
    pos += LZ4F_compressUpdate(cctx, &frame[pos], frame.size() - pos, input.data(), input.size(), nullptr);
    const size_t end = LZ4F_compressEnd(cctx, &frame[pos], frame.size() - pos, nullptr);
    LZ4F_freeCompressionContext(cctx);
    EXPECT_FALSE(LZ4F_isError(end));
    frame.resize(pos + end);
    return frame;
}

// Large inputs are encoded on two threads, chunk by chunk: the frame must
// still be the one a single context makes, whatever the number of chunks
// and the tail after the last whole block. Made in place, the frame must not
// write over input still to be read: stored blocks, all noise, outgrow their
// input the most.
TEST(Lz4Codec, EncodingLargeInputsGivesTheBytesOfOneContext) {
    const size_t mib = size_t{1} << 20;
    for (const size_t size : {16 * mib, 16 * mib + 1, 16 * mib + 3 * 262144 + 777, 20 * mib + 5}) {
        SCOPED_TRACE(size);
        // Stored blocks, compressed blocks and a few that sit on the edge.
        std::string input = frames::text(size / 2) + frames::noise(3 * mib + 12345);
        input += frames::text(size - input.size());
        for (const std::string& content : {input, frames::noise(size)}) {
            const std::string expected = single_context_frame(content);
            EXPECT_TRUE(frames::decode(expected) == content);
            for (const Codec codec : {Codec::encode, Codec::encode_in_place}) {
                SCOPED_TRACE(codec == Codec::encode ? "separate output" : "in place");
                const Result r = run_codec(codec, content);
                ASSERT_FALSE(r.outcome.exited) << r.outcome.out;
                EXPECT_TRUE(r.data == expected);
            }
        }
    }
}

// Below the size that takes a second thread, the frame in place is made by
// one context in the same chunks.
TEST(Lz4Codec, EncodingInPlaceGivesTheBytesOfASeparateOutput) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{19}, size_t{262144}, size_t{4194304}, size_t{5000000}}) {
        SCOPED_TRACE(size);
        for (const std::string& content : {frames::noise(size), frames::text(size)}) {
            const Result separate = encode(content);
            const Result in_place = run_codec(Codec::encode_in_place, content);
            ASSERT_FALSE(in_place.outcome.exited) << in_place.outcome.out;
            EXPECT_EQ(in_place.outcome.out, separate.outcome.out);
            EXPECT_TRUE(in_place.data == separate.data);
            EXPECT_TRUE(frames::decode(in_place.data) == content);
        }
    }
}

// The content checksum is computed in pieces of any size; liblz4's frames
// carry the reference value in their last four bytes.
TEST(Xxh32, MatchesTheChecksumOfLibraryFramesInAnyPieces) {
    const std::string input = frames::text(70000) + frames::noise(1000);
    for (const size_t length : {size_t{0}, size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{100},
                                size_t{4099}, input.size()}) {
        SCOPED_TRACE(length);
        const std::string content = input.substr(0, length);
        const std::string frame = single_context_frame(content);
        const uint32_t expected = frames::le32(frame, frame.size() - 4);
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{33}, size_t{65536}}) {
            Xxh32State state;
            for (size_t pos = 0; pos < content.size(); pos += piece) {
                xxh32_update(state, content.data() + pos, std::min(piece, content.size() - pos));
            }
            EXPECT_EQ(xxh32_digest(state), expected) << "pieces of " << piece;
        }
    }
    EXPECT_EQ(xxh32_digest(Xxh32State{}), 0x02CC5D05u);
}

TEST(Lz4Codec, RoundTripsEdgeSizes) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{262144}, size_t{262145}}) {
        SCOPED_TRACE(size);
        const std::string input = frames::noise(size);
        const Result encoded = encode(input);
        ASSERT_FALSE(encoded.outcome.exited);
        EXPECT_EQ(frames::decode(encoded.data), input);
        const Result decoded = decode(encoded.data);
        ASSERT_FALSE(decoded.outcome.exited);
        EXPECT_EQ(decoded.data, input);
    }
}

TEST(Lz4Codec, DecodesEveryFrameKind) {
    const std::string content = frames::text(1200000);
    const struct {
        const char* name;
        frames::Settings settings;
        std::string content;
    } cases[] = {
        {"64 KiB linked", {LZ4F_max64KB, LZ4F_blockLinked, false, false, false}, content},
        {"256 KiB independent", {LZ4F_max256KB, LZ4F_blockIndependent, false, false, false}, content},
        {"1 MiB block checksums", {LZ4F_max1MB, LZ4F_blockLinked, true, false, false}, content},
        {"4 MiB everything", {LZ4F_max4MB, LZ4F_blockIndependent, true, true, true}, content},
        {"content size only", {LZ4F_max64KB, LZ4F_blockIndependent, false, false, true}, content},
        {"stored blocks", {LZ4F_max64KB, LZ4F_blockLinked, true, true, false}, frames::noise(300000)},
        {"empty content", {LZ4F_default, LZ4F_blockLinked, false, true, true}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = frames::make(c.content, c.settings);
        const Result r = decode(frame);
        ASSERT_FALSE(r.outcome.exited) << r.outcome.out;
        EXPECT_EQ(r.outcome.out, decode_lines(frame.size()));
        EXPECT_EQ(r.data, c.content);
    }
}

TEST(Lz4Codec, DecodesFramesBackToBack) {
    const std::string first = frames::text(70000);
    const std::string second = frames::noise(5000);
    const std::string input =
        frames::make(first) + frames::skippable("ignored") + frames::make(second, {LZ4F_max64KB, LZ4F_blockIndependent, true, true, true});
    const Result r = decode(input);
    ASSERT_FALSE(r.outcome.exited) << r.outcome.out;
    EXPECT_EQ(r.data, first + second);
    // One pass per frame at least; the room for output is taken only once.
    const std::string lines = r.outcome.out;
    size_t loops = 0;
    for (size_t pos = lines.find("Loop... \n"); pos != std::string::npos; pos = lines.find("Loop... \n", pos + 1)) {
        ++loops;
    }
    EXPECT_GE(loops, 2u);
    EXPECT_EQ(lines.substr(0, decode_lines(input.size()).size()), decode_lines(input.size()));
}

TEST(Lz4Codec, DecodingErrorsEndTheProcess) {
    const std::string checked = frames::make(frames::text(100000), {LZ4F_max64KB, LZ4F_blockLinked, false, true, false});
    std::string flipped_block = frames::make(frames::noise(1000), {LZ4F_max64KB, LZ4F_blockLinked, true, false, false});
    flipped_block[7 + 4 + 10] ^= 0x01;
    std::string wrong_checksum = checked;
    wrong_checksum.back() ^= 0x01;

    const struct {
        const char* name;
        std::string input;
        std::string error;
    } cases[] = {
        {"not a frame", "wj**" + std::string(60, 'x'), "ERROR_frameType_unknown"},
        {"cut inside a block", checked.substr(0, checked.size() / 2), "Unexpected end of LZ4 frame"},
        {"cut before the checksum", checked.substr(0, checked.size() - 3), "Unexpected end of LZ4 frame"},
        {"cut inside the header", checked.substr(0, 5), "Unexpected end of LZ4 frame"},
        {"second frame cut", checked + checked.substr(0, 20), "Unexpected end of LZ4 frame"},
        {"flipped byte under a block checksum", flipped_block, "ERROR_blockChecksum_invalid"},
        {"wrong content checksum", wrong_checksum, "ERROR_contentChecksum_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = decode(c.input);
        EXPECT_TRUE(r.outcome.exited);
        EXPECT_EQ(r.outcome.status, -1);
        const std::string tail = "ERROR: " + c.error + "\nERROR: LZ4 " + c.error + "\n";
        ASSERT_GE(r.outcome.out.size(), tail.size());
        EXPECT_EQ(r.outcome.out.substr(0, decode_lines(c.input.size()).size()), decode_lines(c.input.size()));
        EXPECT_EQ(r.outcome.out.substr(r.outcome.out.size() - tail.size()), tail);
        // Handing the output on changes nothing in how a failure ends.
        const Result sunk = run_codec(Codec::decode_to_sink, c.input);
        EXPECT_TRUE(sunk.outcome.exited);
        EXPECT_EQ(sunk.outcome.status, -1);
        EXPECT_EQ(sunk.outcome.out, r.outcome.out);
    }
}

TEST(Lz4Codec, DecodingToASinkHandsOnEveryByteWithTheSameLines) {
    const std::string input = frames::make(frames::text(70000)) + frames::skippable("ignored") +
                              frames::make(frames::noise(5000), {LZ4F_max64KB, LZ4F_blockIndependent, true, true, true});
    const Result plain = decode(input);
    const Result sunk = run_codec(Codec::decode_to_sink, input);
    ASSERT_FALSE(sunk.outcome.exited) << sunk.outcome.out;
    EXPECT_EQ(sunk.outcome.out, plain.outcome.out);
    EXPECT_EQ(sunk.data, plain.data);
    EXPECT_EQ(sunk.handed, plain.data);
}

// Giving back the input decoded for good changes nothing that shows: the
// lines, the output and the bytes handed on, also when decoding fails late
// (then the sink has had some first part of the content, however much the
// writer got to). Stored blocks keep the decoder's output right behind its
// input.
TEST(Lz4Codec, DecodingWhileGivingBackTheInputKeepsEverything) {
    const size_t mib = size_t{1} << 20;
    const std::string noise = frames::noise(40 * mib);
    const std::string text = frames::text(48 * mib);
    const std::string mixed = frames::noise(6 * mib) + frames::text(6 * mib);
    std::string bad_checksum = frames::make(noise.substr(0, 20 * mib));
    bad_checksum.back() ^= 0x01;
    const struct {
        const char* name;
        std::string input;
        std::string content;
    } cases[] = {
        {"stored blocks", frames::make(noise), noise},
        {"frames back to back, linked blocks",
         frames::make(text) + frames::skippable("x") +
             frames::make(mixed, {LZ4F_max64KB, LZ4F_blockLinked, true, true, false}),
         text + mixed},
        {"wrong content checksum", bad_checksum, noise.substr(0, 20 * mib)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result kept = run_codec(Codec::decode_to_sink, c.input);
        const Result given = run_codec(Codec::decode_giving_back, c.input);
        EXPECT_EQ(given.outcome.exited, kept.outcome.exited);
        EXPECT_EQ(given.outcome.out, kept.outcome.out);
        if (given.outcome.exited) {
            EXPECT_TRUE(c.content.compare(0, given.handed.size(), given.handed) == 0);
        } else {
            EXPECT_TRUE(given.data == c.content);
            EXPECT_TRUE(given.handed == c.content);
        }
    }
}

// Checks each piece a sink is given against the content expected at its place.
struct CheckingSink {
    const std::string& expected;
    size_t handed = 0;
    bool same = true;
};

void check_handed(void* user, const void* bytes, size_t length) {
    CheckingSink& sink = *static_cast<CheckingSink*>(user);
    sink.same = sink.same && length <= sink.expected.size() - sink.handed &&
                std::memcmp(bytes, sink.expected.data() + sink.handed, length) == 0;
    sink.handed += length;
}

// The output is handed on in pieces of 16 MiB while decoding goes on. A first
// frame of 130 MiB makes the buffer move when it grows, with bytes still to
// hand on; that frame ends inside a piece, and the pieces after it start
// inside blocks.
TEST(Lz4Codec, DecodingToASinkFollowsTheBufferWhenItMoves) {
    const std::string mebibyte = frames::text(size_t{1} << 20);
    std::string expected;
    expected.reserve(size_t{136} << 20);
    for (int i = 0; i < 130; ++i) {
        expected.append(mebibyte, 0, mebibyte.size() - 8).append(std::to_string(10000000 + i));
    }
    const std::string second = expected.substr(0, size_t{6} << 20);
    const std::string input = frames::make(expected) + frames::skippable("x") +
                              frames::make(second, {LZ4F_max4MB, LZ4F_blockIndependent, true, true, false});
    expected += second;

    const Outcome plain = capture([&] {
        void* out = nullptr;
        size_t outlen = 0;
        decompressBuffer(input.data(), input.size(), &out, &outlen);
        memory_free_large(out);
    });
    CheckingSink checking{expected};
    bool output_same = false;
    const Outcome sunk = capture([&] {
        void* out = nullptr;
        size_t outlen = 0;
        const lz4helper_sink sink{check_handed, &checking};
        decompressBufferToSink(input.data(), input.size(), &out, &outlen, &sink);
        output_same = outlen == expected.size() && std::memcmp(out, expected.data(), outlen) == 0;
        memory_free_large(out);
    });
    ASSERT_FALSE(sunk.exited) << sunk.out;
    EXPECT_EQ(sunk.out, plain.out);
    EXPECT_NE(sunk.out.find("Reallocing DstBuffer " + std::to_string(input.size() + 2 * kGrowStep) + "\n"),
              std::string::npos);
    EXPECT_TRUE(output_same);
    EXPECT_TRUE(checking.same);
    EXPECT_EQ(checking.handed, expected.size());
}

} // namespace
