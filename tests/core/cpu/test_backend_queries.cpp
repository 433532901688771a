// Back-end queries: device-name tests, the CPU answer, implicit-GEMM
// convolution by device kind and the CPU thread-count setter.
#include <gtest/gtest.h>

#include "core/graph/ggml_extend_backend.h"
#include "ggml-cpu.h"
#include "support/simulated_device.h"

using namespace vx_test;

namespace {

// Owns a back-end made over a simulated device of the given name and type, a GPU unless told
// otherwise. The destructor frees the handle, so keep each object a named local and do not copy
// it.
struct Backend {
    explicit Backend(const char* name, enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU) {
        SimulatedDeviceConfig config;
        config.name = name;
        config.type = type;
        backend     = ggml_backend_dev_init(make_simulated_device(config), nullptr);
    }
    ~Backend() { ggml_backend_free(backend); }
    ggml_backend_t backend;
};

TEST(BackendQueries, DeviceNameContainsLowerCased) {
    Backend metal("Metal");
    Backend cuda("CUDA1");
    EXPECT_TRUE(vx_backend_is(metal.backend, "metal"));
    // Case is ignored and the match may start anywhere: "TAL" is found inside "metal".
    EXPECT_TRUE(vx_backend_is(metal.backend, "TAL"));
    // An empty string is part of any name, so the false for a null back-end below comes from the
    // null alone.
    EXPECT_TRUE(vx_backend_is(metal.backend, ""));
    EXPECT_FALSE(vx_backend_is(metal.backend, "CUDA"));
    EXPECT_TRUE(vx_backend_is(cuda.backend, "CUDA"));
    EXPECT_TRUE(vx_backend_is(cuda.backend, "cuda1"));
    EXPECT_FALSE(vx_backend_is(nullptr, ""));
    EXPECT_FALSE(vx_backend_is_cpu(nullptr));
    EXPECT_FALSE(vx_backend_is_cpu(cuda.backend));
    // "CUDA1" passed the name test above, so a matching name alone does not earn a yes here.
    EXPECT_FALSE(vx_backend_supports_cuda_mma(cuda.backend));
    EXPECT_FALSE(vx_backend_supports_hip_mma(cuda.backend));
}

TEST(BackendQueries, ImplicitGemmByDeviceKind) {
    // The expected answers with the query's last argument false (two_d) and true (three_d).
    struct Case {
        const char* name;
        bool        two_d, three_d;
    };
    for (const Case& c : {Case{"CUDA0", false, true}, Case{"ROCm0", false, true}, Case{"Vulkan0", true, true},
                          Case{"MUSA0", true, true}, Case{"Metal", false, false}}) {
        SCOPED_TRACE(c.name);
        Backend b(c.name);
        EXPECT_EQ(vx_backend_supports_conv_implicit_gemm(b.backend, false), c.two_d);
        EXPECT_EQ(vx_backend_supports_conv_implicit_gemm(b.backend, true), c.three_d);
    }
    // Four of the five devices above answer true for this flag, so the null back-end decides the
    // result.
    EXPECT_FALSE(vx_backend_supports_conv_implicit_gemm(nullptr, true));
}

TEST(BackendQueries, CpuBackendAndThreadCount) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_TRUE(vx_backend_is_cpu(cpu));
    EXPECT_TRUE(vx_backend_is_cpu(cpu)); // answered from the cache
    EXPECT_TRUE(vx_backend_cpu_set_n_threads(cpu, 3));
    ggml_backend_free(cpu);

    Backend metal("Metal");
    EXPECT_FALSE(vx_backend_cpu_set_n_threads(metal.backend, 3));
    // A CPU-type device whose registry offers no setter.
    Backend plain("PlainCpu", GGML_BACKEND_DEVICE_TYPE_CPU);
    // The device type is enough for this answer, so the refusal that follows comes from the
    // missing setter.
    EXPECT_TRUE(vx_backend_is_cpu(plain.backend));
    EXPECT_FALSE(vx_backend_cpu_set_n_threads(plain.backend, 3));
    EXPECT_FALSE(vx_backend_cpu_set_n_threads(nullptr, 3));
}

} // namespace
