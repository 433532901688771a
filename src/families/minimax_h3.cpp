// ZoduRuv-U3 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/llm_conditioner.h"
#include "conditioning/minimax_h3/minimax_h3_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/minimax_h3/denoiser.h"
#include "families/minimax_h3/ref_images.h"
#include "families/minimax_h3/tensor_names.h"
#include "families/minimax_h3/video_latents.h"
#include "model/diffusion/minimax_h3/minimax_h3_runner.h"
#include "model/te/llm_vision_names.h"
#include "model/vae/minimax_h3/minimax_h3_audio_vae.h"
#include "model/vae/minimax_h3/minimax_h3_vae_runner.h"

// The LLM conditioner with its vision tower asked for and the one runner of
// the three versions; the checkpoint, not the version, sizes the network.
bool build_minimax_h3(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        MiniMaxH3::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    // A context without a config is allowed; the runner then receives null arguments.
    const char* model_args  = context.config != nullptr ? context.config->model_args : nullptr;
    runners.diffusion_model = std::make_shared<MiniMaxH3::MiniMaxH3Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager, model_args);
    return true;
}

namespace {

// ne[1] of the catalogue entry, or -1 when it is missing.
int64_t stored_extent1(const vx::model_builders::Context& context, const std::string& name) {
    // For a linear weight ne[1] is the output width. The -1 can equal no real width, so callers
    // that compare with an expected size treat a missing tensor like one of the wrong size.
    auto found = context.tensors->find(name);
    return found == context.tensors->end() ? -1 : found->second.ne[1];
}

} // namespace

std::shared_ptr<VAE> build_minimax_h3_autoencoder(const vx::model_builders::Context& context,
                                                  const vx::model_builders::VAEOptions&, VXVersion) {
    // The autoencoder's kind is read from its tensor shapes before the runner is built, so a wrong
    // file ends in a message naming the right one instead of a failure inside the network.
    const int64_t proj_out = stored_extent1(context, "first_stage_model.decoder.proj_out.weight");
    // Both widths must fit: 768 at the decoder's output and 1024 at its input. A decoder with 768
    // at the output but another input width is still refused, and so is a file lacking either
    // tensor.
    if (context.version == VERSION_RORORUV_A3_VEDID &&
        (proj_out != 768 || stored_extent1(context, "first_stage_model.decoder.x_embedder.weight") != 1024)) {
        throw std::runtime_error(
            "RoroRuv-A3-Vedid requires its 2D image VAE; pass --vae minimax_h3_image_vae_fp16.safetensors");
    }
    // Only the output width is tested for this version. The video version passes both checks
    // untested and takes whichever decoder the catalogue holds.
    if (context.version == VERSION_R_E3_RAVAV && proj_out != 768) {
        throw std::runtime_error("R-E3-Ravav requires its single-frame VAE; pass --vae r-e3-ravav_vae_bf16.safetensors");
    }
    // One runner class serves the three versions; the version only decides which checks come
    // before it.
    return std::make_shared<MiniMaxH3VAE::MiniMaxH3VideoVAERunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_VAE), *context.tensors, "first_stage_model",
        context.manager);
}

// The sound autoencoder shares the backend of the image and video autoencoder, as both ask for the
// VAE module.
std::shared_ptr<AudioVAERunner> build_minimax_h3_audio_autoencoder(const vx::model_builders::Context& context) {
    return std::make_shared<MiniMaxH3::AudioVAERunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_VAE),
                                                       *context.tensors, "", context.manager);
}

