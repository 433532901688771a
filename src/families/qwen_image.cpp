// Qwen Image family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/qwen_image/qwen_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/qwen_image/ref_images.h"
#include "families/qwen_image/scheduler.h"
#include "families/wan/tensor_names.h" // the Wan autoencoder, which its files store too
#include "model/diffusion/qwen_image/qwen_image.h"
#include "model/diffusion/qwen_image/qwen_image_2_1.h"
#include "model/te/llm_vision_names.h"

// The LLM conditioner (with the vision tower except for the layered version,
// whose conditioner still turns it on for a file that carries one) and the
// diffusion runner of the version: 2.1 has its own network and runner.
bool build_qwen_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    const bool vision = context.version != VERSION_QWEN_IMAGE_LAYERED;
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        QwenImage::llm_conditioner_settings(context.version), vision, context.manager, tokenizers);
    ggml_backend_t backend = context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    // Without a config the runners receive a null argument string, so the config is optional here.
    const char* model_args = context.config != nullptr ? context.config->model_args : nullptr;
    // Releases this pointer's hold on an earlier runner before the new one is constructed. With
    // the assignment alone, both would exist while the new one loads.
    runners.diffusion_model.reset();
    if (context.version == VERSION_QWEN_IMAGE_2_1) {
        runners.diffusion_model = std::make_shared<QwenImage::QwenImage21Runner>(
            backend, *context.tensors, "model.diffusion_model", context.manager, model_args);
    } else {
        // This runner serves the plain and the layered version alike, so it is told which one it
        // has; the 2.1 runner needs no version.
        runners.diffusion_model = std::make_shared<QwenImage::QwenImageRunner>(
            backend, *context.tensors, "model.diffusion_model", context.version, context.manager, model_args);
    }
    return true;
}

namespace {

// Qwen Image's blocks; Lens and Mage Flow, whose files carry them too, rank before.
bool qwen_image_blocks(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.transformer_blocks.0.img_mod.1.weight"});
}

// A layered file passes this test too, so the plain version has to be tried after the layered one.
bool detect_qwen_image(const DetectionInput& in) { return qwen_image_blocks(in); }

bool detect_qwen_image_layered(const DetectionInput& in) {
    return qwen_image_blocks(in) && in.has("model.diffusion_model.time_text_embed.addition_t_embedding.weight");
}

// Compares the exact name of one tensor that stands for 2.1 by itself; the block test of the other
// two versions plays no part.
bool detect_qwen_image_2_1(const DetectionInput& in) {
    return in.entry_is("model.diffusion_model.txt_in.text_norm.weight");
}

// The token ids are pointed at even when the tensor is empty.
void fill_qwen_image_2_1_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs&,
                               const ConditionEvaluation& evaluation) {
    // The record stores a pointer into the condition and no copy of the ids, so the condition must
    // be set and must outlive the use of these params.
    params->extra = QwenImage21Extra{&evaluation.condition->token_types, 0};
}

} // namespace

// Lower ranks are tried first: 2.1 at 100, layered at 120, plain at 130. A file with both the
// blocks and the additional time embedding matches at 120 and never reaches 130; with the two
// ranks swapped it would load as plain Qwen Image.
constexpr VersionDetection kQwenImageDetection{DetectionPass::Entry, 130, detect_qwen_image};
constexpr VersionDetection kQwenImageLayeredDetection{DetectionPass::Entry, 120, detect_qwen_image_layered};
constexpr VersionDetection kQwenImage21Detection{DetectionPass::Entry, 100, detect_qwen_image_2_1};
// The kind and the fill function must name the same extra type, since the function stores a
// QwenImage21Extra in the params.
constexpr DiffusionStepFill kQwenImage21StepFill{&diffusion_extra_kind<QwenImage21Extra>,
                                                 fill_qwen_image_2_1_extra};

