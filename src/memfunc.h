// Heap routines that end the process instead of failing, byte-order swaps,
// and a growable memory output buffer.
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

// Owners for heap blocks held inside a function, so that a block is released
// also when the process ends half-way (wjexit throws).
struct MemoryFree {
    void operator()(void* block) const { std::free(block); }
};
using HeapChars = std::unique_ptr<char, MemoryFree>;

uint32_t endian_swap(uint32_t val);
uint16_t endian_swap_16(uint16_t val);

typedef struct s_BUFFERIOHANDLE {
    char* buffer;     // start of the storage
    char* bufferptr;  // next write position
    size_t size;      // capacity in bytes
    size_t remaining; // free bytes after bufferptr
} BUFFERIOHANDLE;

BUFFERIOHANDLE* bufferio_create();
void bufferio_write(BUFFERIOHANDLE* hd, const void* p, size_t len);
void bufferio_align4(BUFFERIOHANDLE* hd);
size_t bufferio_getsize(const BUFFERIOHANDLE* hd);
char* bufferio_getbuffer(const BUFFERIOHANDLE* hd);
void bufferio_free(BUFFERIOHANDLE* hd);
