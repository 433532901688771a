// The video pipeline: request, latents, conditioning, the high-noise and
// main sampling passes, the optional latent upscale with its refine pass,
// sound and frame decoding; and the AnimateDiff road through the image
// pipeline.
#include "pipeline/video.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/progress_record.h"
#include "core/media/image_conversion.h"
#include "core/tensor/tensor_ops.h"
#include "model/vae/audio_vae.h"
#include "pipeline/generation_context.h"
#include "pipeline/generation_info.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/request.h"
#include "pipeline/sampling_pass_record.h"
#include "pipeline/video_latent_services.h"
#include "pipeline/video_latent_upscale.h"
#include "pipeline/video_latents.h"
#include "registry/model_registry.h"
#include "runtime/image_preprocess.h"

namespace vx::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

// Motion modules position at most this many frames.
constexpr int32_t kAnimateDiffMaxFrames = 32;

// Reads the steady clock, so a change of the system time during a long pass cannot distort the
// durations logged.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the call hands out, released on every exit that does not pass it on.
struct Outputs {
    Audio* audio = nullptr;
    // Runs on success too: generate_video nulls the pointer once the caller has taken the sound. A
    // caller that passed no audio_out leaves it set, and the sound is released here.
    ~Outputs() { free_audio(audio); }
};

// Tells the conditioner its work is over on every path out of conditioning.
struct ConditionerRunnerEnd {
    GenerationContext* context;
    ~ConditionerRunnerEnd() {
        // The context may hold no conditioner, so the pointer is tested before the call.
        if (context->conditioner()) {
            context->conditioner()->runner_end();
        }
    }
};

// ---- AnimateDiff ---------------------------------------------------------------------------

bool generate_animatediff(GenerationContext* context, const VideoConfig& video, const GenerationRequest& request,
                          const nlohmann::json& base_info, Image** frames, int32_t* frame_count, int32_t* fps,
                          nlohmann::json* info) {
    // Maps the video request onto an ImageConfig and lets generate_image do the work, with the
    // frame count travelling through the context. The info is filled from base_info after a
    // successful run and stays untouched on failure.
    LOG_INFO("AnimateDiff dispatch: %d frames, %dx%d", video.video_frames, video.width, video.height);
    // Written before the frame count is checked, so it can be set although the call then fails. A
    // rate below 1 is reported as 1, which keeps a caller from dividing by zero.
    if (fps != nullptr) {
        *fps = video.fps < 1 ? 1 : video.fps;
    }
    // Works on a local copy because the cap below must not change the caller's config. A request
    // for 48 frames runs with 32 after a warning, while 0 or a negative count is refused.
    int32_t count = video.video_frames;
    if (count < 1) {
        LOG_REFUSAL("AnimateDiff: --video-frames must be >= 1");
        return false;
    }
    if (count > kAnimateDiffMaxFrames) {
        LOG_WARN("AnimateDiff motion modules have a 32-frame positional-encoding context; capping to 32");
        count = kAnimateDiffMaxFrames;
    }

    // A field that is not assigned below keeps the default of ImageConfig, so a new video option
    // has to be copied here before it has an effect on this road.
    ImageConfig image;
    image.loras            = video.loras;
    image.lora_count       = video.lora_count;
    image.prompt           = video.prompt;
    image.negative_prompt  = video.negative_prompt;
    image.clip_skip        = video.clip_skip;
    image.init_image       = video.init_image;
    image.ref_image_args   = video.ref_image_args;
    image.width            = video.width;
    image.height           = video.height;
    image.sample           = video.sample;
    image.strength         = video.strength;
    image.vae_tiling       = video.vae_tiling;
    image.cache            = video.cache;
    image.hires            = video.hires;
    image.circular_x       = video.circular_x;
    image.circular_y       = video.circular_y;
    image.image_preprocess = video.image_preprocess;
    // The seed comes from the request, not from the raw config as most fields here do.
    image.seed             = request.seed;
    // One batch item: the number of frames is not a batch count, it goes through
    // set_animatediff_frames below.
    image.batch_count      = 1;
    image.control_strength = 1.0f;
    image.qwen_image_layers = 0;

    // The frame count reaches the latents and the decoder through the context for this call only.
    struct FramesGuard {
        GenerationContext* context;
        // A count left behind would make later image calls on the same context look like
        // AnimateDiff runs, so it returns to 0 on success and on failure alike.
        ~FramesGuard() { context->set_animatediff_frames(0); }
    } guard{context};
    // Set after the guard exists and before generate_image, which takes no frame count in its
    // config.
    context->set_animatediff_frames(count);
    if (!generate_image(context, &image, frames, frame_count, nullptr)) {
        return false;
    }
    if (info != nullptr) {
        *info = base_info;
    }
    return true;
}

// ---- conditioning --------------------------------------------------------------------------

