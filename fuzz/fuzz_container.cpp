// Any bytes as a compressed savegame, taken through both frames the way
// extraction does it: two decoding passes streaming into each other. Their
// console lines, output and failure must be those of the whole-buffer codec
// decoding the outer frame and then the inner one. Whatever decodes is
// encoded again the way packing does, and must be the whole-buffer encoder's
// frames byte for byte.
//
// The passes run one after the other on this thread (tests/support/
// inline_chain.h), in pipes of small chunks: starting the threaded chain's
// threads for every input cost nine tenths of the target's speed, and
// Lz4Chain.InlineGivesWhatTheThreadsGive holds the two ways together.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "inline_chain.h"
#include "lz4helper/lz4helper.h"
#include "piece_input.h"
#include "test_support.h"
#include "whole_buffer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_stdout();
    return 0;
}

namespace {

// A frame expands up to 255 times; two nested ones multiply that. Past this
// size of the outer frame's content the second pass would only measure the
// machine's memory, not the decoder.
constexpr size_t kMaxInnerFrame = 256 * 1024;

// The size of the pieces the passes read their input in.
constexpr size_t kPiece = 4099;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Unpacked {
    std::string lines;
    std::string output;
    bool failed = false;
};

// Both frames through the streaming passes, with their lines printed as the
// container stage prints them, up to the first failure's first line.
Unpacked unpack_streamed(const std::string& input) {
    Unpacked u;
    u.lines = capture([&] {
                  PieceInput in(input, kPiece);
                  std::vector<DecodeTrace> passes(2);
                  inline_chain::decode_nested(
                      in, [&](ByteView piece) { u.output.append(piece.data, piece.size); return true; }, passes);
                  size_t passInput = input.size();
                  for (const DecodeTrace& pass : passes) {
                      lz4helper_print_decoding(passInput, pass);
                      if (const char* failure = lz4helper_failure(pass)) {
                          lz4helper_report(failure);
                          u.failed = true;
                          return;
                      }
                      passInput = pass.produced;
                  }
              }).out;
    if (u.failed) u.output.clear();
    return u;
}

std::string pack_streamed(const std::string& savegame) {
    std::string packed;
    PieceInput in(savegame, kPiece);
    std::vector<EncodeTrace> passes(2);
    inline_chain::encode_nested(
        in, [&](ByteView piece) { packed.append(piece.data, piece.size); return true; }, passes);
    if (lz4helper_failure(passes[0]) || lz4helper_failure(passes[1])) fault("encoding failed");
    return packed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0; // the container stage needs four bytes of magic first
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Bombs only measure the machine: the outer frame's content is looked at first.
    const whole_buffer::Run outer = whole_buffer::decode(input);
    if (outer.output.size() > kMaxInnerFrame) return 0;

    const whole_buffer::Run expected = whole_buffer::decode_inner(outer);
    const bool failed = !expected.error.empty();
    const Unpacked streamed = unpack_streamed(input);
    if (streamed.lines != expected.lines) fault("the streamed lines are not the whole-buffer decoder's");
    if (streamed.failed != failed || streamed.output != expected.output) {
        fault("the streamed output is not the whole-buffer decoder's");
    }
    if (failed || expected.output.empty()) return 0; // packing never encodes an empty file

    const std::string packed = pack_streamed(expected.output);
    if (packed != whole_buffer::encode(whole_buffer::encode(expected.output).output).output) {
        fault("the streamed frames are not the whole-buffer encoder's");
    }
    if (unpack_streamed(packed).output != expected.output) fault("a savegame packed does not unpack to itself");
    return 0;
}
