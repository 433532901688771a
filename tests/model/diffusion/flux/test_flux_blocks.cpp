// The Flux-family blocks: children and parameter shapes per switch, widths
// that cannot build a block, the modulation chunk order and the pruned
// slice map, and every block form against the torch re-implementation of
// tests/fixtures/flux_blocks/generate.py (hidden 64 in 4 heads of 16, MLP
// width 128, batch 2, 5 text tokens before 7 image tokens).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/flux/flux_blocks.h"
#include "model/diffusion/flux/flux_modulation.h"
#include "model/diffusion/flux/flux_nerf.h"
#include "model/diffusion/flux/flux_pulid.h"
#include "model/diffusion/flux/sefi_image_embeddings.h"
#include "support/fixture_values.h"

namespace {

using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;
using Shapes = std::map<std::string, std::vector<int64_t>>;

// Head width is D / H = 16. K counts the pruned-modulation slices: 38 single blocks x 3 = 114, 19
// double blocks x 6 for the image stream and as many for the text stream = 228, and 2 for the last
// layer, which gives 344.
constexpr int64_t D = 64, H = 4, N = 2, LT = 5, LI = 7, L = LT + LI, K = 344;
constexpr float kMlpRatio = 2.0f;

const std::vector<float>& flux_ref(const std::string& name) {
    // The static local reads the file once, at the first call, and keeps the arrays alive for the
    // references handed out afterwards.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/flux_blocks/refs.bin");
    return vx_test::reference_array(arrays, name);
}

std::vector<float> input(const std::string& name, int64_t count) {
    // The values follow from the name and the count alone, so cases that ask for the same input,
    // such as "flux.img", get the same numbers. A renamed input no longer fits the stored
    // references.
    return vx_test::fixture_values(name, count, -1.0, 1.0);
}

// Every parameter holds the generator's values of its name, times `factor`.
void seed(BlockParams& p, float factor = 1.0f) {
    // The loop covers what `init` has put into `p.tensors`, so it has to run after `init`; before
    // that it would set nothing.
    for (const auto& [name, t] : p.tensors) {
        // The full parameter name, prefix included, selects the values. The prefix a test passes
        // to `init` therefore decides which reference weights the block gets.
        std::vector<float> v = vx_test::fan_in_values(name, t->ne, ggml_n_dims(t));
        for (float& x : v) {
            x *= factor;
        }
        p.set(name, v);
    }
}

// The parameter shapes of `block` initialised under `prefix` from an empty
// catalogue, without storage.
Shapes shapes_of(GGMLBlock& block, const std::string& prefix = "b") {
    BlockParams p;
    // Both calls need the same prefix: the first creates the tensors under it, the second collects
    // them under it as the keys that are compared.
    block.init(p.ctx(), p.catalogue, prefix);
    block.get_param_tensors(p.tensors, prefix);
    Shapes out;
    for (const auto& [name, t] : p.tensors) {
        // ggml_n_dims drops trailing extents of 1, so a bias reads {9216} and not {9216, 1, 1, 1}.
        // The extents are copied because the tensors belong to `p`, which ends with this call.
        out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    return out;
}

// Tokens [C, la, n] and [C, lb, n] joined per batch item -> [C, la + lb, n].
std::vector<float> join_tokens(const std::vector<float>& a, int64_t la, const std::vector<float>& b, int64_t lb,
                               int64_t c, int64_t n) {
    std::vector<float> out;
    // Batch is the outermost dimension, so appending `b` whole after `a` would misplace every item
    // but the first. With c = 64, la = 7 and lb = 5, item 1 takes a[448..895] and then
    // b[320..639], after the 768 values of item 0.
    for (int64_t i = 0; i < n; i++) {
        out.insert(out.end(), a.begin() + i * la * c, a.begin() + (i + 1) * la * c);
        out.insert(out.end(), b.begin() + i * lb * c, b.begin() + (i + 1) * lb * c);
    }
    return out;
}

// The inputs every stream-block case shares.
struct StreamInputs {
    // Image tokens [D, LI, N]; the text tokens below are [D, LT, N].
    ggml_tensor* img;
    ggml_tensor* txt;
    // One conditioning vector per batch item [D, N], from which blocks with their own modulation
    // derive shift, scale and gate.
    ggml_tensor* vec;
    ggml_tensor* mods; // pruned-modulation tensor [D, N, K]
    // Rotary table [2, 2, 8, L]: a 2x2 matrix for each of the 16 / 2 = 8 channel pairs of a head,
    // at each of the 12 joint positions, text before image.
    ggml_tensor* pe;

    // The tensors are made in `g`, so a new StreamInputs is built for each graph and must not be
    // used after it.
    explicit StreamInputs(HelperGraph& g)
        : img(g.f32(input("flux.img", D * LI * N), D, LI, N)),
          txt(g.f32(input("flux.txt", D * LT * N), D, LT, N)),
          vec(g.f32(input("flux.vec", D * N), D, N)),
          mods(g.f32(input("flux.mods", D * N * K), D, N, K)),
          pe(g.f32(flux_ref("pe"), 2, 2, 8, L)) {}
};

// ---- construction ------------------------------------------------------------------------

TEST(FluxBlocks, ChildrenFollowTheSwitches) {
    // One stream of a double block at width 3072, 24 heads, MLP ratio 4.
    auto stream = [](const std::string& s, const Shapes& mlp, bool mod) {
        const std::string b = "b." + s;
        // Extents are in ggml order, input width first. The qkv output is 3 x 3072 = 9216, and the
        // norms work on one head, 3072 / 24 = 128.
        Shapes out = {{b + "_attn.qkv.weight", {3072, 9216}},
                      {b + "_attn.qkv.bias", {9216}},
                      {b + "_attn.norm.query_norm.scale", {128}},
                      {b + "_attn.norm.key_norm.scale", {128}},
                      {b + "_attn.proj.weight", {3072, 3072}},
                      {b + "_attn.proj.bias", {3072}}};
        for (const auto& [name, ne] : mlp) {
            out[b + "_mlp." + name] = ne;
        }
        if (mod) {
            // A double block modulates each stream twice, once for attention and once for the MLP,
            // with shift, scale and gate each time: 6 x 3072 = 18432.
            out[b + "_mod.lin.weight"] = {3072, 18432};
            out[b + "_mod.lin.bias"]   = {18432};
        }
        return out;
    };
    // The plain MLP widens by the ratio 4: 3072 x 4 = 12288.
    const Shapes gelu   = {{"0.weight", {3072, 12288}}, {"0.bias", {12288}},
                           {"2.weight", {12288, 3072}}, {"2.bias", {3072}}};
    // The gated form computes both halves in one layer, 2 x 12288 = 24576. Gating folds them into
    // one, so the second layer still takes 12288.
    const Shapes swiglu = {{"0.weight", {3072, 24576}}, {"0.bias", {24576}},
                           {"2.weight", {12288, 3072}}, {"2.bias", {3072}}};
    // This form has the same gated width but keeps gate and value in two separate layers of 12288
    // each.
    const Shapes yak = {{"gate_proj.weight", {3072, 12288}}, {"gate_proj.bias", {12288}},
                        {"up_proj.weight", {3072, 12288}},   {"up_proj.bias", {12288}},
                        {"down_proj.weight", {12288, 3072}}, {"down_proj.bias", {3072}}};
    // The switches stand in the order of the table's columns; `mlp` refers to one of the shape
    // maps above, which outlive the table.
    struct DoubleCase {
        const char* what;
        bool pruned, shared, yak, silu;
        const Shapes& mlp;
    };
    const DoubleCase doubles[] = {
        {"plain", false, false, false, false, gelu},     {"yak", false, false, true, false, yak},
        {"SiLU-gated", false, false, false, true, swiglu}, {"pruned", true, false, false, false, gelu},
        {"shared", false, true, false, false, gelu},
    };
    for (const DoubleCase& c : doubles) {
        SCOPED_TRACE(c.what);
        Flux::DoubleStreamBlock block(3072, 24, 4.0f, 3, true, c.pruned, c.shared, true, c.yak, c.silu);
        // A pruned or shared block takes its modulation from outside, so it must own no modulation
        // parameters at all.
        Shapes want = stream("img", c.mlp, !c.pruned && !c.shared);
        const Shapes txt = stream("txt", c.mlp, !c.pruned && !c.shared);
        // `insert` skips keys that are already there. The "b.img" and "b.txt" names never meet, so
        // nothing is lost.
        want.insert(txt.begin(), txt.end());
        // Comparing whole maps also catches a parameter that should not exist, not just a missing
        // or misshapen one.
        EXPECT_EQ(shapes_of(block), want);
    }

    struct SingleCase {
        const char* what;
        bool pruned, shared, yak, silu, bias;
        // One layer yields qkv and the MLP input together: 9216 + 12288 = 21504 for the plain MLP,
        // and 9216 + 24576 = 33792 for the two gated ones.
        int64_t linear1_out;
        bool modulation;
    };
    const SingleCase singles[] = {
        {"plain", false, false, false, false, true, 3 * 3072 + 12288, true},
        {"yak", false, false, true, false, true, 3 * 3072 + 2 * 12288, true},
        {"SiLU-gated without biases, shared", false, true, false, true, false, 3 * 3072 + 2 * 12288, false},
        {"pruned", true, false, false, false, true, 3 * 3072 + 12288, false},
    };
    for (const SingleCase& c : singles) {
        SCOPED_TRACE(c.what);
        Flux::SingleStreamBlock block(3072, 24, 4.0f, 7, 0.0f, c.pruned, c.shared, c.bias, c.yak, c.silu);
        // The second layer takes the attention output and the MLP hidden values side by side, 3072
        // + 12288 = 15360. This holds for the gated forms too, since gating halves their width
        // first.
        Shapes want = {{"b.linear1.weight", {3072, c.linear1_out}},
                       {"b.linear2.weight", {3072 + 12288, 3072}},
                       {"b.norm.query_norm.scale", {128}},
                       {"b.norm.key_norm.scale", {128}}};
        // One switch governs the biases of both linear layers.
        if (c.bias) {
            want["b.linear1.bias"] = {c.linear1_out};
            want["b.linear2.bias"] = {3072};
        }
        if (c.modulation) {
            // A single block has one residual branch and so needs one shift, scale and gate: 3 x
            // 3072 = 9216.
            want["b.modulation.lin.weight"] = {3072, 9216};
            want["b.modulation.lin.bias"]   = {9216};
        }
        EXPECT_EQ(shapes_of(block), want);
    }

    // Each token becomes a 2x2 patch of 16 channels, 2 x 2 x 16 = 64 values. The layer has no
    // gate, so its modulation yields only shift and scale, 2 x 3072 = 6144.
    Flux::LastLayer last(3072, 2, 16, false, true, 0);
    EXPECT_EQ(shapes_of(last), (Shapes{{"b.linear.weight", {3072, 64}},
                                       {"b.linear.bias", {64}},
                                       {"b.adaLN_modulation.1.weight", {3072, 6144}},
                                       {"b.adaLN_modulation.1.bias", {6144}}}));
    // A non-zero last argument replaces the patch area: 16 x 32 = 512 outputs instead of 64.
    // Pruning removes the modulation layer and the bias switch the bias, which leaves one
    // parameter.
    Flux::LastLayer last_override(3072, 2, 16, true, false, 32);
    EXPECT_EQ(shapes_of(last_override), (Shapes{{"b.linear.weight", {3072, 16 * 32}}}));

    // The call passes only the input and output widths, 64 and 3072. The inner width 5120 and the
    // five layers come from the block itself.
    Shapes approximator = {{"b.in_proj.weight", {64, 5120}},  {"b.in_proj.bias", {5120}},
                           {"b.out_proj.weight", {5120, 3072}}, {"b.out_proj.bias", {3072}}};
    for (int i = 0; i < 5; i++) {
        const std::string n = std::to_string(i);
        approximator["b.norms." + n + ".scale"]                = {5120};
        approximator["b.layers." + n + ".in_layer.weight"]     = {5120, 5120};
        approximator["b.layers." + n + ".in_layer.bias"]       = {5120};
        approximator["b.layers." + n + ".out_layer.weight"]    = {5120, 5120};
        approximator["b.layers." + n + ".out_layer.bias"]      = {5120};
    }
    Flux::ChromaApproximator chroma(64, 3072);
    EXPECT_EQ(shapes_of(chroma), approximator);

    // The single form without a bias: one set of shift, scale and gate, 3 x 3072 = 9216.
    Flux::Modulation single_mod(3072, false, false);
    EXPECT_EQ(shapes_of(single_mod), (Shapes{{"b.lin.weight", {3072, 9216}}}));
    Flux::MLPEmbedder embedder(256, 3072, true);
    EXPECT_EQ(shapes_of(embedder), (Shapes{{"b.in_layer.weight", {256, 3072}},
                                           {"b.in_layer.bias", {3072}},
                                           {"b.out_layer.weight", {3072, 3072}},
                                           {"b.out_layer.bias", {3072}}}));
    // Each of the two embedders yields half of the width, 3072 / 2 = 1536, and neither has biases.
    // This is why an odd width has to be refused.
    SefiImage::SefiDualTimestepEmbeddings sefi(256, 3072);
    EXPECT_EQ(shapes_of(sefi), (Shapes{{"b.semantic_embedder.linear_1.weight", {256, 1536}},
                                       {"b.semantic_embedder.linear_2.weight", {1536, 1536}},
                                       {"b.texture_embedder.linear_1.weight", {256, 1536}},
                                       {"b.texture_embedder.linear_2.weight", {1536, 1536}}}));

    // The input is the 3 pixel channels joined with 8 x 8 = 64 position features, 67 in all.
    Flux::NerfEmbedder nerf_embedder(3, 64, 8);
    EXPECT_EQ(shapes_of(nerf_embedder), (Shapes{{"b.embedder.0.weight", {67, 64}}, {"b.embedder.0.bias", {64}}}));
    // The generator emits three matrices per condition vector, each between width 64 and 64 x 4 =
    // 256: 3 x 64 x 256 = 49152.
    Flux::NerfGLUBlock glu(3072, 64, 4);
    EXPECT_EQ(shapes_of(glu), (Shapes{{"b.param_generator.weight", {3072, 49152}},
                                      {"b.param_generator.bias", {49152}},
                                      {"b.norm.scale", {64}}}));
    Flux::NerfFinalLayerConv final_conv(64, 3);
    EXPECT_EQ(shapes_of(final_conv),
              (Shapes{{"b.norm.scale", {64}}, {"b.conv.weight", {3, 3, 64, 3}}, {"b.conv.bias", {3}}}));

    // The inner width is head width times heads, 128 x 16 = 2048, and `to_kv` yields keys and
    // values together, 2 x 2048 = 4096. `norm1` has the width of the identity tokens, `norm2` that
    // of the image tokens.
    Flux::PuLIDPerceiverAttentionCA pulid(3072, 128, 16, 2048);
    EXPECT_EQ(pulid.inner_dim, 2048);
    EXPECT_EQ(shapes_of(pulid), (Shapes{{"b.norm1.weight", {2048}},
                                        {"b.norm1.bias", {2048}},
                                        {"b.norm2.weight", {3072}},
                                        {"b.norm2.bias", {3072}},
                                        {"b.to_q.weight", {3072, 2048}},
                                        {"b.to_kv.weight", {2048, 4096}},
                                        {"b.to_out.weight", {2048, 3072}}}));
}

TEST(FluxBlocks, NormParametersAreScaleInF32) {
    // A stored ".weight" at the norm's path is not the norm's parameter; the
    // ".scale" stays F32 whatever the file stores.
    Flux::QKNorm norm(128);
    BlockParams p;
    // Both entries sit in the catalogue before `init`, as if a file had stored them, and in half
    // precision to show that the stored type is not taken over. The key norm gets no entry and
    // must still receive its parameter.
    p.add("b.query_norm.weight", GGML_TYPE_F16, {128});
    p.add("b.query_norm.scale", GGML_TYPE_F16, {128});
    norm.init(p.ctx(), p.catalogue, "b");
    norm.get_param_tensors(p.tensors, "b");
    // Exactly two: the stored ".weight" must not turn up as a third parameter.
    ASSERT_EQ(p.tensors.size(), 2u);
    for (const char* name : {"b.query_norm.scale", "b.key_norm.scale"}) {
        // Fatal on purpose, since `at` below would throw on a missing name.
        ASSERT_EQ(p.tensors.count(name), 1u) << name;
        EXPECT_EQ(p.tensors.at(name)->type, GGML_TYPE_F32);
    }
}

TEST(FluxBlocks, WidthsThatCannotBuildAreErrors) {
    // Widths and block counts come from the model file: a refusal, never an abort.
    EXPECT_THROW(Flux::SelfAttention(3072, 25, true, true), std::runtime_error);         // 3072 / 25
    EXPECT_THROW(Flux::SelfAttention(3072, 0, true, true), std::runtime_error);          // no heads
    // 90 / 6 = 15 divides evenly but is odd, and the rotary table turns channels in pairs.
    EXPECT_THROW(Flux::DoubleStreamBlock(90, 6, 4.0f, 0), std::runtime_error);           // head width 15
    EXPECT_THROW(Flux::SingleStreamBlock(3072, 7, 4.0f, 0), std::runtime_error);
    // Text slices of double block 19 would start at 228 + 6 x 19 = 342, where the last layer's two
    // slices begin.
    EXPECT_THROW(Flux::DoubleStreamBlock(64, 4, 4.0f, 19, true, true), std::runtime_error); // past slice 341
    // Single block 38 would start at 3 x 38 = 114, the first slice of the double blocks' image
    // stream.
    EXPECT_THROW(Flux::SingleStreamBlock(64, 4, 4.0f, 38, 0.0f, true), std::runtime_error); // into 114..
    EXPECT_THROW(SefiImage::SefiDualTimestepEmbeddings(256, 3071), std::runtime_error);
    // The highest indices that fit: double block 18 ends its text slices at 336 + 5 = 341, and
    // single block 37 ends at 111 + 2 = 113.
    EXPECT_NO_THROW(Flux::DoubleStreamBlock(64, 4, 4.0f, 18, true, true));
    EXPECT_NO_THROW(Flux::SingleStreamBlock(64, 4, 4.0f, 37, 0.0f, true));
    // Without pruned modulation the block index has no limit.
    EXPECT_NO_THROW(Flux::DoubleStreamBlock(64, 4, 4.0f, 40));
}

// ---- modulation --------------------------------------------------------------------------

TEST(FluxModulation, ChunksComeInOrderPerBatchItem) {
    for (bool is_double : {true, false}) {
        SCOPED_TRACE(is_double ? "double" : "single");
        Flux::Modulation mod(D, is_double, true);
        BlockParams p;
        p.init(mod, "mod");
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        std::vector<Flux::ModulationOut> out = mod.forward(&g.rc, g.f32(input("flux.vec", D * N), D, N));
        // Two entries come back in both forms. The single form leaves the second one with null
        // members, so a caller has to know the form before using it.
        ASSERT_EQ(out.size(), 2u);
        std::vector<ggml_tensor*> chunks = {out[0].shift, out[0].scale, out[0].gate};
        if (is_double) {
            chunks.insert(chunks.end(), {out[1].shift, out[1].scale, out[1].gate});
        } else {
            EXPECT_EQ(out[1].shift, nullptr);
            EXPECT_EQ(out[1].scale, nullptr);
            EXPECT_EQ(out[1].gate, nullptr);
        }
        ggml_tensor* all = nullptr;
        for (ggml_tensor* c : chunks) {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(vx_test::extents(c), (std::vector<int64_t>{D, N, 1, 1}));
            // ggml_reshape_3d needs contiguous data, which a chunk cut out of a larger tensor need
            // not have, so each one is copied first.
            ggml_tensor* c3 = ggml_reshape_3d(g.ctx(), ggml_cont(g.ctx(), c), D, N, 1);
            // Stacking along a new last dimension keeps the chunks apart. A swapped pair of chunks
            // or of batch items then lands at other offsets than in the reference: 6 x 128 = 768
            // values for double, 384 for single.
            all             = all == nullptr ? c3 : ggml_concat(g.ctx(), all, c3, 2); // [D, N, chunks]
        }
        EXPECT_TRUE(near(g.run(all), flux_ref(is_double ? "modulation.double" : "modulation.single"), 1e-5));
    }
}

TEST(FluxModulation, EmbeddersAndNormMatchTorch) {
    {
        // The input width 48 differs from D, so mixing up the two widths would not go unnoticed.
        Flux::MLPEmbedder embedder(48, D, true);
        BlockParams p;
        p.init(embedder, "emb");
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* y = embedder.forward(&g.rc, g.f32(input("flux.emb_x", 48 * N), 48, N));
        EXPECT_TRUE(near(g.run(y), flux_ref("embedder.y"), 1e-4, 1e-4));
    }
    {
        Flux::RMSNorm norm(D);
        BlockParams p;
        p.init(norm, "norm");
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* y = norm.forward(&g.rc, g.f32(input("flux.tokens", D * LI * N), D, LI, N));
        EXPECT_TRUE(near(g.run(y), flux_ref("rms_norm.y"), 1e-4, 1e-4));
    }
    {
        SefiImage::SefiDualTimestepEmbeddings sefi(32, D);
        BlockParams p;
        p.init(sefi, "sefi");
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        // All four timesteps differ, so exchanging the two embedders or the batch items changes
        // the result.
        ggml_tensor* y = sefi.forward(&g.rc, g.f32({0.25f, 0.75f}, N), g.f32({0.5f, 0.125f}, N));
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{D, N, 1, 1}));
        EXPECT_TRUE(near(g.run(y), flux_ref("sefi.y"), 1e-4, 1e-4));
    }
}