// The latents' inputs a condition of the video road carries.
void complete_condition(GenerationContext* context, const ImageGenerationLatents& latents, bool negative,
                        VXCondition* condition) {
    // Both tensors come from the prepared latents and are the same for the positive and the
    // negative condition. What differs between the two is left to the model's hook, which receives
    // the negative flag; a model without a hook gets just these two.
    condition->c_concat = latents.concat_latent;
    condition->c_global = latents.clip_vision_output;
    const CompleteVideoConditionFn complete = video_latent_hooks(context->version().record()).complete_condition;
    if (complete != nullptr) {
        complete(latents, negative, condition);
    }
}

bool condition_video(GenerationContext* context, const GenerationRequest& request, const RefImageParams& ref_params,
                     const ImageGenerationLatents& latents, ImageGenerationEmbeds* embeds) {
    // Declared first, so the conditioner is told to end after the last encode, including when an
    // encode fails and the function returns early.
    ConditionerRunnerEnd runner_end{context};
    const Clock::time_point start = Clock::now();

    // One parameter set serves both prompts; only the text is swapped before the negative encode.
    // Reference images and presentation items are passed by address, so latents must stay alive
    // until both encodes are done.
    ConditionerParams params;
    params.text                  = request.prompt;
    params.clip_skip             = request.clip_skip;
    params.width                 = -1;
    params.height                = -1;
    params.force_zero_embeddings = true;
    params.ref_images            = &latents.ref_images;
    params.presentation_items    = &latents.presentation_items;
    params.ref_image_params      = ref_params;

    // The stage opens with one block, for the positive prompt. It is raised to two further down
    // once a negative prompt has been encoded as well.
    context->set_stage(VX_STAGE_LLM, 1);
    context->report_progress("conditioning", "positive_prompt");
    embeds->cond = context->get_learned_condition(params);
    // An empty condition is the failure signal of the encoder, and it has to be caught before
    // complete_condition adds the latents' tensors to it.
    if (embeds->cond.empty()) {
        LOG_ERROR("failed to encode video prompt");
        return false;
    }
    complete_condition(context, latents, false, &embeds->cond);

    // Skipped when the request needs no unconditional branch, which saves a whole text encoding;
    // video_pass_record then passes a null uncond under the same flag.
    if (request.use_uncond) {
        params.text = request.negative_prompt;
        context->report_progress("conditioning", "negative_prompt");
        embeds->uncond = context->get_learned_condition(params);
        if (embeds->uncond.empty()) {
            LOG_ERROR("failed to encode negative video prompt");
            return false;
        }
        complete_condition(context, latents, true, &embeds->uncond);
        // Two blocks in total: the call below closes one and the call at the end of the function
        // closes the other. Without a negative prompt the single block is closed at the end.
        context->set_block_total(2);
        context->progress_block_done();
    }
    LOG_INFO("get_learned_condition completed, taking %.2fs", seconds_since(start));
    context->progress_block_done();
    return true;
}

// ---- sampling ------------------------------------------------------------------------------

// A sampling pass with what every pass of a video call shares; the caller
// adds the runner, the plan and the latent with its noise, mask and positions.
SamplingPassRecord video_pass_record(const GenerationRequest& request, const RefImageParams& ref_params,
                                     const ImageGenerationLatents& latents, const ImageGenerationEmbeds& embeds,
                                     bool use_uncond) {
    // The record keeps addresses of the conditions instead of copies, so embeds must outlive the
    // sample call that consumes the record.
    SamplingPassRecord record;
    record.plan.cache              = request.cache;
    record.inputs.cond             = &embeds.cond;
    // Null tells the sampler there is no negative condition. The caller decides, because the
    // high-noise pass and the main pass have separate flags.
    record.inputs.uncond           = use_uncond ? &embeds.uncond : nullptr;
    record.inputs.img_cond         = &embeds.img_cond;
    record.inputs.ref_image_params = ref_params;
    record.inputs.control_video_strength = request.control_video_strength;
    record.inputs.audio_length     = latents.audio_latent_frames;
    record.inputs.fps              = static_cast<float>(request.fps);
    return record;
}

// The high-noise or the main pass over the call's latents: that pass's
// method, arguments, eta, guidance and negative condition, and the latents'
// mask, control video and positions; the caller adds the runner, the sigmas
// and the latent with its noise.
SamplingPassRecord latents_pass_record(const GenerationRequest& request, bool high_noise,
                                       const RefImageParams& ref_params, const ImageGenerationLatents& latents,
                                       const ImageGenerationEmbeds& embeds) {
    // The flag selects the guidance switch here and the sample settings two lines down; both must
    // come from the same pass. Mask, control video and positions are again stored by address, so
    // latents has to live through the sampling.
    SamplingPassRecord record = video_pass_record(
        request, ref_params, latents, embeds, high_noise ? request.use_high_noise_uncond : request.use_uncond);
    record.plan.sample            = high_noise ? &request.high_noise_sample : &request.sample;
    record.inputs.denoise_mask    = &latents.denoise_mask;
    record.inputs.control_video   = &latents.control_video;
    record.inputs.video_positions = &latents.video_positions;
    return record;
}

