/*
 * Turns a step count into the list of falling noise levels that a sampler walks through, normally
 * n + 1 values with a closing 0. Denoiser::get_sigmas picks a builder from the generic table, then
 * from the model family, then the discrete default; the builder creates the scheduler and, where
 * it has parameters, fills them from the extra argument string before any levels are computed.
 * Some schedulers choose timesteps within 0 to 999 and convert them through the denoiser's
 * t_to_sigma callback, others space the levels directly between sigma_min and sigma_max, and one
 * reads stored tables. The numeric helpers at the top serve these curves: log interpolation for
 * the tables, and the inverse beta and normal distributions for the two statistical schedules.
 */
#include "runtime/denoiser_schedulers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "registry/denoising_hooks.h"
#include "registry/gits_sigma_tables.h"
#include "runtime/denoiser.h"

namespace {

// ---- shared helpers ----------------------------------------------------------------------

// count positions from 0 in steps of 1/(count - 1), accumulated in single precision.
std::vector<float> even_positions(uint32_t count) {
    std::vector<float> positions(count, 0.0f);
    // A single position has no spacing, so step 0 avoids dividing by zero. A count of 5 gives 0,
    // 0.25, 0.5, 0.75, 1; for other counts the running sum may miss 1 by rounding, which the end
    // clamps in linear_interpolation absorb.
    const float step = count > 1 ? 1.0f / (float)(count - 1) : 0.0f;
    for (uint32_t i = 1; i < count; ++i) {
        positions[i] = positions[i - 1] + step;
    }
    return positions;
}

// Piecewise-linear interpolation of (xs, ys) at the ascending queries, in
// double precision; the first and last queries are held inside the abscissae.
std::vector<double> linear_interpolation(const std::vector<float>& xs, const std::vector<float>& ys,
                                         const std::vector<float>& queries) {
    std::vector<double> values(queries.size(), 0.0);
    // On a length mismatch the caller still gets a vector of the query length, filled with zeros.
    if (xs.size() != ys.size() || xs.empty()) {
        LOG_ERROR("Linear Interpolation Failed: length mismatch");
        return values;
    }
    if (xs.size() == 1) {
        std::fill(values.begin(), values.end(), (double)ys[0]);
        return values;
    }
    size_t segment = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        float q = queries[i];
        if (i == 0 && q < xs.front()) {
            q = xs.front();
        }
        if (i + 1 == queries.size() && q > xs.back()) {
            q = xs.back();
        }
        // segment only moves forward, which is why the queries must ascend. The bound keeps
        // segment + 1 a valid index, and a query equal to an abscissa stays in the segment that
        // ends there with c = 1. Neighbouring xs must differ, as their gap is the divisor.
        while (segment + 2 < xs.size() && q > xs[segment + 1]) {
            ++segment;
        }
        const double c = (double)(q - xs[segment]) / (double)(xs[segment + 1] - xs[segment]);
        values[i]      = (double)ys[segment] * (1.0 - c) + c * (double)ys[segment + 1];
    }
    return values;
}

// Round half away from zero of a clamped timestep.
int round_timestep(double t) { return (int)std::round(std::min(std::max(t, 0.0), 999.0)); }

// ---- beta distribution ---------------------------------------------------------------------

double log_beta_function(double a, double b) { return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b); }

// Keeps a vanishing term of the continued fraction from becoming a zero divisor; the replacement
// is positive whatever the sign of v.
double lentz_guard(double v) { return std::fabs(v) < 1e-30 ? 1e-30 : v; }

// Regularised incomplete beta I_x(a, b) by its continued fraction.
double incomplete_beta(double x, double a, double b) {
    if (x <= 0.0) {
        return 0.0;
    }
    if (x >= 1.0) {
        return 1.0;
    }
    // Lentz's method: c and d carry the ratios of successive numerators and denominators, and h is
    // the running product of their factors. Each pass applies one even and one odd term. With a =
    // b = 1 the even term is 0 at m = 1, h settles at 1 / (1 - x), and the result is x, the
    // uniform distribution.
    double c = 1.0;
    double d = 1.0 / lentz_guard(1.0 - (a + b) * x / (a + 1.0));
    double h = d;
    for (int m = 1; m <= 200; ++m) {
        const double even = m * (b - m) * x / ((a - 1.0 + 2.0 * m) * (a + 2.0 * m));
        d                 = 1.0 / lentz_guard(1.0 + even * d);
        c                 = lentz_guard(1.0 + even / c);
        h *= d * c;
        const double odd   = -(a + m) * (a + b + m) * x / ((a + 2.0 * m) * (a + 1.0 + 2.0 * m));
        d                  = 1.0 / lentz_guard(1.0 + odd * d);
        c                  = lentz_guard(1.0 + odd / c);
        const double delta = d * c;
        h *= delta;
        // A factor this close to 1 no longer changes h noticeably; otherwise the loop ends after
        // 200 passes with the value reached.
        if (std::fabs(delta - 1.0) < 3e-7) {
            break;
        }
    }
    // The factor x^a (1 - x)^b / (a B(a, b)) is built from logarithms, so large gamma values do
    // not overflow. The early returns for x at or beyond 0 and 1 keep both logarithms finite.
    return h * std::exp(a * std::log(x) + b * std::log(1.0 - x) - log_beta_function(a, b)) / a;
}

