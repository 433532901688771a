// The Z-Image transformer at width 256 (2 main layers, one block per refiner)
// against the torch re-implementation of tests/fixtures/z_image/generate.py,
// on a 9 x 9 latent (padded to 10 x 10: 25 image tokens and 7 filler) and a
// 65-token caption (31 filler), and the control latents it refuses without
// adding any node.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/z_image_model.h"
#include "support/capture.h"
#include "support/fixture_values.h"

namespace {

using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

const std::string kPrefix = "model.diffusion_model";

const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/z_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

ZImage::ZImageConfig small_config() {
    ZImage::ZImageConfig c;
    c.hidden_size        = 256;
    c.head_dim           = 32;
    c.num_heads          = 8;
    c.num_kv_heads       = 8;
    c.num_layers         = 2;
    c.num_refiner_layers = 1;
    c.in_channels        = 4;
    c.out_channels       = 4;
    c.cap_feat_dim       = 32;
    return c;
}

void seed(BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        const int64_t count = ggml_nelements(t);
        const int n_dims    = ggml_n_dims(t);
        if (n_dims >= 2) {
            const double a = 1.0 / std::sqrt(static_cast<double>(count / t->ne[n_dims - 1]));
            p.set(name, fixture_values(name, count, -a, a, 1.0 / 1024));
        } else {
            p.set(name, fixture_values(name, count, -1.0, 1.0));
        }
    }
}

int tensor_count(ggml_context* ctx) {
    int n = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        n++;
    }
    return n;
}

TEST(ZImageModel, SmallModelMatchesTorch) {
    ZImage::ZImageModel model(small_config(), TensorStorageMap{});
    BlockParams p;
    p.init(model, kPrefix);
    seed(p);
    EXPECT_EQ(p.tensors.count(kPrefix + ".context_refiner.0.adaLN_modulation.0.weight"), 0u);
    EXPECT_EQ(p.tensors.at(kPrefix + ".x_pad_token")->ne[0], 256);

    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* x   = g.f32(fixture_values("zimage.latent", 9 * 9 * 4, -1.0, 1.0), 9, 9, 4, 1);
    ggml_tensor* t   = g.f32({0.625f}, 1);
    ggml_tensor* cap = g.f32(fixture_values("zimage.caption", 32 * 65, -1.0, 1.0), 32, 65, 1);
    // 65 + 31 caption tokens, 25 + 7 image tokens
    ggml_tensor* pe = g.f32(ref("model.pe"), 2, 2, 16, 128);
    ggml_tensor* y  = model.forward(&g.rc, x, t, cap, pe);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{9, 9, 4, 1}));
    EXPECT_TRUE(near(g.run(y), ref("model.y"), 1e-4));
}

TEST(ZImageModel, RefusedControlLatentsBuildNoGraph) {
    struct Case {
        const char* what;
        bool enabled;
        std::vector<int64_t> ne;
        bool refs;
        const char* message;
    };
    const Case cases[] = {
        {"model without the control branch", false, {9, 9, 33, 1}, false, "control_enabled"},
        {"16 channels", true, {9, 9, 16, 1}, false, "control_latent->ne[2] == CONTROL_IN_CHANNELS"},
        {"another width", true, {8, 9, 33, 1}, false,
         "control_latent->ne[0] == W && control_latent->ne[1] == H && control_latent->ne[3] == N"},
        {"another height", true, {9, 10, 33, 1}, false, "control_latent->ne[1] == H"},
        {"another batch", true, {9, 9, 33, 2}, false, "control_latent->ne[3] == N"},
        {"together with reference latents", true, {9, 9, 33, 1}, true, "ref_latents.empty()"},
    };
    ZImage::ZImageModel model(small_config(), TensorStorageMap{});
    BlockParams p;
    p.init(model, kPrefix);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model.control_enabled = c.enabled;
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* x       = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 9, 9, 4, 1);
        ggml_tensor* t       = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 1);
        ggml_tensor* cap     = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 32, 65, 1);
        ggml_tensor* pe      = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 16, 128);
        ggml_tensor* control = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        std::vector<ggml_tensor*> refs;
        if (c.refs) {
            refs.push_back(ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 9, 9, 4, 1));
        }
        const int before = tensor_count(g.ctx());
        vx_test::LogCapture log;
        EXPECT_EQ(model.forward(&g.rc, x, t, cap, pe, refs, control, 1.0f), nullptr);
        EXPECT_EQ(tensor_count(g.ctx()), before);
        EXPECT_EQ(log.count(c.message), 1u);
        EXPECT_EQ(model.control_refusal(x->ne, control->ne, c.refs).empty(), false);
    }
}

} // namespace