TEST(FluxModulation, PrunedSlicesFollowTheMap) {
    // Slice j of the pruned-modulation tensor holds j everywhere.
    std::vector<float> index(D * N * K);
    for (size_t i = 0; i < index.size(); i++) {
        // A slice has D x N = 128 values, so element 14592 gets 14592 / 128 = 114. Integer
        // division gives the whole slice one number.
        index[i] = static_cast<float>(i / (D * N));
    }
    struct Case {
        int block;
        bool image;
        // The first of the six consecutive slices that the stream of this block must read.
        int64_t first;
    };
    // First and last block of each stream. Image slices start at 114 + 6 x block, so 18 gives 222;
    // text slices start at 228 + 6 x block, so 18 gives 336.
    for (const Case& c : {Case{0, true, 114}, Case{0, false, 228}, Case{18, true, 222}, Case{18, false, 336}}) {
        SCOPED_TRACE(std::to_string(c.block) + (c.image ? " image" : " text"));
        // No `init` or seeding is needed, as the two lookups only cut slices out of `mods` and use
        // no parameters.
        Flux::DoubleStreamBlock block(D, H, kMlpRatio, c.block, true, true);
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* mods = g.f32(index, D, N, K);
        auto m = c.image ? block.get_distil_img_mod(&g.rc, mods) : block.get_distil_txt_mod(&g.rc, mods);
        ASSERT_EQ(m.size(), 2u);
        ggml_tensor* all = nullptr;
        // The slice order is shift, scale, gate for the first set and then the same for the
        // second. Image block 0 must therefore give 114, 115, 116 and then 117, 118, 119.
        for (ggml_tensor* t : {m[0].shift, m[0].scale, m[0].gate, m[1].shift, m[1].scale, m[1].gate}) {
            ggml_tensor* t3 = ggml_reshape_3d(g.ctx(), ggml_cont(g.ctx(), t), D, N, 1);
            all             = all == nullptr ? t3 : ggml_concat(g.ctx(), all, t3, 2);
        }
        std::vector<float> want;
        for (int64_t j = 0; j < 6; j++) {
            want.insert(want.end(), D * N, static_cast<float>(c.first + j));
        }
        // Exact equality is right here: the values are small whole numbers, which a float holds
        // exactly, and they are only copied.
        EXPECT_EQ(g.run(all), want);
    }
}

