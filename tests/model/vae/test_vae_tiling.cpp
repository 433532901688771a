// The autoencoder base: tile sizing, spatial tiles blended back into the
// untiled result (toy networks whose every output pixel depends on one latent
// pixel, so tiling must not change a value), temporal windows, the pixel
// range mapping, failures, and the identity autoencoder.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/tensor/tensor_ops.h"
#include "model/vae/vae.h"
#include "pipeline/fake_vae.h"
#include "runtime/tiling.h"
#include "support/capture.h"

namespace {

// The static local is set up on the first call and then handed out again, so the toy networks and
// the FakeVAE below share one backend. Nothing in these tests frees it.
ggml_backend_t tiling_cpu() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

// A fixed seed gives the same tensor on each run. The tests compare two passes over the same
// tensor, so they depend on no particular value.
vx::Tensor<float> random_tensor(vx::TensorShape shape, uint32_t seed) {
    vx::Tensor<float> t(shape);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : t.values()) {
        v = dist(rng);
    }
    return t;
}

// A shape mismatch is recorded as a test failure without stopping, and the loop then runs to the
// smaller size so that it cannot read past either tensor. An empty tensor on either side yields 0,
// so the shape check alone has to catch an empty result.
float max_abs_diff(const vx::Tensor<float>& a, const vx::Tensor<float>& b) {
    EXPECT_EQ(a.shape(), b.shape());
    float d = 0.0f;
    for (size_t i = 0; i < std::min(a.values().size(), b.values().size()); i++) {
        d = std::max(d, std::fabs(a.values()[i] - b.values()[i]));
    }
    return d;
}

// A toy autoencoder: decoding repeats each latent pixel f x f times (and,
// for videos with a temporal scale, repeats frames causally), encoding
// averages f x f blocks. Records what it saw.
class ToyVAE : public VAE {
public:
    // The defaults give a network without temporal tiling that keeps the frame count. The temporal
    // tests pass a scale of 4 and true instead.
    explicit ToyVAE(VXVersion version, int temporal_scale = 1, bool temporal = false)
        : VAE(version, tiling_cpu(), "toy", nullptr), temporal_scale_(temporal_scale), temporal_(temporal) {}

    // Pixels per latent along x and y. It has to agree with the factor the base class uses for the
    // version, which is 8 for VERSION_SD1. The temporal tests set it to 1 so that only time is
    // stretched.
    int factor = 8;
    int calls  = 0;
    int fail_on_call = 0; // 1-based; 0: never
    // Holds the flag as it stood during the latest network call, which can differ from circular_x
    // after decode() returns.
    bool saw_circular_x = false;
    float first_value   = 0.0f;
    // Axis 2 of the input of each call that did not fail. This is the frame count for 5-D video,
    // but the channel count for a 4-D image.
    std::vector<int64_t> frames_seen;

    std::string get_desc() override { return "toy_vae"; }
    bool supports_temporal_tiling(VAETemporalDirection d) const override {
        return temporal_ && d == VAETemporalDirection::Decode;
    }
    int get_temporal_tile_output_scale(VAETemporalDirection) const override { return temporal_scale_; }

