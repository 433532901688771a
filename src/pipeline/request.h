// Request resolution: a caller's image or video record and the loaded
// context become the resolved request (sizes, seed, guidance, sampler and
// hires settings, the model files that took part) and the sampling plan
// (methods, step counts, sigma schedule). The rest of a generation reads
// these two and never derives the settings again.
//
// Resolution never fails: an invalid setting is corrected or switched off
// with a warning. The request and its plan live for one generation call; the
// caller's record must outlive them (the cache settings, custom sigma arrays,
// LoRA lists and images inside the copied sub-records stay the caller's).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/records/config_records.h"
#include "registry/vx_version.h"
#include "veltrix.h"

namespace vx::pipeline {

class GenerationContext;

// Display names of the sample methods, indexed by vx_sample_method_t.
extern const char* const sampling_methods_str[VX_SAMPLE_METHOD_COUNT];

struct GenerationRequest {
    std::string prompt;
    std::string negative_prompt;
    std::map<std::string, std::string> models; // component key -> model file name
    int32_t width                    = -1;
    int32_t height                   = -1;
    int32_t clip_skip                = -1;
    int32_t vae_scale_factor         = -1;
    int32_t diffusion_model_down_factor = -1;
    int32_t size_multiple            = 1; // a further multiple the sides keep (the network's pixel patch)
    int64_t seed                     = -1; // never negative once resolved
    bool use_uncond                  = false;
    bool use_img_uncond              = false;
    bool use_high_noise_uncond       = false;
    bool use_high_noise_img_uncond   = false;
    bool has_ref_images              = false;
    bool layered_output              = false; // the record's layered_output trait
    bool has_high_noise_model        = false; // video only
    bool takes_control_video         = false; // video only: the network's VideoInputs::ControlVideo
    const vx::CacheConfig* cache     = nullptr; // the caller's record
    int32_t batch_count              = 1;
    int32_t output_layers            = 3; // the layers a layered output asks for (qwen_image_layers)
    float strength                   = 1.0f;
    float control_strength           = 0.0f;
    vx_control_type_t control_type   = VX_CONTROL_NONE;
    // The resolved sample settings, guidance included: every pass reads its
    // method, eta, arguments, timestep shift and guidance scales from here.
    vx::SampleConfig sample;
    vx::SampleConfig high_noise_sample; // a video's high-noise pass
    vx::PhotoMakerConfig photomaker{nullptr, 0, nullptr, 0.0f};
    vx::PuLIDConfig pulid{nullptr, 0.0f};
    vx::HiresConfig hires;
    vx::TilingConfig vae_tiling{false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr};
    int32_t video_frames             = -1; // aligned; below 1: an image request
    int32_t requested_video_frames   = -1;
    int32_t fps                      = 16;
    float control_video_strength     = 1.0f; // vace_strength

    // An image request: copies the record, resolves, then drops the
    // components of inputs the record does not have.
    GenerationRequest(GenerationContext* context, const vx::ImageConfig* config);
    // A video request: frame count and rate first, then the shared resolution.
    GenerationRequest(GenerationContext* context, const vx::VideoConfig* config);

    // The resolution both kinds share; called once by each constructor.
    void resolve(GenerationContext* context);

    // Aligns width and height up to the latent multiple.
    void align_generation_request_size();
    // The same rule on any pair of sizes; `label` names them in the warning.
    void align_image_size(int32_t* width, int32_t* height, const char* label) const;

    // The seed of one image of a batch: seed + index with the top bit cleared.
    int64_t seed_for_batch(int32_t index) const;

    // Validates and sizes the hires pass; switches it off when unusable.
    void resolve_hires();

    // Resolves the image guidance scale and which extra passes guidance needs.
    // The flags are only ever set. The three pointers must not be null.
    static void resolve_guidance(const GenerationContext* context, vx::GuidanceConfig* guidance, bool* use_uncond,
                                 bool* use_img_uncond, bool has_ref_images, const char* log_prefix);
};

// The noise schedule of a request and how its passes share it. The schedule
// is the one source of every step count: the counts below are derived from it
// and the high-noise share, never stored beside it. Method, eta, arguments
// and guidance of each pass stay in the request's sample settings.
struct SamplePlan {
    std::vector<float> sigmas; // steps() + 1 values, highest first; empty: no schedule
    // The steps of the schedule's head the high-noise model samples. 0: no
    // high-noise pass; negative (before resolve): found from moe_boundary.
    int32_t high_noise_sample_steps = 0;
    // The steps the image-to-image cut took off the head of the schedule.
    int32_t skipped_steps           = 0;
    vx_scheduler_t scheduler           = VX_SCHEDULER_COUNT;
    float moe_boundary              = 0.0f;

    SamplePlan(GenerationContext* context, const vx::ImageConfig* config, const GenerationRequest& request);
    SamplePlan(GenerationContext* context, const vx::VideoConfig* config, const GenerationRequest& request);

    // The steps the schedule holds (0 without one).
    int32_t steps() const { return sigmas.empty() ? 0 : static_cast<int32_t>(sigmas.size()) - 1; }
    // The steps of the main pass: the schedule without the high-noise share.
    int32_t sample_steps() const { return steps() - std::max(high_noise_sample_steps, 0); }
    // The steps of the whole schedule, the ones image-to-image skips included.
    int32_t total_steps() const { return steps() + skipped_steps; }

    // The sigma schedule and the high-noise share for the resolved sample
    // settings.
    void resolve(GenerationContext* context, const GenerationRequest* request, const vx::SampleConfig* sample);
};

// The version's default method (euler_a without a context or a record).
vx_sample_method_t default_sample_method(const GenerationContext* context);
// The default scheduler for the method on the context's model.
vx_scheduler_t default_scheduler(const GenerationContext* context, vx_sample_method_t method);
// A non-negative seed unchanged; a negative one becomes a value in
// [0, 2^31 - 1] drawn from one process-wide generator (seeded once, locked).
int64_t resolve_seed(int64_t seed);

// A step count from a product or quotient of steps and a single-precision
// strength, truncated toward zero. The strength is stored within half a unit
// in the last place of its decimal value, so a result that falls short of a
// whole number by less than the float's rounding error counts as that number:
// 20 steps at strength 0.7 keep 14, and 10 steps at 0.2 ask for 50.
int64_t strength_steps(double value);

// The sigmas of the hires pass: the custom ones when given, else the tail of
// a schedule lengthened by 1 / denoising strength, so a weaker pass starts at
// a lower noise level. `scheduler_steps` (may be null) receives the length of
// the schedule the tail was cut from.
std::vector<float> make_hires_sigma_schedule(const GenerationContext* context, const vx::HiresConfig& hires,
                                             const vx::SampleConfig& sample, int32_t base_steps, int32_t image_seq_len,
                                             int32_t* scheduler_steps = nullptr);

} // namespace vx::pipeline
