// Flux text-to-image on the tiny set with the version's defaults (flow
// prediction, the resolution-shifted schedule, Euler), distilled and
// classifier-free guidance, the 2 x 2 packing of latents into tokens and the
// decode through the latent scale and shift, against the torch generation of
// tests/fixtures/whole_generation/flux.
#include <gtest/gtest.h>

#include <string>

#include "model/diffusion/flux/flux_config.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

const tiny_z_image_test::TinySetFiles& kFiles =
    tiny_z_image_test::add_set("whole-flux", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux");

TEST(WholeGenerationFlux, DecodedPixelsFollowTheTorchGeneration) {
    if (kFiles.dir_path.empty()) {
        GTEST_SKIP() << "the tiny Flux set could not be written (/usr/bin/python3, numpy)";
    }
    const std::string diffusion = kFiles.dir_path + "/tiny-flux.safetensors";
    const std::string t5        = kFiles.dir_path + "/tiny-t5.safetensors";
    const std::string vae       = kFiles.dir_path + "/tiny-flux-vae.safetensors";
    // The set's own tokenizer in place of the built-in T5 one.
    vx_test::ScopedNetworkOverride tokenizer{
        "flux", vx::NetworkOverride{Flux::FluxFixedWidths{32},
                                    vx_test::read_file(kFiles.dir_path + "/tiny-t5-tokenizer.json")}};
    VeltrixGGML engine;
    vx::ContextConfig context;
    context.diffusion_model_path = diffusion.c_str();
    context.t5xxl_path           = t5.c_str();
    context.vae_path             = vae.c_str();
    context.n_threads            = vx_test::kComputeThreads;
    context.rng_type             = CPU_RNG;
    ASSERT_TRUE(tiny_z_image_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_FLUX);

    vx::ImageConfig config;
    config.prompt                             = "a lighthouse at dusk";
    config.negative_prompt                    = "";
    config.width                              = 64;
    config.height                             = 64;
    config.seed                               = 7;
    config.sample.steps                       = 3;
    config.sample.guidance.txt_cfg            = 2.0f;
    config.sample.guidance.distilled_guidance = 3.5f;
    vx_test::expect_generation_matches(engine, config, "flux");
}

} // namespace
