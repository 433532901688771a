// The Flux runner: the position ids of text, image and reference tokens per
// version and reference index mode, the pixel head's DCT table, the rotary
// table made once per key, Chroma's zeroed guidance and dropped text mask,
// inputs refused with an empty result, and the memory of Chroma Radiance's
// pixel head.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/flux/flux.h"
#include "model/diffusion/flux/flux_fixture.h"
#include "support/capture.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

using flux_test::kPrefix;
using flux_test::tiny_catalogue;

// The first id of each of the `counts` consecutive token blocks after `skip`.
std::vector<std::vector<float>> block_heads(const Rope::Embedding& e, size_t skip, const std::vector<size_t>& counts) {
    std::vector<std::vector<float>> heads;
    size_t at = skip;
    for (size_t n : counts) {
        heads.push_back(e.ids.at(at));
        at += n;
    }
    EXPECT_EQ(at, e.ids.size());
    return heads;
}

TEST(FluxRopeIds, ReferenceImagesPerVersionAndMode) {
    struct Case {
        const char*        what;
        VXVersion          version;
        Rope::RefIndexMode mode;
        int                refs;
        // (index, row, column) of each reference's first token
        std::vector<std::vector<float>> expected;
    };
    using M = Rope::RefIndexMode;
    const Case cases[] = {
        // Offsets count latent pixels: after a 64-high reference the next starts at row 64 (not 32 patches).
        {"fixed", VERSION_FLUX, M::FIXED, 3, {{1, 0, 0}, {1, 64, 0}, {1, 0, 64}}},
        {"increase", VERSION_FLUX, M::INCREASE, 2, {{1, 0, 0}, {2, 0, 0}}},
        {"decrease", VERSION_FLUX, M::DECREASE, 2, {{0, 0, 0}, {-1, 0, 0}}},
        {"Flux.2 any mode", VERSION_FLUX2, M::FIXED, 3, {{10, 0, 0, 0}, {20, 0, 0, 0}, {30, 0, 0, 0}}},
        {"Flux.2 klein decrease", VERSION_FLUX2_KLEIN, M::DECREASE, 3, {{10, 0, 0, 0}, {20, 0, 0, 0}, {30, 0, 0, 0}}},
        {"Longcat decrease", VERSION_LONGCAT_IMAGE, M::DECREASE, 2, {{1, 5, 5}, {0, 5, 5}}},
        {"unknown mode", VERSION_FLUX, static_cast<M>(7), 2, {{1, 0, 0}, {1, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Flux::FluxConfig config = Flux::FluxConfig::preset(c.version);
        Flux::RopeIdInputs in;
        in.width       = 4;
        in.height      = 6;
        in.context_len = 5;
        in.ref_sizes.assign(c.refs, {64, 64});
        in.ref_index_mode = Flux::effective_ref_index_mode(c.version, c.mode);
        const Rope::Embedding e = Flux::flux_rope_ids(config, in);
        const size_t P          = static_cast<size_t>(config.patch_size);
        const size_t image      = (4 / P) * (6 / P);
        const size_t per_ref    = (64 / P) * (64 / P);
        std::vector<size_t> counts(c.refs, per_ref);
        const auto heads = block_heads(e, 5 + image, counts);
        for (int r = 0; r < c.refs; r++) {
            EXPECT_EQ(heads[r], c.expected[r]) << "reference " << r;
        }
        // every reference's last token sits at its first plus the grid
        for (int r = 0; r < c.refs; r++) {
            const std::vector<float>& last = e.ids[5 + image + (r + 1) * per_ref - 1];
            EXPECT_EQ(last[0], c.expected[r][0]);
            EXPECT_EQ(last[1], c.expected[r][1] + 64 / P - 1);
            EXPECT_EQ(last[2], c.expected[r][2] + 64 / P - 1);
        }
        EXPECT_EQ(e.positions.regions.size(), size_t(1 + c.refs));
    }
}

TEST(FluxRopeIds, TextAndImagePositionsPerVersion) {
    struct Case {
        VXVersion version;
        std::vector<float> text3; // ids of text token 3
        std::vector<float> image0; // the image's first token
    };
    const Case cases[] = {
        {VERSION_FLUX, {0, 0, 0}, {0, 0, 0}},
        {VERSION_CHROMA, {0, 0, 0}, {0, 0, 0}},
        {VERSION_OVIS_IMAGE, {0, 3, 3}, {0, 0, 0}},
        {VERSION_FLUX2, {0, 0, 0, 3}, {0, 0, 0, 0}},
        {VERSION_SEFI_IMAGE, {0, 0, 0, 3}, {0, 0, 0, 0}},
        {VERSION_LONGCAT_IMAGE, {0, 3, 3}, {1, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const Flux::FluxConfig config = Flux::FluxConfig::preset(c.version);
        Flux::RopeIdInputs in;
        in.width       = 4;
        in.height      = 4;
        in.context_len = 5;
        const Rope::Embedding e = Flux::flux_rope_ids(config, in);
        const size_t P          = static_cast<size_t>(config.patch_size);
        ASSERT_EQ(e.ids.size(), 5 + (4 / P) * (4 / P));
        EXPECT_EQ(e.ids[3], c.text3);
        EXPECT_EQ(e.ids[5], c.image0);
        ASSERT_EQ(e.positions.regions.size(), 1u);
        EXPECT_EQ(e.positions.regions[0].begin, 5u);
    }
}

TEST(FluxRunner, DctTableOfThePixelHead) {
    const std::vector<float> dct = Flux::FluxRunner::fetch_dct_pos(16, 8);
    ASSERT_EQ(dct.size(), 16384u);
    for (int k = 0; k < 8; k++) {
        for (int l = 0; l < 8; l++) {
            EXPECT_FLOAT_EQ(dct[k * 8 + l], 1.0f / (1 + k * l)) << k << "," << l;
            // pixel 15 is (x = 1, y = 0): cos(pi k) along x only
            EXPECT_NEAR(dct[15 * 64 + k * 8 + l], (k % 2 == 0 ? 1.0f : -1.0f) / (1 + k * l), 1e-6) << k << "," << l;
            // pixel 16 * 15 is (x = 0, y = 1)
            EXPECT_NEAR(dct[240 * 64 + k * 8 + l], (l % 2 == 0 ? 1.0f : -1.0f) / (1 + k * l), 1e-6) << k << "," << l;
        }
    }
}

// A runner whose weights hold vx_test::fan_in_values of their names.
struct SeededFlux : vx_test::FanInRunner<Flux::FluxRunner> {
    explicit SeededFlux(VXVersion version) : FanInRunner(tiny_catalogue(version), kPrefix, version) {}
};

vx::Tensor<float> runner_input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

struct Evaluation {
    vx::Tensor<float> x        = runner_input("flux.x", {4, 4, 16, 1});
    vx::Tensor<float> t        = vx::Tensor<float>({1}, {0.5f});
    vx::Tensor<float> context  = runner_input("flux.context", {32, 5, 1});
    vx::Tensor<float> y        = runner_input("flux.y", {768, 1});
    vx::Tensor<float> guidance = vx::Tensor<float>({1}, {3.5f});
    std::vector<vx::Tensor<float>> refs;
    std::vector<int> skip_layers;
    RefImageParams ref_params;

    DiffusionParams params() {
        DiffusionParams p;
        p.x           = &x;
        p.timesteps   = &t;
        p.context     = &context;
        p.y           = &y;
        p.ref_latents = &refs;
        p.ref_image_params = ref_params;
        p.extra       = FluxExtra{&guidance, &skip_layers, nullptr, 1.f};
        return p;
    }
};

TEST(FluxRunner, RotaryTableIsMadeOncePerKey) {
    SeededFlux model(VERSION_FLUX);
    Evaluation ev;
    const auto& cached = model.runner->pe_cache.entries["flux.pe"];

    const vx::Tensor<float> a = model.runner->compute(2, ev.params());
    ASSERT_EQ(a.shape(), ev.x.shape());
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 64, 5 + 4}));
    const vx::Tensor<float>* first = &cached.front().value;
    const std::string key          = cached.front().values;
    EXPECT_EQ(model.runner->compute(2, ev.params()).values(), a.values());
    EXPECT_EQ(&cached.front().value, first);

    // The next evaluation reads the cached table rather than making it again.
    std::vector<float> kept = cached.front().value.values();
    model.runner->pe_cache.entries["flux.pe"].front().value.fill_(0.0f);
    EXPECT_NE(model.runner->compute(2, ev.params()).values(), a.values());
    model.runner->pe_cache.entries["flux.pe"].front().value.values() = kept;
    EXPECT_EQ(model.runner->compute(2, ev.params()).values(), a.values());

    // A longer prompt, a reference latent with the switch on: new tables, one kept.
    ev.context = runner_input("flux.context", {32, 7, 1});
    EXPECT_EQ(model.runner->compute(2, ev.params()).shape(), ev.x.shape());
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 64, 7 + 4}));
    ev.refs.push_back(runner_input("flux.ref", {2, 2, 16, 1}));
    ev.ref_params.pass_to_dit = false;
    EXPECT_EQ(model.runner->compute(2, ev.params()).shape(), ev.x.shape());
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 64, 7 + 4})); // switch off: not passed
    ev.ref_params.pass_to_dit = true;
    const vx::Tensor<float> with_ref = model.runner->compute(2, ev.params());
    EXPECT_EQ(with_ref.shape(), ev.x.shape());
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 64, 7 + 4 + 1}));
    ev.ref_params.ref_index_mode = Rope::RefIndexMode::INCREASE;
    const std::string fixed_key  = cached.front().values;
    EXPECT_EQ(model.runner->compute(2, ev.params()).shape(), ev.x.shape());
    EXPECT_NE(cached.front().values, fixed_key);
}

