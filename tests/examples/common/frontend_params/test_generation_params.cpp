// The generation parameters record and its command-line table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"
#include "frontend_test_util.h"
#include "support/capture.h"

using fe_test::Args;
using fe_test::FrontendLogCapture;
using vx_test::read_file;

namespace {

// Runs the command-line parser with this record's table alone. The rows write straight into
// params, so a test reads its result from the record, also after a failed parse, which can leave
// some fields already written.
bool parse(VXGenerationParams& params, const Args& args) {
    return parse_options(args.argc(), args.argv(), {params.get_options()});
}

using Floats = std::vector<float>;
using Ints   = std::vector<int32_t>;

} // namespace

// Pins what a record holds before any option is parsed. Most settings are optionals that stay
// unset, so later code can tell "not given" from a given zero or false.
TEST(GenerationParams, DefaultsAndTableMakeUp) {
    VXGenerationParams p;
    EXPECT_TRUE(p.prompt.empty() && p.negative_prompt.empty() && p.extra_sample_args.empty() && p.cache_mode.empty());
    // Optionals convert to bool by presence, not by value: a width defaulting to 0 would still
    // count as set and fail here.
    EXPECT_FALSE(p.clip_skip || p.width || p.height || p.batch_count || p.qwen_image_layers || p.seed || p.strength);
    EXPECT_FALSE(p.control_type || p.skip_layers || p.high_noise_skip_layers || p.custom_sigmas ||
                 p.scm_policy_dynamic || p.hires_enabled || p.hires_upscaler || p.hires_custom_sigmas);
    EXPECT_FALSE(p.sample_params.txt_cfg || p.sample_params.sample_steps || p.sample_params.scheduler ||
                 p.high_noise_sample_params.sample_method || p.vae_tiling_params.enabled || p.cache.mode);
    EXPECT_EQ(p.cache.scm_mask, nullptr);
    EXPECT_EQ(p.vae_tiling_params.extra_tiling_args, nullptr);
    EXPECT_TRUE(p.ref_image_paths.empty() && p.ref_audio_paths.empty() && p.loras.empty() && p.lora_entries.empty());
    EXPECT_FALSE(p.increase_ref_index);
    EXPECT_FALSE(p.circular);
    EXPECT_TRUE(p.embed_image_metadata);
    EXPECT_EQ(p.upscale_repeats, 1);
    // The five image slots must start without pixels, size or tensor, since an image path option
    // only stores text and does not fill them.
    for (const VXImageOwner* image : {&p.init_image, &p.end_image, &p.mask_image, &p.control_image,
                                      &p.ip_adapter_image}) {
        EXPECT_EQ(image->data, nullptr);
        EXPECT_EQ(image->width + image->height + image->channel, 0u);
        EXPECT_EQ(image->owned_tensor, nullptr);
    }
    EXPECT_TRUE(p.ref_images.empty() && p.prompt_images.empty() && p.ref_videos.empty() &&
                p.ref_video_audios.empty() && p.ref_audios.empty() && p.pm_id_images.empty() &&
                p.control_frames.empty());

    const ArgOptions options = p.get_options();
    // The counts catch a row added or dropped without its test. A short and a long spelling share
    // one row: the integer table below lists 19 spellings, but -H, -W and -b are second names,
    // which leaves the 16 rows counted here.
    EXPECT_EQ(options.string_options.size(), 21u);
    EXPECT_EQ(options.int_options.size(), 16u);
    EXPECT_EQ(options.float_options.size(), 25u);
    EXPECT_EQ(options.bool_options.size(), 8u);
    EXPECT_EQ(options.manual_options.size(), 21u);
}

TEST(GenerationParams, GoldenHelpText) {
    VXGenerationParams params;
    // The help printer writes to stdout, so googletest's capture has to start before print() and
    // be collected before anything else captures stdout.
    testing::internal::CaptureStdout();
    params.get_options().print();
    const std::string out = testing::internal::GetCapturedStdout();
    // The comparison is exact, so any change to a help text, its wrapping or the order of rows
    // needs the same change in the fixture file.
    EXPECT_EQ(out, read_file(std::string(VX_TEST_FIXTURES_DIR) + "/frontend_params/generation_usage.txt"));
}

// The help texts name the library's sample methods and schedulers; every name
// listed must be one the library accepts, and none may be missing.
TEST(GenerationParams, NameTablesMatchTheLibrary) {
    // With equal sizes asserted first, the loop reaches every enum value, and a name missing from
    // the table cannot go unnoticed.
    ASSERT_EQ(example_options::sample_methods.size(), static_cast<size_t>(VX_SAMPLE_METHOD_COUNT));
    for (size_t i = 0; i < example_options::sample_methods.size(); ++i) {
        // The index doubles as the enum value, so the table must also keep the enum's order. Two
        // swapped names fail here although the library accepts both.
        EXPECT_EQ(vx_sample_method_from_name(example_options::sample_methods[i].c_str()),
                  static_cast<vx_sample_method_t>(i));
    }
    ASSERT_EQ(example_options::schedulers.size(), static_cast<size_t>(VX_SCHEDULER_COUNT));
    // The same order rule holds for schedulers: entry i must resolve to enum value i.
    for (size_t i = 0; i < example_options::schedulers.size(); ++i) {
        EXPECT_EQ(vx_scheduler_from_name(example_options::schedulers[i].c_str()), static_cast<vx_scheduler_t>(i));
    }
}

