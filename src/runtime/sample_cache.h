// Step caches: a sampling run may skip a model evaluation whose result can be
// predicted from earlier ones. For each conditioning a residual cache keeps the
// last computed residual (model output minus model input); while an estimate
// of how much the output changed since the last computed step stays under a
// threshold, the cache answers input + residual instead of running the model.
//
//   EasyCache  transformer models; change estimated from the input change
//              scaled by the measured output/input change ratio
//   UCache     UNet models; the same estimate, normalised, with a decaying
//              accumulator and a threshold that grows with progress
//   CacheDIT   transformer models; relative input change against a threshold
//              scaled by the configured compute blocks
//
// The step forecaster (spectrum.h) replaces whole steps and is configured and
// reported here as well. Keys are opaque addresses naming a conditioning.
//
// Per sampling run the engine builds one runtime with
// `vx_sample::init_sample_cache_runtime`; per model-function call it builds a
// `vx_sample::SampleStepCacheDispatcher` and asks `before_condition` for each
// conditioning it needs (true: the output slot holds the cached result),
// reports computed results with `after_condition`, drops conditionings it does
// not evaluate with `invalidate_condition` and logs the run with
// `vx_sample::log_sample_cache_summary`. Only positive step arguments (the
// evaluation that completes a step) are ever cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records/config_records.h"
#include "core/tensor/tensor.h"
#include "registry/vx_version.h"
#include "runtime/spectrum.h"

class Denoiser;

// The comma-separated ints of a step-computation mask. Pieces convert the way
// strtol reads them (leading blanks and a sign allowed, trailing characters
// ignored); a final empty piece after a trailing comma is skipped. Raises
// std::invalid_argument for a piece without digits and std::out_of_range for a
// value outside 32 bits.
std::vector<int> parse_scm_mask(const std::string& text);

struct EasyCacheConfig {
    bool enabled        = false;
    float threshold     = 0.2f;
    float start_percent = 0.15f;
    float end_percent   = 0.95f;
};

struct EasyCacheCacheEntry {
    std::vector<float> diff; // output - input of the last computed evaluation
};

struct UCacheConfig {
    bool enabled          = false;
    float threshold       = 1.0f;
    float start_percent   = 0.15f;
    float end_percent     = 0.95f;
    float decay           = 1.0f;
    bool relative         = true;
    bool adaptive         = true;
    float early_factor    = 0.5f;
    float late_factor     = 1.5f;
    float spread_factor   = 1.6f;
    bool reset_on_compute = true;
};

struct UCacheCacheEntry {
    std::vector<float> diff;
};

// State that EasyCache and UCache share: the configured sigma range, the step
// bookkeeping, the reference conditioning and its last computed input and
// output, and the estimate accumulated since then.
struct ResidualCacheCore {
    Denoiser* denoiser = nullptr;
    float start_sigma  = 0.0f;
    float end_sigma    = 0.0f;

    bool initialized       = false;
    bool reference_pending = true;
    bool step_skipped      = false;
    bool step_active       = false;
    const void* reference  = nullptr;

    std::vector<float> prev_input;
    std::vector<float> prev_output;
    bool has_prev_input  = false;
    bool has_prev_output = false;

    float output_magnitude    = 0.0f;
    bool has_output_magnitude = false;
    float change_ratio        = 0.0f; // k: output change per input change
    bool has_change_ratio     = false;
    float input_change        = 0.0f; // mean |input - previous input| of this step
    bool has_input_change     = false;

    float accumulated   = 0.0f;
    int skipped_steps   = 0;
    int last_step_index = -1;

    // Clears everything and sets the sigma range from the two fractions.
    void reset(bool enabled, Denoiser* denoiser, float start_percent, float end_percent);
    bool in_range(float sigma) const { return end_sigma < sigma && sigma <= start_sigma; }
    // The bookkeeping of a new step index.
    void begin_step(int step_index, float sigma);
};

class EasyCacheState {
public:
    EasyCacheConfig config;
    ResidualCacheCore core;
    std::unordered_map<const void*, EasyCacheCacheEntry> entries;

    void init(const EasyCacheConfig& config, Denoiser* denoiser);
    bool ready() const { return core.initialized && config.enabled; }
    bool before_condition(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output, float sigma,
                          int step_index);
    void after_condition(const void* key, const vx::Tensor<float>& input, const vx::Tensor<float>& output);
    bool apply_cache(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output) const;
};

class UCacheState {
public:
    UCacheConfig config;
    ResidualCacheCore core;
    std::unordered_map<const void*, UCacheCacheEntry> entries;

    float smoothed_output_change       = 0.0f;
    bool has_smoothed_output_change    = false;
    int computed_reference_evaluations = 0;
    int total_steps                    = 0; // steps of the run, 0 when unknown
    int consecutive_skips              = 0;

