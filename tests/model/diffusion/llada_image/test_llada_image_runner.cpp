// The LLaDA-Image runner: the position ids of both sequences and where their
// parts lie, the choice between the text-to-image and the editing graph (and
// the inputs it refuses with an empty result), and both graphs of a small
// network against the torch re-implementation of
// tests/fixtures/llada_image/generate.py.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/diffusion/llada_image/llada_image_fixture.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "support/capture.h"
#include "support/compute_threads.h"

namespace {

using llada_image_test::catalogue;
using llada_image_test::input;
using llada_image_test::kPrefix;
using llada_image_test::params_of;
using llada_image_test::SeededLLaDAImage;
using llada_image_test::small_config;
using vx_test::near;

const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llada_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

std::vector<float> id(float a, float b = 0, float c = 0) {
    return {a, b, c};
}

TEST(LLaDAImageRunner, TextToImageIdsOfA64x64LatentAndA300TokenCaption) {
    const LLaDAImage::LLaDAImageConfig config;
    const Rope::Embedding e = LLaDAImage::text_rope_ids(config, {64, 64, 128, 1}, 300);
    ASSERT_EQ(e.ids.size(), 4416u);
    EXPECT_EQ(e.ids[0], id(1));
    EXPECT_EQ(e.ids[299], id(300));
    EXPECT_EQ(e.ids[300], id(0)); // caption padding
    EXPECT_EQ(e.ids[319], id(0));
    EXPECT_EQ(e.ids[320], id(321, 0, 0));
    EXPECT_EQ(e.ids[320 + 64 + 5], id(321, 1, 5));
    EXPECT_EQ(e.ids[4415], id(321, 63, 63));
    ASSERT_EQ(e.positions.regions.size(), 1u);
    EXPECT_EQ(e.positions.regions[0].begin, 320u);
    EXPECT_EQ(e.positions.regions[0].count, 4096u);

    // Image tokens padded to a multiple of 32: a 5 x 3 latent and a 32-token caption.
    const Rope::Embedding small = LLaDAImage::text_rope_ids(config, {5, 3, 128, 1}, 32);
    ASSERT_EQ(small.ids.size(), 64u);
    EXPECT_EQ(small.ids[31], id(32));
    EXPECT_EQ(small.ids[32 + 14], id(33, 2, 4));
    EXPECT_EQ(small.ids[32 + 15], id(0));
}

TEST(LLaDAImageRunner, EditingIdsAndLayout) {
    const LLaDAImage::LLaDAImageConfig config;
    const LLaDAImage::EditLayout layout(300, 4096, 1024);
    EXPECT_EQ(layout.positions(), 9856);
    EXPECT_EQ(layout.reference_index(), 301);
    EXPECT_EQ(layout.latent_index(), 603);
    EXPECT_EQ(layout.sigvq_first_id(), 8833);
    EXPECT_EQ(layout.output_begin(), 4736);
    EXPECT_EQ(layout.output_end(), 8832);

    const Rope::Embedding e = LLaDAImage::edit_rope_ids(config, {64, 64, 128, 1}, 300, 1024);
    ASSERT_EQ(e.ids.size(), 9856u);
    EXPECT_EQ(e.ids[0], id(1));
    EXPECT_EQ(e.ids[299], id(300));
    EXPECT_EQ(e.ids[300], id(0));
    EXPECT_EQ(e.ids[320], id(303)); // caption copy 2
    EXPECT_EQ(e.ids[619], id(602));
    EXPECT_EQ(e.ids[620], id(0));
    EXPECT_EQ(e.ids[640], id(301, 0, 0)); // reference grid
    EXPECT_EQ(e.ids[640 + 4095], id(301, 63, 63));
    EXPECT_EQ(e.ids[4736], id(603, 0, 0)); // latent grid
    EXPECT_EQ(e.ids[4736 + 64 * 2 + 7], id(603, 2, 7));
    EXPECT_EQ(e.ids[8832], id(8833)); // SigVQ tokens
    EXPECT_EQ(e.ids[9855], id(9856));
    ASSERT_EQ(e.positions.regions.size(), 2u);
    EXPECT_EQ(e.positions.regions[0].begin, 640u);
    EXPECT_EQ(e.positions.regions[1].begin, 4736u);

    // Without SigVQ tokens; a 33-token caption gets 31 filler ids per copy.
    const Rope::Embedding plain = LLaDAImage::edit_rope_ids(config, {6, 5, 128, 1}, 33, 0);
    ASSERT_EQ(plain.ids.size(), 2u * 64 + 2 * 32);
    EXPECT_EQ(plain.ids[32], id(33));
    EXPECT_EQ(plain.ids[33], id(0));
    EXPECT_EQ(plain.ids[64], id(36));
    EXPECT_EQ(plain.ids[128 + 29], id(34, 4, 5));
    EXPECT_EQ(plain.ids[128 + 30], id(0));
    EXPECT_EQ(plain.ids[160], id(69, 0, 0));
}

// Both graphs against the torch reference, reached through compute's routing:
// which table each call made tells which graph ran.
TEST(LLaDAImageRunner, RoutesBetweenTheGraphsAndMatchesTheTorchReference) {
    SeededLLaDAImage model(catalogue(small_config()));
    const vx::Tensor<float> x       = input("llada.x", {6, 5, 4, 1});
    const vx::Tensor<float> t({1}, {0.625f});
    const vx::Tensor<float> caption = input("llada.caption", {32, 7, 1});
    const vx::Tensor<float> sigvq   = input("llada.sigvq", {48, 3, 1});
    const vx::Tensor<float> none;
    const std::vector<vx::Tensor<float>> same    = {input("llada.ref", {6, 5, 4, 1})};
    const std::vector<vx::Tensor<float>> other   = {input("llada.ref", {6, 4, 4, 1})};
    const std::vector<vx::Tensor<float>> rank3   = {input("llada.ref", {6, 5, 4})};
    const std::vector<vx::Tensor<float>> no_refs = {};
    const char* const warning = "llada_image: SigVQ features without a reference latent are not supported; "
                                "falling back to text to image";
    const char* const mismatch = "llada_image: reference latent must match the target shape; use "
                                 "resize_vae_to_target=1";

    struct Case {
        const char* what;
        const vx::Tensor<float>* sigvq; // null: no family record
        const std::vector<vx::Tensor<float>>* refs;
        const char* table;     // the table made, or null when refused
        const char* reference; // the expected output, or null when refused
        const char* message;   // logged once, or null
    };
    const Case cases[] = {
        {"no reference", nullptr, nullptr, "llada_image.pe", "t2i.y", nullptr},
        {"an empty reference list", &none, &no_refs, "llada_image.pe", "t2i.y", nullptr},
        {"SigVQ features without a reference", &sigvq, nullptr, "llada_image.pe", "t2i.y", warning},
        {"a reference of another size", &sigvq, &other, nullptr, nullptr, mismatch},
        {"a reference of another rank", nullptr, &rank3, nullptr, nullptr, mismatch},
        {"a matching reference without SigVQ features", &none, &same, "llada_image.pe1", "edit_plain.y", nullptr},
        {"a matching reference with SigVQ features", &sigvq, &same, "llada_image.pe1", "edit.y", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model.runner->pe_cache.entries.clear();
        DiffusionParams p = params_of(&x, &t, &caption);
        if (c.sigvq != nullptr) {
            p.extra = LLaDAImageExtra{c.sigvq};
        }
        p.ref_latents = c.refs;
        vx_test::LogCapture log;
        const vx::Tensor<float> y = model.runner->compute(vx_test::kComputeThreads, p);
        EXPECT_EQ(log.count("SigVQ features without"), c.message == warning ? 1u : 0u);
        if (c.message != nullptr) {
            EXPECT_EQ(log.count(c.message), 1u);
        }
        if (c.reference == nullptr) {
            EXPECT_TRUE(y.empty());
            EXPECT_TRUE(model.runner->pe_cache.entries.empty());
            continue;
        }
        ASSERT_EQ(y.shape(), x.shape());
        EXPECT_TRUE(near(y.values(), ref(c.reference), 1e-4));
        ASSERT_EQ(model.runner->pe_cache.entries.size(), 1u);
        EXPECT_EQ(model.runner->pe_cache.entries.begin()->first, c.table);
    }
}

// The two tables live side by side; each is reused while its key holds and
// replaced when the SigVQ token count changes.
TEST(LLaDAImageRunner, TablesAreCachedPerGraph) {
    SeededLLaDAImage model(catalogue(small_config()));
    const vx::Tensor<float> x = input("llada.x", {6, 5, 4, 1});
    const vx::Tensor<float> t({1}, {0.625f});
    const vx::Tensor<float> caption = input("llada.caption", {32, 7, 1});
    const vx::Tensor<float> sig3    = input("llada.sigvq", {48, 3, 1});
    const vx::Tensor<float> sig40   = input("llada.sigvq", {48, 40, 1});
    const std::vector<vx::Tensor<float>> refs = {input("llada.ref", {6, 5, 4, 1})};
    auto edit = [&](const vx::Tensor<float>& sig) {
        DiffusionParams p = params_of(&x, &t, &caption);
        p.ref_latents     = &refs;
        p.extra           = LLaDAImageExtra{&sig};
        return model.runner->compute(vx_test::kComputeThreads, p);
    };
    auto& entries = model.runner->pe_cache.entries;

    const vx::Tensor<float> a = model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &caption));
    ASSERT_EQ(a.shape(), x.shape());
    const vx::Tensor<float> e = edit(sig3);
    ASSERT_EQ(e.shape(), x.shape());
    EXPECT_FALSE(near(a.values(), e.values(), 1e-3));
    ASSERT_EQ(entries.size(), 2u);
    const vx::Tensor<float>* text_table = &entries["llada_image.pe"].front().value;
    const vx::Tensor<float>* edit_table = &entries["llada_image.pe1"].front().value;
    EXPECT_EQ(text_table->shape(), (vx::TensorShape{2, 2, 64, 32 + 32}));
    EXPECT_EQ(edit_table->shape(), (vx::TensorShape{2, 2, 64, 2 * 32 + 2 * 32 + 32}));

    EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &caption)).values(), a.values());
    EXPECT_EQ(edit(sig3).values(), e.values());
    EXPECT_EQ(&entries["llada_image.pe"].front().value, text_table); // reused, not made again
    EXPECT_EQ(&entries["llada_image.pe1"].front().value, edit_table);

    EXPECT_EQ(edit(sig40).shape(), x.shape());
    ASSERT_EQ(entries["llada_image.pe1"].size(), 1u); // replaced
    EXPECT_EQ(entries["llada_image.pe1"].front().value.shape(),
              (vx::TensorShape{2, 2, 64, 2 * 32 + 2 * 32 + 64}));
    EXPECT_EQ(entries["llada_image.pe"].size(), 1u);
}

// The parameters are the checkpoint's tensors: split projections, no norm
// weights, the SigVQ and (unused) semantic embedders, three pad tokens; the
// timestep embedder and the output projection in F32 whatever is stored.
TEST(LLaDAImageRunner, ParametersNameTheCheckpointTensors) {
    TensorStorageMap entries = catalogue(small_config());
    for (auto& [name, storage] : entries) {
        if (storage.n_dims == 2) {
            storage.type = GGML_TYPE_F16;
        }
    }
    LLaDAImage::LLaDAImageRunner runner(vx_test::helper_backend(), entries, kPrefix, nullptr);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    // 2 main layers and 1 block of each refiner: 9 tensors per modulated block, 7 per other block;
    // embedders 2 + 4 + 2 + 2 + 2, final layer 4, pad tokens 3.
    EXPECT_EQ(params.size(), 3u * 9 + 2 * 7 + 12 + 4 + 3);
    auto type_of = [&](const std::string& local) {
        auto it = params.find(kPrefix + "." + local);
        return it == params.end() ? GGML_TYPE_COUNT : it->second->type;
    };
    const std::pair<const char*, ggml_type> present[] = {
        {"layers.1.attention.to_q.weight", GGML_TYPE_F16},
        {"layers.1.attention.to_out.0.weight", GGML_TYPE_F16},
        {"noise_refiner.0.adaLN_modulation.0.bias", GGML_TYPE_F32},
        {"sigvq_refiner.0.feed_forward.w2.weight", GGML_TYPE_F16},
        {"context_refiner.0.attention.to_v.weight", GGML_TYPE_F16},
        {"sigvq_embedder.1.weight", GGML_TYPE_F16},
        {"semantic_embedder.1.bias", GGML_TYPE_F32},
        {"t_embedder.mlp.0.weight", GGML_TYPE_F32},
        {"t_embedder.mlp.2.weight", GGML_TYPE_F32},
        {"final_layer.linear.weight", GGML_TYPE_F32},
        {"final_layer.adaLN_modulation.1.weight", GGML_TYPE_F16},
        {"cap_pad_token", GGML_TYPE_F32},
        {"x_pad_token", GGML_TYPE_F32},
        {"sigvq_pad_token", GGML_TYPE_F32},
    };
    for (const auto& [name, type] : present) {
        EXPECT_EQ(type_of(name), type) << name;
    }
    for (const char* absent : {"layers.0.attention.q_norm.weight", "layers.0.attention_norm1.weight",
                               "layers.0.ffn_norm2.weight", "cap_embedder.0.weight", "sigvq_embedder.0.weight",
                               "context_refiner.0.adaLN_modulation.0.weight",
                               "sigvq_refiner.0.adaLN_modulation.0.weight",
                               "layers.0.attention.qkv.weight"}) {
        EXPECT_EQ(type_of(absent), GGML_TYPE_COUNT) << absent;
    }
}

