// The sampling driver of the generation context: one sampling pass of one
// latent. The pass prepares guidance, step caches and the starting latent,
// hands a per-step denoise function to the sampling method and post-processes
// its result. The step function evaluates the network for the conditions the
// guidance needs, combines the outputs, forms the denoised latent and reports
// previews, progress and cancellation.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/callbacks.h"
#include "core/log.h"
#include "core/tensor/tensor_loops.h"
#include "core/tensor/tensor_ops.h"
#include "extensions/generation_extension.h"
#include "ggml.h"
#include "model/diffusion/control.h"
#include "model/diffusion/model.h"
#include "model/diffusion/model_batched_cfg.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_engine_sampling_pass.h"
#include "registry/model_registry.h"
#include "runtime/denoiser_samplers.h"
#include "pipeline/diffusion_engine_internals.h"

namespace vx::engine_sampling {
namespace {

using vx::guidance::GuidanceInput;
using vx::guidance::GuiderOutput;

// Ends a runner's compute session when the pass leaves, on every path.
class RunnerEndOnExit {
public:
    // Null is accepted and makes the guard do nothing, so the caller can decide in the constructor
    // argument whether there is a session to end.
    explicit RunnerEndOnExit(GGMLRunner* runner) : runner_(runner) {}
    ~RunnerEndOnExit() {
        if (runner_ != nullptr) {
            runner_->runner_end();
        }
    }
    // A copy would end the same session a second time when it is destroyed, hence no copying.
    RunnerEndOnExit(const RunnerEndOnExit&)            = delete;
    RunnerEndOnExit& operator=(const RunnerEndOnExit&) = delete;

private:
    // Borrowed, not owned: the runner must outlive the guard.
    GGMLRunner* runner_;
};

// Ends the ControlNet's guided-hint reuse when a pass ends, on every path.
class ControlResetOnExit {
public:
    // Takes null as well, for contexts without a control net. Like the guard above, it only
    // borrows the pointer and cannot be copied.
    explicit ControlResetOnExit(ControlNet* control_net) : control_net_(control_net) {}
    ~ControlResetOnExit() {
        if (control_net_ != nullptr) {
            control_net_->reset_controls();
        }
    }
    ControlResetOnExit(const ControlResetOnExit&)            = delete;
    ControlResetOnExit& operator=(const ControlResetOnExit&) = delete;

private:
    ControlNet* control_net_;
};

// These two methods need the denoised result of the least guided output next to the guided one.
// For them the step function fills result.uncond and does not skip a condition because of its
// scale.
bool is_cfg_pp_method(vx_sample_method_t method) {
    return method == VX_SAMPLE_METHOD_EULER_CFG_PP || method == VX_SAMPLE_METHOD_EULER_A_CFG_PP;
}

const std::vector<vx::Tensor<float>>& no_references() {
    // Handing out a pointer to this empty list says "evaluate without references", which differs
    // from a null pointer, where no override is given at all.
    static const std::vector<vx::Tensor<float>> empty;
    return empty;
}

// What the record points at, or an empty one (which the evaluations read as none).
const VXCondition& condition_or_none(const VXCondition* condition) {
    // A static object, because the pass keeps the returned reference for its whole duration. A
    // temporary would leave it dangling.
    static const VXCondition none;
    return condition != nullptr ? *condition : none;
}

const vx::Tensor<float>& tensor_or_none(const vx::Tensor<float>* tensor) {
    static const vx::Tensor<float> none;
    return tensor != nullptr ? *tensor : none;
}

bool has_value_other_than_one(const vx::Tensor<float>& mask) {
    // With a mask of ones, blend returns the value unchanged, so such a mask can be treated as
    // none. An empty mask gives false too.
    return std::any_of(mask.values().begin(), mask.values().end(), [](float v) { return v != 1.0f; });
}

bool all_finite(const vx::Tensor<float>& t) {
    // True for an empty tensor, so emptiness has to be tested separately, as the caller does
    // before it gets here.
    return std::all_of(t.values().begin(), t.values().end(), [](float v) { return std::isfinite(v); });
}

// value * mask + keep * (1 - mask), element-wise (the mask broadcast).
vx::Tensor<float> blend(const vx::Tensor<float>& value, const vx::Tensor<float>& mask, const vx::Tensor<float>& keep) {
    // Mask 1 takes value, mask 0 takes keep, and anything between mixes them: value 2, keep 6 and
    // mask 0.25 give 0.5 + 4.5 = 5.
    return value * mask + keep * (1.0f - mask);
}

// Drops every sigma equal to the one before it: a step between two equal
// noise levels moves nothing, and the multistep methods divide by its
// log-distance. The guidance schedule loses the entries of the dropped steps,
// so every later entry stays with the step it was written for. A denoiser's
// own sampling loop walks its own schedule alongside and keeps the list whole.
std::vector<float> without_repeated_sigmas(const std::vector<float>& sigmas, const Denoiser* denoiser,
                                           std::vector<float>* guidance_schedule) {
    if (denoiser != nullptr && denoiser->has_own_sampling_loop()) {
        return sigmas;
    }
    std::vector<float> result;
    std::vector<float> schedule;
    result.reserve(sigmas.size());
    for (size_t i = 0; i < sigmas.size(); ++i) {
        // Compares with the last sigma kept, so a run of three equal values shrinks to one. Sigmas
        // 10, 5, 5, 0 with guidance 7, 6, 5 become 10, 5, 0 with guidance 7, 5: the 6 belonged to
        // the step from 5 to 5.
        if (!result.empty() && sigmas[i] == result.back()) {
            continue;
        }
        // Step i (from sigma i - 1 to sigma i) is kept with its entry.
        if (i > 0 && i - 1 < guidance_schedule->size()) {
            schedule.push_back((*guidance_schedule)[i - 1]);
        }
        result.push_back(sigmas[i]);
    }
    if (result.size() != sigmas.size()) {
        LOG_WARN("dropping %zu repeated sigma(s) from the schedule", sigmas.size() - result.size());
        // An entry past the last step stays past it.
        if (!sigmas.empty() && guidance_schedule->size() > sigmas.size() - 1) {
            // The list has sigmas.size() - 1 steps. With 4 sigmas and 4 guidance entries, the loop
            // has handled entries 0 to 2, and entry 3 is appended here. If nothing was dropped,
            // the schedule is left untouched.
            schedule.insert(schedule.end(), guidance_schedule->begin() + static_cast<std::ptrdiff_t>(sigmas.size() - 1),
                            guidance_schedule->end());
        }
        *guidance_schedule = std::move(schedule);
    }
    return result;
}

// The fixed form writes six decimals, so 7.5 becomes 7.500000. The other form writes up to nine
// significant digits, enough to tell any two different floats apart, and prints 7.5 as 7.5.
std::string join_floats(const std::vector<float>& values, const char* separator, bool fixed) {
    std::string out;
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0) {
            out += separator;
        }
        if (fixed) {
            out += std::to_string(values[i]);
        } else {
            std::ostringstream s;
            s.precision(9);
            s << values[i];
            out += s.str();
        }
    }
    return out;
}

