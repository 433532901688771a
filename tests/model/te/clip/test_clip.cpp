// The CLIP text and vision towers: parameter layout and types per version,
// the fused-projection switch, graph-cut points and the clip-skip layer
// count, outputs against a torch re-implementation with the same seeded
// weights (CLIP-L text at full size, bigG text and ViT-H vision at full width
// and two layers), custom embedding rows, and inputs refused before a graph
// is built.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/te/clip.h"
#include "model_io/loading_fixtures.h"
#include "model_io/model_loader.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/seeded_runner.h"

namespace {

using vx_test::near;

// Layout tests build a model from a catalogue of stored tensors and inspect the parameters it
// registers, without computing anything. Graph tests build the graph inside a compute context and
// read the node names back. Output tests wrap a runner in Seeded, whose factory receives the
// weight manager, and compare what compute returns with arrays read from fixture files. The
// refusal test passes a null manager and expects an empty tensor and one log line for each bad
// input. Where a runner gets a trailing integer, it cuts the tower to that many layers.
const std::string kTextPrefix   = "cond_stage_model.transformer.text_model";
const std::string kVisionPrefix = "cond_stage_model.transformer";
constexpr int     kThreads      = vx_test::kComputeThreads;

// The function-local static reads the file at the first call and lives until the program exits, so
// references into it stay usable across tests.
const std::vector<float>& clip_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/clip/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Every stride-th value, as the reference file stores hidden states (text 11, vision 31).
std::vector<float> sampled(const std::vector<float>& v, size_t stride = 11) {
    std::vector<float> out;
    // Sampling starts at index 0. A vision state of 1280 * 257 = 328960 values at stride 31 leaves
    // 10612, the last from index 328941. Both 11 and 31 share no factor with the widths 768 and
    // 1280, so the samples drift across the channels from row to row instead of hitting the same
    // ones. A stride of zero would never end.
    for (size_t i = 0; i < v.size(); i += stride) {
        out.push_back(v[i]);
    }
    return out;
}

// ggml_n_dims drops trailing extents of 1, so ne {1280, 1, 1, 1} gives {1280}. A comparison
// through this helper therefore cannot tell a vector from a one-row matrix.
std::vector<int64_t> extents(const ggml_tensor* t) {
    return std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
}

template <typename Runner>
using Seeded = vx_test::SeededRunner<Runner>;

vx::Tensor<int> reference_ids() {
    std::vector<int> ids;
    // The fixture stores the ids as floats. A float holds whole numbers up to 2^24 exactly, so the
    // cast restores ids below 49408 without loss.
    for (float v : clip_ref("ids")) {
        ids.push_back(static_cast<int>(v));
    }
    return vx::Tensor<int>({77}, ids);
}

// The extent 3840 is 3 * 1280: query, key and value stacked on the output side. These records
// carry names, types and shapes only, and no test loads data through them. Layers are numbered
// from 0, so a count of 1 describes layer 0 alone.
TensorStorageMap fused_catalogue(const std::string& prefix, int layers) {
    TensorStorageMap catalogue;
    for (int i = 0; i < layers; ++i) {
        const std::string name = prefix + ".encoder.layers." + std::to_string(i) + ".self_attn.in_proj.weight";
        catalogue[name]        = vx_test::storage(name, GGML_TYPE_F32, {1280, 3840});
    }
    return catalogue;
}

// ---- layout ------------------------------------------------------------------------------

TEST(ClipLayout, TextParametersFollowTheVersionTable) {
    struct Case {
        CLIPVersion version;
        int64_t     width, mlp;
        int         layers;
        bool        projection, gelu;
    };
    const Case cases[] = {
        {CLIP_VIT_L_14, 768, 3072, 12, false, false},
        {CLIP_VIT_H_14, 1024, 4096, 24, false, true},
        {CLIP_VIT_BIGG_14, 1280, 5120, 32, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        CLIPTextModelRunner runner(vx_test::helper_backend(), {}, "te", c.version, true, false, nullptr);
        std::map<std::string, ggml_tensor*> t;
        // Sixteen per layer is four attention projections, two norms and two MLP linears, each
        // with a weight and a bias. The L model thus has 4 + 16 * 12 = 196 tensors and bigG 4 + 16
        // * 32 + 1 = 517.
        runner.get_param_tensors(t);
        // Embeddings (2), final norm (2), per layer 16, and the projection.
        EXPECT_EQ(t.size(), 4u + 16u * c.layers + (c.projection ? 1u : 0u));
        EXPECT_EQ(extents(t["te.embeddings.token_embedding.weight"]), (std::vector<int64_t>{c.width, 49408}));
        EXPECT_EQ(extents(t["te.embeddings.position_embedding.weight"]), (std::vector<int64_t>{c.width, 77}));
        // Looking at the highest index ties the shapes to the depth as well: for bigG the names
        // below start with te.encoder.layers.31.
        const std::string last = "te.encoder.layers." + std::to_string(c.layers - 1) + ".";
        EXPECT_EQ(extents(t[last + "self_attn.q_proj.weight"]), (std::vector<int64_t>{c.width, c.width}));
        EXPECT_EQ(extents(t[last + "self_attn.out_proj.bias"]), (std::vector<int64_t>{c.width}));
        EXPECT_EQ(extents(t[last + "mlp.fc1.weight"]), (std::vector<int64_t>{c.width, c.mlp}));
        EXPECT_EQ(extents(t[last + "mlp.fc2.weight"]), (std::vector<int64_t>{c.mlp, c.width}));
        EXPECT_EQ(extents(t[last + "layer_norm2.bias"]), (std::vector<int64_t>{c.width}));
        EXPECT_EQ(extents(t["te.final_layer_norm.weight"]), (std::vector<int64_t>{c.width}));
        // This uses count rather than [], which would insert a null entry for an absent name. The
        // L and H models must not register a projection.
        EXPECT_EQ(t.count("te.text_projection"), c.projection ? 1u : 0u);
        if (c.projection) {
            EXPECT_EQ(extents(t["te.text_projection"]), (std::vector<int64_t>{1280, c.width}));
            EXPECT_EQ(t["te.text_projection"]->type, GGML_TYPE_F32);
        }
        // The activation leaves no trace in the parameters, so the flag is read from the block
        // itself. static_pointer_cast checks nothing at run time: these block names have to lead
        // to a CLIPLayer and its CLIPMLP.
        auto layer = std::static_pointer_cast<CLIPLayer>(
            runner.model.blocks["encoder"]->blocks["layers." + std::to_string(c.layers - 1)]);
        EXPECT_EQ(std::static_pointer_cast<CLIPMLP>(layer->blocks["mlp"])->use_gelu, c.gelu);
    }
}

TEST(ClipLayout, VisionParametersUnderTheEmbeddersPrefix) {
    FrozenCLIPVisionEmbedder runner(vx_test::helper_backend(), {}, nullptr);
    std::map<std::string, ggml_tensor*> t;
    runner.get_param_tensors(t);
    const std::string p = kVisionPrefix + ".";
    // The eight outside the layers are the patch kernel, the class embedding, the position table,
    // a weight and a bias for each of the two norms, and the projection. With 16 * 32 = 512 in the
    // layers that makes 520, which leaves no room for a patch bias.
    EXPECT_EQ(t.size(), 8u + 16u * 32u);
    EXPECT_EQ(extents(t[p + "vision_model.embeddings.patch_embedding.weight"]),
              (std::vector<int64_t>{14, 14, 3, 1280}));
    EXPECT_EQ(t[p + "vision_model.embeddings.patch_embedding.weight"]->type, GGML_TYPE_F16);
    EXPECT_EQ(extents(t[p + "vision_model.embeddings.class_embedding"]), (std::vector<int64_t>{1280}));
    // A 224-pixel side cut into 14-pixel patches gives 16 * 16 = 256 patches, and the class token
    // makes 257 positions.
    EXPECT_EQ(extents(t[p + "vision_model.embeddings.position_embedding.weight"]), (std::vector<int64_t>{1280, 257}));
    EXPECT_EQ(extents(t[p + "vision_model.pre_layernorm.bias"]), (std::vector<int64_t>{1280}));
    EXPECT_EQ(extents(t[p + "vision_model.post_layernorm.weight"]), (std::vector<int64_t>{1280}));
    EXPECT_EQ(extents(t[p + "vision_model.encoder.layers.31.mlp.fc1.weight"]), (std::vector<int64_t>{1280, 5120}));
    EXPECT_EQ(extents(t[p + "visual_projection.weight"]), (std::vector<int64_t>{1280, 1024}));
    EXPECT_EQ(runner.vision_model.hidden_size, 1280);
    EXPECT_EQ(runner.vision_model.projection_dim, 1024);
    EXPECT_EQ(runner.vision_model.image_size, 224);

    // The L tower that other networks embed.
    CLIPVisionModelProjection l(CLIP_VIT_L_14, true);
    EXPECT_EQ(l.hidden_size, 1024);
    EXPECT_EQ(l.projection_dim, 768);
    EXPECT_EQ(std::static_pointer_cast<CLIPVisionModel>(l.blocks["vision_model"])->n_layer, 24);
}

TEST(ClipLayout, TokenTableAndProjectionTypesFollowTheCatalogue) {
    struct Case {
        const char* what;
        ggml_type   stored;
        ggml_type   target; // GGML_TYPE_COUNT: none
        bool        force_f32;
        ggml_type   want;
    };
    // The token table is read by gathering rows, so a stored type survives only if that operation
    // can read it; IQ4_NL and F64 fall back to F32. A target type other than GGML_TYPE_COUNT takes
    // precedence over the stored F32, and force_f32 overrides a stored F16.
    const Case cases[] = {
        {"half precision kept", GGML_TYPE_F16, GGML_TYPE_COUNT, false, GGML_TYPE_F16},
        {"bf16 kept", GGML_TYPE_BF16, GGML_TYPE_COUNT, false, GGML_TYPE_BF16},
        {"q8_0 kept", GGML_TYPE_Q8_0, GGML_TYPE_COUNT, false, GGML_TYPE_Q8_0},
        {"q4_K kept", GGML_TYPE_Q4_K, GGML_TYPE_COUNT, false, GGML_TYPE_Q4_K},
        {"conversion target wins", GGML_TYPE_F32, GGML_TYPE_Q5_1, false, GGML_TYPE_Q5_1},
        {"iq4_nl is not gathered", GGML_TYPE_IQ4_NL, GGML_TYPE_COUNT, false, GGML_TYPE_F32},
        {"f64 becomes f32", GGML_TYPE_F64, GGML_TYPE_COUNT, false, GGML_TYPE_F32},
        {"forced f32", GGML_TYPE_F16, GGML_TYPE_COUNT, true, GGML_TYPE_F32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap  catalogue;
        const std::string name = "te.embeddings.token_embedding.weight";
        catalogue[name]        = vx_test::storage(name, c.stored, {768, 49408});
        // Set after the record is in the map, because assigning the record would overwrite it.
        catalogue[name].target_type = c.target;
        CLIPTextModelRunner runner(vx_test::helper_backend(), catalogue, "te", CLIP_VIT_L_14, true, c.force_f32,
                                   nullptr, 1);
        EXPECT_EQ(runner.model.get_token_embed_weight()->type, c.want);
    }

    CLIPEmbeddings emb(768);
    EXPECT_EQ(emb.param_usage_op("token_embedding.weight"), GGML_OP_GET_ROWS);
    EXPECT_EQ(emb.param_usage_op("position_embedding.weight"), GGML_OP_NONE);

    // The projection takes any stored type, and is [out, in] when transposed.
    struct ProjCase {
        ggml_type            stored;
        bool                 transpose;
        std::vector<int64_t> want;
    };
    // Both weights map 1280 inputs to 1024 outputs. ggml lists the row length first, so the plain
    // one is {1280, 1024} and the transposed one {1024, 1280}. IQ4_NL, which the token table turns
    // into F32, is kept here because the weight goes into a matrix product, not a row lookup.
    for (const ProjCase& c : {ProjCase{GGML_TYPE_IQ4_NL, false, {1280, 1024}}, ProjCase{GGML_TYPE_F16, true, {1024, 1280}}}) {
        vx_test::BlockParams p;
        p.add("proj.weight", c.stored, c.want);
        CLIPProjection proj(1280, 1024, c.transpose);
        proj.init(p.ctx(), p.catalogue, "proj");
        EXPECT_EQ(proj.params["weight"]->type, c.stored);
        EXPECT_EQ(extents(proj.params["weight"]), c.want);
    }
    // An empty catalogue holds no type to follow, so the weight defaults to F32.
    vx_test::BlockParams none;
    CLIPProjection       proj(8, 4);
    proj.init(none.ctx(), none.catalogue, "proj");
    EXPECT_EQ(proj.params["weight"]->type, GGML_TYPE_F32);

    // Stored types the graph could not compute are refused when the model is built.
    for (const ProjCase& c : {ProjCase{GGML_TYPE_I32, false, {1280, 1024}}, ProjCase{GGML_TYPE_Q8_0, true, {1024, 1280}},
                              ProjCase{GGML_TYPE_Q4_K, false, {1000, 1024}}}) {
        vx_test::BlockParams p;
        p.add("proj.weight", c.stored, c.want);
        // The input width is the first extent of a plain weight and the second of a transposed
        // one: 1280, 1280 and 1000 for these cases. I32 is no type for a matrix product, a
        // block-quantized matrix cannot be transposed, and 1000 is not a multiple of the 256
        // values in a Q4_K block.
        CLIPProjection bad(c.want[c.transpose ? 1 : 0], 1024, c.transpose);
        EXPECT_THROW(bad.init(p.ctx(), p.catalogue, "proj"), std::runtime_error) << ggml_type_name(c.stored);
    }
}

TEST(ClipLayout, StoredInProjSwitchesEveryLayerToTheFusedProjection) {
    struct Case {
        const char* what;
        std::string stored_under;
        bool        fused;
    };
    // One record for layer 0 has to switch both layers of the tower. It counts only under the
    // runner's own prefix: the second case is a valid in_proj name too, but it belongs to a
    // different encoder and must leave q_proj in place.
    const Case cases[] = {
        {"in_proj under the prefix", kTextPrefix, true},
        {"in_proj of another encoder", "cond_stage_model.1.transformer.text_model", false},
        {"nothing stored", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TensorStorageMap catalogue = c.stored_under.empty() ? TensorStorageMap{} : fused_catalogue(c.stored_under, 1);
        CLIPTextModelRunner    runner(vx_test::helper_backend(), catalogue, kTextPrefix, CLIP_VIT_BIGG_14, true, false,
                                      nullptr, 2);
        std::map<std::string, ggml_tensor*> t;
        runner.get_param_tensors(t);
        for (int i = 0; i < 2; ++i) {
            const std::string a = kTextPrefix + ".encoder.layers." + std::to_string(i) + ".self_attn.";
            EXPECT_EQ(t.count(a + "in_proj.weight"), c.fused ? 1u : 0u);
            EXPECT_EQ(t.count(a + "q_proj.weight"), c.fused ? 0u : 1u);
            EXPECT_EQ(t.count(a + "out_proj.weight"), 1u);
            if (c.fused) {
                EXPECT_EQ(extents(t[a + "in_proj.weight"]), (std::vector<int64_t>{1280, 3840}));
                // The catalogue lists only the weight, so the bias is registered as part of the
                // fused layout and not because a record for it was found.
                EXPECT_EQ(extents(t[a + "in_proj.bias"]), (std::vector<int64_t>{3840}));
            }
        }
    }

    // The vision tower follows the same rule with .vision_model added to its prefix: layer 0 is
    // the one stored, layer 1 the one checked.
    FrozenCLIPVisionEmbedder vision(vx_test::helper_backend(), fused_catalogue(kVisionPrefix + ".vision_model", 1),
                                    nullptr, 2);
    std::map<std::string, ggml_tensor*> t;
    vision.get_param_tensors(t);
    EXPECT_EQ(t.count(kVisionPrefix + ".vision_model.encoder.layers.1.self_attn.in_proj.weight"), 1u);
}

// ---- graph cuts and the clip-skip rule ---------------------------------------------------

// Layer indices of the graph's cut points of the group ("clip_text"), -1 for the prelude.
std::vector<int> cut_layers(ggml_cgraph* gf, const std::string& group) {
    // Nodes are visited in graph order, so the result shows the order of the layers as well as
    // which ones are present. Only cuts whose tensor part is "x" count, and only layer indices 0
    // to 7 are recognised, which covers the three-layer towers used here; a deeper tower would
    // need a larger bound.
    std::vector<int> out;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const std::string name = ggml_get_name(ggml_graph_node(gf, i));
        if (name == vx::ggml_graph_cut::make_graph_cut_name(group + ".prelude", "x")) {
            out.push_back(-1);
        }
        for (int l = 0; l < 8; ++l) {
            if (name == vx::ggml_graph_cut::make_graph_cut_name(group + ".layers." + std::to_string(l), "x")) {
                out.push_back(l);
            }
        }
    }
    return out;
}

TEST(ClipGraph, ClipSkipChoosesTheLayersRunAndEachIsACutPoint) {
    struct Case {
        int              clip_skip;
        bool             pooled;
        std::vector<int> text_layers;   // of 3
        std::vector<int> vision_layers; // of 3
    };
    // With 3 layers, 3 - (clip_skip - 1) of them run. Skip 2 leaves 2, layers 0 and 1; skip 4
    // leaves 0, so just the prelude cut remains; skip 5 gives -1. Skip 0 has the same result as
    // skip 1.
    const Case cases[] = {
        {0, false, {-1, 0, 1, 2}, {-1, 0, 1, 2}},
        {1, false, {-1, 0, 1, 2}, {-1, 0, 1, 2}},
        {2, false, {-1, 0, 1}, {-1, 0, 1}},
        {3, false, {-1, 0}, {-1, 0}},
        {4, false, {-1}, {-1}},             // no layer left
        {5, false, {-1, 0, 1, 2}, {-1, 0, 1, 2}}, // a negative count runs them all
        {2, true, {-1, 0, 1, 2}, {-1, 0, 1}},    // the text pooled output ignores the clip skip
    };
    // Neither runner has a weight manager, which is enough here because the graphs are built and
    // inspected but not computed.
    CLIPTextModelRunner      text(vx_test::helper_backend(), {}, "te", CLIP_VIT_L_14, false, false, nullptr, 3);
    FrozenCLIPVisionEmbedder vision(vx_test::helper_backend(), {}, nullptr, 3);
    const vx::Tensor<int>    ids({77}, std::vector<int>(77, 1));
    const vx::Tensor<float>  pixels({224, 224, 3, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "clip skip " << c.clip_skip << (c.pooled ? " pooled" : ""));
        // build_graph needs an open compute context, and the node names have to be read before
        // that context is freed. Each case opens its own, so no nodes carry over from the previous
        // graph.
        text.alloc_compute_ctx();
        EXPECT_EQ(cut_layers(text.build_graph(ids, 0, nullptr, 0, c.pooled, c.clip_skip), "clip_text"), c.text_layers);
        text.free_compute_ctx();
        vision.alloc_compute_ctx();
        EXPECT_EQ(cut_layers(vision.build_graph(pixels, c.pooled, c.clip_skip), "clip_vision"), c.vision_layers);
        vision.free_compute_ctx();
    }
}

// ---- outputs against torch ---------------------------------------------------------------

struct TextCase {
    const char* ref;
    int         clip_skip;
    bool        final_norm, pooled;
};

// Each case against its reference: hidden states [width, 77, 1], or the
// pooled vector of `pooled_width` values, which logs "identity projection"
// when the model has no projection.
void expect_text_cases(CLIPTextModelRunner& runner, const std::vector<TextCase>& cases, int64_t pooled_width) {
    const vx::Tensor<int> ids   = reference_ids();
    const int64_t         width = runner.model.hidden_size;
    const bool identity         = runner.model.version != CLIP_VIT_BIGG_14;
    // bigG's 1280- and 5120-wide products, summed in F32 by the tuned product
    // kernels in their own order, come within 2e-4 of the float64 reference.
    const double tolerance = runner.model.version == CLIP_VIT_BIGG_14 ? 2e-4 : 1e-4;
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.ref);
        // The switch is a field of the model and keeps its value between calls, so each case sets
        // it before compute. This lets one seeded runner serve all the cases.
        runner.model.apply_final_norm = c.final_norm;
        // A new capture for each case, opened before compute, keeps the count below from including
        // messages of earlier cases.
        vx_test::LogCapture log;
        // The 0 and nullptr mean no custom embedding rows. The 9 is the index of the token whose
        // state becomes the pooled vector, so the pooled references hold only for that index.
        const auto y = runner.compute(kThreads, ids, 0, nullptr, 9, c.pooled, c.clip_skip, false);
        EXPECT_EQ(y.shape(), (c.pooled ? vx::TensorShape{pooled_width} : vx::TensorShape{width, 77, 1}));
        EXPECT_TRUE(near(c.pooled ? y.values() : sampled(y.values()), clip_ref(c.ref), tolerance));
        EXPECT_EQ(log.count("identity projection"), c.pooled && identity ? 1u : 0u);
    }
}

TEST(ClipText, ClipLMatchesTorch) {
    // The 1 is the weight seed; the tests below use 2 and 3. Seed, prefix and tensor names have to
    // agree with the generator of the references, or the outputs will not match. The empty
    // catalogue gives this tower separate q, k and v projections.
    Seeded<CLIPTextModelRunner> m(vx_test::helper_backend(), kTextPrefix, 1, [](auto manager) {
        return std::make_unique<CLIPTextModelRunner>(vx_test::helper_backend(), TensorStorageMap{}, kTextPrefix,
                                                     CLIP_VIT_L_14, true, false, manager);
    });
    expect_text_cases(*m.runner,
                      {
                          {"l.skip1.norm", 1, true, false},
                          {"l.skip2.raw", 2, false, false},
                          // Pooled: every layer and the final norm, whatever the clip skip and the norm switch say.
                          {"l.pooled", 2, false, true},
                      },
                      768);
}

TEST(ClipText, BigGWithFusedProjectionMatchesTorchAndTakesCustomRows) {
    // The catalogue lists in_proj for both layers, so the fused attention path is the one compared
    // with torch here.
    Seeded<CLIPTextModelRunner> m(vx_test::helper_backend(), kTextPrefix, 2, [](auto manager) {
        return std::make_unique<CLIPTextModelRunner>(vx_test::helper_backend(), fused_catalogue(kTextPrefix, 2),
                                                     kTextPrefix, CLIP_VIT_BIGG_14, false, true, manager, 2);
    });
    expect_text_cases(*m.runner,
                      {
                          {"g.skip1.raw", 1, false, false},
                          {"g.skip2.norm", 2, true, false},
                          {"g.pooled", 1, false, true},
                      },
                      1280);

    const vx::Tensor<int> ids = reference_ids();
    // Words 2 and 5 as appended rows 1 and 0 (copies of their table rows)
    // give the same hidden states.
    const std::vector<int> rows = {ids.values()[5], ids.values()[2]};
    std::vector<float>     custom;
    for (int r : rows) {
        // This recreates row r without reading the table back: the values depend on the name,
        // seed, scale and position, and row r starts at value r * 1280. The name is given without
        // the prefix, and the seed 2 is the one the runner was filled with; with another seed the
        // rows would not be copies.
        const auto v = vx_test::seeded_values("embeddings.token_embedding.weight", 2, {0, 0.0f}, 1280,
                                              static_cast<int64_t>(r) * 1280);
        custom.insert(custom.end(), v.begin(), v.end());
    }
    vx::Tensor<int> custom_ids = ids;
    // The table has 49408 rows, so appended row i has id 49408 + i. Word 5 becomes row 0 and word
    // 2 becomes 49409, row 1.
    custom_ids.values()[5]     = 49408;
    custom_ids.values()[2]     = 49409;
    // expect_text_cases leaves the switch at the value of its last case, so it is set again here
    // rather than relied on.
    m.runner->model.apply_final_norm = false;
    const auto plain   = m.runner->compute(kThreads, ids, 0, nullptr, 9, false, 1, false);
    const auto via_ids = m.runner->compute(kThreads, custom_ids, 2, custom.data(), 9, false, 1, true);
    EXPECT_TRUE(near(via_ids.values(), plain.values(), 1e-6));
}

// The second SDXL encoder's projection comes in two stored layouts: the
// Linear weight W of y = W x ("...text_projection.weight") and open_clip's P
// of y = x @ P ("...model.text_projection"). The same bytes under either name
// must project as their layout says.
TEST(ClipText, BigGProjectionFollowsTheLayoutItsFileNames) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/clip_projection/refs.bin");
    const std::string prefix = "cond_stage_model.1.transformer.text_model";
    std::vector<int>  ids;
    for (float v : vx_test::reference_array(arrays, "ids")) {
        ids.push_back(static_cast<int>(v));
    }
    // The seeded projection of the tower (fan-in 1280: scale 2^-5), stored as F32 [1280, 1280].
    const std::vector<float> projection = vx_test::seeded_values("text_projection", 2, {5, 0.0f}, 1280 * 1280);
    struct Case {
        const char* stored_name;
        const char* ref;
    };
    // The matrix is square, so its shape cannot reveal the layout. Reading one form as the other
    // would load without an error and give a wrong vector, which is why each name has its own
    // reference.
    const Case cases[] = {
        {"cond_stage_model.1.transformer.text_projection.weight", "pooled.linear"},
        {"conditioner.embedders.1.model.text_projection", "pooled.open_clip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored_name);
        const std::string path = loading_test::write_safetensors(
            vx_test::temp_dir() + "/text_projection.safetensors",
            {{c.stored_name, "F32", {1280, 1280}, loading_test::raw(projection)}});
        ModelLoader loader;
        // Both stored names have to be converted to the prefix plus .text_projection, as that is
        // the key the load further down asks for.
        ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "", VERSION_SDXL));
        TensorStorageMap catalogue = fused_catalogue(prefix, 2);
        // The file's records join the synthetic in_proj ones before the runner is built, because
        // the model takes the stored form of its projection from the catalogue at construction.
        for (const auto& [name, record] : loader.tensor_storage_map) {
            catalogue[name] = record;
        }
        Seeded<CLIPTextModelRunner> m(vx_test::helper_backend(), prefix, 2, [&](auto manager) {
            return std::make_unique<CLIPTextModelRunner>(vx_test::helper_backend(), catalogue, prefix,
                                                         CLIP_VIT_BIGG_14, false, true, manager, 2);
        });
        // The projection comes from the file, not from the seeded fill.
        ggml_tensor* weight = m.runner->model.params["text_projection"];
        // The seeded fill and the file hold the same values, so a load that wrote nothing could go
        // unnoticed. After clearing, it would produce a zero vector and fail the comparison.
        ggml_backend_tensor_memset(weight, 0, 0, ggml_nbytes(weight));
        std::map<std::string, ggml_tensor*> load = {{prefix + ".text_projection", weight}};
        ASSERT_TRUE(loader.load_tensors(load));

