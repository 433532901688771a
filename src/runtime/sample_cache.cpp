#include "runtime/sample_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/log.h"
#include "core/parallel.h"
#include "registry/model_registry.h"
#include "runtime/denoiser.h"

namespace {

constexpr float kFloatMax      = std::numeric_limits<float>::max();
constexpr int64_t kCacheBlock       = 65536;
constexpr int kLanes           = 8;
constexpr float kCacheDitStart = 0.15f;
constexpr float kCacheDitEnd   = 0.95f;

// Sum over [0, n) of term(i). Fixed blocks of kBlock elements run as parallel
// tasks; inside a block eight lanes take turns so that the loop vectorises.
// Lanes and blocks are added in a fixed order, so the sum does not depend on
// the thread count. (The compiler vectorises one such reduction per loop, not
// two together: callers needing two sums make two passes.)
template <typename Term> float blocked_sum(int64_t n, Term term) {
    const int64_t blocks = (n + kCacheBlock - 1) / kCacheBlock;
    std::vector<float> partial((size_t)blocks, 0.0f);
    vx::parallel_for(0, blocks, 1, [&](int64_t first, int64_t last) {
        for (int64_t b = first; b < last; ++b) {
            const int64_t end   = std::min(n, (b + 1) * kCacheBlock);
            float lanes[kLanes] = {};
            int64_t i           = b * kCacheBlock;
            for (; i + kLanes <= end; i += kLanes) {
                for (int l = 0; l < kLanes; ++l) {
                    lanes[l] += term(i + l);
                }
            }
            for (; i < end; ++i) {
                lanes[0] += term(i);
            }
            partial[(size_t)b] =
                ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        }
    });
    float sum = 0.0f;
    for (float p : partial) {
        sum += p;
    }
    return sum;
}

float sum_abs(const float* a, int64_t n) {
    return blocked_sum(n, [a](int64_t i) { return std::fabs(a[i]); });
}

float sum_abs_diff(const float* a, const float* b, int64_t n) {
    return blocked_sum(n, [a, b](int64_t i) { return std::fabs(a[i] - b[i]); });
}

float mean_abs(const vx::Tensor<float>& t) {
    return t.empty() ? 0.0f : sum_abs(t.values().data(), t.numel()) / (float)t.numel();
}

float mean_abs_diff(const vx::Tensor<float>& t, const std::vector<float>& prev) {
    return t.empty() ? 0.0f : sum_abs_diff(t.values().data(), prev.data(), t.numel()) / (float)t.numel();
}

// The residual output - input, or empty when the two do not pair up.
void store_residual(std::vector<float>& diff, const vx::Tensor<float>& input, const vx::Tensor<float>& output) {
    if (input.empty() || output.empty() || input.numel() != output.numel()) {
        diff.clear();
        return;
    }
    diff.resize((size_t)input.numel());
    const float* in  = input.values().data();
    const float* out = output.values().data();
    float* d         = diff.data();
    vx::parallel_for(0, input.numel(), kCacheBlock, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            d[i] = out[i] - in[i];
        }
    });
}

// output = input + residual (data and shape of the input); false, with the
// output left as it was, when there is no residual of the input's size.
bool apply_residual(const std::vector<float>& diff, const vx::Tensor<float>& input, vx::Tensor<float>* output) {
    if (output == nullptr || diff.empty() || (int64_t)diff.size() != input.numel()) {
        return false;
    }
    output->resize(input.shape());
    const float* in = input.values().data();
    const float* d  = diff.data();
    float* out      = output->values().data();
    vx::parallel_for(0, input.numel(), kCacheBlock, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            out[i] = in[i] + d[i];
        }
    });
    return true;
}

template <typename Map>
bool apply_entry(const Map& entries, const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output) {
    auto it = entries.find(key);
    return it != entries.end() && apply_residual(it->second.diff, input, output);
}

