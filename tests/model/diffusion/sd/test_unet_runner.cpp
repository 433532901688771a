// The UNet runner on a small SD 1.x-shaped network (model_channels 32,
// context 64) against the torch re-implementation of
// tests/fixtures/unet_sd/generate.py: plain, with ControlNet residuals and
// with IP-Adapter image tokens, and the SDXL layout with its label embedding;
// the same weights stored under diffusers names; inputs that cannot run
// refused before a graph is built; the graph-cut points.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "model/diffusion/sd/unet.h"
#include "model/diffusion/sd/unet_sd_fixture.h"
#include "model_io/loading_fixtures.h"
#include "model_io/model_loader.h"
#include "support/capture.h"
#include "support/fixture_values.h"
#include "support/resident_runner.h"

namespace {

using vx_test::fixture_values;
using vx_test::near;
using vx_test::unet_sd::input;
using vx_test::unet_sd::ref;
using vx_test::TinyUNet;

// The trailing dot matters: diffusers_name() cuts exactly this many characters off a name and puts
// the same text back in front.
const std::string P = "model.diffusion_model.";
// One thread: the tiny network is quick, and spinning workers slow down badly on a busy machine.
constexpr int kThreads = 1;

// A batch of two with one timestep per entry, so the two entries run under different time
// embeddings. The side of 16 survives the three halvings of the network (16, 8, 4, 2). params_of()
// stores the addresses of these members, so an Inputs object has to outlive the compute call that
// uses it.
struct Inputs {
    vx::Tensor<float> x         = input("unet_sd.x", {16, 16, 4, 2}, -2, 2);
    vx::Tensor<float> timesteps = vx::Tensor<float>({2}, {981.0f, 120.5f});
    vx::Tensor<float> context   = input("unet_sd.context", {64, 7, 2}, -2, 2);
};

// The skip connections' control residuals of generate.py at a 16 x 16 latent, then the middle block's.
std::vector<vx::Tensor<float>> controls() {
    // Order and shape follow the skips as they are produced: the first convolution, then per level
    // two blocks and a down-sampler. As (channels, side) that gives (32,16); (32,16) twice,
    // (32,8); (64,8) twice, (64,4); (128,4) twice, (128,2); (128,2) twice; and the middle (128,2).
    // The sum is 1 + 3 + 3 + 3 + 2 + 1 = 13.
    std::vector<std::pair<int64_t, int64_t>> shapes = {{32, 16}};
    int64_t side                                    = 16;
    const int64_t mult[]                            = {1, 2, 4, 4};
    for (int level = 0; level < 4; ++level) {
        shapes.insert(shapes.end(), 2, {mult[level] * 32, side});
        if (level != 3) {
            // Halved before the push, because a down-sampler's output already has the smaller side
            // while it keeps the width of its level: level 0 ends with (32, 8), not (32, 16).
            side /= 2;
            shapes.push_back({mult[level] * 32, side});
        }
    }
    shapes.push_back({128, side});
    std::vector<vx::Tensor<float>> out;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const auto [c, s] = shapes[i];
        // The index is part of the name the values are drawn under, so a change in the order above
        // changes the data as well as the shapes.
        out.push_back(input("unet_sd.control." + std::to_string(i), {s, s, c, 2}, -1, 1));
    }
    return out;
}

// Stores pointers to the tensors and copies none of them: the inputs, the context and whatever
// `extra` points to must live until compute returns. The context is a parameter of its own so that
// a test can replace the two-entry one in `in`. y stays unset, and a test that needs it adds it
// afterwards.
DiffusionParams params_of(const Inputs& in, const vx::Tensor<float>& context, UNetExtra extra) {
    DiffusionParams p;
    p.x         = &in.x;
    p.timesteps = &in.timesteps;
    p.context   = &context;
    p.extra     = extra;
    return p;
}

// The output errors: F16 unfolds of every convolution input are mirrored by
// the reference; what is left is F16 GELU tables and F32 accumulation.
constexpr double kTol = 2e-3;

TEST(UNetRunner, MatchesTorchOnATinySd1Network) {
    TinyUNet unet;
    Inputs in;
    const vx::Tensor<float> out = unet.runner->compute(kThreads, params_of(in, in.context, UNetExtra{}));
    ASSERT_EQ(out.shape(), (vx::TensorShape{16, 16, 4, 2}));
    EXPECT_TRUE(near(out.values(), ref("plain"), kTol));
}