    // The counter goes up before the comparison, which makes fail_on_call 1-based and lets calls
    // include the failing call. An empty tensor is how a failure is reported to the base class. A
    // failed call leaves no entry in frames_seen.
    vx::Tensor<float> _compute(int, const vx::Tensor<float>& x, bool decode) override {
        calls++;
        saw_circular_x = circular_x;
        first_value    = x.values().empty() ? 0.0f : x.values()[0];
        if (fail_on_call == calls) {
            return {};
        }
        if (x.dim() >= 3) {
            frames_seen.push_back(x.shape()[2]);
        }
        return decode ? upsample(x) : pool(x);
    }
    int get_encoder_output_channels(int c) override { return c; }
    // This and the two latent conversions below are identities, so the numbers a test sees are
    // changed only by the base class and by upsample() or pool().
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw, const std::shared_ptr<RNG>&) override {
        return raw;
    }
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& l) override { return l; }
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& l) override { return l; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

private:
    // Output frame j of a clip of T frames comes from input frame ceil(j / s).
    vx::Tensor<float> upsample(const vx::Tensor<float>& x) const {
        vx::TensorShape shape = x.shape();
        const int64_t W = shape[0], H = shape[1];
        const bool video      = shape.size() == 5 && temporal_scale_ > 1;
        const int64_t T       = video ? shape[2] : 1;
        // The first frame yields one output frame and each later one yields temporal_scale_
        // frames: 4 frames at scale 4 give 3 * 4 + 1 = 13.
        const int64_t T_out   = video ? (T - 1) * temporal_scale_ + 1 : 1;
        shape[0]              = W * factor;
        shape[1]              = H * factor;
        if (video) {
            shape[2] = T_out;
        }
        vx::Tensor<float> out(shape);
        // Whatever lies beyond width, height and frames is handled as separate planes. An image
        // has T = 1 here, so its channels count as planes: {20, 12, 4, 1} gives 4.
        const int64_t planes = x.numel() / (W * H * T);
        for (int64_t p = 0; p < planes; p++) {
            for (int64_t t = 0; t < T_out; t++) {
                // Integer form of the ceiling. At scale 4, output frame 0 reads input 0, frames 1
                // to 4 read input 1, and frame 5 reads (5 + 3) / 4 = 2. No output frame depends on
                // a later input than this, so a window of a clip can reproduce its part of the
                // whole.
                const int64_t src_t = video ? (t + temporal_scale_ - 1) / temporal_scale_ : t;
                for (int64_t y = 0; y < H * factor; y++) {
                    for (int64_t c = 0; c < W * factor; c++) {
                        // Width is the fastest axis, then height, frames and planes. Dividing y
                        // and c by factor maps a whole block of output pixels to one latent pixel,
                        // so a tile edge cannot alter a value inside the tile.
                        out.values()[((p * T_out + t) * H * factor + y) * W * factor + c] =
                            x.values()[((p * T + src_t) * H + y / factor) * W + c / factor];
                    }
                }
            }
        }
        return out;
    }
    // Sizes are divided with truncation, so pixels beyond the last full block are ignored. A tile
    // matches the whole pass only if it starts on a multiple of factor, because otherwise its
    // blocks would cover other pixels.
    vx::Tensor<float> pool(const vx::Tensor<float>& x) const {
        vx::TensorShape shape = x.shape();
        const int64_t W = shape[0], H = shape[1];
        shape[0] = W / factor;
        shape[1] = H / factor;
        vx::Tensor<float> out(shape);
        // Unlike upsample(), frames are not treated apart here: they count as planes, and encoding
        // keeps their number.
        const int64_t planes = x.numel() / (W * H);
        for (int64_t p = 0; p < planes; p++) {
            for (int64_t y = 0; y < H / factor; y++) {
                for (int64_t c = 0; c < W / factor; c++) {
                    float sum = 0.0f;
                    for (int dy = 0; dy < factor; dy++) {
                        for (int dx = 0; dx < factor; dx++) {
                            sum += x.values()[(p * H + y * factor + dy) * W + c * factor + dx];
                        }
                    }
                    out.values()[(p * (H / factor) + y) * (W / factor) + c] = sum / (float)(factor * factor);
                }
            }
        }
        return out;
    }

    int temporal_scale_;
    bool temporal_;
};

// The size is in image pixels and applies to both axes. 0 leaves the choice to the default, which
// the TileSizes cases show to be 256 pixels: 32 latents at factor 8.
vx::TilingConfig tiled(int size_px = 0, float overlap = 0.5f) {
    vx::TilingConfig t;
    t.enabled        = true;
    t.tile_size_w    = size_px;
    t.tile_size_h    = size_px;
    t.target_overlap = overlap;
    return t;
}

} // namespace

TEST(VaeTiling, AxisPlans) {
    struct Case {
        int size, tile;
        float overlap;
        bool circular;
        std::vector<std::vector<int>> spans; // start, before, after
    };
    // The 100/32 case shows uneven spacing. Four tiles leave 100 - 32 = 68 to cover in three steps
    // of 22.67, so the starts are 0, 22, 45 and 68 and the overlaps 32 - 22 = 10, then 9 and 9.
    // With wrap-around the last 64/32 tile starts at 48 and runs on into the beginning, so no span
    // has a bare edge. An axis that fits into one tile gets one span without overlap, circular or
    // not.
    const Case cases[] = {
        {64, 32, 0.5f, false, {{0, 0, 16}, {16, 16, 16}, {32, 16, 0}}},
        {64, 32, 0.5f, true, {{0, 16, 16}, {16, 16, 16}, {32, 16, 16}, {48, 16, 16}}},
        {100, 32, 0.0f, false, {{0, 0, 10}, {22, 10, 9}, {45, 9, 9}, {68, 9, 0}}},
        {64, 32, 0.0f, false, {{0, 0, 16}, {16, 16, 16}, {32, 16, 0}}},
        {40, 32, 0.5f, false, {{0, 0, 24}, {8, 24, 0}}},
        {32, 32, 0.5f, false, {{0, 0, 0}}},
        {20, 64, 0.5f, true, {{0, 0, 0}}},
        {3, 1, 0.5f, false, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << "/" << c.tile << "/" << c.overlap << "/" << c.circular);
        // Spans are flattened to plain integer lists so that one EXPECT_EQ compares count, order
        // and fields, and prints both sides on failure.
        std::vector<std::vector<int>> got;
        for (const vx_tiling_span& s : vx_tiling_plan_axis(c.size, c.tile, c.overlap, c.circular)) {
            got.push_back({s.start, s.overlap_before, s.overlap_after});
        }
        EXPECT_EQ(got, c.spans);
    }
}