// The sigma of a run fraction p on the denoiser's timestep axis.
float percent_to_sigma(Denoiser* denoiser, float p) {
    if (denoiser == nullptr) {
        return 0.0f;
    }
    if (p <= 0.0f) {
        return kFloatMax;
    }
    if (p >= 1.0f) {
        return 0.0f;
    }
    return denoiser->t_to_sigma((1.0f - p) * 999.0f);
}

// The sigma range of two run fractions read from the run's sigma list; false
// (range untouched) for a list of fewer than two entries.
bool sigma_range_from_list(const std::vector<float>& sigmas, float start, float end, float& start_sigma,
                           float& end_sigma) {
    if (sigmas.size() < 2) {
        return false;
    }
    const size_t n = sigmas.size() - 1;
    auto index_of  = [n](float p) {
        const float product = p * (float)n;
        size_t i            = product > 0.0f ? (size_t)product : 0;
        return i >= n ? n - 1 : i;
    };
    const float a = sigmas[index_of(start)];
    const float b = sigmas[index_of(end)];
    start_sigma   = std::max(a, b);
    end_sigma     = std::min(a, b);
    return true;
}

// The opening every residual decision shares (EasyCache, UCache). Returns true
// when the decision is taken (`result` holds it); false when the reference's
// input change has just been measured and the scheme decides.
template <typename State> bool open_residual_decision(State& state, const void* key, const vx::Tensor<float>& input,
                                                      vx::Tensor<float>* output, float sigma, int step_index,
                                                      bool& result) {
    ResidualCacheCore& core = state.core;
    result                  = false;
    if (!state.ready() || output == nullptr || step_index < 0) {
        return true;
    }
    if (step_index != core.last_step_index) {
        core.begin_step(step_index, sigma);
    }
    if (!core.step_active) {
        return true;
    }
    if (core.reference_pending) {
        core.reference         = key;
        core.reference_pending = false;
    }
    if (core.step_skipped) {
        result = state.apply_cache(key, input, output);
        return true;
    }
    auto it = state.entries.find(key);
    if (key != core.reference || !core.has_prev_input || !core.has_prev_output || it == state.entries.end() ||
        it->second.diff.empty() || input.numel() != (int64_t)core.prev_input.size()) {
        return true;
    }
    core.input_change     = mean_abs_diff(input, core.prev_input);
    core.has_input_change = true;
    return false;
}

// Marks the step skipped and answers with the key's residual.
template <typename State>
bool skip_step(State& state, const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output) {
    state.core.step_skipped = true;
    state.core.skipped_steps++;
    return state.apply_cache(key, input, output);
}

// Stores the reference's residual and keeps its computed input and output;
// sets the output magnitude (mean |output|) and returns the mean output change
// against the previous output (0 without one of the same size).
float remember_reference(ResidualCacheCore& core, std::vector<float>& diff, const vx::Tensor<float>& input,
                         const vx::Tensor<float>& output) {
    store_residual(diff, input, output);
    core.prev_input     = input.values();
    core.has_prev_input = true;
    float output_change = 0.0f;
    if (core.has_prev_output && core.prev_output.size() == output.values().size()) {
        output_change = mean_abs_diff(output, core.prev_output);
    }
    core.prev_output          = output.values();
    core.has_prev_output      = true;
    core.output_magnitude     = mean_abs(output);
    core.has_output_magnitude = core.output_magnitude > 0.0f;
    return output_change;
}

const char* scheme_name(int32_t scheme) {
    switch (scheme) {
    case vx_sample::SAMPLE_CACHE_EASYCACHE:
        return "EasyCache";
    case vx_sample::SAMPLE_CACHE_UCACHE:
        return "UCache";
    case vx_sample::SAMPLE_CACHE_CACHEDIT:
        return "CacheDIT";
    default:
        return nullptr;
    }
}

