// Console prefixes, the heap routines' reports, byte-order swaps and the
// growable memory buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/memfunc.h"
#include "support/misc.h"
#include "test_support.h"

// Lets an impossible allocation fail with a null pointer under
// AddressSanitizer instead of aborting the test binary, so that the
// out-of-memory reports can be checked in the sanitized build too.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

// Holds one nesting level with the complete text expected from each of the three printers at that
// level.
struct PrefixCase {
    unsigned int level;
    const char* print_out;
    const char* err_out;
    const char* warn_out;
};

// The expected strings put the tag in a field of 2 * level characters and never cut it. "ERROR: "
// is 7 characters long, so level 3 (6 wide) adds no space, level 4 (8 wide) adds one and level 5
// adds three. "WARN: " is 6 long and gets two spaces at level 4.
TEST(Console, PrefixesAreRightAlignedInTwoCharactersPerLevel) {
    const PrefixCase cases[] = {
        {0, "x=1", "ERROR: x=1", "WARN: x=1"},
        {1, "  x=1", "ERROR: x=1", "WARN: x=1"},
        {2, "    x=1", "ERROR: x=1", "WARN: x=1"},
        {3, "      x=1", "ERROR: x=1", "WARN: x=1"},
        {4, "        x=1", " ERROR: x=1", "  WARN: x=1"},
        {5, "          x=1", "   ERROR: x=1", "    WARN: x=1"},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(capture([&] { print(c.level, "x=%d", 1); }).out, c.print_out);
        EXPECT_EQ(capture([&] { print_err(c.level, "x=%d", 1); }).out, c.err_out);
        EXPECT_EQ(capture([&] { print_warn(c.level, "x=%d", 1); }).out, c.warn_out);
    }
}

TEST(Memory, AllocGivesAtLeastFourZeroedBytes) {
    const std::vector<size_t> sizes = {1, 3, 4, 100};
    for (const size_t size : sizes) {
        unsigned char* block = static_cast<unsigned char*>(memory_alloc(size));
        // Requests below 4 bytes are still checked over 4, so for size 1 the loop reads bytes 0 to
        // 3, which the allocator must have reserved and cleared.
        const size_t usable = size < 4 ? 4 : size;
        for (size_t i = 0; i < usable; ++i) {
            ASSERT_EQ(block[i], 0) << "size " << size << " byte " << i;
        }
        std::free(block);
    }
}

TEST(Memory, FailuresPrintPlainMessagesAndExit) {
    // About half the address space, more than the allocator can provide, yet it is still a valid
    // size_t value to print in the report.
    const size_t huge = SIZE_MAX / 2;

    const Outcome zero = capture([] { memory_alloc(0); });
    EXPECT_TRUE(zero.exited);
    // A zero request exits with -1, while running out of memory exits with 1, so the two failures
    // can be told apart by status as well as by text.
    EXPECT_EQ(zero.status, -1);
    EXPECT_EQ(zero.out, "Can't alloc zero or negative memory");

    const Outcome alloc = capture([&] { memory_alloc(huge); });
    EXPECT_TRUE(alloc.exited);
    EXPECT_EQ(alloc.status, 1);
    EXPECT_EQ(alloc.out, "Can't alloc more memory");

    void* block = memory_alloc(16);
    // The assignment happens only if memory_realloc returns. Since it exits instead, block still
    // holds the 16-byte allocation that is released below.
    const Outcome realloc = capture([&] { block = memory_realloc(block, huge); });
    EXPECT_TRUE(realloc.exited);
    EXPECT_EQ(realloc.status, 1);
    EXPECT_EQ(realloc.out, "Can't realloc more memory, requested " + std::to_string(huge));
    std::free(block); // a failed reallocation leaves the old block in place
}

TEST(Memory, ReallocKeepsContentAndStrdupCopies) {
    char* block = static_cast<char*>(memory_alloc(4));
    std::memcpy(block, "abc", 4);
    // Growing from 4 to 100000 bytes makes a move of the block likely, so the text and its
    // terminator must be carried over.
    block = static_cast<char*>(memory_realloc(block, 100000));
    EXPECT_STREQ(block, "abc");
    memory_free(block);

    char* empty = memory_strdup("");
    EXPECT_STREQ(empty, "");
    memory_free(empty); // a copy of "" must still take the release marker
    char* copy = memory_strdup("savegame");
    EXPECT_STREQ(copy, "savegame");
    std::free(copy);
}

TEST(Memory, EndianSwaps) {
    EXPECT_EQ(endian_swap(0x11223344u), 0x44332211u);
    // The top byte has its high bit set, which would show a sign extension smearing ones into the
    // neighbouring bytes.
    EXPECT_EQ(endian_swap(0xFF000001u), 0x010000FFu);
    EXPECT_EQ(endian_swap_16(0x1234), 0x3412);
    EXPECT_EQ(endian_swap_16(0xFF00), 0x00FF);
}