// The high-noise pass (when the plan has one) and the main pass; the sampled
// latent, or nullopt after an error line.
std::optional<Tensor<float>> sample_passes(GenerationContext* context, const GenerationRequest& request,
                                           const SamplePlan& plan, const RefImageParams& ref_params,
                                           const ImageGenerationLatents& latents, const ImageGenerationEmbeds& embeds,
                                           Tensor<float> noise) {
    // A scale factor of 0 or less becomes 1, so the divisions in the log lines below cannot divide
    // by zero. Neither factor nor frames influences the sampling itself.
    const int factor   = request.vae_scale_factor > 0 ? request.vae_scale_factor : 1;
    const int frames   = latents.init_latent.dim() >= 3 ? static_cast<int>(latents.init_latent.shape()[2]) : 1;
    Tensor<float> x    = latents.init_latent;
    const int32_t high = plan.high_noise_sample_steps;
    // The emptiness test also protects sigmas.size() - 1 below, which would wrap around to a huge
    // value for an empty schedule.
    const bool has_high = high > 0 && !plan.sigmas.empty();
    std::vector<float> sigmas = plan.sigmas; // the main pass's: the schedule after the high-noise share
    context->set_stage(VX_STAGE_DIFF, 1);    // one video, whatever its passes

    if (has_high) {
        // Cancellation is looked at before each pass starts, so a cancelled call does not begin
        // another long run.
        if (context->cancelled_all()) {
            LOG_ERROR("cancelling generation before high-noise sampling");
            return std::nullopt;
        }
        LOG_VERBOSE("sample(high noise) %dx%dx%d", request.width / factor, request.height / factor, frames);
        // Capped at the number of steps, one less than the number of sigmas. A schedule of 9
        // sigmas has 8 steps; a request for 3 high-noise steps gives split 3, and one for 20 gives
        // split 8.
        const size_t split = std::min(static_cast<size_t>(high), sigmas.size() - 1);
        // Both passes keep the sigma at the split, so the main pass resumes at the noise level
        // where this one stops. With 9 sigmas and split 3, this pass gets entries 0 to 3, for 3
        // steps, and the main pass entries 3 to 8, for 5 steps.
        const std::vector<float> high_sigmas(sigmas.begin(), sigmas.begin() + split + 1);
        sigmas.erase(sigmas.begin(), sigmas.begin() + split);
        SamplingPassRecord record = latents_pass_record(request, true, ref_params, latents, embeds);
        record.pass.runner                = context->sampling_runner(true);
        // The main pass continues from this result, so the scaling that would finish a latent is
        // switched off for this pass.
        record.pass.inverse_noise_scaling = false;
        record.plan.sigmas                = high_sigmas;
        // Latent and noise are moved out, not copied. On success x is refilled from the result,
        // and on failure the function returns without using either again.
        record.inputs.init_latent         = std::move(x);
        record.inputs.noise               = std::move(noise);
        const Clock::time_point start     = Clock::now();
        Tensor<float> result              = context->sample(std::move(record));
        if (result.empty()) {
            LOG_ERROR("sampling(high noise) failed after %.2fs", seconds_since(start));
            return std::nullopt;
        }
        x     = std::move(result);
        // The noise has already been mixed in by the first pass. Leaving it empty keeps the main
        // pass from noising the half-sampled latent a second time.
        noise = Tensor<float>();
        LOG_INFO("sampling(high noise) completed, taking %.2fs", seconds_since(start));
    }

    if (context->cancelled_all()) {
        LOG_ERROR("cancelling generation before sampling");
        return std::nullopt;
    }
    LOG_VERBOSE("sample %dx%dx%d", request.width / factor, request.height / factor, frames);
    // Without a high-noise pass, this one receives the initial latent, the full schedule and the
    // fresh noise. After one, it receives the sampled latent, the rest of the schedule and no
    // noise.
    SamplingPassRecord record     = latents_pass_record(request, false, ref_params, latents, embeds);
    record.pass.runner            = context->sampling_runner(false);
    // True when this is the only pass; after a high-noise pass the main pass counts as a
    // continuation.
    record.pass.first             = !has_high;
    record.plan.sigmas            = std::move(sigmas);
    record.inputs.init_latent     = std::move(x);
    record.inputs.noise           = std::move(noise);
    const Clock::time_point start = Clock::now();
    Tensor<float> result          = context->sample(std::move(record));
    if (result.empty()) {
        LOG_ERROR("sampling failed after %.2fs", seconds_since(start));
        return std::nullopt;
    }
    // Closes the single block opened at the top, and does so after the main pass alone, so a
    // two-pass run still counts as one video.
    context->progress_block_done();
    LOG_INFO("sampling completed, taking %.2fs", seconds_since(start));
    return result;
}