// The x with CDF(x) = target by Newton's method from 0.5, kept inside (0, 1).
double beta_quantile(double target, double a, double b) {
    double x = 0.5;
    for (int iteration = 0; iteration < 30; ++iteration) {
        double value = 1.0;
        if (x < 1.0) {
            // The fraction converges quickly below this crossover. Above it the identity I_x(a, b)
            // = 1 - I_(1-x)(b, a) moves the work back to the fast side; for a = b the switch is at
            // 0.5.
            value = x < (a + 1.0) / (a + b + 2.0) ? incomplete_beta(x, a, b) : 1.0 - incomplete_beta(1.0 - x, b, a);
        }
        if (std::fabs(value - target) < 1e-10) {
            break;
        }
        // The density is the derivative of the CDF, hence the Newton divisor.
        const double density =
            std::exp((a - 1.0) * std::log(x) + (b - 1.0) * std::log(1.0 - x) - log_beta_function(a, b));
        x -= (value - target) / density;
        // An overshoot is pulled back just inside the interval, where log(x) and log(1 - x) are
        // finite. Written as a negated comparison, the test also catches NaN. A target of 1 is
        // therefore approached but never returned as exactly 1.
        if (!(x > 0.0)) {
            x = 1e-10;
        } else if (x >= 1.0) {
            x = 0.9999999999;
        }
    }
    return x;
}

// Inverse standard normal distribution function (Acklam's rational approximation).
double normal_quantile(double p) {
    // The infinities are relied on: LogitNormalScheduler asks for p = 0 and p = 1, and its
    // logistic turns them into finite levels.
    if (p <= 0.0) {
        return -std::numeric_limits<double>::infinity();
    }
    if (p >= 1.0) {
        return std::numeric_limits<double>::infinity();
    }
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    const double low        = 0.02425;
    // One rational function serves both tails, because quantile(p) = -quantile(1 - p). Its
    // argument is built from the smaller tail probability, and the upper tail flips the sign.
    auto tail               = [&](double q) {
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    };
    if (p < low) {
        return tail(std::sqrt(-2.0 * std::log(p)));
    }
    if (p > 1.0 - low) {
        return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
    }
    // The central fit is odd in q, so p = 0.5 gives exactly 0.
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// ---- tangent segments ----------------------------------------------------------------------

std::vector<float> tangent_segment(int count, float first, float last, float slope, int pivot) {
    std::vector<float> values;
    if (count <= 0) {
        return values;
    }
    // For a positive slope this falls as i grows, is 0.5 at the pivot and is steepest there. The
    // pivot may lie outside 0 to count - 1.
    auto a            = [&](int i) { return (std::atan(-slope * (float)(i - pivot)) * 0.63661975f + 1.0f) * 0.5f; };
    const float start = a(0);
    const float end   = a(count - 1);
    values.reserve(count);
    // Rescales the curve so that index 0 gives first and index count - 1 gives last. If both ends
    // coincide the rescaling would divide by almost zero: a single value is then just first, and a
    // flat curve becomes a straight line.
    if (!(std::fabs(start - end) < 1e-8f)) {
        const float inverse = 1.0f / (start - end);
        for (int i = 0; i < count; ++i) {
            values.push_back((a(i) - end) * inverse * (first - last) + last);
        }
    } else if (count == 1) {
        values.push_back(first);
    } else {
        for (int i = 0; i < count; ++i) {
            values.push_back(first + (last - first) * (float)i / (float)(count - 1));
        }
    }
    return values;
}

} // namespace