void log_skipped(const char* name, int skipped, size_t steps) {
    if (skipped <= 0) {
        LOG_INFO("%s completed without skipping steps", name);
    } else if ((size_t)skipped >= steps) {
        LOG_INFO("%s skipped %d/%zu steps", name, skipped, steps);
    } else {
        LOG_INFO("%s skipped %d/%zu steps (%.2fx estimated speedup)", name, skipped, steps,
                 (double)steps / (double)(steps - (size_t)skipped));
    }
}

} // namespace

std::vector<int> parse_scm_mask(const std::string& text) {
    std::vector<int> mask;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string piece = text.substr(start, comma - start);
        if (piece.empty() && comma == text.size()) {
            break; // nothing after the last comma (or an empty text)
        }
        mask.push_back(std::stoi(piece));
        start = comma + 1;
    }
    return mask;
}

// ---- residual cache core -------------------------------------------------------------------

void ResidualCacheCore::reset(bool enabled, Denoiser* den, float start_percent, float end_percent) {
    *this       = ResidualCacheCore();
    denoiser    = den;
    initialized = enabled && den != nullptr;
    start_sigma = percent_to_sigma(den, start_percent);
    end_sigma   = percent_to_sigma(den, end_percent);
}

void ResidualCacheCore::begin_step(int step_index, float sigma) {
    last_step_index  = step_index;
    step_skipped     = false;
    has_input_change = false;
    step_active      = in_range(sigma);
}

// ---- EasyCache -----------------------------------------------------------------------------

void EasyCacheState::init(const EasyCacheConfig& cfg, Denoiser* denoiser) {
    config = cfg;
    entries.clear();
    core.reset(cfg.enabled, denoiser, cfg.start_percent, cfg.end_percent);
}

bool EasyCacheState::apply_cache(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output) const {
    return apply_entry(entries, key, input, output);
}

bool EasyCacheState::before_condition(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output,
                                      float sigma, int step_index) {
    bool result = false;
    if (open_residual_decision(*this, key, input, output, sigma, step_index, result)) {
        return result;
    }
    if (core.has_output_magnitude && core.has_change_ratio && core.input_change > 0.0f &&
        core.output_magnitude > 0.0f) {
        core.accumulated += core.input_change * core.change_ratio / core.output_magnitude;
        if (core.accumulated < config.threshold) {
            return skip_step(*this, key, input, output);
        }
        core.accumulated = 0.0f;
    }
    return false;
}

void EasyCacheState::after_condition(const void* key, const vx::Tensor<float>& input, const vx::Tensor<float>& output) {
    if (!ready() || !core.step_active) {
        return;
    }
    if (key != core.reference) {
        store_residual(entries[key].diff, input, output);
        return;
    }
    const float output_change = remember_reference(core, entries[key].diff, input, output);
    if (core.has_input_change && core.input_change > 0.0f && output_change > 0.0f) {
        const float ratio = output_change / core.input_change;
        if (std::isfinite(ratio)) {
            core.change_ratio     = ratio;
            core.has_change_ratio = true;
        }
    }
    core.accumulated = 0.0f;
}

// ---- UCache --------------------------------------------------------------------------------

void UCacheState::init(const UCacheConfig& cfg, Denoiser* denoiser) {
    config = cfg;
    entries.clear();
    core.reset(cfg.enabled, denoiser, cfg.start_percent, cfg.end_percent);
    smoothed_output_change         = 0.0f;
    has_smoothed_output_change     = false;
    computed_reference_evaluations = 0;
    total_steps                    = 0;
    consecutive_skips              = 0;
}

bool UCacheState::apply_cache(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output) const {
    return apply_entry(entries, key, input, output);
}

float UCacheState::get_adaptive_threshold(int n) const {
    if (!config.adaptive) {
        return config.threshold;
    }
    int d = n;
    if (d < 1) {
        d = total_steps >= 1 ? total_steps : std::max(20, 2 * computed_reference_evaluations);
    }
    const float progress = std::clamp((float)computed_reference_evaluations / (float)d, 0.0f, 1.0f);
    float factor         = 1.0f;
    if (progress < 0.2f) {
        factor = config.early_factor;
    } else if (progress > 0.8f) {
        factor = config.late_factor;
    }
    return config.threshold * factor;
}