// The refusals of a hires request the video road cannot serve; false after an error line.
bool check_video_hires(const GenerationContext* context, const VideoConfig& config, const GenerationRequest& request) {
    // A model without a check_hires hook has no hires support on this road. Otherwise the model's
    // own check decides, before LoRAs are applied or latents prepared.
    const CheckVideoHiresFn check = video_latent_hooks(context->version().record()).check_hires;
    if (check == nullptr) {
        LOG_REFUSAL("video latent spatial upscale is only supported for LTX and ZoduRuv-U3 video models");
        return false;
    }
    return check(config, request.hires);
}

// The latent upscale and the refine pass; false after an error line.
bool upscale_and_refine(GenerationContext* context, const VideoConfig& config, GenerationRequest* hires_request,
                        const SamplePlan& plan, const RefImageParams& ref_params, ImageGenerationLatents* latents,
                        const ImageGenerationEmbeds& embeds, Tensor<float>* latent) {
    if (context->cancelled_all()) {
        LOG_ERROR("cancelling generation before latent upscale");
        return false;
    }
    // Upscaling and refining share one progress block, which is closed at the very end, so a
    // failure in between leaves it open.
    context->set_stage(VX_STAGE_SRGAN, 1); // the latent upscale and its refine pass
    context->report_progress("upscaling", "hires");
    const VideoLatentHooks& hooks = video_latent_hooks(context->version().record());
    EngineVideoServices services(*context);
    const HiresConfig& hires = hires_request->hires;
    const int factor = hires_request->vae_scale_factor > 0 ? hires_request->vae_scale_factor : 1;

    const Clock::time_point upscale_start = Clock::now();
    Tensor<float> upscaled;
    // The model-based upscale needs both a hook and a request for that upscaler. In every other
    // combination the spatial upscale below is used.
    if (hooks.upscale != nullptr && hires.upscaler == VX_HIRES_UPSCALER_MODEL) {
        upscaled = hooks.upscale(services, hires, hires_request->vae_scale_factor, *latent,
                                 latents->audio_latent_frames);
    } else {
        upscaled = upscale_spatial_video_latent(context, *hires_request, *latent, latents->audio_latent_frames);
    }
    // The old latent is still in place at this point; it is replaced only once the upscale has
    // produced something.
    if (upscaled.empty()) {
        return false;
    }
    LOG_INFO("video latent spatial upscale completed, taking %.2fs", seconds_since(upscale_start));
    *latent = std::move(upscaled);

    // The real output size is read back from the latent rather than taken from the request. A
    // latent of 160x88 with factor 8 gives 1280x704. Everything after this, from the sigma
    // schedule to decoding, relies on these updated numbers.
    hires_request->width  = static_cast<int32_t>(latent->shape()[0]) * factor;
    hires_request->height = static_cast<int32_t>(latent->shape()[1]) * factor;
    const int latent_frames = static_cast<int>(latent->shape()[2]);
    const int frames        = context->latent_frames_to_video_frames(latent_frames);
    // An upscaler may change the number of latent frames. The request must follow, because
    // decode_video_outputs cuts the decoded video to request.video_frames.
    if (frames != hires_request->video_frames) {
        LOG_INFO("video latent upsampler output latent frames %d, frames %d -> %d", latent_frames,
                 hires_request->video_frames, frames);
        hires_request->video_frames = frames;
    }

    // Built after width, height and video_frames have been corrected; built earlier, it would hand
    // the old size to the two hooks below.
    const VideoLatentRequest numbers = video_latent_request(*hires_request);
    // Gives the model a chance to adapt the prepared latents to the new size before the refine
    // step reads them.
    if (hooks.fit_upscaled != nullptr && !hooks.fit_upscaled(services, numbers, *latents, *latent)) {
        return false;
    }

    if (context->cancelled_all()) {
        LOG_ERROR("cancelling generation before latent upscale refine");
        return false;
    }
    // Filled by the refine hook when the model has one, and left empty otherwise. The record below
    // holds their addresses, so they have to stay in scope until sampling returns.
    Tensor<float> mask;
    Tensor<float> positions;
    if (hooks.refine != nullptr &&
        !hooks.refine(services, config, numbers, *latents, latent, &mask, &positions)) {
        return false;
    }

    // Drawn after the refine hook, which receives the latent by pointer and may alter it; the
    // noise has to match the final shape.
    Tensor<float> noise     = Tensor<float>::randn_like(*latent, context->noise_rng());
    int32_t scheduler_steps = 0;
    // Tokens of one frame times the number of latent frames. With 3520 tokens per frame and 16
    // frames, the schedule is computed for a length of 56320.
    const int64_t seq_len =
        context->get_image_seq_len(hires_request->width, hires_request->height) * latent->shape()[2];
    // A fresh schedule for the refine pass: the main pass has used up its own, and this one
    // depends on the enlarged size and on the hires settings.
    const std::vector<float> sigmas = make_hires_sigma_schedule(
        context, hires, hires_request->sample, plan.sample_steps(), static_cast<int32_t>(seq_len), &scheduler_steps);
    LOG_VERBOSE("sample(latent upscale) %dx%dx%d", hires_request->width / factor, hires_request->height / factor,
                latent_frames);
    // The cast to an unsigned type turns a negative method into a very large number, so one
    // comparison guards the name table at both ends.
    LOG_INFO("video latent spatial upscale refine: scheduler_steps=%d, denoising_strength=%.2f, sampler=%s, "
             "sigma_sched_size=%zu%s",
             scheduler_steps, hires.denoising_strength,
             static_cast<uint32_t>(hires_request->sample.method) < VX_SAMPLE_METHOD_COUNT
                 ? sampling_methods_str[hires_request->sample.method]
                 : "NONE",
             sigmas.size(), hires.sigmas != nullptr && hires.sigma_count > 0 ? ", custom_sigmas=true" : "");

    // Uses video_pass_record and not latents_pass_record, since the mask and positions of the
    // latents belong to the small size. The pair made for the upscaled latent is set below
    // instead.
    SamplingPassRecord record =
        video_pass_record(*hires_request, ref_params, *latents, embeds, hires_request->use_uncond);
    // The refine pass runs on the main runner, not on the high-noise one, and is never the first
    // pass of a call.
    record.pass.runner            = context->sampling_runner(false);
    record.pass.first             = false;
    record.plan.sigmas            = sigmas;
    record.plan.sample            = &hires_request->sample;
    record.inputs.init_latent     = *latent;
    record.inputs.noise           = std::move(noise);
    record.inputs.denoise_mask    = &mask;
    record.inputs.video_positions = &positions;
    const Clock::time_point start = Clock::now();
    Tensor<float> result          = context->sample(std::move(record));
    if (result.empty()) {
        LOG_ERROR("sampling(latent upscale) failed after %.2fs", seconds_since(start));
        return false;
    }
    LOG_INFO("sampling(latent upscale) completed, taking %.2fs", seconds_since(start));
    *latent = std::move(result);
    context->progress_block_done();
    return true;
}