TEST(UNetRunner, ControlResidualsAndARepeatedContext) {
    TinyUNet unet;
    Inputs in;
    const auto residuals = controls();
    ASSERT_EQ(residuals.size(), 13u);
    // No batch dimension here, while x has two entries: the one context has to serve both.
    const vx::Tensor<float> context1 = input("unet_sd.context1", {64, 7}, -2, 2);
    UNetExtra extra;
    extra.controls         = &residuals;
    extra.control_strength = 0.7f;
    const vx::Tensor<float> out = unet.runner->compute(kThreads, params_of(in, context1, extra));
    EXPECT_TRUE(near(out.values(), ref("control"), kTol));
}

TEST(UNetRunner, IpAdapterTokensInEveryCrossAttention) {
    // The width of 48 differs from the text context's 64, so image tokens and text cannot be mixed
    // up without a shape error.
    TinyUNet unet(/*ip_width=*/48);
    Inputs in;
    const vx::Tensor<float> tokens = input("unet_sd.ip_tokens", {48, 4, 2}, -2, 2);
    UNetExtra extra;
    extra.ip_adapter_tokens   = &tokens;
    extra.ip_adapter_strength = 0.6f;
    // The same runner computes twice, first with tokens and then without. The second result must
    // equal the plain reference, so nothing of the first call's tokens may remain in the runner.
    EXPECT_TRUE(near(unet.runner->compute(kThreads, params_of(in, in.context, extra)).values(), ref("ip"), kTol));
    // No tokens: the IP projections stay out of the graph.
    EXPECT_TRUE(
        near(unet.runner->compute(kThreads, params_of(in, in.context, UNetExtra{})).values(), ref("plain"), kTol));
}

TEST(UNetRunner, SdxlLayoutWithVectorConditioning) {
    TinyUNet unet(0, VERSION_SDXL);
    // Both widths differ from the SDXL preset (2816 and 2048), which shows that they were read
    // from the stored shapes. The y below is 96 wide to match.
    EXPECT_EQ(unet.runner->unet_config.adm_in_channels, 96);
    EXPECT_EQ(unet.runner->unet_config.context_dim, 64);
    Inputs in;
    const vx::Tensor<float> context1 = input("unet_sd.context1", {64, 7}, -2, 2);
    const vx::Tensor<float> y        = input("unet_sd.y", {96, 1}, -1, 1);
    DiffusionParams p                = params_of(in, context1, UNetExtra{});
    p.y                              = &y;
    EXPECT_TRUE(near(unet.runner->compute(kThreads, p).values(), ref("sdxl"), kTol));
    // The label embedding needs its y.
    vx_test::LogCapture log;
    // The runner has just succeeded with y, so the missing y is the one difference. A refusal
    // shows as an empty tensor and one log line; the capture starts after the good run and sees
    // this call alone.
    EXPECT_TRUE(unet.runner->compute(kThreads, params_of(in, context1, UNetExtra{})).empty());
    EXPECT_EQ(log.count("the network needs the vector conditioning y"), 1u);
}

