// Linear multistep methods over dx/dsigma = (x - den) / sigma, one model call
// a step: "ipndm" (fixed Adams-Bashforth weights), "ipndm_v" (order 2 fitted
// to unequal steps) and "lms" (weights integrated from the Lagrange basis over
// the past levels).
#include "core/cpu/no_contract.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "runtime/denoiser_samplers.h"
#include "runtime/denoiser_samplers_ops.h"

using vx_sample_ops::denoise;
using vx_sample_ops::derivative;
using vx_sample_ops::update_n;

namespace {

// Steps the latent with a weighted sum of the current derivative and stored earlier ones, so a
// higher order costs no extra model calls. Both samplers begin a step with step_derivative, whose
// StepStart result tells them to go on, to pass over the step without storing anything, or to give
// up and return an empty tensor. They then update x and only afterwards push the new derivative
// into their own history, oldest first. sample_ipndm has its weights built in, while sample_lms
// reads settings and has lms_coefficients integrate the weights for each step.
enum class StepStart { run, skip, stop };

// Evaluates step i and sets d to its derivative: stop when the evaluation came
// back empty, skip on a repeated final 0 (no step, and no derivative at no
// noise).
StepStart step_derivative(const SampleModelFunction& model, const vx::Tensor<float>& x, float sigma, float sigma_next,
                          int i, vx::Tensor<float>& d) {
    const vx::Tensor<float> den = denoise(model, x, sigma, i + 1);
    if (den.empty()) {
        return StepStart::stop;
    }
    // The check follows the evaluation, so a skipped step still calls the model, and an empty
    // result there still stops the run.
    if (sigma == 0.0f && sigma_next == 0.0f) {
        return StepStart::skip;
    }
    d = derivative(x, den, sigma);
    return StepStart::run;
}

} // namespace

// Raises the order by one per step, from 1 up to 4, as derivatives collect in the history. The
// variable flag changes order 2 only; orders 3 and 4 use the fixed weights either way.
vx::Tensor<float> sample_ipndm(const SampleModelFunction& model, vx::Tensor<float> x,
                               const std::vector<float>& sigmas, bool variable) {
    std::deque<vx::Tensor<float>> history; // oldest first, at most 3
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        vx::Tensor<float> d;
        const StepStart start = step_derivative(model, x, sigma, sigma_next, i, d);
        if (start == StepStart::stop) {
            return {};
        }
        if (start == StepStart::skip) {
            continue;
        }
        const float dt      = sigma_next - sigma;
        // Never more past derivatives than are stored (a skipped step stores none).
        int order = std::min(std::min(i + 1, 4), (int)history.size() + 1);
        // A repeated first level leaves no previous step length to fit: first order.
        if (variable && order == 2 && sigma - sigmas[i - 1] == 0.0f) {
            order = 1;
        }
        const size_t h = history.size();
        if (order == 1) {
            update_n([dt](float v, float a) { return v + dt * a; }, x, d);
        } else if (order == 2 && variable) {
            // rho compares this step with the previous one. For sigmas 10, 6, 4 it is -2 / -4 =
            // 0.5, which weights the derivatives 1.25 and -0.25; equal steps give rho 1 and the
            // fixed weights 1.5 and -0.5. Order 2 implies i is at least 1, so sigmas[i - 1]
            // exists.
            const float rho = dt / (sigma - sigmas[i - 1]);
            const float w   = 2.0f + rho;
            update_n([dt, rho, w](float v, float a, float b1) { return v + ((w * a - rho * b1) / 2.0f) * dt; }, x, d,
                      history.at(h - 1));
        } else if (order == 2) {
            update_n([dt](float v, float a, float b1) { return v + ((3.0f * a - b1) / 2.0f) * dt; }, x, d,
                      history.at(h - 1));
        } else if (order == 3) {
            // The weights add up to 1, (23 - 16 + 5) / 12, as they do at the other orders, so a
            // constant derivative gives a plain Euler step.
            update_n([dt](float v, float a, float b1,
                           float b2) { return v + ((23.0f * a - 16.0f * b1 + 5.0f * b2) / 12.0f) * dt; },
                      x, d, history.at(h - 1), history.at(h - 2));
        } else {
            update_n(
                [dt](float v, float a, float b1, float b2, float b3) {
                    return v + ((55.0f * a - 59.0f * b1 + 37.0f * b2 - 9.0f * b3) / 24.0f) * dt;
                },
                x, d, history.at(h - 1), history.at(h - 2), history.at(h - 3));
        }
        // Dropping the oldest before the push holds the history at 3, which with the current
        // derivative makes the four that the highest order needs.
        if (history.size() == 3) {
            history.pop_front();
        }
        history.push_back(std::move(d));
    }
    return x;
}