void read_scheduler_args(const char* extra, const char* name, std::initializer_list<SchedulerArg> args) {
    // Without extra arguments the fields keep the values they already hold.
    if (extra == nullptr) {
        return;
    }
    const std::string label = std::string(name) + " scheduler arg";
    for (const auto& [key, value] : parse_key_value_args(extra, label.c_str())) {
        // Keys that match no entry pass without a message.
        for (const SchedulerArg& arg : args) {
            if (key != arg.key) {
                continue;
            }
            bool valid = false;
            // An entry names one target: as_bool is tested first, then as_float, and as_double
            // takes the rest, so an entry with all three null must not be passed.
            if (arg.as_bool != nullptr) {
                bool parsed = false;
                valid       = parse_strict_bool(value, parsed);
                if (valid) {
                    *arg.as_bool = parsed;
                }
            } else {
                float parsed = 0.0f;
                // Infinite and NaN values are refused, as are zero and negative ones where the
                // entry asks for a positive number. A refused value leaves the target untouched.
                valid = parse_strict_float(value, parsed) && std::isfinite(parsed) && (!arg.positive || parsed > 0);
                if (valid && arg.as_float != nullptr) {
                    *arg.as_float = parsed;
                } else if (valid) {
                    *arg.as_double = parsed;
                }
            }
            if (!valid) {
                LOG_WARN("ignoring invalid %s '%s=%s'", label.c_str(), key.c_str(), value.c_str());
            }
        }
    }
}

// Maps 0 to 0 and 1 to 1 for positive e, and e = 1 changes nothing. With e = 3, x = 0.5 becomes 3
// / (3 + 1) = 0.75, so larger e holds times high for longer.
float exp_shift_time(float e, float x) { return e / (e + (1.0f / x - 1.0f)); }

std::vector<float> log_linear_interpolation(const std::vector<float>& sigmas, uint32_t m) {
    std::vector<float> ys(sigmas.size());
    for (size_t i = 0; i < sigmas.size(); ++i) {
        // Reads the list backwards and the result is written backwards again below, so the order
        // is preserved. Levels must be above 0 to have a logarithm. Stretching {4, 1} to three
        // values gives 4, 2, 1.
        ys[i] = std::log(sigmas[sigmas.size() - 1 - i]);
    }
    const std::vector<double> values =
        linear_interpolation(even_positions((uint32_t)sigmas.size()), ys, even_positions(m));
    std::vector<float> result(m);
    for (uint32_t j = 0; j < m; ++j) {
        result[j] = (float)std::exp(values[m - 1 - j]);
    }
    return result;
}

// ---- the schedulers ------------------------------------------------------------------------

