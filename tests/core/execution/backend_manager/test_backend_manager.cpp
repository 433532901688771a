// The back-end manager over the CPU and simulated GPU devices: construction
// from the three texts, validation errors, the per-device cache, device lists,
// split modes, the VX_VK_DEVICE choice and kernel registration per device.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/execution/backend_manager.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-backend-impl.h"
#include "ggml-ext-impl.h"
#include "ggml-ext-plan.h"
#include "support/capture.h"
#include "support/simulated_device.h"

namespace {

using vx_test::LogCapture;

// Offered by the KernelGPU device under GGML_EXT_CPU_PARALLEL_PROC. It makes the procedure
// available for lookup but runs no work, and reports failure if it is called.
ggml_status no_parallel(ggml_backend_t, ggml_tensor*, ggml_custom_op_t, void*) { return GGML_STATUS_FAILED; }

// The four device handles are null until register_devices fills them, which the fixture does
// before each test body. Tests compare them with a back-end's device to see which device a name
// led to.
ggml_backend_dev_t g_vulkan0 = nullptr;
ggml_backend_dev_t g_mtl     = nullptr;
ggml_backend_dev_t g_kernel  = nullptr;
ggml_backend_dev_t g_split   = nullptr;

// Vulkan0 is the first GPU and so the default device.
void register_devices() {
    // The static initialiser runs once per process although SetUp calls this before every test.
    // Device registration is process-wide, so a second run would add each device again.
    static const bool done = [] {
        vx_backend_load_all_once();
        auto add = [](const char* name, const char* registry, std::map<std::string, void*> procs = {}) {
            vx_test::SimulatedDeviceConfig cfg;
            cfg.name          = name;
            cfg.registry_name = registry;
            cfg.procs         = std::move(procs);
            ggml_backend_dev_t dev = vx_test::make_simulated_device(cfg);
            vx_test::register_simulated_device(dev);
            return dev;
        };
        g_vulkan0 = add("Vulkan0", "Vulkan");
        g_mtl     = add("MTL0", "MTL");
        // This device and the next each carry one extra procedure. Keeping them on separate
        // devices lets a test see kernel registration or row splitting without the other, and lets
        // Vulkan0 serve as the device that has neither.
        g_kernel  = add("KernelGPU0", "KernelGPU", {{GGML_EXT_CPU_PARALLEL_PROC, (void*)no_parallel}});
        g_split   = add("SplitGPU0", "SplitGPU", {{"ggml_backend_split_buffer_type", vx_test::simulated_split_procedure()}});
        return true;
    }();
    (void)done;
}

// Accepts null so that a failed lookup shows up as a mismatch in the expectation and does not
// crash the test.
ggml_backend_dev_t device_of(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
}

// Makes sure the devices exist before each test. The tests create their own managers, so cached
// back-ends are not carried from one test to the next, while the devices are shared.
class BackendManager : public ::testing::Test {
protected:
    void SetUp() override { register_devices(); }
};

TEST_F(BackendManager, NullTextsUseTheDefaultDeviceEverywhere) {
    VXBackendManager manager;
    std::string      error;
    ASSERT_TRUE(manager.init(nullptr, nullptr, nullptr, &error)) << error;
    ggml_backend_t diffusion = manager.runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    ASSERT_NE(diffusion, nullptr);
    EXPECT_EQ(device_of(diffusion), g_vulkan0);
    // The same pointer, not just the same device: modules that resolve to one device share the
    // manager's cached back-end.
    EXPECT_EQ(manager.runtime_backend(VX_BACKEND_MODULE_VAE), diffusion);
    EXPECT_EQ(manager.params_backend(VX_BACKEND_MODULE_TE), diffusion);
    // With no text for the weights, a module's weights live where it computes.
    EXPECT_TRUE(manager.params_backend_follows_runtime(VX_BACKEND_MODULE_TE));
    EXPECT_FALSE(manager.params_backend_is_disk(VX_BACKEND_MODULE_TE));
    EXPECT_FALSE(manager.runtime_backend_is_cpu(VX_BACKEND_MODULE_TE));
    EXPECT_EQ(manager.runtime_backends(VX_BACKEND_MODULE_UPSCALER), std::vector<ggml_backend_t>{diffusion});
    EXPECT_EQ(manager.split_mode(VX_BACKEND_MODULE_DIFFUSION), 0);
    // The simulated device cannot wrap host memory.
    EXPECT_FALSE(manager.runtime_backend_supports_host_buffer(VX_BACKEND_MODULE_DIFFUSION));
}

TEST_F(BackendManager, CpuComputeWithWeightsOnDisk) {
    VXBackendManager manager;
    ASSERT_TRUE(manager.init("cpu", "disk", nullptr));
    ggml_backend_t cpu = manager.runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    ASSERT_NE(cpu, nullptr);
    EXPECT_TRUE(manager.runtime_backend_is_cpu(VX_BACKEND_MODULE_DIFFUSION));
    EXPECT_TRUE(manager.params_backend_is_disk(VX_BACKEND_MODULE_DIFFUSION));
    EXPECT_FALSE(manager.params_backend_follows_runtime(VX_BACKEND_MODULE_DIFFUSION));
    // "disk" is a place for weights and not a device, so the query still answers with the compute
    // back-end. Callers have to ask params_backend_is_disk to tell the two apart: the pointer
    // equals the runtime one even though params_backend_follows_runtime is false.
    EXPECT_EQ(manager.params_backend(VX_BACKEND_MODULE_DIFFUSION), cpu);
    EXPECT_TRUE(manager.params_backend_is_cpu(VX_BACKEND_MODULE_DIFFUSION));
    EXPECT_TRUE(manager.runtime_backend_supports_host_buffer(VX_BACKEND_MODULE_DIFFUSION));
}

TEST_F(BackendManager, WeightsOnAnotherDevice) {
    VXBackendManager manager;
    // The texts are, in order, compute devices, weight devices and split modes. Diffusion has no
    // item in the second text, so its weights stay on the GPU. "Disk" and "Row" show that these
    // words are matched without regard to case.
    ASSERT_TRUE(manager.init("vulkan0", "te=cpu,vae=Disk", "Row,vae=layer"));
    ggml_backend_t gpu = manager.runtime_backend(VX_BACKEND_MODULE_TE);
    ggml_backend_t cpu = manager.params_backend(VX_BACKEND_MODULE_TE);
    EXPECT_EQ(device_of(gpu), g_vulkan0);
    ASSERT_NE(cpu, nullptr);
    EXPECT_TRUE(vx_backend_is_cpu(cpu));
    EXPECT_EQ(manager.params_backend(VX_BACKEND_MODULE_VAE), gpu);
    EXPECT_TRUE(manager.params_backend_is_disk(VX_BACKEND_MODULE_VAE));
    EXPECT_EQ(manager.params_backend(VX_BACKEND_MODULE_DIFFUSION), gpu);
    // Row is 1 and layer is 0. Diffusion takes the default "Row", while the item vae=layer
    // overrides it for the VAE.
    EXPECT_EQ(manager.split_mode(VX_BACKEND_MODULE_DIFFUSION), 1);
    EXPECT_EQ(manager.split_mode(VX_BACKEND_MODULE_VAE), 0);
}

TEST_F(BackendManager, ValidationErrors) {
    // Each row fills one of the three texts and leaves the other two null, so the error can come
    // from that text alone. init itself must fail; a bad name may not wait until a module first
    // asks for its back-end.
    const struct {
        const char* backend;
        const char* params;
        const char* split;
        const char* error;
    } cases[] = {
        {"diffusion=disk", nullptr, nullptr, "backend 'disk' is only supported by params_backend"},
        {"disk", nullptr, nullptr, "backend 'disk' is only supported by params_backend"},
        {"diffusion=mtl&auto", nullptr, nullptr, "default backend token is not allowed in a device list 'mtl&auto'"},
        {"vae=&", nullptr, nullptr, "invalid backend device list '&'"},
        {"te=vulkan0&nosuchdevice", nullptr, nullptr, "backend 'nosuchdevice' was not found"},
        {"nosuchdevice", nullptr, nullptr, "backend 'nosuchdevice' was not found"},
        {nullptr, "vulkan0&mtl", nullptr, "params_backend does not accept device lists ('vulkan0&mtl')"},
        {nullptr, "te=nowhere", nullptr, "backend 'nowhere' was not found"},
        {nullptr, nullptr, "diffusion=rows", "invalid split mode 'rows' (expected layer or row)"},
        {nullptr, nullptr, "Columns", "invalid split mode 'Columns' (expected layer or row)"},
        {"foo=cpu", nullptr, nullptr, "unknown backend module 'foo'"},
        {nullptr, "vae=", nullptr, "invalid backend assignment 'vae='"},
        {nullptr, nullptr, "=row", "invalid backend assignment '=row'"},
    };
    for (const auto& c : cases) {
        VXBackendManager manager;
        std::string      error;
        EXPECT_FALSE(manager.init(c.backend, c.params, c.split, &error))
            << (c.backend ? c.backend : "") << " | " << (c.params ? c.params : "") << " | " << (c.split ? c.split : "");
        EXPECT_EQ(error, c.error);
    }
    VXBackendManager manager;
    // The accepted neighbours of the rejected rows: a device list for compute, default names
    // standing alone and not inside a list, disk for weights, and split modes in any case.
    EXPECT_TRUE(manager.init("diffusion=vulkan0&MTL0,te=gpu,vae=auto", "diffusion=cpu,te=disk", "ROW,te=Layer"));
}

TEST_F(BackendManager, NamesOfOneDeviceShareOneBackend) {
    VXBackendManager manager;
    // The upscaler list names four entries, but three of them mean MTL0. Duplicates are dropped by
    // device and the first appearance sets the order, which leaves MTL0 and then Vulkan0.
    ASSERT_TRUE(manager.init("diffusion=metal,te=mtl,vae=MTL0,upscaler=mtl0&METAL&vulkan0&mtl", nullptr, nullptr));
    ggml_backend_t mtl = manager.runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    ASSERT_NE(mtl, nullptr);
    EXPECT_EQ(device_of(mtl), g_mtl);
    EXPECT_EQ(manager.runtime_backend(VX_BACKEND_MODULE_TE), mtl);
    EXPECT_EQ(manager.runtime_backend(VX_BACKEND_MODULE_VAE), mtl);
    EXPECT_EQ(manager.init_cached_backend(" Metal "), mtl);
    const std::vector<ggml_backend_t> list = manager.runtime_backends(VX_BACKEND_MODULE_UPSCALER);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], mtl);
    EXPECT_EQ(device_of(list[1]), g_vulkan0);
    // For a module with a device list, the single-device query returns the first of the list.
    EXPECT_EQ(manager.runtime_backend(VX_BACKEND_MODULE_UPSCALER), mtl);
    // The default names resolve to the default device's cached back-end.
    EXPECT_EQ(manager.init_cached_backend("auto"), list[1]);

    // Capture starts here, so the count covers the failed lookup alone: it must return null and
    // log its message exactly once.
    LogCapture log;
    EXPECT_EQ(manager.init_cached_backend("nosuchdevice"), nullptr);
    EXPECT_EQ(log.count("backend 'nosuchdevice' was not found"), 1u);

    // After reset the manager is empty again and queries go to the default device.
    manager.reset();
    // Diffusion was assigned to metal before the reset, so getting Vulkan0 shows that the
    // assignment has gone along with the cache.
    EXPECT_EQ(device_of(manager.runtime_backend(VX_BACKEND_MODULE_DIFFUSION)), g_vulkan0);
}