namespace {

// Settings for sample_lms, whose defaults hold for keys that are absent or fail to parse.
// max_order caps how many derivatives a step combines, shift offsets the history lookup, and
// divisions is the number of sample points per integral.
struct LmsSettings {
    int max_order = 4;
    int shift     = 1;
    int divisions = 1000;
};

LmsSettings read_lms_settings(const KeyValueArgs& args) {
    LmsSettings s;
    for (const auto& [key, value] : args) {
        int* target = key == "lms_max_order" ? &s.max_order
                      : key == "lms_shift"   ? &s.shift
                      : key == "lms_divisions" ? &s.divisions
                                               : nullptr;
        if (target == nullptr) {
            continue;
        }
        // Parsed into a local first, so a rejected value leaves the setting as it was.
        int parsed = 0;
        if (!parse_strict_int(value, parsed)) {
            LOG_WARN("ignoring invalid lms extra sample arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        *target = parsed;
    }
    // Limits are applied after all arguments are read: an order below 1 becomes 1 and a negative
    // shift becomes 0. divisions must be at least 1 because the interval is divided by it.
    s.max_order = std::max(s.max_order, 1);
    s.shift     = std::max(s.shift, 0);
    if (s.divisions < 1) {
        LOG_WARN("lms_divisions %d is below 1; using 1000", s.divisions);
        s.divisions = 1000;
    }
    return s;
}

// The integral over [sigma, sigma_next] of the Lagrange basis polynomial of
// each node, by the composite midpoint rule on `divisions` points.
void lms_coefficients(float sigma, float sigma_next, const float* nodes, int order, int divisions, float* out) {
    const float w = (sigma_next - sigma) / (float)divisions;
    // With one node the basis is the constant 1, so the result is the step length, sigma_next -
    // sigma, up to rounding.
    if (order == 1) {
        float count = 0.0f;
        for (int m = 0; m < divisions; ++m) {
            count += 1.0f;
        }
        out[0] = w * count;
        return;
    }
    // The first sample sits half a slice past sigma. From 4 to 2 with 2 divisions, w is -1 and the
    // points are 3.5 and 2.5; nodes 4 and 6 then give -3 and 1, which add up to the step length
    // -2.
    const float start = std::fma(0.5f, w, sigma);
    for (int j = 0; j < order; ++j) {
        float sum = 0.0f;
        for (int m = 0; m < divisions; ++m) {
            const float p = std::fma((float)m, w, start);
            float prod    = 1.0f;
            for (int k = 0; k < order; ++k) {
                if (k != j) {
                    // The nodes must differ from each other, or this divides by 0; sample_lms cuts
                    // the order to ensure it.
                    prod = prod * ((p - nodes[k]) / (nodes[j] - nodes[k]));
                }
            }
            sum += prod;
        }
        out[j] = w * sum;
    }
}

} // namespace

vx::Tensor<float> sample_lms(const SampleModelFunction& model, vx::Tensor<float> x, const std::vector<float>& sigmas,
                             const KeyValueArgs& args) {
    const LmsSettings settings = read_lms_settings(args);
    const int n                = static_cast<int>(sigmas.size());
    const int max_order_eff    = std::min(settings.max_order, n - 1);
    LOG_VERBOSE("linear multi-step sampler: lms_max_order = %i, lms_shift = %i, lms_divisions = %i", max_order_eff,
                settings.shift, settings.divisions);
    std::deque<vx::Tensor<float>> history; // oldest first
    // At least one slot, since max_order_eff is 0 or less when there are fewer than two sigmas.
    std::vector<float> coeffs(std::max(max_order_eff, 1), 0.0f);
    std::vector<float> nodes(coeffs.size(), 0.0f);
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        vx::Tensor<float> d;
        const StepStart start = step_derivative(model, x, sigma, sigma_next, i, d);
        if (start == StepStart::stop) {
            return {};
        }
        if (start == StepStart::skip) {
            continue;
        }
        int order           = std::min(i + 1, max_order_eff);
        // The order stops before the first node that repeats an earlier one: a
        // repeated level has no Lagrange basis of its own.
        for (int m = 0; m < order; ++m) {
            // Nodes run from the newest level backwards. For sigmas 10, 10, 5 the second step
            // finds 10 twice and drops to order 1, while the third has 5 and 10 and stops at order
            // 2. The first node has nothing before it to repeat, so the order stays at least 1.
            nodes[m] = sigmas[i - m];
            if (std::find(nodes.begin(), nodes.begin() + m, nodes[m]) != nodes.begin() + m) {
                order = m;
                break;
            }
        }
        lms_coefficients(sigma, sigma_next, nodes.data(), order, settings.divisions, coeffs.data());
        // The current derivative is applied on its own because it is not in the history yet.
        const float c0 = coeffs[0];
        update_n([c0](float v, float a) { return v + c0 * a; }, x, d);
        if (max_order_eff >= 2 && i > 0 && order >= 2) {
            const int h = (int)history.size();
            for (int j = 1; j < order; ++j) {
                const float cj = coeffs[j];
                update_n([cj](float v, float a) { return v + cj * a; }, x,
                         history.at(std::min(h + settings.shift - j, h - 1)));
            }
        }
        if (max_order_eff >= 2) {
            // One entry fewer than the order is enough, as the current derivative supplies the
            // last; at order 1 nothing is stored.
            if ((int)history.size() == max_order_eff - 1) {
                history.pop_front();
            }
            history.push_back(std::move(d));
        }
    }
    return x;
}
