// The codec against the whole-buffer codec it replaces: for the same input,
// the same console lines, the same output and the same failure, whether the
// input comes whole or in pieces and the output goes into rooms of any size.
#include <algorithm>
#include <climits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lz4.h>

#include "frames.h"
#include "inline_chain.h"
#include "lz4helper/lz4helper.h"
#include "piece_input.h"
#include "test_support.h"
#include "whole_buffer.h"

#include <xxhash.h>

namespace {

using whole_buffer::kGrowStep;

struct Result {
    Outcome outcome;
    std::string data;
    size_t size = 0;
    uint64_t digest = 0;
    size_t failedAt = 0; // a streamed pass's output position at its failure
};

uint64_t digest(const std::string& data) {
    return XXH64(data.data(), data.size(), 0);
}

// Decodes with decompressBuffer; keep: the output whole, not only its digest.
Result decode(const std::string& input, bool keep = true) {
    Result result;
    result.outcome = capture([&] {
        void* out = nullptr;
        size_t outlen = 0;
        EXPECT_TRUE(decompressBuffer(input.data(), input.size(), &out, &outlen));
        if (keep) {
            result.data.assign(static_cast<const char*>(out), outlen);
        }
        result.size = outlen;
        result.digest = XXH64(out, outlen, 0);
        std::free(out);
    });
    return result;
}

Result encode(const std::string& input) {
    Result result;
    result.outcome = capture([&] {
        void* out = nullptr;
        size_t outlen = 0;
        EXPECT_TRUE(compressBuffer(input.data(), input.size(), &out, &outlen));
        result.data.assign(static_cast<const char*>(out), outlen);
        std::free(out);
    });
    return result;
}

// Output into chunks of a fixed size, whatever the pass asks for, as a pipe
// offers them: the rest of the chunk while it holds what is asked for (or
// any of it, when more is asked than a chunk holds), a fresh one when not;
// kept whole, or only as a digest.
class RoomOutput : public StageOutput {
public:
    RoomOutput(size_t room, bool keep) : buffer_(room, '\0'), keep_(keep), state_(XXH64_createState()) {
        XXH64_reset(state_, 0);
    }
    ~RoomOutput() override { XXH64_freeState(state_); }
    ByteSpan room(size_t minimum) override {
        if (buffer_.size() - used_ < std::min(std::max<size_t>(minimum, 1), buffer_.size())) {
            used_ = 0;
        }
        return {&buffer_[used_], buffer_.size() - used_};
    }
    void commit(size_t used) override {
        XXH64_update(state_, &buffer_[used_], used);
        size += used;
        if (keep_) {
            data.append(&buffer_[used_], used);
        }
        used_ += used;
    }
    uint64_t digest() const { return XXH64_digest(state_); }

    std::string data;
    size_t size = 0;

private:
    std::string buffer_;
    size_t used_ = 0;
    const bool keep_;
    XXH64_state_t* state_;
};

// Workers for the passes that decode blocks side by side: few, so that
// several blocks are in flight on each of them.
JobPool& workers() {
    static JobPool pool(3);
    return pool;
}

// One decoding pass as a stream, with what it prints as the whole-buffer
// decoder's inner function would: the lines and the failure's first line.
Result stream_decode(const std::string& input, size_t piece, size_t room, JobPool* pool) {
    Result result;
    result.outcome = capture([&] {
        PieceInput in(input, piece);
        RoomOutput out(room, false);
        DecodeTrace trace;
        lz4helper_decode(in, out, pool, trace);
        lz4helper_print_decoding(input.size(), trace);
        if (const char* failure = lz4helper_failure(trace)) {
            print_err(0, "%s\n", failure);
            result.failedAt = trace.endAt;
        } else {
            result.size = out.size;
            result.digest = out.digest();
        }
    });
    return result;
}

// Holds every way through the codec against the whole-buffer decoder.
void expect_as_whole_buffer(const std::string& input, bool small_pieces = true) {
    const whole_buffer::Run expected = whole_buffer::decode(input);
    const std::string lz4_line = expected.error.empty() ? "" : "ERROR: LZ4 " + expected.error + "\n";
    const Result whole = decode(input, false);
    EXPECT_EQ(whole.outcome.out, native_text(expected.lines + lz4_line));
    EXPECT_EQ(whole.outcome.exited, !expected.error.empty());
    const uint64_t expected_digest = expected.error.empty() ? digest(expected.output) : 0;
    EXPECT_EQ(whole.size, expected.output.size());
    EXPECT_EQ(whole.digest, expected_digest);
    struct Way {
        size_t piece;
        size_t room;
        JobPool* pool;
    };
    std::vector<Way> ways = {{4099, 1000, nullptr}, {4099, 1000, &workers()}};
    if (small_pieces) {
        ways.push_back({input.size() + 1, 1 << 20, nullptr});
        ways.push_back({input.size() + 1, 1 << 20, &workers()});
        ways.push_back({1, 7, nullptr});
    }
    for (const auto& [piece, room, pool] : ways) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + ", rooms of " + std::to_string(room) +
                     (pool != nullptr ? ", blocks on workers" : ""));
        const Result streamed = stream_decode(input, piece, room, pool);
        EXPECT_EQ(streamed.outcome.out, native_text(expected.lines));
        EXPECT_EQ(streamed.size, expected.output.size());
        EXPECT_EQ(streamed.digest, expected_digest);
    }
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

