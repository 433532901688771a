// Image generation, end to end: request, latents, conditioning, the batch of
// sampling passes, the optional hires pass and decoding.
#include "pipeline/image_pipeline.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/progress_record.h"
#include "core/media/image_conversion.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "model/vae/vae.h"
#include "pipeline/generation_context.h"
#include "pipeline/generation_info.h"
#include "pipeline/image_latents.h"
#include "pipeline/image_upscale.h"
#include "pipeline/request.h"
#include "pipeline/sampling_pass_record.h"
#include "registry/model_registry.h"
#include "runtime/image_preprocess.h"
#include "runtime/latent_interpolation.h"

namespace vx::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The concat tensor and reference blocks a condition takes from the latents
// when the references go to the diffusion network (the latents hold
// reference blocks only for a network that reads them).
void attach_latent_inputs(const RefImageParams& ref_params, const Tensor<float>& concat,
                          const ImageGenerationLatents& latents, VXCondition* condition) {
    if (!ref_params.pass_to_dit) {
        return;
    }
    // A concat the conditioner filled itself wins; the one from the latents only fills a gap. The
    // reference blocks below have no such test and replace what was there.
    if (condition->c_concat.empty()) {
        condition->c_concat = concat;
    }
    condition->reference_blocks = latents.reference_blocks;
}

Tensor<float> image_zeros_like(const Tensor<float>& tensor) {
    return Tensor<float>(tensor.shape());
}

// Tells the conditioner its work is over on every path out of conditioning.
struct ConditionerRunnerEnd {
    GenerationContext* context;
    ~ConditionerRunnerEnd() {
        if (context->conditioner()) {
            context->conditioner()->runner_end();
        }
    }
};

