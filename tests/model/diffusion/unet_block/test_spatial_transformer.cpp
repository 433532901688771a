// The spatial transformer and its cross-attention: the projection form and
// the key, value and IP-Adapter widths taken from the stored weights (and
// refused when they cannot fit), outputs against torch re-implementations in
// both projection forms and with IP-Adapter image tokens, and conditioning
// that does not fit refused while the graph is built.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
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

// A missing parameter becomes the text "absent", so the tables can expect absence in the same way
// as a shape.
std::string shape_of(const BlockParams& p, const std::string& name) {
    auto it = p.tensors.find(name);
    return it == p.tensors.end() ? "absent" : vx_test::param_desc(it->second);
}

// Each case lists stored weights, initialises a block against them and looks up selected
// parameters. Names without a stored entry show what the layer derives by itself: linear weights
// come out as f32, convolution kernels as f16.
TEST(SpatialTransformerInit, StoredWeightsDecideFormsAndWidths) {
    struct Case {
        const char*                                       what;
        std::function<std::shared_ptr<GGMLBlock>()>       make;
        std::function<void(BlockParams&)>                 entries;
        std::vector<std::pair<std::string, std::string>> want; // parameter -> "type ne..." or "absent"
    };
    // Shapes are in ggml order, input width first. The feed-forward rows follow from the width
    // 320: the first projection yields 2 x 4 x 320 = 2560 values, a gate and a value half, and the
    // last takes 4 x 320 = 1280.
    const Case cases[] = {
        {"2-D proj_out: linear projections although convolutions were asked for",
         [] { return std::make_shared<SpatialTransformer>(64, 2, 32, 1, 48, false); },
         [](BlockParams& p) { p.add("s.proj_out.weight", GGML_TYPE_F16, {64, 64}); },
         {{"s.proj_in.weight", "f32 64 64"}, {"s.proj_out.weight", "f16 64 64"}}},
        {"4-D proj_out: 1x1 convolutions although linear layers were asked for",
         [] { return std::make_shared<SpatialTransformer>(64, 2, 32, 1, 48, true); },
         [](BlockParams& p) { p.add("s.proj_out.weight", GGML_TYPE_F16, {1, 1, 64, 64}); },
         {{"s.proj_in.weight", "f16 1 1 64 64"}, {"s.proj_out.weight", "f16 1 1 64 64"}}},
        {"no stored proj_out: the constructor's form",
         [] { return std::make_shared<SpatialTransformer>(64, 2, 32, 0, 48, false); }, [](BlockParams&) {},
         {{"s.proj_in.weight", "f16 1 1 64 64"}, {"s.transformer_blocks.0.norm1.weight", "absent"}}},
        {"one head of 320: self-attention keys stay 320 wide, cross-attention keys take the context",
         [] { return std::make_shared<BasicTransformerBlock>(320, 1, 320, 1024); },
         [](BlockParams& p) {
             // Only the key weights are stored; the value projections must arrive at the same
             // widths, 320 and 1024, without an entry of their own.
             p.add("s.attn1.to_k.weight", GGML_TYPE_F16, {320, 320});
             p.add("s.attn2.to_k.weight", GGML_TYPE_F16, {1024, 320});
         },
         {{"s.attn1.to_k.weight", "f16 320 320"}, {"s.attn1.to_v.weight", "f32 320 320"},
          {"s.attn2.to_k.weight", "f16 1024 320"}, {"s.attn2.to_v.weight", "f32 1024 320"},
          {"s.ff.net.0.proj.weight", "f32 320 2560"}, {"s.ff.net.2.weight", "f32 1280 320"}}},
        {"IP projections only on the cross-attention, sized from the stored weight",
         [] { return std::make_shared<BasicTransformerBlock>(64, 2, 32, 48); },
         [](BlockParams& p) {
             // This entry sits under the self-attention and must be passed over, while the same
             // name under attn2 creates a child. The width 40 differs from the context width 48,
             // so it can come from the stored weight alone.
             p.add("s.attn1.to_k_ip.weight", GGML_TYPE_F32, {40, 64});
             p.add("s.attn2.to_k_ip.weight", GGML_TYPE_F16, {40, 64});
             p.add("s.attn2.to_v_ip.weight", GGML_TYPE_F16, {40, 64});
         },
         {{"s.attn1.to_k_ip.weight", "absent"}, {"s.attn2.to_k_ip.weight", "f16 40 64"},
          {"s.attn2.to_v_ip.weight", "f16 40 64"}}},
        {"packed 4-bit IP weight: two values per stored element",
         [] { return std::make_shared<CrossAttention>(64, 48, 2, 32, true); },
         [](BlockParams& p) {
             // Each stored byte packs two values, so 20 elements make an input width of 40. The
             // key keeps its packed shape, while the value projection, which has no entry, must be
             // created 40 wide and not 20.
             TensorStorage& w  = p.add("s.to_k_ip.weight", GGML_TYPE_I8, {20, 64});
             w.w4_convrot_kind = 1;
             p.add("s.to_k_ip.weight_scale", GGML_TYPE_F32, {64});
         },
         {{"s.to_k_ip.weight", "i8 20 64"}, {"s.to_v_ip.weight", "f32 40 64"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockParams p;
        // The entries have to be in the catalogue before init, which reads it to choose forms and
        // widths.
        c.entries(p);
        auto block = c.make();
        p.init(*block, "s");
        for (const auto& [name, want] : c.want) {
            EXPECT_EQ(shape_of(p, name), want) << name;
        }
    }
    // No IP weights: no IP children; a self-attention layer never gets them.
    BlockParams p;
    p.add("s.to_k_ip.weight", GGML_TYPE_F32, {40, 64});
    // The last argument marks the layer as not taking image tokens. The stored IP weight must not
    // override it, so neither the flag nor the child may appear.
    CrossAttention self_attention(64, 64, 2, 32, false);
    p.init(self_attention, "s");
    EXPECT_FALSE(self_attention.ip_enabled);
    EXPECT_EQ(self_attention.blocks.count("to_k_ip"), 0u);
}

// A stored projection whose input width contradicts the layer must stop init with a message giving
// the full parameter name and both widths.
TEST(SpatialTransformerInit, WidthsThatCannotFitRefuseTheModel) {
    struct Case {
        const char*                       what;
        std::function<void(BlockParams&)> entries;
        const char*                       message;
    };
    // The first two cases are measured against widths from the constructor: 320 for self-attention
    // and 1024 for the cross-attention context. In the third the key projection sets the IP width
    // and the value projection has to match it.
    const Case cases[] = {
        {"self-attention keys 1024 wide on a 320-wide layer",
         [](BlockParams& p) { p.add("unet.t.attn1.to_k.weight", GGML_TYPE_F16, {1024, 320}); },
         "unet.t.attn1.to_k.weight: the model file does not fit the layer: input width 1024 == context width 320"},
        {"cross-attention values for another context",
         [](BlockParams& p) { p.add("unet.t.attn2.to_v.weight", GGML_TYPE_F16, {768, 320}); },
         "unet.t.attn2.to_v.weight: the model file does not fit the layer: input width 768 == context width 1024"},
        {"IP value projection of another width than its key projection",
         [](BlockParams& p) {
             p.add("unet.t.attn2.to_k_ip.weight", GGML_TYPE_F16, {1024, 320});
             p.add("unet.t.attn2.to_v_ip.weight", GGML_TYPE_F16, {768, 320});
         },
         "unet.t.attn2.to_v_ip.weight: the model file does not fit the layer: input width 768 == to_k_ip input "
         "width 1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockParams p;
        c.entries(p);
        // One head of 320, so the inner width equals the layer width and the two can be told from
        // the context width of 1024.
        BasicTransformerBlock block(320, 1, 320, 1024);
        try {
            p.init(block, "unet.t");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // Compares the whole text, so a change of wording in the layer has to be repeated in
            // the table.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// One transformer of the fixture, filled by the generator's rules; `ip` adds
// the stored IP weights (40 wide) of the first block's cross-attention.
struct Transformer {
    Transformer(const std::string& prefix, int64_t channels, int64_t d_head, int64_t depth, int64_t context_dim,
                bool use_linear, bool ip = false)
        : prefix(prefix), block(channels, 2, d_head, depth, context_dim, use_linear) {
        // These entries must be added before p.init below, since init creates the IP children only
        // if it finds them. Their output width is two heads of d_head, for example 2 x 24 = 48.
        if (ip) {
            const std::string attn2 = prefix + ".transformer_blocks.0.attn2.";
            p.add(attn2 + "to_k_ip.weight", GGML_TYPE_F32, {40, 2 * d_head});
            p.add(attn2 + "to_v_ip.weight", GGML_TYPE_F32, {40, 2 * d_head});
            // Stored under the self-attention as well; never used there.
            p.add(prefix + ".transformer_blocks.0.attn1.to_k_ip.weight", GGML_TYPE_F32, {40, 2 * d_head});
        }
        p.init(block, prefix);
        fill_fixture_params(p);
    }

    // x [4, 3, channels, 2] and the context [context_dim, L, 2] of the fixture.
    ggml_tensor* forward(HelperGraph& g, int64_t context_len) {
        const int64_t c = block.in_channels;
        ggml_tensor*  x = g.f32(fixture_values(prefix + ".x", 4 * 3 * c * 2, -2, 2), 4, 3, c, 2);
        ggml_tensor*  context =
            g.f32(fixture_values(prefix + ".context", block.context_dim * context_len * 2, -2, 2), block.context_dim,
                  context_len, 2);
        // Returns an unevaluated node; the caller runs it. Settings in g.rc therefore have to be
        // in place before this method is called.
        return block.forward(&g.rc, x, context);
    }

    std::string        prefix;
    SpatialTransformer block;
    BlockParams        p;
};

// Runs the same weights with and without flash attention and a second set through the 1x1
// convolutions. In that last case the inner width, 2 x 24 = 48, differs from the 32 channels, so
// the projections have to change the width and restore it.
TEST(SpatialTransformerForward, MatchesTorchInBothForms) {
    struct Case {
        const char* what;
        const char* prefix;
        int64_t     channels, d_head, depth, context_dim, context_len;
        bool        use_linear, flash;
        double      tol;
    };
    // The F16 tables of the tensor library's GELU and, with flash attention,
    // F16 keys and values set the tolerance.
    const Case cases[] = {
        {"linear projections, 2 heads of 32, depth 2", "st_lin", 64, 32, 2, 48, 7, true, false, 2e-3},
        {"linear projections, flash attention", "st_lin", 64, 32, 2, 48, 7, true, true, 3e-3},
        {"1x1 convolutions, 2 heads of 24, depth 1", "st_conv", 32, 24, 1, 40, 5, false, false, 2e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Transformer t(c.prefix, c.channels, c.d_head, c.depth, c.context_dim, c.use_linear);
        HelperGraph g;
        g.rc.flash_attn_enabled = c.flash;
        ggml_tensor* y          = t.forward(g, c.context_len);
        EXPECT_EQ(extents(y), (std::vector<int64_t>{4, 3, c.channels, 2}));
        EXPECT_TRUE(near(g.run(y), unet_ref(std::string(c.prefix) + ".y"), c.tol, c.tol));
        // A block holds one self- and one cross-attention, so depth 2 gives 4 flash nodes. The
        // count proves that the flag took effect, which matching values alone would not.
        EXPECT_EQ(g.count_ops(GGML_OP_FLASH_ATTN_EXT), c.flash ? 2 * c.depth : 0);
    }
}

// Two blocks make 4 attentions, and the IP weights of the first block add a fifth. Without tokens
// or at strength 0 the result must equal the plain reference and the extra attention must not be
// built at all.
TEST(SpatialTransformerForward, IpAdapterTokensAtTheirStrength) {
    struct Case {
        const char* what;
        bool        tokens;
        float       strength;
        const char* ref;
        int         attentions; // two per block, one more for the IP tokens
    };
    const Case cases[] = {
        {"strength 0.5", true, 0.5f, "st_ip.y", 5},
        {"strength 0: no IP nodes at all", true, 0.0f, "st_ip.plain", 4},
        {"no image tokens in the build", false, 1.0f, "st_ip.plain", 4},
    };
    // One set of weights serves all three cases; each case builds its own graph, so no tokens or
    // strength carry over.
    Transformer t("st_ip", 32, 24, 2, 48, true, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelperGraph g;
        if (c.tokens) {
            // The first extent, 40, must equal the input width of the stored IP projections; then
            // come 4 tokens for each of 2 batch items.
            g.rc.ip_adapter_tokens = g.f32(fixture_values("st_ip.tokens", 40 * 4 * 2, -2, 2), 40, 4, 2);
        }
        g.rc.ip_adapter_strength = c.strength;
        ggml_tensor* y           = t.forward(g, 7);
        EXPECT_TRUE(near(g.run(y), unet_ref(c.ref), 2e-3, 2e-3));
        // Flash attention is not switched on here, so each attention leaves one softmax node to
        // count.
        EXPECT_EQ(g.count_ops(GGML_OP_SOFT_MAX), c.attentions);
        bool ip_weight_used = false;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
            // Weights are inputs and not nodes, so they show up only as sources. The source array
            // has a fixed size with null in unused slots, hence the null test.
            for (ggml_tensor* src : ggml_graph_node(g.graph(), i)->src) {
                ip_weight_used |= src != nullptr && src == t.p.at("st_ip.transformer_blocks.0.attn2.to_k_ip.weight");
            }
        }
        EXPECT_EQ(ip_weight_used, c.attentions == 5);
    }
}

// A mismatch has to surface as an exception from forward that names the layer and the offending
// shape, before anything is evaluated.
TEST(CrossAttentionForward, ConditioningThatDoesNotFitIsRefused) {
    BlockParams p;
    p.add("a.to_k_ip.weight", GGML_TYPE_F32, {40, 64});
    CrossAttention attn(64, 48, 2, 32, true);
    p.init(attn, "a");
    struct Case {
        const char*          what;
        std::vector<int64_t> context_ne, tokens_ne;
        const char*          message;
    };
    // Shapes are printed with four extents, so {32, 7, 2} reads [32, 7, 2, 1]. The third case has
    // a context that fits, which leaves the 41-wide tokens, against stored weights of 40, as the
    // cause of the refusal.
    const Case cases[] = {
        {"context 32 wide", {32, 7, 2}, {}, "a: context of [32, 7, 2, 1] does not fit 48-wide keys for a batch of 2"},
        {"context of one batch item", {48, 7, 1}, {}, "a: context of [48, 7, 1, 1] does not fit"},
        {"image tokens 41 wide", {48, 7, 2}, {41, 4, 2}, "a: IP-Adapter image tokens of [41, 4, 2, 1] does not fit 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelperGraph  g;
        // The tensors get no values, since the graph is never run. The last extent sets the batch
        // of 2 that the context has to match.
        ggml_tensor* x       = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 64, 12, 2);
        const auto&  cn      = c.context_ne;
        ggml_tensor* context = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, cn[0], cn[1], cn[2]);
        if (!c.tokens_ne.empty()) {
            g.rc.ip_adapter_tokens =
                ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, c.tokens_ne[0], c.tokens_ne[1], c.tokens_ne[2]);
        }
        try {
            attn.forward(&g.rc, x, context);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            // Only the beginning is compared, because the table gives some messages in part.
            EXPECT_THAT(e.what(), testing::StartsWith(c.message));
        }
    }
}

} // namespace
