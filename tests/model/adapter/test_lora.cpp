// LoRA-family adapter files read through the model loader and registered
// with the model manager: weight differences and run-time outputs of every
// adapter kind against torch references, fused pieces, metadata alpha,
// incompatible pieces and the merge into stored weights.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/adapter/lora.h"
#include "model/adapter/lora_ops.h"
#include "model/common/ggml_block.h"
#include "model_io/loading_fixtures.h"
#include "support/capture.h"

namespace {

// Tests write small safetensors files, register them with a fresh manager and compare what comes
// out with arrays computed beforehand. Adapter does the writing and registering, run() builds and
// computes one graph on the adapter's own runner, and input() feeds host values into it. A test
// calls init_params before it builds a graph, because that step reads the file's tensors into the
// adapter. The sd1_file() tensors and the kLayers rows describe the same eleven layers, so they
// change together. The stored differences and outputs already contain this multiplier, so a new
// value here needs new reference arrays.
constexpr float MULT = 0.75f;

// The file is read on the first call and kept in a function static, so the returned reference can
// be held or captured by a build lambda without copying the values.
const std::vector<float>& lora_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/lora/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// One CPU backend is made on first use and shared by the adapters, the layer runner and the
// buffers the tests allocate themselves. Callers must not free it.
ggml_backend_t cpu() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

// The current test's folder, made (emptied) on the test's first call only.
std::string test_dir() {
    // Keyed by suite and test name. A test may ask for its folder several times, as the network
    // runner test does for its layer file and then its adapter file. A second temp_dir() call
    // would empty the folder and lose the first file.
    static std::map<std::string, std::string> made;
    const auto* info       = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    auto it                = made.find(name);
    if (it == made.end()) {
        it = made.emplace(name, vx_test::temp_dir()).first;
    }
    return it->second;
}

// A stored tensor: key as the file has it, F32 values from a reference array
// (or one scalar value when `ref` is empty), torch shape (slowest first).
struct Stored {
    // The key keeps the spelling used in the file. Conversion to the model's weight names happens
    // later, so tests look tensors up by the converted name instead.
    std::string key;
    std::string ref;
    // The order is the reverse of ggml's: a down matrix of rank 4 over 8 inputs is {4, 8} here and
    // has ne {8, 4} once loaded. Scalars such as alpha use an empty shape.
    std::vector<int64_t> shape;
    float value = 0.0f;
};

// One adapter file registered with a fresh manager.
struct Adapter {
    // Shared with the LoraModel and, in the network runner test, with the runner, so adapter and
    // model tensors are found through one loader.
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    std::shared_ptr<LoraModel> lora;
    // Written by add_file and then handed to LoraModel, which ties the adapter to its own file
    // within the loader. It has no useful value before that call.
    uint64_t id = 0;

    // Leaves init_params to the test, so that a refusal can be checked as well as a success.
    // Problems are reported with EXPECT because gtest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    Adapter(const std::string& file, const std::vector<Stored>& stored, VXVersion version,
            const std::map<std::string, std::string>& metadata = {}, const std::string& model_file = "") {
        // The model file goes in first with init_from_file, and the adapter is then added beside
        // it with add_file.
        if (!model_file.empty()) {
            EXPECT_TRUE(manager->loader.init_from_file(model_file));
        }
        std::vector<loading_test::StoredTensor> tensors;
        for (const Stored& s : stored) {
            // An alpha or scale entry becomes a vector of one element, which matches the single
            // element of an empty shape.
            const std::vector<float> values = s.ref.empty() ? std::vector<float>{s.value} : lora_ref(s.ref);
            tensors.push_back({s.key, "F32", s.shape, loading_test::raw(values)});
        }
        const std::string path = loading_test::write_safetensors(test_dir() + "/lora/" + file, tensors,
                                                                 metadata);
        // The "lora." prefix separates the adapter's tensors from the model's in the shared
        // loader. That is why lookups in lora_tensors below start with it.
        EXPECT_TRUE(manager->loader.add_file(path, "lora.", &id, true, ModelLoader::FileScope::Lora));
        lora = std::make_shared<LoraModel>(path, cpu(), cpu(), manager, id, version);
        lora->multiplier = MULT;
    }
};

// Builds one graph on the adapter's runner and returns its result.
std::vector<float> run(LoraModel& lora, const std::function<ggml_tensor*(GGMLRunnerContext*)>& build) {
    // Returns the values of the node that `build` yields, or an empty vector when `build` returns
    // null or the computation fails. Tests that only examine the build step return null on purpose
    // and ignore or expect the empty result.
    bool built = false;
    auto out   = lora.compute(
        [&]() -> ggml_cgraph* {
            // The node limit is set far above what these small graphs need, since one adapted
            // layer can expand into many nodes.
            ggml_cgraph* gf       = lora.new_graph_custom(20000);
            GGMLRunnerContext ctx = lora.get_context(gf);
            ggml_tensor* r        = build(&ctx);
            if (r == nullptr) {
                return nullptr;
            }
            built = true;
            // The expansion walks back from the result, so `build` has to return only the last
            // node and not register the ones before it.
            ggml_build_forward_expand(gf, r);
            return gf;
        },
        1);
    if (!built || !out) {
        return {};
    }
    return out->values();
}