TEST_F(BackendManager, KernelsAreRegisteredOncePerDevice) {
    auto program_kernels = [] {
        size_t n = 0;
        for (const ggml_ext_kernel* k : ggml_ext_kernels(g_kernel, GGML_OP_COUNT, false)) {
            // rfind with position 0 tests whether the name starts with "vx.". The comparison
            // yields 0 or 1, which is added to n, so kernels with other names do not count.
            n += k->name.rfind("vx.", 0) == 0;
        }
        return n;
    };
    // Registering a device's kernels twice would abort on the duplicate names.
    VXBackendManager first;
    // One item uses the device name and the other the registry name in lower case. Both must reach
    // the same cached back-end and trigger one registration.
    ASSERT_TRUE(first.init("diffusion=KernelGPU0,vae=kernelgpu", nullptr, nullptr));
    ggml_backend_t backend = first.runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(program_kernels(), 6u);
    EXPECT_EQ(first.runtime_backend(VX_BACKEND_MODULE_VAE), backend);
    VXBackendManager second;
    ASSERT_TRUE(second.init("KernelGPU0", nullptr, nullptr));
    ggml_backend_t other = second.runtime_backend(VX_BACKEND_MODULE_TE);
    ASSERT_NE(other, nullptr);
    // Back-ends are cached per manager, but kernels belong to the device, which outlives any one
    // manager. The second manager makes its own back-end and must notice that the kernels are
    // already there: the count stays at six.
    EXPECT_NE(other, backend);
    EXPECT_EQ(program_kernels(), 6u);
}

