// Text-to-image on the tiny SD 1.x checkpoint of scripts/make_tiny_models.py,
// through a context initialised from the file: a batch with its seeds, the
// same bytes on a rerun, cancellation, the latent hires pass, and the final
// latent against a float64 torch pipeline (tests/fixtures/image_pipeline);
// image-to-image and inpainting through the checkpoint's KL autoencoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/conditioner.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "core/media/image_conversion.h"
#include "core/records/result_records.h"
#include "core/tensor/rng.h"
#include "model_io/model_manager.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_first_stage/fake_autoencoders.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/image_pipeline/image_pipeline_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "support/host_memory_override.h"
#include "support/tiny_checkpoint.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using TinyCheckpoint           = vx_test::TinySd1Files;
const auto* const kSd1Checkpoint = ::testing::AddGlobalTestEnvironment(new TinyCheckpoint);

struct Context {
    VeltrixGGML engine;
    bool ok = false;
    Context() {
        vx::ContextConfig config;
        config.model_path = TinyCheckpoint::path.c_str();
        config.n_threads  = vx_test::kComputeThreads;
        config.rng_type   = VX_RNG_CPU;
        vx_test::LogCapture log;
        ok = engine.init(config);
        for (const vx_test::LogLine& line : log.lines()) {
            if (!ok && line.level >= VX_LOG_WARN) {
                ADD_FAILURE() << line.text;
            }
        }
    }
};

#define REQUIRE_SD1_CHECKPOINT() VX_REQUIRE_TINY_SD1()

using Images = image_pipeline_test::Outcome;

vx::ImageConfig request(int32_t batch) { return image_pipeline_test::small_request(batch); }

void generate(VeltrixGGML& engine, const vx::ImageConfig& config, Images* out) {
    out->ok =
        vx::pipeline::generate_image(vx::test::generation(&engine), &config, &out->images, &out->count, &out->infos);
}

TEST(TinySd1, BatchOfThreeWithItsSeedsIsTheSameOnEveryRun) {
    REQUIRE_SD1_CHECKPOINT();
    Context context;
    ASSERT_TRUE(context.ok);
    Images first;
    generate(context.engine, request(3), &first);
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.count, 3);
    const char* seeds[] = {"100", "101", "102"};
    for (int32_t i = 0; i < 3; i++) {
        EXPECT_EQ(first.images[i].width, 64u);
        EXPECT_EQ(first.images[i].height, 64u);
        EXPECT_EQ(first.images[i].channels, 3u);
        EXPECT_EQ(first.infos[i]["seed"], seeds[i]);
    }
    EXPECT_NE(first.bytes(0), first.bytes(1));

    Images again;
    generate(context.engine, request(3), &again);
    ASSERT_TRUE(again.ok);
    for (int32_t i = 0; i < 3; i++) {
        EXPECT_EQ(again.bytes(i), first.bytes(i)) << i;
    }
}

// Loaded parameters of the component (tensors holding their data).
size_t loaded_params(const VeltrixGGML& engine, ModelComponent component) {
    size_t n = 0;
    for (const auto& state : EngineInternals::runners(engine).model_manager->states) {
        n += state->component == component && state->params_loaded ? 1 : 0;
    }
    return n;
}

// A decode refused for memory first releases the weights of the networks it
// does not need; the next generation reads them again and makes the same image.
TEST(TinySd1, ADecodeOutOfMemoryReleasesTheOtherNetworksWeightsFirst) {
    REQUIRE_SD1_CHECKPOINT();
    Context context;
    ASSERT_TRUE(context.ok);
    Images first;
    generate(context.engine, request(1), &first);
    ASSERT_TRUE(first.ok);
    ASSERT_GT(loaded_params(context.engine, ModelComponent::DiffusionModel), 0u);
    ASSERT_GT(loaded_params(context.engine, ModelComponent::Conditioner), 0u);
    const size_t vae_loaded = loaded_params(context.engine, ModelComponent::Vae);
    ASSERT_GT(vae_loaded, 0u);

    vx_test::LogCapture log;
    {
        vx_test::ScopedAllocatableRam nothing_left(0); // every compute buffer is refused
        EXPECT_TRUE(context.engine.decode_first_stage(vx::Tensor<float>::full({8, 8, 4, 1}, 0.1f)).empty());
    }
    EXPECT_EQ(log.count("of other networks' weights released"), 1u);
    EXPECT_EQ(loaded_params(context.engine, ModelComponent::DiffusionModel), 0u);
    EXPECT_EQ(loaded_params(context.engine, ModelComponent::Conditioner), 0u);
    EXPECT_EQ(loaded_params(context.engine, ModelComponent::Vae), vae_loaded);

    Images again;
    generate(context.engine, request(1), &again);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.bytes(0), first.bytes(0));
    EXPECT_GT(loaded_params(context.engine, ModelComponent::DiffusionModel), 0u);
}

