// Any bytes as a compressed savegame: the outer frame is decoded, then its
// content as the inner frame, as the container stage does. Whatever decodes
// is encoded again the way packing does, and must decode back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "fuzz_support.h"
#include "lz4helper.h"
#include "memfunc.h"
#include "misc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_stdout();
    return 0;
}

namespace {

// The codec's output buffers are whole-file buffers.
using Buffer = LargeBuffer;

struct Bytes {
    Buffer data;
    size_t size = 0;
};

// One decoding pass; false when the codec ended the process.
bool decode(const void* in, size_t inlen, Bytes& out) {
    void* buffer = nullptr;
    try {
        decompressBuffer(in, inlen, &buffer, &out.size);
    } catch (const WJExit&) {
        return false;
    }
    out.data.reset(buffer);
    return true;
}

Bytes encode(const void* in, size_t inlen) {
    Bytes out;
    void* buffer = nullptr;
    try {
        compressBuffer(in, inlen, &buffer, &out.size);
    } catch (const WJExit&) {
        std::fprintf(stderr, "encoding failed\n");
        std::abort();
    }
    out.data.reset(buffer);
    return out;
}

// The second pass of packing: the frame is made over its input.
Bytes encode_in_place(Bytes in) {
    Bytes out;
    void* buffer = in.data.release();
    try {
        compressBufferInPlace(&buffer, in.size, &out.size);
    } catch (const WJExit&) {
        std::fprintf(stderr, "encoding in place failed\n");
        std::abort();
    }
    out.data.reset(buffer);
    return out;
}

// A frame expands up to 255 times; two nested ones multiply that. Past this
// size of the outer frame's content the second pass would only measure the
// machine's memory, not the decoder.
constexpr size_t kMaxInnerFrame = 256 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0; // the container stage needs four bytes of magic first
    Bytes inner, savegame;
    if (!decode(data, size, inner) || inner.size > kMaxInnerFrame) return 0;
    if (inner.size == 0 || !decode(inner.data.get(), inner.size, savegame)) return 0;
    if (savegame.size == 0) return 0; // packing never encodes an empty file

    Bytes frame1 = encode(savegame.data.get(), savegame.size);
    const Bytes frame2 = encode_in_place(std::move(frame1));
    Bytes back1, back2;
    if (!decode(frame2.data.get(), frame2.size, back1) || !decode(back1.data.get(), back1.size, back2)) {
        std::fprintf(stderr, "a frame the encoder wrote does not decode\n");
        std::abort();
    }
    if (back2.size != savegame.size || std::memcmp(back2.data.get(), savegame.data.get(), savegame.size) != 0) {
        std::fprintf(stderr, "encoding and decoding changed the content\n");
        std::abort();
    }
    return 0;
}
