// The tiny image and video autoencoders through their runners: outputs
// against the torch re-implementation of tests/fixtures/vae/generate.py
// (weights and inputs from the shared hashed generator), configurations per
// model version, registered weight names, frame counts and frame padding of
// the video network, temporal tiling and the refusal of inputs that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "model/common/ggml_block/recording_adapter.h"
#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/vae/tae.h"
#include "registry/model_registry.h"
#include "support/capture.h"
#include "support/resident_runner.h"
#include "support/test_residency_manager.h"

namespace {

using vx_test::fixture_values;

constexpr int kThreads = 1;

// One backend is created on first use and shared by all runners in this file. It is never
// released, so no runner can outlive it.
ggml_backend_t cpu() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

const std::vector<float>& tae_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The length test must come first. Both sizes are unsigned, so for a string shorter than the
    // tail the subtraction would wrap to a huge position and compare would throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The generator's value rules: kernels in ±sqrt(3 / fan_in), group-norm
// weights in [0.5, 1.5], other vectors in [-0.2, 0.2].
void fill_params(const std::map<std::string, ggml_tensor*>& tensors) {
    for (const auto& [name, t] : tensors) {
        const int64_t n = ggml_nelements(t);
        // The F16 type is what marks a convolution kernel here. Its extents are [kernel width,
        // kernel height, inputs per group, outputs], so the first three multiply to the fan-in. A
        // 3x3 kernel with 4 inputs gives 36 and a bound of sqrt(3 / 36), about 0.289. Uniform
        // values in that range have variance 1 / fan_in, which keeps activations at a moderate
        // scale through the layers.
        if (t->type == GGML_TYPE_F16) {
            const double a = std::sqrt(3.0 / double(t->ne[0] * t->ne[1] * t->ne[2]));
            vx_test::set_values(t, fixture_values(name, n, -a, a));
        } else if (ends_with(name, "pool.1.weight")) {
            vx_test::set_values(t, fixture_values(name, n, 0.5, 1.5));
        } else {
            vx_test::set_values(t, fixture_values(name, n, -0.2, 0.2));
        }
    }
}

// A runner whose weights sit in one CPU buffer, registered as resident; filled
// by the generator's rules, or zero.
template <typename Runner>
struct LoadedTae : vx_test::ResidentRunner<Runner> {
    LoadedTae(VXVersion version, bool decode_only, const std::string& prefix, bool fill = true,
              const TensorStorageMap& catalogue = {}) {
        // The manager belongs to the base class, so it already exists when the runner is
        // constructed with it. adopt has to come before the filling, which works on the tensors
        // and the buffer of the adopted runner.
        this->adopt(std::make_unique<Runner>(cpu(), catalogue, prefix, decode_only, version, this->manager), cpu());
        if (fill) {
            fill_params(this->tensors);
        } else {
            // Clearing the whole buffer gives the weights a defined value at little cost, for
            // tests that look only at shapes or at refusals.
            ggml_backend_buffer_clear(this->buffer, 0);
        }
    }
};

// The element count is the product of the extents, for example 4 * 4 * 4 * 2 = 128. The name
// selects the values, so a tensor that is compared with a stored reference must use the
// generator's name for it.
vx::Tensor<float> hashed(const std::string& name, vx::TensorShape shape, float lo, float hi) {
    int64_t n = 1;
    for (int64_t e : shape) {
        n *= e;
    }
    return vx::Tensor<float>(shape, fixture_values(name, n, lo, hi));
}

// This wrapper and encode take the VAE base class, so image and video runners go through the same
// public entry points.
vx::Tensor<float> decode(VAE& vae, const vx::Tensor<float>& z, vx::TilingConfig tiling = {}) {
    return vae.decode(kThreads, z, tiling, false, false, false, true);
}

vx::Tensor<float> encode(VAE& vae, const vx::Tensor<float>& x, vx::TilingConfig tiling = {}) {
    return vae.encode(kThreads, x, tiling, false, false);
}

} // namespace

