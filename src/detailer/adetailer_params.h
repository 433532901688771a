// The settings of one detailing run.
#pragma once

#include <cstdint>

namespace vx::detailer {

struct ADetailerParams {
    int32_t input_size     = 640;   // side of the square detector input, a multiple of 32
    float   confidence     = 0.3f;  // minimum class score of a kept detection (equal is kept)
    float   nms_threshold  = 0.45f; // same-class IoU above which the weaker detection goes
    int32_t max_detections = 100;   // most detections returned
};

} // namespace vx::detailer
