/*
 * Three guiders and the readers of their text options, all working on flat arrays of floats. A
 * classifier-free or adaptive projected forward builds the guided tensor from whichever
 * predictions are present, and the skip-layer forward then takes that output and adds its own
 * correction. Failure travels as an empty GuiderOutput, which callers have to test for. The
 * adaptive projected guider carries its momentum buffer from one call to the next, so its calls
 * must follow the order of the steps. The option readers warn about a bad value and carry on,
 * while a bad guidance schedule is dropped whole.
 */
#include "core/cpu/no_contract.h"

#include "runtime/guidance.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"

namespace vx {

Tensor<float> operator*(Tensor<float> tensor, float s) {
    tensor *= s;
    return tensor;
}

} // namespace vx

namespace vx::guidance {

namespace {

constexpr int64_t kGrain = 65536;
// One value per step; far beyond any step count, and it keeps a request from
// asking for gigabytes.
constexpr size_t kMaxScheduleLength = 100000;

using Tensor = vx::Tensor<float>;

bool present(const Tensor* t) { return t != nullptr && !t->empty(); }

// Runs fn(i) over the elements of `out` on the thread pool.
template <typename Fn>
void for_each(Tensor& out, Fn&& fn) {
    // Ranges can run at the same time, so fn(i) may write element i of its output and nothing that
    // another index also writes.
    vx::parallel_for(0, out.numel(), kGrain, [&fn](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            fn(i);
        }
    });
}

// True when every given prediction has as many elements as cond.
bool same_size(const Tensor& cond, const Tensor* a, const Tensor* b) {
    // Absent predictions are passed over, so null pointers are fine here. Element counts are
    // compared rather than shapes, because the loops that follow index the data flat; a shorter
    // tensor would be read past its end.
    for (const Tensor* t : {a, b}) {
        if (present(t) && t->numel() != cond.numel()) {
            LOG_ERROR("guidance: predictions of %lld and %lld elements", (long long)cond.numel(),
                      (long long)t->numel());
            return false;
        }
    }
    return true;
}

GuiderOutput guided_only(Tensor guided) {
    GuiderOutput out;
    out.guided = std::move(guided);
    return out;
}

// Sum of a[i] * b[i] in element order, in double.
float dot(const Tensor& a, const Tensor& b) {
    // Stays on the calling thread: a fixed order of additions gives the same rounding however many
    // threads there are. Double keeps small products from vanishing in a large running sum. b must
    // hold at least as many elements as a.
    const float* x = a.values().data();
    const float* y = b.values().data();
    double sum     = 0.0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        sum += (double)x[i] * (double)y[i];
    }
    return (float)sum;
}

// Reads the float keys of `fields` into their targets, warning with `label`.
template <typename Fields>
void read_floats(const KeyValueArgs& args, const Fields& fields, const char* label) {
    for (const auto& [key, value] : args) {
        for (const auto& [name, target] : fields) {
            if (key != name) {
                continue;
            }
            // Parsed into a local first, so a value that is refused leaves the target with what it
            // held before, normally the default.
            float parsed = 0.0f;
            if (parse_strict_float(value, parsed)) {
                *target = parsed;
            } else {
                LOG_WARN("ignoring invalid %s extra sample arg '%s=%s'", label, key.c_str(), value.c_str());
            }
        }
    }
}

KeyValueArgs split_args(const char* extra_args) { return parse_key_value_args(extra_args, "extra sample arg"); }

} // namespace

// ---- classifier-free -------------------------------------------------------------------