bool UCacheState::before_condition(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output,
                                   float sigma, int step_index) {
    bool result = false;
    if (open_residual_decision(*this, key, input, output, sigma, step_index, result)) {
        return result;
    }
    const float magnitude = core.output_magnitude;
    if (!(core.has_output_magnitude && core.has_change_ratio && core.input_change > 0.0f && magnitude > 0.0f)) {
        return false;
    }
    float estimate = core.input_change * core.change_ratio;
    if (config.relative) {
        const float m1 = std::max(magnitude, 1e-6f);
        const float m2 = has_smoothed_output_change
                             ? std::max(smoothed_output_change * std::max(config.spread_factor, 1.0f), 1e-6f)
                             : m1;
        estimate       = estimate / std::sqrt(m1 * m2);
    }
    core.accumulated = std::fma(core.accumulated, config.decay, estimate * (1.0f + 0.5f * (float)consecutive_skips));
    float threshold  = get_adaptive_threshold(0);
    if (!config.relative && magnitude > 0.0f) {
        threshold *= magnitude;
    }
    if (core.accumulated < threshold) {
        consecutive_skips++;
        return skip_step(*this, key, input, output);
    }
    if (config.reset_on_compute) {
        core.accumulated = 0.0f;
    }
    return false;
}

void UCacheState::after_condition(const void* key, const vx::Tensor<float>& input, const vx::Tensor<float>& output) {
    if (!ready() || !core.step_active) {
        return;
    }
    if (key != core.reference) {
        store_residual(entries[key].diff, input, output);
        return;
    }
    computed_reference_evaluations++;
    consecutive_skips         = 0;
    const float output_change = remember_reference(core, entries[key].diff, input, output);
    if (output_change > 0.0f && std::isfinite(output_change)) {
        smoothed_output_change =
            has_smoothed_output_change ? 0.8f * smoothed_output_change + 0.2f * output_change : output_change;
        has_smoothed_output_change = true;
    }
    if (core.has_input_change && output_change > 0.0f && core.input_change > 0.0f) {
        const float ratio = output_change / core.input_change;
        if (std::isfinite(ratio)) {
            core.change_ratio     = ratio;
            core.has_change_ratio = true;
        }
    }
    core.has_input_change = false;
}

// ---- CacheDIT ------------------------------------------------------------------------------

void TaylorSeerState::init(int derivative_order) {
    order = derivative_order;
    derivatives.assign((size_t)order + 1, {});
    last_update_step = -1;
}

void TaylorSeerState::update_derivatives(const float* values, size_t count, int step_index) {
    const int distance = last_update_step >= 0 ? step_index - last_update_step : 0;
    const float h      = distance < 2 ? 1.0f : (float)distance;
    std::vector<std::vector<float>> next((size_t)order + 1);
    next[0].assign(values, values + count);
    for (int k = 1; k <= order; ++k) {
        const std::vector<float>& fresh = next[k - 1];
        const std::vector<float>& old   = derivatives[k - 1];
        if (fresh.empty() || old.size() != fresh.size()) {
            continue; // stays empty
        }
        next[k].resize(fresh.size());
        for (size_t i = 0; i < fresh.size(); ++i) {
            next[k][i] = (fresh[i] - old[i]) / h;
        }
    }
    derivatives      = std::move(next);
    last_update_step = step_index;
}

void CacheDitConditionState::init(const DBCacheConfig& cfg, const TaylorSeerConfig& taylor_cfg) {
    config            = cfg;
    taylor_config     = taylor_cfg;
    initialized       = cfg.enabled || taylor_cfg.enabled;
    step_active       = false;
    step_skipped      = false;
    reference_pending = true;
    reference         = nullptr;
    last_step_index   = -1;
    skipped_steps     = 0;
    entries.clear();
    start_sigma      = kFloatMax;
    end_sigma        = 0.0f;
    warmup_remaining = std::max(cfg.max_warmup_steps, 0);
    skipped_step_indices.clear();
    consecutive_skips = 0;
    accumulated_diff  = 0.0f;
    taylor.init(std::clamp(taylor_cfg.n_derivatives, 0, taylor_cfg.max_order));
}

