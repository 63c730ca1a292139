// Binary file primitives: integers, arrays, strings, positions, copying,
// opening for reading and the detection of failed writes.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/filefunc.h"
#include "test_stream.h"
#include "expect_fatal.h"
#include "test_support.h"

namespace {

using Bytes = std::string;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory member and a counter of zero. The helpers split the work: input puts known bytes on
// disk for the readers, and written collects what the writers produce, so expectations can be
// stated as plain byte strings.
class FileIo : public ::testing::Test {
protected:
    // A stream reading the given bytes from a regular file.
    TestStream input(const Bytes& bytes) {
        // The counter is shared with written, so a test can hold several streams at once without
        // one overwriting another's file: a call to input followed by one to written uses in0 and
        // out1.
        const std::string path = dir / ("in" + std::to_string(counter++));
        write_file(path, bytes);
        FILE* fd = std::fopen(path.c_str(), "rb");
        // EXPECT is needed here because the ASSERT macros return without a value and do not
        // compile in a function that returns one. After a failed open the code therefore goes on
        // and builds a stream around a null handle.
        EXPECT_NE(fd, nullptr);
        return TestStream(fd, path);
    }

    // Runs fn on a new output stream and returns the bytes it wrote.
    Bytes written(const std::function<void(FileStream*)>& fn) {
        const std::string path = dir / ("out" + std::to_string(counter++));
        {
            // The stream lives in a scope of its own, so that it is gone before the file is read
            // back. Bytes still waiting in a stdio buffer would be absent from the result.
            TestStream fd(std::fopen(path.c_str(), "wb"), path);
            fn(&fd);
        }
        return read_file(path);
    }

    TempDir dir;
    int counter = 0;
};

// A stream over bytes whose size the system cannot tell: a pipe that holds
// them all (Windows has no fmemopen).
FILE* unsized_handle(Bytes& bytes) {
#ifdef _WIN32
    int fds[2];
    // The pipe is made larger than the data because everything is written before anybody reads; a
    // full pipe would block the write below for good. Binary mode keeps line ends and 0x1A bytes
    // unchanged.
    if (_pipe(fds, static_cast<unsigned>(bytes.size() + 4096), _O_BINARY) != 0) {
        return nullptr;
    }
    const bool whole = _write(fds[1], bytes.data(), static_cast<unsigned>(bytes.size())) ==
                       static_cast<int>(bytes.size());
    // With the write end closed, the reader gets an end of file after the last byte. Left open, a
    // read past the data would wait instead.
    _close(fds[1]);
    FILE* fd = whole ? _fdopen(fds[0], "rb") : nullptr;
    // A successful _fdopen hands the descriptor to the FILE, which closes it later. Only when
    // there is no FILE does the descriptor still have to be closed here.
    if (fd == nullptr) {
        _close(fds[0]);
    }
    return fd;
#else
    // fmemopen reads straight from the caller's buffer and makes no copy, so the string must
    // outlive the stream and must not be resized meanwhile. That is why the parameter is a
    // reference to a named string and not a temporary.
    return fmemopen(bytes.data(), bytes.size(), "rb");
#endif
}

TestStream unsized_stream(Bytes& bytes) {
    return TestStream(unsized_handle(bytes), "unsized");
}

// An output whose writes fail once they reach the system, as on a full disk.
// On Linux that is the device that is always full; Windows has none, and
// there the stream writes to a file opened for reading only, which refuses
// the writes when the stream's buffer goes out ("Bad file descriptor").
#ifdef _WIN32
TestStream refusing_output(const std::string& path) {
    // OPEN_EXISTING below does not create anything, so the file has to be there first.
    write_file(path, "");
    const HANDLE file = CreateFileW(fs_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not with null. The descriptor is
    // declared write-only although the handle can only read, so the C library accepts the writes
    // and the system turns them down.
    const int fd = file == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY);
    return TestStream(fd < 0 ? nullptr : _fdopen(fd, "wb"), path);
}
const char kRefusedWrite[] = "Bad file descriptor";
#else
TestStream refusing_output(const std::string& path) {
    // Opening the full device succeeds. The error comes only when bytes leave the stdio buffer,
    // which is what the callers want to see.
    return TestStream(std::fopen(path.c_str(), "wb"), path);
}
const char kRefusedWrite[] = "No space left on device";
#endif

TEST_F(FileIo, FixedWidthReadersAreLittleEndian) {
    // The widths 1 + 2 + 4 + 8 use up exactly these 15 bytes, so each read must begin where the
    // one before stopped. The u16 takes 02 03 and gives 0x0302.
    TestStream fd = input(Bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 15));
    EXPECT_EQ(file_read_u8(&fd), 0x01u);
    EXPECT_EQ(file_read_u16(&fd), 0x0302u);
    EXPECT_EQ(file_read_u32(&fd), 0x07060504u);
    EXPECT_EQ(file_read_u64(&fd), 0x0f0e0d0c0b0a0908u);