GuiderOutput ClassifierFreeGuidance::forward(const GuidanceInput& input, GuidanceScales scales) const {
    // Without a conditional prediction there is nothing to guide. The empty result stops the
    // sampling method.
    if (!present(input.cond) || !same_size(*input.cond, input.uncond, input.img_uncond)) {
        return {};
    }
    const float s     = scales.txt_cfg;
    const float g     = scales.img_cfg;
    const Tensor& c   = *input.cond;
    Tensor out(c.shape());
    float* o        = out.values().data();
    const float* cv = c.values().data();
    const bool has_u = present(input.uncond);
    const bool has_i = present(input.img_uncond);
    const float* uv  = has_u ? input.uncond->values().data() : nullptr;
    const float* iv  = has_i ? input.img_uncond->values().data() : nullptr;
    // The image scale moves from img_uncond to uncond, and the text scale then adds the step from
    // uncond to cond. With iv = 1, uv = 2, cv = 4, g = 1.5 and s = 3 this is 1 + 1.5 + 6 = 8.5. At
    // g = 1 the first part is just uv, the same as the two-prediction case below.
    if (has_u && has_i) {
        for_each(out, [=](int64_t k) { o[k] = (iv[k] + (uv[k] - iv[k]) * g) + (cv[k] - uv[k]) * s; });
    } else if (has_u) {
        for_each(out, [=](int64_t k) { o[k] = uv[k] + (cv[k] - uv[k]) * s; });
    } else if (has_i) {
        // With img_uncond as the sole reference the text scale applies to it, and the image scale
        // has no effect.
        for_each(out, [=](int64_t k) { o[k] = iv[k] + (cv[k] - iv[k]) * s; });
    } else {
        out = c;
    }
    return guided_only(std::move(out));
}

// ---- adaptive projected -----------------------------------------------------------------

AdaptiveProjectedGuidance::AdaptiveProjectedGuidance(AdaptiveProjectedGuidanceParams params) : params_(params) {}

// Works on a direction d in fixed order: build it, add momentum, cap its norm, rescale the part
// parallel to cond, then apply it. With the default parameters the middle steps drop out and the
// result equals classifier-free guidance up to rounding. The momentum buffer is written although
// the method is const, so one object must not serve two runs or threads at once.
GuiderOutput AdaptiveProjectedGuidance::forward(const GuidanceInput& input, GuidanceScales scales) const {
    if (!present(input.cond) || !same_size(*input.cond, input.uncond, input.img_uncond)) {
        return {};
    }
    const Tensor& c  = *input.cond;
    const bool has_u = present(input.uncond);
    const bool has_i = present(input.img_uncond);
    // Returns before the momentum step, so a call with the conditional prediction alone leaves the
    // buffer as it was.
    if (!has_u && !has_i) {
        return guided_only(c);
    }
    const float s   = scales.txt_cfg;
    const float g   = scales.img_cfg;
    const float* cv = c.values().data();
    const float* uv = has_u ? input.uncond->values().data() : nullptr;
    const float* iv = has_i ? input.img_uncond->values().data() : nullptr;

    // The guidance direction.
    Tensor d(c.shape());
    float* dv = d.values().data();
    if (has_u && !has_i) {
        for_each(d, [=](int64_t k) { dv[k] = cv[k] - uv[k]; });
    } else if (has_u && s == 1.0f) {
        // The general formula below divides by s - 1, so a text scale of 1 needs its own
        // direction. Both uncond and img_uncond are present here, and the weight chosen at the end
        // becomes g - 1 to match.
        for_each(d, [=](int64_t k) { dv[k] = uv[k] - iv[k]; });
    } else if (has_u) {
        for_each(d, [=](int64_t k) {
            // Solved so that cond + d * (s - 1) gives the three-term classifier-free result. With
            // iv = 1, uv = 2, cv = 4, g = 1.5 and s = 3, t is -3.5 / 2 = -1.75 and d is 2.25, so
            // the end result is 4 + 2.25 * 2 = 8.5.
            float t = uv[k] * (g - s) + iv[k] * (1.0f - g);
            t       = t / (s - 1.0f);
            dv[k]   = cv[k] + t;
        });
    } else {
        for_each(d, [=](int64_t k) { dv[k] = cv[k] - iv[k]; });
    }

    if (params_.momentum != 0.0f) {
        // The first call and a change of resolution both end up here; the old buffer could not be
        // indexed with the new element count.
        if (momentum_buffer_.shape() != d.shape()) {
            momentum_buffer_ = Tensor(d.shape());
        }
        const float m   = params_.momentum;
        const float* bv = momentum_buffer_.values().data();
        for_each(d, [=](int64_t k) { dv[k] = dv[k] + bv[k] * m; });
        // Stored with the momentum added but before the norm cap and the projection, so history
        // builds up from unscaled directions. At momentum 0.5, a difference of 2 after a stored 4
        // gives 4 again.
        momentum_buffer_ = d;
    }

    if (params_.norm_threshold > 0.0f) {
        const float q    = dot(d, d);
        // The root mean square of d times 256, which makes the threshold independent of the number
        // of elements. A root mean square of 0.1 gives a norm of 25.6.
        const float norm = std::sqrt(q) * 256.0f / std::sqrt((float)d.numel());
        float factor     = 1.0f;
        // A zero direction has no norm to divide by and keeps the factor 1.
        if (norm > 0.0f) {
            const float r = params_.norm_threshold / norm;
            const float p = params_.norm_threshold_smoothing;
            // Without smoothing this is a hard cap: threshold 12.8 against norm 25.6 gives r = 0.5
            // and halves d, while r above 1 changes nothing. With smoothing the bend is gradual,
            // and the factor stays below both r and 1; p = 1 and r = 0.5 give 0.5 / 1.5, about
            // 0.33.
            factor        = p > 0.0f ? r / std::pow(std::pow(r, 1.0f / p) + 1.0f, p) : std::min(r, 1.0f);
        }
        d *= factor;
    }

    if (params_.eta != 1.0f) {
        const float c2 = dot(c, c);
        if (c2 != 0.0f) {
            // p * cond is the part of d parallel to cond. Adding it eta - 1 times scales that part
            // by eta and leaves the perpendicular part alone; eta = 0 removes it. The check above
            // skips an all-zero cond, which has no direction to project on.
            const float p     = dot(c, d) / c2;
            const float scale_par = params_.eta - 1.0f;
            for_each(d, [=](int64_t k) { dv[k] = dv[k] + (cv[k] * p) * scale_par; });
        }
    }

    Tensor out(c.shape());
    float* o = out.values().data();
    if (has_u) {
        // The weight would be 0 here, so cond is handed on exactly. The momentum buffer has still
        // advanced above.
        if (s == 1.0f && !has_i) {
            out = c;
        } else {
            const float w = s == 1.0f ? g - 1.0f : s - 1.0f;
            for_each(out, [=](int64_t k) { o[k] = cv[k] + dv[k] * w; });
        }
    } else {
        // Here d is cond - img_uncond, so the base is img_uncond and the weight is the full s, not
        // s - 1.
        for_each(out, [=](int64_t k) { o[k] = iv[k] + dv[k] * s; });
    }
    return guided_only(std::move(out));
}

