// Reference-image handling of a generation (RefImageParams) and the named
// presets of it (REF_IMAGE_PRESETS) that model versions select by default and
// requests by name. The field names are also the keys of the reference-image
// argument string.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "registry/ref_index_mode.h"

// How a reference image is resized for the vision encoder: unchanged, by its
// longer side (pixels), or by its pixel count.
enum class RefImageResizeMode : int32_t {
    NONE         = 0,
    LONGEST_SIDE = 1,
    AREA         = 2,
};

// Target size of a reference image for the ZoduRuv-U3 versions: the output's
// pixel area, or a shorter side of 2048 pixels.
enum class RefImageSizeMode : int32_t {
    MATCH = 0,
    MAX   = 1,
};

struct RefImageParams {
    bool pass_to_vlm                   = false; // the conditioner's vision part sees the references
    bool pass_to_dit                   = true;  // their latents go to the diffusion network
    Rope::RefIndexMode ref_index_mode  = Rope::RefIndexMode::FIXED;
    bool force_ref_timestep_zero       = false; // reference tokens use timestep zero
    bool resize_before_vae             = true;  // resize before encoding, else encode at own size
    int32_t vae_input_max_pixels       = -1;    // pixel budget; below 1: the pipeline's default
    RefImageResizeMode vlm_resize_mode = RefImageResizeMode::AREA;
    int32_t vlm_min_size               = -1; // bounds of vlm_resize_mode; below 1: the conditioner's default
    int32_t vlm_max_size               = -1;
    bool resize_vae_to_target          = false; // resize every reference to the output size
    bool resize_single_ref_to_target   = false; // the same, only for a single reference
    bool vae_size_buckets              = false; // VAE input size from the pipeline's size buckets
    bool vae_center_crop               = false; // resize and centre-crop instead of stretching
    bool vlm_use_vae_input             = false; // the vision encoder sees the VAE-resized image
    RefImageSizeMode ref_image_size    = RefImageSizeMode::MATCH;
};

// Complete RefImageParams values by exact, case-sensitive key. "default" is
// never a key: a version naming it takes the defaults above.
extern const std::map<std::string, RefImageParams> REF_IMAGE_PRESETS;