    // A pattern of all ones is -1 at every signed width, so a reader that forgot to extend the
    // sign would return 255 or 65535 instead. The four bytes behind it serve the big-endian
    // reader.
    TestStream ff = input(Bytes(15, '\xff') + Bytes("\x78\x56\x34\x12", 4));
    EXPECT_EQ(file_read_s8(&ff), -1);
    EXPECT_EQ(file_read_s16(&ff), -1);
    EXPECT_EQ(file_read_s32(&ff), -1);
    EXPECT_EQ(file_read_s64(&ff), -1);
    // The bytes 78 56 34 12 are taken in file order; a little-endian read would give 0x12345678.
    EXPECT_EQ(file_read_u32_bigendian(&ff), 0x78563412u);
}

TEST_F(FileIo, FixedWidthReadersReportTheEndOfFileWithoutLineEnd) {
    struct Case {
        const char* text;
        std::function<void(FileStream*)> read;
        size_t width;
    };
    const std::vector<Case> cases = {
        {"Reading u8", [](FileStream* f) { file_read_u8(f); }, 1},
        {"Reading u16", [](FileStream* f) { file_read_u16(f); }, 2},
        {"Reading u32", [](FileStream* f) { file_read_u32(f); }, 4},
        {"Reading u64", [](FileStream* f) { file_read_u64(f); }, 8},
        {"Reading s8", [](FileStream* f) { file_read_s8(f); }, 1},
        {"Reading s16", [](FileStream* f) { file_read_s16(f); }, 2},
        {"Reading s32", [](FileStream* f) { file_read_s32(f); }, 4},
        {"Reading s64", [](FileStream* f) { file_read_s64(f); }, 8},
        {"Reading u32", [](FileStream* f) { file_read_u32_bigendian(f); }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each file is one byte short of the width: empty for the 8-bit readers, seven bytes for
        // the 64-bit ones. A partly filled integer must count as a failure too.
        TestStream fd = input(Bytes(c.width - 1, 'x'));
        expect_fatal(capture([&] { c.read(&fd); }), std::string("Unexpected end of file:") + c.text);
    }
}

// The size in the message is the element count times the element width, so three u32 values give
// 12 even though 8 bytes were there. Counts of zero or below are fatal as well and are reported as
// size 0, whatever the file still holds. INT_MAX elements of 8 bytes make 17179869176, which comes
// out right only if the product is worked out in 64 bits.
TEST_F(FileIo, ArrayReadersReportShortBlocksWithTheirTrueSize) {
    struct Case {
        const char* name;
        std::function<void(FileStream*)> read;
        Bytes available;
        const char* size;
    };
    // Static storage lets the lambdas below name these arrays without capturing them. Eight
    // elements are enough even for the INT_MAX case, because its file can deliver only three
    // bytes.
    static uint8_t u8[8];
    static uint32_t u32[8];
    static int64_t s64[8];
    const std::vector<Case> cases = {
        {"zero bytes", [](FileStream* f) { file_readinto_u8(f, u8, 0); }, "abc", "0"},
        {"negative count", [](FileStream* f) { file_readinto_u32(f, u32, -1); }, "abcd", "0"},
        {"short u32 array", [](FileStream* f) { file_readinto_u32(f, u32, 3); }, Bytes(8, 'a'), "12"},
        {"empty block", [](FileStream* f) { file_readinto_bytes(f, u8, 0); }, "a", "0"},
        {"count beyond 32 bits", [](FileStream* f) { file_readinto_s64(f, s64, INT_MAX); }, "abc", "17179869176"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestStream fd = input(c.available);
        expect_fatal(capture([&] { c.read(&fd); }),
                     std::string("Unexpected end of file:Reading bytestream with size ") + c.size + "\n");
    }
}

TEST_F(FileIo, ArrayReadersDecodeEachElement) {
    // The length is the sum of the reads below: 4 + 4 + 2 + 4 + 8 + 2 + 2 + 8 + 1 + 1 = 36. The
    // reads must stay in this order, since each one takes its bytes from where the last ended.
    TestStream fd = input(Bytes("\x01\x02\x03\x04\xfe\xff\xff\xff\x12\x34\x12\x34\x56\x78"
                                "\xff\xff\xff\xff\xff\xff\xff\xff"
                                "\x80\x7f\xfe\xff\x08\x07\x06\x05\x04\x03\x02\x01\xaa\x05",
                                36));
    uint16_t u16[2];
    int32_t s32[1];
    uint16_t be16[1];
    uint32_t be32[1];
    int64_t s64[1];
    int8_t s8[2];
    int16_t s16[1];
    uint64_t u64[1];
    uint8_t be8[1];
    uint8_t u8[1];
    file_readinto_u16(&fd, u16, 2);
    file_readinto_s32(&fd, s32, 1);
    // The same digits are stored for the 16-bit and the 32-bit big-endian value, 12 34 and then 12
    // 34 56 78, so a swap of the wrong width shows up at once.
    file_readinto_u16_be(&fd, be16, 1);
    file_readinto_u32_be(&fd, be32, 1);
    file_readinto_s64(&fd, s64, 1);
    file_readinto_s8(&fd, s8, 2);
    file_readinto_s16(&fd, s16, 1);
    file_readinto_u64(&fd, u64, 1);
    file_readinto_u8_be(&fd, be8, 1);
    file_readinto_u8(&fd, u8, 1);
    EXPECT_EQ(u16[0], 0x0201);
    EXPECT_EQ(u16[1], 0x0403);
    EXPECT_EQ(s32[0], -2);
    EXPECT_EQ(be16[0], 0x1234);
    EXPECT_EQ(be32[0], 0x12345678u);
    EXPECT_EQ(s64[0], -1);
    // 0x80 and 0x7f are the two ends of the signed 8-bit range.
    EXPECT_EQ(s8[0], -128);
    EXPECT_EQ(s8[1], 127);
    EXPECT_EQ(s16[0], -2);
    EXPECT_EQ(u64[0], 0x0102030405060708u);
    EXPECT_EQ(be8[0], 0xaa);
    EXPECT_EQ(u8[0], 0x05);
}

TEST_F(FileIo, ArrayWritersEncodeEachElement) {
    const uint8_t u8[] = {0xAB, 0xCD};
    const int16_t s16[] = {-2};
    const uint32_t u32[] = {0x11223344u, 1};
    const int64_t s64[] = {-2};
    const uint16_t be16[] = {0x1234};
    const uint32_t be32[] = {0x12345678u};
    const int8_t s8[] = {-1, 1};
    const uint64_t u64[] = {0x0102030405060708u};
    const int32_t s32[] = {-3};
    const uint16_t u16[] = {0xBEEF};
    const Bytes out = written([&](FileStream* fd) {
        file_write_u8(fd, u8, 2);
        // Writing zero elements adds nothing and is no error, unlike reading zero elements, which
        // ends the run.
        file_write_u8(fd, u8, 0);
        file_write_s16(fd, s16, 1);
        file_write_u32(fd, u32, 2);
        file_write_s64(fd, s64, 1);
        file_write_u16_be(fd, be16, 1);
        file_write_u32_be(fd, be32, 1);
        file_write_s8(fd, s8, 2);
        file_write_u64(fd, u64, 1);
        file_write_u8_be(fd, u8, 1);
        file_write_s32(fd, s32, 1);
        file_write_u16(fd, u16, 1);
    });
    // The explicit length is needed because the literal contains zero bytes, at which a plain
    // conversion to a string would stop. It adds up as 2 + 0 + 2 + 8 + 8 + 2 + 4 + 2 + 8 + 1 + 4 +
    // 2 = 43.
    EXPECT_EQ(out, Bytes("\xab\xcd\xfe\xff\x44\x33\x22\x11\x01\x00\x00\x00"
                         "\xfe\xff\xff\xff\xff\xff\xff\xff\x12\x34\x12\x34\x56\x78"
                         "\xff\x01\x08\x07\x06\x05\x04\x03\x02\x01\xab\xfd\xff\xff\xff\xef\xbe",
                         43));
    // Swapping the bytes in place would write the same file but leave 0x3412 in the array on a
    // little-endian machine.
    EXPECT_EQ(be16[0], 0x1234) << "the big-endian writer leaves the caller's array alone";
}

TEST_F(FileIo, LongArraysRoundTrip) {
    std::vector<uint32_t> values(5000);
    for (size_t i = 0; i < values.size(); ++i) {
        // Multiplying by an odd number and keeping the low 32 bits gives a different value for
        // each index, so an element that is lost, repeated or moved makes the comparison fail. The
        // array takes 20000 bytes.
        values[i] = static_cast<uint32_t>(i * 2654435761u);
    }
    const Bytes out =
        written([&](FileStream* fd) { file_write_u32(fd, values.data(), static_cast<int>(values.size())); });
    ASSERT_EQ(out.size(), values.size() * 4);
    TestStream fd = input(out);
    std::vector<uint32_t> back(values.size());
    file_readinto_u32(&fd, back.data(), static_cast<int>(back.size()));
    EXPECT_EQ(back, values);
}

TEST_F(FileIo, WjstringKeepsInnerZeroBytes) {
    // The literal is split after the count because a hex escape takes in every hex digit that
    // follows: written together, the letter a would become part of the last escape. The record is
    // a 4-byte little-endian count and then the text, with no terminator in the file.
    const Bytes stored("\x03\x00\x00\x00" "a\0b", 7);
    TestStream fd = input(stored);
    wjstring s{};
    file_readinto_wjstring(&fd, &s, 1);
    EXPECT_EQ(s.len, 3u);
    // Comparing four bytes for a length of three also checks the terminating zero that the reader
    // adds in memory. The zero in the middle shows that the length comes from the count.
    EXPECT_EQ(Bytes(s.str, 4), Bytes("a\0b\0", 4));
    EXPECT_EQ(written([&](FileStream* out) { file_write_wjstring(out, &s, 1); }), stored);
    std::free(s.str);
}

TEST_F(FileIo, EmptyAndNullWjstrings) {
    // A count of zero still gives an allocated string holding just the terminator, so callers can
    // use and free the pointer without a special case.
    TestStream fd = input(Bytes(4, '\0'));
    wjstring s{};
    file_readinto_wjstring(&fd, &s, 1);
    EXPECT_EQ(s.len, 0u);
    ASSERT_NE(s.str, nullptr);
    EXPECT_EQ(s.str[0], '\0');
    std::free(s.str);

    // A null array and an element with a null pointer are both written as a count of zero, so
    // either one reads back as an empty string.
    const wjstring empty{0, nullptr};
    EXPECT_EQ(written([](FileStream* out) { file_write_wjstring(out, nullptr, 1); }), Bytes(4, '\0'));
    EXPECT_EQ(written([&](FileStream* out) { file_write_wjstring(out, &empty, 1); }), Bytes(4, '\0'));
}

TEST_F(FileIo, WjstringTruncationIsReportedBeforeAllocating) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"inside the count", Bytes("\x05\x00", 2), "Unexpected end of file:Reading u32"},
        {"inside the text", Bytes("\x0a\x00\x00\x00" "abc", 7),
         "Unexpected end of file:Reading bytestream with size 10\n"},
        {"largest count", Bytes("\xff\xff\xff\xff" "abc", 7),
         "Unexpected end of file:Reading bytestream with size 4294967295\n"},
    };
    // The reported size is the text length the count asks for, without the four count bytes or the
    // terminator. The largest count is the delicate one: adding one for the terminator in 32 bits
    // would wrap around to zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestStream fd = input(c.bytes);
        wjstring s{};
        expect_fatal(capture([&] { file_readinto_wjstring(&fd, &s, 1); }), c.out);
    }
}

