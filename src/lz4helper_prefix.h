// The first bytes of what frames nested in one another hold, decoded only as
// far as those bytes need: for a look at the start of a compressed savegame
// (its header, the sizes its frames state) without decoding all of it.
// Nothing here prints; a stream the library rejects says so in failure().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline.h"

class lz4helper_prefix {
public:
    // levels frames deep: 2 for a compressed savegame.
    lz4helper_prefix(StageInput& in, size_t levels);
    ~lz4helper_prefix();
    lz4helper_prefix(const lz4helper_prefix&) = delete;
    lz4helper_prefix& operator=(const lz4helper_prefix&) = delete;

    // The innermost content from its start, at least size bytes of it where
    // it holds that many; less only where it ends (ended()) or fails.
    const std::string& at_least(size_t size);
    // Where the innermost content ended before the size asked for.
    bool ended() const { return ended_; }
    // The library's name of what stopped the decoding, or null.
    const char* failure() const { return failure_; }
    // The content size the first frame of each level states in its header,
    // outermost first: 0 where it states none or was not reached.
    const std::vector<uint64_t>& stated_sizes() const { return stated_; }

private:
    struct Level;
    bool step();

    StageInput& in_;
    std::vector<std::unique_ptr<Level>> levels_;
    std::vector<uint64_t> stated_;
    std::string content_;
    std::vector<char> buffer_; // each level's output on its way to the next
    bool ended_ = false;
    const char* failure_ = nullptr;
};