// The three conditions of the generation; nullopt after an error line.
std::optional<ImageGenerationEmbeds> condition_prompts(GenerationContext* context, const ImageConfig& config,
                                                       const GenerationRequest& request, const SamplePlan& plan,
                                                       const RefImageParams& ref_params,
                                                       const ImageGenerationLatents& latents) {
    // Declared first, so it is destroyed last: the returned conditions are already built when
    // runner_end() is called. Placed after an early return, it would miss that path.
    ConditionerRunnerEnd runner_end{context};
    const VersionRecord& version = context->version();
    const ModelTraits& traits    = version.traits();

    ConditionerParams params;
    params.text                  = request.prompt;
    params.clip_skip             = request.clip_skip;
    params.width                 = request.width;
    params.height                = request.height;
    params.force_zero_embeddings = false;
    // Only the address is kept, so the latents must outlive params and the copies made from it for
    // the negative and image conditions.
    params.ref_images            = ref_params.pass_to_vlm ? &latents.ref_images : nullptr;
    params.ref_image_params      = ref_params;

    context->report_progress("conditioning", "extensions");
    context->prepare_generation_extensions(request.photomaker, request.pulid, params, plan.total_steps());
    // Also without an image: the tokens of an earlier request are dropped.
    context->calc_ip_adapter_tokens(config.ip_adapter_image, config.ip_adapter_strength);
    // Started after the extensions, so the time logged at the end covers the making of the
    // conditions and not the extensions' work.
    const Clock::time_point start = Clock::now();

    // Between the stages of conditioning: a cancelled generation goes no further.
    const auto cancelled_during = [context](const char* stage) {
        if (!context->cancelled_all()) {
            return false;
        }
        LOG_ERROR("cancelling generation during conditioning (%s)", stage);
        return true;
    };
    if (cancelled_during("extensions")) {
        return std::nullopt;
    }
    context->set_stage(VX_STAGE_LLM, 1);
    context->report_progress("conditioning", "positive_prompt");
    ImageGenerationEmbeds embeds;
    embeds.cond = context->get_learned_condition(params);
    // Cancellation is tested before emptiness: an encode that was cut short is then reported as
    // cancelled, not as a failed prompt. The later get_learned_condition() calls keep this order.
    if (cancelled_during("positive prompt")) {
        return std::nullopt;
    }
    if (embeds.cond.empty()) {
        LOG_ERROR("failed to encode prompt");
        return std::nullopt;
    }
    attach_latent_inputs(ref_params, latents.concat_latent, latents, &embeds.cond);

    // When this holds, the image condition is encoded with an empty list of reference images. It
    // cannot be borrowed from the negative condition, which may have been encoded with them.
    const bool reference_edit = request.use_img_uncond && !latents.ref_images.empty() &&
                                version.traits().ref_image_edit;
    const std::vector<Tensor<float>> no_ref_images;

    bool made_uncond = false;
    // The version's trait picks how the negative condition is made. UnitGlobal, ZeroGlobal and
    // ZeroText build it from constants or from the positive one without encoding text;
    // OwnConditioner asks the conditioner; the last branch encodes the negative prompt and is the
    // only one that also takes the concat and reference blocks of the latents.
    if (request.use_uncond || request.use_high_noise_uncond) {
        if (traits.negative_condition == NegativeCondition::UnitGlobal) {
            embeds.uncond.c_global = Tensor<float>({1}, std::vector<float>{1.0f}); // no text, a vector
        } else if (traits.negative_condition == NegativeCondition::ZeroGlobal) {
            embeds.uncond.c_context = embeds.cond.c_context;
            embeds.uncond.c_global  = image_zeros_like(embeds.cond.c_global);
        } else if (traits.negative_condition == NegativeCondition::OwnConditioner) {
            Conditioner* conditioner = context->conditioner();
            if (conditioner == nullptr || !conditioner->has_own_negative_condition()) {
                LOG_ERROR("the negative condition of %s needs its own conditioner", version.name());
                return std::nullopt;
            }
            context->report_progress("conditioning", "negative_prompt");
            embeds.uncond = conditioner->own_negative_condition(request.negative_prompt);
            if (embeds.uncond.empty()) {
                LOG_ERROR("failed to encode negative prompt");
                return std::nullopt;
            }
        } else if (traits.negative_condition == NegativeCondition::ZeroText) {
            // The zeros take the shapes of the positive tensors, so both conditions have the same
            // token count and the extra hidden states stay matched by position. The negative
            // prompt is not read in this branch.
            embeds.uncond.c_context = image_zeros_like(embeds.cond.c_context);
            for (const Tensor<float>& tensor : embeds.cond.extra_hidden_states) {
                embeds.uncond.extra_hidden_states.push_back(image_zeros_like(tensor));
            }
        } else {
            ConditionerParams negative = params;
            negative.text                  = request.negative_prompt;
            // Set only for versions with the trait and a prompt of length zero; even a single
            // space leaves it false.
            negative.force_zero_embeddings = traits.empty_negative_as_zero_embeddings() && request.negative_prompt.empty();
            if (traits.negative_without_ref_images) {
                negative.ref_images = nullptr;
            }
            context->report_progress("conditioning", "negative_prompt");
            embeds.uncond = context->get_learned_condition(negative);
            if (cancelled_during("negative prompt")) {
                return std::nullopt;
            }
            if (embeds.uncond.empty()) {
                LOG_ERROR("failed to encode negative prompt");
                return std::nullopt;
            }
            attach_latent_inputs(ref_params, latents.concat_latent, latents, &embeds.uncond);
        }
        // Two conditions now exist, so the total goes from 1 to 2 and one is counted; the call at
        // the end of the function counts the other. Without a negative condition that last call
        // completes the total of 1. An image condition adds no block of its own.
        made_uncond             = true;
        context->set_block_total(2);
        context->progress_block_done();
    }

    if (request.use_img_uncond) {
        // A negative condition that is already made serves as the image condition too, which saves
        // an encoding; its concat is the unconditional one from the latents. The other branch
        // encodes, either because no negative was made or because the reference images must be
        // left out.
        if (made_uncond && !reference_edit) {
            embeds.img_cond.c_context = embeds.uncond.c_context;
            embeds.img_cond.c_global  = embeds.uncond.c_global;
            embeds.img_cond.c_concat  = latents.uncond_concat_latent;
        } else {
            ConditionerParams image = params;
            image.text                  = request.negative_prompt;
            image.force_zero_embeddings = traits.empty_negative_as_zero_embeddings() && request.negative_prompt.empty();
            if (reference_edit) {
                image.ref_images = &no_ref_images;
            }
            context->report_progress("conditioning", "image_condition");
            embeds.img_cond = context->get_learned_condition(image);
            if (cancelled_during("image condition")) {
                return std::nullopt;
            }
            if (embeds.img_cond.empty()) {
                LOG_ERROR("failed to encode image guidance prompt");
                return std::nullopt;
            }
            // The same gap-filling rule as in attach_latent_inputs(), but with the unconditional
            // concat.
            if (ref_params.pass_to_dit && embeds.img_cond.c_concat.empty()) {
                embeds.img_cond.c_concat = latents.uncond_concat_latent;
            }
        }
    }

    LOG_INFO("get_learned_condition completed, taking %.2fs", seconds_since(start));
    context->progress_block_done();
    return embeds;
}