namespace {

// The family's video patch input with its condition projection.
bool minimax_h3_blocks(const DetectionInput& in) {
    // All three detectors build on this test. It says only that the file belongs to the family;
    // telling the versions apart is left to the tensors each detector looks at next.
    return in.entry_contains({"model.diffusion_model.video_patch_proj.weight"}) &&
           in.has("model.diffusion_model.condition_proj.weight");
}

// The image version has no audio patch input.
bool detect_rororuv_a3_vedid(const DetectionInput& in) {
    // A missing tensor proves something only once the family is established, so the family test
    // has to stay part of this condition.
    return minimax_h3_blocks(in) && !in.has("model.diffusion_model.audio_patch_proj.weight");
}

// The audio version whose autoencoder's decoder ends 768 wide ("first_stage_model." decides over "vae.").
bool detect_r_e3_ravav(const DetectionInput& in) {
    if (!minimax_h3_blocks(in)) {
        return false;
    }
    // The two names cover an autoencoder stored under either prefix. The second is looked up only
    // when the first is absent, so a file with both is judged by "first_stage_model." even if the
    // other one is 768 wide.
    const TensorStorage* proj_out = in.find("first_stage_model.decoder.proj_out.weight");
    if (proj_out == nullptr) {
        proj_out = in.find("vae.decoder.proj_out.weight");
    }
    // With neither name present the pointer is still null here, so extent_of has to accept a null
    // tensor.
    return in.extent_of(proj_out, 1) == 768;
}

// Accepts every file of the family, including those of the two image versions, so it gives the
// right answer only when tried after their detectors.
bool detect_zoduruv_u3(const DetectionInput& in) { return minimax_h3_blocks(in); }

// Shared by the three step fillers, which differ only in the last two arguments: the pass's audio
// length with model shift 3 for video, 2 with 1 for the packed-audio image version, and 0 with 3
// for the version without sound.
MiniMaxH3Extra minimax_h3_extra(const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                                const VXCondition& condition, int32_t audio_length, float model_shift) {
    MiniMaxH3Extra extra;
    extra.int_input_a      = non_empty(condition.token_types);
    extra.int_input_b      = non_empty(condition.input_pos);
    extra.conditions       = non_empty(condition.extra_contexts);
    extra.reference_blocks = non_empty(condition.reference_blocks);
    extra.audio_length     = audio_length;
    // An unset shift is not finite, and 12 then stands in, the same value as the video record's
    // default_flow_shift.
    extra.sampling_shift   = std::isfinite(pass.flow_shift) ? pass.flow_shift : 12.f;
    extra.model_shift      = model_shift;
    float sigma            = 0.f;
    // The sign of the step is dropped, so steps 3 and -3 both read entry 3 of the sigma list. Step
    // 0 is kept out, as entry 0 is where the schedule starts and not a level that follows a step.
    if (step.step != 0 && sigma_at(pass.sigmas, std::llabs((long long)step.step), &sigma)) {
        extra.sigma_next = sigma;
    } else {
        // NaN marks "no next sigma". Zero could not do so, because it is a real level at the end
        // of a schedule.
        extra.sigma_next = std::numeric_limits<float>::quiet_NaN();
    }
    return extra;
}

// The video version: the pass's audio length.
void fill_zoduruv_u3_extra(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                           const ConditionEvaluation& evaluation) {
    params->extra = minimax_h3_extra(pass, step, *evaluation.condition, pass.audio_length, 3.f);
}

// The audio length is fixed at 2 and the pass's own value is ignored. Model shift 1 goes with the
// unshifted audio denoiser in this version's record.
void fill_r_e3_ravav_extra(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                           const ConditionEvaluation& evaluation) {
    params->extra = minimax_h3_extra(pass, step, *evaluation.condition, 2, 1.f);
}

// The image version: no audio.
void fill_rororuv_a3_vedid_extra(DiffusionParams* params, const DiffusionPassInputs& pass,
                                 const DiffusionStepInputs& step, const ConditionEvaluation& evaluation) {
    params->extra = minimax_h3_extra(pass, step, *evaluation.condition, 0, 3.f);
}

} // namespace