// ---- stream blocks against torch ---------------------------------------------------------

// The reference `form` of the block whose weights are named after `weights`.
struct FormCase {
    // `form` picks the reference output and `weights` the parameter prefix. They differ only for
    // the masked form, which runs the plain weights, so that the mask alone accounts for its
    // result.
    const char* form;
    const char* weights;
    // The switches are passed to the constructors one by one. The single block takes `proj_bias`
    // as its only bias switch and has no use for `qkv_bias`.
    bool qkv_bias, pruned, shared, proj_bias, yak, silu;
    bool masked; // the keys of text tokens 3 and 4 masked out
};

const FormCase kForms[] = {
    {"plain", "plain", true, false, false, true, false, false, false},
    {"yak", "yak", true, false, false, true, true, false, false},
    {"silu", "silu", false, false, false, false, false, true, false},
    {"shared", "shared", false, false, true, false, false, true, false},
    {"pruned", "pruned", true, true, false, true, false, false, false},
    {"masked", "plain", true, false, false, true, false, false, true},
};

// The shared modulation blocks of the shared form, seeded under their own names.
struct SharedModulation {
    // The two streams of a double block need six chunks each, the single block three; none of
    // these layers has a bias. All use width D, so their outputs fit each block under test.
    Flux::Modulation img{D, true, false}, txt{D, true, false}, single{D, false, false};
    BlockParams p_img, p_txt, p_single;

