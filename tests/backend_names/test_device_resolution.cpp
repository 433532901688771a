// Device-name resolution over the CPU device and simulated GPU devices, the
// name-list helpers and the system-information text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/ggml_extend_backend.h"
#include "support/simulated_device.h"

namespace {

// Loads the real backends, then adds the simulated devices in a fixed order. The static
// initializer runs once per process, so a repeated call cannot register the same devices twice.
void register_devices() {
    static const bool done = [] {
        vx_backend_load_all_once();
        for (const char* name : {"CUDA0", "CUDA1"}) {
            vx_test::SimulatedDeviceConfig cfg;
            cfg.name          = name;
            cfg.registry_name = "CUDA";
            vx_test::register_simulated_device(vx_test::make_simulated_device(cfg));
        }
        vx_test::SimulatedDeviceConfig mtl;
        // The device name and the registry name differ on purpose, so "mtl" and "metal" cannot
        // match by device name and must reach GPU7 through its registry.
        mtl.name          = "GPU7";
        mtl.registry_name = "MTL";
        mtl.type          = GGML_BACKEND_DEVICE_TYPE_IGPU;
        vx_test::register_simulated_device(vx_test::make_simulated_device(mtl));
        return true;
    }();
    (void)done;
}

// Case and surrounding blanks are ignored, and an empty name means the default device. "CUD" shows
// that a partial name is enough, while "CUDA10" must not fall back to CUDA1, which is only its
// beginning.
TEST(DeviceResolution, NamesResolveInRuleOrder) {
    register_devices();
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"  Auto ", "CUDA0"}, {"", "CUDA0"},       {"default", "CUDA0"}, {"gpu", "CUDA0"},
        {"cuda", "CUDA0"},    {"cuda1", "CUDA1"},  {"CUD", "CUDA0"},     {"METAL", "GPU7"},
        {"metal", "GPU7"},    {"mtl", "GPU7"},     {"cpu", "CPU"},       {"nothing", ""},
        {"CUDA10", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx_backend_resolve_name(c.name), c.expected) << "name '" << c.name << "'";
    }
}

TEST(DeviceResolution, ListsAndTokens) {
    EXPECT_EQ(split_device_list("cuda0&  &cuda1"), (std::vector<std::string>{"cuda0", "cuda1"}));
    // An empty item in the middle is kept, but the one after a trailing separator is not.
    EXPECT_EQ(split_copy("a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(split_copy("", ',').empty());
    EXPECT_TRUE(is_default_backend_token(" AUTO "));
    EXPECT_TRUE(is_disk_backend_token("Disk"));
    EXPECT_FALSE(is_disk_backend_token("cpu"));
    // A null or blank server list counts as success with nothing to add.
    EXPECT_TRUE(vx_add_rpc_servers(nullptr));
    EXPECT_TRUE(vx_add_rpc_servers("   "));
}

TEST(DeviceResolution, CpuBackendAndSystemInformation) {
    ggml_backend_t cpu = vx_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    EXPECT_TRUE(vx_backend_is_cpu(cpu));
    ggml_backend_free(cpu);
    const std::string info = vx_get_system_info();
    // rfind with position 0 matches only at the very start of the text.
    EXPECT_EQ(info.rfind("Devices: \n  #0: ", 0), 0u) << info;
    EXPECT_THAT(info, ::testing::HasSubstr("CPU Features: "));
    // The text ends either in the separator after the last feature or, with no features listed, in
    // the heading itself.
    EXPECT_TRUE(info.size() >= 3 && (info.compare(info.size() - 3, 3, " | ") == 0 ||
                                     info.compare(info.size() - 14, 14, "CPU Features: ") == 0))
        << info;
    EXPECT_EQ(vx_get_system_info(), vx_get_system_info());
}

} // namespace
