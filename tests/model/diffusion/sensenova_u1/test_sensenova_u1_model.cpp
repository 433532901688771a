// The SenseNova U1.5 block tree on metadata-only catalogues: every parameter
// name, extent and type of a small two-layer checkpoint, the accessors, the
// missing noise-scale embedder, projections that are not whole heads, and the
// convolution that keeps the stored type of its kernel.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/diffusion/sensenova_u1/sensenova_u1_model.h"
#include "sensenova_u1_fixture.h"

namespace {

using SenseNovaU1::SenseNovaU1Config;
using SenseNovaU1::SenseNovaU1Model;
using vx_test::sensenova_catalogue;
using vx_test::SenseNovaEntry;

// A parameter context without storage, large enough for a small tree.
class MetaContext {
public:
    // The last field switches off data allocation, so the buffer holds tensor headers alone. Room
    // for 4096 of them is ample: the larger tree built here has 71 parameters.
    MetaContext() { ctx_ = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true}); }
    ~MetaContext() { ggml_free(ctx_); }
    // The destructor frees the context, so a copy would free it a second time.
    MetaContext(const MetaContext&)            = delete;
    MetaContext& operator=(const MetaContext&) = delete;
    ggml_context* get() const { return ctx_; }

private:
    ggml_context* ctx_ = nullptr;
};

// H 256, I 512, V 64, D 128 (2 query heads, 1 key/value head), C 32, P 8, M 2,
// two layers. Weights F16 except the forced-F32 norms and biases; the
// convolution kernels in BF16 so that their kept type shows.
std::vector<SenseNovaEntry> small_checkpoint(bool noise_scale) {
    // Q is 2 x 128 and K is 1 x 128, the rows of two query heads and one key/value head; half is
    // 128 / 2, the width of the query and key norms. Extents are written outermost first: {Q, H}
    // means Q output rows over H inputs.
    const int64_t H = 256, I = 512, V = 64, Q = 256, K = 128, half = 64, C = 32, P = 8, M = 2, F = 256;
    std::vector<SenseNovaEntry> e;
    const std::string lm = "language_model.model.";
    e.push_back({lm + "embed_tokens.weight", {V, H}});
    for (int i = 0; i < 2; i++) {
        const std::string l = lm + "layers." + std::to_string(i) + ".";
        // The suffix belongs to the module name, not to the end of the path:
        // q_proj_mot_gen.weight, but mlp_mot_gen.gate_proj.weight. One pass adds 13 entries, so
        // two layers with two suffixes give 52.
        for (const std::string s : {"", "_mot_gen"}) {
            e.push_back({l + "self_attn.q_proj" + s + ".weight", {Q, H}});
            e.push_back({l + "self_attn.k_proj" + s + ".weight", {K, H}});
            e.push_back({l + "self_attn.v_proj" + s + ".weight", {K, H}});
            e.push_back({l + "self_attn.o_proj" + s + ".weight", {H, Q}});
            for (const char* n : {"q_norm", "k_norm", "q_norm_hw", "k_norm_hw"}) {
                e.push_back({l + "self_attn." + n + s + ".weight", {half}, GGML_TYPE_F32});
            }
            e.push_back({l + "input_layernorm" + s + ".weight", {H}, GGML_TYPE_F32});
            e.push_back({l + "post_attention_layernorm" + s + ".weight", {H}, GGML_TYPE_F32});
            e.push_back({l + "mlp" + s + ".gate_proj.weight", {I, H}});
            e.push_back({l + "mlp" + s + ".up_proj.weight", {I, H}});
            e.push_back({l + "mlp" + s + ".down_proj.weight", {H, I}});
        }
    }
    e.push_back({lm + "norm.weight", {H}, GGML_TYPE_F32});
    e.push_back({lm + "norm_mot_gen.weight", {H}, GGML_TYPE_F32});
    const std::string vis = "fm_modules.vision_model_mot_gen.embeddings.";
    e.push_back({vis + "patch_embedding.weight", {C, 3, P, P}, GGML_TYPE_BF16});
    e.push_back({vis + "patch_embedding.bias", {C}, GGML_TYPE_F32});
    e.push_back({vis + "dense_embedding.weight", {H, C, M, M}, GGML_TYPE_BF16});
    e.push_back({vis + "dense_embedding.bias", {H}, GGML_TYPE_F32});
    std::vector<std::string> embedders = {"fm_modules.timestep_embedder."};
    if (noise_scale) {
        embedders.push_back("fm_modules.noise_scale_embedder.");
    }
    // Both embedders share one layout. There is no entry for mlp.1, so a tree that registered a
    // parameter there would fail the count check in the test.
    for (const std::string& t : embedders) {
        e.push_back({t + "mlp.0.weight", {H, F}});
        e.push_back({t + "mlp.0.bias", {H}, GGML_TYPE_F32});
        e.push_back({t + "mlp.2.weight", {H, H}});
        e.push_back({t + "mlp.2.bias", {H}, GGML_TYPE_F32});
    }
    // The input of conv1 follows H (256 / 4 = 64), while 1024, 256 and 192 are literals that stay
    // put when H changes. The 256 inputs of conv2 are a quarter of 1024 and equal H here by
    // coincidence.
    e.push_back({"fm_modules.fm_head.conv1.weight", {1024, H / 4, 3, 3}, GGML_TYPE_BF16});
    e.push_back({"fm_modules.fm_head.conv1.bias", {1024}, GGML_TYPE_F32});
    e.push_back({"fm_modules.fm_head.conv2.weight", {192, 256, 3, 3}, GGML_TYPE_BF16});
    e.push_back({"fm_modules.fm_head.conv2.bias", {192}, GGML_TYPE_F32});
    return e;
}

