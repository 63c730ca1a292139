// An independent walk over the sections of an uncompressed savegame, from the
// byte layout alone: whether the structured sections lie inside the data and
// where they end. The fuzz targets and the property tests use it as an oracle
// beside the tool's own reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace savegame_scan {

struct Scan {
    bool complete = false;   // every structured section lies inside the data
    size_t sections_end = 0; // offset of the remainder, when complete
};

class Walker {
public:
    explicit Walker(std::string_view data) : data_(data) {}

    bool skip(size_t n) {
        if (data_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    bool u32(uint32_t& value) {
        if (data_.size() - pos_ < 4) return false;
        value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(data_[pos_ + i]);
        pos_ += 4;
        return true;
    }
    bool string() {
        uint32_t len = 0;
        return u32(len) && skip(len);
    }
    // A count followed by that many entries of the given shape.
    template <typename Entry>
    bool list(Entry entry) {
        uint32_t count = 0;
        if (!u32(count)) return false;
        for (uint32_t i = 0; i < count; ++i)
            if (!entry()) return false;
        return true;
    }
    size_t pos() const { return pos_; }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

inline Scan scan(std::string_view data) {
    Walker w(data);
    auto named_value = [&w] { return w.string() && w.skip(4); };
    auto key_value = [&w] { return w.string() && w.string(); };
    const bool complete = w.skip(32) && w.list(named_value) && w.skip(1) // header
                          && w.list(named_value)                         // mods
                          && w.list(key_value)                           // settings
                          && w.skip(51)                                  // after-settings block
                          && w.list(named_value);                        // model repository
    Scan result;
    result.complete = complete;
    result.sections_end = complete ? w.pos() : 0;
    return result;
}

} // namespace savegame_scan
