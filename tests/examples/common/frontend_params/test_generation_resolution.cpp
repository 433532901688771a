// Resolution and checks of generation records: LoRA prompt tags, step-cache
// settings, the server's limits, the hires upscaler, checks per run mode,
// and the dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common.h"
#include "frontend_test_util.h"
#include "support/capture.h"

using fe_test::FrontendLogCapture;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is closed at the end of its statement and the one-byte file is
// on disk when the function returns.
void touch_file(const fs::path& path) {
    // An output stream does not create missing folders, so the parents come first. Folders that
    // exist already are no error, which lets several calls share one parent.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

using LoraMap = std::map<std::string, float>;

} // namespace

// ---- LoRA prompt tags ---------------------------------------------------------------------

TEST(LoraTags, TagsResolveInsideTheFolder) {
    const fs::path root = vx_test::temp_dir();
    const fs::path dir  = root / "loras";
    touch_file(dir / "style.safetensors");
    touch_file(dir / "both.safetensors");
    touch_file(dir / "both.gguf"); // the extensions are tried in list order: .gguf first
    // Without an extension, this file is found by the exact name in the tag, not by adding an
    // extension from the list.
    touch_file(dir / "plain");
    touch_file(dir / "hn.pt");
    touch_file(dir / "sub" / "deep.ckpt");
    // This directory exists under the very name a tag asks for, so its case fails on the file type
    // and not on a missing path.
    fs::create_directories(dir / "folder");
    // This file sits beside the LoRA folder. A tag like "../outside" therefore points at a name
    // that would match a real file, and the refusal has to come from the path check.
    touch_file(root / "outside.safetensors");
    const std::string d = dir.string();
    // Builds the expected map key. Normalising is purely textual, so it also works for names that
    // do not exist. The keys are compared as strings, so the form must match exactly; for "." the
    // result keeps a trailing separator.
    auto in             = [&d](const std::string& rel) { return (fs::path(d) / rel).lexically_normal().string(); };

    struct Case {
        std::string prompt;
        std::string expected_prompt;
        // Multipliers for the same file add up under one key: "plain" at 0.5 twice gives 1.0. The
        // sums used here are exact in binary, so comparing the floats for equality works.
        LoraMap loras;
        // Tags with the |high_noise| prefix land in this second map and leave the first one empty.
        LoraMap high_noise;
        // False as soon as one name cannot be resolved, even if other tags in the prompt were
        // applied.
        bool ok;
        // The exact texts in the order they are logged. A multiplier that is no number gives
        // neither a warning nor a failure.
        std::vector<std::string> warnings;
    };
    // Nested tags are worth tracing. In "a <lo<lora:plain:1>ra:plain:0.5> b" the inner tag goes
    // first and adds 1. The text left over closes up to "<lora:plain:0.5>", which is then removed
    // as well and adds 0.5, so "plain" ends at 1.5. For "0.25x" the leading number counts and the
    // rest is ignored.
    const std::vector<Case> cases = {
        {"a cat <lora:style:0.8> on grass", "a cat  on grass", {{in("style.safetensors"), 0.8f}}, {}, true, {}},
        {"<lora:both:1>", "", {{in("both.gguf"), 1.0f}}, {}, true, {}},
        {"<lora:plain:0.5>x<lora:plain:0.5>", "x", {{in("plain"), 1.0f}}, {}, true, {}},
        {"<lora:|high_noise|hn:1.5>", "", {}, {{in("hn.pt"), 1.5f}}, true, {}},
        {"<lora:sub/deep:2>", "", {{in("sub/deep.ckpt"), 2.0f}}, {}, true, {}},
        // Only regular files are LoRA files.
        {"<lora:folder:1>", "", {}, {}, false, {"can not found lora " + in("folder")}},
        {"<lora:.:1>", "", {}, {}, false, {"can not found lora " + in(".")}},
        {"<lora:sub:1>", "", {}, {}, false, {"can not found lora " + in("sub")}},
        // Removing a tag that joins the text around it into a new tag removes that one too.
        {"a <lo<lora:plain:1>ra:plain:0.5> b", "a  b", {{in("plain"), 1.5f}}, {}, true, {}},
        {"<lo<lo<lora:style:1>ra:plain:1>ra:hn:1>", "", {{in("style.safetensors"), 1.0f}, {in("plain"), 1.0f},
                                                       {in("hn.pt"), 1.0f}}, {}, true, {}},
        {"<lora:plain:0.25x>", "", {{in("plain"), 0.25f}}, {}, true, {}},
        // A multiplier that is no number drops the tag silently.
        {"a <lora:plain:strong> b", "a  b", {}, {}, true, {}},
        {"<lora:plain:x:0.5>", "", {}, {}, true, {}},
        {"<lora:missing:1> <lora:plain:1>", " ", {{in("plain"), 1.0f}}, {}, false,
         {"can not found lora " + in("missing")}},
        // Only names inside the folder resolve.
        {"<lora:" + (root / "outside").string() + ":1>", "", {}, {}, false,
         {"invalid lora path " + (root / "outside").string()}},
        {"<lora:../outside:1>", "", {}, {}, false, {"invalid lora path ../outside"}},
        {"<lora:sub/../../outside:1>", "", {}, {}, false, {"invalid lora path sub/../../outside"}},
        {"no tags <lora:unclosed:1", "no tags <lora:unclosed:1", {}, {}, true, {}},
    };
    for (const Case& c : cases) {
        // A new capture and a new record for each case keep warnings and multipliers of one prompt
        // out of the next. The capture has to exist before the call whose messages it collects.
        FrontendLogCapture capture;
        VXGenerationParams params;
        params.prompt = c.prompt;
        // The call edits the record in place, so the checks after it hold for failing cases too:
        // the bad tag is gone from the prompt and the good LoRAs stay in the maps.
        EXPECT_EQ(params.extract_and_remove_lora(d), c.ok) << c.prompt;
        EXPECT_EQ(params.prompt, c.expected_prompt) << c.prompt;
        EXPECT_EQ(params.loras, c.loras) << c.prompt;
        EXPECT_EQ(params.high_noise_loras, c.high_noise) << c.prompt;
        EXPECT_EQ(capture.messages(), c.warnings) << c.prompt;
        // Even where the call returns false, the messages are warnings, not errors. Whether a
        // missing LoRA is fatal is decided later by the caller.
        for (const auto& line : capture.lines()) EXPECT_EQ(line.level, VX_LOG_WARN);
    }

    // Without a folder the prompt keeps its tags.
    VXGenerationParams untouched;
    untouched.prompt = "<lora:style:1>";
    // An empty folder name counts as success and skips the tag search altogether, so a later
    // reader of the prompt still sees the tags.
    EXPECT_TRUE(untouched.extract_and_remove_lora(""));
    EXPECT_EQ(untouched.prompt, "<lora:style:1>");
    EXPECT_TRUE(untouched.loras.empty());
}

