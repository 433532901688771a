// The PhotoMaker ID encoder's fuse module and identity perceiver against
// torch re-implementations (tests/fixtures/extensions/generate.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "extensions/photomaker_id_encoder.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/controlnet/controlnet_fixture.h"
#include "support/compute_threads.h"
#include "support/seeded_runner.h"
#include "support/seeded_values.h"
#include "support/test_residency_manager.h"

namespace {

using vx_test::fixture_values;
using vx_test::near;

// The reference file is read on the first call and kept for the rest of the run, so the returned
// references stay valid across tests.
const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/extensions/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The prompt rows at `positions` (consecutive) fused with two identity rows,
// with the zero blocks in front of and behind them that the runner makes.
TEST(PhotoMakerBlocks, FuseModuleReplacesTheClassTokenRows) {
    // The width of 8 and the six rows keep the fixture small; the module takes its width from the
    // constructor.
    constexpr int64_t E = 8, L = 6;
    const struct {
        const char* name;
        std::vector<int32_t> positions;
    } cases[] = {{"fuse.middle", {2, 3}}, {"fuse.end", {4, 5}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FuseModule fuse(E);
        vx_test::BlockParams params;
        params.init(fuse, "fuse");
        // The torch references were computed with fixed weights and inputs, so the fill and the
        // fixture names used below have to stay in step with the generator script.
        vx_test::fill_controlnet_params(params.tensors);

        vx_test::HelperGraph graph;
        ggml_tensor* prompt = graph.f32(fixture_values("fuse.prompt", E * L, -1, 1), E, L);
        ggml_tensor* ids    = graph.f32(fixture_values("fuse.ids", E * 2, -1, 1), E, 2);
        // 1 keeps a prompt row and 0 clears it to make room for the fused one. For positions 2 and
        // 3 the mask is 1 1 0 0 1 1.
        std::vector<float> mask(L, 1.0f);
        for (int32_t p : c.positions) {
            mask[p] = 0.0f;
        }
        ggml_tensor* mask_in   = graph.f32(mask, L);
        ggml_tensor* positions = graph.typed(GGML_TYPE_I32, c.positions, 2);
        // Rows before and after the class tokens. Positions 2 and 3 of six leave two on each side;
        // positions 4 and 5 leave four in front and 6 - 1 - 5 = 0 behind.
        const int64_t first = c.positions.front(), behind = L - 1 - c.positions.back();
        // A side without rows is passed as null, not as a tensor with no rows. The fuse.end case
        // covers this for the right side.
        ggml_tensor* left  = first > 0 ? graph.f32(std::vector<float>(E * first, 0.0f), E, first) : nullptr;
        ggml_tensor* right = behind > 0 ? graph.f32(std::vector<float>(E * behind, 0.0f), E, behind) : nullptr;
        ggml_tensor* out   = fuse.forward(&graph.rc, prompt, ids, mask_in, positions, left, right);
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{E, L, 1, 1}));
        const std::vector<float> got = graph.run(out);
        EXPECT_TRUE(near(got, ref(c.name), 2e-3, 2e-3));
        // Rows outside the class tokens are the prompt's own.
        const std::vector<float> prompt_values = fixture_values("fuse.prompt", E * L, -1, 1);
        for (int64_t row = 0; row < L; row++) {
            // Compared exactly and not within a tolerance: a mask of 1 and a zero block added on
            // top leave the stored values as they were.
            if (mask[row] == 1.0f) {
                for (int64_t i = 0; i < E; i++) {
                    EXPECT_EQ(got[row * E + i], prompt_values[row * E + i]) << row;
                }
            }
        }
    }
}