// Every text, number and flag row writes the field it names.
TEST(GenerationParams, EachValueRowWritesItsField) {
    using P    = VXGenerationParams;
    using Text = std::function<std::string(const P&)>;
    // The accessors take pointers to members of VXGenerationFields, the base that declares these
    // fields. Writing &P::prompt yields such a pointer, because the type of a member pointer names
    // the class that declares the member.
    auto txt   = [](std::string VXGenerationFields::*m) { return Text([m](const P& p) { return p.*m; }); };
    // The fallback text turns an unset field into an ordinary mismatch with a readable message,
    // where reading an empty optional with value() would throw.
    auto opt   = [](std::optional<std::string> VXGenerationFields::*m) {
        return Text([m](const P& p) { return (p.*m).value_or("<unset>"); });
    };
    // Both spellings of an option are listed where there are two, since each must reach the same
    // field. Options that write into a nested sample record need their own lambda, as the helpers
    // reach only direct fields.
    const std::vector<std::pair<std::string, Text>> texts = {
        {"-p", txt(&P::prompt)},
        {"--prompt", txt(&P::prompt)},
        {"-n", txt(&P::negative_prompt)},
        {"--negative-prompt", txt(&P::negative_prompt)},
        {"--ad-model", txt(&P::ad_model_path)},
        {"--ad-prompt", txt(&P::ad_prompt)},
        {"--ad-negative-prompt", txt(&P::ad_negative_prompt)},
        {"--extra-ad-args", txt(&P::extra_ad_args)},
        {"-i", txt(&P::init_image_path)},
        {"--init-img", txt(&P::init_image_path)},
        {"--end-img", txt(&P::end_image_path)},
        {"--mask", txt(&P::mask_image_path)},
        {"--control-image", txt(&P::control_image_path)},
        {"--ip-adapter-image", txt(&P::ip_adapter_image_path)},
        {"--control-video", txt(&P::control_video_path)},
        {"--pm-id-images-dir", txt(&P::pm_id_images_dir)},
        {"--pm-id-embed-path", txt(&P::pm_id_embed_path)},
        {"--pulid-id-embedding", txt(&P::pulid_id_embedding_path)},
        {"--hires-upscaler", opt(&P::hires_upscaler)},
        {"--control-type", opt(&P::control_type)},
        {"--extra-sample-args", txt(&P::extra_sample_args)},
        {"--extra-tiling-args", txt(&P::extra_tiling_args)},
        {"--ref-image-args", txt(&P::ref_image_args)},
        {"--image-preprocess", txt(&P::image_preprocess)},
        {"--cache-option", txt(&P::cache_option)},
        {"--scm-mask", txt(&P::scm_mask)},
        {"--sampling-method", [](const P& p) { return p.sample_params.sample_method.value_or("<unset>"); }},
        {"--high-noise-sampling-method",
         [](const P& p) { return p.high_noise_sample_params.sample_method.value_or("<unset>"); }},
        {"--scheduler", [](const P& p) { return p.sample_params.scheduler.value_or("<unset>"); }},
    };
    for (const auto& [option, field] : texts) {
        SCOPED_TRACE(option);
        VXGenerationParams p;
        // The value contains the option's own name, so --mask must store "v--mask". The sampler
        // and scheduler rows take such a text as well: parsing stores the name without checking
        // that it exists.
        ASSERT_TRUE(parse(p, Args{option, "v" + option}));
        EXPECT_EQ(field(p), "v" + option);
    }

    using Int = std::function<std::optional<int32_t>(const P&)>;
    // Fields that are optionals pass through as they are, so a row that writes nothing compares as
    // unset and not as some default number.
    auto oi   = [](std::optional<int32_t> VXGenerationFields::*m) { return Int([m](const P& p) { return p.*m; }); };
    const std::vector<std::pair<std::string, Int>> ints = {
        {"-H", oi(&P::height)},
        {"--height", oi(&P::height)},
        {"-W", oi(&P::width)},
        {"--width", oi(&P::width)},
        {"--steps", [](const P& p) { return p.sample_params.sample_steps; }},
        {"--high-noise-steps", [](const P& p) { return p.high_noise_sample_params.sample_steps; }},
        {"--clip-skip", oi(&P::clip_skip)},
        {"-b", oi(&P::batch_count)},
        {"--batch-count", oi(&P::batch_count)},
        {"--qwen-image-layers", oi(&P::qwen_image_layers)},
        {"--video-frames", oi(&P::video_frames)},
        {"--fps", oi(&P::fps)},
        {"--timestep-shift", [](const P& p) { return p.sample_params.shifted_timestep; }},
        {"--upscale-repeats", [](const P& p) { return std::optional<int32_t>(p.upscale_repeats); }},
        {"--upscale-tile-size", oi(&P::upscale_tile_size)},
        {"--hires-width", oi(&P::hires_target_width)},
        {"--hires-height", oi(&P::hires_target_height)},
        {"--hires-steps", oi(&P::hires_steps)},
        {"--hires-upscale-tile-size", oi(&P::hires_upscale_tile_size)},
    };
    for (const auto& [option, field] : ints) {
        SCOPED_TRACE(option);
        VXGenerationParams p;
        // A negative number shows two things: a value that starts with a dash is not taken for the
        // next option, and parsing does no range check, so even a width of -7 is stored as given.
        ASSERT_TRUE(parse(p, Args{option, "-7"}));
        EXPECT_EQ(field(p), -7);
    }

    using Float = std::function<std::optional<float>(const P&)>;
    auto of     = [](std::optional<float> VXGenerationFields::*m) { return Float([m](const P& p) { return p.*m; }); };
    // This helper and high_s below take the same member pointers but read different sample
    // records. A --high-noise-eta row wired to the main record would leave the field read by
    // high_s unset and fail.
    auto main_s = [](std::optional<float> VXSampleParams::*m) {
        return Float([m](const P& p) { return p.sample_params.*m; });
    };
    auto high_s = [](std::optional<float> VXSampleParams::*m) {
        return Float([m](const P& p) { return p.high_noise_sample_params.*m; });
    };
    const std::vector<std::pair<std::string, Float>> floats = {
        {"--cfg-scale", main_s(&VXSampleParams::txt_cfg)},
        {"--img-cfg-scale", main_s(&VXSampleParams::img_cfg)},
        {"--guidance", main_s(&VXSampleParams::distilled_guidance)},
        {"--slg-scale", main_s(&VXSampleParams::slg_scale)},
        {"--skip-layer-start", main_s(&VXSampleParams::slg_layer_start)},
        {"--skip-layer-end", main_s(&VXSampleParams::slg_layer_end)},
        {"--eta", main_s(&VXSampleParams::eta)},
        {"--flow-shift", main_s(&VXSampleParams::flow_shift)},
        {"--high-noise-cfg-scale", high_s(&VXSampleParams::txt_cfg)},
        {"--high-noise-img-cfg-scale", high_s(&VXSampleParams::img_cfg)},
        {"--high-noise-guidance", high_s(&VXSampleParams::distilled_guidance)},
        {"--high-noise-slg-scale", high_s(&VXSampleParams::slg_scale)},
        {"--high-noise-skip-layer-start", high_s(&VXSampleParams::slg_layer_start)},
        {"--high-noise-skip-layer-end", high_s(&VXSampleParams::slg_layer_end)},
        {"--high-noise-eta", high_s(&VXSampleParams::eta)},
        {"--strength", of(&P::strength)},
        {"--pm-style-strength", of(&P::pm_style_strength)},
        {"--pulid-id-weight", of(&P::pulid_id_weight)},
        {"--control-strength", of(&P::control_strength)},
        {"--ip-adapter-strength", of(&P::ip_adapter_strength)},
        {"--moe-boundary", of(&P::moe_boundary)},
        {"--vace-strength", of(&P::vace_strength)},
        {"--vae-tile-overlap", [](const P& p) { return p.vae_tiling_params.target_overlap; }},
        {"--hires-scale", of(&P::hires_scale)},
        {"--hires-denoising-strength", of(&P::hires_denoising_strength)},
    };
    for (const auto& [option, field] : floats) {
        SCOPED_TRACE(option);
        VXGenerationParams p;
        ASSERT_TRUE(parse(p, Args{option, "-2.5"}));
        // The value -2.5 is exact in binary floating point, so plain equality is enough.
        EXPECT_EQ(field(p), -2.5f);
    }

    using Flag = std::function<std::optional<bool>(const P&)>;
    // Flags take no value, and the table expects true throughout. The accessor for
    // --disable-image-metadata negates its field, because that option switches a default of true
    // off.
    const std::vector<std::pair<std::string, Flag>> flags = {
        {"--increase-ref-index", [](const P& p) { return std::optional<bool>(p.increase_ref_index); }},
        {"--circular", [](const P& p) { return std::optional<bool>(p.circular); }},
        {"--circularx", [](const P& p) { return p.circular_x; }},
        {"--circulary", [](const P& p) { return p.circular_y; }},
        {"--disable-image-metadata", [](const P& p) { return std::optional<bool>(!p.embed_image_metadata); }},
        {"--vae-tiling", [](const P& p) { return p.vae_tiling_params.enabled; }},
        {"--temporal-tiling", [](const P& p) { return p.vae_tiling_params.temporal_tiling; }},
        {"--hires", [](const P& p) { return p.hires_enabled; }},
    };
    for (const auto& [option, field] : flags) {
        SCOPED_TRACE(option);
        VXGenerationParams p;
        ASSERT_TRUE(parse(p, Args{option}));
        // Comparing with an engaged optional makes an unset flag fail, not just a false one.
        EXPECT_EQ(field(p), std::optional<bool>(true));
    }
}

