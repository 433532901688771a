// A family's whole generation on its tiny model against a torch reference of
// the same generation (tests/fixtures/whole_generation: how to add a family is
// described in generation_reference.py there). Both sides start from the same
// noise: the context draws it with the CPU generator (rng_type CPU_RNG), whose
// stream is torch's own, from the request's seed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "core/records/result_records.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline.h"
#include "support/capture.h"

namespace vx_test {

// The records of tests/fixtures/whole_generation/<family>/refs.bin.
struct GenerationReference {
    std::vector<float> pixels; // [W, H, C, 1], in [0, 1]
    double tolerance = 0.0;    // bytes
    std::map<std::string, std::vector<float>> all;

    explicit GenerationReference(const std::string& family) {
        all = read_reference_arrays((std::string(VX_TEST_FIXTURES_DIR) + "/whole_generation/" + family +
                                     "/refs.bin").c_str());
        if (all.count("pixels") != 0) {
            pixels = all.at("pixels");
        }
        if (all.count("tolerance") != 0 && !all.at("tolerance").empty()) {
            tolerance = all.at("tolerance")[0];
        }
    }
};

// Every byte of the image within the reference's tolerance of its value
// times 255; the message names the worst pixel, the tolerance and how many
// bytes exceed it.
inline ::testing::AssertionResult pixels_near(const vx::Image& image, const GenerationReference& reference) {
    const size_t w = image.width, h = image.height, c = image.channels;
    if (reference.pixels.size() != w * h * c || reference.tolerance <= 0.0) {
        return ::testing::AssertionFailure() << "the reference holds " << reference.pixels.size()
                                             << " pixel values (tolerance " << reference.tolerance
                                             << ") for a " << w << " x " << h << " x " << c << " image";
    }
    double worst = 0.0, sum = 0.0;
    size_t over = 0, wx = 0, wy = 0, wc = 0;
    for (size_t y = 0; y < h; y++) {
        for (size_t x = 0; x < w; x++) {
            for (size_t k = 0; k < c; k++) {
                const double expected = 255.0 * reference.pixels[(k * h + y) * w + x];
                const double off      = std::fabs(image.data[(y * w + x) * c + k] - expected);
                sum += off;
                if (off > reference.tolerance) {
                    over++;
                }
                if (off > worst) {
                    worst = off, wx = x, wy = y, wc = k;
                }
            }
        }
    }
    std::ostringstream text;
    text << "worst byte error " << worst << " at (x " << wx << ", y " << wy << ", channel " << wc
         << "), tolerance " << reference.tolerance << ", " << over << " of " << w * h * c
         << " bytes over it, mean error " << sum / static_cast<double>(w * h * c);
    if (over != 0) {
        return ::testing::AssertionFailure() << text.str();
    }
    return ::testing::AssertionSuccess() << text.str();
}

// One image of `config` through the image pipeline, compared with the
// family's reference; the comparison's line is printed either way (the worst
// error against the tolerance).
inline void expect_generation_matches(VeltrixGGML& engine, const vx::ImageConfig& config, const std::string& family) {
    vx::Image* images = nullptr;
    int32_t count     = 0;
    ASSERT_TRUE(vx::pipeline::generate_image(&engine, &config, &images, &count, nullptr));
    ASSERT_EQ(count, 1);
    const ::testing::AssertionResult near = pixels_near(images[0], GenerationReference(family));
    vx::free_images(images, count);
    std::printf("%s: %s\n", family.c_str(), near.message());
    EXPECT_TRUE(near);
}

} // namespace vx_test
