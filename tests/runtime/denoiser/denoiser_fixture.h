// Shared pieces of the denoiser tests: the eps denoiser over the built-in
// scaled-linear table, and list comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "runtime/denoiser.h"

template <typename D = CompVisDenoiser> std::shared_ptr<D> scaled_linear_denoiser() {
    auto denoiser = std::make_shared<D>();
    float alphas_cumprod[TIMESTEPS];
    calculate_alphas_cumprod(alphas_cumprod);
    denoiser->set_alphas_cumprod(alphas_cumprod);
    return denoiser;
}

// Same length, every value within `rel` of the expected one (an expected 0 exactly).
inline void expect_sigmas_near(const std::vector<float>& actual, const std::vector<float>& expected,
                               const std::string& what, double rel = 1e-5) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], rel * std::fabs(expected[i])) << what << " [" << i << "]";
    }
}

inline bool strictly_descending(const std::vector<float>& sigmas) {
    for (size_t i = 1; i < sigmas.size(); ++i) {
        if (!(sigmas[i] < sigmas[i - 1])) {
            return false;
        }
    }
    return true;
}
