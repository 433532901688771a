// Text-to-image on the tiny SD3 checkpoint of scripts/make_tiny_models.py
// (joint transformer, CLIP-L alone, 16-channel KL autoencoder), through a
// context initialised from the file: four steps give a finite latent and an
// image of the asked size, the same bytes on a rerun, and a size beyond the
// transformer's positional grid is refused before sampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/image_pipeline/image_pipeline_fixture.h"
#include "support/capture.h"
#include "support/tiny_models.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

// The checkpoint in a folder of this process's own (the SD 1.x environment of
// this program holds vx_test::temp_dir's folder); the path stays empty
// without /usr/bin/python3 and numpy.
class TinySd3File : public vx_test::TinyModelFiles {
public:
    inline static std::string path;

    TinySd3File() : TinyModelFiles("tiny-sd3") {}

    void SetUp() override {
        if (write("--clip-layers 12 --vae-channels 128 sd3")) {
            path = dir() + "/tiny-sd3.safetensors";
        }
    }
};

const auto* const kSd3Checkpoint = ::testing::AddGlobalTestEnvironment(new TinySd3File);

#define REQUIRE_SD3_CHECKPOINT()                                                                \
    if (TinySd3File::path.empty()) {                                                            \
        GTEST_SKIP() << "the tiny SD3 checkpoint could not be written (/usr/bin/python3, numpy)"; \
    }

using Images = image_pipeline_test::Outcome;

vx::ImageConfig request(int32_t width, int32_t height) {
    vx::ImageConfig config = image_pipeline_test::small_request(1);
    config.width           = width;
    config.height          = height;
    config.seed            = 42;
    config.sample.method   = VX_SAMPLE_METHOD_EULER;
    return config;
}

TEST(TinySd3, FourStepsGiveAFiniteDeterministicImageOfTheAskedSize) {
    REQUIRE_SD3_CHECKPOINT();
    VeltrixGGML engine;
    vx::ContextConfig context;
    context.model_path = TinySd3File::path.c_str();
    context.n_threads  = 1; // a tiny network of many small operations: fastest on one thread
    context.rng_type   = VX_RNG_CPU;
    {
        vx_test::LogCapture log;
        const bool ok = engine.init(context);
        for (const vx_test::LogLine& line : log.lines()) {
            if (!ok && line.level >= VX_LOG_WARN) {
                ADD_FAILURE() << line.text;
            }
        }
        ASSERT_TRUE(ok);
    }
    ASSERT_EQ(EngineInternals::runners(engine).version, VERSION_SD3);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(engine).first_stage_model);
    EngineInternals::runners(engine).first_stage_model = watched;

    // 96 x 64: a 12 x 8 latent in 6 x 4 patches.
    const vx::ImageConfig config = request(96, 64);
    ASSERT_EQ(config.sample.steps, 4);
    Images out;
    out.ok = vx::pipeline::generate_image(vx::test::generation(&engine), &config, &out.images, &out.count, &out.infos);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.images[0].width, 96u);
    EXPECT_EQ(out.images[0].height, 64u);
    EXPECT_EQ(out.images[0].channels, 3u);
    EXPECT_EQ(out.infos[0]["seed"], "42");
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& latent = watched->decoded[0];
    EXPECT_EQ(latent.shape(), (vx::TensorShape{12, 8, 16, 1}));
    float largest = 0.0f;
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
        largest = std::max(largest, std::fabs(v));
    }
    EXPECT_GT(largest, 0.0f);

    // The same request again: the same bytes.
    Images again;
    again.ok =
        vx::pipeline::generate_image(vx::test::generation(&engine), &config, &again.images, &again.count, &again.infos);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.bytes(0), out.bytes(0));

    // 512 x 512 makes 32 x 32 patches, more than the 16 x 16 grid: refused
    // with an error line, before any sampling.
    const size_t decoded = watched->decoded.size();
    vx_test::LogCapture log;
    const vx::ImageConfig too_large = request(512, 512);
    Images refused;
    refused.ok = vx::pipeline::generate_image(vx::test::generation(&engine), &too_large, &refused.images,
                                              &refused.count, &refused.infos);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.images, nullptr);
    EXPECT_EQ(watched->decoded.size(), decoded);
    EXPECT_EQ(log.count("positional grid"), 1u);
}

} // namespace
