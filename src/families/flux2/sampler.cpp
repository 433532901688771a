// The dual-schedule loop of the SeFi flow family: the model is evaluated at
// the lagging levels, and one Euler derivative moves the first 16 channels
// along the leading levels and the other 128 along the lagging ones.
#include "core/cpu/no_contract.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "families/flux2/denoiser.h"
#include "runtime/denoiser_samplers_ops.h"

namespace SefiImage {

namespace {

constexpr int64_t kLeadingChannels = 16;
constexpr int64_t kChannels        = 144;

// The leading level of every passed level: the run of the denoiser's lagging
// list that the passed levels are (the whole schedule, or the tail an
// image-to-image or hires pass cuts from it), mapped onto the leading list.
// Empty when the passed levels are not such a run.
std::vector<float> leading_levels(const std::vector<float>& sigmas, const SefiFlowDenoiser& denoiser) {
    const std::vector<float>& lagging = denoiser.primary_sigmas;
    const std::vector<float>& leading = denoiser.secondary_sigmas;
    if (lagging.size() != leading.size() || sigmas.size() > lagging.size()) {
        return {};
    }
    // Latest start first: a tail ends where the schedule ends.
    for (size_t start = lagging.size() - sigmas.size() + 1; start-- > 0;) {
        if (std::equal(sigmas.begin(), sigmas.end(), lagging.begin() + (std::ptrdiff_t)start)) {
            return std::vector<float>(leading.begin() + (std::ptrdiff_t)start,
                                      leading.begin() + (std::ptrdiff_t)(start + sigmas.size()));
        }
    }
    return {};
}

} // namespace

vx::Tensor<float> SefiFlowDenoiser::sample_own_loop(const SampleModelFunction& model, vx::Tensor<float> x,
                                                    const std::vector<float>& sigmas) {
    const int m = static_cast<int>(sigmas.size());
    if (m < 2) {
        return x;
    }
    const std::vector<float> leading = leading_levels(sigmas, *this);
    if (leading.empty()) {
        LOG_ERROR("SeFi dual schedule: the sigma list is not a run of the denoiser's schedule (custom sigmas are "
                  "not supported for this model)");
        return {};
    }
    if (x.dim() < 3 || x.shape()[2] != kChannels) {
        LOG_ERROR("SeFi dual schedule: the latent needs %lld channels in dimension 2",
                  (long long)kChannels);
        return {};
    }
    for (int i = 0; i < m - 1; ++i) {
        const float sigma = sigmas[i];
        if (sigma <= 1e-9f) {
            continue;
        }
        vx::Tensor<float> den = vx_sample_ops::denoise(model, x, sigma, i + 1);
        if (den.empty()) {
            return {};
        }
        const vx::Tensor<float> d = vx_sample_ops::derivative(x, den, sigma);
        const vx::Tensor<float> lead =
            vx_sample_ops::add_scaled(vx::ops::slice(x, 2, 0, kLeadingChannels), vx::ops::slice(d, 2, 0, kLeadingChannels),
                                      leading[i + 1] - leading[i]);
        const vx::Tensor<float> lag =
            vx_sample_ops::add_scaled(vx::ops::slice(x, 2, kLeadingChannels, kChannels),
                                      vx::ops::slice(d, 2, kLeadingChannels, kChannels), sigmas[i + 1] - sigma);
        vx::ops::slice_assign(&x, 2, 0, kLeadingChannels, lead);
        vx::ops::slice_assign(&x, 2, kLeadingChannels, kChannels, lag);
    }
    return x;
}

} // namespace SefiImage
