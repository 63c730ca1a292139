// A stream input that hands out a string in pieces of a fixed size, the way
// a pipe hands out what a file stage reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "lz4helper/pipeline.h"

class PieceInput : public StageInput {
public:
    PieceInput(const std::string& data, size_t piece) : data_(data), piece_(piece) {}
    ByteView next() override {
        const size_t n = std::min(piece_, data_.size() - pos_);
        const ByteView view{data_.data() + pos_, n};
        pos_ += n;
        return view;
    }

private:
    const std::string& data_;
    const size_t piece_;
    size_t pos_ = 0;
};
