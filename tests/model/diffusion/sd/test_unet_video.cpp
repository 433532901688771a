// The UNet over video batches against the torch re-implementation of
// tests/fixtures/unet_sd/generate.py: the small SD 1.x network with
// AnimateDiff motion modules (with and without the middle module, and as the
// image network on one frame), the SVD layout over one clip, and the frame
// counts these networks cannot evaluate refused before a graph is built.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/diffusion/sd/unet.h"
#include "model/diffusion/sd/unet_sd_fixture.h"
#include "support/capture.h"
#include "support/fixture_values.h"

namespace {

using vx_test::fixture_values;
using vx_test::near;
using vx_test::unet_sd::input;
using vx_test::unet_sd::ref;

// The trailing dot matters because names are built by plain concatenation, whereas adopt_unet
// hands the runner the same prefix without it.
const std::string kVideoPrefix = "model.diffusion_model.";
constexpr int     kVideoThreads = 1;
constexpr double  kVideoTol     = 2e-3;

// Chooses which motion module weights VideoUNet lists in its catalogue. Both without_mid and
// with_mid list the down-block weight, and with_mid adds the middle-block one.
enum class Motion { none, without_mid, with_mid };

// The networks of generate.py: SD 1.x at model_channels 32 with the motion
// modules asked for, or the SVD layout at model_channels 64 with a 32-wide y.
struct VideoUNet {
    // Owns the runner and its weights. The raw pointer below only borrows from it, so it must not
    // be used once this struct is gone.
    vx_test::ResidentRunner<UNetModelRunner> resident;
    UNetModelRunner*                         runner = nullptr;

    explicit VideoUNet(VXVersion version, Motion motion = Motion::none) {
        TensorStorageMap catalogue;
        // The full name is both the map key and the name inside the entry. Extents are in ggml
        // order, innermost first, so a linear weight reads {inputs, outputs}.
        auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne) {
            catalogue[kVideoPrefix + name] = TensorStorage(kVideoPrefix + name, type, ne.data(), static_cast<int>(ne.size()), 0);
        };
        // The catalogue lists only a handful of weights, and their extents carry the layout. Here
        // the first convolution takes 8 channels, which are the 4 of x plus the 4 of concat in the
        // SVD test, and the label embedding takes the 32-wide y.
        if (version == VERSION_SVD) {
            add("input_blocks.0.0.weight", GGML_TYPE_F16, {3, 3, 8, 64});
            add("time_embed.0.weight", GGML_TYPE_F32, {64, 256});
            add("label_emb.0.0.weight", GGML_TYPE_F32, {32, 256});
            add("out.2.weight", GGML_TYPE_F16, {3, 3, 64, 4});
            add("input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", GGML_TYPE_F32, {64, 64});
        } else {
            add("input_blocks.0.0.weight", GGML_TYPE_F16, {3, 3, 4, 32});
            add("time_embed.0.weight", GGML_TYPE_F32, {32, 128});
            add("out.2.weight", GGML_TYPE_F16, {3, 3, 32, 4});
            add("input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", GGML_TYPE_F32, {64, 32});
        }
        // Added for both motion variants at the width of the first level, 32. The middle module
        // below is 128 wide, four times that.
        if (motion != Motion::none) {
            add("motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight", GGML_TYPE_F32,
                {32, 32});
        }
        if (motion == Motion::with_mid) {
            add("motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight", GGML_TYPE_F32,
                {128, 128});
        }
        // Order matters: adoption places the weights with undefined contents, so the fill has to
        // come after it, and resident.runner is only set once adoption is done.
        vx_test::adopt_unet(resident, catalogue, version);
        runner = resident.runner.get();
        vx_test::fill_unet_sd_params(resident.tensors);
    }
};

TEST(UNetVideo, AnimateDiffMatchesTorch) {
    struct Case {
        const char* what;
        Motion      motion;
        const char* ref;
    };
    // The runs differ only in whether the middle module exists, so each needs its own reference
    // array while x, timesteps and context are shared.
    const Case cases[] = {
        {"with the middle module", Motion::with_mid, "animatediff"},
        {"without it: the middle block is followed by no module", Motion::without_mid, "animatediff_nomid"},
    };
    // One clip of 3 frames; the frame count is the batch (-1).
    const vx::Tensor<float> x         = input("unet_sd.x3", {16, 16, 4, 3}, -2, 2);
    // One timestep per frame, all different, so a network that applied a single timestep to the
    // whole clip would miss the reference.
    const vx::Tensor<float> timesteps = vx::Tensor<float>({3}, {981.0f, 500.0f, 120.5f});
    const vx::Tensor<float> context   = input("unet_sd.context3", {64, 7, 3}, -2, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoUNet unet(VERSION_SD1, c.motion);
        // Checked before computing: a catalogue not recognised as having motion modules would
        // otherwise show up only as a numeric mismatch. A failed ASSERT leaves the whole test, so
        // the second case does not run either.
        ASSERT_TRUE(unet.runner->unet_config.has_motion_module);
        const vx::Tensor<float> out = unet.runner->compute(kVideoThreads, x, timesteps, context, {}, {}, -1, {}, 0.0f, {}, 1.0f);
        ASSERT_EQ(out.shape(), (vx::TensorShape{16, 16, 4, 3}));
        EXPECT_TRUE(near(out.values(), ref(c.ref), kVideoTol));
    }
}