// The diffusers name of a parameter of the SD 1.x layout (written out here,
// independently of the loader's conversion tables).
std::string diffusers_name(const std::string& canonical) {
    std::string name = canonical.substr(P.size());
    auto starts      = [&](const std::string& s) { return name.compare(0, s.size(), s) == 0; };
    // Rewrites a match at the start of the name and leaves one further inside alone, so "out.0."
    // cannot hit the middle of a longer name.
    auto replace     = [&](const std::string& from, const std::string& to) {
        if (starts(from)) {
            name = to + name.substr(from.size());
        }
    };
    // These must be replaced before the numbered blocks are parsed. "input_blocks.0.0." would
    // otherwise match the pattern below with block 0, and (0 - 1) % 3 is -1 in C++, which would
    // give "down_blocks.0.resnets.-1.".
    const std::pair<const char*, const char*> whole[] = {
        {"time_embed.0.", "time_embedding.linear_1."}, {"time_embed.2.", "time_embedding.linear_2."},
        {"input_blocks.0.0.", "conv_in."},              {"out.0.", "conv_norm_out."},
        {"out.2.", "conv_out."},                        {"middle_block.0.", "mid_block.resnets.0."},
        {"middle_block.1.", "mid_block.attentions.0."}, {"middle_block.2.", "mid_block.resnets.1."}};
    for (const auto& [from, to] : whole) {
        replace(from, to);
    }
    int block = -1, sub = -1;
    char rest[256] = {0};
    if (std::sscanf(name.c_str(), "input_blocks.%d.%d.%255s", &block, &sub, rest) == 3) {
        // Input blocks count from 1 in groups of three: two blocks, then a down-sampler.
        // "input_blocks.4.1.proj_in.weight" has level (4 - 1) / 3 = 1 and j = 0, and sub 1 marks
        // the transformer, so it becomes "down_blocks.1.attentions.0.proj_in.weight".
        const int level = (block - 1) / 3, j = (block - 1) % 3;
        if (j == 2) {
            // The three characters dropped are "op.": "input_blocks.3.0.op.weight" becomes
            // "down_blocks.0.downsamplers.0.conv.weight".
            name = "down_blocks." + std::to_string(level) + ".downsamplers.0.conv." + std::string(rest).substr(3);
        } else {
            name = "down_blocks." + std::to_string(level) + (sub == 0 ? ".resnets." : ".attentions.") +
                   std::to_string(j) + "." + rest;
        }
    } else if (std::sscanf(name.c_str(), "output_blocks.%d.%d.%255s", &block, &sub, rest) == 3) {
        // Output blocks start at 0, with no leading convolution to subtract:
        // "output_blocks.5.1.norm.weight" has level 1 and j = 2, hence
        // "up_blocks.1.attentions.2.norm.weight".
        const int level = block / 3, j = block % 3;
        const std::string tail(rest);
        // An up-sampler is told by its "conv." and not by its sub-index, which is 1 in a block
        // without a transformer (output_blocks.2.1) and 2 behind one (output_blocks.5.2). Tested
        // first, since sub 1 would otherwise be taken for an attention block.
        if (tail.compare(0, 5, "conv.") == 0) {
            name = "up_blocks." + std::to_string(level) + ".upsamplers.0.conv." + tail.substr(5);
        } else {
            name = "up_blocks." + std::to_string(level) + (sub == 0 ? ".resnets." : ".attentions.") +
                   std::to_string(j) + "." + tail;
        }
    }
    const std::pair<const char*, const char*> resnet[] = {
        {"in_layers.0.", "norm1."},     {"in_layers.2.", "conv1."},        {"emb_layers.1.", "time_emb_proj."},
        {"out_layers.0.", "norm2."},    {"out_layers.3.", "conv2."},       {"skip_connection.", "conv_shortcut."}};
    // Runs last, on names that already carry ".resnets.", those of the middle block included.
    // "input_blocks.1.0.in_layers.2.weight" has become
    // "down_blocks.0.resnets.0.in_layers.2.weight" by now and ends as
    // "down_blocks.0.resnets.0.conv1.weight".
    if (name.find(".resnets.") != std::string::npos) {
        for (const auto& [from, to] : resnet) {
            const size_t at = name.find(from);
            if (at != std::string::npos) {
                name.replace(at, std::string(from).size(), to);
            }
        }
    }
    return P + name;
}

TEST(UNetRunner, DiffusersNamesGiveTheSameOutput) {
    TinyUNet canonical;
    std::vector<loading_test::StoredTensor> stored;
    for (const auto& [name, t] : canonical.resident.tensors) {
        loading_test::StoredTensor s;
        s.name  = diffusers_name(name);
        // Two types are told apart, and whatever is not F16 is labelled F32. This holds as long as
        // the tiny network has no parameter of a third type.
        s.dtype = t->type == GGML_TYPE_F16 ? "F16" : "F32";
        // ggml lists the innermost dimension first and safetensors the outermost, so the shape is
        // written backwards: a convolution of ne {3, 3, 4, 32} is stored as [32, 4, 3, 3].
        for (int i = ggml_n_dims(t) - 1; i >= 0; --i) {
            s.shape.push_back(t->ne[i]);
        }
        s.bytes.resize(ggml_nbytes(t));
        ggml_backend_tensor_get(t, s.bytes.data(), 0, s.bytes.size());
        stored.push_back(std::move(s));
    }
    // If the names had stayed canonical, the rest of the test would pass without converting
    // anything.
    ASSERT_EQ(stored.front().name.find("input_blocks"), std::string::npos);
    const std::string path =
        loading_test::write_safetensors(vx_test::temp_dir() + "/diffusers_unet.safetensors", stored);

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path, P, VERSION_SD1));
    vx_test::ResidentRunner<UNetModelRunner> converted;
    vx_test::adopt_unet(converted, loader.tensor_storage_map);
    // The SD 1.x presets are 320 and 768; 32 and 64 can come out only if the converted names are
    // the ones the detection looks for.
    EXPECT_EQ(converted.runner->unet_config.model_channels, 32);
    EXPECT_EQ(converted.runner->unet_config.context_dim, 64);
    ASSERT_EQ(converted.tensors.size(), canonical.resident.tensors.size());
    ASSERT_TRUE(loader.load_tensors(converted.tensors));

    Inputs in;
    const vx::Tensor<float> a = canonical.runner->compute(kThreads, params_of(in, in.context, UNetExtra{}));
    const vx::Tensor<float> b = converted.runner->compute(kThreads, params_of(in, in.context, UNetExtra{}));
    // Two refused runs would both be empty and compare equal, so an empty result is ruled out
    // first. The comparison is exact, without kTol, because both runners hold the same bytes and
    // build the same network.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.values(), b.values());
}

