// What frames nested in one another hold, decoded a piece at a time on the
// calling thread, only as far as whoever reads it asks: for a look at the
// start of a compressed savegame (its header, the sizes its frames state)
// without decoding all of it, or a check of all of it that keeps nothing.
// Every checksum the frames carry is checked on the way; each level is a
// pass of the codec's frame decoder (FrameDecoder), fed on this thread.
// Nothing here prints; a stream the decoder rejects, or one cut short, says
// so in failure().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lz4helper/pipeline.h"

class DecodedFrames : public StageInput {
public:
    // levels frames deep: 2 for a compressed savegame.
    DecodedFrames(StageInput& in, size_t levels);
    ~DecodedFrames() override;
    DecodedFrames(const DecodedFrames&) = delete;
    DecodedFrames& operator=(const DecodedFrames&) = delete;

    // The next piece of the innermost content; empty at its end, or where
    // the decoding failed.
    ByteView next() override;
    // After the empty piece: the library's name of what stopped the
    // decoding, or of a frame the input ended inside; null for content that
    // ended whole.
    const char* failure() const { return failure_; }
    // The content size the first frame of each level states in its header,
    // outermost first: 0 where it states none or was not reached yet.
    const std::vector<uint64_t>& stated_sizes() const { return stated_; }
    // The same, having decoded only as far as every level's header and no
    // further, so that asking costs little whatever the frames hold; next()
    // goes on from there.
    const std::vector<uint64_t>& read_stated_sizes();

    // After the content's end, how far the checksums the frames carry (of
    // their content, or of each block) reach: ALL where every frame of one
    // level carries one, since that level's bytes determine the levels
    // below and are determined by the ones above; NONE where no frame
    // does; SOME in between.
    enum Checksums { CHECKSUMS_NONE, CHECKSUMS_SOME, CHECKSUMS_ALL };
    Checksums checksums() const;

private:
    struct Level;
    class Pending;
    bool take_input();
    bool all_stated() const;
    // Feeds level index at most `most` bytes of its input; false once it fails.
    bool feed(size_t index, uint64_t most);
    // More input for level index, decoded from the level above; false once
    // there is none.
    bool produce(size_t index);
    void finish();

    StageInput& in_;
    // Each level's input not yet fed, and last the innermost content.
    std::vector<std::unique_ptr<Pending>> pending_;
    std::vector<std::unique_ptr<Level>> levels_;
    std::vector<uint64_t> stated_;
    bool inputEnded_ = false;
    bool ended_ = false;
    const char* failure_ = nullptr;
};
