// Stand-in for the image latent preparation until the full one lands: the
// starting latent of text-to-image (a zero latent) and of image-to-image (the
// encoded init image with the schedule cut by the strength). Requests that need
// more (masks, control, reference images) are refused with an error line.
#pragma once

#include <optional>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/tensor.h"
#include "model/ref_image_presets.h"
#include "pipeline/config_records.h"
#include "pipeline/video.h"

class VeltrixGGML;

namespace vx::pipeline {

struct GenerationRequest;
struct SamplePlan;

struct ImageGenerationLatents {
    Tensor<float> init_latent;
    Tensor<float> concat_latent;
    Tensor<float> uncond_concat_latent;
    Tensor<float> control_image;
    std::vector<Tensor<float>> ref_images;
    std::vector<Tensor<float>> ref_latents;
    std::vector<MiniMaxH3ReferenceBlock> reference_blocks;
    Tensor<float> denoise_mask;
};

struct ImageGenerationEmbeds {
    VXCondition cond;
    VXCondition uncond;
    VXCondition img_cond;
};

std::optional<ImageGenerationLatents> prepare_image_generation_latents(VeltrixGGML* engine,
                                                                       const ImageConfig* config,
                                                                       GenerationRequest* request, SamplePlan* plan,
                                                                       const RefImageParams& ref_image_params);

} // namespace vx::pipeline