        const auto pooled = m.runner->compute(kThreads, vx::Tensor<int>({77}, ids), 0, nullptr, 9, true, 1, true);
        EXPECT_EQ(pooled.shape(), (vx::TensorShape{1280}));
        EXPECT_TRUE(near(pooled.values(), vx_test::reference_array(arrays, c.ref), 2e-4));
    }
}

TEST(ClipVision, ViTHMatchesTorch) {
    Seeded<FrozenCLIPVisionEmbedder> m(vx_test::helper_backend(), kVisionPrefix, 3, [](auto manager) {
        return std::make_unique<FrozenCLIPVisionEmbedder>(vx_test::helper_backend(), TensorStorageMap{}, manager, 2);
    });
    const vx::Tensor<float> pixels({224, 224, 3, 2},
                                   vx_test::seeded_values("pixel_values", 3, {-1, 0.0f}, 224 * 224 * 3 * 2));
    // The image index is the outermost extent, so the first 224 * 224 * 3 = 150528 values are the
    // whole of image 0.
    const vx::Tensor<float> first({224, 224, 3, 1}, std::vector<float>(pixels.values().begin(),
                                                                          pixels.values().begin() + 224 * 224 * 3));

    // Hidden states without the post norm.
    const auto hidden = m.runner->compute(kThreads, first, false, 1);
    // A single image comes back without a batch extent, unlike the text runner's {width, 77, 1}.
    EXPECT_EQ(hidden.shape(), (vx::TensorShape{1280, 257}));
    // 32 float layers of width 1280 against float64: the summation order of
    // the machine's matrix kernels shows up in the fourth decimal.
    EXPECT_TRUE(near(sampled(hidden.values(), 31), clip_ref("h.hidden"), 1e-4, 1e-4));

    // Pooled and projected, per image; the clip skip shortens the tower here.
    for (int skip : {1, 2}) {
        SCOPED_TRACE(skip);
        // The tower has 2 layers here, so skip 1 runs both and skip 2 runs 2 - (2 - 1) = 1. Unlike
        // the text tower's, this pooled output changes with the skip and needs a reference for
        // each value.
        const auto pooled = m.runner->compute(kThreads, pixels, true, skip);
        EXPECT_EQ(pooled.shape(), (vx::TensorShape{1024, 2}));
        EXPECT_TRUE(near(pooled.values(), clip_ref("h.pooled.skip" + std::to_string(skip)), 1e-4));
    }
}

