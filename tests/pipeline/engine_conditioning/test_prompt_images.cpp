// Prompts that name images inline: the two refusals, the loader over the
// host's callback, channel normalisation, and the cache over loaded pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_conditioning/spy_conditioner.h"
#include "support/capture.h"
#include "pipeline/diffusion_engine_internals.h"

using vx_test::call_of;
using vx_test::LogCapture;
using vx_test::SpyConditioner;

namespace {

// Serves U8 [channels, width, height] handles by source name; keeps them.
struct ImageHost {
    // The host owns these handles and the callback only lends them, so whoever receives one must
    // not free it.
    std::map<std::string, vx_tensor_t*> images;
    std::vector<std::string> requests;

    ~ImageHost() {
        for (auto& [name, handle] : images) {
            vx_tensor_free(handle);
        }
    }
    void put(const std::string& name, int64_t channels, int64_t width, int64_t height,
             const std::vector<uint8_t>& pixels) {
        const int64_t extents[3] = {channels, width, height};
        // Releases the handle being replaced when a name is served anew. For a new name,
        // operator[] has just inserted a null handle, and that is what gets passed.
        vx_tensor_free(images[name]);
        // The byte count is the vector's size, so pixels must hold channels * width * height
        // values, with the channels of one pixel next to each other.
        images[name] = vx_tensor_create(1, 3, extents, pixels.data(), pixels.size());
    }
    // Two axes of floats instead of three axes of bytes, so it cannot be taken for an image. The
    // name must be new, because no earlier handle is released here.
    void put_float(const std::string& name) {
        const int64_t extents[2] = {2, 2};
        const float values[4]    = {0, 1, 2, 3};
        images[name]             = vx_tensor_create(4, 2, extents, values, sizeof(values));
    }
    static int callback(const char* reference, void* data, vx_tensor_t** image) {
        auto* host = static_cast<ImageHost*>(data);
        // Noted before the lookup, so requests for unknown names count as well.
        host->requests.push_back(reference);
        const auto it = host->images.find(reference);
        if (it == host->images.end()) {
            // Zero means that the name could not be resolved; *image is left untouched.
            return 0;
        }
        *image = it->second;
        return 1;
    }
};

struct PromptImages : testing::Test {
    std::shared_ptr<SpyConditioner> spy = std::make_shared<SpyConditioner>();
    VeltrixGGML context;
    ImageHost host;