std::vector<float> DiscreteScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return {};
    }
    // One step would make the divisor n - 1 zero.
    if (n == 1) {
        return {t_to_sigma(999.0f), 0.0f};
    }
    std::vector<float> sigmas;
    // Both ends of the timestep range are included: n = 4 gives 999, 666, 333, 0, and the closing
    // sigma 0 comes after the level of timestep 0.
    const float step = -999.0f / (float)(n - 1);
    for (uint32_t i = 0; i < n; ++i) {
        sigmas.push_back(t_to_sigma(999.0f + (float)i * step));
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::vector<float> KarrasScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    if (n == 0) {
        return {0.0f};
    }
    if (n == 1) {
        return {sigma_max, 0.0f};
    }
    // The inverse of the power 7 applied below; the two must change together.
    const float rho_inverse = 0.14285715f;
    const float a           = std::pow(sigma_max, rho_inverse);
    const float b           = std::pow(sigma_min <= 1e-6f ? 1e-6f : sigma_min, rho_inverse);
    std::vector<float> sigmas;
    for (uint32_t i = 0; i < n; ++i) {
        // Even spacing in the seventh root crowds the levels towards the low end. From 128 to 1
        // with n = 3 the roots are 2, 1.5, 1 and the levels 128, 17.1, 1, followed by 0.
        sigmas.push_back(std::pow(a + ((float)i / (float)(n - 1)) * (b - a), 7.0f));
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::vector<float> ExponentialScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    if (n == 0) {
        return {0.0f};
    }
    if (n == 1) {
        return {sigma_max, 0.0f};
    }
    // A range reaching down to 0 (flow models) has no logarithm there: its
    // lower end is taken as 1e-6, as Karras and KL optimal do.
    const float bottom = std::log(sigma_min <= 0.0f ? 1e-6f : sigma_min);
    const float top    = std::log(sigma_max);
    // Equal steps in the logarithm give a constant ratio: from 100 to 1 with n = 3 the levels are
    // 100, 10, 1, then 0.
    const float step   = -(top - bottom) / (float)(n - 1);
    std::vector<float> sigmas;
    for (uint32_t i = 0; i < n; ++i) {
        sigmas.push_back(std::exp(top + (float)i * step));
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::vector<float> GITSScheduler::get_sigmas(uint32_t n, float, float sigma_max, t_to_sigma_t) {
    if (sigma_max <= 0.0f) {
        return {};
    }
    // The table's levels start at 14.6: a model whose sigmas stay within
    // [0, 1] (a flow model) would be sampled far outside its range.
    if (sigma_max <= 1.0f) {
        LOG_ERROR("GITS scheduler does not fit a model whose sigmas stay within [0, 1] (sigma_max %g); "
                  "choose another scheduler",
                  sigma_max);
        return {};
    }
    // The lists begin at 2 steps, so a smaller n would make the index n - 2 wrap around.
    if (n < 2) {
        LOG_ERROR("GITS scheduler needs at least 2 steps, got %u", n);
        return {};
    }
    const size_t largest = gits_sigma_tables.size() + 1; // steps of the last list
    // Longer runs stretch the last list to n + 1 levels. sigmas is a separate vector, so the write
    // of the final 0 leaves the shared table unchanged; a list for n steps must hold at least n +
    // 1 entries.
    std::vector<float> sigmas =
        n <= largest ? gits_sigma_tables[n - 2] : log_linear_interpolation(gits_sigma_tables.back(), n + 1);
    sigmas[n] = 0.0f;
    return sigmas;
}

std::vector<float> SGMUniformScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return {0.0f};
    }
    std::vector<float> sigmas;
    // Dividing by n rather than n - 1 stops one step before timestep 0 and needs no special case
    // for n = 1: n = 3 gives 999, 666, 333, then sigma 0.
    const float step = 999.0f / (float)n;
    float t          = 999.0f;
    for (uint32_t k = 0; k < n; ++k) {
        sigmas.push_back(t_to_sigma(t));
        t -= step;
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::vector<float> SimpleScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return {};
    }
    std::vector<float> sigmas;
    const float stride = 1000.0f / (float)n;
    for (uint32_t i = 0; i < n; ++i) {
        // The offset is truncated to whole timesteps: n = 3 gives 999, 666, 333. Above 1000 steps
        // the stride is below 1 and timesteps repeat; max keeps rounding from going under 0.
        const int t = std::max(999 - (int)(stride * (float)i), 0);
        sigmas.push_back(t_to_sigma((float)t));
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::vector<float> SmoothStepScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return {};
    }
    if (n == 1) {
        return {t_to_sigma(999.0f), 0.0f};
    }
    // The curve is flat at both ends: with many steps neighbouring timesteps
    // round to the same value, and a repeated sigma is a zero-length step that
    // multistep samplers divide by.
    std::vector<float> sigmas;
    for (uint32_t i = 0; i < n; ++i) {
        const float x     = 1.0f - (float)i / (float)n;
        const float t     = std::round(x * x * (3.0f - 2.0f * x) * 999.0f);
        const float sigma = t_to_sigma(t);
        // Only a strictly lower sigma is kept, so the list can be shorter than n + 1 and callers
        // must use its size. For n = 4 the timesteps are 999, 843, 500, 156.
        if (sigmas.empty() || sigma < sigmas.back()) {
            sigmas.push_back(sigma);
        }
    }
    // The first level is pushed unconditionally, so back() exists. The test avoids a second 0 when
    // the curve already ended there.
    if (sigmas.back() > 0.0f) {
        sigmas.push_back(0.0f);
    }
    return sigmas;
}

std::vector<float> KLOptimalScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    if (n == 0) {
        return {};
    }
    if (n == 1) {
        return {sigma_max, 0.0f};
    }
    const float theta_max = std::atan(sigma_max);
    const float theta_min = std::atan(sigma_min <= 1e-6f ? 1e-6f : sigma_min);
    std::vector<float> sigmas;
    for (uint32_t i = 0; i < n; ++i) {
        // Interpolates the angle, not the level: between 10 and 0.1 with n = 3 the middle angle is
        // 45 degrees and the middle level 1.
        const float w = (float)i / (float)(n - 1);
        sigmas.push_back(std::tan(w * theta_min + (1.0f - w) * theta_max));
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::vector<float> LCMScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return {0.0f};
    }
    std::vector<float> sigmas;
    for (uint32_t i = 0; i < n; ++i) {
        // Integer division snaps to a grid of 50 timesteps, 19 to 999: n = 4 gives 999, 759, 499,
        // 259. As i < n, the bracket is at least 1 and the unsigned subtraction cannot wrap. More
        // than 50 steps repeat timesteps.
        const uint32_t t = (50u - 50u * i / n) * 20u - 1u;
        sigmas.push_back(t_to_sigma((float)t));
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::vector<float> BongTangentScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    if (n == 0) {
        return {};
    }
    // Two extra points make up for the one dropped at the joint and leave n + 1 values. With n =
    // 8, count is 10 and first is 6: five values remain from the first segment, four come from the
    // second, and the last becomes 0.
    const int count           = (int)n + 2;
    const float split         = 0.6f;
    const float mid           = sigma_min + 0.5f * (sigma_max - sigma_min);
    // The slope shrinks as count grows, so the curve keeps its shape over a longer list.
    const float slope         = 0.2f / ((float)count / 40.0f);
    const int first           = (int)((split * (float)count + split * (float)count) * 0.5f);
    const int pivot           = (int)(split * (float)count);
    std::vector<float> sigmas = tangent_segment(first, sigma_max, mid, slope, pivot);
    if (!sigmas.empty()) {
        // The first segment ends at mid and the second starts there; dropping one copy avoids a
        // zero-length step.
        sigmas.pop_back();
    }
    const std::vector<float> second = tangent_segment(count - first, mid, sigma_min, slope, pivot - first);
    sigmas.insert(sigmas.end(), second.begin(), second.end());
    sigmas.resize(n + 1, sigma_min);
    sigmas[n] = 0.0f;
    return sigmas;
}

void LogitNormalScheduler::configure(const char* extra, int image_seq_len) {
    read_scheduler_args(extra, "logit-normal",
                        {{"mu", &mu},
                         {"std", &std},
                         {"logsnr_min", &logsnr_min},
                         {"logsnr_max", &logsnr_max},
                         {"resolution_aware", nullptr, nullptr, &resolution_aware}});
    if (image_seq_len > 0 && resolution_aware) {
        // Added on top of any mu from the arguments, so a second call on the same object would
        // shift it again. An image_seq_len of 4096 adds 0.5 * ln 4 = 0.693.
        mu += 0.5f * std::log((float)image_seq_len / 1024.0f);
    }
    // Computed after the arguments are read, since get_sigmas clamps to these bounds rather than
    // to the denoiser's range.
    sigma_upper = 1.0f / (1.0f + std::exp(-0.5f * logsnr_max));
    sigma_lower = 1.0f / (1.0f + std::exp(-0.5f * logsnr_min));
}

std::vector<float> LogitNormalScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    LOG_INFO("LOGIT_NORMAL_SCHEDULER using mean=%.4f, std=%.4f, logsnr_min=%.4f, logsnr_max=%.4f", mu, std, logsnr_min,
             logsnr_max);
    std::vector<float> sigmas(n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        const double p    = n == 0 ? 0.0 : (double)((float)i / (float)n);
        const double z    = normal_quantile(p);
        // A logistic of mu - std * z: at p = 0.5, z is 0 and mu = 0 gives 0.5. With a positive
        // std, p = 0 yields 1 before the clamp, so the list starts at sigma_upper.
        const float sigma = (float)(1.0 / (1.0 + std::exp((double)std * z - (double)mu)));
        sigmas[i]         = std::min(std::max(sigma, sigma_lower), sigma_upper);
    }
    sigmas[n] = 0.0f;
    return sigmas;
}