// A sampling pass of the main diffusion model with what every pass of an
// image call shares; the caller adds the sigmas, the latent and its noise,
// the control input and the mask.
SamplingPassRecord image_pass_record(GenerationContext* context, const GenerationRequest& request,
                                     const SamplePlan& plan, const RefImageParams& ref_params,
                                     const ImageGenerationLatents& latents, const ImageGenerationEmbeds& embeds) {
    // The record holds addresses into request, embeds and latents, not copies, so these must stay
    // alive and unchanged until sample() returns. The callers build a new record for each image
    // because they move it into sample().
    SamplingPassRecord record;
    record.pass.runner             = context->sampling_runner(false);
    record.plan.sample             = &request.sample;
    record.plan.cache              = request.cache;
    record.inputs.cond             = &embeds.cond;
    record.inputs.uncond           = &embeds.uncond;
    record.inputs.img_cond         = &embeds.img_cond;
    record.inputs.control_strength = request.control_strength;
    record.inputs.ref_latents      = &latents.ref_latents;
    record.inputs.ref_image_params = ref_params;
    record.inputs.fps              = static_cast<float>(request.fps);
    return record;
}

// The batch loop: the finished latents, or nullopt when the generation fails.
std::optional<std::vector<Tensor<float>>> sample_batch(GenerationContext* context, const GenerationRequest& request,
                                                       const SamplePlan& plan, const RefImageParams& ref_params,
                                                       const ImageGenerationLatents& latents,
                                                       const ImageGenerationEmbeds& embeds) {
    std::vector<Tensor<float>> finished;
    context->set_stage(VX_STAGE_DIFF, request.batch_count);
    const Clock::time_point loop_start = Clock::now();
    for (int32_t i = 0; i < request.batch_count; i++) {
        // The mode is read once, so both tests judge the same value even if it changes between
        // them. Keep-completed leaves the loop with what is done; cancel-all drops it. This test
        // acts only between images.
        const vx_cancel_mode_t mode = context->cancel_mode();
        if (mode == VX_CANCEL_KEEP_COMPLETED) {
            LOG_INFO("cancelling new latent generation, returning %zu/%d completed latents", finished.size(),
                     request.batch_count);
            break;
        }
        if (mode == VX_CANCEL_ALL) {
            LOG_ERROR("cancelling generation");
            return std::nullopt;
        }
        const int64_t seed = request.seed_for_batch(i);
        LOG_INFO("generating image: %i/%i - seed %lld", i + 1, request.batch_count, static_cast<long long>(seed));
        // Seeding anew makes the noise of an image depend on its own seed alone, not on how many
        // numbers the earlier passes drew. It must come before randn_like() below, which draws
        // from the context's generator.
        context->seed_generators(seed);
        SamplingPassRecord record     = image_pass_record(context, request, plan, ref_params, latents, embeds);
        record.plan.sigmas         = plan.sigmas;
        record.inputs.init_latent  = latents.init_latent;
        record.inputs.noise           = Tensor<float>::randn_like(latents.init_latent, context->noise_rng());
        record.inputs.control_hint = &latents.control_image;
        record.inputs.denoise_mask = &latents.denoise_mask;
        const Clock::time_point start = Clock::now();
        Tensor<float> result          = context->sample(std::move(record));
        context->progress_block_done();
        // One failed image ends the whole batch, and the latents finished before it are dropped.
        if (result.empty()) {
            LOG_ERROR("sampling for image %d/%d failed after %.2fs", i + 1, request.batch_count,
                      seconds_since(start));
            return std::nullopt;
        }
        LOG_INFO("sampling completed, taking %.2fs", seconds_since(start));
        finished.push_back(std::move(result));
    }
    LOG_INFO("generating %zu latent images completed, taking %.2fs", finished.size(), seconds_since(loop_start));
    // Reached when a keep-completed cancel comes before the first image is done, or with a batch
    // count of zero. Callers can thus rely on at least one latent; generate_image() divides by
    // their number.
    if (finished.empty()) {
        LOG_ERROR("no latent images generated");
        return std::nullopt;
    }
    return finished;
}

// The planes of an image latent with a packed audio part that hold the image.
constexpr int64_t kPh3ImagePlanes = 24;

