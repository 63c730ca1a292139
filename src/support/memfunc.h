// Heap routines that end the process instead of failing, byte-order swaps,
// UTF-8 sequences, and a growable memory output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Zero-filled block of at least 4 bytes; size 0 ends the process (-1), exhaustion ends it (1).
void* memory_alloc(size_t size);
// Reallocation; the new tail is not cleared. Exhaustion ends the process (1).
void* memory_realloc(void* ptr, size_t size);
// Heap copy of a zero-terminated string. Exhaustion ends the process (1).
char* memory_strdup(const char* str);
// Marks the block with 0xDEADBEAF, then releases it. Takes blocks of at least 4 bytes.
void memory_free(void* ptr);

// The one way a block, record or handle is owned inside a function: it goes
// with the function that releases it, also when the process ends half-way
// (wjexit throws). Owned<VAR, var_free>, Owned<char, heap_free>, ...
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

inline void heap_free(void* block) {
    std::free(block);
}
using HeapChars = Owned<char, heap_free>;

uint32_t endian_swap(uint32_t val);
uint16_t endian_swap_16(uint16_t val);

// Values as bytes in a given order: little-endian is the order of every file
// the tool reads and writes.
template <typename T>
T load_le(const unsigned char* bytes) {
    uint64_t value = 0;
    for (size_t i = sizeof(T); i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return static_cast<T>(value);
}

template <typename T>
T load_be(const unsigned char* bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value = (value << 8) | bytes[i];
    }
    return static_cast<T>(value);
}

template <typename T>
void store_le(T value, unsigned char* bytes) {
    const uint64_t bits = static_cast<uint64_t>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
}

template <typename T>
void store_be(T value, unsigned char* bytes) {
    const uint64_t bits = static_cast<uint64_t>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<unsigned char>(bits >> (8 * (sizeof(T) - 1 - i)));
    }
}

// The length of the UTF-8 sequence that begins bytes, of the left bytes
// there are; 0 where none does: a stray continuation byte, a sequence cut
// short or longer than it needs, a surrogate, anything above U+10FFFF.
size_t utf8_sequence(const char* bytes, size_t left);

struct BUFFERIOHANDLE {
    char* buffer;     // start of the storage
    char* bufferptr;  // next write position
    size_t size;      // capacity in bytes
    size_t remaining; // free bytes after bufferptr
};

BUFFERIOHANDLE* bufferio_create();
void bufferio_write(BUFFERIOHANDLE* hd, const void* p, size_t len);
void bufferio_align4(BUFFERIOHANDLE* hd);
size_t bufferio_getsize(const BUFFERIOHANDLE* hd);
char* bufferio_getbuffer(const BUFFERIOHANDLE* hd);
void bufferio_free(BUFFERIOHANDLE* hd);
