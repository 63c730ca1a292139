// What frames nested in one another hold, decoded a piece at a time on the
// calling thread, only as far as whoever reads it asks: for a look at the
// start of a compressed savegame (its header, the sizes its frames state)
// without decoding all of it, or a check of all of it that keeps nothing.
// Memory does not follow what the frames decode to: a level is asked for
// more only once all it gave has been taken, and then decodes no further
// than its next block, so that no level holds more than one block of output
// (4 MiB, the largest a frame may have) however far a block expands.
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
    // levels frames deep, at least 1: 2 for a compressed savegame.
    DecodedFrames(StageInput& in, size_t levels);
    ~DecodedFrames() override;
    DecodedFrames(const DecodedFrames&) = delete;
    DecodedFrames& operator=(const DecodedFrames&) = delete;

    // The next piece of the innermost content, at most one block of its
    // frames; empty at its end, or where the decoding failed.
    ByteView next() override;
    // After the empty piece: the library's name of what stopped the
    // decoding (the outermost level's, where more than one level failed,
    // since a level's fault garbles the levels below it), or of a frame the
    // input ended inside; null for content that ended whole.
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
    // Level index's input not fed yet.
    ByteView unread(size_t index) const;
    void consume(size_t index, size_t n);
    // Feeds level index at most `most` bytes of its input.
    void feed(size_t index, uint64_t most);
    // More input for level index, from the stream or the level above; false
    // once there is none.
    bool take(size_t index);
    // Decodes level index until it has output; false once it has no more:
    // its input has ended, or a level failed.
    bool fill(size_t index);
    // The outermost level that failed; the count of levels for none.
    size_t outermost_failure() const;
    bool cut_short() const;
    void run_out();

    StageInput& in_;
    ByteView input_; // the stream's last piece, as far as the outer level has not taken it
    // Each level's output not taken yet: the innermost one's is the content.
    std::vector<std::unique_ptr<Pending>> outputs_;
    std::vector<std::unique_ptr<Level>> levels_;
    std::vector<uint64_t> stated_;
    bool inputEnded_ = false;
    bool ended_ = false;
    const char* failure_ = nullptr;
};