// A stream whose size cannot be known is read in chunks that grow with the data.
TEST_F(FileIo, WjstringFromUnsizedStream) {
    Bytes text(200000, 'q');
    // A zero early in the text makes sure that chunked reading goes by the count and does not stop
    // at a terminator.
    text[100] = '\0';
    Bytes bytes = Bytes("\x40\x0d\x03\x00", 4) + text; // 200000 = 0x030d40
    wjstring s{};
    {
        // The stream ends before the checks, so the text compared below must sit in memory of its
        // own.
        TestStream fd = unsized_stream(bytes);
        ASSERT_NE(fd.handle(), nullptr);
        file_readinto_wjstring(&fd, &s, 1);
    }
    EXPECT_EQ(s.len, 200000u);
    EXPECT_EQ(Bytes(s.str, s.len), text);
    EXPECT_EQ(s.str[s.len], '\0');
    std::free(s.str);

    // With no file size to compare against, the false count is noticed only when the data runs out
    // after three bytes. Reading in growing chunks avoids asking for 4 GiB on the word of the
    // count.
    Bytes huge("\xff\xff\xff\xff" "abc", 7);
    TestStream fd = unsized_stream(huge);
    ASSERT_NE(fd.handle(), nullptr);
    expect_fatal(capture([&] { file_readinto_wjstring(&fd, &s, 1); }),
                 "Unexpected end of file:Reading bytestream with size 4294967295\n");
}

