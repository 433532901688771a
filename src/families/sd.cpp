// SD family registration: its model version records, its builder and its hooks.
#include "families/model_families.h"

#include <map>
#include <memory>
#include <string>

#include "conditioning/sd/clip_conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/log.h"
#include "families/sd/control_net.h"
#include "families/sd/prediction_probe.h"
#include "families/sd/scheduler.h"
#include "families/sd/tensor_names.h"
#include "model/diffusion/model_batched_cfg.h"
#include "model/diffusion/sd/unet.h"
#include "model/vae/vae.h"
#include "name_conversion/name_conversion.h"
#include "registry/model_builder_records.h"

namespace {

// The configured textual-inversion embeddings by name; a name given twice
// keeps its first file, a null text reads as empty.
std::map<std::string, std::string> embedding_files(const vx::ContextConfig& config) {
    std::map<std::string, std::string> files;
    // A null array counts as empty whatever the count says, so the count is not trusted alone.
    for (uint32_t i = 0; config.embeddings != nullptr && i < config.embedding_count; i++) {
        const vx_embedding_t& e = config.embeddings[i];
        // emplace leaves an existing key untouched, which is what makes the first file win.
        // Entries with a null name share the key "", so just the first of them is kept.
        files.emplace(e.name != nullptr ? e.name : "", e.path != nullptr ? e.path : "");
    }
    return files;
}

// The CLIP text encoders of a version: ViT-L/14 for SD 1.x, ViT-H/14 for SD
// 2.x, both of SDXL, none for the versions without text conditioning.
ClipTextEncoders clip_text_encoders(VXVersion version) {
    // The grouping follows the text widths that detection looks for: SDXS 512-DS sits with the
    // 768-wide SD 1.x and SDXS 09 with the 1024-wide SD 2.x.
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SDXS_512_DS:
            return ClipTextEncoders::vit_l;
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_09:
            return ClipTextEncoders::vit_h;
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
            return ClipTextEncoders::vit_l_and_bigg;
        // SVD and ESRGAN end up here. A new version that is not listed above also gets no text
        // encoder, without any message.
        default:
            return ClipTextEncoders::none;
    }
}

} // namespace

bool build_sd(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
              vx::model_builders::CoreRunners& runners) {
    // The config is dereferenced for the embeddings, so this builder needs one, and the tensors
    // and backends as well.
    runners.conditioner = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors, embedding_files(*context.config),
        clip_text_encoders(context.version), context.manager, tokenizers);
    runners.diffusion_model =
        std::make_shared<UNetModelRunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION),
                                          *context.tensors, "model.diffusion_model", context.version, context.manager);
    return true;
}

// Looks for marker tensors by exact name and reads nothing but their presence. The EDM marker is
// tested first and wins when a file carries both; a file with neither is taken as predicting
// noise.
vx_prediction_t detect_sdxl_prediction(const OrderedMap<std::string, TensorStorage>& tensors) {
    if (tensors.find("edm_vpred.sigma_max") != tensors.end()) {
        return VX_PRED_EDM_V;
    }
    if (tensors.find("v_pred") != tensors.end()) {
        return VX_PRED_V;
    }
    return VX_PRED_EPS;
}

// The SDXL autoencoder's decoder carries activations above F16's range
// (over 40,000 at 128x128 pixels, past 65,504 from about 192x192): a
// convolution that rounds its input to F16 (the direct convolution, and the
// unfolded one the CPU kernel declines) turns them into infinities and the
// picture into NaN. Its convolutions therefore run on inputs scaled by 1/32
// (undone on the output) whichever file the autoencoder came from: the
// checkpoint's own, or a separate file such as the published sdxl-vae.
void configure_sdxl_vae(const vx::model_builders::Context& context, const vx::model_builders::VAEOptions& options,
                        VAE& vae) {
    const float scale     = kSdxlAutoencoderConvScale;
    const char* vae_path  = context.config->vae_path;
    // An empty path means the same as a null one: no separate autoencoder file.
    const bool given_file = vae_path != nullptr && vae_path[0] != '\0';
    // The branches differ in the log message alone; the scale is set after them in either case.
    if (!given_file || context.config->force_sdxl_vae_conv_scale || options.vae_load_failed) {
        LOG_WARN("No valid VAE specified with --vae or --force-sdxl-vae-conv-scale flag set, using Conv2D scale %.3f",
                 scale);
    } else {
        LOG_INFO("SDXL autoencoder: its activations exceed F16's range, using Conv2D scale %.3f", scale);
    }
    vae.set_conv2d_scale(scale);
}

