// The MiniT2I runner on the small network of tests/fixtures/minit2i/generate.py:
// the torch reference through the runner's own tables, the position cache,
// refused inputs and the parameter names.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/minit2i/minit2i.h"
#include "support/block_catalogue.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

const std::string kRunnerPrefix = "model.diffusion_model.model.net";

// Patch and channel count keep their defaults of 16 and 3, which fit the 32 x 32 x 3 image used
// below. The other values match the network test's configuration, as both are held against the
// same reference.
MiniT2I::MiniT2IConfig runner_small_config() {
    MiniT2I::MiniT2IConfig c;
    c.context_dim     = 32;
    c.hidden_size     = 64;
    c.txt_hidden_size = 64;
    c.pooled_dim      = 64;
    c.heads           = 2;
    c.head_dim        = 32;
    c.bottleneck_dim  = 16;
    c.txt_blocks      = 1;
    c.double_blocks   = 2;
    return c;
}

// Takes names and shapes from a model built with the same config, so the runner finds the weights
// that it will create.
TensorStorageMap runner_catalogue(const MiniT2I::MiniT2IConfig& c) {
    return vx_test::block_catalogue(MiniT2I::MMJiT(c), kRunnerPrefix);
}

struct SeededRunner : vx_test::FanInRunner<MiniT2I::MiniT2IRunner> {
    SeededRunner()
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              // Two heads of 32: a layout the stored shapes do not tell from one head of 64.
              vx_test::ScopedNetworkOverride layout("MiniT2I", {runner_small_config(), ""});
              // The override has to be alive while the runner is constructed. It ends when this
              // lambda returns, after the runner has been made, and the test below checks that two
              // heads were taken.
              return std::make_unique<MiniT2I::MiniT2IRunner>(vx_test::helper_backend(), runner_catalogue(runner_small_config()),
                                                              kRunnerPrefix, manager);
          }) {}
};

// The element count is the product of the extents, for example 32 * 32 * 3 * 2 = 6144 for the
// reference image.
vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

const std::vector<float>& runner_reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/minit2i/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Owns the tensors that params() only points to, so it has to outlive the returned DiffusionParams
// and must not be moved while they are in use.
struct Inputs {
    vx::Tensor<float> x       = input("minit2i.x", {32, 32, 3, 2});
    vx::Tensor<float> t       = vx::Tensor<float>({2}, {0.5f, 0.5f});
    vx::Tensor<float> context = input("minit2i.context", {32, 5, 2});
    vx::Tensor<float> mask    = vx::Tensor<float>({5}, {1.0f, 1.0f, 1.0f, 0.0f, 0.0f});
    MiniT2IExtra extra;

    DiffusionParams params() {
        // Set on each call, so a test that wants no mask has to clear it after params(), not
        // before.
        extra.mask = &mask;
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &context;
        p.extra     = extra;
        return p;
    }
};

TEST(MiniT2IRunner, MatchesTorchAndReusesItsTables) {
    SeededRunner m;
    MiniT2I::MiniT2IRunner& r = *m.runner;
    EXPECT_EQ(r.get_desc(), "MiniT2I");
    EXPECT_EQ(r.config.heads, 2);
    EXPECT_EQ(r.config.double_blocks, 2);
    std::map<std::string, ggml_tensor*> names;
    r.get_param_tensors(names, kRunnerPrefix);
    EXPECT_EQ(names.count(kRunnerPrefix + ".final_layer.linear.weight"), 1u);
    EXPECT_EQ(names.count(kRunnerPrefix + ".mask_token"), 1u);

    Inputs in;
    const vx::Tensor<float> out = r.compute(vx_test::kComputeThreads, in.params());
    ASSERT_EQ(out.shape(), in.x.shape());
    EXPECT_TRUE(vx_test::near(out.values(), runner_reference("y"), 1e-4));
    // Each table is built once by the first compute, and the whole map is compared, so an
    // additional table would fail too.
    EXPECT_EQ(r.table_builds, (std::map<std::string, int>{
                                  {"minit2i.pos_embed", 1}, {"minit2i.txt_pe", 1}, {"minit2i.joint_pe", 1}}));
    ASSERT_EQ(r.pe_cache.entries["minit2i.joint_pe"].size(), 1u);
    // 16 is half the head width of 32, and the rows are 5 text tokens followed by 4 image tokens.
    EXPECT_EQ(r.pe_cache.entries["minit2i.joint_pe"].front().value.shape(), (vx::TensorShape{2, 2, 16, 5 + 4}));
    EXPECT_EQ(r.pe_cache.entries["minit2i.pos_embed"].front().value.shape(), (vx::TensorShape{64, 4, 1}));
    EXPECT_EQ(r.pe_cache.entries["minit2i.txt_pe"].front().value.shape(), (vx::TensorShape{2, 2, 16, 5}));

    // The same sizes again: nothing rebuilt, the same result.
    EXPECT_EQ(r.compute(vx_test::kComputeThreads, in.params()).values(), out.values());
    // The counter is still 1, so the second result came from the cached table.
    EXPECT_EQ(r.table_builds["minit2i.joint_pe"], 1);

    // Circular x changes the image rows of the joint table only.
    r.circular_x = true;
    // The stored reference is not for a circular image, so the output is only checked to exist.
    // The counters below show that the joint table was built again while the other two came from
    // the cache.
    ASSERT_FALSE(r.compute(vx_test::kComputeThreads, in.params()).values().empty());
    EXPECT_EQ(r.table_builds, (std::map<std::string, int>{
                                  {"minit2i.pos_embed", 1}, {"minit2i.txt_pe", 1}, {"minit2i.joint_pe", 2}}));
}

TEST(MiniT2IRunner, RefusesInputsOfOtherShapes) {
    SeededRunner m;
    struct Case {
        const char* what;
        vx::TensorShape x, context;
        int64_t mask_len;
    };
    // Each case breaks one rule of an otherwise fitting input. 48 and 32 are both multiples of 16,
    // so only the shape is wrong there; 40 is square but gives 2.5 patches.
    const std::vector<Case> cases = {
        {"not square", {48, 32, 3, 1}, {32, 5, 1}, 5},
        {"side not a multiple of the patch", {40, 40, 3, 1}, {32, 5, 1}, 5},
        {"four channels", {32, 32, 4, 1}, {32, 5, 1}, 5},
        {"text width", {32, 32, 3, 1}, {16, 5, 1}, 5},
        {"text batch", {32, 32, 3, 1}, {32, 5, 2}, 5},
        {"mask length", {32, 32, 3, 1}, {32, 5, 1}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Inputs in;
        in.x       = input("x", c.x);
        in.context = input("c", c.context);
        // The mask is all ones, so only its length can be the cause of a refusal.
        in.mask    = vx::Tensor<float>({c.mask_len}, std::vector<float>(static_cast<size_t>(c.mask_len), 1.0f));
        // A refusal is reported as an empty tensor, not as an exception, so callers have to check
        // the result.
        EXPECT_TRUE(m.runner->compute(1, in.params()).values().empty());
    }
    // The runner requires a mask, although the network's own forward accepts a null one. params()
    // has just pointed extra at the mask, so the pointer is cleared afterwards and extra is copied
    // into p again.
    Inputs in;
    DiffusionParams p = in.params();
    in.extra.mask     = nullptr;
    p.extra           = in.extra;
    EXPECT_TRUE(m.runner->compute(1, p).values().empty());
}

} // namespace