// ---- refused inputs ----------------------------------------------------------------------

TEST(ClipInputs, ShapesAndIdsOutsideTheModelAreRefusedWithAnError) {
    // One layer and a null manager are enough, since a refused call returns before any weights are
    // needed.
    CLIPTextModelRunner text(vx_test::helper_backend(), {}, "te", CLIP_VIT_L_14, true, true, nullptr, 1);
    struct TextCase {
        const char*     what;
        vx::Tensor<int> ids;
        int             custom;
        // A value above zero also turns pooling on in the call below, so the cases with 0 ask for
        // hidden states.
        size_t          pooled_index;
        const char*     message;
    };
    // Two rows of the L width, for the case with custom = 2. Its valid ids end at 49408 + 2 - 1 =
    // 49409, which makes 49410 the first one refused.
    const std::vector<float> row(768 * 2);
    // Several values sit just past a limit: table ids run from 0 to 49407 and token indices from 0
    // to 76. The shape {77, 1, 2} holds two full rows, but along the third extent instead of the
    // second, so checking the first extent or the total count alone would accept it.
    TextCase text_cases[] = {
        {"76 ids", vx::Tensor<int>({76}), 0, 0, "rows of 77 tokens"},
        {"rows of 77 in a third extent", vx::Tensor<int>({77, 1, 2}), 0, 0, "rows of 77 tokens"},
        {"empty", vx::Tensor<int>(), 0, 0, "rows of 77 tokens"},
        {"id past the table", vx::Tensor<int>({77}, std::vector<int>(77, 49408)), 0, 0, "outside the embedding table"},
        {"id past the custom rows", vx::Tensor<int>({77}, std::vector<int>(77, 49410)), 2, 0,
         "outside the embedding table"},
        {"negative id", vx::Tensor<int>({77}, std::vector<int>(77, -1)), 0, 0, "outside the embedding table"},
        {"pooled index past the row", vx::Tensor<int>({77}), 0, 77, "pooled token index"},
    };
    for (const TextCase& c : text_cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_EQ(text.compute(1, c.ids, c.custom, c.custom > 0 ? row.data() : nullptr, c.pooled_index,
                               c.pooled_index > 0, 1, true)
                      .numel(),
                  0);
        // Matching the message shows that the call was refused for the expected reason, not merely
        // that it returned nothing.
        EXPECT_EQ(log.count(c.message), 1u);
    }

    FrozenCLIPVisionEmbedder vision(vx_test::helper_backend(), {}, nullptr, 1);
    // One shape each for a wrong channel count, a wrong width, too few extents and too many. The
    // last one does hold two images, but counts them in a fifth extent.
    for (const vx::TensorShape& shape : {vx::TensorShape{224, 224, 4, 1}, vx::TensorShape{256, 224, 3, 1},
                                         vx::TensorShape{224, 224}, vx::TensorShape{224, 224, 3, 1, 2}}) {
        vx_test::LogCapture log;
        EXPECT_EQ(vision.compute(1, vx::Tensor<float>(shape), true, 1).numel(), 0);
        EXPECT_EQ(log.count("pixel values must be [224, 224, 3, N]"), 1u);
    }
}

} // namespace
