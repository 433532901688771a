// SD3 text-to-image on the tiny checkpoint (CLIP-L alone) with the version's
// defaults (flow prediction with shift 3, the discrete schedule, Euler),
// classifier-free guidance and the decode through the latent scale and
// shift, against the torch generation of tests/fixtures/whole_generation/sd3.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "support/whole_generation.h"

namespace {

const tiny_z_image_test::TinySetFiles& kFiles =
    tiny_z_image_test::add_set("whole-sd3", "--clip-layers 12 --vae-channels 128 sd3");

TEST(WholeGenerationSd3, DecodedPixelsFollowTheTorchGeneration) {
    if (kFiles.dir_path.empty()) {
        GTEST_SKIP() << "the tiny SD3 checkpoint could not be written (/usr/bin/python3, numpy)";
    }
    const std::string model = kFiles.dir_path + "/tiny-sd3.safetensors";
    VeltrixGGML engine;
    vx::ContextConfig context;
    context.model_path = model.c_str();
    context.n_threads  = vx_test::kComputeThreads;
    context.rng_type   = CPU_RNG;
    ASSERT_TRUE(tiny_z_image_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_SD3);

    vx::ImageConfig config;
    config.prompt                  = "a photo of a cat";
    config.negative_prompt         = "";
    config.width                   = 64;
    config.height                  = 64;
    config.seed                    = 11;
    config.sample.steps            = 3;
    config.sample.guidance.txt_cfg = 4.5f;
    vx_test::expect_generation_matches(engine, config, "sd3");
}

} // namespace