TEST_F(FileIo, StringArraysPrintANoteAndCarryOn) {
    // Two records follow each other here, "a" and "bc". The literals are split because b is a hex
    // digit and would join the escape before it.
    TestStream fd = input(Bytes("\x01\x00\x00\x00" "a\x02\x00\x00\x00" "bc", 11));
    wjstring s{};
    const Outcome read = capture([&] { file_readinto_wjstring(&fd, &s, 2); });
    // The note has the same prefix as the fatal messages, yet the run goes on. The exit flag, not
    // the text, is what tells the two apart.
    EXPECT_FALSE(read.exited);
    EXPECT_EQ(read.out, "Unexpected end of file:Array of strings not supported");
    EXPECT_EQ(Bytes(s.str, s.len), "bc") << "each read replaces the last";

    Bytes out;
    // The assignment happens inside the captured call, so the bytes written and the note printed
    // come from the same run. Three elements are asked for, but the 6 bytes checked below are a
    // single record: the 4-byte count and "bc".
    const Outcome write = capture([&] { out = written([&](FileStream* f) { file_write_wjstring(f, &s, 3); }); });
    EXPECT_FALSE(write.exited);
    EXPECT_EQ(write.out, "Unexpected end of file:Array of wjstrings not supported");
    EXPECT_EQ(out, Bytes("\x02\x00\x00\x00" "bc", 6)) << "one record is written";
    std::free(s.str);
}

