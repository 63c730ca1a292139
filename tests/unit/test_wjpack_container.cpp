#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "frames.h"
#include "pipeline_refusal.h"
#include "whole_buffer.h"
#include "test_stream.h"
#include "test_support.h"
#include "wjfixture.h"
#include "wjpack/container.h"
#include "wjpack/wjpack.h"
#include "wjsavegame/wjsavegame.h"

namespace {

using frames::decode_lines;
using frames::encode_lines;
using frames::kToolDescriptor;

std::string savegame() {
    return wjfixture::build(wjfixture::small_sample());
}

// A conversion of the container stage: its output, complete, not yet in place.
using Conversion = OutputFile (*)(FileStream*, const char*);

OutputFile unpacking(FileStream* fd, const char* output) {
    return wjsavegame_decompress(fd, output);
}

// Runs a conversion on a stream opened on source, and puts its output in
// place; result tells whether it got that far.
Outcome convert(Conversion conversion, const std::string& source, const std::string& output, bool& result) {
    TestStream fd(std::fopen(source.c_str(), "rb"), source);
    result = false;
    return capture([&] {
        conversion(&fd, output.c_str()).commit();
        result = true;
    });
}

TEST(Container, RecognisesTheTwoMagics) {
    const struct {
        const char* name;
        std::string content;
        uint32_t magic; // 0: not recognised
    } cases[] = {
        {"uncompressed", "wj**\x12\0\0\0rest", WJ_MAGIC_SAVEGAME},
        {"compressed", "\x04\x22\x4D\x18\x64\x50", WJ_MAGIC_LZ4},
        {"four bytes only", "wj**", WJ_MAGIC_SAVEGAME},
        {"three bytes", "wj*", 0},
        {"empty", "", 0},
        {"other bytes", "wj*!\x12\0\0\0", 0},
        {"big-endian frame magic", "\x18\x4D\x22\x04", 0},
        {"a skippable frame first", "\x50\x2A\x4D\x18\x00\x00\x00\x00", WJ_MAGIC_LZ4},
        {"the last skippable magic", "\x5F\x2A\x4D\x18", WJ_MAGIC_LZ4},
        {"just past the skippable magics", "\x60\x2A\x4D\x18", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "in.sav";
        write_file(path, c.content);
        TestStream fd(std::fopen(path.c_str(), "rb"), path);
        std::fgetc(fd.handle()); // the check must start from offset 0 wherever the stream stands
        uint32_t magic = 0;
        const Outcome out = capture([&] { magic = wjsavegame_getMagic(&fd, path.c_str()); });
        if (c.magic == 0) {
            EXPECT_TRUE(out.exited);
            EXPECT_EQ(out.status, -1);
            EXPECT_EQ(out.out, native_text("ERROR: Can't determine type of file " + path + "\n"));
            continue;
        }
        EXPECT_FALSE(out.exited);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(magic, c.magic);
        EXPECT_EQ(std::ftell(fd.handle()), 0);
    }
}

TEST(Container, UnpacksBothFrames) {
    TempDir dir;
    const std::string uncompressed = savegame();
    const std::string inner = wjfixture::lz4_frame(uncompressed);
    const std::string outer = wjfixture::lz4_frame(inner);
    write_file(dir / "in.sav", outer);
    bool ok = false;
    const Outcome out = convert(unpacking, dir / "in.sav", dir / "out.data", ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.out, native_text("Reading in " + std::to_string(outer.size()) + " Bytes\n" +
                                   decode_lines(outer.size()) + decode_lines(inner.size())));
    EXPECT_EQ(read_file(dir / "out.data"), uncompressed);
}

TEST(Container, UnpackingFailuresWriteNothing) {
    const std::string uncompressed = savegame();
    const std::string inner = wjfixture::lz4_frame(uncompressed);
    const std::string outer = wjfixture::lz4_frame(inner);
    const std::string cut_inner = wjfixture::lz4_frame(inner.substr(0, inner.size() - 5));
    const struct {
        const char* name;
        std::string input;
        std::string tail;
    } cases[] = {
        {"single frame", inner, "ERROR: ERROR_frameType_unknown\nERROR: LZ4 ERROR_frameType_unknown\n"},
        {"outer frame cut", outer.substr(0, outer.size() - 1),
         "ERROR: Unexpected end of LZ4 frame\nERROR: LZ4 Unexpected end of LZ4 frame\n"},
        {"inner frame cut", cut_inner,
         "ERROR: Unexpected end of LZ4 frame\nERROR: LZ4 Unexpected end of LZ4 frame\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "in.sav", c.input);
        bool ok = false;
        const Outcome out = convert(unpacking, dir / "in.sav", dir / "out.data", ok);
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(out.status, -1);
        const std::string tail = native_text(c.tail);
        ASSERT_GE(out.out.size(), tail.size());
        EXPECT_EQ(out.out.substr(out.out.size() - tail.size()), tail);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.data"));
    }
}

TEST(Container, PacksTwoFramesWithTheFixedDescriptor) {
    TempDir dir;
    const std::string uncompressed = savegame();
    write_file(dir / "in.tmp", uncompressed);
    bool ok = false;
    const Outcome out = convert(wjsavegame_compress, dir / "in.tmp", dir / "new.sav", ok);
    EXPECT_TRUE(ok);
    const std::string packed = read_file(dir / "new.sav");
    const std::string inner = frames::decode(packed);
    EXPECT_EQ(packed.substr(0, 7), kToolDescriptor);
    EXPECT_EQ(inner.substr(0, 7), kToolDescriptor);
    EXPECT_EQ(frames::decode(inner), uncompressed);
    EXPECT_EQ(out.out, native_text("Reading in " + std::to_string(uncompressed.size()) + " Bytes for compressing\n" +
                                   "Compressing Stage 1:\n" + encode_lines(uncompressed.size()) + "  OK\n" +
                                   "Compressing Stage 2:\n" + encode_lines(inner.size()) + "  OK\n"));
}

TEST(Container, ConversionOutputFailures) {
    const std::string uncompressed = savegame();
    const struct {
        const char* name;
        Conversion conversion;
        std::string input;
        const char* what;
    } cases[] = {
        {"unpacking", unpacking, wjfixture::compressed(uncompressed), "file"},
        {"packing", wjsavegame_compress, uncompressed, "compressed file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "in", c.input);

        // An output that cannot be opened ends the run naming it.
        std::filesystem::create_directory(dir / "taken");
        bool ok = true;
        Outcome out = convert(c.conversion, dir / "in", dir / "taken", ok);
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(out.status, -1);
        const std::string open_error = std::string("ERROR: Writing ") + c.what + " " + (dir / "taken") +
                                       ", Is a directory";
        ASSERT_GE(out.out.size(), open_error.size());
        EXPECT_EQ(out.out.substr(out.out.size() - open_error.size()), open_error);

        // A link at the output's name is replaced, not written through: a
        // symbolic link on Linux, a hard link on Windows (wine makes no
        // symbolic links that Windows programs can follow).
        write_file(dir / "elsewhere", "untouched");
#ifdef _WIN32
        std::filesystem::create_hard_link(fs_path(dir / "elsewhere"), fs_path(dir / "linked"));
#else
        ASSERT_EQ(symlink("elsewhere", (dir / "linked").c_str()), 0);
#endif
        out = convert(c.conversion, dir / "in", dir / "linked", ok);
        EXPECT_FALSE(out.exited);
        EXPECT_TRUE(ok);
        EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "linked")));

        // A stream that cannot be read gives up before any pass.
        {
            TestStream fd(std::fopen((dir / "in").c_str(), "ab"));
            out = capture([&] { c.conversion(&fd, (dir / "never").c_str()).commit(); });
        }
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(out.status, -1);
        EXPECT_EQ(out.out, native_text("Reading in " + std::to_string(c.input.size()) + " Bytes" +
                                       (c.conversion == wjsavegame_compress ? " for compressing" : "") +
                                       "\nERROR: Reading failed\n"));
        EXPECT_FALSE(std::filesystem::exists(dir / "never"));
    }
}

// A write that the system refuses part-way, here past a limit on the size of
// files, is reported as well; unpacking writes its file while it decodes.
// Linux only: the limit (RLIMIT_FSIZE).
#ifndef _WIN32
TEST(Container, WriteRefusedPartWay) {
    const std::string uncompressed = savegame();
    const struct {
        const char* name;
        Conversion conversion;
        std::string input;
    } cases[] = {
        {"unpacking", unpacking, wjfixture::compressed(uncompressed)},
        {"packing", wjsavegame_compress, uncompressed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "in", c.input);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = 512;
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        bool ok = true;
        const Outcome out = convert(c.conversion, dir / "in", dir / "limited", ok);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(out.status, -1);
        const std::string error = "ERROR: Writing file " + (dir / "limited") + " failed, File too large\n";
        ASSERT_GE(out.out.size(), error.size());
        EXPECT_EQ(out.out.substr(out.out.size() - error.size()), error);
        // Nothing of the output is left, under any name.
        EXPECT_EQ(entry_count(dir.path()), 1);
    }
}
#endif

// What unpacking prints and leaves, as the whole-buffer codec had it: the
// outer frame decoded whole, then its content as the inner frame; a failure
// prints its two lines and ends the run, the outer frame's first.
struct Unpacking {
    std::string out;
    std::string data; // the savegame written, when there is one
    bool failed = false;
};

Unpacking unpack_as_whole_buffer(const std::string& input) {
    const whole_buffer::Run run = whole_buffer::decode_nested(input);
    Unpacking u;
    u.out = "Reading in " + std::to_string(input.size()) + " Bytes\n" + run.lines;
    if (!run.error.empty()) {
        u.out += "ERROR: LZ4 " + run.error + "\n";
        u.failed = true;
    }
    u.data = run.output;
    return u;
}

// Both frames stream through two passes at once, yet the console shows
// what two whole passes showed, in their order, and a failure anywhere
// leaves no savegame.
TEST(Container, UnpacksAsTheWholeBufferCodec) {
    const std::string savegame = wjfixture::build(wjfixture::small_sample());
    const std::string inner = frames::make(savegame, {LZ4F_max64KB, LZ4F_blockLinked, true, true, true});
    std::string inner_wrong_checksum = inner;
    inner_wrong_checksum.back() ^= 0x01;
    std::string outer_wrong_checksum = frames::make(inner, {LZ4F_max64KB, LZ4F_blockIndependent, false, true, false});
    outer_wrong_checksum.back() ^= 0x01;
    const std::string split = savegame.substr(0, savegame.size() / 3);
    const std::string several_inner = frames::make(split) + frames::skippable("between") +
                                      frames::make(savegame.substr(split.size()), {LZ4F_max256KB, LZ4F_blockIndependent,
                                                                                   false, false, true});
    const std::string outer_of_several = frames::make(inner.substr(0, inner.size() / 2)) + frames::skippable("x") +
                                         frames::make(inner.substr(inner.size() / 2));
    // An inner stream that fails at its first block header, followed by
    // megabytes that the outer frame's linked blocks keep referring back
    // into: the outer pass decodes them into scratch, and must still find
    // its own checksum right.
    std::string inner_failing_at_once = frames::make("x", {LZ4F_max64KB, LZ4F_blockLinked, false, false, false});
    inner_failing_at_once.resize(7);
    inner_failing_at_once += std::string("\xff\xff\xff\x7f", 4);
    for (int line = 0; inner_failing_at_once.size() < (5u << 20); ++line) {
        inner_failing_at_once += "line " + std::to_string(line * 7919 % 100003) + " of the rest\n";
    }
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"one frame in one frame", frames::make(inner)},
        {"inner frame broken at once, a long linked outer frame after it",
         frames::make(inner_failing_at_once, {LZ4F_max64KB, LZ4F_blockLinked, false, true, false})},
        {"several frames inside, skippable ones too", frames::make(several_inner)},
        {"the outer frame in several frames", outer_of_several},
        {"linked blocks, checksums and content sizes outside",
         frames::make(inner, {LZ4F_max64KB, LZ4F_blockLinked, true, true, true})},
        {"content checksum wrong inside", frames::make(inner_wrong_checksum)},
        {"content checksum wrong outside", outer_wrong_checksum},
        {"both wrong: the outer frame's failure comes first",
         [&] {
             std::string both = frames::make(inner_wrong_checksum, {LZ4F_max64KB, LZ4F_blockIndependent, false, true, false});
             both.back() ^= 0x01;
             return both;
         }()},
        {"inner frame cut", frames::make(inner.substr(0, inner.size() - 9))},
        {"empty content inside", frames::make(frames::make(""))},
        {"an empty inner stream", frames::make("")},
    };
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& c : cases) {
        all.emplace_back(c.name, c.input);
    }
    const std::string whole = frames::make(inner);
    for (size_t cut = 5; cut < whole.size(); cut += 53) {
        all.emplace_back("outer frame cut at " + std::to_string(cut), whole.substr(0, cut));
    }
    for (const auto& [name, input] : all) {
        SCOPED_TRACE(name);
        TempDir dir;
        write_file(dir / "in.sav", input);
        const Unpacking expected = unpack_as_whole_buffer(input);
        bool ok = false;
        const Outcome out = convert(unpacking, dir / "in.sav", dir / "out.data", ok);
        EXPECT_EQ(out.out, native_text(expected.out));
        EXPECT_EQ(out.exited, expected.failed);
        if (expected.failed) {
            EXPECT_EQ(entry_count(dir.path()), 1);
        } else {
            EXPECT_TRUE(read_file(dir / "out.data") == expected.data);
        }
    }
}