// Blend weights sum to one everywhere (a function returning ones gives
// ones), with and without wrap-around, in both directions of scale.
TEST(VaeTiling, BlendWeightsSumToOne) {
    struct Case {
        int in_w, in_h, out_w, out_h, scale, tile;
        float overlap;
        bool cx, cy;
    };
    // The first three cases enlarge, the fourth shrinks and the last keeps the size. Tile 7 with
    // overlap 0.3 and tile 10 on 33 by 17 are there because the tiles do not divide the axes
    // evenly.
    const Case cases[] = {
        {20, 12, 160, 96, 8, 8, 0.5f, false, false}, {20, 12, 160, 96, 8, 8, 0.0f, false, false},
        {20, 12, 160, 96, 8, 7, 0.3f, true, true},   {160, 96, 20, 12, 8, 8, 0.5f, false, true},
        {33, 17, 33, 17, 1, 10, 0.25f, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in_w << "->" << c.out_w << " tile " << c.tile << " circ " << c.cx << c.cy);
        // Only the shape of this tensor matters, since the callback below never reads its values.
        vx::Tensor<float> input({c.in_w, c.in_h, 2, 1});
        int tiles             = 0;
        vx::Tensor<float> out = process_tiles_2d(
            input, c.out_w, c.out_h, c.scale, c.tile, c.tile, c.overlap, c.cx, c.cy,
            [&](const vx::Tensor<float>& t) {
                tiles++;
                vx::TensorShape s = t.shape();
                // The width tells the direction. The 33 to 33 case takes the else branch, where
                // dividing by a scale of 1 changes nothing.
                if (c.out_w > c.in_w) {
                    s[0] *= c.scale;
                    s[1] *= c.scale;
                } else {
                    s[0] /= c.scale;
                    s[1] /= c.scale;
                }
                // With each tile equal to one, a blended pixel is just the sum of the weights that
                // fell on it. A gap would show as less than 1 and an unnormalised overlap as more.
                return vx::Tensor<float>::full(s, 1.0f);
            },
            true);
        ASSERT_EQ(out.shape(), (vx::TensorShape{c.out_w, c.out_h, 2, 1}));
        // A single tile would return ones without any blending, and the check below would then
        // prove nothing.
        EXPECT_GT(tiles, 1);
        // The assertion is fatal, so the first bad pixel ends the test instead of printing
        // thousands of failures.
        for (float v : out.values()) {
            ASSERT_NEAR(v, 1.0f, 1e-6f);
        }
    }
}