// The graph cuts: the text-to-image graph marks the prelude, every refiner
// block and every main layer; the editing graph marks only the main layers.
// Without refiners both graphs build, the SigVQ tokens going to the main
// layers as embedded.
TEST(LLaDAImageRunner, GraphCutsOfBothGraphsWithAndWithoutRefiners) {
    using vx::ggml_graph_cut::make_graph_cut_name;
    for (int64_t refiners : {1, 0}) {
        SCOPED_TRACE(refiners);
        LLaDAImage::LLaDAImageConfig config = small_config();
        config.num_refiner_layers           = refiners;
        LLaDAImage::LLaDAImageModel model(config);
        {
            z_image_test::ForwardGraph g; // caption [32, 7, 1], pe over 32 + 32 tokens
            model.init(g.ctx, TensorStorageMap{}, kPrefix);
            ggml_tensor* x = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, 4, 4, 4, 1);
            ggml_build_forward_expand(g.gf, model.forward(&g.rc, x, g.t, g.cap, g.pe));
            std::vector<std::string> want;
            for (const char* name : {"txt", "img", "t_emb"}) {
                want.push_back(make_graph_cut_name("llada_image.prelude", name));
            }
            for (int64_t i = 0; i < refiners; i++) {
                want.push_back(make_graph_cut_name("llada_image.context_refiner." + std::to_string(i), "txt"));
            }
            for (int64_t i = 0; i < refiners; i++) {
                want.push_back(make_graph_cut_name("llada_image.noise_refiner." + std::to_string(i), "img"));
            }
            want.push_back(make_graph_cut_name("llada_image.prelude", "txt_img"));
            for (int i = 0; i < 2; i++) {
                want.push_back(make_graph_cut_name("llada_image.layers." + std::to_string(i), "txt_img"));
            }
            const std::vector<std::string> cuts = g.cuts(); // in node order
            EXPECT_EQ(cuts.size(), want.size());
            EXPECT_EQ(std::set<std::string>(cuts.begin(), cuts.end()), std::set<std::string>(want.begin(), want.end()));
        }
        {
            z_image_test::ForwardGraph g;
            model.init(g.ctx, TensorStorageMap{}, kPrefix);
            ggml_tensor* xp  = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 4, 16, 1);
            ggml_tensor* rp  = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 4, 16, 1);
            ggml_tensor* sig = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 48, 3, 1);
            ggml_tensor* pe  = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, 2, 2, 64, 2 * 32 + 2 * 32 + 32);
            ggml_tensor* out = model.forward_editing(&g.rc, xp, g.t, g.cap, sig, rp, pe);
            EXPECT_EQ(out->ne[0], 4);
            EXPECT_EQ(out->ne[1], 16);
            ggml_build_forward_expand(g.gf, out);
            EXPECT_EQ(g.cuts(), (std::vector<std::string>{make_graph_cut_name("llada_image.layers.0", "seq"),
                                                          make_graph_cut_name("llada_image.layers.1", "seq")}));
        }
    }
}