TEST(TinyImageAutoEncoder, MatchesTorch) {
    struct Case {
        const char*     what;
        const char*     ref;
        VXVersion       version;
        vx::TensorShape latent, decoded;
        vx::TensorShape image, encoded;
    };
    // The first format scales the sides by 8. The other two add a 2x2 patch step, so a latent side
    // of 2 becomes 32, and 32 channels patch to 32 * 4 = 128. The 24x32 image is not square, which
    // exposes swapped sides.
    const Case cases[] = {
        {"SD 1.x: 4 channels, a batch of two", "taesd_sd1", VERSION_SD1, {4, 4, 4, 2}, {32, 32, 3, 2},
         {24, 32, 3, 1}, {3, 4, 4, 1}},
        {"128-channel format: latents unpatched to 32 channels, group-norm mid-blocks", "taesd_kind2", VERSION_FLUX2,
         {2, 2, 128, 1}, {32, 32, 3, 1}, {32, 32, 3, 1}, {2, 2, 128, 1}},
        {"Qwen Image 2.1: 64 channels, 4-channel images patched 2x2", "taesd_pixels", VERSION_QWEN_IMAGE_2_1,
         {2, 2, 64, 1}, {32, 32, 4, 1}, {32, 32, 4, 1}, {2, 2, 64, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadedTae<TinyImageAutoEncoder> tae(c.version, false, "decoder.layers");
        const std::string               name = c.ref;

        // The capture starts after loading, so the check at the end of the loop sees only what
        // decoding, encoding and the conversions log. A warning there fails the case even when the
        // numbers agree.
        vx_test::LogCapture log;
        const auto          y = decode(*tae.runner, hashed(name + ".z", c.latent, -6.0f, 6.0f));
        EXPECT_EQ(y.shape(), c.decoded);
        EXPECT_TRUE(vx_test::near(y.values(), tae_ref(name + ".decoded"), 2e-3, 2e-3));

        // Images are drawn from [0, 1], in line with signed_pixel_range() being false for this
        // autoencoder.
        const auto e = encode(*tae.runner, hashed(name + ".x", c.image, 0.0f, 1.0f));
        EXPECT_EQ(e.shape(), c.encoded);
        EXPECT_TRUE(vx_test::near(e.values(), tae_ref(name + ".encoded"), 2e-3, 2e-3));
        // The latent conversions are identities.
        EXPECT_EQ(tae.runner->vae_to_diffusion_latents(e).values(), e.values());
        EXPECT_EQ(tae.runner->diffusion_to_vae_latents(e).values(), e.values());
        EXPECT_EQ(tae.runner->vae_output_to_latents(e, nullptr).values(), e.values());
        for (const auto& line : log.lines()) {
            EXPECT_LT(line.level, VX_LOG_WARN) << line.text;
        }
    }
}

TEST(TinyImageAutoEncoder, ConfigurationPerVersion) {
    struct Case {
        VXVersion version;
        int       z_channels, latent_channels;
        bool      patch_latents, patch_pixels;
    };
    // The two channel counts differ only where latents are patched: the network works on 32
    // channels while callers see 32 * 4 = 128. With patched pixels the latent count stays 64 on
    // both sides.
    const Case cases[] = {
        {VERSION_SD1, 4, 4, false, false},           {VERSION_SDXS_512_DS, 4, 4, false, false},
        {VERSION_SDXL, 4, 4, false, false},          {VERSION_SD3, 16, 16, false, false},
        {VERSION_FLUX, 16, 16, false, false},        {VERSION_PIXART, 4, 4, false, false},
        {VERSION_FLUX2, 32, 128, true, false},       {VERSION_ERNIE_IMAGE, 32, 128, true, false},
        {VERSION_QWEN_IMAGE_2_1, 64, 64, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vx_version_name(c.version));
        // Only the configuration is queried and nothing is run, so no weights are loaded and the
        // residency manager can be null.
        TinyImageAutoEncoder tae(cpu(), {}, "decoder.layers", true, c.version, nullptr);
        EXPECT_EQ(tae.get_desc(), "taesd");
        EXPECT_FALSE(tae.signed_pixel_range());
        EXPECT_EQ(tae.taesd.z_channels, c.z_channels);
        EXPECT_EQ(tae.taesd.patch_latents, c.patch_latents);
        EXPECT_EQ(tae.taesd.patch_pixels, c.patch_pixels);
        // The argument 7 matches none of the expected counts. The result must come from the
        // version and not from the number passed in.
        EXPECT_EQ(tae.get_encoder_output_channels(7), c.latent_channels);
    }
}

TEST(TinyImageAutoEncoder, RegisteredWeights) {
    // Decode-only: decoder layers only, none for the ReLU (1) and the upscales (5, 10, 15).
    TinyImageAutoEncoder decoder_only(cpu(), {}, "decoder.layers", true, VERSION_SD1, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    decoder_only.get_param_tensors(tensors);
    std::set<std::string> layers;
    for (const auto& [name, t] : tensors) {
        // rfind with position 0 is a test for a prefix. It is an ASSERT because the next line
        // relies on it: the prefix has 19 characters, so the layer index is the text from position
        // 19 up to the next dot.
        ASSERT_EQ(name.rfind("tae.decoder.layers.", 0), 0u) << name;
        layers.insert(name.substr(19, name.find('.', 19) - 19));
    }
    EXPECT_EQ(layers, (std::set<std::string>{"0", "11", "12", "13", "14", "16", "17", "18", "2", "3", "4", "6", "7",
                                             "8", "9"}));
    // The existence check has to stop the test on failure, since operator[] below would otherwise
    // insert a null tensor and pass it on.
    ASSERT_EQ(tensors.count("tae.decoder.layers.0.weight"), 1u);
    EXPECT_EQ(vx_test::param_desc(tensors["tae.decoder.layers.0.weight"]), "f16 3 3 4 64");
    EXPECT_EQ(tensors.count("tae.decoder.layers.2.pool.0.weight"), 0u);

    // Patched pixels: the encoder's ReLU at index 2 has no weights, its first
    // convolution is index 1 and the widths grow to 256.
    TinyImageAutoEncoder qwen(cpu(), {}, "decoder.layers", false, VERSION_QWEN_IMAGE_2_1, nullptr);
    // Clearing drops the entries of the previous autoencoder. Left in place, they could satisfy or
    // spoil the lookups and the zero counts that follow.
    tensors.clear();
    qwen.get_param_tensors(tensors);
    // A 2x2 patch turns 4 image channels into 16, which is the input width here and the output
    // width of the decoder's last convolution below.
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.encoder.layers.1.weight")), "f16 3 3 16 64");
    EXPECT_EQ(tensors.count("tae.encoder.layers.0.weight"), 0u);
    EXPECT_EQ(tensors.count("tae.encoder.layers.2.weight"), 0u);
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.encoder.layers.16.weight")), "f16 3 3 256 64");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.layers.18.weight")), "f16 3 3 64 16");

    // The 128-channel format: group-norm mid-blocks in the last encoder stage and the first decoder stage.
    TinyImageAutoEncoder kind2(cpu(), {}, "decoder.layers", false, VERSION_FLUX2, nullptr);
    tensors.clear();
    kind2.get_param_tensors(tensors);
    // The pool branch widens 64 channels to 256 with a 1x1 kernel, normalizes the 256, and returns
    // to 64 at index 3. The two zero counts below check that blocks of the neighbouring stages do
    // not get this branch.
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.layers.2.pool.0.weight")), "f16 1 1 64 256");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.layers.4.pool.1.weight")), "f32 256");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.encoder.layers.13.pool.3.weight")), "f16 1 1 256 64");
    EXPECT_EQ(tensors.count("tae.decoder.layers.7.pool.0.weight"), 0u);
    EXPECT_EQ(tensors.count("tae.encoder.layers.9.pool.0.weight"), 0u);
}