TEST(FluxRunner, InputsTheNetworkCannotTakeGiveAnEmptyResult) {
    SeededFlux model(VERSION_FLUX);
    struct Case {
        const char* what;
        void (*change)(Evaluation&);
    };
    const Case cases[] = {
        {"no text", [](Evaluation& e) { e.context = {}; }},
        {"text of another width", [](Evaluation& e) { e.context = runner_input("c", {16, 5, 1}); }},
        {"latent of 4 channels", [](Evaluation& e) { e.x = runner_input("x", {4, 4, 4, 1}); }},
        {"two latents", [](Evaluation& e) { e.x = runner_input("x", {4, 4, 16, 2}); }},
        {"no guidance", [](Evaluation& e) { e.guidance = {}; }},
        {"no pooled text", [](Evaluation& e) { e.y = {}; }},
        {"pooled text of another width", [](Evaluation& e) { e.y = runner_input("y", {512, 1}); }},
        {"reference of 4 channels",
         [](Evaluation& e) {
             e.refs.push_back(runner_input("r", {2, 2, 4, 1}));
             e.ref_params.pass_to_dit = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Evaluation ev;
        c.change(ev);
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(1, ev.params()).empty());
        EXPECT_EQ(log.count("flux: "), 1u);
    }
}

TEST(FluxRunner, ChromaGuidanceIsZeroedAndItsMaskFollowsTheModelArgument) {
    for (bool use_mask : {true, false}) {
        SCOPED_TRACE(use_mask);
        Flux::FluxRunner runner(vx_test::helper_backend(), tiny_catalogue(VERSION_CHROMA), kPrefix, VERSION_CHROMA,
                                nullptr, use_mask ? "" : "chroma_use_dit_mask=false");
        EXPECT_EQ(runner.use_dit_mask, use_mask);
        Evaluation ev;
        ev.guidance = vx::Tensor<float>({1}, {3.5f});
        ev.y        = vx::Tensor<float>({5, 1}, {0, 0, 0, -INFINITY, -INFINITY});
        runner.alloc_compute_ctx();
        ggml_cgraph* gf = runner.build_graph(ev.x, ev.t, ev.context, {}, ev.y, ev.guidance, {},
                                             Rope::RefIndexMode::FIXED, {}, {}, 1.0f);
        ASSERT_NE(gf, nullptr);
        EXPECT_EQ(runner.guidance_input().shape(), ev.guidance.shape());
        EXPECT_EQ(runner.guidance_input().values(), std::vector<float>{0.0f});
        EXPECT_EQ(ev.guidance.values(), std::vector<float>{3.5f}); // the caller's copy is untouched
        // The mask is a [5, 1] input only while it is used.
        bool mask_in_graph = false;
        for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
            ggml_tensor* node = ggml_graph_node(gf, i);
            for (int s = 0; s < GGML_MAX_SRC; s++) {
                ggml_tensor* src = node->src[s];
                if (src != nullptr && src->op == GGML_OP_NONE && src->ne[0] == 5 && src->ne[1] == 1 &&
                    src->ne[2] == 1 && (src->flags & GGML_TENSOR_FLAG_INPUT) != 0) {
                    mask_in_graph = true;
                }
            }
        }
        EXPECT_EQ(mask_in_graph, use_mask);
        runner.free_compute_ctx();
    }
}