// The control input of the hires pass: a Z-Image control latent made again at
// the target size (or, when that fails, the old one resized), else the
// first pass's control unchanged.
Tensor<float> hires_control(GenerationContext* context, const ImageConfig& config, const GenerationRequest& request,
                            const Tensor<float>& control) {
    if (!context->version().traits().control_in_diffusion_model || control.empty() ||
        !context->control_weights_registered()) {
        return control;
    }
    const int32_t target_w = request.hires.target_width;
    const int32_t target_h = request.hires.target_height;
    // A factor that is not positive is read as 1, which keeps the divisions below defined. With
    // factor 8 a target of 1536x1024 is a latent of 192x128; a control already of that size is
    // returned without encoding.
    const int factor       = request.vae_scale_factor > 0 ? request.vae_scale_factor : 1;
    if (control.shape()[0] == target_w / factor && control.shape()[1] == target_h / factor) {
        return control;
    }
    LOG_INFO("hires fix: re-encoding control latent for %dx%d", target_w, target_h);
    Tensor<float> encoded;
    // Encoding the picture at the target size is tried first, as stretching a small latent cannot
    // bring back detail. Without a picture, or when encoding fails, the tensor stays empty and the
    // old latent is resized below, with only its width and height changed.
    if (config.control_image.data != nullptr) {
        encoded = encode_control_latent(context, vx_image_to_tensor(config.control_image, target_w, target_h, true));
    }
    if (!encoded.empty()) {
        return encoded;
    }
    std::vector<int64_t> shape = control.shape();
    shape[0]                   = target_w / factor;
    shape[1]                   = target_h / factor;
    return ops::interpolate(control, shape, ops::InterpolateMode::Bicubic, false, false);
}

// The hires pass over the finished latents; false after an error line.
bool run_hires_pass(GenerationContext* context, const ImageConfig& config, const GenerationRequest& request,
                    const SamplePlan& plan, const RefImageParams& ref_params, const ImageGenerationLatents& latents,
                    const ImageGenerationEmbeds& embeds, std::vector<Tensor<float>>* finished) {
    if (context->cancelled_all()) {
        LOG_ERROR("cancelling generation before hires fix");
        return false;
    }
    const int32_t target_w = request.hires.target_width;
    const int32_t target_h = request.hires.target_height;
    LOG_INFO("hires fix: upscaling to %dx%d", target_w, target_h);
    context->report_progress("upscaling", "hires");
    const Clock::time_point hires_start = Clock::now();

    // Kept for this pass only.
    std::unique_ptr<ImageUpscaleModel> upscaler;
    // Loaded once for the whole batch and before any hires sampling, so a bad path fails early.
    // For the other upscalers the pointer stays null, which upscale_hires_latent() accepts.
    if (request.hires.upscaler == VX_HIRES_UPSCALER_MODEL) {
        if (context->cancelled_all()) {
            LOG_ERROR("cancelling generation before hires model load");
            return false;
        }
        const char* path = request.hires.model_path != nullptr ? request.hires.model_path : "";
        LOG_INFO("hires fix: loading model upscaler from '%s'", path);
        upscaler = load_image_upscale_model(context->model_manager(), context->backends(), path,
                                            context->max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_UPSCALER), false,
                                            GGML_TYPE_F16);
        if (!upscaler) {
            LOG_ERROR("load hires model upscaler failed");
            return false;
        }
    }

    int32_t scheduler_steps = 0;
    // One schedule serves each image of the pass. It is made for the sequence length of the target
    // size, not of the first pass. The scheduler step count is used for the log line only.
    const std::vector<float> sigmas = make_hires_sigma_schedule(
        context, request.hires, request.sample, plan.sample_steps(),
        static_cast<int32_t>(context->get_image_seq_len(target_w, target_h)), &scheduler_steps);
    LOG_INFO("hires fix: scheduler_steps=%d, denoising_strength=%.2f, sigma_sched_size=%zu%s", scheduler_steps,
             request.hires.denoising_strength, sigmas.size(),
             request.hires.sigmas != nullptr && request.hires.sigma_count > 0 ? ", custom_sigmas=true" : "");
    // Taken from the finished latents, since batch_count can be larger after a keep-completed
    // cancel.
    const int32_t count = static_cast<int32_t>(finished->size());
    context->set_stage(VX_STAGE_SRGAN, count);

    // Made once ahead of the loop, as the images share one control. The record stores its address,
    // so it has to outlive the sampling calls.
    const Tensor<float> control = hires_control(context, config, request, latents.control_image);

    std::vector<Tensor<float>> results;
    for (int32_t i = 0; i < count; i++) {
        if (context->cancelled_all()) {
            LOG_ERROR("cancelling generation during hires fix");
            return false;
        }
        // The finished latents are in batch order from 0 without gaps, so index i gives the same
        // seed as in the first pass. The noise is still a new field, drawn at the larger size.
        context->seed_generators(request.seed_for_batch(i));
        const Tensor<float>& latent = (*finished)[i];
        // For a packed latent only the 24 image planes are enlarged; the audio values behind them
        // are not a picture. They are packed again afterwards because the planes they need depend
        // on the size: 128 values take 2 planes at 8x8 but 1 at 16x16.
        const bool packed           = context->version().traits().image_latents_pack_audio;
        Tensor<float> upscaled      = upscale_hires_latent(
                 context, packed ? ops::slice(latent, 3, 0, kPh3ImagePlanes) : latent, request, upscaler.get());
        if (upscaled.empty()) {
            return false;
        }
        if (packed) {
            upscaled = pack_ph3_image_latent(upscaled, latent);
        }
        Tensor<float> noise = Tensor<float>::randn_like(upscaled, context->noise_rng());
        Tensor<float> mask;
        // The mask has to match the new width and height. When there is none, the pass gets the
        // address of an empty tensor, as in the first pass.
        if (!latents.denoise_mask.empty()) {
            std::vector<int64_t> shape = latents.denoise_mask.shape();
            shape[0]                   = upscaled.shape()[0];
            shape[1]                   = upscaled.shape()[1];
            mask = ops::interpolate(latents.denoise_mask, shape, ops::InterpolateMode::Max, false, false);
        }
        SamplingPassRecord record     = image_pass_record(context, request, plan, ref_params, latents, embeds);
        record.pass.first          = false;
        record.plan.sigmas         = sigmas;
        // This moves the latent away, so the noise and the mask, which read its shape, have to be
        // made above.
        record.inputs.init_latent  = std::move(upscaled);
        record.inputs.noise        = std::move(noise);
        record.inputs.control_hint = &control;
        record.inputs.denoise_mask = &mask;
        const Clock::time_point start = Clock::now();
        Tensor<float> result          = context->sample(std::move(record));
        if (result.empty()) {
            LOG_ERROR("hires sampling for image %d/%d failed after %.2fs", i + 1, count, seconds_since(start));
            return false;
        }
        LOG_INFO("hires sampling %d/%d completed, taking %.2fs", i + 1, count, seconds_since(start));
        context->progress_block_done();
        // Kept apart from the finished latents, which later rounds still read. They are replaced
        // only after the loop, so a failure midway leaves the first-pass latents untouched.
        results.push_back(std::move(result));
    }
    LOG_INFO("hires fix completed, taking %.2fs", seconds_since(hires_start));
    *finished = std::move(results);
    return true;
}

} // namespace

