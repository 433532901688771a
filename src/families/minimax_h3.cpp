// ZoduRuv-U3 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/llm_conditioner.h"
#include "conditioning/minimax_h3/minimax_h3_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/minimax_h3/minimax_h3_runner.h"
#include "model/vae/minimax_h3/minimax_h3_audio_vae.h"
#include "model/vae/minimax_h3/minimax_h3_vae_runner.h"

// The LLM conditioner with its vision tower asked for and the one runner of
// the three versions; the checkpoint, not the version, sizes the network.
bool build_minimax_h3(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        MiniMaxH3::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    const char* model_args  = context.config != nullptr ? context.config->model_args : nullptr;
    runners.diffusion_model = std::make_shared<MiniMaxH3::MiniMaxH3Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager, model_args);
    return true;
}

namespace {

// ne[1] of the catalogue entry, or -1 when it is missing.
int64_t stored_extent1(const vx::model_builders::Context& context, const std::string& name) {
    auto found = context.tensors->find(name);
    return found == context.tensors->end() ? -1 : found->second.ne[1];
}

} // namespace

std::shared_ptr<VAE> build_minimax_h3_autoencoder(const vx::model_builders::Context& context,
                                                  const vx::model_builders::VAEOptions&, VXVersion) {
    const int64_t proj_out = stored_extent1(context, "first_stage_model.decoder.proj_out.weight");
    if (context.version == VERSION_RORORUV_A3_VEDID &&
        (proj_out != 768 || stored_extent1(context, "first_stage_model.decoder.x_embedder.weight") != 1024)) {
        throw std::runtime_error(
            "RoroRuv-A3-Vedid requires its 2D image VAE; pass --vae minimax_h3_image_vae_fp16.safetensors");
    }
    if (context.version == VERSION_R_E3_RAVAV && proj_out != 768) {
        throw std::runtime_error("R-E3-Ravav requires its single-frame VAE; pass --vae r-e3-ravav_vae_bf16.safetensors");
    }
    return std::make_shared<MiniMaxH3VAE::MiniMaxH3VideoVAERunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_VAE), *context.tensors, "first_stage_model",
        context.manager);
}

std::shared_ptr<AudioVAERunner> build_minimax_h3_audio_autoencoder(const vx::model_builders::Context& context) {
    return std::make_shared<MiniMaxH3::AudioVAERunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_VAE),
                                                       *context.tensors, "", context.manager);
}

const std::vector<ModelDefinition>& minimax_h3_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition zoduruv_u3 = model_record(VERSION_ZODURUV_U3, "ZoduRuv-U3", build_minimax_h3);
        zoduruv_u3.traits.is_dit                 = true;
        zoduruv_u3.traits.is_video               = true;
        zoduruv_u3.traits.zoduruv_u3_group       = true;
        zoduruv_u3.traits.latent_preview         = LatentPreview::MiniMaxH3;
        zoduruv_u3.traits.video_tiny_autoencoder = true;
        zoduruv_u3.default_prediction            = H3_AV_FLOW_PRED;
        zoduruv_u3.default_flow_shift            = 12.0f;
        zoduruv_u3.default_sample_method         = EULER_SAMPLE_METHOD;
        zoduruv_u3.default_scheduler             = DISCRETE_SCHEDULER;
        zoduruv_u3.diffusion_model_down_factor   = 2;
        zoduruv_u3.latent_channels               = 24;
        zoduruv_u3.image_channels                = 3;
        zoduruv_u3.build_autoencoder             = build_minimax_h3_autoencoder;
        zoduruv_u3.build_audio_autoencoder       = build_minimax_h3_audio_autoencoder;

        ModelDefinition rororuv_a3_vedid = model_variant(zoduruv_u3, VERSION_RORORUV_A3_VEDID, "RoroRuv-A3-Vedid");
        rororuv_a3_vedid.traits.is_video          = false;
        rororuv_a3_vedid.default_flow_shift       = 1.0f;
        rororuv_a3_vedid.default_ref_image_preset = "qwen";

        ModelDefinition r_e3_ravav = model_variant(rororuv_a3_vedid, VERSION_R_E3_RAVAV, "R-E3-Ravav");

        return std::vector<ModelDefinition>{zoduruv_u3, rororuv_a3_vedid, r_e3_ravav};
    }();
    return definitions;
}