// Shows what happens when a text option is repeated, which depends on the row: some replace the
// earlier value, others join the pieces with a separator of their own.
TEST(GenerationParams, RepeatedTextOptions) {
    VXGenerationParams p;
    ASSERT_TRUE(parse(p, Args{"--prompt", "a", "--prompt", "b", "--extra-sample-args", "x=1", "--extra-sample-args",
                              "y=2", "--image-preprocess", "target=init", "--image-preprocess", "target=ref",
                              "--ref-image-args", "", "--ref-image-args", "k=v", "--circular"}));
    EXPECT_EQ(p.prompt, "b");
    // Sample arguments join with a comma, while the preprocess rules below join with a semicolon.
    EXPECT_EQ(p.extra_sample_args, "x=1,y=2");
    EXPECT_EQ(p.image_preprocess, "target=init;target=ref");
    // The first piece was empty, so no separator is put in front of the second: the result is
    // "k=v", not ",k=v".
    EXPECT_EQ(p.ref_image_args, "k=v");
    EXPECT_TRUE(p.circular);
    // The option sets only the general flag; the two per-axis settings stay unset.
    EXPECT_FALSE(p.circular_x || p.circular_y);
}

TEST(GenerationParams, FunctionRowsStoreParsedValues) {
    // The values the preset name must expand to. They are compared exactly, which works because
    // the same decimal literal gives the same float on both sides.
    const Floats r_e3 = {1.0f, 0.984753f, 0.967905f, 0.951688f, 0.925372f, 0.881923f, 0.810083f, 0.528718f, 0.0f};
    // One successful command line with a check of what it stored. The name appears in the trace
    // when a check fails.
    struct Case {
        const char* name;
        Args args;
        std::function<void(const VXGenerationParams&)> check;
    };
    // The seed 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through
    // floating point would lose the last digit. The sigma text " 1.5e0s,, \t0.25\n," splits at its
    // commas into four pieces. The two empty ones are skipped, blanks are trimmed, and the "s"
    // after the first number is ignored, which leaves 1.5 and 0.25. An empty text or "[]" sets an
    // empty list, which is not the same as leaving the field unset.
    const std::vector<Case> cases = {
        {"negative seed", Args{"--seed", "-1"}, [](const VXGenerationParams& p) { EXPECT_EQ(p.seed, -1); }},
        {"64-bit seed with trailing text", Args{"-s", "9007199254740993xyz"},
         [](const VXGenerationParams& p) { EXPECT_EQ(p.seed, int64_t(9007199254740993LL)); }},
        {"sigma preset", Args{"--sigmas", "r-e3-ravav"},
         [&](const VXGenerationParams& p) { EXPECT_EQ(p.custom_sigmas, r_e3); }},
        {"last of the presets", Args{"--hires-sigmas", "hyperflow-h3-flash-4"},
         [](const VXGenerationParams& p) {
             EXPECT_EQ(p.hires_custom_sigmas, (Floats{1.0f, 0.962575853f, 0.755781889f, 0.312497854f, 0.0f}));
             // The two sigma options use the same presets but separate fields, so the main
             // schedule must stay unset.
             EXPECT_FALSE(p.custom_sigmas);
         }},
        {"bracketed sigmas with blanks", Args{"--sigmas", "[14.61, 7.8, 0]"},
         [](const VXGenerationParams& p) { EXPECT_EQ(p.custom_sigmas, (Floats{14.61f, 7.8f, 0.0f})); }},
        {"empty pieces and trailing text", Args{"--sigmas", " 1.5e0s,, \t0.25\n,"},
         [](const VXGenerationParams& p) { EXPECT_EQ(p.custom_sigmas, (Floats{1.5f, 0.25f})); }},
        {"empty sigma text sets an empty list", Args{"--sigmas", ""},
         [](const VXGenerationParams& p) { EXPECT_EQ(p.custom_sigmas, Floats{}); }},
        {"empty brackets set an empty list", Args{"--sigmas", "[]"},
         [](const VXGenerationParams& p) { EXPECT_EQ(p.custom_sigmas, Floats{}); }},
        {"the later list replaces", Args{"--sigmas", "1,0", "--sigmas", "2"},
         [](const VXGenerationParams& p) { EXPECT_EQ(p.custom_sigmas, Floats{2.0f}); }},
        {"layers with commas", Args{"--skip-layers", "[7,8,9]"},
         [](const VXGenerationParams& p) { EXPECT_EQ(p.skip_layers, (Ints{7, 8, 9})); }},
        {"layers with comma and blank", Args{"--high-noise-skip-layers", "[7, 8, 9]"},
         [](const VXGenerationParams& p) {
             EXPECT_EQ(p.high_noise_skip_layers, (Ints{7, 8, 9}));
             // The high-noise list must not spill over into the main one.
             EXPECT_FALSE(p.skip_layers);
         }},
        {"layers with a trailing separator and a sign", Args{"--skip-layers", "[-1 ,+2, ]"},
         [](const VXGenerationParams& p) { EXPECT_EQ(p.skip_layers, (Ints{-1, 2})); }},
        {"paths append in order", Args{"-r", "a.png", "--ref-image", "b.png", "--ref-video", "v", "--ref-video-audio", "w"},
         [](const VXGenerationParams& p) {
             // Path options collect instead of replacing, and -r and --ref-image feed the same
             // list in command-line order.
             EXPECT_EQ(p.ref_image_paths, (std::vector<std::string>{"a.png", "b.png"}));
             EXPECT_EQ(p.ref_video_paths, std::vector<std::string>{"v"});
             EXPECT_EQ(p.ref_video_audio_paths, std::vector<std::string>{"w"});
         }},
        {"reference and driving audio share one list", Args{"--ref-audio", "first.wav", "--audio", "second.wav"},
         [](const VXGenerationParams& p) {
             // Two different options append to one vector, so the position of an entry depends on
             // the command line alone and does not tell which option it came from.
             EXPECT_EQ(p.ref_audio_paths, (std::vector<std::string>{"first.wav", "second.wav"}));
         }},
        {"cache settings", Args{"--cache-mode", "cache-dit", "--cache-option", "a=1", "--cache-option", "b=2",
                                "--scm-mask", "1,0", "--scm-policy", "static"},
         [](const VXGenerationParams& p) {
             EXPECT_EQ(p.cache_mode, "cache-dit");
             // The last --cache-option wins, unlike --extra-sample-args, which joins its pieces.
             EXPECT_EQ(p.cache_option, "b=2");
             EXPECT_EQ(p.scm_mask, "1,0");
             // An unset optional does not compare equal to false, so this proves that "static"
             // stored a value.
             EXPECT_EQ(p.scm_policy_dynamic, false);
         }},
        {"dynamic policy", Args{"--scm-policy", "dynamic"},
         [](const VXGenerationParams& p) { EXPECT_EQ(p.scm_policy_dynamic, true); }},
        {"tile size pair", Args{"--vae-tile-size", "512x256"},
         [](const VXGenerationParams& p) {
             // The number before the x is the width, the one after it the height.
             EXPECT_EQ(p.vae_tiling_params.tile_size_w, 512);
             EXPECT_EQ(p.vae_tiling_params.tile_size_h, 256);
         }},
        {"one tile size for both", Args{"--vae-tile-size", "320"},
         [](const VXGenerationParams& p) {
             // A single number is applied to both sides.
             EXPECT_EQ(p.vae_tiling_params.tile_size_w, 320);
             EXPECT_EQ(p.vae_tiling_params.tile_size_h, 320);
         }},
        {"relative sizes", Args{"--vae-relative-tile-size", "0.5x3", "--vae-relative-tile-size", "0.25"},
         [](const VXGenerationParams& p) {
             // The second option overwrites both sides, so nothing of the earlier 0.5x3 remains.
             EXPECT_EQ(p.vae_tiling_params.rel_size_w, 0.25f);
             EXPECT_EQ(p.vae_tiling_params.rel_size_h, 0.25f);
         }},
        {"relative pair", Args{"--vae-relative-tile-size", "0.5x3"},
         [](const VXGenerationParams& p) {
             EXPECT_EQ(p.vae_tiling_params.rel_size_w, 0.5f);
             // A relative size above 1 passes parsing unchanged.
             EXPECT_EQ(p.vae_tiling_params.rel_size_h, 3.0f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrontendLogCapture log;
        VXGenerationParams p;
        // EXPECT and not ASSERT, so the row's own check still runs and shows what was stored when
        // parsing fails.
        EXPECT_TRUE(parse(p, c.args));
        c.check(p);
        // A successful parse is silent; even a warning would fail the row.
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(GenerationParams, FunctionRowFailures) {
    // The common start of the parser's own error. What follows is the option in quotes and then a
    // detail text, also in quotes.
    const std::string invalid = "error: invalid parameter for argument ";
    // One failing command line. The messages must match in number and order, stderr_text covers
    // what is written past the logger, and check looks at the state the failed parse leaves
    // behind.
    struct Case {
        Args args;
        std::vector<std::string> messages;
        std::string stderr_text;
        std::function<void(const VXGenerationParams&)> check;
    };
    // For rows where only the error output matters.
    auto nothing = [](const VXGenerationParams&) {};
    // The sigma and prompt-file rows log a specific error first and the parser's general one after
    // it. The limits are those of the target types: 1e39 is above the largest float, about 3.4e38,
    // and 3000000000 is above the int32 maximum of 2147483647. Layer lists are stricter than sigma
    // lists: they need brackets and at least one number, and they refuse an empty first piece or
    // trailing letters. A --prompt without a value gives an empty detail, whereas the function
    // rows repeat the option's name there.
    const std::vector<Case> cases = {
        {Args{"--sigmas", ","}, {"error: could not parse any sigma values from ','", invalid + "\"--sigmas\": \"--sigmas\""}, "",
         [](const VXGenerationParams& p) { EXPECT_FALSE(p.custom_sigmas); }},
        {Args{"--sigmas", "[ ]"},
         {"error: could not parse any sigma values from '[ ]'", invalid + "\"--sigmas\": \"--sigmas\""}, "", nothing},
        {Args{"--sigmas", "R-E3-RAVAV"},
         {"error: invalid float value 'R-E3-RAVAV' in --sigmas", invalid + "\"--sigmas\": \"--sigmas\""}, "", nothing},
        {Args{"--hires-sigmas", "1, x2"},
         {"error: invalid float value 'x2' in --hires-sigmas", invalid + "\"--hires-sigmas\": \"--hires-sigmas\""}, "",
         [](const VXGenerationParams& p) { EXPECT_FALSE(p.hires_custom_sigmas); }},
        {Args{"--sigmas", "1e39"},
         {"error: float value '1e39' out of range in --sigmas", invalid + "\"--sigmas\": \"--sigmas\""}, "", nothing},
        {Args{"--skip-layers", "7,8,9"}, {invalid + "\"--skip-layers\": \"--skip-layers\""}, "",
         [](const VXGenerationParams& p) { EXPECT_FALSE(p.skip_layers); }},
        {Args{"--skip-layers", "[]"}, {invalid + "\"--skip-layers\": \"--skip-layers\""}, "", nothing},
        {Args{"--skip-layers", "[,7]"}, {invalid + "\"--skip-layers\": \"--skip-layers\""}, "", nothing},
        {Args{"--skip-layers", "[7a]"}, {invalid + "\"--skip-layers\": \"--skip-layers\""}, "", nothing},
        {Args{"--skip-layers", "[3000000000]"}, {invalid + "\"--skip-layers\": \"--skip-layers\""}, "", nothing},
        {Args{"--skip-layers", "["}, {invalid + "\"--skip-layers\": \"--skip-layers\""}, "", nothing},
        {Args{"--cache-mode", "EasyCache"}, {invalid + "\"--cache-mode\": \"--cache-mode\""},
         "error: invalid cache mode 'EasyCache', must be 'easycache', 'ucache', 'dbcache', 'taylorseer', 'cache-dit', "
         "or 'spectrum'\n",
         [](const VXGenerationParams& p) { EXPECT_EQ(p.cache_mode, "EasyCache"); }},
        {Args{"--scm-policy", "Static"}, {invalid + "\"--scm-policy\": \"--scm-policy\""},
         "error: invalid scm policy 'Static', must be 'dynamic' or 'static'\n",
         [](const VXGenerationParams& p) { EXPECT_FALSE(p.scm_policy_dynamic); }},
        {Args{"--vae-tile-size", "512x"}, {invalid + "\"--vae-tile-size\": \"--vae-tile-size\""}, "",
         [](const VXGenerationParams& p) {
             // The width is stored before the missing height is noticed, so a failed parse can
             // leave half of a pair behind. Likewise "EasyCache" stays in cache_mode and an
             // unreadable prompt file clears the prompt.
             EXPECT_EQ(p.vae_tiling_params.tile_size_w, 512);
             EXPECT_FALSE(p.vae_tiling_params.tile_size_h);
         }},
        {Args{"--vae-tile-size", "x4"}, {invalid + "\"--vae-tile-size\": \"--vae-tile-size\""}, "",
         [](const VXGenerationParams& p) { EXPECT_FALSE(p.vae_tiling_params.tile_size_w); }},
        {Args{"--vae-relative-tile-size", "big"},
         {invalid + "\"--vae-relative-tile-size\": \"--vae-relative-tile-size\""}, "", nothing},
        {Args{"--prompt", "kept", "--prompt-file", "/nonexistent/prompt.txt"},
         {"error: failed to read prompt file '/nonexistent/prompt.txt'", invalid + "\"--prompt-file\": \"--prompt-file\""},
         "", [](const VXGenerationParams& p) { EXPECT_EQ(p.prompt, ""); }},
        {Args{"--negative-prompt-file", "/nonexistent/n.txt"},
         {"error: failed to read negative prompt file '/nonexistent/n.txt'",
          invalid + "\"--negative-prompt-file\": \"--negative-prompt-file\""},
         "", nothing},
        {Args{"--seed"}, {invalid + "\"--seed\": \"--seed\""}, "", [](const VXGenerationParams& p) { EXPECT_FALSE(p.seed); }},
        {Args{"--audio"}, {invalid + "\"--audio\": \"--audio\""}, "",
         [](const VXGenerationParams& p) { EXPECT_TRUE(p.ref_audio_paths.empty()); }},
        {Args{"--prompt"}, {invalid + "\"--prompt\": \"\""}, "", nothing},
    };
    for (const Case& c : cases) {
        // The trace shows the option and its value. Rows that test a missing value have only two
        // arguments, hence the count check before index 2 is read.
        SCOPED_TRACE(testing::Message() << c.args.argv()[1] << " " << (c.args.argc() > 2 ? c.args.argv()[2] : ""));
        FrontendLogCapture log;
        VXGenerationParams p;
        // Started just before the parse and collected right after it, so the text compared belongs
        // to this row alone.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(parse(p, c.args));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        // Messages that go to stderr, such as the list of cache modes, must not show up in the log
        // as well, since this comparison is exact.
        EXPECT_EQ(log.messages(), c.messages);
        for (const auto& line : log.lines()) EXPECT_EQ(line.level, VX_LOG_ERROR);
        c.check(p);
    }
}

// Unlike the other function rows, a bad seed is not turned into an error message: the exception
// passes through the parser, and a caller has to expect it. Trailing text is accepted, as the
// "xyz" row above shows, but there must be a number at the start.
TEST(GenerationParams, SeedThatIsNoNumberLeavesAsException) {
    VXGenerationParams p;
    EXPECT_THROW(parse(p, Args{"--seed", "abc"}), std::invalid_argument);
    // Twenty digits exceed the signed 64-bit maximum of about 9.2e18.
    EXPECT_THROW(parse(p, Args{"--seed", "99999999999999999999"}), std::out_of_range);
    // The conversion throws before anything is assigned, so the field is still unset after both
    // attempts.
    EXPECT_FALSE(p.seed);
}

TEST(GenerationParams, PromptFilesKeepTheirBytes) {
    const std::string dir = vx_test::temp_dir();
    const std::string prompt_path = dir + "/prompt.txt", negative_path = dir + "/negative.txt";
    // Holds what a text-mode or line-based reader would damage: a carriage return, quotes, line
    // ends and a null byte in the middle.
    const char raw[] = "a cat\r\nin \"quotes\"\n\0tail";
    // The explicit length keeps the part after the inner null byte, where construction from the
    // bare pointer would stop. Subtracting 1 drops only the terminator the compiler adds.
    const std::string prompt_bytes(raw, sizeof(raw) - 1);
    // Binary mode stops platforms that translate line ends from altering the bytes on the way to
    // disk.
    std::ofstream(prompt_path, std::ios::binary) << prompt_bytes;
    std::ofstream(negative_path, std::ios::binary) << "";
    VXGenerationParams p;
    // Set beforehand to show that an empty file is a valid value: it replaces the earlier text
    // with "" and does not count as a read failure.
    p.negative_prompt = "earlier";
    ASSERT_TRUE(parse(p, Args{"--prompt-file", prompt_path, "--negative-prompt-file", negative_path}));
    EXPECT_EQ(p.prompt, prompt_bytes);
    EXPECT_EQ(p.negative_prompt, "");
}

// The C-style records inside the parameters hold raw pointers into the record's own strings. A
// plain member-wise copy would leave them pointing into the source, so copying and moving must aim
// them at the new owner's strings.
TEST(GenerationParams, CopiesAndMovesPointAtTheirOwnTexts) {
    VXGenerationParams source;
    source.scm_mask          = "1,1,0,1,0,0,1,0,1,1,1,0,0,1,0,1,1"; // longer than any short-string buffer
    source.extra_tiling_args = "temporal_tile_frames=8";
    source.prompt            = "p";
    source.custom_sigmas     = Floats{1.0f, 0.0f};
    // Assigning the strings does not update the pointers; this call does, so it has to come after
    // the last change to either text.
    source.refresh_text_pointers();
    // Confirms the starting point; the checks below mean little if the source's pointers were
    // never set.
    ASSERT_EQ(source.cache.scm_mask, source.scm_mask.c_str());

    VXGenerationParams copy(source);
    // Compares addresses, not contents: a pointer left in the source's buffer would show the same
    // text and still be wrong.
    EXPECT_EQ(copy.cache.scm_mask, copy.scm_mask.c_str());
    EXPECT_EQ(copy.vae_tiling_params.extra_tiling_args, copy.extra_tiling_args.c_str());
    EXPECT_STREQ(copy.cache.scm_mask, "1,1,0,1,0,0,1,0,1,1,1,0,0,1,0,1,1");
    EXPECT_EQ(copy.custom_sigmas, source.custom_sigmas);

    VXGenerationParams assigned;
    // Assignment is tested apart from construction because it is a separate operation that must
    // refresh the pointers too.
    assigned = source;
    EXPECT_EQ(assigned.vae_tiling_params.extra_tiling_args, assigned.extra_tiling_args.c_str());

    VXGenerationParams moved(std::move(source));
    // Moving a long string usually hands over its buffer, so here the old address may even stay
    // valid, but it now belongs to the new owner.
    EXPECT_EQ(moved.cache.scm_mask, moved.scm_mask.c_str());
    EXPECT_EQ(moved.prompt, "p");
    // The source points at its own texts, not at the new owner's.
    EXPECT_NE(source.cache.scm_mask, moved.cache.scm_mask);
    // This text has 22 characters. Some standard libraries keep that inside the string object and
    // others on the heap, so a move may copy the characters or pass the buffer on; the check must
    // hold in both cases.
    EXPECT_NE(source.vae_tiling_params.extra_tiling_args, moved.vae_tiling_params.extra_tiling_args);

    VXGenerationParams move_assigned;
    // The record that was just moved into is now the source, so its refreshed pointers go through
    // a second move.
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned.cache.scm_mask, move_assigned.scm_mask.c_str());
    EXPECT_NE(moved.cache.scm_mask, move_assigned.cache.scm_mask);

    // An empty text gives a null pointer, not an empty string.
    VXGenerationParams empty;
    empty.refresh_text_pointers();
    EXPECT_EQ(empty.vae_tiling_params.extra_tiling_args, nullptr);
    EXPECT_EQ(empty.cache.scm_mask, nullptr);
}

namespace {

// Returns a malloc block filled with values counting up from first, so each image can be told
// apart by its bytes: heap_pixels(6, 90) holds 90 to 95. The tests pass the block to reset(),
// which takes it over, and never free it themselves.
uint8_t* heap_pixels(size_t bytes, uint8_t first) {
    auto* pixels = static_cast<uint8_t*>(std::malloc(bytes));
    for (size_t i = 0; i < bytes; ++i) pixels[i] = uint8_t(first + i);
    return pixels;
}

} // namespace

// The media records are deep-copied and moved out of their source; each copy
// frees only its own memory (an AddressSanitizer build reports a double free
// or a read of freed pixels).
TEST(GenerationParams, MediaCopiesAreDeepAndMovesEmptyTheSource) {
    // Held by a unique_ptr so that it can be destroyed in the middle of the test, while its copies
    // are still in use.
    auto source = std::make_unique<VXGenerationParams>();
    // The block must be as large as width times height times channels, here 2 * 2 * 3 = 12 bytes,
    // since a copy reads that many.
    source->init_image.reset(2, 2, 3, heap_pixels(12, 1));
    // Only the second entry gets pixels; the first stays empty, to show that an image without data
    // can be copied.
    source->ref_images.resize(2);
    source->ref_images[1].reset(1, 1, 4, heap_pixels(4, 50));
    source->prompt_images["face"].reset(1, 2, 3, heap_pixels(6, 7));
    source->ref_videos.resize(1);
    source->ref_videos[0].resize(2);
    // Videos nest images two levels deep, and the copy has to reach down to the single frame.
    source->ref_videos[0][1].reset(2, 1, 3, heap_pixels(6, 90));
    // Four samples over two channels make two frames, the count checked below.
    source->ref_audios.push_back({16000, 2, {0.5f, -0.5f, 0.25f, -0.25f}});

    VXGenerationParams copy(*source);
    VXGenerationParams assigned;
    assigned.mask_image.reset(1, 1, 1, heap_pixels(1, 0)); // released by the assignment
    assigned = *source;
    // Assignment replaces the whole record, so a slot that is empty in the source becomes empty
    // here instead of keeping its old image.
    EXPECT_EQ(assigned.mask_image.data, nullptr);
    for (const VXGenerationParams* p : {&copy, &assigned}) {
        // An ASSERT, because the checks further down read through this pointer.
        ASSERT_NE(p->init_image.data, nullptr);
        // Different addresses prove separate buffers; the contents are compared later, once the
        // source is gone.
        EXPECT_NE(p->init_image.data, source->init_image.data);
        EXPECT_EQ(p->init_image.byte_size(), 12u);
        EXPECT_EQ(p->init_image.data_tensor, nullptr);
        // The empty entry stays empty and keeps its place, so the indices of later images do not
        // shift.
        EXPECT_EQ(p->ref_images[0].data, nullptr);
        EXPECT_NE(p->ref_images[1].data, source->ref_images[1].data);
        EXPECT_NE(p->prompt_images.at("face").data, source->prompt_images.at("face").data);
        EXPECT_NE(p->ref_videos[0][1].data, source->ref_videos[0][1].data);
        EXPECT_EQ(p->ref_audios[0].frame_count(), 2u);
    }
    // From here on, a copy that still shared a buffer with the source would be reading freed
    // memory.
    source.reset(); // the copies outlive their source
    const uint8_t expected_init[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(std::memcmp(copy.init_image.data, expected_init, 12), 0);
    // The last byte of a frame filled from 90 on: 90 + 5 = 95.
    EXPECT_EQ(assigned.ref_videos[0][1].data[5], 95);
    EXPECT_EQ(copy.prompt_images.at("face").height, 2u);

    // The address is saved before the move, because copy no longer holds it afterwards.
    uint8_t* const pixels = copy.init_image.data;
    VXGenerationParams moved(std::move(copy));
    EXPECT_EQ(moved.init_image.data, pixels); // taken over, not copied
    // The source must let go of the pointer; if both records kept it, both destructors would free
    // the same block.
    EXPECT_EQ(copy.init_image.data, nullptr);
    // The size is cleared along with the pixels, so the emptied image does not describe data it no
    // longer has.
    EXPECT_EQ(copy.init_image.width, 0u);
    EXPECT_TRUE(copy.ref_images.empty() && copy.prompt_images.empty() && copy.ref_videos.empty());

    VXGenerationParams move_assigned;
    // Gives the target an image of its own, which the move assignment must release, as the
    // incoming end_image is empty.
    move_assigned.end_image.reset(1, 1, 3, heap_pixels(3, 0));
    move_assigned = std::move(moved);
    // The same block has now passed through two moves without being copied.
    EXPECT_EQ(move_assigned.init_image.data, pixels);
    EXPECT_EQ(move_assigned.end_image.data, nullptr);
    EXPECT_EQ(moved.init_image.data, nullptr);
}
