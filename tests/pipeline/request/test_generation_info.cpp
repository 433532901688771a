/*
 * Checks the JSON documents that describe a generation: which members they hold, how numbers are
 * written, and the exact text. Small builder functions fill a config, and where the document
 * depends on resolved values they also set up an Engine and a GenerationRequest; the golden test
 * compares each result with a line of a fixture file. The other tests take single members apart,
 * mostly through tables that alter a default config and look for one key. Configs hold raw
 * pointers, so the arrays that builders hand out through them live at file scope.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "api/option_config.h"
#include "core/records/result_records.h"
#include "pipeline/generation_info.h"
#include "pipeline/request.h"
#include "request_fixture.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

using nlohmann::json;
using request_test::Engine;
using request_test::StubDiffusionRunner;
using vx::pipeline::GenerationRequest;

namespace {

// "name<TAB>text" lines of a fixture file.
std::map<std::string, std::string> read_texts(const char* file) {
    // The line is split at its first tab, so the text may contain further ones. Lines without a
    // tab are skipped, and a repeated name keeps its last text. A file that cannot be opened gives
    // an empty map, which the size check in the golden test turns into a failure.
    std::ifstream in(std::string(VX_TEST_FIXTURES_DIR) + "/generation_info/" + file);
    std::map<std::string, std::string> texts;
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            texts[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return texts;
}

// One RGB pixel is enough because the documents record that an image was given, not what it shows.
// Every copy of kImage points at this buffer, so it has to outlive all the configs.
uint8_t g_pixel[3] = {};
const vx::Image kImage{1, 1, 3, g_pixel};

// Goes through the project's own writer and not json::dump, so the text comparisons below test
// that writer too.
std::string text(const json& document) { return vx::generation_info_text(document); }

// Nearly everything is left at its default, so this golden text pins the defaults. The seed is
// fixed, since a text that changed with every run could not be compared.
json default_image() {
    Engine engine(VERSION_SD1);
    // Engine installs a recording flow denoiser. It is replaced before the request is built,
    // because the request is resolved against the engine as it stands at that moment.
    EngineInternals::denoising(*engine).denoiser = std::make_shared<CompVisDenoiser>();
    engine.record_models({{"model", "sd15.safetensors"}, {"vae", "vae.safetensors"},
                          {"taesd", "taesd.safetensors"}, {"control_net", "cn.safetensors"}});
    vx::ImageConfig config;
    config.seed = 42;
    // The request is built from the engine and the config, and both stay alive until the document
    // has been returned by value.
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    return vx::generation_info(request, config);
}

// Covers the members that depend on optional inputs: a LoRA list, a control image with its type,
// and an init image. NumberKinds uses this document too, because it has a floating-point control
// strength.
json lora_control() {
    Engine engine(VERSION_SD1);
    EngineInternals::denoising(*engine).denoiser = std::make_shared<CompVisDenoiser>();
    // The second entry has a null path, so the golden text also fixes how a LoRA without a file
    // name is written.
    static vx_lora_t loras[2] = {{false, 0.9f, "detail.safetensors"}, {true, 1.25f, nullptr}};
    vx::ImageConfig config;
    config.seed          = 42;
    config.prompt        = "a cat";
    config.loras         = loras;
    config.lora_count    = 2;
    config.control_image = kImage;
    config.control_type  = VX_CONTROL_CANNY;
    config.init_image    = kImage;
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    return vx::generation_info(request, config);
}

// Kept at file scope because slg_sample returns a config that stores just the pointer; a local
// array would be gone by the time the document is written.
int g_layers[3] = {7, 8, 9};

// The base case of skip-layer guidance: layers are listed and the switch in `args` is on, while
// the scale keeps its default. The table in SkipLayerGuidanceAndImageScale changes one of these at
// a time.
vx::SampleConfig slg_sample() {
    vx::SampleConfig sample;
    sample.guidance.img_cfg         = 1.5f;
    sample.guidance.slg.layers      = g_layers;
    sample.guidance.slg.layer_count = 3;
    sample.args                     = "slg_uncond=true";
    return sample;
}

// At file scope for the same reason as g_layers: the returned config points here.
float g_sigmas[3] = {1.0f, 0.5f, 0.0f};

// Sets the optional sampling values, so that both the main and the high-noise form of the document
// are written from identical input. Nothing is sampled, so eight steps beside three sigmas cause
// no conflict.
vx::SampleConfig full_sample() {
    vx::SampleConfig sample;
    sample.sigmas           = g_sigmas;
    sample.sigma_count      = 3;
    sample.flow_shift       = 5.0f;
    sample.shifted_timestep = 100;
    sample.scheduler        = VX_SCHEDULER_KARRAS;
    sample.method           = VX_SAMPLE_METHOD_EULER;
    sample.steps            = 8;
    return sample;
}

// The defaults leave the mask null and the threshold at the marker for "not set", so a golden text
// built with them shows what a mode writes on its own. The modes that need a mask or a threshold
// pass one.
vx::CacheConfig cache_of(vx_cache_mode_t mode, const char* mask = nullptr, float reuse = vx::kFloatNotSet) {
    vx::CacheConfig cache;
    cache.mode            = mode;
    cache.scm_mask        = mask;
    cache.reuse_threshold = reuse;
    return cache;
}

vx::HiresConfig hires_of(bool enabled, vx_hires_upscaler_t upscaler) {
    vx::HiresConfig hires;
    hires.enabled  = enabled;
    hires.upscaler = upscaler;
    return hires;
}

// Returns the tiling member alone. It is written when either flag is set, so the temporal case
// works with `enabled` false; json::at would throw if the member were absent, and the test would
// fail.
json tiling_of(bool enabled, bool temporal, const char* extra) {
    vx::ImageConfig config;
    config.vae_tiling.enabled           = enabled;
    config.vae_tiling.temporal_tiling   = temporal;
    config.vae_tiling.tile_size_w       = 64;
    config.vae_tiling.tile_size_h       = 32;
    config.vae_tiling.extra_tiling_args = extra;
    return vx::image_info(config).at("vae_tiling_params");
}

vx::ReferenceVideo g_ref_videos[2];

// Builds the fullest video document, with two diffusion models, an end image and reference videos.
// VideoMembersPresentWhenSet uses the same version without any of these and expects the matching
// members to be gone.
json video() {
    Engine engine(VERSION_WAN2);
    // The stub computes nothing; what counts is what it reports about itself, here that it takes a
    // control video. The second runner makes this a model with a separate high-noise stage.
    EngineInternals::runners(*engine).diffusion_model =
        std::make_shared<StubDiffusionRunner>("Wan2.x-VACE-14B", 2, VideoInputs::ControlVideo);
    EngineInternals::runners(*engine).high_noise_diffusion_model = std::make_shared<StubDiffusionRunner>("wan", 2);
    EngineInternals::denoising(*engine).default_flow_shift       = 5.0f;
    engine.record_models({{"diffusion_model", "low.gguf"}, {"high_noise_diffusion_model", "high.gguf"},
                          {"control_net", "cn.gguf"}});
    // The frame rates differ, so a document that mixed up the two entries or repeated the first
    // would not match the golden text.
    g_ref_videos[0].fps = 24;
    g_ref_videos[1].fps = 30;
    vx::VideoConfig config;
    config.prompt                  = "waves";
    config.seed                    = 7;
    config.width                   = 480;
    config.height                  = 832;
    config.video_frames            = 81;
    config.sample.steps            = 10;
    config.sample.guidance.txt_cfg = 5.0f;
    config.end_image               = kImage;
    config.ref_videos              = g_ref_videos;
    config.ref_video_count         = 2;
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    return vx::generation_info(request, config);
}

// Needs no engine and no request: the detailing document is made straight from the two configs.
// The layer count is a parameter because one particular value, 3, is left out of the document.
json adetailer(int32_t layers, const char* prompt) {
    vx::ADetailConfig detail;
    detail.prompt          = prompt;
    detail.negative_prompt = "";
    vx::ImageConfig config;
    config.prompt                 = "face";
    config.strength               = 0.4f;
    config.qwen_image_layers      = layers;
    config.hires.enabled          = true;
    config.control_image          = kImage;
    config.image_preprocess.rules = "canny";
    return vx::adetailer_generation_info(detail, config);
}

json text_escapes() {
    vx::ImageConfig config;
    // C3 A9 is a valid two-byte UTF-8 character, while FF can never occur in UTF-8. The space
    // after \xFF is needed: a hex escape takes every hex digit that follows, and the "e" of "end"
    // is one.
    config.prompt                             = "caf\xC3\xA9 \xFF end";
    // Brings together the characters JSON must escape: a quote, a backslash, a newline, a tab and
    // a control character that has no short form.
    config.negative_prompt                    = "say \"hi\"\\\n\t\x01";
    config.sample.guidance.txt_cfg            = std::numeric_limits<float>::quiet_NaN();
    config.sample.guidance.distilled_guidance = std::numeric_limits<float>::infinity();
    return vx::image_info(config);
}

TEST(GenerationInfo, GoldenTexts) {
    // The keys are the names used in the fixture files. A new entry here needs a line under the
    // same name in both golden.txt and python.txt.
    const std::map<std::string, std::function<json()>> builders = {
        {"default_image", default_image},
        {"lora_control", lora_control},
        {"sampling_slg_uncond", [] { return vx::sampling_info(slg_sample(), false); }},
        {"sampling_main", [] { return vx::sampling_info(full_sample(), false); }},
        {"sampling_high_noise", [] { return vx::sampling_info(full_sample(), true); }},
        {"cache_dbcache", [] { return vx::cache_info(cache_of(VX_CACHE_DBCACHE)); }},
        {"cache_dit_mask", [] { return vx::cache_info(cache_of(VX_CACHE_CACHE_DIT, "1,0,1")); }},
        {"cache_easycache", [] { return vx::cache_info(cache_of(VX_CACHE_EASYCACHE)); }},
        {"cache_ucache", [] { return vx::cache_info(cache_of(VX_CACHE_UCACHE, nullptr, 0.5f)); }},
        {"cache_spectrum", [] { return vx::cache_info(cache_of(VX_CACHE_SPECTRUM)); }},
        {"cache_unknown_mode", [] { return vx::cache_info(cache_of(static_cast<vx_cache_mode_t>(9))); }},
        {"hires_latent", [] { return vx::hires_info(hires_of(true, VX_HIRES_UPSCALER_LATENT)); }},
        {"hires_model", [] { return vx::hires_info(hires_of(true, VX_HIRES_UPSCALER_MODEL)); }},
        {"hires_disabled", [] { return vx::hires_info(hires_of(false, VX_HIRES_UPSCALER_MODEL)); }},
        {"tiling_temporal", [] { return tiling_of(false, true, ""); }},
        {"tiling_spatial", [] { return tiling_of(true, false, "t=4"); }},
        {"video", video},
        {"adetailer", [] { return adetailer(4, "detailed face"); }},
        {"upscale", [] { return vx::upscale_generation_info(4); }},
        {"text_escapes", text_escapes},
    };
    const auto golden = read_texts("golden.txt");
    const auto python = read_texts("python.txt");
    // With equal sizes and each builder's name found in the loop, the two sets of names are
    // identical, so a golden line that no builder covers fails the test as well.
    ASSERT_EQ(golden.size(), builders.size());
    for (const auto& [name, build] : builders) {
        SCOPED_TRACE(name);
        ASSERT_EQ(golden.count(name), 1u);
        const std::string& expected = golden.at(name);
        const json document         = build();
        const std::string written   = text(document);
        EXPECT_EQ(written, expected);
        // Python's json reads the text to the same content and writes it back alike.
        EXPECT_EQ(python.at(name), expected);
        // So does this JSON library, number kinds included.
        const json parsed = json::parse(expected);
        EXPECT_EQ(parsed, json::parse(written));
        // The document still holds the NaN and the infinity as numbers, whereas the parsed text
        // has null in their place, so the two cannot be equal for this entry.
        if (name != "text_escapes") { // NaN and infinity are written as null
            EXPECT_EQ(parsed, document);
        }
    }
}

// Pins the JSON type of the numbers, because a reader may treat 4 and 4.0 differently even though
// they are the same value.
TEST(GenerationInfo, NumberKinds) {
    const json doc = lora_control();
    // The seed is a string because many JSON readers hold numbers as doubles, which are exact for
    // whole numbers only up to 2^53.
    EXPECT_TRUE(doc.at("seed").is_string());
    EXPECT_TRUE(doc.at("width").is_number_integer());
    EXPECT_FALSE(doc.at("width").is_number_unsigned());
    EXPECT_TRUE(doc.at("control_strength").is_number_float());
    EXPECT_TRUE(vx::upscale_generation_info(4).at("upscale").at("upscale_factor").is_number_unsigned());

    // The seed is the decimal of the full 64-bit value.
    Engine engine(VERSION_SD1);
    vx::ImageConfig config;
    // As a double, this value would round to 9223372036854775808, so a document that went through
    // floating point would show a different last digit.
    config.seed = std::numeric_limits<int64_t>::max();
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    EXPECT_EQ(vx::generation_info(request, config).at("seed"), "9223372036854775807");
}

// One row of the presence table: `set` alters a default config, and `key` is then looked up at the
// top level of the document. `name` appears in the trace of a failure.
struct PresenceCase {
    const char* name;
    std::function<void(vx::ImageConfig&)> set;
    const char* key;
    bool present;
};

// Most rows come in pairs, one with the input that brings a member in and one that lacks part of
// it, so a member that is always or never written fails one of the two.
TEST(GenerationInfo, ImageMembersPresentWhenSet) {
    // Static, so that the lambdas can name it without a capture and the pointer stored in the
    // config stays valid.
    static vx::Image id_images[1] = {kImage};
    const PresenceCase cases[] = {
        {"no init image, no strength", [](vx::ImageConfig&) {}, "strength", false},
        {"control image without pixels", [](vx::ImageConfig& c) { c.control_type = VX_CONTROL_CANNY; },
         "control_type", false},
        {"control type none", [](vx::ImageConfig& c) { c.control_image = kImage; }, "control_type", false},
        {"control strength", [](vx::ImageConfig& c) { c.control_image = kImage; }, "control_strength", true},
        {"IP-Adapter image", [](vx::ImageConfig& c) { c.ip_adapter_image = kImage; }, "ip_adapter_strength", true},
        {"no IP-Adapter image", [](vx::ImageConfig&) {}, "ip_adapter_strength", false},
        {"PhotoMaker images",
         [](vx::ImageConfig& c) {
             // The pointer and the count are both needed; the next row sets the pointer alone and
             // expects no member.
             c.photomaker.id_images      = id_images;
             c.photomaker.id_image_count = 1;
         },
         "pm_params", true},
        {"PhotoMaker count 0", [](vx::ImageConfig& c) { c.photomaker.id_images = id_images; }, "pm_params", false},
        {"PuLID path", [](vx::ImageConfig& c) { c.pulid.id_embedding_path = "id.bin"; }, "pulid_params", true},
        {"PuLID empty path", [](vx::ImageConfig& c) { c.pulid.id_embedding_path = ""; }, "pulid_params", false},
        {"circular x", [](vx::ImageConfig& c) { c.circular_x = true; }, "circular_x", true},
        {"circular y off", [](vx::ImageConfig& c) { c.circular_x = true; }, "circular_y", false},
        {"reference arguments", [](vx::ImageConfig& c) { c.ref_image_args = "mode=1"; }, "ref_image_args", true},
        {"empty reference arguments", [](vx::ImageConfig& c) { c.ref_image_args = ""; }, "ref_image_args", false},
        {"preprocessing rules", [](vx::ImageConfig& c) { c.image_preprocess.rules = "canny"; }, "image_preprocess",
         true},
        {"cache mode", [](vx::ImageConfig& c) { c.cache.mode = VX_CACHE_UCACHE; }, "cache", true},
        {"cache disabled", [](vx::ImageConfig&) {}, "cache", false},
        {"LoRA list null", [](vx::ImageConfig& c) { c.lora_count = 2; }, "loras", false},
        {"hires switched off by resolution",
         [](vx::ImageConfig& c) {
             // Hires is requested, but with the upscaler that stands for none, and the document
             // leaves the member out. The row after it enables hires with the default upscaler and
             // finds it written.
             c.hires.enabled  = true;
             c.hires.upscaler = VX_HIRES_UPSCALER_NONE;
         },
         "hires", false},
        {"hires", [](vx::ImageConfig& c) { c.hires.enabled = true; }, "hires", true},
        {"no tiling", [](vx::ImageConfig&) {}, "vae_tiling_params", false},
        {"qwen layers on another model", [](vx::ImageConfig& c) { c.qwen_image_layers = 5; }, "qwen_image_layers",
         false},
        {"no components recorded", [](vx::ImageConfig&) {}, "models", false},
    };
    for (const PresenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Engine and config are new for each row, so no setting leaks into the next. No models are
        // recorded and the version is not the layered Qwen one, which the last two rows rely on.
        Engine engine(VERSION_SD1);
        vx::ImageConfig config;
        config.seed = 1;
        c.set(config);
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        EXPECT_EQ(vx::generation_info(request, config).contains(c.key), c.present);
    }

    // PhotoMaker's embedding path is written only when given; PuLID's members always.
    vx::ImageConfig config;
    // Uses image_info on the config alone, with no engine or request, because these members are
    // copied and not resolved.
    config.photomaker.id_images      = id_images;
    config.photomaker.id_image_count = 1;
    config.photomaker.id_embed_path  = "embed.bin";
    config.pulid.id_embedding_path   = "id.bin";
    const json doc                   = vx::image_info(config);
    // The keys come out in alphabetical order, since the JSON library keeps objects sorted; the
    // order in which the writer adds them does not matter. Whole-valued floats keep their ".0".
    EXPECT_EQ(text(doc.at("pm_params")), R"({"id_embed_path":"embed.bin","style_strength":20.0})");
    EXPECT_EQ(text(doc.at("pulid_params")), R"({"id_embedding_path":"id.bin","id_weight":1.0})");
}

// Hands in values that cannot be used as they are and checks that the document reports what the
// request made of them, not what the caller wrote.
TEST(GenerationInfo, ImageDocumentTakesTheResolvedRequest) {
    Engine engine(VERSION_QWEN_IMAGE_LAYERED);
    EngineInternals::denoising(*engine).default_flow_shift = 3.0f;
    vx::ImageConfig config;
    // A negative seed asks for one to be chosen. Its value is not known in advance, so the check
    // below compares the document with the seed the request ended up with.
    config.seed              = -1;
    config.width             = 1000;
    config.height            = 700;
    config.qwen_image_layers = -4;
    config.hires.enabled     = true;
    config.hires.scale       = 1.5f;
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    const json doc = vx::generation_info(request, config);
    // Sizes are brought up to a multiple of 8: 1000 already is one, while 700 / 8 = 87.5 goes up
    // to 88 * 8 = 704.
    EXPECT_EQ(doc.at("width"), 1000);
    EXPECT_EQ(doc.at("height"), 704);
    EXPECT_EQ(doc.at("seed"), std::to_string(request.seed));
    EXPECT_EQ(doc.at("qwen_image_layers"), 0);
    // The hires target is aligned in the same way: 1000 * 1.5 = 1500 becomes 1504, and 704 * 1.5 =
    // 1056 is a multiple of 8 already.
    EXPECT_EQ(doc.at("hires").at("target_width"), 1504);
    EXPECT_EQ(doc.at("hires").at("target_height"), 1056);
    const json& sample = doc.at("sample_params");
    // The config names no method, scheduler, shift or eta, so these are the values resolved for
    // this model; the shift of 3.0 is the engine default set above.
    EXPECT_EQ(sample.at("sample_method"), "euler");
    EXPECT_EQ(sample.at("scheduler"), "discrete");
    EXPECT_EQ(sample.at("flow_shift"), 3.0);
    EXPECT_EQ(sample.at("eta"), 0.0);
    EXPECT_FALSE(sample.at("guidance").contains("img_cfg"));
}

TEST(GenerationInfo, SkipLayerGuidanceAndImageScale) {
    struct Case {
        const char* name;
        std::function<void(vx::SampleConfig&)> set;
        bool slg;
        bool img_cfg;
    };
    // Two rules are tested. Skip-layer guidance is written when layers are listed and either a
    // scale is given or the switch is on; the image scale is written when it is set and differs
    // from 1.
    const Case cases[] = {
        {"uncond switch on", [](vx::SampleConfig&) {}, true, true},
        {"no arguments", [](vx::SampleConfig& s) { s.args = nullptr; }, false, true},
        {"switch off", [](vx::SampleConfig& s) { s.args = "slg_uncond=false"; }, false, true},
        {"scale given", [](vx::SampleConfig& s) {
             // Removing the arguments leaves the scale as the sole reason for the member to
             // appear.
             s.args                   = nullptr;
             s.guidance.slg.scale     = 3.0f;
         }, true, true},
        {"no layers", [](vx::SampleConfig& s) { s.guidance.slg.layer_count = 0; }, false, true},
        {"image scale 1", [](vx::SampleConfig& s) { s.guidance.img_cfg = 1.0f; }, true, false},
        {"image scale unset", [](vx::SampleConfig& s) { s.guidance.img_cfg = vx::kFloatNotSet; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from a fresh copy of the base sample, so its lambda states the one
        // difference that matters.
        vx::SampleConfig sample = slg_sample();
        c.set(sample);
        const json guidance = vx::sampling_info(sample, false).at("guidance");
        EXPECT_EQ(guidance.contains("slg"), c.slg);
        EXPECT_EQ(guidance.contains("img_cfg"), c.img_cfg);
    }

    // Unset values of the record are left out.
    const json unset = vx::sampling_info(vx::SampleConfig(), false);
    // Values with a real default, such as 20 steps, are written, while those whose default means
    // "not set" are missing: no method, scheduler, shift or eta. A request would have filled some
    // of them in, but sampling_info is called directly here.
    EXPECT_EQ(text(unset), R"({"guidance":{"distilled_guidance":3.5,"txt_cfg":7.0},"sample_steps":20})");
    // Names outside the tables.
    vx::SampleConfig odd;
    // One number lies above the method table and the other below the scheduler table. Both must
    // end in a fixed name and not in a lookup outside the array.
    odd.method    = static_cast<vx_sample_method_t>(30);
    odd.scheduler = static_cast<vx_scheduler_t>(-2);
    EXPECT_EQ(vx::sampling_info(odd, false).at("sample_method"), "NONE");
    EXPECT_EQ(vx::sampling_info(odd, false).at("scheduler"), "NONE");
}

TEST(GenerationInfo, VideoMembersPresentWhenSet) {
    struct Case {
        const char* name;
        bool init, end;
        bool strength;
    };
    // Strength is written as soon as either end of the clip is given as an image, so the row with
    // neither is the one without it.
    const Case cases[] = {
        {"end image only", false, true, true},
        {"init image only", true, false, true},
        {"neither", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(VERSION_WAN2);
        vx::VideoConfig config;
        config.seed = 1;
        if (c.init) {
            config.init_image = kImage;
        }
        if (c.end) {
            config.end_image = kImage;
        }
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        const json doc = vx::generation_info(request, config);
        EXPECT_EQ(doc.contains("strength"), c.strength);
        EXPECT_EQ(doc.at("kind"), "video");
        // This engine has no diffusion runners and no recorded models, and the config has no
        // reference videos or control input, so nothing justifies any of these members.
        for (const char* absent : {"vace_strength", "moe_boundary", "high_noise_sample_params", "ref_videos",
                                   "control_strength", "qwen_image_layers", "models"}) {
            EXPECT_FALSE(doc.contains(absent)) << absent;
        }
    }

    // A reference-video count without the list writes no list.
    Engine engine(VERSION_WAN2);
    vx::VideoConfig config;
    config.seed            = 1;
    // The count says two while the pointer stays null, so the writer has to check the pointer
    // before it walks the list.
    config.ref_video_count = 2;
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    EXPECT_FALSE(vx::generation_info(request, config).contains("ref_videos"));
}

TEST(GenerationInfo, DetailingPass) {
    // Four layers differ from the default of 3 and are written; the second document, with exactly
    // 3, leaves the member out.
    const json with_layers = adetailer(4, "detailed face");
    EXPECT_EQ(with_layers.at("inpaint_params").at("qwen_image_layers"), 4);
    const json default_layers = adetailer(3, nullptr);
    EXPECT_FALSE(default_layers.at("inpaint_params").contains("qwen_image_layers"));
    EXPECT_EQ(text(default_layers.at("adetailer")), "{}");

    vx::ADetailConfig detail;
    detail.extra_args      = "k=1";
    detail.negative_prompt = "blur";
    vx::ImageConfig config;
    config.sample.method    = VX_SAMPLE_METHOD_EULER;
    config.sample.scheduler = VX_SCHEDULER_KARRAS;
    const json doc          = vx::adetailer_generation_info(detail, config);
    // The texts given for the pass are written under their own keys, and the prompt, never set
    // here, is absent. Again the keys are in alphabetical order.
    EXPECT_EQ(text(doc.at("adetailer")), R"({"extra_ad_args":"k=1","negative_prompt":"blur"})");
    EXPECT_EQ(doc.at("inpaint_params").at("sample_params").at("sample_method"), "euler");
    EXPECT_EQ(doc.at("inpaint_params").at("sample_params").at("scheduler"), "karras");
    // The main image document drops the strength when there is no init image; the detailing
    // document keeps it. 0.75 is exact in binary, so float and double agree.
    EXPECT_EQ(doc.at("inpaint_params").at("strength"), static_cast<double>(0.75f)); // without an init image
}

// The function under test turns a float into a double that prints with as few digits as the float
// needs. Plain widening of 0.9f would print 0.8999999761581421; here the text must be 0.9, and
// reading it back must still give the same float.
TEST(GenerationInfo, ShortestFloat) {
    struct Case {
        float value;
        const char* text;
    };
    // 16777217 is 2^24 + 1, which a float cannot hold, so the literal is already 16777216 when the
    // function gets it. The other rows cover the largest float, a small exponent and the sign of
    // negative zero.
    const Case cases[] = {
        {0.9f, "0.9"},      {1.25f, "1.25"},  {0.1f, "0.1"},         {1.0f, "1.0"},
        {-0.7f, "-0.7"},    {1e-7f, "1e-07"}, {3.4028235e38f, "3.4028235e+38"},
        {16777217.0f, "16777216.0"}, {-0.0f, "-0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json(vx::shortest_f32_as_double(c.value)).dump(), c.text) << c.value;
    }
    // 0x15AE43FD: seven digits (7.038531e-26) read back as it through strtof,
    // but the nearest double to them narrows to the next float up, 0x15AE43FE.
    const uint32_t double_rounded_bits = 0x15AE43FDu;
    float double_rounded;
    // Copying the bytes is the defined way to get a float with given bits; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&double_rounded, &double_rounded_bits, sizeof double_rounded);
    const double written = vx::shortest_f32_as_double(double_rounded);
    // Eight digits are expected where seven would do for strtof, because readers of JSON commonly
    // go through double, and the shorter text would come back as the neighbouring float.
    EXPECT_EQ(json(written).dump(), "7.0385307e-26");
    // Follows the path of such a reader: text to double, then narrowed to float.
    EXPECT_EQ(static_cast<float>(json::parse(json(written).dump()).get<double>()), double_rounded);
    EXPECT_TRUE(std::isinf(vx::shortest_f32_as_double(-std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(std::isnan(vx::shortest_f32_as_double(std::numeric_limits<float>::quiet_NaN())));

    // Random bit patterns over every exponent: the shortest decimal reads back
    // as the same float and is as short as the standard library's shortest
    // form; the exact widening written as text reads back exactly.
    std::mt19937 gen(12345);
    // The generator has a fixed seed and its sequence is laid down by the C++ standard, so a
    // failure comes back on the next run with the same bits.
    int checked = 0;
    while (checked < 100000) {
        const uint32_t bits = gen();
        float x;
        std::memcpy(&x, &bits, sizeof x);
        // Infinity and NaN have no decimal form. They are drawn again without being counted, so
        // the loop checks exactly 100000 finite values.
        if (!std::isfinite(x)) {
            continue;
        }
        ++checked;
        const double shortest = vx::shortest_f32_as_double(x);
        // Two ways back to the float are checked: narrowing the double, and here below reading the
        // text directly as a float. They round differently, so passing one does not imply the
        // other.
        ASSERT_EQ(static_cast<float>(shortest), x) << bits;
        ASSERT_EQ(std::strtof(json(shortest).dump().c_str(), nullptr), x) << bits;
        char digits[64];
        // to_chars without a precision gives the shortest text that reads back as the same float.
        // It writes no terminator, so the next statement adds one for strtod; the 64 bytes leave
        // ample room.
        const auto end = std::to_chars(digits, digits + sizeof digits, x, std::chars_format::scientific).ptr;
        *end           = '\0';
        // As short as the library's shortest float text, unless that text's
        // nearest double narrows to another float.
        if (static_cast<float>(std::strtod(digits, nullptr)) == x) {
            // Compares doubles and not texts, because the two writers format differently, 1e+00
            // against 1.0. The same double means the same shortest digits.
            ASSERT_EQ(std::strtod(digits, nullptr), shortest) << digits;
        }

        // The plain widening usually needs far more digits than the shortened value, so this
        // exercises the number writer on long texts too.
        const std::string widened = json(static_cast<double>(x)).dump();
        ASSERT_EQ(std::strtod(widened.c_str(), nullptr), static_cast<double>(x)) << widened;
        const std::string written = json(shortest).dump();
        ASSERT_EQ(std::strtod(written.c_str(), nullptr), shortest) << written;
    }
}

} // namespace
