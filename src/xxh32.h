// XXH32, the checksum of LZ4 frames, computed over data that arrives in
// pieces. Seed 0, as the frame format uses it.
#pragma once

#include <cstddef>
#include <cstdint>

struct Xxh32State {
    uint64_t total = 0;
    uint32_t acc[4] = {0x9E3779B1u + 0x85EBCA77u, 0x85EBCA77u, 0u, 0u - 0x9E3779B1u};
    unsigned char pending[16] = {};
    size_t pendingSize = 0;
};

void xxh32_update(Xxh32State& state, const void* data, size_t size);
uint32_t xxh32_digest(const Xxh32State& state);
