// The sampling loop's entry: the noise source chosen from the extra sample
// arguments, then the method table.
#include "runtime/denoiser_samplers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "runtime/rng_mt19937.h"
#include "runtime/rng_philox.h"
#include "runtime/rng_std_default.h"

namespace {

// One noise sampler per run: the Brownian tree for "dpm++2m_sde_bt" or when
// asked, independent draws otherwise (and whenever fewer than two distinct
// positive levels leave the tree nothing to span).
std::unique_ptr<NoiseSampler> make_noise_sampler(vx_sample_method_t method, const KeyValueArgs& args,
                                                 const vx::Tensor<float>& x, const std::vector<float>& sigmas,
                                                 const std::shared_ptr<RNG>& rng) {
    // The method sets just the default. Arguments are read in order and later ones overwrite
    // earlier ones, so "iid" turns the tree off even for the method that defaults to it. Naming a
    // tree RNG does not by itself turn the tree on.
    bool brownian          = method == VX_SAMPLE_METHOD_DPMPP2M_SDE_BT;
    std::string tree_kind = "cpu";
    for (const auto& [key, value] : args) {
        if (key == "noise_sampler") {
            if (value == "iid") {
                brownian = false;
            } else if (value == "brownian_tree") {
                brownian = true;
            } else {
                LOG_WARN("unknown noise_sampler value '%s'; using default", value.c_str());
            }
        } else if (key == "brownian_tree_rng") {
            if (value == "cpu" || value == "cuda" || value == "std_default" || value == "sampler_rng") {
                tree_kind = value;
            } else {
                LOG_WARN("ignoring invalid brownian_tree_rng value '%s'; expected cpu, cuda, std_default or "
                         "sampler_rng",
                         value.c_str());
            }
        }
    }
    if (brownian && !sigmas.empty()) {
        // The tree's range comes from the positive levels alone, because lists normally end in 0.
        // For {10, 5, 0} it is 5 to 10; for {10, 0} both ends are 10 and the independent sampler
        // is used.
        double sigma_max = 0.0;
        // Starting at infinity makes a list without positive levels fail the comparison below, as
        // the maximum then stays 0.
        double sigma_min = std::numeric_limits<double>::infinity();
        for (float s : sigmas) {
            if (s > 0.0f) {
                sigma_max = std::max(sigma_max, (double)s);
                sigma_min = std::min(sigma_min, (double)s);
            }
        }
        if (sigma_max > sigma_min) {
            std::shared_ptr<RNG> tree_rng;
            if (tree_kind == "cpu") {
                tree_rng = std::make_shared<MT19937RNG>();
            } else if (tree_kind == "cuda") {
                tree_rng = std::make_shared<PhiloxRNG>();
            } else if (tree_kind == "std_default") {
                tree_rng = std::make_shared<STDDefaultRNG>();
            } else {
                // The tree gets a clone in place of the run's own RNG object; without a run RNG it
                // is handed null.
                tree_rng = rng ? rng->clone() : nullptr;
            }
            // Logged when the tree was asked for by argument, not when it is the method's own
            // default.
            if (method != VX_SAMPLE_METHOD_DPMPP2M_SDE_BT) {
                LOG_INFO("setting noise sampler to Brownian tree (%s RNG)", tree_kind.c_str());
            }
            return std::make_unique<BrownianTreeNoiseSampler>(x, sigma_min, sigma_max, rng, std::move(tree_rng));
        }
    }
    // Reached by this method when an argument chose "iid" or the levels were too few for a tree,
    // so the log reports a departure from its default.
    if (method == VX_SAMPLE_METHOD_DPMPP2M_SDE_BT) {
        LOG_INFO("setting noise sampler to independent and identically distributed (iid)");
    }
    return std::make_unique<IIDGaussianNoiseSampler>(x, rng);
}

} // namespace

std::string sigma_list_error(const std::vector<float>& sigmas) {
    if (sigmas.empty()) {
        return "sampling needs at least one sigma";
    }
    for (size_t i = 0; i < sigmas.size(); ++i) {
        const float sigma = sigmas[i];
        // The finiteness test is needed on its own: a NaN compares false both with 0 and with its
        // neighbour and would pass the other two checks.
        if (!std::isfinite(sigma) || sigma < 0.0f) {
            return vx_format("sigma %zu is %g; sigmas must be finite and not negative", i, (double)sigma);
        }
        // The previous value has already passed the check above, so this compares two finite
        // numbers. {1, 0.5, 0.7} is reported at index 2, while {1, 0.5, 0.5} is accepted.
        if (i > 0 && sigma > sigmas[i - 1]) {
            return vx_format("sigma %zu (%g) is above sigma %zu (%g); sigmas must not rise", i, (double)sigma, i - 1,
                             (double)sigmas[i - 1]);
        }
    }
    return {};
}

