// Registering the program's kernels once per device: CPU kernels for devices
// offering the CPU parallel procedure, nothing for devices without it (no
// Metal device exists in this build).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/cpu/int8.h"
#include "core/graph/ggml_extensions.h"
#include "ggml-cpu.h"
#include "ggml-ext-impl.h"
#include "ggml-ext-plan.h"
#include "support/simulated_device.h"

using namespace vx_test;

namespace {

// Checks what registration leaves on a device and that repeating it adds nothing. The tests call
// vx_ggml_register_extensions on back-ends, then read the device's kernel list back as names
// starting with "vx." and compare names or counts with a baseline. The state under test belongs to
// the device, so two back-ends of one device must show one set of kernels. Registrar runs are
// counted per device in two maps shared by the whole file, which no test clears.
std::vector<std::string> program_kernels(ggml_backend_dev_t dev) {
    std::vector<std::string> names;
    for (const ggml_ext_kernel* k : ggml_ext_kernels(dev, GGML_OP_COUNT, false)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "vx.im2col.cpu.v1" passes, while a name with "vx." further in does not.
        if (k->name.rfind("vx.", 0) == 0) {
            names.push_back(k->name);
        }
    }
    return names;
}

// Only the presence of this address in a device's procedures matters here, as no test computes a
// graph; a call would report failure rather than pretend to have done work.
ggml_status no_parallel(ggml_backend_t, ggml_tensor*, ggml_custom_op_t, void*) {
    return GGML_STATUS_FAILED;
}

void* no_hook() {
    return nullptr;
}

// Leaving out procs gives a device that offers no procedures at all.
ggml_backend_dev_t device(const std::string& name, std::map<std::string, void*> procs = {}) {
    SimulatedDeviceConfig config;
    config.name  = name;
    config.procs = std::move(procs);
    return make_simulated_device(config);
}

TEST(KernelRegistration, CpuDeviceGetsEveryCpuKernelOnce) {
    ggml_backend_t first  = ggml_backend_cpu_init();
    ggml_backend_t second = ggml_backend_cpu_init();
    // The repeat check through the second back-end means something only if both share one device,
    // so the test stops here otherwise.
    ASSERT_EQ(ggml_backend_get_device(first), ggml_backend_get_device(second));
    vx_ggml_register_extensions(first);
    const std::vector<std::string> once = program_kernels(ggml_backend_get_device(first));
    // Priority order: the fused kernels (200) first, then registration order.
    EXPECT_EQ(once, (std::vector<std::string>{"vx.rms_norm_mul_rope.cpu.v1", "vx.group_norm_affine.cpu.v1",
                                              "vx.linear_i8.cpu.v1",
                                              "vx.quantize_i8_convrot.cpu.v1", "vx.linear_w4_convrot.cpu.v1",
                                              "vx.rope_apply.cpu.v1", "vx.modulate.cpu.v1",
                                              "vx.mul_mat_blas.cpu.v1", "vx.im2col.cpu.v1",
                                              "vx.conv_3d.cpu.v1", "vx.conv_3d_direct.cpu.v1",
                                              "vx.resampled_snake.cpu.v1"}));
    // A second call, and a second back-end of the same device, register nothing
    // (a repeated registration would abort on the duplicate names).
    vx_ggml_register_extensions(first);
    vx_ggml_register_extensions(second);
    EXPECT_EQ(program_kernels(ggml_backend_get_device(first)), once);
    // A null back-end must be accepted without a crash.
    vx_ggml_register_extensions(nullptr);
    ggml_backend_free(second);
    ggml_backend_free(first);
}

TEST(KernelRegistration, FollowsTheDevicesProcedures) {
    struct Case {
        const char*                  what;
        std::map<std::string, void*> procs;
        size_t                       kernels;
    };
    const Case cases[] = {
        {"CPU parallel procedure", {{GGML_EXT_CPU_PARALLEL_PROC, (void*)no_parallel}}, 6},
        {"Metal hooks",
         {{"ggml_ext_metal_device_v1", (void*)no_hook},
          {"ggml_ext_metal_buffer_v1", (void*)no_hook},
          {"ggml_ext_metal_submit_v1", (void*)no_hook}},
         0},
        {"no procedures", {}, 0},
    };
    // Numbers the device names, so the three cases run on RegistrationDevice0 to
    // RegistrationDevice2.
    int counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_backend_dev_t dev     = device("RegistrationDevice" + std::to_string(counter++), c.procs);
        ggml_backend_t     backend = ggml_backend_dev_init(dev, nullptr);
        vx_ggml_register_extensions(backend);
        vx_ggml_register_extensions(backend);
        EXPECT_EQ(program_kernels(dev).size(), c.kernels);
        ggml_backend_free(backend);
    }
}

