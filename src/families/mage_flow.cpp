// Mage Flow family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/mage_flow/mage_flow_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/mage_flow/mage_flow.h"
#include "model/te/llm_vision_names.h"
#include "model/vae/mage_flow/mage_flow_vae.h"

// Makes the text conditioner and the transformer only; the autoencoder comes from
// build_mage_autoencoder, which the record below names. Both read the same tensor catalogue, but
// each runs on the backend chosen for its own module, so the two can sit on different devices.
bool build_mage_flow(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                     vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        MageFlow::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<MageFlow::MageFlowRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

// The options and the version are ignored, as the family has one record and one autoencoder.
std::shared_ptr<VAE> build_mage_autoencoder(const vx::model_builders::Context& context,
                                            const vx::model_builders::VAEOptions&, VXVersion) {
    return std::make_shared<MageFlowVAE::MageFlowVAERunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_VAE),
                                                    *context.tensors, "first_stage_model", context.manager);
}

namespace {

// Qwen Image's blocks over a 128-wide latent input (Lens, as wide, ranks before).
bool detect_mage_flow(const DetectionInput& in) {
    // The block name alone would also match other models built from the same blocks, so the input
    // width has to agree as well. It equals latent_channels in the record, because a down factor
    // of 1 folds no neighbouring latents together.
    return in.entry_contains({"model.diffusion_model.transformer_blocks.0.img_mod.1.weight"}) &&
           in.width_of(in.find("model.diffusion_model.img_in.weight")) == 128;
}

} // namespace

// Lens passes the width test too, so the rank has to keep this test behind that one.
constexpr VersionDetection kMageFlowDetection{DetectionPass::Entry, 110, detect_mage_flow};

const std::vector<ModelDefinition>& mage_flow_definitions() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition mage_flow = model_record(VERSION_MAGE_FLOW, "Mage Flow", build_mage_flow);
        mage_flow.traits.is_dit               = true;
        mage_flow.traits.ref_image_edit       = true;
        mage_flow.default_prediction          = VX_PRED_SD3_FLOW;
        mage_flow.default_flow_shift          = 6.0f;
        mage_flow.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        mage_flow.default_scheduler           = VX_SCHEDULER_DISCRETE;
        mage_flow.diffusion_model_down_factor = 1;
        mage_flow.latent_channels             = 128;
        mage_flow.image_channels              = 3;
        mage_flow.default_ref_image_preset    = "mage_flow";
        mage_flow.build_autoencoder           = build_mage_autoencoder;
        mage_flow.detection = kMageFlowDetection;
        mage_flow.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        // A side of 1024 pixels gives 64 latent positions, and the down factor of 1 leaves them as
        // 64 tokens.
        mage_flow.traits.autoencoder_pixels_per_latent = 16;
        mage_flow.traits.autoencoder_names_as_stored   = true;

        return std::vector<ModelDefinition>{mage_flow};
    }();
    return definitions;
}
