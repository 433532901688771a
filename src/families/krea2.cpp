// Krea2 family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/krea2/krea2_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/krea2/tensor_names.h"
#include "model/diffusion/krea2/krea2.h"
#include "model/te/llm_vision_names.h"

// Unlike Ideogram 4 and Iris, the conditioner gets `true` for its vision argument. The value is
// fixed here, whereas LingBot Video derives it from the tensor catalogue.
bool build_krea2(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Krea2::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Krea2::Krea2Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// Both spellings of the same tensor are accepted: "txtfusion." is the internal prefix and
// "text_fusion." the diffusers one that `Krea2::convert_dit_name` turns into it. Detection thus
// works for files stored under either naming.
bool detect_krea2(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.txtfusion.projector.weight",
                              "model.diffusion_model.text_fusion.projector.weight"});
}

} // namespace

constexpr VersionDetection kKrea2Detection{DetectionPass::Entry, 30, detect_krea2};

const std::vector<ModelDefinition>& krea2_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition krea2 = model_record(VERSION_KREA2, "Krea2", build_krea2);
        krea2.traits.is_dit                 = true;
        // The preview projection and the autoencoder chosen below both belong to Wan, so the 16
        // latent channels have to stay in step with them.
        krea2.latent_projection             = &WAN::wan21_latent_projection;
        krea2.traits.video_tiny_autoencoder = true;
        krea2.default_prediction            = VX_PRED_FLUX_FLOW;
        krea2.default_flow_shift            = 1.15f;
        krea2.default_sample_method         = VX_SAMPLE_METHOD_EULER;
        krea2.default_scheduler             = VX_SCHEDULER_DISCRETE;
        krea2.diffusion_model_down_factor   = 1;
        krea2.latent_channels               = 16;
        krea2.image_channels                = 3;
        krea2.default_ref_image_preset      = "krea2_pelmar_edit";
        // This changes the record in place, so its position matters: fields assigned after it have
        // the last word.
        use_wan_autoencoder(krea2);
        krea2.detection = kKrea2Detection;
        // Files that already use the internal names pass through this rule as well, since names
        // that match no table entry come back unchanged.
        krea2.tensor_names.diffusion_model = Krea2::convert_dit_name;
        krea2.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        // LoRA files often write underscores where tensor names have dots. These words contain
        // underscores of their own, and "text_fusion" has to survive whole for the "text_fusion."
        // prefix rule of `convert_dit_name` to match.
        krea2.tensor_names.lora_kept_words = {"text_fusion", "layerwise_blocks", "refiner_blocks"};
        // Its network gives reference tokens timestep zero on request.
        krea2.ref_images.own_args = {"force_ref_timestep_zero"};

        return std::vector<ModelDefinition>{krea2};
    }();
    return definitions;
}
