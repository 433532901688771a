// Guidance: turns the conditional, unconditional and image-unconditional
// predictions of one model evaluation into the guided prediction the sampling
// methods consume (classifier-free, adaptive projected, skip-layer), and reads
// the guidance options of the extra sample arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "runtime/guider_output.h"

namespace vx {
// Every element of the moved-in tensor times s.
Tensor<float> operator*(Tensor<float> tensor, float s);
} // namespace vx

namespace vx::guidance {

// The predictions of one evaluation; a null or empty tensor is absent.
struct GuidanceInput {
    int32_t step          = 0; // the model function's step argument
    uint64_t sigma_count  = 0; // entries of the run's sigma list
    const vx::Tensor<float>* cond       = nullptr;
    const vx::Tensor<float>* uncond     = nullptr;
    const vx::Tensor<float>* img_uncond = nullptr;
    // Re-runs the model on the conditional input with the skip layers left out.
    std::function<vx::Tensor<float>()> skip_layer_eval;
};

// The scales of one step, read from the sampling pass's guidance each call:
// the step's text scale (the schedule entry or the request's) and the image scale.
struct GuidanceScales {
    GuidanceScales(float txt, float img) : txt_cfg(txt), img_cfg(img) {}
    float txt_cfg;
    float img_cfg;
};

// Combines the predictions of one evaluation into the guided estimate.
class BaseGuidance {
public:
    virtual ~BaseGuidance() = default;
    virtual GuiderOutput forward(const GuidanceInput& input, GuidanceScales scales) const = 0;
};

class ClassifierFreeGuidance : public BaseGuidance {
public:
    GuiderOutput forward(const GuidanceInput& input, GuidanceScales scales) const override;
};

struct AdaptiveProjectedGuidanceParams {
    float eta                      = 1.0f;
    float momentum                 = 0.0f;
    float norm_threshold           = 0.0f;
    float norm_threshold_smoothing = 0.0f;
};

// Serves one sampling run on one thread: forward advances the momentum buffer.
class AdaptiveProjectedGuidance : public BaseGuidance {
public:
    explicit AdaptiveProjectedGuidance(AdaptiveProjectedGuidanceParams params);
    GuiderOutput forward(const GuidanceInput& input, GuidanceScales scales) const override;

private:
    AdaptiveProjectedGuidanceParams params_;
    mutable vx::Tensor<float> momentum_buffer_;
};

// Adds the difference to a pass with layers skipped onto the guided estimate
// of the other guiders.
class SkipLayerGuidance {
public:
    // start and end are fractions of the sigma count.
    SkipLayerGuidance(std::vector<int32_t> layers, float scale, float start, float end);
    const std::vector<int32_t>& layers() const { return layers_; }
    bool is_enabled_for_step(const GuidanceInput& input) const;
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput output) const;

private:
    std::vector<int32_t> layers_;
    float scale_;
    float start_;
    float end_;
};

// True when eta != 1, momentum != 0 or norm_threshold > 0.
bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams& params);
AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char* extra_args);
// "slg_uncond": the unconditional pass leaves the skip layers out too.
bool parse_skip_layer_guidance_uncond_arg(const char* extra_args);
// One guidance value per step from "guidance_schedule"; empty: no (valid) schedule.
std::vector<float> parse_guidance_schedule(const char* extra_args);
// "<guidance>x<count>" segments joined by "+", such as 7x10+3.5x10; empty on error.
std::vector<float> parse_guidance_schedule_from_spec(std::string spec);

} // namespace vx::guidance
