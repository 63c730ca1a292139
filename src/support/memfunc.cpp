// The heap routines that end the process instead of failing, the byte-order
// swaps, and the growable memory output buffer.
#include "support/memfunc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/misc.h"

namespace {

// Blocks are never smaller than this, so that memory_free can always stamp
// its marker into the first four bytes.
constexpr size_t MIN_BLOCK = 4;
constexpr uint32_t FREED_MARKER = 0xDEADBEAF;
constexpr size_t BUFFERIO_INITIAL_SIZE = 2048;

// The heap routines' reports: plain output, no prefix and no line end.
constexpr char MSG_ALLOC_ZERO[] = "Can't alloc zero or negative memory";
constexpr char MSG_REALLOC_FAILED[] = "Can't realloc more memory, requested %zu";
constexpr char MSG_STRDUP_FAILED[] = "Can't alloc string memory";

} // namespace

void* memory_alloc(size_t size) {
    if (size == 0) {
        print(0, "%s", MSG_ALLOC_ZERO);
        wjexit(-1);
    }
    void* block = std::calloc(size < MIN_BLOCK ? MIN_BLOCK : size, 1);
    if (block == nullptr) {
        wjexit_out_of_memory();
    }
    return block;
}

void* memory_realloc(void* ptr, size_t size) {
    void* block = std::realloc(ptr, size);
    if (block == nullptr) {
        print(0, MSG_REALLOC_FAILED, size);
        wjexit(1);
    }
    return block;
}

char* memory_strdup(const char* str) {
    const size_t len = std::strlen(str);
    // At least MIN_BLOCK bytes, so that the copy may also go to memory_free.
    char* copy = static_cast<char*>(std::calloc(len + 1 < MIN_BLOCK ? MIN_BLOCK : len + 1, 1));
    if (copy == nullptr) {
        print(0, "%s", MSG_STRDUP_FAILED);
        wjexit(1);
    }
    std::memcpy(copy, str, len + 1);
    return copy;
}

void memory_free(void* ptr) {
    // A marker in a released block makes a use after release easy to spot in a debugger.
    std::memcpy(ptr, &FREED_MARKER, sizeof FREED_MARKER);
    std::free(ptr);
}

// ---- byte order ---------------------------------------------------------------

uint32_t endian_swap(uint32_t val) {
    return (val >> 24) | ((val >> 8) & 0x0000FF00u) | ((val << 8) & 0x00FF0000u) | (val << 24);
}

uint16_t endian_swap_16(uint16_t val) {
    return static_cast<uint16_t>((val >> 8) | (val << 8));
}

size_t utf8_sequence(const char* bytes, size_t left) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    if (left == 0) {
        return 0;
    }
    if (p[0] < 0x80) {
        return 1;
    }
    size_t more = 0;
    uint32_t cp = 0;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        more = 1;
        cp = p[0] & 0x1F;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        more = 2;
        cp = p[0] & 0x0F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        more = 3;
        cp = p[0] & 0x07;
    } else {
        return 0;
    }
    if (left <= more) {
        return 0;
    }
    for (size_t i = 1; i <= more; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return more + 1;
}

BUFFERIOHANDLE* bufferio_create() {
    BUFFERIOHANDLE* hd = static_cast<BUFFERIOHANDLE*>(memory_alloc(sizeof(BUFFERIOHANDLE)));
    hd->buffer = static_cast<char*>(memory_alloc(BUFFERIO_INITIAL_SIZE));
    hd->bufferptr = hd->buffer;
    hd->size = BUFFERIO_INITIAL_SIZE;
    hd->remaining = BUFFERIO_INITIAL_SIZE;
    return hd;
}

void bufferio_write(BUFFERIOHANDLE* hd, const void* p, size_t len) {
    if (len >= hd->remaining) {
        const size_t written = bufferio_getsize(hd);
        size_t new_size = hd->size;
        do {
            new_size = new_size * 2 + 8;
        } while (new_size < written + len);
        hd->buffer = static_cast<char*>(memory_realloc(hd->buffer, new_size));
        hd->bufferptr = hd->buffer + written;
        hd->remaining += new_size - hd->size;
        hd->size = new_size;
    }
    if (len > 0) {
        std::memcpy(hd->bufferptr, p, len);
    }
    hd->remaining -= len;
    hd->bufferptr += len;
}

void bufferio_align4(BUFFERIOHANDLE* hd) {
    static const char zeros[4] = {0, 0, 0, 0};
    const size_t misalignment = bufferio_getsize(hd) % 4;
    if (misalignment != 0) {
        bufferio_write(hd, zeros, 4 - misalignment);
    }
}

size_t bufferio_getsize(const BUFFERIOHANDLE* hd) {
    return static_cast<size_t>(hd->bufferptr - hd->buffer);
}

char* bufferio_getbuffer(const BUFFERIOHANDLE* hd) {
    return hd->buffer;
}

void bufferio_free(BUFFERIOHANDLE* hd) {
    memory_free(hd->buffer);
    memory_free(hd);
}
