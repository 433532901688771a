// The whole PiD network at two small configurations against the torch
// re-implementation of tests/fixtures/pid/generate.py (an image that is not a
// whole number of patches, text longer than the position table, a reference
// latent smaller than the patch grid, a nonzero sigma), and the padding and
// cropping of a 1000 x 600 image.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/pid/pid_fixture.h"
#include "model/diffusion/pid/pid_model.h"
#include "model/diffusion/pid/pid_tables.h"

namespace {

using pid_test::input;
using pid_test::kPrefix;
using pid_test::reference;

// The network's inputs for a W0 x H0 image, tables made by the table
// generators for the padded image.
struct Inputs {
    std::vector<float> pe_img, pe_txt, pixel_pos, pe_pixel;
    // H and W are the padded size in pixels, Hp and Wp the same size in patches; the caller's
    // unpadded size is not kept.
    int64_t            Hp, Wp, H, W, n_txt;

    Inputs(const Pid::PixelDiTConfig& c, int64_t W0, int64_t H0, int64_t n_ctx) {
        const int64_t p = c.patch_size;
        // Rounds up to whole patches; with patch size 4, 10 x 6 becomes 12 x 8, or 3 x 2 patches,
        // and an exact multiple stays as it is. The patch counts must be taken after W and H are
        // rounded.
        W = (W0 + p - 1) / p * p, H = (H0 + p - 1) / p * p, Wp = W / p, Hp = H / p;
        // The text table has no more rows than max_text_tokens, even when the context passed to
        // the network is longer.
        n_txt = std::min(n_ctx, c.max_text_tokens);
        // The rotary tables are sized per attention head, not per hidden width. A 16-wide head has
        // 8 pairs, which is where the [2, 2, 8, positions] shape used by the tests comes from.
        const int64_t hd = c.hidden_size / c.num_heads, pd = c.pixel_attn_dim / c.pixel_num_heads;
        pe_img    = Pid::make_rope_2d(Hp, Wp, hd, 10000.0f, 16.0f, c.rope_ref_h, c.rope_ref_w).values;
        // The pixel blocks' rotary table also runs over the patch grid, one position per patch.
        // Only pixel_pos has an entry for each pixel.
        pe_pixel  = Pid::make_rope_2d(Hp, Wp, pd, 10000.0f, 16.0f, c.rope_ref_h, c.rope_ref_w).values;
        pe_txt    = Pid::make_rope_1d(static_cast<int>(n_txt), static_cast<int>(hd), c.rope_theta);
        pixel_pos = Pid::make_pixel_abs_pos(static_cast<int>(H), static_cast<int>(W), static_cast<int>(c.pixel_dim));
    }
};

TEST(PidNetwork, MatchesTorch) {
    // lq_name and lq_shape select the reference latent, and want names the stored output to
    // compare with.
    struct Case {
        const char*         name;
        Pid::PixelDiTConfig config;
        const char*         lq_name;
        vx::TensorShape     lq_shape;
        float               sigma;
        const char*         want;
    };
    // The first two cases share configuration, weights and inputs and differ only in sigma, so a
    // mismatch in just one of them points at the sigma path.
    const Case cases[] = {
        {"gated every block", pid_test::small_config(), "pid.lq", {2, 1, 4, 1}, 0.4f, "y"},
        {"zero sigma", pid_test::small_config(), "pid.lq", {2, 1, 4, 1}, 0.0f, "y_sigma0"},
        {"pit head, packed latent", pid_test::pit_config(), "pid.lq_pit", {1, 1, 8, 1}, 0.4f, "y_pit"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Pid::PixelDiTConfig& c = k.config;
        Pid::PixelDiT              model(c);
        vx_test::BlockParams       p;
        p.init(model, kPrefix);
        for (const auto& [name, t] : p.tensors) {
            // The values depend on the parameter's name and shape, not on the order of the map.
            // Renaming a parameter therefore changes its weights and breaks the match with the
            // stored output.
            p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
        const Inputs in(c, 10, 6, 7);
        ASSERT_EQ(in.W, 12);
        ASSERT_EQ(in.H, 8);
        vx_test::HelperGraph g(vx_test::helper_backend(), 16384);
        // The image goes in at its own 10 x 6 size while the tables cover 12 x 8: the padding is
        // done inside forward.
        ggml_tensor* x       = g.f32(input("pid.x", {10, 6, 3, 1}).values(), 10, 6, 3, 1);
        ggml_tensor* t       = g.f32({0.37f}, 1);
        ggml_tensor* context = g.f32(input("pid.context", {24, 7, 1}).values(), 24, 7, 1);
        ggml_tensor* lq      = g.f32(input(k.lq_name, k.lq_shape).values(), k.lq_shape[0], k.lq_shape[1],
                                     k.lq_shape[2], k.lq_shape[3]);
        ggml_tensor* sigma   = g.f32({k.sigma}, 1);
        ggml_tensor* pe_img  = g.f32(in.pe_img, 2, 2, 8, in.Hp * in.Wp);
        // The table has n_txt rows although the context keeps all 7, so forward has to cut the
        // text to the table's length itself.
        ggml_tensor* pe_txt  = g.f32(in.pe_txt, 2, 2, 8, in.n_txt);
        ggml_tensor* pos     = g.f32(in.pixel_pos, 4, in.H * in.W, 1);
        ggml_tensor* pe_pix  = g.f32(in.pe_pixel, 2, 2, 8, in.Hp * in.Wp);
        ggml_tensor* out = model.forward(&g.rc, x, t, context, lq, sigma, pe_img, pe_txt, pos, pe_pix);
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{10, 6, 3, 1}));
        EXPECT_TRUE(vx_test::near(g.run(out), reference(k.want), 1e-4));
    }
}

TEST(PidNetwork, MarksACutAfterEveryBlock) {
    Pid::PixelDiTConfig c = pid_test::small_config();
    c.patch_depth         = 3;
    c.pixel_depth         = 2;
    Pid::PixelDiT        model(c);
    vx_test::BlockParams p;
    p.init(model, kPrefix);
    // 8 x 8 pixels are 2 x 2 patches, which gives the literal 4 positions and 64 pixels in the
    // shapes below.
    const Inputs         in(c, 8, 8, 3);
    vx_test::HelperGraph g(vx_test::helper_backend(), 16384);
    // This graph is only built and inspected, never computed, so zero inputs and unset weights are
    // enough.
    ggml_tensor* out = model.forward(
        &g.rc, g.f32(std::vector<float>(8 * 8 * 3), 8, 8, 3, 1), g.f32({0.5f}, 1),
        g.f32(std::vector<float>(24 * 3), 24, 3, 1), g.f32(std::vector<float>(4 * 4), 2, 2, 4, 1), g.f32({0.0f}, 1),
        g.f32(in.pe_img, 2, 2, 8, 4), g.f32(in.pe_txt, 2, 2, 8, 3), g.f32(in.pixel_pos, 4, 64, 1),
        g.f32(in.pe_pixel, 2, 2, 8, 4));
    ggml_cgraph* graph = ggml_new_graph_custom(g.ctx(), 16384, false);
    // Expanding from the output collects only the nodes it depends on. A marked tensor that
    // nothing uses further on does not show up in the loop below.
    ggml_build_forward_expand(graph, out);
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        if (vx::ggml_graph_cut::is_graph_cut_tensor(node)) {
            cuts.push_back(ggml_get_name(node));
        }
    }
    using vx::ggml_graph_cut::make_graph_cut_name;
    std::vector<std::string> expected;
    for (const char* i : {"0", "1", "2"}) {
        expected.push_back(make_graph_cut_name(std::string("pid.patch_blocks.") + i, "s"));
    }
    // The text the last patch block puts out feeds nothing: it is not in the graph.
    for (const char* i : {"0", "1"}) {
        expected.push_back(make_graph_cut_name(std::string("pid.patch_blocks.") + i, "y"));
    }
    for (const char* i : {"0", "1"}) {
        expected.push_back(make_graph_cut_name(std::string("pid.pixel_blocks.") + i, "pixels"));
    }
    // Graph order follows the dependencies and may interleave the two streams, so both lists are
    // sorted. Duplicates stay in, so a block marked twice would fail too: 3 + 2 + 2 = 7 names are
    // expected.
    std::sort(cuts.begin(), cuts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cuts, expected);
}

