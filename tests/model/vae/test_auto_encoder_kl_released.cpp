// The KL autoencoder on the published weights of stabilityai/sdxl-vae (its
// two files: the original layout and the diffusers one) and
// stabilityai/sd-vae-ft-mse (diffusers names of the older attention naming),
// against the float32 torch re-implementation of
// tests/fixtures/vae_kl_hub/generate.py: a fixed latent decoded, a photograph
// encoded and decoded (PSNR against the original), tiled against untiled
// decodes, and the SDXL autoencoder kept finite on every path that rounds
// convolution inputs to F16.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_io/model_loader.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/compute_threads.h"
#include "support/hub_files.h"
#include "support/reference_agreement.h"
#include "support/resident_runner.h"

namespace kl_released {

// The photograph's side in pixels and in latents.
constexpr int64_t kSide   = 192;
constexpr int64_t kLatent = kSide / 8;

const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/vae_kl_hub/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The reference's NCHW arrays are ggml's [W, H, C, 1] in the same memory order.
vx::Tensor<float> ref_tensor(const std::string& name, int64_t side, int64_t channels) {
    return vx::Tensor<float>({side, side, channels, 1}, reference(name));
}

struct Released {
    const char* what;
    vx_test::HubFile file;
    VXVersion version;
    const char* model; // the reference's name for the weights
    bool tiled;        // also decoded in tiles (once per set of weights)
};

const Released kSdxlSingle{"sdxl_vae.safetensors", vx_test::hub::kSdxlVaeSingleFile, VERSION_SDXL, "sdxl", true};
const Released kSdxlDiffusers{"sdxl-vae diffusers file", vx_test::hub::kSdxlVaeDiffusersFile, VERSION_SDXL, "sdxl",
                               false};
const Released kFtMse{"sd-vae-ft-mse", vx_test::hub::kSdVaeFtMseWeights, VERSION_SD1, "ft_mse", true};

using Runner = vx_test::ResidentRunner<AutoEncoderKL>;

// The file's autoencoder loaded as the engine loads a separate autoencoder
// file: names converted for the version, every weight read, the version's
// autoencoder hook applied with the file named as the autoencoder path.
std::unique_ptr<Runner> load(const std::string& path, VXVersion version, bool decode_only = false) {
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path, "vae.", version)) {
        ADD_FAILURE() << "cannot read " << path;
        return nullptr;
    }
    auto r = std::make_unique<Runner>();
    r->adopt(std::make_unique<AutoEncoderKL>(vx_test::helper_backend(), loader.tensor_storage_map, "first_stage_model",
                                             decode_only, false, version, r->manager),
             vx_test::helper_backend());
    if (!loader.load_tensors(r->tensors)) {
        ADD_FAILURE() << "cannot load the weights of " << path;
        return nullptr;
    }
    const ModelDefinition* record = find_model_definition(version);
    if (record != nullptr && record->configure_vae != nullptr) {
        vx_test::BuilderContext builder(version);
        builder.config.vae_path = path.c_str();
        record->configure_vae(builder.context, vx::model_builders::VAEOptions{}, *r->runner);
    }
    return r;
}

// The image's PSNR against the photograph (RGB 0..255), pixels (y + 1) / 2
// clamped to [0, 1] for a raw network output y in about [-1, 1].
double psnr(const std::vector<float>& decoded, const std::vector<float>& photo) {
    double sum = 0.0;
    for (size_t i = 0; i < photo.size(); i++) {
        const double p = std::clamp((double(decoded[i]) + 1.0) / 2.0, 0.0, 1.0);
        const double d = p - photo[i] / 255.0;
        sum += d * d;
    }
    return 10.0 * std::log10(double(photo.size()) / sum);
}

// Pixels 0..1 of the same image.
double psnr_between(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = std::clamp(double(a[i]), 0.0, 1.0) - std::clamp(double(b[i]), 0.0, 1.0);
        sum += d * d;
    }
    return 10.0 * std::log10(double(a.size()) / sum);
}

// The photograph in [-1, 1], as the network takes it.
vx::Tensor<float> photo_input() {
    std::vector<float> x = reference("photo");
    for (float& v : x) {
        v = v / 127.5f - 1.0f;
    }
    return vx::Tensor<float>({kSide, kSide, 3, 1}, std::move(x));
}

