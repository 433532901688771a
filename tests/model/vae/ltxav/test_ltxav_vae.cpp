// The LTX video autoencoder's block tree: the stages read from checkpoint
// catalogues, the catalogues it refuses, frame counts and the depth-to-space
// index map of its blocks, and the tiny encoder and decoders of
// tests/fixtures/ltx_vae/generate.py against its torch reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/ltxav/ltxav_vae.h"
#include "model/vae/wan/wan_vae_blocks.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using Shape   = std::vector<int64_t>;
using Entries = std::vector<std::pair<std::string, int64_t>>; // bias name under the prefix, length

// Has no trailing dot; the places that build a full name add it.
const std::string kVaePrefix = "first_stage_model";

const std::vector<float>& ltx_ref(const std::string& name) {
    // Read once, on the first call, so tests that need no reference values never open the file.
    // Being static, the arrays outlive the call, which hands out a reference.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltx_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

Shape shape_of(const ggml_tensor* t) {
    // Copies all four dimensions, so expected shapes must spell out trailing ones: a bias of 256
    // values is {256, 1, 1, 1}.
    return Shape(t->ne, t->ne + 4);
}

// A catalogue holding the given biases under the prefix.
TensorStorageMap catalogue_of(const Entries& entries) {
    TensorStorageMap cat;
    for (const auto& [name, length] : entries) {
        const std::string full = kVaePrefix + "." + name;
        // Biases are enough to describe the tree, because a bias is as long as its convolution has
        // output channels.
        cat[full]              = vx_test::storage(full, GGML_TYPE_F32, {length});
    }
    return cat;
}

// "kind/layers/multiplier" of each stage.
template <typename Block>
std::vector<std::string> describe(const std::vector<Block>& stages) {
    std::vector<std::string> out;
    for (const Block& b : stages) {
        // Sampling stages have no residual layers and show 0 there, as in "compress_all_res/0/2";
        // a residual stage of four layers reads "res_x/4/1".
        out.push_back(b.name + "/" + std::to_string(b.num_layers) + "/" + std::to_string(b.multiplier));
    }
    return out;
}

// A residual stage's bias entries: layers 0 .. n-1 of width c.
Entries res_stage(const std::string& stage, int n, int64_t c) {
    Entries out;
    for (int j = 0; j < n; ++j) {
        // One bias per layer suffices, as the layers are counted by their conv1 entries and the
        // width is its length.
        out.push_back({stage + ".res_blocks." + std::to_string(j) + ".conv1.conv.bias", c});
    }
    return out;
}

// Concatenates in the order given; a name that occurs twice stays twice here, and the later one
// wins in catalogue_of.
Entries join(std::vector<Entries> parts) {
    Entries out;
    for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A graph on the tests' compute thread count.
struct VaeGraph : vx_test::HelperGraph {
    VaeGraph() : vx_test::HelperGraph(nullptr, 16384) {
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
    ggml_tensor* f32(const std::vector<float>& values, const Shape& ne) {
        // The qualified call is needed because this overload hides the base class's function of
        // the same name. The shape must have four entries, as they are read without a check.
        return vx_test::HelperGraph::f32(values, ne[0], ne[1], ne[2], ne[3]);
    }
};

// Every parameter by the fixture's fan-in rule; the standard deviations in [0.5, 1.5].
void fill_params(vx_test::BlockParams& params) {
    for (const auto& [name, t] : params.tensors) {
        if (name.find("std-of-means") != std::string::npos) {
            // The range keeps these scale factors well away from zero. The values must follow the
            // same rule as the generating script, or the comparisons with the torch reference
            // fail.
            params.set(name, vx_test::fixture_values(name, ggml_nelements(t), 0.5, 1.5));
        } else {
            params.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
    }
}

// The catalogues of the generating script.
Entries tiny_encoder() {
    // Stages 1 and 2 both take the next residual width, 64. Stage 1 has 64 / 16 = 4, halving
    // height and width while the channels double from 32; stage 2 has 64 / 32 = 2, halving time at
    // equal width. Stage 4 has 64 / 8 = 8, halving all three axes. The 129 outputs are 128 latent
    // channels and one more that the encoder repeats.
    return join({{{"encoder.conv_in.conv.bias", 32}},
                 res_stage("encoder.down_blocks.0", 1, 32),
                 {{"encoder.down_blocks.1.conv.conv.bias", 16}},
                 {{"encoder.down_blocks.2.conv.conv.bias", 32}},
                 res_stage("encoder.down_blocks.3", 1, 64),
                 {{"encoder.down_blocks.4.conv.conv.bias", 8}},
                 res_stage("encoder.down_blocks.5", 2, 64),
                 {{"encoder.conv_out.conv.bias", 129}}});
}

Entries tiny_decoder() {
    // Here the convolution is wider than its output by the sampling factor: 128 / 16 = 8 for all
    // axes, then 32 / 16 = 2 for time. Stage 5 has no residual stage after it, so its width is
    // taken as half of 16, and 32 / 8 = 4 means space. The 48 outputs are 3 colours times a 4 x 4
    // patch.
    return join({{{"decoder.conv_in.conv.bias", 32}},
                 res_stage("decoder.up_blocks.0", 1, 32),
                 {{"decoder.up_blocks.1.conv.conv.bias", 128}},
                 res_stage("decoder.up_blocks.2", 1, 16),
                 {{"decoder.up_blocks.3.conv.conv.bias", 32}},
                 res_stage("decoder.up_blocks.4", 1, 16),
                 {{"decoder.up_blocks.5.conv.conv.bias", 32}},
                 {{"decoder.conv_out.conv.bias", 48}}});
}

Entries tiny_timestep_decoder() {
    // Stays 128 wide to the end, as the timestep-conditioned decoder requires. The one upsampling
    // stage has 512 / 128 = 4, so height and width double and the frame count does not change.
    return join({{{"decoder.conv_in.conv.bias", 128}},
                 {{"decoder.up_blocks.0.conv.conv.bias", 512}},
                 res_stage("decoder.up_blocks.1", 1, 128),
                 {{"decoder.conv_out.conv.bias", 48}}});
}

} // namespace

// Checkpoints do not name the kind of a sampling stage, so it is derived from widths. For the
// encoder the factor is the next residual width over the convolution's width, for the decoder the
// inverse: 2 means time, 4 space and 8 all axes. The multiplier is the ratio between the widths
// before and after the stage. Another factor gives a warning and is treated as all axes.
TEST(LtxVaeStages, AreReadFromTheCheckpointNamesAndWidths) {
    struct Case {
        const char*              what;
        bool                     encoder;
        int                      version;
        Entries                  entries;
        std::vector<std::string> stages;
        size_t                   warnings;
    };
    // Worked cases: 256 / 64 = 4 is space, and 256 / 96 is no whole number, hence the warning. In
    // the gap case counting stops at the missing layer 4, so layer 5 is ignored. With two sampling
    // stages in a row the first already moves to 256 channels, which leaves multiplier 1 for the
    // second. For the decoder, 4096 / 512 = 8 with 1024 reduced to 512 gives "compress_all/0/2".
    const Case cases[] = {
        {"residual layers 0 to 3, layer 5 after a gap",
         true, 1,
         join({{{"encoder.conv_in.conv.bias", 128}}, res_stage("encoder.down_blocks.0", 4, 128),
               {{"encoder.down_blocks.0.res_blocks.5.conv1.conv.bias", 128}}}),
         {"res_x/4/1"}, 0},
        {"conv 64 after 128, then 256", true, 1,
         join({{{"encoder.conv_in.conv.bias", 128}, {"encoder.down_blocks.0.conv.conv.bias", 64}},
               res_stage("encoder.down_blocks.1", 1, 256)}),
         {"compress_space_res/0/2", "res_x/1/1"}, 0},
        {"conv 128, then 256", true, 1,
         join({{{"encoder.conv_in.conv.bias", 128}, {"encoder.down_blocks.0.conv.conv.bias", 128}},
               res_stage("encoder.down_blocks.1", 1, 256)}),
         {"compress_time_res/0/2", "res_x/1/1"}, 0},
        {"conv 32, then 256", true, 1,
         join({{{"encoder.conv_in.conv.bias", 128}, {"encoder.down_blocks.0.conv.conv.bias", 32}},
               res_stage("encoder.down_blocks.1", 1, 256)}),
         {"compress_all_res/0/2", "res_x/1/1"}, 0},
        {"conv 96, then 256: warned, all axes", true, 1,
         join({{{"encoder.conv_in.conv.bias", 128}, {"encoder.down_blocks.0.conv.conv.bias", 96}},
               res_stage("encoder.down_blocks.1", 1, 256)}),
         {"compress_all_res/0/2", "res_x/1/1"}, 1},
        {"two downsampling stages in a row take the next residual width", true, 1,
         join({{{"encoder.conv_in.conv.bias", 128},
                {"encoder.down_blocks.0.conv.conv.bias", 64},
                {"encoder.down_blocks.1.conv.conv.bias", 128}},
               res_stage("encoder.down_blocks.2", 1, 256)}),
         {"compress_space_res/0/2", "compress_time_res/0/1", "res_x/1/1"}, 0},
        {"version 2 without encoder stages: the standard layout", true, 2,
         {{"encoder.conv_in.conv.bias", 128}},
         {"res_x/4/1", "compress_space_res/0/2", "res_x/6/1", "compress_time_res/0/2", "res_x/6/1",
          "compress_all_res/0/2", "res_x/2/1", "compress_all_res/0/2", "res_x/2/1"},
         0},
        {"decoder 1024, conv 4096, then 512", false, 2,
         join({{{"decoder.conv_in.conv.bias", 1024}, {"decoder.up_blocks.0.conv.conv.bias", 4096}},
               res_stage("decoder.up_blocks.1", 3, 512)}),
         {"compress_all/0/2", "res_x/3/1"}, 0},
        {"decoder 512, conv 1024, then 512", false, 2,
         join({{{"decoder.conv_in.conv.bias", 512}, {"decoder.up_blocks.0.conv.conv.bias", 1024}},
               res_stage("decoder.up_blocks.1", 1, 512)}),
         {"compress_time/0/1", "res_x/1/1"}, 0},
        {"decoder, last upsampling stage halves the width", false, 2,
         join({{{"decoder.conv_in.conv.bias", 512}}, res_stage("decoder.up_blocks.0", 1, 512),
               {{"decoder.up_blocks.1.conv.conv.bias", 1024}}}),
         {"res_x/1/1", "compress_space/0/2"}, 0},
        {"decoder without conv_in starts 128 wide", false, 2,
         {{"decoder.up_blocks.0.conv.conv.bias", 512}},
         {"compress_all/0/2"}, 0},
        {"decoder conv 3000 then 256: warned, all axes", false, 2,
         join({{{"decoder.conv_in.conv.bias", 512}, {"decoder.up_blocks.0.conv.conv.bias", 3000}},
               res_stage("decoder.up_blocks.1", 1, 256)}),
         {"compress_all/0/2", "res_x/1/1"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TensorStorageMap   cat = catalogue_of(c.entries);
        // Must exist before the tree is built, since the warnings are raised by the constructors.
        vx_test::LogCapture      log;
        std::vector<std::string> stages;
        if (c.encoder) {
            stages = describe(LTXAVVAE::Encoder(c.version, cat, kVaePrefix).stages);
        } else {
            stages = describe(LTXAVVAE::Decoder(c.version, cat, kVaePrefix).stages);
        }
        EXPECT_EQ(stages, c.stages);
        EXPECT_EQ(log.count("unexpected LTX VAE"), c.warnings);
        // The closing quote ends the name, so the match is the stage itself and not one of its
        // tensors. Both cases that warn have their odd convolution at index 0, which is why the
        // same count is expected.
        const std::string stage0 = c.encoder ? "encoder.down_blocks.0'" : "decoder.up_blocks.0'";
        EXPECT_EQ(log.count(kVaePrefix + "." + stage0), c.warnings); // the warning names the stage
    }
}

// Construction itself must throw, with the failed condition in the message. Matching that text
// shows that the intended check fired and not an earlier one.
TEST(LtxVaeStages, CataloguesTheTreeCannotBeBuiltFromAreRefused) {
    struct Case {
        const char* what;
        int         version;
        bool        timestep;
        Entries     entries;
        const char* condition;
    };
    // With 5 channels before 12, 12 / 5 matches no factor, so all axes are assumed and 12 % 8
    // leaves 4. With 3 before 24 the factor is 8 and 24 divides by it, but the shortcut's 8 * 8 =
    // 64 channels do not divide by 24. A missing conv_in is refused for the encoder, while the
    // decoder falls back to 128. The last case includes a valid encoder so that the refusal comes
    // from the decoder.
    const Case cases[] = {
        {"version 1 without encoder stages", 1, false, {{"encoder.conv_in.conv.bias", 128}},
         "LTX VAE encoder is only implemented for version >= 2"},
        {"no encoder input width", 2, false, res_stage("encoder.down_blocks.0", 1, 128), "channels > 0"},
        {"an empty encoder input bias", 2, false, {{"encoder.conv_in.conv.bias", 0}}, "channels > 0"},
        {"12 channels over factor 8", 2, false,
         join({{{"encoder.conv_in.conv.bias", 6}, {"encoder.down_blocks.0.conv.conv.bias", 5}},
               res_stage("encoder.down_blocks.1", 1, 12)}),
         "out_channels % factor == 0"},
        {"8 channels times factor 8 over 24", 2, false,
         join({{{"encoder.conv_in.conv.bias", 8}, {"encoder.down_blocks.0.conv.conv.bias", 3}},
               res_stage("encoder.down_blocks.1", 1, 24)}),
         "in_channels * factor % out_channels == 0"},
        {"timestep-conditioned decoder ending 32 wide", 2, true,
         join({tiny_encoder(), {{"decoder.conv_in.conv.bias", 32}}}), "ggml_nelements(timestep) == channels * parts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TensorStorageMap cat = catalogue_of(c.entries);
        try {
            // The second argument is false, so the encoder is built as well; with true, as in the
            // decoder tests below, there is none.
            LTXAVVAE::VideoVAE vae(c.version, false, c.timestep, 4, cat, kVaePrefix);
            // Reached when nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.condition), std::string::npos) << e.what();
        }
    }
    // the same decoder 128 wide builds
    const TensorStorageMap cat = catalogue_of(join({tiny_encoder(), tiny_timestep_decoder()}));
    EXPECT_NO_THROW(LTXAVVAE::VideoVAE(2, false, true, 4, cat, kVaePrefix));
}

TEST(LtxVaeStages, TheStandardEncoderHasItsWidthsAndOneF32Convolution) {
    // version 2 without stages: 128 wide, then 256, 512, 1024 and 2048
    const TensorStorageMap cat = catalogue_of({{"encoder.conv_in.conv.bias", 128}});
    LTXAVVAE::Encoder        encoder(2, cat, kVaePrefix);
    // The last field turns data allocation off: the context holds tensor headers only, so the
    // shapes of a network up to 2048 wide can be checked without memory for its weights.
    ggml_context*          ctx = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
    encoder.init(ctx, cat, kVaePrefix + ".encoder");
    std::map<std::string, ggml_tensor*> tensors;
    encoder.get_param_tensors(tensors, kVaePrefix + ".encoder");
    // The fourth dimension of a 3D convolution's weight is input times output channels. The first
    // has 3 * 4 * 4 = 48 inputs from the patches. A downsampling convolution produces the next
    // width divided by its factor: stage 1 has 256 / 4 = 64 outputs, stage 3 has 512 / 2 = 256,
    // stage 5 has 1024 / 8 = 128 and stage 7 has 2048 / 8 = 256.
    const std::map<std::string, Shape> shapes = {
        {"conv_in.conv.weight", {3, 3, 3, 48 * 128}},
        {"down_blocks.0.res_blocks.3.conv2.conv.weight", {3, 3, 3, 128 * 128}},
        {"down_blocks.1.conv.conv.weight", {3, 3, 3, 128 * 64}},
        {"down_blocks.2.res_blocks.5.conv1.conv.bias", {256, 1, 1, 1}},
        {"down_blocks.3.conv.conv.weight", {3, 3, 3, 256 * 256}},
        {"down_blocks.5.conv.conv.weight", {3, 3, 3, 512 * 128}},
        {"down_blocks.7.conv.conv.weight", {3, 3, 3, 1024 * 256}},
        {"down_blocks.8.res_blocks.1.conv2.conv.bias", {2048, 1, 1, 1}},
        {"conv_out.conv.weight", {3, 3, 3, 2048 * 129}},
    };
    for (const auto& [name, ne] : shapes) {
        auto it = tensors.find(kVaePrefix + ".encoder." + name);
        ASSERT_NE(it, tensors.end()) << name;
        EXPECT_EQ(shape_of(it->second), ne) << name;
    }
    // The standard layout has nine stages, 0 to 8, so index 9 must not exist.
    EXPECT_EQ(tensors.count(kVaePrefix + ".encoder.down_blocks.9.conv.conv.bias"), 0u);

    std::vector<GGMLBlock*> all;
    encoder.get_all_blocks(all);
    int f32_convs = 0;
    for (GGMLBlock* b : all) {
        // Visits the whole tree and picks the convolutions that ask for single precision in their
        // im2col step. Stage 7, the last downsampling one, is expected to be the one that does.
        if (auto* conv = dynamic_cast<Conv3d*>(b); conv != nullptr && conv->im2col_prec_f32) {
            ++f32_convs;
            EXPECT_EQ(conv->prefix, kVaePrefix + ".encoder.down_blocks.7.conv.conv.");
        }
    }
    // Needed besides the name check in the loop, which would pass without having run if no
    // convolution had the flag.
    EXPECT_EQ(f32_convs, 1);
    ggml_free(ctx);
}

TEST(LtxVaeBlocks, FrameCounts) {
    struct Case {
        const char*                 what;
        std::shared_ptr<GGMLBlock>  block;
        int64_t                     frames_in;
        Shape                       out;
    };
    // Halving in time gives (9 + 1) / 2 = 5 frames and keeps a single frame as 1; doubling in time
    // gives 3 * 2 - 1 = 5, one frame fewer than plain doubling. Sampling in space leaves the frame
    // count alone. The last argument of the upsampling block divides the channels: 8 become 4 with
    // 2 and stay 8 with 1.
    const Case cases[] = {
        {"downsampling in time, 9 frames", std::make_shared<LTXAVVAE::SpaceToDepthDownsample>(8, 16, 2, 1, false), 9,
         {4, 2, 5, 16}},
        {"downsampling in time, 1 frame", std::make_shared<LTXAVVAE::SpaceToDepthDownsample>(8, 16, 2, 1, false), 1,
         {4, 2, 1, 16}},
        {"downsampling in time and space, 9 frames",
         std::make_shared<LTXAVVAE::SpaceToDepthDownsample>(8, 16, 2, 2, false), 9, {2, 1, 5, 16}},
        {"downsampling in space, 3 frames", std::make_shared<LTXAVVAE::SpaceToDepthDownsample>(8, 16, 1, 2, false), 3,
         {2, 1, 3, 16}},
        {"upsampling in time, 3 frames", std::make_shared<LTXAVVAE::DepthToSpaceUpsample>(8, 2, 1, 1), 3,
         {4, 2, 5, 8}},
        {"upsampling in time and space, 3 frames", std::make_shared<LTXAVVAE::DepthToSpaceUpsample>(8, 2, 2, 2), 3,
         {8, 4, 5, 4}},
        {"upsampling in space, 3 frames", std::make_shared<LTXAVVAE::DepthToSpaceUpsample>(8, 1, 2, 1), 3,
         {8, 4, 3, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::BlockParams params;
        // Creates the block's parameters, which forward needs to build the graph. They are never
        // filled, and neither is x, because the graph is not run: the shape of y is known once it
        // is built.
        params.init(*c.block, "b");
        VaeGraph        g;
        ggml_tensor* x = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 4, 2, c.frames_in, 8);
        ggml_tensor* y = nullptr;
        // The table holds both kinds of block through their base class, so the cast decides which
        // forward to call. The other branch assumes an upsampling block without checking, so a
        // third kind in the table would need its own branch.
        if (auto down = std::dynamic_pointer_cast<LTXAVVAE::SpaceToDepthDownsample>(c.block)) {
            y = down->forward(&g.rc, x, true);
        } else {
            y = std::static_pointer_cast<LTXAVVAE::DepthToSpaceUpsample>(c.block)->forward(&g.rc, x, false);
        }
        EXPECT_EQ(shape_of(y), c.out);
    }
}

TEST(LtxVaeBlocks, CausalConvolutionOnOneFrameSeesCopiesOfIt) {
    // Causal or not, the padded clip is three copies of the frame, and one
    // frame comes out.
    const Shape ne{5, 4, 1, 3};
    const auto  frame = vx_test::fixture_values("ltx.one_frame", 5 * 4 * 3, -1.0, 1.0, 1.0 / 1024);
    std::vector<float> copies;
    // Time lies inside the channel dimension, so the three copies are made channel by channel: the
    // 5 * 4 = 20 values of one channel three times, then the next channel. Repeating the whole
    // frame of 60 values would mix channels and frames.
    for (int64_t c = 0; c < 3; ++c) {
        for (int k = 0; k < 3; ++k) {
            copies.insert(copies.end(), frame.begin() + c * 20, frame.begin() + (c + 1) * 20);
        }
    }
    LTXAVVAE::CausalConv3d conv(3, 2);
    vx_test::BlockParams params;
    params.init(conv, "c");
    fill_params(params);
    // the inner convolution pads height and width only
    auto         inner = std::static_pointer_cast<Conv3d>(conv.blocks["conv"]);
    VaeGraph        whole;
    // Three frames go in and one comes out, as this convolution does not pad time. It shares its
    // weights with the block under test, so its result is the reference for both modes.
    const auto   full = whole.run(inner->forward(&whole.rc, whole.f32(copies, {5, 4, 3, 3})));
    for (bool causal : {true, false}) {
        SCOPED_TRACE(causal ? "causal" : "not causal");
        VaeGraph        g;
        ggml_tensor* y = conv.forward(&g.rc, g.f32(frame, ne), causal);
        EXPECT_EQ(shape_of(y), (Shape{5, 4, 1, 2}));
        // Exact equality is intended: once padded, the input is the same three frames through the
        // same weights.
        EXPECT_EQ(g.run(y), full);
    }
}

TEST(LtxVaeBlocks, DepthToSpaceMovesChannelOffsetsIntoWidthHeightAndTime) {
    const int64_t W = 2, H = 3, T = 2, c = 2, ft = 2, fs = 2;
    // 2 output channels times 2 time, 2 height and 2 width offsets make 16 input channels.
    const int64_t C = c * ft * fs * fs;
    std::vector<float> ramp(W * H * T * C);
    for (size_t i = 0; i < ramp.size(); ++i) {
        // Each value is its own index, so an output value tells which input element it came from.
        // The 192 values are exact as floats.
        ramp[i] = static_cast<float>(i);
    }
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "first frame dropped" : "all frames");
        VaeGraph        g;
        ggml_tensor* y = LTXAVVAE::depth_to_space_3d(&g.rc, g.f32(ramp, {W, H, T, C}), c, ft, fs, drop);
        // The dropped frame shortens the output from T * ft = 4 frames to 3 and shifts the
        // remaining ones down by one.
        const int64_t skip = drop ? 1 : 0;
        ASSERT_EQ(shape_of(y), (Shape{W * fs, H * fs, T * ft - skip, c}));
        const auto out = g.run(y);
        for (int64_t o = 0; o < c; ++o)
            for (int64_t t = 0; t < T; ++t)
                for (int64_t it = 0; it < ft; ++it)
                    for (int64_t h = 0; h < H; ++h)
                        for (int64_t ih = 0; ih < fs; ++ih)
                            for (int64_t w = 0; w < W; ++w)
                                for (int64_t iw = 0; iw < fs; ++iw) {
                                    const int64_t ot = t * ft + it - skip;
                                    // With the first frame dropped, t = 0 and it = 0 give -1: that
                                    // element has no place in the output.
                                    if (ot < 0) {
                                        continue;
                                    }
                                    // The output channel is the slowest part of the channel index,
                                    // followed by the time, height and width offsets. With o = 1,
                                    // it = 0, ih = 1 and iw = 1 this is ((2 + 0) * 2 + 1) * 2 + 1
                                    // = 11.
                                    const int64_t ch  = ((o * ft + it) * fs + ih) * fs + iw;
                                    // Flat index into the input, width fastest. Continuing with t
                                    // = 1, h = 2 and w = 0: ((11 * 2 + 1) * 3 + 2) * 2 + 0 = 142.
                                    const float   src = static_cast<float>(((ch * T + t) * H + h) * W + w);
                                    // Flat index into the output, where offsets interleave with
                                    // positions. For the same element, with all frames kept, ot =
                                    // 2 and the index is ((4 + 2) * 6 + 4 + 1) * 4 + 0 + 1 = 165;
                                    // with the first frame dropped, ot = 1 and it is 117.
                                    const int64_t dst =
                                        ((o * (T * ft - skip) + ot) * H * fs + h * fs + ih) * W * fs + w * fs + iw;
                                    ASSERT_EQ(out[dst], src) << o << " " << t << " " << it << " " << h << " " << w;
                                }
    }
}

TEST(LtxVaeNetwork, TinyEncoderMatchesTorch) {
    // Decoder entries are included because this VideoVAE builds both halves, though the encoder
    // alone is exercised.
    const TensorStorageMap cat = catalogue_of(join({tiny_encoder(), tiny_decoder()}));
    LTXAVVAE::VideoVAE       vae(2, false, false, 4, cat, kVaePrefix);
    vx_test::BlockParams   params;
    // Set before init, so that the parameters are created with the catalogue at hand.
    params.catalogue = cat;
    params.init(vae, kVaePrefix);
    fill_params(params);
    auto encoder = std::static_pointer_cast<LTXAVVAE::Encoder>(vae.blocks["encoder"]);
    EXPECT_EQ(describe(encoder->stages),
              (std::vector<std::string>{"res_x/1/1", "compress_space_res/0/2", "compress_time_res/0/1", "res_x/1/1",
                                        "compress_all_res/0/1", "res_x/2/1"}));

    const Shape ne{32, 16, 9, 3};
    const auto  frames = vx_test::fixture_values("ltx.frames", 32 * 16 * 9 * 3, -1.0, 1.0, 1.0 / 1024);
    VaeGraph        g;
    // The encoder itself expects patches, so they are made here: 32 x 16 becomes 8 x 4 with 48
    // channels. The stages then take 8 x 4 x 9 to 4 x 2 x 9, to 4 x 2 x 5 and to 2 x 1 x 3, which
    // is the shape checked next.
    ggml_tensor* moments = encoder->forward(&g.rc, WAN::WanVAE::patchify(&g.rc, g.f32(frames, ne), 4, 1));
    ASSERT_EQ(shape_of(moments), (Shape{2, 1, 3, 256}));
    const auto m = g.run(moments);
    EXPECT_TRUE(vx_test::near(m, ltx_ref("encoder.moments"), 1e-3));
    const int64_t plane = 2 * 1 * 3;
    // The network yields 129 channels, and the 256 are completed by repeating the last: channels
    // 129 to 255 must equal channel 128 exactly.
    for (int64_t ch = 129; ch < 256; ++ch) {
        ASSERT_TRUE(std::equal(m.begin() + ch * plane, m.begin() + (ch + 1) * plane, m.begin() + 128 * plane)) << ch;
    }

    VaeGraph        e;
    // Takes plain frames, as encode makes the patches itself, and returns 128 channels instead of
    // the 256 above. A second graph keeps the two runs apart.
    ggml_tensor* latent = vae.encode(&e.rc, e.f32(frames, ne));
    ASSERT_EQ(shape_of(latent), (Shape{2, 1, 3, 128}));
    EXPECT_TRUE(vx_test::near(e.run(latent), ltx_ref("encode.latent"), 1e-3));
}

TEST(LtxVaeNetwork, TinyDecodersWithAndWithoutTimestepMatchTorch) {
    struct Case {
        const char* what;
        bool        timestep;
        Entries     entries;
        Shape       frames;
        const char* ref;
        double      rel_tol; // of the peak; inputs of 128-wide convolutions rounded to half precision
                             // land on the other side of a rounding step now and then
    };
    // In the first case 2 x 2 x 2 grows to 4 x 4 x 3, then 4 x 4 x 5, then 8 x 8 x 5, and the 4 x
    // 4 patches bring it to 32 x 32. In the second, one doubling in space and the patches give 16
    // x 16, with the frames still 2.
    const Case cases[] = {
        {"no timestep, 32 wide", false, tiny_decoder(), {32, 32, 5, 3}, "decode.frames", 0.0},
        {"timestep 0.05, 128 wide", true, tiny_timestep_decoder(), {16, 16, 2, 3}, "decode_t.frames", 1e-4},
    };
    const Shape ne{2, 2, 2, 128};
    const auto  latent = vx_test::fixture_values("ltx.latent", 2 * 2 * 2 * 128, -1.0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TensorStorageMap cat = catalogue_of(c.entries);
        // Decoding alone is asked for, which is why these catalogues may lack encoder entries; in
        // the refusal tests a missing encoder input width throws.
        LTXAVVAE::VideoVAE       vae(2, true, c.timestep, 4, cat, kVaePrefix);
        EXPECT_EQ(vae.blocks.count("encoder"), 0u);
        vx_test::BlockParams params;
        params.catalogue = cat;
        params.init(vae, kVaePrefix);
        fill_params(params);
        // The parameter must exist exactly when the decoder is conditioned on the timestep;
        // otherwise weights would be expected that such a checkpoint does not have.
        EXPECT_EQ(params.tensors.count(kVaePrefix + ".decoder.last_scale_shift_table"), c.timestep ? 1u : 0u);

        VaeGraph        g;
        // One value for the whole clip, or a null pointer for the decoder that takes none.
        ggml_tensor* t   = c.timestep ? g.f32({0.05f}, {1, 1, 1, 1}) : nullptr;
        ggml_tensor* out = vae.decode(&g.rc, g.f32(latent, ne), t);
        ASSERT_EQ(shape_of(out), c.frames);
        EXPECT_TRUE(vx_test::near(g.run(out), ltx_ref(c.ref), 1e-3, c.rel_tol));
    }
}
