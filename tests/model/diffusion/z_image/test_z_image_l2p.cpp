// The pixel-space Z-Image network (ZImageL2P): its size detection, the local
// decoder and the whole network against the torch re-implementation of
// tests/fixtures/z_image/generate.py, the sign of the prediction, the graph's
// cut points, the runner's rotary table and refused inputs, and the record
// with its builder (and the patch sides it refuses).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/graph/ggml_graph_cut.h"
#include "families/model_families.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "model/diffusion/z_image/z_image_l2p.h"
#include "model/te/llm_fixture.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/block_catalogue.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace {

using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;
using ZImageL2P::ZImageL2PConfig;
using z_image_test::input;
using z_image_test::params_of;

// The catalogue, the models and the runners all use this prefix; they have to agree, as parameters
// are looked up by their full names.
const std::string kL2pPrefix = "model.diffusion_model";

const std::vector<float>& l2p_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/z_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Width 256 in `heads` heads, patch 16 on 3 channels, a 32-wide caption.
ZImageL2PConfig small_l2p_config(int64_t layers, int64_t refiners, int64_t heads) {
    ZImageL2PConfig c;
    c.hidden_size        = 256;
    c.num_heads          = heads;
    c.num_kv_heads       = heads;
    // The head count must divide 256 without remainder: 8 heads give 32 per head, 2 heads give
    // 128. The rotary tables below have half of that as their third extent, 16 and 64.
    c.head_dim           = 256 / heads;
    c.num_layers         = layers;
    c.num_refiner_layers = refiners;
    c.in_channels        = 3;
    c.out_channels       = 3;
    // Patch side and channels fix the embedder's input width: 16 * 16 * 3 = 768.
    c.patch_size         = 16;
    c.cap_feat_dim       = 32;
    return c;
}

// The network's parameters as metadata entries under kPrefix.
TensorStorageMap catalogue(const ZImageL2PConfig& c) {
    // The model is built only as a source of parameter names and shapes, which keeps the catalogue
    // in step with the network's own definition.
    return vx_test::block_catalogue(ZImageL2P::ZImageL2PModel(c), kL2pPrefix, std::nullopt);
}

// The network rounds every convolution input to F16 (the unfold keeps the
// kernel's type), and so does the reference; a value that lies at a rounding
// boundary can round apart on the two sides, and the decoder's nine
// convolutions in series carry such steps to a few 1e-4 on single values.
// The mean difference stays below 1e-4.
::testing::AssertionResult matches_reference(const std::vector<float>& got, const std::vector<float>& want) {
    // The limit on single values comes first and its failure is returned as it is. The mean then
    // catches a small error spread over the whole image, which would pass the looser limit.
    const ::testing::AssertionResult close = near(got, want, 5e-4);
    if (!close) {
        return close;
    }
    double sum = 0.0;
    // The loop runs over got and indexes want with the same position, so both must have the same
    // length.
    for (size_t i = 0; i < got.size(); i++) {
        sum += std::fabs(double(got[i]) - double(want[i]));
    }
    const double mean = sum / static_cast<double>(got.size());
    // Written as a negated comparison so that a NaN mean fails too; an empty result, 0 / 0, ends
    // here as well.
    if (!(mean < 1e-4)) {
        return ::testing::AssertionFailure() << "mean difference " << mean;
    }
    return ::testing::AssertionSuccess();
}

