// The ZoduRuv-U3 autoencoder network against the torch re-implementation of
// tests/fixtures/minimax_h3_vae/generate.py: the encoder at stage-0 width 32
// (video and single-frame), the transformer decoder at hidden 128 with full and
// windowed attention and 4 or 1 frames a patch; the released encoder's output
// shape on a 17-frame 256 x 256 clip; the frame sizes the encoder refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/minimax_h3/minimax_h3_vae_network.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using MiniMaxH3VAE::MiniMaxH3VAEConfig;
using MiniMaxH3VAE::MiniMaxH3VideoVAE;
using VaeNetworkShape = std::vector<int64_t>;

// Runs small MiniMaxH3VideoVAE networks, filled with reproducible weights, and compares their
// outputs with stored reference arrays. Each numeric case goes from config_of through
// BlockParams::init and fill_fan_in to a Graph, where encode or decode builds the tensors and run
// computes them. The weights must be registered by init before fill_fan_in can walk over them. The
// reference arrays are read on first use and shared by the tests. The last two tests compute no
// graph: one reads the output shape of a built graph, the other checks size messages.
const std::vector<float>& vae_network_h3_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/minimax_h3_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// A ggml tensor has four extents, unused trailing ones being 1, so expected shapes need all four
// entries, with channels last.
VaeNetworkShape shape_of(const ggml_tensor* t) {
    return VaeNetworkShape(t->ne, t->ne + 4);
}

