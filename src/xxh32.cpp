/*
 * Hashes data in 16-byte stripes, each feeding four accumulators, so the digest does not depend on
 * how the input is split across xxh32_update calls. Up to 15 bytes that do not fill a stripe wait
 * in pending for the next update. xxh32_digest mixes that tail in without changing the state, so
 * more data may follow.
 */
#include "xxh32.h"

#include <cstring>

namespace {

constexpr uint32_t kPrime1 = 0x9E3779B1u;
constexpr uint32_t kPrime2 = 0x85EBCA77u;
constexpr uint32_t kPrime3 = 0xC2B2AE3Du;
constexpr uint32_t kPrime4 = 0x27D4EB2Fu;
constexpr uint32_t kPrime5 = 0x165667B1u;

// bits must be 1 to 31: a shift by 32 is undefined.
uint32_t rotl(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

// Assembled bytewise, so neither host byte order nor alignment matters.
uint32_t read_le32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint32_t round(uint32_t acc, uint32_t lane) {
    return rotl(acc + lane * kPrime2, 13) * kPrime1;
}

void consume_stripe(uint32_t (&acc)[4], const unsigned char* stripe) {
    for (int lane = 0; lane < 4; ++lane) {
        acc[lane] = round(acc[lane], read_le32(stripe + 4 * lane));
    }
}

} // namespace

void xxh32_update(Xxh32State& state, const void* data, size_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    state.total += size;
    // With 10 bytes pending, 5 more are only stored, while 6 complete a stripe.
    if (state.pendingSize + size < sizeof state.pending) {
        std::memcpy(state.pending + state.pendingSize, in, size);
        state.pendingSize += size;
        return;
    }
    if (state.pendingSize > 0) {
        // At most size, since the return above took every sum below 16.
        const size_t fill = sizeof state.pending - state.pendingSize;
        std::memcpy(state.pending + state.pendingSize, in, fill);
        consume_stripe(state.acc, state.pending);
        in += fill;
        size -= fill;
        state.pendingSize = 0;
    }
    for (; size >= 16; in += 16, size -= 16) {
        consume_stripe(state.acc, in);
    }
    std::memcpy(state.pending, in, size);
    state.pendingSize = size;
}

uint32_t xxh32_digest(const Xxh32State& state) {
    // Tests total, not pendingSize, which is 0 again after exactly 16 bytes.
    uint32_t hash = state.total >= 16
                        ? rotl(state.acc[0], 1) + rotl(state.acc[1], 7) + rotl(state.acc[2], 12) + rotl(state.acc[3], 18)
                        : state.acc[2] + kPrime5; // acc[2] still holds the seed
    // The length counts modulo 2^32.
    hash += static_cast<uint32_t>(state.total);
    const unsigned char* tail = state.pending;
    size_t left = state.pendingSize;
    for (; left >= 4; tail += 4, left -= 4) {
        hash = rotl(hash + read_le32(tail) * kPrime3, 17) * kPrime4;
    }
    for (; left > 0; ++tail, --left) {
        hash = rotl(hash + *tail * kPrime5, 11) * kPrime1;
    }
    hash ^= hash >> 15;
    hash *= kPrime2;
    hash ^= hash >> 13;
    hash *= kPrime3;
    hash ^= hash >> 16;
    return hash;
}