// ---- sound ---------------------------------------------------------------------------------

Audio* copy_audio(const Audio& clip) {
    // Makes a deep copy with the C allocator, so the result can be released through free_audio
    // independently of the caller's clip. Returns null when memory runs out, after freeing
    // whichever half was obtained.
    auto* audio = static_cast<Audio*>(std::calloc(1, sizeof(Audio)));
    // sample_count is per channel: 1000 samples in 2 channels are 2000 floats. A clip with no
    // samples yields a valid Audio with a null buffer instead of a failure.
    const size_t values = static_cast<size_t>(clip.sample_count) * clip.channels;
    float* samples      = values > 0 ? static_cast<float*>(std::malloc(values * sizeof(float))) : nullptr;
    if (audio == nullptr || (values > 0 && samples == nullptr)) {
        std::free(audio);
        std::free(samples);
        return nullptr;
    }
    if (values > 0 && clip.samples != nullptr) {
        std::memcpy(samples, clip.samples, values * sizeof(float));
    }
    audio->sample_rate  = clip.sample_rate;
    audio->channels     = clip.channels;
    audio->sample_count = clip.sample_count;
    audio->samples      = samples;
    return audio;
}

// The sound of the generation; false only for a cancelled audio decode.
bool make_sound(GenerationContext* context, const VideoConfig& config, const ImageGenerationLatents& latents,
                const Tensor<float>& latent, Audio** audio) {
    // Sound is a best-effort extra: a failed copy or decode leaves *audio null and still returns
    // true, so the frames are delivered without it.
    const ModelTraits& traits = context->version().traits();
    // For models driven by a reference track the output sound is that track itself, copied from
    // the first clip. No audio latent is decoded on this path.
    if (traits.reference_audio == ReferenceAudio::DrivingTrack && config.ref_audio_count > 0 &&
        config.ref_audios != nullptr) {
        const Audio& clip = config.ref_audios[0];
        *audio            = copy_audio(clip);
        if (*audio == nullptr) {
            LOG_DEBUG("s2v output audio copy failed (out of memory)");
        } else {
            LOG_DEBUG("s2v output audio: %u Hz, %u channels, %llu samples", clip.sample_rate, clip.channels,
                      static_cast<unsigned long long>(clip.sample_count));
        }
        return true;
    }
    const UnpackAudioLatentFn unpack = video_latent_hooks(context->version().record()).unpack_audio;
    // No unpack hook, no audio frames in the latents or no audio decoder all mean a silent video,
    // which is a normal outcome.
    if (unpack == nullptr || latents.audio_latent_frames <= 0 || !context->audio_autoencoder()) {
        return true;
    }
    if (context->cancelled_all()) {
        LOG_ERROR("cancelling generation before audio decode");
        return false;
    }
    const Clock::time_point start = Clock::now();
    const int32_t channels           = context->get_latent_channel();
    // Picture and sound share one latent for these models; the hook needs the number of picture
    // channels to find where the sound begins.
    const Tensor<float> audio_latent = unpack(latent, latents.audio_latent_frames, channels);
    if (!audio_latent.empty()) {
        // Missing trailing axes are shown as 1, so the log line works for a latent of lower rank.
        auto at = [&](int64_t d) { return d < audio_latent.dim() ? static_cast<int>(audio_latent.shape()[d]) : 1; };
        LOG_VERBOSE("decode audio latent %dx%dx%dx%d", at(0), at(1), at(2), at(3));
        const Tensor<float> waveform = context->decode_audio_latent(audio_latent);
        if (waveform.empty()) {
            LOG_WARN("audio latent decode failed; continuing with silent video output");
        } else {
            *audio = waveform_to_vx_audio(context, waveform);
        }
    }
    LOG_INFO("decoding audio latent completed, taking %.2fs", seconds_since(start));
    return true;
}