TEST(VaeTiling, TileSizes) {
    // Expected tile sizes are in latents, while TilingConfig gives absolute sizes in image pixels.
    // For refused cases only the error text is compared, and the zeros in the size columns are not
    // used.
    struct Case {
        const char* what;
        VXVersion version;
        vx::TilingConfig tiling;
        int64_t latent_w, latent_h;
        bool ok;
        int tile_w, tile_h;
        float overlap;
        const char* error;
    };
    // Relative sizes are used where the absolute ones are 0. A value of 2 asks for two tiles
    // across the axis: 60 latents with overlap 0.5 give 60 / 1.5 = 40. A value of 0.5 asks for
    // that share of the axis: 64 * 0.5 = 32.
    auto rel = [](float w, float h, float overlap) {
        vx::TilingConfig t = tiled(0, overlap);
        t.rel_size_w       = w;
        t.rel_size_h       = h;
        return t;
    };
    auto sizes = [](int w, int h) {
        vx::TilingConfig t = tiled();
        t.tile_size_w      = w;
        t.tile_size_h      = h;
        return t;
    };
    // Pixels are divided by the version's factor and capped to the latent, so the default 256
    // gives 32, 16, 8 or 256 for factors 8, 16, 32 and 1. The smallest accepted tile is 4 latents,
    // or the whole axis if that is shorter. That is why 16 pixels, or 2 latents, are refused on 64
    // latents (4 * 8 = 32) and on 3 latents (3 * 8 = 24) but accepted on 2.
    const Case cases[] = {
        {"defaults at factor 8", VERSION_SD1, tiled(), 64, 64, true, 32, 32, 0.5f, nullptr},
        {"defaults capped to the latent", VERSION_SD1, tiled(), 20, 12, true, 20, 12, 0.5f, nullptr},
        {"16 px on 64 latents", VERSION_SD1, tiled(16), 64, 64, false, 0, 0, 0, "at least 32 image pixels"},
        {"16 px on 3 latents", VERSION_SD1, tiled(16), 3, 3, false, 0, 0, 0, "at least 24 image pixels"},
        {"16 px on 2 latents", VERSION_SD1, tiled(16), 2, 2, true, 2, 2, 0.5f, nullptr},
        {"absolute per axis", VERSION_SD1, sizes(512, 128), 128, 128, true, 64, 16, 0.5f, nullptr},
        {"relative 2 with overlap 0.5", VERSION_SD1, rel(2, 0.5f, 0.5f), 60, 64, true, 40, 32, 0.5f, nullptr},
        {"overlap 0.9 used as 0.5", VERSION_SD1, tiled(0, 0.9f), 64, 64, true, 32, 32, 0.5f, nullptr},
        {"negative overlap used as 0", VERSION_SD1, rel(2, 2, -1.0f), 64, 64, true, 32, 32, 0.0f, nullptr},
        {"factor 16 (Wan 2.2 TI2V)", VERSION_WAN2_2_TI2V, tiled(), 64, 64, true, 16, 16, 0.5f, nullptr},
        {"factor 16 (latent kind 2)", VERSION_FLUX2, tiled(), 64, 64, true, 16, 16, 0.5f, nullptr},
        {"factor 32 (LTXAV)", VERSION_LTXAV, tiled(), 64, 64, true, 8, 8, 0.5f, nullptr},
        {"factor 1 (pixel space)", VERSION_CHROMA_RADIANCE, tiled(), 512, 100, true, 256, 100, 0.5f, nullptr},
        {"unknown version: factor 8", VERSION_COUNT, tiled(), 64, 64, true, 32, 32, 0.5f, nullptr},
        {"empty latent", VERSION_SD1, tiled(), 0, 64, false, 0, 0, 0, "invalid VAE tiling dimensions or overlap"},
        {"huge latent", VERSION_SD1, tiled(), 1LL << 31, 64, false, 0, 0, 0, "invalid VAE tiling dimensions"},
        {"NaN overlap", VERSION_SD1, tiled(0, NAN), 64, 64, false, 0, 0, 0, "invalid VAE tiling dimensions"},
        {"negative size", VERSION_SD1, sizes(-8, 64), 64, 64, false, 0, 0, 0, "must be finite and non-negative"},
        {"infinite relative size", VERSION_SD1, rel(INFINITY, 1, 0.5f), 64, 64, false, 0, 0, 0,
         "must be finite and non-negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToyVAE vae(c.version);
        vx_test::LogCapture log;
        // Starting from -1, which no case expects, makes an output that was never written show up
        // as a failure.
        int tw = -1, th = -1;
        float overlap = -1.0f;
        EXPECT_EQ(vae.get_tile_sizes(tw, th, overlap, c.tiling, c.latent_w, c.latent_h), c.ok);
        if (c.ok) {
            EXPECT_EQ(tw, c.tile_w);
            EXPECT_EQ(th, c.tile_h);
            EXPECT_FLOAT_EQ(overlap, c.overlap);
        } else {
            // An exact count of one also catches an error that is reported twice.
            EXPECT_EQ(log.count(c.error), 1u);
        }
    }
}

// Tiled decoding and encoding equal the untiled pass; wrap-around is split
// between the tiler (split axis) and the network's own padding (whole axis).
TEST(VaeTiling, TiledEqualsUntiled) {
    // The two sizes belong together: 20 by 12 latents are 160 by 96 pixels at factor 8.
    const vx::Tensor<float> latent = random_tensor({20, 12, 4, 1}, 1);
    const vx::Tensor<float> pixels = random_tensor({160, 96, 3, 1}, 2);
    for (bool circular : {false, true}) {
        SCOPED_TRACE(circular ? "circular" : "plain");
        ToyVAE whole(VERSION_SD1);
        const vx::Tensor<float> ref = whole.decode(1, latent, vx::TilingConfig(), false, circular, false, true);
        ASSERT_FALSE(ref.empty());
        // These are tiles of 8, 9 and 12 latents. Each splits the x axis of 20, while 12 covers
        // the y axis whole, so the last size tests tiling along one axis only.
        for (int px : {64, 72, 96}) {
            ToyVAE vae(VERSION_SD1);
            const vx::Tensor<float> out = vae.decode(1, latent, tiled(px), false, circular, false, true);
            ASSERT_FALSE(out.empty());
            EXPECT_LT(max_abs_diff(out, ref), 1e-6f) << px;
            EXPECT_GT(vae.calls, 1);
            EXPECT_FALSE(vae.saw_circular_x); // the x axis is split: the tiles wrap
            EXPECT_FALSE(vae.circular_x);
        }
        ToyVAE enc_whole(VERSION_SD1);
        ToyVAE enc(VERSION_SD1);
        // Encoding works on tiles of 64 pixels, so both axes of the 160 by 96 image are split. The
        // reference again comes from a separate toy, which keeps the recorded state of the two
        // apart.
        const vx::Tensor<float> e_ref = enc_whole.encode(1, pixels, vx::TilingConfig(), circular, false);
        const vx::Tensor<float> e_out = enc.encode(1, pixels, tiled(64), circular, false);
        ASSERT_FALSE(e_out.empty());
        EXPECT_LT(max_abs_diff(e_out, e_ref), 1e-6f);
    }
    // An axis that fits one tile: the network pads circularly for that call only.
    ToyVAE vae(VERSION_SD1);
    // 256 pixels are 32 latents, more than either axis of the 20 by 12 latent, so one network call
    // does the work even though tiling is on.
    ASSERT_FALSE(vae.decode(1, latent, tiled(256), false, true, false, true).empty());
    EXPECT_EQ(vae.calls, 1);
    EXPECT_TRUE(vae.saw_circular_x);
    // The flag must be back to false afterwards, or a later call without wrap-around would still
    // pad circularly.
    EXPECT_FALSE(vae.circular_x);
}

// Decoding a 64x64 latent at scale 8 with 32-latent tiles and overlap 0.5:
// three by three tiles, progress from 0 of 9 to 9 of 9.
TEST(VaeTiling, TilesAndProgress) {
    // The list is static so that the lambda can reach it without a capture; a lambda that captures
    // does not convert to a plain function pointer.
    static std::vector<std::pair<int, int>> progress;
    // A static list outlives the test body, so a repeated run in the same process would otherwise
    // start with the old entries.
    progress.clear();
    vx_set_progress_callback([](int step, int steps, float, void*) { progress.emplace_back(step, steps); }, nullptr);
    ToyVAE vae(VERSION_SD1);
    const vx::Tensor<float> out = vae.decode(1, random_tensor({64, 64, 4, 1}, 3), tiled(256), false, false, false, false);
    // The callback is removed before the fatal assertions, since one that fails returns at once
    // and would leave it installed for later tests.
    vx_set_progress_callback(nullptr, nullptr);
    ASSERT_EQ(out.shape(), (vx::TensorShape{512, 512, 4, 1}));
    // Each axis has starts 0, 16 and 32, as in the 64/32/0.5 case of AxisPlans, which gives 3 * 3
    // calls.
    EXPECT_EQ(vae.calls, 9);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(0, 9));
    EXPECT_EQ(progress.back(), std::make_pair(9, 9));
}