TEST_F(FileIo, ZeroTerminatedStrings) {
    const Bytes longer(5000, 'L'); // beyond the first buffer, so it has to grow
    // The last string has no zero behind it, which sets up the difference between the two readers
    // tested below.
    TestStream fd = input(Bytes("abc\0", 4) + longer + Bytes(1, '\0') + "tail");
    char* s = nullptr;
    file_readinto_string(&fd, &s, 1);
    EXPECT_STREQ(s, "abc");
    std::free(s);
    file_readinto_string(&fd, &s, 1);
    EXPECT_EQ(Bytes(s), longer);
    std::free(s);
    char* tail = file_read_cstr(&fd);
    EXPECT_STREQ(tail, "tail") << "file_read_cstr ends the string at the end of the file";
    std::free(tail);
    // Nothing is left at this point. file_readinto_string treats that as fatal, while
    // file_read_cstr above took the end of the file as the end of its string.
    expect_fatal(capture([&] { file_readinto_string(&fd, &s, 1); }),
                 "Unexpected end of file:Reading string failed\n");

    char* word = const_cast<char*>("hi");
    char* none = nullptr;
    // The three expected bytes all come from "hi" and its terminator. A null string writes nothing
    // at all, not even a zero.
    EXPECT_EQ(written([&](FileStream* f) {
                  file_write_string(f, &word, 1);
                  file_write_string(f, &none, 1);
              }),
              Bytes("hi\0", 3));
}

