// The container stage: what a savegame's first bytes say it is, and whole
// files turned into and out of the two nested LZ4 frames of a compressed
// savegame, each frame decoded or encoded as the files are read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lz4helper/lz4helper.h"
#include "lz4helper/lz4helper_prefix.h"
#include "support/bytestream.h"
#include "support/filefunc.h"
#include "support/outputs.h"

struct SavegameWalk;

// What wjsavegame_getMagic tells a compressed savegame by; an uncompressed one
// begins with WJ_MAGIC_SAVEGAME.
constexpr uint32_t WJ_MAGIC_LZ4 = 0x184D2204;
// A compressed savegame is a frame whose content is another frame.
constexpr size_t kNestedFrames = 2;

// What a savegame's first four bytes say it is.
enum class SavegameForm { NONE, UNCOMPRESSED, COMPRESSED };

// The form of the savegame open as fd, read from the stream's start: NONE
// for a stream that holds fewer than four bytes or cannot go back to its
// start. The stream is left behind what was read.
SavegameForm container_form(FileStream* fd);
// The stream's length, with the stream put back at its start; false when
// the stream cannot tell. container_length ends the run instead ("Reading
// failed").
bool container_try_length(FileStream* fd, uint64_t* length);
size_t container_length(FileStream* fd);
// The uncompressed savegame's size as the frames of the compressed one at
// fd state it, decoding no further than the headers of both; 0 where they
// state none. The stream is put back at its start.
uint64_t container_stated_size(FileStream* fd);

// The magic of the savegame open as fd: WJ_MAGIC_LZ4 for one that begins
// with frames, WJ_MAGIC_SAVEGAME for an uncompressed one; anything else ends
// the run, naming filename. The stream is left at its start.
uint32_t wjsavegame_getMagic(FileStream* fd, const char* filename);

// What else takes the decoded savegame as it passes, beside its file: the
// command's. Each piece is offered before the file's own write and passed
// after it, and stays where it is until then.
class DecodedTap {
public:
    virtual void offer(ByteView piece) = 0;
    virtual void passed() = 0;

protected:
    ~DecodedTap() = default;
};

// The compressed savegame at fd decoded into a new file named filename,
// complete but not yet in place. Both frames are decoded as the file is
// read, and the savegame written as they go, also to tap when given; spare
// gives its room back when the file runs out of it (see HeldOutput). A
// failure reading, decoding or writing ends the run after what the frames
// say.
OutputFile wjsavegame_decompress(FileStream* fd, const char* filename, DecodedTap* tap = nullptr,
                                 SpareRoom* spare = nullptr);

// A new compressed savegame, written as its content is: its file is opened
// first, so that a folder that cannot take it ends the run at once, and
// what encode's write() writes into the stream it is given is encoded twice
// as it comes, on threads of their own.
class SavegameCompression {
public:
    explicit SavegameCompression(const char* filename);

    void encode(const std::function<void(StageOutput& content)>& write);
    // The same for content that comes as a stream, read on the first pass's
    // own thread: nothing is copied on the way. The blocks go to pool, which
    // the passes share with the chain that decodes the content beside them.
    void encode(StageInput& content, JobPool& pool);
    // The content's size, known once it has been encoded.
    size_t content_size() const { return passes_.front().consumed; }
    // The line that tells how much content the passes take, as a whole
    // file's compression says it.
    static void say_reading(size_t length);
    // The passes' console lines, and the new savegame complete, not yet in
    // place; a pass that failed, or a write, ends the run.
    OutputFile finish();

private:
    // What the last pass makes goes into the file as it comes.
    ChainTake into_file();

    HeldOutput output_;
    std::vector<EncodeTrace> passes_;
};

// The uncompressed savegame at fd encoded twice into a new file named
// filename, complete but not yet in place.
OutputFile wjsavegame_compress(FileStream* fd, const char* filename);

// ---- a savegame read through, writing nothing --------------------------------

// A savegame's uncompressed content as a stream, for a command that reads it
// without taking it apart: the file's own bytes, or both frames decoded. What
// keeps it from being read is said in words, for the command to put where
// its lines go.
class SavegameContent {
public:
    SavegameContent();
    ~SavegameContent();
    SavegameContent(const SavegameContent&) = delete;
    SavegameContent& operator=(const SavegameContent&) = delete;

    // Why the savegame cannot be read, in words; empty when it can. Without
    // a pool, its frames are decoded on demand: on the calling thread, a
    // piece at a time and only as far as the reader asks, so that a look at
    // the header costs little. With one, they are decoded ahead of a reader
    // that takes all of it, on threads of their own with their blocks on
    // the pool, as a chain beside another that shares it (kChainBeside).
    std::string open(const std::string& name, JobPool* ahead = nullptr);

    bool compressed() const { return compressed_; }
    // The file's size.
    uint64_t size() const { return size_; }
    // Decoded on demand: the uncompressed savegame's size where the frames state it; 0 elsewhere.
    uint64_t stated_size() const;
    // Decoded on demand, after the content's end: how far checksums vouch for its bytes (see DecodedFrames).
    std::optional<DecodedFrames::Checksums> checksums() const;
    FileStream& file() { return *file_; }
    StageInput& content();

    // After the content's end: what stopped it before its end, in words; empty for none.
    std::string failure();

private:
    class Ahead;
    std::optional<InputFile> file_;
    std::optional<FilePieces> pieces_;
    std::optional<DecodedFrames> decoded_;
    std::unique_ptr<Ahead> ahead_;
    bool compressed_ = false;
    uint64_t size_ = 0;
};

// What is wrong with a savegame whose content went as a walk over it found,
// in words; empty for nothing.
std::string savegame_problem(SavegameContent& savegame, const SavegameWalk& walk);
// The same for a savegame whose header is not one this tool reads (that of
// signature and version), and one that ends inside the section described by
// words, where the content ended, at byte at.
std::string savegame_unreadable(bool signature, int32_t version);
std::string savegame_ends_inside(const char* words, uint64_t at);