    void init(const UCacheConfig& config, Denoiser* denoiser);
    bool ready() const { return core.initialized && config.enabled; }
    bool before_condition(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output, float sigma,
                          int step_index);
    void after_condition(const void* key, const vx::Tensor<float>& input, const vx::Tensor<float>& output);
    bool apply_cache(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output) const;
    // The threshold scaled for the progress of the run: half of it while less
    // than 20 % of the steps (n, else the run's) are computed, 1.5 times it
    // after 80 %.
    float get_adaptive_threshold(int n) const;
};

struct DBCacheConfig {
    bool enabled                    = false;
    int fn_compute_blocks           = 8;
    int bn_compute_blocks           = 0;
    float residual_diff_threshold   = 0.08f;
    int max_warmup_steps            = 8;
    int max_cached_steps            = -1;
    int max_continuous_cached_steps = -1;
    float diff_fixed                = -1.0f;
    std::vector<int> scm_mask;
    bool scm_policy_dynamic = true;
};

struct TaylorSeerConfig {
    bool enabled      = false;
    int n_derivatives = 1;
    int max_order     = 2;
    int skip_interval = 1;
};

// Finite-difference derivatives of the reference output over step indices.
struct TaylorSeerState {
    int order = 1;
    std::vector<std::vector<float>> derivatives; // order + 1 lists
    int last_update_step = -1;

    void init(int order);
    void update_derivatives(const float* values, size_t count, int step_index);
};

class CacheDitConditionState {
public:
    struct CacheEntry {
        std::vector<float> diff;
        std::vector<float> prev_input;
        std::vector<float> prev_output;
        bool valid = false;
    };

    DBCacheConfig config;
    TaylorSeerConfig taylor_config;
    bool initialized       = false;
    bool step_active       = false;
    bool step_skipped      = false;
    bool reference_pending = true;
    int last_step_index    = -1;
    int skipped_steps      = 0;
    const void* reference  = nullptr;
    std::unordered_map<const void*, CacheEntry> entries;
    float start_sigma = 3.4028235e38f;
    float end_sigma   = 0.0f;

    // Carried for the run; no decision depends on them.
    int warmup_remaining = 0;
    std::vector<int> skipped_step_indices;
    int consecutive_skips  = 0;
    float accumulated_diff = 0.0f;
    TaylorSeerState taylor;

    void init(const DBCacheConfig& config, const TaylorSeerConfig& taylor_config);
    bool ready() const { return initialized && (config.enabled || taylor_config.enabled); }
    bool in_range(float sigma) const { return end_sigma < sigma && sigma <= start_sigma; }
    void begin_step(int step_index, float sigma);
    bool before_condition(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output, float sigma,
                          int step_index);
    void after_condition(const void* key, const vx::Tensor<float>& input, const vx::Tensor<float>& output);
    void update_cache(const void* key, const vx::Tensor<float>& input, const vx::Tensor<float>& output);
    bool apply_cache(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output) const;
    // The threshold scaled by the front and back compute blocks.
    float effective_threshold() const;
};

namespace vx_sample {

enum SampleCacheScheme : int32_t {
    SAMPLE_CACHE_NONE      = 0,
    SAMPLE_CACHE_EASYCACHE = 1,
    SAMPLE_CACHE_UCACHE    = 2,
    SAMPLE_CACHE_CACHEDIT  = 3,
};

struct SampleCacheRuntime {
    int32_t scheme = SAMPLE_CACHE_NONE;
    EasyCacheState easycache;
    UCacheState ucache;
    CacheDitConditionState cachedit;
    SpectrumState spectrum;
    bool spectrum_enabled = false;

    bool easycache_enabled() const { return scheme == SAMPLE_CACHE_EASYCACHE; }
    bool ucache_enabled() const { return scheme == SAMPLE_CACHE_UCACHE; }
    bool cachedit_enabled() const { return scheme == SAMPLE_CACHE_CACHEDIT; }
};

// The runtime of one sampling run. `config` may be null (no cache). An
// unsupported model version, an invalid percent range or a missing denoiser
// leave the run uncached with a warning. Errors of parse_scm_mask propagate.
SampleCacheRuntime init_sample_cache_runtime(VXVersion version, const vx::CacheConfig* config, Denoiser* denoiser,
                                             const std::vector<float>& sigmas);

// Routes one model-function call to the run's active cache.
class SampleStepCacheDispatcher {
public:
    SampleStepCacheDispatcher(SampleCacheRuntime& runtime, int step, float sigma);

    // True when `output` now holds the cached result for `key`.
    bool before_condition(const void* key, const vx::Tensor<float>& input, vx::Tensor<float>* output);
    void after_condition(const void* key, const vx::Tensor<float>& input, const vx::Tensor<float>& output);
    void invalidate_condition(const void* key);
    bool is_step_skipped() const;

private:
    SampleCacheRuntime& runtime_;
    int step_index_;
    float sigma_;
};

void log_sample_cache_summary(const SampleCacheRuntime& runtime, size_t steps);

} // namespace vx_sample