    SharedModulation() {
        // Each layer gets its own parameter set and its own prefix, because the prefix selects the
        // values that `seed` writes.
        p_img.init(img, "shared.img");
        p_txt.init(txt, "shared.txt");
        p_single.init(single, "shared.single");
        seed(p_img);
        seed(p_txt);
        seed(p_single);
    }
};

TEST(FluxBlocks, DoubleStreamFormsMatchTorch) {
    // The weights are built once, while the vectors are computed anew in each graph, because
    // tensors made by `forward` belong to the graph they were built in.
    SharedModulation shared;
    for (const FormCase& c : kForms) {
        SCOPED_TRACE(c.form);
        // The pruned form is block 2 (slices 126..131 and 240..245).
        Flux::DoubleStreamBlock block(D, H, kMlpRatio, c.pruned ? 2 : 0, c.qkv_bias, c.pruned, c.shared, c.proj_bias,
                                      c.yak, c.silu);
        BlockParams p;
        p.init(block, std::string("dbl.") + c.weights);
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        StreamInputs in(g);
        // The lists stay empty for every form but the shared one; only a shared block depends on
        // them.
        std::vector<Flux::ModulationOut> img_mods, txt_mods;
        if (c.shared) {
            img_mods = shared.img.forward(&g.rc, in.vec);
            txt_mods = shared.txt.forward(&g.rc, in.vec);
        }
        // One entry per key of the joint sequence, 12 in all, and not per stream.
        ggml_tensor* mask = c.masked ? g.f32(flux_ref("mask"), L) : nullptr;
        // A pruned block expects the slice tensor [D, N, K] in the place where the others take the
        // conditioning vector.
        auto [img, txt] =
            block.forward(&g.rc, in.img, in.txt, c.pruned ? in.mods : in.vec, in.pe, mask, img_mods, txt_mods);
        EXPECT_EQ(vx_test::extents(img), (std::vector<int64_t>{D, LI, N, 1}));
        EXPECT_EQ(vx_test::extents(txt), (std::vector<int64_t>{D, LT, N, 1}));
        // The image stream comes first here, as in the concatenation below, although attention
        // itself puts text first. The two orders must agree or tokens would be compared with the
        // wrong ones.
        const std::vector<float> want = join_tokens(flux_ref(std::string("double.") + c.form + ".img"), LI,
                                                    flux_ref(std::string("double.") + c.form + ".txt"), LT, D, N);
        // Joining both streams into one tensor lets a single run compute and check them together.
        EXPECT_TRUE(near(g.run(ggml_concat(g.ctx(), img, txt, 1)), want, 1e-4, 1e-4));
    }
}

