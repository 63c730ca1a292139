// Compressed savegames framed in the many ways the LZ4 frame format allows,
// at both levels: sequences of frames made by the lz4 command-line tool (any
// block size from 32 bytes to 4 MiB, linked and independent blocks, stored
// ones, block and content checksums, content sizes, levels fast and high)
// with skippable frames, empty linked frames and dictionary ids between and
// among them, drawn by a seeded generator. Unpacking must give what `lz4 -d`
// gives, byte for byte, with the whole-buffer decoder's console lines; the
// same savegame with one byte changed or cut short, in its inner or its
// outer frames, must be refused with the failure the library finds in that
// frame, and leave nothing behind; and with a byte changed anywhere, which
// the library may take, the tool must make of it what the library makes.
//
// CI runs one fixed seed; WJPACK_SWEEP_SEED=N runs another, and
// WJPACK_SWEEP_LAYOUTS=N draws that many savegames instead of 300.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "child_process.h"
#include "frames.h"
#include "test_stream.h"
#include "test_support.h"
#include "whole_buffer.h"
#include "wjpack/container.h"

namespace {

#ifdef _WIN32
const char* const kLz4Tool = "lz4.exe";
#else
const char* const kLz4Tool = "lz4";
#endif

constexpr uint64_t kCiSeed = 34;
constexpr size_t kCiLayouts = 300;

uint64_t setting(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : fallback;
}

// splitmix64: the same numbers on every platform, unlike the standard
// library's distributions.
class SweepRandom {
public:
    explicit SweepRandom(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
    bool percent(unsigned p) { return below(100) < p; }
    // From low to high, as likely in each power of two.
    size_t around(size_t low, size_t high) {
        size_t bits = 0;
        while ((high >> bits) > 1) {
            ++bits;
        }
        const size_t top = size_t{1} << below(bits + 1);
        return std::clamp(top + below(top), low, high);
    }

private:
    uint64_t state_;
};

// Bytes of the kinds a savegame holds: text that shrinks, noise that does
// not (stored blocks), runs of one byte, a short pattern repeated.
std::string sweep_content(SweepRandom& random, size_t size) {
    std::string content;
    while (content.size() < size) {
        const size_t n = std::min(size - content.size(), random.around(1, 300000));
        switch (random.below(4)) {
        case 0:
            content += frames::text(n);
            break;
        case 1:
            content += frames::noise(n, random.next() | 1);
            break;
        case 2:
            content.append(n, static_cast<char>(random.below(256)));
            break;
        default: {
            const std::string pattern = frames::noise(1 + random.below(40), random.next() | 1);
            for (size_t i = 0; i < n; ++i) {
                content += pattern[i % pattern.size()];
            }
        }
        }
    }
    return content;
}

size_t savegame_size(SweepRandom& random) {
    const size_t kind = random.below(10);
    if (kind == 0) {
        return random.below(65);
    }
    if (kind <= 5) {
        return random.around(64, 64 << 10);
    }
    return kind <= 8 ? random.around(64 << 10, 1 << 20) : random.around(1 << 20, 6 << 20);
}

// The lz4 tool's settings for one frame.
std::vector<std::string> lz4_options(SweepRandom& random) {
    std::vector<std::string> options;
    options.push_back(random.percent(50) ? "-B" + std::to_string(4 + random.below(4))
                                         : "-B" + std::to_string(random.around(32, 4 << 20)));
    if (random.percent(50)) options.push_back("-BD");
    if (random.percent(30)) options.push_back("-BX");
    if (random.percent(40)) options.push_back("--content-size");
    if (random.percent(30)) options.push_back("--no-frame-crc");
    const char* const levels[] = {"-1", "-1", "-1", "-1", "-1", "-1", "-9", "--fast=5", "-3", "-12"};
    options.push_back(levels[random.below(10)]);
    return options;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// The header checksum byte over a frame descriptor.
char header_checksum(const std::string& descriptor) {
    return static_cast<char>((XXH32(descriptor.data(), descriptor.size(), 0) >> 8) & 0xFF);
}

size_t header_size(unsigned char flags) {
    return 7 + ((flags & 0x08) != 0 ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0);
}

// The frame with a dictionary id in its header, which a decoder reads past.
std::string with_dictionary_id(const std::string& frame, uint32_t id) {
    const auto flags = static_cast<unsigned char>(frame[4]);
    if ((flags & 0x01) != 0) {
        return frame;
    }
    const size_t old_size = header_size(flags);
    std::string descriptor = static_cast<char>(flags | 0x01) + frame.substr(5, old_size - 6) + frames::le32(id);
    return frame.substr(0, 4) + descriptor + header_checksum(descriptor) + frame.substr(old_size);
}

// A frame of no blocks with linked blocks, which the lz4 tool never writes
// (it makes an empty content an independent frame).
std::string empty_linked_frame(SweepRandom& random) {
    const auto flags = static_cast<unsigned char>(0x40 | (random.percent(50) ? 0x10 : 0) |
                                                  (random.percent(50) ? 0x04 : 0) | (random.percent(30) ? 0x08 : 0));
    std::string descriptor(1, static_cast<char>(flags));
    descriptor += static_cast<char>((4 + random.below(4)) << 4);
    if ((flags & 0x08) != 0) {
        descriptor += std::string(8, '\0'); // a stated size of 0
    }
    std::string frame = "\x04\x22\x4D\x18" + descriptor + header_checksum(descriptor) + frames::le32(0);
    return (flags & 0x04) != 0 ? frame + frames::le32(XXH32("", 0, 0)) : frame;
}

std::string skippable_frame(SweepRandom& random) {
    const size_t size = random.percent(30) ? 0 : random.around(1, random.percent(90) ? 300 : 300000);
    return frames::le32(static_cast<uint32_t>(0x184D2A50u + random.below(16))) + frames::le32(static_cast<uint32_t>(size)) +
           frames::noise(size, random.next() | 1);
}

// Under wine a file is looked up among all the files of its folder, and
// thousands in one took seconds: a folder holds no more than this many.
constexpr size_t kFolderFiles = 200;

// Runs the lz4 tool once in each folder, with the given arguments, all of
// them side by side.
void run_lz4(const std::vector<std::pair<std::string, std::vector<std::string>>>& runs) {
    std::vector<int> status(runs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&runs, &status, i] { status[i] = child_process::run(kLz4Tool, runs[i].first, runs[i].second); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(status[i], 0) << "lz4 " << joined(runs[i].second) << " in " << runs[i].first;
    }
}

// Frames the lz4 tool makes, each from a content of its own and with one of
// a palette of settings: one run of the tool for each folder of frames of
// one setting.
class FrameBatch {
public:
    FrameBatch(const std::string& dir, std::vector<std::vector<std::string>> palette)
        : dir_(dir), palette_(std::move(palette)), counts_(palette_.size(), 0) {}

    size_t settings() const { return palette_.size(); }

    // lz4 1.9.4 fails on a content a few bytes short of a block size given
    // in bytes ("Compression failed : ERROR_dstMaxSize_tooSmall").
    bool takes(size_t setting, size_t size) const {
        const size_t block = std::strtoull(palette_[setting].front().c_str() + 2, nullptr, 10);
        return block < 32 || size + 8 < block || size >= block;
    }
    std::string describe(size_t setting) const { return joined(palette_[setting]); }

    // A frame to be made; its number.
    size_t add(size_t setting, const std::string& content) {
        const std::string folder = dir_ + kPathSep + std::to_string(setting) + "_" +
                                   std::to_string(counts_[setting]++ / kFolderFiles);
        if (waiting_.count(folder) == 0) {
            std::filesystem::create_directories(fs_path(folder));
        }
        const std::string name = std::to_string(frames_.size());
        write_file(folder + kPathSep + name, content);
        std::vector<std::string>& args = waiting_[folder];
        if (args.empty()) {
            args = {"-q", "-f", "-m"};
            args.insert(args.end(), palette_[setting].begin(), palette_[setting].end());
        }
        args.push_back(name);
        frames_.push_back({folder + kPathSep + name + ".lz4", {}});
        return frames_.size() - 1;
    }

    void make() {
        run_lz4({waiting_.begin(), waiting_.end()});
        waiting_.clear();
        for (Frame& frame : frames_) {
            if (frame.bytes.empty()) {
                frame.bytes = read_file(frame.path);
            }
        }
    }

    const std::string& frame(size_t number) const { return frames_[number].bytes; }

private:
    struct Frame {
        std::string path;
        std::string bytes;
    };

    const std::string dir_;
    const std::vector<std::vector<std::string>> palette_;
    std::vector<size_t> counts_; // frames of each setting so far
    std::map<std::string, std::vector<std::string>> waiting_; // the lz4 tool's arguments, by folder
    std::vector<Frame> frames_;
};

// How one level's content is laid out in frames.
class LevelPlan {
public:
    LevelPlan(SweepRandom& random, const std::string& content, FrameBatch& batch) : contentSize_(content.size()) {
        const size_t count = 1 + random.below(random.percent(50) ? 4 : 30);
        std::vector<size_t> cuts = {0, content.size()};
        for (size_t i = 1; i < count; ++i) {
            cuts.push_back(random.below(content.size() + 1));
        }
        std::sort(cuts.begin(), cuts.end());
        for (size_t i = 0; i < count; ++i) {
            add_between(random);
            Part part;
            part.from = cuts[i];
            part.size = cuts[i + 1] - cuts[i];
            part.setting = random.below(batch.settings());
            part.dictionary = random.percent(5);
            make(part, content, batch);
            parts_.push_back(part);
        }
        if (random.percent(20)) {
            add_between(random);
        }
    }

    // base's layout over a content that differs from base's at `at` (a byte
    // changed there, or the content cut there): the frames that hold none
    // of it are base's own, the one that holds it is made anew, and none
    // follows the one that ends a shorter content.
    LevelPlan(const LevelPlan& base, const std::string& content, size_t at, FrameBatch& batch)
        : contentSize_(content.size()) {
        for (Part part : base.parts_) {
            if (part.made && part.from >= content.size() && content.size() < base.contentSize_) {
                break;
            }
            if (part.made && part.from <= at && at < part.from + part.size) {
                part.size = std::min(part.size, content.size() - part.from);
                make(part, content, batch);
            }
            parts_.push_back(part);
        }
    }

    // The frames in order, skippable ones too.
    std::vector<std::string> frames(const FrameBatch& batch) const {
        std::vector<std::string> laid;
        for (const Part& part : parts_) {
            if (!part.made) {
                laid.push_back(part.bytes);
            } else if (part.dictionary) {
                laid.push_back(with_dictionary_id(batch.frame(part.frame), 0x5EED));
            } else {
                laid.push_back(batch.frame(part.frame));
            }
        }
        return laid;
    }

    std::string assemble(const FrameBatch& batch) const {
        std::string stream;
        for (const std::string& frame : frames(batch)) {
            stream += frame;
        }
        return stream;
    }

    std::string describe(const FrameBatch& batch) const {
        std::string text;
        for (const Part& part : parts_) {
            text += text.empty() ? "" : ", ";
            if (part.made) {
                text += "[" + batch.describe(part.setting) + (part.dictionary ? " +dictionary id" : "") + "] " +
                        std::to_string(part.size);
            } else {
                text += part.name + " " + std::to_string(part.bytes.size());
            }
        }
        return text;
    }

private:
    struct Part {
        bool made = true; // by the lz4 tool; else bytes is the frame
        size_t setting = 0;
        size_t frame = 0;
        size_t from = 0; // where its content begins in the level's content
        size_t size = 0;
        bool dictionary = false;
        std::string name;
        std::string bytes;
    };

    void make(Part& part, const std::string& content, FrameBatch& batch) {
        while (!batch.takes(part.setting, part.size)) {
            part.setting = (part.setting + 1) % batch.settings();
        }
        part.frame = batch.add(part.setting, content.substr(part.from, part.size));
    }

    // Skippable frames and empty linked frames, before a frame or at the end.
    void add_between(SweepRandom& random) {
        while (random.percent(25)) {
            Part part;
            part.made = false;
            const bool skippable = random.percent(75);
            part.name = skippable ? "skippable" : "empty linked";
            part.bytes = skippable ? skippable_frame(random) : empty_linked_frame(random);
            parts_.push_back(part);
        }
    }

    size_t contentSize_;
    std::vector<Part> parts_;
};

// Where the frames of a stream lie, and which of their bytes the format
// checks (headers, block and content checksums).
struct FrameSpan {
    size_t begin = 0;
    size_t end = 0;
    bool skippable = false;
    std::vector<size_t> checked;
};

std::vector<FrameSpan> frames_of(const std::string& stream) {
    std::vector<FrameSpan> spans;
    size_t pos = 0;
    while (pos < stream.size()) {
        FrameSpan span;
        span.begin = pos;
        const uint32_t magic = frames::le32(stream, pos);
        if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
            span.skippable = true;
            span.end = pos + 8 + frames::le32(stream, pos + 4);
        } else {
            const auto flags = static_cast<unsigned char>(stream[pos + 4]);
            for (size_t i = 0; i < header_size(flags); ++i) {
                span.checked.push_back(pos + i);
            }
            pos += header_size(flags);
            for (uint32_t word = frames::le32(stream, pos); word != 0; word = frames::le32(stream, pos)) {
                pos += 4 + (word & 0x7FFFFFFFu);
                if ((flags & 0x10) != 0) {
                    for (size_t i = 0; i < 4; ++i) span.checked.push_back(pos + i);
                    pos += 4;
                }
            }
            pos += 4;
            if ((flags & 0x04) != 0) {
                for (size_t i = 0; i < 4; ++i) span.checked.push_back(pos + i);
                pos += 4;
            }
            span.end = pos;
        }
        pos = span.end;
        spans.push_back(span);
    }
    return spans;
}

// A stream with a fault: what it is, and where.
struct Fault {
    std::string bytes;
    size_t at = 0; // the byte changed, or the length left
    std::string what;
};

// The stream with one byte changed, in a frame (not a skippable one): a byte
// the format checks, or any byte of the frame; one that `refused` refuses.
Fault changed(SweepRandom& random, const std::string& stream, const std::function<bool(const std::string&)>& refused) {
    std::vector<FrameSpan> spans = frames_of(stream);
    spans.erase(std::remove_if(spans.begin(), spans.end(), [](const FrameSpan& s) { return s.skippable; }),
                spans.end());
    Fault fault;
    for (int attempt = 0; attempt < 32; ++attempt) {
        const FrameSpan& span = spans[random.below(spans.size())];
        fault.at = random.percent(50) ? span.checked[random.below(span.checked.size())]
                                      : span.begin + random.below(span.end - span.begin);
        fault.bytes = stream;
        fault.bytes[fault.at] = static_cast<char>(fault.bytes[fault.at] ^ (1 + random.below(255)));
        if (refused(fault.bytes)) {
            fault.what = "byte " + std::to_string(fault.at) + " changed";
            return fault;
        }
    }
    // Once no try is left: a frame's magic, which nothing else stands for.
    fault.at = spans.front().begin;
    fault.bytes = stream;
    fault.bytes[fault.at] ^= 0x01;
    fault.what = "byte " + std::to_string(fault.at) + " changed";
    return fault;
}

// The stream cut short inside one of its frames.
Fault cut(SweepRandom& random, const std::string& stream) {
    const std::vector<FrameSpan> spans = frames_of(stream);
    const FrameSpan& span = spans[random.below(spans.size())];
    Fault fault;
    fault.at = span.begin + 1 + random.below(span.end - span.begin - 1);
    fault.bytes = stream.substr(0, fault.at);
    fault.what = "cut at " + std::to_string(fault.at);
    return fault;
}

bool refused_by_library(const std::string& stream) {
    return !whole_buffer::decode(stream).error.empty();
}

bool refused_nested(const std::string& file) {
    return !whole_buffer::decode_nested(file).error.empty();
}

// What `lz4 -d` makes of each frame. Each is decoded alone: lz4 1.9.4 reads
// as far as the library's hint says, and after a block with a checksum that
// hint runs 4 bytes past the block, which the tool then loses from the next
// frame ("Stream followed by undecodable data").
std::vector<std::string> lz4_decoded(const std::string& dir, const std::vector<std::string>& frames) {
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    std::vector<std::string> paths;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i % kFolderFiles == 0) {
            runs.push_back({dir + kPathSep + std::to_string(i / kFolderFiles), {"-q", "-f", "-d", "-m", "--no-sparse"}});
            std::filesystem::create_directories(fs_path(runs.back().first));
        }
        const std::string name = std::to_string(i);
        write_file(runs.back().first + kPathSep + name + ".lz4", frames[i]);
        runs.back().second.push_back(name + ".lz4");
        paths.push_back(runs.back().first + kPathSep + name);
    }
    run_lz4(runs);
    std::vector<std::string> decoded;
    for (const std::string& path : paths) {
        decoded.push_back(read_file(path));
    }
    return decoded;
}

