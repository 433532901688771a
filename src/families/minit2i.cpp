// MiniT2I family registration: its model version record and its builder. The
// record's pixel flag gives it the identity autoencoder.
#include "families/model_families.h"

#include <memory>
#include <optional>
#include <string>

#include "conditioning/minit2i/minit2i_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/minit2i/denoiser.h"
#include "families/minit2i/image_size.h"
#include "model/diffusion/minit2i/minit2i.h"
#include "registry/network_override.h"

// Creates the text conditioner and the diffusion network, each on its own module's backend, from
// the same tensors and manager. The tokenizer configuration is not used.
bool build_minit2i(const vx::model_builders::Context& context, const TokenizerConfig&,
                   vx::model_builders::CoreRunners& runners) {
    // Tiny test sets carry their own tokenizer description.
    const std::optional<vx::NetworkOverride> entry = vx::network_override("MiniT2I");
    const std::string t5_description               = entry ? entry->t5_description : std::string();
    runners.conditioner = std::make_shared<MiniT2IConditioner>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                               *context.tensors, context.manager, t5_description);
    runners.diffusion_model = std::make_shared<MiniT2I::MiniT2IRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors,
        "model.diffusion_model.model.net", context.manager);
    return true;
}

namespace {

// One tensor name is enough to recognise the family.
bool detect_minit2i(const DetectionInput& in) { return in.entry_contains({"net.img_embedder.proj1.weight"}); }

void fill_minit2i_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs&,
                        const ConditionEvaluation& evaluation) {
    // Passes on the tensor that minit2i_missing_input calls the text padding mask; it travels in
    // c_global.
    params->extra = MiniT2IExtra{non_empty(evaluation.condition->c_global)};
}

// Returns the name of the first absent input, text features before the padding mask, or null when
// both are there.
const char* minit2i_missing_input(const VXCondition& condition) {
    if (const char* missing = missing_text_features(condition)) {
        return missing;
    }
    return condition.c_global.empty() ? "text padding mask" : nullptr;
}

} // namespace

constexpr VersionDetection kMiniT2IDetection{DetectionPass::Entry, 80, detect_minit2i};
// Pairs the filler with the check for the input it reads, so a change to how c_global is used has
// to be made in both.
constexpr DiffusionStepFill kMiniT2IStepFill{&diffusion_extra_kind<MiniT2IExtra>, fill_minit2i_extra, nullptr,
                                             minit2i_missing_input};

const std::vector<ModelDefinition>& minit2i_definitions() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid and later calls give the same list.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition minit2i = model_record(VERSION_MINIT2I, "MiniT2I", build_minit2i);
        minit2i.traits.is_dit               = true;
        // One pixel per latent cell, a down factor of 1 and three channels on both sides mean the
        // network works at image size: a 512x512 picture has a 512x512 latent with 3 channels.
        minit2i.traits.autoencoder_pixels_per_latent = 1;
        minit2i.default_prediction          = VX_PRED_MINIT2I_FLOW;
        minit2i.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        minit2i.default_scheduler           = VX_SCHEDULER_DISCRETE;
        minit2i.diffusion_model_down_factor = 1;
        minit2i.latent_channels             = 3;
        minit2i.image_channels              = 3;
        minit2i.detection = kMiniT2IDetection;
        minit2i.step_fill = kMiniT2IStepFill;
        // The default prediction set above is the one listed here; a new prediction type needs its
        // own entry with a denoiser builder.
        minit2i.denoising.predictions = {{VX_PRED_MINIT2I_FLOW, MiniT2I::build_flow_denoiser}};
        minit2i.traits.decodes_without_autoencoder = true;
        minit2i.traits.negative_condition = NegativeCondition::ZeroGlobal;
        minit2i.fit_image_size = MiniT2I::fit_image_size;

        return std::vector<ModelDefinition>{minit2i};
    }();
    return definitions;
}
