// Model families: each family file registers its model versions through its
// `_definitions` list (each record written with named fields: the family's
// base record, then each further version as a copy with its named changes)
// and builds their runners in its `build_` function and their autoencoders
// in the builders below, all reached only through the records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/flux/flux_extra.h"
#include "model/diffusion/model_params_fill.h"
#include "registry/model_registry.h"

// A record of `version` named `name` with its builder and the autoencoders
// most versions take (build_kl_autoencoder, and build_ltx_audio_autoencoder
// for a separate audio file); every other field unset or neutral, for the
// family to fill (see ModelDefinition).
ModelDefinition model_record(VXVersion version, const char* name, BuildCoreRunnersFn build);

// Family lists, in the registry's registration order.
const std::vector<ModelDefinition>& fibo2_definitions();
const std::vector<ModelDefinition>& sd3_definitions();
const std::vector<ModelDefinition>& pid_definitions();
const std::vector<ModelDefinition>& ideogram4_definitions();
const std::vector<ModelDefinition>& krea2_definitions();
const std::vector<ModelDefinition>& flux_definitions();
const std::vector<ModelDefinition>& flux3_definitions();
const std::vector<ModelDefinition>& flux2_definitions();
const std::vector<ModelDefinition>& ltxav_definitions();
const std::vector<ModelDefinition>& minimax_h3_definitions();
const std::vector<ModelDefinition>& hunyuan_video_definitions();
const std::vector<ModelDefinition>& wan_definitions();
const std::vector<ModelDefinition>& lingbot_video_definitions();
const std::vector<ModelDefinition>& qwen_image_definitions();
const std::vector<ModelDefinition>& pixart_definitions();
const std::vector<ModelDefinition>& mage_flow_definitions();
const std::vector<ModelDefinition>& longcat_definitions();
const std::vector<ModelDefinition>& hidream_o1_definitions();
const std::vector<ModelDefinition>& minit2i_definitions();
const std::vector<ModelDefinition>& sensenova_u1_definitions();
const std::vector<ModelDefinition>& anima_definitions();
const std::vector<ModelDefinition>& ming_image_definitions();
const std::vector<ModelDefinition>& z_image_definitions();
const std::vector<ModelDefinition>& z_image_l2p_definitions();
const std::vector<ModelDefinition>& llada_image_definitions();
const std::vector<ModelDefinition>& boogu_image_definitions();
const std::vector<ModelDefinition>& ernie_image_definitions();
const std::vector<ModelDefinition>& lens_definitions();
const std::vector<ModelDefinition>& iris_definitions();
const std::vector<ModelDefinition>& sd_definitions();
const std::vector<ModelDefinition>& moss_image_definitions();

// Family builders: fill the conditioner and the diffusion runner; false on failure.
bool build_fibo2(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners);
bool build_sd3(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
              vx::model_builders::CoreRunners& runners);
bool build_pid(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
              vx::model_builders::CoreRunners& runners);
bool build_ideogram4(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                    vx::model_builders::CoreRunners& runners);
bool build_krea2(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners);
bool build_flux(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
               vx::model_builders::CoreRunners& runners);
bool build_flux3(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners);
bool build_flux2(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners);
bool build_ltxav(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners);
bool build_minimax_h3(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                     vx::model_builders::CoreRunners& runners);
bool build_hunyuan_video(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                        vx::model_builders::CoreRunners& runners);
bool build_wan(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
              vx::model_builders::CoreRunners& runners);
bool build_lingbot_video(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                        vx::model_builders::CoreRunners& runners);
bool build_qwen_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                     vx::model_builders::CoreRunners& runners);
bool build_pixart(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners);
bool build_mage_flow(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                    vx::model_builders::CoreRunners& runners);
bool build_longcat(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                  vx::model_builders::CoreRunners& runners);
bool build_hidream_o1(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                     vx::model_builders::CoreRunners& runners);
bool build_minit2i(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                  vx::model_builders::CoreRunners& runners);
bool build_sensenova_u1(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                       vx::model_builders::CoreRunners& runners);
bool build_anima(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners);
bool build_ming_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                     vx::model_builders::CoreRunners& runners);
bool build_z_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                  vx::model_builders::CoreRunners& runners);
bool build_z_image_l2p(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners);
bool build_llada_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners);
bool build_boogu_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners);
bool build_ernie_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners);
bool build_lens(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
               vx::model_builders::CoreRunners& runners);
bool build_iris(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
               vx::model_builders::CoreRunners& runners);
bool build_sd(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
             vx::model_builders::CoreRunners& runners);
bool build_moss_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                     vx::model_builders::CoreRunners& runners);

// Autoencoder builders (BuildAutoencoderFn, BuildAudioAutoencoderFn).
// The KL autoencoder, adjusted by the configure_vae hook of the model's version.
std::shared_ptr<VAE> build_kl_autoencoder(const vx::model_builders::Context& context,
                                          const vx::model_builders::VAEOptions& options, VXVersion vae_version);
// The Wan 2.1-type causal video autoencoder (families/wan.cpp).
std::shared_ptr<VAE> build_wan_autoencoder(const vx::model_builders::Context& context,
                                           const vx::model_builders::VAEOptions& options, VXVersion vae_version);
// Gives a record the Wan autoencoder: its builder above and its files' tensor names.
void use_wan_autoencoder(ModelDefinition& record);
// The Hunyuan Video autoencoder (families/hunyuan_video.cpp).
std::shared_ptr<VAE> build_hunyuan_video_autoencoder(const vx::model_builders::Context& context,
                                                     const vx::model_builders::VAEOptions& options,
                                                     VXVersion vae_version);
