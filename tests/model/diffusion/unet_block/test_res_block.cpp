// The UNet residual block in its 2-D and 3-D forms and the resampling
// blocks: children registered per construction (the names are the stored
// checkpoints' names) and outputs against torch re-implementations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/unet_block/unet_fixture.h"

namespace {

using vx_test::BlockParams;
using vx_test::extents;
using vx_test::fill_fixture_params;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;
using vx_test::unet_ref;

// "name type ne..." of every registered parameter, in name order.
std::vector<std::string> registered(const BlockParams& p) {
    // The tensors come out sorted by name, so the expected lists below must be sorted the same
    // way.
    std::vector<std::string> out;
    for (const auto& [name, t] : p.tensors) {
        out.push_back(name + " " + vx_test::param_desc(t));
    }
    return out;
}

// Compares the full parameter list of each construction, so an unexpected child fails as surely as
// a missing one. A skip convolution appears where input and output channels differ (32 -> 64) and
// is absent for 32 -> 32.
TEST(ResBlockInit, ChildrenPerConstruction) {
    struct Case {
        const char*               what;
        std::shared_ptr<ResBlock> block;
        std::vector<std::string>  want;
    };
    // In the 3-D rows both channel counts share the last axis, because a ggml tensor has four: 32
    // x 64 = 2048, 64 x 64 = 4096 and 32 x 32 = 1024. The first kernel number is the frame count
    // there, and the second does not show in the weight.
    const Case cases[] = {
        {"UNet block 32 -> 64: skip convolution and embedding projection",
         std::make_shared<ResBlock>(32, 16, 64, std::pair{3, 3}, 2, false, false),
         {"r.emb_layers.1.bias f32 64", "r.emb_layers.1.weight f32 16 64", "r.in_layers.0.bias f32 32",
          "r.in_layers.0.weight f32 32", "r.in_layers.2.bias f32 64", "r.in_layers.2.weight f16 3 3 32 64",
          "r.out_layers.0.bias f32 64", "r.out_layers.0.weight f32 64", "r.out_layers.3.bias f32 64",
          "r.out_layers.3.weight f16 3 3 64 64", "r.skip_connection.bias f32 64",
          "r.skip_connection.weight f16 1 1 32 64"}},
        {"channels kept, kernel (5, 3): no skip convolution, kernel width first",
         std::make_shared<ResBlock>(32, 8, 32, std::pair{5, 3}, 2, false, false),
         {"r.emb_layers.1.bias f32 32", "r.emb_layers.1.weight f32 8 32", "r.in_layers.0.bias f32 32",
          "r.in_layers.0.weight f32 32", "r.in_layers.2.bias f32 32", "r.in_layers.2.weight f16 3 5 32 32",
          "r.out_layers.0.bias f32 32", "r.out_layers.0.weight f32 32", "r.out_layers.3.bias f32 32",
          "r.out_layers.3.weight f16 3 5 32 32"}},
        {"video time stack: 3 frames, 1x1 in space",
         std::make_shared<ResBlock>(32, 16, 64, std::pair{3, 3}, 3, true, false),
         {"r.emb_layers.1.bias f32 64", "r.emb_layers.1.weight f32 16 64", "r.in_layers.0.bias f32 32",
          "r.in_layers.0.weight f32 32", "r.in_layers.2.bias f32 64", "r.in_layers.2.weight f16 1 1 3 2048",
          "r.out_layers.0.bias f32 64", "r.out_layers.0.weight f32 64", "r.out_layers.3.bias f32 64",
          "r.out_layers.3.weight f16 1 1 3 4096", "r.skip_connection.bias f32 64",
          "r.skip_connection.weight f16 1 1 1 2048"}},
        {"autoencoder temporal block: no embedding",
         std::make_shared<ResBlock>(32, 0, 32, std::pair{5, 1}, 3, false, true),
         {"r.in_layers.0.bias f32 32", "r.in_layers.0.weight f32 32", "r.in_layers.2.bias f32 32",
          "r.in_layers.2.weight f16 1 1 5 1024", "r.out_layers.0.bias f32 32", "r.out_layers.0.weight f32 32",
          "r.out_layers.3.bias f32 32", "r.out_layers.3.weight f16 1 1 5 1024"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockParams p;
        p.init(*c.block, "r");
        EXPECT_THAT(registered(p), testing::ElementsAreArray(c.want));
    }
    // Padding is half the kernel per axis.
    ResBlock block(32, 8, 32, {5, 3});
    // The padding is (5 / 2, 3 / 2) = (2, 1) in whole numbers, readable without init because the
    // constructor sets it. The cast is unchecked and relies on the 2-D form using Conv2d; a
    // misspelt key would insert a null child and crash here.
    EXPECT_EQ(std::static_pointer_cast<Conv2d>(block.blocks["in_layers.2"])->padding, std::pair(2, 1));
    EXPECT_EQ(std::static_pointer_cast<Conv2d>(block.blocks["out_layers.3"])->padding, std::pair(2, 1));
}

// Builds each block, fills its parameters by name, runs one forward pass and compares it with the
// torch result. The two "res2d" cases share parameter names and input, so they differ just in
// whether the embedding takes part.
TEST(ResBlockForward, MatchesTorch) {
    struct Case {
        const char*          what;
        const char*          prefix;
        int64_t              in, out, k;
        int                  dims;
        bool                 skip_t_emb;
        std::vector<int64_t> x_ne;   // [W, H, C, N] or [S, T, C, N]
        std::vector<int64_t> emb_ne; // empty: no embedding passed
        const char*          ref;
    };
    const Case cases[] = {
        {"2-D, embedding added at every pixel", "res2d", 32, 64, 3, 2, false, {5, 4, 32, 2}, {16, 2}, "res2d.y"},
        {"2-D without embedding: a given one is ignored", "res2d", 32, 64, 3, 2, true, {5, 4, 32, 2}, {16, 2},
         "res2d_plain.y"},
        {"3-D, embedding per frame (swapped axes)", "res3d", 32, 64, 3, 3, false, {6, 5, 32, 2}, {16, 5, 2},
         "res3d.y"},
        {"3-D without embedding, kernel of 5 frames", "res3d_plain", 32, 32, 5, 3, true, {4, 6, 32, 1}, {},
         "res3d_plain.y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zero embedding channels go with an empty emb_ne. The case that ignores its embedding
        // still declares 16 channels and passes a tensor, so skip_t_emb alone has to switch it
        // off.
        ResBlock block(c.in, c.emb_ne.empty() ? 0 : c.emb_ne[0], c.out, {static_cast<int>(c.k), 3}, c.dims,
                       c.dims == 3, c.skip_t_emb);
        BlockParams p;
        p.init(block, c.prefix);
        // Filling comes after init, which creates the tensors to be filled.
        fill_fixture_params(p);

        HelperGraph  g;
        const std::string name = c.prefix;
        const auto&  ne = c.x_ne;
        ggml_tensor* x  = g.f32(fixture_values(name + ".x", ne[0] * ne[1] * ne[2] * ne[3], -2, 2), ne[0], ne[1],
                                ne[2], ne[3]);
        ggml_tensor* emb = nullptr;
        if (!c.emb_ne.empty()) {
            const auto& e = c.emb_ne;
            // A missing third extent counts as 1: {16, 2} gives 32 values, one row per batch item,
            // and {16, 5, 2} gives 160, one row for each of 5 frames in 2 videos.
            const int64_t n = e[0] * e[1] * (e.size() > 2 ? e[2] : 1);
            emb = g.f32(fixture_values(name + ".emb", n, -2, 2), e[0], e[1], e.size() > 2 ? e[2] : 1);
        }
        // This only adds nodes to the graph; the values are computed by g.run below, so the
        // extents can be checked first.
        ggml_tensor* y = block.forward(&g.rc, x, emb);
        // The channel count alone may change. Padding has to preserve the other axes, including
        // the frame axis under a kernel of 5.
        EXPECT_EQ(extents(y), (std::vector<int64_t>{ne[0], ne[1], c.out, ne[3]}));
        EXPECT_TRUE(near(g.run(y), unet_ref(c.ref), 1e-4, 1e-4));
    }
}

// Checks down- and upsampling against torch, with extents as well as values, since the padding
// form decides the output width.
TEST(ResampleBlocks, MatchTorch) {
    struct Case {
        const char*          what;
        bool                 up, vae, circular_x;
        std::vector<int64_t> x_ne, want_ne;
        const char*          ref;
    };
    // With a 3-wide kernel at stride 2, width 5 padded on both sides gives (7 - 3) / 2 + 1 = 3,
    // and padded at the end (6 - 3) / 2 + 1 = 2, rounding down. Height 8 gives 4 either way, so
    // the odd width is what tells the two forms apart.
    const Case cases[] = {
        {"UNet form: padded both sides, W 5 -> 3", false, false, false, {5, 8, 8, 2}, {3, 4, 4, 2}, "down.op"},
        {"autoencoder form: zeros at the end, W 5 -> 2", false, true, false, {5, 8, 8, 2}, {2, 4, 4, 2}, "down.vae"},
        {"autoencoder form, circular x: the padded column repeats column 0", false, true, true, {5, 8, 8, 2},
         {2, 4, 4, 2}, "down.vae_circular_x"},
        {"upsampling doubles both extents", true, false, false, {4, 3, 8, 2}, {8, 6, 4, 2}, "up.y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The three downsampling cases share this prefix and therefore parameter names and input;
        // their references differ through the padding alone.
        const std::string          prefix = c.up ? "up" : "down";
        std::shared_ptr<GGMLBlock> block;
        if (c.up) {
            block = std::make_shared<UpSampleBlock>(8, 4);
        } else {
            block = std::make_shared<DownSampleBlock>(8, 4, c.vae);
        }
        BlockParams p;
        p.init(*block, prefix);
        fill_fixture_params(p);

        HelperGraph g;
        // Has to be set before forward, which reads the run context while it builds the graph.
        g.rc.circular_x = c.circular_x;
        const auto&  ne = c.x_ne;
        ggml_tensor* x  = g.f32(fixture_values(prefix + ".x", ne[0] * ne[1] * ne[2] * ne[3], -1, 1, 1.0 / 256),
                                ne[0], ne[1], ne[2], ne[3]);
        // The casts are unchecked; they hold because the same flag chose the type when the block
        // was made.
        ggml_tensor* y  = c.up ? static_cast<UpSampleBlock&>(*block).forward(&g.rc, x)
                               : static_cast<DownSampleBlock&>(*block).forward(&g.rc, x);
        EXPECT_EQ(extents(y), c.want_ne);
        EXPECT_TRUE(near(g.run(y), unet_ref(c.ref), 1e-4, 1e-5));
    }
}

} // namespace