// A graph input holding given values (or a reference array); the host data
// stays alive for the rest of the test program, as compute reads it after the
// build.
ggml_tensor* input(LoraModel& lora, const std::vector<float>& values, std::vector<int64_t> ne) {
    // A deque is needed here: emplace_back leaves existing elements where they are, while a vector
    // could move them when it grows and invalidate tensors already handed to make_optional_input.
    static std::deque<vx::Tensor<float>> kept;
    // The extents are in ggml order, fastest first, unlike Stored::shape. A weight stored as {6,
    // 8} in a file is passed here as {8, 6}.
    kept.emplace_back(vx::TensorShape(ne.begin(), ne.end()), values);
    return lora.make_optional_input(kept.back());
}
ggml_tensor* input(LoraModel& lora, const std::string& ref, std::vector<int64_t> ne) {
    return input(lora, lora_ref(ref), std::move(ne));
}

// Every adapter kind of one file with underscore-joined keys, as trainers write them.
std::vector<Stored> sd1_file() {
    const std::string lin = "lora_unet_down_blocks_0_attentions_0_proj_in";
    const std::string cv  = "lora_unet_down_blocks_0_resnets_0_conv1";
    const std::string md  = "lora_unet_down_blocks_0_resnets_0_conv2";
    const std::string lh  = "lora_te_text_model_encoder_layers_0_mlp_fc1";
    const std::string lhc = "lora_unet_down_blocks_1_resnets_0_conv1";
    const std::string kf  = "lora_te_text_model_encoder_layers_0_mlp_fc2";
    const std::string k1  = "lora_te_text_model_encoder_layers_1_mlp_fc1";
    const std::string k2  = "lora_te_text_model_encoder_layers_1_mlp_fc2";
    const std::string kc  = "lora_unet_down_blocks_1_resnets_0_conv2";
    const std::string kc2 = "lora_unet_mid_block_resnets_0_conv1";
    const std::string df  = "lora_te_text_model_encoder_layers_2_mlp_fc1";
    // The eleven layers hold 39 tensors in total, a number the stat() checks rely on: "39 / 39"
    // when all are used, and 41 once the misfit test adds a pair. Adding an entry means updating
    // both. For the first pair, alpha 2 over rank 4 gives the usual LoRA scale of 0.5, on top of
    // the multiplier.
    return {
        {lin + ".lora_down.weight", "lora_linear.down", {4, 8}},
        {lin + ".lora_up.weight", "lora_linear.up", {6, 4}},
        {lin + ".alpha", "", {}, 2.0f},
        {cv + ".lora_down.weight", "lora_conv.down", {2, 3, 3, 3}},
        {cv + ".lora_up.weight", "lora_conv.up", {5, 2, 1, 1}},
        {md + ".lora_down.weight", "lora_mid.down", {2, 3, 1, 1}},
        {md + ".lora_mid.weight", "lora_mid.mid", {2, 2, 3, 3}},
        {md + ".lora_up.weight", "lora_mid.up", {5, 2, 1, 1}},
        {md + ".scale", "", {}, 0.5f},
        {lh + ".hada_w1_a", "loha_linear.w1a", {6, 2}},
        {lh + ".hada_w1_b", "loha_linear.w1b", {2, 8}},
        {lh + ".hada_w2_a", "loha_linear.w2a", {6, 2}},
        {lh + ".hada_w2_b", "loha_linear.w2b", {2, 8}},
        {lh + ".alpha", "", {}, 3.0f},
        {lhc + ".hada_t1", "loha_conv.t1", {2, 2, 3, 3}},
        {lhc + ".hada_t2", "loha_conv.t2", {2, 2, 3, 3}},
        {lhc + ".hada_w1_a", "loha_conv.w1a", {2, 5}},
        {lhc + ".hada_w1_b", "loha_conv.w1b", {2, 3}},
        {lhc + ".hada_w2_a", "loha_conv.w2a", {2, 5}},
        {lhc + ".hada_w2_b", "loha_conv.w2b", {2, 3}},
        {lhc + ".alpha", "", {}, 1.0f},
        {kf + ".lokr_w1", "lokr_full.w1", {2, 3}},
        {kf + ".lokr_w2", "lokr_full.w2", {3, 4}},
        {kf + ".alpha", "", {}, 7.0f},
        {k1 + ".lokr_w1_a", "lokr_w1.w1a", {2, 4}},
        {k1 + ".lokr_w1_b", "lokr_w1.w1b", {4, 3}},
        {k1 + ".lokr_w2", "lokr_w1.w2", {3, 4}},
        {k1 + ".alpha", "", {}, 2.0f},
        {k2 + ".lokr_w1", "lokr_w2.w1", {2, 3}},
        {k2 + ".lokr_w2_a", "lokr_w2.w2a", {3, 2}},
        {k2 + ".lokr_w2_b", "lokr_w2.w2b", {2, 4}},
        {k2 + ".alpha", "", {}, 4.0f},
        {kc + ".lokr_w1", "lokr_conv.w1", {2, 2}},
        {kc + ".lokr_w2", "lokr_conv.w2", {3, 2, 3, 3}},
        {kc2 + ".lokr_w1", "lokr_conv_w2.w1", {2, 2}},
        {kc2 + ".lokr_w2_a", "lokr_conv_w2.w2a", {3, 2}},
        {kc2 + ".lokr_w2_b", "lokr_conv_w2.w2b", {2, 2, 3, 3}},
        {df + ".diff", "diff.diff", {6, 8}},
        {df + ".diff_b", "diff.bdiff", {6}},
    };
}

