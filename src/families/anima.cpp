// Anima family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>
#include <optional>
#include <string>

#include "conditioning/anima/anima_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/anima/tensor_names.h"
#include "model/diffusion/anima/anima.h"
#include "registry/network_override.h"

bool build_anima(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    // The override entry is optional; without one the conditioner is given an empty description.
    const std::optional<vx::NetworkOverride> entry = vx::network_override("anima");
    const std::string t5_description               = entry ? entry->t5_description : std::string();
    runners.conditioner = std::make_shared<AnimaConditioner>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                             *context.tensors, context.manager, tokenizers,
                                                             t5_description);
    // Both runners read the same tensor map and share one manager, but each asks for the backend
    // of its own module, so text encoding and diffusion can sit on different devices.
    runners.diffusion_model = std::make_shared<Anima::AnimaRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// Recognizes the family by one tensor of its LLM adapter, under the name stored in the file,
// before convert_dit_name adds "net.".
bool detect_anima(const DetectionInput& in) {
    return in.entry_contains({"llm_adapter.blocks.0.cross_attn.q_proj.weight"});
}

// Dereferences the evaluation's condition unchecked, so it must be set. The auxiliary token ids
// and weights each pass through non_empty on their own.
void fill_anima_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs&,
                      const ConditionEvaluation& evaluation) {
    const VXCondition& c = *evaluation.condition;
    params->extra        = AnimaExtra{non_empty(c.aux_token_ids), non_empty(c.aux_token_weights)};
}

} // namespace

constexpr VersionDetection kAnimaDetection{DetectionPass::Entry, 150, detect_anima};
// The kind function and the fill function must name the same extra type, AnimaExtra; change them
// together.
constexpr DiffusionStepFill kAnimaStepFill{&diffusion_extra_kind<AnimaExtra>, fill_anima_extra};

// The list is built on the first call, thread-safely, and lives until the program ends, so callers
// may keep the reference.
const std::vector<ModelDefinition>& anima_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition anima = model_record(VERSION_ANIMA, "Anima", build_anima);
        anima.traits.is_dit                 = true;
        anima.latent_projection             = &WAN::wan21_latent_projection;
        anima.traits.video_tiny_autoencoder = true;
        anima.default_prediction            = VX_PRED_SD3_FLOW;
        anima.default_flow_shift            = 3.0f;
        anima.default_sample_method         = VX_SAMPLE_METHOD_EULER;
        anima.default_scheduler             = VX_SCHEDULER_DISCRETE;
        anima.diffusion_model_down_factor   = 1;
        anima.latent_channels               = 16;
        anima.image_channels                = 3;
        anima.default_ref_image_preset      = "cosmos_reference";
        use_wan_autoencoder(anima);
        anima.detection = kAnimaDetection;
        // For example, "llm_adapter.blocks.0.cross_attn.q_proj.weight" becomes
        // "net.llm_adapter.blocks.0.cross_attn.q_proj.weight".
        anima.tensor_names.diffusion_model = Anima::convert_dit_name;
        anima.step_fill = kAnimaStepFill;
        anima.traits.timestep_input = TimestepInput::Unit;

        // The vector takes a copy of the record, so every field has to be set above this line.
        return std::vector<ModelDefinition>{anima};
    }();
    return definitions;
}
