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

// What a user who misspells a key, or brings the names of another front end,
// is told to write instead: the nearest key, in the key's own object before
// the main pass and the main pass before the hires and high-noise passes.
TEST(RequestKeyWarnings, SuggestionsLeadToTheKeyMeant) {
    const struct {
        const char* body;
        const char* warning;
    } cases[] = {
        {R"({"promt": "x"})", R"(unknown request key "promt" was ignored; did you mean "prompt"?)"},
        {R"({"Seed": 1})", R"(unknown request key "Seed" was ignored; did you mean "seed"?)"},
        {R"({"sample_params": {"sample_step": 4}})",
         R"(unknown request key "sample_params.sample_step" was ignored; did you mean "sample_params.sample_steps"?)"},
        {R"({"sample_params": {"guidance": {"txtcfg": 5}}})",
         R"(unknown request key "sample_params.guidance.txtcfg" was ignored; did you mean )"
         R"("sample_params.guidance.txt_cfg"?)"},
        {R"({"guidance.txtcfg": 5})",
         R"(unknown request key "guidance.txtcfg" was ignored; did you mean "sample_params.guidance.txt_cfg"?)"},
        {R"({"guidance": {"txt_cfg": 5}})",
         R"(unknown request key "guidance" was ignored; did you mean "sample_params.guidance"?)"},
        {R"({"sample_params": {"txt_cfg": 5}})",
         R"(unknown request key "sample_params.txt_cfg" was ignored; did you mean "sample_params.guidance.txt_cfg"?)"},
        {R"({"tile_size": 256})",
         R"(unknown request key "tile_size" was ignored; did you mean "vae_tiling_params.tile_size_h" or )"
         R"("vae_tiling_params.tile_size_w"?)"},
        {R"({"custom_sigmas": [1, 0]})",
         R"(unknown request key "custom_sigmas" was ignored; did you mean "sample_params.custom_sigmas"?)"},
        {R"({"hires": {"upscale": "x"}})",
         R"(unknown request key "hires.upscale" was ignored; did you mean "hires.upscaler"?)"},
        // Other front ends' names.
        {R"({"steps": 20})", R"(unknown request key "steps" was ignored; did you mean "sample_params.sample_steps"?)"},
        {R"({"cfg_scale": 7})",
         R"(unknown request key "cfg_scale" was ignored; did you mean "sample_params.guidance.txt_cfg"?)"},
        {R"({"sampler_name": "euler"})",
         R"(unknown request key "sampler_name" was ignored; did you mean "sample_params.sample_method"?)"},
        {R"({"denoising_strength": 0.5})",
         R"(unknown request key "denoising_strength" was ignored; did you mean "strength"?)"},
        {R"({"high_noise_sample_params": {"steps": 4}})",
         R"(unknown request key "high_noise_sample_params.steps" was ignored; did you mean )"
         R"("high_noise_sample_params.sample_steps"?)"},
        {R"({"hires": {"denoise": 0.5}})",
         R"(unknown request key "hires.denoise" was ignored; did you mean "hires.denoising_strength"?)"},
        {R"({"sample_params": {"negative_prompt": "blur", "seed": 3}})",
         R"(unknown request key "sample_params.negative_prompt" was ignored; did you mean "negative_prompt"?)"},
        // Nothing near.
        {R"({"xyzzy": 1})", R"(unknown request key "xyzzy" was ignored)"},
        {R"({"lora": [{"path": "a", "weight": 1}]})", R"(unknown request key "lora[0].weight" was ignored)"},
        {R"({"sample_params": {"flow": 1}})", R"(unknown request key "sample_params.flow" was ignored)"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> warnings = request_key_warnings(json::parse(c.body));
        ASSERT_FALSE(warnings.empty()) << c.body;
        EXPECT_EQ(warnings[0], c.warning) << c.body;
    }
    EXPECT_EQ(request_key_warnings(json::parse(R"({"sample_params": {"seed": 3}})")),
              std::vector<std::string>{R"(unknown request key "sample_params.seed" was ignored; did you mean "seed"?)"});

    // A key of megabytes is near nothing and is judged by its length.
    const std::string long_key = "prompt" + std::string(4 << 20, 't');
    const std::vector<std::string> long_warning = request_key_warnings(json{{"sample_params", {{long_key, 1}}}});
    ASSERT_EQ(long_warning.size(), 1u);
    EXPECT_EQ(long_warning[0].find("did you mean"), std::string::npos);
}
