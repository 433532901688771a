// Shared helpers of the host tensor tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/rng.h"
#include "core/tensor/tensor.h"

namespace vx_test {

// Installs a pool for the calling thread while alive, as a context's execution scope does.
class PoolScope {
public:
    explicit PoolScope(vx::ParallelExecutor* pool) : saved_(vx::parallel_detail::executor) {
        vx::parallel_detail::executor = pool;
    }
    ~PoolScope() { vx::parallel_detail::executor = saved_; }

private:
    vx::ParallelExecutor* saved_;
};

// Deterministic stand-in generator: the k-th value drawn after seeding with s
// is s + k * 0.25. Records every count asked for.
class SequenceRNG : public RNG {
public:
    void manual_seed(uint64_t seed) override {
        seed_ = seed;
        drawn_ = 0;
    }
    std::vector<float> randn(uint32_t n) override {
        requests.push_back(n);
        std::vector<float> values(n);
        for (uint32_t i = 0; i < n; ++i) {
            values[i] = static_cast<float>(seed_) + 0.25f * static_cast<float>(drawn_++);
        }
        return values;
    }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<SequenceRNG>(*this); }

    std::vector<uint32_t> requests;

private:
    uint64_t seed_  = 0;
    uint64_t drawn_ = 0;
};

// A float tensor holding start, start + step, ... in flat order.
inline vx::Tensor<float> iota(vx::TensorShape shape, float start = 0.0f, float step = 1.0f) {
    vx::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t.values()[i] = start + step * static_cast<float>(i);
    }
    return t;
}

// Runs fn, which must throw std::invalid_argument carrying exactly `message`
// and write "vx::Tensor error: <message>\n" to stderr.
template <typename Fn>
void expect_tensor_error(Fn&& fn, const std::string& message) {
    testing::internal::CaptureStderr();
    std::string thrown;
    bool caught = false;
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        caught = true;
        thrown = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(caught) << "no invalid_argument for: " << message;
    EXPECT_EQ(thrown, message);
    EXPECT_EQ(err, "vx::Tensor error: " + message + "\n");
}

struct TensorErrorCase {
    std::function<void()> fn;
    std::string message;
};

inline void expect_tensor_errors(const std::vector<TensorErrorCase>& cases) {
    for (const TensorErrorCase& c : cases) {
        SCOPED_TRACE(c.message);
        expect_tensor_error(c.fn, c.message);
    }
}

} // namespace vx_test