TEST(LLaDAImageRunner, InputsTheNetworkCannotTakeGiveAnEmptyResult) {
    LLaDAImage::LLaDAImageRunner runner(vx_test::helper_backend(), catalogue(small_config()), kPrefix, nullptr);
    const vx::Tensor<float> x       = input("llada.x", {6, 5, 4, 1});
    const vx::Tensor<float> two     = input("llada.x", {6, 5, 4, 2});
    const vx::Tensor<float> thin    = input("llada.x", {6, 5, 3, 1});
    const vx::Tensor<float> t({1}, {0.625f});
    const vx::Tensor<float> caption = input("llada.caption", {32, 7, 1});
    const vx::Tensor<float> empty;
    const vx::Tensor<float> wide    = input("llada.caption", {40, 7, 1});
    const vx::Tensor<float> sig64   = input("llada.sigvq", {64, 3, 1});
    const std::vector<vx::Tensor<float>> same = {x};

    struct Case {
        const char* what;
        DiffusionParams params;
        const char* message;
    };
    auto edit = [&](DiffusionParams p, const vx::Tensor<float>* sig) {
        p.ref_latents = &same;
        p.extra       = LLaDAImageExtra{sig};
        return p;
    };
    const Case cases[] = {
        {"no caption features", params_of(&x, &t, nullptr), "!context_tensor.empty()"},
        {"empty caption features", params_of(&x, &t, &empty), "!context_tensor.empty()"},
        {"no caption features when editing", edit(params_of(&x, &t, nullptr), nullptr), "!context_tensor.empty()"},
        {"another caption width", params_of(&x, &t, &wide), "expects caption features [32, L, 1]"},
        {"two images", params_of(&two, &t, &caption), "x->ne[3] == 1"},
        {"another channel count", params_of(&thin, &t, &caption), "expects a latent [W, H, 4, 1]"},
        {"SigVQ features of another width", edit(params_of(&x, &t, &caption), &sig64),
         "expects SigVQ features [48, n, 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(runner.compute(vx_test::kComputeThreads, c.params).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
}

} // namespace