// Decides who wraps the image round on a circular axis. An axis the VAE handles in one piece is
// wrapped by the VAE. On an axis cut into tiles a tile's edge is not the image's edge, so the wrap
// goes to the context's switches instead. Example: 1024x512 with factor 8, tiles of 64x64 and both
// axes circular. The latent is 128x64, so x is tiled and y is not: the VAE gets x off and y on,
// the switches x on and y off.
ImageVaeAxesGuard::ImageVaeAxesGuard(GenerationContext* context, const ImageConfig& config,
                                     const GenerationRequest& request)
        : context_(context), circular_x_(context->circular_x()), circular_y_(context->circular_y()) {
    bool tiled_x = false;
    bool tiled_y = false;
    bool tiling  = false;
    if (config.vae_tiling.enabled && context->autoencoder()) {
        const int factor       = request.vae_scale_factor > 0 ? request.vae_scale_factor : 1;
        const int64_t latent_w = request.width / factor;
        const int64_t latent_h = request.height / factor;
        int tile_w = 0, tile_h = 0;
        float overlap = 0.0f;
        if (context->autoencoder()->get_tile_sizes(tile_w, tile_h, overlap, config.vae_tiling, latent_w, latent_h)) {
            tiling  = true;
            tiled_x = tile_w < latent_w;
            tiled_y = tile_h < latent_h;
        }
    }
    // Both values are worked out before set_circular_switches() below, which would change what is
    // read here.
    const bool vae_x = tiling ? (!tiled_x && context->circular_x()) : context->circular_x();
    const bool vae_y = tiling ? (!tiled_y && context->circular_y()) : context->circular_y();
    for (VAE* vae : {context->autoencoder(), context->preview_autoencoder()}) {
        if (vae != nullptr) {
            vae->circular_x = vae_x;
            vae->circular_y = vae_y;
        }
    }
    if (tiling) {
        context->set_circular_switches(context->circular_x() && tiled_x, context->circular_y() && tiled_y);
    }
}

// Runs on each way out of generate_image() once the guard is built, failures included, so the
// switches set for this call do not reach the next one.
ImageVaeAxesGuard::~ImageVaeAxesGuard() { context_->set_circular_switches(circular_x_, circular_y_); }