TEST(TinyVideoAutoEncoder, MatchesTorch) {
    struct Case {
        const char*     what;
        const char*     ref;
        VXVersion       version;
        bool            wide;
        vx::TensorShape latent, decoded; // [W, H, T, C, 1]
        vx::TensorShape frames, encoded; // empty: not encoded
    };
    // Outside the grouped family, T latent frames decode to (T - 1) * 4 + 1 frames, so 3 give 9
    // and 2 give 5. Encoding first fills the clip up to a multiple of 4: 6 frames become 8 and
    // give 2 latent frames. The sides scale by 8, or by 16 with 2x2 patches.
    const Case cases[] = {
        {"default configuration: 3 latent frames give 9, 6 frames are padded to 8", "taehv_default", VERSION_WAN2,
         false, {2, 2, 3, 16, 1}, {16, 16, 9, 3, 1}, {16, 16, 6, 3, 1}, {2, 2, 2, 16, 1}},
        {"2x2 patches with 48 channels", "taehv_patch2", VERSION_WAN2_2_TI2V, false, {1, 1, 2, 48, 1},
         {16, 16, 5, 3, 1}, {32, 32, 4, 3, 1}, {2, 2, 1, 48, 1}},
        {"wide decoder with grouped convolutions", "taehv_wide", VERSION_WAN2, true, {1, 1, 2, 16, 1},
         {8, 8, 5, 3, 1}, {}, {}},
        {"17-frame groups behind three zero frames; decoded frames regrouped", "taehv_grouped", VERSION_ZODURUV_U3,
         false, {1, 1, 2, 24, 1}, {16, 16, 5, 3, 1}, {16, 16, 3, 3, 1}, {1, 1, 2, 24, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalogue;
        // The wide decoder is not requested by a flag. The runner picks it when the catalogue
        // lists this weight, a name that the default decoder does not register, so the entry must
        // exist before the runner is constructed.
        if (c.wide) {
            catalogue["tae.decoder.3.conv.6.weight"] = vx_test::storage("tae.decoder.3.conv.6.weight", GGML_TYPE_F16,
                                                                        {3, 3, 64, 1024});
        }
        // A case without frames builds a decode-only runner, so the wide case has no encoder and
        // skips the encoding half below.
        LoadedTae<TinyVideoAutoEncoder> tae(c.version, c.frames.empty(), "decoder", true, catalogue);
        EXPECT_EQ(tae.runner->wide_decoder, c.wide);
        const std::string name = c.ref;

        vx_test::LogCapture log;
        const auto          y = decode(*tae.runner, hashed(name + ".z", c.latent, -6.0f, 6.0f));
        EXPECT_EQ(y.shape(), c.decoded);
        EXPECT_TRUE(vx_test::near(y.values(), tae_ref(name + ".decoded"), 2e-3, 2e-3));
        if (!c.frames.empty()) {
            const auto e = encode(*tae.runner, hashed(name + ".x", c.frames, 0.0f, 1.0f));
            EXPECT_EQ(e.shape(), c.encoded);
            EXPECT_TRUE(vx_test::near(e.values(), tae_ref(name + ".encoded"), 2e-3, 2e-3));
        }
        for (const auto& line : log.lines()) {
            EXPECT_LT(line.level, VX_LOG_WARN) << line.text;
        }
    }
}

TEST(TinyVideoAutoEncoder, FrameCounts) {
    // Zero weights: only the shapes matter. Latents and frames are [W, H, T, C, 1].
    struct Case {
        const char*     what;
        VXVersion       version;
        bool            decode;
        vx::TensorShape in, out;
    };
    // With temporal factor f, decoding gives (T - 1) * f + 1 frames: 5 latents give 17 at factor
    // 4, and 2 give 9 at factor 8. Encoding rounds up to a multiple of f and divides, so 10 frames
    // give 12 / 4 = 3 and 9 give 16 / 8 = 2. The grouped encodes here fit 5 * groups - 3: 17
    // frames are one group and give 2, 18 are two and give 7, and 170 are ten and give 47.
    const Case cases[] = {
        {"5 latent frames give 17 at 8 times the side", VERSION_WAN2, true, {2, 1, 5, 16, 1}, {16, 8, 17, 3, 1}},
        {"LingBot Video's Wan latents are frames first", VERSION_LINGBOT_VIDEO, true, {2, 1, 5, 16, 1},
         {16, 8, 17, 3, 1}},
        {"one latent frame gives one frame", VERSION_HUNYUAN_VIDEO, true, {1, 1, 1, 32, 1}, {16, 16, 1, 3, 1}},
        {"temporal factor 8, 4x4 patches", VERSION_LTXAV, true, {1, 1, 2, 128, 1}, {32, 32, 9, 3, 1}},
        {"grouped family: 1 latent frame, 20-frame chunk, 12 dropped", VERSION_ZODURUV_U3, true, {1, 1, 1, 24, 1},
         {16, 16, 5, 3, 1}},
        {"grouped family: 6 latent frames, 21 frames in two chunks", VERSION_RORORUV_A3_VEDID, true,
         {1, 1, 6, 24, 1}, {16, 16, 22, 3, 1}},
        {"10 frames are padded to 12", VERSION_WAN2, false, {8, 8, 10, 3, 1}, {1, 1, 3, 16, 1}},
        {"LingBot Video: 10 frames are padded to 12", VERSION_LINGBOT_VIDEO, false, {8, 8, 10, 3, 1},
         {1, 1, 3, 16, 1}},
        {"a single frame is padded to 4", VERSION_WAN2_2_TI2V, false, {16, 16, 1, 3, 1}, {1, 1, 1, 48, 1}},
        {"9 frames are padded to 16 for factor 8", VERSION_LTXAV, false, {32, 32, 9, 3, 1}, {1, 1, 2, 128, 1}},
        {"grouped family: 17 frames are one group", VERSION_R_E3_RAVAV, false, {16, 16, 17, 3, 1},
         {1, 1, 2, 24, 1}},
        {"grouped family: 18 frames are two groups", VERSION_ZODURUV_U3, false, {16, 16, 18, 3, 1},
         {1, 1, 7, 24, 1}},
        {"grouped family: 170 frames are ten encoder passes in one graph", VERSION_ZODURUV_U3, false,
         {16, 16, 170, 3, 1}, {1, 1, 47, 24, 1}},
        {"grouped family: a single image [W, H, 3, 1] is one group", VERSION_ZODURUV_U3, false, {16, 16, 3, 1},
         {1, 1, 2, 24}},
        {"other families keep channels before frames: [W, H, C, N]", VERSION_QWEN_IMAGE, true, {1, 1, 16, 2},
         {8, 8, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadedTae<TinyVideoAutoEncoder> tae(c.version, false, "decoder", false);
        // The input is given a shape and no chosen values, because nothing below reads the numbers
        // that come out.
        vx::Tensor<float>               in(c.in);
        const auto out = c.decode ? decode(*tae.runner, in) : encode(*tae.runner, in);
        EXPECT_EQ(out.shape(), c.out);
    }
}

TEST(TinyVideoAutoEncoder, PaddingRepeatsTheLastFrame) {
    // Encoding 10 frames equals encoding them with two copies of frame 10 appended.
    LoadedTae<TinyVideoAutoEncoder> tae(VERSION_WAN2, false, "decoder");
    const vx::Tensor<float>         x = hashed("padding.x", {8, 8, 10, 3, 1}, 0.0f, 1.0f);
    vx::Tensor<float>               padded({8, 8, 12, 3, 1});
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t t = 0; t < 12; ++t) {
            for (int64_t i = 0; i < 64; ++i) {
                // Width runs fastest, then height, frames and channels, so one 8x8 frame is 64
                // values and channel c starts at frame c * T. T is 12 in the target and 10 in the
                // source. For c = 1 and t = 11 the target frame is 12 + 11 = 23 and the source
                // frame is 10 + 9 = 19, the last one of that channel.
                padded.values()[(c * 12 + t) * 64 + i] = x.values()[(c * 10 + std::min<int64_t>(t, 9)) * 64 + i];
            }
        }
    }
    const auto a = encode(*tae.runner, x);
    const auto b = encode(*tae.runner, padded);
    EXPECT_EQ(a.shape(), (vx::TensorShape{1, 1, 3, 16, 1}));
    // Once the runner has padded x, both calls encode the same 12 frames with the same weights, so
    // the results must be equal without a tolerance.
    EXPECT_EQ(a.values(), b.values());
}

TEST(TinyVideoAutoEncoder, TemporalTiling) {
    struct Case {
        VXVersion           version;
        VAETemporalDirection direction;
        bool                supported;
        int                 output_scale;
    };
    // Only decoding outside the grouped family can be tiled in time. The output scale is still
    // reported where tiling is unsupported, so callers must ask supports_temporal_tiling first and
    // not infer support from the scale.
    const Case cases[] = {
        {VERSION_WAN2, VAETemporalDirection::Decode, true, 4},
        {VERSION_WAN2, VAETemporalDirection::Encode, false, 4},
        {VERSION_LTXAV, VAETemporalDirection::Decode, true, 8},
        {VERSION_ZODURUV_U3, VAETemporalDirection::Decode, false, 4},
        {VERSION_RORORUV_A3_VEDID, VAETemporalDirection::Decode, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vx_version_name(c.version));
        TinyVideoAutoEncoder tae(cpu(), {}, "decoder", true, c.version, nullptr);
        EXPECT_EQ(tae.supports_temporal_tiling(c.direction), c.supported);
        EXPECT_EQ(tae.get_temporal_tile_output_scale(c.direction), c.output_scale);
        EXPECT_EQ(tae.get_default_temporal_tile_frames(c.direction), 4);
        EXPECT_EQ(tae.get_default_temporal_tile_overlap(c.direction), 1);
    }

    LoadedTae<TinyVideoAutoEncoder> tae(VERSION_WAN2, false, "decoder");
    vx::TilingConfig                temporal;
    temporal.temporal_tiling = true;
    vx_test::LogCapture log;
    // 10 latent frames in three 4-frame windows blend into (10 - 1) * 4 + 1 frames.
    const auto y = decode(*tae.runner, hashed("tiling.z", {1, 1, 10, 16, 1}, -2.0f, 2.0f), temporal);
    EXPECT_EQ(y.shape(), (vx::TensorShape{8, 8, 37, 3, 1}));
    EXPECT_EQ(log.count("taehv temporal tile 3/3: input frames [6, 10)"), 1u);
    // Encoding is never tiled in time: one warning, then the whole clip.
    const auto e = encode(*tae.runner, hashed("tiling.x", {8, 8, 8, 3, 1}, 0.0f, 1.0f), temporal);
    EXPECT_EQ(e.shape(), (vx::TensorShape{1, 1, 2, 16, 1}));
    EXPECT_EQ(log.count("taehv does not support temporal tiling for encode; processing the full temporal dimension"),
              1u);
}

TEST(TinyVideoAutoEncoder, RegisteredWeights) {
    TinyVideoAutoEncoder decoder_only(cpu(), {}, "decoder", true, VERSION_WAN2, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    decoder_only.get_param_tensors(tensors);
    for (const auto& [name, t] : tensors) {
        EXPECT_EQ(name.rfind("tae.decoder.", 0), 0u) << name;
    }
    // The descriptions read kernel width, kernel height, inputs, outputs. The first decoder layer
    // therefore takes the 16 latent channels, and the last one, decoder.22, ends in 3 colour
    // channels because this version does not patch its pixels.
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.1.weight")), "f16 3 3 16 256");
    // The first convolution of a block takes twice the block's width, 512 for 256. The wide
    // decoder keeps this ratio with 2048 inputs for 1024.
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.3.conv.0.weight")), "f16 3 3 512 256");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.13.conv.weight")), "f16 1 1 128 256");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.22.weight")), "f16 3 3 64 3");
    EXPECT_EQ(tensors.count("tae.decoder.7.conv.weight"), 1u);
    EXPECT_EQ(tensors.count("tae.decoder.3.conv.6.weight"), 0u);

    TensorStorageMap catalogue;
    catalogue["tae.decoder.3.conv.6.weight"] =
        vx_test::storage("tae.decoder.3.conv.6.weight", GGML_TYPE_F16, {3, 3, 64, 1024});
    // The encoder is wanted here as well, hence decode_only is false. The catalogue entry affects
    // the decoder, while the encoder's first layers keep a width of 64.
    TinyVideoAutoEncoder wide(cpu(), catalogue, "decoder", false, VERSION_WAN2_2_TI2V, nullptr);
    EXPECT_TRUE(wide.wide_decoder);
    // The 16 passed in is ignored in favour of the version's own 48 channels.
    EXPECT_EQ(wide.get_encoder_output_channels(16), 48);
    tensors.clear();
    wide.get_param_tensors(tensors);
    // Grouped 3x3 convolutions with 16, 8 and 4 groups of 64 input channels.
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.3.conv.2.weight")), "f16 3 3 64 1024");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.10.conv.6.weight")), "f16 3 3 64 512");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.17.conv.2.weight")), "f16 3 3 64 256");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.decoder.3.conv.0.weight")), "f16 1 1 2048 1024");
    // The 12 inputs are 3 colour channels times a 2x2 patch. The 1x1 kernels that follow show
    // where frames are merged: encoder.2 takes 128 channels for 64 outputs, two frames' worth,
    // while encoder.12 maps 64 to 64 and leaves the count alone.
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.encoder.0.weight")), "f16 3 3 12 64");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.encoder.2.conv.weight")), "f16 1 1 128 64");
    EXPECT_EQ(vx_test::param_desc(tensors.at("tae.encoder.12.conv.weight")), "f16 1 1 64 64");
}