vx::Tensor<float> sample_k_diffusion(vx_sample_method_t method, SampleModelFunction model, vx::Tensor<float> x,
                                     std::vector<float> sigmas, std::shared_ptr<RNG> rng, float eta, bool is_flow,
                                     const char* extra_sample_args, std::shared_ptr<Denoiser> denoiser) {
    // Tested first, because such a loop replaces everything below: the method, eta, the extra
    // arguments and the RNG play no part, and no noise sampler is built.
    if (denoiser != nullptr && denoiser->has_own_sampling_loop()) {
        return denoiser->sample_own_loop(model, std::move(x), sigmas);
    }
    // Null and empty text both give an empty argument list without calling the parser.
    const KeyValueArgs args = extra_sample_args != nullptr && extra_sample_args[0] != '\0'
                                  ? parse_key_value_args(extra_sample_args, "extra sample arg")
                                  : KeyValueArgs{};
    // Must come before the switch, since it reads x and the cases below move x away. It is built
    // for every method, including those that take no noise; the step loops only borrow it, and it
    // lives until this function returns.
    std::unique_ptr<NoiseSampler> noise = make_noise_sampler(method, args, x, sigmas, rng);
    switch (method) {
        case VX_SAMPLE_METHOD_EULER:
            return sample_euler(model, std::move(x), sigmas);
        case VX_SAMPLE_METHOD_EULER_A:
        case VX_SAMPLE_METHOD_DDIM_TRAILING:
            // Both ids run the same loop, which is not told which one was chosen; a difference
            // between them can come only from the sigmas, eta or other inputs.
            return sample_euler_ancestral(std::move(model), std::move(x), sigmas, *noise, is_flow, eta);
        case VX_SAMPLE_METHOD_HEUN:
            return sample_heun(model, std::move(x), sigmas);
        case VX_SAMPLE_METHOD_DPM2:
            return sample_dpm2(model, std::move(x), sigmas);
        case VX_SAMPLE_METHOD_EULER_CFG_PP:
            // The null sampler makes the loop deterministic: it then skips the ancestral split and
            // the noise, and eta has no effect.
            return sample_euler_cfg_pp(model, std::move(x), sigmas, nullptr, eta);
        case VX_SAMPLE_METHOD_EULER_A_CFG_PP:
            return sample_euler_cfg_pp(model, std::move(x), sigmas, noise.get(), eta);
        case VX_SAMPLE_METHOD_EULER_GE:
            return sample_euler_ge(model, std::move(x), sigmas, *noise, is_flow, eta, args);
        case VX_SAMPLE_METHOD_LCM:
            return sample_lcm(model, std::move(x), sigmas, *noise, is_flow, args);
        case VX_SAMPLE_METHOD_TCD:
            return sample_tcd(model, std::move(x), sigmas, *noise, eta);
        case VX_SAMPLE_METHOD_DPMPP2S_A:
            // The plain loop has no is_flow parameter, so the choice has to be made here.
            return is_flow ? sample_dpmpp_2s_ancestral_flow(model, std::move(x), sigmas, *noise, eta)
                           : sample_dpmpp_2s_ancestral(model, std::move(x), sigmas, *noise, eta);
        case VX_SAMPLE_METHOD_DPMPP2M:
            // The last argument selects the variant of a shared loop: false here, true for the v2
            // id. The two ipndm ids work the same way.
            return sample_dpmpp_2m(model, std::move(x), sigmas, false);
        case VX_SAMPLE_METHOD_DPMPP2Mv2:
            return sample_dpmpp_2m(model, std::move(x), sigmas, true);
        case VX_SAMPLE_METHOD_IPNDM:
            return sample_ipndm(model, std::move(x), sigmas, false);
        case VX_SAMPLE_METHOD_IPNDM_V:
            return sample_ipndm(model, std::move(x), sigmas, true);
        case VX_SAMPLE_METHOD_RES_MULTISTEP:
            return sample_res_multistep(model, std::move(x), sigmas, *noise, is_flow, eta);
        case VX_SAMPLE_METHOD_RES_2S:
            return sample_res_2s(model, std::move(x), sigmas, *noise, is_flow, eta);
        case VX_SAMPLE_METHOD_ER_SDE:
            return sample_er_sde(model, std::move(x), sigmas, *noise, is_flow, eta);
        case VX_SAMPLE_METHOD_DPMPP2M_SDE:
        case VX_SAMPLE_METHOD_DPMPP2M_SDE_BT:
            // The loop does not see which id was chosen; the difference lies in the sampler that
            // make_noise_sampler has already picked.
            return sample_dpmpp_2m_sde(model, std::move(x), sigmas, *noise, eta);
        case VX_SAMPLE_METHOD_LMS:
            return sample_lms(model, std::move(x), sigmas, args);
        // An id without a case returns the same empty tensor as a failed or cancelled evaluation,
        // so a caller cannot tell them apart by the result.
        default:
            return {};
    }
}
