// The simulated devices of the test support: what they report, lookups after
// registration, buffers off the host, and computing on the CPU.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "support/simulated_device.h"

using namespace vx_test;

// Checks the simulated device that other tests build on, first for what it reports and then for
// real work. One test compares the reported properties with the configuration and looks the device
// up by name before and after registration. The other allocates a graph in the device's own
// buffers, computes it, and follows the allocated bytes from allocation back to zero.
TEST(SimulatedDevice, ReportsItsConfigurationAndIsFoundOnceRegistered) {
    SimulatedDeviceConfig config;
    config.name         = "CUDA7";
    config.memory_free  = size_t(4) << 30;
    config.memory_total = size_t(6) << 30;
    config.async        = true;
    ggml_backend_dev_t dev = make_simulated_device(config);

    EXPECT_TRUE(is_simulated_device(dev));
    EXPECT_FALSE(is_simulated_device(ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0)));
    EXPECT_STREQ(ggml_backend_dev_name(dev), "CUDA7");
    EXPECT_STREQ(ggml_backend_reg_name(ggml_backend_dev_backend_reg(dev)), "CUDA");
    EXPECT_EQ(ggml_backend_dev_type(dev), GGML_BACKEND_DEVICE_TYPE_GPU);
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(dev, &props);
    EXPECT_EQ(props.memory_free, size_t(4) << 30);
    EXPECT_EQ(props.memory_total, size_t(6) << 30);
    EXPECT_TRUE(props.caps.async);
    EXPECT_TRUE(props.caps.events);
    // Memory figures can be changed after creation, free bytes first and total second, and later
    // queries see the new values.
    set_simulated_memory(dev, 1, 2);
    size_t free_bytes = 0, total_bytes = 0;
    ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
    EXPECT_EQ(free_bytes, 1u);
    EXPECT_EQ(total_bytes, 2u);

    // The lookup ignores case, so the null result here is due to the missing registration, not to
    // the spelling.
    EXPECT_EQ(ggml_backend_dev_by_name("cuda7"), nullptr);
    register_simulated_device(dev);
    EXPECT_EQ(ggml_backend_dev_by_name("cuda7"), dev);
    bool listed = false;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        listed = listed || ggml_backend_dev_get(i) == dev;
    }
    EXPECT_TRUE(listed);
}

TEST(SimulatedDevice, ComputesOnTheCpuWithBuffersOffTheHost) {
    ggml_backend_dev_t dev = make_simulated_device({});
    ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
    EXPECT_STREQ(ggml_backend_name(backend), "Vulkan0");
    EXPECT_FALSE(ggml_backend_is_cpu(backend));
    EXPECT_FALSE(ggml_backend_buft_is_host(ggml_backend_dev_buffer_type(dev)));
    EXPECT_EQ(ggml_backend_get_alignment(backend), 64u);
    // The device refuses CPU buffers, so graph tensors must come from its own buffer type.
    EXPECT_FALSE(ggml_backend_supports_buft(backend, ggml_backend_cpu_buffer_type()));

    // With no_alloc set, the context holds only tensor and graph metadata; the data addresses come
    // from the graph allocator below.
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true});
    ggml_tensor* a    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* out  = ggml_mul(ctx, a, a);
    ggml_cgraph* g    = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_dev_buffer_type(dev));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
    EXPECT_GT(simulated_allocated_bytes(dev), 0u);
    const float values[4] = {1, 2, 3, 4};
    // Values can be set only after allocation, when the tensor has a buffer.
    ggml_backend_tensor_set(a, values, 0, sizeof(values));
    ASSERT_EQ(ggml_backend_graph_compute(backend, g), GGML_STATUS_SUCCESS);
    std::vector<float> result(4);
    ggml_backend_tensor_get(out, result.data(), 0, sizeof(values));
    EXPECT_EQ(result, (std::vector<float>{1, 4, 9, 16}));
    EXPECT_EQ(simulated_graph_computes(dev), 1u);

    // The allocator owns the buffer behind both tensors, so the result is read before this call,
    // after which the device's byte count must be back at 0.
    ggml_gallocr_free(alloc);
    EXPECT_EQ(simulated_allocated_bytes(dev), 0u);
    ggml_backend_free(backend);
    ggml_free(ctx);
}