// ---- skip-layer ---------------------------------------------------------------------------

SkipLayerGuidance::SkipLayerGuidance(std::vector<int32_t> layers, float scale, float start, float end)
    : layers_(std::move(layers)), scale_(scale), start_(start), end_(end) {}

bool SkipLayerGuidance::is_enabled_for_step(const GuidanceInput& input) const {
    if (layers_.empty() || input.sigma_count == 0) {
        return false;
    }
    const float n = (float)input.sigma_count;
    // Both ends are exclusive and truncated to whole steps. With 21 sigmas, start 0.01 and end 0.2
    // the limits are 0 and 4, so steps 1, 2 and 3 are on. A start of 0 still leaves step 0 out.
    return saturating_trunc_int32(start_ * n) < input.step && input.step < saturating_trunc_int32(end_ * n);
}

GuiderOutput SkipLayerGuidance::forward(const GuidanceInput& input, GuiderOutput output) const {
    // Tested before anything else, so a step outside the window returns the other guider's output
    // untouched and costs no extra model run.
    if (scale_ == 0.0f || !is_enabled_for_step(input) || !input.skip_layer_eval) {
        return output;
    }
    // An empty estimate from the guider before stays a failure, and the extra model run is not
    // spent on it.
    if (output.guided.empty() || !present(input.cond)) {
        return {};
    }
    output.skip_layer = input.skip_layer_eval();
    const Tensor& c   = *input.cond;
    if (output.skip_layer.empty()) {
        return {};
    }
    // The loop below indexes all three tensors with the element count of guided, so the counts
    // must agree first.
    if (output.skip_layer.numel() != c.numel() || output.guided.numel() != c.numel()) {
        LOG_ERROR("skip-layer guidance: predictions of %lld, %lld and %lld elements", (long long)c.numel(),
                  (long long)output.skip_layer.numel(), (long long)output.guided.numel());
        return {};
    }
    const float s    = scale_;
    float* o         = output.guided.values().data();
    const float* cv  = c.values().data();
    const float* sv  = output.skip_layer.values().data();
    // Pushes the estimate away from the layer-skipped prediction: guided 8, cond 4, skipped 3 and
    // scale 2.5 give 10.5.
    for_each(output.guided, [=](int64_t k) { o[k] = o[k] + (cv[k] - sv[k]) * s; });
    return output;
}

