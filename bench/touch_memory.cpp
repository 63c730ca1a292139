// Touches and releases the given number of MiB of memory. The benchmark runs
// it just before a job in the "warm" memory state: the kernel then hands the
// job pages that are backed already, as on a machine that has been in use,
// instead of pages a virtual machine has given back to its host.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

int main(int argc, char** argv) {
    const unsigned long mib = argc == 2 ? std::strtoul(argv[1], nullptr, 10) : 0;
    if (mib == 0) {
        std::fprintf(stderr, "usage: %s MIB\n", argv[0]);
        return 1;
    }
    const size_t size = static_cast<size_t>(mib) << 20;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
#ifdef MADV_HUGEPAGE
    madvise(block, size, MADV_HUGEPAGE);
#endif
    std::memset(block, 1, size);
    munmap(block, size);
    return 0;
}