// A thread that the system refuses is memory that ran out: whichever of its
// threads an extraction or a packing cannot start, the run ends with the
// heap message and status 1, leaves no output, and does not hang. The
// savegame's inner frame (6 MiB) is more than the pipes between the passes
// hold, so that a pass whose successor never started fills its pipe.
TEST(Container, AThreadTheSystemRefusesEndsTheRunWithTheHeapMessage) {
    wjfixture::Savegame save = wjfixture::small_sample();
    save.remainder = frames::noise(6 << 20);
    const std::string compressed = wjfixture::compressed(wjfixture::build(save));
    const std::string heap_message = "Can't alloc more memory";
    const struct {
        const char* name;
        bool packing;
        const char* output; // what a complete run would write
    } commands[] = {
        {"extraction", false, "save/uncompressed.data"},
        {"packing", true, "save_new.sav"},
    };
    for (const auto& command : commands) {
        size_t refused = 0;
        for (size_t n = 1;; ++n) {
            TempDir dir;
            write_file(dir / "save.sav", compressed);
            const std::string extract[] = {"wjpack", "-x", dir / "save.sav"};
            const std::string pack[] = {"wjpack", "-c", dir / "save"};
            const std::string what = std::string(command.name) + " with thread " + std::to_string(n) + " refused";
            SCOPED_TRACE(what);
            const auto run = [&what](const std::string(&args)[3]) {
                std::vector<char*> argv;
                for (const std::string& arg : args) {
                    argv.push_back(const_cast<char*>(arg.c_str()));
                }
                int status = -2;
                const Outcome out = capture([&] {
                    finish_within(std::chrono::seconds(60), what,
                                  [&] { status = wjpack_main(static_cast<int>(argv.size()), argv.data()); });
                });
                return std::make_pair(status, out.out);
            };
            if (command.packing) {
                ASSERT_EQ(run(extract).first, 0);
                std::filesystem::remove(fs_path(dir / "save.sav"));
            }
            pipeline_refuse_thread_for_test(n);
            const auto [status, out] = run(command.packing ? pack : extract);
            if (pipeline_refuse_thread_for_test(0) != 0) {
                // The run started fewer threads than n, and all of them.
                EXPECT_EQ(status, 0) << out;
                EXPECT_TRUE(std::filesystem::exists(fs_path(dir / native_path(command.output))));
                break;
            }
            ++refused;
            EXPECT_EQ(status, 1);
            ASSERT_GE(out.size(), heap_message.size());
            EXPECT_EQ(out.substr(out.size() - heap_message.size()), heap_message);
            EXPECT_FALSE(std::filesystem::exists(fs_path(dir / native_path(command.output))));
            EXPECT_FALSE(std::filesystem::exists(fs_path(dir / native_path(command.output) + ".part")));
        }
        // Two passes, and for packing the block compressors' threads besides.
        EXPECT_GE(refused, command.packing ? 3u : 2u) << command.name;
    }
}

} // namespace
