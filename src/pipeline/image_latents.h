// The latents of an image generation: before conditioning and sampling, the
// input images of a request become the tensors the sampler needs (the
// starting latent and the image-to-image cut of the schedule, the inpainting
// mask, the channels inpaint, edit and control models concatenate to their
// input, the control image, the reference images with their latents, and the
// packing of the ZoduRuv-U3 image variants). The video road fills and reads
// the same latents record.
//
// Tensors are [width, height, channels, batch] (dimension 0 fastest).
// Failures log one error line and return an empty result.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/records/condition_records.h"
#include "core/records/config_records.h"
#include "core/records/generation_latents.h"
#include "core/tensor/tensor.h"
#include "registry/ref_image_presets.h"

namespace vx::pipeline {

class GenerationContext;

struct GenerationRequest;
struct SamplePlan;

using vx::ImageGenerationLatents;

// The three conditions of one generation: positive prompt, negative prompt
// and the image-guidance condition.
struct ImageGenerationEmbeds {
    VXCondition cond;
    VXCondition uncond;
    VXCondition img_cond;
};

// Turns the (already preprocessed) input images of `config` into the latents
// record. May cut the plan's schedule for image-to-image and change the
// request's guidance when an edit model has no reference image. Empty after
// one error line when the generation cannot go on.
std::optional<ImageGenerationLatents> prepare_image_generation_latents(GenerationContext* context,
                                                                       const vx::ImageConfig* config,
                                                                       GenerationRequest* request, SamplePlan* plan,
                                                                       const RefImageParams& ref_params);

// The image [W, H, C, N] with `channels` channels: to 4, an alpha plane of 1
// is appended (a grey image is first repeated into three channels); to 3, the
// first three are kept. Other conversions are refused: an empty tensor after
// an error line. An empty image is returned unchanged.
vx::Tensor<float> ensure_image_tensor_channels(vx::Tensor<float> image, int channels);

// The latent the in-network control branch (control_in_diffusion_model) of
// the context's version reads of control pixels, by its record's
// encode_control_latent hook. Empty after an error line on failure.
vx::Tensor<float> encode_control_latent(GenerationContext* context, const vx::Tensor<float>& control_image);

// The R-E3-Ravav latent [w, h, 1, 24 + ceil(128 / (w h)), 1]: the latent's
// values first, then the 128 values of the packed audio part taken from
// `previous` (zeros when it is empty).
vx::Tensor<float> pack_ph3_image_latent(const vx::Tensor<float>& latent, const vx::Tensor<float>& previous);

// Reference images resized by the sizing rules of registry/generation_input_rules.h,
// sides on a 32-pixel grid: the short side brought to at least 1024 and at
// most `largest_short_side` (ShortSideRange), or the image shrunk to at most
// `pixel_budget` pixels (OutputArea).
vx::Tensor<float> resize_short_side_into_range(const vx::Tensor<float>& image, int64_t largest_short_side);
vx::Tensor<float> resize_within_pixel_budget(const vx::Tensor<float>& image, int64_t pixel_budget);

} // namespace vx::pipeline