// Reaches the target size by one of two roads. Upscalers with an interpolation rule resize the
// latent directly; lanczos, nearest and model decode it, resize the picture and encode it again,
// with a cancellation test between these costly steps. An empty tensor tells the caller that the
// upscale failed or was cancelled.
Tensor<float> upscale_hires_latent(GenerationContext* context, const Tensor<float>& latent,
                                   const GenerationRequest& request, ImageUpscaleModel* model) {
    if (context->cancelled_all()) {
        LOG_ERROR("cancelling hires latent upscale");
        return {};
    }
    const vx_hires_upscaler_t upscaler = request.hires.upscaler;
    const char* name                   = vx_hires_upscaler_name(upscaler);
    const int32_t target_w             = request.hires.target_width;
    const int32_t target_h             = request.hires.target_height;
    if (const std::optional<LatentInterpolation> rule = latent_interpolation(upscaler)) {
        if (latent.dim() < 2) {
            LOG_ERROR("latent has invalid shape for hires upscale");
            return {};
        }
        // This road works on latent cells, so the pixel target is divided by the VAE factor: 1536
        // with factor 8 becomes 192. The road through pixels below uses the target as it is.
        const int factor           = request.vae_scale_factor > 0 ? request.vae_scale_factor : 1;
        std::vector<int64_t> shape = latent.shape();
        shape[0]                   = target_w / factor;
        shape[1]                   = target_h / factor;
        LOG_INFO("hires %s upscale %lldx%lld -> %lldx%lld", name, static_cast<long long>(latent.shape()[0]),
                 static_cast<long long>(latent.shape()[1]), static_cast<long long>(shape[0]),
                 static_cast<long long>(shape[1]));
        return ops::interpolate(latent, shape, rule->mode, false, rule->antialias);
    }
    // Tested before the decode, so an unsupported kind costs no VAE pass.
    if (upscaler != VX_HIRES_UPSCALER_LANCZOS && upscaler != VX_HIRES_UPSCALER_NEAREST &&
        upscaler != VX_HIRES_UPSCALER_MODEL) {
        LOG_REFUSAL("unsupported hires upscaler '%s'", name != nullptr ? name : "");
        return {};
    }
    if (upscaler == VX_HIRES_UPSCALER_MODEL && model == nullptr) {
        LOG_ERROR("hires model upscaler context is null");
        return {};
    }
    Tensor<float> image = context->decode_first_stage(latent, false);
    if (image.empty()) {
        LOG_ERROR("decode_first_stage failed before hires %s upscale", name);
        return {};
    }
    if (context->cancelled_all()) {
        LOG_ERROR("cancelling hires image upscale");
        return {};
    }
    context->report_progress("upscaling", "hires");
    std::vector<int64_t> shape = image.shape();
    if (upscaler == VX_HIRES_UPSCALER_MODEL) {
        image = upscale_image_tensor(*model, image, context->compute_threads(), request.hires.upscale_tile_size);
        if (image.empty()) {
            LOG_ERROR("hires model upscale failed");
            return {};
        }
        // The model's own factor need not hit the target: 512 enlarged 4 times gives 2048, and a
        // target of 1024 then needs this second resize. The shape is read anew because the earlier
        // copy dates from before the upscale.
        if (image.shape()[0] != target_w || image.shape()[1] != target_h) {
            shape    = image.shape();
            shape[0] = target_w;
            shape[1] = target_h;
            image    = ops::interpolate(image, shape, ops::InterpolateMode::Nearest, false, false);
        }
    } else {
        LOG_INFO("hires %s image upscale %lldx%lld -> %dx%d", name, static_cast<long long>(shape[0]),
                 static_cast<long long>(shape[1]), target_w, target_h);
        shape[0] = target_w;
        shape[1] = target_h;
        const ops::InterpolateMode mode =
            upscaler == VX_HIRES_UPSCALER_LANCZOS ? ops::InterpolateMode::Lanczos : ops::InterpolateMode::Nearest;
        // Lanczos weights are partly negative and can overshoot near sharp edges, so the result is
        // brought back into 0 to 1 before encoding.
        image = ops::clamp(ops::interpolate(image, shape, mode, false, false), 0.0f, 1.0f);
    }
    if (context->cancelled_all()) {
        LOG_ERROR("cancelling hires latent encode");
        return {};
    }
    Tensor<float> encoded = context->encode_first_stage(image);
    if (encoded.empty()) {
        LOG_ERROR("encode_first_stage failed after hires %s upscale", name);
    }
    return encoded;
}