// ---- step-cache settings ------------------------------------------------------------------

TEST(CacheParams, ModesAndOptions) {
    using Check = std::function<void(const VXCacheParams&)>;
    struct Case {
        std::string mode, option;
        // Three states matter here: unset leaves the policy out of the result, while true and
        // false are both copied for the modes that take it.
        std::optional<bool> policy;
        bool ok;
        std::string message;
        // May be null, and also runs after a failure, so a case can state what a rejected option
        // text leaves behind.
        Check check;
    };
    // Tokens are split at commas, applied from left to right, and not trimmed. In "threshold=0.2,
    // start=0.1" the first token is stored, then the key ' start' with its leading space stops the
    // parse, and 0.2 stays in the record. One trailing comma is accepted, but an empty token
    // between two commas is an error.
    const std::vector<Case> cases = {
        {"", "", std::nullopt, true, "", [](const VXCacheParams& c) { EXPECT_FALSE(c.mode); }},
        {"cache-dit", "", true, true, "",
         [](const VXCacheParams& c) {
             // The dashed spelling is rewritten with an underscore. Matching is case-sensitive, as
             // the refused 'Cache-Dit' shows.
             EXPECT_EQ(c.mode, "cache_dit");
             EXPECT_EQ(c.scm_policy_dynamic, true);
         }},
        {"disabled", "", std::nullopt, true, "", [](const VXCacheParams& c) { EXPECT_EQ(c.mode, "disabled"); }},
        {"Cache-Dit", "", std::nullopt, false, "error: invalid cache mode 'Cache-Dit'", nullptr},
        {"easycache", "threshold=0.2,start=0.1,end=0.9", false, true, "",
         [](const VXCacheParams& c) {
             // Comparing an optional with a plain value fails when it is unset, so this checks
             // both that the option was stored and what was stored.
             EXPECT_EQ(c.reuse_threshold, 0.2f);
             EXPECT_EQ(c.start_percent, 0.1f);
             EXPECT_EQ(c.end_percent, 0.9f);
             EXPECT_FALSE(c.residual_diff_threshold);
             EXPECT_FALSE(c.scm_policy_dynamic); // only the block-level modes take the policy
         }},
        {"dbcache", "threshold=0.2,Fn=3,bn=2,warmup=2.5", false, true, "",
         [](const VXCacheParams& c) {
             // The key "threshold" means a different field per mode: dbcache stores it here, while
             // easycache and ucache store it in reuse_threshold.
             EXPECT_EQ(c.residual_diff_threshold, 0.2f);
             EXPECT_FALSE(c.reuse_threshold);
             EXPECT_EQ(c.fn_compute_blocks, 3);
             EXPECT_EQ(c.bn_compute_blocks, 2);
             // The text was "2.5"; a whole-number option takes the part before the point instead
             // of refusing it.
             EXPECT_EQ(c.max_warmup_steps, 2);
             EXPECT_EQ(c.scm_policy_dynamic, false);
         }},
        {"spectrum", "w=0.5,m=3,lam=0.1,window=4,flex=1.5,warmup=2,stop=0.8,", std::nullopt, true, "",
         [](const VXCacheParams& c) {
             EXPECT_EQ(c.spectrum_w, 0.5f);
             EXPECT_EQ(c.spectrum_m, 3);
             EXPECT_EQ(c.spectrum_lam, 0.1f);
             EXPECT_EQ(c.spectrum_window_size, 4);
             EXPECT_EQ(c.spectrum_flex_window, 1.5f);
             // The key "warmup" also depends on the mode: spectrum has its own field, and the
             // general one has to stay unset.
             EXPECT_EQ(c.spectrum_warmup_steps, 2);
             EXPECT_FALSE(c.max_warmup_steps);
             EXPECT_EQ(c.spectrum_stop_percent, 0.8f);
         }},
        {"ucache", "relative=0,reset=2,decay=0.5,threshold=1,threshold=3", std::nullopt, true, "",
         [](const VXCacheParams& c) {
             EXPECT_EQ(c.use_relative_threshold, false);
             // Switches are read as numbers: 2 turns this one on, just as 0 turned the relative
             // threshold off.
             EXPECT_EQ(c.reset_error_on_compute, true);
             EXPECT_EQ(c.error_decay_rate, 0.5f);
             EXPECT_EQ(c.reuse_threshold, 3.0f); // the later token wins
         }},
        // The option text is read also without a mode.
        {"", "start=0.3", std::nullopt, true, "",
         [](const VXCacheParams& c) {
             EXPECT_FALSE(c.mode);
             EXPECT_EQ(c.start_percent, 0.3f);
         }},
        {"easycache", "threshold=0.2, start=0.1", std::nullopt, false, "error: unknown cache parameter ' start'",
         [](const VXCacheParams& c) { EXPECT_EQ(c.reuse_threshold, 0.2f); }},
        {"easycache", "start=", std::nullopt, false, "error: invalid value '' for parameter 'start'", nullptr},
        {"dbcache", "Fn=99999999999", std::nullopt, false, "error: invalid value '99999999999' for parameter 'Fn'",
         nullptr},
        {"easycache", "start=0.1,,end=0.2", std::nullopt, false, "error: cache option '' missing '=' separator",
         nullptr},
        {"easycache", "threshold", std::nullopt, false, "error: cache option 'threshold' missing '=' separator",
         nullptr},
    };
    for (const Case& c : cases) {
        FrontendLogCapture capture;
        VXGenerationParams params;
        params.cache.start_percent = 0.99f; // replaced by every run
        params.cache_mode          = c.mode;
        params.cache_option        = c.option;
        params.scm_policy_dynamic  = c.policy;
        // Mode, option text and policy are inputs on the record itself and must be set before this
        // call, which fills params.cache from them.
        EXPECT_EQ(params.initialize_cache_params(), c.ok) << c.mode << " / " << c.option;
        if (c.ok) {
            EXPECT_TRUE(capture.messages().empty());
        } else {
            // Parsing ends at the first bad token, so exactly one message is expected.
            EXPECT_EQ(capture.messages(), std::vector<std::string>{c.message});
        }
        if (c.check) c.check(params.cache);
    }
}