    void SetUp() override {
        // The spy claims image support by default, so a refusal is down to the callback unless a
        // test clears this flag.
        spy->prompt_images     = true;
        EngineInternals::runners(context).cond_stage_model = spy;
        EngineInternals::compute(context).n_threads        = 1;
    }
    // Kept out of SetUp so that tests can run without a callback. The function and its user data
    // belong together, since the callback casts the pointer back to ImageHost.
    void install_callback() {
        EngineInternals::conditioning(context).prompt_image_callback  = &ImageHost::callback;
        EngineInternals::conditioning(context).prompt_image_user_data = &host;
    }
    VXCondition run(const std::string& text) {
        ConditionerParams params;
        params.text = text;
        return context.get_learned_condition(params);
    }
    // The image the conditioner got for the image part of its last call.
    const vx::Tensor<float>& last_image() {
        // Needs at least one recorded call, so tests first assert that run() gave a condition.
        const auto& parts = spy->calls.back().prompt_parts;
        for (const auto& part : parts) {
            if (part.kind == 1) {
                return *part.image;
            }
        }
        // Static, so the returned reference stays valid after the failure is reported. The gtest
        // ASSERT macros cannot be used in a function that returns a value, hence ADD_FAILURE.
        static const vx::Tensor<float> none;
        ADD_FAILURE() << "no image part";
        return none;
    }
};

TEST_F(PromptImages, RefusedWithoutSupportOrCallback) {
    LogCapture log;
    spy->prompt_images = false;
    // The callback is missing here too, yet the message is about support, so support is checked
    // first.
    EXPECT_TRUE(run("a <image:cat.png> on a mat").empty());
    EXPECT_EQ(log.count("Inline prompt images require a compatible LLM and vision weights"), 1u);

    spy->prompt_images = true;
    EXPECT_TRUE(run("a <image:cat.png> on a mat").empty());
    EXPECT_EQ(log.count("Inline prompt images require vx_set_prompt_image_callback()"), 1u);
    // Both refusals happen before the conditioner is asked.
    EXPECT_TRUE(spy->calls.empty());
}

TEST_F(PromptImages, FailedLoadsEndInAnEmptyCondition) {
    install_callback();
    host.put_float("float.bin");
    LogCapture log;
    // The callback finds no such name and returns 0.
    EXPECT_TRUE(run("a <image:missing.png>").empty());
    EXPECT_EQ(log.count("Failed to resolve prompt image: missing.png"), 1u);
    // A handle that is no image is the host's mistake, not the end of the process.
    EXPECT_TRUE(run("a <image:float.bin>").empty());
    EXPECT_EQ(log.count("Failed to resolve prompt image: float.bin"), 1u);
    // So is a marker without its end.
    EXPECT_TRUE(run("a <image:cat.png").empty());
    EXPECT_TRUE(spy->calls.empty());
}

TEST_F(PromptImages, TextOnlyPromptsGoThroughWithoutParts) {
    EXPECT_EQ(call_of(run("a cat on a mat")), 1);
    EXPECT_EQ(spy->calls[0].text, "a cat on a mat");
    // No callback is installed in this test, so a prompt without markers needs neither the
    // callback nor any parts.
    EXPECT_FALSE(spy->calls[0].had_prompt_parts);
    // call_of gives the number of the conditioner call behind a condition; a fresh computation
    // would give 2.
    EXPECT_EQ(call_of(run("a cat on a mat")), 1); // from the cache
}

TEST_F(PromptImages, ChannelsBecomeRgb) {
    install_callback();
    // 2 x 1 pixels.
    host.put("grey", 1, 2, 1, {51, 255});
    // The second byte of each pixel, 7 and 9, is alpha and must leave no trace in the result.
    host.put("grey_alpha", 2, 2, 1, {51, 7, 255, 9});
    host.put("rgba", 4, 2, 1, {0, 51, 102, 200, 255, 204, 153, 100});
    // 51 / 255 = 0.2 and 255 / 255 = 1. The grey pair is repeated for each of the three colour
    // planes.
    const std::vector<float> grey = {0.2f, 1.0f, 0.2f, 1.0f, 0.2f, 1.0f};
    const struct {
        const char* source;
        std::vector<float> values; // [2, 1, 3, 1]: channel planes
    } cases[] = {
        {"grey", grey},
        {"grey_alpha", grey},
        {"rgba", {0.0f, 1.0f, 0.2f, 0.8f, 0.4f, 0.6f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_FALSE(run(std::string("see <image:") + c.source + ">").empty());
        const vx::Tensor<float>& image = last_image();
        // The handle is [channels, width, height] with interleaved pixels; the conditioner gets
        // [width, height, 3, 1] with one plane after another. For "rgba", red is 0 and 255, green
        // 51 and 204, blue 102 and 153, which gives the six values listed; 200 and 100 are
        // dropped.
        EXPECT_EQ(image.shape(), (vx::TensorShape{2, 1, 3, 1}));
        // ASSERT, as the loop indexes both vectors by the same i.
        ASSERT_EQ(image.values().size(), c.values.size());
        for (size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_NEAR(image.values()[i], c.values[i], 1e-6f) << i;
        }
        // The prompt text stays as given.
        EXPECT_EQ(spy->calls.back().text, std::string("see <image:") + c.source + ">");
    }
}

TEST_F(PromptImages, CacheComparesTheLoadedPixels) {
    install_callback();
    host.put("cat.png", 3, 1, 1, {10, 20, 30});
    EXPECT_EQ(call_of(run("a <image:cat.png>")), 1);
    EXPECT_EQ(call_of(run("a <image:cat.png>")), 1);
    // The host now serves another picture under the same name.
    host.put("cat.png", 3, 1, 1, {10, 20, 31});
    // A single byte differs, 30 against 31, and the prompt text is the same, so the cache has to
    // compare pixels and not just names.
    EXPECT_EQ(call_of(run("a <image:cat.png>")), 2);
    // The hit asked the host as well. Images are loaded before the lookup, because without their
    // pixels a changed picture would go unnoticed.
    EXPECT_EQ(host.requests.size(), 3u);
}

} // namespace