// The guidance schedule of the sample args fitted to `steps`.
std::vector<float> fit_guidance_schedule(std::vector<float> schedule, size_t steps, float txt_cfg) {
    // An empty schedule means none was given and stays empty, so the plain scale applies. For 4
    // steps and a scale of 7, the entries 5, 6 become 5, 6, 7, 7; a list of 5 entries is kept as
    // it is, and one of 6 is cut to 4.
    if (!schedule.empty() && schedule.size() != steps) {
        if (schedule.size() > steps + 1) {
            LOG_WARN("guidance_schedule length (%zu) is greater than number of steps (%zu)", schedule.size(), steps);
            LOG_WARN("truncating guidance_schedule to match step count");
            schedule.resize(steps);
        } else {
            LOG_INFO("padding guidance_schedule with cfg_scale");
            while (schedule.size() < steps) {
                schedule.push_back(txt_cfg);
            }
        }
    }
    if (!schedule.empty()) {
        LOG_VERBOSE("using guidance schedule: [%s]", join_floats(schedule, ", ", true).c_str());
    }
    return schedule;
}

bool preview_this_step(const SamplingPass& pass, int step) {
    if (pass.preview.callback == nullptr) {
        return false;
    }
    const int interval = vx_get_preview_interval();
    const size_t index = (size_t)std::abs(step);
    // A positive interval previews its multiples, for either sign of the step: interval 5 selects
    // 5, 10 and also -5.
    if (interval >= 1) {
        return step % interval == 0;
    }
    // For the other intervals a negative step counts only if it is the last one and the schedule
    // ends at zero. With 20 steps that is -20, never -7.
    const bool eligible = step > 0 || (step < 0 && index == pass.steps() && pass.last_sigma_zero);
    if (!eligible) {
        return false;
    }
    // Interval 0 asks for one preview, at the last step of the first pass.
    if (interval == 0) {
        return index == pass.steps() && pass.record.pass.first;
    }
    // A negative interval names a single step: -3 selects step 3. Negating in 64 bits keeps the
    // smallest int from overflowing.
    return (long long)index == -(long long)interval;
}

// Leaves uncond empty. That is enough for the forecast path, its only user, because sample() turns
// the Spectrum cache off for the CFG++ methods that read uncond.
GuiderOutput with_denoised(const vx::Tensor<float>& denoised) {
    GuiderOutput out;
    out.guided = denoised;
    return out;
}