// Call this after p.init, which fills the map. The values depend on name and shape alone, so each
// network seeded this way has the same weights in every run.
void l2p_seed(BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

TEST(ZImageL2PConfig, PatchFromTheEmbedderWidthAndThreeChannels) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        // A non-zero value marks the weight as packed: the entry is then stored as I8 with two
        // values per element, so its first extent is half the real width.
        int32_t w4;
        // The patch side is the root of the embedder width over 3 channels: 768 / 3 = 256 gives
        // 16, 3072 / 3 = 1024 gives 32 and 12 / 3 = 4 gives 2. The packed 384 counts as 768, and
        // without an embedder the side stays 16.
        int32_t patch;
        // A head is as long as the query norm, 128, so a key projection of 1280 rows means 10
        // key/value heads. Without such a separate projection the count stays at the 30 query
        // heads.
        int64_t kv_heads;
    };
    const std::pair<std::string, std::vector<int64_t>> q_norm = {"layers.0.attention.q_norm.weight", {128}};
    const Case cases[] = {
        {"no embedder", {}, 0, 16, 30},
        {"768 wide", {{"x_embedder.weight", {768, 3840}}}, 0, 16, 30},
        {"3072 wide", {{"x_embedder.weight", {3072, 3840}}}, 0, 32, 30},
        {"768 wide stored packed", {{"x_embedder.weight", {384, 3840}}}, 1, 16, 30},
        {"a 12-wide (2 x 2) embedder", {{"x_embedder.weight", {12, 3840}}}, 0, 2, 30},
        {"a separately stored key projection of 1280 rows", {q_norm, {"layers.0.attention.qkv.weight.1", {3840, 1280}}},
         0, 16, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap map;
        for (const auto& [local, ne] : c.entries) {
            const std::string name = kL2pPrefix + "." + local;
            map[name]              = vx_test::storage(name, c.w4 != 0 ? GGML_TYPE_I8 : GGML_TYPE_F16, ne);
            // This must follow the assignment above, which replaces the whole entry and would
            // reset the field.
            map[name].w4_convrot_kind = c.w4;
        }
        // The capture has to exist before the detection runs, as the summary line checked at the
        // end is logged during it.
        vx_test::LogCapture log;
        const ZImageL2PConfig config = ZImageL2PConfig::detect_from_weights(map, kL2pPrefix);
        EXPECT_EQ(config.patch_size, c.patch);
        EXPECT_EQ(config.in_channels, 3);
        EXPECT_EQ(config.out_channels, 3);
        EXPECT_EQ(config.hidden_size, 3840);
        EXPECT_EQ(config.num_kv_heads, c.kv_heads);
        // The detected values are expected in exactly one log line, so logging them twice fails as
        // well.
        EXPECT_EQ(log.count("z_image_l2p: patch_size = " + std::to_string(c.patch) +
                            ", in_channels = 3, num_heads = 30, num_kv_heads = " + std::to_string(c.kv_heads)),
                  1u);
    }
}

TEST(ZImageL2PModel, LocalDecoderMatchesTorch) {
    ZImageL2P::LocalDecoder decoder(3, 128);
    BlockParams p;
    p.init(decoder, "blk");
    l2p_seed(p);
    // ggml keeps a convolution kernel as [width, height, inputs, outputs], so extent 2 is the
    // number of input channels. The bottleneck's 640 are 512 from the image path joined with the
    // network's 128 feature channels.
    EXPECT_EQ(p.at("blk.dec2.0.weight")->ne[2], 256);
    EXPECT_EQ(p.at("blk.dec2.0.weight")->ne[3], 64);
    EXPECT_EQ(p.at("blk.bottleneck.0.weight")->ne[2], 512 + 128);

    HelperGraph g(vx_test::helper_backend());
    // The feature grid must be 1/16 of the image on each side, 64 / 16 = 4, to meet the decoder's
    // pooled image at the bottleneck.
    ggml_tensor* image    = g.f32(fixture_values("l2p.image64", 64 * 64 * 3, -1.0, 1.0), 64, 64, 3, 1);
    ggml_tensor* features = g.f32(fixture_values("l2p.features", 4 * 4 * 128, -1.0, 1.0), 4, 4, 128, 1);
    ggml_tensor* y        = decoder.forward(&g.rc, image, features);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{64, 64, 3, 1}));
    EXPECT_TRUE(matches_reference(g.run(y), l2p_ref("l2p.decoder.y")));
}

// The network at width 256 in 8 heads of 32, 2 main layers and one block per
// refiner on a 32 x 32 image (4 patches) and a 5-token caption.
struct SmallNetwork {
    // The parameters in p belong to this model, so the two are kept together in one object. The
    // constructor initialises and seeds them once.
    ZImageL2P::ZImageL2PModel model{small_l2p_config(2, 1, 8)};
    BlockParams p;

    SmallNetwork() {
        p.init(model, kL2pPrefix);
        l2p_seed(p);
    }