// One savegame drawn by the sweep, its frames at both levels, and its two
// faults: a changed byte and a cut, each in the inner or the outer frames.
struct SweptSavegame {
    std::string content;
    std::unique_ptr<LevelPlan> inner;
    std::string innerStream;
    std::unique_ptr<LevelPlan> outer;
    std::string file;
    struct Faulty {
        bool inside = false;            // the fault is in the inner frames
        Fault inner;                    // inside: the inner frames with it
        std::unique_ptr<LevelPlan> outer; // inside: the outer frames over them
        std::string file;
        std::string what;
    };
    Faulty changed;
    Faulty cut;
    // A byte of the file changed anywhere, which the library may take: the
    // tool must make of it what the library makes.
    Fault anywhere;
};

// The unpacking conversion on file, in a folder of its own.
struct Unpacked {
    Outcome outcome;
    bool written = false;
    std::string data;
    std::ptrdiff_t entries = 0; // in the folder afterwards, the input with them
};

Unpacked unpack(const std::string& file) {
    TempDir dir;
    const std::string input = dir / "in.sav";
    const std::string output = dir / "out.data";
    write_file(input, file);
    Unpacked result;
    {
        TestStream fd(std::fopen(input.c_str(), "rb"), input);
        result.outcome = capture([&] { wjsavegame_decompress(&fd, output.c_str()).commit(); });
    }
    result.written = std::filesystem::exists(fs_path(output));
    result.data = read_file(output);
    result.entries = entry_count(dir.path());
    return result;
}