// Keeps the latent frames [start, end) along the frame axis.
Tensor<float> keep_frames(const Tensor<float>& latent, int64_t start, int64_t end) {
    // Axis 2 is the frame axis and end is exclusive: start 2 and end 18 keep 16 frames.
    return ops::slice(latent, 2, start, end);
}

} // namespace

// Turns a planar waveform of shape [samples, channels] into an interleaved Audio that the caller
// owns. A missing context, an empty waveform and a failed allocation all give null.
Audio* waveform_to_vx_audio(const GenerationContext* context, const Tensor<float>& waveform) {
    if (context == nullptr || waveform.empty()) {
        return nullptr;
    }
    const int64_t samples  = waveform.shape()[0];
    // A waveform with a single axis is taken as mono.
    const int64_t channels = waveform.dim() >= 2 ? waveform.shape()[1] : 1;
    if (samples <= 0 || channels <= 0) {
        return nullptr;
    }
    auto* audio    = static_cast<Audio*>(std::calloc(1, sizeof(Audio)));
    float* values  = static_cast<float*>(std::malloc(static_cast<size_t>(samples * channels) * sizeof(float)));
    if (audio == nullptr || values == nullptr) {
        std::free(audio);
        std::free(values);
        return nullptr;
    }
    const float* in = waveform.values().data();
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t i = 0; i < samples; ++i) {
            // The tensor holds one channel after another, whereas Audio wants the channels of each
            // sample side by side. With 2 channels of 4 samples, sample 2 of channel 1 moves from
            // index 6 to index 5.
            values[i * channels + c] = in[c * samples + i];
        }
    }
    const AudioVAERunner* sound = context->audio_autoencoder();
    // The rate is a property of the audio decoder; without one it is reported as 0.
    audio->sample_rate          = sound != nullptr ? static_cast<uint32_t>(sound->output_sample_rate()) : 0;
    audio->channels     = static_cast<uint32_t>(channels);
    audio->sample_count = static_cast<uint64_t>(samples);
    audio->samples      = values;
    return audio;
}

