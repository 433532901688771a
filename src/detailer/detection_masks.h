// From detections to the masks a detailing pass redraws: the area filter,
// the k best and the order of the detections; one filled box per detection,
// shifted, grown or shrunk, merged and inverted; and the crop around a mask
// that one inpainting generation repaints.
#pragma once

#include <cstdint>
#include <vector>

#include "detailer/adetailer_params.h"
#include "detailer/detection_decoding.h"
#include "detailer/image_ops.h"

namespace vx::detailer {

// The detections whose box covers between mask_min_ratio and mask_max_ratio
// of the width x height image, cut to the mask_k_largest best (by area or
// confidence, best first) and ordered by sort_by.
std::vector<ADetailerDetection> filter_and_sort_detections(std::vector<ADetailerDetection> detections,
                                                           const ADetailerParams& params, uint32_t width,
                                                           uint32_t height);

// One mask per detection over the width x height image (its box filled with
// 255, moved by the offsets, dilated or eroded), empty ones dropped; then
// merged into one and inverted as the settings say. Each mask's bytes cover
// only the block its pixels lie in (an inverted mask reads 255 outside it).
std::vector<Mask> detection_masks(const std::vector<ADetailerDetection>& detections, const ADetailerParams& params,
                                  int32_t width, int32_t height);

// The region of the W x H image one mask's generation repaints: the whole
// image, or the padded bounding box of the mask's non-zero pixels widened to
// the canvas aspect, centred and kept inside the image. False for a mask
// without non-zero pixels.
bool inpaint_crop_region(const Mask& mask, const ADetailerParams& params, int32_t W, int32_t H, CropRegion* crop);

// The mask over the crop resampled (nearest pixel) to out_width x out_height.
// Empty bytes when they cannot be allocated.
Mask crop_mask(const Mask& mask, const CropRegion& crop, int32_t out_width, int32_t out_height);

// The mask's values over `window`, as a mask covering exactly it.
Mask mask_window(const Mask& mask, const CropRegion& window);

} // namespace vx::detailer