// The network outputs of one step for the conditions the guidance needs.
struct StepOutputs {
    // Filled whenever the evaluation succeeds; an empty tensor here makes evaluate_step_conditions
    // report failure.
    vx::Tensor<float> cond;
    vx::Tensor<float> uncond; // empty when not evaluated
    // Empty when there is no image condition or when it was skipped at this scale.
    vx::Tensor<float> img;
};

// Evaluates the positive condition (or an extension's substitute), and the
// negative and image conditions unless they cannot change the result at this
// scale; the positive and negative ones as one batch where possible. False
// when an evaluation failed.
bool evaluate_step_conditions(SamplingPass& pass, SamplingStep& s, float scale, bool slg_step, StepOutputs* out) {
    VeltrixGGML& context    = pass.context;
    const VersionRecord& version                     = EngineInternals::runners(context).version;
    const int step          = s.step;
    // Stays null unless the model edits by reference images and references are present. Then the
    // image condition is evaluated with an explicitly empty list, so that it differs from the
    // conditions that do see the references.
    const std::vector<vx::Tensor<float>>* image_refs = nullptr;
    if (!pass.img_cond.empty() && pass.inputs.ref_latents != nullptr && !pass.inputs.ref_latents->empty() &&
        version.traits().ref_image_edit) {
        image_refs = &no_references();
    }

    // A generation extension may put its own condition in place of the positive one.
    const VXCondition* positive              = &pass.cond;
    const vx::Tensor<float>* positive_concat = nullptr;
    for (const auto& extension : EngineInternals::runners(context).extensions) {
        // An extension declines by returning the very reference it was given, so addresses are
        // compared, not contents. The first substitute wins and later extensions are not asked.
        // The returned object must stay alive for the evaluation below, as only its address is
        // kept.
        const VXCondition& substitute = extension->before_condition(step, pass.cond);
        if (&substitute != &pass.cond) {
            positive        = &substitute;
            // The substitute replaces the condition but not the concatenated input: the original
            // c_concat is handed along if there is one.
            positive_concat = pass.cond.c_concat.empty() ? nullptr : &pass.cond.c_concat;
            break;
        }
    }

    // CFG++ and APG use the separate outputs themselves, so for them no condition may be dropped
    // merely because its weight in the plain formula is zero.
    const bool plain = !pass.cfg_pp && !pass.apg_enabled;
    // Plain guidance at scale 1 reduces to the positive output, so the negative one is wasted
    // work. With an image condition the test is img_cfg equal to scale: 1.5 and 1.5 skip the
    // negative evaluation, while scale 7 with img_cfg 1 keeps it and skips the image one instead.
    const bool skip_uncond =
        !pass.uncond.empty() && plain &&
        (pass.img_cond.empty() ? std::fabs(scale - 1.0f) < 1e-5f : std::fabs(pass.guidance.img_cfg - scale) < 1e-5f);
    const bool skip_img =
        !pass.img_cond.empty() && plain &&
        (!pass.uncond.empty() ? std::fabs(pass.guidance.img_cfg - 1.0f) < 1e-5f : std::fabs(scale - 1.0f) < 1e-5f);

    bool batched = false;
    // Without a model configuration, batching counts as allowed and no motion module is assumed.
    const bool batched_cfg = EngineInternals::runners(context).model_config == nullptr ||
                             EngineInternals::runners(context).model_config->batched_cfg;
    const bool motion = EngineInternals::runners(context).model_config != nullptr &&
                        EngineInternals::runners(context).model_config->has_motion_module;
    const bool any_extension_enabled = std::any_of(
        EngineInternals::runners(context).extensions.begin(), EngineInternals::runners(context).extensions.end(),
        [](const std::shared_ptr<GenerationExtension>& e) { return e->is_enabled(); });
    // One batch gives both halves the same treatment, so anything that treats them differently
    // rules it out: layers skipped only in the negative half, adapter tokens or an enabled
    // extension. The latent must have a batch size of 1, so that the pair yields a batch of
    // exactly 2.
    if (batched_cfg && version.traits().has_image_unet() && !pass.uncond.empty() && !skip_uncond &&
        pass.img_cond.empty() && !pass.cache.ucache_enabled() && !(slg_step && pass.slg_uncond) &&
        EngineInternals::conditioning(context).ipa_cond_tokens.empty() &&
        EngineInternals::conditioning(context).ipa_uncond_tokens.empty() && !motion &&
        (s.x_in.dim() < 4 || s.x_in.shape()[3] <= 1) && !any_extension_enabled) {
        const vx::Tensor<float> both = evaluate_batched_conditions(pass, s, *positive, positive_concat);
        // Any other output shape, or a failed split, is not an error: batched stays false and both
        // conditions are evaluated one by one below.
        if (both.dim() >= 4 && both.shape()[3] == 2) {
            batched = split_batched_cfg_output(both, &out->cond, &out->uncond);
        }
    }

    if (!batched) {
        out->cond = evaluate_condition(pass, s, *positive, positive_concat, nullptr, nullptr, false);
        if (out->cond.empty()) {
            return false;
        }
        if (!pass.uncond.empty()) {
            if (skip_uncond) {
                // The negative condition gets no output on this step, so what the dispatcher holds
                // for it is invalidated instead of being carried over as if it were current.
                s.dispatcher.invalidate_condition(&pass.uncond);
            } else {
                // On a skip-layer step, the user's layers take precedence for the negative
                // condition. On other steps the list from the model definition applies, if it has
                // one; null means that no layer is skipped.
                const std::vector<int>* skip_layers = nullptr;
                if (slg_step && pass.slg_uncond) {
                    LOG_VERBOSE("Skipping layers at uncond step %d\n", step);
                    skip_layers = &pass.slg_layers;
                } else if (!pass.uncond_skip_layers.empty()) {
                    skip_layers = &pass.uncond_skip_layers;
                }
                out->uncond = evaluate_condition(pass, s, pass.uncond, nullptr, skip_layers, nullptr, true);
                if (out->uncond.empty()) {
                    return false;
                }
            }
        }
    }
    if (!pass.img_cond.empty()) {
        if (skip_img) {
            s.dispatcher.invalidate_condition(&pass.img_cond);
        } else {
            out->img = evaluate_condition(pass, s, pass.img_cond, nullptr, nullptr, image_refs, true);
            if (out->img.empty()) {
                return false;
            }
        }
    }

    return true;
}

