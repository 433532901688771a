// Ideogram 4 family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/ideogram4/ideogram4_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/ideogram4/ideogram4.h"
#include "model/te/llm_vision_names.h"

// Conditioner and diffusion network take their weights from the same tensor catalogue and manager,
// but each runs on the backend of its own module. The conditioner's `false` stands where LingBot
// Video passes the result of its vision tower search, so this text encoder is built without one.
bool build_ideogram4(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                     vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Ideogram4::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Ideogram4::Ideogram4Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// One tensor name decides the family. It is given without the "model.diffusion_model." prefix,
// unlike the markers of the neighbouring families.
bool detect_ideogram4(const DetectionInput& in) { return in.entry_contains({"embed_image_indicator.weight"}); }

} // namespace

constexpr VersionDetection kIdeogram4Detection{DetectionPass::Entry, 20, detect_ideogram4};

const std::vector<ModelDefinition>& ideogram4_definitions() {
    // The lambda runs once, on the first call, and later calls return a reference to the same
    // vector. Building inside the function also avoids depending on the initialization order of
    // globals in other source files.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition ideogram4 = model_record(VERSION_IDEOGRAM4, "Ideogram 4", build_ideogram4);
        ideogram4.traits.is_dit                = true;
        ideogram4.traits.patchified_kl_latents = true;
        ideogram4.latent_projection            = &Flux2::latent_projection;
        ideogram4.default_prediction           = VX_PRED_SD3_FLOW;
        // In the usual flow shift, s * t / (1 + (s - 1) * t), a shift of 1 leaves t as it is.
        ideogram4.default_flow_shift           = 1.0f;
        ideogram4.default_sample_method        = VX_SAMPLE_METHOD_EULER;
        ideogram4.default_scheduler            = VX_SCHEDULER_LOGIT_NORMAL;
        ideogram4.diffusion_model_down_factor  = 1;
        ideogram4.latent_channels              = 128;
        ideogram4.image_channels               = 3;
        ideogram4.detection = kIdeogram4Detection;
        ideogram4.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        // The conditioner is built without vision, so vision tensors in a file have no user here;
        // both spellings of their prefix are listed.
        ideogram4.ignorable_tensors = {"text_encoders.llm.lm_head.", "text_encoders.llm.visual.",
                                       "text_encoders.llm.vision_model.", "text_encoders.llm.tokenizer_json"};
        // At 16 pixels per latent cell, a 1024-pixel side gives 64 cells, each carrying the 128
        // channels set above.
        ideogram4.traits.autoencoder_pixels_per_latent = 16;
        ideogram4.traits.negative_condition = NegativeCondition::UnitGlobal;
        ideogram4.traits.timestep_input              = TimestepInput::Reversed;

        return std::vector<ModelDefinition>{ideogram4};
    }();
    return definitions;
}
