// The speech encoder: layout detection, frame counts, the two small layouts
// against the torch re-implementation of tests/fixtures/wav2vec2/generate.py,
// the two namings of the positional convolution, waveform normalisation,
// refused waveforms and weight files, and the Wan builder's encoder.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "families/model_families.h"
#include "model/audio/wav2vec2.h"
#include "model/common/ggml_block/block_fixture.h"
#include "pipeline/model_builders.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

using Wav2Vec2::Wav2Vec2Config;
using Wav2Vec2::Wav2Vec2ModelRunner;

// Checks the speech encoder on networks small enough to seed with computed weights. catalogue
// lists the parameters such a network wants, SeededEncoder builds a runner from that list,
// allocates and fills its weights, and encode runs a waveform through it. Results are then held
// against frame arithmetic, stored torch output or a second run. Weight values are keyed by
// parameter name, so two encoders of the same config hold equal weights. The layout test and the
// Wan builder test bypass these small networks and feed hand-made catalogues to detection and to
// the builder, where the stored widths choose the layout.
const std::string kPrefix = "wav2vec2.";
const std::string kOriginal0 = "encoder.pos_conv_embed.conv.parametrizations.weight.original0";
const std::string kOriginal1 = "encoder.pos_conv_embed.conv.parametrizations.weight.original1";
const std::string kWeightG   = "encoder.pos_conv_embed.conv.weight_g";
const std::string kWeightV   = "encoder.pos_conv_embed.conv.weight_v";

// The layouts of the torch reference: width 64, 4 heads, 2 layers, 32
// feature channels; "layer" is the large layout's scheme, "group" the base one's.
Wav2Vec2Config small_config(const std::string& scheme) {
    // The scheme string drives three settings at once, so "layer" means biased convolutions and
    // pre-norm, and "group" means neither. The width has to divide by the 4 heads and by the 16
    // groups add_positional assumes.
    Wav2Vec2Config c;
    c.embed_dim         = 64;
    c.conv_dim          = 32;
    c.num_heads         = 4;
    c.num_layers        = 2;
    c.feat_extract_norm = scheme;
    c.conv_bias         = scheme == "layer";
    c.pre_norm          = scheme == "layer";
    return c;
}

// Catalogue entries (F32) of the positional convolution at width E, in the
// given naming, with or without its bias.
void add_positional(TensorStorageMap& map, int64_t E, bool original_naming, bool bias) {
    // Shapes are in ggml order, fastest dimension first: the direction {128, E / 16, E} is torch's
    // [E, E / 16, 128], a kernel of 128 over 16 groups. At E = 64 that gives {128, 4, 64}. The
    // magnitude keeps just the kernel axis, one value per kernel position.
    auto add = [&](const std::string& local, const std::vector<int64_t>& ne) {
        map[kPrefix + local] = vx_test::storage(kPrefix + local, GGML_TYPE_F32, ne);
    };
    add(original_naming ? kOriginal0 : kWeightG, {128, 1, 1});
    add(original_naming ? kOriginal1 : kWeightV, {128, E / 16, E});
    if (bias) {
        add("encoder.pos_conv_embed.conv.bias", {E});
    }
}

// Every parameter of a network of `c` as F32 catalogue entries.
TensorStorageMap catalogue(const Wav2Vec2Config& c, bool original_naming, bool bias) {
    // Only the positional entries go into init, because the naming and the bias of that
    // convolution follow what the map holds; the remaining parameters follow from the config.
    TensorStorageMap positional;
    add_positional(positional, c.embed_dim, original_naming, bias);
    // The last field is no_alloc: the context holds tensor headers and no weight data, so its size
    // is counted in tensor overheads alone, with room for 1024 of them.
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
    Wav2Vec2::Wav2Vec2Model model(c);
    model.init(scratch, positional, "wav2vec2");
    std::map<std::string, ggml_tensor*> all;
    model.get_param_tensors(all, "wav2vec2");
    TensorStorageMap out;
    for (const auto& [name, t] : all) {
        // Whatever type the model declared, the entry says F32, so the runner built from this list
        // gets full-precision weights. Name and shape are copied out here, as the tensors die with
        // the scratch context below.
        out[name] = TensorStorage(name, GGML_TYPE_F32, t->ne, ggml_n_dims(t), 0);
    }
    ggml_free(scratch);
    return out;
}

