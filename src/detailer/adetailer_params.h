// The settings of one detailing run.
#pragma once

#include <cstdint>

#include "veltrix.h"

namespace vx::detailer {

// How mask_k_largest ranks the detections.
enum class MaskFilterMethod : uint8_t { Area = 0, Confidence = 1 };

// The order in which the masks are redrawn.
enum class MaskSortBy : int32_t { None = 0, LeftToRight = 1, CenterToEdge = 2, Area = 3 };

struct ADetailerParams {
    const char* prompt          = nullptr; // detailer prompt ("[SEP]" segments, "[PROMPT]" markers)
    const char* negative_prompt = nullptr;

    // Detector.
    int32_t input_size     = 640;   // side of the square detector input, a multiple of 32
    float   confidence     = 0.3f;  // minimum class score of a kept detection (equal is kept)
    float   nms_threshold  = 0.45f; // same-class IoU above which the weaker detection goes
    int32_t max_detections = 100;   // most detections returned

    // Detections to masks.
    int32_t          mask_k_largest     = 0; // keep the k best detections; 0 keeps all
    MaskFilterMethod mask_filter_method = MaskFilterMethod::Area;
    float            mask_min_ratio     = 0.0f; // box area over image area
    float            mask_max_ratio     = 1.0f;
    int32_t          dilate_erode       = 4; // > 0 dilates, < 0 erodes, with a square of this side
    int32_t          x_offset           = 0; // to the right
    int32_t          y_offset           = 0; // upward
    bool             merge_masks        = false;
    bool             invert_mask        = false;
    MaskSortBy       sort_by            = MaskSortBy::None;

    // Redrawing.
    int32_t          mask_blur           = 4;  // blur radius of the compositing mask
    int32_t          inpaint_padding     = 32; // pixels around the mask's bounding box
    bool             inpaint_only_masked = true;
    int32_t          inpaint_width       = 512;
    int32_t          inpaint_height      = 512;
    float            denoising_strength  = 0.4f;
    int32_t          steps               = 0;     // 0 keeps the configuration's
    float            cfg_scale           = -1.0f; // negative keeps the configuration's
    vx_sample_method_t  sample_method       = VX_SAMPLE_METHOD_COUNT; // keeps the configuration's
    vx_scheduler_t      scheduler           = VX_SCHEDULER_COUNT;     // keeps the configuration's
};

} // namespace vx::detailer