TEST_F(BackendManager, SplitBufferTypeGetsSixtyFourFractions) {
    VXBackendManager manager;
    ASSERT_TRUE(manager.init("SplitGPU0", nullptr, "row"));
    ggml_backend_t backend = manager.runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    ASSERT_NE(backend, nullptr);
    // The call record is shared state, so it is cleared before each part. Otherwise an earlier
    // call could satisfy the checks.
    vx_test::simulated_split_call() = {};
    EXPECT_EQ(manager.split_buffer_type(backend, {0.5f, 0.25f, 0.25f}), vx_test::simulated_split_buffer_type());
    EXPECT_EQ(vx_test::simulated_split_call().main_device, 0);
    // The procedure receives a fixed array of 64 fractions. The three given values fill its start
    // and the other 61 must be zero, not left unset.
    std::vector<float> expected(64, 0.0f);
    expected[0] = 0.5f;
    expected[1] = expected[2] = 0.25f;
    EXPECT_EQ(vx_test::simulated_split_call().fractions, expected);

    vx_test::simulated_split_call() = {};
    EXPECT_EQ(manager.split_buffer_type(nullptr, {1.0f}), nullptr);
    EXPECT_EQ(manager.split_buffer_type(manager.init_cached_backend("vulkan0"), {1.0f}), nullptr);
    // The cleared record holds -1, and a call would have stored a device number, as the 0 above
    // shows. So neither the null back-end nor Vulkan0, which has no split procedure, led to a
    // call.
    EXPECT_EQ(vx_test::simulated_split_call().main_device, -1);
}

