// Shared helpers of the host tensor tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "runtime/rng.h"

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

} // namespace vx_test