// The ranks run from the narrowest test to the broadest. An image file without the audio patch
// input but with a 768-wide decoder passes all three tests, so 260 has to be tried before 270, and
// 280 takes what both leave.
constexpr VersionDetection kRoroRuvA3VedidDetection{DetectionPass::Entry, 260, detect_rororuv_a3_vedid};
constexpr VersionDetection kRE3RavavDetection{DetectionPass::Entry, 270, detect_r_e3_ravav};
constexpr VersionDetection kZoduRuvU3Detection{DetectionPass::Entry, 280, detect_zoduruv_u3};
// The three fills share the extra type and the missing-text handler and differ only in the filler.
// A new extra type would have to be changed in the kind function and in minimax_h3_extra together.
constexpr DiffusionStepFill kZoduRuvU3StepFill{&diffusion_extra_kind<MiniMaxH3Extra>, fill_zoduruv_u3_extra,
                                               nullptr, missing_text_features};
constexpr DiffusionStepFill kRE3RavavStepFill{&diffusion_extra_kind<MiniMaxH3Extra>, fill_r_e3_ravav_extra,
                                              nullptr, missing_text_features};
constexpr DiffusionStepFill kRoroRuvA3VedidStepFill{&diffusion_extra_kind<MiniMaxH3Extra>,
                                                    fill_rororuv_a3_vedid_extra, nullptr,
                                                    missing_text_features};