TEST(TinyAutoEncoders, RefuseInputsThatDoNotFit) {
    // Zero weights are enough, because each input below has to be turned down for its shape or for
    // the missing encoder. The runners are declared before the cases, which keep plain pointers to
    // them.
    LoadedTae<TinyImageAutoEncoder> sd1(VERSION_SD1, false, "decoder.layers", false);
    LoadedTae<TinyImageAutoEncoder> preview(VERSION_SD1, true, "decoder.layers", false);
    LoadedTae<TinyImageAutoEncoder> kind2(VERSION_FLUX2, false, "decoder.layers", false);
    LoadedTae<TinyImageAutoEncoder> qwen(VERSION_QWEN_IMAGE_2_1, false, "decoder.layers", false);
    LoadedTae<TinyVideoAutoEncoder> wan(VERSION_WAN2_2_TI2V, false, "decoder", false);
    struct Case {
        const char*     what;
        VAE*            vae;
        bool            decode;
        vx::TensorShape shape;
        const char*     error;
    };
    // Two cases depend on more than the channel count. A width of 24 encodes to 24 / 8 = 3, which
    // is odd and cannot be patched by 2, although the unpatched SD 1.x format accepts the same
    // image. The batch of two videos has the right 48 channels and is refused for its last extent,
    // with the same message as a wrong channel count.
    const Case cases[] = {
        {"latents with 16 channels for a 4-channel decoder", sd1.runner.get(), true, {4, 4, 16, 1},
         "taesd: cannot decode: expected latents with 4 channels"},
        {"unpatched latents for the 128-channel format", kind2.runner.get(), true, {4, 4, 32, 1},
         "taesd: cannot decode: expected latents with 128 channels"},
        {"an RGBA image for a 3-channel encoder", sd1.runner.get(), false, {16, 16, 4, 1},
         "taesd: cannot encode: expected images with 3 channels"},
        {"encoding with a decode-only instance", preview.runner.get(), false, {16, 16, 3, 1},
         "taesd: cannot encode: this autoencoder only decodes"},
        {"an odd width with patched pixels", qwen.runner.get(), false, {17, 16, 4, 1},
         "taesd: cannot encode: expected images with 4 channels and sides that patch by 2"},
        {"an encoded side of 3 cannot be patched", kind2.runner.get(), false, {24, 32, 3, 1},
         "taesd: cannot encode: expected images with 3 channels and sides that patch by 2"},
        {"video latents with 16 channels for 48", wan.runner.get(), true, {1, 1, 2, 16, 1},
         "taehv: cannot decode: expected latents with 48 channels"},
        {"a batch of two videos", wan.runner.get(), true, {1, 1, 2, 48, 2}, "taehv: cannot decode: expected latents with 48 channels"},
        {"frames with a side that does not patch by 2", wan.runner.get(), false, {17, 16, 4, 3, 1},
         "taehv: cannot encode: expected frames with 3 channels and sides that are multiples of 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case keeps the count at one even when two cases expect the same
        // message.
        vx_test::LogCapture log;
        const vx::Tensor<float> in(c.shape);
        const auto out = c.decode ? decode(*c.vae, in) : encode(*c.vae, in);
        // A refusal is reported as an empty tensor together with one log line, so callers have to
        // test the result before using it.
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.count(c.error), 1u);
    }
}