TEST_F(FileIo, CopyReportsWhatIsLeftWhenTheSourceRunsShort) {
    const std::string dest_path = dir / "copy";
    {
        TestStream src = input(Bytes(5000, 's'));
        TestStream dest(std::fopen(dest_path.c_str(), "wb"), dest_path);
        // The copy goes in chunks of 4096 bytes. The first one passes and leaves 10000 - 4096 =
        // 5904 to go; the second finds just 904 bytes, so 5904 is the size reported and those 904
        // bytes do not reach the destination.
        expect_fatal(capture([&] { file_copy_bytes(&src, &dest, 10000); }),
                     "Unexpected end of file:Reading file with size 5904\n");
    }
    EXPECT_EQ(read_file(dest_path), Bytes(4096, 's'));
}

TEST_F(FileIo, CopyMovesExactlyTheRequestedBytes) {
    Bytes data;
    for (int i = 0; i < 9000; ++i) {
        // Keeping the low eight bits of i * 7 runs through all 256 byte values, among them 0x00
        // and 0xff, so a copy that took either for an end would be caught.
        data.push_back(static_cast<char>(i * 7));
    }
    TestStream src = input(data);
    // 8500 is two full chunks and a rest of 308, so the final chunk has to be cut to size. Reading
    // more than that from the source would shift the next copy, which goes on from byte 8500 of
    // the same stream.
    EXPECT_EQ(written([&](FileStream* f) { file_copy_bytes(&src, f, 8500); }), data.substr(0, 8500));
    EXPECT_EQ(written([&](FileStream* f) { file_copy_bytes(&src, f, 500); }), data.substr(8500));
    EXPECT_EQ(written([&](FileStream* f) { file_copy_bytes(&src, f, 0); }), "") << "nothing to copy at the end";
}