void CacheDitConditionState::begin_step(int step_index, float sigma) {
    last_step_index = step_index;
    step_skipped    = false;
    step_active     = in_range(sigma);
    if (step_active && warmup_remaining > 0) {
        warmup_remaining--;
    }
}

float CacheDitConditionState::effective_threshold() const {
    float threshold = config.residual_diff_threshold;
    if (config.fn_compute_blocks >= 1) {
        threshold *= std::clamp(std::fma((float)(config.fn_compute_blocks - 8), 0.02f, 1.0f), 0.5f, 2.0f);
    }
    if (config.bn_compute_blocks >= 1) {
        threshold *= std::clamp(std::fma(-(float)config.bn_compute_blocks, 0.03f, 1.0f), 0.5f, 1.0f);
    }
    return threshold;
}

bool CacheDitConditionState::apply_cache(const void* key, const vx::Tensor<float>& input,
                                         vx::Tensor<float>* output) const {
    return apply_entry(entries, key, input, output);
}

bool CacheDitConditionState::before_condition(const void* key, const vx::Tensor<float>& input,
                                              vx::Tensor<float>* output, float sigma, int step_index) {
    if (!ready() || output == nullptr || step_index < 0) {
        return false;
    }
    if (step_index != last_step_index) {
        begin_step(step_index, sigma);
    }
    if (!step_active) {
        return false;
    }
    if (reference_pending) {
        reference         = key;
        reference_pending = false;
    }
    if (step_skipped) {
        return apply_cache(key, input, output);
    }
    auto it = entries.find(key);
    if (key != reference || it == entries.end() || !it->second.valid ||
        (int64_t)it->second.prev_input.size() != input.numel()) {
        return false;
    }
    const float* prev = it->second.prev_input.data();
    const float a     = sum_abs(prev, input.numel());
    const float d     = sum_abs_diff(prev, input.values().data(), input.numel());
    const float r     = d / (a + 1e-6f);
    if (r < effective_threshold()) {
        step_skipped = true;
        skipped_steps++;
        skipped_step_indices.push_back(step_index);
        consecutive_skips++;
        accumulated_diff += r;
        return apply_cache(key, input, output);
    }
    consecutive_skips = 0;
    return false;
}

void CacheDitConditionState::update_cache(const void* key, const vx::Tensor<float>& input,
                                          const vx::Tensor<float>& output) {
    CacheEntry& entry = entries[key];
    entry.valid       = !input.empty() && !output.empty() && input.numel() == output.numel();
    if (!entry.valid) {
        entry.diff.clear();
        entry.prev_input.clear();
        entry.prev_output.clear();
        return;
    }
    const size_t n = (size_t)input.numel();
    entry.diff.resize(n);
    entry.prev_input.resize(n);
    entry.prev_output.resize(n);
    const float* in  = input.values().data();
    const float* out = output.values().data();
    float* d         = entry.diff.data();
    float* keep_in   = entry.prev_input.data();
    float* keep_out  = entry.prev_output.data();
    vx::parallel_for(0, (int64_t)n, kCacheBlock, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            d[i]        = out[i] - in[i];
            keep_in[i]  = in[i];
            keep_out[i] = out[i];
        }
    });
}

void CacheDitConditionState::after_condition(const void* key, const vx::Tensor<float>& input,
                                             const vx::Tensor<float>& output) {
    if (!ready() || !step_active) {
        return;
    }
    update_cache(key, input, output);
    if (taylor_config.enabled && key == reference) {
        taylor.update_derivatives(output.values().data(), (size_t)output.numel(), last_step_index);
    }
}

// ---- runtime -------------------------------------------------------------------------------