std::string expected_lines(const std::string& file, const whole_buffer::Run& reference) {
    std::string lines = "Reading in " + std::to_string(file.size()) + " Bytes\n" + reference.lines;
    if (!reference.error.empty()) {
        lines += "ERROR: LZ4 " + reference.error + "\n";
    }
    return native_text(lines);
}

TEST(FrameSweep, EverySavegameDecodesAsLz4DoesAndEveryFaultIsRefusedAsTheLibraryFindsIt) {
    const uint64_t seed = setting("WJPACK_SWEEP_SEED", kCiSeed);
    const size_t count = static_cast<size_t>(setting("WJPACK_SWEEP_LAYOUTS", kCiLayouts));
    SCOPED_TRACE("WJPACK_SWEEP_SEED=" + std::to_string(seed));
    SweepRandom random(seed);
    TempDir work;
    std::vector<std::vector<std::string>> palette;
    for (int i = 0; i < 24; ++i) {
        palette.push_back(lz4_options(random));
    }
    FrameBatch innerBatch(work / "inner", palette);
    FrameBatch outerBatch(work / "outer", palette);

    std::vector<SweptSavegame> saves(count);
    for (SweptSavegame& save : saves) {
        save.content = sweep_content(random, savegame_size(random));
        save.inner = std::make_unique<LevelPlan>(random, save.content, innerBatch);
    }
    innerBatch.make();
    // A fault inside is made before the outer frames are, which then hold it
    // in the frame that takes its place.
    for (SweptSavegame& save : saves) {
        save.innerStream = save.inner->assemble(innerBatch);
        save.outer = std::make_unique<LevelPlan>(random, save.innerStream, outerBatch);
        save.changed.inside = random.percent(50);
        save.cut.inside = random.percent(50);
        if (save.changed.inside) {
            save.changed.inner = changed(random, save.innerStream, refused_by_library);
        }
        if (save.cut.inside) {
            save.cut.inner = cut(random, save.innerStream);
        }
        for (SweptSavegame::Faulty* faulty : {&save.changed, &save.cut}) {
            if (faulty->inside) {
                faulty->outer =
                    std::make_unique<LevelPlan>(*save.outer, faulty->inner.bytes, faulty->inner.at, outerBatch);
            }
        }
    }
    outerBatch.make();
    // Every frame of both levels, for lz4 -d; where each savegame's begin.
    std::vector<std::string> laid;
    std::vector<size_t> firstFrame;
    for (SweptSavegame& save : saves) {
        save.file = save.outer->assemble(outerBatch);
        for (SweptSavegame::Faulty* faulty : {&save.changed, &save.cut}) {
            if (faulty->inside) {
                faulty->file = faulty->outer->assemble(outerBatch);
                faulty->what = "inner frames, " + faulty->inner.what;
                continue;
            }
            const Fault fault = faulty == &save.cut ? cut(random, save.file) : changed(random, save.file, refused_nested);
            faulty->file = fault.bytes;
            faulty->what = "outer frames, " + fault.what;
        }
        save.anywhere.at = random.below(save.file.size());
        save.anywhere.bytes = save.file;
        save.anywhere.bytes[save.anywhere.at] ^= static_cast<char>(1 + random.below(255));
        save.anywhere.what = "outer frames, byte " + std::to_string(save.anywhere.at) + " changed, come what may";
        firstFrame.push_back(laid.size());
        for (const std::vector<std::string>& level : {save.outer->frames(outerBatch), save.inner->frames(innerBatch)}) {
            laid.insert(laid.end(), level.begin(), level.end());
        }
    }
    firstFrame.push_back(laid.size());
    const std::vector<std::string> byLz4 = lz4_decoded(work / "decoded", laid);

    for (size_t i = 0; i < saves.size(); ++i) {
        const SweptSavegame& save = saves[i];
        SCOPED_TRACE("savegame " + std::to_string(i) + " of " + std::to_string(save.content.size()) +
                     " bytes\n  inner frames: " + save.inner->describe(innerBatch) +
                     "\n  outer frames: " + save.outer->describe(outerBatch));
        // What lz4 -d makes of the outer frames, and of the inner ones.
        std::string byLz4Outer;
        std::string byLz4Inner;
        const size_t outerFrames = save.outer->frames(outerBatch).size();
        for (size_t f = firstFrame[i]; f < firstFrame[i + 1]; ++f) {
            (f < firstFrame[i] + outerFrames ? byLz4Outer : byLz4Inner) += byLz4[f];
        }
        ASSERT_TRUE(byLz4Outer == save.innerStream) << "lz4 -d does not give the inner frames back";
        ASSERT_TRUE(byLz4Inner == save.content) << "lz4 -d does not give the savegame back";
        {
            const whole_buffer::Run reference = whole_buffer::decode_nested(save.file);
            const Unpacked unpacked = unpack(save.file);
            EXPECT_EQ(reference.error, "");
            EXPECT_EQ(unpacked.outcome.out, expected_lines(save.file, reference));
            EXPECT_FALSE(unpacked.outcome.exited);
            EXPECT_TRUE(unpacked.data == byLz4Inner) << "unpacked " << unpacked.data.size() << " bytes";
        }
        for (const SweptSavegame::Faulty* faulty : {&save.changed, &save.cut}) {
            SCOPED_TRACE(faulty->what +
                         (faulty->inside ? "\n  its outer frames: " + faulty->outer->describe(outerBatch) : ""));
            const whole_buffer::Run reference = whole_buffer::decode_nested(faulty->file);
            const Unpacked unpacked = unpack(faulty->file);
            EXPECT_NE(reference.error, "") << "the library takes the fault";
            EXPECT_EQ(unpacked.outcome.out, expected_lines(faulty->file, reference));
            EXPECT_TRUE(unpacked.outcome.exited);
            EXPECT_EQ(unpacked.outcome.status, -1);
            EXPECT_FALSE(unpacked.written);
            EXPECT_EQ(unpacked.entries, 1) << "something was left beside the savegame";
        }
        {
            SCOPED_TRACE(save.anywhere.what);
            const whole_buffer::Run reference = whole_buffer::decode_nested(save.anywhere.bytes);
            const Unpacked unpacked = unpack(save.anywhere.bytes);
            EXPECT_EQ(unpacked.outcome.out, expected_lines(save.anywhere.bytes, reference));
            EXPECT_EQ(unpacked.outcome.exited, !reference.error.empty());
            EXPECT_TRUE(unpacked.data == reference.output) << "unpacked " << unpacked.data.size() << " bytes";
            EXPECT_EQ(unpacked.entries, reference.error.empty() ? 2 : 1);
        }
        if (::testing::Test::HasFailure()) {
            break; // one savegame's failures tell enough
        }
    }
}

} // namespace