// The pixel head's blocks normalise each patch's generated weights where the
// generator wrote them (no copies of them), gate the first product in its own
// memory (no third product of the head's inner width) and run one after
// another (no block's weights generated while an earlier block runs). At the
// released head widths over a narrow transformer everything else is small
// beside them. Measured by the largest compute buffer, in products of the
// inner width [D·r, P², patches]: 8.5 with the weights copied three times a
// block and every block's weights made first, 4.8 with the blocks in order
// but the copies kept, 3.3 now.
TEST(FluxRunner, PixelHeadHoldsTheWeightsOnceAndTwoInnerProducts) {
    const vx_test::ScopedNetworkOverride narrow_approximator{"flux", vx::NetworkOverride{Flux::FluxFixedWidths{32}}};
    SeededFlux model(VERSION_CHROMA_RADIANCE);
    const Flux::FluxConfig& c = model.runner->config;
    ASSERT_EQ(c.nerf_hidden_size, 64);
    ASSERT_EQ(c.patch_size, 16);
    Evaluation ev;
    const int64_t side = 64; // 16 patches
    ev.x               = runner_input("radiance.x", {side, side, 3, 1});
    ev.y               = vx::Tensor<float>({5, 1}, {0, 0, 0, 0, 0});
    vx_test::LogCapture     log;
    const vx::Tensor<float> out = model.runner->compute(2, ev.params());
    ASSERT_EQ(out.shape(), ev.x.shape());
    const int64_t patches    = (side / c.patch_size) * (side / c.patch_size);
    const double  product_mb = double(c.nerf_hidden_size * c.nerf_mlp_ratio * c.patch_size * c.patch_size * patches *
                                      sizeof(float)) / (1 << 20);
    const double  largest    = vx_test::largest_compute_buffer_mb(log, "flux");
    EXPECT_GT(largest, 0.0);
    EXPECT_LT(largest, 4.0 * product_mb) << largest / product_mb << " products";
}

} // namespace