// Decodes a latent into an array of images that the caller frees with free_images. *count is
// zeroed first and set only on success, so it never disagrees with a null result.
Image* decode_video_outputs(GenerationContext* context, const GenerationRequest& request,
                            const Tensor<float>& latent_in, int32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (latent_in.empty()) {
        LOG_ERROR("no latent video to decode");
        return nullptr;
    }
    if (context->cancelled_all()) {
        LOG_ERROR("cancelling video decode");
        return nullptr;
    }
    Tensor<float> latent = latent_in;
    const int32_t channels = context->get_latent_channel();
    // Channels beyond the picture's carry the sound. They are cut off before the frame decoder
    // sees the latent, and a latent that has none passes through unchanged.
    if (video_latent_hooks(context->version().record()).unpack_audio != nullptr && latent.dim() >= 4 &&
        latent.shape()[3] > channels) {
        latent = ops::slice(latent, 3, 0, channels);
    }
    auto dims = [](const Tensor<float>& t, int64_t d) { return d < t.dim() ? static_cast<int>(t.shape()[d]) : 1; };
    LOG_VERBOSE("decode_video_outputs latent %dx%dx%dx%d", dims(latent, 0), dims(latent, 1), dims(latent, 2),
                dims(latent, 3));
    const Clock::time_point start = Clock::now();
    Tensor<float> video           = context->decode_first_stage(latent, true);
    LOG_INFO("decode_first_stage completed, taking %.2fs", seconds_since(start));
    if (video.empty()) {
        LOG_ERROR("decode_first_stage failed for video");
        return nullptr;
    }
    LOG_VERBOSE("decode_video_outputs decoded %dx%dx%dx%d", dims(video, 0), dims(video, 1), dims(video, 2),
                dims(video, 3));
    // [W, H, T, C, 1]: frame i of batch item 0; [W, H, C, N]: batch item i.
    int64_t frames = video.dim() == 5 ? video.shape()[2] : (video.dim() == 4 ? video.shape()[3] : 0);
    // A result with neither 4 nor 5 axes lands here as well, because its frame count was set to 0.
    if (frames <= 0) {
        LOG_ERROR("decode_first_stage failed for video");
        return nullptr;
    }
    // The decoder can produce more frames than were asked for; the surplus at the end is dropped.
    // If it produces fewer, the smaller number stands.
    if (request.video_frames > 0 && request.video_frames < frames) {
        frames = request.video_frames;
    }
    // Zeroed memory matters here: if a conversion fails halfway, the entries not yet reached hold
    // null data when the whole array is passed to free_images.
    auto* images = static_cast<Image*>(std::calloc(static_cast<size_t>(frames), sizeof(Image)));
    if (images == nullptr) {
        return nullptr;
    }
    for (int64_t i = 0; i < frames; ++i) {
        images[i] = tensor_to_vx_image(video, static_cast<int>(i));
        if (images[i].data == nullptr) {
            free_images(images, static_cast<int32_t>(frames));
            return nullptr;
        }
    }
    if (count != nullptr) {
        *count = static_cast<int32_t>(frames);
    }
    return images;
}