// ---- resolution ---------------------------------------------------------------------------

TEST(GenerationResolve, ServerLimits) {
    struct Case {
        std::optional<int32_t> batch, steps, high_noise_steps;
        bool ok;
        const char* message; // each count is named with its own key and range
    };
    // Both ends of each range are allowed: 1 and 8 for the batch, 1 and 100 for the steps. The
    // high-noise count has a higher bound than the normal one, since 1000 passes. The batch is
    // checked first and ends the checks, so 20 with 0 steps reports the batch alone.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, true, ""},
        {1, 1, std::nullopt, true, ""},
        {8, 100, 1000, true, ""},
        {9, std::nullopt, std::nullopt, false, "server requests require batch_count in [1, 8], not 9"},
        {0, std::nullopt, std::nullopt, false, "server requests require batch_count in [1, 8], not 0"},
        {20, 0, std::nullopt, false, "server requests require batch_count in [1, 8], not 20"},
        {std::nullopt, 0, std::nullopt, false, "server requests require sample_params.sample_steps in [1, 100], not 0"},
        {std::nullopt, 101, std::nullopt, false,
         "server requests require sample_params.sample_steps in [1, 100], not 101"},
    };
    for (const Case& c : cases) {
        FrontendLogCapture capture;
        VXGenerationParams params;
        params.batch_count                           = c.batch;
        params.sample_params.sample_steps            = c.steps;
        params.high_noise_sample_params.sample_steps = c.high_noise_steps;
        // The arguments are the LoRA folder, the upscaler folder, the server flag and the strict
        // flag for missing LoRAs. Empty folders do no harm here, as the record has neither tags
        // nor an upscaler.
        EXPECT_EQ(params.resolve("", "", true, false), c.ok);
        if (!c.ok) {
            EXPECT_EQ(capture.messages(), std::vector<std::string>{c.message});
        }
        // Outside server requests the limits do not apply.
        VXGenerationParams local;
        // The batch alone is copied, so the sizes 9, 0 and 20 that the server refuses must pass
        // here.
        local.batch_count = c.batch;
        EXPECT_TRUE(local.resolve("", "", false, false));
    }
}

