/*
 * Decides step by step whether a prediction is computed or forecast, and builds a forecast as a
 * weighted sum of stored predictions. After init, an evaluation ends either in update, which
 * stores the computed prediction and clears since_update, or in a successful predict, which
 * advances the counters but stores nothing, so forecasts never feed later fits. The weights come
 * from one small P x P system shared by all elements. history and times are paired by index and
 * must change together.
 */
#include "runtime/spectrum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/parallel.h"
#include "ggml.h"

namespace {

// Lower-triangular factor of the row-major P x P matrix A into L (zeroed
// first); false at the first pivot that is not positive, the rest of L left 0.
bool cholesky_factor(const std::vector<float>& A, std::vector<float>& L, int P) {
    std::fill(L.begin(), L.end(), 0.0f);
    for (int i = 0; i < P; ++i) {
        for (int j = 0; j < i; ++j) {
            float sum = A[i * P + j];
            for (int k = 0; k < j; ++k) {
                sum -= L[i * P + k] * L[j * P + k];
            }
            L[i * P + j] = sum / L[j * P + j];
        }
        float pivot = A[i * P + i];
        for (int k = 0; k < i; ++k) {
            pivot -= L[i * P + k] * L[i * P + k];
        }
        // The negated comparison also rejects a NaN pivot before it reaches the square root.
        if (!(pivot > 0.0f)) {
            return false;
        }
        L[i * P + i] = std::sqrt(pivot);
    }
    return true;
}

// Chebyshev polynomials T0 .. T(P-1) at t.
void chebyshev_row(float t, float* row, int P) {
    row[0] = 1.0f;
    if (P > 1) {
        row[1] = t;
    }
    // Recurrence T(k) = 2t T(k-1) - T(k-2); at t = 0.5 the row is 1, 0.5, -0.5, -1.
    for (int k = 2; k < P; ++k) {
        row[k] = std::fma(2.0f * t, row[k - 1], -row[k - 2]);
    }
}

// A non-negative count from a float, truncated; 0 for anything below 1 or NaN,
// the largest int for anything past it.
int32_t to_count(float v) {
    if (!(v >= 1.0f)) {
        return 0;
    }
    return v < 2147483648.0f ? (int32_t)v : INT32_MAX;
}

} // namespace

// Forward substitution solves L y = b, then back substitution reads L by columns, which are the
// rows of its transpose. The diagonal of L must be non-zero.
void cholesky_solve(const float* L, const float* b, float* x, int P) {
    if (P <= 0) {
        return;
    }
    std::vector<float> y(P);
    for (int i = 0; i < P; ++i) {
        float sum = b[i];
        for (int j = 0; j < i; ++j) {
            sum -= L[i * P + j] * y[j];
        }
        y[i] = sum / L[i * P + i];
    }
    for (int j = P - 1; j >= 0; --j) {
        float sum = y[j];
        for (int k = j + 1; k < P; ++k) {
            sum -= L[k * P + j] * x[k];
        }
        x[j] = sum / L[j * P + j];
    }
}

float SpectrumState::time_of(int32_t c) { return std::fma((float)c / 50.0f, 2.0f, -1.0f); }

void SpectrumState::init(const vx::CacheConfig& config, size_t sigma_count) {
    w            = config.spectrum_w;
    m            = std::max(config.spectrum_m, 0);
    lam          = config.spectrum_lam;
    window       = config.spectrum_window_size;
    flex         = config.spectrum_flex_window;
    warmup       = config.spectrum_warmup_steps;
    stop         = config.spectrum_stop_percent;
    count        = 0;
    since_update = 0;
    forecasts    = 0;
    window_acc   = (float)window;
    capacity     = (int32_t)std::min<int64_t>((int64_t)std::max(m, 5) + 1, INT32_MAX);
    // Steps are one fewer than sigmas: 21 sigmas and a stop of 0.5 give step 10. A result of 0
    // switches the limit off in should_forecast.
    stop_step    = sigma_count == 0 ? 0 : to_count(stop * (float)(sigma_count - 1));
    history.clear();
    times.clear();
}