TEST(VaeTiling, PixelRangeAndFailures) {
    // Input 0.25 reaches the network as -0.5; a decoded 1.4 comes back as 1.0.
    ToyVAE vae(VERSION_SD1);
    // The mapping into the network is 2 * v - 1, so 0.25 becomes -0.5.
    vx::Tensor<float> pixels = vx::Tensor<float>::full({16, 16, 3, 1}, 0.25f);
    ASSERT_FALSE(vae.encode(1, pixels, vx::TilingConfig(), false, false).empty());
    EXPECT_FLOAT_EQ(vae.first_value, -0.5f);
    vx::Tensor<float> decoded = vae.decode(1, vx::Tensor<float>::full({2, 2, 4, 1}, 1.8f), vx::TilingConfig(), false,
                                           false, false, true);
    ASSERT_FALSE(decoded.empty());
    EXPECT_FLOAT_EQ(decoded.values()[0], 1.0f); // (1.8 + 1) / 2 = 1.4, clamped
    // A value inside the range shows the mapping without the clamp: (0.2 + 1) / 2 = 0.6.
    decoded = vae.decode(1, vx::Tensor<float>::full({2, 2, 4, 1}, 0.2f), vx::TilingConfig(), false, false, false, true);
    EXPECT_FLOAT_EQ(decoded.values()[0], 0.6f);

    // A failing second tile fails the decode.
    ToyVAE failing(VERSION_SD1);
    failing.fail_on_call = 2;
    vx_test::LogCapture log;
    EXPECT_TRUE(failing.decode(1, random_tensor({64, 64, 4, 1}, 4), tiled(256), false, false, false, true).empty());
    // Nine tiles were planned. The count of 2 shows that the remaining seven are not tried after
    // the failure.
    EXPECT_EQ(failing.calls, 2);
    EXPECT_EQ(log.count("vae decode compute failed while processing a tile"), 1u);
    // The shorter text is also contained in the tile message above, so the two matches are that
    // line and the one for the decode as a whole.
    EXPECT_EQ(log.count("vae decode compute failed"), 2u);
    // Tile sizing that fails: no network call, no compute-failed line.
    ToyVAE refused(VERSION_SD1);
    vx_test::LogCapture log2;
    // 8 pixels make a tile of 1 latent on an axis of 16 / 8 = 2. The minimum is then the whole
    // axis, 2 * 8 = 16 pixels, which is the number in the message.
    EXPECT_TRUE(refused.encode(1, pixels, tiled(8), false, false).empty());
    EXPECT_EQ(refused.calls, 0);
    EXPECT_EQ(log2.count("compute failed"), 0u);
    EXPECT_EQ(log2.count("at least 16 image pixels"), 1u);
    // An untiled failure.
    ToyVAE broken(VERSION_SD1);
    broken.fail_on_call = 1;
    vx_test::LogCapture log3;
    EXPECT_TRUE(broken.encode(1, pixels, vx::TilingConfig(), false, false).empty());
    EXPECT_EQ(log3.count("vae encode compute failed"), 1u);
}