TEST(UNetVideo, OneFrameIsTheImageNetwork) {
    // The first image of the plain case: the motion modules do not run.
    VideoUNet               unet(VERSION_SD1, Motion::with_mid);
    // Values for both images of the plain case are drawn, then cut to the first. The batch is the
    // outermost extent, so image 0 is the leading 16 * 16 * 4 = 1024 of 2048 values, and its
    // context the leading 64 * 7 = 448 of 896.
    const std::vector<float> x2   = fixture_values("unet_sd.x", 16 * 16 * 4 * 2, -2, 2);
    const std::vector<float> ctx2 = fixture_values("unet_sd.context", 64 * 7 * 2, -2, 2);
    const vx::Tensor<float>  x({16, 16, 4, 1}, std::vector<float>(x2.begin(), x2.begin() + 16 * 16 * 4));
    const vx::Tensor<float>  context({64, 7, 1}, std::vector<float>(ctx2.begin(), ctx2.begin() + 64 * 7));
    const vx::Tensor<float>  timesteps({1}, {981.0f});
    // With -1 the frame count is the batch, here 1, although this network does hold motion
    // modules.
    const vx::Tensor<float>  out = unet.runner->compute(kVideoThreads, x, timesteps, context, {}, {}, -1, {}, 0.0f, {}, 1.0f);
    const std::vector<float>& plain = ref("plain");
    // Guards the iterator arithmetic below, which would run past the end of a shorter array. The
    // reference holds two images, and only the first is compared.
    ASSERT_EQ(plain.size(), 16u * 16 * 4 * 2);
    EXPECT_TRUE(near(out.values(), std::vector<float>(plain.begin(), plain.begin() + 16 * 16 * 4), kVideoTol));
}

TEST(UNetVideo, SvdEvaluatesOneClip) {
    VideoUNet unet(VERSION_SVD);
    // Both numbers come from the catalogue: 64 is the output width of the first convolution, 32
    // the input width of the label embedding.
    EXPECT_EQ(unet.runner->unet_config.model_channels, 64);
    EXPECT_EQ(unet.runner->unet_config.adm_in_channels, 32);
    const vx::Tensor<float> x         = input("unet_sd.svd_x", {8, 8, 4, 3}, -2, 2);
    // The clip has 3 frames, but concat and y are given once, with a batch of 1, for all of them.
    // Timesteps and context stay per frame.
    const vx::Tensor<float> concat    = input("unet_sd.svd_concat", {8, 8, 4, 1}, -2, 2);
    const vx::Tensor<float> y         = input("unet_sd.svd_y", {32, 1}, -1, 1);
    const vx::Tensor<float> timesteps = vx::Tensor<float>({3}, {981.0f, 500.0f, 120.5f});
    const vx::Tensor<float> context   = input("unet_sd.context3", {64, 7, 3}, -2, 2);
    const vx::Tensor<float> out =
        unet.runner->compute(kVideoThreads, x, timesteps, context, concat, y, -1, {}, 0.0f, {}, 1.0f);
    ASSERT_EQ(out.shape(), (vx::TensorShape{8, 8, 4, 3}));
    EXPECT_TRUE(near(out.values(), ref("svd"), kVideoTol));
}

TEST(UNetVideo, FrameCountsThatCannotRunAreRefused) {
    // Both networks are built once and outlive the table below, whose entries hold raw pointers to
    // their runners.
    VideoUNet svd(VERSION_SVD);
    VideoUNet animated(VERSION_SD1, Motion::without_mid);
    struct Case {
        const char*      what;
        UNetModelRunner* runner;
        int64_t          batch;
        int              frames;
        const char*      message;
    };
    // The first two rows ask for 2 frames in batches of 3 and 4. The second shows that a batch
    // divisible by the frame count is refused too. The third passes -1, so the batch of 33 becomes
    // the frame count, one above the limit of 32.
    const Case cases[] = {
        {"SVD: two frames of a batch of three", svd.runner, 3, 2,
         "unet: SVD evaluates one clip of the whole batch (2 frames, batch of 3)"},
        {"motion modules: two clips in one batch", animated.runner, 4, 2,
         "unet: AnimateDiff motion modules evaluate one clip of the whole batch (2 frames, batch of 4)"},
        {"motion modules: more frames than the positional tables hold", animated.runner, 33, -1,
         "unet: AnimateDiff motion modules position at most 32 frames, got 33"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the SVD network takes concat and y; the animated one gets empty tensors for both.
        const bool is_svd = c.runner == svd.runner;
        const vx::Tensor<float> x       = input("x", {8, 8, 4, c.batch}, -1, 1);
        // One timestep and one context are enough whatever the batch, since the call is expected
        // to stop before these inputs are evaluated.
        const vx::Tensor<float> t       = vx::Tensor<float>({1}, {500.0f});
        const vx::Tensor<float> context = input("ctx", {64, 7, 1}, -1, 1);
        const vx::Tensor<float> concat  = is_svd ? input("cc", {8, 8, 4, 1}, -1, 1) : vx::Tensor<float>();
        const vx::Tensor<float> y       = is_svd ? input("y", {32, 1}, -1, 1) : vx::Tensor<float>();
        // A fresh capture for each case, so that the count below belongs to this call alone.
        vx_test::LogCapture     log;
        // A refusal has two visible parts: an empty result and the exact message logged once.
        // Checking both tells it from a failure for some other reason.
        EXPECT_TRUE(c.runner->compute(kVideoThreads, x, t, context, concat, y, c.frames, {}, 0.0f, {}, 1.0f).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
}

} // namespace