TEST(Conv2dGrouped, WeightAdapterRunsPerGroupUnlessDepthwise) {
    // With an adapter the layer's output is the plain grouped convolution with
    // the adapter's doubled bias plus 100; only how often it is asked differs.
    struct Case {
        const char* what;
        int         in, out, groups;
        size_t      adapter_calls;
    };
    // Four groups split 8 inputs and 12 outputs into 2 and 3 channels each, and the differing
    // sizes expose swapped counts. In the depthwise case each of the 8 channels is its own group.
    const Case cases[] = {
        {"one group: the whole layer", 8, 8, 1, 1},
        {"four groups: one call per group, concatenated", 8, 12, 4, 4},
        {"depthwise: the grouped helper, no adapter call", 8, 8, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Conv2d_grouped      layer(c.in, c.out, c.groups, {3, 3}, {1, 1}, {1, 1});
        vx_test::BlockParams p;
        p.init(layer, "g");
        vx_test::fill_fixture_params(p);
        const std::vector<float> x_values = fixture_values("grouped.x", 5 * 4 * c.in, -1.0, 1.0);
        // The same name and range reproduce the bias that the fixture gave the layer, so the
        // expected output can be worked out without reading the parameter back.
        const std::vector<float> bias     = fixture_values("g.bias", c.out, -1.0, 1.0);

        vx_test::HelperGraph plain(vx_test::helper_backend());
        std::vector<float>   want = plain.run(layer.forward(&plain.rc, plain.f32(x_values, 5, 4, c.in, 1)));
        for (size_t i = 0; i < want.size(); ++i) {
            // The 3x3 kernel with stride 1 and padding 1 keeps the 5x4 size, so each output
            // channel has 20 values and i / 20 is its index: value 45 belongs to channel 2. The
            // plain result already contains the bias once, so adding it again accounts for the
            // doubling.
            want[i] += bias[i / 20] + 100.0f;
        }

        auto                 adapter = std::make_shared<vx_test::RecordingAdapter>();
        vx_test::HelperGraph g(vx_test::helper_backend());
        // The adapter must be in the context before forward, which consults it while building the
        // graph. That is why the calls can be counted before anything is run. The local shared
        // pointer keeps the recorder readable here.
        g.rc.weight_adapter = adapter;
        ggml_tensor* y      = layer.forward(&g.rc, g.f32(x_values, 5, 4, c.in, 1));
        EXPECT_EQ(adapter->calls.size(), c.adapter_calls);
        for (const auto& call : adapter->calls) {
            // Every group passes the layer's own prefix, with nothing added to tell the groups
            // apart.
            EXPECT_EQ(call.name, "g.");
        }
        const std::vector<float> got = g.run(y);
        // Without an adapter call the output carries neither the second bias nor the 100, so it is
        // compared with a new run of the plain layer instead of want.
        if (c.adapter_calls == 0) {
            EXPECT_TRUE(vx_test::near(got, plain.run(layer.forward(&plain.rc, plain.f32(x_values, 5, 4, c.in, 1))),
                                      1e-5));
        } else {
            EXPECT_TRUE(vx_test::near(got, want, 1e-3, 1e-5));
        }
    }
}
