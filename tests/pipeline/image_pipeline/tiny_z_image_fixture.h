// The tiny Z-Image sets of scripts/make_tiny_models.py for the text-to-image
// tests: an environment that writes a set into a folder of its own, a context
// initialised from the files, and one 64 x 64 generation.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/image_pipeline/image_pipeline_fixture.h"
#include "support/capture.h"
#include "support/tiny_models.h"
#include "support/generation_context.h"

namespace tiny_z_image_test {

// The files of the script run with `args`, in a folder named after `tag`;
// the folder's path stays empty without /usr/bin/python3 and numpy.
class TinySetFiles : public vx_test::TinyModelFiles {
public:
    std::string dir_path;

    TinySetFiles(std::string tag, std::string args) : TinyModelFiles(std::move(tag)), args_(std::move(args)) {}

    void SetUp() override {
        if (write(args_)) {
            dir_path = dir();
        }
    }

private:
    std::string args_;
};

// Registers a set's environment with the test program; the set it gives.
inline const TinySetFiles& add_set(const char* tag, const char* args) {
    return *static_cast<TinySetFiles*>(::testing::AddGlobalTestEnvironment(new TinySetFiles(tag, args)));
}

// Initialises `engine` from `context`; on failure its warnings and errors
// become test failures.
inline bool init_engine(VeltrixGGML& engine, const vx::ContextConfig& context) {
    vx_test::LogCapture log;
    const bool ok = engine.init(context);
    for (const vx_test::LogLine& line : log.lines()) {
        if (!ok && line.level >= VX_LOG_WARN) {
            ADD_FAILURE() << line.text;
        }
    }
    return ok;
}

// One 64 x 64 image of `prompt`, seed 42, four euler steps.
inline vx::ImageConfig request(const char* prompt) {
    vx::ImageConfig config = image_pipeline_test::small_request(1);
    config.prompt          = prompt;
    config.seed            = 42;
    config.sample.method   = VX_SAMPLE_METHOD_EULER;
    return config;
}

// Generates one image of `channels` channels; its pixels, empty on failure.
inline std::vector<uint8_t> generate(VeltrixGGML& engine, const vx::ImageConfig& config, uint32_t channels = 3) {
    image_pipeline_test::Outcome out;
    out.ok = vx::pipeline::generate_image(vx::test::generation(&engine), &config, &out.images, &out.count, &out.infos);
    if (!out.ok || out.count != 1) {
        ADD_FAILURE() << "generation failed";
        return {};
    }
    EXPECT_EQ(out.images[0].width, 64u);
    EXPECT_EQ(out.images[0].height, 64u);
    EXPECT_EQ(out.images[0].channels, channels);
    return out.bytes(0);
}

} // namespace tiny_z_image_test
