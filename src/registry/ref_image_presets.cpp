#include "registry/ref_image_presets.h"

namespace {
using Index = Rope::RefIndexMode;
using Vlm   = RefImageResizeMode;
using Size  = RefImageSizeMode;
} // namespace

// Values in field order: pass_to_vlm, pass_to_dit, ref_index_mode, force_ref_timestep_zero,
// resize_before_vae, vae_input_max_pixels, vlm_resize_mode, vlm_min_size, vlm_max_size,
// resize_vae_to_target, resize_single_ref_to_target, vae_size_buckets, vae_center_crop,
// vlm_use_vae_input, ref_image_size.
const std::map<std::string, RefImageParams> REF_IMAGE_PRESETS = {
    {"fibo2",
     {true, true, Index::INCREASE, false, true, -1, Vlm::LONGEST_SIDE, -1, 768, false, true, true, true, true, Size::MATCH}},
    {"flux_kontext",
     {false, true, Index::FIXED, false, true, -1, Vlm::NONE, -1, -1, false, false, false, false, false, Size::MATCH}},
    {"longcat",
     {true, true, Index::FIXED, false, true, -1, Vlm::AREA, -1, -1, false, false, false, false, false, Size::MATCH}},
    {"flux2",
     {false, true, Index::INCREASE, false, true, -1, Vlm::NONE, -1, -1, false, false, false, false, false, Size::MATCH}},
    {"qwen",
     {true, true, Index::INCREASE, false, true, -1, Vlm::AREA, -1, -1, false, false, false, false, false, Size::MATCH}},
    {"qwen_layered",
     {true, true, Index::DECREASE, false, true, -1, Vlm::AREA, -1, -1, false, false, false, false, false, Size::MATCH}},
    {"mage_flow",
     {true, true, Index::INCREASE, false, true, -1, Vlm::LONGEST_SIDE, -1, 384, true, false, false, false, false, Size::MATCH}},
    {"z_image_omni",
     {true, true, Index::FIXED, false, true, -1, Vlm::AREA, -1, -1, false, false, false, false, false, Size::MATCH}},
    {"krea2_pelmar_edit",
     {true, true, Index::INCREASE, true, true, -1, Vlm::AREA, -1, -1, false, false, false, false, false, Size::MATCH}},
    {"krea2_edit",
     {true, true, Index::INCREASE, false, true, -1, Vlm::LONGEST_SIDE, 768, 768, false, false, false, false, false, Size::MATCH}},
    {"llada_image",
     {true, true, Index::FIXED, true, true, -1, Vlm::NONE, -1, -1, true, false, false, false, false, Size::MATCH}},
    {"cosmos_reference",
     {false, true, Index::INCREASE, false, false, -1, Vlm::NONE, -1, -1, false, false, false, false, false, Size::MATCH}},
};