TEST(FluxBlocks, SingleStreamFormsMatchTorch) {
    SharedModulation shared;
    for (const FormCase& c : kForms) {
        SCOPED_TRACE(c.form);
        // The pruned form is block 37 (slices 111..113).
        Flux::SingleStreamBlock block(D, H, kMlpRatio, c.pruned ? 37 : 0, 0.0f, c.pruned, c.shared, c.proj_bias,
                                      c.yak, c.silu);
        BlockParams p;
        p.init(block, std::string("sgl.") + c.weights);
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        StreamInputs in(g);
        std::vector<Flux::ModulationOut> mods;
        if (c.shared) {
            mods = shared.single.forward(&g.rc, in.vec);
        }
        // A single block gets one joined sequence. Text has to lead, because the rotary table and
        // the mask count their positions that way.
        ggml_tensor* x = ggml_concat(g.ctx(), in.txt, in.img, 1); // [D, L, N], text first
        ggml_tensor* mask = c.masked ? g.f32(flux_ref("mask"), L) : nullptr;
        ggml_tensor* y    = block.forward(&g.rc, x, c.pruned ? in.mods : in.vec, in.pe, mask, mods);
        // All 12 tokens come back; the block does not cut off the text part.
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{D, L, N, 1}));
        EXPECT_TRUE(near(g.run(y), flux_ref(std::string("single.") + c.form), 1e-4, 1e-4));
    }
}