TEST(TinySd1, LatentHiresDoublesTheSize) {
    REQUIRE_SD1_CHECKPOINT();
    Context context;
    ASSERT_TRUE(context.ok);
    vx::ImageConfig config         = request(1);
    config.hires.enabled           = true;
    config.hires.upscaler          = VX_HIRES_UPSCALER_LATENT;
    config.hires.scale             = 2.0f;
    config.hires.steps             = 2;
    Images out;
    generate(context.engine, config, &out);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.images[0].width, 128u);
    EXPECT_EQ(out.images[0].height, 128u);
}

// A request's LoRA changes the image and is listed in its info document; the
// next request without it gets the stored weights back.
TEST(TinySd1, ARequestsLoraChangesTheImageAndIsListed) {
    REQUIRE_SD1_CHECKPOINT();
    ASSERT_FALSE(TinyCheckpoint::lora_path.empty());
    Context context;
    ASSERT_TRUE(context.ok);
    Images plain;
    generate(context.engine, request(1), &plain);
    ASSERT_TRUE(plain.ok);

    const vx_lora_t loras[] = {{false, 1.0f, TinyCheckpoint::lora_path.c_str()}};
    vx::ImageConfig config  = request(1);
    config.loras            = loras;
    config.lora_count       = 1;
    Images patched;
    generate(context.engine, config, &patched);
    ASSERT_TRUE(patched.ok);
    EXPECT_NE(patched.bytes(0), plain.bytes(0));
    EXPECT_NE(patched.infos[0].dump().find("tiny-sd1-lora"), std::string::npos) << patched.infos[0].dump();

    // Back to no LoRA: the stored weights again.
    Images again;
    generate(context.engine, request(1), &again);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.bytes(0), plain.bytes(0));
}

// Noise and conditioning the torch reference pipeline shares.
class FixtureRNG : public RNG {
public:
    void manual_seed(uint64_t) override {}
    std::vector<float> randn(uint32_t n) override {
        return vx_test::fixture_values("image_pipeline.noise", n, -1.7, 1.7);
    }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<FixtureRNG>(); }
};

class FixtureConditioner : public Conditioner {
public:
    VXCondition get_learned_condition(int, const ConditionerParams& params) override {
        VXCondition condition;
        const char* name = params.text.empty() ? "image_pipeline.negative" : "image_pipeline.context";
        condition.c_context = vx::Tensor<float>({768, 77, 1}, vx_test::fixture_values(name, 768 * 77, -1, 1));
        return condition;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void set_flash_attention_enabled(bool) override {}
};

// Keeps the diffusion latent handed to decoding.
class LatentTap : public engine_test::ToyVAE {
public:
    LatentTap() : engine_test::ToyVAE(VERSION_SD1) {}
    std::vector<vx::Tensor<float>> latents;
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& l) override {
        latents.push_back(l);
        return engine_test::ToyVAE::diffusion_to_vae_latents(l);
    }
};

