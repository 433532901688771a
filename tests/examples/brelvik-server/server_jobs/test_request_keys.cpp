// Warnings for the keys of an image request that nothing reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "request_keys.h"

using json = nlohmann::json;

TEST(RequestKeyWarnings, KnownShapesPassAndTheListStaysShort) {
    // Values of another shape than the schema's are the reader's to refuse.
    EXPECT_TRUE(request_key_warnings(json::parse(R"({"sample_params": 5, "lora": {"x": 1}, "hires": [1],
        "prompt_images": {"any id": "AAAA"}, "model-name": "m"})")).empty());
    EXPECT_TRUE(request_key_warnings(json::array({1, 2})).empty());

    // Many unknown keys: sixteen warnings and a count of the rest.
    json body = json::object();
    for (int i = 0; i < 20; ++i) {
        body["k" + std::to_string(100 + i)] = i;
    }
    const std::vector<std::string> many = request_key_warnings(body);
    ASSERT_EQ(many.size(), 17u);
    EXPECT_EQ(many.front(), "unknown request key \"k100\" was ignored");
    EXPECT_EQ(many.back(), "and 4 more unknown request keys");

    // A long name is cut, never inside a UTF-8 sequence: the warning stays
    // valid text for the job document.
    const std::string name = std::string(63, 'a') + "\xc3\xa9" + std::string(40, 'b');
    const std::vector<std::string> cut = request_key_warnings(json{{"hires", {{name, 1}}}});
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], "unknown request key \"hires." + std::string(63, 'a') + "...\" was ignored");
    EXPECT_NO_THROW((void)json(cut).dump());
}

TEST(RequestShapeWarnings, BlocksThatAreNoObjectAreNamed) {
    const struct {
        const char* body;
        std::vector<std::string> warnings;
    } cases[] = {
        {R"({"hires": true})",
         {"\"hires\" holds true where an object is expected (a hires pass is asked for with \"hires\": "
          "{\"enabled\": true, ...}); it was ignored"}},
        {R"({"sample_params": 5, "vae_tiling_params": "on"})",
         {"\"vae_tiling_params\" holds a string where an object is expected; it was ignored",
          "\"sample_params\" holds 5 where an object is expected; it was ignored"}},
        {R"({"high_noise_sample_params": {"guidance": [1]}, "sample_params": {"guidance": {"slg": false}}})",
         {"\"sample_params.guidance.slg\" holds false where an object is expected; it was ignored",
          "\"high_noise_sample_params.guidance\" holds an array where an object is expected; it was ignored"}},
        // Null stands for the defaults, objects are read, other keys are the reader's.
        {R"({"hires": null, "sample_params": {"guidance": null}, "lora": 5, "prompt": {}})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(request_shape_warnings(json::parse(c.body)), c.warnings);
    }
}
