// The KL autoencoder: encoder and decoder passes against the torch
// re-implementation of tests/fixtures/vae_kl/generate.py (weights made on both
// sides from the name-seeded generator), the layout choices read from the
// checkpoint, the latent conversions, Gaussian sampling, weights stored under
// diffusers names, and inputs the network cannot take.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_io/loading_fixtures.h"
#include "model_io/model_loader.h"
#include "runtime/rng_philox.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/test_residency_manager.h"

namespace {

using vx_test::fixture_values;
using vx_test::near;

// The prefix carries no trailing dot, so names are built by appending ".decoder..." or
// ".encoder...", and code that strips it has to drop one character more than its length.
const std::string kPrefix = "first_stage_model";

const std::vector<float>& kl_ref(const std::string& name) {
    // A static local is initialised on the first call, so the reference file is read once however
    // many cases ask for an array.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/vae_kl/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The generator's rule for a parameter of this name and shape (ggml order).
std::vector<float> weight_values(const std::string& name, const std::vector<int64_t>& ne) {
    // Starting from 1 makes the product right for any rank.
    int64_t count = 1;
    for (int64_t e : ne) {
        count *= e;
    }
    // Weights of rank two or more are bounded by one over the square root of the elements feeding
    // each output. A {3, 3, 4, 128} kernel has 4608 elements, 4608 / 128 = 36 per output, so its
    // values lie within 1/6. A {1, 1, c, c} projection and a {c, c} one get the same bound.
    if (ne.size() >= 2) {
        const double a = 1.0 / std::sqrt(static_cast<double>(count / ne.back()));
        return fixture_values(name, count, -a, a, 1.0 / 1024);
    }
    // Rank-one parameters such as biases take the plain range from -1 to 1.
    return fixture_values(name, count, -1.0, 1.0);
}

// ggml_n_dims ignores trailing dimensions of size 1, so a vector comes back with rank one, while
// {1, 1, c, c} keeps all four because its last dimension is larger than 1. The rank returned here
// picks the branch in weight_values.
std::vector<int64_t> shape_of(const ggml_tensor* t) {
    return std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
}

// A catalogue naming only what the constructor reads: the decoder's first
// convolution (its width) and the decoder's attention output (its layout).
TensorStorageMap catalogue(int64_t z_channels, int64_t decoder_ch, int attn_dims) {
    TensorStorageMap map;
    const std::string conv_in = kPrefix + ".decoder.conv_in.weight";
    // The stored output width is four times the base width: a decoder_ch of 32 gives a 128-channel
    // kernel, which the constructor divides by 4 again.
    map[conv_in]              = vx_test::storage(conv_in, GGML_TYPE_F16, {3, 3, z_channels, decoder_ch * 4});
    const int64_t c           = decoder_ch * 4;
    const std::string proj    = kPrefix + ".decoder.mid.attn_1.proj_out.weight";
    // The rank tells the two attention layouts apart: {c, c} is a linear projection, {1, 1, c, c}
    // a 1x1 convolution. Any attn_dims other than 2 gives the convolution.
    map[proj] = vx_test::storage(proj, GGML_TYPE_F32, attn_dims == 2 ? std::vector<int64_t>{c, c}
                                                                     : std::vector<int64_t>{1, 1, c, c});
    return map;
}

// A runner whose parameters live in one CPU buffer, registered as resident.
struct KLRunner {
    // The manager is shared with the autoencoder, which receives it in the constructor, so it has
    // to exist before vae is built.
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<AutoEncoderKL> vae;
    // Full parameter names mapped to tensors that belong to the autoencoder's params_ctx. The
    // pointers are not owned here and are of no use once vae is gone.
    std::map<std::string, ggml_tensor*> tensors;
    ggml_backend_buffer_t buffer = nullptr;

    // Builds the network, collects its parameters, gives them memory and registers them, in that
    // order. The values are still unset afterwards: call fill() or load into tensors before
    // computing.
    KLRunner(const TensorStorageMap& map, VXVersion version, bool decode_only, bool video = false) {
        manager->segmented = false;
        vae = std::make_unique<AutoEncoderKL>(vx_test::helper_backend(), map, kPrefix, decode_only, video, version,
                                              manager);
        vae->get_param_tensors(tensors);
        // One call allocates the tensors of params_ctx in a single buffer. Until then they have
        // shapes but no data to write to.
        buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, vx_test::helper_backend());
        for (const auto& [name, t] : tensors) {
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    // The autoencoder goes first because its tensors point into the buffer, so the memory is
    // released when nothing uses it any more.
    ~KLRunner() {
        vae.reset();
        ggml_backend_buffer_free(buffer);
    }

    // Values depend on a parameter's name and shape alone, so two runners built from equal
    // catalogues hold the same weights, and the reference generator can produce them
    // independently.
    void fill() {
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, weight_values(name, shape_of(t)));
        }
    }
};

// The name selects the values, so asking twice for "kl.latent" with the same shape and range gives
// the same tensor in different tests.
vx::Tensor<float> input(const std::string& name, vx::TensorShape shape, double lo, double hi) {
    return vx::Tensor<float>(shape, fixture_values(name, vx::tensor_numel(shape), lo, hi));
}

TEST(AutoEncoderKL, PassesMatchTorch) {
    struct Case {
        const char* what;
        VXVersion version;
        int attn_dims;
        bool decode;
        float conv_scale;
        vx::Tensor<float> x;
        vx::TensorShape want_shape;
        const char* ref;
    };
    // Two spatial scales are at work: 8x8 latents become 64x64 pixels, a factor of 8, while the
    // patched format reaches 64 pixels from 4, a factor of 16. Its 128 channels are 32 channels
    // folded over 2x2 patches: 4 * 4 * 128 = 8 * 8 * 32.
    const vx::Tensor<float> latent  = input("kl.latent", {8, 8, 4, 1}, -2, 2);
    const vx::Tensor<float> patched = input("kl.patched_latent", {4, 4, 128, 1}, -2, 2);
    const vx::Tensor<float> image   = input("kl.image", {64, 64, 3, 1}, -1, 1);
    // The case with convolutions scaled by 1/32 shares its reference with the unscaled decode,
    // since the scale must not change the picture beyond the tolerance. The 4-channel encoder
    // returns 8 channels, mean then log-variance, while the 128-channel one returns a mean only.
    const Case cases[] = {
        {"4-channel decode", VERSION_SD1, 4, true, 1.0f, latent, {64, 64, 3, 1}, "kl.decode"},
        {"4-channel decode, linear attention projections", VERSION_SD1, 2, true, 1.0f, latent, {64, 64, 3, 1},
         "kl.decode_linear_attn"},
        {"4-channel decode, convolutions scaled by 1/32", VERSION_SDXL, 4, true, 1.0f / 32, latent, {64, 64, 3, 1},
         "kl.decode"},
        {"4-channel encode: mean and log-variance", VERSION_SD1, 4, false, 1.0f, image, {8, 8, 8, 1}, "kl.encode"},
        {"128-channel decode", VERSION_FLUX2, 4, true, 1.0f, patched, {64, 64, 3, 1}, "kl.patched_decode"},
        {"128-channel encode: patched mean", VERSION_FLUX2, 4, false, 1.0f, image, {4, 4, 128, 1},
         "kl.patched_encode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The catalogue describes the network's own convolution, which sees the unpatched latent:
        // 32 channels rather than 128.
        const int64_t z = c.version == VERSION_FLUX2 ? 32 : 4;
        // The case's direction doubles as decode_only, so encode cases are built with an encoder
        // and decode cases without one.
        KLRunner runner(catalogue(z, 32, c.attn_dims), c.version, c.decode);
        runner.fill();
        runner.vae->set_conv2d_scale(c.conv_scale);
        const vx::Tensor<float> out = runner.vae->_compute(vx_test::kComputeThreads, c.x, c.decode);
        // A fatal check, because comparing the values makes sense only once the shape, and so the
        // element count, is right.
        ASSERT_EQ(out.shape(), c.want_shape);
        EXPECT_TRUE(near(out.values(), kl_ref(c.ref), 0.0, 2e-3));
    }
}

TEST(AutoEncoderKL, LayoutFromTheCheckpoint) {
    struct Case {
        const char* what;
        int64_t conv_in_out; // 0: not stored
        int encoder_attn_dims, decoder_attn_dims; // 0: not stored
        // The decoder's base width. Its first convolution is expected to put out four times this
        // many channels.
        int want_ch;
        const char* want_log;
        // Rank of the query weight in each half: 2 for a linear projection, 4 for a 1x1
        // convolution.
        int64_t want_encoder_q_dims, want_decoder_q_dims;
    };
    // The width is taken from the file only when it divides by 4: 256 gives 64, while 510 leaves a
    // remainder of 2 and falls back to 128. For attention, a block's own stored weight decides
    // first, then a projection stored for the other half, and convolution is the default.
    const Case cases[] = {
        {"width 256 / 4 = 64; convolution attention", 256, 4, 4, 64, "vae decoder: ch = 64", 4, 4},
        {"510 does not divide by 4: width kept", 510, 0, 0, 128, "failed to infer ch from first_stage_model.decoder.conv_in.weight (510 / 4)", 4, 4},
        {"nothing stored: width 128", 0, 0, 0, 128, nullptr, 4, 4},
        {"first stored projection linear: linear everywhere not stored", 512, 2, 0, 128, nullptr, 2, 2},
        {"each block follows its own stored weight", 512, 2, 4, 128, nullptr, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap map;
        auto add = [&](const std::string& name, std::vector<int64_t> ne) {
            map[kPrefix + name] = vx_test::storage(kPrefix + name, GGML_TYPE_F16, ne);
        };
        // Zero adds nothing, which is how a case leaves a projection out. The stored size stays
        // 512 even where the decoder is narrower, so these cases turn on the rank and not on
        // matching widths.
        auto attn = [&](const std::string& side, int dims) {
            if (dims != 0) {
                add("." + side + ".mid.attn_1.proj_out.weight",
                    dims == 2 ? std::vector<int64_t>{512, 512} : std::vector<int64_t>{1, 1, 512, 512});
            }
        };
        attn("encoder", c.encoder_attn_dims); // the encoder comes first in the file
        attn("decoder", c.decoder_attn_dims);
        if (c.conv_in_out != 0) {
            add(".decoder.conv_in.weight", {3, 3, 4, c.conv_in_out});
        }
        // The capture has to start before the autoencoder is constructed, because the width is
        // inferred, and reported, in the constructor.
        vx_test::LogCapture log;
        auto manager = std::make_shared<vx_test::TestResidencyManager>();
        AutoEncoderKL vae(vx_test::helper_backend(), map, kPrefix, false, false, VERSION_SD1, manager);
        std::map<std::string, ggml_tensor*> tensors;
        vae.get_param_tensors(tensors);
        EXPECT_EQ(vae.model.decoder_ch, c.want_ch);
        // In ggml order a kernel's ne[3] is its output channels and ne[2] its input channels. For
        // a width of 64 the decoder therefore starts at 256 channels and ends with 64 entering
        // conv_out.
        EXPECT_EQ(tensors.at(kPrefix + ".decoder.conv_in.weight")->ne[3], c.want_ch * 4);
        EXPECT_EQ(tensors.at(kPrefix + ".decoder.conv_out.weight")->ne[2], c.want_ch);
        EXPECT_EQ(tensors.at(kPrefix + ".encoder.conv_in.weight")->ne[3], 128); // the encoder's width is fixed
        if (c.want_log != nullptr) {
            EXPECT_EQ(log.count(c.want_log), 1u);
        }
        EXPECT_EQ(ggml_n_dims(tensors.at(kPrefix + ".encoder.mid.attn_1.q.weight")), c.want_encoder_q_dims);
        EXPECT_EQ(ggml_n_dims(tensors.at(kPrefix + ".decoder.mid.attn_1.q.weight")), c.want_decoder_q_dims);
        // The decoder has one more residual block per level than the encoder.
        EXPECT_EQ(tensors.count(kPrefix + ".decoder.up.0.block.2.conv1.weight"), 1u);
        EXPECT_EQ(tensors.count(kPrefix + ".encoder.down.0.block.2.conv1.weight"), 0u);
    }
}

// Latent formats: the raw encoder output's channels, the quantisation
// convolutions, and the mapping of one diffusion latent value to the
// autoencoder's space and back.
TEST(AutoEncoderKL, LatentFormatsAndConversions) {
    struct Case {
        const char* what;
        VXVersion version;
        int64_t channels;      // of the diffusion latent
        int64_t channel;       // the value's channel
        float diffusion_value;
        int64_t want_channels; // of the autoencoder latent
        int64_t want_channel;
        float want_vae_value;
        int want_encoder_channels;
        bool want_quant;
    };
    // Most formats divide by a scale and some then add a shift: SD3.x maps 1 to 1 / 1.5305 +
    // 0.0609, about 0.7143. The 128-channel format has a scale and a mean per channel, so channel
    // 12 maps 1 to 1.8626 - 0.0272 = 1.8354. SeFi-Image drops its first 16 channels, which turns
    // channel 28 into 12.
    const Case cases[] = {
        {"SD 1.x", VERSION_SD1, 4, 1, 1.0f, 4, 1, 1.0f / 0.18215f, 8, true},
        {"SDXS (09)", VERSION_SDXS_09, 4, 0, 1.0f, 4, 0, 1.0f / 0.18215f, 8, true},
        {"SDXL", VERSION_SDXL, 4, 3, 2.0f, 4, 3, 2.0f / 0.13025f, 8, true},
        {"PixArt: 4-channel format despite its transformer", VERSION_PIXART, 4, 0, 1.0f, 4, 0, 1.0f / 0.13025f, 8,
         true},
        {"SD3.x", VERSION_SD3, 16, 5, 1.0f, 16, 5, 1.0f / 1.5305f + 0.0609f, 32, false},
        {"Flux format", VERSION_FLUX, 16, 15, -1.0f, 16, 15, -1.0f / 0.3611f + 0.1159f, 32, false},
        {"Flux format (Z-Image)", VERSION_Z_IMAGE, 16, 0, 0.0f, 16, 0, 0.1159f, 32, false},
        {"128-channel: channel 0 at 0 is its mean", VERSION_FLUX2, 128, 0, 0.0f, 128, 0, -0.0676f, 128, true},
        {"128-channel: channel 12 at 1", VERSION_FLUX2_KLEIN, 128, 12, 1.0f, 128, 12, 1.8626f - 0.0272f, 128, true},
        {"SeFi-Image: the last 128 of 144 channels", VERSION_SEFI_IMAGE, 144, 28, 1.0f, 128, 12, 1.8626f - 0.0272f, 128,
         true},
        {"SVD: scale 1", VERSION_SVD, 4, 2, 3.0f, 4, 2, 3.0f, 8, true},
        {"unknown version: scale 1", VERSION_COUNT, 4, 2, 3.0f, 4, 2, 3.0f, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = std::make_shared<vx_test::TestResidencyManager>();
        // An empty catalogue is enough here: names, channel counts and latent mappings need no
        // weight data, so nothing is allocated or computed.
        AutoEncoderKL vae(vx_test::helper_backend(), {}, kPrefix, false, false, c.version, manager);
        // The argument is 4 for each version, yet the 16-channel formats answer 32 and the patched
        // one 128, so the version's latent format decides.
        EXPECT_EQ(vae.get_encoder_output_channels(4), c.want_encoder_channels);
        std::map<std::string, ggml_tensor*> tensors;
        vae.get_param_tensors(tensors);
        EXPECT_EQ(tensors.count(kPrefix + ".quant_conv.weight"), c.want_quant ? 1u : 0u);
        EXPECT_EQ(tensors.count(kPrefix + ".post_quant_conv.weight"), c.want_quant ? 1u : 0u);

        vx::Tensor<float> x({2, 3, c.channels, 1});
        for (int64_t i = 0; i < 6; i++) {
            // A channel's plane holds 2 * 3 = 6 values, so channel c starts at index c * 6.
            x.values()[c.channel * 6 + i] = c.diffusion_value;
        }
        const vx::Tensor<float> z = vae.diffusion_to_vae_latents(x);
        ASSERT_EQ(z.shape(), (vx::TensorShape{2, 3, c.want_channels, 1}));
        // The last value of the plane is checked here and the first one after the way back. The
        // tolerance is relative, with a small absolute floor for values near zero.
        EXPECT_NEAR(z.values()[c.want_channel * 6 + 5], c.want_vae_value, 1e-5f * std::fabs(c.want_vae_value) + 1e-6f);
        const vx::Tensor<float> back = vae.vae_to_diffusion_latents(z);
        // The way back is indexed with the autoencoder's channel: for SeFi-Image the value is
        // found at channel 12, not at 28, so the dropped leading channels are not put back in
        // front.
        EXPECT_NEAR(back.values()[c.want_channel * 6], c.diffusion_value, 1e-5f);
    }
}

// Latents with channels the mapping cannot take are refused with a message
// (an empty tensor), not sliced or indexed out of range.
TEST(AutoEncoderKL, LatentMappingsRefuseChannelsTheyCannotTake) {
    struct Case {
        const char* what;
        VXVersion version;
        bool to_vae;
        vx::TensorShape shape;
        const char* want_log;
    };
    // A shape without a third axis counts as having 0 channels, so {2, 3} meets the same message
    // as a latent that is too thin.
    const Case cases[] = {
        {"SeFi-Image: 16 channels", VERSION_SEFI_IMAGE, true, {2, 3, 16, 1}, "at least 144 channels, got 16"},
        {"SeFi-Image: no channel axis", VERSION_SEFI_IMAGE, true, {2, 3}, "at least 144 channels, got 0"},
        {"128-channel: 16 channels to decode", VERSION_FLUX2, true, {2, 3, 16, 1}, "need 128 channels, got 16"},
        {"128-channel: 4 channels encoded", VERSION_FLUX2, false, {2, 3, 4, 1}, "need 128 channels, got 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = std::make_shared<vx_test::TestResidencyManager>();
        AutoEncoderKL vae(vx_test::helper_backend(), {}, kPrefix, false, false, c.version, manager);
        // Capturing after construction keeps the constructor's own messages out of the count.
        vx_test::LogCapture log;
        const vx::Tensor<float> x(c.shape);
        const vx::Tensor<float> out = c.to_vae ? vae.diffusion_to_vae_latents(x) : vae.vae_to_diffusion_latents(x);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.count(c.want_log), 1u);
    }
}

TEST(AutoEncoderKL, LatentsFromTheEncoderOutput) {
    // Mean 0.5; log-variance 50 (used as 20), -40 (used as -30) and 0.
    const std::vector<float> logvar = {50.0f, -40.0f, 0.0f};
    // Three pixels by eight channels: the first four channels hold the mean, the last four the
    // log-variance. Each pixel gets its own log-variance, repeated over the channels.
    vx::Tensor<float> raw({3, 1, 8, 1});
    for (int64_t c = 0; c < 4; c++) {
        for (int64_t i = 0; i < 3; i++) {
            raw.values()[c * 3 + i]       = 0.5f;
            raw.values()[(c + 4) * 3 + i] = logvar[i];
        }
    }
    // Each call returns a fresh generator with the same seed, so the noise drawn below is the
    // noise the autoencoder draws. A shared generator would have moved on after the first draw.
    auto generator = [] {
        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(42);
        return rng;
    };
    // Twelve numbers, one per latent value: 3 pixels times 4 channels.
    const std::vector<float> noise = generator()->randn(12);
    auto manager                   = std::make_shared<vx_test::TestResidencyManager>();

    AutoEncoderKL sd(vx_test::helper_backend(), {}, kPrefix, false, false, VERSION_SD1, manager);
    const vx::Tensor<float> z = sd.vae_output_to_latents(raw, generator());
    ASSERT_EQ(z.shape(), (vx::TensorShape{3, 1, 4, 1}));
    // The deviation is exp(logvar / 2) after clamping to [-30, 20]: 50 becomes 20 and gives
    // exp(10), -40 becomes -30 and gives exp(-15), and 0 gives 1.
    const float std_dev[3] = {std::exp(10.0f), std::exp(-15.0f), 1.0f};
    for (int64_t i = 0; i < 12; i++) {
        // With a width of 3 and a height of 1, i % 3 is the pixel, which selects the deviation.
        EXPECT_FLOAT_EQ(z.values()[i], 0.5f + std_dev[i % 3] * noise[i]) << i;
    }

    AutoEncoderKL pix2pix(vx_test::helper_backend(), {}, kPrefix, false, false, VERSION_SD1_PIX2PIX, manager);
    // The pix2pix version takes the mean without noise, so all twelve values are exactly 0.5.
    EXPECT_EQ(pix2pix.vae_output_to_latents(raw, generator()).values(), std::vector<float>(12, 0.5f));

    AutoEncoderKL patched(vx_test::helper_backend(), {}, kPrefix, false, false, VERSION_FLUX2, manager);
    // The patched format's encoder output is already a mean, so it passes through unchanged, with
    // no split into halves and no sampling.
    EXPECT_EQ(patched.vae_output_to_latents(raw, generator()).values(), raw.values());
    // Where sampling is needed a null generator is rejected with an exception, unlike the refusals
    // that return an empty tensor.
    EXPECT_THROW(sd.vae_output_to_latents(raw, nullptr), std::invalid_argument);
}

TEST(AutoEncoderKL, SetConvScaleReachesEveryConvolution) {
    auto manager = std::make_shared<vx_test::TestResidencyManager>();
    // With an empty catalogue the attention projections are convolutions, and so they belong to
    // the count below. A linear layout would have eight fewer.
    AutoEncoderKL vae(vx_test::helper_backend(), {}, kPrefix, false, false, VERSION_SDXL, manager);
    vae.set_conv2d_scale(0.03125f);
    std::vector<GGMLBlock*> all;
    vae.model.get_all_blocks(all);
    // Counting guards the loop: if the cast matched nothing, the scale checks would never run and
    // the test would still pass.
    size_t convs = 0;
    for (GGMLBlock* b : all) {
        if (auto* conv = dynamic_cast<Conv2d*>(b)) {
            // 0.03125 is 1/32, a power of two that float holds exactly, so plain equality works.
            EXPECT_EQ(conv->scale, 0.03125f) << conv->prefix;
            convs++;
        }
    }
    // conv_in and conv_out twice, 2 x 10 + 2 x 14 residual convolutions, 2 + 2
    // shortcuts, 3 + 3 resamplers, 2 x 4 attention projections, 2 quantisation convolutions.
    EXPECT_EQ(convs, 4u + 20u + 28u + 4u + 6u + 8u + 2u);
}

// The decoder's weights stored under diffusers names (F32, the file's order
// of names) load through the name conversion and decode exactly like the
// same values set directly.
TEST(AutoEncoderKL, DiffusersNamesDecodeIdentically) {
    KLRunner direct(catalogue(4, 32, 4), VERSION_SD1, true);
    direct.fill();
    const vx::Tensor<float> latent = input("kl.latent", {8, 8, 4, 1}, -2, 2);
    const vx::Tensor<float> want   = direct.vae->_compute(vx_test::kComputeThreads, latent, true);
    // Without this, two failed computes would both be empty and would compare equal at the end.
    ASSERT_FALSE(want.empty());

    // Internal -> diffusers: the stored name of each parameter.
    auto diffusers = [](std::string name) {
        // Replaces the first occurrence and leaves names without a match alone, so the whole list
        // of rules can run over each name.
        auto replace = [&](const std::string& from, const std::string& to) {
            const size_t at = name.find(from);
            if (at != std::string::npos) {
                name.replace(at, from.size(), to);
            }
        };
        // Diffusers numbers the decoder levels the other way round: level 0 becomes up_blocks.3,
        // so decoder.up.0.block.2.conv1.weight is stored as
        // decoder.up_blocks.3.resnets.2.conv1.weight. A renamed level no longer contains
        // "decoder.up.", so later rounds do not touch it.
        for (int level = 0; level < 4; level++) {
            const std::string up = "decoder.up." + std::to_string(level) + ".";
            replace(up + "block.", "decoder.up_blocks." + std::to_string(3 - level) + ".resnets.");
            replace(up + "upsample.", "decoder.up_blocks." + std::to_string(3 - level) + ".upsamplers.0.");
        }
        replace("mid.block_1.", "mid_block.resnets.0.");
        replace("mid.block_2.", "mid_block.resnets.1.");
        replace("mid.attn_1.norm.", "mid_block.attentions.0.group_norm.");
        replace("mid.attn_1.q.", "mid_block.attentions.0.to_q.");
        replace("mid.attn_1.k.", "mid_block.attentions.0.to_k.");
        replace("mid.attn_1.v.", "mid_block.attentions.0.to_v.");
        replace("mid.attn_1.proj_out.", "mid_block.attentions.0.to_out.0.");
        replace("nin_shortcut", "conv_shortcut");
        replace("norm_out", "conv_norm_out");
        return name;
    };
    std::vector<loading_test::StoredTensor> stored;
    for (const auto& [name, t] : direct.tensors) {
        const std::vector<int64_t> ne = shape_of(t);
        // The name loses the prefix and its dot. The shape is reversed because safetensors lists
        // the outermost dimension first: {3, 3, 4, 128} is written as {128, 4, 3, 3}. The values
        // are still seeded by the internal name, which makes them equal to those of direct.
        stored.push_back({diffusers(name.substr(kPrefix.size() + 1)), "F32",
                          std::vector<int64_t>(ne.rbegin(), ne.rend()),
                          loading_test::raw(weight_values(name, ne))});
    }
    const std::string path = loading_test::write_safetensors(vx_test::temp_dir() + "/vae.safetensors", stored);

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "vae.", VERSION_SD1));
    // Built from the loader's converted names instead of the hand-made catalogue, so the width and
    // the attention layout must be recognised from the file. fill() is not called: the weights
    // come from load_tensors.
    KLRunner loaded(loader.tensor_storage_map, VERSION_SD1, true);
    EXPECT_EQ(loaded.vae->model.decoder_ch, 32);
    ASSERT_EQ(loaded.tensors.size(), direct.tensors.size());
    ASSERT_TRUE(loader.load_tensors(loaded.tensors));
    // Exact equality is intended: the same weights, input and thread count go through the same
    // network.
    EXPECT_EQ(loaded.vae->_compute(vx_test::kComputeThreads, latent, true).values(), want.values());
}

TEST(AutoEncoderKL, RefusesInputsTheNetworkCannotTake) {
    // decode_only is false so that one runner can be asked for both directions.
    KLRunner runner(catalogue(32, 32, 4), VERSION_FLUX2, false);
    runner.fill();
    struct Case {
        const char* what;
        bool decode;
        vx::TensorShape shape;
        const char* want_log;
    };
    // The 16-pixel minimum follows from the two reductions: 16 pixels give 2 latents, and 2
    // latents make one patch.
    const Case cases[] = {
        {"decoder: 4 channels for a 128-channel model", true, {4, 4, 4, 1}, "the decoder takes 128 latent channels"},
        {"decoder: no channel axis", true, {4, 4}, "expected a [W, H, C, N] tensor"},
        {"encoder: 4 image channels", false, {32, 32, 4, 1}, "the encoder takes 3 image channels"},
        {"encoder: too small for the patched mean", false, {15, 32, 3, 1}, "at least 16x16 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(runner.vae->_compute(vx_test::kComputeThreads, vx::Tensor<float>(c.shape), c.decode).empty());
        EXPECT_EQ(log.count(c.want_log), 1u);
    }
    // Odd latent sides of the patched format lose their last column and row.
    const vx::Tensor<float> out = runner.vae->_compute(vx_test::kComputeThreads, input("kl.odd", {72, 40, 3, 1}, -1, 1), false);
    // 72x40 pixels give 9x5 latents, and halving with the remainder dropped leaves 4x2 patches.
    EXPECT_EQ(out.shape(), (vx::TensorShape{4, 2, 128, 1}));
}

TEST(AutoEncoderKL, VideoDecoderKeepsFrames) {
    // The last argument selects the video decoder, which has no post_quant_conv, although the same
    // version built without it does have one.
    KLRunner runner(catalogue(4, 32, 4), VERSION_SVD, true, true);
    EXPECT_EQ(runner.tensors.count(kPrefix + ".post_quant_conv.weight"), 0u);
    EXPECT_EQ(runner.tensors.count(kPrefix + ".decoder.up.0.block.0.mix_factor"), 1u);
    EXPECT_EQ(runner.tensors.count(kPrefix + ".decoder.conv_out.time_mix_conv.weight"), 1u);
    runner.fill();
    // The fourth axis holds the frames: three go in and three come out, while 4x6 latents grow to
    // 32x48 pixels.
    const vx::Tensor<float> out = runner.vae->_compute(vx_test::kComputeThreads, input("kl.frames", {4, 6, 4, 3}, -2, 2), true);
    ASSERT_EQ(out.shape(), (vx::TensorShape{32, 48, 3, 3}));
    // There is no reference for this decoder, so the values are checked for being finite and
    // nothing more.
    for (float v : out.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

} // namespace
