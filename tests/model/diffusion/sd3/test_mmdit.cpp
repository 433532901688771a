// The SD3.x transformer: configuration detection from catalogue names and
// shapes, tiny SD3-shaped models against the torch re-implementation of
// tests/fixtures/mmdit/generate.py (plain, RMS query/key norms with a second
// image attention, layer-norm query/key norms without a pooled embedder),
// skip-layer lists, the refusals of inputs the network cannot take, and the
// family's registry record and builder.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conditioning/sd3/sd3_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/model_families.h"
#include "model/diffusion/sd3/mmdit_fixture.h"
#include "model/diffusion/model_params.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/capture.h"

namespace {

using vx_test::mmdit_input;
using vx_test::mmdit_ref;
using vx_test::near;
using vx_test::SeededMMDiT;
using vx_test::tiny_mmdit_catalogue;

// Most tests describe a model as tensor names with shapes, placed under kPrefix and turned into a
// TensorStorageMap. The detection tests pass such a map to MMDiTConfig::detect_from_weights and
// compare field by field. The network tests seed a tiny model, pack their inputs with params_of
// and compare what compute returns with stored references. Failure takes three forms: compute
// returns an empty tensor and logs, the MMDiTRunner constructor throws, and build_core_runners
// returns false and logs.
const std::string kPrefix = "model.diffusion_model";

// ---- detection ---------------------------------------------------------------------------

TensorStorageMap catalogue_of(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    TensorStorageMap map;
    for (const auto& [name, ne] : entries) {
        // Shapes are in ggml order, innermost extent first, so {64, 192} is a linear weight with
        // 64 inputs and 192 outputs. A name given twice keeps the last shape.
        map[name] = vx_test::storage(name, GGML_TYPE_F16, ne);
    }
    return map;
}

// Both ends are included: blocks(0, 37, tail) yields 38 entries, and a last below first yields
// none. The one-dimensional default shape suits norm weights and biases.
std::vector<std::pair<std::string, std::vector<int64_t>>> blocks(int first, int last, const std::string& tail,
                                                                 std::vector<int64_t> ne = {64}) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    for (int i = first; i <= last; i++) {
        out.emplace_back(kPrefix + ".joint_blocks." + std::to_string(i) + "." + tail, ne);
    }
    return out;
}

// The fold over the comma operator appends the lists in argument order, so a case decides which
// names are inserted first.
template <typename... Lists>
std::vector<std::pair<std::string, std::vector<int64_t>>> joined(Lists... lists) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    (out.insert(out.end(), lists.begin(), lists.end()), ...);
    return out;
}