// The growth lines come from the sizes the whole-buffer encoder would have
// had, and the frame is the one it made.
TEST(Lz4Codec, EncodingPrintsTheWholeBufferLinesAndFrame) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{18}, size_t{5000}, size_t{262144}, size_t{600000}}) {
        for (const std::string& input : {frames::text(size), frames::noise(size)}) {
            SCOPED_TRACE(size);
            const whole_buffer::Run expected = whole_buffer::encode(input);
            const Result r = encode(input);
            EXPECT_EQ(r.outcome.out, native_text(expected.lines));
            EXPECT_TRUE(r.data == expected.output);
        }
    }
}

// Encoding as a stream, with blocks compressed on several threads: the frame
// is still the one a single context makes, whatever the pieces the input
// comes in, the number of jobs and the tail after the last whole block.
TEST(Lz4Codec, StreamedEncodingGivesTheBytesOfOneContext) {
    const size_t mib = size_t{1} << 20;
    JobPool pool(3);
    for (const size_t size : {size_t{0}, size_t{100}, mib, 3 * mib + 3 * 262144 + 777, 9 * mib + 5}) {
        SCOPED_TRACE(size);
        std::string mixed = frames::text(size / 2) + frames::noise(size / 4);
        mixed += frames::text(size - mixed.size());
        for (const std::string& content : {mixed, frames::noise(size)}) {
            const whole_buffer::Run expected = whole_buffer::encode(content);
            for (const size_t piece : {size_t{4099}, size_t{1} << 20}) {
                const Outcome printed = capture([&] {
                    LZ4F_cctx* cctx = nullptr;
                    LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
                    PieceInput in(content, piece);
                    RoomOutput out(300000, true);
                    EncodeTrace trace;
                    lz4helper_encode(cctx, in, out, &pool, trace);
                    LZ4F_freeCompressionContext(cctx);
                    lz4helper_print_encoding(content.size(), trace);
                    EXPECT_EQ(lz4helper_failure(trace), nullptr);
                    EXPECT_EQ(trace.produced, out.data.size());
                    EXPECT_TRUE(out.data == expected.output);
                });
                EXPECT_EQ(printed.out, native_text(expected.lines));
            }
        }
    }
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

// Frames of every kind, decoded whole and in pieces: lines, output and
// failure are the whole-buffer decoder's.
TEST(Lz4Codec, DecodesAsTheWholeBufferDecoder) {
    const std::string text = frames::text(300000);
    const std::string noise = frames::noise(200000);
    const std::string checked = frames::make(text, {LZ4F_max64KB, LZ4F_blockLinked, false, true, false});
    std::string wrong_checksum = checked;
    wrong_checksum.back() ^= 0x01;
    std::string flipped_block = frames::make(frames::noise(1000), {LZ4F_max64KB, LZ4F_blockLinked, true, false, false});
    flipped_block[7 + 4 + 10] ^= 0x01;
    std::string flipped_compressed = frames::make(text.substr(0, 5000), {LZ4F_max64KB, LZ4F_blockIndependent, true, false, false});
    flipped_compressed[7 + 4 + 20] ^= 0x01;
    // The tool decodes the first frame's blocks itself, the library the
    // second's: what the first stated must not reach the second.
    const std::string sized_then_linked =
        frames::make(text.substr(0, 1000), {LZ4F_max64KB, LZ4F_blockIndependent, false, false, true}) +
        frames::skippable("between") + frames::make(text, {LZ4F_max64KB, LZ4F_blockLinked, false, true, false});
    const std::string several = frames::make(text) + frames::skippable("ignored") + frames::skippable("") +
                                frames::make(noise, {LZ4F_max64KB, LZ4F_blockIndependent, true, true, true}) +
                                frames::make("");
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"no input", ""},
        {"64 KiB linked", frames::make(text, {LZ4F_max64KB, LZ4F_blockLinked, false, false, false})},
        // Blocks that copy from the ones before them, more than a room holds.
        {"small linked blocks", frames::make_in_blocks(frames::text(1500000), 3001,
                                                       {LZ4F_max64KB, LZ4F_blockLinked, false, true, false})},
        {"256 KiB independent", frames::make(text, {LZ4F_max256KB, LZ4F_blockIndependent, false, false, false})},
        {"1 MiB block checksums", frames::make(text, {LZ4F_max1MB, LZ4F_blockLinked, true, false, false})},
        {"4 MiB everything", frames::make(text, {LZ4F_max4MB, LZ4F_blockIndependent, true, true, true})},
        {"content size only", frames::make(text, {LZ4F_max64KB, LZ4F_blockIndependent, false, false, true})},
        {"stored blocks", frames::make(noise, {LZ4F_max64KB, LZ4F_blockLinked, true, true, false})},
        {"empty content", frames::make("", {LZ4F_default, LZ4F_blockLinked, false, true, true})},
        {"several frames and skippable ones", several},
        {"a frame that states its size, then linked blocks", sized_then_linked},
        {"a skippable frame alone", frames::skippable("payload")},
        {"content checksum wrong", wrong_checksum},
        {"block checksum wrong, stored block", flipped_block},
        {"block checksum wrong, compressed block", flipped_compressed},
        {"not a frame", "wj**" + std::string(60, 'x')},
        {"three bytes after a frame", checked + "abc"},
        {"garbage after a frame", checked + "garbage after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_as_whole_buffer(c.input);
    }
}

