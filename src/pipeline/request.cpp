/*
 * Turns the caller's image or video record into settled values: sizes the model accepts, a
 * concrete seed, the guidance passes to run, a method, a scheduler and a list of sigmas. A
 * GenerationRequest is built first and resolves everything that does not need the schedule. A
 * SamplePlan is then built from it and derives the sigmas and the split between the main and the
 * high-noise pass. The hires pass gets its own shorter schedule from make_hires_sigma_schedule,
 * using the values the request resolved. Resolving also writes the flow shift into the context, so
 * the steps are not free of side effects.
 */
#include "pipeline/request.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>

#include "conditioning/conditioner.h"
#include "core/log.h"
#include "ggml.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "pipeline/generation_context.h"
#include "registry/model_registry.h"
#include "runtime/denoiser.h"

namespace vx::pipeline {

// method_name indexes this table with the enum value, so the entries have to follow the order of
// vx_sample_method_t. A missing entry would leave a null pointer at the end.
const char* const sampling_methods_str[VX_SAMPLE_METHOD_COUNT] = {
    "Euler",
    "Euler A",
    "Heun",
    "DPM2",
    "DPM++ (2s)",
    "DPM++ (2M)",
    "modified DPM++ (2M)",
    "iPNDM",
    "iPNDM_v",
    "LCM",
    "DDIM \"trailing\"",
    "TCD",
    "Res Multistep",
    "Res 2s",
    "ER-SDE",
    "Euler CFG++",
    "Euler A CFG++",
    "Euler GE",
    "DPM++ (2M) SDE",
    "DPM++ (2M) SDE BT",
    "LMS",
};

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// ---- request rules -----------------------------------------------------------------------

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

bool has_pixels(const vx::Image& image) { return image.data != nullptr; }

const char* method_name(vx_sample_method_t method) {
    // The unsigned cast folds negative values into the range check, so they give "NONE" just as
    // VX_SAMPLE_METHOD_COUNT does.
    return static_cast<uint32_t>(method) < VX_SAMPLE_METHOD_COUNT ? sampling_methods_str[method] : "NONE";
}

bool takes_motion_module(const VersionRecord& version) { return version.traits().takes_motion_module; }

// The eta a method takes when the request leaves it unset: the version's
// own when it has one.
float default_eta(const VersionRecord& version, vx_sample_method_t method) {
    const ModelDefinition* definition = version.record();
    // A finite value in the record overrides the table below for every method; a non-finite one
    // means that the version has no eta of its own.
    if (definition != nullptr && std::isfinite(definition->default_eta)) {
        return definition->default_eta;
    }
    switch (method) {
    case VX_SAMPLE_METHOD_EULER_A:
    case VX_SAMPLE_METHOD_DPMPP2S_A:
    case VX_SAMPLE_METHOD_ER_SDE:
    case VX_SAMPLE_METHOD_EULER_A_CFG_PP:
    case VX_SAMPLE_METHOD_DPMPP2M_SDE:
    case VX_SAMPLE_METHOD_DPMPP2M_SDE_BT:
        return 1.0f;
    default:
        return 0.0f;
    }
}

// Rounds to nearest (halves away from zero) into the int32 range.
int32_t round_to_int32(double value) {
    // Written as a negated comparison so that NaN also ends here. The two bounds together keep the
    // value within int32 before lround and the cast.
    if (!(value > std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (value >= static_cast<double>(kInt32Max)) {
        return static_cast<int32_t>(kInt32Max);
    }
    return static_cast<int32_t>(std::lround(value));
}

// What both kinds of request copy from their record and the context.
template <typename Config>
void copy_common(GenerationRequest& request, const GenerationContext& context, const Config& config) {
    request.prompt                      = text_or_empty(config.prompt);
    request.negative_prompt             = text_or_empty(config.negative_prompt);
    request.width                       = config.width;
    request.height                      = config.height;
    request.clip_skip                   = config.clip_skip;
    request.seed                        = config.seed;
    request.strength                    = config.strength;
    request.sample                      = config.sample;
    request.hires                       = config.hires;
    request.vae_tiling                  = config.vae_tiling;
    // Only the address is kept, so the caller's record must outlive the request. The custom sigma
    // pointers inside the copied sample and hires records likewise still point at the caller's
    // arrays.
    request.cache                       = &config.cache;
    // align_image_size derives its multiple from these three values, so they have to be set before
    // resolve() runs.
    request.vae_scale_factor            = context.get_vae_scale_factor();
    request.diffusion_model_down_factor = context.get_diffusion_model_down_factor();
    request.size_multiple               = context.version().traits().size_multiple;
}

} // namespace

// ---- GenerationRequest -------------------------------------------------------------------

GenerationRequest::GenerationRequest(GenerationContext* context, const vx::ImageConfig* config) {
    copy_common(*this, *context, *config);
    batch_count           = config->batch_count;
    output_layers         = std::max(config->qwen_image_layers, 0);
    control_strength      = config->control_strength;
    control_type          = config->control_type;
    layered_output        = context->version().traits().layered_output;
    // Set before resolve(), which passes it on to resolve_guidance: reference images can switch an
    // edit model to three-way guidance.
    has_ref_images        = config->ref_images != nullptr && config->ref_image_count > 0;
    photomaker            = config->photomaker;
    pulid                 = config->pulid;

    resolve(context);

    // These removals come after resolve() because it replaces the whole model map with the
    // context's; done earlier, they would be undone. A model file stays listed only if the request
    // carries the input it works on.
    if (!has_pixels(config->control_image)) {
        models.erase("control_net");
    }
    if (!has_pixels(config->ip_adapter_image)) {
        models.erase("ip_adapter");
    }
    if (config->photomaker.id_images == nullptr || config->photomaker.id_image_count <= 0) {
        models.erase("photo_maker");
    }
    if (text_or_empty(config->pulid.id_embedding_path)[0] == '\0') {
        models.erase("pulid_weights");
    }
}

GenerationRequest::GenerationRequest(GenerationContext* context, const vx::VideoConfig* config) {
    copy_common(*this, *context, *config);
    control_video_strength = config->vace_strength;
    high_noise_sample   = config->high_noise_sample;

    requested_video_frames = std::max(config->video_frames, 1);
    // The requested count is kept beside the aligned one so that the warning at the end can report
    // both.
    video_frames           = context->align_video_frames(requested_video_frames);

    fps = std::max(config->fps, 1);
    const ModelTraits& traits = context->version().traits();
    if (traits.fixed_fps > 0 && fps != traits.fixed_fps) {
        LOG_WARN("%s uses %d fps; overriding requested fps %d",
                 traits.fixed_fps_label != nullptr ? traits.fixed_fps_label : context->version().name(),
                 traits.fixed_fps, fps);
        fps = traits.fixed_fps;
    }

    // resolve() drops the high-noise model file unless this flag is set, so it must be known
    // before that call.
    has_high_noise_model = context->high_noise_diffusion_model() != nullptr;
    if (context->diffusion_model()) {
        takes_control_video = context->diffusion_model()->video_inputs() == VideoInputs::ControlVideo;
    }
    // A motion module replaces the aligned count by the requested one, capped at 32: a request for
    // 40 frames gives 32, one for 17 stays at 17.
    if (context->has_motion_module() && takes_motion_module(context->version())) {
        video_frames = std::min(requested_video_frames, 32);
    }

    resolve(context);
    for (const char* key : {"control_net", "ip_adapter", "photo_maker", "pulid_weights"}) {
        models.erase(key);
    }

    if (video_frames != requested_video_frames) {
        LOG_WARN("align video frames from %d to %d for %s", requested_video_frames, video_frames,
                 context->version().name());
    }
}

// The order of the steps counts. The model map is copied before entries are removed, the final
// size is known before the hires target is derived from it, and the method is settled before the
// scheduler and eta that depend on it. A video_frames above zero is what marks a video request
// here.
void GenerationRequest::resolve(GenerationContext* context) {
    // Model files that take part in this request.
    if (const std::map<std::string, std::string>* files = context->model_files()) {
        if (files != &models) {
            models = *files;
        }
    }
    if (!has_high_noise_model) {
        models.erase("high_noise_diffusion_model");
    }
    if (!context->clip_vision()) {
        models.erase("clip_vision");
    }
    if (!context->audio_autoencoder() || video_frames <= 0) {
        models.erase("audio_vae");
    }
    if (!context->audio_encoder() || video_frames <= 0) {
        models.erase("audio_encoder");
    }
    if (!(context->has_motion_module() && takes_motion_module(context->version()) && video_frames > 0)) {
        models.erase("motion_module");
    }
    // Exactly one of the two autoencoder entries is removed: "vae" when the tiny one does the real
    // work, "taesd" when it is off or serves previews only.
    if (!context->uses_tae() || context->tae_preview_only()) {
        models.erase("taesd");
    } else {
        models.erase("vae");
    }

    const ModelDefinition* record = context->version().record();
    // The hook edits copies, so a change can be detected and logged before it is taken over. Its
    // result still goes through the general alignment below.
    if (const FitImageSizeFn fit_image_size = record != nullptr ? record->fit_image_size : nullptr) {
        int32_t fitted_width  = width;
        int32_t fitted_height = height;
        fit_image_size(&fitted_width, &fitted_height);
        if (fitted_width != width || fitted_height != height) {
            LOG_WARN("align to fixed size %dx%d for %s", fitted_width, fitted_height, context->version().name());
            width  = fitted_width;
            height = fitted_height;
        }
    }
    align_generation_request_size();
    resolve_hires();

    if (context->autoencoder()) {
        vae_tiling = context->autoencoder()->resolve_tiling_params(vae_tiling);
    }
    seed = resolve_seed(seed);
    if (context->conditioner()) {
        clip_skip = context->conditioner()->resolve_clip_skip(clip_skip);
    }

    // The call only ever raises the two flags and does not clear them, so they have to start out
    // false.
    resolve_guidance(context, &sample.guidance, &use_uncond, &use_img_uncond, has_ref_images, "");
    if (context->high_noise_diffusion_model()) {
        resolve_guidance(context, &high_noise_sample.guidance, &use_high_noise_uncond, &use_high_noise_img_uncond,
                         has_ref_images, "high noise: ");
    }

    if (sample.shifted_timestep > 0 && !context->version().traits().takes_shifted_timestep()) {
        LOG_WARN("timestep shifting is only supported for SDXL models!");
        sample.shifted_timestep = 0;
    }
    if (sample.method == VX_SAMPLE_METHOD_COUNT) {
        sample.method = default_sample_method(context);
    }
    if (sample.scheduler == VX_SCHEDULER_COUNT) {
        sample.scheduler = default_scheduler(context, sample.method);
    }
    // Positive infinity is the mark for an eta the caller left unset; any other value is kept,
    // zero included.
    if (std::isinf(sample.eta) && sample.eta > 0.0f) {
        sample.eta = default_eta(context->version(), sample.method);
    }
    // The shift is stored in the context and, for a flow denoiser, read back, so that the request
    // holds the value in effect rather than the one asked for.
    context->set_flow_shift(sample.flow_shift);
    if (context->is_flow_denoiser()) {
        sample.flow_shift = context->flow_shift();
    }

    if (video_frames > 0) {
        if (high_noise_sample.method == VX_SAMPLE_METHOD_COUNT) {
            high_noise_sample.method = default_sample_method(context);
        }
        // The two passes share one schedule, so scheduler, flow shift and shifted timestep are
        // copied from the main pass after those are resolved. Method and eta remain separate for
        // the high-noise pass.
        high_noise_sample.scheduler        = sample.scheduler;
        high_noise_sample.flow_shift       = sample.flow_shift;
        high_noise_sample.shifted_timestep = sample.shifted_timestep;
        if (std::isinf(high_noise_sample.eta) && high_noise_sample.eta > 0.0f) {
            high_noise_sample.eta = default_eta(context->version(), high_noise_sample.method);
        }
    }
}

void GenerationRequest::align_generation_request_size() { align_image_size(&width, &height, "generation request"); }

void GenerationRequest::align_image_size(int32_t* w, int32_t* h, const char* label) const {
    const int64_t base = static_cast<int64_t>(vae_scale_factor) * diffusion_model_down_factor;
    if (base <= 0) {
        return;
    }
    // The least common multiple satisfies both constraints at once: a VAE factor of 8 and a down
    // factor of 2 give 16, and a size_multiple of 24 raises that to 48.
    const int64_t multiple = std::lcm(base, static_cast<int64_t>(std::max(1, size_multiple)));
    // Up to the next multiple; a side that has no multiple above it within
    // int32 goes down to the last one instead.
    auto aligned = [multiple](int32_t side) {
        // With a multiple of 16, a side of 1000 leaves 8 and grows to 1008, while 1008 needs no
        // padding because of the outer modulo. A side of 2147483647 would become 2147483648, so it
        // drops by 16 to 2147483632.
        const int64_t pad = (multiple - side % multiple) % multiple;
        int64_t result    = side + pad;
        if (result > kInt32Max) {
            result -= multiple;
        }
        return static_cast<int32_t>(result);
    };
    const int32_t new_w = aligned(*w);
    const int32_t new_h = aligned(*h);
    if (new_w != *w || new_h != *h) {
        LOG_WARN("align %s up %dx%d to %dx%d (multiple=%d)", label, *w, *h, new_w, new_h,
                 static_cast<int>(multiple));
        *w = new_w;
        *h = new_h;
    }
}

int64_t GenerationRequest::seed_for_batch(int32_t index) const {
    // The addition is unsigned so that it wraps instead of overflowing, and the mask clears the
    // sign bit. The largest int64 seed with index 1 therefore gives 0, never a negative value that
    // would read as a request for a random seed.
    const uint64_t sum = static_cast<uint64_t>(seed) + static_cast<uint64_t>(static_cast<int64_t>(index));
    return static_cast<int64_t>(sum & 0x7FFFFFFFFFFFFFFFull);
}

// Checks the hires settings and fills in the target size. A setting the pass cannot work with
// turns it off with a warning rather than failing the request, and leaves the remaining fields
// unresolved, so `enabled` has to be read first.
void GenerationRequest::resolve_hires() {
    if (!hires.enabled) {
        return;
    }
    if (hires.upscaler == VX_HIRES_UPSCALER_NONE) {
        hires.enabled = false;
        return;
    }
    if (hires.upscaler < 0 || hires.upscaler >= VX_HIRES_UPSCALER_COUNT) {
        LOG_WARN("hires upscaler '%d' is invalid, disabling hires", static_cast<int>(hires.upscaler));
        hires.enabled = false;
        return;
    }
    if (hires.upscaler == VX_HIRES_UPSCALER_MODEL && text_or_empty(hires.model_path)[0] == '\0') {
        LOG_WARN("hires model upscaler requires a model path, disabling hires");
        hires.enabled = false;
        return;
    }
    // The negated test also catches a NaN scale. With at least one target side given, the scale is
    // not used and any value passes.
    if (!(hires.scale > 0.0f) && hires.target_width <= 0 && hires.target_height <= 0) {
        LOG_WARN("hires scale must be positive when no target size is set, disabling hires");
        hires.enabled = false;
        return;
    }

    // After this chain the count is either 0 or at least 2 with a non-null array. Two is the
    // minimum because n sigmas describe n - 1 steps.
    if (hires.sigma_count < 0) {
        LOG_WARN("hires custom sigmas count is negative, ignoring custom sigmas");
        hires.sigmas      = nullptr;
        hires.sigma_count = 0;
    } else if (hires.sigma_count > 0 && hires.sigmas == nullptr) {
        LOG_WARN("hires custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas");
        hires.sigma_count = 0;
    } else if (hires.sigma_count == 1) {
        LOG_WARN("hires custom sigmas requires at least two values, ignoring custom sigmas");
        hires.sigmas      = nullptr;
        hires.sigma_count = 0;
    }

    // Written so that NaN takes the lower bound.
    if (!(hires.denoising_strength >= 0.0001f)) {
        hires.denoising_strength = 0.0001f;
    } else if (hires.denoising_strength > 1.0f) {
        hires.denoising_strength = 1.0f;
    }
    hires.steps = std::max(hires.steps, 0);

    // A single given side yields a square target, whatever the aspect ratio of the image: 1536 by
    // 0 becomes 1536 by 1536.
    if (hires.target_width > 0 && hires.target_height <= 0) {
        hires.target_height = hires.target_width;
    } else if (hires.target_height > 0 && hires.target_width <= 0) {
        hires.target_width = hires.target_height;
    } else if (hires.target_width <= 0 && hires.target_height <= 0) {
        // The already aligned size is scaled and the product aligned again at the end. With a
        // multiple of 16, a width of 1008 at scale 1.5 gives 1512, which is then raised to 1520.
        hires.target_width  = round_to_int32(static_cast<double>(hires.scale) * width);
        hires.target_height = round_to_int32(static_cast<double>(hires.scale) * height);
        if (hires.target_width < 1 || hires.target_height < 1) {
            LOG_WARN("hires target size is not positive, disabling hires");
            hires.enabled = false;
            return;
        }
    }
    align_image_size(&hires.target_width, &hires.target_height, "hires target");
}

void GenerationRequest::resolve_guidance(const GenerationContext* context, vx::GuidanceConfig* guidance,
                                         bool* use_uncond, bool* use_img_uncond, bool has_ref_images,
                                         const char* log_prefix) {
    GGML_ASSERT(guidance != nullptr);
    GGML_ASSERT(use_uncond != nullptr);
    GGML_ASSERT(use_img_uncond != nullptr);
    const char* prefix = text_or_empty(log_prefix);

    // Remembered before the default is filled in, so that the warning about unsupported image
    // guidance appears only for a value the caller really gave.
    const bool img_cfg_given = std::isfinite(guidance->img_cfg);
    if (!img_cfg_given) {
        guidance->img_cfg = 1.0f;
    }
    const ModelTraits& traits =
        context != nullptr ? context->version().traits() : VersionRecord(VERSION_COUNT).traits();
    // The second edit flag of the registry is the control-input flag.
    const bool three_conditioning = (traits.is_inpaint || traits.is_unet_edit || traits.is_control) ||
                                    (has_ref_images && traits.ref_image_edit);
    if (three_conditioning) {
        // The plain unconditioned pass is needed only when the two scales differ, the image-only
        // one when its scale is not 1. Text 7 with image 1 raises the first flag alone; text 7
        // with image 1.5 raises both; 1.5 for both raises just the second.
        if (guidance->img_cfg != guidance->txt_cfg) {
            *use_uncond = true;
        }
        if (guidance->img_cfg != 1.0f) {
            *use_img_uncond = true;
        }
    } else {
        if (img_cfg_given && guidance->img_cfg != 1.0f) {
            LOG_WARN("3-conditioning CFG is not supported with this model, disabling it for better performance");
        }
        guidance->img_cfg = 1.0f;
        // At a scale of 1 guidance reduces to the conditioned prediction, so the unconditioned
        // pass can be left out.
        if (guidance->txt_cfg != 1.0f) {
            *use_uncond = true;
        }
    }

    if (guidance->txt_cfg < 1.0f) {
        if (guidance->txt_cfg == 0.0f) {
            LOG_WARN("%sunconditioned mode, images won't follow the prompt (use cfg-scale=1 for distilled models)",
                     prefix);
        } else {
            LOG_WARN("%scfg value out of expected range may produce unexpected results", prefix);
        }
    }
}

// ---- SamplePlan --------------------------------------------------------------------------

SamplePlan::SamplePlan(GenerationContext* context, const vx::ImageConfig* config, const GenerationRequest& request) {
    (void)config;
    resolve(context, &request, &request.sample);
}

SamplePlan::SamplePlan(GenerationContext* context, const vx::VideoConfig* config, const GenerationRequest& request) {
    // Without a high-noise model the member keeps its initial value and the requested high-noise
    // steps are not taken over.
    if (context->high_noise_diffusion_model()) {
        high_noise_sample_steps = request.high_noise_sample.steps;
    }
    // resolve() compares the sigmas with this boundary when the high-noise step count is negative,
    // so it is assigned first.
    moe_boundary = config->moe_boundary;
    resolve(context, &request, &request.sample);
}

void SamplePlan::resolve(GenerationContext* context, const GenerationRequest* request, const vx::SampleConfig* sample) {
    // The requested counts; the schedule made from them decides the steps.
    int32_t main_steps  = sample->steps;
    // A negative high-noise count means the switch point is to be found from the boundary later,
    // so it adds nothing to the total here.
    int32_t total_steps = main_steps + std::max(high_noise_sample_steps, 0);
    scheduler           = sample->scheduler;

    if (sample->sigma_count >= 1 && sample->sigmas != nullptr) {
        sigmas.assign(sample->sigmas, sample->sigmas + sample->sigma_count);
        const int32_t custom_steps = sample->sigma_count - 1;
        // The list's length overrides the requested counts. With 9 sigmas there are 8 steps: 20
        // main steps alone become 8; 5 main and 10 high-noise steps become 5 and 3; 20 and 10
        // become 8 and 0.
        if (total_steps != custom_steps) {
            total_steps = custom_steps;
            LOG_WARN("total_steps != custom_sigmas_count - 1, set total_steps to %d", total_steps);
            if (main_steps > total_steps || (main_steps < total_steps && high_noise_sample_steps <= 0)) {
                main_steps = total_steps;
                LOG_WARN("total_steps != custom_sigmas_count - 1, set sample_steps to %d", main_steps);
            }
            if (high_noise_sample_steps > 0) {
                high_noise_sample_steps = total_steps - main_steps;
                LOG_WARN("total_steps != custom_sigmas_count - 1, set high_noise_sample_steps to %d",
                         high_noise_sample_steps);
            }
        }
    } else if (total_steps < 0) {
        // No schedule has a negative length; the generation fails on the empty list.
        LOG_WARN("sample steps %d are negative, no sigma schedule", total_steps);
        sigmas.clear();
    } else if (context->denoiser()) {
        // The schedule may depend on the number of image tokens. For versions whose schedule spans
        // the latent frames it is multiplied by their count, and then limited so that the cast to
        // int cannot overflow.
        int64_t seq_len = context->get_image_seq_len(request->width, request->height);
        if (request->video_frames > 0 && context->version().traits().schedule_spans_latent_frames) {
            seq_len *= context->video_frames_to_latent_frames(request->video_frames);
        }
        seq_len = std::min<int64_t>(seq_len, kInt32Max);
        sigmas  = context->denoiser()->get_sigmas(static_cast<uint32_t>(total_steps), static_cast<int>(seq_len),
                                                  scheduler, context->version(), sample->args);
        // A scheduler that drops repeated levels (smoothstep, beta) lists fewer
        // steps than asked for: the steps are the ones the list holds, taken
        // from the main pass first, so the image-to-image cut and the passes
        // work on the sigmas actually sampled.
        const int32_t listed = static_cast<int32_t>(sigmas.size()) - 1;
        if (!sigmas.empty() && listed < total_steps) {
            LOG_VERBOSE("the schedule holds %d of %d steps", listed, total_steps);
            // With 10 main and 8 high-noise steps, a list of 15 steps drops 3, all from the main
            // pass. A list of 5 drops 13: 10 from the main pass and 3 from the high-noise pass,
            // which keeps 5.
            const int32_t dropped   = total_steps - listed;
            const int32_t from_main = std::min(dropped, main_steps);
            if (high_noise_sample_steps > 0) {
                high_noise_sample_steps = std::max(high_noise_sample_steps - (dropped - from_main), 0);
            }
        }
    }

    // The index of the first sigma below the boundary equals the number of steps that start at or
    // above it. With sigmas 1.0, 0.95, 0.9, 0.8 and a boundary of 0.875 the count becomes 3. If no
    // sigma lies below the boundary, the count stays negative.
    if (high_noise_sample_steps < 0) {
        for (size_t i = 0; i < sigmas.size(); ++i) {
            if (sigmas[i] < moe_boundary) {
                high_noise_sample_steps = static_cast<int32_t>(i);
                break;
            }
        }
        LOG_VERBOSE("switching from high noise model at step %d", high_noise_sample_steps);
    }

    LOG_INFO("sampling using %s method", method_name(sample->method));
    if (high_noise_sample_steps > 0) {
        LOG_INFO("sampling(high noise) using %s method", method_name(request->high_noise_sample.method));
    }
}

// ---- free functions ----------------------------------------------------------------------

vx_sample_method_t default_sample_method(const GenerationContext* context) {
    if (context == nullptr) {
        return VX_SAMPLE_METHOD_EULER_A;
    }
    const ModelDefinition* definition = context->version().record();
    return definition != nullptr ? definition->default_sample_method : VX_SAMPLE_METHOD_EULER_A;
}

vx_scheduler_t default_scheduler(const GenerationContext* context, vx_sample_method_t method) {
    // The denoiser's type is tested first and outweighs the method, so an LCM run on an
    // EDMVDenoiser still gets the exponential scheduler. Next come the methods tied to a
    // scheduler, and only then the version's own default.
    if (context != nullptr && dynamic_cast<const EDMVDenoiser*>(context->denoiser()) != nullptr) {
        return VX_SCHEDULER_EXPONENTIAL;
    }
    if (method == VX_SAMPLE_METHOD_LCM || method == VX_SAMPLE_METHOD_TCD) {
        return VX_SCHEDULER_LCM;
    }
    if (method == VX_SAMPLE_METHOD_DDIM_TRAILING) {
        return VX_SCHEDULER_SIMPLE;
    }
    if (context == nullptr) {
        return VX_SCHEDULER_DISCRETE;
    }
    const ModelDefinition* definition = context->version().record();
    return definition != nullptr ? definition->default_scheduler : VX_SCHEDULER_DISCRETE;
}

int64_t resolve_seed(int64_t seed) {
    if (seed >= 0) {
        return seed;
    }
    // One generator for the process, seeded once, so that seeds drawn within
    // the same second (or on two threads) differ.
    static std::mutex lock;
    static std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq sequence{device(), device(), static_cast<unsigned>(std::time(nullptr))};
        return std::mt19937_64(sequence);
    }();
    // The language already makes the one-time initialisation of the static generator thread-safe;
    // the lock covers the draws, which change its state.
    std::lock_guard<std::mutex> guard(lock);
    // The mask keeps 31 bits, so a drawn seed lies between 0 and 2147483647 and is never negative.
    return static_cast<int64_t>(generator() & static_cast<uint64_t>(INT32_MAX));
}

// Rounds down to whole steps, except that a value just short of a whole number counts as that
// number. A float strength of 0.4 is slightly above 0.4, so 20 / 0.4 comes out near 49.9999993; a
// plain floor would lose a step, while the tolerance of about 0.000006 gives 50.
int64_t strength_steps(double value) {
    // Zero, negative values and NaN all give 0; callers that need at least one step have to clamp
    // the result themselves.
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<int64_t>::max() / 2)) {
        return std::numeric_limits<int64_t>::max() / 2;
    }
    // One unit in the last place of a float relative to the value.
    const double tolerance = value * static_cast<double>(std::numeric_limits<float>::epsilon());
    const double whole     = std::ceil(value);
    return static_cast<int64_t>(whole - value <= tolerance ? whole : std::floor(value));
}