TEST(GenerationResolve, HiresUpscalerNamesAndModels) {
    const fs::path dir = vx_test::temp_dir();
    touch_file(dir / "x4.pth");
    touch_file(dir / "x2.safetensors");
    // Shares its stem with the file above, so "x2" is ambiguous; the expected path shows that
    // .gguf is tried before .safetensors.
    touch_file(dir / "x2.gguf");
    touch_file(dir / "plain"); // no extension: "plain\0" must not reach it
    fs::create_directories(dir / "folder.gguf"); // not a regular file
    const std::string d = dir.string();

    struct Case {
        // Takes a display name such as "Latent (bicubic)", an option name such as
        // "latent_bicubic", or the stem of a model file.
        std::optional<std::string> upscaler;
        std::optional<bool> enabled;
        std::string folder;
        bool ok;
        // For a model file the id is the fixed word "model" and the file goes into the path.
        // Built-in upscalers have an id and an empty path. Neither field is compared when the case
        // fails.
        std::string id, model_path;
        // Choosing "none" switches the hires fix off, even if it was unset. In the other cases the
        // flag comes out as it went in.
        std::optional<bool> enabled_after;
        std::string message;
    };
    // Built-in names match by exact case, so "Latent (Bicubic)" is taken for a model name and the
    // lookup fails. The extension test ignores case, so "x4.PTH" is refused although x4.pth
    // exists. The name with a zero byte is built with an explicit length, because a plain literal
    // would end at that byte and become the valid name "plain".
    const std::vector<Case> cases = {
        {std::nullopt, true, d, true, "", "", true, ""},
        {"Latent (bicubic)", true, d, true, "latent_bicubic", "", true, ""},
        {"latent_bicubic", std::nullopt, d, true, "latent_bicubic", "", std::nullopt, ""},
        {"Lanczos", true, "", true, "lanczos", "", true, ""},
        {"None", true, d, true, "none", "", false, ""},
        {"none", std::nullopt, d, true, "none", "", false, ""},
        {"x4", true, d, true, "model", (dir / "x4.pth").lexically_normal().string(), true, ""},
        {"x2", true, d, true, "model", (dir / "x2.gguf").lexically_normal().string(), true, ""},
        {"x4", false, d, true, "model", "", false, ""}, // not looked up unless the hires fix runs
        {"x4", std::nullopt, "", true, "model", "", std::nullopt, ""},
        {"x4", true, "", false, "", "", true,
         "hires upscaler directory is empty: cannot look up hires upscaler 'x4'"},
        {"x4.PTH", true, d, false, "", "", true, "hires upscaler must be a model name without path or extension: x4.PTH"},
        {"x2.Safetensors", true, d, false, "", "", true,
         "hires upscaler must be a model name without path or extension: x2.Safetensors"},
        {"sub/x4", true, d, false, "", "", true, "hires upscaler must be a model name without path or extension: sub/x4"},
        {"..", true, d, false, "", "", true, "hires upscaler must be a model name without path or extension: .."},
        {std::string("plain\0", 6), true, d, false, "", "", true,
         "hires upscaler name must not hold control characters"},
        {"x4\n", true, d, false, "", "", true, "hires upscaler name must not hold control characters"},
        {"folder", true, d, false, "", "", true,
         "can not find hires upscaler folder in " + fs::path(d).lexically_normal().string()},
        {"Latent (Bicubic)", true, d, false, "", "", true,
         "can not find hires upscaler Latent (Bicubic) in " + fs::path(d).lexically_normal().string()},
    };
    for (const Case& c : cases) {
        FrontendLogCapture capture;
        VXGenerationParams params;
        params.hires_upscaler      = c.upscaler;
        params.hires_enabled       = c.enabled;
        // Old values must be overwritten, also when no upscaler is given: the first case expects
        // both strings to come back empty.
        params.hires_model_path    = "stale";
        params.hires_upscaler_name = "stale";
        EXPECT_EQ(params.resolve("", c.folder, true, false), c.ok) << c.upscaler.value_or("unset");
        if (c.ok) {
            EXPECT_EQ(params.hires_upscaler_name, c.id) << *c.upscaler;
            EXPECT_EQ(params.hires_model_path, c.model_path);
            EXPECT_TRUE(capture.messages().empty());
        } else {
            EXPECT_EQ(capture.messages(), std::vector<std::string>{c.message});
        }
        // Checked outside the branches because a failed resolution must leave the flag alone too.
        EXPECT_EQ(params.hires_enabled, c.enabled_after) << c.upscaler.value_or("unset");
    }
}

