// Test set-up for the CPU kernels: a CPU back-end with the program's kernels
// registered, small graphs whose tensors live in one CPU buffer, and tests
// repeated for every instruction set the machine offers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cpu/isa.h"
#include "core/graph/ggml_extensions.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace vx_test {

// A CPU back-end of `threads` threads with the extension kernels; the caller frees it.
inline ggml_backend_t extension_backend(int threads) {
    ggml_backend_t b = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(b, threads);
    vx_ggml_register_extensions(b);
    return b;
}

inline ggml_backend_t kernel_backend() {
    static ggml_backend_t backend = extension_backend(4);
    return backend;
}

// Tensors are created first, then allocated together; values are set and
// read through the back-end.
class KernelGraph {
public:
    KernelGraph() {
        ctx_   = ggml_init({ggml_tensor_overhead() * 64 + 4 * ggml_graph_overhead(), nullptr, true});
        graph_ = ggml_new_graph(ctx_);
    }
    ~KernelGraph() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    KernelGraph(const KernelGraph&)            = delete;
    KernelGraph& operator=(const KernelGraph&) = delete;

    ggml_context* ctx() const { return ctx_; }
    ggml_cgraph*  graph() const { return graph_; }

    ggml_tensor* tensor(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return ggml_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3);
    }

    // Adds the node to the graph and allocates every tensor.
    void finish(ggml_tensor* out) {
        ggml_build_forward_expand(graph_, out);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, kernel_backend());
        ASSERT_NE(buffer_, nullptr);
    }

    ggml_status compute() { return ggml_backend_graph_compute(kernel_backend(), graph_); }

    template <typename T>
    static void set(ggml_tensor* t, const std::vector<T>& v) {
        ASSERT_EQ(v.size() * sizeof(T), ggml_nbytes(t));
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    // An F16 tensor set to `v` rounded to F16.
    static void set_half(ggml_tensor* t, const std::vector<float>& v) {
        std::vector<ggml_fp16_t> half(v.size());
        ggml_cpu_fp32_to_fp16(v.data(), half.data(), static_cast<int64_t>(v.size()));
        set(t, half);
    }
    template <typename T>
    static std::vector<T> get(const ggml_tensor* t) {
        std::vector<T> v(ggml_nbytes(t) / sizeof(T));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    }

private:
    ggml_context*         ctx_    = nullptr;
    ggml_cgraph*          graph_  = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

inline std::vector<float> random_floats(std::mt19937& rng, size_t n, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float>                    v(n);
    for (float& x : v) {
        x = d(rng);
    }
    return v;
}

template <typename T>
std::vector<T> random_bytes(std::mt19937& rng, size_t n) {
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<T>                     v(n);
    for (T& x : v) {
        x = static_cast<T>(static_cast<uint8_t>(d(rng)));
    }
    return v;
}

// Runs the test body once per instruction set the machine offers.
class IsaTest : public ::testing::TestWithParam<vx_cpu::Isa> {
protected:
    void SetUp() override { vx_cpu::cap_isa(GetParam()); }
    void TearDown() override { vx_cpu::cap_isa(vx_cpu::Isa::avx512); }
};

inline std::vector<vx_cpu::Isa> available_isas() {
    std::vector<vx_cpu::Isa> out;
    for (vx_cpu::Isa isa : {vx_cpu::Isa::scalar, vx_cpu::Isa::avx2, vx_cpu::Isa::avx512}) {
        if (static_cast<int>(isa) <= static_cast<int>(vx_cpu::detected_isa())) {
            out.push_back(isa);
        }
    }
    return out;
}

inline std::string isa_param_name(const ::testing::TestParamInfo<vx_cpu::Isa>& info) {
    return vx_cpu::isa_name(info.param);
}

#define VX_INSTANTIATE_ISA_TESTS(suite) \
    INSTANTIATE_TEST_SUITE_P(Isa, suite, ::testing::ValuesIn(vx_test::available_isas()), vx_test::isa_param_name)

// Bit-level equality of floats, reporting the first difference.
inline ::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// |a - b| <= tol * max(|b|, 1e-30) element by element.
inline ::testing::AssertionResult near_relative(const std::vector<float>& a, const std::vector<float>& b, double tol) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const double diff = std::fabs(double(a[i]) - double(b[i]));
        if (diff > tol * std::fmax(std::fabs(double(b[i])), 1e-30)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace vx_test