// The name whose fan-in values a parameter holds: both namings of the
// positional convolution hold the values of the first one.
std::string value_name(const std::string& name) {
    // Seeding goes by name, so without this mapping original0 and weight_g would get different
    // numbers and the two namings could not be compared.
    if (name == kPrefix + kOriginal0) {
        return kPrefix + kWeightG;
    }
    if (name == kPrefix + kOriginal1) {
        return kPrefix + kWeightV;
    }
    return name;
}

// A runner of `c` (through the network override) with its weights seeded.
struct SeededEncoder {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<Wav2Vec2ModelRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    SeededEncoder(const Wav2Vec2Config& c, bool original_naming, bool bias) {
        manager->segmented = false;
        // Layout detection knows widths 768 and 1024 and answers anything else with the large
        // layout, so a width of 64 has to come in through the override. It lasts until the end of
        // this constructor, which covers the runner's construction.
        vx_test::ScopedNetworkOverride small("wav2vec2", {c, ""});
        runner = std::make_unique<Wav2Vec2ModelRunner>(vx_test::helper_backend(), catalogue(c, original_naming, bias),
                                                       kPrefix, manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        // The parameters have no memory until this call, so it must come before the loop that
        // writes their values.
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, vx_test::helper_backend());
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(value_name(name), t->ne, ggml_n_dims(t)));
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~SeededEncoder() {
        // The runner's tensors point into the buffer, so the runner goes first. Left to the
        // implicit member destruction, it would outlive the buffer, since members are destroyed
        // after this body. Copying is deleted because two owners would free the same buffer.
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    SeededEncoder(const SeededEncoder&)            = delete;
    SeededEncoder& operator=(const SeededEncoder&) = delete;

    vx::Tensor<float> encode(const std::vector<float>& wave) { return runner->compute(vx_test::kComputeThreads, wave); }
};

std::vector<float> wave(int64_t n) { return vx_test::fixture_values("wav2vec2.wave", n, -1.0, 1.0); }

const std::vector<float>& reference(const std::string& name) {
    // Read once on first use and kept for the rest of the program, so the returned reference stays
    // valid.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/wav2vec2/refs.bin");
    return vx_test::reference_array(arrays, name);
}

TEST(Wav2Vec2Config, LayoutFromTheFinalNormWidth) {
    struct Case {
        const char* what;
        int64_t marker_width; // 0: no marker
        std::string prefix;
        int64_t embed_dim;
        int32_t heads, layers;
        const char* norm;
        bool conv_bias, pre_norm;
        const char* warning;
    };
    const Case cases[] = {
        {"base", 768, "wav2vec2.", 768, 12, 12, "group", false, false, nullptr},
        {"large", 1024, "wav2vec2.", 1024, 16, 24, "layer", true, true, nullptr},
        {"other width", 512, "wav2vec2.", 1024, 16, 24, "layer", true, true, "unsupported embed_dim 512"},
        {"no marker", 0, "wav2vec2.", 1024, 16, 24, "layer", true, true,
         "wav2vec2.encoder.layer_norm.bias not found, using large defaults"},
        {"prefix without its dot", 768, "wav2vec2", 1024, 16, 24, "layer", true, true,
         "wav2vec2encoder.layer_norm.bias not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap map;
        // Width 0 leaves the map empty, which is how the "no marker" case is made.
        if (c.marker_width > 0) {
            // The name is fixed and does not use the case's prefix. With the prefix "wav2vec2"
            // detection looks up "wav2vec2encoder.layer_norm.bias", misses this entry and falls
            // back to the large layout although the width stored is 768.
            map["wav2vec2.encoder.layer_norm.bias"] =
                vx_test::storage("wav2vec2.encoder.layer_norm.bias", GGML_TYPE_F32, {c.marker_width});
        }
        vx_test::LogCapture log;
        const Wav2Vec2Config config = Wav2Vec2Config::detect_from_weights(map, c.prefix);
        EXPECT_EQ(config.embed_dim, c.embed_dim);
        EXPECT_EQ(config.conv_dim, 512);
        EXPECT_EQ(config.num_heads, c.heads);
        EXPECT_EQ(config.num_layers, c.layers);
        EXPECT_EQ(config.feat_extract_norm, c.norm);
        EXPECT_EQ(config.conv_bias, c.conv_bias);
        EXPECT_EQ(config.pre_norm, c.pre_norm);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

TEST(Wav2Vec2, FramesPerWaveformLength) {
    for (auto [samples, frames] : std::vector<std::pair<int64_t, int64_t>>{
             {16000, 49}, {16320, 50}, {400, 1}, {719, 1}, {720, 2}, {399, 0}}) {
        EXPECT_EQ(Wav2Vec2::frame_count(samples), frames) << samples;
    }
    // The network agrees: one second, and the edges of one frame.
    SeededEncoder encoder(small_config("group"), false, false);
    for (auto [samples, frames] : std::vector<std::pair<int64_t, int64_t>>{{16000, 49}, {16320, 50}, {400, 1}, {719, 1}}) {
        // The third dimension is the number of hidden states: the input to the first layer plus
        // one per layer, so 2 layers give 3.
        EXPECT_EQ(encoder.encode(wave(samples)).shape(), (vx::TensorShape{64, frames, 3})) << samples;
    }
}

TEST(Wav2Vec2, SmallLayoutsMatchTorch) {
    // "layer": layer-normed convolutions with biases, pre-norm layers, a
    // positional bias; "group": one group-normed convolution, no biases,
    // post-norm layers, no positional bias.
    for (const std::string scheme : {"layer", "group"}) {
        SCOPED_TRACE(scheme);
        SeededEncoder encoder(small_config(scheme), false, scheme == "layer");
        const vx::Tensor<float> out = encoder.encode(wave(4000));
        // 4000 samples make 3600 / 320 + 1 = 12 frames. The shape is asserted first so that the
        // values are compared element for element over the same layout.
        ASSERT_EQ(out.shape(), (vx::TensorShape{64, 12, 3}));
        EXPECT_TRUE(vx_test::near(out.values(), reference(scheme + ".stack"), 1e-4));
    }
}

TEST(Wav2Vec2, BothPositionalNamingsLoadTheSame) {
    SeededEncoder weight_norm(small_config("layer"), false, true);
    SeededEncoder parametrized(small_config("layer"), true, true);
    std::map<std::string, ggml_tensor*> names;
    parametrized.runner->get_param_tensors(names);
    // Shows that the runner really took the parametrized names; otherwise the comparison below
    // could pass with both encoders using the same naming.
    EXPECT_EQ(names.count(kPrefix + kOriginal1), 1u);
    EXPECT_EQ(names.count(kPrefix + kWeightV), 0u);
    // Exact equality, without a tolerance: the weights are the same numbers and the graph is the
    // same, so only the lookup of names may differ.
    EXPECT_EQ(parametrized.encode(wave(1000)).values(), weight_norm.encode(wave(1000)).values());
}

TEST(Wav2Vec2, WaveformIsNormalisedAndShortOnesRefused) {
    SeededEncoder encoder(small_config("layer"), false, true);
    // A constant waveform normalises to silence.
    const vx::Tensor<float> silent = encoder.encode(std::vector<float>(1000, 0.0f));
    ASSERT_FALSE(silent.empty());
    EXPECT_EQ(encoder.encode(std::vector<float>(1000, 0.3f)).values(), silent.values());
    // Scale and offset do not change the result beyond rounding.
    std::vector<float> loud = wave(1000);
    // Subtracting the mean removes the 0.5 and dividing by the deviation removes the 4, which
    // leaves the original waveform up to rounding.
    for (float& x : loud) {
        x = 4.0f * x + 0.5f;
    }
    EXPECT_TRUE(vx_test::near(encoder.encode(loud).values(), encoder.encode(wave(1000)).values(), 1e-4));

    for (size_t n : {size_t(0), size_t(399)}) {
        // A new capture for each length, so the expected count of one message belongs to that call
        // alone. Refusal is an empty tensor and a log line, not an exception.
        vx_test::LogCapture log;
        EXPECT_TRUE(encoder.encode(std::vector<float>(n, 0.1f)).empty()) << n;
        EXPECT_EQ(log.count("fewer than the 400 of one frame"), 1u) << n;
    }
}

TEST(Wav2Vec2, MisfitPositionalConvolutionFailsConstruction) {
    const Wav2Vec2Config c = small_config("layer");
    struct Case {
        const char* what;
        std::string drop;           // entry removed
        std::string reshape;        // entry given another shape
        std::vector<int64_t> shape;
        const char* condition;
    };
    // The condition strings are source text of the checks in the encoder, found inside the
    // exception's message, so rewording a check there means updating it here. For c's width of 64
    // the fitting shapes are {128, 1, 1} and {128, 4, 64}; each reshaped case changes one
    // dimension.
    const Case cases[] = {
        {"no direction", kPrefix + kWeightV, "", {}, "g != tensor_storage_map.end() && v != tensor_storage_map.end()"},
        {"no magnitude in either naming", kPrefix + kWeightG, "", {},
         "g != tensor_storage_map.end() && v != tensor_storage_map.end()"},
        {"magnitude of another kernel", "", kPrefix + kWeightG, {64, 1, 1}, "g->second.ne[0] == kernel_size_"},
        {"direction of another width", "", kPrefix + kWeightV, {128, 4, 32}, "v->second.ne[2] == embed_dim_"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TensorStorageMap map;
        // The catalogue uses the weight_g naming, so dropping that one entry leaves no magnitude
        // under either name. An empty drop matches no entry and copies the whole list.
        for (const auto& [name, entry] : catalogue(c, false, true)) {
            if (name != k.drop) {
                map[name] = entry;
            }
        }
        if (!k.reshape.empty()) {
            map[k.reshape] = vx_test::storage(k.reshape, GGML_TYPE_F32, k.shape);
        }
        vx_test::ScopedNetworkOverride small("wav2vec2", {c, ""});
        try {
            Wav2Vec2ModelRunner runner(vx_test::helper_backend(), map, kPrefix, nullptr);
            // Reached only when the constructor returns, which means the misfit was accepted.
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(k.condition), std::string::npos) << e.what();
        }
    }
}

TEST(Wav2Vec2, WanBuilderMakesTheEncoderOfSpeechModels) {
    // Main blocks, the speech model's marker, and the large encoder's
    // final norm and positional convolution.
    auto build = [](VXVersion version, bool encoder, bool fitting, vx::model_builders::CoreRunners& runners) {
        vx_test::BuilderContext b(version);
        auto add = [&](const std::string& name, const std::vector<int64_t>& ne) {
            b.tensors[name] = vx_test::storage(name, GGML_TYPE_F32, ne);
        };
        for (int i = 0; i < 40; i++) {
            // The builder is given names to recognise the model by; the shape {8} is a
            // placeholder, not a real modulation size.
            add("model.diffusion_model.blocks." + std::to_string(i) + ".modulation", {8});
        }
        add("model.diffusion_model.audio_injector.injector.0.q.weight", {8});
        if (encoder) {
            add("wav2vec2.encoder.layer_norm.bias", {1024});
            // The final norm says 1024 in both variants. The misfit one stores the direction as
            // {128, 32, 512} where a width of 1024 needs {128, 64, 1024}.
            add_positional(b.tensors, fitting ? 1024 : 512, false, true);
        }
        // The context b ends with this call, while the runners belong to the caller and are
        // inspected afterwards.
        return vx::model_builders::build_core_runners(b.context, runners);
    };
    {
        vx::model_builders::CoreRunners runners;
        ASSERT_TRUE(build(VERSION_WAN2_2_S2V, true, true, runners));
        ASSERT_NE(runners.audio_encoder, nullptr);
        EXPECT_EQ(runners.audio_encoder->config.embed_dim, 1024);
        EXPECT_EQ(runners.audio_encoder->config.num_layers, 24);
        std::map<std::string, ggml_tensor*> names;
        runners.audio_encoder->get_param_tensors(names);
        EXPECT_EQ(names.count("wav2vec2.encoder.layers.3.attention.q_proj.weight"), 1u);
        // A norm on convolution 6 exists only in the layer-normed scheme, so this name confirms
        // the large layout beyond its width and depth.
        EXPECT_EQ(names.count("wav2vec2.feature_extractor.conv_layers.6.layer_norm.bias"), 1u);
    }
    {
        vx::model_builders::CoreRunners runners;
        ASSERT_TRUE(build(VERSION_WAN2_2_S2V, false, true, runners));
        // A speech model without encoder weights still builds; the missing encoder shows as a null
        // pointer, which callers have to check.
        EXPECT_EQ(runners.audio_encoder, nullptr);
    }
    {
        // A positional convolution of another width fails the build, not the process.
        vx_test::LogCapture log;
        vx::model_builders::CoreRunners runners;
        // Here the constructor's exception does not reach the caller: the builder returns false
        // and the failed condition is found in the log.
        EXPECT_FALSE(build(VERSION_WAN2_2_S2V, true, false, runners));
        EXPECT_EQ(log.count("v->second.ne[0] == kernel_size_"), 1u);
    }
}

} // namespace