void fill_fan_in(vx_test::BlockParams& params) {
    for (const auto& [name, t] : params.tensors) {
        // Values are derived from the tensor's name and shape, so no weights need storing.
        // ggml_n_dims leaves out trailing extents of 1.
        params.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

struct Graph : vx_test::HelperGraph {
    Graph() : vx_test::HelperGraph(nullptr, 65536) {
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
    // The three values sit on the fourth axis to line up with the channels of [W, H, T, 3].
    ggml_tensor* mean() { return f32({0.485f, 0.456f, 0.406f}, 1, 1, 1, 3); }
    ggml_tensor* std() { return f32({0.229f, 0.224f, 0.225f}, 1, 1, 1, 3); }
};

// Encoder stage 0 of 32 channels, decoder of 2 blocks at hidden 128.
MiniMaxH3VAEConfig config_of(int patch_size_t, bool sol) {
    MiniMaxH3VAEConfig c;
    c.patch_size_t     = patch_size_t;
    c.sol              = sol;
    c.hidden_size      = 128;
    c.layers           = 2;
    c.encoder_channels = 32;
    return c;
}

// Every 7th value, as the fixture stores the large outputs.
std::vector<float> every_7th(const std::vector<float>& v) {
    std::vector<float> out;
    // The stride has to equal the fixture's. It is coprime to the 32-pixel rows, so the sampled
    // column shifts from row to row.
    for (size_t i = 0; i < v.size(); i += 7) {
        out.push_back(v[i]);
    }
    return out;
}

} // namespace

TEST(MiniMaxH3VaeNetwork, EncoderMatchesTorchAtWidth32) {
    struct Case {
        const char* what;
        int         patch_size_t;
        const char* frames;
        VaeNetworkShape       in;
        VaeNetworkShape       out;
        const char* ref;
    };
    // Sides shrink by 16 rounding down, so 34 and 32 both give 2. Five frames give 1 + (5 - 1) / 4
    // = 2 latent frames. The single frame keeps 24 means and 24 log-variances, hence 48 channels.
    const Case cases[] = {
        {"video: 5 frames of 34x32 keep the 24 mean channels", 4, "enc.frames", {34, 32, 5, 3}, {2, 2, 2, 24},
         "enc.video"},
        {"single frame: mean and log-variance", 1, "enc.frame", {32, 34, 1, 3}, {2, 2, 1, 48}, "enc.single"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MiniMaxH3VideoVAE    vae(config_of(c.patch_size_t, false));
        vx_test::BlockParams params;
        params.init(vae, "vae");
        fill_fan_in(params);
        Graph        g;
        const auto   frames = vx_test::fixture_values(c.frames, c.in[0] * c.in[1] * c.in[2] * 3, 0.0, 1.0);
        ggml_tensor* out    = vae.encode(&g.rc, g.f32(frames, c.in[0], c.in[1], c.in[2], 3), g.mean(), g.std());
        // A wrong shape ends the whole test here, so values are compared only between outputs of
        // the expected layout.
        ASSERT_EQ(shape_of(out), c.out);
        // Twenty-odd half-precision convolutions in a row: relative to the peak.
        EXPECT_TRUE(vx_test::near(g.run(out), vae_network_h3_ref(c.ref), 1e-3, 1e-3));
    }
}

TEST(MiniMaxH3VaeNetwork, DecoderMatchesTorchWithFullAndWindowedAttention) {
    struct Case {
        const char* what;
        int         patch_size_t;
        bool        sol;
        int64_t     T;
        int64_t     frames;
        const char* ref;
        bool        image_2d = false;
    };
    // Windowed decoding with 4 frames a patch turns each full group of five latent frames into 17
    // frames, and a group's first latent into one: 6 latents give 17 + 1 = 18, where full
    // attention gives 4 * 6 = 24.
    const Case cases[] = {
        {"full attention, 4 frames a patch: 4T frames", 4, false, 6, 24, "dec.full4"},
        {"windowed, 4 frames a patch: 6 latent frames give 18", 4, true, 6, 18, "dec.sol4"},
        {"windowed, 1 frame a patch: T frames", 1, true, 6, 6, "dec.sol1"},
        {"full attention, 1 frame a patch, one latent frame", 1, false, 1, 1, "dec.full1"},
        {"2-D image variant: 2-D latent convolution, rows and columns rotated", 1, false, 1, 1, "dec.image2d", true},
    };
    const int64_t W = 2, H = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MiniMaxH3VAEConfig config = config_of(c.patch_size_t, c.sol);
        config.image_2d           = c.image_2d;
        MiniMaxH3VideoVAE        vae(config);
        vx_test::BlockParams     params;
        params.init(vae, "vae");
        // These parameter counts check that the configuration built the intended variant: the mask
        // token belongs to full attention with 4 frames a patch, scale2 to windowed blocks.
        EXPECT_EQ(params.tensors.count("vae.decoder.mask_token"), c.patch_size_t != 1 && !c.sol ? 1u : 0u);
        EXPECT_EQ(params.tensors.count("vae.decoder.blocks.1.scale2"), c.sol ? 1u : 0u);
        // The 2-D variant keeps a 1 x 1 kernel with separate 24 x 24 channel axes. The others fold
        // both channel axes into 24 * 24 = 576, since a 3-D kernel with two channel axes would
        // need five dimensions.
        EXPECT_EQ(shape_of(params.at("vae.post_quant_conv.weight")),
                  (c.image_2d ? VaeNetworkShape{1, 1, 24, 24} : VaeNetworkShape{1, 1, 1, 576}));
        fill_fan_in(params);

        Graph        g;
        // Copies a plan's integer table into a graph input; a one-dimensional table gets a second
        // extent of 1.
        auto         input = [&](const vx::Tensor<int>& t) {
            const VaeNetworkShape& s = t.shape();
            return g.typed<int32_t>(GGML_TYPE_I32, std::vector<int32_t>(t.values().begin(), t.values().end()), s[0],
                                    s.size() > 1 ? s[1] : 1);
        };
        const auto   rope = MiniMaxH3VAE::build_rope(config, W, H, c.T, false);
        ggml_tensor* pe   = g.f32(rope.values(), 2, 2, rope.shape()[2], rope.shape()[3]);
        ggml_tensor* pe_shifted = nullptr;
        MiniMaxH3VAE::SolAttentionPlan aligned(W, H, c.T, false), shifted(W, H, c.T, true);
        MiniMaxH3VAE::SolInputsPair    inputs;
        if (c.sol) {
            const auto rs = MiniMaxH3VAE::build_rope(config, W, H, c.T, true);
            pe_shifted    = g.f32(rs.values(), 2, 2, 24, rs.shape()[3]);
            // Order matters: entry 0 is the aligned plan, entry 1 the shifted one.
            inputs        = {aligned.bind(input), shifted.bind(input)};
            // The identity index must cover the longer of the shifted rope and three rows per
            // output frame, which is 3 * 18 = 54 for dec.sol4. Both plans share the one tensor.
            const int64_t     L = std::max<int64_t>(rs.shape()[3], 3 * c.frames);
            std::vector<int32_t> rows(L);
            for (int64_t i = 0; i < L; ++i) {
                rows[i] = static_cast<int32_t>(i);
            }
            inputs[0].row_index = inputs[1].row_index = g.typed<int32_t>(GGML_TYPE_I32, rows, L);
        }
        const auto   z   = vx_test::fixture_values("dec.z", W * H * c.T * 24, -1.0, 1.0);
        // Full attention passes null for both the shifted rope and the plan inputs.
        ggml_tensor* out = vae.decode(&g.rc, g.f32(z, W, H, c.T, 24), pe, pe_shifted, c.sol ? &inputs : nullptr,
                                      g.mean(), g.std());
        ASSERT_EQ(shape_of(out), (VaeNetworkShape{16 * W, 16 * H, c.frames, 3}));
        EXPECT_TRUE(vx_test::near(every_7th(g.run(out)), vae_network_h3_ref(c.ref), 1e-3));
    }
}

// The released widths: the graph of a 17-frame 256 x 256 clip is built (not
// computed) and gives the latent shape.
TEST(MiniMaxH3VaeNetwork, ReleasedEncoderTurns17FramesOf256IntoFiveLatentFrames) {
    for (int patch_size_t : {4, 1}) {
        SCOPED_TRACE(patch_size_t);
        MiniMaxH3VAEConfig config; // the released widths
        config.patch_size_t = patch_size_t;
        // Encoding does not depend on the decoder's depth, so one block keeps the weight context
        // small.
        config.layers       = 1;
        MiniMaxH3VideoVAE vae(config);
        // The last field is no_alloc: the context holds tensor descriptions without data, which is
        // enough to read shapes.
        ggml_context*     wctx = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
        vae.init(wctx, {}, "vae");
        ggml_context*     gctx = ggml_init({ggml_tensor_overhead() * 262144, nullptr, true});
        GGMLRunnerContext rc;
        rc.ggml_ctx        = gctx;
        const int64_t T    = patch_size_t == 4 ? 17 : 1;
        ggml_tensor*  x    = ggml_new_tensor_4d(gctx, GGML_TYPE_F32, 256, 256, T, 3);
        ggml_tensor*  mean = ggml_new_tensor_4d(gctx, GGML_TYPE_F32, 1, 1, 1, 3);
        // The mean tensor also serves as the standard deviation, because only its shape matters in
        // a graph that is never computed.
        ggml_tensor*  out  = vae.encode(&rc, x, mean, mean);
        // EXPECT rather than ASSERT, so a mismatch still reaches the two ggml_free calls below.
        EXPECT_EQ(shape_of(out), (VaeNetworkShape{16, 16, patch_size_t == 4 ? 5 : 1, patch_size_t == 4 ? 24 : 48}));
        ggml_free(gctx);
        ggml_free(wctx);
    }
}

TEST(MiniMaxH3VaeNetwork, FramesWithASideBelow32PixelsAreRefused) {
    EXPECT_EQ(MiniMaxH3VAE::frame_size_error(32, 32), "");
    // A side need not be a multiple of 16 or 32.
    EXPECT_EQ(MiniMaxH3VAE::frame_size_error(256, 33), "");
    // One short side is enough for refusal, on either axis. The first pair spells out its type so
    // that the list's element type can be deduced.
    for (auto [w, h] : {std::pair<int64_t, int64_t>{31, 64}, {64, 31}, {16, 16}, {1, 1}}) {
        const std::string error = MiniMaxH3VAE::frame_size_error(w, h);
        // The message has to name the size width first, such as 31x64.
        EXPECT_NE(error.find(std::to_string(w) + "x" + std::to_string(h)), std::string::npos) << error;
    }
}