// One model evaluation of the sampler: the guided denoised latent at sigma.
GuiderOutput denoise_step(SamplingPass& pass, const vx::Tensor<float>& x, float sigma, int step) {
    // An empty GuiderOutput is the signal that the step was cancelled or failed; it is returned
    // before any denoised latent is reported for the step.
    VeltrixGGML& context = pass.context;
    const VersionRecord& version = EngineInternals::runners(context).version;
    // Only VX_CANCEL_ALL ends the pass here; with any other flag value the step goes ahead.
    if (context.get_cancel_flag() == VX_CANCEL_ALL) {
        LOG_VERBOSE("cancelling generation");
        return {};
    }
    // Step 1 or -1 is the first evaluation, so the timer restarts here and the duration of the
    // first step does not include the preparation of the pass.
    if (step == 1 || step == -1) {
        pretty_progress(0, (int)pass.steps(), 0.0f);
        pass.step_timer = ggml_time_us();
    }
    const std::vector<float> scaling = EngineInternals::denoising(context).denoiser->get_scalings(sigma);
    GGML_ASSERT(scaling.size() == 3);
    float c_skip     = scaling[0];
    float c_out      = scaling[1];
    const float c_in = scaling[2];
    const bool preview = preview_this_step(pass, step);

    SamplingStep s(pass.cache, step, sigma);
    // Gets c_skip and c_out by pointer and may change them, so they are read for the denoised
    // formula only afterwards. c_in is passed by value and stays fixed.
    if (!prepare_step_inputs(pass, s, c_in, &c_skip, &c_out)) {
        return {};
    }
    // The network sees the latent scaled by c_in, while the denoised formula further down uses the
    // unscaled x.
    s.x_in = x * c_in;
    if (pass.masked && version.traits().masked_model_input) {
        // For models that expect it, elements with mask 0 enter the network as the initial latent,
        // without noise and without the c_in factor.
        s.x_in = blend(s.x_in, pass.denoise_mask, pass.init_latent);
    }

    // A successful forecast replaces the whole network evaluation. The branch returns early, so it
    // repeats the mask blend, preview and progress report itself. The forecast is not fed back
    // through update(), so the history receives only evaluated results.
    if (pass.cache.spectrum_enabled && pass.cache.spectrum.should_forecast() &&
        pass.cache.spectrum.predict(&pass.denoised)) {
        if (pass.masked) {
            pass.denoised = blend(pass.denoised, pass.denoise_mask, pass.init_latent);
        }
        if (preview && vx_should_preview_denoised()) {
            context.sample_preview(step, pass.denoised, pass.preview, false);
        }
        context.report_sample_progress(step, pass.steps(), pass.last_sigma_zero, &pass.step_timer);
        return with_denoised(pass.denoised);
    }
    // Shows the network input, so it has to happen after scaling and masking and before the
    // evaluation.
    if (preview && vx_should_preview_noisy()) {
        context.sample_preview(step, s.x_in, pass.preview, true);
    }

    GuidanceInput slg_probe;
    slg_probe.step        = step;
    slg_probe.sigma_count = pass.steps() + 1;
    const bool slg_step   = pass.skip_layer_guidance->is_enabled_for_step(slg_probe);

    // Computed once per step, from the positive condition, and kept in s so that the evaluations
    // of this step can share the same controls.
    context.compute_sample_controls(pass.control_hint, s.x_in, s.timesteps_tensor, pass.cond, &s.controls);

    const size_t index = (size_t)std::abs(step);
    // Entries are counted from 0 and steps from 1: step 1 reads entry 0, and step -3 reads entry
    // 2. Without a schedule, or for a step beyond its end, txt_cfg applies.
    const float scale  = !pass.guidance_schedule.empty() && index >= 1 && index <= pass.guidance_schedule.size()
                             ? pass.guidance_schedule[index - 1]
                             : pass.guidance.txt_cfg;
    StepOutputs out;
    if (!evaluate_step_conditions(pass, s, scale, slg_step, &out)) {
        return {};
    }
    const vx::Tensor<float>& out_cond   = out.cond;
    const vx::Tensor<float>& out_uncond = out.uncond;
    const vx::Tensor<float>& out_img    = out.img;

    GuidanceInput input;
    input.step        = step;
    input.sigma_count = pass.steps() + 1;
    input.cond        = &out_cond;
    // Null tells the guider that an output was not evaluated; an empty tensor would not make that
    // distinction clear.
    input.uncond      = out_uncond.empty() ? nullptr : &out_uncond;
    input.img_uncond  = out_img.empty() ? nullptr : &out_img;
    GuiderOutput guided = pass.guider->forward(input, {scale, pass.guidance.img_cfg});
    if (guided.guided.empty()) {
        return {};
    }
    if (slg_step && pass.slg_scale != 0.0f) {
        LOG_VERBOSE("Skipping layers at step %d\n", step);
        // If the cache skipped this step, the condition outputs are reused ones. No extra
        // evaluation with skipped layers is attached then, and guidance goes on without it.
        if (!s.dispatcher.is_step_skipped()) {
            // Captures pass and s by reference, so the function may be called only during this
            // step, as the forward() call right below does.
            input.skip_layer_eval = [&pass, &s]() {
                return evaluate_condition(pass, s, pass.cond, nullptr, &pass.slg_layers, nullptr, false);
            };
        }
    }
    // Runs on other steps as well, but then without an evaluator attached. It takes over the
    // guided result and hands back the one to use.
    guided = pass.skip_layer_guidance->forward(input, std::move(guided));
    if (guided.guided.empty()) {
        return {};
    }
    // Only the element count has to match, because the reshape below restores the latent's shape.
    // A different count would make that reshape invalid.
    if (guided.guided.numel() != x.numel()) {
        LOG_ERROR("diffusion model output of %lld elements for a latent of %lld", (long long)guided.guided.numel(),
                  (long long)x.numel());
        return {};
    }

    // Combines network output and latent into the denoised estimate. With c_skip 1 and c_out -2,
    // an x of 10 and an output of 3 give 3 * -2 + 10 = 4.
    pass.denoised = guided.guided.reshape(x.shape()) * c_out + x * c_skip;
    GuiderOutput result;
    if (pass.cfg_pp) {
        // Takes the least guided output available: image, then negative, then positive. It passes
        // through the same formula as the guided one, so the sampler can compare the two.
        const vx::Tensor<float>& least = !out_img.empty() ? out_img : !out_uncond.empty() ? out_uncond : out_cond;
        result.uncond                  = least.reshape(x.shape()) * c_out + x * c_skip;
    }
    // Comes before the mask blend, so the history holds the network's own result. Forecasts made
    // from it are blended separately in the early branch above.
    if (pass.cache.spectrum_enabled) {
        pass.cache.spectrum.update(pass.denoised);
    }
    if (pass.masked) {
        pass.denoised = blend(pass.denoised, pass.denoise_mask, pass.init_latent);
    }
    if (preview && vx_should_preview_denoised()) {
        context.sample_preview(step, pass.denoised, pass.preview, false);
    }
    result.guided = pass.denoised;
    context.report_sample_progress(step, pass.steps(), pass.last_sigma_zero, &pass.step_timer);
    return result;
}