TEST(FluxBlocks, StreamBlocksTakeTheFlashPathWhenAskedTo) {
    // Half-precision keys and values on that path: a looser tolerance.
    Flux::DoubleStreamBlock dbl(D, H, kMlpRatio, 0, true, false, false, true, false, false);
    Flux::SingleStreamBlock sgl(D, H, kMlpRatio, 0, 0.0f, false, false, true, false, false);
    BlockParams p_dbl, p_sgl;
    p_dbl.init(dbl, "dbl.plain");
    p_sgl.init(sgl, "sgl.plain");
    seed(p_dbl);
    seed(p_sgl);
    {
        HelperGraph g(vx_test::helper_backend());
        // The switch has to be set before `forward`, since that call chooses the attention
        // operation while it builds the graph.
        g.rc.flash_attn_enabled = true;
        StreamInputs in(g);
        auto [img, txt] = dbl.forward(&g.rc, in.img, in.txt, in.vec, in.pe, nullptr);
        const std::vector<float> want =
            join_tokens(flux_ref("double.plain.img"), LI, flux_ref("double.plain.txt"), LT, D, N);
        EXPECT_TRUE(near(g.run(ggml_concat(g.ctx(), img, txt, 1)), want, 1e-2, 1e-2));
        // With the loose tolerance the values alone would also pass on the ordinary path, so the
        // operation is counted. One is enough for both streams, as they share a joint attention.
        EXPECT_EQ(g.count_ops(GGML_OP_FLASH_ATTN_EXT), 1);
    }
    {
        HelperGraph g(vx_test::helper_backend());
        g.rc.flash_attn_enabled = true;
        StreamInputs in(g);
        ggml_tensor* y = sgl.forward(&g.rc, ggml_concat(g.ctx(), in.txt, in.img, 1), in.vec, in.pe, nullptr);
        EXPECT_TRUE(near(g.run(y), flux_ref("single.plain"), 1e-2, 1e-2));
        // One attention over the joined sequence, hence one operation here as well.
        EXPECT_EQ(g.count_ops(GGML_OP_FLASH_ATTN_EXT), 1);
    }
}