TEST(GenerationResolve, PromptTagsAndDerivedFields) {
    const fs::path dir = vx_test::temp_dir();
    touch_file(dir / "style.safetensors");
    VXGenerationParams params;
    // One tag names a file that exists and the other does not, so a single call shows both
    // outcomes.
    params.prompt            = "a <lora:style:0.5> cat <lora:gone:1>";
    params.extra_tiling_args = "temporal_tile_frames=4";
    params.cache_mode        = "easycache";
    {
        // The inner scope ends this capture before the test makes its second one.
        FrontendLogCapture capture;
        // A missing LoRA is logged and dropped; only the strict flag makes it fatal.
        EXPECT_TRUE(params.resolve(dir.string(), "", false, false));
    }
    // The full text is saved before the tags are cut out, including the tag that could not be
    // resolved.
    EXPECT_EQ(params.prompt_with_lora_tags, "a <lora:style:0.5> cat <lora:gone:1>");
    // The spaces on both sides of a tag stay, hence two spaces before "cat" and one after it.
    EXPECT_EQ(params.prompt, "a  cat ");
    EXPECT_EQ(params.loras.size(), 1u);
    EXPECT_EQ(params.vae_tiling_params.extra_tiling_args, params.extra_tiling_args.c_str());
    EXPECT_EQ(params.cache.mode, "easycache");

    VXGenerationParams strict;
    strict.prompt = "<lora:gone:1>";
    FrontendLogCapture capture;
    EXPECT_FALSE(strict.resolve(dir.string(), "", false, true));
    EXPECT_EQ(strict.prompt, ""); // the tag is gone all the same
    // Each call strips the tag from the prompt, so it has to be put back; otherwise the next call
    // would find nothing to fail on.
    strict.prompt = "<lora:gone:1>";
    // The same record with the same folders fails in convert mode and passes in image mode below.
    // The run mode thus decides whether a missing LoRA is fatal.
    EXPECT_FALSE(strict.resolve_and_validate(VX_MODE_CONVERT, dir.string(), "", false));
    strict.prompt = "<lora:gone:1>";
    EXPECT_TRUE(strict.resolve_and_validate(VX_MODE_IMG_GEN, dir.string(), "", false));

    VXGenerationParams bad_cache;
    bad_cache.cache_mode = "fast";
    // An unknown cache mode fails the whole resolution, even with the strict flag off, since that
    // flag concerns LoRAs.
    EXPECT_FALSE(bad_cache.resolve("", "", false, false));
}