// Turns the latents into an array of images in batch order; the caller owns it and releases it
// with free_images() and the count. A layered latent gives output_layers + 1 images, an
// AnimateDiff latent one per frame, another latent one. A failure or a cancel returns null and
// drops the images decoded so far.
Image* decode_image_outputs(GenerationContext* context, const GenerationRequest& request,
                            const std::vector<Tensor<float>>& latents, int32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (latents.empty()) {
        LOG_ERROR("no latent images to decode");
        return nullptr;
    }
    if (latents.size() > static_cast<size_t>(request.batch_count)) {
        LOG_ERROR("expected at most %d latents, got %zu", request.batch_count, latents.size());
        return nullptr;
    }
    // Fewer latents than asked for is a normal outcome of a keep-completed cancel, so it is only
    // logged.
    if (latents.size() < static_cast<size_t>(request.batch_count)) {
        LOG_INFO("decoding %zu/%d latents", latents.size(), request.batch_count);
    } else {
        LOG_INFO("decoding %zu latents", latents.size());
    }
    context->set_stage(VX_STAGE_VAE, static_cast<int32_t>(latents.size()));
    const Clock::time_point decode_start = Clock::now();
    std::vector<Tensor<float>> decoded;
    bool cancelled = false;
    for (size_t i = 0; i < latents.size() && !cancelled; i++) {
        const Clock::time_point start = Clock::now();
        const Tensor<float>& latent   = latents[i];
        if (context->cancelled_all()) {
            LOG_ERROR("cancelling latent decodings");
            cancelled = true;
            break;
        }
        if (context->version().traits().layered_output) {
            const int layers = request.output_layers + 1;
            // The number of dimensions is tested first, so shape()[2] is read only when it exists.
            // With output_layers of 3, that dimension needs at least 4 entries.
            if (latent.dim() < 5 || latent.shape()[2] < layers) {
                LOG_ERROR("qwen image layered expected at least %d latent layers, got shape dim=%d", layers,
                          static_cast<int>(latent.dim()));
                return nullptr;
            }
            for (int layer = 0; layer < layers; layer++) {
                // The slice keeps dimension 2 with size 1. Squeezing it out hands the decoder [w,
                // h, c, n] instead of [w, h, 1, c, n].
                Tensor<float> plane = ops::slice(latent, 2, layer, layer + 1);
                plane.squeeze_(2);
                Tensor<float> image = context->decode_first_stage(plane, false);
                if (image.empty()) {
                    LOG_ERROR("decode_first_stage failed for latent %zu layer %d", i, layer);
                    return nullptr;
                }
                decoded.push_back(std::move(image));
            }
        } else if (context->animatediff_frames() > 1 && latent.dim() > 3 &&
                   latent.shape()[3] == context->animatediff_frames()) {
            // The frames lie along dimension 3 and are decoded one by one. A latent whose size
            // there differs from the frame count takes the plain branch below.
            const int frames = context->animatediff_frames();
            for (int frame = 0; frame < frames; frame++) {
                if (context->cancelled_all()) {
                    LOG_ERROR("cancelling latent decodings");
                    // The break ends only the frame loop. The flag carries the cancel to the test
                    // after the branches, which leaves the outer loop before the block is counted
                    // as done.
                    cancelled = true;
                    break;
                }
                Tensor<float> image = context->decode_first_stage(ops::slice(latent, 3, frame, frame + 1), false);
                if (image.empty()) {
                    LOG_ERROR("decode_first_stage failed for AnimateDiff frame %d/%d", frame + 1, frames);
                    return nullptr;
                }
                decoded.push_back(std::move(image));
            }
        } else {
            Tensor<float> image = context->decode_first_stage(latent, false);
            if (image.empty()) {
                LOG_ERROR("decode_first_stage failed for latent %lld", static_cast<long long>(i));
                return nullptr;
            }
            decoded.push_back(std::move(image));
        }
        if (cancelled) {
            break;
        }
        context->progress_block_done();
        LOG_INFO("latent %zu decoded, taking %.2fs", i, seconds_since(start));
    }
    LOG_INFO("decode_first_stage completed, taking %.2fs", seconds_since(decode_start));
    if (cancelled) {
        LOG_ERROR("cancelled before any latent images were decoded");
        return nullptr;
    }
    if (decoded.empty()) {
        LOG_ERROR("no decoded images");
        return nullptr;
    }
    // calloc leaves the data pointers null, so when a conversion fails midway free_images() can be
    // given the full count, with entries not yet filled.
    auto* images = static_cast<Image*>(std::calloc(decoded.size(), sizeof(Image)));
    if (images == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < decoded.size(); i++) {
        images[i] = tensor_to_vx_image(decoded[i], 0);
        if (images[i].data == nullptr) {
            free_images(images, static_cast<int32_t>(decoded.size()));
            return nullptr;
        }
    }
    if (count != nullptr) {
        *count = static_cast<int32_t>(decoded.size());
    }
    return images;
}

