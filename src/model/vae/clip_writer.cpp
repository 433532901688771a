/*
 * Fills a clip of fixed length from pieces along dimension 2. The first accepted piece sets the
 * other extents, written_ marks where the next one goes, and take() hands over the result and
 * resets the writer for another clip of the same length.
 */
#include "model/vae/clip_writer.h"

#include <utility>

#include "core/tensor/tensor_ops.h"

bool ClipWriter::append(const vx::Tensor<float>& piece) {
    if (piece.dim() < 3 || piece.shape()[2] > left()) {
        return false;
    }
    if (clip_.empty()) {
        vx::TensorShape shape = piece.shape();
        shape[2]              = frames_;
        clip_                 = vx::Tensor<float>(shape);
    }
    if (piece.dim() != clip_.dim()) {
        return false;
    }
    for (size_t d = 0; d < piece.shape().size(); ++d) {
        if (d != 2 && piece.shape()[d] != clip_.shape()[d]) {
            return false;
        }
    }
    vx::ops::slice_assign<float>(&clip_, 2, written_, written_ + piece.shape()[2], piece);
    written_ += piece.shape()[2];
    return true;
}

vx::Tensor<float> ClipWriter::take() {
    // A short clip is cut to the frames written, so the unfilled rest never reaches the caller; a
    // full one is moved out without a copy.
    vx::Tensor<float> clip = written_ < frames_ && !clip_.empty() ? vx::ops::slice<float>(clip_, 2, 0, written_)
                                                                    : std::move(clip_);
    clip_    = {};
    written_ = 0;
    return clip;
}