TEST(TinySd1, FinalLatentMatchesTheTorchPipeline) {
    REQUIRE_SD1_CHECKPOINT();
    Context context;
    ASSERT_TRUE(context.ok);
    // The loaded autoencoder and conditioner stay alive: the model manager
    // keeps their weights registered while the stand-ins take their places.
    const std::shared_ptr<VAE> loaded_vae          = EngineInternals::runners(context.engine).first_stage_model;
    const std::shared_ptr<Conditioner> loaded_cond = EngineInternals::runners(context.engine).cond_stage_model;
    auto tap                          = std::make_shared<LatentTap>();
    EngineInternals::runners(context.engine).first_stage_model = tap;
    EngineInternals::runners(context.engine).cond_stage_model  = std::make_shared<FixtureConditioner>();
    EngineInternals::denoising(context.engine).rng             = std::make_shared<FixtureRNG>();
    EngineInternals::denoising(context.engine).sampler_rng     = EngineInternals::denoising(context.engine).rng;
    float sigmas[]                    = {14.614642f, 4.0f, 1.25f, 0.35f, 0.0f};
    vx::ImageConfig config            = request(1);
    config.negative_prompt            = "";
    config.sample.method              = VX_SAMPLE_METHOD_EULER;
    config.sample.sigmas              = sigmas;
    config.sample.sigma_count         = 5;
    config.sample.guidance.txt_cfg    = 5.0f;
    Images out;
    generate(context.engine, config, &out);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(tap->latents.size(), 1u);

    const auto refs = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/image_pipeline/refs.bin");
    const std::vector<float>& expected = refs.at("latent");
    const vx::Tensor<float>& latent    = tap->latents[0];
    ASSERT_EQ(latent.shape(), (vx::TensorShape{8, 8, 4, 1}));
    // Float32 against float64 through four guided steps of a random network:
    // the latent's values reach tens, so the bound is relative to the largest.
    float worst = 0.0f;
    float scale = 0.0f;
    for (size_t i = 0; i < expected.size(); i++) {
        worst = std::max(worst, std::fabs(latent.values()[i] - expected[i]));
        scale = std::max(scale, std::fabs(expected[i]));
    }
    EXPECT_GT(scale, 1.0f);
    EXPECT_LT(worst, 1e-3f * scale) << "largest value " << scale;
}

// ---- image-to-image and inpainting --------------------------------------------------------------

// A smooth side x side colour picture with a bright disc, as RGB bytes.
struct Picture {
    int side;
    std::vector<uint8_t> pixels;
    explicit Picture(int s) : side(s), pixels(static_cast<size_t>(s * s * 3)) {
        for (int y = 0; y < side; y++) {
            for (int x = 0; x < side; x++) {
                const int dx = x - side * 5 / 8, dy = y - side * 3 / 8;
                const bool disc = dx * dx + dy * dy < side * side / 40;
                uint8_t* p      = &pixels[(y * side + x) * 3];
                p[0]            = static_cast<uint8_t>(disc ? 240 : 255 * x / side);
                p[1]            = static_cast<uint8_t>(disc ? 220 : 255 * y / side);
                p[2]            = static_cast<uint8_t>(disc ? 40 : 128);
            }
        }
    }
    vx::Image image() {
        return vx::Image{static_cast<uint32_t>(side), static_cast<uint32_t>(side), 3, pixels.data()};
    }

    // Mean absolute byte difference of two images of this size over the columns [x0, x1).
    double difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int x0, int x1) const {
        double sum = 0.0;
        for (int y = 0; y < side; y++) {
            for (int x = x0; x < x1; x++) {
                for (int c = 0; c < 3; c++) {
                    const size_t i = static_cast<size_t>((y * side + x) * 3 + c);
                    sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
                }
            }
        }
        return sum / (side * (x1 - x0) * 3);
    }
};

// The picture through the context's autoencoder alone (encode, then decode,
// with the context's tiling): what a latent the sampler leaves alone decodes
// to. The encoder's latent is drawn from its distribution with the noise
// generator, seeded here as a generation with the request's seed seeds it.
std::vector<uint8_t> reconstruction(VeltrixGGML& engine, Picture& picture) {
    const vx::Tensor<float> image = vx_image_to_tensor(picture.image(), -1, -1, true);
    EngineInternals::denoising(engine).rng->manual_seed(static_cast<uint64_t>(request(1).seed));
    const vx::Tensor<float> latent = engine.encode_first_stage(image);
    if (latent.empty()) {
        return {};
    }
    const vx::Tensor<float> decoded = engine.decode_first_stage(latent, false);
    if (decoded.empty()) {
        return {};
    }
    vx::Image out = tensor_to_vx_image(decoded, 0);
    std::vector<uint8_t> bytes(out.data, out.data + out.width * out.height * out.channels);
    std::free(out.data);
    return bytes;
}

