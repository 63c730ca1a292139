// The few operating-system calls the tool makes, kept in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

enum PlatformFileKind { PLATFORM_ABSENT, PLATFORM_UNKNOWN, PLATFORM_FILE, PLATFORM_DIR, PLATFORM_OTHER };

// What lies at path: PLATFORM_ABSENT only when the query says no such entry exists,
// PLATFORM_UNKNOWN when the query failed for another reason.
PlatformFileKind platform_file_kind(const char* path);
// The size of the regular file open as fd; false for anything else (a pipe, a
// device) or when the system cannot tell.
bool platform_regular_file_size(int fd, uint64_t* size);
// Creates a directory with default permissions (umask applies); returns 0 on success.
int platform_mkdir(const char* path);

// Opens path for writing as fopen(path, "wb") does, creating it if need be,
// but without emptying a file already there: its bytes are written over and
// platform_cut_file drops what lies beyond the new end. Null with errno set
// on failure.
FILE* platform_open_rewrite(const char* path);
// Cuts the regular file open as fd at the descriptor's offset when it runs
// beyond it; anything else (a device, a pipe) is left alone. Returns 0, or
// the system's error.
int platform_cut_file(int fd);

// Memory mapped straight from the system: zero-filled, page-aligned, backed by
// huge pages where the system offers them, and grown without copying. Null
// when the system refuses.
void* platform_map_memory(size_t size);
void* platform_remap_memory(void* block, size_t old_size, size_t new_size);
void platform_unmap_memory(void* block, size_t size);
// Gives the huge pages that lie wholly inside [block, block + size) of a
// block from platform_map_memory back to the system. What they held is lost:
// nothing may be read there afterwards. Nothing happens where the system
// cannot.
void platform_discard_memory(void* block, size_t size);

// Makes the pages of [block, block + size) present for writing, as a first
// write would, without changing a byte; nothing where the system cannot.
void platform_populate(void* block, size_t size);

// Makes the pages of [block, block + size) present, from the end backwards, on
// a thread of its own, while the caller fills the block from the front: the
// first touch of fresh memory, most of the cost of filling it, is shared by
// two cores. Null where the system or the build offers no such thread.
// platform_prefault_end stops the thread and waits for it (null is fine); it
// must come before the block moves or is unmapped.
// Blocks under 8 MiB are filled before a thread would be of help.
struct PlatformPrefault;
PlatformPrefault* platform_prefault_begin(void* block, size_t size);
void platform_prefault_end(PlatformPrefault* prefault);

struct PlatformPrefaultEnd {
    void operator()(PlatformPrefault* prefault) const { platform_prefault_end(prefault); }
};
using Prefault = std::unique_ptr<PlatformPrefault, PlatformPrefaultEnd>;

// The first size bytes of the regular file open as fd, mapped read-only and
// aligned for huge pages; null where the system (or the build) gives no
// mapping. Only for files nobody else shortens while they are mapped: reading
// past a file's new end would end the process.
const void* platform_map_file(int fd, size_t size);
void platform_unmap_file(const void* block, size_t size);

// Copies up to len bytes from in_fd at in_offset to out_fd at out_offset inside
// the kernel, without moving either descriptor's file offset. Returns the bytes
// copied, which fall short of len where the kernel cannot copy between these
// files (the caller copies the rest itself).
size_t platform_copy_file_range(int in_fd, long long in_offset, int out_fd, long long out_offset, size_t len);