TEST(FluxBlocks, LastLayerMatchesTorch) {
    // The pruned form reads the last two slices whatever their number: a
    // 50-slice tensor ending in slices 342 and 343 gives the same result.
    const std::vector<float> mods = input("flux.mods", D * N * K);
    // 48 filler slices and the two real ones make 50. A layer reading at the fixed positions 342
    // and 343 would run past the end, and one reading from the front would pick up 0.5.
    std::vector<float> short_mods(D * N * 48, 0.5f);
    // The last 2 x 64 x 2 = 256 values are slices 342 and 343.
    short_mods.insert(short_mods.end(), mods.end() - 2 * D * N, mods.end());
    struct Case {
        const char* what;
        bool pruned;
        int64_t slices;
    };
    // Both pruned cases share weights and reference, so a pass means that the slice count has no
    // influence. The plain case conditions on the vector, and its 0 stands for no slices.
    for (const Case& c : {Case{"plain", false, 0}, Case{"pruned", true, K}, Case{"pruned", true, 50}}) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.slices));
        Flux::LastLayer last(D, 2, 3, c.pruned, true, 0);
        BlockParams p;
        p.init(last, std::string("last.") + c.what);
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        StreamInputs in(g);
        // 344 slices select the full tensor, 50 the shortened one, and 0 falls through to the
        // conditioning vector.
        ggml_tensor* cond = c.slices == K ? in.mods : c.slices == 50 ? g.f32(short_mods, D, N, 50) : in.vec;
        ggml_tensor* y    = last.forward(&g.rc, in.img, cond);
        // Each token becomes 2 x 2 x 3 = 12 values.
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{12, LI, N, 1}));
        EXPECT_TRUE(near(g.run(y), flux_ref(std::string("last.") + c.what), 1e-4, 1e-4));
    }
}

TEST(FluxBlocksDeathTest, SharedBlocksNeedTheirModulationVectors) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Flux::DoubleStreamBlock dbl(D, H, kMlpRatio, 0, false, false, true, false, false, true);
    Flux::SingleStreamBlock sgl(D, H, kMlpRatio, 0, 0.0f, false, true, false, false, true);
    HelperGraph g(vx_test::helper_backend());
    StreamInputs in(g);
    // EXPECT_DEATH matches this text as a pattern against the child's error output, so dying for
    // another reason does not pass.
    const char* what = "modulation vectors given to a shared block";
    // The modulation lists are left out, so they arrive empty. The block must stop before touching
    // its weights, which were never initialised here.
    EXPECT_DEATH(dbl.forward(&g.rc, in.img, in.txt, in.vec, in.pe, nullptr), what);
    // Only the image tokens are passed, 7 against the 12 positions of the rotary table; this does
    // not matter, as the missing vectors end the call first.
    EXPECT_DEATH(sgl.forward(&g.rc, in.img, in.vec, in.pe, nullptr), what);
}

// ---- pixel head --------------------------------------------------------------------------

constexpr int64_t kPixC = 3, kPixP = 16, kFreqs = 4, kHeadW = 16, kWidth = 32, kRatio = 2, kPatches = 3;

