// The step forecaster: keeps the last guided predictions the model really
// computed, fits them over a normalised time axis with a ridge-regularised
// Chebyshev polynomial and blends the fit at the next time with a first-order
// extrapolation of the two newest predictions. The engine asks
// `should_forecast` before an evaluation, calls `predict` instead of the model
// when it may, and hands every prediction it computed to `update`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/records/config_records.h"
#include "core/tensor/tensor.h"

class SpectrumState {
public:
    float w              = 0.4f; // weight of the Chebyshev fit; 1 - w goes to the extrapolation
    int32_t m            = 3;    // degree of the Chebyshev basis (T0 .. Tm)
    float lam            = 1.0f; // ridge regularisation
    int32_t window       = 2;    // initial forecast window
    float flex           = 0.5f; // window growth per computed evaluation after the warmup
    int32_t warmup       = 4;    // evaluations always computed at the start
    float stop           = 0.9f; // fraction of the run after which everything is computed
    int32_t count        = 0;    // evaluations recorded, computed or forecast
    int32_t since_update = 0;    // forecasts since the last computed evaluation
    float window_acc     = 2.0f;
    int32_t capacity     = 6; // most stored predictions: max(m, 5) + 1
    int32_t stop_step    = 0;
    int32_t forecasts    = 0;
    std::vector<std::vector<float>> history; // oldest first
    std::vector<float> times;

    // Copies the seven "cache.spectrum_" settings and starts an empty run over
    // a sigma list of `sigma_count` entries.
    void init(const vx::CacheConfig& config, size_t sigma_count);

    // The forecast rule (the caller also checks that the forecaster is on).
    bool should_forecast() const;

    void update(const vx::Tensor<float>& prediction);

    // Writes the forecast over the elements of `denoised`, which must hold as
    // many elements as each stored prediction. False, with `denoised` and the
    // counters untouched, when fewer than two predictions are stored, the sizes
    // differ or the regularised normal matrix keeps a non-positive pivot: the
    // caller then computes the evaluation.
    bool predict(vx::Tensor<float>* denoised);

    // Time coordinate of the evaluation recorded at count c: c / 25 - 1.
    static float time_of(int32_t c);
};

// Solves (L * L^T) x = b for a row-major P x P lower-triangular factor L.
void cholesky_solve(const float* L, const float* b, float* x, int P);