namespace vx_sample {

namespace {

bool is_dit_version(VXVersion version) {
    const ModelTraits* traits = find_model_traits(version);
    return traits != nullptr && traits->is_dit;
}

} // namespace

SampleCacheRuntime init_sample_cache_runtime(VXVersion version, const vx::CacheConfig* config, Denoiser* denoiser,
                                             const std::vector<float>& sigmas) {
    SampleCacheRuntime runtime;
    if (config == nullptr || config->mode <= VX_CACHE_DISABLED || config->mode > VX_CACHE_SPECTRUM) {
        return runtime;
    }
    const int mode = config->mode;
    if (mode == VX_CACHE_EASYCACHE || mode == VX_CACHE_UCACHE) {
        const float start = config->start_percent;
        const float end   = config->end_percent;
        if (!(start >= 0.0f && start < 1.0f && start < end && end > 0.0f && end <= 1.0f)) {
            LOG_WARN("Cache disabled due to invalid percent range (start=%.3f, end=%.3f)", start, end);
            return runtime;
        }
    }
    const float reuse_threshold = config->reuse_threshold;
    auto threshold_or           = [reuse_threshold](float fallback) {
        const float t = reuse_threshold == std::numeric_limits<float>::infinity() ? fallback : reuse_threshold;
        return t < 0.0f ? 0.0f : t;
    };

    if (mode == VX_CACHE_EASYCACHE) {
        if (!is_dit_version(version)) {
            LOG_WARN("EasyCache requested but not supported for this model type");
            return runtime;
        }
        EasyCacheConfig cfg;
        cfg.enabled       = true;
        cfg.threshold     = threshold_or(0.2f);
        cfg.start_percent = config->start_percent;
        cfg.end_percent   = config->end_percent;
        runtime.easycache.init(cfg, denoiser);
        if (!runtime.easycache.ready()) {
            LOG_WARN("EasyCache requested but could not be initialized for this run");
            return runtime;
        }
        runtime.scheme = SAMPLE_CACHE_EASYCACHE;
        LOG_INFO("EasyCache enabled - threshold: %.3f, start: %.2f, end: %.2f", cfg.threshold, cfg.start_percent,
                 cfg.end_percent);
        return runtime;
    }

    if (mode == VX_CACHE_UCACHE) {
        if (!has_image_unet(version)) {
            LOG_WARN("UCache requested but not supported for this model type (only UNET models)");
            return runtime;
        }
        UCacheConfig cfg;
        cfg.enabled          = true;
        cfg.threshold        = threshold_or(1.0f);
        cfg.start_percent    = config->start_percent;
        cfg.end_percent      = config->end_percent;
        cfg.decay            = std::clamp(config->error_decay_rate, 0.0f, 1.0f);
        cfg.relative         = config->use_relative_threshold;
        cfg.reset_on_compute = config->reset_error_on_compute;
        UCacheState& state   = runtime.ucache;
        state.init(cfg, denoiser);
        if (!state.ready()) {
            LOG_WARN("UCache requested but could not be initialized for this run");
            return runtime;
        }
        if (sigma_range_from_list(sigmas, cfg.start_percent, cfg.end_percent, state.core.start_sigma,
                                  state.core.end_sigma)) {
            state.total_steps = (int)sigmas.size() - 1;
        }
        runtime.scheme = SAMPLE_CACHE_UCACHE;
        LOG_INFO("UCache enabled - threshold: %.3f, start: %.2f, end: %.2f, decay: %.2f, relative: %s, reset: %s",
                 cfg.threshold, cfg.start_percent, cfg.end_percent, cfg.decay, cfg.relative ? "true" : "false",
                 cfg.reset_on_compute ? "true" : "false");
        return runtime;
    }

    if (mode == VX_CACHE_SPECTRUM) {
        if (!has_image_unet(version) && !is_dit_version(version)) {
            LOG_WARN("Spectrum requested but not supported for this model type (only UNET and DiT models)");
            return runtime;
        }
        SpectrumState& spectrum = runtime.spectrum;
        spectrum.init(*config, sigmas.size());
        runtime.spectrum_enabled = true;
        LOG_INFO("Spectrum enabled - w: %.2f, m: %d, lam: %.2f, window: %d, flex: %.2f, warmup: %d, stop: %.0f%%",
                 spectrum.w, spectrum.m, spectrum.lam, spectrum.window, spectrum.flex, spectrum.warmup,
                 spectrum.stop * 100.0f);
        return runtime;
    }

    // DBCache, TaylorSeer or both.
    if (!is_dit_version(version)) {
        LOG_WARN("CacheDIT requested but not supported for this model type (only DiT models)");
        return runtime;
    }
    DBCacheConfig db;
    db.enabled                     = mode == VX_CACHE_DBCACHE || mode == VX_CACHE_CACHE_DIT;
    db.fn_compute_blocks           = config->fn_compute_blocks;
    db.bn_compute_blocks           = config->bn_compute_blocks;
    db.residual_diff_threshold     = config->residual_diff_threshold;
    db.max_warmup_steps            = config->max_warmup_steps;
    db.max_cached_steps            = config->max_cached_steps;
    db.max_continuous_cached_steps = config->max_continuous_cached_steps;
    db.scm_policy_dynamic          = config->scm_policy_dynamic;
    if (config->scm_mask != nullptr && config->scm_mask[0] != '\0') {
        db.scm_mask = parse_scm_mask(config->scm_mask);
    }
    TaylorSeerConfig taylor;
    taylor.enabled                = mode == VX_CACHE_TAYLORSEER || mode == VX_CACHE_CACHE_DIT;
    taylor.n_derivatives          = config->taylorseer_n_derivatives;
    taylor.skip_interval          = config->taylorseer_skip_interval;
    CacheDitConditionState& state = runtime.cachedit;
    state.init(db, taylor);
    if (!state.initialized) {
        LOG_WARN("CacheDIT requested but could not be initialized for this run");
        return runtime;
    }
    sigma_range_from_list(sigmas, kCacheDitStart, kCacheDitEnd, state.start_sigma, state.end_sigma);
    runtime.scheme        = SAMPLE_CACHE_CACHEDIT;
    const char* mode_text = mode == VX_CACHE_DBCACHE      ? "DBCache"
                            : mode == VX_CACHE_TAYLORSEER ? "TaylorSeer"
                                                          : "DBCache+TaylorSeer";
    LOG_INFO("CacheDIT enabled - mode: %s, Fn: %d, Bn: %d, threshold: %.3f, warmup: %d", mode_text,
             db.fn_compute_blocks, db.bn_compute_blocks, db.residual_diff_threshold, db.max_warmup_steps);
    return runtime;
}

// ---- dispatcher ----------------------------------------------------------------------------

SampleStepCacheDispatcher::SampleStepCacheDispatcher(SampleCacheRuntime& runtime, int step, float sigma)
    : runtime_(runtime), step_index_(step >= 1 ? step - 1 : -1), sigma_(sigma) {
    if (step_index_ < 0) {
        return;
    }
    switch (runtime_.scheme) {
    case SAMPLE_CACHE_EASYCACHE:
        if (runtime_.easycache.ready() && runtime_.easycache.core.last_step_index != step_index_) {
            runtime_.easycache.core.begin_step(step_index_, sigma_);
        }
        break;
    case SAMPLE_CACHE_UCACHE:
        if (runtime_.ucache.ready() && runtime_.ucache.core.last_step_index != step_index_) {
            runtime_.ucache.core.begin_step(step_index_, sigma_);
        }
        break;
    case SAMPLE_CACHE_CACHEDIT:
        if (runtime_.cachedit.ready() && runtime_.cachedit.last_step_index != step_index_) {
            runtime_.cachedit.begin_step(step_index_, sigma_);
        }
        break;
    default:
        break;
    }
}

bool SampleStepCacheDispatcher::before_condition(const void* key, const vx::Tensor<float>& input,
                                                 vx::Tensor<float>* output) {
    if (output == nullptr || key == nullptr || step_index_ < 0) {
        return false;
    }
    switch (runtime_.scheme) {
    case SAMPLE_CACHE_EASYCACHE:
        return runtime_.easycache.before_condition(key, input, output, sigma_, step_index_);
    case SAMPLE_CACHE_UCACHE:
        return runtime_.ucache.before_condition(key, input, output, sigma_, step_index_);
    case SAMPLE_CACHE_CACHEDIT:
        return runtime_.cachedit.before_condition(key, input, output, sigma_, step_index_);
    default:
        return false;
    }
}

void SampleStepCacheDispatcher::after_condition(const void* key, const vx::Tensor<float>& input,
                                                const vx::Tensor<float>& output) {
    if (key == nullptr || step_index_ < 0) {
        return;
    }
    switch (runtime_.scheme) {
    case SAMPLE_CACHE_EASYCACHE:
        runtime_.easycache.after_condition(key, input, output);
        break;
    case SAMPLE_CACHE_UCACHE:
        runtime_.ucache.after_condition(key, input, output);
        break;
    case SAMPLE_CACHE_CACHEDIT:
        runtime_.cachedit.after_condition(key, input, output);
        break;
    default:
        break;
    }
}

void SampleStepCacheDispatcher::invalidate_condition(const void* key) {
    switch (runtime_.scheme) {
    case SAMPLE_CACHE_EASYCACHE:
        runtime_.easycache.entries.erase(key);
        break;
    case SAMPLE_CACHE_UCACHE:
        runtime_.ucache.entries.erase(key);
        break;
    case SAMPLE_CACHE_CACHEDIT:
        runtime_.cachedit.entries.erase(key);
        break;
    default:
        break;
    }
}

bool SampleStepCacheDispatcher::is_step_skipped() const {
    if (step_index_ < 0) {
        return false;
    }
    switch (runtime_.scheme) {
    case SAMPLE_CACHE_EASYCACHE:
        return runtime_.easycache.ready() && runtime_.easycache.core.step_active &&
               runtime_.easycache.core.step_skipped;
    case SAMPLE_CACHE_UCACHE:
        return runtime_.ucache.ready() && runtime_.ucache.core.step_active && runtime_.ucache.core.step_skipped;
    case SAMPLE_CACHE_CACHEDIT:
        return runtime_.cachedit.ready() && runtime_.cachedit.step_active && runtime_.cachedit.step_skipped;
    default:
        return false;
    }
}

void log_sample_cache_summary(const SampleCacheRuntime& runtime, size_t steps) {
    if (steps == 0) {
        return;
    }
    int skipped = 0;
    switch (runtime.scheme) {
    case SAMPLE_CACHE_EASYCACHE:
        skipped = runtime.easycache.core.skipped_steps;
        break;
    case SAMPLE_CACHE_UCACHE:
        skipped = runtime.ucache.core.skipped_steps;
        break;
    case SAMPLE_CACHE_CACHEDIT:
        skipped = runtime.cachedit.skipped_steps;
        break;
    default:
        break;
    }
    if (const char* name = scheme_name(runtime.scheme)) {
        log_skipped(name, skipped, steps);
    }
    if (runtime.spectrum_enabled && runtime.spectrum.forecasts > 0) {
        // Forecasts count evaluations: with two per step they can reach the
        // step count, where no speedup can be stated.
        const int forecasts = runtime.spectrum.forecasts;
        if ((size_t)forecasts >= steps) {
            LOG_INFO("Spectrum skipped %d/%zu steps", forecasts, steps);
        } else {
            LOG_INFO("Spectrum skipped %d/%zu steps (%.2fx estimated speedup)", forecasts, steps,
                     (double)steps / (double)(steps - (size_t)forecasts));
        }
    }
}

} // namespace vx_sample
