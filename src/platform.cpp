#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

PlatformFileKind platform_file_kind(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) {
        return errno == ENOENT ? PLATFORM_ABSENT : PLATFORM_UNKNOWN;
    }
    if (S_ISREG(info.st_mode)) {
        return PLATFORM_FILE;
    }
    if (S_ISDIR(info.st_mode)) {
        return PLATFORM_DIR;
    }
    return PLATFORM_OTHER;
}

bool platform_regular_file_size(int fd, uint64_t* size) {
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

FILE* platform_open_rewrite(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return stream;
}

int platform_cut_file(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return errno;
    }
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (!S_ISREG(info.st_mode) || end < 0 || info.st_size <= end) {
        return 0;
    }
    return ftruncate(fd, end) == 0 ? 0 : errno;
}

int platform_mkdir(const char* path) {
    return mkdir(path, 0777);
}

// Sanitizer builds take whole-file buffers from the heap, where the sanitizers
// watch them for overflows and leaks. Fuzzing builds keep the mappings: with
// the sanitizers' bookkeeping for 128 MiB blocks, the codec would run a few
// inputs a second instead of thousands.
#if defined(__SANITIZE_ADDRESS__)
#define WJ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WJ_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__linux__) && (!defined(WJ_ADDRESS_SANITIZER) || defined(WJPACK_FUZZ_BUILD))
#define WJ_MAPPED_MEMORY 1
#endif

#ifdef WJ_MAPPED_MEMORY