// ---- options of the extra sample arguments ------------------------------------------------

bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams& params) {
    // The smoothing value does not count, since forward reads it only when norm_threshold is above
    // 0.
    return params.eta != 1.0f || params.momentum != 0.0f || params.norm_threshold > 0.0f;
}

AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char* extra_args) {
    AdaptiveProjectedGuidanceParams params;
    const std::pair<const char*, float*> fields[] = {
        {"apg_eta", &params.eta},
        {"apg_momentum", &params.momentum},
        {"apg_norm_threshold", &params.norm_threshold},
        {"apg_norm_threshold_smoothing", &params.norm_threshold_smoothing},
    };
    read_floats(split_args(extra_args), fields, "APG");
    return params;
}

bool parse_skip_layer_guidance_uncond_arg(const char* extra_args) {
    bool uncond = false;
    for (const auto& [key, value] : split_args(extra_args)) {
        if (key == "slg_uncond" && !parse_strict_bool(value, uncond)) {
            LOG_WARN("ignoring invalid SLG extra sample arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    return uncond;
}

std::vector<float> parse_guidance_schedule(const char* extra_args) {
    std::string spec;
    for (const auto& [key, value] : split_args(extra_args)) {
        // A later guidance_schedule entry replaces an earlier one; they are not joined. An empty
        // value counts as no schedule.
        if (key == "guidance_schedule") {
            spec = value;
        }
    }
    return spec.empty() ? std::vector<float>{} : parse_guidance_schedule_from_spec(std::move(spec));
}

// Expands the segments from left to right: 7x2+3.5x1 becomes 7, 7, 3.5. An error in a later
// segment also discards the values already collected.
std::vector<float> parse_guidance_schedule_from_spec(std::string spec) {
    std::vector<float> schedule;
    while (!spec.empty()) {
        const size_t plus         = spec.find('+');
        const std::string segment = spec.substr(0, plus);
        const size_t x            = segment.find('x');
        if (x == std::string::npos) {
            LOG_ERROR("Invalid guidance schedule segment: '%s' (expected <guidance>x<count>)", segment.c_str());
            return {};
        }
        const std::string guidance_text = segment.substr(0, x);
        const std::string count_text    = segment.substr(x + 1);

        char* end   = nullptr;
        // strtof reports a range error through errno but does not clear it, so an old value would
        // reject a good number. The comparison of end with the end of the text refuses trailing
        // characters, as in 7a.
        errno       = 0;
        const float guidance = std::strtof(guidance_text.c_str(), &end);
        if (guidance_text.empty() || end == guidance_text.c_str() || errno == ERANGE ||
            end != guidance_text.c_str() + guidance_text.size()) {
            LOG_ERROR("Invalid guidance value in guidance schedule: '%s'", guidance_text.c_str());
            return {};
        }
        errno            = 0;
        const long count = std::strtol(count_text.c_str(), &end, 10);
        // long has 64 bits on some platforms, so the 32-bit range is checked separately from
        // ERANGE to give the same answer on all of them.
        if (count_text.empty() || end == count_text.c_str() || errno == ERANGE || count > INT32_MAX ||
            count < INT32_MIN || end != count_text.c_str() + count_text.size()) {
            LOG_ERROR("Invalid count in guidance schedule: '%s'", count_text.c_str());
            return {};
        }
        if (count <= 0) {
            LOG_ERROR("Guidance schedule count must be positive");
            return {};
        }
        // Checked before the insert, so a huge count allocates nothing. The schedule never grows
        // past the limit, so the subtraction cannot wrap: at 99990 entries, 10 more are accepted
        // and 11 are not.
        if ((size_t)count > kMaxScheduleLength - schedule.size()) {
            LOG_ERROR("Guidance schedule longer than %zu steps", kMaxScheduleLength);
            return {};
        }
        schedule.insert(schedule.end(), (size_t)count, guidance);
        if (plus == std::string::npos) {
            return schedule;
        }
        spec = spec.substr(plus + 1);
    }
    // Reached with an empty spec or after a trailing plus sign, which is accepted: 7x2+ gives the
    // same list as 7x2.
    return schedule;
}

} // namespace vx::guidance