TEST(VaeTemporalTiling, Plans) {
    // Windows are half-open, from start up to but not including end, in latent frames.
    struct Case {
        int64_t total;
        int tile, overlap;
        std::vector<std::pair<int64_t, int64_t>> windows;
        int stride;
        const char* warning;
    };
    // The stride is the tile length minus the overlap, and the last window is cut at the end of
    // the clip, as {9, 11} shows. An overlap of 5 in tiles of 4 is reduced to 3, which leaves the
    // smallest stride of 1. An overlap of 6 on 5 frames is reduced to 4, so the stride is 8 - 4.
    // With 1 frame or none there is nothing to share: the stride equals the tile length and no
    // warning is given.
    const Case cases[] = {
        {10, 4, 1, {{0, 4}, {3, 7}, {6, 10}}, 3, nullptr},
        {11, 4, 1, {{0, 4}, {3, 7}, {6, 10}, {9, 11}}, 3, nullptr},
        {4, 4, 1, {{0, 4}}, 3, nullptr},
        {1, 4, 1, {{0, 1}}, 4, nullptr},
        {10, 4, 5, {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {4, 8}, {5, 9}, {6, 10}}, 1, "adjusting values to avoid empty"},
        {5, 8, 6, {{0, 5}}, 4, "greater than or equal to total frames (5)"},
        {0, 4, 1, {}, 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << "/" << c.tile << "/" << c.overlap);
        vx_test::LogCapture log;
        VAETemporalTilingConfig config;
        config.tile_frames             = c.tile;
        config.overlap                 = c.overlap;
        const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(c.total, config);
        std::vector<std::pair<int64_t, int64_t>> got;
        for (const VAETemporalTile& t : plan.tiles) {
            got.emplace_back(t.start, t.end);
        }
        EXPECT_EQ(got, c.windows);
        EXPECT_EQ(plan.stride, c.stride);
        // No frames give no tiles, and front() or back() on an empty vector would be undefined.
        if (!plan.tiles.empty()) {
            EXPECT_TRUE(plan.tiles.front().is_first);
            EXPECT_TRUE(plan.tiles.back().is_last);
            // The field counts the frames shared with the next window, so it is 0 for the last one
            // even though that window overlaps the one before it.
            EXPECT_EQ(plan.tiles.back().overlap, 0);
        }
        // Both warnings contain this option name, so a count of 0 shows that the plan was made
        // without either of them.
        EXPECT_EQ(log.count("temporal_tile_overlap"), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

TEST(VaeTemporalTiling, Settings) {
    vx::TilingConfig tiling;
    // Commas and semicolons both separate entries, blanks around them are ignored, and so is the
    // unknown key. The size key sets tile_frames just as temporal_tile_frames does, and the
    // overlap of -2 is raised to 0.
    tiling.extra_tiling_args = "temporal_tile_size=6, temporal_tile_overlap=-2; other=1, temporal_decode_frames=3";
    VAETemporalTilingConfig c = resolve_vae_temporal_tiling_config(tiling, 4, 1);
    EXPECT_EQ(c.tile_frames, 6);
    EXPECT_EQ(c.overlap, 0);
    EXPECT_EQ(c.decode_frames, 3);
    vx_test::LogCapture log;
    tiling.extra_tiling_args = "temporal_tile_frames=many,temporal_tile_frames=0";
    // The unreadable entry is skipped with a warning, then the valid 0 is raised to 1. The
    // fallback overlap of -3 passed here is limited as well, to 0.
    c                        = resolve_vae_temporal_tiling_config(tiling, 0, -3);
    EXPECT_EQ(log.count("ignoring invalid VAE extra tiling arg 'temporal_tile_frames=many'"), 1u);
    EXPECT_EQ(c.tile_frames, 1);
    EXPECT_EQ(c.overlap, 0);
    tiling.extra_tiling_args = "temporal_tile_frames=x";
    // When the only entry is unreadable, the fallback of 4 passed by the caller stays in force.
    EXPECT_EQ(resolve_vae_temporal_tiling_config(tiling, 4, 1).tile_frames, 4);
}

// Decoding 10 latent frames in 4-frame windows with overlap 1 and output
// scale 4: three windows of 13 frames into a 37-frame clip, equal to the
// untiled decode; two planes (channels) beyond the frames.
TEST(VaeTemporalTiling, WindowsEqualUntiled) {
    const vx::Tensor<float> latent = random_tensor({3, 2, 10, 2, 1}, 5);
    ToyVAE whole(VERSION_SD1, 4, true);
    whole.factor = 1;
    const vx::Tensor<float> ref = whole.decode(1, latent, vx::TilingConfig(), true, false, false, true);
    // (10 - 1) * 4 + 1 = 37 frames.
    ASSERT_EQ(ref.shape(), (vx::TensorShape{3, 2, 37, 2, 1}));

    vx::TilingConfig tiling;
    // Only tiling in time is asked for here. No window is given, so the sizes seen below come from
    // the defaults of 4 frames and overlap 1.
    tiling.temporal_tiling = true;
    ToyVAE vae(VERSION_SD1, 4, true);
    vae.factor                  = 1;
    const vx::Tensor<float> out = vae.decode(1, latent, tiling, true, false, false, true);
    ASSERT_FALSE(out.empty());
    // The windows start at latents 0, 3 and 6. The second one yields output frames 12 to 24: its
    // first latent gives only frame 12, which the first window also produced, and the next ones
    // give four frames each, as in the whole clip.
    EXPECT_EQ(vae.frames_seen, (std::vector<int64_t>{4, 4, 4}));
    EXPECT_LT(max_abs_diff(out, ref), 1e-6f);

    // Overlap 0 with output scale 4: one warning, overlap 1 used.
    vx_test::LogCapture log;
    // Without overlap, a window starting at latent 4 would give that latent a single frame, where
    // the whole decode has four, 13 to 16. The result can equal the reference only if an overlap
    // is used after all.
    tiling.extra_tiling_args = "temporal_tile_overlap=0";
    ToyVAE zero(VERSION_SD1, 4, true);
    zero.factor = 1;
    EXPECT_LT(max_abs_diff(zero.decode(1, latent, tiling, true, false, false, true), ref), 1e-6f);
    EXPECT_EQ(log.count("requires at least one overlapping latent frame; using overlap=1"), 1u);

    // No support: a warning, then one whole pass; a 4-D tensor is never split.
    vx_test::LogCapture log2;
    ToyVAE plain(VERSION_SD1, 1, false);
    plain.factor = 1;
    EXPECT_FALSE(plain.decode(1, latent, tiling, true, false, false, true).empty());
    EXPECT_EQ(plain.calls, 1);
    EXPECT_EQ(log2.count("toy_vae does not support temporal tiling for decode"), 1u);
    ToyVAE image(VERSION_SD1, 4, true);
    image.factor = 1;
    // This toy does support temporal tiling, so the single call comes from the tensor having no
    // frame axis.
    EXPECT_FALSE(image.decode(1, random_tensor({3, 2, 10, 1}, 6), tiling, false, false, false, true).empty());
    EXPECT_EQ(image.calls, 1);
}

TEST(VaeTemporalTiling, BlendingRefusesBadWindows) {
    const vx::Tensor<float> x = random_tensor({2, 2, 6, 1, 1}, 7);
    VAETemporalTilingConfig config;
    // The default settings split 6 frames into the windows 0 to 4 and 3 to 6.
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(6, config);
    vx_test::LogCapture log;
    // The callback returns one frame, while a window of 4 frames at scale 1 must return 4. The
    // refusal is an empty result, not a clip with missing frames.
    EXPECT_TRUE(process_vae_temporal_tiles_blended(x, plan, 1, [](const vx::Tensor<float>& s, const VAETemporalTile&) {
                    return vx::ops::slice(s, 2, 0, 1);
                }).empty());
    EXPECT_EQ(log.count("unexpected temporal tile output shape: expected 4 frames, got 1"), 1u);
    int n = 0;
    EXPECT_TRUE(process_vae_temporal_tiles_blended(x, plan, 1, [&](const vx::Tensor<float>& s, const VAETemporalTile&) {
                    // The first window passes unchanged and sets the expected shape. The second
                    // keeps its frame count, so the frame check is satisfied and only the width of
                    // 3 instead of 2 can be at fault.
                    return n++ == 0 ? s : vx::Tensor<float>(vx::TensorShape{3, 2, s.shape()[2], 1, 1});
                }).empty());
    EXPECT_EQ(log.count("temporal tile output shape mismatch at dimension 0"), 1u);
}

TEST(FakeVae, PassesPixelsThrough) {
    FakeVAE vae(VERSION_CHROMA_RADIANCE, tiling_cpu(), nullptr);
    EXPECT_EQ(vae.get_desc(), "fake_vae");
    EXPECT_EQ(vae.get_encoder_output_channels(3), 3);
    vx::Tensor<float> pixels({2, 2, 3, 1}, std::vector<float>(12, 0.0f));
    pixels.values()[1]           = 1.0f;
    const vx::Tensor<float> lat = vae.encode(1, pixels, vx::TilingConfig(), false, false);
    ASSERT_EQ(lat.shape(), pixels.shape());
    // The base class still maps the pixel range for this network, so 0 arrives as -1 and 1 stays
    // 1.
    EXPECT_FLOAT_EQ(lat.values()[0], -1.0f);
    EXPECT_FLOAT_EQ(lat.values()[1], 1.0f);
    EXPECT_EQ(vae.vae_to_diffusion_latents(lat).values(), lat.values());
    // A null random generator is enough, since the output is handed on as it is and nothing is
    // sampled.
    EXPECT_EQ(vae.vae_output_to_latents(lat, nullptr).values(), lat.values());
    vx::Tensor<float> z({2, 2, 3, 1}, std::vector<float>(12, 1.5f));
    // (1.5 + 1) / 2 = 1.25, which is clamped to 1.
    EXPECT_FLOAT_EQ(vae.decode(1, vae.diffusion_to_vae_latents(z), vx::TilingConfig(), false, false, false, true)
                        .values()[0],
                    1.0f);
    // Tiled through the base workers at factor 1.
    const vx::Tensor<float> big = random_tensor({40, 24, 3, 1}, 8);
    // At factor 1 a latent is a pixel, so 16 pixels are 16 latents and both axes of the 40 by 24
    // image are split.
    vx::TilingConfig t          = tiled(16);
    EXPECT_LT(max_abs_diff(vae.encode(1, big, t, false, false), vae.encode(1, big, vx::TilingConfig(), false, false)),
              1e-6f);
    std::map<std::string, ggml_tensor*> params;
    vae.get_param_tensors(params);
    // A network without weights adds nothing to the map, so there is nothing to load for it.
    EXPECT_TRUE(params.empty());
}