// Cut in every piece of linked and independent frames, of blocks compressed
// and stored, checked and not.
TEST(Lz4Codec, CutFramesFailAsTheWholeBufferDecoder) {
    const std::string input = frames::make(frames::text(20000), {LZ4F_max64KB, LZ4F_blockLinked, true, true, true}) +
                              frames::skippable("0123456789") +
                              frames::make(frames::noise(3000), {LZ4F_max64KB, LZ4F_blockIndependent, false, true, false}) +
                              frames::make(frames::text(140000) + frames::noise(20000),
                                           {LZ4F_max64KB, LZ4F_blockIndependent, true, true, true});
    for (size_t cut = 1; cut < input.size(); cut += cut < 40 ? 1 : 97) {
        SCOPED_TRACE(cut);
        expect_as_whole_buffer(input.substr(0, cut));
    }
}

// A frame header of the given flags and block descriptor, with its content
// size and dictionary id where the flags say so, and its checksum, or the
// checksum off by one.
std::string frame_header(unsigned char flags, unsigned char descriptor, bool wrongChecksum = false) {
    std::string fields(1, static_cast<char>(flags));
    fields += static_cast<char>(descriptor);
    if ((flags & 0x08) != 0) {
        fields += std::string("\x10\x00\x00\x00\x00\x00\x00\x00", 8); // 16 bytes
    }
    if ((flags & 0x01) != 0) {
        fields += frames::le32(0x5EED);
    }
    const auto checksum = static_cast<char>(((XXH32(fields.data(), fields.size(), 0) >> 8) & 0xFF) + wrongChecksum);
    return "\x04\x22\x4D\x18" + fields + checksum;
}

