// Image generation, end to end: one call resolves the request, prepares the
// latents, conditions the prompts, samples each image of the batch, runs the
// optional hires pass and decodes the latents into 8-bit images, each with its
// generation-info document.
//
// Everything runs on the calling thread inside the context's execution
// scope; everything allocated lives for the one call except the images handed
// to the caller. Cancellation (the context's cancel mode) is read between
// images, around the hires pass and before each decoded latent.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records/config_records.h"
#include "core/records/result_records.h"
#include "core/tensor/tensor.h"

namespace vx::pipeline {

class GenerationContext;

struct GenerationRequest;

// The learned image upscaler of the hires pass (pipeline/image_upscale.h).
class ImageUpscaleModel;

// Keeps the context's wrap-around switches consistent with autoencoder
// tiling for one call, and restores the context's switches when it ends.
class ImageVaeAxesGuard {
public:
    ImageVaeAxesGuard(GenerationContext* context, const ImageConfig& config, const GenerationRequest& request);
    ~ImageVaeAxesGuard();
    ImageVaeAxesGuard(const ImageVaeAxesGuard&)            = delete;
    ImageVaeAxesGuard& operator=(const ImageVaeAxesGuard&) = delete;

private:
    GenerationContext* context_ = nullptr;
    bool circular_x_     = false;
    bool circular_y_     = false;
};

// Runs one image generation. The out-pointers (each may be null) are cleared
// first; on success `images` receives `*count` heap images (free them with
// vx::free_images; they are freed here when `images` is null) and `infos`
// one generation-info document per image. False after one error line; no
// partial result is returned.
bool generate_image(GenerationContext* context, const ImageConfig* config, Image** images, int32_t* count,
                    std::vector<nlohmann::json>* infos);

// The latent enlarged to the hires target of the request, or an empty tensor
// after an error line. `model` is the learned upscaler of upscaler "Model".
Tensor<float> upscale_hires_latent(GenerationContext* context, const Tensor<float>& latent,
                                   const GenerationRequest& request, ImageUpscaleModel* model);

// Decodes the finished latents into heap images (one per latent, or per
// frame of an AnimateDiff latent, or per layer of a layered latent); null
// after an error line.
Image* decode_image_outputs(GenerationContext* context, const GenerationRequest& request,
                            const std::vector<Tensor<float>>& latents, int32_t* count);

} // namespace vx::pipeline