bool SpectrumState::should_forecast() const {
    if (count < warmup || (stop_step >= 1 && count >= stop_step) || history.size() < 2) {
        return false;
    }
    // A cycle is n - 1 forecasts and one computed evaluation: window_acc 2.5 gives n = 2, so
    // since_update 0 forecasts and 1 computes. With n = 1 the remainder is 0 each time and nothing
    // is forecast.
    const int32_t n = std::max(to_count(std::floor(window_acc)), 1);
    return (since_update + 1) % n != 0;
}

void SpectrumState::update(const vx::Tensor<float>& prediction) {
    history.push_back(prediction.values());
    times.push_back(time_of(count));
    while ((int64_t)history.size() > capacity) {
        history.erase(history.begin());
        times.erase(times.begin());
    }
    // Tested before count advances: with a warmup of 4, the updates at counts 0 to 3 leave the
    // window alone.
    if (count >= warmup) {
        window_acc += flex;
    }
    count += 1;
    since_update = 0;
}

bool SpectrumState::predict(vx::Tensor<float>* denoised) {
    GGML_ASSERT(denoised != nullptr);
    const size_t n = history.size();
    if (n < 2) {
        return false;
    }
    const size_t elements = history.front().size();
    for (const std::vector<float>& y : history) {
        if (y.size() != elements) {
            return false;
        }
    }
    if ((size_t)denoised->numel() != elements) {
        return false;
    }

    const int P = m + 1;
    std::vector<float> X(n * P);
    for (size_t s = 0; s < n; ++s) {
        chebyshev_row(times[s], &X[s * P], P);
    }
    std::vector<float> q(P);
    chebyshev_row(time_of(count), q.data(), P);

    // Normal matrix of the basis rows. With fewer stored predictions than P it is singular by
    // itself; a positive lam on the diagonal makes it solvable.
    std::vector<float> A(P * P);
    for (int i = 0; i < P; ++i) {
        for (int j = 0; j < P; ++j) {
            float sum = 0.0f;
            for (size_t s = 0; s < n; ++s) {
                sum = std::fma(X[s * P + i], X[s * P + j], sum);
            }
            A[i * P + j] = sum;
        }
        A[i * P + i] += lam;
    }
    std::vector<float> L(P * P);
    if (!cholesky_factor(A, L, P)) {
        float trace = 0.0f;
        for (int i = 0; i < P; ++i) {
            trace += A[i * P + i];
        }
        // The single retry adds a ten-thousandth of the mean diagonal: a trace of 40 with P = 4
        // adds 0.001.
        const float jitter = trace * 1e-4f / (float)P;
        for (int i = 0; i < P; ++i) {
            A[i * P + i] += jitter;
        }
        if (!cholesky_factor(A, L, P)) {
            // Solving with the unfilled factor would divide by zero.
            return false;
        }
    }
    std::vector<float> beta(P);
    cholesky_solve(L.data(), q.data(), beta.data(), P);

    // omega[s] is the share of prediction s in the fit at the next time. Solving for q instead of
    // for coefficients per element lets one solve serve them all.
    std::vector<float> omega(n);
    for (size_t s = 0; s < n; ++s) {
        float sum = 0.0f;
        for (int k = 0; k < P; ++k) {
            sum = std::fma(X[s * P + k], beta[k], sum);
        }
        omega[s] = sum;
    }

    std::vector<const float*> ys(n);
    for (size_t s = 0; s < n; ++s) {
        ys[s] = history[s].data();
    }
    const float* last = history[n - 1].data();
    const float* prev = history[n - 2].data();
    float* out        = denoised->values().data();
    const float fit_w = w;
    const float ext_w = 1.0f - w;
    vx::parallel_for(0, (int64_t)elements, 65536, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            float h = 0.0f;
            for (size_t s = 0; s < n; ++s) {
                h = std::fma(omega[s], ys[s][i], h);
            }
            const float a = last[i];
            // Half a step past the newest value: prev 2 and last 4 give 5.
            const float e = std::fma(a - prev[i], 0.5f, a);
            out[i]        = std::fma(ext_w, e, fit_w * h);
        }
    });
    forecasts += 1;
    count += 1;
    since_update += 1;
    return true;
}