namespace {

// ---- detection: the UNets are told apart after the scan, by their blocks and widths ----

bool unet_blocks(const DetectionInput& in) {
    // Covers three ways of naming the same blocks: the original input_blocks, and the diffusers
    // down_blocks with either the long or the short prefix.
    return in.any_contains({"model.diffusion_model.input_blocks.", "model.diffusion_model.down_blocks.",
                            "unet.down_blocks."});
}

// An SDXL UNet: a class embedding or a second text encoder with the UNet.
bool sdxl_unet(const DetectionInput& in) {
    // Either sign is enough beside the UNet blocks, so a file that holds just the UNet, without
    // text encoders, can still be recognized by its class embedding. The SD 1.x and 2.x tests
    // below have no such path, as they depend on the text encoder's width.
    return unet_blocks(in) &&
           (in.any_contains({"model.diffusion_model.add_embedding.", "model.diffusion_model.label_emb.0.0."}) ||
            in.any_contains({"conditioner.embedders.1", "cond_stage_model.1", "te.1"}));
}

// The input convolution's channels: 9 for inpainting, 8 for a reference image's latent.
int64_t unet_input_channels(const DetectionInput& in) { return in.extent_of(diffusion_input_weight(in), 2); }

// The text encoder's width: 768 for SD 1.x, 1024 for SD 2.x.
int64_t text_token_width(const DetectionInput& in) {
    const TensorStorage* embedding =
        in.last_named({"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
                       "cond_stage_model.model.token_embedding.weight", "text_model.embeddings.token_embedding.weight",
                       "te.text_model.embeddings.token_embedding.weight",
                       "conditioner.embedders.0.model.token_embedding.weight",
                       "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight"});
    // ggml lists the innermost dimension first, so extent 0 of the token table is the width of one
    // embedding and not the vocabulary size. For the same reason extent 2 of a convolution weight
    // is its input channels.
    return in.extent_of(embedding, 0);
}

// The full middle block (the reduced UNets drop its attention).
bool unet_middle_block(const DetectionInput& in) {
    return in.any_contains({"model.diffusion_model.middle_block.1.", "model.diffusion_model.mid_block.resnets.1.",
                            "unet.mid_block.resnets.1."});
}

// SSD-1B keeps a second transformer block in the second output stage.
bool unet_second_transformer(const DetectionInput& in) {
    return in.any_contains({"model.diffusion_model.output_blocks.3.1.transformer_blocks.1",
                            "model.diffusion_model.up_blocks.1.attentions.0.transformer_blocks.1",
                            "unet.up_blocks.1.attentions.0.transformer_blocks.1"});
}

// The SD 1.x tiny UNet keeps attention in the third output stage.
bool unet_output_attention(const DetectionInput& in) {
    return in.any_contains({"model.diffusion_model.output_blocks.7.1", "model.diffusion_model.up_blocks.2.attentions.1",
                            "unet.up_blocks.2.attentions.1"});
}

// SDXS 09's third output stage attends with 1024-wide keys.
bool unet_wide_output_key(const DetectionInput& in) {
    // Name and width must hold for the same tensor, and the name may stand anywhere inside a
    // longer one. A match with another width does not end the search.
    for (const auto& item : in.tensors()) {
        if (item.second.name.find("model.diffusion_model.output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight") !=
                std::string::npos &&
            in.width_of(&item.second) == 1024) {
            return true;
        }
    }
    return false;
}

// The mix factor blends spatial and temporal layers, so its presence marks a video UNet. One entry
// decides, with no need to know the rest of the file.
bool detect_svd(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor"});
}

// The noisy latent has 4 channels. Inpainting adds the masked image's 4 and a 1-channel mask,
// which makes 9; an edit model adds the reference latent's 4, which makes 8.
bool detect_sdxl_inpaint(const DetectionInput& in) { return sdxl_unet(in) && unet_input_channels(in) == 9; }
bool detect_sdxl_pix2pix(const DetectionInput& in) { return sdxl_unet(in) && unet_input_channels(in) == 8; }
// The tests from here to Vega get looser and rely on their ranks. An inpainting UNet with a full
// middle block would also pass this one, so it must have been claimed earlier.
bool detect_sdxl(const DetectionInput& in) { return sdxl_unet(in) && unet_middle_block(in); }
bool detect_sdxl_ssd1b(const DetectionInput& in) { return sdxl_unet(in) && unet_second_transformer(in); }
// Takes whatever SDXL UNet the four tests before it turned down, so it has to stay the last of
// them.
bool detect_sdxl_vega(const DetectionInput& in) { return sdxl_unet(in); }

// Looks at the text encoder and not at the UNet; the tests built on it add what tells the UNets
// apart.
bool sd2_text(const DetectionInput& in) { return text_token_width(in) == 1024; }
bool detect_sd2_inpaint(const DetectionInput& in) { return sd2_text(in) && unet_input_channels(in) == 9; }
bool detect_sd2(const DetectionInput& in) { return sd2_text(in) && unet_middle_block(in); }
bool detect_sdxs_09(const DetectionInput& in) { return sd2_text(in) && unet_wide_output_key(in); }
// The remainder of the 1024-wide files: neither 9 input channels, nor a full middle block, nor the
// wide key of SDXS 09.
bool detect_sd2_tiny_unet(const DetectionInput& in) { return sd2_text(in); }

// SDXL's first text encoder is 768 wide too, so an SDXL file would pass this test. It does not get
// that far because the SDXL ranks are lower.
bool sd1_text(const DetectionInput& in) { return text_token_width(in) == 768; }
bool detect_sd1_inpaint(const DetectionInput& in) { return sd1_text(in) && unet_input_channels(in) == 9; }
bool detect_sd1_pix2pix(const DetectionInput& in) { return sd1_text(in) && unet_input_channels(in) == 8; }
bool detect_sd1(const DetectionInput& in) { return sd1_text(in) && unet_middle_block(in); }
bool detect_sd1_tiny_unet(const DetectionInput& in) { return sd1_text(in) && unet_output_attention(in); }
// The remainder of the 768-wide files, reached when even the third output stage has no attention.
bool detect_sdxs_512_ds(const DetectionInput& in) { return sd1_text(in); }

// ---- per-step fill ----

UNetExtra unet_extra(const DiffusionParams& params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                     bool positive, bool video) {
    UNetExtra extra;
    // Dimension 3 counts frames for video input: a shape of 64, 64, 4, 16 gives 16 frames. A
    // single frame, or a tensor with fewer than four dimensions, keeps the default of the record.
    if (video && params.x != nullptr && params.x->dim() >= 4 && params.x->shape()[3] > 1) {
        extra.num_video_frames = (int32_t)params.x->shape()[3];
    }
    extra.controls          = step.controls;
    extra.control_strength  = pass.control_strength;
    // The positive and the negative pass have their own image tokens. The strength is copied just
    // when there are tokens to weigh; otherwise it keeps its default.
    extra.ip_adapter_tokens = non_empty(positive ? pass.ipa_cond_tokens : pass.ipa_uncond_tokens);
    if (extra.ip_adapter_tokens != nullptr) {
        extra.ip_adapter_strength = pass.ipa_strength;
    }
    return extra;
}

// The image UNets run on video input only with a motion module.
void fill_unet_extra(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                     const ConditionEvaluation& evaluation) {
    // Without a motion module, dimension 3 is not read as frames, so a batch of images is not
    // mistaken for a video.
    params->extra = unet_extra(*params, pass, step, evaluation.positive, pass.has_motion_module);
}

// SVD always runs on video input (the runner needs its record, frame count included).
void fill_svd_extra(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                    const ConditionEvaluation& evaluation) {
    // The constant true lets the frame count be read without a motion module, which SVD does not
    // take.
    params->extra = unet_extra(*params, pass, step, evaluation.positive, true);
}

// The image UNets' batched evaluation: one frame per half, the joined
// residuals and no IP-Adapter tokens. SVD has none: its halves are videos.
void fill_batched_unet_extra(BatchedCfgInputs* batched, const DiffusionPassInputs& pass) {
    // The extra points at the controls inside the same batched object. That object must stay in
    // place while its params are in use, since a copy would still point at the first one's
    // controls.
    batched->params.extra = UNetExtra{1, &batched->controls, pass.control_strength, nullptr, 1.f};
}

} // namespace

