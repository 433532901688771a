/*
 * Tests resolved image and video records for fields that contradict each other. Both overloads run
 * the same shared sequence, which stops at the first failure, so the problem record names that
 * failure and stays untouched when everything holds.
 */
#include "core/records/config_records.h"

namespace vx {

namespace {

// Returns false in every case, so a check can report and leave in one statement. The two pointers
// are stored without copying the text; the callers here pass string literals, which stay valid.
bool fail(ConfigProblem* problem, const char* key, const char* message) {
    if (problem != nullptr) {
        problem->key     = key;
        problem->message = message;
    }
    return false;
}

bool check_slg(const SLGConfig& slg, const char* key, ConfigProblem* problem) {
    // Equal bounds pass: 0.2 with 0.2 is accepted, 0.3 with 0.2 is not.
    if (slg.layer_start > slg.layer_end) {
        return fail(problem, key, "layer_start must not exceed layer_end");
    }
    return true;
}

// The checks the image, video and detailing records share.
bool check_common(const CacheConfig& cache, const SampleConfig& sample, const HiresConfig& hires,
                  ConfigProblem* problem) {
    // Written as "not below" so that a NaN percent fails too.
    if (cache.mode != VX_CACHE_DISABLED && !(cache.start_percent < cache.end_percent)) {
        return fail(problem, "cache", "start_percent must precede end_percent");
    }
    if (!check_slg(sample.guidance.slg, "sample.guidance.slg", problem)) {
        return false;
    }
    // One positive value is enough: scale 0 with target_width 1024 and target_height 0 passes.
    if (hires.enabled && hires.upscaler != VX_HIRES_UPSCALER_NONE && hires.scale <= 0.0f &&
        hires.target_width <= 0 && hires.target_height <= 0) {
        return fail(problem, "hires", "enabled hires requires a positive scale or target size");
    }
    return true;
}

} // namespace

bool check_cross_fields(const ImageConfig& config, ConfigProblem* problem) {
    return check_common(config.cache, config.sample, config.hires, problem);
}

bool check_cross_fields(const VideoConfig& config, ConfigProblem* problem) {
    // The short circuit keeps a high-noise failure from overwriting an earlier one.
    return check_common(config.cache, config.sample, config.hires, problem) &&
           check_slg(config.high_noise_sample.guidance.slg, "high_noise_sample.guidance.slg", problem);
}

} // namespace vx