// A mask that can be laid over the latent element by element.
bool mask_fits(const vx::Tensor<float>& mask, const vx::Tensor<float>& latent) {
    // A mask of 64x64x1x1 fits a latent of 64x64x4x1. The reverse does not: a mask may be
    // stretched over the latent, but it must never enlarge it, so the common shape has to equal
    // the latent's.
    if (mask.dim() > latent.dim()) {
        return false;
    }
    try {
        return vx::tensor_broadcast_shape(latent.shape(), mask.shape()) == latent.shape();
    } catch (const std::exception&) {
        // Shapes that cannot be broadcast together raise an exception, which here simply means
        // that the mask does not fit.
        return false;
    }
}

} // namespace
} // namespace vx::engine_sampling

using vx::engine_sampling::SamplingPass;

VeltrixGGML::SamplePreviewContext VeltrixGGML::prepare_sample_preview_context() const {
    // Takes a snapshot of callback, user data and mode, so one pass keeps using the same ones. The
    // interval is not part of it and is read again at each step.
    SamplePreviewContext preview;
    preview.callback  = vx_get_preview_callback();
    preview.user_data = vx_get_preview_callback_data();
    preview.mode      = vx_get_preview_mode();
    return preview;
}

void VeltrixGGML::sample_preview(int step, const vx::Tensor<float>& latent, const SamplePreviewContext& preview,
                                 bool noisy) {
    if (preview.callback == nullptr) {
        return;
    }
    preview_image(step, latent, runners_.version, preview.mode, preview.callback, preview.user_data, noisy);
}

