// Placement of the components' weights over hand-made devices: compute device
// first, then RAM, another GPU and disk, with the compute reserves and the
// weights of other components that share a device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/execution/backend_fit.h"

namespace {

using namespace vx::backend_fit;

constexpr int64_t MiB = 1048576;
constexpr int64_t GiB = 1073741824;

std::vector<Component> components(int64_t dit, int64_t te, int64_t vae) {
    std::vector<Component> c(3);
    const char* names[]      = {"DiT", "Conditioner", "VAE"};
    const int64_t reserves[] = {2 * GiB, 2 * GiB, 1 * GiB};
    const int64_t sizes[]    = {dit, te, vae};
    for (int i = 0; i < 3; ++i) {
        c[i].priority         = i;
        c[i].name             = names[i];
        c[i].params_bytes     = sizes[i];
        c[i].compute_reserve  = reserves[i];
        c[i].max_tensor_bytes = sizes[i] / 8; // eight equal weights each
    }
    return c;
}

Device device(const char* name, int64_t budget, enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU) {
    Device d;
    d.name         = name;
    d.description  = "test device";
    d.free_bytes   = budget + 512 * MiB;
    d.budget_bytes = budget;
    d.type         = type;
    return d;
}

Runtime runtime(const std::string& names, std::vector<int64_t> indices) {
    Runtime r;
    r.devices        = names;
    r.device_indices = std::move(indices);
    return r;
}

struct Placed {
    int placement;
    int64_t device;
    bool operator==(const Placed& o) const { return placement == o.placement && device == o.device; }
};

std::ostream& operator<<(std::ostream& os, const Placed& p) { return os << "{" << p.placement << "," << p.device << "}"; }

std::vector<Placed> placements(const Plan& plan) {
    std::vector<Placed> out;
    for (const Decision& d : plan.decisions) {
        out.push_back({d.placement, d.device});
    }
    return out;
}

TEST(ComputePlan, WithoutRuntimesEverythingComputesOnTheBestGpu) {
    // The GPU wins over the integrated GPU with more budget.
    const std::vector<Device> devices = {device("IGPU0", 40 * GiB, GGML_BACKEND_DEVICE_TYPE_IGPU),
                                         device("GPU0", 10 * GiB)};
    const Plan plan = compute_plan(components(4 * GiB, 2 * GiB, 0), devices, 16 * GiB, {});
    ASSERT_TRUE(plan.valid);
    EXPECT_EQ(plan.primary_device, 1);
    ASSERT_EQ(plan.runtimes.size(), 3u);
    for (const Runtime& r : plan.runtimes) {
        EXPECT_EQ(r.devices, "GPU0");
        EXPECT_EQ(r.device_indices, std::vector<int64_t>{1});
    }
    // A component without weights keeps the initial decision.
    EXPECT_EQ(placements(plan), (std::vector<Placed>{{0, 1}, {0, 1}, {3, -1}}));

    // Only an integrated GPU with a budget: it becomes the primary device.
    EXPECT_EQ(compute_plan(components(GiB, 0, 0), {device("IGPU0", GiB, GGML_BACKEND_DEVICE_TYPE_IGPU),
                                                   device("GPU0", 0)},
                           -1, {})
                  .primary_device,
              0);
}

TEST(ComputePlan, WithoutRuntimesAndBudgetsThePlanIsInvalid) {
    const Plan plan = compute_plan(components(GiB, GiB, GiB), {device("GPU0", 0), device("GPU1", -5)}, 64 * GiB, {});
    EXPECT_FALSE(plan.valid);
    EXPECT_EQ(plan.primary_device, -1);
}

TEST(ComputePlan, OverflowGoesToRamThenAnotherGpuThenDisk) {
    // DiT 8 GiB fits a 12 GiB device next to the reserves; the 4 GiB text
    // encoder then no longer does.
    const struct {
        const char*         what;
        int64_t             ram;
        bool                second_gpu;
        std::vector<Placed> expected;
    } cases[] = {
        // RAM budget 16 - 2 = 14 GiB holds te, then vae (whose device must
        // now also keep te's 4 GiB for computing te).
        {"ample RAM", 16 * GiB, false, {{0, 0}, {1, -1}, {1, -1}}},
        // RAM budget 4 - 2 = 2 GiB: te is too big for it, vae is not.
        {"small RAM", 4 * GiB, false, {{0, 0}, {3, -1}, {1, -1}}},
        // Unknown RAM is never used; the unlisted second GPU takes both.
        {"unknown RAM, second GPU", -1, true, {{0, 0}, {2, 1}, {2, 1}}},
        {"unknown RAM", -1, false, {{0, 0}, {3, -1}, {3, -1}}},
        {"RAM budget 0", 2 * GiB, false, {{0, 0}, {3, -1}, {3, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Device> devices = {device("A", 12 * GiB)};
        if (c.second_gpu) {
            devices.push_back(device("B", 6 * GiB));
        }
        const Plan plan =
            compute_plan(components(8 * GiB, 4 * GiB, GiB / 2), devices, c.ram, {runtime("A", {0}), runtime("A", {0}),
                                                                                  runtime("A", {0})});
        ASSERT_TRUE(plan.valid);
        EXPECT_EQ(plan.primary_device, 0);
        EXPECT_EQ(placements(plan), c.expected);
    }
}

TEST(ComputePlan, AComponentOnTwoDevicesIsChargedToBoth) {
    const std::vector<Device> devices = {device("A", 12 * GiB), device("B", 12 * GiB)};
    const auto comps                  = components(8 * GiB, 4 * GiB, GiB / 2);
    // DiT on A and B: both keep only 4 GiB; te on B then goes nowhere (A must
    // keep DiT's reserve), vae falls back to A.
    const Plan both = compute_plan(comps, devices, -1, {runtime("A&B", {0, 1}), runtime("B", {1}), runtime("B", {1})});
    EXPECT_EQ(placements(both), (std::vector<Placed>{{0, 0}, {3, -1}, {2, 0}}));
    // DiT on A alone leaves B free for te and vae.
    const Plan one = compute_plan(comps, devices, -1, {runtime("A", {0}), runtime("B", {1}), runtime("B", {1})});
    EXPECT_EQ(placements(one), (std::vector<Placed>{{0, 0}, {0, 1}, {0, 1}}));
}

TEST(ComputePlan, ComputeNeedsCountOtherComponentsWeights) {
    const std::vector<Device> devices = {device("A", 10 * GiB)};
    const std::vector<Runtime> on_a   = {runtime("A", {0}), runtime("A", {0}), runtime("A", {0})};
    // DiT 6 GiB would fit beside its own 2 GiB reserve, but computing the
    // unplaced te (4 GiB, one weight at a time of 2 GiB) needs 2 + 2 GiB: 10 - 4 < 6.5.
    auto comps                = components(6 * GiB + GiB / 2, 4 * GiB, 0);
    comps[1].max_tensor_bytes = 2 * GiB;
    EXPECT_EQ(placements(compute_plan(comps, devices, -1, on_a)), (std::vector<Placed>{{3, -1}, {3, -1}, {3, -1}}));
    // With DiT's weights in RAM, te must keep room for all of DiT's weights
    // (6.5 GiB) besides its reserve: 10 - 8.5 < 4.
    EXPECT_EQ(placements(compute_plan(comps, devices, 64 * GiB, on_a)),
              (std::vector<Placed>{{1, -1}, {1, -1}, {3, -1}}));
    // With te's largest weight at 1 GiB DiT fits; te then finds no room.
    comps[1].max_tensor_bytes = GiB;
    EXPECT_EQ(placements(compute_plan(comps, devices, -1, on_a)), (std::vector<Placed>{{0, 0}, {3, -1}, {3, -1}}));
}

TEST(ComputePlan, RuntimeWithoutListedDevicesKeepsWeightsInRamOrOnDisk) {
    const std::vector<Device> devices  = {device("A", 20 * GiB)};
    const std::vector<Runtime> runtimes = {runtime("A", {0}), runtime("A", {0}), runtime("CPU", {})};
    const auto comps                    = components(2 * GiB, GiB, GiB);
    EXPECT_EQ(placements(compute_plan(comps, devices, 16 * GiB, runtimes)),
              (std::vector<Placed>{{0, 0}, {0, 0}, {1, -1}}));
    EXPECT_EQ(placements(compute_plan(comps, devices, -1, runtimes)), (std::vector<Placed>{{0, 0}, {0, 0}, {3, -1}}));

    // A tenth of the RAM (above 2 GiB) stays free: 40 GiB hold 36 GiB of weights.
    const std::vector<Runtime> cpu_only = {runtime("CPU", {}), runtime("CPU", {}), runtime("CPU", {})};
    EXPECT_EQ(placements(compute_plan(components(0, 0, 36 * GiB), {}, 40 * GiB, cpu_only))[2], (Placed{1, -1}));
    EXPECT_EQ(placements(compute_plan(components(0, 0, 36 * GiB + 1), {}, 40 * GiB, cpu_only))[2], (Placed{3, -1}));
}

} // namespace
