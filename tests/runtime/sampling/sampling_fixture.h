// Shared pieces of the sampling tests: the reference arrays written by
// tests/fixtures/sampling/generate.py, a generator that replays recorded
// noise, and comparison within a relative tolerance.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "core/tensor/rng.h"
#include "core/tensor/tensor.h"

namespace vx_test {

inline const std::vector<float>& sampling_ref(const std::string& name) {
    static const auto arrays = read_reference_arrays(VX_TEST_FIXTURES_DIR "/sampling/refs.bin");
    return reference_array(arrays, name);
}

// Hands out recorded values in order; asking for more than was recorded fails the test.
class ReplayRNG : public RNG {
public:
    explicit ReplayRNG(std::vector<float> values) : values_(std::move(values)) {}

    void manual_seed(uint64_t) override {}
    std::vector<float> randn(uint32_t n) override {
        drawn_ += n;
        if (position_ + n > values_.size()) {
            ADD_FAILURE() << "more noise drawn than recorded";
            return std::vector<float>(n, 0.0f);
        }
        std::vector<float> out(values_.begin() + (std::ptrdiff_t)position_,
                               values_.begin() + (std::ptrdiff_t)(position_ + n));
        position_ += n;
        return out;
    }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<ReplayRNG>(*this); }

    size_t remaining() const { return values_.size() - position_; }
    size_t drawn() const { return drawn_; }

private:
    std::vector<float> values_;
    size_t position_ = 0;
    size_t drawn_    = 0;
};

// Every value within 1e-6 of the expected one, relative to max(1, |expected|).
inline void expect_close(const std::vector<float>& actual, const std::vector<float>& expected,
                         const std::string& what, double tol = 1e-6) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        const double bound = tol * std::max(1.0, (double)std::fabs(expected[i]));
        ASSERT_NEAR(actual[i], expected[i], bound) << what << " [" << i << "]";
    }
}

} // namespace vx_test