// One layer to check: where its reference arrays are, which model weight the adapter should reach,
// and the geometry needed to build inputs for it.
struct Layer {
    const char* ref;   // reference prefix
    const char* param; // converted weight name
    // These are the full layer sizes, not the factor sizes. For lokr_full the factors are 2 x 3
    // and 3 x 4, whose Kronecker product is 6 x 12, hence 12 inputs and 6 outputs.
    int64_t in, out;
    int k = 0, stride = 1, pad = 0; // k > 0: a convolution
    // Rows in the input of a linear layer. It must agree with the length of the reference ".x"
    // array: lokr_w1 has 4 rows of 12, so 48 values. Convolutions ignore it.
    int64_t tokens = 3;
};

// Rows are filled by position, so lokr_w1 has to spell out the defaults 0, 1, 0 to reach its token
// count. A third number above zero turns the row into a convolution with that kernel size,
// followed by stride and padding.
const Layer kLayers[] = {
    {"lora_linear", "model.diffusion_model.input_blocks.1.1.proj_in.weight", 8, 6},
    {"lora_conv", "model.diffusion_model.input_blocks.1.0.in_layers.2.weight", 3, 5, 3, 2, 1},
    {"lora_mid", "model.diffusion_model.input_blocks.1.0.out_layers.3.weight", 3, 5, 3, 1, 1},
    {"loha_linear", "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight", 8, 6},
    {"loha_conv", "model.diffusion_model.input_blocks.4.0.in_layers.2.weight", 3, 5, 3, 1, 1},
    {"lokr_full", "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc2.weight", 12, 6},
    {"lokr_w1", "cond_stage_model.transformer.text_model.encoder.layers.1.mlp.fc1.weight", 12, 6, 0, 1, 0, 4},
    {"lokr_w2", "cond_stage_model.transformer.text_model.encoder.layers.1.mlp.fc2.weight", 12, 6},
    {"lokr_conv", "model.diffusion_model.input_blocks.4.0.out_layers.3.weight", 4, 6, 3, 1, 1},
    {"lokr_conv_w2", "model.diffusion_model.middle_block.0.in_layers.2.weight", 4, 6, 3, 2, 1},
    {"diff", "cond_stage_model.transformer.text_model.encoder.layers.2.mlp.fc1.weight", 8, 6},
};

// Gives the extents in ggml order. lora_conv yields {3, 3, 3, 5} for a 3 x 3 kernel with 3 input
// and 5 output channels, and lora_linear yields {8, 6}. Callers also take the number of dimensions
// from the result's size.
std::vector<int64_t> weight_ne(const Layer& l) {
    return l.k > 0 ? std::vector<int64_t>{l.k, l.k, l.in, l.out} : std::vector<int64_t>{l.in, l.out};
}