void BetaScheduler::parse_args(const char* extra) {
    // Both must be positive, because incomplete_beta divides by its shape parameter and the log
    // gamma terms need positive arguments.
    read_scheduler_args(extra, "beta",
                        {{"alpha", nullptr, &alpha, nullptr, true}, {"beta", nullptr, &beta, nullptr, true}});
}

std::vector<float> BetaScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return {};
    }
    if (n == 1) {
        return {t_to_sigma(999.0f), 0.0f};
    }
    std::vector<float> sigmas;
    // No timestep is negative, so the first one is always kept.
    int previous = -1;
    for (uint32_t i = 0; i < n; ++i) {
        // Targets fall from 1 in steps of 1/n without reaching 0. With alpha = beta = 1 and n = 3
        // the timesteps are 999, 666, 333. Neighbours that round alike are merged, so the list may
        // be shorter than n + 1.
        const double x = beta_quantile(1.0 - (double)i / (double)n, alpha, beta);
        const int t    = round_timestep(999.0 * x);
        if (t != previous) {
            sigmas.push_back(t_to_sigma((float)t));
        }
        previous = t;
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

// ---- the denoisers' sigma lists --------------------------------------------------------------

namespace {

// Gives schedulers without parameters the common builder signature, ignoring its arguments.
template <typename S> std::shared_ptr<SigmaScheduler> make_plain(int, VXVersion, const char*) {
    return std::make_shared<S>();
}

std::shared_ptr<SigmaScheduler> make_logit_normal(int image_seq_len, VXVersion, const char* extra) {
    auto logit_normal = std::make_shared<LogitNormalScheduler>();
    logit_normal->configure(extra, image_seq_len);
    return logit_normal;
}

std::shared_ptr<SigmaScheduler> make_beta(int, VXVersion, const char* extra) {
    auto beta = std::make_shared<BetaScheduler>();
    beta->parse_args(extra);
    LOG_VERBOSE("Beta scheduler: alpha=%.4f, beta=%.4f", beta->alpha, beta->beta);
    return beta;
}

// The generic schedulers; the other ids are built by the family that lists them.
const SchedulerBuilder kGenericSchedulers[] = {
    {VX_SCHEDULER_DISCRETE, "get_sigmas with discrete scheduler", make_plain<DiscreteScheduler>},
    {VX_SCHEDULER_KARRAS, "get_sigmas with Karras scheduler", make_plain<KarrasScheduler>},
    {VX_SCHEDULER_EXPONENTIAL, "get_sigmas exponential scheduler", make_plain<ExponentialScheduler>},
    {VX_SCHEDULER_GITS, "get_sigmas with GITS scheduler", make_plain<GITSScheduler>},
    {VX_SCHEDULER_SGM_UNIFORM, "get_sigmas with SGM Uniform scheduler", make_plain<SGMUniformScheduler>},
    {VX_SCHEDULER_SIMPLE, "get_sigmas with Simple scheduler", make_plain<SimpleScheduler>},
    {VX_SCHEDULER_SMOOTHSTEP, "get_sigmas with SmoothStep scheduler", make_plain<SmoothStepScheduler>},
    {VX_SCHEDULER_KL_OPTIMAL, "get_sigmas with KL Optimal scheduler", make_plain<KLOptimalScheduler>},
    {VX_SCHEDULER_LCM, "get_sigmas with LCM scheduler", make_plain<LCMScheduler>},
    {VX_SCHEDULER_BONG_TANGENT, "get_sigmas with bong_tangent scheduler", make_plain<BongTangentScheduler>},
    {VX_SCHEDULER_LOGIT_NORMAL, "get_sigmas with Logit-Normal scheduler", make_logit_normal},
    {VX_SCHEDULER_BETA, "get_sigmas with Beta scheduler", make_beta},
};

const SchedulerBuilder kDefaultScheduler = {VX_SCHEDULER_DISCRETE, "get_sigmas with discrete scheduler (default)",
                                            make_plain<DiscreteScheduler>};

// The builder of `scheduler` for the version: a generic one, else its
// family's; the discrete scheduler for an id no one builds.
const SchedulerBuilder& scheduler_builder(vx_scheduler_t scheduler, VXVersion version) {
    // The generic table is searched first, so a family cannot replace one of its ids.
    for (const SchedulerBuilder& builder : kGenericSchedulers) {
        if (builder.scheduler == scheduler) {
            return builder;
        }
    }
    const SchedulerBuilder* family = find_scheduler_builder(version, scheduler);
    // A family entry without info counts as absent; info is printed as a string by the caller.
    return family != nullptr && family->info != nullptr ? *family : kDefaultScheduler;
}

} // namespace

std::vector<float> Denoiser::get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler, VXVersion version,
                                        const char* extra) {
    const SchedulerBuilder& builder = scheduler_builder(scheduler, version);
    LOG_INFO("%s", builder.info);
    // The generic builders create a new object on each call, so parameters from one request do not
    // carry over to the next.
    const std::shared_ptr<SigmaScheduler> chosen = builder.build(image_seq_len, version, extra);
    return chosen->get_sigmas(n, sigma_min(), sigma_max(), [this](float t) { return t_to_sigma(t); });
}
