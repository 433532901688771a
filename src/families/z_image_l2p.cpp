// Z-Image L2P family registration: its model version record and its builder.
// The record's pixel flag gives it the identity autoencoder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/z_image/z_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/z_image/tensor_names.h"
#include "model/diffusion/z_image/z_image_l2p.h"

// Uses the same conditioner class and settings function as Z-Image, but its own runner, which
// takes no version. context.backends and context.tensors must be set, as they are dereferenced
// unchecked; the result is true on the one path there is.
bool build_z_image_l2p(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                       vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        ZImage::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<ZImageL2P::ZImageL2PRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// Z-Image's caption embedder with a local pixel decoder.
bool detect_z_image_l2p(const DetectionInput& in) {
    // The first key is shared with Z-Image, so the decoder key is what tells the two apart; both
    // must be there.
    return in.entry_contains({"model.diffusion_model.cap_embedder.0.weight"}) &&
           in.has("model.diffusion_model.local_decoder.out_conv.weight");
}

} // namespace

// Rank 200 must stay below Z-Image's 210. Z-Image tests just the caption embedder and would claim
// these files if it were asked first.
constexpr VersionDetection kZImageL2PDetection{DetectionPass::Entry, 200, detect_z_image_l2p};

const std::vector<ModelDefinition>& z_image_l2p_definitions() {
    // The list is made once, on the first call, and later calls return a reference to the same
    // one.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition z_image_l2p = model_record(VERSION_Z_IMAGE_L2P, "Z-Image L2P", build_z_image_l2p);
        z_image_l2p.traits.is_dit               = true;
        // One pixel per latent position, together with the three latent channels set below, means
        // that the latent has the size and channel count of the image itself.
        z_image_l2p.traits.autoencoder_pixels_per_latent = 1;
        z_image_l2p.default_prediction          = VX_PRED_SD3_FLOW;
        z_image_l2p.default_flow_shift          = 3.0f;
        z_image_l2p.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        z_image_l2p.default_scheduler           = VX_SCHEDULER_DISCRETE;
        z_image_l2p.diffusion_model_down_factor = 16;
        z_image_l2p.latent_channels             = 3;
        z_image_l2p.image_channels              = 3;
        z_image_l2p.detection = kZImageL2PDetection;
        // Its transformer is built on Z-Image's and stored under the same names.
        z_image_l2p.tensor_names.diffusion_model = ZImage::convert_dit_name;
        // Unlike Z-Image's record, this one sets no step fill and no control encoder, so it has no
        // control branch to feed.
        z_image_l2p.traits.timestep_input = TimestepInput::Reversed;

        return std::vector<ModelDefinition>{z_image_l2p};
    }();
    return definitions;
}
