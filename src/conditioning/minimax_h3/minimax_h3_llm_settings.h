// The shared LLM conditioner's settings for the ZoduRuv-U3 group (ZoduRuv-U3,
// R-E3-Ravav, RoroRuv-A3-Vedid): no chat markup, labelled presentation items
// and reference pictures, R-E3-Ravav's edit-reference rewrite, the Qwen3-VL-32B
// encoder or Qwen3-VL-4B with the image-text connector, the group's own image
// preparation and the text mask around images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"

namespace MiniMaxH3 {

// The width of the text encoder the group takes without the image-text
// connector. Real checkpoints always use the default; tests register a
// narrower one under kZoduRuvEncoderOverrideKey.
struct ZoduRuvEncoderShape {
    int64_t hidden_size = 5120;
};
inline constexpr const char* kZoduRuvEncoderOverrideKey = "zoduruv_conditioner";

// The settings of VERSION_ZODURUV_U3, VERSION_R_E3_RAVAV or VERSION_RORORUV_A3_VEDID.
LLMConditionerSettings llm_conditioner_settings(VXVersion version);

// The time text of a video frame pair starting at frame j of F: the mean of
// both frames' timestamps (k · 0.5 past the given ones), one decimal.
std::string video_pair_time(const std::vector<float>& timestamps, size_t j, size_t frames);

// The preparation of an image [w, h, C, 1] in 0..1 for the vision tower with
// factor f = patch · merge: sides multiples of f within the pixel limits,
// values mapped to -1..1.
vx::Tensor<float> zoduruv_prepare_image(const vx::Tensor<float>& image, int factor);

} // namespace MiniMaxH3