// Each layer is checked twice: the weight difference itself, and the output of a layer that runs
// on the unmodified weight with the adapter added. The two paths use the factors differently, so
// agreement on one does not imply it on the other.
TEST(LoraFile, EveryKindGivesTheReferenceDifferenceAndLayerOutput) {
    Adapter a("kinds.safetensors", sd1_file(), VERSION_SD1);
    ASSERT_TRUE(a.lora->init_params(2));
    MultiLoraAdapter adapter({a.lora});
    for (const Layer& l : kLayers) {
        SCOPED_TRACE(l.ref);
        // Stored names carry a suffix behind the weight name, such as ".lora_up", so an exact find
        // on the weight name would not hit them.
        ASSERT_NE(a.lora->lora_tensors.lower_bound(std::string("lora.") + l.param), a.lora->lora_tensors.end());
        const std::string R = l.ref;
        const auto ne       = weight_ne(l);
        const auto dw       = run(*a.lora, [&](GGMLRunnerContext* ctx) {
            // Only the shape and type of this tensor matter. It gets no data, and the difference
            // is computed from the adapter's factors alone.
            ggml_tensor* w = ggml_new_tensor(ctx->ggml_ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
            return a.lora->get_weight_diff(l.param, ctx, w);
        });
        EXPECT_TRUE(vx_test::near(dw, lora_ref(R + ".dw"), 1e-5)) << "weight difference";

        // Drops the 6 letters of "weight" but keeps the dot before them, because the adapter is
        // given a layer prefix such as "...proj_in." and not a weight name.
        const std::string prefix = std::string(l.param).substr(0, std::string(l.param).size() - 6);
        const auto y             = run(*a.lora, [&](GGMLRunnerContext* ctx) {
            WeightAdapter::ForwardParams fp;
            ggml_tensor* x = nullptr;
            if (l.k > 0) {
                // The operation type and its stride and padding must match the base layer, since
                // the adapter's own convolution has to give an output of the same size to be added
                // to it.
                fp.op_type   = WeightAdapter::ForwardParams::op_type_t::OP_CONV2D;
                fp.conv2d.s0 = fp.conv2d.s1 = l.stride;
                fp.conv2d.p0 = fp.conv2d.p1 = l.pad;
                // The input is 7 wide and 6 high with a batch of 1. For lora_conv, with kernel 3,
                // stride 2 and padding 1, the output is (7 + 2 - 3) / 2 + 1 = 4 wide and (6 + 2 -
                // 3) / 2 + 1 = 3 high.
                x = input(*a.lora, R + ".x", {7, 6, l.in, 1});
            } else {
                x = input(*a.lora, R + ".x", {l.in, l.tokens});
            }
            return adapter.forward_with_lora(ctx, x, input(*a.lora, R + ".w", ne), input(*a.lora, R + ".b", {l.out}),
                                             prefix, fp);
        });
        EXPECT_TRUE(vx_test::near(y, lora_ref(R + ".y"), 1e-4)) << "layer output";
    }
    // Packed integer rows half the input width are matched against adapters made for the full width.
    const auto packed = run(*a.lora, [&](GGMLRunnerContext* ctx) {
        ggml_tensor* x = input(*a.lora, "lora_linear.x", {8, 3});
        // The base output is computed separately with the full 8 x 6 weight, because
        // add_lora_to_output adds only the adapter's share to an output that already exists.
        ggml_tensor* y = ggml_ext_linear(ctx, x, input(*a.lora, "lora_linear.w", {8, 6}),
                                         input(*a.lora, "lora_linear.b", {6}));
        // The I8 row has 4 elements for a layer that takes 8 inputs. Comparing the extents
        // directly would reject the adapter, whose down matrix expects 8. The expected result is
        // the same output as with the unpacked weight.
        ggml_tensor* w = ggml_new_tensor_2d(ctx->ggml_ctx, GGML_TYPE_I8, 4, 6);
        return adapter.add_lora_to_output(ctx, x, w, y, "model.diffusion_model.input_blocks.1.1.proj_in.",
                                          WeightAdapter::ForwardParams{});
    });
    EXPECT_TRUE(vx_test::near(packed, lora_ref("lora_linear.y"), 1e-4));

    // The capture starts after the graphs have run, so the counts cover only what stat() prints.
    // stat() reports on the tensors used by the graph builds above, so it has to come last.
    vx_test::LogCapture log;
    a.lora->stat();
    EXPECT_EQ(log.count("unused lora tensor"), 0u);
    EXPECT_EQ(log.count("(39 / 39) LoRA tensors have been applied"), 1u);
}

// Dotted lora_A / lora_B keys without tensor alpha: the metadata alpha scales.
std::vector<Stored> dotted_file() {
    // These keys have the adapter name "default" between the factor and "weight". Both that part
    // and the leading "transformer." have to be resolved to arrive at kDottedParam.
    const std::string base = "transformer.transformer_blocks.1.attn.to_k.";
    return {{base + "lora_A.default.weight", "lora_linear.down", {4, 8}},
            {base + "lora_B.default.weight", "lora_linear.up", {6, 4}}};
}
constexpr const char* kDottedParam = "model.diffusion_model.transformer_blocks.1.attn.to_k.weight";

TEST(LoraFile, MetadataAlphaScalesPairsWithoutTensorAlpha) {
    // Metadata alpha 2 on rank 4 gives the same 0.5 scale as the alpha tensor in sd1_file(), which
    // is why the same lora_linear.dw reference applies below.
    Adapter a("dotted.safetensors", dotted_file(), VERSION_QWEN_IMAGE, {{"alpha", "2"}});
    ASSERT_TRUE(a.lora->init_params(1));
    EXPECT_FLOAT_EQ(a.lora->metadata_alpha, 2.0f);
    const auto dw = run(*a.lora, [&](GGMLRunnerContext* ctx) {
        ggml_tensor* w = ggml_new_tensor_2d(ctx->ggml_ctx, GGML_TYPE_F32, 8, 6);
        return a.lora->get_weight_diff(kDottedParam, ctx, w);
    });
    EXPECT_TRUE(vx_test::near(dw, lora_ref("lora_linear.dw"), 1e-4));

    // With a baked_scale entry the alpha of 8 is disregarded and the field holds -1, meaning that
    // no metadata alpha applies. Trailing characters, a negative number and infinity each make
    // initialisation fail. The alpha column is not looked at for failing rows.
    const struct {
        std::map<std::string, std::string> metadata;
        bool ok;
        float alpha;
    } cases[] = {
        {{{"alpha", "8"}, {"baked_scale", "1"}}, true, -1.0f},
        {{{"alpha", "8x"}}, false, 0},
        {{{"alpha", "-1"}}, false, 0},
        {{{"alpha", "inf"}}, false, 0},
        {{{"alpha", ""}}, false, 0},
    };
    for (const auto& c : cases) {
        Adapter b("dotted_meta.safetensors", dotted_file(), VERSION_QWEN_IMAGE, c.metadata);
        // Placed after the construction so that only messages from init_params are counted.
        vx_test::LogCapture log;
        EXPECT_EQ(b.lora->init_params(1), c.ok) << c.metadata.at("alpha");
        if (c.ok) {
            EXPECT_FLOAT_EQ(b.lora->metadata_alpha, c.alpha);
        } else {
            EXPECT_EQ(log.count("invalid LoRA alpha metadata"), 1u);
        }
    }
}

// The file has separate q, k and v pairs, while the model keeps one in_proj weight. Each pair
// gives an 8 x 8 difference, and the three together cover the fused weight's 24 output rows.
TEST(LoraFile, SecondEncoderProjectionsBecomePiecesOfTheFusedOne) {
    std::vector<Stored> stored;
    for (const char* p : {"q", "k", "v"}) {
        const std::string key = std::string("lora_te2_text_model_encoder_layers_0_self_attn_") + p + "_proj";
        stored.push_back({key + ".lora_down.weight", std::string("qkv_") + p + ".down", {2, 8}});
        stored.push_back({key + ".lora_up.weight", std::string("qkv_") + p + ".up", {8, 2}});
    }
    Adapter a("qkv.safetensors", stored, VERSION_SDXL);
    ASSERT_TRUE(a.lora->init_params(1));
    const std::string fused = "cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight";
    // The fused name has to be passed in before a difference is requested, as this call renames
    // the separate pairs into numbered pieces of that weight. The third pair, v, becomes piece 2.
    a.lora->preprocess_lora_tensors({fused});
    EXPECT_EQ(a.lora->lora_tensors.count("lora." + fused + ".2.lora_up"), 1u);
    const auto dw = run(*a.lora, [&](GGMLRunnerContext* ctx) {
        return a.lora->get_weight_diff(fused, ctx, ggml_new_tensor_2d(ctx->ggml_ctx, GGML_TYPE_F32, 8, 24));
    });
    EXPECT_TRUE(vx_test::near(dw, lora_ref("qkv.dw"), 1e-4));
    // The base allowance is 10240 nodes. This adapter's six tensors add 60, which is ten for each.
    // An adapter list without entries keeps the base value.
    EXPECT_EQ(MultiLoraAdapter({a.lora}).get_extra_graph_size(), 10240u + 60u);
    EXPECT_EQ(MultiLoraAdapter({}).get_extra_graph_size(), 10240u);
}

TEST(LoraFile, MisfitsAreSkippedAndReportedOnce) {
    std::vector<Stored> stored = sd1_file();
    // A pair made for an input of 5 on a layer of 8 inputs, beside a fitting one.
    const std::string bad = "lora_te_text_model_encoder_layers_3_mlp_fc1";
    // The reference arrays are reused with their sides exchanged: 32 values as a down matrix of
    // rank 8 over 4 inputs, and 24 values as an up matrix with 4 outputs and rank 6. Neither the
    // inputs nor the outputs fit the 8 to 6 layer used below.
    stored.push_back({bad + ".lora_down.weight", "lora_linear.down", {8, 4}});
    stored.push_back({bad + ".lora_up.weight", "lora_linear.up", {4, 6}});
    Adapter a("misfit.safetensors", stored, VERSION_SD1);
    ASSERT_TRUE(a.lora->init_params(1));
    const std::string bad_param = "cond_stage_model.transformer.text_model.encoder.layers.3.mlp.fc1.weight";

    vx_test::LogCapture log;
    // Two builds with two requests each meet the same misfit four times, yet the message is
    // expected once. The adapter therefore has to remember across graphs what it has already
    // reported.
    for (int build = 0; build < 2; build++) {
        const auto out = run(*a.lora, [&](GGMLRunnerContext* ctx) -> ggml_tensor* {
            ggml_tensor* w = ggml_new_tensor_2d(ctx->ggml_ctx, GGML_TYPE_F32, 8, 6);
            ggml_tensor* x = ggml_new_tensor_2d(ctx->ggml_ctx, GGML_TYPE_F32, 8, 3);
            WeightAdapter::ForwardParams fp;
            EXPECT_EQ(a.lora->get_out_diff(ctx, x, w, fp, bad_param), nullptr);
            EXPECT_EQ(a.lora->get_weight_diff(bad_param, ctx, w), nullptr);
            // Returning null ends the build without a graph, so the tensors above, which have no
            // data, are never computed.
            return nullptr;
        });
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(log.count("skip incompatible LoRA tensor |" + bad_param + "|"), 1u);
    {
        // stat() prints the shapes of unused tensors to stdout. Capturing them in this scope keeps
        // them out of the test's output.
        vx_test::StdoutCapture unused_shapes;
        a.lora->stat();
    }
    // The 41 are the 39 tensors of sd1_file() plus the pair added here, and both tensors of that
    // pair count as skipped.
    EXPECT_EQ(log.count("(2 / 41) incompatible LoRA tensors have been skipped"), 1u);

    // Factors that do not fit the layer's input are skipped before any node is made.
    const struct {
        const char* param;
        // Both extents are in ggml order. In the first row a 3 x 3 kernel on a 2 x 2 input without
        // padding would leave 2 - 3 + 1 = 0 positions. In the second, 5 channels meet factors made
        // for 4. In the last, 10 inputs cannot be split by a factor with 3 columns, which needs 3
        // x 4 = 12.
        std::vector<int64_t> x, w;
        int pad;
    } misfits[] = {
        {"model.diffusion_model.input_blocks.1.0.in_layers.2.weight", {2, 2, 3, 1}, {3, 3, 3, 5}, 0}, // kernel > input
        {"model.diffusion_model.input_blocks.4.0.out_layers.3.weight", {7, 6, 5, 1}, {3, 3, 5, 6}, 1}, // 5 channels
        {"model.diffusion_model.middle_block.0.in_layers.2.weight", {2, 2, 4, 1}, {3, 3, 4, 6}, 0},   // LoKr kernel
        {"cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc2.weight", {10, 3}, {10, 6}, 0},
    };
    for (const auto& m : misfits) {
        run(*a.lora, [&](GGMLRunnerContext* ctx) -> ggml_tensor* {
            ggml_tensor* w = ggml_new_tensor(ctx->ggml_ctx, GGML_TYPE_F32, (int)m.w.size(), m.w.data());
            ggml_tensor* x = ggml_new_tensor(ctx->ggml_ctx, GGML_TYPE_F32, (int)m.x.size(), m.x.data());
            WeightAdapter::ForwardParams fp;
            if (m.w.size() == 4) {
                fp.op_type   = WeightAdapter::ForwardParams::op_type_t::OP_CONV2D;
                fp.conv2d.p0 = fp.conv2d.p1 = m.pad;
            }
            // The count is taken before the request so that the comparison after it shows that a
            // refusal leaves the graph as it was. ggml asserts on operands that do not fit, so the
            // check has to come before the operations are created.
            const int before = ggml_graph_n_nodes(ctx->graph);
            EXPECT_EQ(a.lora->get_out_diff(ctx, x, w, fp, m.param), nullptr) << m.param;
            EXPECT_EQ(ggml_graph_n_nodes(ctx->graph), before);
            return nullptr;
        });
    }

    // A difference with fewer rows than the weight is padded with zero rows.
    const std::string diff_param = "cond_stage_model.transformer.text_model.encoder.layers.2.mlp.fc1.weight";
    // The stored difference has 6 rows of 8 values and the weight asked for has 9 rows, so 3 rows
    // or 24 zeros are appended, which brings the expected 48 values to 72.
    const auto padded            = run(*a.lora, [&](GGMLRunnerContext* ctx) {
        return a.lora->get_weight_diff(diff_param, ctx, ggml_new_tensor_2d(ctx->ggml_ctx, GGML_TYPE_F32, 8, 9));
    });
    std::vector<float> expected = lora_ref("diff.dw");
    expected.resize(72, 0.0f);
    EXPECT_TRUE(vx_test::near(padded, expected, 1e-6));
    EXPECT_EQ(log.count("pad for " + diff_param), 1u);
}

// A network runner whose layer weights come from a model file through the
// same manager as the adapter's tensors.
class LayerRunner : public GGMLRunner {
public:
    // The manager's loader must already hold the layer's file, because init looks the layer's
    // tensors up in the storage map under `prefix`. The tensors are then registered under the same
    // names. The outcome is only stored, and the test checks it.
    LayerRunner(std::shared_ptr<ModelManager> manager, const std::string& prefix)
        : GGMLRunner(cpu(), manager), manager(manager), prefix(prefix), layer(std::make_shared<Linear>(8, 6)) {
        layer->init(params_ctx, manager->loader.tensor_storage_map, prefix);
        std::map<std::string, ggml_tensor*> tensors;
        layer->get_param_tensors(tensors, prefix);
        registered = manager->register_param_tensors(ModelComponent::DiffusionModel, tensors,
                                                     ModelManager::ResidencyMode::Resident, cpu(), cpu());
    }
    // Unregistering happens here and not later because the base destructor runs after this body.
    // The layer's tensors live in the base's params_ctx, and the shared manager can outlive this
    // runner, so it must not keep pointers to them.
    ~LayerRunner() override {
        runner_end();
        manager->unregister_param_tensors(ModelComponent::DiffusionModel);
    }
    std::string get_desc() override { return "layer"; }

    std::shared_ptr<ModelManager> manager;
    std::string prefix;
    std::shared_ptr<Linear> layer;
    bool registered = false;
};

// Only the network's runner computes here; the adapter's own compute is never called. The
// adapter's tensors must therefore be made ready together with the layer's weights.
TEST(LoraFile, NetworkRunnerPreparesTheAdapterTensorsWithItsOwn) {
    const std::string prefix = "model.diffusion_model.input_blocks.1.1.proj_in";
    std::vector<loading_test::StoredTensor> weights = {
        {prefix + ".weight", "F32", {6, 8}, loading_test::raw(lora_ref("lora_linear.w"))},
        {prefix + ".bias", "F32", {6}, loading_test::raw(lora_ref("lora_linear.b"))}};
    // The layer file is written while the arguments are evaluated and loaded by the constructor,
    // so the runner created next finds its weights in the loader. The runner is declared after the
    // adapter and is therefore destroyed before it.
    Adapter a("runner.safetensors", sd1_file(), VERSION_SD1, {},
              loading_test::write_safetensors(test_dir() + "/lora/layer.safetensors", weights));
    LayerRunner runner(a.manager, prefix);
    ASSERT_TRUE(runner.registered);
    ASSERT_TRUE(a.lora->init_params(1));
    // Has to be set before the graph is built. The layer's ordinary forward call below names no
    // adapter, so the context taken from the runner is its only route to it.
    runner.set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{a.lora}));

    const vx::Tensor<float> x({8, 3}, lora_ref("lora_linear.x"));
    vx_test::LogCapture log;
    const auto y = runner.compute(
        [&] {
            ggml_cgraph* gf       = runner.new_graph_custom(1024);
            GGMLRunnerContext ctx = runner.get_context(gf);
            ggml_build_forward_expand(gf, runner.layer->forward(&ctx, runner.make_optional_input(x)));
            return gf;
        },
        1);
    // Levels grow with severity, so this accepts information and debug lines and fails on a
    // warning or an error, printing its text.
    for (const auto& line : log.lines()) {
        EXPECT_LT(line.level, VX_LOG_WARN) << line.text;
    }
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(vx_test::near(y->values(), lora_ref("lora_linear.y"), 1e-4));
}