// The LTX video autoencoder and the LTX audio codec (families/ltxav.cpp).
std::shared_ptr<VAE> build_ltx_video_autoencoder(const vx::model_builders::Context& context,
                                                 const vx::model_builders::VAEOptions& options,
                                                 VXVersion vae_version);
std::shared_ptr<AudioVAERunner> build_ltx_audio_autoencoder(const vx::model_builders::Context& context);
// The ZoduRuv-U3 group's autoencoder (its image versions' single-image
// autoencoders are separate files, checked here) and audio codec
// (families/minimax_h3.cpp).
std::shared_ptr<VAE> build_minimax_h3_autoencoder(const vx::model_builders::Context& context,
                                                  const vx::model_builders::VAEOptions& options,
                                                  VXVersion vae_version);
std::shared_ptr<AudioVAERunner> build_minimax_h3_audio_autoencoder(const vx::model_builders::Context& context);
// The Mage Flow autoencoder (families/mage_flow.cpp).
std::shared_ptr<VAE> build_mage_autoencoder(const vx::model_builders::Context& context,
                                            const vx::model_builders::VAEOptions& options, VXVersion vae_version);

// Record hooks.
// SDXL: 2 (edm_v) with a tensor "edm_vpred.sigma_max", else 1 (v) with one named "v_pred", else 0 (eps).
vx_prediction_t detect_sdxl_prediction(const OrderedMap<std::string, TensorStorage>& tensors);
// The input scale of the SDXL autoencoder's convolutions (its activations
// exceed F16's range; see configure_sdxl_vae).
inline constexpr float kSdxlAutoencoderConvScale = 1.0f / 32.0f;
// Latent scale (and shift) of autoencoders that several families share: the
// Flux-type KL autoencoder's, and the SDXL autoencoder's.
inline constexpr float kFluxAutoencoderScale = 0.3611f;
inline constexpr float kFluxAutoencoderShift = 0.1159f;
inline constexpr float kSdxlAutoencoderScale = 0.13025f;
void configure_sdxl_vae(const vx::model_builders::Context& context, const vx::model_builders::VAEOptions& options,
                        VAE& vae);
void configure_pixart_vae(const vx::model_builders::Context& context, const vx::model_builders::VAEOptions& options,
                          VAE& vae);
// Flux and Flux.2: 1.15 when a tensor name starts with
// "model.diffusion_model.guidance_in.in_layer.weight", else 1.
float flux_guidance_flow_shift(const OrderedMap<std::string, TensorStorage>& tensors);
// Flux's transformer blocks without Flux.2's stream modulation: the after-scan
// detection of the Flux family (Flux, its variants, Longcat-Image).
bool flux_transformer_blocks(const DetectionInput& input);
// The diffusion network's input convolution or latent projection, by its
// stored or converted names (the last in catalogue order), or null: its
// extents tell the variants of the UNets and of Flux apart.
const TensorStorage* diffusion_input_weight(const DetectionInput& input);
// The per-step fill of the records shared by several families
// (FillDiffusionExtraFn): FluxExtra (Flux, Flux.2, Longcat-Image) and
// SkipLayerExtra (SD3.x, MOSS-Image).
void fill_flux_extra(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                     const ConditionEvaluation& evaluation);
void fill_skip_layer_extra(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                           const ConditionEvaluation& evaluation);
// The step fill of the records that carry FluxExtra (Flux's variants, Flux.2,
// Longcat-Image): their evaluations take no PuLID identity embedding (the Flux
// base's step fill adds one, families/flux.cpp).
inline constexpr DiffusionStepFill kFluxStepFill{&diffusion_extra_kind<FluxExtra>, fill_flux_extra};
// The missing input of the networks that attend over the text tokens
// (MissingConditionInputFn): "text features" without them.
const char* missing_text_features(const VXCondition& condition);


// Latent-to-RGB preview projections (ModelDefinition::latent_projection), one
// per latent space, each in the folder of the family that owns the space
// (families/<family>/latent_preview.cpp); the families whose records share a
// space point at the same one.
namespace SD {
extern const LatentProjection sd1_latent_projection;  // SD 1.x / 2.x KL latents (4 channels)
extern const LatentProjection sdxl_latent_projection; // SDXL KL latents (4 channels)
} // namespace SD
namespace SD3 {
extern const LatentProjection latent_projection; // SD3 KL latents (16 channels)
} // namespace SD3
namespace Flux {
extern const LatentProjection latent_projection; // Flux-type KL latents (16 channels)
} // namespace Flux
namespace Flux2 {
extern const LatentProjection latent_projection; // Flux.2-type KL latents (128 channels in 2x2 patches)
} // namespace Flux2
namespace WAN {
extern const LatentProjection wan21_latent_projection; // Wan 2.1 video latents (16 channels)
extern const LatentProjection wan22_latent_projection; // Wan 2.2 video latents (48 channels)
} // namespace WAN
namespace MiniMaxH3 {
extern const LatentProjection latent_projection; // ZoduRuv-U3 group latents (24 channels)
} // namespace MiniMaxH3
namespace QwenImage {
extern const LatentProjection image_21_latent_projection; // Qwen Image 2.1 latents (64 channels, with alpha)
} // namespace QwenImage
namespace LTXAV {
extern const LatentProjection latent_projection; // LTX video latents (128 channels)
} // namespace LTXAV