// The records form a chain: the video version is filled in completely, the first image version
// starts from it, and the second starts from the first. Each later record therefore states only
// what differs, and an edit high in the chain reaches the ones after it.
const std::vector<ModelDefinition>& minimax_h3_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition zoduruv_u3 = model_record(VERSION_ZODURUV_U3, "ZoduRuv-U3", build_minimax_h3);
        zoduruv_u3.traits.is_dit                 = true;
        zoduruv_u3.traits.is_video               = true;
        zoduruv_u3.video_latents.prepare            = MiniMaxH3::prepare_video_latents;
        zoduruv_u3.video_latents.complete_condition = MiniMaxH3::complete_video_condition;
        zoduruv_u3.latent_projection             = &MiniMaxH3::latent_projection;
        zoduruv_u3.traits.video_tiny_autoencoder = true;
        // Both image versions keep this prediction but map it to other denoisers, so the same
        // value leads to a different builder in each record.
        zoduruv_u3.default_prediction            = VX_PRED_MINIMAX_H3_AV_FLOW;
        // Keep this equal to the fallback in minimax_h3_extra, or an unset shift would give the
        // network another value than the record promises.
        zoduruv_u3.default_flow_shift            = 12.0f;
        zoduruv_u3.default_sample_method         = VX_SAMPLE_METHOD_EULER;
        zoduruv_u3.default_scheduler             = VX_SCHEDULER_DISCRETE;
        zoduruv_u3.diffusion_model_down_factor   = 2;
        zoduruv_u3.latent_channels               = 24;
        zoduruv_u3.image_channels                = 3;
        // Also used by the image versions, which is why the builder looks at context.version
        // itself.
        zoduruv_u3.build_autoencoder             = build_minimax_h3_autoencoder;
        zoduruv_u3.build_audio_autoencoder       = build_minimax_h3_audio_autoencoder;
        zoduruv_u3.detection = kZoduRuvU3Detection;
        zoduruv_u3.tensor_names.diffusion_model = MiniMaxH3::convert_dit_name;
        zoduruv_u3.tensor_names.lora_up_halves_swapped = MiniMaxH3::lora_up_halves_swapped;
        zoduruv_u3.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        zoduruv_u3.tensor_names.connector_prefix = "text_encoders.ph3_image_connector.";
        zoduruv_u3.step_fill = kZoduRuvU3StepFill;
        zoduruv_u3.denoising.predictions = {{VX_PRED_MINIMAX_H3_AV_FLOW, MiniMaxH3::build_av_flow_denoiser}};
        zoduruv_u3.traits.latent_frame_grouping = LatentFrameGrouping::Chunks17;
        // A side of 1024 pixels makes 64 latent positions, and the down factor of 2 leaves 32
        // tokens along it.
        zoduruv_u3.traits.autoencoder_pixels_per_latent            = 16;
        zoduruv_u3.traits.tiny_video_layout.frames_before_channels = true;
        zoduruv_u3.traits.autoencoder_names_as_stored              = true;
        zoduruv_u3.traits.own_reference_sizing = true;
        zoduruv_u3.ref_images.reference_blocks = MiniMaxH3::image_reference_blocks;
        // Its roads size the references by the ref_image_size argument.
        zoduruv_u3.ref_images.own_args = {"ref_image_size"};
        // Copied by the image versions below, so that the group answers alike.
        zoduruv_u3.traits.fixed_fps                    = 24;
        zoduruv_u3.traits.fixed_fps_label              = "ZoduRuv-U3";
        zoduruv_u3.traits.schedule_spans_latent_frames = true;
        zoduruv_u3.traits.reference_audio              = ReferenceAudio::Latents;
        zoduruv_u3.video_latents.unpack_audio          = MiniMaxH3::unpack_audio_latent;
        zoduruv_u3.traits.sound_cut_to_frames          = true;
        zoduruv_u3.video_latents.check_hires           = MiniMaxH3::check_video_hires;
        zoduruv_u3.video_latents.upscale               = MiniMaxH3::upscale_video_latent;
        zoduruv_u3.video_latents.refine                = MiniMaxH3::refine_video_latent;

        // The variant starts from the record as it stands here, so a setting meant for the whole
        // group has to be made above this line.
        ModelDefinition rororuv_a3_vedid = model_variant(zoduruv_u3, VERSION_RORORUV_A3_VEDID, "RoroRuv-A3-Vedid");
        // Only the flag is cleared; the video hooks set above are not reset in this record.
        rororuv_a3_vedid.traits.is_video          = false;
        // Shift 1 leaves a flow schedule as it is: s x / (1 + (s - 1) x) is x when s is 1.
        rororuv_a3_vedid.default_flow_shift       = 1.0f;
        rororuv_a3_vedid.default_ref_image_preset = "qwen";
        // Detection and step fill must be replaced in each variant. Left as they were, this record
        // would answer to the video version's test and pass on its audio length.
        rororuv_a3_vedid.detection = kRoroRuvA3VedidDetection;
        rororuv_a3_vedid.step_fill = kRoroRuvA3VedidStepFill;
        rororuv_a3_vedid.traits.ref_image_sizing       = RefImageSizing::ShortSideRange;
        rororuv_a3_vedid.traits.ref_latent_noise_trace = true;
        // Takes back the video version's setting, since this record names a sizing rule in
        // ref_image_sizing.
        rororuv_a3_vedid.traits.own_reference_sizing = false;
        // The image flow through its distilled grid, at shift 1.
        rororuv_a3_vedid.denoising.predictions = {
            {VX_PRED_MINIMAX_H3_AV_FLOW, MiniMaxH3::build_image_flow_denoiser, true}};

        // Starts from the image version, not the video one, so the cleared video flag, shift 1 and
        // the reference preset carry over.
        ModelDefinition r_e3_ravav = model_variant(rororuv_a3_vedid, VERSION_R_E3_RAVAV, "R-E3-Ravav");
        r_e3_ravav.detection = kRE3RavavDetection;
        r_e3_ravav.step_fill = kRE3RavavStepFill;
        r_e3_ravav.traits.ref_image_sizing         = RefImageSizing::OutputArea;
        // Switched on by the record this one starts from, so it has to be switched off explicitly.
        r_e3_ravav.traits.ref_latent_noise_trace   = false;
        // Belongs with the audio length of 2 in fill_r_e3_ravav_extra: this version makes still
        // images, yet its latents carry sound channels.
        r_e3_ravav.traits.image_latents_pack_audio = true;
        // The audio-video flow with its audio channels at shift 1.
        r_e3_ravav.denoising.predictions = {
            {VX_PRED_MINIMAX_H3_AV_FLOW, MiniMaxH3::build_av_flow_denoiser_unshifted_audio, true}};

        return std::vector<ModelDefinition>{zoduruv_u3, rororuv_a3_vedid, r_e3_ravav};
    }();
    return definitions;
}