TEST_F(BackendManager, EnvironmentDeviceChoice) {
    // Every row ends on Vulkan0, so the device alone cannot tell the outcomes apart; the logged
    // message does. " +0x" reads as 0 because the blank and the plus sign are skipped and reading
    // stops at the x. "7" is a valid number, but no device is called Vulkan7.
    const struct {
        const char* value;
        const char* message;
        ggml_backend_dev_t* expected;
    } cases[] = {
        {"0", "Selecting Vulkan0 as main device by env var VX_VK_DEVICE", &g_vulkan0},
        {" +0x", "Selecting Vulkan0 as main device by env var VX_VK_DEVICE", &g_vulkan0},
        {"abc",
         "VX_VK_DEVICE environment variable is not a valid integer (abc). Falling back to the default device.",
         &g_vulkan0},
        {"99999999999999999999999",
         "VX_VK_DEVICE environment variable value is out of range for `unsigned long long` type "
         "(99999999999999999999999). Falling back to the default device.",
         &g_vulkan0},
        {"7", "Device Vulkan7 requested by VX_VK_DEVICE was not found. Falling back to the default device.",
         &g_vulkan0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(setenv("VX_VK_DEVICE", c.value, 1), 0);
        LogCapture       log;
        VXBackendManager manager;
        ASSERT_TRUE(manager.init(nullptr, nullptr, nullptr));
        EXPECT_EQ(device_of(manager.runtime_backend(VX_BACKEND_MODULE_DIFFUSION)), *c.expected);
        // Exactly one message per manager: init and the query after it must not each report the
        // choice.
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // The variable belongs to the whole process and would otherwise steer the default device of
    // tests that run later.
    unsetenv("VX_VK_DEVICE");
}

} // namespace