// Detects the configuration from the catalogue, builds the tree from both and compares the
// registered parameters with the entry list in both directions. The second pass leaves out four
// entries and expects the optional embedder to vanish from the tree.
TEST(SenseNovaU1Model, TreeNamesExtentsAndTypes) {
    for (const bool noise_scale : {true, false}) {
        SCOPED_TRACE(noise_scale ? "with the noise-scale embedder" : "without the noise-scale embedder");
        const std::vector<SenseNovaEntry> entries = small_checkpoint(noise_scale);
        const TensorStorageMap catalogue          = sensenova_catalogue(entries);
        const SenseNovaU1Config config            = SenseNovaU1Config::detect_from_weights(catalogue, "");
        // Fatal checks, because a wrongly detected layer or head count would make the comparisons
        // below fail for many names at once and hide the cause.
        ASSERT_EQ(config.num_layers, 2);
        ASSERT_EQ(config.num_heads, 2);
        ASSERT_EQ(config.num_kv_heads, 1);

        SenseNovaU1Model model(config);
        MetaContext ctx;
        model.init(ctx.get(), catalogue, "");
        std::map<std::string, ggml_tensor*> params;
        model.get_param_tensors(params, "");

        // Equal counts, together with the lookup of every entry by name below, rule out extra
        // parameters as well as missing ones. The counts are 71 with the noise-scale embedder and
        // 67 without.
        EXPECT_EQ(params.size(), entries.size());
        for (const SenseNovaEntry& e : entries) {
            SCOPED_TRACE(e.name);
            auto it = params.find(e.name);
            // Must stop the test on a miss, since the iterator is dereferenced next.
            ASSERT_NE(it, params.end());
            const ggml_tensor* t = it->second;
            ASSERT_EQ(ggml_n_dims(t), static_cast<int>(e.extents.size()));
            for (size_t d = 0; d < e.extents.size(); d++) {
                // ggml lists the innermost extent first, the entries the outermost: embed_tokens
                // {64, 256} must appear as ne[0] = 256 and ne[1] = 64.
                EXPECT_EQ(t->ne[d], e.extents[e.extents.size() - 1 - d]);
            }
            EXPECT_EQ(t->type, e.type);
        }

        EXPECT_NE(model.text_model(), nullptr);
        EXPECT_NE(model.vision_embeddings(), nullptr);
        EXPECT_NE(model.timestep_embedder(), nullptr);
        EXPECT_NE(model.pixel_decoder(), nullptr);
        // The accessor and the block map have to agree: a null accessor with the child still
        // registered would ask the file for weights it does not have.
        EXPECT_EQ(model.noise_scale_embedder() != nullptr, noise_scale);
        EXPECT_EQ(model.blocks.count("fm_modules.noise_scale_embedder"), noise_scale ? 1u : 0u);
    }
}