// Runs the stages in order: request, preprocessing, LoRAs, plan, latents, conditions, batch, hires
// pass, decoding. A stage that fails ends the call with false, and the outputs stay as reset here:
// null, zero and empty. On true the caller owns the images.
bool generate_image(GenerationContext* context, const ImageConfig* config_in, Image** images_out, int32_t* count_out,
                    std::vector<nlohmann::json>* infos) {
    if (images_out != nullptr) {
        *images_out = nullptr;
    }
    if (count_out != nullptr) {
        *count_out = 0;
    }
    if (infos != nullptr) {
        infos->clear();
    }
    if (context == nullptr || config_in == nullptr) {
        return false;
    }
    if (context->version().traits().is_video) {
        LOG_REFUSAL("%s cannot be run with generate_image(); use generate_video() or --mode vid_gen in the CLI",
                    context->version().name());
        return false;
    }
    // Clears a cancel left from an earlier call, which would otherwise stop this one at its first
    // test.
    context->reset_cancel();
    const Clock::time_point call_start = Clock::now();
    context->set_vae_tiling(config_in->vae_tiling);

    GenerationRequest request(context, config_in);
    // Taken before preprocessing, and before the latent preparation can change the guidance in the
    // request. Later changes to either do not show in the info, apart from the LoRA notes added
    // below.
    nlohmann::json base_info = generation_info(request, *config_in);

    ImagePreprocessor preprocessor(config_in->image_preprocess.rules);
    // A copy, so the caller's struct keeps its fields while the inputs are prepared. The rest of
    // the call must read this copy.
    ImageConfig config = *config_in;
    if (!preprocessor.prepare_inputs(config, request.width, request.height)) {
        return false;
    }

    LOG_INFO("generate_image %dx%d", request.width, request.height);
    context->seed_generators(request.seed);

    if (!context->apply_loras(config.loras, config.lora_count)) {
        return false;
    }
    note_unapplied_loras(base_info, context->unapplied_loras());
    // The guard below reads and saves the context's circular switches, so this call's axes have to
    // be set before it is built.
    context->apply_circular_axes(config.circular_x, config.circular_y);
    const RefImageParams ref_params = context->resolve_ref_image_params(config.ref_image_args);
    ImageVaeAxesGuard axes_guard(context, config, request);
    SamplePlan plan(context, &config, request);

    context->report_progress("preparing", "inputs");
    // The request and the plan go in by address because both may change here. Conditioning and
    // sampling must come later, so that they see the cut schedule and the final guidance.
    std::optional<ImageGenerationLatents> latents =
        prepare_image_generation_latents(context, &config, &request, &plan, ref_params);
    if (!latents) {
        return false;
    }

    std::optional<ImageGenerationEmbeds> embeds =
        condition_prompts(context, config, request, plan, ref_params, *latents);
    if (!embeds) {
        return false;
    }

    std::optional<std::vector<Tensor<float>>> finished =
        sample_batch(context, request, plan, ref_params, *latents, *embeds);
    if (!finished) {
        return false;
    }

    // On success the pass replaces the latents in place, so decoding needs no case of its own for
    // it. A target width of 0 skips the pass.
    if (request.hires.enabled && request.hires.target_width > 0 &&
        !run_hires_pass(context, config, request, plan, ref_params, *latents, *embeds, &*finished)) {
        return false;
    }

    int32_t count = 0;
    Image* images = decode_image_outputs(context, request, *finished, &count);
    if (images == nullptr) {
        return false;
    }
    if (infos != nullptr) {
        // Leads each image back to its latent. With 2 latents and 8 images this is 4, so image 5
        // belongs to latent 1 and gets the second seed.
        const int32_t per_latent = count / static_cast<int32_t>(finished->size());
        infos->reserve(count);
        for (int32_t j = 0; j < count; j++) {
            nlohmann::json info = base_info;
            // Stored as text: a 64-bit seed can exceed 2^53, past which JSON readers that use
            // doubles lose digits.
            info["seed"]        = std::to_string(request.seed_for_batch(j / per_latent));
            infos->push_back(std::move(info));
        }
    }
    context->lora_stat();
    LOG_INFO("generate_image completed in %.2fs", seconds_since(call_start));
    context->set_stage(VX_STAGE_READY, 0);
    if (count_out != nullptr) {
        *count_out = count;
    }
    if (images_out != nullptr) {
        *images_out = images;
    } else {
        // With nowhere to hand them over, the images are freed here; the count is still reported.
        free_images(images, count);
    }
    return true;
}

} // namespace vx::pipeline