    // Each call builds a fresh graph on the current weights, so a test can overwrite parameters
    // through p between construction and this call.
    std::vector<float> run() {
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* x   = g.f32(fixture_values("l2p.image32", 32 * 32 * 3, -1.0, 1.0), 32, 32, 3, 1);
        ggml_tensor* t   = g.f32({0.375f}, 1);
        ggml_tensor* cap = g.f32(fixture_values("l2p.caption", 32 * 5, -1.0, 1.0), 32, 5, 1);
        // Caption and image are each filled up to a multiple of 32, 5 to 32 and 4 to 32, which
        // makes 64 positions; 16 is half the head length of 32.
        ggml_tensor* pe  = g.f32(l2p_ref("l2p.pe"), 2, 2, 16, 64); // 5 + 27 caption, 4 + 28 image tokens
        ggml_tensor* y   = model.forward(&g.rc, x, t, cap, pe);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{32, 32, 3, 1}));
        return g.run(y);
    }
};

TEST(ZImageL2PModel, SmallNetworkMatchesTorch) {
    SmallNetwork network;
    // The local decoder produces the output, so the parameters of a final linear layer must not
    // exist; a checkpoint could not supply them.
    EXPECT_EQ(network.p.tensors.count(kL2pPrefix + ".final_layer.linear.weight"), 0u);
    EXPECT_EQ(network.p.at(kL2pPrefix + ".x_embedder.weight")->ne[0], 768);
    // The query/key norms of every block kind use eps 1e-5 (Z-Image's use 1e-6).
    for (const char* name : {"noise_refiner.0", "context_refiner.0", "layers.1"}) {
        // One block of each kind is looked up by name; at() throws on a missing name, which fails
        // the test instead of skipping the check.
        const auto& attention = network.model.blocks.at(name)->blocks.at("attention")->blocks;
        for (const char* norm : {"q_norm", "k_norm"}) {
            // The cast is unchecked and relies on both norms being RMSNorm; if their type changes,
            // this line must change with it.
            EXPECT_EQ(std::static_pointer_cast<RMSNorm>(attention.at(norm))->eps, 1e-5f) << name << " " << norm;
        }
    }
    EXPECT_TRUE(matches_reference(network.run(), l2p_ref("l2p.model.y")));
}

TEST(ZImageL2PModel, AConstantDecoderOutputOfOneBecomesMinusOne) {
    SmallNetwork network;
    // With zero weights the last convolution returns its bias whatever the network computed before
    // it, here 1 in each channel. The 64 * 3 values are a 1 x 1 kernel from 64 to 3 channels.
    network.p.set(kL2pPrefix + ".local_decoder.out_conv.weight", std::vector<float>(64 * 3, 0.0f));
    network.p.set(kL2pPrefix + ".local_decoder.out_conv.bias", std::vector<float>(3, 1.0f));
    // The comparison can be exact, since 0 * v + 1 and the change of sign involve no rounding for
    // finite v.
    EXPECT_EQ(network.run(), std::vector<float>(32 * 32 * 3, -1.0f));
}

TEST(ZImageL2PModel, OneCutPerJointBlockAndThreeInThePrelude) {
    z_image_test::ForwardGraph graph;
    ZImageL2P::ZImageL2PModel model(small_l2p_config(30, 2, 2));
    // An empty map is enough because the graph is only built and inspected, never run, so no
    // weights are needed.
    model.init(graph.ctx, TensorStorageMap{}, kL2pPrefix);
    ggml_tensor* x = ggml_new_tensor_4d(graph.ctx, GGML_TYPE_F32, 64, 32, 3, 1);
    ggml_build_forward_expand(graph.gf, model.forward(&graph.rc, x, graph.t, graph.cap, graph.pe));
    const std::vector<std::string> cuts = graph.cuts();

    std::set<std::string> want;
    for (const char* name : {"txt", "img", "t_emb"}) {
        want.insert(vx::ggml_graph_cut::make_graph_cut_name("z_image_l2p.prelude", name));
    }
    for (int i = 0; i < 2; i++) {
        want.insert(vx::ggml_graph_cut::make_graph_cut_name("z_image_l2p.context_refiner." + std::to_string(i), "txt"));
        want.insert(vx::ggml_graph_cut::make_graph_cut_name("z_image_l2p.noise_refiner." + std::to_string(i), "img"));
    }
    for (int i = 0; i < 30; i++) {
        want.insert(vx::ggml_graph_cut::make_graph_cut_name("z_image_l2p.layers." + std::to_string(i), "txt_img"));
    }
    // 2 context refiners, 2 noise refiners and 30 layers give 34, the prelude 3 more. The count is
    // taken from the list, because the set compared next would hide a cut that occurs twice.
    EXPECT_EQ(cuts.size(), 34u + 3u);
    EXPECT_EQ(std::set<std::string>(cuts.begin(), cuts.end()), want);
}

