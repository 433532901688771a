// Flux text-to-image on the tiny set with the version's defaults (flow
// prediction, the resolution-shifted schedule, Euler), distilled and
// classifier-free guidance, the 2 x 2 packing of latents into tokens and the
// decode through the latent scale and shift, against the torch generation of
// tests/fixtures/whole_generation/flux.
#include <gtest/gtest.h>

#include "model/diffusion/flux/flux_config.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

const tiny_z_image_test::TinySetFiles& kFiles =
    tiny_z_image_test::add_set("whole-flux", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux");

TEST(WholeGenerationFlux, DecodedPixelsFollowTheTorchGeneration) {
    if (kFiles.dir_path.empty()) {
        GTEST_SKIP() << "the tiny Flux set could not be written (/usr/bin/python3, numpy)";
    }
    const std::string& dir = kFiles.dir_path;
    const vx_test::ModelFiles files{"", dir + "/tiny-flux.safetensors", dir + "/tiny-t5.safetensors",
                                    dir + "/tiny-flux-vae.safetensors"};
    // The set's own tokenizer in place of the built-in T5 one.
    vx_test::ScopedNetworkOverride tokenizer{
        "flux", vx::NetworkOverride{Flux::FluxFixedWidths{32}, vx_test::read_file(dir + "/tiny-t5-tokenizer.json")}};
    VeltrixGGML engine;
    ASSERT_TRUE(tiny_z_image_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_FLUX);

    vx::ImageConfig config = vx_test::tiny_request<vx::ImageConfig>("a lighthouse at dusk", 7, 2.0f);
    config.sample.guidance.distilled_guidance = 3.5f;
    vx_test::expect_generation_matches(engine, config, "flux");
}

} // namespace