// Ranks: the SDXL UNets before Flux (after-scan 100 on), the SD 1.x and 2.x
// UNets after Flux.2 (170): a file with Flux's blocks and an SD UNet is Flux.
constexpr VersionDetection kSvdDetection{DetectionPass::Entry, 310, detect_svd};
// Inpainting and edit files come before the plain SDXL test at 70, which does not look at input
// channels and would claim those with a full middle block.
constexpr VersionDetection kSdxlInpaintDetection{DetectionPass::AfterScan, 50, detect_sdxl_inpaint};
constexpr VersionDetection kSdxlPix2PixDetection{DetectionPass::AfterScan, 60, detect_sdxl_pix2pix};
constexpr VersionDetection kSdxlDetection{DetectionPass::AfterScan, 70, detect_sdxl};
constexpr VersionDetection kSdxlSsd1bDetection{DetectionPass::AfterScan, 80, detect_sdxl_ssd1b};
// Must keep the highest rank of the SDXL group: its test accepts any SDXL UNet, so a lower rank
// would hide the versions behind it.
constexpr VersionDetection kSdxlVegaDetection{DetectionPass::AfterScan, 90, detect_sdxl_vega};
// The 1024-wide group runs from its strictest test to its loosest. The channel count comes first,
// then the middle block, then the wide key, and the tiny UNet takes the rest at 210.
constexpr VersionDetection kSd2InpaintDetection{DetectionPass::AfterScan, 180, detect_sd2_inpaint};
constexpr VersionDetection kSd2Detection{DetectionPass::AfterScan, 190, detect_sd2};
constexpr VersionDetection kSdxs09Detection{DetectionPass::AfterScan, 200, detect_sdxs_09};
constexpr VersionDetection kSd2TinyUnetDetection{DetectionPass::AfterScan, 210, detect_sd2_tiny_unet};
// The 768-wide group follows the same pattern. For example, a file with 4 input channels, no full
// middle block and attention in the third output stage falls through 220, 230 and 240 and is taken
// at 250.
constexpr VersionDetection kSd1InpaintDetection{DetectionPass::AfterScan, 220, detect_sd1_inpaint};
constexpr VersionDetection kSd1Pix2PixDetection{DetectionPass::AfterScan, 230, detect_sd1_pix2pix};
constexpr VersionDetection kSd1Detection{DetectionPass::AfterScan, 240, detect_sd1};
constexpr VersionDetection kSd1TinyUnetDetection{DetectionPass::AfterScan, 250, detect_sd1_tiny_unet};
constexpr VersionDetection kSdxs512DsDetection{DetectionPass::AfterScan, 260, detect_sdxs_512_ds};
// The last slot holds the batched fill; the two null slots before it are left without a function.
// kSvdStepFill stops after its fill function and so has no batched evaluation.
constexpr DiffusionStepFill kUNetStepFill{&diffusion_extra_kind<UNetExtra>, fill_unet_extra, nullptr, nullptr,
                                          fill_batched_unet_extra};