void VeltrixGGML::report_sample_progress(int step, size_t steps, bool last_sigma_zero, int64_t* step_timer) {
    const size_t index = (size_t)std::abs(step);
    // Reports positive steps, and a negative one only if it closes a schedule that ends at zero.
    // Other negative steps neither move the bar nor reset the timer, so their time counts towards
    // the next report.
    if (!(step > 0 || (step < 0 && index == steps && last_sigma_zero))) {
        return;
    }
    const int64_t now   = ggml_time_us();
    // The time since the previous report in seconds: 1500000 microseconds give 1.5. A missing or
    // zero timer gives 0.
    const float seconds = step_timer != nullptr && *step_timer != 0 ? (float)(now - *step_timer) / 1e6f : 0.0f;
    pretty_progress((int)index, (int)steps, seconds);
    if (progress_.progress_callback != nullptr) {
        // The label points into progress_, and the record lives on the stack, so a callback that
        // wants to keep either has to copy it.
        const vx_generation_progress_t record{"sampling",     progress_.progress_label.c_str(),
                                              "steps",        progress_.progress_index,
                                              (int64_t)index, (int64_t)steps};
        progress_.progress_callback(&record, progress_.progress_user_data);
    }
    // Uses the time taken before the callback ran, so time spent in the callback is counted in the
    // next step.
    if (step_timer != nullptr) {
        *step_timer = now;
    }
}