// A runner on the helper back-end whose weights hold the fan-in values of their names.
struct SeededRunner : vx_test::FanInRunner<ZImageL2P::ZImageL2PRunner> {
    // Two heads of 128 make the third extent of the rotary table 64, the value the runner test
    // expects.
    SeededRunner() : FanInRunner(catalogue(small_l2p_config(1, 1, 2)), kL2pPrefix) {}
};

TEST(ZImageL2PRunner, RotaryTableCoversCaptionGridAndImagePadding) {
    struct Case {
        // With patch 16, 1040 gives 65 patches. 65 x 64 = 4160 is already a multiple of 32 and
        // needs no padding, while 65 x 65 = 4225 needs 31 to reach 4256. Captions of 7 and 40
        // tokens take 32 and 64 positions.
        int64_t W, H, caption, tokens; // tokens: 32-aligned caption + grid + padding
    };
    const Case cases[] = {
        {1024, 1024, 7, 32 + 4096 + 0},
        {1040, 1024, 7, 32 + 4160 + 0},
        {1040, 1040, 40, 64 + 4225 + 31},
    };
    // The weights are not seeded, as the table depends only on the sizes and the config.
    ZImageL2P::ZImageL2PRunner runner(vx_test::helper_backend(), catalogue(small_l2p_config(1, 1, 2)), kL2pPrefix, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.W << " x " << c.H);
        EXPECT_EQ(runner.rope_table({c.W, c.H, 3, 1}, c.caption).shape(), (vx::TensorShape{2, 2, 64, c.tokens}));
    }

    // An evaluation keeps its table under the runner's own name.
    SeededRunner seeded;
    // 32 x 48 is a grid of 2 x 3 patches: 6 image tokens plus 26 of padding follow the 32 caption
    // positions.
    const vx::Tensor<float> x = input("l2p.x", {32, 48, 3, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> caption = input("l2p.cap", {32, 7, 1});
    const vx::Tensor<float> out     = seeded.runner->compute(2, params_of(&x, &t, &caption));
    ASSERT_EQ(out.shape(), x.shape());
    // Looking up with [] creates an empty entry if the runner used another name, so the size must
    // be asserted before front() is called.
    const auto& cached = seeded.runner->pe_cache.entries["z_image_l2p.pe"];
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 64, 32 + 6 + 26}));
    // A second evaluation with the same inputs, now with a table already in the cache, must give
    // exactly the same values.
    EXPECT_EQ(seeded.runner->compute(2, params_of(&x, &t, &caption)).values(), out.values());
}

