// Wrap-around of rotary tables for tileable output.
//
// Inside every image region of a token sequence, each frequency of the axis
// that carries the column (circular_x) or the row (circular_y) is replaced by
// the nearest frequency that makes a whole number of turns over the image's
// width (or height): turns · 2π / size. A token's rotation then repeats one
// image width (or height) further on. Text tokens, other axes and axes whose
// flag is off keep their values.
#pragma once

#include <vector>

#include "model/common/rope.h"

namespace Rope {

// The embedding's values with the wrapped axes made periodic, moved out; the
// values unchanged (and nothing checked) when both flags are off. The record
// must be consistent (batch size, token count, one frequency per column,
// regions inside one batch item's sequence): a broken record is fatal.
std::vector<float> apply_circular(Embedding embedding, bool circular_x, bool circular_y);

} // namespace Rope