TEST(LoraFile, IntegerTensorsFailInit) {
    // The down matrix is I32. The file is written directly here because Adapter stores its tensors
    // as F32.
    std::vector<loading_test::StoredTensor> tensors = {
        {"lora_unet_a.lora_down.weight", "I32", {2, 4}, loading_test::raw(std::vector<int32_t>(8, 1))},
        {"lora_unet_a.lora_up.weight", "F32", {4, 2}, loading_test::raw(std::vector<float>(8, 1.0f))}};
    const std::string path = loading_test::write_safetensors(test_dir() + "/lora/int.safetensors", tensors);
    auto manager           = std::make_shared<ModelManager>();
    uint64_t id            = 0;
    // Adding the file succeeds even with an integer tensor. The refusal comes from init_params,
    // which must also leave no parameters registered.
    ASSERT_TRUE(manager->loader.add_file(path, "lora.", &id, true, ModelLoader::FileScope::Lora));
    LoraModel lora(path, cpu(), cpu(), manager, id, VERSION_SD1);
    vx_test::LogCapture log;
    EXPECT_FALSE(lora.init_params(1));
    EXPECT_EQ(log.count("which adapters cannot use"), 1u);
    EXPECT_TRUE(lora.registered_params.empty());
}

TEST(LoraFile, ApplyMergesIntoStoredWeightsAndReleaseAllowsAnotherInit) {
    Adapter a("apply.safetensors", sd1_file(), VERSION_SD1);
    ASSERT_TRUE(a.lora->init_params(1));
    // A second init_params is refused while tensors are loaded. The end of the test shows that
    // release_loaded_tensors lifts this.
    EXPECT_FALSE(a.lora->init_params(1)) << "already initialised";

    // The last argument turns off data allocation, so the context holds tensor headers only. The
    // data comes from the backend buffer allocated below, once both tensors exist.
    ggml_context* ctx = ggml_init({4 * ggml_tensor_overhead(), nullptr, true});
    ggml_tensor* w    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 6);
    ggml_tensor* w16  = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 6);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu());
    ggml_backend_tensor_set(w, lora_ref("lora_linear.w").data(), 0, ggml_nbytes(w));
    // The half precision weight starts as 48 zeros, so after the merge it holds the difference
    // alone and can be compared with diff.dw directly. The wider tolerance allows for rounding to
    // 16 bits.
    std::vector<ggml_fp16_t> zeros(48, ggml_fp32_to_fp16(0.0f));
    ggml_backend_tensor_set(w16, zeros.data(), 0, ggml_nbytes(w16));
    const std::map<std::string, ggml_tensor*> model = {
        {"model.diffusion_model.input_blocks.1.1.proj_in.weight", w},
        {"cond_stage_model.transformer.text_model.encoder.layers.2.mlp.fc1.weight", w16},
        {"model.diffusion_model.out.2.weight", nullptr},
    };
    // The names list all three weights, while the tensors passed to apply leave out the one
    // without a tensor. apply must still succeed when a known weight is not among the tensors it
    // was given.
    std::set<std::string> names;
    for (const auto& [n, t] : model) {
        names.insert(n);
    }
    std::map<std::string, ggml_tensor*> present = model;
    present.erase("model.diffusion_model.out.2.weight");
    ASSERT_TRUE(a.lora->apply(present, names, VERSION_SD1, 1, false));

    std::vector<float> expected = lora_ref("lora_linear.w");
    for (size_t i = 0; i < expected.size(); i++) {
        // The merge is additive: the expected weight is the stored one plus the difference, which
        // already includes the multiplier.
        expected[i] += lora_ref("lora_linear.dw")[i];
    }
    EXPECT_TRUE(vx_test::near(vx_test::HelperGraph::read(w), expected, 1e-5));
    EXPECT_TRUE(vx_test::near(vx_test::HelperGraph::read(w16), lora_ref("diff.dw"), 2e-3));

    a.lora->release_loaded_tensors();
    EXPECT_TRUE(a.lora->lora_tensors.empty());
    EXPECT_TRUE(a.lora->init_params(1));
    // The context does not own this buffer, because it was created without data allocation.
    // ggml_free releases only the headers, so the buffer needs its own call.
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