const std::vector<ModelDefinition>& qwen_image_definitions() {
    // Built once, on the first call; C++ guards this against concurrent first calls, and the
    // returned reference stays valid afterwards.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition qwen_image = model_record(VERSION_QWEN_IMAGE, "Qwen Image", build_qwen_image);
        qwen_image.traits.is_dit                 = true;
        qwen_image.traits.ref_image_edit         = true;
        qwen_image.latent_projection             = &WAN::wan21_latent_projection;
        qwen_image.traits.video_tiny_autoencoder = true;
        qwen_image.default_prediction            = VX_PRED_SD3_FLOW;
        qwen_image.default_flow_shift            = 3.0f;
        qwen_image.default_sample_method         = VX_SAMPLE_METHOD_EULER;
        qwen_image.default_scheduler             = VX_SCHEDULER_DISCRETE;
        qwen_image.diffusion_model_down_factor   = 1;
        qwen_image.latent_channels               = 16;
        qwen_image.image_channels                = 3;
        qwen_image.default_ref_image_preset      = "qwen";
        // Runs before the variants are made, so that they start from a record which already has
        // the Wan autoencoder's settings.
        use_wan_autoencoder(qwen_image);
        qwen_image.detection = kQwenImageDetection;
        qwen_image.ref_images.settings_grid = QwenImage::reference_grid;

        // A variant starts from the base record as it stands at this point. A field set on
        // qwen_image further down would not reach it.
        ModelDefinition qwen_image_layered =
            model_variant(qwen_image, VERSION_QWEN_IMAGE_LAYERED, "Qwen Image Layered");
        qwen_image_layered.image_channels           = 4;
        qwen_image_layered.default_ref_image_preset = "qwen_layered";
        qwen_image_layered.detection = kQwenImageLayeredDetection;

        ModelDefinition qwen_image_2_1 = model_variant(qwen_image, VERSION_QWEN_IMAGE_2_1, "Qwen Image 2.1");
        qwen_image_2_1.traits.ref_image_edit         = false;
        qwen_image_2_1.latent_projection             = &QwenImage::image_21_latent_projection;
        qwen_image_2_1.traits.video_tiny_autoencoder = false;
        qwen_image_2_1.default_scheduler             = VX_SCHEDULER_FLUX;
        qwen_image_2_1.diffusion_model_down_factor   = 2;
        // Must agree with the 64 rows of image_21_latent_projection. The four image channels below
        // go with that projection's alpha row.
        qwen_image_2_1.latent_channels               = 64;
        qwen_image_2_1.image_channels                = 4;
        qwen_image_2_1.detection = kQwenImage21Detection;
        qwen_image_2_1.step_fill = kQwenImage21StepFill;
        qwen_image_2_1.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        // Times the down factor of 2 this gives 32, the same multiple that image_21_reference_grid
        // sets for reference images.
        qwen_image_2_1.traits.autoencoder_pixels_per_latent   = 16;
        qwen_image_2_1.tensor_names.first_stage_model = WAN::convert_nested_vae_name;
        // Unlike the base hook, this one also replaces the pixel budget: a 1024x768 request gives
        // 786432, multiplied in 64 bits.
        qwen_image_2_1.ref_images.settings_grid = QwenImage::image_21_reference_grid;
        qwen_image_2_1.ref_images.adjust_params = QwenImage::image_21_reference_params;
        // Supplies the builder for the scheduler chosen as default above; the two have to name the
        // same scheduler.
        qwen_image_2_1.denoising.schedulers = {
            {VX_SCHEDULER_FLUX, "get_sigmas with Flux scheduler", QwenImage::build_2_1_flux_scheduler, true}};

        // Reaches the layered record alone, because 2.1 was derived from qwen_image and not from
        // this one.
        qwen_image_layered.traits.layered_output = true;

        return std::vector<ModelDefinition>{qwen_image, qwen_image_layered, qwen_image_2_1};
    }();
    return definitions;
}