TEST(FluxNerf, HeadMatchesTorch) {
    {
        Flux::NerfEmbedder embedder(kPixC, kHeadW, kFreqs);
        BlockParams p;
        p.init(embedder, "nerf.emb");
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* x   = g.f32(input("nerf.pixels", kPixC * kPixP * kPatches), kPixC, kPixP, kPatches);
        // The position table has no patch dimension: 4 x 4 = 16 features for each of the 16
        // pixels, used for all three patches. With the 3 colour channels, the embedder takes 19
        // inputs.
        ggml_tensor* dct = g.f32(input("nerf.dct", kFreqs * kFreqs * kPixP), kFreqs * kFreqs, kPixP);
        ggml_tensor* y   = embedder.forward(&g.rc, x, dct);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kHeadW, kPixP, kPatches, 1}));
        EXPECT_TRUE(near(g.run(y), flux_ref("nerf.embedder"), 1e-4, 1e-4));
    }
    {
        Flux::NerfFinalLayerConv final_conv(kHeadW, 3);
        BlockParams p;
        p.init(final_conv, "nerf.final");
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        // Width 5 and height 4 differ, so exchanging the two axes would show in the extents.
        ggml_tensor* y = final_conv.forward(&g.rc, g.f32(input("nerf.image", 5 * 4 * kHeadW), 5, 4, kHeadW, 1));
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{5, 4, 3, 1})); // the image keeps its size
        EXPECT_TRUE(near(g.run(y), flux_ref("nerf.final"), 1e-4, 1e-4));
    }
}

TEST(FluxNerf, GeneratedWeightsAreUnitLengthWhateverTheirScale) {
    // Scaling the generator (weight and bias) by c scales every generated
    // matrix by c; the normalisation takes it out again.
    std::vector<float> base;
    // The first factor has to be 1, because its output becomes `base`; the other two lie on either
    // side of it.
    for (float c : {1.0f, 2.5f, 0.125f}) {
        SCOPED_TRACE(c);
        Flux::NerfGLUBlock glu(kWidth, kHeadW, kRatio);
        BlockParams p;
        p.init(glu, "nerf.glu");
        seed(p);
        // Only the generator is scaled. `seed` with a factor would also scale the norm's
        // parameter, whose effect the normalisation of the matrices does not remove.
        for (const char* name : {"nerf.glu.param_generator.weight", "nerf.glu.param_generator.bias"}) {
            ggml_tensor*       t = p.at(name);
            std::vector<float> v = vx_test::fan_in_values(name, t->ne, ggml_n_dims(t));
            for (float& x : v) {
                x *= c;
            }
            p.set(name, v);
        }
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* x = g.f32(input("nerf.x", kHeadW * kPixP * kPatches), kHeadW, kPixP, kPatches);
        // One condition vector per patch, so each patch gets its own generated matrices.
        ggml_tensor* s = g.f32(input("nerf.s", kWidth * kPatches), kWidth, kPatches);
        ggml_tensor* y = glu.forward(&g.rc, x, s);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kHeadW, kPixP, kPatches, 1}));
        const std::vector<float> out = g.run(y);
        EXPECT_TRUE(near(out, flux_ref("nerf.glu"), 1e-4, 1e-4));
        if (base.empty()) {
            base = out;
        } else {
            // Runs are compared with each other ten times more tightly than with the reference,
            // since they differ only by the rounding that the scaling brings in.
            EXPECT_TRUE(near(out, base, 1e-5, 1e-5));
        }
    }
}

// ---- identity cross-attention ------------------------------------------------------------

TEST(FluxPulid, CrossAttentionMatchesTorchWhateverTheFlashSwitch) {
    // The identity width 48 differs from the image width 64, so swapping the two inputs would not
    // fit the layers. The inner width is 16 x 4 = 64.
    constexpr int64_t kKv = 48, kIds = 32;
    Flux::PuLIDPerceiverAttentionCA pulid(D, 16, H, kKv);
    BlockParams p;
    p.init(pulid, "pulid");
    seed(p);
    // Both passes share one set of weights; only the graph and its switch are new each time.
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention asked for" : "flash attention off");
        HelperGraph g(vx_test::helper_backend());
        g.rc.flash_attn_enabled = flash;
        ggml_tensor* ids = g.f32(input("pulid.ids", kKv * kIds * N), kKv, kIds, N);
        ggml_tensor* img = g.f32(input("flux.img", D * LI * N), D, LI, N);
        ggml_tensor* y   = pulid.forward(&g.rc, ids, img);
        // Image tokens ask and identity tokens answer, so the output has 7 tokens however many
        // identities come in, here 32.
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{D, LI, N, 1})); // the image tokens' shape
        EXPECT_TRUE(near(g.run(y), flux_ref("pulid.y"), 1e-4, 1e-4));
        // The block keeps to ordinary attention even when the flash path is switched on, which is
        // why the tight tolerance holds in both passes.
        EXPECT_EQ(g.count_ops(GGML_OP_FLASH_ATTN_EXT), 0);
    }
}

} // namespace