// ZoduRuv-U3 LoRAs store the two output halves of a feed-forward gate
// projection's up matrix in the other order. One file with such a pair and a
// pair of the next projection, under that version and under one without the
// rule, merged into stored weights and applied at run time. Small integers
// keep every sum exact.
TEST(LoraFile, ZoduRuvGateUpHalvesAreSwappedBackWhenMergedAndAtRunTime) {
    const std::vector<float> down = {1, 0, 2,  //
                                     0, 1, -1}; // [rank 2, 3 inputs]
    // With these factors the first row of the product is 1 x {1, 0, 2} + 2 x {0, 1, -1} = {1, 2,
    // 0}, and the second is 3 x {1, 0, 2} = {3, 0, 6}.
    const std::vector<float> up   = {1, 2,  //
                                     3, 0,  //
                                     0, -1, //
                                     2, 1}; // [4 outputs, rank 2]
    // up x down, and the same with up's rows in the order 2, 3, 0, 1.
    const std::vector<float> plain   = {1, 2, 0, 3, 0, 6, 0, -1, 1, 2, 1, 3};
    // Equals the plain product with its upper and lower pairs of rows exchanged, since each row of
    // the up matrix produces exactly one output row.
    const std::vector<float> swapped = {0, -1, 1, 2, 1, 3, 1, 2, 0, 3, 0, 6};
    std::vector<loading_test::StoredTensor> stored;
    for (const char* layer : {"ff.net.0.proj", "ff.net.2"}) {
        const std::string key = std::string("transformer.transformer_blocks.0.") + layer;
        // Neither an alpha tensor nor metadata is written, so the multiplier is the only scale in
        // the expected values.
        stored.push_back({key + ".lora_A.weight", "F32", {2, 3}, loading_test::raw(down)});
        stored.push_back({key + ".lora_B.weight", "F32", {4, 2}, loading_test::raw(up)});
    }
    const std::string path = loading_test::write_safetensors(test_dir() + "/lora/gate.safetensors", stored);

    const std::vector<float> w0 = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}; // [4 outputs, 3 inputs]
    const std::vector<float> b  = {1, -1, 2, -2};
    const std::vector<float> x  = {1, 0, 0, 0, 1, 1}; // [2 tokens, 3 inputs]
    constexpr float kMultiplier = 0.5f;
    const struct {
        VXVersion version;
        std::string param;
        // Refers to one of the two local vectors above without copying, so it is valid only while
        // they are in scope.
        const std::vector<float>& diff;
    } cases[] = {
        {VERSION_ZODURUV_U3, "model.diffusion_model.blocks.0.mlp.fc1.weight", swapped},
        {VERSION_ZODURUV_U3, "model.diffusion_model.blocks.0.mlp.fc2.weight", plain},
        {VERSION_QWEN_IMAGE, "model.diffusion_model.transformer_blocks.0.ff.net.0.proj.weight", plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        std::vector<float> merged(12), y(8);
        for (size_t i = 0; i < merged.size(); i++) {
            // For the swapped case the first row becomes {1 + 0, 1 - 0.5, 1 + 0.5} = {1, 0.5,
            // 1.5}. Halves are exact in binary, which allows the tight tolerance.
            merged[i] = w0[i] + kMultiplier * c.diff[i];
        }
        for (int t = 0; t < 2; t++) {
            for (int o = 0; o < 4; o++) {
                // Each output starts from the bias and adds the product with the merged weight. In
                // the swapped case the first output is 1 + 1 = 2 for token {1, 0, 0} and 1 + 0.5 +
                // 1.5 = 3 for token {0, 1, 1}.
                y[t * 4 + o] = b[o];
                for (int i = 0; i < 3; i++) {
                    y[t * 4 + o] += merged[o * 3 + i] * x[t * 3 + i];
                }
            }
        }

        auto manager = std::make_shared<ModelManager>();
        uint64_t id  = 0;
        ASSERT_TRUE(manager->loader.add_file(path, "lora.", &id, true, ModelLoader::FileScope::Lora));
        // The file is the same in each case. The version alone decides both which model name a key
        // turns into and whether the halves are exchanged.
        auto lora        = std::make_shared<LoraModel>(path, cpu(), cpu(), manager, id, c.version);
        lora->multiplier = kMultiplier;
        ASSERT_TRUE(lora->init_params(1));

        const std::string prefix = c.param.substr(0, c.param.size() - 6);
        MultiLoraAdapter adapter({lora});
        // Receives the unmerged w0 and must still give the output computed from the merged weight,
        // so the row order has to be handled at run time as well as in apply.
        const auto out = run(*lora, [&](GGMLRunnerContext* ctx) {
            return adapter.forward_with_lora(ctx, input(*lora, x, {3, 2}), input(*lora, w0, {3, 4}),
                                             input(*lora, b, {4}), prefix, WeightAdapter::ForwardParams{});
        });
        EXPECT_TRUE(vx_test::near(out, y, 1e-6)) << "layer output at run time";

        ggml_context* ctx = ggml_init({ggml_tensor_overhead(), nullptr, true});
        ggml_tensor* w    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 4);
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu());
        ggml_backend_tensor_set(w, w0.data(), 0, ggml_nbytes(w));
        // Merges into a separate tensor that holds the same starting weight, so the run-time
        // result above does not influence this one.
        EXPECT_TRUE(lora->apply({{c.param, w}}, {c.param}, c.version, 1, false));
        EXPECT_TRUE(vx_test::near(vx_test::HelperGraph::read(w), merged, 1e-6)) << "merged weight";
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
}

