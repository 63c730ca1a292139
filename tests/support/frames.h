// Frames made and read with liblz4 directly, so that the tool's codec is
// checked against the library rather than against itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <lz4frame.h>

namespace frames {

struct Settings {
    LZ4F_blockSizeID_t blockSize = LZ4F_default;
    LZ4F_blockMode_t blockMode = LZ4F_blockLinked;
    bool blockChecksum = false;
    bool contentChecksum = false;
    bool contentSize = false;
};

inline LZ4F_preferences_t preferences(const Settings& settings, size_t contentSize) {
    LZ4F_preferences_t pref;
    std::memset(&pref, 0, sizeof(pref));
    pref.frameInfo.blockSizeID = settings.blockSize;
    pref.frameInfo.blockMode = settings.blockMode;
    pref.frameInfo.blockChecksumFlag = settings.blockChecksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
    pref.frameInfo.contentChecksumFlag =
        settings.contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    pref.frameInfo.contentSize = settings.contentSize ? contentSize : 0;
    return pref;
}

inline size_t checked(size_t result) {
    if (LZ4F_isError(result)) {
        throw std::runtime_error(LZ4F_getErrorName(result));
    }
    return result;
}

inline std::string make(const std::string& content, const Settings& settings = {}) {
    const LZ4F_preferences_t pref = preferences(settings, content.size());
    // Not cleared first: the bound of a large content is as large, and only
    // what the library writes needs to be touched.
    const size_t bound = LZ4F_compressFrameBound(content.size(), &pref);
    const std::unique_ptr<char[]> frame(new char[bound]);
    const size_t written = checked(LZ4F_compressFrame(frame.get(), bound, content.data(), content.size(), &pref));
    return std::string(frame.get(), written);
}

// A frame whose content is piece, times over, made without ever holding the
// whole content: a frame of hundreds of MiB costs little memory.
inline std::string make_repeated(const std::string& piece, size_t times, const Settings& settings = {}) {
    const LZ4F_preferences_t pref = preferences(settings, piece.size() * times);
    LZ4F_cctx* cctx = nullptr;
    checked(LZ4F_createCompressionContext(&cctx, LZ4F_VERSION));
    const std::unique_ptr<LZ4F_cctx, LZ4F_errorCode_t (*)(LZ4F_cctx*)> owned(cctx, LZ4F_freeCompressionContext);
    std::vector<char> room(std::max(LZ4F_compressBound(piece.size(), &pref), size_t{LZ4F_HEADER_SIZE_MAX}));
    std::string frame(room.data(), checked(LZ4F_compressBegin(cctx, room.data(), room.size(), &pref)));
    for (size_t i = 0; i < times; ++i) {
        frame.append(room.data(),
                     checked(LZ4F_compressUpdate(cctx, room.data(), room.size(), piece.data(), piece.size(), nullptr)));
    }
    frame.append(room.data(), checked(LZ4F_compressEnd(cctx, room.data(), room.size(), nullptr)));
    return frame;
}

// The four bytes of a little-endian 32-bit value.
inline std::string le32(uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((value >> shift) & 0xFF);
    }
    return bytes;
}

// A frame of content with a block for every piece of it: blocks as small as
// that, which with linked blocks copy from the ones before them.
inline std::string make_in_blocks(const std::string& content, size_t piece, const Settings& settings = {}) {
    LZ4F_preferences_t pref = preferences(settings, content.size());
    pref.autoFlush = 1;
    LZ4F_cctx* cctx = nullptr;
    checked(LZ4F_createCompressionContext(&cctx, LZ4F_VERSION));
    const std::unique_ptr<LZ4F_cctx, LZ4F_errorCode_t (*)(LZ4F_cctx*)> owned(cctx, LZ4F_freeCompressionContext);
    std::vector<char> room(std::max(LZ4F_compressBound(piece, &pref), size_t{LZ4F_HEADER_SIZE_MAX}));
    std::string frame(room.data(), checked(LZ4F_compressBegin(cctx, room.data(), room.size(), &pref)));
    for (size_t pos = 0; pos < content.size(); pos += piece) {
        const size_t n = std::min(piece, content.size() - pos);
        frame.append(room.data(), checked(LZ4F_compressUpdate(cctx, room.data(), room.size(), content.data() + pos,
                                                              n, nullptr)));
    }
    frame.append(room.data(), checked(LZ4F_compressEnd(cctx, room.data(), room.size(), nullptr)));
    return frame;
}

// A skippable frame holding payload, which decoders pass over.
inline std::string skippable(const std::string& payload) {
    return "\x50\x2A\x4D\x18" + le32(static_cast<uint32_t>(payload.size())) + payload;
}

// Every frame in data decoded by the library; throws on any error or on a
// frame left incomplete.
inline std::string decode(const std::string& data) {
    LZ4F_dctx* dctx = nullptr;
    LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
    std::string out;
    std::vector<char> chunk(1 << 20);
    size_t pos = 0;
    size_t hint = 0;
    while (pos < data.size()) {
        size_t dstLen = chunk.size();
        size_t srcLen = data.size() - pos;
        hint = LZ4F_decompress(dctx, chunk.data(), &dstLen, data.data() + pos, &srcLen, nullptr);
        if (LZ4F_isError(hint)) {
            LZ4F_freeDecompressionContext(dctx);
            throw std::runtime_error(LZ4F_getErrorName(hint));
        }
        out.append(chunk.data(), dstLen);
        pos += srcLen;
    }
    LZ4F_freeDecompressionContext(dctx);
    if (hint != 0) {
        throw std::runtime_error("incomplete frame");
    }
    return out;
}

inline uint32_t le32(const std::string& data, size_t pos) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(data[pos + static_cast<size_t>(i)]);
    }
    return value;
}

// Deterministic bytes that LZ4 cannot shrink.
inline std::string noise(size_t size, uint64_t seed = 7) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Text that shrinks well but is not a single repeated byte.
inline std::string text(size_t size) {
    std::string out;
    for (unsigned i = 0; out.size() < size; ++i) {
        out += "entity " + std::to_string(i % 977) + " at " + std::to_string(i * 31 % 4096) + ";";
    }
    out.resize(size);
    return out;
}

// ---- what the tool's codec prints ------------------------------------------

// The frames the tool writes begin with this descriptor.
const std::string kToolDescriptor("\x04\x22\x4D\x18\x64\x50\x08", 7);
// Room the codec keeps ahead of its output.
constexpr size_t kGrowStep = 134217728;

// The progress lines of decoding one frame of input_size bytes.
inline std::string decode_lines(size_t input_size) {
    return "Loop... \nReallocing DstBuffer " + std::to_string(input_size + kGrowStep) + "\n";
}

// The progress lines of encoding input_size bytes.
inline std::string encode_lines(size_t input_size) {
    LZ4F_preferences_t pref{};
    pref.frameInfo.blockSizeID = LZ4F_max256KB;
    pref.frameInfo.blockMode = LZ4F_blockIndependent;
    pref.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    const size_t bound = LZ4F_compressBound(input_size, &pref);
    const size_t size = std::max<size_t>(input_size, LZ4F_HEADER_SIZE_MAX) + bound;
    return "Reallocing DstBuffer " + std::to_string(size) + " (added " + std::to_string(bound) +
           ")\nReallocing DstBuffer for compressEnd " + std::to_string(size + kGrowStep) + "\n";
}

} // namespace frames