constexpr DiffusionStepFill kSvdStepFill{&diffusion_extra_kind<UNetExtra>, fill_svd_extra};

const std::vector<ModelDefinition>& sd_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        // The root of this list: every record below except ESRGAN descends from it. Settings made
        // here apply to those records unless they are replaced, so a change to one of them reaches
        // far.
        ModelDefinition sd1 = model_record(VERSION_SD1, "SD 1.x", build_sd);
        sd1.traits.unet_base            = UNetBase::SD1;
        // Stays on for SD 1.x, its inpainting and its edit version; the other branches switch it
        // off themselves.
        sd1.traits.takes_motion_module  = true;
        sd1.latent_projection           = &SD::sd1_latent_projection;
        sd1.default_prediction          = VX_PRED_EPS;
        sd1.default_sample_method       = VX_SAMPLE_METHOD_EULER_A;
        sd1.default_scheduler           = VX_SCHEDULER_DISCRETE;
        sd1.diffusion_model_down_factor = 8;
        sd1.latent_channels             = 4;
        sd1.image_channels              = 3;
        // The factor applied to the autoencoder's latents. SD 2.x keeps it, while SDXL and SVD set
        // their own.
        sd1.autoencoder_scale_factor    = 0.18215f;
        sd1.detection = kSd1Detection;
        sd1.step_fill = kUNetStepFill;
        sd1.configure_control_net = SD::configure_control_net;
        sd1.denoising.schedulers = {
            {VX_SCHEDULER_AYS, "get_sigmas with Align-Your-Steps scheduler", build_ays_scheduler}};
        sd1.tensor_names.diffusion_model = SD::convert_unet_name;

        ModelDefinition sd1_inpaint = model_variant(sd1, VERSION_SD1_INPAINT, "SD 1.x Inpaint");
        sd1_inpaint.traits.is_inpaint = true;
        sd1_inpaint.detection = kSd1InpaintDetection;

        ModelDefinition sd1_pix2pix = model_variant(sd1, VERSION_SD1_PIX2PIX, "Instruct-Pix2Pix");
        sd1_pix2pix.traits.is_unet_edit = true;
        sd1_pix2pix.detection = kSd1Pix2PixDetection;
        // Belongs to this record alone. The SDXL edit version descends from sdxl and does not
        // inherit it.
        sd1_pix2pix.traits.raw_encoder_latents = true;

        ModelDefinition sd1_tiny_unet = model_variant(sd1, VERSION_SD1_TINY_UNET, "SD 1.x Tiny UNet");
        sd1_tiny_unet.traits.takes_motion_module = false;
        sd1_tiny_unet.detection = kSd1TinyUnetDetection;

        // Must follow the completed sd1 record, from which it takes the latent projection, the
        // channel counts, the step fill and the name conversion.
        ModelDefinition sd2 = model_variant(sd1, VERSION_SD2, "SD 2.x");
        sd2.traits.unet_base           = UNetBase::SD2;
        sd2.traits.takes_motion_module = false;
        // SD 2.x models exist with noise and with velocity prediction under the same tensor names,
        // so names cannot settle it as they do for SDXL. The records derived from sd2 inherit the
        // probe.
        sd2.denoising.probe_prediction = probe_sd2_prediction;
        sd2.detection = kSd2Detection;

        ModelDefinition sd2_inpaint = model_variant(sd2, VERSION_SD2_INPAINT, "SD 2.x Inpaint");
        sd2_inpaint.traits.is_inpaint = true;
        sd2_inpaint.detection = kSd2InpaintDetection;

        ModelDefinition sd2_tiny_unet = model_variant(sd2, VERSION_SD2_TINY_UNET, "SD 2.x Tiny UNet");
        sd2_tiny_unet.detection = kSd2TinyUnetDetection;

        // Derived from the tiny UNet and not from sd1, so motion modules are already off here.
        ModelDefinition sdxs_512_ds = model_variant(sd1_tiny_unet, VERSION_SDXS_512_DS, "SDXS (512-DS)");
        sdxs_512_ds.detection = kSdxs512DsDetection;
        sdxs_512_ds.traits.always_tiny_autoencoder = true;

        // Takes SD 2.x as its base, so it also inherits the prediction probe and the SD2 UNet
        // kind.
        ModelDefinition sdxs_09 = model_variant(sd2, VERSION_SDXS_09, "SDXS (09)");
        sdxs_09.detection = kSdxs09Detection;
        sdxs_09.traits.always_tiny_autoencoder = true;

        // Whatever is particular to SD 1.x has to be replaced here: UNet kind, projection, latent
        // scale and name conversion. The four SDXL variants then inherit the replacements,
        // including configure_sdxl_vae.
        ModelDefinition sdxl = model_variant(sd1, VERSION_SDXL, "SDXL");
        sdxl.traits.unet_base           = UNetBase::SDXL;
        sdxl.traits.takes_motion_module = false;
        sdxl.latent_projection          = &SD::sdxl_latent_projection;
        sdxl.detect_prediction          = detect_sdxl_prediction;
        sdxl.autoencoder_scale_factor   = kSdxlAutoencoderScale;
        sdxl.configure_vae              = configure_sdxl_vae;
        sdxl.detection = kSdxlDetection;
        sdxl.tensor_names.diffusion_model = SD::convert_sdxl_unet_name;
        sdxl.tensor_names.control_net     = SD::convert_sdxl_controlnet_name;

        ModelDefinition sdxl_inpaint = model_variant(sdxl, VERSION_SDXL_INPAINT, "SDXL Inpaint");
        sdxl_inpaint.traits.is_inpaint = true;
        sdxl_inpaint.detection = kSdxlInpaintDetection;

        ModelDefinition sdxl_pix2pix = model_variant(sdxl, VERSION_SDXL_PIX2PIX, "SDXL Instruct-Pix2Pix");
        sdxl_pix2pix.traits.is_unet_edit = true;
        sdxl_pix2pix.detection = kSdxlPix2PixDetection;

        ModelDefinition sdxl_vega = model_variant(sdxl, VERSION_SDXL_VEGA, "SDXL (Vega)");
        sdxl_vega.detection = kSdxlVegaDetection;

        // Differs from sdxl in version, title and detection. The position in this list is not the
        // order of detection: SSD-1B ranks at 80, ahead of Vega at 90, although it is declared
        // later.
        ModelDefinition sdxl_ssd1b = model_variant(sdxl, VERSION_SDXL_SSD1B, "SDXL (SSD1B)");
        sdxl_ssd1b.detection = kSdxlSsd1bDetection;

        ModelDefinition svd = model_variant(sd1, VERSION_SVD, "SVD");
        svd.traits.is_video            = true;
        svd.traits.unet_base           = UNetBase::SVD;
        svd.traits.takes_motion_module = false;
        // Cleared by hand, because the projection inherited from sd1 would otherwise remain. The
        // scale of 1 below likewise replaces sd1's 0.18215.
        svd.latent_projection          = nullptr;
        svd.autoencoder_scale_factor   = 1.0f;
        svd.detection = kSvdDetection;
        // Replaces the inherited image fill, and with it the batched evaluation.
        svd.step_fill = kSvdStepFill;
        svd.ignorable_tensors = {"conditioner.embedders.3"};
        // The video UNet's files are read under its own names.
        svd.tensor_names.diffusion_model = nullptr;

        // A fresh record and not a variant, so none of sd1's hooks reach it and the shared
        // defaults are written out again. Its names go through a converter for the whole name
        // instead of one for the diffusion model.
        ModelDefinition esrgan = model_record(VERSION_ESRGAN, "ESRGAN", build_sd);
        esrgan.default_prediction          = VX_PRED_EPS;
        esrgan.default_sample_method       = VX_SAMPLE_METHOD_EULER_A;
        esrgan.default_scheduler           = VX_SCHEDULER_DISCRETE;
        esrgan.diffusion_model_down_factor = 8;
        esrgan.latent_channels             = 4;
        esrgan.image_channels              = 3;
        esrgan.tensor_names.whole_name     = convert_esrgan_tensor_name;

        // The vector holds copies, so a field set on a local record after this point would be
        // lost.
        return std::vector<ModelDefinition>{sd1, sd1_inpaint, sd1_pix2pix, sd1_tiny_unet, sd2, sd2_inpaint,
                                            sd2_tiny_unet, sdxs_512_ds, sdxs_09, sdxl, sdxl_inpaint, sdxl_pix2pix,
                                            sdxl_vega, sdxl_ssd1b, svd, esrgan};
    }();
    return definitions;
}