// The first four channels of the encoder's raw [L, L, 8, 1] output.
vx::Tensor<float> mean_of(const vx::Tensor<float>& raw) {
    const std::vector<float>& v = raw.values();
    return vx::Tensor<float>({kLatent, kLatent, 4, 1},
                             std::vector<float>(v.begin(), v.begin() + kLatent * kLatent * 4));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Tolerances (relative RMS). Our convolution kernels are F16, and so are the
// reference's; what is left is the arithmetic against torch's float32: the
// CPU kernel's F32 Winograd and direct sums, F16-rounded inputs where a
// convolution is unfolded (strided ones, and wide 3x3 ones over small maps),
// F16 attention products, and the SDXL autoencoder's 1/32 input scale.
// Measured: decodes 3.1e-4 (sdxl-vae) and 7.6e-5 (sd-vae-ft-mse); encoder
// means 4.2e-4 (sd-vae-ft-mse) and 2.0e-3 (sdxl-vae, whose activations reach
// 70,000 here: at 128x128 pixels, rounding every convolution input to F16 in
// the reference moves its mean by 8.8e-3, rounding only the strided ones by
// 1.4e-3); direct convolutions, F16 inputs throughout, 6.4e-3 on the sdxl-vae
// mean. The bounds leave 2x to 5x of room; a wrong activation, a swapped
// pair of projections or a missing norm costs 0.13 and more.
constexpr double kDecodeRelRms         = 1.5e-3;
constexpr double kMeanRelRms           = 1.5e-3;
constexpr double kSdxlMeanRelRms       = 6e-3;
constexpr double kSdxlDirectMeanRelRms = 1.2e-2;
// The round trip's PSNR against the photograph, ours against the reference's
// float32 figure (29.05 dB for sdxl-vae, 28.58 dB for sd-vae-ft-mse; ours
// within 0.006 dB of both).
constexpr double kPsnrDb = 0.1;

TEST(AutoEncoderKLReleased, DecodesAndRoundTripsLikeTheReference) {
    for (const Released& w : {kSdxlSingle, kSdxlDiffusers, kFtMse}) {
        SCOPED_TRACE(w.what);
        VX_REQUIRE_HUB_FILE(path, w.file);
        auto t0      = std::chrono::steady_clock::now();
        const auto r = load(path, w.version);
        ASSERT_NE(r, nullptr);
        std::printf("%s: loaded in %.1f s\n", w.what, seconds_since(t0));
        const std::string m = w.model;

        t0 = std::chrono::steady_clock::now();
        const vx::Tensor<float> decoded =
            r->runner->_compute(vx_test::kComputeThreads, ref_tensor(m + ".latent", 16, 4), true);
        std::printf("%s: decode of a 16x16 latent in %.1f s\n", w.what, seconds_since(t0));
        ASSERT_EQ(decoded.shape(), (vx::TensorShape{128, 128, 3, 1}));
        EXPECT_TRUE(vx_test::agrees(std::string(w.what) + " decode", decoded.values(), reference(m + ".decode"),
                                    kDecodeRelRms));

        t0 = std::chrono::steady_clock::now();
        const vx::Tensor<float> raw = r->runner->_compute(vx_test::kComputeThreads, photo_input(), false);
        std::printf("%s: encode of %lldx%lld pixels in %.1f s\n", w.what, (long long)kSide, (long long)kSide,
                    seconds_since(t0));
        ASSERT_EQ(raw.shape(), (vx::TensorShape{kLatent, kLatent, 8, 1}));
        const vx::Tensor<float> mean = mean_of(raw);
        EXPECT_TRUE(vx_test::agrees(std::string(w.what) + " encoder mean", mean.values(), reference(m + ".mean"),
                                    m == "sdxl" ? kSdxlMeanRelRms : kMeanRelRms));

        const vx::Tensor<float> round_trip = r->runner->_compute(vx_test::kComputeThreads, mean, true);
        ASSERT_EQ(round_trip.shape(), (vx::TensorShape{kSide, kSide, 3, 1}));
        const double ours = psnr(round_trip.values(), reference("photo"));
        const double want = reference(m + ".psnr")[0];
        std::printf("%s: round trip PSNR %.3f dB (reference %.3f dB, its F16 kernels %.3f dB)\n", w.what, ours, want,
                    reference(m + ".psnr")[1]);
        EXPECT_NEAR(ours, want, kPsnrDb);

        if (!w.tiled) {
            continue;
        }
        // Tiled: 128-pixel tiles (16 latents) overlapping by half, against the
        // whole decode of the same latent. Each tile normalises over its own
        // pixels, so the two differ by more than rounding (measured: 39.4 dB
        // between them for sdxl-vae, 30.0 dB for sd-vae-ft-mse, whose round
        // trip loses 2.0 dB to the tiles); a tile placed or blended wrongly
        // costs far more.
        vx::TilingConfig tiling;
        const vx::Tensor<float> whole = r->runner->decode(vx_test::kComputeThreads, mean, tiling, false, false, false,
                                                          true);
        tiling.enabled     = true;
        tiling.tile_size_w = tiling.tile_size_h = 128;
        const vx::Tensor<float> tiled = r->runner->decode(vx_test::kComputeThreads, mean, tiling, false, false, false,
                                                          true);
        ASSERT_EQ(tiled.shape(), whole.shape());
        std::vector<float> photo01 = reference("photo");
        for (float& v : photo01) {
            v /= 255.0f;
        }
        const double between  = psnr_between(tiled.values(), whole.values());
        const double tiled_db = psnr_between(tiled.values(), photo01);
        std::printf("%s: tiled against whole decode %.2f dB; tiled round trip %.3f dB\n", w.what, between, tiled_db);
        EXPECT_GT(between, 27.0);
        EXPECT_NEAR(psnr_between(whole.values(), photo01), ours, 0.01);
        EXPECT_GT(tiled_db, ours - 2.5);
    }
}

// The SDXL autoencoder given as a separate file keeps a finite, right picture
// on both convolution paths: the CPU kernel's (F32 sums, with F16 unfolding
// where it declines a shape) and the direct convolution (F16 inputs
// throughout), encoding and decoding. Without the hook's 1/32 scale the
// direct decode of this photograph's latent is NaN in every pixel.
TEST(AutoEncoderKLReleased, SdxlStaysFiniteOnEveryConvolutionPath) {
    VX_REQUIRE_HUB_FILE(path, vx_test::hub::kSdxlVaeDiffusersFile);
    const auto r = load(path, VERSION_SDXL);
    ASSERT_NE(r, nullptr);
    for (bool direct : {false, true}) {
        const std::string what = direct ? "direct convolutions" : "CPU kernel convolutions";
        SCOPED_TRACE(what);
        r->runner->conv2d_direct_enabled = direct;
        auto t0                          = std::chrono::steady_clock::now();
        const vx::Tensor<float> raw      = r->runner->_compute(vx_test::kComputeThreads, photo_input(), false);
        ASSERT_EQ(raw.shape(), (vx::TensorShape{kLatent, kLatent, 8, 1}));
        const vx::Tensor<float> mean = mean_of(raw);
        EXPECT_TRUE(vx_test::agrees(what + ": sdxl encoder mean", mean.values(), reference("sdxl.mean"),
                                    direct ? kSdxlDirectMeanRelRms : kSdxlMeanRelRms));
        const vx::Tensor<float> decoded = r->runner->_compute(vx_test::kComputeThreads, mean, true);
        std::printf("%s: encode and decode in %.1f s\n", what.c_str(), seconds_since(t0));
        ASSERT_EQ(decoded.shape(), (vx::TensorShape{kSide, kSide, 3, 1}));
        ASSERT_TRUE(vx_test::agreement(decoded.values(), decoded.values()).finite) << "the picture is not finite";
        const double ours = psnr(decoded.values(), reference("photo"));
        std::printf("%s: round trip PSNR %.3f dB (reference %.3f dB)\n", what.c_str(), ours, reference("sdxl.psnr")[0]);
        EXPECT_NEAR(ours, reference("sdxl.psnr")[0], kPsnrDb);
    }
}

} // namespace kl_released