vx::ImageConfig image_to_image(Picture& picture, float strength) {
    vx::ImageConfig config = request(1);
    config.width           = picture.side;
    config.height          = picture.side;
    config.init_image      = picture.image();
    config.strength        = strength;
    return config;
}

// The strength decides how far the image moves from the init picture: the
// lower it is, the closer the result stays to the picture's reconstruction.
TEST(TinySd1, ImageToImageMovesAwayFromTheInitPictureWithTheStrength) {
    REQUIRE_SD1_CHECKPOINT();
    Context context;
    ASSERT_TRUE(context.ok);
    Picture picture(64);
    const std::vector<uint8_t> kept = reconstruction(context.engine, picture);
    ASSERT_EQ(kept.size(), picture.pixels.size());

    std::vector<double> distance;
    std::vector<std::vector<uint8_t>> results;
    for (float strength : {0.25f, 0.5f, 1.0f}) { // 1, 2 and 4 of the 4 steps
        Images out;
        generate(context.engine, image_to_image(picture, strength), &out);
        ASSERT_TRUE(out.ok) << strength;
        ASSERT_EQ(out.count, 1);
        ASSERT_EQ(out.images[0].width, 64u);
        results.push_back(out.bytes(0));
        distance.push_back(picture.difference(results.back(), kept, 0, picture.side));
    }
    EXPECT_NE(results[0], results[1]);
    EXPECT_NE(results[1], results[2]);
    EXPECT_LT(distance[0], distance[1]);
    EXPECT_LT(distance[1], distance[2]);
}

// Inpainting regenerates the white part of the mask (the left half) and keeps
// the encoded init picture in the black part: the latent handed to decoding
// holds the init latent there. (Pixels are not compared: the random
// autoencoder's normalisations and attention spread every latent cell over
// the whole image.)
TEST(TinySd1, InpaintingKeepsTheUnmaskedRegion) {
    REQUIRE_SD1_CHECKPOINT();
    Context context;
    ASSERT_TRUE(context.ok);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(context.engine).first_stage_model);
    EngineInternals::runners(context.engine).first_stage_model = watched;
    Picture picture(64);
    const int side = picture.side;
    std::vector<uint8_t> mask(static_cast<size_t>(side * side), 0);
    for (int y = 0; y < side; y++) {
        std::fill_n(&mask[static_cast<size_t>(y * side)], side / 2, 255);
    }
    vx::ImageConfig config = image_to_image(picture, 1.0f);
    config.mask_image      = vx::Image{static_cast<uint32_t>(side), static_cast<uint32_t>(side), 1, mask.data()};
    Images inpainted;
    generate(context.engine, config, &inpainted);
    ASSERT_TRUE(inpainted.ok);
    ASSERT_EQ(inpainted.count, 1);
    EXPECT_EQ(inpainted.images[0].width, static_cast<uint32_t>(side));
    ASSERT_EQ(watched->encoded.size(), 1u);
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& init  = watched->encoded[0];
    const vx::Tensor<float>& final = watched->decoded[0];
    ASSERT_EQ(final.shape(), (vx::TensorShape{8, 8, 4, 1}));
    ASSERT_EQ(init.shape(), final.shape());

    // Latent columns 0..3 lie under the white half, 4..7 under the black one.
    double regenerated = 0.0, kept = 0.0;
    for (int64_t c = 0; c < 4; c++) {
        for (int64_t y = 0; y < 8; y++) {
            for (int64_t x = 0; x < 8; x++) {
                const size_t i   = static_cast<size_t>((c * 8 + y) * 8 + x);
                const double off = std::fabs(final.values()[i] - init.values()[i]);
                if (x < 4) {
                    regenerated = std::max(regenerated, off);
                } else {
                    kept = std::max(kept, off);
                }
            }
        }
    }
    EXPECT_EQ(kept, 0.0);
    EXPECT_GT(regenerated, 0.5);
}

} // namespace