TEST(ZImageL2PRunner, RefusedInputsGiveAnEmptyResultWithoutAGraph) {
    ZImageL2P::ZImageL2PRunner runner(vx_test::helper_backend(), catalogue(small_l2p_config(1, 1, 2)), kL2pPrefix, nullptr);
    const vx::Tensor<float> x       = input("l2p.x", {32, 32, 3, 1});
    const vx::Tensor<float> two     = input("l2p.x", {32, 32, 3, 2});
    const vx::Tensor<float> latent  = input("l2p.x", {32, 32, 16, 1});
    // 40 is not a multiple of the patch side 16, while the other side of 32 is, so one bad side
    // must be enough for a refusal.
    const vx::Tensor<float> odd     = input("l2p.x", {40, 32, 3, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> caption = input("l2p.cap", {32, 7, 1});
    const vx::Tensor<float> wide    = input("l2p.cap", {48, 7, 1});
    // A caption that is given but empty is a separate case from a null pointer; both must end in
    // the same message.
    const vx::Tensor<float> none;
    // The parameters hold only the address of this list, so it has to outlive the cases below.
    const std::vector<vx::Tensor<float>> refs = {x};

    // The parameters are taken by value, so the reference image is added to a copy.
    auto referenced = [&](DiffusionParams p) {
        p.ref_latents = &refs;
        return p;
    };
    struct Case {
        const char* what;
        DiffusionParams params;
        const char* message;
    };
    const Case cases[] = {
        {"no image", params_of(nullptr, &t, &caption), "inputs.x != nullptr"},
        {"no timesteps", params_of(&x, nullptr, &caption), "inputs.timesteps != nullptr"},
        {"a reference image", referenced(params_of(&x, &t, &caption)),
         "Z-Image L2P reference-image conditioning is not supported"},
        {"no caption", params_of(&x, &t, nullptr), "Z-Image L2P requires a text condition"},
        {"an empty caption", params_of(&x, &t, &none), "Z-Image L2P requires a text condition"},
        {"two images", params_of(&two, &t, &caption), "x->ne[3] == 1"},
        {"a 16-channel latent", params_of(&latent, &t, &caption), "expects an image [W, H, 3, 1]"},
        {"a side that is no multiple of the patch", params_of(&odd, &t, &caption),
         "x->ne[0] % config.patch_size == 0 && x->ne[1] % config.patch_size == 0"},
        {"another caption width", params_of(&x, &t, &wide), "expects a caption [32, L, 1]"},
    };
    // All cases share one runner, so an input that is refused must leave nothing behind that the
    // next case would see.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(runner.compute(2, c.params).empty());
        EXPECT_EQ(log.count(c.message), 1u);
        // An empty cache shows that the refusal comes before the rotary table is made, not after
        // part of the work is done.
        EXPECT_TRUE(runner.pe_cache.entries["z_image_l2p.pe"].empty());
    }
    // The engine asks before sampling.
    EXPECT_EQ(runner.latent_error(odd.shape()),
              "x->ne[0] % config.patch_size == 0 && x->ne[1] % config.patch_size == 0");
    // An empty string means that the shape is accepted; a refused shape gives the same text that
    // compute logs.
    EXPECT_EQ(runner.latent_error(x.shape()), "");
}

TEST(ZImageL2PFamily, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_Z_IMAGE_L2P);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Z-Image L2P");
    EXPECT_TRUE(record->traits.is_dit);
    EXPECT_TRUE(record->traits.pixel_space());
    EXPECT_EQ(record->default_prediction, VX_PRED_SD3_FLOW);
    EXPECT_EQ(record->default_flow_shift, 3.0f);
    // The factor equals the patch side the family supports, and with 3 latent channels the
    // "latent" is the image itself.
    EXPECT_EQ(record->diffusion_model_down_factor, 16);
    EXPECT_EQ(record->latent_channels, 3);
    // The record must point at this builder, since the version's runner is built through it.
    EXPECT_EQ(record->build, &build_z_image_l2p);

    auto builder_with = [](const TensorStorageMap& network) {
        return z_image_test::builder_with(VERSION_Z_IMAGE_L2P, network);
    };
    {
        // No config is handed to the builder: the 3 layers and 2 refiner blocks checked below have
        // to be found from the entry names alone.
        auto b = builder_with(catalogue(small_l2p_config(3, 2, 2)));
        auto runner = z_image_test::built_runner<ZImageL2P::ZImageL2PRunner>(*b, "z_image_l2p");
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->config.patch_size, 16);
        EXPECT_EQ(runner->config.num_layers, 3);
        EXPECT_EQ(runner->config.num_refiner_layers, 2);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, runner->prefix);
        // Equal counts mean that the built network has as many parameters as the catalogue it was
        // detected from, without additional or dropped ones.
        EXPECT_EQ(params.size(), catalogue(small_l2p_config(3, 2, 2)).size());
    }

    // A patch-32 checkpoint: its features would reach the decoder at 1/32 of
    // the image, where the decoder's pooled image is at 1/16.
    TensorStorageMap patch32 = catalogue(small_l2p_config(1, 1, 2));
    const std::string embedder = kL2pPrefix + ".x_embedder.weight";
    // Only the embedder's shape is replaced, 32 * 32 * 3 = 3072 inputs to width 256; that alone
    // makes the detection report patch 32.
    patch32[embedder]          = vx_test::storage(embedder, GGML_TYPE_F32, {3072, 256});
    auto b                     = builder_with(patch32);
    vx_test::LogCapture log;
    vx::model_builders::CoreRunners runners;
    // The refusal must come back as false with no runner set, so a caller that checks the result
    // never holds a network whose decoder cannot work.
    EXPECT_FALSE(vx::model_builders::build_core_runners(b->context, runners));
    EXPECT_EQ(runners.diffusion_model, nullptr);
    EXPECT_EQ(log.count("Z-Image L2P: unsupported model: patch size 32"), 1u);
}

} // namespace