// Each output pointer may be null, and the frames, count, sound and info are cleared before
// anything can fail. On the road without a motion module they are filled at the very end, whereas
// *fps_out is written earlier and may be set although the call returns false.
bool generate_video(GenerationContext* context, const VideoConfig* config_in, Image** frames_out, int32_t* count_out,
                    Audio** audio_out, int32_t* fps_out, nlohmann::json* info_out) {
    if (frames_out != nullptr) {
        *frames_out = nullptr;
    }
    if (count_out != nullptr) {
        *count_out = 0;
    }
    if (audio_out != nullptr) {
        *audio_out = nullptr;
    }
    if (info_out != nullptr) {
        *info_out = nullptr;
    }
    if (context == nullptr || config_in == nullptr) {
        return false;
    }
    GenerationRequest request(context, config_in);
    nlohmann::json base_info = generation_info(request, *config_in);

    // Needs both a loaded motion module and a model that accepts one. This branch leaves before
    // the setup below, so seed, tiling and circular axes travel in the ImageConfig instead.
    if (context->has_motion_module() && context->version().traits().takes_motion_module) {
        return generate_animatediff(context, *config_in, request, base_info, frames_out, count_out, fps_out, info_out);
    }

    // Clears a cancel left from an earlier call; without it the first cancelled_all test would end
    // this one.
    context->reset_cancel();
    const RefImageParams ref_params    = context->resolve_ref_image_params(config_in->ref_image_args);
    const Clock::time_point call_start = Clock::now();
    context->set_vae_tiling(config_in->vae_tiling);
    context->apply_circular_axes(config_in->circular_x, config_in->circular_y);
    ImagePreprocessor preprocessor(config_in->image_preprocess.rules);
    // Input preparation works on a copy, which leaves the caller's config as it was. The steps
    // from here on must read config, not config_in, to see the prepared inputs.
    VideoConfig config = *config_in;
    if (!preprocessor.prepare_inputs(config, request.width, request.height)) {
        return false;
    }
    if (fps_out != nullptr) {
        *fps_out = request.fps;
    }
    // The hires pass gets its own request, so the base size stays intact in request while
    // upscale_and_refine writes the enlarged size into this one.
    GenerationRequest hires_request = request;
    if (request.hires.enabled && !check_video_hires(context, config, request)) {
        return false;
    }

    // Seeding comes before any noise is drawn in this function. The base noise and later the
    // refine noise come from the same generator in that order, so moving a draw changes the result
    // for a given seed.
    context->seed_generators(request.seed);
    if (!context->apply_loras(config.loras, config.lora_count)) {
        return false;
    }
    // Records in the info those LoRAs that had no effect; this is known only after apply_loras has
    // run.
    note_unapplied_loras(base_info, context->unapplied_loras());
    context->reset_generation_extensions();
    SamplePlan plan(context, &config, request);

    context->report_progress("preparing", "inputs");
    std::optional<ImageGenerationLatents> latents =
        prepare_video_generation_latents(context, &config, &request, ref_params);
    if (!latents) {
        return false;
    }
    // The latent preparation receives the request by pointer and may adjust the frame count, but
    // the hires copy was made earlier, so the final count is carried over here.
    hires_request.video_frames = request.video_frames;

    ImageGenerationEmbeds embeds;
    if (!condition_video(context, request, ref_params, *latents, &embeds)) {
        return false;
    }

    if (request.hires.enabled) {
        LOG_INFO("generate_video %dx%dx%d -> video latent spatial upscale", request.width, request.height,
                 request.video_frames);
    } else {
        LOG_INFO("generate_video %dx%dx%d", request.width, request.height, request.video_frames);
    }
    const Clock::time_point sampling_start = Clock::now();
    Tensor<float> noise                    = Tensor<float>::randn_like(latents->init_latent, context->noise_rng());
    std::optional<Tensor<float>> sampled =
        sample_passes(context, request, plan, ref_params, *latents, embeds, std::move(noise));
    if (!sampled) {
        return false;
    }
    Tensor<float> latent = std::move(*sampled);
    if (request.hires.enabled &&
        !upscale_and_refine(context, config, &hires_request, plan, ref_params, &*latents, embeds, &latent)) {
        return false;
    }
    LOG_INFO("generating latent video completed, taking %.2fs", seconds_since(sampling_start));

    context->set_stage(VX_STAGE_VAE, 1); // the frames, with their sound when there is one
    Outputs outputs;
    // Must run before the frame cuts below: the sound sits in extra channels of the same latent,
    // and make_sound needs all of its frames.
    if (!make_sound(context, config, *latents, latent, &outputs.audio)) {
        return false;
    }

    // Keyframes are appended at the end of the latent and are not part of the video. The tail goes
    // first because end is an index from the uncut start. With 21 latent frames, 3 keyframes, no
    // target and 2 leading frames, the cuts leave [0, 18) and then frames 2 to 17, which is 16.
    if (latents->keyframe_latent_frames > 0 && latent.dim() >= 3) {
        const int64_t end = latents->target_latent_frames >= 1
                                ? latents->target_latent_frames
                                : latent.shape()[2] - latents->keyframe_latent_frames;
        latent = keep_frames(latent, 0, end);
    }
    if (latents->leading_latent_frames > 0 && latent.dim() >= 3) {
        latent = keep_frames(latent, latents->leading_latent_frames, latent.shape()[2]);
    }

    if (context->cancelled_all()) {
        LOG_ERROR("cancelling generation before video decode");
        return false;
    }
    // After a hires run the frame limit has to come from the request that the upscale updated.
    const GenerationRequest& output_request = request.hires.enabled ? hires_request : request;
    int32_t count = 0;
    Image* frames                           = decode_video_outputs(context, output_request, latent, &count);
    LOG_DEBUG("decode_video_outputs returned %s", frames != nullptr ? "frames" : "nullptr (failed)");
    if (frames == nullptr) {
        return false;
    }
    context->progress_block_done();

    context->lora_stat();
    LOG_INFO("generate_video completed in %.2fs", seconds_since(call_start));
    // Reached only when the frames exist; the failure returns above leave the stage where it was.
    context->set_stage(VX_STAGE_READY, 0);
    // Shortens the sound to the length of the frames for models that ask for it. For 60 frames at
    // 24 fps and 44100 Hz, expected is 2.5 s times 44100, or 110250 samples per channel.
    if (outputs.audio != nullptr && request.fps > 0 && context->version().traits().sound_cut_to_frames) {
        const uint64_t n        = count_out != nullptr ? static_cast<uint64_t>(count) : 0;
        const uint64_t expected = static_cast<uint64_t>(
            static_cast<double>(n) / static_cast<double>(request.fps) * outputs.audio->sample_rate);
        LOG_DEBUG("output audio truncate: %llu samples -> %llu (video %llu frames @ %d fps)",
                  static_cast<unsigned long long>(outputs.audio->sample_count),
                  static_cast<unsigned long long>(expected), static_cast<unsigned long long>(n), request.fps);
        // Sound is only ever cut, never padded. An expected length of 0, as when the caller passed
        // no count_out, leaves it alone.
        if (expected > 0 && expected < outputs.audio->sample_count) {
            // Lowering the count is enough: the samples are interleaved, so the tail of every
            // channel drops out together and the buffer itself stays as allocated.
            outputs.audio->sample_count = expected;
        }
    }
    // Ownership of the frames passes to the caller, or they are freed at once when nobody takes
    // them.
    if (frames_out != nullptr) {
        *frames_out = frames;
    } else {
        free_images(frames, count);
    }
    if (count_out != nullptr) {
        *count_out = count;
    }
    if (info_out != nullptr) {
        *info_out = base_info;
    }
    if (audio_out != nullptr) {
        *audio_out    = outputs.audio;
        // Gives up ownership, so the destructor of outputs does not free the sound that the caller
        // now holds.
        outputs.audio = nullptr;
    }
    return true;
}

} // namespace vx::pipeline
