// From a finished image to detections: the letterboxed square input of the
// YOLOv8 detector, and the decoding of its raw output [A, C] into boxes in
// image pixels, sorted by confidence and thinned by per-class non-maximum
// suppression.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records/result_records.h"
#include "core/tensor/tensor.h"
#include "detailer/adetailer_params.h"

namespace vx::detailer {

// One detected object: corners in source-image pixels (x2 > x1, y2 > y1),
// its class score in (0, 1) and class index.
struct ADetailerDetection {
    float   x1         = 0.0f;
    float   y1         = 0.0f;
    float   x2         = 0.0f;
    float   y2         = 0.0f;
    float   confidence = 0.0f;
    int32_t class_id   = 0;
};

// The image scaled to fit an S x S square, centred, on grey 114/255.
struct LetterboxInput {
    vx::Tensor<float> tensor; // [S, S, 3, 1], values in [0, 1]
    float             scale = 1.0f;
    int32_t           pad_x = 0;
    int32_t           pad_y = 0;
};

// The letterboxed detector input of side `input_size` (> 0) for a non-empty image.
LetterboxInput letterbox_image(const Image& image, int32_t input_size);

// Intersection over union of two boxes; 0 when the union is not positive.
float box_iou(const ADetailerDetection& a, const ADetailerDetection& b);

// Decodes the detector output [A, C] (channel c of anchor a at c * A + a) of
// an input of side params.input_size letterboxed from a width x height image:
// class scores through the logistic function, box sides as the expected bin of
// a softmax over reg_max bins, back through the letterbox, clamped to the
// image; then sorted by confidence, highest first, and suppressed per class.
// A channel or anchor count that does not fit the configuration logs an
// error and gives nothing.
std::vector<ADetailerDetection> decode_detections(const vx::Tensor<float>& output, const LetterboxInput& letterbox,
                                                  uint32_t width, uint32_t height, int32_t reg_max,
                                                  int32_t num_classes, const ADetailerParams& params);

// The display name of a class: its entry in `class_names` when that is not
// empty, otherwise "class_" and the id.
std::string object_name(const std::vector<std::string>& class_names, int32_t class_id);

} // namespace vx::detailer
