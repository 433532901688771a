// A decoded clip assembled on the host from pieces along time (the outputs
// of a decode's graphs or tiles), each written into one tensor of the clip's
// final length as it comes: no growing clip joined piece by piece.
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"

class ClipWriter {
public:
    explicit ClipWriter(int64_t frames) : frames_(frames) {}

    // Writes the piece's frames (dimension 2) behind those written so far.
    // False, nothing written, when the piece has no frames dimension, would
    // pass the clip's length, or its other extents differ from the first
    // piece's.
    bool append(const vx::Tensor<float>& piece);
    int64_t written() const { return written_; }
    int64_t left() const { return frames_ - written_; }
    // The frames written (the whole clip once complete); empty before the
    // first piece. The writer is empty afterwards.
    vx::Tensor<float> take();

private:
    int64_t frames_;
    int64_t written_ = 0;
    vx::Tensor<float> clip_;
};