TEST(BufferIo, GrowsWhenAWriteFillsTheRemainingSpace) {
    BUFFERIOHANDLE* hd = bufferio_create();
    EXPECT_EQ(hd->size, 2048u);
    EXPECT_EQ(hd->remaining, 2048u);

    const std::string first(2047, 'a');
    bufferio_write(hd, first.data(), first.size());
    EXPECT_EQ(hd->size, 2048u) << "a write below the remaining space does not grow";
    EXPECT_EQ(hd->remaining, 1u);

    bufferio_write(hd, "b", 1);
    // The new size is twice the old one plus 8: 2 * 2048 + 8 = 4104. After the write 2048 bytes
    // are used and 2056 remain.
    EXPECT_EQ(hd->size, 4104u) << "a write of exactly the remaining space grows first";
    EXPECT_EQ(hd->remaining, 4104u - 2048u);
    EXPECT_EQ(bufferio_getsize(hd), 2048u);
    EXPECT_EQ(std::string(bufferio_getbuffer(hd), 2048), first + "b");
    bufferio_free(hd);
}

TEST(BufferIo, LargeWriteGrowsSeveralSteps) {
    BUFFERIOHANDLE* hd = bufferio_create();
    // 10000 bytes exceed the first two growth steps, 4104 and 8216, so a single growth per write
    // would not be enough.
    const std::string data(10000, 'z');
    bufferio_write(hd, data.data(), data.size());
    EXPECT_EQ(hd->size, 16440u); // 2048 -> 4104 -> 8216 -> 16440
    EXPECT_EQ(hd->remaining, 16440u - 10000u);
    EXPECT_EQ(std::string(bufferio_getbuffer(hd), bufferio_getsize(hd)), data);
    bufferio_free(hd);
}

TEST(BufferIo, Align4PadsWithZeros) {
    BUFFERIOHANDLE* hd = bufferio_create();
    // Five 0xff bytes leave the length 3 short of a multiple of 4, and padding that was not zeroed
    // or that overwrote data would be visible next to them.
    bufferio_write(hd, "\xff\xff\xff\xff\xff", 5);
    bufferio_align4(hd);
    EXPECT_EQ(std::string(bufferio_getbuffer(hd), bufferio_getsize(hd)), std::string("\xff\xff\xff\xff\xff\0\0\0", 8));
    // At length 8 the buffer is already aligned, so a second call must add nothing rather than
    // another 4 bytes.
    bufferio_align4(hd);
    EXPECT_EQ(bufferio_getsize(hd), 8u);
    bufferio_free(hd);
}

} // namespace

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include "support/progress.h"
#include "raw_terminal.h"

namespace {

// What a part of the run draws on standard error while it is a terminal,
// with the run as old as quiet says a run must be before it shows a line.
std::string drawn_on_a_terminal(std::chrono::milliseconds quiet) {
    int master = -1;
    int slave = -1;
    if (!open_raw_terminal(master, slave)) {
        return {};
    }
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);
    progress_start_of_run(quiet);
    {
        const ProgressPhase phase(uint64_t{1} << 20);
        progress_advance(uint64_t{1} << 19);
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(slave);
    progress_start_of_run();
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown;
    char chunk[4096];
    ssize_t n;
    while ((n = read(master, chunk, sizeof chunk)) > 0) shown.append(chunk, static_cast<size_t>(n));
    close(master);
    return shown;
}

// A part of a run old enough shows its line at once (a run's quiet start is
// set short here, so that the test needs no second of its own), and takes
// it away when it ends: blanks over it, the cursor back at the start. A
// run younger than its quiet start shows nothing.
TEST(Progress, ShowsOnATerminalOnceTheRunIsOldEnoughAndGoesAgain) {
    const std::string shown = drawn_on_a_terminal(std::chrono::milliseconds(0));
    EXPECT_NE(shown.find(" MiB of 1.0 MiB ("), std::string::npos) << shown;
    EXPECT_NE(shown.find("%), "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" MiB/s"), std::string::npos) << shown;
    ASSERT_GE(shown.size(), 2u);
    const size_t last = shown.find_last_of('\r', shown.size() - 2);
    ASSERT_NE(last, std::string::npos);
    const std::string erased = shown.substr(last + 1);
    EXPECT_EQ(erased.back(), '\r');
    EXPECT_EQ(erased.find_first_not_of(' '), erased.size() - 1) << erased;

    EXPECT_EQ(drawn_on_a_terminal(std::chrono::hours(1)), "");
}

} // namespace
#endif
