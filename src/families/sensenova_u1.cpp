// SenseNova U1.5 family registration: its model version record and its
// builder. The record's pixel flag gives it the identity autoencoder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/sensenova_u1/sensenova_u1_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/sensenova_u1/denoiser.h"
#include "model/diffusion/sensenova_u1/sensenova_u1.h"

// The conditioner is built from the tokenizers alone and takes no tensors or backend; the
// diffusion runner receives the loaded tensors. Returns true in every case.
bool build_sensenova_u1(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                        vx::model_builders::CoreRunners& runners) {
    runners.conditioner     = std::make_shared<SenseNovaU1Conditioner>(tokenizers);
    runners.diffusion_model = std::make_shared<SenseNovaU1::SenseNovaU1Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "", context.manager);
    return true;
}

namespace {

// One tensor of layer 0 identifies the model, so a file without that tensor is not detected here
// even if it holds the other layers.
bool detect_sensenova_u1(const DetectionInput& in) {
    return in.entry_contains({"language_model.model.layers.0.self_attn.q_proj_mot_gen.weight"});
}

// The network takes the prompt as token ids, handed over through params->extra.
// evaluation.condition is dereferenced unchecked, so it must be set before this runs.
void fill_sensenova_u1_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs&,
                             const ConditionEvaluation& evaluation) {
    params->extra = SenseNovaU1Extra{non_empty(evaluation.condition->input_ids)};
}

// Returns the name of the input that is lacking, or null when the condition is complete. It tests
// the same input_ids that fill_sensenova_u1_extra passes on.
const char* sensenova_u1_missing_input(const VXCondition& condition) {
    return condition.input_ids.empty() ? "prompt token ids" : nullptr;
}

} // namespace

constexpr VersionDetection kSenseNovaU1Detection{DetectionPass::Entry, 90, detect_sensenova_u1};
// The extra type named here must be the one the fill function stores, SenseNovaU1Extra.
constexpr DiffusionStepFill kSenseNovaU1StepFill{&diffusion_extra_kind<SenseNovaU1Extra>,
                                                 fill_sensenova_u1_extra, nullptr, sensenova_u1_missing_input};

// Builds the single record on the first call and returns the same vector afterwards.
const std::vector<ModelDefinition>& sensenova_u1_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition sensenova_u1_5 = model_record(VERSION_SENSENOVA_U1_5, "SenseNova U1.5", build_sensenova_u1);
        sensenova_u1_5.traits.is_dit               = true;
        // One pixel per latent, together with three latent channels for three image channels,
        // means that the model works on the image at full size with no compression.
        sensenova_u1_5.traits.autoencoder_pixels_per_latent = 1;
        // The same value must appear as a key in denoising.predictions below, where it selects
        // build_flow_denoiser.
        sensenova_u1_5.default_prediction          = VX_PRED_SENSENOVA_U1_FLOW;
        sensenova_u1_5.default_flow_shift          = 3.0f;
        sensenova_u1_5.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        sensenova_u1_5.default_scheduler           = VX_SCHEDULER_DISCRETE;
        sensenova_u1_5.diffusion_model_down_factor = 32;
        sensenova_u1_5.latent_channels             = 3;
        sensenova_u1_5.image_channels              = 3;
        sensenova_u1_5.detection = kSenseNovaU1Detection;
        sensenova_u1_5.step_fill = kSenseNovaU1StepFill;
        sensenova_u1_5.denoising.predictions = {{VX_PRED_SENSENOVA_U1_FLOW, SenseNovaU1::build_flow_denoiser}};
        sensenova_u1_5.traits.negative_condition = NegativeCondition::OwnConditioner;

        // The vector takes a copy, so a field set after this point would not reach the record.
        return std::vector<ModelDefinition>{sensenova_u1_5};
    }();
    return definitions;
}