// A file that another program grows or cuts while the tool reads it ends the
// run naming it; a stream without a size of its own (a pipe) is left alone.
TEST_F(FileIo, AFileWhoseSizeChangedSinceItWasMeasuredEndsTheRun) {
    // The stream is opened under one path but carries this other name, which shows that the
    // message uses the name stored in the stream.
    const char* name = "save/remaining.data";
    const std::string changed = "ERROR: File save/remaining.data changed while it was read\n";
    const struct {
        const char* what;
        Bytes now;
        uint64_t measured;
        bool fatal;
    } cases[] = {
        {"same size", "12345", 5, false},
        {"grown", "123456", 5, true},
        {"cut", "1234", 5, true},
        {"emptied", "", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "in";
        write_file(path, c.now);
        TestStream fd(std::fopen(path.c_str(), "rb"), name);
        // The length of the file now is compared with the one measured earlier, and a difference
        // either way is fatal: 6 against 5 as well as 4 against 5.
        const Outcome outcome = capture([&] { file_check_size(&fd, c.measured); });
        if (c.fatal) {
            expect_fatal(outcome, changed);
        } else {
            EXPECT_FALSE(outcome.exited);
            EXPECT_EQ(outcome.out, "");
        }
    }

    int fds[2];
#ifdef _WIN32
    ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
#else
    ASSERT_EQ(pipe(fds), 0);
#endif
    // Six bytes wait in the pipe against a measured size of five. A regular file with these
    // numbers would end the run, as the case "grown" shows.
    ASSERT_EQ(write(fds[1], "123456", 6), 6);
    {
        TestStream piped(fdopen(fds[0], "rb"), name);
        EXPECT_FALSE(capture([&] { file_check_size(&piped, 5); }).exited);
    }
    // The stream has taken over the read end, so only the write end is left to close by hand.
    close(fds[1]);

    expect_fatal(capture([&] { file_changed(name); }), changed);
}

TEST_F(FileIo, SizeAlignAndPositionKeepTheReadPosition) {
    TestStream fd = input("0123456789ABCDEF");
    EXPECT_EQ(file_read_u8(&fd), '0');
    EXPECT_EQ(file_size(&fd), 16u);
    EXPECT_EQ(file_read_u8(&fd), '1');

    uint64_t pos = 0;
    // This takes no bytes from the file; it stores the current position, which is 2 after the two
    // reads. That the second read gave '1' shows that asking for the size did not move it.
    file_readinto_filepos(&fd, &pos, 1);
    EXPECT_EQ(pos, 2u);
    // Aligning rounds the position up to the next multiple: 2 becomes 4. The read then leaves it
    // at 5, which is already a multiple of 5 and stays.
    file_align(&fd, 4);
    EXPECT_EQ(file_read_u8(&fd), '4');
    file_align(&fd, 5);
    EXPECT_EQ(file_read_u8(&fd), '5') << "already aligned: no move";
}

// A named pipe, input or output, cannot tell its position: every length or
// offset worked out from it would be garbage (file_size gave SIZE_MAX).
// Linux only: a FIFO in the file system, which Windows does not have.
#ifndef _WIN32
TEST_F(FileIo, AStreamThatCannotSeekEndsTheRunNamingIt) {
    const std::string pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Held open for reading and writing, so that neither open below waits.
    const int held = open(pipe.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    // With bytes waiting, a read from the pipe would return at once, so a missing check shows up
    // as a wrong result and not as a hang.
    ASSERT_EQ(write(held, "0123", 4), 4);
    // Size, position and alignment all have to ask for the current position first, so they share
    // this message. Only a direct seek gives the other one.
    const std::string tell = "ERROR: Getting the position in file " + pipe + " failed, Illegal seek\n";
    const std::string seek = "ERROR: Seeking in file " + pipe + " failed, Illegal seek\n";
    uint64_t pos = 0;
    const struct {
        const char* what;
        std::function<void(FileStream*)> run;
        std::string out;
    } cases[] = {
        {"size", [](FileStream* fd) { file_size(fd); }, tell},
        {"position", [&](FileStream* fd) { file_readinto_filepos(fd, &pos, 1); }, tell},
        {"alignment", [](FileStream* fd) { file_align(fd, 4); }, tell},
        {"seek", [](FileStream* fd) { file_seek(fd, 0); }, seek},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestStream fd(std::fopen(pipe.c_str(), "rb"), pipe);
        expect_fatal(capture([&] { c.run(&fd); }), c.out);
    }
    close(held);
}

// Only a regular file is an input: anything else would make the run wait
// for a writer that never comes (a named pipe), or read endless or no bytes
// (a device, a directory). It is refused at once, naming what it is; a
// link to a file is followed.
TEST_F(FileIo, AnInputThatIsNotAFileIsRefusedAtOnce) {
    const std::string pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string socket_name = dir / "socket";
    // mknod makes the socket's name in the file system without any process listening behind it.
    ASSERT_EQ(mknod(socket_name.c_str(), S_IFSOCK | 0600, 0), 0);
    const std::string file = dir / "save.sav";
    write_file(file, "wj**");
    const std::string link = dir / "link.sav";
    // A relative link target is looked up from the directory that holds the link, so this finds
    // save.sav whatever the working directory is.
    ASSERT_EQ(symlink("save.sav", link.c_str()), 0);
    const struct {
        std::string path;
        const char* what; // null: opened
    } cases[] = {
        {pipe, "a named pipe"}, {socket_name, "a socket"}, {"/dev/zero", "a device"},
        {dir.path(), "a directory"}, {link, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Nobody holds this pipe open for writing, so a plain blocking open would never return.
        // The time limit turns such a wait into a failed test.
        finish_within(std::chrono::seconds(10), c.path, [&] {
            const Outcome outcome = capture([&] { InputFile fd = file_open_read(c.path.c_str()); });
            if (c.what == nullptr) {
                EXPECT_FALSE(outcome.exited) << outcome.out;
            } else {
                expect_fatal(outcome, "Opening file " + c.path + ", it is " + c.what + ", not a file\n");
            }
        });
    }
}
#endif

TEST_F(FileIo, OpeningForReadingFailsNamingTheFile) {
    const std::string missing = dir / "missing.sav";
    expect_fatal(capture([&] { file_open_read(missing.c_str()); }),
                 "Opening file " + missing + ", No such file or directory");
}

// Writes into a full disk must end the process whether the failure shows at
// the write or at the flush, naming the file.
TEST_F(FileIo, DiskFullIsDetected) {
#ifdef _WIN32
    const std::string full = dir / "full.data";
#else
    const std::string full = "/dev/full";
#endif
    const std::string report = "ERROR: Writing file " + full + " failed, " + kRefusedWrite + "\n";
    // One MiB is far more than a stdio buffer usually holds, so the data goes to the system during
    // the write call and the error shows there.
    const Bytes big(1 << 20, 'b');
    const uint32_t value = 7;
    const wjstring text{3, const_cast<char*>("abc")};

    TestStream src = input(big);

    struct Case {
        const char* name;
        std::function<void(FileStream*)> fill;
        bool fails_at_write; // small writes only fail once the buffer goes out
    };
    const std::vector<Case> cases = {
        {"flush after small write", [&](FileStream* f) { file_write_u32(f, &value, 1); }, false},
        {"flush after a string", [&](FileStream* f) { file_write_wjstring(f, &text, 1); }, false},
        {"large write", [&](FileStream* f) { file_write_bytes(f, big.data(), big.size()); }, true},
        {"copy", [&](FileStream* f) { file_copy_bytes(&src, f, big.size()); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestStream fd = refusing_output(full);
        ASSERT_NE(fd.handle(), nullptr);
        bool finished = false;
        // The flag is set between the write and the flush, so it tells which of the two ended the
        // run. For a small write it must be true, because the 4 bytes stay in the buffer until
        // file_flush.
        const Outcome outcome = capture([&] {
            c.fill(&fd);
            finished = true;
            file_flush(&fd);
        });
        expect_fatal(outcome, report);
        EXPECT_EQ(finished, !c.fails_at_write);
    }
}

// Sizes and positions are 64-bit: a file past 4 GiB, sparse so that it costs
// nothing, read at offsets beyond 32 bits.
TEST_F(FileIo, SizesAndPositionsBeyondFourGiB) {
    const uint64_t kFourGiB = uint64_t{1} << 32;
    const uint64_t size = kFourGiB + 4096;
    // Cut to 32 bits this offset would be 5, a place that holds zeros, so a narrowed seek could
    // not find the string written here.
    const uint64_t at = kFourGiB + 5;
    const std::string path = dir / "sparse.data";
    write_file(path, "");
    std::filesystem::resize_file(fs_path(path), size);
    {
        // Opening for both reading and writing keeps the length just set; opening for output alone
        // would empty the file.
        std::fstream out(fs_path(path), std::ios::in | std::ios::out | std::ios::binary);
        // A string of 8000 bytes near the start: with the bytes behind it
        // counted in 32 bits (4096 - 104), it would seem cut short.
        out.seekp(100);
        out.write("\x40\x1f\x00\x00", 4);
        out.seekp(static_cast<std::streamoff>(at));
        out.write("\x02\x00\x00\x00" "hi" "\x07", 7); // a string, then a byte
        ASSERT_TRUE(out.good());
    }
    InputFile fd = file_open_read(path.c_str());
    EXPECT_EQ(file_size(&fd), size);
    EXPECT_EQ(file_tell(&fd), 0u) << "file_size keeps the position";

    wjstring s{};
    file_seek(&fd, 100);
    // The count 0x1f40 is 8000, and its text is the zeros of the unwritten part of the file. The
    // bytes really left number more than 4 GiB, so the length check must pass.
    const Outcome near_start = capture([&] { file_readinto_wjstring(&fd, &s, 1); });
    EXPECT_FALSE(near_start.exited) << near_start.out;
    EXPECT_EQ(s.len, 8000u);
    std::free(s.str);

    file_seek(&fd, at);
    file_readinto_wjstring(&fd, &s, 1);
    EXPECT_EQ(Bytes(s.str, s.len), "hi");
    std::free(s.str);
    uint64_t pos = 0;
    file_readinto_filepos(&fd, &pos, 1);
    // The string takes 4 count bytes and 2 letters, which puts the position at 4 GiB + 11.
    // Aligning to 16 then moves it to 4 GiB + 16.
    EXPECT_EQ(pos, at + 6);
    file_align(&fd, 16);
    EXPECT_EQ(file_tell(&fd), kFourGiB + 16);
    // The alignment has jumped past the single byte behind the string, so the position is set back
    // before that byte is copied.
    file_seek(&fd, at + 6);
    EXPECT_EQ(written([&](FileStream* out) { file_copy_bytes(&fd, out, 1); }), "\x07");
    EXPECT_EQ(file_tell(&fd), at + 7);
}

} // namespace