// A family's registrar runs once on each device with the CPU procedure,
// however often extensions are registered and through however many back-ends;
// devices seen before it was added get it at their next registration.
std::map<ggml_backend_dev_t, int> first_runs, second_runs;

// A missing entry starts at 0, so one run gives 1, and a device the registrar never visited has no
// entry at all.
void first_registrar(ggml_backend_dev_t dev) {
    ++first_runs[dev];
}

void second_registrar(ggml_backend_dev_t dev) {
    ++second_runs[dev];
}

TEST(KernelRegistration, FamilyRegistrarsRunOncePerDevice) {
    ggml_backend_t cpu      = ggml_backend_cpu_init();
    ggml_backend_t cpu_too  = ggml_backend_cpu_init();
    ggml_backend_t early    = ggml_backend_dev_init(
        device("RegistrarEarlyDevice", {{GGML_EXT_CPU_PARALLEL_PROC, (void*)no_parallel}}), nullptr);
    ggml_backend_t late     = ggml_backend_dev_init(
        device("RegistrarLateDevice", {{GGML_EXT_CPU_PARALLEL_PROC, (void*)no_parallel}}), nullptr);
    ggml_backend_t no_procs = ggml_backend_dev_init(device("RegistrarBareDevice"), nullptr);
    const std::vector<ggml_backend_t> all = {cpu, cpu_too, early, late, no_procs};
    // Only these two devices are registered before the first registrar is added; the late and bare
    // ones are met afterwards.
    vx_ggml_register_extensions(cpu);
    vx_ggml_register_extensions(early);
    const size_t early_kernels = program_kernels(ggml_backend_get_device(early)).size();

    ASSERT_TRUE(vx_ggml_add_cpu_registrar(first_registrar));
    // The CPU device comes up four times here, through two back-ends in two rounds, and must still
    // count 1.
    for (int round = 0; round < 2; ++round) {
        for (ggml_backend_t b : all) {
            vx_ggml_register_extensions(b);
        }
    }
    // By now all the devices have been registered, so this registrar can reach them only through a
    // later call.
    ASSERT_TRUE(vx_ggml_add_cpu_registrar(second_registrar));
    for (ggml_backend_t b : all) {
        vx_ggml_register_extensions(b);
        vx_ggml_register_extensions(b);
    }
    // Comparing whole maps also proves that the bare device was never visited, since an entry for
    // it would break equality.
    for (auto* runs : {&first_runs, &second_runs}) {
        EXPECT_EQ(*runs, (std::map<ggml_backend_dev_t, int>{{ggml_backend_get_device(cpu), 1},
                                                            {ggml_backend_get_device(early), 1},
                                                            {ggml_backend_get_device(late), 1}}));
    }
    // The program's own kernels were not registered again.
    EXPECT_EQ(program_kernels(ggml_backend_get_device(early)).size(), early_kernels);
    for (ggml_backend_t b : all) {
        ggml_backend_free(b);
    }
}

// Calls register_i8 directly, without going through vx_ggml_register_extensions, so the second
// call meets the duplicate name. The death assertion runs that call in a child process and looks
// for the failed expression's text in its error output.
TEST(KernelRegistrationDeathTest, DuplicateKernelAborts) {
    ggml_backend_dev_t dev = device("DuplicateDevice");
    vx_cpu::register_i8(dev);
    EXPECT_DEATH(vx_cpu::register_i8(dev), testing::HasSubstr("ggml_ext_register_kernel(device, &d)"));
}

} // namespace