vx::Tensor<float> VeltrixGGML::sample(SamplingPassRecord record) {
    using namespace vx::engine_sampling;
    // The record is a by-value parameter: it keeps the runner alive through its shared pointer,
    // and the code below may scale its noise and move its latent out without touching the caller's
    // record.
    const std::shared_ptr<DiffusionModelRunner>& runner = record.pass.runner;
    const SamplingPassRecord::Plan& plan                = record.plan;
    SamplingPassRecord::Inputs& in                      = record.inputs;
    if (runner == nullptr || denoising_.denoiser == nullptr) {
        LOG_ERROR("sampling needs a diffusion model and a denoiser");
        return {};
    }
    if (in.cond == nullptr) {
        LOG_ERROR("sampling needs a positive condition");
        return {};
    }
    if (plan.sample == nullptr) {
        LOG_ERROR("sampling needs the sample settings");
        return {};
    }
    // Has to pass before the code below uses sigmas.size() - 1, front() and back(), which make
    // sense only for a valid, non-empty list.
    if (const std::string why = sigma_list_error(plan.sigmas); !why.empty()) {
        LOG_ERROR("%s", why.c_str());
        return {};
    }
    if (!denoising_.sampler_rng) {
        LOG_ERROR("sampling needs a sampler generator");
        return {};
    }
    // A latent the network cannot evaluate fails before the first step.
    if (const std::string why = runner->latent_error(in.init_latent.shape()); !why.empty()) {
        LOG_ERROR("%s", why.c_str());
        return {};
    }
    const vx::Tensor<float>& control_hint = tensor_or_none(in.control_hint);
    const vx::Tensor<float>& denoise_mask = tensor_or_none(in.denoise_mask);
    const vx::SampleConfig& settings      = *plan.sample;
    const vx::GuidanceConfig& guidance    = settings.guidance;
    const char* sample_args               = settings.args;
    // The pass stores references to the record, the conditions and the two tensors, not copies.
    // Each of them must live until the sampling method has returned.
    SamplingPass pass{*this,
                      *runner,
                      record,
                      *in.cond,
                      condition_or_none(in.uncond),
                      condition_or_none(in.img_cond),
                      control_hint,
                      denoise_mask};

    // An enabled extension may change what an evaluation sees: it gets no cached prefix.
    pass.number_prefix_cache =
        std::none_of(runners_.extensions.begin(), runners_.extensions.end(),
                     [](const std::shared_ptr<GenerationExtension>& e) { return e->is_enabled(); });
    if (const ModelDefinition* definition = runners_.version.record()) {
        pass.uncond_skip_layers = definition->uncond_skip_layers;
    }
    // The guards are destroyed in reverse order at any return below: control reuse is reset first,
    // then the control net's session ends, then the diffusion runner's. The control session is
    // guarded only if there is a control hint.
    RunnerEndOnExit end_runner(runner.get());
    RunnerEndOnExit end_control_net(control_hint.empty() ? nullptr : runners_.control_net.get());
    ControlResetOnExit reset_control_net(runners_.control_net.get());

    pass.masked = !denoise_mask.empty() && has_value_other_than_one(denoise_mask);
    if (guidance.slg.layers != nullptr) {
        pass.slg_layers.assign(guidance.slg.layers, guidance.slg.layers + guidance.slg.layer_count);
    }
    pass.slg_scale  = guidance.slg.scale;
    pass.slg_uncond = vx::guidance::parse_skip_layer_guidance_uncond_arg(sample_args);

    // 21 sigmas make 20 steps. The schedule is fitted to the full list first, because its entries
    // were written for those steps; only then are repeated sigmas removed from both together.
    pass.guidance_schedule =
        fit_guidance_schedule(vx::guidance::parse_guidance_schedule(sample_args), plan.sigmas.size() - 1,
                              guidance.txt_cfg);
    pass.sigmas          = without_repeated_sigmas(plan.sigmas, denoising_.denoiser.get(), &pass.guidance_schedule);
    pass.last_sigma_zero = pass.sigmas.back() == 0.0f;

    pass.cfg_pp = is_cfg_pp_method(settings.method);
    pass.cache =
        vx_sample::init_sample_cache_runtime(runners_.version, plan.cache, denoising_.denoiser.get(), pass.sigmas);
    // A forecast step returns only the guided latent, while CFG++ methods also need the least
    // guided one, so the cache gives way.
    if (pass.cfg_pp && pass.cache.spectrum_enabled) {
        LOG_WARN("Spectrum cache requested but not supported for CFG++ samplers");
        pass.cache.spectrum_enabled = false;
    }

    bool slg_active = false;
    // A scale of 0 can still be active: with slg_uncond set, the layers are then skipped only in
    // the negative evaluation. Models that are not DiT ignore the setting with a warning.
    if ((pass.slg_scale != 0.0f || pass.slg_uncond) && !pass.slg_layers.empty()) {
        slg_active = runners_.version.traits().is_dit;
        if (!slg_active) {
            LOG_WARN("SLG is incompatible with this model type");
        }
    }
    const vx::guidance::AdaptiveProjectedGuidanceParams apg =
        vx::guidance::parse_adaptive_projected_guidance_args(sample_args);
    pass.apg_enabled = vx::guidance::is_adaptive_projected_guidance_enabled(apg);
    if (pass.apg_enabled) {
        LOG_INFO("using Adaptive Projected Guidance (APG)");
        pass.guider = std::make_unique<vx::guidance::AdaptiveProjectedGuidance>(apg);
    } else {
        pass.guider = std::make_unique<vx::guidance::ClassifierFreeGuidance>();
    }
    // Must happen before SkipLayerGuidance is built from the list, so that an inactive setting
    // leaves neither layers nor a scale behind.
    if (!slg_active) {
        pass.slg_layers.clear();
    }
    pass.skip_layer_guidance = std::make_unique<vx::guidance::SkipLayerGuidance>(
        pass.slg_layers, slg_active ? pass.slg_scale : 0.0f, guidance.slg.layer_start, guidance.slg.layer_end);

    if (const ModelDefinition* record = runners_.version.record();
        record != nullptr && record->denoising.start_noise_scale != nullptr && !in.noise.empty()) {
        // Changes the noise in the by-value record, and only when the model definition supplies a
        // scale function. It has to precede noise_scaling, which mixes the noise into the latent.
        in.noise *= record->denoising.start_noise_scale(settings.eta);
    }

    pass.step_timer = ggml_time_us();
    vx_begin_preview_pass((int)pass.steps());
    const char* label = "";
    // The high-noise label depends on which runner was passed in. Low noise is named only if a
    // high-noise model exists; with a single model the label stays empty.
    if (runner == runners_.high_noise_diffusion_model) {
        label = "high_noise";
    } else if (runners_.high_noise_diffusion_model != nullptr) {
        label = "low_noise";
    }
    // Counts passes over the life of the engine's progress state and is raised before the report,
    // so the opening report with step 0 already carries this pass's index.
    progress_.progress_index += 1;
    progress_.progress_label = label;
    if (progress_.progress_callback != nullptr) {
        const vx_generation_progress_t report{
            "sampling", progress_.progress_label.c_str(), "steps", progress_.progress_index, 0, (int64_t)pass.steps()};
        progress_.progress_callback(&report, progress_.progress_user_data);
    }
    pass.preview = prepare_sample_preview_context();

    vx::Tensor<float> processed = denoising_.denoiser->process_latent_in(in.init_latent);
    // An empty return means that the denoiser left the latent as it was, so the original is moved
    // in. Either way in.init_latent should not be read after this.
    pass.init_latent            = processed.empty() ? std::move(in.init_latent) : std::move(processed);
    // Checked here and not with the arguments above, because process_latent_in may have changed
    // the shape that mask and noise have to match.
    if (pass.masked && !mask_fits(denoise_mask, pass.init_latent)) {
        LOG_ERROR("denoise mask of shape %s does not fit a latent of shape %s",
                  vx::tensor_shape_to_string(denoise_mask.shape()).c_str(),
                  vx::tensor_shape_to_string(pass.init_latent.shape()).c_str());
        return {};
    }
    if (!in.noise.empty() && in.noise.shape() != pass.init_latent.shape()) {
        LOG_ERROR("noise of shape %s for a latent of shape %s", vx::tensor_shape_to_string(in.noise.shape()).c_str(),
                  vx::tensor_shape_to_string(pass.init_latent.shape()).c_str());
        return {};
    }
    // Without noise, sampling continues from the latent as given. Otherwise the noise is mixed in
    // at the level of the first sigma.
    vx::Tensor<float> start = in.noise.empty()
                                  ? pass.init_latent
                                  : denoising_.denoiser->noise_scaling(pass.sigmas.front(), in.noise, pass.init_latent);
    // Gives denoised a value of the right shape before the first step has produced one.
    pass.denoised = start;

    pass.inputs.version                = runners_.version;
    // Points into pass itself, so pass must stay where it is from here on; the step function
    // likewise holds it by reference.
    pass.inputs.sigmas             = &pass.sigmas;
    pass.inputs.ref_latents        = in.ref_latents;
    pass.inputs.distilled_guidance = guidance.distilled_guidance;
    pass.inputs.has_motion_module      = runners_.model_config != nullptr && runners_.model_config->has_motion_module;
    pass.inputs.control_strength   = in.control_strength;
    pass.inputs.ipa_cond_tokens        = &conditioning_.ipa_cond_tokens;
    pass.inputs.ipa_uncond_tokens      = &conditioning_.ipa_uncond_tokens;
    pass.inputs.ipa_strength           = conditioning_.ipa_tokens_strength;
    pass.inputs.control_video      = in.control_video;
    pass.inputs.control_video_strength = in.control_video_strength;
    pass.inputs.audio_length       = in.audio_length;
    pass.inputs.fps                = in.fps;
    pass.inputs.video_positions    = in.video_positions;
    pass.inputs.flow_shift             = denoising_.flow_shift;
    pass.inputs.control_latent     = in.control_hint;

    LOG_DEBUG("sigmas: %s", join_floats(pass.sigmas, ",", false).c_str());

    SampleModelFunction step_function = [&pass](const vx::Tensor<float>& x, float sigma, int step) {
        return denoise_step(pass, x, sigma, step);
    };
    // An empty result stands for a failed step as well as for a cancelled one, since both hand the
    // sampler an empty output. The starting latent is moved in and is gone afterwards.
    vx::Tensor<float> result =
        sample_k_diffusion(settings.method, step_function, std::move(start), pass.sigmas, denoising_.sampler_rng,
                           settings.eta, is_flow_denoiser(), sample_args, denoising_.denoiser);
    if (result.empty()) {
        LOG_ERROR("Diffusion model sampling failed");
        return {};
    }
    vx_sample::log_sample_cache_summary(pass.cache, pass.steps());
    // Done only when the record asks for it, with the last sigma of the cleaned schedule, and
    // before process_latent_out reverses the input transformation.
    if (record.pass.inverse_noise_scaling) {
        result = denoising_.denoiser->inverse_noise_scaling(pass.sigmas.back(), result);
    }
    result = denoising_.denoiser->process_latent_out(std::move(result));
    // Checked after the last transformation, so a NaN or infinity that arises there is caught too.
    // The caller gets the same empty tensor as for other failures.
    if (!all_finite(result)) {
        LOG_ERROR("sampling produced a latent with values that are not finite");
        return {};
    }
    return result;
}
