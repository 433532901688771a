// Flux and Chroma text-to-image on the tiny Flux set with the versions'
// defaults (flow prediction, the resolution-shifted schedule, Euler),
// classifier-free guidance, the 2 x 2 packing of latents into tokens and the
// decode through the latent scale and shift, against the torch generations of
// tests/fixtures/whole_generation/flux and chroma: Flux with distilled
// guidance, Chroma with the T5 text mask keeping one padding token and the
// approximator's modulations.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_flux.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kFluxSet = vx_test::add_generation_set(
    "whole-flux", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux chroma");

#define REQUIRE_FLUX_FILES()                                                                 \
    if (kFluxSet.files().empty()) {                                                          \
        GTEST_SKIP() << "the tiny Flux set could not be written (/usr/bin/python3, numpy)"; \
    }

// A context over `transformer` of the set with its T5 encoder and autoencoder,
// the approximator's narrow inner width and the set's own tokenizer in place
// of the built-in T5 one.
struct TinyFluxSet {
    vx_test::ScopedNetworkOverride widths{"flux", vx_test::tiny_flux_override(kFluxSet.files())};
    VeltrixGGML engine;

    bool init(const char* transformer) {
        const std::string& dir = kFluxSet.files();
        const vx_test::ModelFiles files{"", dir + "/" + transformer, dir + "/tiny-t5.safetensors",
                                        dir + "/tiny-flux-vae.safetensors"};
        return vx_test::init_engine(engine, vx_test::tiny_context(files));
    }
};

TEST(WholeGenerationFlux, DecodedPixelsFollowTheTorchGeneration) {
    REQUIRE_FLUX_FILES();
    TinyFluxSet set;
    ASSERT_TRUE(set.init("tiny-flux.safetensors"));
    ASSERT_EQ(set.engine.version, VERSION_FLUX);
    vx::ImageConfig config = vx_test::tiny_request<vx::ImageConfig>("a lighthouse at dusk", 7, 2.0f);
    config.sample.guidance.distilled_guidance = 3.5f;
    vx_test::expect_generation_matches(set.engine, config, "flux");
}

TEST(WholeGenerationChroma, DecodedPixelsFollowTheTorchGeneration) {
    REQUIRE_FLUX_FILES();
    TinyFluxSet set;
    ASSERT_TRUE(set.init("tiny-chroma.safetensors"));
    ASSERT_EQ(set.engine.version, VERSION_CHROMA);
    vx_test::expect_generation_matches(
        set.engine, vx_test::tiny_request<vx::ImageConfig>("a bowl of ripe cherries", 9, 3.0f), "chroma");
}

} // namespace