// ---- checks per run mode ------------------------------------------------------------------

TEST(GenerationValidate, ChecksPerMode) {
    using Set = std::function<void(VXGenerationParams&)>;
    struct Case {
        VXMode mode;
        // Changes a default record, so each case lists just the fields that matter to it.
        Set set;
        bool ok;
        std::string message; // empty: no message
    };
    const std::string kVidGen = "error: reference video and audio inputs require vid_gen mode";
    // In the audio case there is one reference video and two audio paths, so "b.wav" has no
    // partner. Zero upscale repeats fails without a message, so a false result does not imply that
    // something was logged.
    const std::vector<Case> cases = {
        {VX_MODE_IMG_GEN, [](VXGenerationParams&) {}, true, ""},
        {VX_MODE_VID_GEN, [](VXGenerationParams& p) { p.image_preprocess = "target=init,mode=crop"; }, true, ""},
        {VX_MODE_UPSCALE,
         [](VXGenerationParams& p) {
             p.image_preprocess = "target=init";
             p.init_image_path  = "in.png";
         },
         false, "--image-preprocess requires img_gen or vid_gen mode"},
        {VX_MODE_VID_GEN,
         [](VXGenerationParams& p) {
             p.ref_videos.resize(1);
             p.ref_videos[0].resize(1);
             p.ref_video_audio_paths = {"a.wav", "b.wav"};
         },
         false, "error: each --ref-video-audio needs a corresponding --ref-video"},
        {VX_MODE_IMG_GEN, [](VXGenerationParams& p) { p.ref_audios.resize(1); }, false, kVidGen},
        {VX_MODE_IMG_GEN, [](VXGenerationParams& p) { p.ref_audio_paths = {"a.wav"}; }, false, kVidGen},
        {VX_MODE_ADETAILER, [](VXGenerationParams& p) { p.ref_video_paths = {"frames"}; }, false, kVidGen},
        {VX_MODE_IMG_GEN, [](VXGenerationParams& p) { p.upscale_repeats = 0; }, false, ""},
        {VX_MODE_UPSCALE, [](VXGenerationParams&) {}, false, "error: upscale mode needs an init image (--init-img)"},
        {VX_MODE_UPSCALE, [](VXGenerationParams& p) { p.init_image_path = "in.png"; }, true, ""},
        {VX_MODE_ADETAILER, [](VXGenerationParams&) {}, false,
         "error: adetailer mode needs an init image (--init-img)"},
        {VX_MODE_ADETAILER, [](VXGenerationParams& p) { p.init_image_path = "in.png"; }, false,
         "error: adetailer mode needs a detector model (--ad-model)"},
        {VX_MODE_ADETAILER,
         [](VXGenerationParams& p) {
             p.init_image_path = "in.png";
             p.ad_model_path   = "yolo.gguf";
         },
         true, ""},
        // The convert, upscale, metadata and video-upscale modes build no option object.
        {VX_MODE_METADATA, [](VXGenerationParams& p) { p.sample_params.sample_method = "unknown"; }, true, ""},
        {VX_MODE_IMG_GEN, [](VXGenerationParams& p) { p.sample_params.sample_method = "unknown"; }, false,
         "sample.method"},
        {VX_MODE_VID_GEN, [](VXGenerationParams& p) { p.high_noise_sample_params.sample_steps = -2; }, false,
         "high_noise_sample.steps"},
    };
    for (const Case& c : cases) {
        FrontendLogCapture capture;
        VXGenerationParams params;
        c.set(params);
        // Called without resolving first, so the checks see the fields exactly as the case set
        // them.
        EXPECT_EQ(params.validate(c.mode), c.ok) << modes_str[c.mode] << " " << c.message;
        const auto messages = capture.messages();
        if (c.message.empty()) {
            EXPECT_TRUE(messages.empty()) << modes_str[c.mode];
        } else {
            // Must be an ASSERT: with no message, the index below would read past the end of the
            // vector. A failure here leaves the test, so the remaining cases do not run.
            ASSERT_EQ(messages.size(), 1u) << c.message;
            // Library messages carry the option key; the front end's are exact.
            EXPECT_NE(messages[0].find(c.message), std::string::npos) << messages[0];
        }
    }
}