TEST(UNetRunner, InputsThatCannotRunAreRefused) {
    TinyUNet unet;
    Inputs in;
    const auto good_controls = controls();
    std::vector<vx::Tensor<float>> short_controls(good_controls.begin(), good_controls.end() - 1);
    std::vector<vx::Tensor<float>> bad_control = good_controls;
    // Entry 4 is the first block of level 1, with side 8 and 64 channels. The side is kept and the
    // width halved, so the channel count alone is wrong.
    bad_control[4]                             = input("bad", {8, 8, 32, 2}, -1, 1);
    std::vector<vx::Tensor<float>> no_batch    = good_controls;
    no_batch[0]                                = vx::Tensor<float>({16, 16, 32, 0});
    const vx::Tensor<float> y                  = input("y", {2816, 2}, -1, 1);
    const vx::Tensor<float> narrow             = input("ctx48", {48, 7, 2}, -1, 1);
    // 12 halves to 6 and 3, and the third down-sampler would have to split an odd side.
    const vx::Tensor<float> odd_x              = input("x12", {12, 12, 4, 2}, -1, 1);
    const vx::Tensor<float> x5                 = input("x5", {16, 16, 5, 2}, -1, 1);
    const vx::Tensor<float> three              = vx::Tensor<float>({3}, {1, 2, 3});
    const vx::Tensor<float> empty;
    struct Case {
        const char* what;
        const vx::Tensor<float>* x;
        const vx::Tensor<float>* timesteps;
        const vx::Tensor<float>* context;
        const vx::Tensor<float>* y;
        const std::vector<vx::Tensor<float>>* controls;
        const char* message;
    };
    // Each row spoils one input and keeps the others valid, so the expected message can come from
    // that input's check alone. A null pointer means the input is not given.
    const Case cases[] = {
        {"five channels", &x5, &in.timesteps, &in.context, nullptr, nullptr, "takes 4 input channels, got 5"},
        {"12 x 12 latent", &odd_x, &in.timesteps, &in.context, nullptr, nullptr, "is not a multiple of 8"},
        {"three timesteps", &in.x, &three, &in.context, nullptr, nullptr, "expected 1 or 2 timesteps, got 3"},
        {"context of another width", &in.x, &in.timesteps, &narrow, nullptr, nullptr, "context [48, 7, 2] does not fit"},
        {"no context", &in.x, &in.timesteps, nullptr, nullptr, nullptr, "needs a context"},
        {"y without a label embedding", &in.x, &in.timesteps, &in.context, &y, nullptr, "without a label embedding"},
        {"12 control tensors", &in.x, &in.timesteps, &in.context, nullptr, &short_controls,
         "expected 13 control tensors, got 12"},
        {"a control of the wrong shape", &in.x, &in.timesteps, &in.context, nullptr, &bad_control,
         "control tensor 4 [8, 8, 32, 2] does not fit its skip [8, 8, 64]"},
        {"a control of no batch entries", &in.x, &in.timesteps, &in.context, nullptr, &no_batch,
         "control tensor 0 [16, 16, 32, 0] does not fit"},
        {"an empty x", &empty, &in.timesteps, &in.context, nullptr, nullptr, "x must be a non-empty [W, H, C, N]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case: the count of 1 then covers this case's call and also fails if
        // the refusal is logged twice.
        vx_test::LogCapture log;
        DiffusionParams p;
        p.x         = c.x;
        p.timesteps = c.timesteps;
        p.context   = c.context;
        p.y         = c.y;
        UNetExtra extra;
        extra.controls   = c.controls;
        p.extra          = extra;
        const auto out   = unet.runner->compute(1, p);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }

    // Image tokens of another width than the IP projections: refused while the graph is built.
    TinyUNet with_ip(48);
    // 40 instead of the 48 the runner was built for; batch and token count are fine.
    const vx::Tensor<float> tokens = input("tokens", {40, 4, 2}, -1, 1);
    UNetExtra extra;
    extra.ip_adapter_tokens = &tokens;
    vx_test::LogCapture log;
    EXPECT_TRUE(with_ip.runner->compute(kThreads, params_of(in, in.context, extra)).empty());
    EXPECT_EQ(log.count("IP-Adapter image tokens of [40, 4, 2, 1] does not fit 48-wide keys"), 1u);
}

// The cut points the graph runner may split the network at: after the first
// convolution, every input block, the middle and every output block (the
// tiny network's shifted up-sampler index included), and the output named
// "bench-end". The first convolution keeps its cut name.
TEST(UNetRunner, GraphCutPoints) {
    struct Case {
        VXVersion version;
        std::vector<std::string> groups;
    };
    std::vector<std::string> sd1 = {"unet.input_blocks.0"};
    for (int i = 1; i <= 11; ++i) {
        sd1.push_back("unet.input_blocks." + std::to_string(i));
    }
    sd1.push_back("unet.middle_block");
    for (int i = 0; i <= 11; ++i) {
        sd1.push_back("unet.output_blocks." + std::to_string(i));
    }
    // Without a middle block the middle cut names the output of input block 7.
    const std::vector<std::string> tiny = {
        "unet.input_blocks.0",  "unet.input_blocks.1",  "unet.input_blocks.3",  "unet.input_blocks.4",
        "unet.input_blocks.6",  "unet.middle_block",    "unet.output_blocks.0",
        "unet.output_blocks.2", "unet.output_blocks.3", "unet.output_blocks.5", "unet.output_blocks.6",
        "unet.output_blocks.7"};
    for (const Case& c : {Case{VERSION_SD1, sd1}, Case{VERSION_SD1_TINY_UNET, tiny}}) {
        SCOPED_TRACE(c.version);
        // An empty catalogue leaves the preset widths in place, hence the context of 768 below.
        // The graph is built and inspected but not computed, so no weights are needed.
        UNetModelRunner runner(vx_test::helper_backend(), {}, "model.diffusion_model", c.version, nullptr);
        const vx::Tensor<float> x        = input("x", {16, 16, 4, 1}, -1, 1);
        const vx::Tensor<float> t        = vx::Tensor<float>({1}, {1.0f});
        const vx::Tensor<float> context  = input("ctx", {768, 3, 1}, -1, 1);
        // build_graph creates its tensors in this context, and the node names read below live
        // there too. It is freed after the last check on the graph.
        runner.alloc_compute_ctx();
        ggml_cgraph* gf = runner.build_graph(x, t, context, {}, {}, -1, {}, 0.f, {}, 1.f);
        std::vector<std::string> groups;
        for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
            const ggml_tensor* node = ggml_graph_node(gf, i);
            if (vx::ggml_graph_cut::is_graph_cut_tensor(node)) {
                const std::string name = node->name;
                EXPECT_EQ(name.substr(name.size() - 3), "|h|") << name;
                // A cut tensor is named prefix, group, "|h|"; what remains between the two is the
                // group. Groups are collected in node order, so the comparison below checks the
                // sequence of the cuts as well as their names.
                groups.push_back(name.substr(std::strlen(vx::ggml_graph_cut::kCutPrefix),
                                             name.size() - 3 - std::strlen(vx::ggml_graph_cut::kCutPrefix)));
            }
        }
        EXPECT_EQ(groups, c.groups);
        // A negative index counts from the end, so this is the graph's last node.
        EXPECT_STREQ(ggml_graph_node(gf, -1)->name, "bench-end");
        runner.free_compute_ctx();
    }
}

TEST(UNetRunnerDeathTest, NeedsItsRecord) {
    TinyUNet unet;
    Inputs in;
    DiffusionParams p;
    p.x         = &in.x;
    p.timesteps = &in.timesteps;
    // The context is missing too, which by itself would give an empty result. Dying with this
    // message shows that the record is checked before the inputs are.
    EXPECT_DEATH(unet.runner->compute(1, p), "extra != nullptr");
}

} // namespace