TEST(MMDiTConfig, DetectedFromNamesAndShapes) {
    struct Want {
        // Rows fill this struct by position, so the field order is part of the table. The defaults
        // are tied together: 24 layers x 64 = 1536 for the width, and 192 x 192 = 36864 for the
        // patches.
        int64_t num_layers, x_layers, hidden, grid, patches, context_size, context_out, adm;
        int32_t patch;
        int64_t in, out;
        std::string qk_norm;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        Want want;
        // Whether the summary line is expected. In these cases it stays away when no name under
        // the prefix could be read, a wrong dimension count included.
        bool logged;
    };
    const std::string p = kPrefix + ".";
    // The layer count is the largest block index plus one, with a floor of 24: index 37 gives 38
    // layers and width 38 x 64 = 2432, index 11 still gives 24. A second attention up to block 12
    // counts 13 layers and, without a table, doubles the grid to 384 (384 x 384 = 147456). Output
    // channels are the final layer's outputs over the patch area: 64 / (2 x 2) = 16, or 12 / (1 x
    // 1) = 12. A table of 1000 rows sets the patch count but leaves the grid at 192, since 1000 is
    // no square.
    const Case cases[] = {
        {"empty catalogue: the defaults", {}, {24, 0, 1536, 192, 36864, 4096, 1536, 2048, 2, 16, 16, ""}, false},
        {"names outside the prefix are not read",
         {{"cond_stage_model.joint_blocks.40.x_block.attn2.qkv.weight", {64, 192}},
          {"first_stage_model.pos_embed", {8, 16, 1}}},
         {24, 0, 1536, 192, 36864, 4096, 1536, 2048, 2, 16, 16, ""},
         false},
        {"38 blocks with RMS query/key norms: width 64 per block",
         joined(blocks(0, 37, "x_block.attn.ln_q.weight"), blocks(0, 37, "context_block.attn.ln_k.weight")),
         {38, 0, 2432, 192, 36864, 4096, 2432, 2048, 2, 16, 16, "rms"},
         true},
        {"second image attention in blocks 0 to 12, no positional table: grid 384",
         joined(blocks(0, 23, "x_block.attn.qkv.weight", {64, 192}), blocks(0, 12, "x_block.attn2.qkv.weight", {64, 192})),
         {24, 13, 1536, 384, 147456, 4096, 1536, 2048, 2, 16, 16, ""},
         true},
        {"second image attention with a table of 147456 rows: grid 384 from the table",
         joined(blocks(0, 12, "x_block.attn2.proj.bias"),
                std::vector<std::pair<std::string, std::vector<int64_t>>>{{p + "pos_embed", {1536, 147456, 1}}}),
         {24, 13, 1536, 384, 147456, 4096, 1536, 2048, 2, 16, 16, ""},
         true},
        {"blocks only up to 11 still make 24", blocks(0, 11, "x_block.mlp.fc1.weight", {64, 256}),
         {24, 0, 1536, 192, 36864, 4096, 1536, 2048, 2, 16, 16, ""}, true},
        {"norm biases make layer norms, whatever their order",
         joined(blocks(0, 0, "x_block.attn.ln_q.bias"), blocks(0, 23, "x_block.attn.ln_q.weight")),
         {24, 0, 1536, 192, 36864, 4096, 1536, 2048, 2, 16, 16, "ln"},
         true},
        {"embedder shapes, final layer, a non-square table keeps the grid side",
         {{p + "x_embedder.proj.weight", {2, 2, 16, 1536}},
          {p + "y_embedder.mlp.0.weight", {2048, 1536}},
          {p + "context_embedder.weight", {4096, 1536}},
          {p + "final_layer.linear.weight", {1536, 64}},
          {p + "pos_embed", {1536, 1000, 1}}},
         {24, 0, 1536, 192, 1000, 4096, 1536, 2048, 2, 16, 16, ""},
         true},
        {"patch 1 read first sizes the output channels",
         {{p + "x_embedder.proj.weight", {1, 1, 8, 128}}, {p + "final_layer.linear.weight", {128, 12}}},
         {24, 0, 128, 192, 36864, 4096, 128, 2048, 1, 8, 12, ""},
         true},
        {"a name with another dimension count falls through",
         {{p + "t_embedder.mlp.0.weight", {256}}, {p + "context_embedder.weight", {4096, 1536, 1}}},
         {24, 0, 1536, 192, 36864, 4096, 1536, 2048, 2, 16, 16, ""},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        const MMDiTConfig got = MMDiTConfig::detect_from_weights(catalogue_of(c.entries), kPrefix);
        EXPECT_EQ(got.num_layers, c.want.num_layers);
        EXPECT_EQ(got.num_mmdit_x_layers, c.want.x_layers);
        EXPECT_EQ(got.hidden_size, c.want.hidden);
        EXPECT_EQ(got.pos_embed_max_size, c.want.grid);
        EXPECT_EQ(got.num_patches, c.want.patches);
        EXPECT_EQ(got.context_size, c.want.context_size);
        EXPECT_EQ(got.context_embedder_out_dim, c.want.context_out);
        EXPECT_EQ(got.adm_in_channels, c.want.adm);
        EXPECT_EQ(got.patch_size, c.want.patch);
        EXPECT_EQ(got.in_channels, c.want.in);
        EXPECT_EQ(got.out_channels, c.want.out);
        EXPECT_EQ(got.qk_norm, c.want.qk_norm);
        EXPECT_EQ(log.count("mmdit: num_layers = "), c.logged ? 1u : 0u);
    }
}

TEST(MMDiTConfig, PackedFourBitWeightsCountTwoValuesPerElement) {
    TensorStorageMap map;
    for (const char* local : {"context_embedder.weight", "y_embedder.mlp.0.weight"}) {
        const std::string name = kPrefix + "." + local;
        TensorStorage entry    = vx_test::storage(name, GGML_TYPE_I8, {1024, 1536});
        // The stored rows are 1024 I8 elements wide, and this kind marks each element as two 4-bit
        // values, so the width to detect is 1024 x 2 = 2048.
        entry.w4_convrot_kind  = 1;
        map[name]              = entry;
    }
    const MMDiTConfig got = MMDiTConfig::detect_from_weights(map, kPrefix);
    EXPECT_EQ(got.context_size, 2048);
    EXPECT_EQ(got.adm_in_channels, 2048);
}

// ---- the network against torch -----------------------------------------------------------

DiffusionParams params_of(const vx::Tensor<float>& x, const vx::Tensor<float>& t, const vx::Tensor<float>* context,
                          const vx::Tensor<float>* y, const std::vector<int>* skip) {
    // The result holds pointers to the arguments, so tensors and skip list must outlive the
    // compute call; a temporary passed for x or t would dangle. A null context or y means that the
    // input is absent.
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = context;
    p.y         = y;
    p.extra     = SkipLayerExtra{skip};
    return p;
}

TEST(MMDiTRunner, TinyModelsMatchTorch) {
    // A latent of 7 x 5 cells does not divide into 2 x 2 patches. The output shape asserted below
    // must still be 7 x 5, so odd sides have to be rounded up to 4 x 3 patches and cut back
    // afterwards.
    const vx::Tensor<float> x       = mmdit_input("mmdit.x", {7, 5, 4, 2}, -1.0, 1.0, 1.0 / 64);
    const vx::Tensor<float> t({2}, {999.0f, 250.5f});
    const vx::Tensor<float> context = mmdit_input("mmdit.context", {32, 5, 2});
    const vx::Tensor<float> y       = mmdit_input("mmdit.y", {24, 2});
    {
        SeededMMDiT model(tiny_mmdit_catalogue(true));
        EXPECT_EQ(model.runner->get_desc(), "mmdit");
        EXPECT_EQ(model.runner->config.hidden_size, 96);
        EXPECT_EQ(model.runner->config.pos_embed_max_size, 8);
        // Nothing reads the text stream after the last block, 23, so its text half has no
        // attention projection and no MLP. Its modulation has 2 x 96 = 192 outputs, a shift and a
        // scale for the one norm that remains.
        EXPECT_EQ(model.tensors.count(kPrefix + ".joint_blocks.23.context_block.attn.proj.weight"), 0u);
        EXPECT_EQ(model.tensors.count(kPrefix + ".joint_blocks.23.context_block.mlp.fc1.weight"), 0u);
        EXPECT_EQ(model.tensors.at(kPrefix + ".joint_blocks.23.context_block.adaLN_modulation.1.weight")->ne[1], 192);
        EXPECT_EQ(model.tensors.at(kPrefix + ".context_embedder.weight")->type, GGML_TYPE_F32);

        struct Case {
            const char* what;
            bool with_y;
            std::vector<int> skip;
            const char* ref;
        };
        // Valid block indices are 0 to 23, so {3, -1, 24, 3, 99} reduces to block 3. The runs
        // share one model, so a skip list must not carry over into the next run.
        const Case cases[] = {
            {"all blocks", true, {}, "mmdit.plain"},
            {"no pooled vector: the timestep embedding alone", false, {}, "mmdit.plain_no_y"},
            {"block 3 skipped; out-of-range and repeated entries change nothing", true, {3, -1, 24, 3, 99},
             "mmdit.plain_skip_3"},
            {"first and last blocks skipped", true, {23, 0}, "mmdit.plain_skip_last"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const DiffusionParams p = params_of(x, t, &context, c.with_y ? &y : nullptr, &c.skip);
            const vx::Tensor<float> out = model.runner->compute(1, p);
            ASSERT_EQ(out.shape(), (vx::TensorShape{7, 5, 4, 2}));
            EXPECT_TRUE(near(out.values(), mmdit_ref(c.ref), 1e-3, 2e-3));
        }
    }

    // This latent has three dimensions and no batch extent. It runs as a batch of one, and the
    // output must come back with three dimensions as well.
    const vx::Tensor<float> x1       = mmdit_input("mmdit.x1", {6, 8, 4}, -1.0, 1.0, 1.0 / 64);
    const vx::Tensor<float> t1({1}, {500.0f});
    const vx::Tensor<float> context1 = mmdit_input("mmdit.context1", {32, 3, 1});
    const vx::Tensor<float> y1       = mmdit_input("mmdit.y1", {24, 1});
    struct Variant {
        const char* what;
        std::vector<std::string> extra;
        std::string qk_norm;
        int64_t x_layers;
        const char* ref;
    };
    // A few names settle the whole model: attn2 is listed for block 1 alone, yet the count is 1 +
    // 1 = 2 and block 0 gets the second attention too. In the other row a norm has both bias and
    // weight, and the bias decides for layer norm.
    const Variant variants[] = {
        {"RMS query/key norms, second image attention in blocks 0 and 1",
         {"joint_blocks.0.x_block.attn.ln_q.weight", "joint_blocks.5.context_block.attn.ln_k.weight",
          "joint_blocks.1.x_block.attn2.qkv.weight"},
         "rms", 2, "mmdit.rms_x2"},
        {"layer-norm query/key norms",
         {"joint_blocks.0.context_block.attn.ln_q.bias", "joint_blocks.0.context_block.attn.ln_q.weight"}, "ln", 0,
         "mmdit.ln"},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        SeededMMDiT model(tiny_mmdit_catalogue(true, v.extra));
        EXPECT_EQ(model.runner->config.qk_norm, v.qk_norm);
        EXPECT_EQ(model.runner->config.num_mmdit_x_layers, v.x_layers);
        EXPECT_EQ(model.runner->config.adm_in_channels, 24);
        EXPECT_EQ(model.runner->config.pos_embed_max_size, 8); // from the table, not doubled
        const DiffusionParams p = params_of(x1, t1, &context1, &y1, nullptr);
        const vx::Tensor<float> out = model.runner->compute(1, p);
        ASSERT_EQ(out.shape(), (vx::TensorShape{6, 8, 4}));
        EXPECT_TRUE(near(out.values(), mmdit_ref(v.ref), 1e-3, 2e-3));
    }
}

TEST(MMDiT, WithoutPooledWidthHasNoPooledEmbedder) {
    MMDiTConfig config;
    config.adm_in_channels = -1;
    // The braces matter: with MMDiTConfig() this line would declare a function. Sub-blocks are
    // registered at construction, so the map can be checked without loading weights.
    MMDiT with_y(MMDiTConfig{});
    MMDiT without_y(config);
    EXPECT_EQ(with_y.blocks.count("y_embedder"), 1u);
    EXPECT_EQ(without_y.blocks.count("y_embedder"), 0u);
}

// ---- refusals ----------------------------------------------------------------------------

TEST(MMDiTRunner, RefusesInputsItCannotTakeAndStaysUsable) {
    // One runner serves all the refusals and then a good input, so state left behind by a refused
    // call would show in a later one.
    SeededMMDiT model(tiny_mmdit_catalogue(true));
    const vx::Tensor<float> t1({1}, {500.0f});
    const vx::Tensor<float> context = mmdit_input("mmdit.context1", {32, 3, 1});
    const vx::Tensor<float> y       = mmdit_input("mmdit.y1", {24, 1});
    struct Case {
        const char* what;
        vx::TensorShape x_shape;
        // t and y are held by value because rows build some of them in place; context is a pointer
        // because a null context is itself a case.
        vx::Tensor<float> t;
        const vx::Tensor<float>* context;
        vx::Tensor<float> y;
        const char* message;
    };
    const vx::Tensor<float> wide_context = mmdit_input("wide", {48, 3, 1});
    const vx::Tensor<float> batch2_context = mmdit_input("b2", {32, 3, 2});
    // The grid of 8 patches covers 16 cells: a width of 18 needs 9 patches, and a height of 17
    // rounds up to 9. The model takes 4 latent channels, a text width of 32 and a pooled width of
    // 24; the remaining rows break one of these, the batch size of 1 or the presence of the text.
    const Case cases[] = {
        {"latent wider than the positional grid (8 patches = 16 cells)", {18, 4, 4, 1}, t1, &context, y,
         "positional grid"},
        {"latent taller than the grid, odd side", {4, 17, 4, 1}, t1, &context, y, "positional grid"},
        {"no text context", {8, 8, 4, 1}, t1, nullptr, y, "text context is required"},
        {"text context of another width", {8, 8, 4, 1}, t1, &wide_context, y, "text context"},
        {"text context of another batch", {8, 8, 4, 1}, t1, &batch2_context, y, "text context"},
        {"latent of other channels", {8, 8, 3, 1}, t1, &context, y, "latent"},
        {"timesteps of another count", {8, 8, 4, 1}, vx::Tensor<float>({2}, {1.0f, 2.0f}), &context, y, "timesteps"},
        {"pooled vector of another width", {8, 8, 4, 1}, t1, &context, mmdit_input("y", {20, 1}), "pooled vector"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vx::Tensor<float> x = mmdit_input("x", c.x_shape);
        // latent_error sees the shape alone, so it reports the grid and channel rows and stays
        // empty for faults in the other inputs, which compute finds. EXPECT_NE fits because one
        // side means "no error" and the other "error expected".
        EXPECT_NE(model.runner->latent_error(c.x_shape).empty(), std::string(c.message) == "positional grid" ||
                                                                     std::string(c.message) == "latent");
        vx_test::LogCapture log;
        const DiffusionParams p = params_of(x, c.t, c.context, &c.y, nullptr);
        EXPECT_TRUE(model.runner->compute(1, p).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // The largest latent the grid holds still runs, and the runner is still usable.
    const vx::Tensor<float> x = mmdit_input("x", {16, 15, 4, 1});
    // 16 cells make 8 patches and 15 round up to 8, so both sides fill the grid exactly.
    EXPECT_EQ(model.runner->latent_error(x.shape()), "");
    const DiffusionParams p = params_of(x, t1, &context, &y, nullptr);
    EXPECT_EQ(model.runner->compute(1, p).shape(), (vx::TensorShape{16, 15, 4, 1}));
}

// Detection and construction divide the work: the table of 1000 rows is accepted by
// detect_from_weights, as tested above, and refused here by the constructor.
TEST(MMDiTRunner, ModelsTheNetworkCannotBeBuiltForAreRefused) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
    };
    const std::string p = kPrefix + ".";
    // Each row gives a single tensor and leaves the other sizes at their defaults, so that shape
    // is the one reason to refuse. For example, a text projection of 768 meets a block width of
    // 1536.
    const Case cases[] = {
        {"width not a whole number of heads", {{p + "t_embedder.mlp.0.weight", {256, 100}}}},
        {"patch size 0", {{p + "x_embedder.proj.weight", {0, 0, 16, 1536}}}},
        {"text projection narrower than the blocks", {{p + "context_embedder.weight", {4096, 768}}}},
        {"positional table that is no square grid", {{p + "pos_embed", {1536, 1000, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(MMDiTRunner(vx_test::helper_backend(), catalogue_of(c.entries), kPrefix, nullptr),
                     std::runtime_error);
    }
}

// ---- registry record and builder ---------------------------------------------------------

TEST(SD3Family, RecordAndEvaluationRecord) {
    const ModelDefinition* record = find_model_definition(VERSION_SD3);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "SD3.x");
    EXPECT_TRUE(record->traits.is_dit);
    EXPECT_EQ(record->build_autoencoder, &build_kl_autoencoder);
    EXPECT_EQ(record->default_prediction, VX_PRED_SD3_FLOW);
    EXPECT_EQ(record->default_flow_shift, 3.0f);
    EXPECT_EQ(record->latent_channels, 16);
    EXPECT_EQ(record->diffusion_model_down_factor, 1);
    EXPECT_EQ(record->build, &build_sd3);
    EXPECT_EQ(record->detect_prediction, nullptr);
    EXPECT_EQ(record->configure_vae, nullptr);
    // The step's extra must be of the type params_of stores, since the skip list reaches the
    // runner through it.
    EXPECT_EQ(record->step_fill.extra_kind, &diffusion_extra_kind<SkipLayerExtra>);
}

TEST(SD3Family, BuilderMakesTheConditionerAndTheTransformer) {
    VXBackendManager backends;
    ASSERT_TRUE(backends.init("cpu", nullptr, nullptr));
    vx::ContextConfig config;
    TensorStorageMap tensors = tiny_mmdit_catalogue(true);
    vx::model_builders::Context context;
    // The context holds plain pointers to the locals above, so they must live through both builds,
    // and the later change to tensors is seen by the second one.
    context.config   = &config;
    context.version  = VERSION_SD3;
    context.tensors  = &tensors;
    context.backends = &backends;

    // Declared after backends, so the runners are destroyed first, while the backend they were
    // built on still exists.
    vx::model_builders::CoreRunners runners;
    ASSERT_TRUE(vx::model_builders::build_core_runners(context, runners));
    EXPECT_NE(dynamic_cast<SD3CLIPEmbedder*>(runners.conditioner.get()), nullptr);
    auto* mmdit = dynamic_cast<MMDiTRunner*>(runners.diffusion_model.get());
    ASSERT_NE(mmdit, nullptr);
    EXPECT_EQ(mmdit->prefix, kPrefix);
    EXPECT_EQ(mmdit->config.hidden_size, 96);
    EXPECT_EQ(mmdit->runtime_backend, backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
    EXPECT_EQ(runners.high_noise_diffusion_model, nullptr);

    // A model file the network cannot be built for fails the build with a message.
    tensors[kPrefix + ".pos_embed"] = vx_test::storage(kPrefix + ".pos_embed", GGML_TYPE_F32, {96, 60, 1});
    vx_test::LogCapture log;
    vx::model_builders::CoreRunners failed;
    // The replaced table keeps the width of 96 but has 60 rows, between 7 x 7 = 49 and 8 x 8 = 64
    // and so no square. The refusal arrives here as a false result and one log line instead of an
    // exception, and the transformer slot stays null.
    EXPECT_FALSE(vx::model_builders::build_core_runners(context, failed));
    EXPECT_EQ(failed.diffusion_model, nullptr);
    EXPECT_EQ(log.count("mmdit: unsupported model"), 1u);
}

} // namespace
