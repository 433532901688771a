/*
 * Builds the starting latent, and refuses requests with inputs it cannot handle before any
 * encoding is done. Without an init image the engine makes a latent of the requested size; with
 * one, the image is encoded and the schedule shortened by the strength. The plan is changed in
 * place, so sampling must read it after this call.
 */
#include "pipeline/image_latents_stand_in.h"

#include "core/image_conversion.h"
#include "core/log.h"
#include "core/tensor_ops.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/request.h"

namespace vx::pipeline {

std::optional<ImageGenerationLatents> prepare_image_generation_latents(VeltrixGGML* engine,
                                                                       const ImageConfig* config,
                                                                       GenerationRequest* request, SamplePlan* plan,
                                                                       const RefImageParams& ref_image_params) {
    (void)ref_image_params;
    if (config->mask_image.data != nullptr || config->control_image.data != nullptr || config->ref_image_count > 0) {
        LOG_ERROR("mask, control and reference images are not supported yet");
        return std::nullopt;
    }
    ImageGenerationLatents latents;
    if (config->init_image.data == nullptr) {
        latents.init_latent = engine->generate_init_latent(request->width, request->height);
        return latents;
    }
    LOG_INFO("IMG2IMG");
    Tensor<float> pixels = vx_image_to_tensor(config->init_image, request->width, request->height, true);
    // With 3 image channels, a 4-channel picture loses its last one here.
    if (pixels.shape().size() == 4 && pixels.shape()[2] > engine->get_image_channels()) {
        pixels = ops::slice(pixels, 2, 0, engine->get_image_channels());
    }
    latents.init_latent = engine->encode_first_stage(pixels);
    if (latents.init_latent.empty()) {
        LOG_ERROR("failed to encode init image");
        return std::nullopt;
    }
    if (request->strength < 1.0f && plan->sample_steps > 0) {
        size_t t_enc = static_cast<size_t>(plan->sample_steps * request->strength);
        // Rounding can lift the product to the full count; one step is still cut then.
        if (t_enc == static_cast<size_t>(plan->sample_steps)) {
            t_enc = plan->sample_steps - 1;
        }
        LOG_INFO("target t_enc is %zu steps", t_enc);
        // 20 steps at strength 0.75 give 15: the first 5 of 21 sigmas go, 16 stay, and the step
        // count becomes 15.
        plan->sigmas.erase(plan->sigmas.begin(), plan->sigmas.begin() + (plan->sample_steps - t_enc));
        plan->sample_steps = static_cast<int32_t>(plan->sigmas.size()) - 1;
    }
    return latents;
}

} // namespace vx::pipeline