TEST(GenerationValidate, RequestedSize) {
    VXGenerationParams params;
    EXPECT_FALSE(params.width_and_height_are_set());
    // An unset size reads as 0 instead of failing.
    EXPECT_EQ(params.get_requested_height(), 0);
    params.width = 1024;
    // Each side is filled on its own: the width of 1024 stays and the height takes 768, so the
    // result can mix a requested side with a default one.
    params.set_width_and_height_if_unset(512, 768);
    EXPECT_EQ(params.get_requested_width(), 1024);
    EXPECT_EQ(params.get_requested_height(), 768);
    EXPECT_TRUE(params.width_and_height_are_set());
}

// ---- dump ---------------------------------------------------------------------------------

TEST(GenerationDump, DefaultRecord) {
    // The whole text is compared, spaces and line breaks included, so a field added to the dump,
    // moved or renamed has to change here as well. image_preprocess and ref_image_args are printed
    // without quotes, unlike the other strings.
    const std::string expected = R"(VXGenerationParams {
  loras: "{
  }",
  high_noise_loras: "{
  }",
  prompt: "",
  negative_prompt: "",
  ad_model_path: "",
  ad_prompt: "",
  ad_negative_prompt: "",
  extra_ad_args: "",
  clip_skip: unset,
  width: unset,
  height: unset,
  batch_count: unset,
  qwen_image_layers: unset,
  init_image_path: "",
  end_image_path: "",
  mask_image_path: "",
  control_image_path: "",
  ref_image_paths: [],
  ref_video_paths: [],
  ref_video_audio_paths: [],
  ref_audio_paths: [],
  control_video_path: "",
  image_preprocess: ,
  ref_image_args: ,
  increase_ref_index: false,
  pm_id_images_dir: "",
  pm_id_embed_path: "",
  pm_style_strength: unset,
  skip_layers: unset,
  sample_params: unset, unset, steps=unset,
  high_noise_skip_layers: unset,
  high_noise_sample_params: unset, unset, steps=unset,
  custom_sigmas: unset,
  cache_mode: "",
  cache_option: "",
  cache: unset (threshold=unset, start=unset, end=unset),
  moe_boundary: unset,
  video_frames: unset,
  fps: unset,
  vace_strength: unset,
  strength: unset,
  control_strength: unset,
  control_type: "unset",
  seed: unset,
  upscale_repeats: 1,
  upscale_tile_size: unset,
  hires: { enabled: unset, upscaler: "unset", model_path: "", scale: unset, target_width: unset, target_height: unset, steps: unset, denoising_strength: unset, custom_sigmas: unset, upscale_tile_size: unset },
  vae_tiling_params: { unset, unset, unset, unset, unset, unset, unset, "" },
})";
    EXPECT_EQ(VXGenerationParams().to_string(), expected);
}