// Returns the tail of a longer schedule, so that the hires pass starts at a noise level matching
// its denoising strength yet still runs the wanted number of steps. An empty vector means that
// there is no denoiser or that the schedule is too short.
std::vector<float> make_hires_sigma_schedule(const GenerationContext* context, const vx::HiresConfig& hires,
                                             const vx::SampleConfig& sample, int32_t base_steps, int32_t image_seq_len,
                                             int32_t* scheduler_steps) {
    if (scheduler_steps != nullptr) {
        *scheduler_steps = 0;
    }
    // Custom sigmas are used whole, without regard to steps or denoising strength, and no denoiser
    // is needed for them.
    if (hires.sigma_count >= 1 && hires.sigmas != nullptr) {
        if (scheduler_steps != nullptr) {
            *scheduler_steps = hires.sigma_count - 1;
        }
        return std::vector<float>(hires.sigmas, hires.sigmas + hires.sigma_count);
    }
    // A hires step count of 0 means that the base pass's count is reused, with at least one step
    // in either case.
    const int32_t steps = std::max(hires.steps > 0 ? hires.steps : base_steps, 1);
    double strength     = hires.denoising_strength;
    if (!(strength > 0.0)) {
        strength = 0.0001; // the smallest strength a resolved request has
    }
    const int32_t schedule_steps = static_cast<int32_t>(
        std::clamp<int64_t>(strength_steps(static_cast<double>(steps) / strength), 1, kInt32Max));
    if (scheduler_steps != nullptr) {
        *scheduler_steps = schedule_steps;
    }
    if (context == nullptr || !context->denoiser()) {
        return {};
    }
    std::vector<float> schedule = context->denoiser()->get_sigmas(static_cast<uint32_t>(schedule_steps), image_seq_len,
                                                                  sample.scheduler, context->version(), sample.args);
    // With 20 steps at strength 0.4 the schedule covers 50 steps and the first 30 are skipped; of
    // its 51 sigmas the last 21 remain, which makes 20 steps. A scheduler that returns fewer
    // sigmas than asked for shortens this tail, down to nothing.
    const size_t start = static_cast<size_t>(std::max(schedule_steps - steps, 0));
    if (start >= schedule.size()) {
        return {};
    }
    return std::vector<float>(schedule.begin() + static_cast<std::ptrdiff_t>(start), schedule.end());
}

} // namespace vx::pipeline
