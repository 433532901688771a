// Chroma text-to-image on the tiny transformer with the Flux set's T5 encoder
// and autoencoder, with the version's defaults (flow prediction, the
// resolution-shifted schedule, Euler), classifier-free guidance, the T5 text
// mask with its one padding token kept, the approximator's modulations and the
// decode through the latent scale and shift, against the torch generation of
// tests/fixtures/whole_generation/chroma.
#include <gtest/gtest.h>

#include <string>

#include "model/diffusion/flux/flux_config.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

const tiny_z_image_test::TinySetFiles& kFiles = tiny_z_image_test::add_set(
    "whole-chroma", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux chroma");

TEST(WholeGenerationChroma, DecodedPixelsFollowTheTorchGeneration) {
    if (kFiles.dir_path.empty()) {
        GTEST_SKIP() << "the tiny Chroma set could not be written (/usr/bin/python3, numpy)";
    }
    const std::string& dir = kFiles.dir_path;
    const vx_test::ModelFiles files{"", dir + "/tiny-chroma.safetensors", dir + "/tiny-t5.safetensors",
                                    dir + "/tiny-flux-vae.safetensors"};
    // The approximator's narrow inner width and the set's own tokenizer.
    vx_test::ScopedNetworkOverride tokenizer{
        "flux", vx::NetworkOverride{Flux::FluxFixedWidths{32}, vx_test::read_file(dir + "/tiny-t5-tokenizer.json")}};
    VeltrixGGML engine;
    ASSERT_TRUE(tiny_z_image_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_CHROMA);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a bowl of ripe cherries", 9, 3.0f), "chroma");
}

} // namespace