TEST(GenerationDump, SetValues) {
    VXGenerationParams p;
    // Given in the order b, a but dumped as a, b, because the map sorts by key.
    p.loras                  = {{"/l/b.safetensors", 0.75f}, {"/l/a.safetensors", 1.0f}};
    // Quotes and line breaks are dumped as they are, so the output is for reading and cannot be
    // parsed back reliably.
    p.prompt                 = "say \"hi\"\nthen go";
    p.width                  = 832;
    p.ref_image_paths        = {"r1.png", "r2.png"};
    p.image_preprocess       = "target=init;target=ref";
    p.increase_ref_index     = true;
    // Floats are printed with six significant digits: this one becomes 1e-05, and 1234567 below
    // becomes 1.23457e+06.
    p.pm_style_strength      = 0.00001f;
    p.skip_layers            = std::vector<int32_t>{7, 8, 9};
    // A list that is set but empty prints as [], which keeps it apart from one that is unset.
    p.high_noise_skip_layers = std::vector<int32_t>{};
    p.sample_params.sample_method = "euler";
    p.sample_params.sample_steps  = 30;
    p.high_noise_sample_params.scheduler = "simple";
    p.custom_sigmas          = std::vector<float>{1.0f, 0.5f, 0.0f};
    p.cache.mode             = "easycache";
    p.cache.reuse_threshold  = 0.2f;
    p.moe_boundary           = 1234567.0f;
    p.control_type           = "depth";
    // Too large in magnitude for 32 bits, so the seed must keep its full width on the way to the
    // text.
    p.seed                   = -9000000000LL;
    p.upscale_repeats        = 2;
    p.hires_enabled          = true;
    p.hires_upscaler         = "x4";
    p.hires_model_path       = "/u/x4.pth";
    p.hires_scale            = 1.5f;
    p.hires_custom_sigmas    = std::vector<float>{0.85f, 0.0f};
    p.vae_tiling_params.enabled     = true;
    p.vae_tiling_params.tile_size_w = 256;
    p.vae_tiling_params.rel_size_h  = 0.5f;
    // Resolution is not run here, yet the text appears at the end of the vae_tiling_params line,
    // so the dump takes it from this field.
    p.extra_tiling_args      = "temporal_tile_frames=4";

    const std::string dump = p.to_string();
    // Fragments that span several lines also fix the order of neighbouring fields, and the last
    // one includes the closing brace to pin the end of the dump.
    const char* const expected_lines[] = {
        "  loras: \"{\n    \"/l/a.safetensors\": \"1\",\n    \"/l/b.safetensors\": \"0.75\"\n  }\",\n",
        "  prompt: \"say \"hi\"\nthen go\",\n",
        "  width: 832,\n  height: unset,\n",
        "  ref_image_paths: [\"r1.png\", \"r2.png\"],\n",
        "  image_preprocess: target=init;target=ref,\n",
        "  increase_ref_index: true,\n",
        "  pm_style_strength: 1e-05,\n",
        "  skip_layers: [7, 8, 9],\n  sample_params: euler, unset, steps=30,\n",
        "  high_noise_skip_layers: [],\n  high_noise_sample_params: unset, simple, steps=unset,\n",
        "  custom_sigmas: [1, 0.5, 0],\n",
        "  cache: easycache (threshold=0.2, start=unset, end=unset),\n",
        "  moe_boundary: 1.23457e+06,\n",
        "  control_type: \"depth\",\n  seed: -9000000000,\n  upscale_repeats: 2,\n",
        "  hires: { enabled: true, upscaler: \"x4\", model_path: \"/u/x4.pth\", scale: 1.5, target_width: unset, "
        "target_height: unset, steps: unset, denoising_strength: unset, custom_sigmas: [0.85, 0], "
        "upscale_tile_size: unset },\n",
        "  vae_tiling_params: { true, unset, 256, unset, unset, unset, 0.5, \"temporal_tile_frames=4\" },\n}",
    };
    for (const char* line : expected_lines) {
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n--- in ---\n" << dump;
    }

    EXPECT_EQ(vec_str_to_string({}), "[]");
    EXPECT_EQ(vec_to_string(std::vector<float>{0.1f, 2.5f}), "[0.1, 2.5]");
}

// The names resolution produces are the ones the library's option table takes.
TEST(GenerationResolve, ResolvedNamesPassTheLibrary) {
    for (const char* mode : {"disabled", "easycache", "ucache", "dbcache", "taylorseer", "cache-dit", "spectrum"}) {
        VXGenerationParams params;
        params.cache_mode = mode;
        // Set for every mode in the list, so a mask must not make any of them fail, "disabled"
        // included.
        params.scm_mask   = "1,0,1";
        ASSERT_TRUE(params.resolve_and_validate(VX_MODE_IMG_GEN, "", "", true)) << mode << ": " << vx_get_last_error();
    }
    // "Model" passes without a folder because the hires fix is not enabled, so no file is looked
    // up.
    for (const char* name : {"None", "Latent", "Latent (nearest)", "Latent (nearest-exact)", "Latent (antialiased)",
                             "Latent (bicubic)", "Latent (bicubic antialiased)", "Lanczos", "Nearest", "Model"}) {
        VXGenerationParams params;
        params.hires_upscaler = name;
        ASSERT_TRUE(params.resolve_and_validate(VX_MODE_IMG_GEN, "", "", true)) << name << ": " << vx_get_last_error();
    }
    // Unresolved, a display name is no option value.
    VXGenerationParams raw;
    raw.hires_upscaler = "Latent (bicubic)";
    FrontendLogCapture capture;
    EXPECT_FALSE(raw.validate(VX_MODE_IMG_GEN));
}