TEST(LoraOps, ModeProductsAndKroneckerMatchTorch) {
    for (int mode = 0; mode < 4; mode++) {
        SCOPED_TRACE(mode);
        vx_test::HelperGraph g;
        // The matrix for each mode has the tensor's extent in that dimension as its row length and
        // 3 rows, so the product replaces that extent by 3. For mode 2, {2, 3, 4, 5} becomes {2,
        // 3, 3, 5}.
        const std::vector<int64_t> ext = {2, 3, 4, 5};
        ggml_tensor* a = g.f32(lora_ref("ops.a"), 2, 3, 4, 5);
        ggml_tensor* b = g.f32(lora_ref("ops.mode" + std::to_string(mode) + ".b"), ext[mode], 3);
        // The product may come back as a permuted view. ggml_cont lays the values out contiguously
        // so that they can be read in the order of the reference.
        ggml_tensor* r = ggml_cont(g.ctx(), ggml_ext_mul_n_mode(&g.rc, a, b, mode));
        EXPECT_EQ(r->ne[mode], 3);
        EXPECT_TRUE(vx_test::near(g.run(r), lora_ref("ops.mode" + std::to_string(mode) + ".r"), 1e-5));
    }
    vx_test::HelperGraph g;
    // Extents multiply dimension by dimension: 2 x 3, 3 x 2, 1 x 2 and 2 x 1 give {6, 6, 2, 2}.
    // Both operands have an extent of 1 in a different place, so the product has to expand each of
    // them.
    ggml_tensor* r = ggml_ext_kronecker(&g.rc, g.f32(lora_ref("ops.kron.a"), 2, 3, 1, 2),
                                        g.f32(lora_ref("ops.kron.b"), 3, 2, 2, 1));
    EXPECT_EQ(vx_test::extents(r), (std::vector<int64_t>{6, 6, 2, 2}));
    EXPECT_TRUE(vx_test::near(g.run(r), lora_ref("ops.kron.r"), 1e-6));
}

// The expected value is the largest divisor of n that does not exceed the bound, and 1 at the
// least. The integer division 65535 / 4096 is 15, and the largest divisor of 20 up to 15 is 10. A
// bound of 0 still gives 1, and a bound above n gives n itself.
TEST(LoraOps, LokrGroupSizeKeepsProductsWithinTheLimit) {
    const struct {
        int64_t n, bound, expected;
    } cases[] = {{20, 65535 / 4096, 10}, {20, 0, 1}, {7, 3, 1}, {12, 12, 12}, {12, 100, 12}, {1, 5, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(lokr_group_size(c.n, c.bound), c.expected) << c.n << " " << c.bound;
    }
}

} // namespace