// Two images: identity width 8, 256-wide tokens (two heads of 128), two
// tokens each, over five hidden-state tokens of width 16.
TEST(PhotoMakerBlocks, IdentityPerceiverMatchesTorch) {
    QFormerPerceiver perceiver(8, 256, 2, 16, true, 4);
    vx_test::BlockParams params;
    params.init(perceiver, "qformer");
    vx_test::fill_controlnet_params(params.tensors);
    // Names are checked apart from the output, since weights are addressed by them. The two reach
    // deep into the nesting: a feed-forward weight of layer 3 and an attention weight of layer 0.
    EXPECT_EQ(params.tensors.count("qformer.perceiver_resampler.layers.3.1.1.fc2.weight"), 1u);
    EXPECT_EQ(params.tensors.count("qformer.perceiver_resampler.layers.0.0.to_kv.weight"), 1u);

    vx_test::HelperGraph graph;
    ggml_tensor* x      = graph.f32(fixture_values("qformer.x", 8 * 2, -1, 1), 8, 2);
    // The last extent is the image, as is the second one of `x`: each identity row attends to its
    // own five hidden-state tokens.
    ggml_tensor* hidden = graph.f32(fixture_values("qformer.hidden", 16 * 5 * 2, -1, 1), 16, 5, 2);
    ggml_tensor* out    = perceiver.forward(&graph.rc, x, hidden);
    // Width 256, two tokens for each image, two images.
    EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{256, 2, 2, 1}));
    EXPECT_TRUE(near(graph.run(out), ref("qformer.out"), 3e-3, 3e-3));
}

// The version-1 encoder with one vision layer and the seeded weights of the
// CLIP references: two faces fused into the class rows 3 and 4 of 8.
TEST(PhotoMakerBlocks, VersionOneEncoderMatchesTorch) {
    // The encoder is driven directly here, without the extension around it: parameters are
    // allocated, filled and registered by hand, and then compute is called with pixels, prompt
    // rows and the class mask.
    auto manager = std::make_shared<vx_test::TestResidencyManager>();
    PhotoMakerIDEncoder encoder(vx_test::helper_backend(), TensorStorageMap{}, "pmid", VERSION_SDXL,
                                PhotoMakerIDEncoder::V1, manager, 1);
    std::map<std::string, ggml_tensor*> tensors;
    encoder.get_param_tensors(tensors, "pmid");
    EXPECT_EQ(tensors.count("pmid.visual_projection_2.weight"), 1u);
    EXPECT_EQ(tensors.count("pmid.qformer_perceiver.token_norm.weight"), 0u); // version 2 only
    // Storage for all parameters, made before the fill writes into it. It must live until the last
    // compute call below.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(encoder.params_ctx, vx_test::helper_backend());
    manager->segmented           = false;
    for (const auto& [name, t] : tensors) {
        // Cuts off the five characters of "pmid.", because the fill depends on the name and the
        // references use names without that prefix: pmid.visual_projection_2.weight is filled as
        // visual_projection_2.weight.
        vx_test::SeededRunner<GGMLRunner>::fill(t, name.substr(5), 11);
        manager->register_param(t, vx_test::helper_backend(), true);
    }
    // Two pictures of 224 by 224 with three channels make the factor 6, 301056 values in all.
    const vx::Tensor<float> pixels({224, 224, 3, 2},
                                   vx_test::seeded_values("pixel_values", 11, {-1, 0.0f}, 224 * 224 * 6));
    const vx::Tensor<float> prompt({2048, 8, 1}, fixture_values("pmid.prompt", 2048 * 8, -1, 1));
    // Version 1 puts one token per image into the prompt, so two faces need two true rows.
    const std::vector<bool> mask = {false, false, false, true, true, false, false, false};
    // The empty tensor stands where version 2 takes its ID embeddings; version 1 works from the
    // pixels alone.
    const vx::Tensor<float> out  = encoder.compute(vx_test::kComputeThreads, pixels, prompt, vx::Tensor<float>(), mask);
    ASSERT_EQ(out.shape(), (vx::TensorShape{2048, 8, 1}));
    EXPECT_TRUE(near(out.values(), ref("pmid.v1"), 3e-3, 3e-3));

    // Class rows that are not one consecutive run per image are refused.
    const std::vector<bool> gap = {false, false, true, false, true, false, false, false};
    // This mask has the right number of rows for two images, so the count alone is not enough to
    // accept it. The refusal is reported as an empty tensor, which the caller has to check for.
    EXPECT_TRUE(encoder.compute(vx_test::kComputeThreads, pixels, prompt, vx::Tensor<float>(), gap).empty());
    ggml_backend_buffer_free(buffer);
}

} // namespace