TEST(PidNetwork, PadsToWholePatchesAndCropsBack) {
    // The default 16-pixel patches, everything else tiny: a 1000 x 600 image
    // runs as 1008 x 608 (63 x 38 patches) with zeros at the right and bottom,
    // and comes back 1000 x 600 - the top-left corner of what the network
    // gives for the zero-padded image itself, which is run as it is.
    Pid::PixelDiTConfig c = pid_test::small_config();
    c.patch_size          = 16;
    c.patch_depth         = 1;
    // One 16-wide head keeps the pixel table at 8 pairs, matching the [2, 2, 8, positions] shape
    // in run.
    c.pixel_attn_dim      = 16;
    c.pixel_num_heads     = 1;
    Pid::PixelDiT        model(c);
    vx_test::BlockParams p;
    p.init(model, kPrefix);
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    const vx::Tensor<float> image = input("image", {1000, 600, 3, 1});
    std::vector<float>      padded(1008 * 608 * 3, 0.0f);
    for (int64_t ch = 0; ch < 3; ch++) {
        for (int64_t r = 0; r < 600; r++) {
            for (int64_t col = 0; col < 1000; col++) {
                // Source and target rows have different strides: pixel (0, 1) of channel 0 is
                // value 1000 of the image but value 1008 of the padded one.
                padded[static_cast<size_t>((ch * 608 + r) * 1008 + col)] =
                    image.values()[static_cast<size_t>((ch * 600 + r) * 1000 + col)];
            }
        }
    }
    // Both calls use the same weights and, because both sizes round to 1008 x 608, equal tables;
    // only the image differs. The checks inside are EXPECT because ASSERT returns without a value
    // and cannot be used in a lambda that returns one.
    auto run = [&](const std::vector<float>& values, int64_t W0, int64_t H0) {
        const Inputs in(c, W0, H0, 3);
        EXPECT_EQ(in.W, 1008);
        EXPECT_EQ(in.H, 608);
        EXPECT_EQ(in.Wp, 63);
        EXPECT_EQ(in.Hp, 38);
        vx_test::HelperGraph g(vx_test::helper_backend(), 16384);
        ggml_tensor* out = model.forward(
            &g.rc, g.f32(values, W0, H0, 3, 1), g.f32({0.5f}, 1), g.f32(input("ctx", {24, 3, 1}).values(), 24, 3, 1),
            g.f32(input("lq", {4, 3, 4, 1}).values(), 4, 3, 4, 1), g.f32({0.0f}, 1),
            g.f32(in.pe_img, 2, 2, 8, in.Hp * in.Wp), g.f32(in.pe_txt, 2, 2, 8, in.n_txt),
            g.f32(in.pixel_pos, 4, in.H * in.W, 1), g.f32(in.pe_pixel, 2, 2, 8, in.Hp * in.Wp));
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{W0, H0, 3, 1}));
        return g.run(out);
    };
    const std::vector<float> cropped = run(image.values(), 1000, 600);
    const std::vector<float> full    = run(padded, 1008, 608);
    // Checked before the copy below, which indexes full without bounds checks.
    ASSERT_EQ(cropped.size(), 1000u * 600u * 3u);
    ASSERT_EQ(full.size(), 1008u * 608u * 3u);
    std::vector<float> corner;
    for (int64_t ch = 0; ch < 3; ch++) {
        for (int64_t r = 0; r < 600; r++) {
            for (int64_t col = 0; col < 1000; col++) {
                // Channel, then row, then column is the layout of the cropped output, so the two
                // vectors can be compared element by element.
                corner.push_back(full[static_cast<size_t>((ch * 608 + r) * 1008 + col)]);
            }
        }
    }
    // Exact equality, not a tolerance: after padding, both runs compute on the same numbers, so
    // cropping must not alter a single value.
    EXPECT_EQ(cropped, corner);
}

} // namespace