// Frame headers the library refuses, after a frame it takes: each fault is
// found where the library finds it, the magic and the flags once 7 bytes
// of the header are in and the rest once all of it is, so that a header
// cut before that point is cut short, not faulty; and the headers it takes,
// with a content size and a dictionary id, lead to blocks decoded.
TEST(Lz4Codec, FrameHeadersFailWhereTheLibraryFindsTheirFaults) {
    const std::string before = frames::make(frames::text(5000));
    const std::string sixteen = frames::le32(0x80000010u) + std::string(16, 'b') + frames::le32(0);
    const struct {
        const char* name;
        std::string frame;
    } cases[] = {
        {"a reserved flag", frame_header(0x66, 0x40)},
        {"version 0", frame_header(0x24, 0x40)},
        {"version 2", frame_header(0xA4, 0x40)},
        {"version 3", frame_header(0xE4, 0x40)},
        {"the descriptor's high bit", frame_header(0x64, 0xC0)},
        {"a block size id of 3", frame_header(0x64, 0x30)},
        {"a block size id of 0", frame_header(0x60, 0x00)},
        {"the descriptor's low bits", frame_header(0x64, 0x41)},
        {"the header checksum", frame_header(0x64, 0x40, true)},
        {"a wrong magic", "\x04\x22\x4D\x19" + frame_header(0x64, 0x40).substr(4)},
        {"a reserved flag, with a content size", frame_header(0x6E, 0x40)},
        {"a block size id of 3, with a content size", frame_header(0x6C, 0x30)},
        {"the header checksum, with a content size and a dictionary id", frame_header(0x69, 0x70, true)},
        {"a content size and a dictionary id", frame_header(0x69, 0x70) + sixteen},
        {"a dictionary id, linked blocks", frame_header(0x41, 0x40) + sixteen},
    };
    for (const auto& c : cases) {
        for (size_t cut = 1; cut <= c.frame.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(cut) + " bytes of it");
            expect_as_whole_buffer(before + c.frame.substr(0, cut));
        }
    }
}

// Where each block of a frame begins (its size word), and the length of its
// data.
struct BlockAt {
    size_t pos;
    size_t size;
    bool stored;
};

std::vector<BlockAt> blocks_in(const std::string& frame) {
    const auto flags = static_cast<unsigned char>(frame[4]);
    const bool blockChecksum = (flags & 0x10) != 0;
    size_t pos = 7 + ((flags & 0x08) != 0 ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0);
    std::vector<BlockAt> blocks;
    for (uint32_t word = frames::le32(frame, pos); word != 0; word = frames::le32(frame, pos)) {
        blocks.push_back({pos, word & 0x7FFFFFFFu, (word & 0x80000000u) != 0});
        pos += 4 + blocks.back().size + (blockChecksum ? 4 : 0);
    }
    return blocks;
}

// The first block of a frame at or after block `from` that is stored or not.
BlockAt block_of_kind(const std::string& frame, size_t from, bool stored) {
    const std::vector<BlockAt> blocks = blocks_in(frame);
    for (size_t i = from; i < blocks.size(); ++i) {
        if (blocks[i].stored == stored) {
            return blocks[i];
        }
    }
    ADD_FAILURE() << "no such block";
    return blocks.back();
}