// A head is 128 wide here, so 200, 100 and 192 rows are not whole numbers of heads. The cases vary
// the projection, the layer and the suffix, to show that the check is not confined to the first
// layer or to the plain branch.
TEST(SenseNovaU1Model, ProjectionsOfPartHeadsAreRefused) {
    struct Case {
        std::string name;
        int64_t rows;
    };
    const Case cases[] = {
        {"language_model.model.layers.0.self_attn.q_proj.weight", 200},
        {"language_model.model.layers.0.self_attn.k_proj.weight", 100},
        {"language_model.model.layers.1.self_attn.k_proj_mot_gen.weight", 192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SenseNovaEntry> entries = small_checkpoint(true);
        for (SenseNovaEntry& e : entries) {
            if (e.name == c.name) {
                // The first extent is the number of output rows. If no entry had the wanted name,
                // the catalogue would stay valid and the case would end in "not refused".
                e.extents[0] = c.rows;
            }
        }
        const TensorStorageMap catalogue = sensenova_catalogue(entries);
        // Detection and construction stand outside the try block, so an exception from them fails
        // the test; the refusal has to come from init.
        SenseNovaU1Model model(SenseNovaU1Config::detect_from_weights(catalogue, ""));
        MetaContext ctx;
        try {
            model.init(ctx.get(), catalogue, "");
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            // The message must name the offending weight, so that a refusal for another reason
            // does not pass.
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
}

TEST(SenseNovaU1Model, StorageConv2dKeepsTheStoredType) {
    // A target of GGML_TYPE_COUNT stands for no requested conversion, and kernel is (height,
    // width).
    struct Case {
        const char* what;
        bool present;
        ggml_type stored;
        ggml_type target;
        std::pair<int, int> kernel;
        ggml_type want;
    };
    const Case cases[] = {
        {"stored BF16", true, GGML_TYPE_BF16, GGML_TYPE_COUNT, {3, 3}, GGML_TYPE_BF16},
        {"stored F32", true, GGML_TYPE_F32, GGML_TYPE_COUNT, {3, 3}, GGML_TYPE_F32},
        {"a conversion target wins", true, GGML_TYPE_BF16, GGML_TYPE_F32, {3, 3}, GGML_TYPE_F32},
        {"quantised rows of whole blocks", true, GGML_TYPE_Q8_0, GGML_TYPE_COUNT, {1, 32}, GGML_TYPE_Q8_0},
        {"absent weight", false, GGML_TYPE_F32, GGML_TYPE_COUNT, {3, 3}, GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalogue;
        if (c.present) {
            // Here the extents are in ggml order, width first, unlike the fixture entries above.
            // Kernel {1, 32} thus has rows of 32 values, exactly one Q8_0 block.
            TensorStorage ts = vx_test::storage("conv.weight", c.stored, {c.kernel.second, c.kernel.first, 4, 8});
            ts.target_type   = c.target;
            catalogue[ts.name] = ts;
        }
        SenseNovaU1::StorageConv2d conv(4, 8, c.kernel, {1, 1}, {1, 1});
        MetaContext ctx;
        conv.init(ctx.get(), catalogue, "conv");
        const ggml_tensor* w = conv.params.at("weight");
        EXPECT_EQ(w->type, c.want);
        EXPECT_EQ(w->ne[0], c.kernel.second);
        EXPECT_EQ(w->ne[1], c.kernel.first);
        EXPECT_EQ(w->ne[2], 4);
        EXPECT_EQ(w->ne[3], 8);
        // The catalogue never lists a bias, yet one must be created, as F32 with one value per
        // output channel, whatever type the kernel takes.
        EXPECT_EQ(conv.params.at("bias")->type, GGML_TYPE_F32);
        EXPECT_EQ(conv.params.at("bias")->ne[0], 8);
    }

    // A quantised kernel whose rows are not whole blocks cannot be held.
    TensorStorageMap catalogue;
    // Rows of 3 values cannot fill a Q8_0 block of 32. The layer has to throw rather than fall
    // back to another type.
    catalogue["conv.weight"] = vx_test::storage("conv.weight", GGML_TYPE_Q8_0, {3, 3, 4, 8});
    SenseNovaU1::StorageConv2d conv(4, 8, {3, 3}, {1, 1}, {1, 1});
    MetaContext ctx;
    EXPECT_THROW(conv.init(ctx.get(), catalogue, "conv"), std::runtime_error);
}

} // namespace