namespace {

// Huge pages only back 2 MiB-aligned stretches of a mapping, so every mapping
// starts on such a boundary and keeps it when it grows.
constexpr size_t HUGE_PAGE = size_t{2} << 20;

// First touch of fresh memory is most of the cost of a whole-file buffer;
// with huge pages it takes one fault per 2 MiB instead of one per 4 KiB. The
// advice covers the whole mapping, so that it stays one region that can grow
// in place.
void advise_huge_pages(void* block, size_t size) {
#ifdef MADV_HUGEPAGE
    (void)madvise(block, size, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

// Maps size bytes at a HUGE_PAGE boundary: over-maps by one huge page and
// gives back what lies before and after the aligned stretch.
void* map_aligned(size_t size, int prot) {
    if (size > SIZE_MAX - HUGE_PAGE) {
        return nullptr;
    }
    const size_t padded = size + HUGE_PAGE;
    void* raw = mmap(nullptr, padded, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t end = (aligned + size + page - 1) & ~(uintptr_t{page} - 1);
    if (aligned > start) {
        munmap(raw, aligned - start);
    }
    if (start + padded > end) {
        munmap(reinterpret_cast<void*>(end), start + padded - end);
    }
    return reinterpret_cast<void*>(aligned);
}

} // namespace

void* platform_map_memory(size_t size) {
    void* block = map_aligned(size, PROT_READ | PROT_WRITE);
    if (block != nullptr) {
        advise_huge_pages(block, size);
    }
    return block;
}

// Grows in place where the addresses after the block are free; otherwise the
// pages move to a reserved stretch on a huge-page boundary, so that they stay
// huge pages (a move to any other address would split them).
void* platform_remap_memory(void* block, size_t old_size, size_t new_size) {
    void* moved = mremap(block, old_size, new_size, 0);
    if (moved == MAP_FAILED) {
        void* target = map_aligned(new_size, PROT_NONE);
        if (target == nullptr) {
            return nullptr;
        }
        moved = mremap(block, old_size, new_size, MREMAP_MAYMOVE | MREMAP_FIXED, target);
        if (moved == MAP_FAILED) {
            munmap(target, new_size);
            return nullptr;
        }
    }
    advise_huge_pages(moved, new_size);
    return moved;
}

void platform_unmap_memory(void* block, size_t size) {
    munmap(block, size);
}

// The file's pages are the memory: nothing is copied or touched for the
// first time. All page-table entries are made at once, as huge-page entries
// where the page cache holds 2 MiB pieces of the file.
const void* platform_map_file(int fd, size_t size) {
    void* target = size == 0 ? nullptr : map_aligned(size, PROT_NONE);
    if (target == nullptr) {
        return nullptr;
    }
    void* block = mmap(target, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
    if (block == MAP_FAILED) {
        munmap(target, size);
        return nullptr;
    }
    advise_huge_pages(block, size);
#ifdef MADV_POPULATE_READ
    (void)madvise(block, size, MADV_POPULATE_READ);
#endif
    return block;
}

void platform_unmap_file(const void* block, size_t size) {
    munmap(const_cast<void*>(block), size);
}

// Whole huge pages only: giving back part of one would split it.
void platform_discard_memory(void* block, size_t size) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t begin = (start + HUGE_PAGE - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
    const uintptr_t end = (start + size) & ~(uintptr_t{HUGE_PAGE} - 1);
    if (end > begin) {
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
}

#else

void* platform_map_memory(size_t size) {
    return std::calloc(size, 1);
}

// A fresh zeroed block and a copy, not realloc and clearing the tail: the
// allocator hands out large blocks already zeroed, while clearing would touch
// every page of the codec's 128 MiB of room on every pass.
void* platform_remap_memory(void* block, size_t old_size, size_t new_size) {
    void* moved = std::calloc(new_size, 1);
    if (moved != nullptr) {
        std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
        std::free(block);
    }
    return moved;
}

void platform_unmap_memory(void* block, size_t) {
    std::free(block);
}

const void* platform_map_file(int, size_t) {
    return nullptr;
}

void platform_unmap_file(const void*, size_t) {}

void platform_discard_memory(void*, size_t) {}

#endif

#if defined(WJ_MAPPED_MEMORY) && defined(MADV_POPULATE_WRITE)

struct PlatformPrefault {
    std::atomic<bool> stop{false};
    std::thread thread;
};

namespace {

constexpr size_t kPrefaultMinimum = size_t{8} << 20;

struct PageSpan {
    uintptr_t begin;
    uintptr_t end;
};

// The whole pages that hold [block, block + size).
PageSpan pages_of(void* block, size_t size) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    return {start & ~(page - 1), (start + size + page - 1) & ~(page - 1)};
}

bool populate_pages(uintptr_t begin, uintptr_t end) {
    return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
}

// One huge page per call: the caller, coming from the front, soon finds
// pages present, and a stop request is seen within one step.
void populate_backwards(uintptr_t begin, uintptr_t end, const std::atomic<bool>& stop) {
    while (end > begin && !stop.load(std::memory_order_relaxed)) {
        const uintptr_t step_start = (end - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
        const uintptr_t from = step_start > begin ? step_start : begin;
        if (!populate_pages(from, end)) {
            return;
        }
        end = from;
    }
}

} // namespace

void platform_populate(void* block, size_t size) {
    if (size > 0) {
        const PageSpan span = pages_of(block, size);
        (void)populate_pages(span.begin, span.end);
    }
}

PlatformPrefault* platform_prefault_begin(void* block, size_t size) {
    if (size < kPrefaultMinimum) {
        return nullptr;
    }
    const PageSpan span = pages_of(block, size);
    const uintptr_t begin = span.begin;
    const uintptr_t end = span.end;
    auto prefault = std::make_unique<PlatformPrefault>();
    try {
        prefault->thread = std::thread(populate_backwards, begin, end, std::cref(prefault->stop));
    } catch (const std::system_error&) {
        return nullptr;
    }
    return prefault.release();
}

void platform_prefault_end(PlatformPrefault* prefault) {
    if (prefault == nullptr) {
        return;
    }
    prefault->stop.store(true, std::memory_order_relaxed);
    prefault->thread.join();
    delete prefault;
}

#else

void platform_populate(void*, size_t) {}

struct PlatformPrefault {};

PlatformPrefault* platform_prefault_begin(void*, size_t) {
    return nullptr;
}

void platform_prefault_end(PlatformPrefault*) {}

#endif

size_t platform_copy_file_range(int in_fd, long long in_offset, int out_fd, long long out_offset, size_t len) {
    off_t in_pos = static_cast<off_t>(in_offset);
    off_t out_pos = static_cast<off_t>(out_offset);
    size_t copied = 0;
#if defined(__linux__)
    while (copied < len) {
        const ssize_t step = copy_file_range(in_fd, &in_pos, out_fd, &out_pos, len - copied, 0);
        if (step <= 0) {
            break;
        }
        copied += static_cast<size_t>(step);
    }
#else
    (void)in_fd;
    (void)out_fd;
    (void)len;
#endif
    return copied;
}