// Frames of independent blocks, decoded side by side: whatever fails in
// which block, in the middle of a frame and with blocks after it in flight,
// is what the library finds there, at the same point of the output, and
// frames that the library accepts in odd shapes decode as it decodes them.
TEST(Lz4Codec, BlocksDecodedSideBySideFailAsTheLibrary) {
    const std::string content = frames::text(150000) + frames::noise(150000) + frames::text(100000);
    const frames::Settings checked{LZ4F_max64KB, LZ4F_blockIndependent, true, true, true};
    const frames::Settings unchecked{LZ4F_max64KB, LZ4F_blockIndependent, false, false, false};
    const std::string frame = frames::make(content, checked);
    const std::string plain = frames::make(content, unchecked);

    std::string undecodable = plain;
    const BlockAt second = blocks_in(plain)[1];
    ASSERT_FALSE(second.stored);
    undecodable.replace(second.pos + 4, second.size, std::string(second.size, '\xFF'));
    std::string compressed_checksum = frame;
    const BlockAt compressed = block_of_kind(frame, 1, false);
    compressed_checksum[compressed.pos + 4 + compressed.size] ^= 0x01;
    std::string stored_checksum = frame;
    const BlockAt stored = block_of_kind(frame, 1, true);
    stored_checksum[stored.pos + 4 + stored.size + 1] ^= 0x01;
    std::string content_checksum = frame;
    content_checksum.back() ^= 0x01;
    // The content size is in the header, whose own checksum must follow it.
    const auto stating = [&frame](uint64_t size) {
        std::string stated = frame;
        for (size_t i = 0; i < 8; ++i) stated[6 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        stated[14] = static_cast<char>((XXH32(stated.data() + 4, 10, 0) >> 8) & 0xFF);
        return stated;
    };
    std::string too_large = plain;
    too_large.replace(blocks_in(plain)[2].pos, 4, frames::le32((64 << 10) + 1));
    std::string empty_stored = frame;
    empty_stored.insert(blocks_in(frame)[2].pos, frames::le32(0x80000000u) + frames::le32(XXH32("", 0, 0)));
    std::string empty_compressed = plain;
    empty_compressed.insert(blocks_in(plain)[2].pos, std::string("\x01\x00\x00\x00\x00", 5));
    // The library finds a fault once it has everything it checks, and a
    // stored block is out before its checksum is read.
    const size_t block = 64 << 10;
    size_t stored_end = 0;
    for (const BlockAt& b : blocks_in(frame)) {
        stored_end += block;
        if (b.pos == stored.pos) break;
    }
    const struct {
        const char* name;
        std::string input;
        const char* error; // the library's, as the whole-buffer decoder meets it
        size_t at;         // the output position there
    } cases[] = {
        {"checked blocks, compressed and stored", frame, "", 0},
        {"a block in the middle that does not decode", undecodable, "ERROR_decompressionFailed", block},
        {"a compressed block's checksum wrong", compressed_checksum, "ERROR_blockChecksum_invalid", block},
        {"a stored block's checksum wrong", stored_checksum, "ERROR_blockChecksum_invalid", stored_end},
        {"the content checksum wrong", content_checksum, "ERROR_contentChecksum_invalid", content.size()},
        {"a content size one too large", stating(content.size() + 1), "ERROR_frameSize_wrong", content.size()},
        {"a content size one too small", stating(content.size() - 1), "ERROR_frameSize_wrong", content.size()},
        {"a block larger than the frame allows", too_large, "ERROR_maxBlockSize_invalid", 2 * block},
        {"an empty stored block in the middle", empty_stored, "", 0},
        {"a compressed block of nothing in the middle", empty_compressed, "", 0},
        {"two frames, the second one broken", frame + compressed_checksum, "ERROR_blockChecksum_invalid",
         content.size() + block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whole_buffer::decode(c.input).error, c.error);
        expect_as_whole_buffer(c.input);
        for (const size_t piece : {size_t{1}, size_t{4099}}) {
            EXPECT_EQ(stream_decode(c.input, piece, 1000, &workers()).failedAt, c.at) << piece;
        }
    }
}

// Keeps the C library's heap from giving large blocks back to the system
// while it lives: every case here decodes 130 MiB three times, and on a
// virtual machine the page faults of fresh memory cost most of the time.
struct HeapKeptWarm {
    HeapKeptWarm() {
#ifdef __GLIBC__
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
    }
    ~HeapKeptWarm() {
#ifdef __GLIBC__
        mallopt(M_MMAP_MAX, 65536);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
    }
};

// The whole-buffer decoder's first room ends 128 MiB after its input's size.
// A frame whose content reaches exactly that far shows whether its lines
// follow the library: a call with a full room still reads a block header,
// and goes on to the frame's end or a failure found there, but stops after
// the header of a block with data.
TEST(Lz4Codec, DecodesAsTheWholeBufferDecoderAtTheEndOfItsRoom) {
    const HeapKeptWarm warm;
    const std::string zeros(size_t{2} << 20, '\0');
    const size_t content = kGrowStep + zeros.size();
    const size_t times = content / zeros.size();
    std::string open = frames::make_repeated(zeros, times, {LZ4F_max4MB, LZ4F_blockIndependent, false, false, false});
    open.resize(open.size() - 4); // without its end mark
    std::string checked = frames::make_repeated(zeros, times, {LZ4F_max4MB, LZ4F_blockIndependent, false, true, false});
    checked.back() ^= 0x01;
    const std::string end_mark(4, '\0');
    const std::string empty_block("\x01\x00\x00\x00\x00", 5); // one token: no literals, no match
    const std::string block_header("\x10\x00\x00\x00", 4);
    const struct {
        const char* name;
        std::string frame;
    } cases[] = {
        {"frame ends there", open + end_mark},
        {"a block without output, then the end", open + empty_block + end_mark},
        {"a block header too large", open + std::string("\x00\x00\x50\x00", 4)},
        {"a block that does not decode", open + block_header + std::string(16, '\xFF')},
        {"cut after a block header", open + block_header},
        {"cut inside a block", open + block_header + "12345"},
        {"cut after the last block", open},
        {"cut after a block without output", open + empty_block},
        {"cut after a block without output and a block header", open + empty_block + block_header},
        {"a stored block across the end", open + std::string("\x10\x00\x00\x80", 4) + std::string(16, 's') + end_mark},
        {"content checksum wrong", checked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A skippable frame in front makes the input as long as it takes.
        const size_t pad = content - kGrowStep - 8 - c.frame.size();
        expect_as_whole_buffer(frames::skippable(std::string(pad, 'p')) + c.frame, false);
    }
}

// ---- chains of passes --------------------------------------------------------

// What a chain of passes gave: every trace, and what its take was handed.
struct ChainRun {
    std::vector<DecodeTrace> decoded{2};
    std::vector<EncodeTrace> encoded{2};
    std::string taken;
};

// A take that refuses once it holds `wanted` bytes, as the container stage's
// does after a failed write.
ChainTake taking(std::string& taken, size_t wanted) {
    return [&taken, wanted](ByteView piece) {
        taken.append(piece.data, std::min(piece.size, wanted - std::min(wanted, taken.size())));
        return taken.size() < wanted;
    };
}

void expect_same(const DecodeTrace& a, const DecodeTrace& b) {
    ASSERT_EQ(a.frameEnds.size(), b.frameEnds.size());
    for (size_t i = 0; i < a.frameEnds.size(); ++i) {
        EXPECT_EQ(a.frameEnds[i].first, b.frameEnds[i].first);
        EXPECT_EQ(a.frameEnds[i].step, b.frameEnds[i].step);
        EXPECT_EQ(a.frameEnds[i].count, b.frameEnds[i].count);
        EXPECT_EQ(a.frameEnds[i].afterStop, b.frameEnds[i].afterStop);
    }
    EXPECT_EQ(a.produced, b.produced);
    EXPECT_EQ(a.outcome, b.outcome);
    EXPECT_EQ(a.endAt, b.endAt);
    EXPECT_EQ(a.stopBeforeEnd, b.stopBeforeEnd);
    EXPECT_EQ(a.error, b.error);
}

void expect_same(const EncodeTrace& a, const EncodeTrace& b) {
    EXPECT_EQ(a.consumed, b.consumed);
    EXPECT_EQ(a.header, b.header);
    EXPECT_EQ(a.updated, b.updated);
    EXPECT_EQ(a.produced, b.produced);
    EXPECT_EQ(a.failedAt, b.failedAt);
    EXPECT_EQ(a.error, b.error);
}

// The fuzz target runs the passes of a chain one after the other on its own
// thread (inline_chain.h), where the tool runs them on threads of their own.
// Both give the same traces and hand on the same bytes: for frames whole,
// cut and broken at either level, for savegames larger than the threaded
// chain's chunks and its block jobs, and for a take that stops early.
TEST(Lz4Chain, InlineGivesWhatTheThreadsGive) {
    const size_t mib = size_t{1} << 20;
    const std::string savegame = frames::text(3 * mib / 2) + frames::noise(mib) + frames::text(mib / 3);
    const std::string inner = frames::make(savegame, {LZ4F_max64KB, LZ4F_blockLinked, true, true, true});
    std::string inner_wrong_checksum = inner;
    inner_wrong_checksum.back() ^= 0x01;
    const std::string outer = frames::make(inner);
    // Independent blocks, decoded side by side on the threads' workers.
    const std::string packed_inner = whole_buffer::encode(savegame).output;
    std::string broken_inner = packed_inner;
    broken_inner[blocks_in(packed_inner)[3].pos + 100] ^= 0x40;
    const struct {
        const char* name;
        std::string input;
    } decodings[] = {
        {"frames as the game writes them", frames::make(frames::make(savegame))},
        {"frames as the tool packs them", whole_buffer::encode(packed_inner).output},
        {"the tool's frames, a block inside broken", whole_buffer::encode(broken_inner).output},
        {"linked blocks and checksums inside", outer},
        {"outer frame cut", outer.substr(0, outer.size() / 2)},
        {"inner frame cut", frames::make(inner.substr(0, inner.size() - 9))},
        {"inner checksum wrong", frames::make(inner_wrong_checksum)},
        {"not a frame", "wj**" + std::string(60, 'x')},
        {"a single frame", inner},
    };
    for (const auto& c : decodings) {
        for (const size_t wanted : {SIZE_MAX, size_t{5000}}) {
            SCOPED_TRACE(std::string(c.name) + (wanted == SIZE_MAX ? "" : ", take stops early"));
            ChainRun threaded;
            ChainRun inlined;
            PieceInput threaded_in(c.input, 4099);
            PieceInput inline_in(c.input, 4099);
            const Outcome out = capture([&] {
                lz4helper_decode_nested(threaded_in, taking(threaded.taken, wanted), threaded.decoded);
                inline_chain::decode_nested(inline_in, taking(inlined.taken, wanted), inlined.decoded);
            });
            EXPECT_EQ(out.out, "");
            expect_same(threaded.decoded[0], inlined.decoded[0]);
            expect_same(threaded.decoded[1], inlined.decoded[1]);
            EXPECT_TRUE(threaded.taken == inlined.taken);
        }
    }
    for (const std::string& content : {std::string("x"), savegame, frames::noise(4 * mib + 5)}) {
        for (const size_t wanted : {SIZE_MAX, size_t{5000}}) {
            SCOPED_TRACE(std::to_string(content.size()) + " bytes" + (wanted == SIZE_MAX ? "" : ", take stops early"));
            ChainRun threaded;
            ChainRun inlined;
            PieceInput threaded_in(content, 1 << 20);
            PieceInput inline_in(content, 4099);
            lz4helper_encode_nested(threaded_in, taking(threaded.taken, wanted), threaded.encoded);
            inline_chain::encode_nested(inline_in, taking(inlined.taken, wanted), inlined.encoded);
            expect_same(threaded.encoded[0], inlined.encoded[0]);
            expect_same(threaded.encoded[1], inlined.encoded[1]);
            EXPECT_TRUE(threaded.taken == inlined.taken);
            if (wanted == SIZE_MAX) {
                EXPECT_TRUE(frames::decode(frames::decode(inlined.taken)) == content);
            }
        }
    }
}

} // namespace

namespace {

// Packing may feed the passes while it assembles the savegame: fed in
// pieces of any size from this thread, they give the frames and traces of a
// chain that reads the content itself; a producer that stops half-way (its
// exception) leaves passes that end instead of waiting for ever.
TEST(Lz4Chain, AFedEncodingGivesWhatAChainReadingItsInputGives) {
    const std::string content = frames::text(3 << 20) + frames::noise(1 << 20);
    ChainRun chained;
    PieceInput in(content, 4099);
    inline_chain::encode_nested(in, taking(chained.taken, SIZE_MAX), chained.encoded);
    ChainRun fed;
    {
        FedEncoding encoding(taking(fed.taken, SIZE_MAX), fed.encoded);
        for (size_t pos = 0, step = 1; pos < content.size(); step = step * 7 % 300007 + 1) {
            const ByteSpan room = encoding.input().room(step);
            const size_t n = std::min({room.size, step, content.size() - pos});
            std::memcpy(room.data, content.data() + pos, n);
            encoding.input().commit(n);
            pos += n;
        }
        encoding.finish();
    }
    expect_same(fed.encoded[0], chained.encoded[0]);
    expect_same(fed.encoded[1], chained.encoded[1]);
    EXPECT_TRUE(fed.taken == chained.taken);

    std::string dropped;
    std::vector<EncodeTrace> traces(2);
    {
        FedEncoding encoding(taking(dropped, SIZE_MAX), traces);
        const ByteSpan room = encoding.input().room(1000);
        std::memset(room.data, 'x', 1000);
        encoding.input().commit(1000);
    }
    EXPECT_EQ(traces[0].consumed, 1000u);
}

} // namespace
